// file_access_test.cc - the writer's file access through the seam: every
// call failing in turn, inputs swapped between the scan and the reading,
// a temporary volume's name swapped while it is written, and excluded names
// never looked at.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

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
using vesk::Call;
using test::FaultFileSystem;

struct Outcome {
  WriteStatus status;  // mkvesk's status: WriteBadInput is 2, WriteBadOutput 3
  std::string message;
  std::vector<std::string> warnings;
  uint64_t leftOut;  // by the scan and the writer
};

// What mkvesk does with the tree: the old volumes looked up, the PATH
// scanned, the archive written; with options.leaveOutUnstorable, as mkvesk
// without --strict.
Outcome MakeArchive(FileSystem& files, const std::string& archive, const std::string& directory,
                    const std::string& path, WriteOptions options) {
  Outcome outcome{WriteOk, "", {}, 0};
  const auto warn = [&outcome](const std::string& message) { outcome.warnings.push_back(message); };
  std::vector<ArchiveEntry> entries;
  ScanFilter filter{ExistingVolumes(files, archive), {}};
  filter.leaveOutUnstorable = options.leaveOutUnstorable;
  const ScanResult scanned = ScanPath(files, directory, path, filter, warn, &entries);
  if (!scanned.ok) return Outcome{WriteBadInput, scanned.message, outcome.warnings, 0};
  options.onWarning = warn;
  const WriteResult written = WriteArchive(files, archive, entries, options);
  return Outcome{written.status, written.message, outcome.warnings, scanned.leftOut + written.leftOut};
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

  Outcome Make(FileSystem& files, uint64_t volumeSize = 0, bool leaveOut = false) {
    WriteOptions options;
    options.volumeSize = volumeSize;
    options.threads = 2;
    options.leaveOutUnstorable = leaveOut;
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

// The archive's directory is listed for staging directories left over, and
// the tree has three files in two directories: the scan makes one StatusAt
// per name, opens the PATH's parent and each directory, and takes each
// directory's status from its handle; the writer then opens each file from
// its directory.  Volumes of 1 KiB make seven of them in 27 writes, the
// last seven of which are the volume headers, with at most four open at
// once; each volume is made durable, then the staging directory, which is
// renamed, then the archive's directory, before the first volume's rename.
const FaultRow kFaultRows[] = {
    {"looking at the PATH", Call::StatusAt, EACCES, 0, 0, WriteBadInput, "cannot read"},
    {"opening the PATH's parent", Call::OpenInputDirectory, EACCES, 0, 0, WriteBadInput, "cannot read"},
    {"opening a directory below", Call::OpenInputDirectory, EACCES, 3, 0, WriteBadInput, "tree/sub"},
    {"listing a directory", Call::ListDirectory, EIO, 2, 0, WriteBadInput, "tree/sub"},
    {"a directory's status", Call::StatusOf, EIO, 0, 0, WriteBadInput, "tree"},
    {"walking again to a file", Call::OpenInputDirectory, EMFILE, 4, 0, WriteBadInput, "cannot read"},
    {"opening a file", Call::OpenInput, EACCES, 1, 0, WriteBadInput, "Permission denied"},
    {"checking an opened file", Call::StatusOf, EIO, 2, 0, WriteBadInput, "cannot read"},
    {"reading a file", Call::Read, EIO, 2, 0, WriteBadInput, "Input/output error"},
    {"opening the archive's directory", Call::OpenDirectory, EACCES, 0, 0, WriteBadOutput, "cannot create"},
    {"making the staging directory", Call::MakePrivateDirectory, ENOSPC, 0, 0, WriteBadOutput,
     "cannot create the staging directory"},
    {"making the first volume", Call::CreateOutput, ENOSPC, 0, 0, WriteBadOutput, "cannot create"},
    {"making a later volume", Call::CreateOutput, ENOSPC, 2, 1024, WriteBadOutput, "x.v02"},
    {"writing", Call::WriteAt, ENOSPC, 0, 0, WriteBadOutput, "cannot write"},
    {"writing a later volume", Call::WriteAt, ENOSPC, 6, 1024, WriteBadOutput, "cannot write"},
    {"opening a volume again", Call::OpenOutput, EMFILE, 0, 1024, WriteBadOutput, "cannot open"},
    {"patching a volume header", Call::WriteAt, EIO, 20, 1024, WriteBadOutput, "cannot write"},
    {"reading back", Call::ReadAt, EIO, 1, 1024, WriteBadOutput, "cannot read back"},
    {"closing a volume", Call::Close, EIO, 0, 1024, WriteBadOutput, "cannot write"},
    {"making a volume durable", Call::Sync, EIO, 3, 1024, WriteBadOutput, "x.v03'"},
    {"making the staging directory durable", Call::Sync, EIO, 7, 1024, WriteBadOutput,
     "cannot write the staging directory"},
    {"renaming the staging directory", Call::Rename, EXDEV, 0, 1024, WriteBadOutput,
     "cannot rename the staging directory"},
    {"making the ready name durable", Call::Sync, EIO, 8, 1024, WriteBadOutput,
     "cannot write the staging directory"},
    {"publishing", Call::Rename, EIO, 1, 1024, WriteBadOutput, "x.v06'"},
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

std::vector<FaultRow> InputFaultRows() {
  std::vector<FaultRow> rows;
  std::copy_if(std::begin(kFaultRows), std::end(kFaultRows), std::back_inserter(rows),
               [](const FaultRow& row) { return row.status == WriteBadInput; });
  return rows;
}

class InputFault : public FileAccess, public ::testing::WithParamInterface<FaultRow> {};

// As mkvesk without --strict: the inputs the fault reaches are left out,
// each told, and the rest of the tree is stored and published.
TEST_P(InputFault, LeavesOutWhatItReachesAndStoresTheRest) {
  const FaultRow& row = GetParam();
  FaultFileSystem files;
  files.Fail(row.call, row.error, row.passing);
  const Outcome outcome = Make(files, row.volumeSize, true);
  ASSERT_EQ(outcome.status, WriteOk) << outcome.message;
  ASSERT_GE(outcome.leftOut, 1u);
  ASSERT_EQ(outcome.warnings.size(), outcome.leftOut);
  EXPECT_NE(outcome.warnings[0].find(row.message), std::string::npos) << outcome.warnings[0];
  for (const std::string& warning : outcome.warnings) {
    EXPECT_NE(warning.find(std::strerror(row.error)), std::string::npos) << warning;
    EXPECT_EQ(warning.substr(warning.size() - 11), " (left out)") << warning;
  }
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
  EXPECT_LE(archive.entries.size() + outcome.leftOut, 5u);
  for (const DecodedEntry& entry : archive.entries) {
    if (entry.name == "tree/a.txt") {
      EXPECT_EQ(entry.data, TextBytes(3000, 1));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InputFault, ::testing::ValuesIn(InputFaultRows()), test::CaseName<FaultRow>);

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
  EXPECT_EQ(List(), (std::vector<std::string>{"in", "x.v01", "x.v02", "x.v03", "x.v04", "x.v05", "x.v06", "x.vsk"}));
  // Nothing was opened by a path once made: each volume is made, opened
  // again, made durable and renamed beneath the staging directory's handle.
  EXPECT_EQ(files.calls(Call::OpenForRead), 0);
  EXPECT_EQ(files.calls(Call::MakePrivateDirectory), 1);
  EXPECT_EQ(files.calls(Call::CreateOutput), 7);
  EXPECT_EQ(files.calls(Call::Rename), 8);
  EXPECT_EQ(files.calls(Call::Sync), 10);
  EXPECT_EQ(files.calls(Call::WriteAt), 23);
}

// A disk failing between two renames: the volumes renamed stay, the rest
// wait in the ready staging directory that the message names, and moving
// them beside the archive makes it whole.
TEST_F(FileAccess, ARenameFailingMidwayNamesWhereTheRestOfTheArchiveIs) {
  FaultFileSystem files;
  files.Fail(Call::Rename, EIO, 2);
  const Outcome outcome = Make(files, 1024);
  EXPECT_EQ(outcome.status, WriteBadOutput);
  EXPECT_NE(outcome.message.find("cannot publish '" + Path("x.v05") + "': Input/output error; the volumes not yet "
                                 "published are in '" + root_ + "/.x.vsk.ready-"),
            std::string::npos)
      << outcome.message;
  const std::string staging = outcome.message.substr(outcome.message.rfind('/') + 1,
                                                     std::string(".x.vsk.ready-").size() + 10);
  EXPECT_EQ(List(staging), (std::vector<std::string>{"x.v01", "x.v02", "x.v03", "x.v04", "x.v05", "x.vsk"}));
  EXPECT_TRUE(ReadFile(Path("x.vsk")) == "old first volume");
  for (const std::string& volume : List(staging)) fs::rename(Path(staging + "/" + volume), Path(volume));
  fs::remove(Path(staging));
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
  EXPECT_EQ(archive.volumeFiles.size(), 7u);
}

TEST_F(FileAccess, WithoutSyncNothingIsMadeDurable) {
  FaultFileSystem files;
  WriteOptions options;
  options.volumeSize = 1024;
  options.sync = false;
  const Outcome outcome = MakeArchive(files, Path("x.vsk"), Path("in"), "tree", options);
  ASSERT_EQ(outcome.status, WriteOk) << outcome.message;
  EXPECT_EQ(files.calls(Call::Sync), 0);
  DecodedArchive archive;
  EXPECT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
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

// Without leaving out: an input error and nothing written.  Leaving out:
// that file alone is not stored, and whatever stands at its name is never
// read.
TEST_P(SwappedInput, IsNamedAndNeverStored) {
  for (const bool leaveOut : {false, true}) {
    SetUp();
    const std::unique_ptr<FileSystem> files = MakePlatformFileSystem();
    std::vector<ArchiveEntry> entries;
    const auto ignore = [](const std::string&) {};
    ASSERT_TRUE(ScanPath(*files, Path("in"), "tree", {}, ignore, &entries).ok);
    GetParam().swap(Path("in"));
    WriteOptions options;
    options.leaveOutUnstorable = leaveOut;
    std::vector<std::string> warnings;
    options.onWarning = [&warnings](const std::string& warning) { warnings.push_back(warning); };
    const WriteResult result = WriteArchive(*files, Path("x.vsk"), entries, options);
    const std::string replaced = "'" + Path("in/") + GetParam().name + "' was replaced after it was scanned";
    if (!leaveOut) {
      EXPECT_EQ(result.status, WriteBadInput);
      EXPECT_EQ(result.message, replaced);
      ExpectOldArchiveAlone();
      fs::remove_all(Path("in"));
      continue;
    }
    // The files below a directory swapped go with it.
    ASSERT_EQ(result.status, WriteOk) << result.message;
    ASSERT_GE(warnings.size(), 1u);
    EXPECT_EQ(result.leftOut, warnings.size());
    EXPECT_EQ(warnings[0], replaced + " (left out)");
    for (const std::string& warning : warnings)
      EXPECT_NE(warning.find("' was replaced after it was scanned (left out)"), std::string::npos) << warning;
    DecodedArchive archive;
    ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
    EXPECT_EQ(archive.entries.size(), entries.size() - warnings.size());
    for (const DecodedEntry& entry : archive.entries) EXPECT_NE(entry.name, GetParam().name);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SwappedInput, ::testing::ValuesIn(kSwaps), test::CaseName<Swap>);

// What the volumes are written in, seen as each volume is made.
class StagingWatched : public ForwardingFileSystem {
 public:
  int CreateOutput(FileHandle directory, const std::string& name, uint32_t mode, FileHandle* file) override {
    struct stat status;
    EXPECT_EQ(fstat(int(directory), &status), 0);
    modes.push_back(status.st_mode & 07777);
    EXPECT_EQ(status.st_uid, geteuid());
    names.push_back(name);
    return ForwardingFileSystem::CreateOutput(directory, name, mode, file);
  }
  std::vector<uint32_t> modes;
  std::vector<std::string> names;
};

// No other user can reach a volume before it is published, whatever the
// umask lets new directories have.
TEST_F(FileAccess, VolumesAreWrittenInADirectoryOnlyTheirOwnerMayEnter) {
  const mode_t mask = umask(0);
  StagingWatched files;
  const Outcome outcome = Make(files, 1024);
  umask(mask);
  ASSERT_EQ(outcome.status, WriteOk) << outcome.message;
  EXPECT_EQ(files.modes, std::vector<uint32_t>(7, 0700));
  EXPECT_EQ(files.names, (std::vector<std::string>{"x.vsk", "x.v01", "x.v02", "x.v03", "x.v04", "x.v05", "x.v06"}));
  // The usual mode of the user's files once published.
  struct stat status;
  ASSERT_EQ(stat(Path("x.v03").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666u);
}

// Rewrites one file in place, at its size, or only sets its time, right
// after the first read of each of the first `rewrites` passes over it from
// its start (a whole read, a stream, or the first chunk): between its
// opening and the end of its reading.  Pass n leaves the bytes Version(n),
// cut to `cutTo` bytes when given, and the modification time 1,000,000 + n.
class RewritingFileSystem : public ForwardingFileSystem {
 public:
  RewritingFileSystem(std::string path, size_t size, int rewrites, bool contents, off_t cutTo = -1)
      : path_(std::move(path)), leaf_(fs::path(path_).filename().string()), size_(size), rewrites_(rewrites),
        contents_(contents), cutTo_(cutTo) {}

  std::string Version(int pass) const { return TextBytes(size_, contents_ ? 70 + pass : 70); }
  int passes() const { return passes_; }

  int OpenInput(FileHandle directory, const std::string& name, Links links, FileHandle* file) override {
    const int error = ForwardingFileSystem::OpenInput(directory, name, links, file);
    std::lock_guard<std::mutex> lock(mutex_);
    if (error == 0 && name == leaf_) fromStart_[*file] = true;
    return error;
  }
  int Seek(FileHandle file, uint64_t offset) override {
    Watched(file);
    return ForwardingFileSystem::Seek(file, offset);
  }
  int Read(FileHandle file, void* buffer, size_t size, size_t* got) override {
    const bool first = Watched(file);
    const int error = ForwardingFileSystem::Read(file, buffer, size, got);
    if (first) Rewrite();
    return error;
  }
  int Close(FileHandle file) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fromStart_.erase(file);
    }
    return ForwardingFileSystem::Close(file);
  }

 private:
  // Whether `file` is the file's, at its start, not read yet; it is not
  // after this.
  bool Watched(FileHandle file) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = fromStart_.find(file);
    if (found == fromStart_.end() || !found->second) return false;
    found->second = false;
    return true;
  }

  void Rewrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (passes_ == rewrites_) return;
    ++passes_;
    const int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string bytes = Version(passes_);
    if (contents_) {
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    if (cutTo_ >= 0) {
      ASSERT_EQ(ftruncate(fd, cutTo_), 0);
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000 + passes_, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
  }

  const std::string path_;
  const std::string leaf_;
  const size_t size_;
  const int rewrites_;
  const bool contents_;
  const off_t cutTo_;
  std::mutex mutex_;
  std::map<FileHandle, bool> fromStart_;  // the file's handles open, and whether not yet read or moved
  int passes_ = 0;
};

struct Rewrite {
  const char* what;
  size_t size;
  uint64_t solidSize;
  int rewrites;
  bool contents;     // else only its time is set
  size_t firstRead;  // the bytes of a pass's first read: a whole file, a chunk, a block of a stream
};

std::ostream& operator<<(std::ostream& out, const Rewrite& rewrite) { return out << rewrite.what; }

const Rewrite kRewrites[] = {
    {"a block member rewritten once", 6000, kDefaultSolidSize, 1, true, 6000},
    {"a block member rewritten twice", 6000, kDefaultSolidSize, 2, true, 6000},
    {"a block member whose time alone is set twice", 6000, kDefaultSolidSize, 2, false, 6000},
    {"a chunked file rewritten once", (9 << 20) + 11, kDefaultSolidSize, 1, true, kChunkSize},
    {"a chunked file rewritten twice", (9 << 20) + 11, kDefaultSolidSize, 2, true, kChunkSize},
    {"a file of the 1.0 layout rewritten once", 6000, 0, 1, true, 6000},
    {"a streamed file of the 1.0 layout rewritten once", (9 << 20) + 11, 0, 1, true, 1 << 20},
    {"a streamed file of the 1.0 layout rewritten twice", (9 << 20) + 11, 0, 2, true, 1 << 20},
};

class RewrittenInput : public FileAccess, public ::testing::WithParamInterface<Rewrite> {};

// Changed once, a file is stored as it is after the change; changed again,
// as it was read the second time, with a warning: version 1 up to where
// the change came, version 2 after it.  Either way the archive is the same
// for any number of threads; without leaving out, a second change fails
// the run.
TEST_P(RewrittenInput, IsReadOnceMoreAndStoredWhole) {
  const Rewrite& row = GetParam();
  const std::string big = Path("in/tree/sub/big");
  // The same file each time, down to the time the scan stores.
  const auto writeFile = [&] {
    Write("in/tree/sub/big", TextBytes(row.size, 70));
    const timespec times[2] = {{0, UTIME_OMIT}, {500000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  };
  std::string archive;
  for (const unsigned threads : {1u, 2u, 4u}) {
    writeFile();
    RewritingFileSystem files(big, row.size, row.rewrites, row.contents);
    WriteOptions options;
    options.threads = threads;
    options.solidSize = row.solidSize;
    options.leaveOutUnstorable = true;
    const Outcome outcome = MakeArchive(files, Path("x.vsk"), Path("in"), "tree", options);
    ASSERT_EQ(outcome.status, WriteOk) << outcome.message;
    EXPECT_EQ(files.passes(), row.rewrites);
    const std::string warning = "'" + big + "' changed while it was read, and again when read once more: stored as read";
    EXPECT_EQ(outcome.warnings, row.rewrites == 1 ? std::vector<std::string>{} : std::vector<std::string>{warning});
    DecodedArchive decoded;
    ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &decoded));
    const auto stored = std::find_if(decoded.entries.begin(), decoded.entries.end(),
                                     [](const DecodedEntry& entry) { return entry.name == "tree/sub/big"; });
    ASSERT_NE(stored, decoded.entries.end());
    const std::string read = row.rewrites == 1 ? files.Version(1)
                                               : files.Version(1).substr(0, row.firstRead) +
                                                     files.Version(2).substr(row.firstRead);
    EXPECT_TRUE(stored->data == read) << threads << " threads";
    if (archive.empty()) archive = ReadFile(Path("x.vsk"));
    EXPECT_TRUE(ReadFile(Path("x.vsk")) == archive) << threads << " threads";
  }
  if (row.rewrites == 1) return;
  Write("x.vsk", "old first volume");
  writeFile();
  RewritingFileSystem files(big, row.size, row.rewrites, row.contents);
  WriteOptions options;
  options.solidSize = row.solidSize;
  const Outcome strict = MakeArchive(files, Path("x.vsk"), Path("in"), "tree", options);
  EXPECT_EQ(strict.status, WriteBadInput);
  EXPECT_EQ(strict.message, "'" + big + "' changed while it was read, and again when read once more");
  EXPECT_EQ(ReadFile(Path("x.vsk")), "old first volume");
}

INSTANTIATE_TEST_SUITE_P(Table, RewrittenInput, ::testing::ValuesIn(kRewrites), test::CaseName<Rewrite>);

// A file cut short as it is read cannot be stored as scanned: read once
// more, it is left out, its header and data cut off again across the
// volumes they reached, in either layout; the entries after it are whole.
TEST_F(FileAccess, AFileCutShortAsItIsReadIsLeftOutAcrossVolumes) {
  for (const uint64_t solidSize : {kDefaultSolidSize, uint64_t(0)}) {
    SCOPED_TRACE(solidSize == 0 ? "1.0 layout" : "chunks");
    const std::string big = Path("in/tree/big");
    Write("in/tree/big", TextBytes((9 << 20) + 3, 70));
    RewritingFileSystem files(big, (9 << 20) + 3, 2, true, 5 << 20);
    WriteOptions options;
    options.solidSize = solidSize;
    options.volumeSize = 1 << 20;
    options.leaveOutUnstorable = true;
    const Outcome outcome = MakeArchive(files, Path("x.vsk"), Path("in"), "tree", options);
    ASSERT_EQ(outcome.status, WriteOk) << outcome.message;
    EXPECT_EQ(files.passes(), 2);
    EXPECT_EQ(outcome.warnings, std::vector<std::string>{"'" + big + "' changed size after it was scanned (left out)"});
    DecodedArchive archive;
    ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
    std::vector<std::string> names;
    for (const DecodedEntry& entry : archive.entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"tree/a.txt", "tree/sub/b.bin", "tree/sub/c.txt", "tree/sub", "tree"}));
    EXPECT_EQ(archive.entries[2].data, TextBytes(7000, 3));
    EXPECT_LE(archive.volumeFiles.size(), 2u);  // the 9 MiB and their volumes are gone
    for (uint32_t number = 0; number < 20; ++number) fs::remove(VolumeFileName(Path("x.vsk"), number));
  }
}

// A chunked file gone between the scan and its reading leaves nothing of
// itself: its chunks on the pool are all taken and dropped, the entries
// after it are written, and an archive left without blocks or chunks does
// not claim them.
TEST_F(FileAccess, AChunkedFileLeftOutLeavesNoTrace) {
  Write("in/big", TextBytes((9 << 20) + 5, 8));
  Write("in/mid", TextBytes(300000, 9));
  const std::unique_ptr<FileSystem> files = MakePlatformFileSystem();
  std::vector<ArchiveEntry> entries;
  const auto ignore = [](const std::string&) {};
  for (const char* name : {"big", "mid"}) ASSERT_TRUE(ScanPath(*files, Path("in"), name, {}, ignore, &entries).ok);
  fs::remove(Path("in/big"));
  for (const unsigned startable : {4u, 0u}) {
    WriteOptions options;
    options.threads = 4;
    options.solidSize = 64 << 10;  // mid is an entry of its own
    options.leaveOutUnstorable = true;
    options.startThread = [startable](const std::function<void()>& work) {
      if (startable == 0) throw std::system_error(EAGAIN, std::generic_category());
      return std::thread(work);
    };
    const WriteResult result = WriteArchive(*files, Path("x.vsk"), entries, options);
    ASSERT_EQ(result.status, WriteOk) << result.message;
    EXPECT_EQ(result.leftOut, 1u);
    DecodedArchive archive;
    ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
    ASSERT_EQ(archive.entries.size(), 1u);
    EXPECT_EQ(archive.entries[0].name, "mid");
    EXPECT_EQ(archive.entries[0].data, TextBytes(300000, 9));
    EXPECT_EQ(archive.flags & kArchiveFlagBlocks, 0u) << startable;
  }
}

// The names the scan examines or opens below a directory.
class LookedAt : public ForwardingFileSystem {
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

namespace vesk {
namespace {

// Before the `opening`-th opening of the file named `leaf` (counting from
// 1), rewrites it at its size, or only sets its time; counts its openings.
class ChangedBeforeOpening : public ForwardingFileSystem {
 public:
  int openings() const { return openings_; }
  ChangedBeforeOpening(std::string path, int opening, bool contents)
      : path_(std::move(path)), leaf_(fs::path(path_).filename().string()), opening_(opening), contents_(contents) {}
  int OpenInput(FileHandle directory, const std::string& name, Links links, FileHandle* file) override {
    if (name == leaf_) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (++openings_ == opening_) Change();
    }
    return ForwardingFileSystem::OpenInput(directory, name, links, file);
  }

 private:
  void Change() {
    const int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    if (contents_) ASSERT_EQ(pwrite(fd, "changed", 7, 0), 7);
    const timespec times[2] = {{0, UTIME_OMIT}, {2000000, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
  }

  const std::string path_;
  const std::string leaf_;
  const int opening_;
  const bool contents_;
  std::mutex mutex_;
  int openings_ = 0;
};

struct SharingRow {
  const char* what;
  bool changed;  // before the earlier file's last opening, which compares it
  bool contents;
  bool shared;  // whether tree/c/copy shares the data of tree/a/original
};

std::ostream& operator<<(std::ostream& out, const SharingRow& row) { return out << row.what; }

class SharedContent : public ScratchTest, public ::testing::WithParamInterface<SharingRow> {};

// A file identical to one of an earlier block shares its data, once the
// earlier file, read again, still holds those bytes; one of the same block,
// or smaller than 1 KiB, is stored again.  The bytes are the same for any
// number of threads.
TEST_P(SharedContent, OnlyWhatTheEarlierFileStillHolds) {
  const SharingRow& row = GetParam();
  const std::string original = TextBytes(10000, 5);
  Write("in/tree/a/original", original);
  Write("in/tree/a/same-block", original);
  Write("in/tree/a/small", TextBytes(600, 6));
  for (int i = 0; i < 5; ++i) Write("in/tree/b/filler" + std::to_string(i), RandomBytes(15000, 10 + i));
  Write("in/tree/c/copy", original);
  Write("in/tree/c/small", TextBytes(600, 6));
  std::string archive;
  for (const unsigned threads : {1u, 2u, 4u}) {
    WriteOptions options;
    options.threads = threads;
    options.solidSize = 64 << 10;
    int openings = 0;
    for (const bool counting : {true, false}) {
      Write("in/tree/a/original", original);
      const timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, Path("in/tree/a/original").c_str(), times, 0), 0);
      ChangedBeforeOpening files(Path("in/tree/a/original"), counting || !row.changed ? 0 : openings, row.contents);
      const Outcome outcome = MakeArchive(files, Path("x.vsk"), Path("in"), "tree", options);
      ASSERT_EQ(outcome.status, WriteOk) << outcome.message;
      openings = files.openings();
    }
    DecodedArchive decoded;
    ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &decoded));
    std::map<std::string, const DecodedEntry*> byName;
    for (const DecodedEntry& entry : decoded.entries) byName[entry.name] = &entry;
    EXPECT_TRUE(byName.at("tree/c/copy")->data == original);
    EXPECT_EQ(byName.at("tree/c/copy")->fixed.shared, row.shared) << threads << " threads";
    EXPECT_NE(byName.at("tree/c/copy")->block, byName.at("tree/a/original")->block);
    for (const char* stored : {"tree/a/original", "tree/a/same-block", "tree/a/small", "tree/c/small"})
      EXPECT_FALSE(byName.at(stored)->fixed.shared) << stored;
    EXPECT_EQ(decoded.flags & kArchiveFlagShared, row.shared ? kArchiveFlagShared : 0u);
    if (archive.empty()) archive = ReadFile(Path("x.vsk"));
    EXPECT_TRUE(ReadFile(Path("x.vsk")) == archive) << threads << " threads";
  }
}

const SharingRow kSharingRows[] = {
    {"unchanged", false, false, true},
    {"rewritten before it is read again", true, true, false},
    {"its time set before it is read again", true, false, false},
};

INSTANTIATE_TEST_SUITE_P(Table, SharedContent, ::testing::ValuesIn(kSharingRows), test::CaseName<SharingRow>);

// A copy far behind a reader's blocks kept, 9 MiB of blocks later, is
// shared only when an earlier name had the reader keep a copy of it, or
// at the highest level; otherwise it is stored again, and a later copy
// shares that store.
class FarCopies : public ScratchTest {};

TEST_F(FarCopies, ShareOnlyWhatAReaderKeeps) {
  const std::string original = TextBytes(10000, 5);
  for (const auto& [namedNear, level] : {std::pair{true, kLevelByEntry}, {false, kLevelByEntry}, {false, kMaxLevel}}) {
    const bool far = !namedNear && level != kMaxLevel;  // the far copy stored again
    fs::remove_all(Path("in"));
    // Block members all: under a quarter of the solid size.
    const auto fill = [&](const std::string& directory, int files, uint32_t seed) {
      for (int i = 0; i < files; ++i) Write(directory + std::to_string(100 + i), RandomBytes(15000, seed + i));
    };
    Write("in/tree/a/original", original);
    fill("in/tree/a/pad", 6, 10);
    if (namedNear) Write("in/tree/a/zcopy", original);
    fill("in/tree/b/filler", 600, 1000);
    Write("in/tree/c/copy", original);
    fill("in/tree/c/pad", 12, 20);
    Write("in/tree/d/copy", original);
    WriteOptions options;
    options.solidSize = 64 << 10;
    options.level = level;
    ForwardingFileSystem files;
    const Outcome outcome = MakeArchive(files, Path("x.vsk"), Path("in"), "tree", options);
    ASSERT_EQ(outcome.status, WriteOk) << outcome.message;
    DecodedArchive decoded;
    ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &decoded));
    std::map<std::string, const DecodedEntry*> byName;
    for (const DecodedEntry& entry : decoded.entries) byName[entry.name] = &entry;
    const EntryFixed& farCopy = byName.at("tree/c/copy")->fixed;
    const EntryFixed& later = byName.at("tree/d/copy")->fixed;
    EXPECT_EQ(farCopy.shared, !far) << level;
    ASSERT_TRUE(later.shared);
    // The original's block lies within the first 100 KB, the far copy's past the fillers.
    EXPECT_EQ(later.sharedOffset > 9000000, far) << later.sharedOffset;
    if (namedNear) EXPECT_TRUE(byName.at("tree/a/zcopy")->fixed.shared);
    for (const char* name : {"tree/c/copy", "tree/d/copy"}) EXPECT_TRUE(byName.at(name)->data == original) << name;
  }
}

}  // namespace
}  // namespace vesk
