// file_access_test.cc - the writer's file access through the seam: every
// call failing in turn, inputs swapped between the scan and the reading,
// a temporary volume's name swapped while it is written, and excluded names
// never looked at.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "archive_decoder.h"
#include "case_names.h"
#include "fault_file_system.h"
#include "forwarding_file_system.h"
#include "scan.h"
#include "test_support.h"
#include "writer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::FaultFileSystem;

struct Outcome {
  WriteStatus status;  // mkvesk's status: WriteBadInput is 2, WriteBadOutput 3
  std::string message;
  std::vector<std::string> warnings;
};

// What mkvesk does with the tree: the old volumes looked up, the PATH
// scanned, the archive written.
Outcome MakeArchive(FileSystem& files, const std::string& archive, const std::string& directory,
                    const std::string& path, const WriteOptions& options) {
  Outcome outcome{WriteOk, "", {}};
  const auto warn = [&outcome](const std::string& message) { outcome.warnings.push_back(message); };
  std::vector<ArchiveEntry> entries;
  const ScanFilter filter{ExistingVolumes(files, archive), {}};
  const ScanResult scanned = ScanPath(files, directory, path, filter, warn, &entries);
  if (!scanned.ok) return Outcome{WriteBadInput, scanned.message, outcome.warnings};
  const WriteResult written = WriteArchive(files, archive, entries, options);
  return Outcome{written.status, written.message, outcome.warnings};
}

class FileAccess : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    Write("in/tree/a.txt", TextBytes(3000, 1));
    Write("in/tree/sub/b.bin", RandomBytes(5000, 2));
    Write("in/tree/sub/c.txt", TextBytes(7000, 3));
    Write("x.vsk", "old first volume");
    Write("x.v01", "old second volume");
  }

  Outcome Make(FileSystem& files, uint64_t volumeSize = 0) {
    WriteOptions options;
    options.volumeSize = volumeSize;
    options.threads = 2;
    return MakeArchive(files, Path("x.vsk"), Path("in"), "tree", options);
  }

  // The old archive as it was, and nothing else beside it.
  void ExpectOldArchiveAlone() {
    EXPECT_EQ(List(), (std::vector<std::string>{"in", "x.v01", "x.vsk"}));
    // Not EXPECT_EQ: a new archive in their place would be printed whole.
    EXPECT_TRUE(ReadFile(Path("x.vsk")) == "old first volume");
    EXPECT_TRUE(ReadFile(Path("x.v01")) == "old second volume");
  }
};

struct FaultRow {
  const char* what;
  Call call;
  int error;
  int passing;            // calls that go through first
  uint64_t volumeSize;    // 0: one volume
  WriteStatus status;
  const char* message;    // a part of it
};

std::ostream& operator<<(std::ostream& out, const FaultRow& row) { return out << row.what; }

// The tree has three files in two directories: the scan makes one StatusAt
// per name, opens the PATH's parent and each directory, and takes each
// directory's status from its handle; the writer then opens each file from
// its directory.  Volumes of 1 KiB make seven of them in 27 writes, the
// last seven of which are the volume headers.
const FaultRow kFaultRows[] = {
    {"looking at the PATH", Call::StatusAt, EACCES, 0, 0, WriteBadInput, "cannot read"},
    {"opening the PATH's parent", Call::OpenInputDirectory, EACCES, 0, 0, WriteBadInput, "cannot read"},
    {"opening a directory below", Call::OpenInputDirectory, EACCES, 2, 0, WriteBadInput, "tree/sub"},
    {"listing a directory", Call::ListDirectory, EIO, 1, 0, WriteBadInput, "tree/sub"},
    {"a directory's status", Call::StatusOf, EIO, 0, 0, WriteBadInput, "tree"},
    {"walking again to a file", Call::OpenInputDirectory, EMFILE, 3, 0, WriteBadInput, "cannot read"},
    {"opening a file", Call::OpenInput, EACCES, 1, 0, WriteBadInput, "Permission denied"},
    {"checking an opened file", Call::StatusOf, EIO, 2, 0, WriteBadInput, "cannot read"},
    {"reading a file", Call::Read, EIO, 2, 0, WriteBadInput, "Input/output error"},
    {"opening the archive's directory", Call::OpenDirectory, EACCES, 0, 0, WriteBadOutput, "cannot create"},
    {"making the first volume", Call::CreateUmaskedTemporary, ENOSPC, 0, 0, WriteBadOutput, "cannot create"},
    {"making a later volume", Call::CreateUmaskedTemporary, ENOSPC, 2, 1024, WriteBadOutput, "x.v02"},
    {"writing", Call::WriteAt, ENOSPC, 0, 0, WriteBadOutput, "cannot write"},
    {"writing a later volume", Call::WriteAt, ENOSPC, 6, 1024, WriteBadOutput, "cannot write"},
    {"patching a volume header", Call::WriteAt, EIO, 20, 1024, WriteBadOutput, "cannot write"},
    {"reading back", Call::ReadAt, EIO, 1, 1024, WriteBadOutput, "cannot read back"},
    {"publishing", Call::Publish, EIO, 0, 1024, WriteBadOutput, "cannot publish"},
};

