// open_test.cc - VESKOpenArchive: its codes and the archive comment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "engine_fixture.h"

namespace vesk::test {
namespace {

// Builds archives byte by byte, sound or with one chosen defect, opens them and checks the code,
// the handle and the comment handed back. The helpers make the two kinds of header, with fields
// that may contradict what follows them, and the table turns each defect into a function that
// writes the file when its test runs. The comment tests call VESKOpenArchive directly with their
// own record, so that they control the buffer, its size and the state beforehand.
std::string ArchiveHeader(uint16_t major, uint32_t flags, uint32_t commentLength,
                          const std::string& comment) {
  std::string header(kArchiveHeaderFixedSize, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(&header[0]);
  Store16(bytes, major);
  Store16(bytes + 2, 7);  // a newer minor version reads as 1.0
  Store32(bytes + 4, flags);
  // Stored as given and not taken from the comment, so a header can announce 65536 bytes and carry
  // none.
  Store32(bytes + 8, commentLength);
  header += comment;
  uint8_t sum[kChecksumSize];
  // Computed last, over the fixed fields and the comment, so that a header with an odd field still
  // has a matching checksum and is refused for that field alone.
  Store64(sum, Checksum(header.data(), header.size()));
  return header + std::string(reinterpret_cast<char*>(sum), sizeof sum);
}

// Makes a volume header with any number, flags and offset, for rows that need values a proper
// first volume would not have. The sound rows use number 0, flags 1 and offset 0.
std::string VolumeHeaderBytes(uint32_t number, uint32_t flags, uint64_t streamOffset) {
  uint8_t bytes[kVolumeHeaderSize];
  EncodeVolumeHeader({1, number, flags, streamOffset}, bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

// Inverts the lowest bit of one byte, which always changes it: 0x6E becomes 0x6F and the reverse.
// The offset must lie within the string; the caller's own bytes stay as they are, since a copy is
// changed.
std::string Flipped(std::string bytes, size_t offset) {
  bytes[offset] = char(bytes[offset] ^ 0x01);
  return bytes;
}

struct OpenCase {
  const char* what;
  // Runs inside the test, when the scratch directory exists; it may also write nothing, as the row
  // for a missing archive does.
  std::function<void(const std::string& path)> make;
  int32_t expected;
};

// An archive whose only record after `header` is the end record.
OpenCase HeaderCase(const char* what, std::string header, int32_t expected) {
  AppendEndRecord(0, &header);
  // The bytes are captured by value, because this function has long returned when the test calls
  // the lambda.
  return {what, [header](const std::string& path) { WriteVolumes(path, header); }, expected};
}

class OpenCodes : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenCodes, ReportsTheDocumentedCode) {
  ScratchDirectory dir;
  const std::string path = dir / "a.vsk";
  GetParam().make(path);
  Opened archive(path);
  EXPECT_EQ(archive.result(), GetParam().expected);
  // A handle must come back exactly when the open is expected to succeed, so a failure that still
  // returns one is caught as well.
  EXPECT_EQ(archive.handle() == nullptr, GetParam().expected != ResultSuccess);
}

const std::string kGood = Stream("comment", {File("f", "data")});

// Rows about the volume header put the file together with WriteFile, so that its bytes can be
// wrong; rows about the archive header go through WriteVolumes, which supplies the volume headers.
// Damage to the first bytes gives ResultBadArchive, while a flipped bit further on, at offset 9,
// gives ResultBadData.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenCodes,
    ::testing::Values(
        OpenCase{"missing", [](const std::string&) {}, ResultOpenError},
        OpenCase{"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
                 ResultOpenError},
        OpenCase{"empty", [](const std::string& p) { WriteFile(p, ""); }, ResultBadArchive},
        OpenCase{"39 bytes",
                 [](const std::string& p) { WriteFile(p, VolumeHeaderBytes(0, 1, 0).substr(0, 39)); },
                 ResultBadArchive},
        OpenCase{"line ends converted",
                 [](const std::string& p) {
                   std::string bytes = VolumeHeaderBytes(0, 1, 0) + kGood;
                   // Removing the fifth byte moves everything behind it down by one, as a
                   // conversion that shortens line ends would.
                   WriteFile(p, bytes.erase(4, 1));
                 },
                 ResultBadArchive},
        OpenCase{"seven-bit channel",
                 [](const std::string& p) {
                   std::string bytes = VolumeHeaderBytes(0, 1, 0) + kGood;
                   // Clears the top bit, as a channel that carries seven bits would.
                   bytes[0] = char(bytes[0] & 0x7F);
                   WriteFile(p, bytes);
                 },
                 ResultBadArchive},
        OpenCase{"volume header checksum",
                 [](const std::string& p) { WriteFile(p, Flipped(VolumeHeaderBytes(0, 1, 0), 9) + kGood); },
                 ResultBadData},
        OpenCase{"later volume as the first",
                 [](const std::string& p) { WriteFile(p, VolumeHeaderBytes(1, 1, 0) + kGood); },
                 ResultBadArchive},
        OpenCase{"stream offset not 0",
                 [](const std::string& p) { WriteFile(p, VolumeHeaderBytes(0, 1, 5) + kGood); },
                 ResultBadData},
        OpenCase{"reserved volume flag",
                 [](const std::string& p) { WriteFile(p, VolumeHeaderBytes(0, 3, 0) + kGood); },
                 ResultUnknownFormat},
        OpenCase{"no archive header", [](const std::string& p) { WriteVolumes(p, ""); }, ResultBadData},
        OpenCase{"archive header spans volumes",
                 [](const std::string& p) { WriteVolumes(p, kGood, {10}); }, ResultBadData},
        OpenCase{"comment cut by the volume's end",
                 [](const std::string& p) { WriteVolumes(p, kGood.substr(0, 15)); }, ResultBadData},
        OpenCase{"archive header checksum",
                 [](const std::string& p) { WriteVolumes(p, Flipped(kGood, 13)); }, ResultBadData},
        HeaderCase("major version 0", ArchiveHeader(0, 0, 0, ""), ResultBadData),
        HeaderCase("major version 2", ArchiveHeader(2, 0, 0, ""), ResultUnknownFormat),
        HeaderCase("comment length 65536", ArchiveHeader(1, 0, 65536, std::string(65536, 'c')),
                   ResultBadData),
        HeaderCase("NUL in comment", ArchiveHeader(1, 0, 3, std::string("a\0b", 3)), ResultBadData),
        HeaderCase("unknown required flag", ArchiveHeader(1, 0x8000, 0, ""), ResultUnknownFormat),
        HeaderCase("ESC in comment", ArchiveHeader(1, 0, 8, "\x1b]0;hi\x07"), ResultBadData),
        HeaderCase("DEL in comment", ArchiveHeader(1, 0, 2, "a\x7f"), ResultBadData),
        HeaderCase("TAB LF CR and high bytes in comment", ArchiveHeader(1, 0, 6, "\t\n\r\x80\x9b\xff"),
                   ResultSuccess),
        // FORMAT.md's order: the header's extent first, then the version,
        // then the comment length.
        OpenCase{"major version 2 cut by the volume's end",
                 [](const std::string& p) { WriteVolumes(p, ArchiveHeader(2, 0, 7, "comment").substr(0, 15)); },
                 ResultBadData},
        OpenCase{"comment length 65536 cut by the volume's end",
                 [](const std::string& p) { WriteVolumes(p, ArchiveHeader(2, 0, 65536, "")); },
                 ResultBadData},
        HeaderCase("major version 2 with comment length 65536",
                   ArchiveHeader(2, 0, 65536, std::string(65536, 'c')), ResultUnknownFormat),
        HeaderCase("unknown optional flag", ArchiveHeader(1, 0x10000, 0, ""), ResultSuccess),
        OpenCase{"later volumes missing",
                 [](const std::string& p) {
                   // The two cuts make three volumes, holding all but the last 30 bytes of the
                   // stream, then 28 bytes, then 2. With the later two deleted the open must still
                   // succeed, so it may not depend on them.
                   WriteVolumes(p, kGood, {kGood.size() - 30, kGood.size() - 2});
                   std::remove(VolumeFileName(p, 1).c_str());
                   std::remove(VolumeFileName(p, 2).c_str());
                 },
                 ResultSuccess}),
    CaseName<OpenCase>);

TEST(Open, RefusesBadCalls) {
  EXPECT_EQ(VESKOpenArchive(nullptr), nullptr);
  ArchiveOpenRecord record{};
  EXPECT_EQ(VESKOpenArchive(&record), nullptr);
  // The record is all zeros here, so the name is null; the refusal must be written into the record
  // as well as shown by the null handle.
  EXPECT_EQ(record.OpenResult, ResultBadCall);
  ScratchDirectory dir;
  std::string path = dir / "a.vsk";
  WriteVolumes(path, kGood);
  // The record takes a pointer to writable characters, so path is not const, and it has to outlive
  // the call.
  record.ArchiveName = &path[0];
  // The name now leads to a good archive, which leaves the mode as the only reason to refuse.
  record.OpenMode = 2;
  EXPECT_EQ(VESKOpenArchive(&record), nullptr);
  EXPECT_EQ(record.OpenResult, ResultBadCall);
}

struct CommentCase {
  size_t commentLength;
  int32_t capacity;
  // One less than the capacity when the comment does not fit, as the terminator needs a byte: 5 in
  // 5 stores 4, 5 in 6 stores all 5. A capacity of 0 or below stores nothing.
  size_t stored;  // bytes of comment expected in the buffer
};

class ArchiveComment : public ::testing::TestWithParam<CommentCase> {};

// The buffer is surrounded by guard bytes that must survive.
TEST_P(ArchiveComment, IsCutToTheBufferAndTerminated) {
  const CommentCase c = GetParam();
  std::string comment(c.commentLength, 'x');
  // Cycling through the alphabet makes a copy from the wrong position differ, which a single
  // repeated letter would hide.
  for (size_t i = 0; i < comment.size(); ++i) comment[i] = char('a' + i % 26);
  ScratchDirectory dir;
  std::string path = dir / "a.vsk";
  WriteVolumes(path, Stream(comment, {}));
  // Leaves 32 guard bytes on either side of the buffer. A negative capacity counts as 0 here,
  // since converted to size_t it would ask for an enormous block.
  std::vector<char> memory(size_t(std::max(c.capacity, 0)) + 64, '#');
  ArchiveOpenRecord record{};
  record.ArchiveName = &path[0];
  record.CommentBuffer = memory.data() + 32;
  record.CommentBufferSize = c.capacity;
  // Neither outcome is expected to be -1, so the call has to set the state itself.
  record.CommentState = -1;
  ArchiveHandle handle = VESKOpenArchive(&record);
  ASSERT_EQ(record.OpenResult, ResultSuccess);
  // Follows what was stored, not what the archive holds: a comment of 5 in a buffer of 1 leaves
  // only the terminator and counts as absent.
  EXPECT_EQ(record.CommentState, c.stored > 0 ? CommentPresent : CommentAbsent);
  // With no capacity no terminator is written, and reading the buffer as a string would run
  // through the guard bytes and beyond.
  if (c.capacity > 0) {
    EXPECT_EQ(std::string(record.CommentBuffer), comment.substr(0, c.stored));
  }
  // The bytes the call may touch, terminator included: 5 in 5 gives 4 + 1 = 5, and an empty
  // comment in 10 gives 1.
  const size_t used = c.capacity > 0 ? c.stored + 1 : 0;
  EXPECT_EQ(std::string(memory.data(), 32), std::string(32, '#'));
  // Starts right behind the terminator, so the unused rest of the buffer must be untouched as well
  // as the guard: for an empty comment in 10 that is 9 + 32 = 41 bytes.
  EXPECT_EQ(std::string(memory.data() + 32 + used, memory.size() - 32 - used),
            std::string(memory.size() - 32 - used, '#'));
  VESKCloseArchive(handle);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ArchiveComment,
                         ::testing::Values(CommentCase{5, 6, 5}, CommentCase{5, 5, 4},
                                           CommentCase{5, 2, 1}, CommentCase{5, 1, 0},
                                           CommentCase{5, 0, 0}, CommentCase{5, -3, 0},
                                           CommentCase{0, 10, 0}, CommentCase{65535, 65536, 65535},
                                           CommentCase{65535, 16384, 16383},
                                           CommentCase{65535, 16385, 16384}),
                         [](const ::testing::TestParamInfo<CommentCase>& info) {
                           const int32_t capacity = info.param.capacity;
                           // Test names may hold only letters, digits and underscores, so the sign
                           // is spelled out: a capacity of -3 gives comment_5_in_minus_3.
                           return "comment_" + std::to_string(info.param.commentLength) + "_in_" +
                                  (capacity < 0 ? "minus_" : "") + std::to_string(std::abs(capacity));
                         });

TEST(Open, NullCommentBufferStoresNothing) {
  ScratchDirectory dir;
  std::string path = dir / "a.vsk";
  WriteVolumes(path, Stream("comment", {}));
  ArchiveOpenRecord record{};
  record.ArchiveName = &path[0];
  // A size without a buffer: CommentBuffer stays null from the zeroed record, so the 100 must not
  // lead to a write. The open succeeds all the same and reports the comment as absent.
  record.CommentBufferSize = 100;
  ArchiveHandle handle = VESKOpenArchive(&record);
  EXPECT_EQ(record.OpenResult, ResultSuccess);
  EXPECT_EQ(record.CommentState, CommentAbsent);
  VESKCloseArchive(handle);
}

}  // namespace
}  // namespace vesk::test
