// codec_test.cc - the 1.1 records of common/format: the block's fixed part
// and member headers, chunk framing, and where each method may stand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "case_names.h"
#include "devesk.h"
#include "format.h"

namespace vesk::test {
namespace {

// The pointer is the string's own storage, so it holds only while the string lives and isn't
// resized; each caller below passes a named string that outlasts the call.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Gives a block member's header as it must stand: method in block, with stored size and chunk size
// left at zero by the value initialization, since a member's data lies in the block's shared
// frame. The 7 is an arbitrary checksum: these tests hold headers without data, so nothing
// compares it.
EntryFixed Member(uint8_t kind, uint64_t size) {
  EntryFixed f{};
  f.kind = kind;
  f.method = MethodInBlock;
  f.permissions = 0644;
  f.size = size;
  f.dataChecksum = kind == KindDirectory ? EmptyDataChecksum() : 7;
  return f;
}

// In order: 3 members, 200 bytes of headers in a frame of 90, 1000 bytes of data in a frame of
// 400. The cases below change it one rule at a time.
BlockHeader SoundBlock() { return BlockHeader{3, 200, 90, 1000, 400}; }

// The tweak is applied to a fresh SoundBlock() and `result` is what decoding must then return, so
// a new bound needs one row that just meets it and one that just passes it.
struct BlockCase {
  std::string what;
  std::function<void(BlockHeader&)> tweak;
  int32_t result;
};

class BlockHeaderBounds : public ::testing::TestWithParam<BlockCase> {};

// The header is tweaked before it is encoded, so its checksum is right for the tweaked values and
// a refusal can come from the bounds alone.
TEST_P(BlockHeaderBounds, DecodesOnlyWithinThem) {
  BlockHeader header = SoundBlock();
  GetParam().tweak(header);
  std::string bytes;
  AppendBlockHeader(header, &bytes);
  ASSERT_EQ(bytes.size(), kBlockHeaderSize);
  EXPECT_EQ(DecodeTag(Bytes(bytes)), TagBlock);
  BlockHeader decoded{};
  ASSERT_EQ(DecodeBlockHeader(Bytes(bytes), &decoded), GetParam().result);
  // Fields are compared only after a success; for a refused header the test makes no demand on
  // what `decoded` holds.
  if (GetParam().result == ResultSuccess) {
    EXPECT_EQ(decoded.memberCount, header.memberCount);
    EXPECT_EQ(decoded.headersSize, header.headersSize);
    EXPECT_EQ(decoded.headersStoredSize, header.headersStoredSize);
    EXPECT_EQ(decoded.dataSize, header.dataSize);
    EXPECT_EQ(decoded.dataStoredSize, header.dataStoredSize);
  }
}

// A decoded size may reach 2^24, and a stored frame 2^17 more, 16908288 bytes, as data that
// doesn't compress can grow a little in its frame. The data size and its frame's size must be both
// zero or both nonzero: 0 with 0 stands, while 1000 with 0 and 0 with 400 are refused. The headers
// may never be empty, as a block has at least one member.
INSTANTIATE_TEST_SUITE_P(
    Codec, BlockHeaderBounds,
    ::testing::Values(
        BlockCase{"sound", [](BlockHeader&) {}, ResultSuccess},
        BlockCase{"largest", [](BlockHeader& h) { h = BlockHeader{65535, 1u << 24, (1u << 24) + (1u << 17), 1u << 24, (1u << 24) + (1u << 17)}; }, ResultSuccess},
        BlockCase{"no data, no data frame", [](BlockHeader& h) { h.dataSize = h.dataStoredSize = 0; }, ResultSuccess},
        BlockCase{"no members", [](BlockHeader& h) { h.memberCount = 0; }, ResultBadData},
        BlockCase{"65536 members", [](BlockHeader& h) { h.memberCount = 65536; }, ResultBadData},
        BlockCase{"headers size 0", [](BlockHeader& h) { h.headersSize = 0; }, ResultBadData},
        BlockCase{"headers above 2^24", [](BlockHeader& h) { h.headersSize = (1u << 24) + 1; }, ResultBadData},
        BlockCase{"headers frame empty", [](BlockHeader& h) { h.headersStoredSize = 0; }, ResultBadData},
        BlockCase{"headers frame too large", [](BlockHeader& h) { h.headersStoredSize = (1u << 24) + (1u << 17) + 1; }, ResultBadData},
        BlockCase{"data above 2^24", [](BlockHeader& h) { h.dataSize = (1u << 24) + 1; }, ResultBadData},
        BlockCase{"data frame too large", [](BlockHeader& h) { h.dataStoredSize = (1u << 24) + (1u << 17) + 1; }, ResultBadData},
        BlockCase{"data without a frame", [](BlockHeader& h) { h.dataStoredSize = 0; }, ResultBadData},
        BlockCase{"a frame without data", [](BlockHeader& h) { h.dataSize = 0; }, ResultBadData}),
    CaseName<BlockCase>);

TEST(BlockHeaderFixedPart, RefusesAWrongChecksumReservedBytesAndAnotherTag) {
  // The record takes the fixed 40 bytes and the two stored frames, 530 here; the decoded sizes of
  // 200 and 1000 don't count.
  EXPECT_EQ(BlockRecordSize(SoundBlock()), 40u + 90 + 400);
  std::string bytes;
  AppendBlockHeader(SoundBlock(), &bytes);
  BlockHeader decoded{};
  std::string flipped = bytes;
  // The checksum is left as it was, so it no longer matches the 32 bytes it covers.
  flipped[5] ^= 1;
  EXPECT_EQ(DecodeBlockHeader(Bytes(flipped), &decoded), ResultBadData);
  std::string reserved = bytes;
  reserved[24] = 1;
  // The checksum is made anew over the first 32 bytes; otherwise the refusal would come from it,
  // and the reserved byte would go untested.
  Store64(reinterpret_cast<uint8_t*>(&reserved[32]), Checksum(reserved.data(), 32));
  EXPECT_EQ(DecodeBlockHeader(Bytes(reserved), &decoded), ResultBadData);
  std::string entryTag = bytes;
  entryTag.replace(0, 4, "VENT");
  // Sealed again for the same reason, which leaves the tag as the only thing wrong.
  Store64(reinterpret_cast<uint8_t*>(&entryTag[32]), Checksum(entryTag.data(), 32));
  EXPECT_EQ(DecodeBlockHeader(Bytes(entryTag), &decoded), ResultBadData);
}

// Member headers one after another, and the block header that counts them.
struct Members {
  std::string bytes;
  BlockHeader header{};
  // Keeps the count and the sum of sizes in step with the bytes, so a member added by a tweak is
  // refused for its own fields and not for a total that disagrees.
  void Add(EntryFixed f, const std::string& name) {
    AppendEntryHeader(f, name, "", "", &bytes);
    ++header.memberCount;
    // The sum is cut to 32 bits. A member of size 2^32 adds 0, so dataSize stays 10 and a checker
    // that also summed in 32 bits would find the totals equal; that case passes only if the size
    // is weighed in full.
    header.dataSize += uint32_t(f.size);
  }
  int32_t Check(std::vector<uint32_t>* starts) {
    // Set at the time of the check, so it follows whatever a tweak did to the bytes: a header cut
    // short is met as a broken member, not as a length that differs from headersSize.
    header.headersSize = uint32_t(bytes.size());
    return CheckBlockMembers(Bytes(bytes), header, kArchiveFlagBlocks, 0, starts);
  }
};

// An ordinary file, an empty one and a directory, 10 bytes of data in all. Their headers take 67,
// 71 and 65 bytes: 56 fixed, the name, and 8 of checksum.
Members ThreeMembers() {
  Members m;
  m.Add(Member(KindFile, 10), "d/a");
  m.Add(Member(KindFile, 0), "d/empty");
  m.Add(Member(KindDirectory, 0), "d");
  return m;
}

TEST(BlockMembers, SoundMembersGiveWhereEachHeaderStarts) {
  Members m = ThreeMembers();
  std::vector<uint32_t> starts;
  ASSERT_EQ(m.Check(&starts), ResultSuccess);
  // Each start is the sum of the headers before it: 0, then 67, then 67 + 71 = 138.
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 56 + 3 + 8, 2 * (56 + 8) + 3 + 7}));
}

