// metadata_test.cc - the metadata area of common/metadata: its items'
// bounds, order and kinds, and what an entry header with one may hold.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "case_names.h"
#include "devesk.h"
#include "format.h"
#include "metadata.h"

namespace vesk::test {
namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// An item is one byte of type, a 16-bit length that counts the value only, and the value. Nothing
// is checked, so the cases can build items that the format refuses.
std::string Item(uint8_t type, const std::string& value) {
  std::string item(3, '\0');
  item[0] = char(type);
  Store16(reinterpret_cast<uint8_t*>(&item[1]), uint16_t(value.size()));
  return item + value;
}

// The item's value is one byte with the name's length, the name, then the attribute's value, which
// is whatever the item has left. "user.a" with "v" takes 1 + 6 + 1 bytes, 11 with the item's
// header.
std::string Attribute(const std::string& name, const std::string& value) {
  return Item(ItemAttribute, char(name.size()) + name + value);
}

// 3 bytes of header and the 8 that owner ids must have. Cut to 10 bytes, as one case does, the
// item announces 8 bytes and holds 7.
const std::string kIds = Item(ItemOwnerIds, std::string(8, '\1'));

// A sparse map of (offset, length) extents.
std::string Map(const std::vector<std::pair<uint64_t, uint64_t>>& extents) {
  // An empty list gives an item of length 0, which is still a map: that of a file with no extents.
  std::string value(extents.size() * kSparseExtentSize, '\0');
  for (size_t i = 0; i < extents.size(); ++i) {
    Store64(reinterpret_cast<uint8_t*>(&value[i * kSparseExtentSize]), extents[i].first);
    Store64(reinterpret_cast<uint8_t*>(&value[i * kSparseExtentSize + 8]), extents[i].second);
  }
  return Item(ItemSparseMap, value);
}

// The verdict depends on the kind as well as the bytes: device numbers are Known on a device and
// Unsound on a file, a sparse map Known on a file and Unsound on a directory.
struct AreaCase {
  std::string what;
  std::string area;
  uint8_t kind;
  MetadataCheck check;
};

class MetadataAreas : public ::testing::TestWithParam<AreaCase> {};

TEST_P(MetadataAreas, AreSoundOnlyWithinTheirBoundsAndOrder) {
  const AreaCase& c = GetParam();
  EXPECT_EQ(CheckMetadata(Bytes(c.area), c.area.size(), c.kind), c.check);
}

// Items keep one order and do not repeat, except attributes, whose names must rise byte by byte,
// so "user.a" comes before "user.ab". Extents must leave a gap: {0, 10} and {10, 10} only touch
// and are refused. An extent at 1 of length 2^64 - 1 wraps round to an end of 0, so comparing ends
// alone would not catch it. Types 8 and 200 are both unknown, but 8 is a required one and 200 may
// be passed over.
INSTANTIATE_TEST_SUITE_P(
    Metadata, MetadataAreas,
    ::testing::Values(
        AreaCase{"empty", "", KindFile, MetadataCheck::Known},
        AreaCase{"every known item once", kIds + Item(ItemUserName, "root") + Item(ItemGroupName, "wheel") +
                 Attribute("security.capability", std::string(20, '\0')) + Attribute("user.a", ""),
                 KindFile, MetadataCheck::Known},
        AreaCase{"a device's numbers", Item(ItemDevice, std::string(8, '\7')), KindCharacterDevice, MetadataCheck::Known},
        AreaCase{"a device without numbers", kIds, KindBlockDevice, MetadataCheck::Unsound},
        AreaCase{"device numbers on a file", Item(ItemDevice, std::string(8, '\7')), KindFile, MetadataCheck::Unsound},
        AreaCase{"owner ids of 7 bytes", Item(ItemOwnerIds, std::string(7, '\1')), KindFile, MetadataCheck::Unsound},
        AreaCase{"an empty user name", Item(ItemUserName, ""), KindFile, MetadataCheck::Unsound},
        AreaCase{"a user name of 255 bytes", Item(ItemUserName, std::string(255, 'u')), KindFile, MetadataCheck::Known},
        AreaCase{"a user name of 256 bytes", Item(ItemUserName, std::string(256, 'u')), KindFile, MetadataCheck::Unsound},
        AreaCase{"a group name with a control byte", Item(ItemGroupName, "a\nb"), KindFile, MetadataCheck::Unsound},
        AreaCase{"an attribute with an empty name", Attribute("", "v"), KindFile, MetadataCheck::Unsound},
        AreaCase{"an attribute name past its item", Item(ItemAttribute, "\5abc"), KindFile, MetadataCheck::Unsound},
        AreaCase{"an attribute name with a NUL", Attribute(std::string("a\0b", 3), "v"), KindFile, MetadataCheck::Unsound},
        AreaCase{"attributes out of order", Attribute("user.b", "") + Attribute("user.a", ""), KindFile,
                 MetadataCheck::Unsound},
        AreaCase{"an attribute twice", Attribute("user.a", "") + Attribute("user.a", "x"), KindFile,
                 MetadataCheck::Unsound},
        AreaCase{"a name before a shorter one it starts with", Attribute("user.ab", "") + Attribute("user.a", ""),
                 KindFile, MetadataCheck::Unsound},
        AreaCase{"items out of order", Item(ItemUserName, "u") + kIds, KindFile, MetadataCheck::Unsound},
        AreaCase{"an item twice", kIds + kIds, KindFile, MetadataCheck::Unsound},
        AreaCase{"type 0", Item(0, ""), KindFile, MetadataCheck::Unsound},
        AreaCase{"an item header cut by the area's end", kIds + "\2\1", KindFile, MetadataCheck::Unsound},
        AreaCase{"a value past the area's end", kIds.substr(0, 10), KindFile, MetadataCheck::Unsound},
        AreaCase{"an unknown required item", kIds + Item(8, "?"), KindFile, MetadataCheck::UnknownRequired},
        AreaCase{"a hard link's first name", kIds + Attribute("user.a", "") + Item(ItemHardLink, "dir/first"), KindFile,
                 MetadataCheck::Known},
        AreaCase{"a first name of 259 bytes", Item(ItemHardLink, std::string(259, 'f')), KindFile, MetadataCheck::Known},
        AreaCase{"a first name of 260 bytes", Item(ItemHardLink, std::string(260, 'f')), KindFile,
                 MetadataCheck::Unsound},
        AreaCase{"an empty first name", Item(ItemHardLink, ""), KindFile, MetadataCheck::Unsound},
        AreaCase{"a first name with a control byte", Item(ItemHardLink, "a\x7f"), KindFile, MetadataCheck::Unsound},
        AreaCase{"a first name on a directory", Item(ItemHardLink, "first"), KindDirectory, MetadataCheck::Unsound},
        AreaCase{"a first name on a link", Item(ItemHardLink, "first"), KindLink, MetadataCheck::Unsound},
        AreaCase{"a first name after a sparse map", Map({{0, 1}}) + Item(ItemHardLink, "first"), KindFile,
                 MetadataCheck::Unsound},
        AreaCase{"a first name's mark", kIds + Map({{0, 1}}) + Item(ItemNamedLater, ""), KindFile, MetadataCheck::Known},
        AreaCase{"a first name's mark with a value", Item(ItemNamedLater, "?"), KindFile, MetadataCheck::Unsound},
        AreaCase{"a first name's mark on a directory", Item(ItemNamedLater, ""), KindDirectory, MetadataCheck::Unsound},
        AreaCase{"a sparse map", kIds + Map({{0, 1}, {4096, 10}, {1u << 30, 5}}), KindFile, MetadataCheck::Known},
        AreaCase{"an all-hole map", Map({}), KindFile, MetadataCheck::Known},
        AreaCase{"a sparse map after an attribute", Attribute("user.a", "") + Map({{0, 1}}), KindFile,
                 MetadataCheck::Known},
        AreaCase{"a sparse map on a directory", Map({{0, 1}}), KindDirectory, MetadataCheck::Unsound},
        AreaCase{"a sparse map on a link", Map({{0, 1}}), KindLink, MetadataCheck::Unsound},
        AreaCase{"a sparse map of 15 bytes", Item(ItemSparseMap, std::string(8, '\0') + std::string(7, '\1')),
                 KindFile, MetadataCheck::Unsound},
        AreaCase{"an empty extent", Map({{0, 1}, {10, 0}}), KindFile, MetadataCheck::Unsound},
        AreaCase{"extents that overlap", Map({{0, 10}, {5, 10}}), KindFile, MetadataCheck::Unsound},
        AreaCase{"extents that touch", Map({{0, 10}, {10, 10}}), KindFile, MetadataCheck::Unsound},
        AreaCase{"extents out of order", Map({{100, 10}, {0, 10}}), KindFile, MetadataCheck::Unsound},
        AreaCase{"an extent ending at 2^63", Map({{kMaxSize - 1, 1}}), KindFile, MetadataCheck::Unsound},
        AreaCase{"an extent whose end wraps", Map({{1, ~uint64_t(0)}}), KindFile, MetadataCheck::Unsound},
        AreaCase{"an unknown optional item", kIds + Item(200, "?"), KindFile, MetadataCheck::Known},
        AreaCase{"unknown items out of order", Item(201, "") + Item(200, ""), KindFile, MetadataCheck::Unsound}),
    CaseName<AreaCase>);

// A plain TEST does not use the fixture above. Its suite is MetadataAreas, the table's is
// Metadata/MetadataAreas, so the two can share the name without a clash.
TEST(MetadataAreas, EncodeAndDecodeEveryItemSortingTheAttributes) {
  EntryMetadata metadata;
  metadata.hasOwner = true;
  metadata.userId = 1000;
  // The highest 32-bit number is an id like others; hasOwner, not a reserved value, tells that ids
  // are there.
  metadata.groupId = 4294967295u;
  metadata.userName = "someone";
  metadata.groupName = "staff";
  metadata.hasDevice = true;
  // 259 needs more than 8 bits and 65536 more than 16; cut to those widths they would come back as
  // 3 and 0.
  metadata.deviceMajor = 259;
  metadata.deviceMinor = 65536;
  // Out of order on purpose. Names compare as unsigned bytes, so 0xE9 goes after 'z' (0x7A); as a
  // signed char it would be negative and go before it.
  metadata.attributes = {{"user.z", "last"}, {"security.capability", std::string(20, '\0')}, {"user.\xe9", "\xff"}};
  std::string area;
  ASSERT_TRUE(EncodeMetadata(metadata, &area));
  // A block device, since the area holds device numbers. Checking before decoding keeps an
  // encoder's failure from looking like a decoder's.
  ASSERT_EQ(CheckMetadata(Bytes(area), area.size(), KindBlockDevice), MetadataCheck::Known);
  EntryMetadata decoded;
  DecodeMetadata(Bytes(area), area.size(), &decoded);
  EXPECT_TRUE(decoded.hasOwner && decoded.hasDevice);
  EXPECT_EQ(decoded.userId, 1000u);
  EXPECT_EQ(decoded.groupId, 4294967295u);
  EXPECT_EQ(decoded.userName, "someone");
  EXPECT_EQ(decoded.groupName, "staff");
  EXPECT_EQ(decoded.deviceMajor, 259u);
  EXPECT_EQ(decoded.deviceMinor, 65536u);
  ASSERT_EQ(decoded.attributes.size(), 3u);
  EXPECT_EQ(decoded.attributes[0].name, "security.capability");
  EXPECT_EQ(decoded.attributes[1].name, "user.z");
  EXPECT_EQ(decoded.attributes[2].name, "user.\xe9");
  EXPECT_EQ(decoded.attributes[2].value, "\xff");
}

TEST(MetadataAreas, LongerThanTheBoundAreNotEncoded) {
  EntryMetadata metadata;
  // Each attribute fits alone, but with 10 bytes of header, name length and name apiece they take
  // 40,010 + 30,010 = 70,020 bytes, more than a 16-bit length can tell. Without the second, 40,010
  // remain.
  metadata.attributes = {{"user.a", std::string(40000, 'a')}, {"user.b", std::string(30000, 'b')}};
  std::string area = "kept";
  EXPECT_FALSE(EncodeMetadata(metadata, &area));
  EXPECT_EQ(area, "kept");
  metadata.attributes.pop_back();
  EXPECT_TRUE(EncodeMetadata(metadata, &area));
}

// After the attributes, which keep their order; at most as many extents
// as the area holds, the owner and attributes counted.
TEST(MetadataAreas, ASparseMapFollowsTheAttributesAndFitsTheArea) {
  EntryMetadata metadata;
  // This item takes 3 + 1 + 6 + 1 = 11 bytes, which fit beside a full map. The owner's ids added
  // later need 11 more, which do not.
  metadata.attributes = {{"user.a", "v"}};
  metadata.sparse = true;
  // Offsets step by 10 and lengths run 5, 6, 7, so at least 3 bytes stay free between extents;
  // touching ones would be unsound.
  for (uint64_t i = 0; i < kMaxSparseExtents; ++i) metadata.extents.push_back({i * 10, 5 + i % 3});
  std::string area;
  ASSERT_TRUE(EncodeMetadata(metadata, &area));
  ASSERT_EQ(CheckMetadata(Bytes(area), area.size(), KindFile), MetadataCheck::Known);
  EntryMetadata decoded;
  DecodeMetadata(Bytes(area), area.size(), &decoded);
  ASSERT_EQ(decoded.attributes.size(), 1u);
  EXPECT_TRUE(decoded.sparse);
  ASSERT_EQ(decoded.extents.size(), kMaxSparseExtents);
  EXPECT_EQ(decoded.extents.back().offset, (kMaxSparseExtents - 1) * 10);
  EXPECT_EQ(decoded.extents.back().length, 5 + (kMaxSparseExtents - 1) % 3);
  std::vector<SparseExtent> extents;
  // Reads the map straight from the area, so it has to step over the attribute stored before it.
  EXPECT_TRUE(DecodeSparseMap(Bytes(area), area.size(), &extents));
  EXPECT_EQ(extents.size(), kMaxSparseExtents);
  EXPECT_TRUE(HasSparseMap(Bytes(area), area.size()));
  // Past the area: with the owner's ids beside it, and alone with one more.
  metadata.hasOwner = true;
  std::string longer = "kept";
  EXPECT_FALSE(EncodeMetadata(metadata, &longer));
  EXPECT_EQ(longer, "kept");
  metadata.hasOwner = false;
  metadata.attributes.clear();
  // It starts past the end of the last extent, so only the count can be the reason for the
  // refusal.
  metadata.extents.push_back({kMaxSparseExtents * 10, 1});
  EXPECT_FALSE(EncodeMetadata(metadata, &longer));
}

// tweak changes a header that is otherwise valid. archiveFlags are not part of its bytes but say
// how to read them, so the same FIFO header passes with one flag and fails with another.
struct HeaderCase {
  std::string what;
  std::function<void(EntryFixed&)> tweak;
  std::string area;
  uint32_t archiveFlags;
  int32_t result;
};

class MetadataHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(MetadataHeaders, HoldAnAreaKindsAndBitsOnlyWithTheFlag) {
  EntryFixed f{};
  f.permissions = 0644;
  // The sizes are 0, so the entry needs the checksum of empty data. tweak runs after this and may
  // replace the defaults.
  f.dataChecksum = EmptyDataChecksum();
  GetParam().tweak(f);
  std::string header;
  AppendEntryHeader(f, "n", "comment", GetParam().area, &header);
  EntryFixed decoded{};
  DecodeEntryFixed(Bytes(header), GetParam().archiveFlags, &decoded);
  // Keeps the check below within the string. The sizes need not be equal: without the metadata
  // flag the area is not counted, and a header with kIds is 11 bytes longer than its decoded size.
  ASSERT_LE(EntryHeaderSize(decoded), header.size());
  EXPECT_EQ(CheckEntryHeader(Bytes(header), decoded, EntryPlace{GetParam().archiveFlags, false}), GetParam().result);
}

const std::string kDevice = Item(ItemDevice, std::string(8, '\1'));

// kIds + kIds passes here though CheckMetadata refuses it: the header check does not look into the
// items. The largest area is 3 + 1 + 6 + 65,525 = 65,535 bytes, all that 16 bits of length can
// tell, and the flag bit just above that length is refused. 07755 sets the three bits above 0777,
// which need the metadata flag; 010644 has a bit above 07777, refused even with it.
INSTANTIATE_TEST_SUITE_P(
    Metadata, MetadataHeaders,
    ::testing::Values(
        HeaderCase{"a file with an area", [](EntryFixed&) {}, kIds, kArchiveFlagMetadata, ResultSuccess},
        HeaderCase{"an area without the flag", [](EntryFixed&) {}, kIds, 0, ResultBadData},
        HeaderCase{"an unsound area, which only its use checks", [](EntryFixed&) {}, kIds + kIds,
                   kArchiveFlagMetadata, ResultSuccess},
        HeaderCase{"an area of 65,535 bytes", [](EntryFixed&) {}, Attribute("user.a", std::string(65525, 'v')),
                   kArchiveFlagMetadata, ResultSuccess},
        HeaderCase{"set-uid, set-gid and sticky", [](EntryFixed& f) { f.permissions = 07755; }, "",
                   kArchiveFlagMetadata, ResultSuccess},
        HeaderCase{"set-uid without the flag", [](EntryFixed& f) { f.permissions = 04755; }, "", 0, ResultBadData},
        HeaderCase{"a permission bit above 07777", [](EntryFixed& f) { f.permissions = 010644; }, "",
                   kArchiveFlagMetadata, ResultBadData},
        HeaderCase{"an entry flag above the length", [](EntryFixed& f) { f.flags = 1u << 16; }, "",
                   kArchiveFlagMetadata, ResultBadData},
        HeaderCase{"a FIFO", [](EntryFixed& f) { f.kind = KindFifo; }, "", kArchiveFlagMetadata, ResultSuccess},
        HeaderCase{"a FIFO without the flag", [](EntryFixed& f) { f.kind = KindFifo; }, "", kArchiveFlagLinks,
                   ResultBadData},
        HeaderCase{"a FIFO with a size", [](EntryFixed& f) { f.kind = KindFifo; f.size = f.storedSize = 1; }, "",
                   kArchiveFlagMetadata, ResultBadData},
        HeaderCase{"a character device", [](EntryFixed& f) { f.kind = KindCharacterDevice; }, kDevice,
                   kArchiveFlagMetadata, ResultSuccess},
        HeaderCase{"a block device compressed", [](EntryFixed& f) { f.kind = KindBlockDevice; f.method = MethodZstd; },
                   kDevice, kArchiveFlagMetadata, ResultBadData},
        HeaderCase{"kind 6", [](EntryFixed& f) { f.kind = 6; }, "", kArchiveFlagMetadata, ResultBadData}),
    CaseName<HeaderCase>);

// Without the flag the entry flags are no length: a 1.1 header is read as
// 56 + L + C + 8 bytes, whatever they hold.
TEST(MetadataHeaders, AnOlderArchiveReadsNoAreaWhateverTheFlagsHold) {
  EntryFixed f{};
  // These 16 bits are the area's length only under the metadata flag: the same bytes read as no
  // area first, then as one of 65,535 bytes.
  f.flags = 0xFFFF;
  std::string header;
  AppendEntryHeader(f, "n", "", "", &header);
  EntryFixed decoded{};
  DecodeEntryFixed(Bytes(header), kArchiveFlagLinks | kArchiveFlagBlocks, &decoded);
  EXPECT_EQ(decoded.metadataLength, 0);
  EXPECT_EQ(EntryHeaderSize(decoded), header.size());
  // No area follows in the string, so only the length is compared; a size worked out from it would
  // run past the end.
  DecodeEntryFixed(Bytes(header), kArchiveFlagMetadata, &decoded);
  EXPECT_EQ(decoded.metadataLength, 0xFFFF);
}

TEST(ArchiveFlags, TheMetadataFlagMakesMinorVersionTwo) {
  std::string header;
  AppendArchiveHeader("", &header, kArchiveFlagMetadata | kArchiveFlagLinks);
  // The minor version is the 16-bit number at offset 2. The links flag is set too and does not
  // lower it.
  EXPECT_EQ(Load16(Bytes(header) + 2), 2);
  ArchiveHeaderFixed fixed{};
  DecodeArchiveHeaderFixed(Bytes(header), &fixed);
  EXPECT_EQ(CheckArchiveHeader(Bytes(header), fixed), ResultSuccess);
}

}  // namespace
}  // namespace vesk::test
