// mkvesk_command_test.cc - the mkvesk command: options, names, volumes,
// determinism and failures, judged by decoding its output with the record
// codec.
#include <map>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "archive_decoder.h"
#include "devesk.h"
#include "sanitizers.h"
#include "terminal.h"
#include "test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> NamesOf(const DecodedArchive& archive) {
  std::vector<std::string> names;
  for (const DecodedEntry& entry : archive.entries) names.push_back(entry.name);
  return names;
}

class MkveskCommand : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    MakeDirectory("in");
    Write("in/tree/b.txt", "bee\n");
    Write("in/tree/a/z.txt", TextBytes(5000, 1));
    Write("in/tree/a/y/deep.txt", "deep\n");
    Write("in/tree/a/y/empty", "");
    Write("in/tree/A.txt", "upper case sorts first\n");
    Write("in/single.txt", "single\n");
  }

  CommandResult Run(const std::vector<std::string>& arguments, const test::RunOptions& options = {}) {
    return RunMkvesk(Path("in"), arguments, options);
  }

  // mkvesk where the user nobody can run it: when the test runs as root, a
  // copy that nobody can reach wherever the build tree is, with the library
  // in the ../LIBDIR it looks in, and the input directory open to all.
  std::string ProgramForNobody() {
    if (geteuid() != 0) return MKVESK_PATH;
    fs::create_directories(Path("bin"));
    fs::create_directories(Path(LIBDIR));
    fs::copy_file(MKVESK_PATH, Path("bin/mkvesk"), fs::copy_options::overwrite_existing);
    fs::copy_file(DEVESK_LIBRARY, Path(LIBDIR "/" DEVESK_SONAME), fs::copy_options::overwrite_existing);
    chmod(root_.c_str(), 0711);
    chmod(Path("in").c_str(), 0777);
    return Path("bin/mkvesk");
  }

  // The archive `name` in the input directory, decoded and checked.
  DecodedArchive Decoded(const std::string& name) {
    DecodedArchive archive;
    EXPECT_TRUE(DecodeArchive(Path("in/" + name), &archive));
    return archive;
  }
};

struct RefusedRun {
  std::vector<std::string> arguments;
  int exitCode;
  const char* message;  // a part of what stderr says
};

TEST_F(MkveskCommand, RefusesBadArgumentsAndLeavesNothing) {
  Write("in/nul-comment", std::string("a\0b", 3));
  Write("in/long-comment", std::string(65536, 'c'));
  // A file name of 255 bytes, the most Linux allows, stored as a name of 260.
  Write("in/dddd/" + std::string(255, 'n'), "");
  test::MakeSocket(Path("in/only-socket"));
  MakeDirectory("in/empty-dir");
  Write("in/ctl/\x1b[8m", "");
  // The PATHs before the fault are added, and still nothing is written.
  Write("in/nul-list", std::string("single.txt\ntree/b.txt\nbad\0name\ntree\n", 36));
  Write("in/long-list", "single.txt\r\n" + std::string(65537, 'a') + "\n");
  Write("in/long-nul-list", std::string("single.txt\0", 11) + std::string(65537, 'a'));
  const RefusedRun runs[] = {
      {{}, 2, "an archive name and at least one PATH"},
      {{"x.vsk"}, 2, "an archive name and at least one PATH"},
      {{"--bogus", "x.vsk", "tree"}, 2, "Try 'mkvesk --help'"},
      {{"-l", "20", "x.vsk", "tree"}, 2, "invalid value '20'"},
      {{"-l", "3x", "x.vsk", "tree"}, 2, "invalid value '3x'"},
      {{"-v", "63", "x.vsk", "tree"}, 2, "invalid value '63'"},
      {{"-v", "1Q", "x.vsk", "tree"}, 2, "invalid value '1Q'"},
      {{"-v", "99999999999G", "x.vsk", "tree"}, 2, "invalid value"},
      {{"-T", "0", "x.vsk", "tree"}, 2, "invalid value '0'"},
      {{"--entry-comment", "no-equals-sign", "x.vsk", "tree"}, 2, "invalid value"},
      {{"--entry-comment", "tree/missing=x", "x.vsk", "tree"}, 2, "no entry is stored as 'tree/missing'"},
      {{"x.vsk", "no-such-file"}, 2, "cannot read 'no-such-file': No such file or directory"},
      {{"--comment-file", "no-such-file", "x.vsk", "tree"}, 2, "cannot read 'no-such-file'"},
      {{"--comment-file", "nul-comment", "x.vsk", "tree"}, 2, "holds the control byte \\x00"},
      {{"-c", "title\x1b]0;x\x07", "x.vsk", "tree"}, 2, "the archive comment holds the control byte \\x1b"},
      {{"--entry-comment", "tree/b.txt=a\x7f", "x.vsk", "tree"}, 2, "the entry comment holds the control byte \\x7f"},
      {{"--strict", "x.vsk", "ctl"}, 2, "cannot store 'ctl/\\x1b[8m': the name holds the control byte \\x1b"},
      {{"--comment-file", "long-comment", "x.vsk", "tree"}, 2, "at most 65535"},
      {{"--comment-file", "/dev/zero", "x.vsk", "tree"}, 2, "longer than 65535 bytes"},  // read no further
      {{"x.vsk", "only-socket"}, 2, "nothing to store"},
      {{"-C", "empty-dir", "x.vsk", "."}, 2, "nothing to store"},
      {{"--entry-comment", "tree/b.txt=" + std::string(65536, 'e'), "x.vsk", "tree"}, 2, "at most 65535"},
      {{"--strict", "x.vsk", "dddd"}, 2, "at most 259"},
      // Names and values are shown with their control bytes escaped.
      {{"x.vsk", "no-such\x1b[2J"}, 2, "cannot read 'no-such\\x1b[2J'"},
      {{"-l", "\x1b[8m", "x.vsk", "tree"}, 2, "invalid value '\\x1b[8m'"},
      {{"--solid-size", "4095", "x.vsk", "tree"}, 2, "invalid value '4095'"},
      {{"--solid-size", "17M", "x.vsk", "tree"}, 2, "invalid value '17M'"},
      {{"--entry-comment", "tree/\r\n=x", "x.vsk", "tree"}, 2, "no entry is stored as 'tree/\\x0d\\x0a'"},
      {{"--\x1b]0;title\x07", "x.vsk", "tree"}, 2, "invalid option '--\\x1b]0;title\\x07'"},
      {{"-q\x1b", "x.vsk", "tree"}, 2, "invalid option '-\\x1b'"},
      {{"x.vsk", "tree", "-c"}, 2, "option '-c' needs a value"},
      {{"--exclude", "*", "x.vsk", "tree", "single.txt"}, 2, "nothing to store: every PATH was skipped, excluded"},
      {{"--files-from", "no-such-list", "x.vsk"}, 2,
       "--files-from: cannot read 'no-such-list': No such file or directory"},
      {{"--files-from", "empty-dir", "x.vsk", "tree"}, 2, "--files-from: cannot read 'empty-dir': Is a directory"},
      {{"--files-from", "/dev/null", "x.vsk"}, 2, "nothing to store: no PATH is given, and the lists hold none"},
      {{"--files-from", "/dev/zero", "x.vsk"}, 2, "'/dev/zero' line 1 holds a NUL byte"},  // read no further
      {{"--files-from", "nul-list", "x.vsk"}, 2,
       "--files-from: 'nul-list' line 3 holds a NUL byte: it is no list of PATHs (--null for one ended by NULs?)"},
      {{"--files-from", "long-list", "x.vsk"}, 2, "'long-list' line 2 is longer than 65536 bytes: it is no list"},
      {{"--null", "--files-from", "long-nul-list", "x.vsk"}, 2,
       "'long-nul-list' PATH 2 is longer than 65536 bytes: it is no list of PATHs\n"},
  };
  const std::vector<std::string> before = List("in");
  for (const RefusedRun& run : runs) {
    const CommandResult result = Run(run.arguments);
    std::string shown;
    for (const std::string& argument : run.arguments) shown += argument.substr(0, 40) + " ";
    EXPECT_EQ(result.exitCode, run.exitCode) << shown;
    EXPECT_NE(result.errors.find(run.message), std::string::npos) << shown << ": " << result.errors;
    for (const char c : result.errors)
      EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << shown << ": byte " << int(c) << " printed raw";
    EXPECT_EQ(List("in"), before) << shown;
  }
}

