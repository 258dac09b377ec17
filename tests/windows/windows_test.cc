// The Windows programs under wine against the Linux ones: both writers
// make the same archive, both tools read either archive alike, and what
// only Windows has: its file attributes, its reserved names, its error
// numbers, output redirected past WriteConsoleA, and the console's keys.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "directory_fixture.h"
#include "expected_output.h"
#include "process.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;

using Arguments = std::vector<std::string>;

std::string Lines(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += "line " + std::to_string(i) + " of a text that compresses\n";
  return text;
}

// Half a second past a whole one: both systems must keep the fraction.
const struct timespec TreeTime = {1614834367, 500000000};

class WindowsPrograms : public InTemporaryDirectory {
 protected:
  std::string PathOf(const std::string& name) const { return directory_ + "/" + name; }

  void MakeFile(const std::string& name, const std::string& contents, mode_t mode = 0644) {
    fs::create_directories(fs::path(PathOf(name)).parent_path());
    WriteFile(PathOf(name), contents);
    chmod(PathOf(name).c_str(), mode);
  }

  // Mode bits that Windows can carry (0644, 0444, directories 0755) and
  // one modification time for every file and directory below `top`.
  void FixAttributes(const std::string& top) {
    for (const auto& item : fs::recursive_directory_iterator(PathOf(top)))
      if (item.is_directory()) chmod(item.path().c_str(), 0755);
    chmod(PathOf(top).c_str(), 0755);
    const struct timespec times[2] = {TreeTime, TreeTime};
    for (const auto& item : fs::recursive_directory_iterator(PathOf(top)))
      utimensat(AT_FDCWD, item.path().c_str(), times, 0);
    utimensat(AT_FDCWD, PathOf(top).c_str(), times, 0);
  }

  // The tree both writers archive: text, binary data with every byte
  // value (CR, LF and ^Z among them), an empty file, a read-only file.
  void MakeTree(bool withStreamedEntry) {
    MakeFile("tree/a.txt", Lines(2000));
    MakeFile("tree/b.bin", RandomBytes(300000, 1));
    MakeFile("tree/sub/empty", "");
    MakeFile("tree/sub/read-only.txt", "keep me", 0444);
    // Past mkvesk's streaming size: compressed by worker threads.
    if (withStreamedEntry) MakeFile("tree/sub/big.txt", Lines(250000));
    FixAttributes("tree");
  }

  // Runs `mkvesk` quietly in `folder` (below the test's directory).
  void Mkvesk(const std::string& mkvesk, Arguments arguments, const std::string& folder = ".") {
    arguments.insert(arguments.begin(), "-q");
    RunOptions run;
    run.workingDirectory = PathOf(folder);
    run.timeoutSeconds = 120;
    RunResult made = RunTool(mkvesk, arguments, run);
    ASSERT_EQ(made.exitStatus, 0) << mkvesk << ": " << made.errors;
  }

  void ArchiveTree(const std::string& mkvesk, const std::string& archive, Arguments options) {
    options.push_back(archive);
    options.push_back("tree");
    Mkvesk(mkvesk, options);
  }

  RunResult Tool(const std::string& tool, const Arguments& arguments, const std::string& folder = ".",
                 RunOptions options = RunOptions()) {
    options.workingDirectory = PathOf(folder);
    return RunTool(tool, arguments, options);
  }

  // The archive's volumes, by file name, in `folder`.
  std::map<std::string, std::string> Volumes(const std::string& folder) {
    std::map<std::string, std::string> volumes;
    for (const auto& item : fs::directory_iterator(PathOf(folder)))
      volumes[item.path().filename().string()] = ReadFile(item.path().string());
    return volumes;
  }
};

