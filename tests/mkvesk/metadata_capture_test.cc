// metadata_capture_test.cc - what mkvesk stores of a file beside its data:
// owner and group by id and name, extended attributes and the special
// bits by default, less what --no-owner and --no-xattrs leave out; an
// attribute that cannot be read or stored leaves the file stored without.
#include <gtest/gtest.h>

#include <algorithm>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "archive_decoder.h"
#include "forwarding_file_system.h"
#include "metadata.h"
#include "scan.h"
#include "test_support.h"

namespace vesk {
namespace {

// The stored record must first pass CheckMetadata for the entry's kind, then it is decoded. ASSERT
// cannot be used in a function that returns a value, so a failed check is recorded and the
// decoding still runs.
EntryMetadata MetadataOf(const DecodedEntry& entry) {
  EXPECT_EQ(CheckMetadata(reinterpret_cast<const uint8_t*>(entry.metadata.data()), entry.metadata.size(),
                          entry.fixed.kind),
            MetadataCheck::Known);
  EntryMetadata metadata;
  DecodeMetadata(reinterpret_cast<const uint8_t*>(entry.metadata.data()), entry.metadata.size(), &metadata);
  return metadata;
}

// Gives "name=value" strings in stored order, so a comparison covers names, values and order at
// once. An empty value still shows: "user.a=".
std::vector<std::string> AttributeNames(const EntryMetadata& metadata) {
  std::vector<std::string> names;
  for (const ExtendedAttribute& attribute : metadata.attributes) names.push_back(attribute.name + "=" + attribute.value);
  return names;
}

class MetadataCapture : public ScratchTest {
 protected:
  void SetUp() override {
    Write("in/tree/file", "data\n");
    // user.b is set before user.a, while the tests expect user.a first: the expected order is by
    // name, not by creation.
    ASSERT_EQ(setxattr(Path("in/tree/file").c_str(), "user.b", "two", 3, 0), 0);
    ASSERT_EQ(setxattr(Path("in/tree/file").c_str(), "user.a", "", 0, 0), 0);
    ASSERT_EQ(setxattr(Path("in/tree").c_str(), "user.dir", "d", 1, 0), 0);
    // Set-uid plus 0750. The mode comes after the data is written, as a write can clear the
    // set-uid bit.
    ASSERT_EQ(chmod(Path("in/tree/file").c_str(), 04750), 0);
  }

  // Runs mkvesk over the tree and decodes the result. Errors must be empty, so a mere warning
  // about an attribute fails the test too. The archive lies beside the tree, not in it, and a
  // later call in the same test replaces it.
  DecodedArchive Made(const std::vector<std::string>& options) {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"-q", "x.vsk", "tree"});
    const CommandResult result = RunMkvesk(Path("in"), arguments);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.errors, "");
    DecodedArchive archive;
    EXPECT_TRUE(DecodeArchive(Path("in/x.vsk"), &archive));
    return archive;
  }
};

TEST_F(MetadataCapture, OwnersNamesAttributesAndSpecialBitsAreStoredByDefault) {
  const DecodedArchive archive = Made({});
  ASSERT_EQ(archive.entries.size(), 2u);
  EXPECT_NE(archive.flags & kArchiveFlagMetadata, 0u);
  // A directory follows what it holds, so entry 0 is the file and entry 1 the tree.
  const char* expectedNames[] = {"tree/file", "tree"};
  const std::vector<std::string> expectedAttributes[] = {{"user.a=", "user.b=two"}, {"user.dir=d"}};
  for (size_t i = 0; i < 2; ++i) {
    const DecodedEntry& entry = archive.entries[i];
    ASSERT_EQ(entry.name, expectedNames[i]);
    struct stat info;
    ASSERT_EQ(stat(Path("in/" + entry.name).c_str(), &info), 0);
    const EntryMetadata metadata = MetadataOf(entry);
    EXPECT_TRUE(metadata.hasOwner);
    EXPECT_EQ(metadata.userId, info.st_uid);
    EXPECT_EQ(metadata.groupId, info.st_gid);
    const passwd* user = getpwuid(info.st_uid);
    const group* group = getgrgid(info.st_gid);
    // An id without a name in the user or group database is expected with an empty name, its
    // number still stored.
    EXPECT_EQ(metadata.userName, user != nullptr ? user->pw_name : "");
    EXPECT_EQ(metadata.groupName, group != nullptr ? group->gr_name : "");
    EXPECT_EQ(AttributeNames(metadata), expectedAttributes[i]);
  }
  // The set-uid bit is in the entry's fixed permissions, not in the decoded metadata.
  EXPECT_EQ(archive.entries[0].fixed.permissions, 04750);
}