// What a tar or zip user types by reflex either does what it means there
// or is refused with what mkvesk wants, naming the option: none is taken
// silently for something else (-cf was the comment "f", -T a bad thread
// count, -v a bad volume size, a second -C moved every PATH).
TEST_F(MkveskCommand, TarAndZipReflexesAreRefusedWithWhatMkveskWants) {
  Write("in/list.txt", "single.txt\n");
  const RefusedRun runs[] = {
      {{"-cf", "x.vsk", "tree"}, 2, "option '-cf': -c is the archive comment, given apart (-c TEXT)"},
      {{"-czf", "x.vsk", "tree"}, 2, "option '-czf': -c is the archive comment"},
      {{"-cvf", "x.vsk", "tree"}, 2, "mkvesk needs neither -c nor -f to make an archive"},
      {{"-qcf", "x.vsk", "tree"}, 2, "option '-qcf': -c is the archive comment"},
      {{"-c", "-f", "x.vsk", "tree"}, 2, "option '-c' needs a value, not the option '-f'"},
      {{"--comment", "-v", "x.vsk", "tree"}, 2, "option '--comment' needs a value, not the option '-v'"},
      {{"-f", "x.vsk", "tree"}, 2, "invalid option '-f': mkvesk takes the archive as its first argument"},
      {{"-zcvf", "x.vsk", "tree"}, 2, "invalid option '-z': mkvesk always compresses"},
      {{"-v", "x.vsk", "tree"}, 2, "invalid value 'x.vsk' for -v, --volume-size: a volume size in bytes"},
      {{"-v", "x.vsk", "tree"}, 2, "mkvesk has no verbose option"},
      {{"-T", "list.txt", "x.vsk"}, 2, "for -T, --threads: a number of threads is wanted, 1 to 1024 (a list of PATHs is --files-from FILE)"},
      {{"-x", "x.vsk"}, 2, "invalid option '-x': mkvesk only makes archives ('dvkdll X ARCHIVE' extracts one)"},
      {{"-xzf", "x.vsk"}, 2, "invalid option '-x'"},
      {{"-tvf", "x.vsk"}, 2, "invalid option '-t': mkvesk only makes archives ('dvkdll L ARCHIVE' lists one)"},
      {{"-r", "x.vsk", "tree"}, 2, "invalid option '-r': mkvesk always stores directories with all they hold"},
      {{"-9", "x.vsk", "tree"}, 2, "invalid option '-9': the level is -l N, 0 to 19"},
      {{"-C", "tree", "-C", "tree", "x.vsk", "b.txt"}, 2, "option '-C' given twice"},
      {{"x.vsk", "single.txt", "-C", "tree", "b.txt"}, 2, "option '-C' after a PATH"},
      {{"-l", "30", "x.vsk", "tree"}, 2, "invalid value '30' for -l, --level: 0 to 19 is wanted"},
      {{"--solid-size", "1", "x.vsk", "tree"}, 2, "invalid value '1' for --solid-size: 0, or 4K to 16M is wanted"},
      {{"--entry-comment", "x", "x.vsk", "tree"}, 2, "invalid value 'x' for --entry-comment: NAME=TEXT"},
      {{"--comment-file", "none", "x.vsk", "tree"}, 2, "--comment-file: cannot read 'none'"},
  };
  const std::vector<std::string> before = List("in");
  for (const RefusedRun& run : runs) {
    std::string shown;
    for (const std::string& argument : run.arguments) shown += argument + " ";
    const CommandResult result = Run(run.arguments);
    EXPECT_EQ(result.exitCode, run.exitCode) << shown;
    EXPECT_NE(result.errors.find(run.message), std::string::npos) << shown << ": " << result.errors;
    EXPECT_EQ(List("in"), before) << shown;
  }
}

