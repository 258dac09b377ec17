// sparse_test.cc - files with holes through mkvesk and extraction: stored
// sparse by default, their holes left out and left unwritten again, the
// map merged where a file has more runs of data than it holds, and a file
// whose holes, data or size move while it is read never stored as what it
// was not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "archive_decoder.h"
#include "devesk.h"
#include "fault_file_system.h"
#include "forwarding_file_system.h"
#include "scan.h"
#include "test_support.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Pieces of data at their offsets in a file of `size` bytes, the rest holes.
using Pieces = std::vector<std::pair<uint64_t, std::string>>;

void MakeSparse(const std::string& path, uint64_t size, const Pieces& pieces) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
  for (const auto& [offset, bytes] : pieces)
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
  close(fd);
}

uint64_t Allocated(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return uint64_t(status.st_blocks) * 512;
}

// Whether the two files hold the same bytes, read a piece at a time.
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  std::string x(1 << 20, '\0'), y(1 << 20, '\0');
  while (first && second) {
    first.read(&x[0], std::streamsize(x.size()));
    second.read(&y[0], std::streamsize(y.size()));
    if (first.gcount() != second.gcount() || x.compare(0, size_t(first.gcount()), y, 0, size_t(first.gcount())) != 0)
      return false;
  }
  return first.eof() && second.eof();
}

// The logical bytes of a decoded file, sparse or not.
std::string LogicalBytes(const DecodedEntry& entry) {
  if (!entry.sparse) return entry.data;
  std::string bytes(size_t(entry.fixed.size), '\0');
  size_t from = 0;
  for (const SparseExtent& extent : entry.extents) {
    bytes.replace(size_t(extent.offset), size_t(extent.length), entry.data, from, size_t(extent.length));
    from += size_t(extent.length);
  }
  return bytes;
}

const DecodedEntry* Named(const DecodedArchive& archive, const std::string& name) {
  for (const DecodedEntry& entry : archive.entries)
    if (entry.name == name) return &entry;
  return nullptr;
}

// Every entry of `archive` extracted below `destination` through the C ABI.
void ExtractAll(const std::string& archive, const std::string& destination) {
  std::string name = archive;
  ArchiveOpenRecord record{};
  record.ArchiveName = &name[0];
  record.OpenMode = OpenForExtract;
  ArchiveHandle handle = VESKOpenArchive(&record);
  ASSERT_NE(handle, nullptr);
  EntryHeaderRecord header{};
  while (VESKReadHeader(handle, &header) == ResultSuccess)
    EXPECT_EQ(VESKProcessFile(handle, OperationExtract, destination.c_str(), nullptr), ResultSuccess)
        << header.FileName;
  VESKCloseArchive(handle);
}

class SparseFiles : public ScratchTest {
 protected:
  // Whether the file system here leaves a hole unallocated.
  bool KeepsHoles() {
    MakeSparse(Path("probe"), 1 << 20, {});
    const bool kept = Allocated(Path("probe")) == 0;
    fs::remove(Path("probe"));
    return kept;
  }

  // "in" scanned and written anew as x.vsk through `files`, the warnings
  // of both into `warnings`.
  WriteResult ScanAndWrite(FileSystem& files, bool leaveOut, std::vector<std::string>* warnings) {
    std::vector<ArchiveEntry> entries;
    const auto warn = [warnings](const std::string& message) { warnings->push_back(message); };
    const bool scanned = ScanPath(files, root_, "in", ScanFilter{}, warn, &entries).ok;
    EXPECT_TRUE(scanned);
    if (!scanned) return WriteResult{WriteBadInput, "the scan failed"};
    WriteOptions options;
    options.leaveOutUnstorable = leaveOut;
    options.onWarning = warn;
    fs::remove(Path("x.vsk"));
    return WriteArchive(files, Path("x.vsk"), entries, options);
  }
};