// There is no expected result in the table, as every row must give ResultBadData.
struct MembersCase {
  std::string what;
  std::function<void(Members&)> tweak;
};

class BrokenMembers : public ::testing::TestWithParam<MembersCase> {};

TEST_P(BrokenMembers, AreABrokenHeader) {
  Members m = ThreeMembers();
  GetParam().tweak(m);
  std::vector<uint32_t> starts;
  EXPECT_EQ(m.Check(&starts), ResultBadData);
}

// Starts from a sound file member of 5 bytes, so what the tweak sets is the only thing out of
// place.
EntryFixed Tweaked(std::function<void(EntryFixed&)> tweak) {
  EntryFixed f = Member(KindFile, 5);
  tweak(f);
  return f;
}

// The first row repeats the 67 bytes of the first header without counting them; the second counts
// a fourth member that the bytes don't hold. The two rows on sizes move the total by one, to 9 and
// 11 against members that add up to 10, so the sum must match exactly and not merely fit.
INSTANTIATE_TEST_SUITE_P(
    Codec, BrokenMembers,
    ::testing::Values(
        MembersCase{"one member more than counted", [](Members& m) { m.bytes += m.bytes.substr(0, 67); }},
        MembersCase{"one member fewer than counted", [](Members& m) { ++m.header.memberCount; }},
        MembersCase{"the last header cut", [](Members& m) { m.bytes.pop_back(); }},
        MembersCase{"sizes above the data size", [](Members& m) { --m.header.dataSize; }},
        MembersCase{"sizes below the data size", [](Members& m) { ++m.header.dataSize; }},
        MembersCase{"a member larger than all the block's data",
                    [](Members& m) { m.Add(Tweaked([](EntryFixed& f) { f.size = uint64_t(1) << 32; }), "w"); }},
        MembersCase{"a member of method 1", [](Members& m) { m.Add(Tweaked([](EntryFixed& f) { f.method = MethodZstd; }), "z"); }},
        MembersCase{"a member of method 0", [](Members& m) {
          // Stored size equals size, as method 0 would have it outside a block, so the method
          // itself is what can't stand here.
          m.Add(Tweaked([](EntryFixed& f) { f.method = MethodStored; f.storedSize = 5; }), "s"); }},
        MembersCase{"a member with data of its own", [](Members& m) { m.Add(Tweaked([](EntryFixed& f) { f.storedSize = 5; }), "o"); }},
        MembersCase{"a member with a chunk size", [](Members& m) { m.Add(Tweaked([](EntryFixed& f) { f.chunkSize = 1 << 16; }), "c"); }},
        MembersCase{"a directory member with a size", [](Members& m) {
          // Add counts this byte into dataSize, so the totals agree and only the rule that a
          // directory has no size can refuse it.
          EntryFixed d = Member(KindDirectory, 1);
          m.Add(d, "d2"); }},
        MembersCase{"a member whose header checksum is wrong", [](Members& m) { m.bytes[m.bytes.size() - 1] ^= 1; }},
        MembersCase{"a block tag where a member stands", [](Members& m) { m.bytes.replace(0, 4, "VBLK"); }}),
    CaseName<MembersCase>);

