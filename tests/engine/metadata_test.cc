// metadata_test.cc - entries of the metadata flag through the C ABI:
// FIFOs and devices listed as files of size 0, metadata areas passed over
// by listing and testing, and an item this reader does not know refusing
// the entry's use but not its listing.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "engine_fixture.h"
#include "fault_file_system.h"
#include "metadata.h"

namespace vesk::test {
namespace {

Entry Special(std::string name, EntryKind kind, uint32_t major = 0, uint32_t minor = 0) {
  Entry entry = File(std::move(name), "");
  entry.kind = kind;
  EntryMetadata metadata;
  metadata.hasDevice = IsDeviceKind(kind);
  metadata.deviceMajor = major;
  metadata.deviceMinor = minor;
  entry.metadata = MetadataArea(metadata);
  return entry;
}

Entry Owned(std::string name, std::string data) {
  Entry entry = File(std::move(name), std::move(data));
  EntryMetadata metadata;
  metadata.hasOwner = true;
  metadata.userId = 1234;
  metadata.groupId = 5678;
  metadata.userName = "someone";
  metadata.attributes = {{"user.note", "a value"}};
  entry.metadata = MetadataArea(metadata);
  entry.permissions = 04750;
  return entry;
}

using MetadataEntries = WalkedArchive;

TEST_F(MetadataEntries, ListAndTestAsTheFilesTheyWereWithTheirSizes) {
  const std::vector<Entry> entries = {Owned("owned", "data of a file"), Special("fifo", KindFifo),
                                      Special("tty", KindCharacterDevice, 5, 0),
                                      Block({Owned("m1", "member data"), Special("m2", KindBlockDevice, 8, 1)})};
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"owned", "data of a file"}, {"fifo", ""}, {"tty", ""}, {"m1", "member data"}, {"m2", ""}};
  for (const int32_t operation : {OperationSkip, OperationTest}) {
    int32_t end = 0;
    const std::vector<WalkedEntry> walked = Walked(entries, operation, &end);
    EXPECT_EQ(end, ResultEndOfArchive);
    ASSERT_EQ(walked.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(walked[i].name, expected[i].first);
      EXPECT_EQ(walked[i].size, expected[i].second.size()) << expected[i].first;
      EXPECT_EQ(walked[i].result, ResultSuccess) << expected[i].first;
      EXPECT_EQ(walked[i].data, operation == OperationTest ? expected[i].second : "") << expected[i].first;
    }
  }
}

