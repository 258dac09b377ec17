// fuzz_support.h - what the fuzzers share: scratch directories, walking an
// archive through the engine's internal API, and the invariants every walk
// must keep whatever the bytes.
#ifndef VESK_FUZZ_SUPPORT_H
#define VESK_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::fuzz {

// Aborts, so that libFuzzer and the replay driver both report the input.
void Require(bool condition, const char* invariant);

// A fresh directory below the system's temporary one, removed with all it
// holds (whatever permissions extraction gave it) at the end.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteBytes(const std::string& path, const void* data, size_t size);
// Relative names of everything below `directory`, recursively.
std::vector<std::string> ListTree(const std::string& directory);

// One entry as a walk saw it.
struct EntrySeen {
  std::string name;
  std::string comment;
  uint64_t size = 0;
  int32_t result = 0;  // of VESKProcessFile
  std::string data;    // delivered by OperationTest, up to a cap
};

struct Walk {
  int32_t openResult = 0;
  std::string comment;
  std::vector<EntrySeen> entries;
  int32_t endResult = 0;  // the VESKReadHeader code that ended the walk
};

// Opens `firstVolume` and walks it with `operation` (extracting below
// `destination`), checking per entry what can be checked at once.
Walk WalkArchive(const std::string& firstVolume, int32_t operation,
                 const std::string& destination = "");

// Lists, tests and extracts the archive and checks that the three walks
// agree, that tests deliver exactly the declared size, that extraction
// leaves what the test delivered or nothing, and that nothing appears in
// `scratch` but the volumes in `volumeNames` and the extraction directory.
void CheckArchive(const ScratchDirectory& scratch, const std::vector<std::string>& volumeNames);

// How many files extraction has made ahead on its workers so far, in all
// walks: that the walks run the way `dvkdll X` does.
uint64_t FilesMadeAhead();

}  // namespace vesk::fuzz

#endif  // VESK_FUZZ_SUPPORT_H