struct PlaceCase {
  std::string what;
  std::function<void(EntryFixed&)> tweak;
  EntryPlace place;
  int32_t result;
};

class EntryPlaces : public ::testing::TestWithParam<PlaceCase> {};

// The base is a file of 100000 bytes in chunks of 65536, thus two chunks, of 65536 and 34464
// bytes. The archive's flags go to both the decoder and the check, since they decide what a method
// and the chunk size field mean.
TEST_P(EntryPlaces, DecideWhichMethodsAndChunkSizesStand) {
  EntryFixed f{};
  f.method = MethodChunks;
  f.permissions = 0644;
  f.size = 100000;
  f.storedSize = 50000;
  f.chunkSize = 1 << 16;
  GetParam().tweak(f);
  std::string header;
  AppendEntryHeader(f, "big", "", "", &header);
  EntryFixed decoded{};
  DecodeEntryFixed(Bytes(header), GetParam().place.archiveFlags, &decoded);
  // The chunk size comes back whatever the flags are, even where its bytes are reserved; that is
  // how the check can refuse a nonzero value there.
  EXPECT_EQ(decoded.chunkSize, f.chunkSize);
  EXPECT_EQ(CheckEntryHeader(Bytes(header), decoded, GetParam().place), GetParam().result);
}

// A place is the archive's flags and whether the header stands inside a block. The same header can
// be sound in one place and broken in another.
const EntryPlace kPlain{0, false};
const EntryPlace kWithBlocks{kArchiveFlagBlocks, false};
const EntryPlace kWithShared{kArchiveFlagShared, false};
const EntryPlace kSharedMember{kArchiveFlagShared | kArchiveFlagBlocks, true};

