// scan_ahead_test.cc - the walk on a thread of its own: what the calling
// thread is told, and in which order, is what the walk on that thread
// would tell; a sink that stops or throws ends it at once.
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scan_ahead.h"
#include "test_support.h"
#include "thread_pool.h"

namespace vesk {
namespace {

// More entries than the walk may run ahead by, so that it waits for room,
// with a name that cannot be stored (left out with a warning) among them.
class ScanAhead : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    for (int directory = 0; directory < 3; ++directory) {
      for (int file = 0; file < 700; ++file)
        Write("in/tree/d" + std::to_string(directory) + "/f" + std::to_string(file), std::to_string(file));
      Write("in/tree/d" + std::to_string(directory) + "/bad\x01name" + std::to_string(directory), "x");
    }
    filter_.leaveOutUnstorable = true;
  }

  // The walk's entries and warnings in the order told, each marked with
  // whether it was told on this thread.
  struct Told {
    std::vector<std::string> said;
    bool allHere = true;
    ScanResult result;
  };

  Told Walk(WalkAhead* ahead) {
    Told told;
    const std::thread::id here = std::this_thread::get_id();
    const auto warn = [&](const std::string& warning) {
      told.allHere = told.allHere && std::this_thread::get_id() == here;
      told.said.push_back("warning " + warning);
    };
    const EntrySink sink = [&](ArchiveEntry&& entry) {
      told.allHere = told.allHere && std::this_thread::get_id() == here;
      told.said.push_back("entry " + entry.name + " " + entry.path);
      return true;
    };
    told.result = ahead != nullptr ? ahead->Scan(files_, Path("in"), "tree", filter_, warn, sink)
                                   : ScanPath(files_, Path("in"), "tree", filter_, warn, sink);
    return told;
  }

  std::unique_ptr<FileSystem> owned_ = MakePlatformFileSystem();
  FileSystem& files_ = *owned_;
  ScanFilter filter_;
};

TEST_F(ScanAhead, TellsTheCallingThreadWhatTheWalkFindsInItsOrder) {
  const Told walked = Walk(nullptr);
  ASSERT_TRUE(walked.result.ok) << walked.result.message;
  ASSERT_EQ(walked.result.leftOut, 3u);
  struct Case {
    const char* what;
    bool budgetTaken;  // no thread to be had: the walk runs on the caller's
  };
  for (const Case& c : {Case{"with a worker", false}, Case{"without", true}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ThreadLease> taken;
    if (c.budgetTaken)
      taken = std::make_unique<ThreadLease>(ThreadBudget::Process(), ThreadBudget::Process().Places());
    // A second walk goes to the same worker, once the first has ended.
    WalkAhead walks;
    for (int walk = 0; walk < 2; ++walk) {
      const Told ahead = Walk(&walks);
      ASSERT_TRUE(ahead.result.ok) << ahead.result.message;
      EXPECT_TRUE(ahead.allHere);
      EXPECT_EQ(ahead.said, walked.said);
      EXPECT_EQ(ahead.result.leftOut, walked.result.leftOut);
      EXPECT_EQ(ahead.result.leftOutNames, walked.result.leftOutNames);
    }
  }
}

// Stopped at its first entry, past the room it has ahead, at its last; and
// by an exception, which reaches the caller.
TEST_F(ScanAhead, ASinkThatStopsOrThrowsEndsTheWalk) {
  const size_t total = Walk(nullptr).said.size() - 3;  // the warnings are no entries
  WalkAhead walks;  // each case's walk after the last one's, on one worker
  struct Case {
    size_t stopAt;  // the entry, counting from 1, whose sink says no
    bool throws;
  };
  for (const Case& c : {Case{1, false}, Case{1500, false}, Case{total, false}, Case{1200, true}}) {
    SCOPED_TRACE(std::to_string(c.stopAt) + (c.throws ? " throws" : " stops"));
    size_t given = 0;
    const auto ignore = [](const std::string&) {};
    const EntrySink sink = [&](ArchiveEntry&&) {
      if (++given < c.stopAt) return true;
      if (c.throws) throw std::runtime_error("sink");
      return false;
    };
    if (c.throws) {
      EXPECT_THROW(walks.Scan(files_, Path("in"), "tree", filter_, ignore, sink), std::runtime_error);
    } else {
      const ScanResult result = walks.Scan(files_, Path("in"), "tree", filter_, ignore, sink);
      EXPECT_FALSE(result.ok);
      EXPECT_TRUE(result.stopped);
    }
    EXPECT_EQ(given, c.stopAt);
  }
}

}  // namespace
}  // namespace vesk
