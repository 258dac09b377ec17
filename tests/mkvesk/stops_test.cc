// stops_test.cc - mkvesk stopped at exact moments through a preloaded shim
// (a signal just before the Nth call of a file-system function): SIGKILL at
// each step of the publication, and SIGINT, SIGTERM and SIGHUP at moments
// of a seeded schedule.  What is left is what docs/RELIABILITY.md says.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "archive_decoder.h"
#include "test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The archive's directory: each name and what it holds, a directory as
// the list of its names.
using Contents = std::map<std::string, std::string>;

class Stops : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // Stored as they are, in volumes of 1 KiB: the old archive has five
    // volumes, the new one three.
    Write("in/tree/a.bin", RandomBytes(4000, 1));
    ASSERT_EQ(Make({}).exitCode, 0);
    old_ = Snapshot();
    ASSERT_EQ(old_.count("x.v04"), 1u);
    ASSERT_EQ(old_.count("x.v05"), 0u);
    Write("in/tree/a.bin", RandomBytes(2000, 2));
  }

  CommandResult Make(const std::vector<std::pair<std::string, std::string>>& shim) {
    test::RunOptions options;
    if (!shim.empty()) {
      options.environment = shim;
      options.environment.emplace_back("LD_PRELOAD", STOP_SHIM);
      // The sanitizers' runtime need not come first here.
      options.environment.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
    }
    return RunMkvesk(Path("in"), {"-q", "-l", "0", "-v", "1K", "x.vsk", "tree"}, options);
  }

  CommandResult StopAt(const std::string& call, unsigned long at, int signal) {
    return Make({{"VESK_STOP_CALL", call}, {"VESK_STOP_AT", std::to_string(at)},
                 {"VESK_STOP_SIGNAL", std::to_string(signal)}});
  }

  // Everything but the tree.
  Contents Snapshot() const {
    Contents contents;
    for (const auto& item : fs::directory_iterator(Path("in"))) {
      const std::string name = item.path().filename().string();
      if (name == "tree") continue;
      if (item.is_directory()) {
        std::string names;
        for (const auto& inner : fs::directory_iterator(item.path())) names += inner.path().filename().string() + " ";
        contents[name] = "directory: " + names;
      } else {
        contents[name] = ReadFile(item.path().string());
      }
    }
    return contents;
  }

  // The old archive back, and nothing else.
  void Restore() {
    for (const auto& item : fs::directory_iterator(Path("in")))
      if (item.path().filename() != "tree") fs::remove_all(item.path());
    for (const auto& [name, bytes] : old_) Write("in/" + name, bytes);
  }

  // The new archive, whole, stands at x.vsk; the old one's later volumes
  // past its end are as they were.
  void ExpectNewArchive(const std::string& context) {
    DecodedArchive archive;
    ASSERT_TRUE(DecodeArchive(Path("in/x.vsk"), &archive)) << context;
    EXPECT_EQ(archive.volumeFiles.size(), 3u) << context;
    ASSERT_EQ(archive.entries.size(), 2u) << context;
    EXPECT_TRUE(archive.entries[0].data == RandomBytes(2000, 2)) << context;
    EXPECT_TRUE(ReadFile(Path("in/x.v03")) == old_.at("x.v03") && ReadFile(Path("in/x.v04")) == old_.at("x.v04"))
        << context;
  }

  // The one staging directory left: its name, and the names in it, sorted.
  std::pair<std::string, std::vector<std::string>> Staging(const std::string& context) {
    std::vector<std::string> found;
    for (const std::string& name : List("in"))
      if (name.rfind(".", 0) == 0) found.push_back(name);
    EXPECT_EQ(found.size(), 1u) << context;
    if (found.size() != 1) return {};
    return {found[0], List("in/" + found[0])};
  }

  Contents old_;
};

bool HasForm(const std::string& name, const std::string& form) {
  return name.size() == form.size() + 10 && name.compare(0, form.size(), form) == 0;
}

