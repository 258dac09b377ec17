// seam_without_extensions.cc - the POSIX seam as a system without Linux's
// calls builds it, run here: each feature beyond POSIX is found absent, and
// the portable way taken instead works.
//   seam_without_extensions EMPTY_DIRECTORY
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "file_system.h"

namespace {

int failures = 0;

void Expect(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "seam_without_extensions: not so: %s\n", what);
  ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vesk;
  if (argc != 2) return 2;
  umask(022);
  const std::unique_ptr<FileSystem> files = MakePlatformFileSystem();
  FileHandle base = kNoFile;
  if (files->OpenDirectory(kWorkingDirectory, argv[1], &base) != 0 || mkdirat(int(base), "real", 0755) != 0 ||
      symlinkat("real", int(base), "link") != 0)
    return 2;

  // One O_NOFOLLOW open per component.
  FileHandle below = kNoFile;
  Expect(files->OpenBelow(base, "link/.", &below) == ELOOP, "a symlinked component below is ELOOP");
  Expect(files->OpenBelow(base, "real", &below) == 0 && files->Close(below) == 0, "a directory below opens");

  // A named temporary, given its bits later: the umask is not told.
  OutputFile output;
  Expect(files->CreateTemporary(base, 0644, &output) == 0, "an output file is made");
  Expect(!output.tempName.empty() && !output.hasMode, "it has a temporary name and its bits to be set");
  Expect(files->Write(output.handle, "data", 4) == 0 && files->Publish(base, &output, "published") == 0,
         "it is written and published");
  struct stat published;
  Expect(fstatat(int(base), "published", &published, 0) == 0 && published.st_size == 4, "it stands published");
  Expect(faccessat(int(base), output.tempName.c_str(), F_OK, 0) != 0 && errno == ENOENT,
         "its temporary name is gone");
  files->Close(output.handle);
  uint32_t mode = 0;
  Expect(files->ExtractedMode(base, 0777, &mode) == 0 && mode == (geteuid() == 0 ? 0777u : 0755u),
         "the umask is learned from a file made and removed");

  // No nameless files, so none made ahead.
  OutputFile ahead;
  Expect(files->FilesAheadLimit(base) == 0, "no file may be made ahead");
  Expect(files->CreateNamelessAhead(base, 0644, &ahead, &mode) == ENOTSUP, "none is made ahead");
  Expect(!files->NewFilesAlike(base, base), "access lists cannot be told, so directories are not alike");
  files->Close(base);
  return failures == 0 ? 0 : 1;
}