TEST_F(MkveskCommand, HelpTellsEveryOption) {
  const CommandResult result = Run({"--help"});
  EXPECT_EQ(result.exitCode, 0);
  const std::string& help = result.output;
  const std::string defaultLevel = "(default " + std::to_string(kDefaultLevel) + ",\n" +
                                   std::string(29, ' ') + "and " + std::to_string(kDefaultStreamedLevel) +
                                   " for files over 4 MiB, or over 8 MiB with\n" +
                                   std::string(29, ' ') + "--solid-size 0)";
  for (const char* option : {"--comment ", "--comment-file", "--entry-comment", "--volume-size", "--level",
                             "--threads", "--directory", "--exclude", "--files-from", "--null", "--dereference",
                             "--hard-dereference", "--quiet",
                             "--help", "--version", "Exit status"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  EXPECT_NE(help.find(defaultLevel), std::string::npos) << help;
  // The limits the help tells are the codec's.
  for (const std::string& limit : {"name longer than " + std::to_string(kMaxNameLength) + " bytes",
                                   "most " + std::to_string(kMaxCommentLength) + " bytes",
                                   "1 to " + std::to_string(kMaxLevel) + " are zstd levels"})
    EXPECT_NE(help.find(limit), std::string::npos) << limit;
}

// One version, project()'s, in mkvesk, in the library it runs on and in the
// header it was built with.
TEST_F(MkveskCommand, VersionIsTheReleasesInMkveskTheLibraryAndTheHeader) {
  const CommandResult result = Run({"--version"});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output, "mkvesk " RELEASE_VERSION " (libdevesk " RELEASE_VERSION ")\n");
  EXPECT_STREQ(VESKVersion(), RELEASE_VERSION);
  EXPECT_EQ(std::to_string(DEVESK_VERSION_MAJOR) + "." + std::to_string(DEVESK_VERSION_MINOR) + "." +
                std::to_string(DEVESK_VERSION_PATCH),
            RELEASE_VERSION);
}

TEST_F(MkveskCommand, StoresNamesRelativeInSortedOrderDirectoriesLast) {
  symlink("b.txt", Path("in/tree/link").c_str());
  test::MakeSocket(Path("in/tree/socket"));
  test::MakeSocket(Path("in/tree/hidden\x1b[8m"));
  // The archive is written into the tree it stores, over an older one.
  Write("in/tree/self.vsk", "old first volume");
  Write("in/tree/self.v01", "old second volume");
  const CommandResult good = Run({"-q", "tree/self.vsk", "./tree/", "/" + Path("in/single.txt"), "tree/a//y/"});
  ASSERT_EQ(good.exitCode, 0) << good.errors;
  for (const char* skipped : {"'./tree/socket': a socket", "'./tree/self.v01': a volume of the archive",
                              "'./tree/self.vsk': a volume of the archive", "'./tree/hidden\\x1b[8m': a socket"})
    EXPECT_NE(good.errors.find(std::string("skipping ") + skipped), std::string::npos) << good.errors;
  const DecodedArchive archive = Decoded("tree/self.vsk");
  const std::string single = Path("in/single.txt").substr(1);
  const std::vector<std::string> expected = {
      "tree/A.txt", "tree/a/y/deep.txt", "tree/a/y/empty", "tree/a/y", "tree/a/z.txt", "tree/a",
      "tree/b.txt", "tree/link",   "tree",         single,           "tree/a/y/deep.txt", "tree/a/y/empty", "tree/a/y"};
  EXPECT_EQ(NamesOf(archive), expected);
}

struct SelectionRun {
  const char* what;
  std::vector<std::string> arguments;
  std::string list;  // the file "list"
  bool listOnStandardInput;
  std::vector<std::string> names;  // stored
};

TEST_F(MkveskCommand, ExcludeAndFilesFromSelectWhatIsStored) {
  Write("in/ spaced ", "a name with spaces around it");
  const std::vector<std::string> treeA = {"tree/a/y/deep.txt", "tree/a/y/empty", "tree/a/y", "tree/a/z.txt", "tree/a"};
  const SelectionRun runs[] = {
      {"patterns repeated", {"--exclude", "*.txt", "--exclude", "y", "x.vsk", "tree"}, "", false,
       {"tree/a", "tree"}},
      {"a pattern on a whole name", {"--exclude", "tree/a/*", "x.vsk", "tree"}, "", false,
       {"tree/A.txt", "tree/a", "tree/b.txt", "tree"}},
      {"a pattern on the PATH given", {"--exclude", "a", "x.vsk", "tree/a", "single.txt"}, "", false,
       {"single.txt"}},
      {"lines, the last without its LF, an empty one skipped", {"--files-from", "list", "x.vsk"},
       "single.txt\n\ntree/a\ntree/b.txt", false, {"single.txt", treeA[0], treeA[1], treeA[2], treeA[3], treeA[4],
                                                   "tree/b.txt"}},
      {"CR LF lines, spaces kept", {"--files-from", "list", "x.vsk"}, " spaced \r\nsingle.txt\r\n", false,
       {" spaced ", "single.txt"}},
      {"NUL-ended PATHs", {"--null", "--files-from", "list", "x.vsk"}, std::string("tree/b.txt\0\0single.txt\0", 23),
       false, {"tree/b.txt", "single.txt"}},
      {"standard input, after the command line's PATH, excluded too",
       {"--files-from", "-", "--exclude", "z.*", "x.vsk", "tree/b.txt"}, "tree/a\nsingle.txt\n", true,
       {"tree/b.txt", treeA[0], treeA[1], treeA[2], treeA[4], "single.txt"}},
      {"two lists in turn", {"--files-from", "list", "--files-from", "-", "x.vsk"}, "single.txt\n", true,
       {"single.txt", "single.txt"}},
      {"zip's -@, standard input", {"-@", "x.vsk"}, "single.txt\ntree/b.txt\n", true, {"single.txt", "tree/b.txt"}},
      {"tar's -C after the archive, before the PATHs", {"x.vsk", "-C", "tree", "b.txt", "A.txt"}, "", false,
       {"b.txt", "A.txt"}},
  };
  for (const SelectionRun& run : runs) {
    SCOPED_TRACE(run.what);
    Write("in/list", run.list);
    test::RunOptions options;
    if (run.listOnStandardInput) options.inputFile = Path("in/list");
    std::vector<std::string> arguments = run.arguments;
    arguments.insert(arguments.begin(), "-q");
    const CommandResult result = Run(arguments, options);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(NamesOf(Decoded("x.vsk")), run.names);
  }
}

// The list is read one PATH at a time, not held: millions of PATHs, all
// excluded, in a small address space.  Held whole, they took over 100 MiB.
TEST_F(MkveskCommand, ALongListIsReadInLittleMemory) {
  if (test::kSanitizerReservesAddressSpace) GTEST_SKIP() << "the sanitizer's runtime reserves more than the limit";
  std::string list;
  char line[32];
  for (int i = 0; i < 3000000; ++i) list.append(line, size_t(std::snprintf(line, sizeof line, "skip/%07d\n", i)));
  Write("in/list", list + "single.txt\n");
  const CommandResult result =
      RunMkvesk(Path("in"), {"--as=67108864", MKVESK_PATH, "-q", "-T", "1", "--exclude", "skip", "--files-from", "list", "x.vsk"},
                {}, test::FindOnPath("prlimit"));
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(NamesOf(Decoded("x.vsk")), std::vector<std::string>{"single.txt"});
}

// Until the finish nothing is made, and a stop ends mkvesk at once: also
// while it waits for the rest of a list on a pipe, after a first PATH.
TEST_F(MkveskCommand, AStopWhileAListIsReadFromAPipeEndsMkvesk) {
  const std::vector<std::string> before = List("in");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipeFds[0], STDIN_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (chdir(Path("in").c_str()) != 0) _exit(127);
    test::ExecTool(MKVESK_PATH, {"-q", "--files-from", "-", "x.vsk"});
  }
  close(pipeFds[0]);
  ASSERT_EQ(write(pipeFds[1], "single.txt\n", 11), 11);
  // Waiting in a read of the pipe, as the kernel names it.
  const std::string wchan = "/proc/" + std::to_string(child) + "/wchan";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(wchan).find("pipe") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(child, SIGTERM);
  int status = 0;
  pid_t ended = 0;
  for (int waited = 0; (ended = waitpid(child, &status, WNOHANG)) == 0 && waited < 10000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << "mkvesk went on waiting for the list after SIGTERM";
  }
  close(pipeFds[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(List("in"), before);
}

// mkvesk run with `arguments` in `directory` on a terminal of its own:
// all it wrote there, and its wait status in `*status`.
std::string RunOnTerminal(const std::string& directory, const std::vector<std::string>& arguments, int* status) {
  test::TerminalOptions options;
  options.workingDirectory = directory;
  test::TerminalRun run = test::StartOnTerminal(MKVESK_PATH, arguments, options);
  *status = test::Finish(run, 120);
  test::CloseTerminal(run);
  return run.output;
}

TEST_F(MkveskCommand, TheLastProgressLineStaysWithTheSkippedAndExcludedCounts) {
  test::MakeSocket(Path("in/tree/socket"));
  int status = -1;
  const std::string shown = RunOnTerminal(Path("in"), {"--exclude", "*.txt", "x.vsk", "tree"}, &status);
  EXPECT_EQ(status, 0) << shown;
  const std::string warning = "mkvesk: skipping 'tree/socket': a socket or another file an archive cannot hold\n";
  EXPECT_EQ(shown.rfind(warning, 0), 0u) << shown;
  // Left: tree/a/y/empty, tree/a/y, tree/a and tree.
  const std::string last = "\r\033[Kmkvesk: 4/4 entries, 0.0/0.0 MiB (100%), 1 skipped, 4 excluded\n";
  ASSERT_GE(shown.size(), last.size()) << shown;
  EXPECT_EQ(shown.substr(shown.size() - last.size()), last) << shown;

  const std::string quiet = RunOnTerminal(Path("in"), {"-q", "--exclude", "*.txt", "x.vsk", "tree"}, &status);
  EXPECT_EQ(status, 0) << quiet;
  EXPECT_EQ(quiet, warning);
}

TEST_F(MkveskCommand, KeepsKindSizesPermissionsAndTimes) {
  chmod(Path("in/tree/b.txt").c_str(), 0751 | S_ISUID);
  chmod(Path("in/tree/a").c_str(), 0755 | S_ISGID | S_ISVTX);
  const timespec times[2] = {{1000, 0}, {1234567890, 987654321}};
  utimensat(AT_FDCWD, Path("in/tree/a").c_str(), times, 0);
  const CommandResult result = Run({"-q", "-C", "tree", "x.vsk", "b.txt", "a", "."});
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  // Set-uid, set-gid and sticky bits are kept too, without a word.
  EXPECT_EQ(result.errors, "");
  const DecodedArchive archive = Decoded("x.vsk");
  ASSERT_FALSE(archive.entries.empty());
  for (const DecodedEntry& entry : archive.entries) {
    struct stat info;
    ASSERT_EQ(lstat(Path("in/tree/" + entry.name).c_str(), &info), 0) << entry.name;
    EXPECT_EQ(entry.fixed.kind, S_ISDIR(info.st_mode) ? KindDirectory : KindFile) << entry.name;
    EXPECT_EQ(entry.fixed.permissions, info.st_mode & 07777) << entry.name;
    EXPECT_EQ(entry.fixed.mtimeSeconds, info.st_mtim.tv_sec) << entry.name;
    EXPECT_EQ(entry.fixed.mtimeNanoseconds, uint32_t(info.st_mtim.tv_nsec)) << entry.name;
    if (entry.fixed.kind == KindFile) {
      EXPECT_EQ(entry.data, ReadFile(Path("in/tree/" + entry.name)));
    }
  }
  EXPECT_EQ(archive.entries[0].fixed.permissions, 0751 | S_ISUID);
  EXPECT_EQ(archive.entries[0].name, "b.txt");
  EXPECT_EQ(archive.entries.back().name, "b.txt");  // "." has no entry of its own
}

TEST_F(MkveskCommand, StoresCommentsUpToTheLimit) {
  Write("in/comment", std::string(65535, 'C'));
  const std::string entryComment(65535, 'e');
  ASSERT_EQ(Run({"-q", "--comment-file", "comment", "--entry-comment", "./tree/b.txt=first",
                 "--entry-comment", "tree/b.txt=" + entryComment, "--entry-comment", "tree=top",
                 "x.vsk", "tree"})
                .exitCode,
            0);
  const DecodedArchive archive = Decoded("x.vsk");
  EXPECT_EQ(archive.comment, std::string(65535, 'C'));
  for (const DecodedEntry& entry : archive.entries) {
    const std::string expected = entry.name == "tree/b.txt" ? entryComment : entry.name == "tree" ? "top" : "";
    EXPECT_EQ(entry.comment, expected) << entry.name;
  }
  ASSERT_EQ(Run({"-q", "-c", "short", "y.vsk", "single.txt"}).exitCode, 0);
  EXPECT_EQ(Decoded("y.vsk").comment, "short");
}

TEST_F(MkveskCommand, VolumesHaveExactlyTheSizeAsked) {
  // 64-byte volumes carry 24 payload bytes: every header crosses volumes,
  // and there are more than 100 of them.
  ASSERT_EQ(Run({"-q", "-l", "0", "-v", "64", "small.vsk", "tree"}).exitCode, 0);
  const DecodedArchive small = Decoded("small.vsk");
  ASSERT_GT(small.volumeFiles.size(), 101u);
  EXPECT_EQ(fs::path(small.volumeFiles[1]).filename(), "small.v01");
  EXPECT_EQ(fs::path(small.volumeFiles[100]).filename(), "small.v100");
  for (size_t i = 0; i + 1 < small.volumeSizes.size(); ++i) EXPECT_EQ(small.volumeSizes[i], 64u) << i;
  EXPECT_LE(small.volumeSizes.back(), 64u);

  // A comment that does not fit makes the first volume larger, and only it.
  ASSERT_EQ(Run({"-q", "-v", "1K", "-c", std::string(2000, 'c'), "commented", "tree"}).exitCode, 0);
  const DecodedArchive commented = Decoded("commented");
  ASSERT_GE(commented.volumeFiles.size(), 3u);
  EXPECT_EQ(fs::path(commented.volumeFiles[1]).filename(), "commented.v01");
  EXPECT_EQ(commented.volumeSizes[0], kVolumeHeaderSize + kArchiveHeaderFixedSize + 2000 + kChecksumSize);
  for (size_t i = 1; i + 1 < commented.volumeSizes.size(); ++i) EXPECT_EQ(commented.volumeSizes[i], 1024u) << i;
}

// Bytes of 6 bits each: zstd's level 3 keeps about three quarters of them,
// so the streamed entry is stored compressed and is cut into many jobs.
std::string SixBitBytes(size_t size, uint32_t seed) {
  std::string bytes = RandomBytes(size, seed);
  for (char& c : bytes) c = char(c & 0x3F);
  return bytes;
}

// The bytes of each volume of the archive `first`, the files removed.
std::vector<std::string> TakeVolumes(const std::string& first) {
  std::vector<std::string> volumes;
  for (uint32_t number = 0; fs::exists(VolumeFileName(first, number)); ++number) {
    volumes.push_back(ReadFile(VolumeFileName(first, number)));
    fs::remove(VolumeFileName(first, number));
  }
  return volumes;
}

TEST_F(MkveskCommand, SameInputGivesSameBytesWhateverTheThreads) {
  // The streamed file ends on a boundary of zstd's 4 MiB jobs, shrinks only
  // to about three quarters, and is 64 MiB (16 jobs): at 2 to 5 workers
  // zstd's input ring wraps and its job table fills, so whether the last job
  // has started by the time the frame is ended depends on timing.  A frame
  // ended apart from its last bytes then got an empty last block at 1 and at
  // 8 or more workers, and mostly none at 2 to 5.  Files of 32 MiB or less
  // gave the same bytes at every thread count.
  Write("in/tree/big/compressible", SixBitBytes(64 << 20, 2));  // streamed, compressed
  Write("in/tree/big/random", RandomBytes(9 << 20, 3));          // streamed, stored
  for (int i = 0; i < 50; ++i) Write("in/tree/many/" + std::to_string(i), TextBytes(3000 + i, 10 + i));
  // Without blocks, as 1.0 wrote: large files are one multi-threaded frame.
  ASSERT_EQ(Run({"-q", "--solid-size", "0", "-T", "1", "-v", "3M", "one.vsk", "tree"}).exitCode, 0);
  const DecodedArchive one = Decoded("one.vsk");
  const std::vector<std::string> oneVolumes = TakeVolumes(Path("in/one.vsk"));
  // 500 is more workers than zstd takes for one frame.
  for (const char* threads : {"2", "3", "4", "5", "8", "500"}) {
    ASSERT_EQ(Run({"-q", "--solid-size", "0", "-T", threads, "-v", "3M", "other.vsk", "tree"}).exitCode, 0);
    EXPECT_TRUE(TakeVolumes(Path("in/other.vsk")) == oneVolumes) << threads << " threads";
  }
  for (const DecodedEntry& entry : one.entries) {
    if (entry.name == "tree/big/compressible") {
      EXPECT_EQ(entry.fixed.method, MethodZstd);
    } else if (entry.name == "tree/big/random") {
      EXPECT_EQ(entry.fixed.method, MethodStored);
    }
  }
}

// Blocks and chunks are single-threaded frames made on the pool, so their
// bytes cannot depend on which worker made them or when.
TEST_F(MkveskCommand, SolidArchiveIsTheSameWhateverTheThreads) {
  for (int i = 0; i < 300; ++i) Write("in/tree/src/" + std::to_string(i), TextBytes(20000 + i, 100 + i));
  Write("in/tree/big/text", TextBytes((13 << 20) + 7, 4));  // four chunks
  // Right after it: the two entries' chunks are on the pool at once, each
  // entry's checksum taking its own chunks in turn.
  Write("in/tree/big/uneven", TextBytes((9 << 20) + 5, 6));  // three, the last of 5 bytes
  Write("in/tree/mid", TextBytes(500000, 5));                 // an entry of its own
  const std::vector<std::string> options = {"-q", "--solid-size", "1M", "-v", "3M"};
  const auto run = [&](const char* threads, const char* archive) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"-T", threads, archive, "tree"});
    return Run(arguments).exitCode;
  };
  ASSERT_EQ(run("1", "one.vsk"), 0);
  const DecodedArchive one = Decoded("one.vsk");
  EXPECT_GE(one.blocks, 6);  // the 300 files' 6 MB in blocks of 1 MiB, and the directories
  for (const char* name : {"tree/big/text", "tree/big/uneven"}) {
    const auto big = std::find_if(one.entries.begin(), one.entries.end(),
                                  [name](const DecodedEntry& entry) { return entry.name == name; });
    ASSERT_NE(big, one.entries.end()) << name;
    EXPECT_EQ(big->fixed.method, MethodChunks) << name;
  }
  const std::vector<std::string> oneVolumes = TakeVolumes(Path("in/one.vsk"));
  for (const char* threads : {"2", "4", "8", "15"}) {
    ASSERT_EQ(run(threads, "other.vsk"), 0);
    EXPECT_TRUE(TakeVolumes(Path("in/other.vsk")) == oneVolumes) << threads << " threads";
  }
}

