// input_file.cc - the walk to a scanned file and the check that it is
// still the one scanned.
#include "input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "escaped.h"

namespace vesk {
namespace {

// Always false, so that a caller can set the failure and return in one expression.
bool Failed(const std::string& message, WriteResult* failure) {
  failure->status = WriteBadInput;
  failure->message = message;
  return false;
}

bool CannotRead(const ArchiveEntry& entry, int error, WriteResult* failure) {
  return Failed("cannot read " + Quoted(entry.path) + ": " + std::strerror(error), failure);
}

// A symlink, a FIFO, a device or another file where the scan saw this one.
bool Replaced(const ArchiveEntry& entry, WriteResult* failure) {
  return Failed(Quoted(entry.path) + " was replaced after it was scanned", failure);
}

// ENOTDIR counts too: a component scanned as a directory and now something else was replaced as
// surely as one that became a symlink.
bool IsSymlinkError(int error) { return error == ELOOP || error == ENOTDIR; }

// An entry with a default identity has nothing to compare, so any regular file passes for it.
bool IsScannedFile(const ArchiveEntry& entry, const FileStatus& status) {
  return status.type == FileStatus::Regular &&
         (entry.identity == FileIdentity{} || entry.identity == status.identity);
}

}  // namespace

// The ctime catches a rewrite of the same length whose mtime was set back afterwards.
bool SameVersion(const FileStatus& earlier, const FileStatus& later) {
  return earlier.size == later.size && earlier.mtimeSeconds == later.mtimeSeconds &&
         earlier.mtimeNanoseconds == later.mtimeNanoseconds && earlier.ctimeSeconds == later.ctimeSeconds &&
         earlier.ctimeNanoseconds == later.ctimeNanoseconds;
}

// The working directory's handle is not the opener's own, so it is never closed here.
void InputOpener::ForgetDirectory() {
  if (directory_ != kNoFile && directory_ != kWorkingDirectory) files_.Close(directory_);
  directory_ = kNoFile;
  directoryPath_.clear();
}

// Opens the first `directoryLength` bytes of `path` (up to and with its
// last '/'): the first `followed` as given, the rest one component at a
// time; 0 or an errno value.
int InputOpener::OpenDirectoryOf(const std::string& path, size_t followed, size_t directoryLength) {
  // Trailing slashes go, but a lone "/" must stay: cut to nothing, it would mean the working
  // directory below.
  std::string start = path.substr(0, followed);
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  FileHandle directory = kWorkingDirectory;
  if (!start.empty()) {
    if (const int error = files_.OpenInputDirectory(kWorkingDirectory, start, Links::Follow, &directory);
        error != 0)
      return error;
  }
  // For "in/a//b.txt" with `followed` 3 and `directoryLength` 6, this opens "a" inside "in", then
  // skips the empty component between the slashes.
  for (size_t begin = followed; begin < directoryLength;) {
    const size_t end = std::min(path.find('/', begin), directoryLength);
    if (end > begin) {
      FileHandle next = kNoFile;
      const int error =
          files_.OpenInputDirectory(directory, path.substr(begin, end - begin), Links::DoNotFollow, &next);
      // The parent is closed before the error is looked at, so neither outcome leaks it.
      if (directory != kWorkingDirectory) files_.Close(directory);
      if (error != 0) return error;
      directory = next;
    }
    begin = end + 1;
  }
  // Remembered only after the whole walk succeeded; after a failure `directory_` is still kNoFile
  // and the next Open walks again.
  directory_ = directory;
  directoryPath_ = path.substr(0, directoryLength);
  directoryFollowed_ = followed;
  return 0;
}

// On success the caller gets `*file` open; on failure nothing opened here for it stays open.
bool InputOpener::Open(const ArchiveEntry& entry, FileHandle* file, FileStatus* status, WriteResult* failure) {
  const size_t slash = entry.path.rfind('/');
  const size_t directoryLength = slash == std::string::npos ? 0 : slash + 1;
  // The followed part may reach into the last name, which `followsLinks` governs instead:
  // "data/x.txt" with a length of 10 gives 5.
  const size_t followed = std::min(entry.followedLength, directoryLength);
  // Entries of one directory in a row share its handle. The same path with another `followed` is
  // walked anew, since other components may then be links.
  if (directory_ == kNoFile || followed != directoryFollowed_ ||
      entry.path.compare(0, directoryLength, directoryPath_) != 0) {
    ForgetDirectory();
    if (const int error = OpenDirectoryOf(entry.path, followed, directoryLength); error != 0)
      return IsSymlinkError(error) ? Replaced(entry, failure) : CannotRead(entry, error, failure);
  }
  const std::string name = entry.path.substr(directoryLength);
  const Links links = entry.followsLinks ? Links::Follow : Links::DoNotFollow;
  if (const int error = files_.OpenInput(directory_, name, links, file); error != 0)
    return error == ELOOP ? Replaced(entry, failure) : CannotRead(entry, error, failure);
  // The status comes from the open handle, not the path, so what is checked is the very file that
  // will be read.
  const int error = files_.StatusOf(*file, status);
  if (error == 0 && IsScannedFile(entry, *status)) return true;
  files_.Close(*file);
  return error != 0 ? CannotRead(entry, error, failure) : Replaced(entry, failure);
}

}  // namespace vesk
