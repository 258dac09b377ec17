// test_support.cc - scratch directories and running mkvesk.
#include "test_support.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace vesk {

namespace fs = std::filesystem;

void ScratchTest::Write(const std::string& relative, const std::string& bytes) const {
  const fs::path path = Path(relative);
  fs::create_directories(path.parent_path());
  test::WriteFile(path.string(), bytes);
}

void ScratchTest::MakeDirectory(const std::string& relative) const { fs::create_directories(Path(relative)); }

std::vector<std::string> ScratchTest::List(const std::string& relative) const {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(Path(relative))) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

CommandResult RunMkvesk(const std::string& directory, const std::vector<std::string>& arguments,
                        const std::string& prefix, const std::string& program) {
  const std::string errorsFile = directory + "/../" + fs::path(directory).filename().string() + ".stderr";
  std::string command = "cd " + ShellQuoted(directory) + " && " + prefix + " " + ShellQuoted(program);
  for (const std::string& argument : arguments) command += " " + ShellQuoted(argument);
  command += " 2>" + ShellQuoted(errorsFile) + " </dev/null";
  const int status = std::system(command.c_str());
  CommandResult result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), test::ReadFile(errorsFile)};
  fs::remove(errorsFile);
  return result;
}

ArchiveEntry FileEntry(const std::string& name, const std::string& data, const std::string& comment) {
  ArchiveEntry entry;
  entry.name = name;
  entry.data = data;
  entry.comment = comment;
  entry.permissions = 0640;
  entry.mtimeSeconds = -12345;  // before 1970
  entry.mtimeNanoseconds = 999999999;
  return entry;
}

}  // namespace vesk
