// scratch.h - a fresh directory for a test, removed with all it holds.
#ifndef VESK_TESTS_SUPPORT_SCRATCH_H
#define VESK_TESTS_SUPPORT_SCRATCH_H

#include <string>
#include <vector>

namespace vesk::test {

// Below $TMPDIR (or /tmp); throws std::runtime_error when none can be made.
// Removed at the end whatever permissions the test left on what it holds.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names below the directory, sorted, recursively ("a", "a/b", ...).
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_SCRATCH_H