// Stored data is mkvesk's own doing on either system; compressed data is
// zstd's, so there the Linux writer is the one on mkvesk.exe's zstd.  Owners
// and extended attributes exist on Linux alone, so both leave them out.
TEST_F(WindowsPrograms, BothWritersMakeTheSameBytes) {
  MakeTree(true);
  struct Case {
    const char* linuxWriter;
    Arguments options;
  } cases[] = {
      {LINUX_MKVESK, {"-l", "0"}},
      {LINUX_MKVESK, {"-l", "0", "-c", "an archive comment", "--entry-comment", "tree/a.txt=about a"}},
      {LINUX_MKVESK, {"-l", "0", "-v", "64K"}},
      {LINUX_MKVESK_ON_WINDOWS_ZSTD, {}},
      {LINUX_MKVESK_ON_WINDOWS_ZSTD, {"-l", "19", "-v", "1M"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    c.options.insert(c.options.begin(), {"--no-owner", "--no-xattrs"});
    for (const char* folder : {"linux", "windows"}) fs::create_directory(PathOf(folder));
    ArchiveTree(c.linuxWriter, "linux/a.vsk", c.options);
    ArchiveTree(WINDOWS_MKVESK, "windows/a.vsk", c.options);
    const auto linuxVolumes = Volumes("linux");
    EXPECT_FALSE(linuxVolumes.empty());
    EXPECT_TRUE(linuxVolumes == Volumes("windows"));
    for (const char* folder : {"linux", "windows"}) fs::remove_all(PathOf(folder));
  }
}

// Debian's zstd and the one built into mkvesk.exe are not the same
// version, so their compressed bytes may differ; what each tool reads from
// either archive may not.
TEST_F(WindowsPrograms, EitherToolReadsEitherWritersArchiveAlike) {
  MakeTree(true);
  const Arguments cases[] = {{}, {"-l", "19", "-c", "comment"}, {"-v", "100K"}};
  for (const Arguments& options : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    for (const char* folder : {"linux", "windows"}) fs::create_directory(PathOf(folder));
    ArchiveTree(LINUX_MKVESK, "linux/a.vsk", options);
    ArchiveTree(WINDOWS_MKVESK, "windows/a.vsk", options);
    for (const char* command : {"L", "T", "P"}) {
      // The Linux tool on the Linux archive says what all must say; but the
      // two systems' zstd versions compress differently, so where volumes
      // end inside the data differs, and with it where print mode's volume
      // notifications fall: printing is compared on the same archive only.
      const RunResult reference = Tool(LINUX_TOOL, {command, "linux/a.vsk"});
      ASSERT_EQ(reference.exitStatus, 0) << command;
      const bool sameBytesOnly = std::string(command) == "P" && !options.empty() && options[0] == "-v";
      const RunResult windowsReference =
          sameBytesOnly ? Tool(LINUX_TOOL, {command, "windows/a.vsk"}) : reference;
      const std::pair<const char*, const char*> readings[] = {
          {WINDOWS_TOOL, "linux/a.vsk"}, {WINDOWS_TOOL, "windows/a.vsk"}, {LINUX_TOOL, "windows/a.vsk"}};
      for (const auto& reading : readings) {
        SCOPED_TRACE(std::string(reading.first) + " " + command + " " + reading.second);
        const bool ofWindows = std::string(reading.second) == "windows/a.vsk";
        ExpectRun(Tool(reading.first, {command, reading.second}),
                  ofWindows ? windowsReference.output : reference.output, 0);
      }
    }
    for (const char* folder : {"linux", "windows"}) fs::remove_all(PathOf(folder));
  }
}

TEST_F(WindowsPrograms, ExtractionKeepsDataTimesAndTheReadOnlyAttribute) {
  MakeTree(false);
  ArchiveTree(WINDOWS_MKVESK, "a.vsk", {});
  fs::create_directory(PathOf("out"));
  RunResult extracted = Tool(WINDOWS_TOOL, {"X", "../a.vsk"}, "out");
  EXPECT_EQ(extracted.exitStatus, 0) << extracted.output;
  for (const char* name : {"tree/a.txt", "tree/b.bin", "tree/sub/empty", "tree/sub/read-only.txt"})
    EXPECT_EQ(ReadFile(PathOf(std::string("out/") + name)), ReadFile(PathOf(name))) << name;
  struct Case {
    std::string name;
    bool writable;
  } cases[] = {{"tree/a.txt", true}, {"tree/sub/read-only.txt", false}, {"tree/sub", true}, {"tree", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat status;
    ASSERT_EQ(stat(PathOf("out/" + c.name).c_str(), &status), 0);
    EXPECT_EQ((status.st_mode & S_IWUSR) != 0, c.writable);
    EXPECT_EQ(status.st_mtim.tv_sec, TreeTime.tv_sec);
    EXPECT_EQ(status.st_mtim.tv_nsec, TreeTime.tv_nsec);
  }
  size_t items = 0;  // and no temporary file left beside them
  for (const auto& item : fs::recursive_directory_iterator(PathOf("out"))) items += item.exists();
  EXPECT_EQ(items, 6u);
}

// A backslash in a PATH separates there as '/' does: the names stored are
// those mkvesk on Linux stores of "tree/sub".
TEST_F(WindowsPrograms, MkveskTakesABackslashInAPathForASeparator) {
  MakeTree(false);
  Mkvesk(WINDOWS_MKVESK, {"windows.vsk", "tree\\sub"});
  Mkvesk(LINUX_MKVESK, {"linux.vsk", "tree/sub"});
  const RunResult listed = Tool(LINUX_TOOL, {"L", "windows.vsk"});
  EXPECT_NE(listed.output.find("tree/sub/read-only.txt"), std::string::npos) << listed.output;
  ExpectRun(listed, Tool(LINUX_TOOL, {"L", "linux.vsk"}).output, 0);
}

TEST_F(WindowsPrograms, NamesWindowsCannotHoldAreAFileCreateError) {
  struct Case {
    std::string name;
    bool refused;
  } cases[] = {
      {"CON", true},         {"nul.txt", true},     {"Aux.tar.gz", true},  {"sub/prn", true},
      {"com1", true},        {"LPT9.log", true},    {"ab:c", true},        {"trailing.", true},
      {"trailing ", true},   {"dir./f", true},      {"what?", true},       {"a<b", true},
      {"CONSOLE", false},    {"com0", false},       {"lpt10", false},      {"nul_x", false},
      {".hidden", false},    {"a.b.c", false},      {"dir/con.d/ok", true}, {"dir/x:y", true},
      // A byte of the name in the archive, a separator here.
      {"a\\b", true},        {"dir\\x2dname.slice", true}, {"d\\e/f", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile("in/" + c.name, "data");
    Mkvesk(LINUX_MKVESK, {"../a.vsk", c.name}, "in");
    fs::create_directory(PathOf("out"));
    RunResult extracted = Tool(WINDOWS_TOOL, {"X", "../a.vsk"}, "out");
    const std::string line = "\r\nExtracting " + NameField(c.name);
    if (c.refused) {
      ExpectRun(extracted, line + "File create error", 1);
      EXPECT_TRUE(fs::is_empty(PathOf("out")));
    } else {
      EXPECT_EQ(extracted.output.substr(0, line.size() + 3), line + " Ok");
      EXPECT_EQ(ReadFile(PathOf("out/" + c.name)), "data");
    }
    for (const char* folder : {"in", "out"}) fs::remove_all(PathOf(folder));
  }
}

// CreateSymbolicLinkW may be refused (no developer mode, no privilege),
// and wine says it made a link where it made none: then File create error
// and nothing at the name.  Made, a link to a file reads as the file and a
// link to a directory lists as the directory.  Either way a directory of
// the name is kept.
TEST_F(WindowsPrograms, LinkEntriesAreMadeWhereTheSystemAllowsElseAFileCreateError) {
  MakeFile("in/a.txt", "pointed to");
  MakeFile("in/d/b.txt", "in d");
  fs::create_symlink("a.txt", PathOf("in/l"));
  fs::create_directory_symlink("d", PathOf("in/ld"));
  const struct {
    const char* link;
    const char* readThrough;  // a file read through the link made, and its data
    const char* data;
  } cases[] = {{"l", "out/l", "pointed to"}, {"ld", "out/ld/b.txt", "in d"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Mkvesk(LINUX_MKVESK, {"../a.vsk", "a.txt", "d", c.link}, "in");
    fs::create_directory(PathOf("out"));
    const RunResult extracted = Tool(WINDOWS_TOOL, {"X", "../a.vsk"}, "out");
    const std::string made = "\r\nExtracting " + NameField("a.txt") + " Ok\r\nExtracting " + NameField("d/b.txt") +
                             " Ok\r\nExtracting " + NameField("d") + " Ok\r\nExtracting " + NameField(c.link);
    const std::string link = PathOf("out/" + std::string(c.link));
    if (extracted.exitStatus == 0) {
      ExpectRun(extracted, made + " Ok", 0);
      EXPECT_EQ(ReadFile(PathOf(c.readThrough)), c.data);
    } else {
      ExpectRun(extracted, made + "File create error", 1);
      EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(PathOf("out")), fs::directory_iterator()),
              extracted.exitStatus == 0 ? 3 : 2);  // no temporary left
    fs::remove_all(PathOf("out"));
    fs::create_directories(link);
    ExpectRun(Tool(WINDOWS_TOOL, {"X", "../a.vsk"}, "out"), made + "File create error", 1);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(link)));
    fs::remove_all(PathOf("out"));
    fs::remove(PathOf("a.vsk"));
  }
}

// A file's later names are made with CreateHardLinkW, which wine makes a
// hard link on the Linux side: one file under every name, no temporary
// name left, also where the names of an earlier extraction stand.
TEST_F(WindowsPrograms, HardLinksAreMadeAsNamesOfOneFile) {
  MakeFile("in/a", "shared data");
  fs::create_directory(PathOf("in/sub"));
  fs::create_hard_link(PathOf("in/a"), PathOf("in/b"));
  fs::create_hard_link(PathOf("in/a"), PathOf("in/sub/c"));
  Mkvesk(LINUX_MKVESK, {"../a.vsk", "a", "b", "sub"}, "in");
  fs::create_directory(PathOf("out"));
  for (const char* run : {"into an empty directory", "over the names made before"}) {
    SCOPED_TRACE(run);
    const RunResult extracted = Tool(WINDOWS_TOOL, {"X", "../a.vsk"}, "out");
    EXPECT_EQ(extracted.exitStatus, 0) << extracted.output;
    struct stat first;
    ASSERT_EQ(stat(PathOf("out/a").c_str(), &first), 0);
    for (const char* name : {"out/a", "out/b", "out/sub/c"}) {
      struct stat status;
      ASSERT_EQ(stat(PathOf(name).c_str(), &status), 0) << name;
      EXPECT_EQ(status.st_ino, first.st_ino) << name;
      EXPECT_EQ(status.st_nlink, 3u) << name;
      EXPECT_EQ(ReadFile(PathOf(name)), "shared data") << name;
    }
    std::vector<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(PathOf("out")))
      names.push_back(fs::relative(item.path(), PathOf("out")).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "sub", "sub/c"}));
  }
}

