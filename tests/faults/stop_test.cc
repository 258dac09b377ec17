// stop_test.cc - `dvkdll X` stopped by a signal at moments drawn from a
// seeded schedule, over files already there and into an empty directory:
// a catchable signal leaves no temporary name and ends the tool by that
// signal; SIGKILL leaves at most the one file being published, under a
// name that says what it is.  Each file is the old one or the new one.
//
// VESK_STOPS sets the number of stops of each case (to run many by hand).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "directory_fixture.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using vesk::test::Entry;
using vesk::test::TextBytes;

const std::string kOld = "old";

int StopsPerCase(int usual) {
  const char* asked = getenv("VESK_STOPS");
  return asked != nullptr && atoi(asked) > 0 ? atoi(asked) : usual;
}

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// How the tool runs: plainly, or in a mount namespace of its own with an
// empty /proc, where the engine names every file for its whole extraction.
enum class Seam { Usual, NamedTemporaries };

class StoppedExtraction : public InTemporaryDirectory {
 protected:
  void SetUp() override {
    std::vector<Entry> entries;
    std::vector<Entry> members;
    for (int i = 0; i < 100; ++i) members.push_back(vesk::test::File("b/m" + std::to_string(i), TextBytes(2000, i)));
    entries.push_back(vesk::test::Block(members));
    for (int i = 0; i < 100; ++i)
      entries.push_back(vesk::test::File("f/file with a long name " + std::to_string(i), RandomBytes(1000, i)));
    for (int i = 0; i < 20; ++i) entries.push_back(vesk::test::Link("l" + std::to_string(i), "target" + std::to_string(i)));
    for (const Entry& entry : entries)
      for (const Entry& member : entry.members.empty() ? std::vector<Entry>{entry} : entry.members)
        stored_[member.name] = member.kind == vesk::KindLink ? "->" + member.data : member.data;
    vesk::test::WriteVolumes(directory_ + "/a.vsk", vesk::test::Stream("", entries));
    out_ = directory_ + "/out";
  }

  // The destination emptied, or holding an old version of every entry.
  void Prepare(bool replacing) {
    fs::remove_all(out_);
    fs::create_directories(out_ + "/b");
    fs::create_directories(out_ + "/f");
    if (!replacing) return;
    for (const auto& [name, data] : stored_) {
      if (data.rfind("->", 0) == 0)
        fs::create_symlink(kOld, out_ + "/" + name);
      else
        WriteFile(out_ + "/" + name, kOld);
    }
  }

  pid_t Start(Seam seam) {
    const pid_t child = fork();
    if (child != 0) return child;
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || chdir(out_.c_str()) != 0) _exit(126);
    if (seam == Seam::Usual) vesk::test::ExecTool(REAL_TOOL, {"X", "../a.vsk"});
    vesk::test::ExecTool(unshare_, {"--mount", "--propagation", "private", "sh", "-c",
                                    // Without /proc the loader cannot resolve $ORIGIN.
                                    "mount -t tmpfs none /proc && LD_LIBRARY_PATH=\"${0%/*}/../lib\" exec \"$0\" X ../a.vsk",
                                    REAL_TOOL});
  }

  // Where the machine lets the test hide /proc from the tool.
  bool CanHideProc() {
    unshare_ = vesk::test::FindOnPath("unshare");
    if (geteuid() != 0 || unshare_.empty()) return false;
    Prepare(false);
    const pid_t child = Start(Seam::NamedTemporaries);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The shortest of three whole runs, the schedule's span: each must go
  // through.
  double WholeRun(Seam seam, bool replacing) {
    double shortest = 1e9;
    for (int i = 0; i < 3; ++i) {
      Prepare(replacing);
      const double start = Now();
      const pid_t child = Start(seam);
      int status = 0;
      waitpid(child, &status, 0);
      shortest = std::min(shortest, Now() - start);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(ExpectOldOrNew(true, false), std::vector<std::string>{});
    }
    return shortest;
  }

  // Every name in the destination is an entry's, a directory or a
  // temporary (returned); each entry's is its old version or the new one.
  std::vector<std::string> ExpectOldOrNew(bool newAllowed, bool oldAllowed) {
    std::vector<std::string> temporaries;
    for (const auto& item : fs::recursive_directory_iterator(out_)) {
      const std::string name = fs::relative(item.path(), out_).string();
      if (item.path().filename().string().rfind(".vesk-", 0) == 0) {
        temporaries.push_back(name);
        continue;
      }
      if (item.is_directory() && !item.is_symlink()) continue;
      const auto stored = stored_.find(name);
      if (stored == stored_.end()) {
        ADD_FAILURE() << "unknown name " << name;
        continue;
      }
      const bool isLink = stored->second.rfind("->", 0) == 0;
      const std::string held = isLink && item.is_symlink() ? "->" + fs::read_symlink(item.path()).string()
                                                           : ReadFile(item.path().string());
      const bool isOld = held == (isLink ? "->" + kOld : kOld);
      EXPECT_TRUE((newAllowed && held == stored->second) || (oldAllowed && isOld)) << name;
    }
    return temporaries;
  }

  // `stops` runs, each sent `signals[i % count]` after a delay drawn from
  // [0, span): the runs the signal stopped.
  int StopRuns(Seam seam, bool replacing, int stops, double span, const std::vector<int>& signals,
               const std::function<void(const std::vector<std::string>&, pid_t)>& check) {
    std::mt19937 schedule(20270101);
    std::uniform_real_distribution<double> moment(0, span);
    int stopped = 0;
    for (int i = 0; i < stops; ++i) {
      const int signalNumber = signals[size_t(i) % signals.size()];
      SCOPED_TRACE("stop " + std::to_string(i) + " by " + strsignal(signalNumber));
      Prepare(replacing);
      const pid_t child = Start(seam);
      const struct timespec delay = {0, long(moment(schedule) * 1e9)};
      nanosleep(&delay, nullptr);
      kill(child, signalNumber);
      int status = 0;
      waitpid(child, &status, 0);
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), signalNumber);
        ++stopped;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      check(ExpectOldOrNew(true, replacing), child);
    }
    return stopped;
  }

  std::map<std::string, std::string> stored_;  // links as "->" and their target
  std::string out_;
  std::string unshare_;
};