// mkvesk's peak resident memory in KiB while it runs with `arguments` in
// `directory`; -1 unless it succeeded.
long PeakMemoryOfRun(const std::string& directory, const std::vector<std::string>& arguments) {
  // Memory freed under AddressSanitizer is held back a while before reuse,
  // which would look like memory kept.
  const char* asan = std::getenv("ASAN_OPTIONS");
  test::RunOptions options;
  options.environment = {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}};
  options.workingDirectory = directory;
  options.timeoutSeconds = 300;
  const test::RunResult run = test::RunTool(MKVESK_PATH, arguments, options);
  return run.exitStatus == 0 ? run.peakMemoryKiB : -1;
}

// On one thread, one frame per entry: the entry pool's slots are what is
// measured, not the solid blocks in flight, whose number grows with the
// tree up to a bound.
long PeakMemoryOfOneFramePerEntry(const std::string& directory, const std::string& path) {
  return PeakMemoryOfRun(directory, {"-q", "-T", "1", "-l", "1", "--solid-size", "0", "x.vsk", path});
}

// An entry's encoded bytes are let go once written: ten times the entries
// take no more memory.  The files do not shrink, so each one's encoded bytes
// are its 32 KiB; kept per entry they would be 28 MiB more for the larger tree.
TEST_F(MkveskCommand, MemoryDoesNotGrowWithTheNumberOfEntries) {
  const std::string bytes = RandomBytes(32 << 10, 7);
  for (int i = 0; i < 1000; ++i) Write((i < 100 ? "in/few/" : "in/many/") + std::to_string(i), bytes);
  for (int i = 0; i < 100; ++i) fs::copy_file(Path("in/few/" + std::to_string(i)), Path("in/many/" + std::to_string(i)));
  const long fewPeak = PeakMemoryOfOneFramePerEntry(Path("in"), "few");
  const long manyPeak = PeakMemoryOfOneFramePerEntry(Path("in"), "many");
  ASSERT_GT(fewPeak, 0);
  ASSERT_GT(manyPeak, 0);
  std::printf("peak memory for 100 entries: %ld KiB, for 1,000: %ld KiB\n", fewPeak, manyPeak);
  EXPECT_LT(manyPeak, fewPeak + 8192);
}

