// scratch.cc
#include "scratch.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace vesk::test {

namespace fs = std::filesystem;

// Makes a uniquely named directory and, on destruction, empties and removes it. mkdtemp writes the
// name over the X's in place, so `pattern` ends up as the path.
ScratchDirectory::ScratchDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vesk-test-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // Errors are dropped, since an exception leaving a destructor would end the test program.
  std::error_code ignored;
  // Tests leave read-only directories behind; open them up so that they can be emptied.
  for (fs::recursive_directory_iterator it(path_, ignored), end; it != end; it.increment(ignored)) {
    // is_directory follows links, so without the second check the permissions of a link's target
    // outside would change.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDirectory::List() const {
  std::vector<std::string> names;
  // Cutting size() + 1 characters drops the directory and its slash.
  for (const auto& item : fs::recursive_directory_iterator(path_))
    names.push_back(item.path().string().substr(path_.size() + 1));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vesk::test
