// thread_count_test.cc - `dvkdll X` and `mkvesk --solid-size 0` never run
// more threads at once than the machine has cores, plus their own: the
// decoders, the files made ahead, the reading ahead, the writer's pool and
// zstd's own workers all draw on the process's one thread budget.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include "directory_fixture.h"
#include "sanitizers.h"

namespace {

class PeakThreads : public InTemporaryDirectory {
 protected:
  void SetUp() override {
    if (vesk::test::kSanitizerReservesAddressSpace) GTEST_SKIP() << "the sanitizer's runtime starts threads of its own";
    ASSERT_EQ(mkdir((directory_ + "/tree").c_str(), 0755), 0);
    // Small files for the pools, and files large enough to be streamed by
    // zstd's workers in the 1.0 layout.
    for (int i = 0; i < 600; ++i)
      WriteFile(directory_ + "/tree/small" + std::to_string(i), vesk::test::TextBytes(60000 + i, uint32_t(i)));
    for (int i = 0; i < 2; ++i)
      WriteFile(directory_ + "/tree/large" + std::to_string(i), vesk::test::TextBytes((24 << 20) + i, uint32_t(i)));
  }

  // The most threads `tool` ran at once.
  int MostThreads(const std::string& tool, const std::vector<std::string>& arguments, const std::string& in,
                  std::vector<std::pair<std::string, std::string>> environment = {}) {
    const std::string counted = directory_ + "/threads.txt";
    RunOptions options;
    options.workingDirectory = in;
    options.timeoutSeconds = 120;
    options.environment = std::move(environment);
    options.environment.push_back({"LD_PRELOAD", THREAD_COUNT_SHIM});
    options.environment.push_back({"VESK_THREAD_COUNT_FILE", counted});
    const RunResult run = RunTool(tool, arguments, options);
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    const std::string text = ReadFileIfAny(counted);
    return text.empty() ? 0 : std::stoi(text);
  }

  const int cores_ = int(std::max(1u, std::thread::hardware_concurrency()));
};

TEST_F(PeakThreads, CreatingTheOneFrameLayoutRunsAtMostACoreEach) {
  const int most = MostThreads(MKVESK_TOOL, {"-q", "--solid-size", "0", "a.vsk", "tree"}, directory_);
  EXPECT_GT(most, 1) << "no thread counted";
  EXPECT_LE(most, cores_ + 1);
}

// Even when more decoders are asked for than there are cores.
TEST_F(PeakThreads, ExtractingRunsAtMostACoreEach) {
  const RunResult made = RunTool(MKVESK_TOOL, {"-q", "a.vsk", "tree"}, [&] {
    RunOptions options;
    options.workingDirectory = directory_;
    return options;
  }());
  ASSERT_EQ(made.exitStatus, 0) << made.errors;
  ASSERT_EQ(mkdir((directory_ + "/out").c_str(), 0755), 0);
  const int most = MostThreads(REAL_TOOL, {"X", "../a.vsk"}, directory_ + "/out", {{"DEVESK_THREADS", "64"}});
  EXPECT_GT(most, 2) << "no thread counted";
  EXPECT_LE(most, cores_ + 1);
}

}  // namespace
