// listing_memory_test.cc - `dvkdll L` of an archive of a million tiny
// entries takes no more memory than one of ten thousand.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "directory_fixture.h"
#include "format.h"

namespace {

// Streams the archive to disk as it is made, so that the test itself stays
// small: one volume, entries "d/0000000", ... of one byte each.
void WriteTinyEntries(const std::string& path, uint64_t count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  uint8_t volumeHeader[vesk::kVolumeHeaderSize];
  vesk::EncodeVolumeHeader({0x5645534b, 0, vesk::kVolumeFlagLast, 0}, volumeHeader);
  std::string chunk(reinterpret_cast<const char*>(volumeHeader), sizeof volumeHeader);
  vesk::AppendArchiveHeader("", &chunk);
  vesk::test::Entry entry = vesk::test::File("", "x");
  for (uint64_t i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    entry.name = "d/" + std::string(7 - number.size(), '0') + number;
    vesk::test::AppendEntry(entry, &chunk);
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  vesk::AppendEndRecord(count, &chunk);
  out << chunk;
  ASSERT_TRUE(out.flush());
}

// The tool's peak resident memory in KiB while it lists `archive`, its
// output thrown away; -1 unless it listed the whole archive.
long PeakMemoryOfListing(const std::string& archive) {
  RunOptions options;
  options.outputFile = "/dev/null";
  options.timeoutSeconds = 300;
  const RunResult listed = RunTool(REAL_TOOL, {"L", archive}, options);
  return listed.exitStatus == 0 ? listed.peakMemoryKiB : -1;
}

class ListingMemory : public InTemporaryDirectory {};

TEST_F(ListingMemory, MillionTinyEntriesListInFlatMemory) {
  const std::string small = directory_ + "/small.vsk";
  const std::string large = directory_ + "/large.vsk";
  WriteTinyEntries(small, 10000);
  WriteTinyEntries(large, 1000000);
  const long smallPeak = PeakMemoryOfListing(small);
  const long largePeak = PeakMemoryOfListing(large);
  ASSERT_GT(smallPeak, 0);
  ASSERT_GT(largePeak, 0);
  std::printf("peak memory listing 10,000 entries: %ld KiB, 1,000,000: %ld KiB\n", smallPeak, largePeak);
  // A hundred times the entries: a few pages more at most, nothing per entry.
  EXPECT_LT(largePeak, smallPeak + 4096);
}

}  // namespace