// Made under a temporary name and renamed over what stands there; a
// device only by the superuser, anyone else's a create error.
TEST_F(MetadataEntries, FifosAndDevicesAreMadeWithTheirNumbersAndBits) {
  Entry fifo = Special("fifo", KindFifo);
  fifo.permissions = 0640;
  const std::vector<Entry> entries = {fifo, Special("null", KindCharacterDevice, 1, 3)};
  WriteFile(out + "/fifo", "a file stood here");
  int32_t end = 0;
  const std::vector<WalkedEntry> walked = Walked(entries, OperationExtract, &end);
  ASSERT_EQ(walked.size(), 2u);
  EXPECT_EQ(walked[0].result, ResultSuccess);
  struct stat status {};
  ASSERT_EQ(lstat((out + "/fifo").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(status.st_mtime, fifo.mtimeSeconds);
  if (geteuid() != 0) {
    EXPECT_EQ(walked[1].result, ResultCreateError);
    return;
  }
  EXPECT_EQ(walked[1].result, ResultSuccess);
  ASSERT_EQ(lstat((out + "/null").c_str(), &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
  EXPECT_EQ(major(status.st_rdev), 1u);
  EXPECT_EQ(minor(status.st_rdev), 3u);
}

// A later item type that this reader does not know may change what the
// data is: the entry lists, and testing or extracting it is unknown
// format; an unsound area is a broken header there.  An unknown optional
// item is passed over.
TEST_F(MetadataEntries, AnUnknownRequiredItemOrUnsoundAreaRefusesTheEntrysUseNotItsListing) {
  Entry unknown = File("unknown", "data");
  unknown.metadata = std::string("\x08\x01\x00?", 4);
  Entry unsound = File("unsound", "data");
  unsound.metadata = std::string("\x01\x01\x00?", 4);
  Entry optional = File("optional", "data");
  optional.metadata = std::string("\xc8\x01\x00?", 4);
  int32_t end = 0;
  std::vector<WalkedEntry> walked = Walked({unknown, unsound, optional}, OperationSkip, &end);
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_EQ(end, ResultEndOfArchive);
  for (const int32_t operation : {OperationTest, OperationExtract}) {
    walked = Walked({unknown}, operation, &end);
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_EQ(walked[0].result, ResultUnknownFormat);
    walked = Walked({unsound}, operation, &end);
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_EQ(walked[0].result, ResultBadData);
  }
  EXPECT_TRUE(std::filesystem::is_empty(out));
  walked = Walked({optional}, OperationTest, &end);
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0].result, ResultSuccess);
  EXPECT_EQ(walked[0].data, "data");
}

// A sparse map is checked against its entry before its data is laid out:
// a map past the size or on a stored entry lies, whatever the data.
TEST_F(MetadataEntries, ASparseMapThatDoesNotFitItsEntryIsABrokenHeader) {
  const std::string map = std::string("\x07\x10\x00", 3) + std::string("\x04\0\0\0\0\0\0\0", 8) +
                          std::string("\x04\0\0\0\0\0\0\0", 8);  // 4 bytes at 4
  struct Case {
    const char* what;
    std::string data;
    EntryMethod method;
    int32_t result;
  };
  const Case cases[] = {{"ends past the size", "1234567", MethodZstd, ResultBadData},
                        {"stored", "12345678", MethodStored, ResultBadData}};
  for (const Case& c : cases) {
    Entry sparse = File("sparse", c.data, c.method);
    sparse.metadata = map;
    int32_t end = 0;
    for (const int32_t operation : {OperationTest, OperationExtract}) {
      const std::vector<WalkedEntry> walked = Walked({sparse}, operation, &end);
      ASSERT_EQ(walked.size(), 1u) << c.what;
      EXPECT_EQ(walked[0].result, c.result) << c.what;
    }
    EXPECT_TRUE(std::filesystem::is_empty(out)) << c.what;
  }
}

// What the file system refuses of an entry's metadata: an owner leaves the
// file the extractor's and drops its set-id bit, an attribute the process
// may not set is left out; a full disk fails the entry, leaving nothing.
TEST_F(MetadataEntries, RefusedOwnersAndAttributesAreLeftOutAFullDiskFailsTheEntry) {
  const std::vector<Entry> entries = {Owned("owned", "data of a file"), Block({Owned("member", "member data")})};
  WriteVolumes(archive, Stream("", entries));
  const bool root = geteuid() == 0;
  const struct {
    const char* what;
    Call call;
    int error;
    int32_t result;
    bool owner;      // given its stored owner (as root)
    bool attribute;  // user.note set
  } kCases[] = {
      {"nothing refused", Call::Read, 0, ResultSuccess, root, true},
      {"the owner refused", Call::SetOwner, EPERM, ResultSuccess, false, true},
      {"an attribute refused", Call::SetAttribute, EPERM, ResultSuccess, root, false},
      {"no attributes kept there", Call::SetAttribute, ENOTSUP, ResultSuccess, root, false},
      {"a full disk", Call::SetAttribute, ENOSPC, ResultCloseError, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const ScratchDirectory destination;
    FaultFileSystem fileSystem;
    if (c.error != 0) fileSystem.Fail(c.call, c.error);
    SeamArchive opened(fileSystem, archive, OpenForExtract);
    ASSERT_EQ(opened.record.OpenResult, ResultSuccess);
    EntryHeaderRecord header{};
    for (const char* name : {"owned", "member"}) {
      ASSERT_EQ(opened.archive->ReadHeader(header), ResultSuccess);
      EXPECT_EQ(opened.archive->ProcessFile(OperationExtract, destination.path().c_str(), nullptr), c.result) << name;
      const std::string path = destination / name;
      struct stat status {};
      if (c.result != ResultSuccess) {
        EXPECT_NE(lstat(path.c_str(), &status), 0) << name;
        continue;
      }
      ASSERT_EQ(lstat(path.c_str(), &status), 0) << name;
      EXPECT_EQ(status.st_uid, c.owner ? 1234u : geteuid()) << name;
      EXPECT_EQ(status.st_mode & 07000, c.owner ? 04000u : 0u) << name;
      char value[16] = {};
      EXPECT_EQ(getxattr(path.c_str(), "user.note", value, sizeof value), c.attribute ? 7 : -1) << name;
    }
  }
}

}  // namespace
}  // namespace vesk::test
