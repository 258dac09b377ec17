// read_test.cc - VESKReadHeader and walking whole archives, sound and broken.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>

#include "engine_fixture.h"
#include "fault_file_system.h"

namespace vesk::test {
namespace {

// Writes entry streams into scratch directories, reads them back and checks the record's fields,
// the code that ends a walk or the number of bytes read. Each successful VESKReadHeader moves to
// the next entry, whether or not VESKProcessFile was called for the one before. Broken input is
// made either by altering a field before the header is encoded, or by cutting and flipping bytes
// of a finished archive that holds the mixed entries built here. The tests of read amounts use
// sparse archives and count bytes through a FaultFileSystem.
std::vector<Entry> MixedEntries() {
  Entry withComment = File("docs/a.txt", "hello, world\n");
  withComment.comment = "entry comment";
  return {withComment, File("docs/b.bin", std::string(5000, 'z'), MethodZstd), File("empty", ""),
          Directory("docs")};
}

TEST(ReadHeader, FillsTheRecordForEachEntryThenReportsTheEnd) {
  ScratchDirectory dir;
  // 255 + 4 = 259 bytes, the longest name that passes: the BrokenHeader table refuses one of 260.
  Entry longName = File(std::string(255, 'n') + "/abc", "x");
  Entry maxComment = File("m", "y");
  maxComment.comment = std::string(65535, 'c');
  std::vector<Entry> entries = MixedEntries();
  entries.push_back(longName);
  entries.push_back(maxComment);
  WriteVolumes(dir / "a.vsk", Stream("", entries));
  Opened archive(dir / "a.vsk");
  ASSERT_EQ(archive.result(), ResultSuccess);
  // Room for the longest comment here, 65535 bytes and its NUL, so that nothing is cut in this
  // test.
  std::vector<char> comment(70000);
  for (const Entry& entry : entries) {
    EntryHeaderRecord record;
    // The filling makes any field that the call leaves unwritten show up as 0xAA, the reserved
    // ones included. The comment buffer and its size are input to the call, so they are set after
    // the fill.
    std::memset(&record, 0xAA, sizeof record);
    record.CommentBuffer = comment.data();
    record.CommentBufferSize = int32_t(comment.size());
    // The loop never calls VESKProcessFile, so each read has to pass over the previous entry's
    // data on its own.
    ASSERT_EQ(VESKReadHeader(archive.handle(), &record), ResultSuccess);
    EXPECT_EQ(std::string(record.FileName), entry.name);
    EXPECT_EQ(record.EntrySize, entry.data.size());
    EXPECT_EQ(record.EntrySizeHigh, 0u);
    EXPECT_EQ(record.CommentState, entry.comment.empty() ? CommentAbsent : CommentPresent);
    EXPECT_EQ(std::string(comment.data()), entry.comment);
    // Values joined by OR give 0 only if each of them is 0.
    EXPECT_EQ(record.Reserved1[0] | record.Reserved1[259] | record.Reserved4, 0);
    EXPECT_EQ(record.Reserved2[0] | record.Reserved2[1] | record.Reserved3[0] | record.Reserved3[4], 0u);
  }
  EntryHeaderRecord record{};
  // The end is reported again on a further call, so a caller that asks once too often gets no
  // error.
  EXPECT_EQ(VESKReadHeader(archive.handle(), &record), ResultEndOfArchive);
  EXPECT_EQ(VESKReadHeader(archive.handle(), &record), ResultEndOfArchive);
}

TEST(ReadHeader, EntryCommentIsCutAndNullBufferIsLeftAlone) {
  ScratchDirectory dir;
  Entry entry = File("f", "data");
  entry.comment = "abcdef";
  WriteVolumes(dir / "a.vsk", Stream("", {entry, entry, entry}));
  Opened archive(dir / "a.vsk");
  // Seven marks and the literal's own NUL fill the eight bytes, so any write beyond the permitted
  // size can be seen.
  char buffer[8] = "#######";
  EntryHeaderRecord record{};
  record.CommentBuffer = buffer;
  record.CommentBufferSize = 4;
  ASSERT_EQ(VESKReadHeader(archive.handle(), &record), ResultSuccess);
  // Of "abcdef" a size of 4 leaves room for three letters and the NUL at index 3. Indexes 4 to 6
  // keep their marks, and index 7 is the NUL that was there before. A cut comment still counts as
  // present.
  EXPECT_EQ(std::string(buffer, 8), std::string("abc\0###\0", 8));
  EXPECT_EQ(record.CommentState, CommentPresent);
  // Without a buffer the state is CommentAbsent although the entry has a comment: it tells what
  // was stored for the caller, not what the archive holds.
  record.CommentBuffer = nullptr;
  record.CommentBufferSize = 0x7FFFFFFF;  // must not be read
  ASSERT_EQ(VESKReadHeader(archive.handle(), &record), ResultSuccess);
  EXPECT_EQ(record.CommentState, CommentAbsent);
  // A size below 1 stores nothing, not even the NUL.
  record.CommentBuffer = buffer;
  // Taken as unsigned, this size would be 2147483648 and the whole comment would be copied. The
  // buffer must still hold what the first call left in it.
  record.CommentBufferSize = INT32_MIN;
  ASSERT_EQ(VESKReadHeader(archive.handle(), &record), ResultSuccess);
  EXPECT_EQ(std::string(buffer, 8), std::string("abc\0###\0", 8));
  EXPECT_EQ(record.CommentState, CommentAbsent);
}

// Bytes 128-255 are letters of UTF-8 and of 8-bit code pages; a comment
// may run over lines and hold tabs.
TEST(ReadHeader, TakesHighBytesAndACommentsLayoutBytes) {
  ScratchDirectory dir;
  // The bytes after the slash are not valid UTF-8, so this also shows that names are passed on as
  // bytes and not checked as UTF-8.
  Entry entry = File("caf\xc3\xa9/\x80\xff", "data");
  // Tabs and line breaks pass in a comment only; in a name the BrokenHeader table has them as bad
  // data.
  entry.comment = "one\ttwo\r\nthree\n\xe2\x82\xac\x9b";
  WriteVolumes(dir / "a.vsk", Stream("line\r\nnext\tcolumn\n\xa0", {entry}));
  Opened archive(dir / "a.vsk");
  ASSERT_EQ(archive.result(), ResultSuccess);
  EXPECT_EQ(archive.comment(), "line\r\nnext\tcolumn\n\xa0");
  char comment[100];
  EntryHeaderRecord record{};
  record.CommentBuffer = comment;
  record.CommentBufferSize = sizeof comment;
  ASSERT_EQ(VESKReadHeader(archive.handle(), &record), ResultSuccess);
  EXPECT_EQ(std::string(record.FileName), entry.name);
  EXPECT_EQ(std::string(comment), entry.comment);
  EXPECT_EQ(VESKProcessFile(archive.handle(), OperationTest, nullptr, nullptr), ResultSuccess);
  EXPECT_EQ(VESKReadHeader(archive.handle(), &record), ResultEndOfArchive);
}

TEST(ReadHeader, ReportsSizesPast4GiB) {
  ScratchDirectory dir;
  Entry big = File("big", "", MethodZstd);
  // The header declares 3 * 2^32 + 5 = 12884901893 bytes though the entry holds no data. Only the
  // header is read, so the mismatch is never reached, and the size comes back split into a high
  // half of 3 and a low half of 5.
  big.declaredSize = (uint64_t(3) << 32) + 5;
  WriteVolumes(dir / "a.vsk", Stream("", {big}));
  Opened archive(dir / "a.vsk");
  EntryHeaderRecord record{};
  ASSERT_EQ(VESKReadHeader(archive.handle(), &record), ResultSuccess);
  EXPECT_EQ(record.EntrySize, 5u);
  EXPECT_EQ(record.EntrySizeHigh, 3u);
}

struct BrokenCase {
  const char* what;
  Entry entry;
};

// Starts from a sound file of four bytes, so the tweak alone decides what is wrong. It is a plain
// function pointer, so a lambda passed here cannot capture anything.
Entry Tweaked(void (*tweak)(EntryFixed&)) {
  Entry entry = File("name", "data");
  entry.tweak = tweak;
  return entry;
}

Entry Commented(std::string comment) {
  Entry entry = File("name", "data");
  entry.comment = std::move(comment);
  return entry;
}

// Needed beside Tweaked because changing only the kind of a file leaves its data in place, which
// is already an error of its own. Starting from a directory lets the method or checksum be the
// sole fault.
Entry TweakedDirectory(void (*tweak)(EntryFixed&)) {
  Entry entry = Directory("dir");
  entry.tweak = tweak;
  return entry;
}

class BrokenHeader : public ::testing::TestWithParam<BrokenCase> {};

// Each header carries a matching checksum, so only the field itself is wrong.
TEST_P(BrokenHeader, IsBadDataNowAndLater) {
  ScratchDirectory dir;
  // The sound entry in front shows that the damage is found at the second header and does not
  // spoil what comes before it.
  WriteVolumes(dir / "a.vsk", Stream("", {File("first", "1"), GetParam().entry}));
  Opened archive(dir / "a.vsk");
  ASSERT_EQ(archive.result(), ResultSuccess);
  std::vector<std::string> names;
  EXPECT_EQ(archive.Walk(OperationTest, &names), ResultBadData);
  // The broken entry's name must not reach the caller, since it may be the very field that is
  // refused.
  EXPECT_EQ(names, std::vector<std::string>{"first"});
  EntryHeaderRecord record{};
  // The error stays: a further read neither skips the broken entry nor reports the end.
  EXPECT_EQ(VESKReadHeader(archive.handle(), &record), ResultBadData);
}

// Several cases sit just past a limit: names end at 259 bytes, link targets at 4095 and
// nanoseconds at 999999999, while 2^63 is the first size that a signed 64-bit number cannot hold.
// In "stored size differs" the header says 3 for four bytes of data.
INSTANTIATE_TEST_SUITE_P(
    Fields, BrokenHeader,
    ::testing::Values(
        BrokenCase{"empty name", File("", "data")},
        BrokenCase{"name of 260 bytes", File(std::string(260, 'n'), "data")},
        BrokenCase{"NUL in name", File(std::string("a\0b", 3), "data")},
        BrokenCase{"kind 2 without the links flag", Tweaked([](EntryFixed& f) { f.kind = KindLink; })},
        BrokenCase{"link with an empty target", Link("l", "")},
        BrokenCase{"link of 4096 bytes", Link("l", std::string(4096, 't'))},
        BrokenCase{"kind 3 with the links flag", [] {
                     // Built from a link entry instead of through Tweaked, whose base is a file;
                     // the kind is then the only thing changed.
                     Entry entry = Link("l", "t");
                     entry.tweak = [](EntryFixed& f) { f.kind = 3; };
                     return entry;
                   }()},
        BrokenCase{"set-uid bit", Tweaked([](EntryFixed& f) { f.permissions = 04755; })},
        BrokenCase{"entry flags", Tweaked([](EntryFixed& f) { f.flags = 1; })},
        BrokenCase{"reserved field", Tweaked([](EntryFixed& f) { f.chunkSize = 1; })},
        BrokenCase{"nanoseconds", Tweaked([](EntryFixed& f) { f.mtimeNanoseconds = 1000000000; })},
        BrokenCase{"size 2^63", Tweaked([](EntryFixed& f) { f.size = f.storedSize = uint64_t(1) << 63; })},
        BrokenCase{"stored size differs", Tweaked([](EntryFixed& f) { f.size = 3; })},
        BrokenCase{"directory with data", Tweaked([](EntryFixed& f) { f.kind = KindDirectory; })},
        BrokenCase{"directory of method 1", TweakedDirectory([](EntryFixed& f) { f.method = MethodZstd; })},
        BrokenCase{"directory of an unknown method", TweakedDirectory([](EntryFixed& f) { f.method = 9; })},
        BrokenCase{"directory with a data checksum", TweakedDirectory([](EntryFixed& f) { f.dataChecksum = 5; })},
        // A name or comment that would steer a terminal that shows it.
        BrokenCase{"ESC in name", File("a\x1b[2Jb", "data")},
        BrokenCase{"CR LF in name", File("a\r\n Ok", "data")},
        BrokenCase{"TAB in name", File("a\tb", "data")},
        BrokenCase{"byte 31 in name", File("a\x1f", "data")},
        BrokenCase{"DEL in name", File("a\x7f", "data")},
        BrokenCase{"ESC in comment", Commented("\x1b]0;title\x07")},
        BrokenCase{"backspace in comment", Commented("Ok\b\b")},
        BrokenCase{"DEL in comment", Commented("x\x7f")},
        BrokenCase{"NUL in comment", Commented(std::string("a\0b", 3))}),
    CaseName<BrokenCase>);

TEST(ReadHeader, EndRecordMustCountTheEntriesAndBeThere) {
  ScratchDirectory dir;
  // The last argument leaves out the end record, so one with a count of 2 can be put behind a
  // single entry.
  std::string wrongCount = Stream("", {File("a", "1")}, false);
  AppendEndRecord(2, &wrongCount);
  EXPECT_EQ(WalkStream(dir, wrongCount, OperationSkip), ResultBadData);
  // The same stream with no end record at all: running out of bytes after a complete entry is not
  // an end.
  EXPECT_EQ(WalkStream(dir, Stream("", {File("a", "1")}, false), OperationSkip), ResultBadData);
  std::string unknownTag = Stream("", {File("a", "1")});
  // The end record takes up the last 24 bytes and begins with its tag, so this replaces the tag
  // alone and leaves the count as it was.
  unknownTag.replace(unknownTag.size() - 24, 4, "VENX");
  EXPECT_EQ(WalkStream(dir, unknownTag, OperationSkip), ResultBadData);
  // Reading stops at the end record, so whatever follows it does not matter.
  EXPECT_EQ(WalkStream(dir, Stream("", {File("a", "1")}) + "trailing bytes", OperationSkip),
            ResultEndOfArchive);
  // No entries and a count of 0 agree, so an empty archive is sound.
  EXPECT_EQ(WalkStream(dir, Stream("", {}), OperationTest), ResultEndOfArchive);
}

// A truncated download must never pass for a complete archive.
TEST(Damage, TruncationAtEveryOffsetIsBadData) {
  ScratchDirectory dir;
  const std::string stream = Stream("archive comment", MixedEntries());
  std::string header;
  AppendArchiveHeader("archive comment", &header);
  // The cuts run from an empty stream to one that lacks just its last byte. Even that one fails,
  // because the end record is then incomplete.
  for (size_t length = 0; length < stream.size(); ++length) {
    SCOPED_TRACE(length);
    // Listing has to notice the cut as well, although it does not decode the data it passes over.
    for (int32_t operation : {OperationSkip, OperationTest}) {
      EXPECT_EQ(WalkStream(dir, stream.substr(0, length), operation), ResultBadData);
    }
  }
}

TEST(Damage, EveryFlippedByteIsCaught) {
  ScratchDirectory dir;
  const std::string stream = Stream("archive comment", MixedEntries());
  const std::string path = dir / "a.vsk";
  WriteVolumes(path, stream);
  // The finished volume is damaged, not the stream, so the bytes of the volume header are covered
  // too.
  const std::string volume = ReadFile(path);
  for (size_t offset = 0; offset < volume.size(); ++offset) {
    SCOPED_TRACE(offset);
    std::string damaged = volume;
    // XOR with a nonzero value changes every byte, whatever it held; here it flips exactly one
    // bit.
    damaged[offset] = char(damaged[offset] ^ 0x20);
    WriteFile(path, damaged);
    Opened archive(path);
    // Damage near the start may already fail the open, and then there is nothing to walk and the
    // open's own code is judged.
    const int32_t result =
        archive.result() != ResultSuccess ? archive.result() : archive.Walk(OperationTest);
    // Which code appears depends on the field that was hit. What counts is that the walk never
    // ends with ResultEndOfArchive, which would pass the damaged file as whole.
    EXPECT_TRUE(result == ResultBadData || result == ResultBadArchive ||
                result == ResultUnknownFormat)
        << result;
  }
}

// A one-volume archive of `count` stored entries of `dataSize` bytes whose
// data are holes of a sparse file; the bytes that are not entry data.
uint64_t WriteSparseArchive(const std::string& path, uint64_t count, uint64_t dataSize) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  uint8_t volumeHeader[kVolumeHeaderSize];
  EncodeVolumeHeader({0x5645534b, 0, kVolumeFlagLast, 0}, volumeHeader);
  std::string headers(reinterpret_cast<const char*>(volumeHeader), sizeof volumeHeader);
  AppendArchiveHeader("", &headers);
  // The data checksum stays 0 and is not computed from the holes, so these archives are fit for
  // listing, not for testing.
  EntryFixed fixed{};
  fixed.kind = KindFile;
  fixed.method = MethodStored;
  fixed.permissions = 0644;
  fixed.size = fixed.storedSize = dataSize;
  uint64_t headerBytes = 0;
  for (uint64_t i = 0; i < count; ++i) {
    AppendEntryHeader(fixed, "d/" + std::to_string(i), "", "", &headers);
    out << headers;
    // Seeking past the end writes nothing; the next header written there turns the gap into a
    // hole. An end record always follows the last entry, so its hole lies within the file too.
    out.seekp(std::streamoff(dataSize), std::ios::cur);
    // In the first round `headers` also holds the volume and archive headers, so they are counted
    // along with the first entry. The end record is added in the return.
    headerBytes += headers.size();
    headers.clear();
  }
  AppendEndRecord(count, &headers);
  out << headers;
  EXPECT_TRUE(out.flush());
  return headerBytes + headers.size();
}

struct ListingCase {
  const char* what;
  uint64_t count;
  uint64_t dataSize;
};

class ListingReads : public ::testing::TestWithParam<ListingCase> {};

// Skipping seeks past data beyond the read-ahead window: listing reads the
// headers and at most one window per entry, whatever the entries' sizes.
TEST_P(ListingReads, HeadersAndAtMostOneWindowPerEntry) {
  const ListingCase c = GetParam();
  ScratchDirectory dir;
  const uint64_t headerBytes = WriteSparseArchive(dir / "a.vsk", c.count, c.dataSize);
  FaultFileSystem fileSystem;
  SeamArchive archive(fileSystem, dir / "a.vsk");
  ASSERT_EQ(archive.record.OpenResult, ResultSuccess);
  EXPECT_EQ(archive.Walk(OperationSkip), ResultEndOfArchive);
  // The lower bound guards the measurement itself: a count below the header bytes would mean that
  // some reads were not seen.
  EXPECT_GE(fileSystem.bytesRead(), headerBytes);
  EXPECT_LE(fileSystem.bytesRead(), headerBytes + c.count * kReadAheadSize);
}

// Both archives span about 10 GiB, once as many small entries and once as few large ones, so a
// reader that went through the data would far exceed the bound in either case.
INSTANTIATE_TEST_SUITE_P(
    Table, ListingReads,
    ::testing::Values(ListingCase{"10000 entries of 1 MiB", 10000, 1 << 20},
                      ListingCase{"10 entries of 1 GiB", 10, uint64_t(1) << 30}),
    CaseName<ListingCase>);

TEST(Listing, BytesReadDoNotGrowWithEntrySizes) {
  ScratchDirectory dir;
  WriteSparseArchive(dir / "mib.vsk", 10, 1 << 20);
  WriteSparseArchive(dir / "gib.vsk", 10, uint64_t(1) << 30);
  uint64_t bytesRead[2] = {};
  for (int i : {0, 1}) {
    FaultFileSystem fileSystem;
    SeamArchive archive(fileSystem, dir / (i == 0 ? "mib.vsk" : "gib.vsk"));
    EXPECT_EQ(archive.Walk(OperationSkip), ResultEndOfArchive);
    bytesRead[i] = fileSystem.bytesRead();
  }
  // Equality can be asked because both archives have ten entries with the same names and so
  // equally long headers; only the size of the holes differs.
  EXPECT_EQ(bytesRead[0], bytesRead[1]);
}

TEST(Archives, TwoOpenAtOnceAreIndependent) {
  ScratchDirectory dir;
  WriteVolumes(dir / "a.vsk", Stream("first", {File("a1", "1"), File("a2", "22")}));
  WriteVolumes(dir / "b.vsk", Stream("second", {File("b1", "333")}));
  Opened a(dir / "a.vsk");
  Opened b(dir / "b.vsk");
  EXPECT_EQ(a.comment(), "first");
  EXPECT_EQ(b.comment(), "second");
  // One record serves both archives in turn, so each name is checked before the next read
  // overwrites it.
  EntryHeaderRecord record{};
  ASSERT_EQ(VESKReadHeader(a.handle(), &record), ResultSuccess);
  EXPECT_STREQ(record.FileName, "a1");
  ASSERT_EQ(VESKReadHeader(b.handle(), &record), ResultSuccess);
  EXPECT_STREQ(record.FileName, "b1");
  EXPECT_EQ(VESKProcessFile(b.handle(), OperationTest, nullptr, nullptr), ResultSuccess);
  // The data of a1 was never processed, and b has been read and tested meanwhile; a must still go
  // on to its own second entry.
  ASSERT_EQ(VESKReadHeader(a.handle(), &record), ResultSuccess);
  EXPECT_STREQ(record.FileName, "a2");
  EXPECT_EQ(VESKReadHeader(b.handle(), &record), ResultEndOfArchive);
  EXPECT_EQ(VESKProcessFile(a.handle(), OperationTest, nullptr, nullptr), ResultSuccess);
  EXPECT_EQ(VESKReadHeader(a.handle(), &record), ResultEndOfArchive);
}

}  // namespace
}  // namespace vesk::test