// A file of method 4 holding a reference, as the shared data flag has it.
void MakeShared(EntryFixed& f) {
  f.method = MethodShared;
  // Set apart from the method, as it tells that the header carries a reference; the row for method
  // 4 without the flag sets the method alone.
  f.shared = true;
  f.sharedOffset = 20;
  // The base header of the table has a stored size and a chunk size, and a shared file may have
  // neither, as its data lies elsewhere.
  f.storedSize = 0;
  f.chunkSize = 0;
}

// A chunk size must be a power of two from 2^16 to 2^24: 3 times 2^16 lies in that range and is
// still refused. A method whose flag is missing counts as unknown, and its header passes as long
// as the reserved chunk size is zero, so an unknown method isn't mistaken for a broken header.
INSTANTIATE_TEST_SUITE_P(
    Codec, EntryPlaces,
    ::testing::Values(
        PlaceCase{"chunks of 2^16", [](EntryFixed&) {}, kWithBlocks, ResultSuccess},
        PlaceCase{"chunks of 2^24", [](EntryFixed& f) { f.chunkSize = 1 << 24; }, kWithBlocks, ResultSuccess},
        PlaceCase{"chunks of 2^15", [](EntryFixed& f) { f.chunkSize = 1 << 15; }, kWithBlocks, ResultBadData},
        PlaceCase{"chunks of 2^25", [](EntryFixed& f) { f.chunkSize = 1 << 25; }, kWithBlocks, ResultBadData},
        PlaceCase{"chunks of 3 times 2^16", [](EntryFixed& f) { f.chunkSize = 3 << 16; }, kWithBlocks, ResultBadData},
        PlaceCase{"chunks of size 0", [](EntryFixed& f) { f.chunkSize = 0; }, kWithBlocks, ResultBadData},
        PlaceCase{"chunks of an empty file", [](EntryFixed& f) { f.size = 0; }, kWithBlocks, ResultBadData},
        PlaceCase{"chunks without the flag: offset 52 is reserved", [](EntryFixed&) {}, kPlain, ResultBadData},
        PlaceCase{"method 2 without the flag is an unknown method",
                  [](EntryFixed& f) { f.chunkSize = 0; }, kPlain, ResultSuccess},
        PlaceCase{"method 1 with a chunk size", [](EntryFixed& f) { f.method = MethodZstd; }, kWithBlocks, ResultBadData},
        PlaceCase{"method 3 outside a block",
                  [](EntryFixed& f) { f.method = MethodInBlock; f.storedSize = 0; f.chunkSize = 0; }, kWithBlocks, ResultBadData},
        PlaceCase{"method 3 without the flag is an unknown method",
                  [](EntryFixed& f) { f.method = MethodInBlock; f.storedSize = 0; f.chunkSize = 0; }, kPlain, ResultSuccess},
        PlaceCase{"a shared file", MakeShared, kWithShared, ResultSuccess},
        PlaceCase{"a shared member", MakeShared, kSharedMember, ResultSuccess},
        PlaceCase{"a shared file with data of its own", [](EntryFixed& f) { MakeShared(f); f.storedSize = 5; }, kWithShared, ResultBadData},
        PlaceCase{"a shared file with a chunk size", [](EntryFixed& f) { MakeShared(f); f.chunkSize = 1 << 16; }, kWithShared, ResultBadData},
        PlaceCase{"a shared directory", [](EntryFixed& f) { MakeShared(f); f.kind = KindDirectory; f.size = 0; f.dataChecksum = EmptyDataChecksum(); }, kWithShared, ResultBadData},
        PlaceCase{"a shared link", [](EntryFixed& f) { MakeShared(f); f.kind = KindLink; f.size = 5; f.permissions = 0777; }, EntryPlace{kArchiveFlagShared | kArchiveFlagLinks, false}, ResultBadData},
        PlaceCase{"method 4 without the flag is an unknown method",
                  [](EntryFixed& f) { f.method = MethodShared; f.storedSize = 5; f.chunkSize = 0; }, kWithBlocks, ResultSuccess},
        PlaceCase{"a directory of method 0 outside a block", [](EntryFixed& f) {
          // Starts over from zeros, because the base's size, stored size and chunk size have no
          // place in a directory.
          f = EntryFixed{};
          f.kind = KindDirectory;
          f.dataChecksum = EmptyDataChecksum(); }, kWithBlocks, ResultSuccess}),
    CaseName<PlaceCase>);