// Files of a few runs of data, 1 GiB long, all hole, small enough to be a
// block member, and with more runs than a map holds: each comes back with
// its bytes, and but for the last with the room it took.
TEST_F(SparseFiles, RoundTripWithTheirBytesAndTheirHoles) {
  if (!KeepsHoles()) GTEST_SKIP() << "the file system fills holes";
  Pieces many;
  for (uint64_t i = 0; i < 5000; ++i) many.push_back({i * 16384 + (i % 3) * 4096, RandomBytes(4096, int(i))});
  const struct {
    const char* name;
    uint64_t size;
    Pieces pieces;
    size_t extents;  // in the map
  } kFiles[] = {
      {"gib", uint64_t(1) << 30,
       {{0, RandomBytes(4096, 1)}, {300 << 20, RandomBytes(65536, 2)}, {(uint64_t(1) << 30) - 4096, RandomBytes(4096, 3)}},
       3},
      {"hole", 10 << 20, {}, 0},
      {"small", 100000, {{0, "ten bytes!"}, {98304, RandomBytes(1696, 4)}}, 2},
      {"many", 5000 * 16384, many, 0},
  };
  for (const auto& file : kFiles) MakeSparse(Path("in/" + std::string(file.name)), file.size, file.pieces);
  // A later name of a sparse file holds its own extents: a reference
  // would give the first's stored bytes alone.
  ASSERT_EQ(link(Path("in/small").c_str(), Path("in/small-named-again").c_str()), 0);
  ASSERT_EQ(RunMkvesk(root_, {"-q", "x.vsk", "in"}).exitCode, 0);
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
  EXPECT_NE(archive.flags & kArchiveFlagMetadata, 0u);
  ExtractAll(Path("x.vsk"), Path("out"));
  const DecodedEntry* again = Named(archive, "in/small-named-again");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->sparse);
  EXPECT_TRUE(SameBytes(Path("in/small"), Path("out/in/small-named-again")));
  for (const auto& file : kFiles) {
    SCOPED_TRACE(file.name);
    const std::string name = "in/" + std::string(file.name);
    const DecodedEntry* entry = Named(archive, name);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->sparse);
    EXPECT_EQ(entry->fixed.size, file.size);
    EXPECT_TRUE(SameBytes(Path(name), Path("out/" + name)));
    if (file.pieces.size() <= kMaxSparseExtents) {
      EXPECT_EQ(entry->extents.size(), file.extents);
      EXPECT_EQ(Allocated(Path("out/" + name)), Allocated(Path(name)));
    } else {
      // The smallest holes filled, with the owner's items beside the map:
      // none kept is smaller than one filled.
      EXPECT_LE(entry->extents.size(), kMaxSparseExtents);
      EXPECT_GT(entry->extents.size(), kMaxSparseExtents - 8);
      EXPECT_GE(Allocated(Path("out/" + name)), Allocated(Path(name)));
      std::set<uint64_t> kept;
      for (const SparseExtent& extent : entry->extents) kept.insert(extent.offset);
      uint64_t largestFilled = 0, smallestKept = UINT64_MAX;
      for (size_t i = 1; i < file.pieces.size(); ++i) {
        const uint64_t hole = file.pieces[i].first - file.pieces[i - 1].first - file.pieces[i - 1].second.size();
        uint64_t& bound = kept.count(file.pieces[i].first) != 0 ? smallestKept : largestFilled;
        bound = kept.count(file.pieces[i].first) != 0 ? std::min(bound, hole) : std::max(bound, hole);
      }
      EXPECT_LE(largestFilled, smallestKept);
    }
  }
}

// Holes are looked for only where asked, where the data is compressed,
// and in a file short of at least a block: not in one all hole but
// smaller than that.
TEST_F(SparseFiles, StoredAsZerosWithNoSparseOrAtLevelZero) {
  if (!KeepsHoles()) GTEST_SKIP() << "the file system fills holes";
  MakeSparse(Path("in/small"), 100000, {{0, "ten bytes!"}, {98304, RandomBytes(1696, 4)}});
  MakeSparse(Path("in/tiny"), 4095, {});
  const struct {
    const char* what;
    std::vector<std::string> options;
    bool sparse;
  } kCases[] = {
      {"by default", {}, true},
      {"--no-sparse", {"--no-sparse"}, false},
      {"level 0", {"-l", "0"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = {"-q"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), {"x.vsk", "in"});
    fs::remove(Path("x.vsk"));
    ASSERT_EQ(RunMkvesk(root_, arguments).exitCode, 0);
    DecodedArchive archive;
    ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
    const DecodedEntry* entry = Named(archive, "in/small");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->sparse, c.sparse);
    EXPECT_TRUE(LogicalBytes(*entry) == ReadFile(Path("in/small")));
    const DecodedEntry* tiny = Named(archive, "in/tiny");
    ASSERT_NE(tiny, nullptr);
    EXPECT_FALSE(tiny->sparse);
    EXPECT_EQ(tiny->data, std::string(4095, '\0'));
  }
}

// Runs each of `changes` right after the first read of one pass over the
// file, in the order of the passes.
class ChangingFileSystem : public ForwardingFileSystem {
 public:
  ChangingFileSystem(std::string leaf, std::vector<std::function<void()>> changes)
      : leaf_(std::move(leaf)), changes_(std::move(changes)) {}

  int OpenInput(FileHandle directory, const std::string& name, Links links, FileHandle* file) override {
    const int error = ForwardingFileSystem::OpenInput(directory, name, links, file);
    std::lock_guard<std::mutex> lock(mutex_);
    if (error == 0 && name == leaf_) unread_[*file] = true;
    return error;
  }
  int Read(FileHandle file, void* buffer, size_t size, size_t* got) override {
    const int error = ForwardingFileSystem::Read(file, buffer, size, got);
    std::lock_guard<std::mutex> lock(mutex_);
    if (unread_[file]) {
      unread_[file] = false;
      if (passes_ < changes_.size()) changes_[passes_]();
      ++passes_;
    }
    return error;
  }
  int Close(FileHandle file) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unread_.erase(file);
    }
    return ForwardingFileSystem::Close(file);
  }

 private:
  const std::string leaf_;
  const std::vector<std::function<void()>> changes_;
  std::mutex mutex_;
  std::map<FileHandle, bool> unread_;
  size_t passes_ = 0;
};

