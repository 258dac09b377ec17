// entry_info_test.cc - VESKReadEntryInfo and VESKGetEntryAttribute: every
// field of archives of each format, what an archive does not hold told as
// absent, attributes into buffers of any size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "abi_walker.h"
#include "archive_builder.h"
#include "devesk.h"
#include "scratch.h"

namespace vesk::test {
namespace {

Entry Noted(std::string name, std::vector<ExtendedAttribute> attributes) {
  Entry entry = File(std::move(name), "data");
  EntryMetadata metadata;
  metadata.attributes = std::move(attributes);
  entry.metadata = MetadataArea(metadata);
  return entry;
}

// Fields an archive does not hold are expected as 0 or empty, so present is what tells a stored 0
// from none.
struct Expected {
  std::string name;
  uint32_t kind;
  uint32_t mode;
  uint32_t present;
  uint64_t size;
  uint32_t userId, groupId;
  std::string userName, groupName;
  uint32_t major, minor;
  // In the order the library gives them, sorted by name, whatever order the entry was built with.
  std::vector<ExtendedAttribute> attributes;
  // A symbolic link's target, or the first name of a hard link, which PresentHardLink marks.
  std::string linkTarget;
};

class EntryInfo : public ::testing::Test {
 protected:
  // `entries` as an archive; its path.
  std::string Write(const std::vector<Entry>& entries, const char* name = "a.vsk") {
    const std::string path = dir / name;
    WriteVolumes(path, Stream("", entries));
    return path;
  }