TEST_F(MetadataCapture, NoOwnerAndNoXattrsLeaveTheirPartsOut) {
  // MetadataOf returns a copy, so nothing refers to the temporary archive after this statement.
  EntryMetadata metadata = MetadataOf(Made({"--no-owner"}).entries[0]);
  EXPECT_FALSE(metadata.hasOwner);
  EXPECT_EQ(metadata.userName, "");
  EXPECT_EQ(AttributeNames(metadata), (std::vector<std::string>{"user.a=", "user.b=two"}));
  metadata = MetadataOf(Made({"--no-xattrs"}).entries[0]);
  EXPECT_TRUE(metadata.hasOwner);
  EXPECT_TRUE(metadata.attributes.empty());
  // With neither and no special bits, nothing needs the flag: a 1.1 archive.
  ASSERT_EQ(chmod(Path("in/tree/file").c_str(), 0640), 0);
  const DecodedArchive archive = Made({"--no-owner", "--no-xattrs"});
  EXPECT_EQ(archive.flags & kArchiveFlagMetadata, 0u);
  // The record itself must be empty, not just one that decodes to no owner and no attributes.
  for (const DecodedEntry& entry : archive.entries) EXPECT_EQ(entry.metadata, "") << entry.name;
}

// Most files hold no attribute, or short ones, and are read in one call;
// a list or a value longer than that first read is read whole all the same.
TEST_F(MetadataCapture, LongAttributesAndLongListsAreStoredWhole) {
  const std::string longValue(1000, 'v');
  ASSERT_EQ(setxattr(Path("in/tree/file").c_str(), "user.long", longValue.data(), longValue.size(), 0), 0);
  std::vector<std::string> expected = {"user.a=", "user.b=two", "user.long=" + longValue};
  // Counting from 10 keeps each name at 41 bytes. With their NULs the 20 names take 840 bytes of
  // the list, beside a single value of 1000 bytes.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "user.name-long-enough-to-fill-the-list-" + std::to_string(10 + i);
    ASSERT_EQ(setxattr(Path("in/tree/file").c_str(), name.c_str(), "x", 1, 0), 0);
    expected.push_back(name + "=x");
  }
  std::vector<std::string> stored = AttributeNames(MetadataOf(Made({}).entries[0]));
  // Both sides are sorted, so this test checks that nothing is lost or cut, whatever the stored
  // order.
  std::sort(stored.begin(), stored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
}

// Attributes as a file system might give them: too many to store, or not
// at all.
class OddAttributes : public ForwardingFileSystem {
 public:
  // `error` is what each read of attributes returns: 0 for success, or an errno value.
  explicit OddAttributes(int error) : error_(error) {}
  // Either value alone is below 65535 bytes, but together they are 70000 before their names are
  // counted. The list is filled even when an error is returned, so the test also shows that a
  // failed read's attributes are not used.
  int ReadAttributes(FileHandle, std::vector<ExtendedAttribute>* attributes) override {
    *attributes = {{"user.big", std::string(40000, 'b')}, {"user.bigger", std::string(30000, 'c')}};
    return error_;
  }

 private:
  int error_;
};

// Calls ScanPath in this process, since a substitute file system cannot be handed to the mkvesk
// command.
TEST_F(MetadataCapture, AttributesThatCannotBeReadOrStoredLeaveTheFileStoredWithoutThem) {
  for (const int error : {0, EIO}) {
    OddAttributes files(error);
    std::vector<std::string> warnings;
    std::vector<ArchiveEntry> entries;
    ASSERT_TRUE(ScanPath(files, Path("in"), "tree/file", {}, [&](const std::string& w) { warnings.push_back(w); },
                         &entries)
                    .ok);
    ASSERT_EQ(entries.size(), 1u);
    // One warning for the file, not one for each attribute.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(error == 0 ? "more than 65535 bytes" : "cannot be read"), std::string::npos)
        << warnings[0];
    EntryMetadata metadata;
    DecodeMetadata(reinterpret_cast<const uint8_t*>(entries[0].metadata.data()), entries[0].metadata.size(),
                   &metadata);
    // Only the attributes are dropped: the owner in the same record is kept.
    EXPECT_TRUE(metadata.hasOwner);
    EXPECT_TRUE(metadata.attributes.empty());
  }
}

}  // namespace
}  // namespace vesk