// The reference's last four bytes are reserved, under the header's checksum.
TEST(SharedReference, ReservedBytesMustBeZero) {
  EntryFixed f{};
  f.permissions = 0644;
  f.size = 3;
  MakeShared(f);
  std::string header;
  AppendEntryHeader(f, "s", "", "", &header);
  EntryFixed decoded{};
  DecodeEntryFixed(Bytes(header), kArchiveFlagShared, &decoded);
  // The reference counts as part of the header, so whoever walks the headers steps over it too.
  ASSERT_EQ(EntryHeaderSize(decoded), header.size());
  EXPECT_EQ(CheckEntryHeader(Bytes(header), decoded, kWithShared), ResultSuccess);
  // The offset is read in a step of its own, after the check has passed.
  DecodeReference(Bytes(header), &decoded);
  EXPECT_EQ(decoded.sharedOffset, 20u);
  // Past the fixed part and the one byte of the name "s", the reference takes 16 bytes; its first
  // 12 are skipped to reach the reserved four.
  const size_t reserved = kEntryHeaderFixedSize + 1 + 12;
  header[reserved] = 1;
  // The checksum covers all of the header before itself. It is made anew so that the reserved byte
  // alone causes the refusal.
  const uint64_t sum = Checksum(header.data(), header.size() - kChecksumSize);
  Store64(reinterpret_cast<uint8_t*>(&header[header.size() - kChecksumSize]), sum);
  EXPECT_EQ(CheckEntryHeader(Bytes(header), decoded, kWithShared), ResultBadData);
}

struct LinkCase {
  std::string what;
  std::function<void(EntryFixed&)> tweak;
  EntryPlace place;
  int32_t result;
};

class LinkHeaders : public ::testing::TestWithParam<LinkCase> {};

