// sparse_test.cc - sparse entries through the C ABI: testing checks the
// stored bytes alone, printing gives the logical bytes with the holes as
// zeros, extraction writes the extents where they go and leaves the holes
// unwritten; maps and data that break a rule fail the entry with nothing
// written.
#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_fixture.h"
#include "metadata.h"

namespace vesk::test {
namespace {

// A file of `size` bytes whose extents hold `stored`, their bytes in order.
Entry Sparse(std::string name, uint64_t size, std::vector<SparseExtent> extents, std::string stored) {
  Entry entry = File(std::move(name), std::move(stored), MethodZstd);
  entry.declaredSize = size;
  EntryMetadata metadata;
  metadata.sparse = true;
  metadata.extents = std::move(extents);
  entry.metadata = MetadataArea(metadata);
  return entry;
}

// Distinct bytes for each extent, so that one laid out at another's place shows.
std::string StoredFor(const std::vector<SparseExtent>& extents) {
  std::string stored;
  for (size_t i = 0; i < extents.size(); ++i)
    for (uint64_t j = 0; j < extents[i].length; ++j) stored.push_back(char('A' + (i * 7 + j) % 51));
  return stored;
}

std::string Logical(uint64_t size, const std::vector<SparseExtent>& extents, const std::string& stored) {
  std::string bytes(size_t(size), '\0');
  size_t from = 0;
  for (const SparseExtent& extent : extents) {
    bytes.replace(size_t(extent.offset), size_t(extent.length), stored, from, size_t(extent.length));
    from += size_t(extent.length);
  }
  return bytes;
}

// Whether the file system under `directory` leaves a hole unallocated.
bool KeepsHoles(const std::string& directory) {
  const std::string probe = directory + "/probe";
  const int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
  const bool truncated = fd >= 0 && ftruncate(fd, 1 << 20) == 0;
  struct stat status {};
  const bool kept = truncated && fstat(fd, &status) == 0 && status.st_blocks == 0;
  if (fd >= 0) close(fd);
  unlink(probe.c_str());
  return kept;
}

using SparseEntries = WalkedArchive;

// Holes before, between and after the extents, one above the largest
// block a callback is given, none at all, and a file all hole.
TEST_F(SparseEntries, PrintingGivesTheLogicalBytesAndExtractionLaysThemOut) {
  const struct {
    const char* what;
    uint64_t size;
    std::vector<SparseExtent> extents;
  } kCases[] = {
      {"holes around and between", 600000, {{1000, 5000}, {300000, 70000}}},
      {"data at both ends", 100000, {{0, 10}, {99990, 10}}},
      {"no hole", 5000, {{0, 5000}}},
      {"all hole", 1 << 20, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    const std::string stored = StoredFor(c.extents);
    const std::string logical = Logical(c.size, c.extents, stored);
    // After a small file, which sets the reader reading ahead.
    const std::vector<Entry> entries = {File("first", "a small file"), Sparse("sparse", c.size, c.extents, stored),
                                        File("last", "another")};
    int32_t end = 0;
    std::vector<WalkedEntry> walked = Walked(entries, OperationTest, &end);
    ASSERT_EQ(walked.size(), 3u);
    EXPECT_EQ(walked[1].size, c.size);
    EXPECT_EQ(walked[1].result, ResultSuccess);
    EXPECT_TRUE(walked[1].data == logical);
    EXPECT_EQ(walked[2].data, "another");
    for (const size_t block : recorder.blocks) {
      EXPECT_GT(block, 0u);
      EXPECT_LE(block, 262144u);
    }
    // Testing alone needs no callback and checks the stored bytes.
    {
      Opened opened(archive);
      EXPECT_EQ(opened.Walk(OperationTest), ResultEndOfArchive);
    }
    walked = Walked(entries, OperationExtract, &end);
    ASSERT_EQ(walked.size(), 3u);
    EXPECT_EQ(walked[1].result, ResultSuccess);
    EXPECT_TRUE(ReadFile(out + "/sparse") == logical);
    EXPECT_EQ(ReadFile(out + "/last"), "another");
  }
}

// The holes of a 64 MiB file of two small extents stay unwritten, where
// the file system keeps holes at all.
TEST_F(SparseEntries, ExtractedHolesTakeNoSpace) {
  if (!KeepsHoles(out)) GTEST_SKIP() << "the file system fills holes";
  const uint64_t size = uint64_t(64) << 20;
  const std::vector<SparseExtent> extents = {{4096, 8192}, {size - 4096, 4096}};
  const std::string stored = StoredFor(extents);
  int32_t end = 0;
  const std::vector<WalkedEntry> walked = Walked({Sparse("sparse", size, extents, stored)}, OperationExtract, &end);
  ASSERT_EQ(walked.size(), 1u);
  ASSERT_EQ(walked[0].result, ResultSuccess);
  struct stat status {};
  ASSERT_EQ(stat((out + "/sparse").c_str(), &status), 0);
  EXPECT_EQ(uint64_t(status.st_size), size);
  EXPECT_LE(uint64_t(status.st_blocks) * 512, uint64_t(1) << 20);
  EXPECT_TRUE(ReadFile(out + "/sparse") == Logical(size, extents, stored));
}

// A map unsound in itself (each such rule: tests/format), one that does
// not fit its entry, and data that is not the extents': the entry fails
// where it is tested or extracted, and nothing of it is written; a
// listing still shows it with its size.
TEST_F(SparseEntries, AMapOrDataThatBreaksARuleFailsTheEntry) {
  // Of its data's size, as a stored entry's and a member's are.
  const auto dense = [](EntryMethod method) {
    Entry entry = Sparse("s", 4, {{0, 2}}, "abcd");
    entry.declaredSize.reset();
    entry.method = method;
    return entry;
  };
  Entry otherChecksum = Sparse("s", 100, {{10, 4}}, "abcd");
  otherChecksum.dataChecksum = 1;
  Entry chunked = Sparse("s", 100, {{10, 4}}, "abcd");
  chunked.method = MethodChunks;
  chunked.chunkSize = 1 << 16;
  const struct {
    const char* what;
    std::vector<Entry> entries;
    int32_t result;
  } kCases[] = {
      {"sound", {Sparse("s", 100, {{10, 4}, {50, 2}}, "abcdef")}, ResultSuccess},
      {"touching extents", {Sparse("s", 100, {{10, 4}, {14, 4}}, "abcdefgh")}, ResultBadData},
      {"an extent past the size", {Sparse("s", 100, {{98, 4}}, "abcd")}, ResultBadData},
      {"stored, not compressed", {dense(MethodStored)}, ResultBadData},
      {"chunked", {chunked}, ResultBadData},
      {"a block member", {Block({dense(MethodStored)})}, ResultBadData},
      {"fewer bytes than the extents", {Sparse("s", 100, {{10, 4}, {50, 2}}, "abcde")}, ResultBadData},
      {"more bytes than the extents", {Sparse("s", 100, {{10, 4}, {50, 2}}, "abcdefg")}, ResultBadData},
      {"the checksum of other bytes", {otherChecksum}, ResultBadData},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const int32_t operation : {OperationSkip, OperationTest, OperationExtract}) {
      int32_t end = 0;
      const std::vector<WalkedEntry> walked = Walked(c.entries, operation, &end);
      ASSERT_EQ(walked.size(), 1u) << operation;
      const Entry& first = c.entries[0].members.empty() ? c.entries[0] : c.entries[0].members[0];
      EXPECT_EQ(walked[0].size, first.declaredSize.value_or(first.data.size()));
      EXPECT_EQ(walked[0].result, operation == OperationSkip ? ResultSuccess : c.result) << operation;
      if (c.result != ResultSuccess) EXPECT_TRUE(std::filesystem::is_empty(out)) << operation;
      std::filesystem::remove_all(out);
      std::filesystem::create_directory(out);
    }
  }
}

}  // namespace
}  // namespace vesk::test
