// round_trip_test.cc - archives written by the writer and by mkvesk, read
// back through libdevesk's six operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "abi_walker.h"
#include "archive_decoder.h"
#include "devesk.h"
#include "test_support.h"
#include "writer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The vectors run in parallel: index i in each describes the i-th entry of the archive. ReadAll
// appends to them without clearing, so each archive needs a fresh ReadBack.
struct ReadBack {
  std::string comment;
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  std::vector<std::string> comments;
  std::vector<std::string> data;  // tested data, when kept
};

// Picks both the mode the archive is opened in and the operation applied to each entry, which have
// to agree.
enum Action { TestEntries, ExtractEntries };

class RoundTrip : public ScratchTest {
 protected:
  // Opens `archive`, reads every header and tests or extracts each entry
  // (into `destination`); every operation must succeed.
  void ReadAll(const std::string& archive, Action action, bool keepData, ReadBack* back,
               const std::string& destination = "") {
    const bool extract = action == ExtractEntries;
    test::Opened opened(archive, extract ? OpenForExtract : OpenForList, kMaxCommentLength + 1);
    // A fatal failure here leaves ReadAll only. The calling test goes on with nothing read back,
    // so it must check the number of entries before indexing.
    ASSERT_EQ(opened.result(), ResultSuccess) << archive;
    back->comment = opened.comment();
    // The recorder is shared by all walks. Reset before the walk, it counts this archive alone,
    // and its totals stay readable after ReadAll returns.
    test::recorder = test::CallbackRecorder();
    test::recorder.keepData = keepData;
    int32_t end = ResultSuccess;
    const auto entries = opened.Entries(extract ? OperationExtract : OperationTest, &end,
                                        extract ? destination.c_str() : nullptr);
    for (const test::WalkedEntry& entry : entries) {
      back->names.push_back(entry.name);
      back->sizes.push_back(entry.size);
      back->comments.push_back(entry.comment);
      EXPECT_EQ(entry.result, ResultSuccess) << entry.name;
      back->data.push_back(entry.data);
    }
    // A walk stopped early by a bad header could still show nothing but successful entries; the
    // final code tells it from one that reached the end.
    EXPECT_EQ(end, ResultEndOfArchive);
  }
};

TEST_F(RoundTrip, WriterEntriesReadBackThroughTheEngine) {
  const std::vector<ArchiveEntry> entries = {
      FileEntry("empty", ""),
      FileEntry("random", RandomBytes(300000, 1)),
      FileEntry("text", TextBytes(300000, 2), "an entry comment"),
      FileEntry(std::string(kMaxNameLength, 'n'), "longest name", std::string(kMaxCommentLength, 'e')),
      FileEntry("streamed/text", TextBytes(9 << 20, 3)),
      FileEntry("streamed/random", RandomBytes(9 << 20, 4)),
      FileEntry("last-empty", ""),
  };
  // Volumes of 37 payload bytes cut inside every header; small entries keep
  // their number in the hundreds.
  const std::vector<ArchiveEntry> smallEntries = {
      FileEntry("empty", ""),
      FileEntry("random", RandomBytes(3000, 5)),
      FileEntry("text", TextBytes(3000, 6), "an entry comment"),
      FileEntry(std::string(kMaxNameLength, 'n'), "longest name", "a comment"),
  };
  // The entry lists are held by reference, so the two cases that share the large one do not copy
  // its megabytes.
  const struct {
    uint64_t volumeSize;
    const std::vector<ArchiveEntry>& entries;
    std::string comment;
  } cases[] = {
      {0, entries, std::string(kMaxCommentLength, 'A')},
      {3 << 20, entries, std::string(kMaxCommentLength, 'A')},  // streamed entries span volumes
      {kMinVolumeSize + 13, smallEntries, "archive comment"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.volumeSize);
    WriteOptions options;
    // 64-byte volumes carry 24 payload bytes, so the 13 bytes added in the last case give its 37.
    options.volumeSize = test.volumeSize;
    options.comment = test.comment;
    // Named after the volume size, as in v3145728.vsk, so no case meets volumes left by another.
    const std::string archive = Path("v" + std::to_string(test.volumeSize) + ".vsk");
    ASSERT_EQ(WriteArchive(archive, test.entries, options).status, WriteOk);
    ReadBack back;
    ReadAll(archive, TestEntries, true, &back);
    EXPECT_EQ(back.comment, options.comment);
    ASSERT_EQ(back.names.size(), test.entries.size());
    for (size_t i = 0; i < test.entries.size(); ++i) {
      const ArchiveEntry& written = test.entries[i];
      EXPECT_EQ(back.names[i], written.name);
      EXPECT_EQ(back.sizes[i], written.data.size());
      EXPECT_EQ(back.comments[i], written.comment);
      // Compared inside EXPECT_TRUE so that a mismatch prints the entry's name, not megabytes of
      // data.
      EXPECT_TRUE(back.data[i] == written.data) << written.name;
    }
  }
}