// The base is a stored link with a target of 7 bytes. Only its header is built, so the target's
// length is checked here and its text in LinkTargets below.
TEST_P(LinkHeaders, StandOnlyWithTheFlagAndATargetOfOneTo4095Bytes) {
  EntryFixed f{};
  f.kind = KindLink;
  f.permissions = 0777;
  f.size = f.storedSize = 7;
  f.dataChecksum = 7;
  GetParam().tweak(f);
  std::string header;
  AppendEntryHeader(f, "l", "", "", &header);
  EntryFixed decoded{};
  DecodeEntryFixed(Bytes(header), GetParam().place.archiveFlags, &decoded);
  EXPECT_EQ(CheckEntryHeader(Bytes(header), decoded, GetParam().place), GetParam().result);
}

const EntryPlace kWithLinks{kArchiveFlagLinks, false};
const EntryPlace kLinkMember{kArchiveFlagLinks | kArchiveFlagBlocks, true};

// Unlike a file, a link of an unknown method is refused outright. The row in chunks has both flags
// set, so neither the method nor the link is refused for lack of its flag.
INSTANTIATE_TEST_SUITE_P(
    Codec, LinkHeaders,
    ::testing::Values(
        LinkCase{"stored", [](EntryFixed&) {}, kWithLinks, ResultSuccess},
        LinkCase{"compressed", [](EntryFixed& f) { f.method = MethodZstd; f.storedSize = 12; }, kWithLinks, ResultSuccess},
        LinkCase{"of 4095 bytes", [](EntryFixed& f) { f.size = f.storedSize = 4095; }, kWithLinks, ResultSuccess},
        LinkCase{"a block member", [](EntryFixed& f) { f.method = MethodInBlock; f.storedSize = 0; }, kLinkMember, ResultSuccess},
        LinkCase{"without the flag", [](EntryFixed&) {}, kWithBlocks, ResultBadData},
        LinkCase{"empty", [](EntryFixed& f) { f.size = f.storedSize = 0; }, kWithLinks, ResultBadData},
        LinkCase{"of 4096 bytes", [](EntryFixed& f) { f.size = f.storedSize = 4096; }, kWithLinks, ResultBadData},
        LinkCase{"in chunks", [](EntryFixed& f) { f.method = MethodChunks; f.chunkSize = 1 << 16; },
                 EntryPlace{kArchiveFlagLinks | kArchiveFlagBlocks, false}, ResultBadData},
        LinkCase{"of an unknown method", [](EntryFixed& f) { f.method = 9; }, kWithLinks, ResultBadData},
        LinkCase{"kind 3", [](EntryFixed& f) { f.kind = 3; }, kWithLinks, ResultBadData}),
    CaseName<LinkCase>);

// Every byte value at every place of a text of two words and a tail, and
// of one shorter than a word: names refuse 0-31 and 127, comments the same
// but TAB, LF and CR; every other byte, 128-255 included, stands.
TEST(Text, ControlBytesRefusedWhereverTheyStand) {
  // 21 is two words of 8 bytes and a tail of 5, and 5 is a tail alone, so a scan that takes a word
  // at a time is tried at each byte of a word and in what is left over.
  for (const size_t length : {size_t(5), size_t(21)}) {
    for (int value = 0; value < 256; ++value) {
      const bool control = value < 32 || value == 127;
      const bool layout = value == '\t' || value == '\n' || value == '\r';
      for (size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        // Values from 128 turn negative where char is signed; a signed comparison with 32 would
        // wrongly take them for control bytes.
        text[at] = char(value);
        EXPECT_EQ(IsValidNameText(text.data(), text.size()), !control) << value << " at " << at;
        EXPECT_EQ(IsValidCommentText(text.data(), text.size()), !control || layout) << value << " at " << at;
      }
    }
  }
}