// The workers are as many as their buffers fit in the writer's budget, not
// as many as asked: past that, more threads take no more memory.  A sparse
// file of 1 GiB, its holes stored as zeros, is 256 chunks for them, each
// read whole into a worker's 4 MiB buffer; 32 more workers holding one
// would be 128 MiB more.
TEST_F(MkveskCommand, MemoryStopsGrowingWithTheThreadsAtTheBudget) {
  Write("in/sparse", "");
  fs::resize_file(Path("in/sparse"), uint64_t(1) << 30);
  const long peak32 = PeakMemoryOfRun(Path("in"), {"-q", "--no-sparse", "-T", "32", "x.vsk", "sparse"});
  const long peak64 = PeakMemoryOfRun(Path("in"), {"-q", "--no-sparse", "-T", "64", "y.vsk", "sparse"});
  ASSERT_GT(peak32, 0);
  ASSERT_GT(peak64, 0);
  std::printf("peak memory on 32 threads: %ld KiB, on 64: %ld KiB\n", peak32, peak64);
  EXPECT_LT(peak64, peak32 + 32768);
  EXPECT_EQ(ReadFile(Path("in/x.vsk")), ReadFile(Path("in/y.vsk")));
}

// By default a streamed file is compressed at one level and a whole one at
// another; an explicit level is used for both.
TEST_F(MkveskCommand, DefaultLevelDependsOnWhetherTheFileIsStreamed) {
  Write("in/tree/big", TextBytes(9 << 20, 4));
  Write("in/tree/small", TextBytes(200000, 5));
  const auto storedSizes = [this](const std::vector<std::string>& options) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"-q", "x.vsk", "tree"});
    EXPECT_EQ(Run(arguments).exitCode, 0);
    std::map<std::string, uint64_t> sizes;
    for (const DecodedEntry& entry : Decoded("x.vsk").entries) sizes[entry.name] = entry.fixed.storedSize;
    return sizes;
  };
  const auto byDefault = storedSizes({});
  const auto whole = storedSizes({"-l", std::to_string(kDefaultLevel)});
  const auto streamed = storedSizes({"-l", std::to_string(kDefaultStreamedLevel)});
  EXPECT_EQ(byDefault.at("tree/small"), whole.at("tree/small"));
  EXPECT_EQ(byDefault.at("tree/big"), streamed.at("tree/big"));
  EXPECT_NE(whole.at("tree/big"), streamed.at("tree/big"));
}