TEST_F(WindowsPrograms, PrintModeRedirectedToAFileWritesTheData) {
  const std::string binary = RandomBytes(70000, 1);
  MakeFile("a.txt", "hello\r\n");
  MakeFile("b.bin", binary);
  Mkvesk(LINUX_MKVESK, {"a.vsk", "a.txt", "b.bin"});
  RunOptions toFile;
  toFile.outputFile = PathOf("printed");
  RunResult printed = Tool(WINDOWS_TOOL, {"P", "a.vsk"}, ".", toFile);
  EXPECT_EQ(printed.exitStatus, 0);
  EXPECT_EQ(printed.errors, "");
  EXPECT_EQ(ReadFile(PathOf("printed")), "\r\nPrinting " + NameField("a.txt") + "\r\nhello\r\n Ok" +
                                             "\r\nPrinting " + NameField("b.bin") + "\r\n" + binary + " Ok");
}

// Windows' own error numbers and texts, where Linux gives errno's.
TEST_F(WindowsPrograms, FailingStandardOutputEndsWithWindowsErrorNumber) {
  MakeFile("a.txt", "a");
  Mkvesk(LINUX_MKVESK, {"a.vsk", "a.txt"});
  RunOptions full;
  full.outputFile = "/dev/full";
  RunResult listed = Tool(WINDOWS_TOOL, {"L", "a.vsk"}, ".", full);
  EXPECT_EQ(listed.exitStatus, 112);  // ERROR_DISK_FULL
  EXPECT_EQ(listed.errors.rfind("dvkdll: standard output: ", 0), 0u) << listed.errors;
}