TEST(LinkTargets, HoldOneTo4095BytesAndNoNul) {
  // A target is freer than a name: the byte 127, refused in names, stands here. The length is
  // always given, not found by a terminator.
  EXPECT_TRUE(IsValidLinkTarget("../a b/\\x\x7f", 10));
  EXPECT_TRUE(IsValidLinkTarget(std::string(4095, '/').data(), 4095));
  EXPECT_FALSE(IsValidLinkTarget("", 0));
  EXPECT_FALSE(IsValidLinkTarget(std::string(4096, 't').data(), 4096));
  // The length of 3 takes in the NUL and the byte after it; measured as a C string this would be
  // the valid target "a".
  EXPECT_FALSE(IsValidLinkTarget("a\0b", 3));
}

TEST(Chunks, CountAndSizesCoverTheEntryExactly) {
  EntryFixed f{};
  f.chunkSize = 1 << 16;
  struct Expected { uint64_t size, count; uint32_t last; };
  // A size that is an exact multiple gets no empty chunk at the end: 65536 makes one full chunk,
  // 65537 makes two, the last of 1 byte. The largest, 2^40 + 5, makes 2^24 full chunks and one of
  // 5 bytes, and its size would lose its high bits in 32-bit arithmetic.
  for (const Expected& e : {Expected{1, 1, 1}, Expected{65536, 1, 65536}, Expected{65537, 2, 1},
                            Expected{3 * 65536, 3, 65536}, Expected{(uint64_t(1) << 40) + 5, (uint64_t(1) << 24) + 1, 5}}) {
    f.size = e.size;
    EXPECT_EQ(ChunkCount(f), e.count) << e.size;
    EXPECT_EQ(ChunkDecodedSize(f, 0), std::min<uint64_t>(e.size, 65536)) << e.size;
    EXPECT_EQ(ChunkDecodedSize(f, e.count - 1), e.last) << e.size;
  }
}

// The length must be at least 1 and at most the chunk size plus 2^17, the same allowance as a
// block's frames have: for chunks of 65536, 196608 stands and 196609 doesn't.
TEST(Chunks, StoredLengthIsFramedLittleEndianAndBounded) {
  std::string framed;
  AppendChunkLength(0x01020304, &framed);
  EXPECT_EQ(framed, std::string("\x04\x03\x02\x01", 4));
  EXPECT_FALSE(ChunkStoredLengthValid(0, 1 << 16));
  EXPECT_TRUE(ChunkStoredLengthValid(1, 1 << 16));
  EXPECT_TRUE(ChunkStoredLengthValid((1 << 16) + (1 << 17), 1 << 16));
  EXPECT_FALSE(ChunkStoredLengthValid((1 << 16) + (1 << 17) + 1, 1 << 16));
}

// The minor version follows from the flags: 0 without any, 1 with the blocks flag, so an archive
// that uses none of the additions keeps the older number.
TEST(ArchiveFlags, SetFlagsMakeMinorVersionOneAndOnlyKnownRequiredFlagsOpen) {
  std::string plain;
  AppendArchiveHeader("c", &plain);
  ArchiveHeaderFixed fixed{};
  DecodeArchiveHeaderFixed(Bytes(plain), &fixed);
  EXPECT_EQ(fixed.minorVersion, 0);
  EXPECT_EQ(fixed.flags, 0u);
  std::string blocks;
  AppendArchiveHeader("c", &blocks, kArchiveFlagBlocks);
  DecodeArchiveHeaderFixed(Bytes(blocks), &fixed);
  EXPECT_EQ(fixed.minorVersion, 1);
  EXPECT_EQ(fixed.flags, kArchiveFlagBlocks);
  EXPECT_EQ(CheckArchiveHeader(Bytes(blocks), fixed), ResultSuccess);
  std::string unknown;
  // Bit 5 is a flag the check doesn't know. The header is otherwise well formed, so the answer is
  // an unknown format and not bad data.
  AppendArchiveHeader("c", &unknown, kArchiveFlagBlocks | (1u << 5));
  DecodeArchiveHeaderFixed(Bytes(unknown), &fixed);
  EXPECT_EQ(CheckArchiveHeader(Bytes(unknown), fixed), ResultUnknownFormat);
}

}  // namespace
}  // namespace vesk::test