// Root reads anything: the unreadable file is read as nobody.
TEST_F(MkveskCommand, AnUnreadableFileIsLeftOutOrWithStrictFailsTheRun) {
  Write("in/x.vsk", "the old archive");
  Write("in/tree/secret", "no one may read this");
  chmod(Path("in/tree/secret").c_str(), 0);
  const std::string program = ProgramForNobody();
  test::RunOptions asNobody;
  asNobody.asNobody = true;
  const std::vector<std::string> before = List("in");
  const CommandResult strict = RunMkvesk(Path("in"), {"-q", "--strict", "x.vsk", "tree"}, asNobody, program);
  EXPECT_EQ(strict.exitCode, 2);
  EXPECT_NE(strict.errors.find("cannot read 'tree/secret': Permission denied"), std::string::npos) << strict.errors;
  EXPECT_EQ(List("in"), before);
  EXPECT_EQ(ReadFile(Path("in/x.vsk")), "the old archive");

  const CommandResult result = RunMkvesk(Path("in"), {"-q", "x.vsk", "tree"}, asNobody, program);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.errors,
            "mkvesk: cannot read 'tree/secret': Permission denied (left out)\n"
            "mkvesk: the archive is written without every input as it was: 1 input left out (see above)\n");
  std::vector<std::string> names = NamesOf(Decoded("x.vsk"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "tree/secret"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "tree/b.txt"), 1);
}