// What a terminal shows of the console's drawing: cursor moves forward
// become the spaces they skip, other control sequences and CRs go.
std::string ScreenText(const std::string& drawn) {
  std::string text;
  static const std::regex sequence("\x1b\\[([0-9;?]*)([A-Za-z])");
  auto next = drawn.cbegin();
  for (std::sregex_iterator found(drawn.begin(), drawn.end(), sequence), end; found != end; ++found) {
    text.append(next, (*found)[0].first);
    const std::string count = (*found)[1].str();
    if ((*found)[2] == "C") text.append(count.empty() ? 1 : std::stoul(count), ' ');
    next = (*found)[0].second;
  }
  text.append(next, drawn.cend());
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// dvkdll.exe in the test's directory on a terminal as a user's shell
// leaves it: wine draws its console there.
vesk::test::TerminalRun ToolOnTerminal(const std::string& directory, const std::vector<std::string>& arguments) {
  vesk::test::TerminalOptions options;
  options.workingDirectory = directory;
  options.rawOutput = false;
  return vesk::test::StartOnTerminal(WINDOWS_TOOL, arguments, options);
}

// Waits up to 30 seconds for `text` on the screen: wine draws slowly.
bool AwaitText(vesk::test::TerminalRun& run, const std::string& text) {
  for (int tries = 0; tries < 300; ++tries) {
    if (ScreenText(run.output).find(text) != std::string::npos) return true;
    vesk::test::ReadAvailable(run, 100, 50);
  }
  return false;
}

// The volume prompt's keys through the real ReadConsoleInputA: wine gives a
// program on a terminal a console fed by that terminal's keys.
TEST_F(WindowsPrograms, VolumePromptTakesKeysFromTheConsole) {
  MakeFile("big", RandomBytes(100000, 1));
  Mkvesk(LINUX_MKVESK, {"-v", "30K", "a.vsk", "big"});
  struct Case {
    std::string key;
    std::string outcome;
    int exitStatus;
  } cases[] = {
      {"q", "Volume open error", 1},
      // A terminal's Q comes as Shift's key-down first, and that answers
      // like any key that is not Q.
      {"Q", " Ok", 0},
      {"\r", " Ok", 0},
      {"x", " Ok", 0},
  };
  const std::string prompt = PromptFor("a.v02").substr(2);
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + ::testing::PrintToString(c.key));
    fs::rename(PathOf("a.v02"), PathOf("away"));
    vesk::test::TerminalRun run = ToolOnTerminal(directory_, {"T", "a.vsk"});
    ASSERT_TRUE(AwaitText(run, prompt)) << run.output;
    fs::rename(PathOf("away"), PathOf("a.v02"));  // the disk is in
    ASSERT_EQ(write(run.master, c.key.data(), c.key.size()), static_cast<ssize_t>(c.key.size()));
    const int status = vesk::test::Finish(run, 30);
    vesk::test::CloseTerminal(run);
    // After the prompt: its line end, the next volume's notice, the outcome.
    const std::string screen = ScreenText(run.output);
    const size_t promptAt = screen.find(prompt);
    ASSERT_NE(promptAt, std::string::npos) << screen;
    std::string after = screen.substr(promptAt + prompt.size());
    after.erase(std::remove(after.begin(), after.end(), '\n'), after.end());
    EXPECT_EQ(after, c.outcome) << screen;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
  }
}