TEST_F(StoppedExtraction, ACatchableSignalLeavesNoTemporaryAndEndsTheToolByIt) {
  struct Case {
    const char* what;
    Seam seam;
    bool replacing;
  } cases[] = {
      {"over files already there", Seam::Usual, true},
      {"into an empty directory", Seam::Usual, false},
      {"named temporaries, over files already there", Seam::NamedTemporaries, true},
  };
  const int stops = StopsPerCase(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.seam == Seam::NamedTemporaries && !CanHideProc()) {
      std::cout << "skipped \"" << c.what << "\": no superuser or unshare to hide /proc\n";
      continue;
    }
    const double span = WholeRun(c.seam, c.replacing);
    int left = 0;
    const int stopped = StopRuns(c.seam, c.replacing, stops, span, {SIGINT, SIGTERM, SIGHUP},
                                 [&](const std::vector<std::string>& temporaries, pid_t) {
                                   EXPECT_EQ(temporaries, std::vector<std::string>{});
                                   left += int(temporaries.size());
                                 });
    std::cout << c.what << ": " << stopped << " of " << stops << " runs stopped, " << left
              << " temporaries left\n";
    EXPECT_GT(stopped, stops / 4);
  }
}

// The one file being published when the process is killed keeps its
// temporary name, which tells the entry it was for.
TEST_F(StoppedExtraction, SigkillLeavesAtMostTheFileBeingPublishedNamedForWhatItIs) {
  std::map<std::string, bool> leaves;
  for (const auto& [name, data] : stored_) leaves[fs::path(name).filename().string()] = data.rfind("->", 0) == 0;
  const int kills = StopsPerCase(50);
  const double span = WholeRun(Seam::Usual, true);
  int left = 0;
  const int stopped = StopRuns(Seam::Usual, true, kills, span, {SIGKILL},
                               [&](const std::vector<std::string>& temporaries, pid_t child) {
                                 ASSERT_LE(temporaries.size(), 1u);
                                 if (temporaries.empty()) return;
                                 ++left;
                                 const std::string leaf = fs::path(temporaries[0]).filename().string();
                                 std::smatch parts;
                                 ASSERT_TRUE(std::regex_match(leaf, parts,
                                                              std::regex("\\.vesk-unfinished-([0-9]+)-[0-9]+(-(.*))?")))
                                     << leaf;
                                 EXPECT_EQ(parts[1].str(), std::to_string(child));
                                 // A file tells its name; a link, made whole in a moment, need not.
                                 if (parts[2].matched) {
                                   EXPECT_EQ(leaves.count(parts[3].str()), 1u) << leaf;
                                 }
                               });
  std::cout << stopped << " of " << kills << " runs killed, " << left << " left a file\n";
  EXPECT_GT(stopped, kills / 4);
}

}  // namespace