// Each input that cannot be stored is left out, named, escaped and with
// why; the rest is stored and the status is 1.  With --strict the first
// fails the run and nothing is written.
TEST_F(MkveskCommand, InputsThatCannotBeStoredAreLeftOutAndTheRestStored) {
  Write("in/tree/ctl\x1b[8m", "hidden");
  Write("in/dddd/" + std::string(255, 'n'), "");  // stored as a name of 260 bytes
  const std::vector<std::string> arguments = {
      "-q", "--entry-comment", "tree/ctl\x1b[8m=gone too", "--entry-comment", "tree/b.txt=kept", "x.vsk",
      "tree", "dddd", "tree/../single.txt", "no-such-file", "single.txt"};
  const std::vector<std::string> before = List("in");
  std::vector<std::string> strict = arguments;
  strict.insert(strict.begin(), "--strict");
  const CommandResult refused = Run(strict);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.errors.find("cannot store 'tree/ctl\\x1b[8m'"), std::string::npos) << refused.errors;
  EXPECT_EQ(List("in"), before);

  const CommandResult result = Run(arguments);
  EXPECT_EQ(result.exitCode, 1) << result.errors;
  const std::string longName = "dddd/" + std::string(255, 'n');
  for (const std::string& warning :
       {std::string("mkvesk: cannot store 'tree/ctl\\x1b[8m': the name holds the control byte \\x1b (left out)\n"),
        "mkvesk: cannot store '" + longName + "': the name is 260 bytes long, at most 259 are allowed (left out)\n",
        std::string("mkvesk: storing 'tree/../single.txt' as 'single.txt', without its leading 'tree/../'\n"),
        std::string("mkvesk: cannot read 'no-such-file': No such file or directory (left out)\n"),
        std::string("mkvesk: no comment for 'tree/ctl\\x1b[8m': it is left out, and its comment with it\n"),
        std::string("mkvesk: the archive is written without every input as it was: 3 inputs left out (see above)\n")})
    EXPECT_NE(result.errors.find(warning), std::string::npos) << warning << " in:\n" << result.errors;
  for (const char c : result.errors) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << "byte " << int(c);
  const DecodedArchive archive = Decoded("x.vsk");
  const std::vector<std::string> expected = {"tree/A.txt", "tree/a/y/deep.txt", "tree/a/y/empty", "tree/a/y",
                                             "tree/a/z.txt", "tree/a", "tree/b.txt", "tree", "dddd", "single.txt",
                                             "single.txt"};
  EXPECT_EQ(NamesOf(archive), expected);
  EXPECT_EQ(archive.entries[6].comment, "kept");
}

// A user at the limit of their processes can start no thread: mkvesk then
// works on its own thread, and writes the same bytes.
TEST_F(MkveskCommand, WithNoThreadToStartTheArchiveIsTheSame) {
  if (geteuid() != 0) GTEST_SKIP() << "only root runs mkvesk as another user at a limit of processes";
  if (test::kSanitizerReservesAddressSpace) GTEST_SKIP() << "the sanitizer's runtime needs threads of its own";
  Write("in/tree/big", TextBytes((9 << 20) + 1, 7));  // chunks, read and compressed on the pool
  const std::string program = ProgramForNobody();
  test::RunOptions asNobody;
  asNobody.asNobody = true;
  for (const char* threads : {"1", "4"}) {
    ASSERT_EQ(Run({"-q", "-T", threads, "threads.vsk", "tree"}).exitCode, 0);
    // One process, the one nobody runs mkvesk in: not one thread more.
    const CommandResult alone =
        RunMkvesk(Path("in"), {"--nproc=1", program, "-q", "-T", threads, "alone.vsk", "tree"}, asNobody,
                  test::FindOnPath("prlimit"));
    ASSERT_EQ(alone.exitCode, 0) << alone.errors;
    EXPECT_TRUE(TakeVolumes(Path("in/alone.vsk")) == TakeVolumes(Path("in/threads.vsk"))) << threads;
  }
  // Streamed as one frame, which zstd's own threads would compress: made on
  // the one thread there is, other bytes, the same data.
  const CommandResult streamed = RunMkvesk(
      Path("in"), {"--nproc=1", program, "-q", "--solid-size", "0", "streamed.vsk", "tree"}, asNobody,
      test::FindOnPath("prlimit"));
  ASSERT_EQ(streamed.exitCode, 0) << streamed.errors;
  const DecodedArchive archive = Decoded("streamed.vsk");
  const auto big = std::find_if(archive.entries.begin(), archive.entries.end(),
                                [](const DecodedEntry& entry) { return entry.name == "tree/big"; });
  ASSERT_NE(big, archive.entries.end());
  EXPECT_EQ(big->fixed.method, MethodZstd);
  EXPECT_TRUE(big->data == ReadFile(Path("in/tree/big")));
}

TEST_F(MkveskCommand, FullDiskFailsAndLeavesNothing) {
  Write("in/tree/big", TextBytes(4 << 20, 4));
  Write("in/x.vsk", "the old archive");
  const std::vector<std::string> before = List("in");
  // Writes past 64 KiB in a file fail with EFBIG: mkvesk ignores the
  // SIGXFSZ that would end it first without a word.
  test::RunOptions smallDisk;
  smallDisk.fileSizeLimit = 64 << 10;
  const CommandResult result = Run({"-q", "-l", "0", "x.vsk", "tree"}, smallDisk);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.errors.find("cannot write 'x.vsk': File too large"), std::string::npos) << result.errors;
  EXPECT_EQ(List("in"), before);
  EXPECT_EQ(ReadFile(Path("in/x.vsk")), "the old archive");
}