// Data written into a hole once is stored as the file is after it (read
// once more); twice, as read the second time, with a warning, or without
// leaving out an error; a file that grows or shrinks is never stored at
// another size than its map and data say.
TEST_F(SparseFiles, AFileChangingAsItIsReadIsStoredAsItIsOrNotAtAll) {
  if (!KeepsHoles()) GTEST_SKIP() << "the file system fills holes";
  const std::string file = Path("in/s");
  const Pieces pieces = {{0, "ten bytes!"}, {98304, RandomBytes(1696, 4)}};
  const auto writeAt = [&file](uint64_t offset, const std::string& bytes) {
    return [&file, offset, bytes] {
      const int fd = open(file.c_str(), O_WRONLY);
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
      close(fd);
    };
  };
  const auto cutTo = [&file](uint64_t size) { return [&file, size] { ASSERT_EQ(truncate(file.c_str(), off_t(size)), 0); }; };
  const std::string changed = "'" + file + "' changed while it was read, and again when read once more";
  const std::string resized = "'" + file + "' changed size after it was scanned";
  const struct {
    const char* what;
    std::vector<std::function<void()>> changes;
    std::string warning;  // told with leaving out; else the failure
  } kCases[] = {
      {"data written into a hole once", {writeAt(50000, "new")}, ""},
      {"data written into holes twice", {writeAt(50000, "new"), writeAt(70000, "newer")}, changed},
      {"grown", {writeAt(100000, "more"), writeAt(100004, "more")}, resized},
      {"cut short", {cutTo(60000), cutTo(50000)}, resized},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const bool leaveOut : {true, false}) {
      MakeSparse(file, 100000, pieces);
      ChangingFileSystem files("s", c.changes);
      std::vector<std::string> warnings;
      const WriteResult written = ScanAndWrite(files, leaveOut, &warnings);
      if (c.warning.empty()) {
        ASSERT_EQ(written.status, WriteOk) << written.message;
        EXPECT_TRUE(warnings.empty());
      } else if (!leaveOut) {
        EXPECT_EQ(written.status, WriteBadInput);
        EXPECT_EQ(written.message, c.warning);
        EXPECT_FALSE(fs::exists(Path("x.vsk")));
        continue;
      } else {
        ASSERT_EQ(written.status, WriteOk) << written.message;
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning + (c.warning == changed ? ": stored as read" : " (left out)")});
      }
      DecodedArchive archive;
      ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
      const DecodedEntry* entry = Named(archive, "in/s");
      if (c.warning == resized) {
        EXPECT_EQ(entry, nullptr);
        continue;
      }
      // As the file stands after its first change: the second, in a hole
      // not among the extents then found, is not read.
      MakeSparse(file, 100000, pieces);
      c.changes[0]();
      ASSERT_NE(entry, nullptr);
      EXPECT_TRUE(entry->sparse);
      EXPECT_TRUE(LogicalBytes(*entry) == ReadFile(file));
    }
  }
}

// Holes that cannot be looked for, before or after the data is read, make
// the file one that cannot be read; reads that come short change nothing.
TEST_F(SparseFiles, AFailedLookForHolesIsAReadFailure) {
  if (!KeepsHoles()) GTEST_SKIP() << "the file system fills holes";
  const std::string file = Path("in/s");
  MakeSparse(file, 100000, {{0, "ten bytes!"}, {98304, RandomBytes(1696, 4)}});
  const std::string unreadable = "cannot read '" + file + "': Input/output error";
  const struct {
    const char* what;
    int passing;      // looks that go through before the failing one; -1: none fails
    size_t readLimit;
  } kCases[] = {
      {"the first look", 0, SIZE_MAX},
      {"the look once the data is read", 2, SIZE_MAX},
      {"reads that come short", -1, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const bool leaveOut : {true, false}) {
      test::FaultFileSystem files;
      if (c.passing >= 0) files.Fail(Call::NextData, EIO, c.passing);
      files.LimitReadsTo(c.readLimit);
      std::vector<std::string> warnings;
      const WriteResult written = ScanAndWrite(files, leaveOut, &warnings);
      if (c.passing >= 0 && !leaveOut) {
        EXPECT_EQ(written.status, WriteBadInput);
        EXPECT_EQ(written.message, unreadable);
        continue;
      }
      ASSERT_EQ(written.status, WriteOk) << written.message;
      DecodedArchive archive;
      ASSERT_TRUE(DecodeArchive(Path("x.vsk"), &archive));
      const DecodedEntry* entry = Named(archive, "in/s");
      if (c.passing >= 0) {
        EXPECT_EQ(warnings, std::vector<std::string>{unreadable + " (left out)"});
        EXPECT_EQ(entry, nullptr);
        continue;
      }
      ASSERT_NE(entry, nullptr);
      EXPECT_TRUE(entry->sparse);
      EXPECT_TRUE(LogicalBytes(*entry) == ReadFile(file));
    }
  }
}

}  // namespace
}  // namespace vesk