TEST_F(RoundTrip, EmptyArchiveEndsAtOnce) {
  ASSERT_EQ(WriteArchive(Path("empty.vsk"), {}, WriteOptions{}).status, WriteOk);
  ReadBack back;
  ReadAll(Path("empty.vsk"), TestEntries, false, &back);
  EXPECT_TRUE(back.names.empty());
  EXPECT_EQ(back.comment, "");
}

TEST_F(RoundTrip, SizePastFourGigabytesThroughMkvesk) {
  // 4294979641 bytes: a size cut to 32 bits anywhere on the way would come back as 12345.
  const uint64_t size = (uint64_t(4) << 30) + 12345;
  Write("sparse", "");
  // Growing the file by truncate leaves a hole that reads as zeros, so the input takes next to no
  // disk space.
  ASSERT_EQ(truncate(Path("sparse").c_str(), off_t(size)), 0);
  ASSERT_EQ(RunMkvesk(root_, {"-q", "-l", "1", "big.vsk", "sparse"}).exitCode, 0);
  EXPECT_LT(fs::file_size(Path("big.vsk")), uint64_t(1) << 30);
  ReadBack back;
  ReadAll(Path("big.vsk"), TestEntries, false, &back);
  EXPECT_EQ(back.sizes, std::vector<uint64_t>{size});
  // The size reported for the entry and the bytes actually delivered are checked apart, as either
  // could wrap alone. The data itself is not kept, which would take over 4 GiB of memory.
  EXPECT_EQ(test::recorder.dataBytes, size);
}

// Every regular file and directory below `root`, by relative name.
std::map<std::string, fs::path> TreeOf(const fs::path& root) {
  std::map<std::string, fs::path> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // is_regular_file and is_directory follow links, so links are ruled out first; otherwise one
    // would count as its target.
    if (item.is_symlink() || !(item.is_regular_file() || item.is_directory())) continue;
    tree[fs::relative(item.path(), root).string()] = item.path();
  }
  return tree;
}

// Compares what lies below the two roots, not the roots' own modes and times.
void ExpectSameTree(const fs::path& original, const fs::path& copy) {
  const auto originals = TreeOf(original);
  const auto copies = TreeOf(copy);
  // With equal counts, finding each original name among the copies proves that the copy has no
  // extra names either.
  ASSERT_EQ(originals.size(), copies.size());
  for (const auto& [name, path] : originals) {
    const auto found = copies.find(name);
    ASSERT_NE(found, copies.end()) << name;
    struct stat was, now;
    ASSERT_EQ(stat(path.c_str(), &was), 0);
    ASSERT_EQ(stat(found->second.c_str(), &now), 0);
    EXPECT_EQ(was.st_mode & 07777, now.st_mode & 07777) << name;
    EXPECT_EQ(was.st_mtim.tv_sec, now.st_mtim.tv_sec) << name;
    // Creating a file inside a directory changes the directory's time, so this holds for
    // directories only if extraction sets their times after filling them.
    EXPECT_EQ(was.st_mtim.tv_nsec, now.st_mtim.tv_nsec) << name;
    if (S_ISREG(was.st_mode)) {
      EXPECT_TRUE(ReadFile(path) == ReadFile(found->second)) << name;
    }
  }
}

TEST_F(RoundTrip, RealTreesExtractBackEqual) {
  // A tree with unusual modes and times beside a part of the system's headers.
  Write("mine/tree/run.sh", "#!/bin/sh\n");
  Write("mine/tree/private", TextBytes(100000, 5));
  Write("mine/tree/sub/empty", "");
  Write("mine/tree/sub/big", TextBytes(10 << 20, 6));
  chmod(Path("mine/tree/run.sh").c_str(), 0751);
  chmod(Path("mine/tree/private").c_str(), 0600);
  chmod(Path("mine/tree/sub").c_str(), 0750);
  const timespec times[2] = {{0, 0}, {1600000000, 123456789}};
  utimensat(AT_FDCWD, Path("mine/tree/private").c_str(), times, 0);
  // Set after the files in sub are written, since creating them would replace this time.
  utimensat(AT_FDCWD, Path("mine/tree/sub").c_str(), times, 0);
  const fs::path system = fs::path(SYSTEM_INCLUDE_DIR);
  const struct {
    fs::path directory;
    const char* path;
  } trees[] = {{Path("mine"), "tree"}, {system, "linux"}};
  for (const auto& tree : trees) {
    SCOPED_TRACE(tree.directory / tree.path);
    // A missing tree is a failure, not a skip, but the loop still goes on to the other one.
    if (!fs::is_directory(tree.directory / tree.path)) {
      ADD_FAILURE() << "no such tree";
      continue;
    }
    const std::string out = Path("out-" + std::string(tree.path));
    fs::create_directories(out);
    // -C applies to the stored path alone: x.vsk is still created in root_, where ReadAll opens
    // it. Names start with tree.path, so the copy lands in that directory under out.
    ASSERT_EQ(RunMkvesk(root_, {"-q", "-v", "1M", "-C", tree.directory.string(), "x.vsk", tree.path}).exitCode, 0);
    ReadBack back;
    ReadAll(Path("x.vsk"), ExtractEntries, false, &back, out);
    ExpectSameTree(tree.directory / tree.path, fs::path(out) / tree.path);
  }
}

}  // namespace
}  // namespace vesk
