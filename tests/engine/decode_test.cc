// decode_test.cc - zstd data: frames the decoder must refuse, and sizes
// past 32 bits.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <zstd.h>

#include "engine_fixture.h"
#include "sanitizers.h"

namespace vesk::test {
namespace {

// A frame made by streaming, so that its window stays as asked for.
std::string StreamedFrame(const std::string& piece, uint64_t repeats, int windowLog) {
  // The frame is built in repeats + 1 rounds: each of the first `repeats` rounds feeds the whole
  // piece, and the last one feeds nothing and ends the frame. With repeats 1, round 0 takes the
  // data and round 1 closes it.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  // Leaves the content size out of the frame header, so a reader learns the length only by
  // decoding or from the entry's declared size.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  std::string frame;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  for (uint64_t i = 0; i <= repeats; ++i) {
    const bool last = i == repeats;
    ZSTD_inBuffer in{piece.data(), last ? 0 : piece.size(), 0};
    size_t pending;
    // The two modes finish differently. ZSTD_e_continue may stop with input left when the output
    // buffer is full, so it runs until the piece is consumed, while ZSTD_e_end returns the bytes
    // still to be flushed and is done at 0.
    do {
      ZSTD_outBuffer out{&buffer[0], buffer.size(), 0};
      pending = ZSTD_compressStream2(context, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      frame.append(buffer.data(), out.pos);
    } while (last ? pending != 0 : in.pos < in.size);
  }
  ZSTD_freeCCtx(context);
  return frame;
}

class Decode : public ::testing::Test {
 protected:
  // The recorder is not a member of this fixture, so without this reset the bytes of one test
  // would be counted in the next.
  void SetUp() override { recorder = CallbackRecorder(); }

  // Returns the code that ended the walk. An entry that tests well lets the walk run on, so
  // success shows as ResultEndOfArchive and not as ResultSuccess.
  int32_t TestEntry(const Entry& entry) {
    WriteVolumes(dir / "a.vsk", Stream("", {entry}));
    Opened archive(dir / "a.vsk");
    RecordCallbacks(archive.handle());
    return archive.Walk(OperationTest);
  }

  ScratchDirectory dir;
};

// The entry is built from 1024 bytes, but its frame holds 64 << 20 = 67108864 zeros. Besides the
// error code, the test checks that no more than 1024 bytes reached the callback.
TEST_F(Decode, BombStopsAtTheDeclaredSize) {
  Entry bomb = File("bomb", std::string(1024, '\0'), MethodZstd);
  bomb.storedData = Zstd(std::string(64 << 20, '\0'));
  EXPECT_EQ(TestEntry(bomb), ResultBadData);
  EXPECT_LE(recorder.data.size(), 1024u);
}

// Both frames carry the same 1000 bytes, so only the window asked for in the frame decides between
// them.
TEST_F(Decode, WindowAbove128MiBIsRefused) {
  const std::string data = RandomBytes(1000, 10);
  Entry entry = File("w", data, MethodZstd);
  entry.storedData = StreamedFrame(data, 1, kMaxWindowLog);
  EXPECT_EQ(TestEntry(entry), ResultEndOfArchive);
  entry.storedData = StreamedFrame(data, 1, kMaxWindowLog + 1);
  EXPECT_EQ(TestEntry(entry), ResultBadData);
}

// The decoder's window is the one large allocation; deny it for real.
TEST_F(Decode, WindowThatCannotBeAllocatedIsNoMemory) {
  if (kSanitizerReservesAddressSpace)
    GTEST_SKIP() << "the sanitizer's runtime does not survive an address-space limit";
  const std::string data = RandomBytes(1000, 11);
  Entry entry = File("w", data, MethodZstd);
  entry.storedData = StreamedFrame(data, 1, kMaxWindowLog);
  WriteVolumes(dir / "a.vsk", Stream("", {entry}));
  // The limit applies to a whole process, so it is set in a child and the test process keeps its
  // own. The archive is opened before the limit takes hold.
  const int result = InChild([&] {
    Opened archive(dir / "a.vsk");
    unsigned long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) return 100;
    fclose(statm);
    // The first field of statm is the process's size in pages, so the limit is the present size
    // plus 32 MiB. With 10000 pages of 4096 bytes that is 40960000 + 33554432 = 74514432, too
    // little for a 128 MiB window.
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (32 << 20);
    const struct rlimit addressSpace = {limit, limit};
    if (setrlimit(RLIMIT_AS, &addressSpace) != 0) return 101;
    return int(archive.Walk(OperationTest));
  });
  EXPECT_EQ(result, ResultNoMemory);
}

// The decoder has to go on after the first frame ends: 13 bytes come from one frame and 12 from
// the next, and they must arrive as the 25 bytes of the entry.
TEST_F(Decode, ConcatenatedFramesAreOneEntry) {
  Entry entry = File("two", "first frame, second frame", MethodZstd);
  entry.storedData = Zstd("first frame, ") + Zstd("second frame");
  EXPECT_EQ(TestEntry(entry), ResultEndOfArchive);
  EXPECT_EQ(recorder.data, entry.data);
}

TEST_F(Decode, SizePast4GiBIsTestedWhole) {
  const std::string piece(1 << 20, '\0');
  const uint64_t repeats = 4097;  // 4 GiB and 1 MiB
  ChecksumStream checksum;
  // The checksum is fed piece by piece, so the 4 GiB never have to be in memory at once.
  for (uint64_t i = 0; i < repeats; ++i) checksum.Update(piece.data(), piece.size());
  Entry entry = File("zeros", "", MethodZstd);
  entry.storedData = StreamedFrame(piece, repeats, 20);
  // The entry was made from an empty string, so its size and checksum are set by hand to match the
  // streamed frame.
  entry.declaredSize = repeats * piece.size();
  entry.dataChecksum = checksum.Digest();
  WriteVolumes(dir / "a.vsk", Stream("", {entry}));
  Opened archive(dir / "a.vsk");
  uint64_t total = 0;
  // The callback takes no context argument and its lambda captures nothing, so it can reach the
  // local total only through a static pointer.
  static uint64_t* counted;
  counted = &total;
  VESKSetProcessDataProc(archive.handle(), [](unsigned char*, int32_t size) -> int32_t {
    *counted += uint64_t(size);
    return AnswerContinue;
  });
  EntryHeaderRecord record{};
  ASSERT_EQ(VESKReadHeader(archive.handle(), &record), ResultSuccess);
  // 4097 * 1048576 = 4296015872, which is 2^32 + 2^20: the high half is 1 and the low half 1 <<
  // 20.
  EXPECT_EQ(record.EntrySizeHigh, 1u);
  EXPECT_EQ(record.EntrySize, 1u << 20);
  EXPECT_EQ(VESKProcessFile(archive.handle(), OperationTest, nullptr, nullptr), ResultSuccess);
  EXPECT_EQ(total, repeats * piece.size());
}

}  // namespace
}  // namespace vesk::test