// mkvesk at level 19 on one thread over 20 MiB, in `directory`: it takes
// seconds, long enough to be stopped midway.
pid_t StartSlowRun(const std::string& directory) {
  return test::StartInBackground(MKVESK_PATH, {"-q", "-T", "1", "-l", "19", "x.vsk", "tree"}, directory);
}

TEST_F(MkveskCommand, InterruptLeavesNothing) {
  for (int i = 0; i < 20; ++i) Write("in/tree/big" + std::to_string(i), TextBytes(1 << 20, 20 + i));
  const std::vector<std::string> before = List("in");
  const pid_t child = StartSlowRun(Path("in"));
  ASSERT_GE(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(List("in"), before);
}

// Started with SIGHUP ignored, as nohup starts it, mkvesk goes on when
// its terminal hangs up.
TEST_F(MkveskCommand, IgnoredHangUpStaysIgnored) {
  for (int i = 0; i < 8; ++i) Write("in/tree/big" + std::to_string(i), TextBytes(1 << 20, 20 + i));
  const pid_t child = test::StartInBackground(
      "/bin/sh", {"-c", "trap '' HUP; exec \"$0\" -q -T 1 -l 19 x.vsk tree", MKVESK_PATH}, Path("in"));
  ASSERT_GE(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(child, SIGHUP);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> names = NamesOf(Decoded("x.vsk"));
  EXPECT_NE(std::find(names.begin(), names.end(), "tree/big7"), names.end());
}

// The staging directory `pid` writes its volumes in, below `directory`,
// once it has one: "" before.
std::string StagingDirectoryOf(pid_t pid, const std::string& directory) {
  const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& fd : fs::directory_iterator(descriptors, error)) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (target.rfind(directory + "/.x.vsk.partial-", 0) == 0 && target.find('/', directory.size() + 1) == std::string::npos)
      return target;
  }
  return "";
}

// SIGKILL gives no chance to clean up: the staging directory stays, under
// a name that says nothing of the archive was published, and the old
// archive is whole (docs/RELIABILITY.md).
TEST_F(MkveskCommand, KilledAtOnceWhileWritingLeavesTheOldArchiveAndAPartialDirectory) {
  for (int i = 0; i < 20; ++i) Write("in/tree/big" + std::to_string(i), TextBytes(1 << 20, 20 + i));
  Write("in/x.vsk", "the old archive");
  const std::vector<std::string> before = List("in");
  const pid_t child = StartSlowRun(Path("in"));
  ASSERT_GE(child, 0);
  // Caught with its staging directory open: taking seconds, it is still writing.
  int status = 0;
  std::string staging;
  while ((staging = StagingDirectoryOf(child, fs::canonical(Path("in")).string())).empty() &&
         waitpid(child, &status, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(staging.empty()) << "mkvesk ended first, status " << status;
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(ReadFile(Path("in/x.vsk")), "the old archive");
  std::vector<std::string> left = before;
  left.push_back(fs::path(staging).filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(List("in"), left);
  // What the next run of the same archive does not store.
  const CommandResult again = Run({"-q", "--no-sync", "x.vsk", "."});
  EXPECT_EQ(again.exitCode, 0) << again.errors;
  EXPECT_NE(again.errors.find("a staging directory of the archive being written"), std::string::npos) << again.errors;
  for (const std::string& name : NamesOf(Decoded("x.vsk"))) EXPECT_EQ(name.find(".x.vsk"), std::string::npos) << name;
}

// Each volume is closed once written and opened again beneath the staging
// directory when it is patched, read back or finished: descriptors bound
// nothing.
TEST_F(MkveskCommand, AHundredThousandVolumesAreWrittenUnderALimitOfSixtyFourDescriptors) {
  constexpr uint64_t kPayload = kMinVolumeSize - kVolumeHeaderSize;
  Write("in/big.bin", RandomBytes(size_t(kPayload * 100000), 6));
  test::RunOptions options;
  options.timeoutSeconds = 1200;
  const CommandResult result =
      RunMkvesk(Path("in"), {"-c", "ulimit -n 64 && exec \"$0\" \"$@\"", MKVESK_PATH, "-q", "--no-sync", "-l", "0",
                             "-v", "64", "x.vsk", "big.bin"},
                options, "/bin/sh");
  ASSERT_EQ(result.exitCode, 0) << result.errors;
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("in/x.vsk"), &archive));
  EXPECT_GE(archive.volumeFiles.size(), 100000u);
  ASSERT_EQ(archive.entries.size(), 1u);
  EXPECT_TRUE(archive.entries[0].data == ReadFile(Path("in/big.bin")));
}

// An archive name that holds something other than a file is refused at
// the start; a volume's name that does is found before the first rename.
TEST_F(MkveskCommand, ANameThatIsNoRegularFileIsRefusedAndKept) {
  ASSERT_EQ(mkfifo(Path("in/fifo.vsk").c_str(), 0600), 0);
  MakeDirectory("in/directory.vsk");
  std::vector<std::string> names = {"fifo.vsk", "directory.vsk"};
  if (geteuid() == 0) {
    ASSERT_EQ(mknod(Path("in/null.vsk").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    names.push_back("null.vsk");
  }
  const std::vector<std::string> before = List("in");
  for (const std::string& name : names) {
    const CommandResult result = Run({"-q", name, "tree"});
    EXPECT_EQ(result.exitCode, 3) << name;
    EXPECT_NE(result.errors.find("refusing '" + name + "': it is not a regular file"), std::string::npos)
        << result.errors;
    EXPECT_EQ(List("in"), before) << name;
  }
  struct stat status;
  ASSERT_EQ(lstat(Path("in/fifo.vsk").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  ASSERT_EQ(mkfifo(Path("in/x.v01").c_str(), 0600), 0);
  Write("in/x.vsk", "the old archive");
  const CommandResult result = Run({"-q", "-v", "1K", "x.vsk", "tree"});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_NE(result.errors.find("cannot replace 'x.v01': it is not a regular file"), std::string::npos)
      << result.errors;
  EXPECT_EQ(ReadFile(Path("in/x.vsk")), "the old archive");
  ASSERT_EQ(lstat(Path("in/x.v01").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  for (const std::string& name : List("in")) EXPECT_NE(name[0], '.') << name;
}

}  // namespace
}  // namespace vesk
