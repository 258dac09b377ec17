// tool_faults_test.cc - faults under `dvkdll X`, end to end: a failing
// disk, volumes gone or wrong, hostile compressed data, an output that
// cannot be made and a tree that would steer it elsewhere.  Each ends with
// its one-line message and status 1, and leaves the output directory, and
// all beside it, exactly as it was.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "case_names.h"
#include "directory_fixture.h"
#include "expected_output.h"
#include "format.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using vesk::test::Entry;
using vesk::test::File;

const std::string kOldContents = "the earlier file, which must survive";

// Larger than the entries read ahead, so that its extraction names the
// destination before the blocks after it are read: their members' files
// are then made ahead.
const std::string& FirstContents() {
  static const std::string contents = RandomBytes(1100000, 7);
  return contents;
}

// A zstd frame of one raw block, with the window its header asks for.
std::string RawFrame(const std::string& data, int windowLog) {
  std::string frame = {'\x28', '\xb5', '\x2f', '\xfd', '\0', char((windowLog - 10) << 3)};
  const uint32_t blockHeader = uint32_t(data.size()) << 3 | 1;  // raw, last
  for (int i = 0; i < 3; ++i) frame += char(blockHeader >> (8 * i));
  return frame + data;
}

// Every file below `root` with its contents; directories map to "/".
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(item.path(), root).string();
    files[name] = item.is_directory() ? "/" : ReadFile(item.path().string());
  }
  return files;
}

// The table's cases prepare their archives through the fixture.
class ToolFaults : public InTemporaryDirectory {
 public:
  void SetUp() override {
    InTemporaryDirectory::SetUp();
    // Open to the ordinary user that the permission case runs as.
    ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
    fs::create_directory(Path("out"));
    WriteFile(Path("out/f"), kOldContents);
  }

  std::string Path(const std::string& name) const { return directory_ + "/" + name; }
  std::string Archive() const { return Path("a.vsk"); }
  std::string Volume(uint32_t number) const { return vesk::VolumeFileName(Archive(), number); }

  void WriteArchive(const std::vector<Entry>& entries, const std::vector<uint64_t>& cuts = {},
                    uint64_t archiveId = 0x5645534b, const std::string& first = "") {
    vesk::test::WriteVolumes(first.empty() ? Archive() : first, vesk::test::Stream("", entries), cuts,
                             archiveId);
  }

  // "first", then a block of `members`.
  void WriteWithBlock(const std::vector<Entry>& members) {
    WriteArchive({File("first", FirstContents()), vesk::test::Block(members)});
  }

  // One entry "f" of 1 MiB, in three volumes cut inside its data.
  void WriteThreeVolumes(uint64_t archiveId = 0x5645534b, const std::string& first = "") {
    WriteArchive({File("f", RandomBytes(1 << 20, 1))}, {300000, 700000}, archiveId, first);
  }

  RunResult Extract(RunOptions options = RunOptions(), bool asOrdinaryUser = false) {
    options.workingDirectory = Path("out");
    options.asNobody = asOrdinaryUser;
    return RunTool(REAL_TOOL, {"X", "../a.vsk"}, options);
  }
};

struct FaultCase {
  const char* what;
  std::function<void(ToolFaults&, RunOptions&)> prepare;
  std::string entry;    // the entry whose extraction fails
  std::string outcome;  // what the tool writes after the entry's name
  bool asOrdinaryUser = false;
  bool firstExtracted = false;  // "first" (WriteWithBlock) extracts before the entry fails
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.what; }