  ScratchDirectory dir;
};

// The attributes are asked of the handle, not the record, so call this while the handle is still
// at the entry that info describes. A failed ASSERT leaves this function only, and the calling
// test goes on.
void ExpectInfo(ArchiveHandle handle, const EntryInfoRecord& info, const Expected& e, int64_t seconds,
                uint32_t nanoseconds) {
  SCOPED_TRACE(e.name);
  EXPECT_STREQ(info.FileName, e.name.c_str());
  EXPECT_EQ(info.Kind, e.kind);
  EXPECT_EQ(info.Mode, e.mode);
  EXPECT_EQ(info.Present, e.present);
  EXPECT_EQ(info.Size, e.size);
  EXPECT_EQ(info.MTimeSeconds, seconds);
  EXPECT_EQ(info.MTimeNanoseconds, nanoseconds);
  EXPECT_EQ(info.UserId, e.userId);
  EXPECT_EQ(info.GroupId, e.groupId);
  EXPECT_STREQ(info.UserName, e.userName.c_str());
  EXPECT_STREQ(info.GroupName, e.groupName.c_str());
  EXPECT_EQ(info.DeviceMajor, e.major);
  EXPECT_EQ(info.DeviceMinor, e.minor);
  EXPECT_STREQ(info.LinkTarget, e.linkTarget.c_str());
  ASSERT_EQ(info.AttributeCount, e.attributes.size());
  for (size_t i = 0; i < e.attributes.size(); ++i) {
    // An attribute's name length is stored in one byte, so 255 bytes and a NUL are enough. The 64
    // for the value suit only these tests' short values.
    char name[256];
    unsigned char value[64];
    // A size the call leaves unwritten stays -1 and fails the comparisons below.
    int32_t nameSize = -1;
    int32_t valueSize = -1;
    ASSERT_EQ(VESKGetEntryAttribute(handle, int32_t(i), name, sizeof name, value, sizeof value, &nameSize, &valueSize),
              ResultSuccess);
    EXPECT_EQ(std::string(name), e.attributes[i].name);
    ASSERT_EQ(size_t(nameSize), e.attributes[i].name.size());
    ASSERT_EQ(size_t(valueSize), e.attributes[i].value.size());
    // Built from the size, not as a C string, because "binary\0value" has a NUL among its 12
    // bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), size_t(valueSize)), e.attributes[i].value);
  }
  // One past the last index. A valid index with null buffers gives ResultSmallBuffer, so this
  // result comes from the index.
  EXPECT_EQ(VESKGetEntryAttribute(handle, int32_t(e.attributes.size()), nullptr, 0, nullptr, 0, nullptr, nullptr),
            ResultBadCall);
}

// A table of archives, 1.0 to 1.2, each walked with the new call and with
// the entry then tested: every field as stored, and nothing that the
// archive does not hold pretending to be 0.
TEST_F(EntryInfo, EachFieldOfEachFormatAsStoredAndAbsentWhereNotHeld) {
  EntryMetadata owned;
  owned.hasOwner = true;
  owned.userId = 1234;
  owned.groupId = 5678;
  owned.userName = "someone";
  owned.groupName = "staff";
  // Given as b, a, empty, and expected back as a, b, empty. An attribute with a value of 0 bytes
  // still counts.
  owned.attributes = {{"user.b", std::string("binary\0value", 12)}, {"user.a", "first"}, {"user.empty", ""}};
  Entry setuid = File("bin/tool", "program bytes");
  setuid.permissions = 04755;
  setuid.metadata = MetadataArea(owned);
  // Ids of 0 that are stored: PresentOwnerIds must be set here, while entries without an owner
  // show the same zeros with the bit clear.
  EntryMetadata idsOnly;
  idsOnly.hasOwner = true;
  idsOnly.userId = 0;
  idsOnly.groupId = 0;
  Entry sticky = Directory("tmp");
  sticky.permissions = 01777;
  sticky.metadata = MetadataArea(idsOnly);
  Entry fifo = File("pipe", "");
  fifo.kind = KindFifo;
  fifo.permissions = 02644;
  EntryMetadata device;
  device.hasDevice = true;
  device.deviceMajor = 8;
  device.deviceMinor = 17;
  Entry block = File("sdb1", "");
  block.kind = KindBlockDevice;
  block.metadata = MetadataArea(device);
  // The block device's area is already made, so device can be reused. These are the highest 12-bit
  // and 20-bit numbers.
  device.deviceMajor = 4095;
  device.deviceMinor = 1048575;
  Entry character = File("tty", "");
  character.kind = KindCharacterDevice;
  character.metadata = MetadataArea(device);
  Entry holes = File("holes", "5678", MethodZstd);  // 4 bytes, then those
  // A hole over bytes 0 to 3, then the 4 stored bytes at offset 4, as the extent {4, 4} says. The
  // record must give the full 8.
  holes.declaredSize = 8;
  EntryMetadata extents;
  extents.sparse = true;
  extents.extents = {{4, 4}};
  holes.metadata = MetadataArea(extents);
  EntryMetadata laterName;
  // The entry is still listed as a file of 13 bytes; PresentHardLink and the name in LinkTarget
  // set it apart.
  laterName.hardLinkTarget = "bin/tool";
  Entry hardLink = Shared("bin/again", "program bytes", 0);
  hardLink.metadata = MetadataArea(laterName);

  // Expected records follow the archive's order, with a block's members as entries of their own:
  // the set-uid file, stored alone and in a block, must read the same both times. A link's size is
  // the length of its target, uncompressed: 19 and 11 bytes for the two in 1.1.
  const struct {
    const char* what;
    std::vector<Entry> entries;
    std::vector<Expected> expected;
  } kArchives[] = {
      {"1.0",
       {File("a.txt", "some text"), Directory("d")},
       {{"a.txt", EntryKindFile, 0640, 0, 9, 0, 0, "", "", 0, 0, {}, ""},
        {"d", EntryKindDirectory, 0750, 0, 0, 0, 0, "", "", 0, 0, {}, ""}}},
      {"1.1",
       {Link("sym", "../target/of a link"), Link("zsym", "zstd target", MethodZstd),
        Block({File("m", "member")})},
       {{"sym", EntryKindLink, 0777, 0, 19, 0, 0, "", "", 0, 0, {}, "../target/of a link"},
        {"zsym", EntryKindLink, 0777, 0, 11, 0, 0, "", "", 0, 0, {}, "zstd target"},
        {"m", EntryKindFile, 0640, 0, 6, 0, 0, "", "", 0, 0, {}, ""}}},
      {"1.2",
       {setuid, sticky, fifo, block, character, Link("l", "bin/tool"), Block({setuid}), holes, hardLink},
       {{"bin/tool", EntryKindFile, 04755, PresentOwnerIds | PresentUserName | PresentGroupName, 13, 1234, 5678,
         "someone", "staff", 0, 0, {{"user.a", "first"}, {"user.b", std::string("binary\0value", 12)}, {"user.empty", ""}},
         ""},
        {"tmp", EntryKindDirectory, 01777, PresentOwnerIds, 0, 0, 0, "", "", 0, 0, {}, ""},
        {"pipe", EntryKindFifo, 02644, 0, 0, 0, 0, "", "", 0, 0, {}, ""},
        {"sdb1", EntryKindBlockDevice, 0640, PresentDevice, 0, 0, 0, "", "", 8, 17, {}, ""},
        {"tty", EntryKindCharacterDevice, 0640, PresentDevice, 0, 0, 0, "", "", 4095, 1048575, {}, ""},
        {"l", EntryKindLink, 0777, 0, 8, 0, 0, "", "", 0, 0, {}, "bin/tool"},
        {"bin/tool", EntryKindFile, 04755, PresentOwnerIds | PresentUserName | PresentGroupName, 13, 1234, 5678,
         "someone", "staff", 0, 0, {{"user.a", "first"}, {"user.b", std::string("binary\0value", 12)}, {"user.empty", ""}},
         ""},
        {"holes", EntryKindFile, 0640, PresentSparse, 8, 0, 0, "", "", 0, 0, {}, ""},
        {"bin/again", EntryKindFile, 0640, PresentHardLink, 13, 0, 0, "", "", 0, 0, {}, "bin/tool"}}},
  };
  for (const auto& archive : kArchives) {
    SCOPED_TRACE(archive.what);
    // Declared inside the loop, so it goes out of scope before the next archive is written to the
    // same path.
    const Opened opened(Write(archive.entries));
    ArchiveHandle handle = opened.handle();
    ASSERT_NE(handle, nullptr);
    for (const Expected& expected : archive.expected) {
      EntryInfoRecord info;
      // A field the library fails to set then shows as 0x5A bytes and does not pass for a 0.
      std::memset(&info, 0x5a, sizeof info);
      ASSERT_EQ(VESKReadEntryInfo(handle, &info), ResultSuccess) << expected.name;
      ExpectInfo(handle, info, expected, 1600000000, 123456789);
      // The link's target, read for the record, is what its test gives.
      EXPECT_EQ(VESKProcessFile(handle, OperationTest, nullptr, nullptr), ResultSuccess) << expected.name;
    }
    // A read past the last expected entry, which also shows that the archive lists no more than
    // those.
    EntryInfoRecord info{};
    EXPECT_EQ(VESKReadEntryInfo(handle, &info), ResultEndOfArchive);
  }
}

// The link's target read for the record is the one extracted, and
// VESKReadHeader in between forgets the last entry's attributes.
TEST_F(EntryInfo, ALinkReadForItsRecordExtractsAndTheOldCallMixesIn) {
  const Entry file = Noted("f", {{"user.note", "v"}});
  const Opened opened(Write({file, Link("sym", "f"), File("g", "more")}));
  ArchiveHandle handle = opened.handle();
  ASSERT_NE(handle, nullptr);
  EntryInfoRecord info{};
  ASSERT_EQ(VESKReadEntryInfo(handle, &info), ResultSuccess);
  EXPECT_EQ(info.AttributeCount, 1u);
  ASSERT_EQ(VESKProcessFile(handle, OperationSkip, nullptr, nullptr), ResultSuccess);
  ASSERT_EQ(VESKReadEntryInfo(handle, &info), ResultSuccess);
  EXPECT_STREQ(info.LinkTarget, "f");
  const std::string out = dir / "out";
  ASSERT_EQ(VESKProcessFile(handle, OperationExtract, out.c_str(), nullptr), ResultSuccess);
  char target[16] = {};
  // f was skipped, so the link points at nothing under out, but readlink does not follow it. It
  // adds no NUL either: the zeroed buffer and the byte held back provide one.
  ASSERT_EQ(readlink((out + "/sym").c_str(), target, sizeof target - 1), 1);
  EXPECT_STREQ(target, "f");
  EntryHeaderRecord header{};
  ASSERT_EQ(VESKReadHeader(handle, &header), ResultSuccess);
  EXPECT_STREQ(header.FileName, "g");
  EXPECT_EQ(VESKGetEntryAttribute(handle, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), ResultBadCall);
}

// Buffers too small or null: the sizes are told whatever fits, what fits
// is copied, and nothing is written past a buffer.
TEST_F(EntryInfo, SmallBuffersTellTheSizesNeededAndCopyOnlyWhatFits) {
  const Entry file = Noted("f", {{"user.name", "twelve bytes"}});
  const Opened opened(Write({file}));
  ArchiveHandle handle = opened.handle();
  ASSERT_NE(handle, nullptr);
  EntryInfoRecord info{};
  ASSERT_EQ(VESKReadEntryInfo(handle, &info), ResultSuccess);
  // The name needs 9 bytes and a NUL, the value 12 and no NUL, so 10 and 12 just fit and one less
  // of either does not. One part is copied even when the other is too long.
  const struct {
    int32_t nameCapacity, valueCapacity;
    int32_t result;
    bool nameCopied, valueCopied;
  } kCases[] = {
      {10, 12, ResultSuccess, true, true},     {9, 12, ResultSmallBuffer, false, true},
      {10, 11, ResultSmallBuffer, true, false}, {0, 0, ResultSmallBuffer, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.nameCapacity << " " << c.valueCapacity);
    // Longer than the capacities passed, so a write past them would land on the marks and be seen.
    std::string name(32, '#');
    std::string value(32, '#');
    int32_t nameSize = 0;
    int32_t valueSize = 0;
    EXPECT_EQ(VESKGetEntryAttribute(handle, 0, &name[0], c.nameCapacity, reinterpret_cast<unsigned char*>(&value[0]),
                                    c.valueCapacity, &nameSize, &valueSize),
              c.result);
    EXPECT_EQ(nameSize, 9);
    EXPECT_EQ(valueSize, 12);
    // A copied name takes 10 bytes with its NUL and leaves 22 marks; one that does not fit is left
    // out whole, not cut.
    EXPECT_EQ(name, c.nameCopied ? std::string("user.name\0", 10) + std::string(22, '#') : std::string(32, '#'));
    EXPECT_EQ(value, c.valueCopied ? "twelve bytes" + std::string(20, '#') : std::string(32, '#'));
  }
  // The sizes may be null as well as the buffers. A negative capacity is a bad call and not merely
  // a small buffer.
  EXPECT_EQ(VESKGetEntryAttribute(handle, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), ResultSmallBuffer);
  EXPECT_EQ(VESKGetEntryAttribute(handle, 0, nullptr, -1, nullptr, 0, nullptr, nullptr), ResultBadCall);
  EXPECT_EQ(VESKGetEntryAttribute(handle, -1, nullptr, 0, nullptr, 0, nullptr, nullptr), ResultBadCall);
  EXPECT_EQ(VESKReadEntryInfo(nullptr, &info), ResultBadCall);
  EXPECT_EQ(VESKReadEntryInfo(handle, nullptr), ResultBadCall);
}

// A broken area, or a link target that is damaged, ends the walk where
// the record is read; an unknown required item lists, and refuses the
// entry's test.
TEST_F(EntryInfo, ADamagedAreaOrTargetEndsTheWalkAnUnknownItemRefusesTheTest) {
  Entry unsound = File("unsound", "data");
  // Type 1, a length of 1 with its low byte first, and one byte of value. The explicit 4 keeps the
  // NUL from ending the string early.
  unsound.metadata = std::string("\x01\x01\x00?", 4);
  Entry badTarget = Link("sym", "target");
  // Does not match the target. The record includes the target, so the damage is met when the
  // record is read, before the entry's test.
  badTarget.dataChecksum = 1;
  Entry unknown = File("unknown", "data");
  // Type 127 is unknown but well formed, so the record can be read and only the test is refused.
  unknown.metadata = std::string("\x7f\x01\x00?", 4);
  const struct {
    Entry entry;
    int32_t read, test;
  } kCases[] = {
      {unsound, ResultBadData, 0}, {badTarget, ResultBadData, 0}, {unknown, ResultSuccess, ResultUnknownFormat}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry.name);
    // A sound entry follows, so the second read below would find one if the walk went on.
    const Opened opened(Write({c.entry, File("after", "x")}));
    ArchiveHandle handle = opened.handle();
    ASSERT_NE(handle, nullptr);
    EntryInfoRecord info{};
    ASSERT_EQ(VESKReadEntryInfo(handle, &info), c.read);
    if (c.read == ResultSuccess) {
      EXPECT_STREQ(info.FileName, "unknown");
      EXPECT_EQ(VESKProcessFile(handle, OperationTest, nullptr, nullptr), c.test);
    } else {
      // A failed read leaves no entry to process, and reading again repeats the error instead of
      // going on to the next entry.
      EXPECT_EQ(VESKProcessFile(handle, OperationTest, nullptr, nullptr), ResultBadCall);
      EXPECT_EQ(VESKReadEntryInfo(handle, &info), c.read);
    }
  }
}

}  // namespace
}  // namespace vesk::test
