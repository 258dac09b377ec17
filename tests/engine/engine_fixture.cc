// engine_fixture.cc
#include "engine_fixture.h"

#include <sys/stat.h>

namespace vesk::test {

// Opens test archives and walks their entries by two routes: SeamArchive drives an Archive over a
// FileSystem the test supplies, while WalkStream and WalkedArchive write a stream to disk first
// and go through Opened.
SeamArchive::SeamArchive(FileSystem& fileSystem, const std::string& path, int32_t openMode)
    : name(path) {
  // Points into the member `name`, not the caller's `path`, so the pointer outlives the
  // constructor.
  record.ArchiveName = &name[0];
  record.OpenMode = openMode;
  record.OpenResult = -1;
  archive = OpenArchive(record, fileSystem);
}

// Dereferences `archive` unchecked, so the open must have produced one.
int32_t SeamArchive::Walk(int32_t operation, std::vector<std::string>* names,
                          const char* destinationPath) {
  return WalkEntries([&](EntryHeaderRecord& header) { return archive->ReadHeader(header); },
                     [&] { return archive->ProcessFile(operation, destinationPath, nullptr); },
                     names);
}

int32_t WalkStream(const ScratchDirectory& dir, const std::string& stream, int32_t operation) {
  const std::string path = dir / "walk.vsk";
  WriteVolumes(path, stream);
  Opened archive(path);
  // A failed open and a failed walk share this return value; callers see only the code.
  if (archive.result() != ResultSuccess) return archive.result();
  return archive.Walk(operation, nullptr, dir.path().c_str());
}

void WalkedArchive::SetUp() { ASSERT_EQ(mkdir(out.c_str(), 0755), 0); }

std::vector<WalkedEntry> WalkedArchive::Walked(const std::vector<Entry>& entries, int32_t operation, int32_t* end) {
  WriteVolumes(archive, Stream("", entries));
  // Reset before opening, so callbacks from an earlier walk don't mix with this one's.
  recorder = CallbackRecorder();
  Opened opened(archive);
  // ASSERT_EQ needs a void function, so a failed open is recorded here and the walk still runs.
  EXPECT_EQ(opened.result(), ResultSuccess);
  return opened.Entries(operation, end, out.c_str());
}

}  // namespace vesk::test