class Fault : public ToolFaults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, IsToldInOneLineAndChangesNothing) {
  const FaultCase& fault = GetParam();
  if (fault.asOrdinaryUser && geteuid() == 0 && vesk::test::FindOnPath("setpriv").empty())
    GTEST_SKIP() << "running as root without setpriv to drop to an ordinary user";
  RunOptions options;
  fault.prepare(*this, options);
  auto expected = Snapshot(directory_);
  std::string output;
  if (fault.firstExtracted) {
    expected["out/first"] = FirstContents();
    output = "\r\nExtracting " + NameField("first") + " Ok";
  }
  const RunResult result = Extract(options, fault.asOrdinaryUser);
  EXPECT_EQ(result.endingSignal, 0);
  ExpectRun(result, output + "\r\nExtracting " + NameField(fault.entry) + fault.outcome, 1);
  EXPECT_EQ(Snapshot(directory_), expected);
  EXPECT_EQ(ReadFile(Path("out/f")), kOldContents);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Fault,
    ::testing::Values(
        FaultCase{"read failing inside the entry",
                  [](ToolFaults& t, RunOptions& options) {
                    t.WriteArchive({File("f", RandomBytes(1 << 20, 1))});
                    options.environment = {{"LD_PRELOAD", READ_FAULT_SHIM},
                                           {"VESK_FAIL_READ_FILE", t.Archive()},
                                           {"VESK_FAIL_READ_AFTER", "300000"},
                                           // The sanitizers' runtime need not come first here.
                                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
                  },
                  "f", "Read error"},
        FaultCase{"disk filling up",
                  [](ToolFaults& t, RunOptions& options) {
                    t.WriteArchive({File("f", RandomBytes(1 << 20, 1), vesk::MethodZstd)});
                    options.fileSizeLimit = 100000;
                  },
                  "f", "Write error"},
        // The open touches no later volume, so one gone before the run is
        // gone between the open and the read of the entry.
        FaultCase{"volume gone after the open",
                  [](ToolFaults& t, RunOptions&) {
                    t.WriteThreeVolumes();
                    fs::remove(t.Volume(2));
                  },
                  "f", "\r\n" + PromptFor("../a.v02") + "\r\nVolume open error"},
        FaultCase{"middle volume truncated",
                  [](ToolFaults& t, RunOptions&) {
                    t.WriteThreeVolumes();
                    fs::resize_file(t.Volume(1), 100000);
                  },
                  "f", "\r\nBad volume"},
        FaultCase{"last volume truncated",
                  [](ToolFaults& t, RunOptions&) {
                    t.WriteThreeVolumes();
                    fs::resize_file(t.Volume(2), 100000);
                  },
                  "f", "\r\n\r\nCRC error"},
        FaultCase{"volume of another archive",
                  [](ToolFaults& t, RunOptions&) {
                    t.WriteThreeVolumes();
                    fs::create_directory(t.Path("other"));
                    t.WriteThreeVolumes(0x0123456789, t.Path("other/a.vsk"));
                    fs::copy_file(vesk::VolumeFileName(t.Path("other/a.vsk"), 1), t.Volume(1),
                                  fs::copy_options::overwrite_existing);
                  },
                  "f", "Bad volume"},
        FaultCase{"bomb declaring 1 KiB",
                  [](ToolFaults& t, RunOptions&) {
                    Entry bomb = File("f", std::string(1024, '\0'), vesk::MethodZstd);
                    bomb.storedData = vesk::test::Zstd(std::string(64 << 20, '\0'));
                    t.WriteArchive({bomb});
                  },
                  "f", "CRC error"},
        FaultCase{"window above the cap",
                  [](ToolFaults& t, RunOptions&) {
                    Entry entry = File("f", RandomBytes(1000, 1), vesk::MethodZstd);
                    entry.storedData = RawFrame(entry.data, vesk::kMaxWindowLog + 1);
                    t.WriteArchive({entry});
                  },
                  "f", "CRC error"},
        FaultCase{"file in the way of a directory",
                  [](ToolFaults& t, RunOptions&) {
                    WriteFile(t.Path("out/d"), "in the way");
                    t.WriteArchive({File("d/g", "data")});
                  },
                  "d/g", "File create error"},
        FaultCase{"output directory not writable",
                  [](ToolFaults& t, RunOptions&) {
                    t.WriteArchive({File("g", "data")});
                    ASSERT_EQ(chmod(t.Path("out").c_str(), 0555), 0);
                  },
                  "g", "File create error", true},
        FaultCase{"symlinked parent",
                  [](ToolFaults& t, RunOptions&) {
                    fs::create_directory(t.Path("outside"));
                    fs::create_directory_symlink("../outside", t.Path("out/sub"));
                    t.WriteArchive({File("sub/f", "data")});
                  },
                  "sub/f", "File create error"},
        FaultCase{"name longer than its directory holds",
                  [](ToolFaults& t, RunOptions&) {
                    t.WriteArchive({File(std::string(NAME_MAX + 1, 'n'), RandomBytes(1 << 20, 2))});
                  },
                  std::string(NAME_MAX + 1, 'n'), "File create error"},
        FaultCase{"directory where the file goes",
                  [](ToolFaults& t, RunOptions&) {
                    fs::create_directory(t.Path("out/x"));
                    WriteFile(t.Path("out/x/inside"), "kept");
                    t.WriteArchive({File("x", RandomBytes(1 << 20, 3))});
                  },
                  "x", "File create error"},
        // The same in a block, its members' files made ahead: the one
        // failing, and those after it, never appear.
        FaultCase{"read failing inside a block",
                  [](ToolFaults& t, RunOptions& options) {
                    t.WriteWithBlock({File("g", RandomBytes(300000, 1)), File("h", RandomBytes(9000, 2))});
                    options.environment = {{"LD_PRELOAD", READ_FAULT_SHIM},
                                           {"VESK_FAIL_READ_FILE", t.Archive()},
                                           {"VESK_FAIL_READ_AFTER", "1250000"},
                                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
                  },
                  "g", "Read error", false, true},
        FaultCase{"disk filling up inside a block",
                  [](ToolFaults& t, RunOptions& options) {
                    t.WriteWithBlock({File("g", RandomBytes(1500000, 1)), File("h", RandomBytes(9000, 2))});
                    options.fileSizeLimit = 1200000;
                  },
                  "g", "Write error", false, true},
        FaultCase{"file in the way of a block member's directory",
                  [](ToolFaults& t, RunOptions&) {
                    WriteFile(t.Path("out/d"), "in the way");
                    t.WriteWithBlock({File("d/g", "data"), File("h", "more")});
                  },
                  "d/g", "File create error", false, true},
        FaultCase{"symlinked parent of a block member",
                  [](ToolFaults& t, RunOptions&) {
                    fs::create_directory(t.Path("outside"));
                    fs::create_directory_symlink("../outside", t.Path("out/sub"));
                    t.WriteWithBlock({File("sub/f", "data"), File("h", "more")});
                  },
                  "sub/f", "File create error", false, true},
        FaultCase{"block member's name longer than its directory holds",
                  [](ToolFaults& t, RunOptions&) {
                    t.WriteWithBlock({File(std::string(NAME_MAX + 1, 'n'), "data"), File("h", "more")});
                  },
                  std::string(NAME_MAX + 1, 'n'), "File create error", false, true},
        FaultCase{"directory where a block member goes",
                  [](ToolFaults& t, RunOptions&) {
                    fs::create_directory(t.Path("out/x"));
                    WriteFile(t.Path("out/x/inside"), "kept");
                    t.WriteWithBlock({File("x", "data"), File("h", "more")});
                  },
                  "x", "File create error", false, true}),
    vesk::test::CaseName<FaultCase>);

// An ordinary user's umask takes its bits from the stored ones, as for any
// file the user makes; the superuser's case is the engine tests'.
TEST_F(ToolFaults, OrdinaryUsersUmaskApplies) {
  if (geteuid() != 0 || vesk::test::FindOnPath("setpriv").empty())
    GTEST_SKIP() << "needs the superuser and setpriv to run as an ordinary user";
  ASSERT_EQ(chmod(Path("out").c_str(), 0777), 0);
  Entry file = File("g", "data");
  file.permissions = 0666;
  Entry directory = vesk::test::Directory("d");
  directory.permissions = 0777;
  WriteArchive({file, directory});
  const mode_t previous = umask(027);
  const RunResult result = Extract(RunOptions(), true);
  umask(previous);
  ExpectRun(result, "\r\nExtracting " + NameField("g") + " Ok\r\nExtracting " + NameField("d") + " Ok", 0);
  struct stat status {};
  ASSERT_EQ(lstat(Path("out/g").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat(Path("out/d").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0750u);
}

// The hand-made frame of the window case is sound once its window is allowed.
TEST_F(ToolFaults, RawFrameAtTheWindowCapExtracts) {
  Entry entry = File("f", RandomBytes(1000, 1), vesk::MethodZstd);
  entry.storedData = RawFrame(entry.data, vesk::kMaxWindowLog);
  WriteArchive({entry});
  ExpectRun(Extract(), "\r\nExtracting " + NameField("f") + " Ok", 0);
  EXPECT_EQ(ReadFile(Path("out/f")), entry.data);
}

}  // namespace