// A tool ended at once while an entry is being written, here killed at the
// prompt for the volume its data goes on in, leaves no temporary behind:
// the file is marked for deletion from its creation until it is published.
TEST_F(WindowsPrograms, ToolKilledInsideAnEntryLeavesNoTemporary) {
  MakeFile("big", RandomBytes(100000, 1));
  Mkvesk(LINUX_MKVESK, {"-v", "30K", "a.vsk", "big"});
  fs::remove(PathOf("big"));
  fs::rename(PathOf("a.v02"), PathOf("away"));
  const auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(directory_))
      if (item.path().filename().string().rfind(".vesk-", 0) == 0) names.push_back(item.path().string());
    return names;
  };
  vesk::test::TerminalRun run = ToolOnTerminal(directory_, {"X", "a.vsk"});
  ASSERT_TRUE(AwaitText(run, PromptFor("a.v02").substr(2))) << run.output;
  EXPECT_EQ(temporaries().size(), 1u);  // the entry's, while it waits
  kill(-run.child, SIGKILL);
  vesk::test::Finish(run, 30);
  vesk::test::CloseTerminal(run);
  // The server closes a killed process's handles a moment later.
  for (int tries = 0; tries < 50 && !temporaries().empty(); ++tries) usleep(100000);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(PathOf("big")));
}