// Renames: the staging directory to its ready form, then x.v02, x.v01 and
// x.vsk; then the empty directory is removed.
TEST_F(Stops, KilledAtEachStepOfThePublicationLeavesWhatReliabilityMdSays) {
  struct Step {
    const char* call;
    unsigned long at;
    const char* form;                  // of the staging directory left
    std::vector<std::string> staged;   // what it holds
  };
  const Step steps[] = {
      {"renameat", 1, ".x.vsk.partial-", {"x.v01", "x.v02", "x.vsk"}},
      {"renameat", 2, ".x.vsk.ready-", {"x.v01", "x.v02", "x.vsk"}},
      {"renameat", 3, ".x.vsk.ready-", {"x.v01", "x.vsk"}},
      {"renameat", 4, ".x.vsk.ready-", {"x.vsk"}},
      {"unlinkat", 1, ".x.vsk.ready-", {}},
  };
  for (const Step& step : steps) {
    const std::string context = std::string(step.call) + " " + std::to_string(step.at);
    Restore();
    const CommandResult result = StopAt(step.call, step.at, SIGKILL);
    EXPECT_EQ(result.exitCode, 128 + SIGKILL) << context << ": " << result.errors;
    const auto [name, staged] = Staging(context);
    EXPECT_TRUE(HasForm(name, step.form)) << context << ": " << name;
    EXPECT_EQ(staged, step.staged) << context;
    const bool renaming = std::string(step.call) == "renameat";
    // The old archive's first volume is replaced last: until then it is
    // still the old one.
    EXPECT_EQ(ReadFile(Path("in/x.vsk")) == old_.at("x.vsk"), renaming) << context;
    if (renaming && step.at == 1) {
      // Nothing was published: the old archive is whole, the directory goes.
      fs::remove_all(Path("in/" + name));
      EXPECT_TRUE(Snapshot() == old_) << context;
      continue;
    }
    // The rest of the new archive is in the directory: moved beside the
    // archive, it makes the new archive whole.
    for (const std::string& volume : staged) fs::rename(Path("in/" + name + "/" + volume), Path("in/" + volume));
    fs::remove(Path("in/" + name));
    ExpectNewArchive(context);
  }
}

// A stop at any moment before the first volume's rename publishes nothing;
// one from then on is held until the renames are done.  Either way mkvesk
// ends by the signal and leaves no staging directory.
TEST_F(Stops, ACatchableSignalAtAnyMomentLeavesTheOldArchiveOrTheNewOneAndEndsByIt) {
  const std::string countsFile = Path("counts");
  ASSERT_EQ(Make({{"VESK_STOP_COUNTS", countsFile}}).exitCode, 0);
  std::map<std::string, unsigned long> counts;
  std::ifstream countsIn(countsFile);
  std::string call;
  unsigned long count = 0;
  while (countsIn >> call >> count) counts[call] = count;
  ASSERT_GT(counts["renameat"], 0u);
  const std::vector<std::string> calls = {"renameat", "fsync", "mkdirat", "unlinkat", "openat", "pwrite", "close"};
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  std::mt19937 random(17);
  int published = 0;
  for (int stop = 0; stop < 60; ++stop) {
    const std::string chosen = calls[random() % calls.size()];
    if (counts[chosen] == 0) continue;
    const unsigned long at = 1 + random() % counts[chosen];
    const int signal = signals[random() % 3];
    const std::string context = chosen + " " + std::to_string(at) + ", signal " + std::to_string(signal);
    Restore();
    const CommandResult result = StopAt(chosen, at, signal);
    EXPECT_EQ(result.exitCode, 128 + signal) << context << ": " << result.errors;
    for (const std::string& name : List("in")) EXPECT_NE(name[0], '.') << context << ": " << name;
    const bool isNew = ReadFile(Path("in/x.vsk")) != old_.at("x.vsk");
    const bool told = result.errors.find("published whole") != std::string::npos;
    EXPECT_EQ(isNew, told) << context << ": " << result.errors;
    if (chosen == "renameat") {
      EXPECT_EQ(isNew, at >= 2) << context;
    }
    if (isNew) {
      ++published;
      ExpectNewArchive(context);
    } else {
      EXPECT_TRUE(Snapshot() == old_) << context;
    }
  }
  // The schedule reached both sides of the publication's start.
  EXPECT_GT(published, 0);
  EXPECT_LT(published, 60);
}

}  // namespace
}  // namespace vesk
