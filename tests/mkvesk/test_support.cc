// test_support.cc - scratch directories and running mkvesk.
#include "test_support.h"

#include <algorithm>
#include <filesystem>

namespace vesk {

namespace fs = std::filesystem;

// Gives each test its own directory tree to work in, runs mkvesk inside a given directory and
// makes sample entries for the writer. The file helpers resolve their names through Path, so tests
// can speak in names relative to the scratch root.
void ScratchTest::Write(const std::string& relative, const std::string& bytes) const {
  const fs::path path = Path(relative);
  fs::create_directories(path.parent_path());
  test::WriteFile(path.string(), bytes);
}

void ScratchTest::MakeDirectory(const std::string& relative) const { fs::create_directories(Path(relative)); }

std::vector<std::string> ScratchTest::List(const std::string& relative) const {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(Path(relative))) names.push_back(item.path().filename().string());
  // Directory iteration has no defined order, and callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

CommandResult RunMkvesk(const std::string& directory, const std::vector<std::string>& arguments,
                        test::RunOptions options, const std::string& program) {
  options.workingDirectory = directory;
  // At least minutes: large trees take that long under the sanitizers.
  options.timeoutSeconds = std::max(options.timeoutSeconds, 600);
  const test::RunResult run = test::RunTool(program, arguments, options);
  // As in a shell, a signal maps to 128 plus its number: signal 9 gives 137.
  const int exitCode = run.endingSignal != 0 ? 128 + run.endingSignal : run.exitStatus;
  return {exitCode, run.errors, run.output};
}

ArchiveEntry FileEntry(const std::string& name, const std::string& data, const std::string& comment) {
  ArchiveEntry entry;
  entry.name = name;
  entry.data = data;
  entry.comment = comment;
  entry.permissions = 0640;
  entry.mtimeSeconds = -12345;  // before 1970
  // The largest value below a full second; added to the negative seconds it gives a time just
  // before -12344.
  entry.mtimeNanoseconds = 999999999;
  return entry;
}

}  // namespace vesk