// Only a file on disk is read as a volume: a directory, or what wine makes
// of a FIFO, is refused at once, as Cannot open for the archive and as a
// bad volume later, and never asked for as a missing one.
TEST_F(WindowsPrograms, VolumesThatAreNoFilesAreRefusedWithoutWaiting) {
  MakeFile("big", RandomBytes(100000, 1));
  Mkvesk(LINUX_MKVESK, {"-v", "30K", "a.vsk", "big"});
  fs::rename(PathOf("a.v01"), PathOf("away"));
  const std::string badVolume = "\r\nTesting " + NameField("big") + "Bad volume";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"directory", [](const std::string& path) { fs::create_directory(path); }},
      {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(PathOf("a.v01"));
    ExpectRun(Tool(WINDOWS_TOOL, {"T", "a.vsk"}), badVolume, 1);
    c.make(PathOf("b.vsk"));
    ExpectRun(Tool(WINDOWS_TOOL, {"L", "b.vsk"}), "\r\nCannot open b.vsk", 1);
    fs::remove(PathOf("a.v01"));
    fs::remove(PathOf("b.vsk"));
  }
}

// The staging directory mkvesk writes its volumes in, once it holds one:
// "" before.
std::string StagingWithAVolume(const std::string& directory) {
  for (const auto& item : fs::directory_iterator(directory)) {
    const std::string name = item.path().filename().string();
    if (name.rfind(".x.vsk.partial-", 0) == 0 && !fs::is_empty(item.path())) return name;
  }
  return "";
}

// Stopped at once, with no chance to clean up, while a volume is written:
// as on Linux, only the staging directory is left, under the name that
// says nothing of it was published.
TEST_F(WindowsPrograms, MkveskKilledWhileWritingLeavesOnlyItsPartialDirectory) {
  for (int i = 0; i < 8; ++i) MakeFile("tree/big" + std::to_string(i), Lines(25000 + i));
  // Level 19 on one thread takes seconds: it is caught writing.  Its own
  // process group: wine and what it starts, killed together.
  const pid_t child = vesk::test::StartInBackground(WINDOWS_MKVESK, {"-q", "-T", "1", "-l", "19", "x.vsk", "tree"},
                                                     directory_);
  ASSERT_GE(child, 0);
  int status = 0;
  std::string staging;
  while ((staging = StagingWithAVolume(directory_)).empty() && waitpid(child, &status, WNOHANG) == 0)
    usleep(10000);
  ASSERT_FALSE(staging.empty()) << "mkvesk.exe ended first, status " << status;
  kill(-child, SIGKILL);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::vector<std::string> hidden;
  for (const auto& item : fs::directory_iterator(directory_)) {
    const std::string name = item.path().filename().string();
    if (name[0] == '.') hidden.push_back(name);
  }
  EXPECT_EQ(hidden, std::vector<std::string>{staging});
  EXPECT_FALSE(fs::exists(PathOf("x.vsk")));
}

}  // namespace