class WriterFault : public FileAccess, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(WriterFault, IsToldAndLeavesNothing) {
  for (const TemporaryFiles temporaries : {TemporaryFiles::NamelessWhereSupported, TemporaryFiles::Named}) {
    const FaultRow& row = GetParam();
    const bool named = temporaries == TemporaryFiles::Named;
    FaultFileSystem files({temporaries});
    files.Fail(row.call, row.error, row.passing);
    const Outcome outcome = Make(files, row.volumeSize);
    EXPECT_EQ(outcome.status, row.status) << outcome.message << (named ? " (named)" : "");
    EXPECT_NE(outcome.message.find(row.message), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find(std::strerror(row.error)), std::string::npos) << outcome.message;
    // The fault was met, not a call too far.
    EXPECT_GT(files.calls(row.call), row.passing);
    ExpectOldArchiveAlone();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriterFault, ::testing::ValuesIn(kFaultRows), test::CaseName<FaultRow>);

TEST_F(FileAccess, WithoutFaultsTheTreeIsStoredAndTheOldVolumesReplaced) {
  FaultFileSystem files;
  const Outcome outcome = Make(files, 1024);
  ASSERT_EQ(outcome.status, WriteOk) << outcome.message;
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
  ASSERT_EQ(archive.entries.size(), 5u);
  EXPECT_EQ(archive.entries[0].name, "tree/a.txt");
  EXPECT_EQ(archive.entries[0].data, TextBytes(3000, 1));
  EXPECT_EQ(archive.volumeFiles.size(), 7u);
  // Nothing was opened by name once made: each volume is read back and
  // patched through its handle.
  EXPECT_EQ(files.calls(Call::OpenForRead), 0);
  EXPECT_EQ(files.calls(Call::CreateUmaskedTemporary), 7);
  EXPECT_EQ(files.calls(Call::Publish), 7);
  EXPECT_EQ(files.calls(Call::WriteAt), 23);
}

TEST_F(FileAccess, AClosingFailureAfterPublishingIsStillTold) {
  // A write-back error reported only at the close comes after the volume
  // is published (a nameless file needs its handle to be published).
  FaultFileSystem files;
  files.Fail(Call::Close, EIO);
  const Outcome outcome = Make(files);
  EXPECT_EQ(outcome.status, WriteBadOutput);
  EXPECT_NE(outcome.message.find("cannot write"), std::string::npos) << outcome.message;
}

TEST_F(FileAccess, ALargeEntryThatDoesNotShrinkIsCutBackThroughItsHandle) {
  Write("in/tree/big.bin", RandomBytes(9 << 20, 4));
  FaultFileSystem files;
  files.Fail(Call::Truncate, EIO);
  const Outcome outcome = Make(files);
  EXPECT_EQ(outcome.status, WriteBadOutput);
  EXPECT_NE(outcome.message.find("cannot write"), std::string::npos) << outcome.message;
  ExpectOldArchiveAlone();
}

// Another local user's moves between the scan and the reading.
struct Swap {
  const char* what;
  const char* name;  // the entry's file, below in/
  void (*swap)(const fs::path& in);
};

std::ostream& operator<<(std::ostream& out, const Swap& swap) { return out << swap.what; }

const Swap kSwaps[] = {
    {"a symlink to a secret of the same size", "tree/a.txt",
     [](const fs::path& in) {
       std::ofstream(in / "secret", std::ios::binary) << TextBytes(3000, 9);
       fs::remove(in / "tree/a.txt");
       fs::create_symlink("../secret", in / "tree/a.txt");
     }},
    {"a FIFO", "tree/a.txt",
     [](const fs::path& in) {
       fs::remove(in / "tree/a.txt");
       ASSERT_EQ(mkfifo((in / "tree/a.txt").c_str(), 0644), 0);
     }},
    {"another file of the same size", "tree/a.txt",
     [](const fs::path& in) {
       std::ofstream(in / "other", std::ios::binary) << TextBytes(3000, 9);
       fs::rename(in / "other", in / "tree/a.txt");
     }},
    {"a directory on the way for a symlink to it", "tree/sub/b.bin",
     [](const fs::path& in) {
       fs::rename(in / "tree/sub", in / "moved");
       fs::create_directory_symlink("../moved", in / "tree/sub");
     }},
};

class SwappedInput : public FileAccess, public ::testing::WithParamInterface<Swap> {};

TEST_P(SwappedInput, IsAnInputErrorNamingItAndNothingIsWritten) {
  const std::unique_ptr<FileSystem> files = MakePlatformFileSystem();
  std::vector<ArchiveEntry> entries;
  const auto ignore = [](const std::string&) {};
  ASSERT_TRUE(ScanPath(*files, Path("in"), "tree", {}, ignore, &entries).ok);
  GetParam().swap(Path("in"));
  const WriteResult result = WriteArchive(*files, Path("x.vsk"), entries, WriteOptions{});
  EXPECT_EQ(result.status, WriteBadInput);
  EXPECT_EQ(result.message, "'" + Path("in/") + GetParam().name + "' was replaced after it was scanned");
  ExpectOldArchiveAlone();
}

INSTANTIATE_TEST_SUITE_P(Table, SwappedInput, ::testing::ValuesIn(kSwaps), test::CaseName<Swap>);

TEST_F(FileAccess, ATemporaryVolumeSwappedForASymlinkIsNeitherWrittenThroughNorPublished) {
  Write("victim", "precious, owned by root");
  // Named temporaries, the fallback where a file system has no nameless
  // ones: between its creation and its publishing, someone who may write
  // in the directory puts a symlink to the victim under its name.
  FaultFileSystem files({TemporaryFiles::Named});
  int swapped = 0;
  files.AfterCreating([&](const OutputFile& file) {
    const std::string temporary = Path(file.tempName);
    ASSERT_EQ(std::rename(temporary.c_str(), Path("stolen").c_str()), 0);
    ASSERT_EQ(symlink(Path("victim").c_str(), temporary.c_str()), 0);
    ++swapped;
  });
  const Outcome outcome = Make(files);
  ASSERT_EQ(swapped, 1);
  EXPECT_EQ(outcome.status, WriteBadOutput);
  EXPECT_NE(outcome.message.find("cannot publish"), std::string::npos) << outcome.message;
  EXPECT_EQ(ReadFile(Path("victim")), "precious, owned by root");
  // The archive went to the file mkvesk made, wherever its name went.
  DecodedArchive stolen;
  EXPECT_TRUE(DecodeArchive(Path("stolen"), &stolen));
  fs::remove(Path("stolen"));
  fs::remove(Path("victim"));
  ExpectOldArchiveAlone();
}

// The names the scan examines or opens below a directory.
class LookedAt : public test::ForwardingFileSystem {
 public:
  int OpenInputDirectory(FileHandle base, const std::string& path, Links links, FileHandle* directory) override {
    names.push_back(path);
    return ForwardingFileSystem::OpenInputDirectory(base, path, links, directory);
  }
  int StatusAt(FileHandle directory, const std::string& path, Links links, FileStatus* status) override {
    names.push_back(path);
    return ForwardingFileSystem::StatusAt(directory, path, links, status);
  }
  std::vector<std::string> names;
};

// What is excluded might be a mount that hangs, a FIFO or a directory that
// cannot be read: the scan goes by the name alone.
TEST_F(FileAccess, AnExcludedNameIsNeitherExaminedNorOpened) {
  Write("in/tree/sub/deep/d.txt", "d");
  LookedAt files;
  std::vector<ArchiveEntry> entries;
  const auto ignore = [](const std::string&) {};
  const ScanResult result = ScanPath(files, Path("in"), "tree", ScanFilter{{}, {"sub", "a.*"}}, ignore, &entries);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.excluded, 2u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "tree");
  EXPECT_NE(std::find(files.names.begin(), files.names.end(), "tree"), files.names.end());
  for (const std::string& name : files.names) {
    EXPECT_EQ(name.find("sub"), std::string::npos) << name;
    EXPECT_EQ(name.find("a.txt"), std::string::npos) << name;
  }
}

TEST_F(FileAccess, ASymlinkAtTheArchivesNameIsReplacedNotWrittenThrough) {
  Write("victim", "precious");
  fs::remove(Path("x.vsk"));
  fs::create_symlink(Path("victim"), Path("x.vsk"));
  const std::unique_ptr<FileSystem> files = MakePlatformFileSystem();
  const Outcome outcome = Make(*files);
  ASSERT_EQ(outcome.status, WriteOk) << outcome.message;
  EXPECT_FALSE(fs::is_symlink(Path("x.vsk")));
  DecodedArchive archive;
  EXPECT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
  EXPECT_EQ(ReadFile(Path("victim")), "precious");
}

}  // namespace
}  // namespace vesk
