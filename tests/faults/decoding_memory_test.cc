// decoding_memory_test.cc - `dvkdll T` and `P` of an archive with blocks
// and chunks at the format's bounds, on many workers, stay within the
// 64 MiB the engine's budget is made for.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "data.h"
#include "directory_fixture.h"
#include "format.h"
#include "process.h"
#include "sanitizers.h"

namespace {

using vesk::test::Entry;

constexpr uint32_t kLargest = uint32_t(1) << 24;

// Blocks of 16 MiB of data that does not compress, one of 16 MiB of
// member headers, and 16 MiB chunks: every frame as large as it may be.
std::vector<Entry> LargestFrames() {
  std::vector<Entry> entries;
  for (uint32_t block = 0; block < 3; ++block) {
    std::vector<Entry> members;
    for (uint32_t i = 0; i < 4; ++i)
      members.push_back(vesk::test::File("b" + std::to_string(block) + "/" + std::to_string(i),
                                         vesk::test::RandomBytes(kLargest / 4, block * 4 + i)));
    entries.push_back(vesk::test::Block(members));
  }
  std::vector<Entry> headers;
  for (uint32_t i = 0; i < 55000; ++i) {
    headers.push_back(vesk::test::File("h/" + std::to_string(i), ""));
    for (char c : vesk::test::RandomBytes(200, i)) headers.back().comment += char('!' + uint8_t(c) % 90);
  }
  entries.push_back(vesk::test::Block(headers));
  entries.push_back(vesk::test::Chunked("chunked", vesk::test::RandomBytes(4 * size_t(kLargest), 99), kLargest));
  return entries;
}

class DecodingMemory : public InTemporaryDirectory {};

TEST_F(DecodingMemory, LargestFramesOnManyWorkersStayWithin64MiB) {
  if (vesk::test::kSanitizerReservesAddressSpace)
    GTEST_SKIP() << "the sanitizer's runtime and shadow memory are not the tool's";
  const std::string archive = directory_ + "/a.vsk";
  vesk::test::WriteVolumes(archive, vesk::test::Stream("", LargestFrames()));
  for (const char* command : {"T", "P"}) {
    RunOptions options;
    options.outputFile = "/dev/null";
    options.timeoutSeconds = 120;
    options.environment = {{"DEVESK_THREADS", "16"}};
    const RunResult run = RunTool(REAL_TOOL, {command, archive}, options);
    EXPECT_EQ(run.exitStatus, 0) << command;
    std::printf("peak memory of %s: %ld KiB\n", command, run.peakMemoryKiB);
    EXPECT_LE(run.peakMemoryKiB, 64 * 1024) << command;
  }
}

}  // namespace
