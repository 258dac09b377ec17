// hard_link_test.cc - a hard link's later names: made as names of the
// file this walk made for the first, else given its data as a file of
// their own, never through a link in the destination.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "engine_fixture.h"
#include "metadata.h"

namespace vesk::test {
namespace {

const std::string kData = TextBytes(20000, 1);
const std::string kOther = TextBytes(7000, 2);

// A first name, which later ones name.
Entry First(Entry entry) {
  EntryMetadata metadata;
  metadata.namedLater = true;
  entry.metadata = MetadataArea(metadata);
  return entry;
}

// A later name of `first`, whose data is member `member` of record `record`.
Entry HardLink(std::string name, std::string data, std::string first, size_t record, uint32_t member = 0) {
  Entry entry = Shared(std::move(name), std::move(data), record, member);
  EntryMetadata metadata;
  metadata.hardLinkTarget = std::move(first);
  entry.metadata = MetadataArea(metadata);
  return entry;
}

struct HardLinkCase {
  const char* what;
  std::vector<Entry> entries;
  // Each entry's operation and the result expected of it.
  std::vector<int32_t> operations;
  std::vector<int32_t> results;
  // The name the last entry is a second name of; empty: a file of its own.
  std::string linkedTo;
  // Run on the destination before the walk, and before the last entry.
  std::function<void(const std::string& out)> before = [](const std::string&) {};
  std::function<void(const std::string& out)> beforeLast = [](const std::string&) {};
};

void PrintTo(const HardLinkCase& c, std::ostream* os) { *os << c.what; }

class HardLinks : public ::testing::TestWithParam<HardLinkCase> {
 protected:
  ScratchDirectory dir;
  const std::string out = dir / "out";
};

struct stat Status(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The last entry, whatever became of its first, holds the data its
// reference names; nothing is left beside it.
TEST_P(HardLinks, AreNamesOfTheFirstFileMadeElseFilesOfTheirOwn) {
  const HardLinkCase& c = GetParam();
  WriteVolumes(dir / "a.vsk", Stream("", c.entries));
  std::filesystem::create_directories(out);
  c.before(out);
  Opened opened(dir / "a.vsk");
  ASSERT_EQ(opened.result(), ResultSuccess);
  EntryHeaderRecord header{};
  std::string last;
  for (size_t i = 0; i < c.operations.size(); ++i) {
    ASSERT_EQ(VESKReadHeader(opened.handle(), &header), ResultSuccess) << i;
    if (i + 1 == c.operations.size()) c.beforeLast(out);
    EXPECT_EQ(VESKProcessFile(opened.handle(), c.operations[i], out.c_str(), nullptr), c.results[i]) << i;
    last = header.FileName;
  }
  EXPECT_EQ(VESKReadHeader(opened.handle(), &header), ResultEndOfArchive);
  const std::string path = out + "/" + last;
  const struct stat made = Status(path);
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(ReadFile(path), c.entries.back().data);
  if (c.linkedTo.empty()) {
    EXPECT_EQ(made.st_nlink, 1u);
  } else {
    EXPECT_EQ(made.st_ino, Status(out + "/" + c.linkedTo).st_ino);
    EXPECT_EQ(made.st_nlink, 2u);
  }
  for (const auto& file : std::filesystem::recursive_directory_iterator(out))
    EXPECT_EQ(file.path().filename().string().find(".vesk"), std::string::npos) << file.path();
}

const int32_t X = OperationExtract;
const int32_t S = OperationSkip;

INSTANTIATE_TEST_SUITE_P(
    Extraction, HardLinks,
    ::testing::Values(
        HardLinkCase{"of_an_entry", {First(File("a", kData)), HardLink("b", kData, "a", 0)}, {X, X}, {0, 0}, "a"},
        HardLinkCase{"of_a_member_in_a_directory",
                     {Block({First(File("d/a", kOther)), Directory("d")}), HardLink("e/b", kOther, "d/a", 0, 0)},
                     {X, X, X},
                     {0, 0, 0},
                     "d/a"},
        HardLinkCase{"over_a_file_of_its_name",
                     {First(File("a", kData)), HardLink("b", kData, "a", 0)},
                     {X, X},
                     {0, 0},
                     "a",
                     [](const std::string& out) { WriteFile(out + "/b", "an older file"); }},
        HardLinkCase{"of_a_first_sharing_an_earlier_copy",
                     {File("c", kData), First(Shared("a", kData, 0)), HardLink("b", kData, "a", 0)},
                     {X, X, X},
                     {0, 0, 0},
                     "a"},
        HardLinkCase{"of_a_first_whose_name_holds_a_backslash",
                     {First(File("d\\x2da", kData)), HardLink("b\\c", kData, "d\\x2da", 0)},
                     {X, X},
                     {0, 0},
                     "d\\x2da"},
        HardLinkCase{"whose_first_was_skipped", {First(File("a", kData)), HardLink("b", kData, "a", 0)}, {S, X}, {0, 0}, ""},
        HardLinkCase{"whose_first_failed",
                     {First(File("d/a", kData)), HardLink("b", kData, "d/a", 0)},
                     {X, X},
                     {ResultCreateError, 0},
                     "",
                     [](const std::string& out) { WriteFile(out + "/d", "a file where a directory goes"); }},
        HardLinkCase{"naming_another_file",
                     {First(File("a", kData)), First(File("c", kOther)), HardLink("b", kData, "c", 0)},
                     {X, X, X},
                     {0, 0, 0},
                     ""},
        HardLinkCase{"whose_first_was_replaced_since",
                     {First(File("a", kData)), First(File("a", kOther)), HardLink("b", kData, "a", 0)},
                     {X, X, X},
                     {0, 0, 0},
                     ""},
        HardLinkCase{"whose_first_is_now_a_symlink",
                     {First(File("a", kData)), HardLink("b", kData, "a", 0)},
                     {X, X},
                     {0, 0},
                     "",
                     [](const std::string&) {},
                     [](const std::string& out) {
                       const std::string outside = out + "/../outside";
                       WriteFile(outside, kData);
                       std::filesystem::remove(out + "/a");
                       std::filesystem::create_symlink(outside, out + "/a");
                     }},
        HardLinkCase{"whose_first_directory_is_now_a_symlink",
                     {First(File("d/a", kData)), HardLink("b", kData, "d/a", 0)},
                     {X, X},
                     {0, 0},
                     "",
                     [](const std::string&) {},
                     [](const std::string& out) {
                       std::filesystem::rename(out + "/d", out + "/../moved");
                       std::filesystem::create_directory_symlink(out + "/../moved", out + "/d");
                     }}),
    [](const ::testing::TestParamInfo<HardLinkCase>& info) { return std::string(info.param.what); });

// Nothing outside the destination is linked or changed.
TEST(HardLinksOutside, KeepTheirOneName) {
  ScratchDirectory dir;
  const std::string out = dir / "out";
  std::filesystem::create_directories(out);
  WriteFile(dir / "outside", kData);
  std::filesystem::create_symlink(dir / "outside", out + "/a");
  WriteVolumes(dir / "a.vsk", Stream("", {First(File("x", kData)), HardLink("b", kData, "a", 0)}));
  Opened opened(dir / "a.vsk");
  ASSERT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()), ResultEndOfArchive);
  EXPECT_EQ(Status(dir / "outside").st_nlink, 1u);
  EXPECT_EQ(Status(out + "/b").st_nlink, 1u);
  EXPECT_EQ(ReadFile(out + "/b"), kData);
}

// A later name whose reference does not hold (another checksum than its
// first's data) fails as its test does, and is not linked.
TEST(HardLinkReferences, ThatDoNotHoldFailExtractionAsTheirTest) {
  Entry later = HardLink("b", kData, "a", 0);
  later.dataChecksum = 1;
  for (const int32_t operation : {OperationTest, OperationExtract}) {
    ScratchDirectory dir;
    WriteVolumes(dir / "a.vsk", Stream("", {First(File("a", kData)), later}));
    recorder = CallbackRecorder();
    Opened opened(dir / "a.vsk");
    int32_t end = 0;
    const std::vector<WalkedEntry> walked = opened.Entries(operation, &end, (dir / "out").c_str());
    ASSERT_EQ(walked.size(), 2u);
    EXPECT_EQ(walked[0].result, ResultSuccess);
    EXPECT_EQ(walked[1].result, ResultBadData) << operation;
    EXPECT_FALSE(std::filesystem::exists(dir / "out/b"));
  }
}

// Item 6 only in a shared file: anywhere else the entry lists, and its
// test or extraction is a broken header with nothing written.
TEST(HardLinkItems, OutsideASharedFileAreABrokenHeader) {
  EntryMetadata metadata;
  metadata.hardLinkTarget = "a";
  Entry own = File("b", kData);
  own.metadata = MetadataArea(metadata);
  for (const int32_t operation : {OperationSkip, OperationTest, OperationExtract}) {
    ScratchDirectory dir;
    WriteVolumes(dir / "a.vsk", Stream("", {File("a", kData), own}));
    recorder = CallbackRecorder();
    Opened opened(dir / "a.vsk");
    int32_t end = 0;
    const std::vector<WalkedEntry> walked = opened.Entries(operation, &end, (dir / "out").c_str());
    ASSERT_EQ(walked.size(), 2u);
    EXPECT_EQ(walked[1].result, operation == OperationSkip ? ResultSuccess : ResultBadData) << operation;
    EXPECT_FALSE(std::filesystem::exists(dir / "out/b"));
  }
}

// Testing and printing give the reference's data.
TEST(HardLinkItems, TestAsTheirReferencesData) {
  ScratchDirectory dir;
  WriteVolumes(dir / "a.vsk", Stream("", {File("a", kData), HardLink("b", kData, "not-a", 0)}));
  recorder = CallbackRecorder();
  Opened opened(dir / "a.vsk");
  int32_t end = 0;
  const std::vector<WalkedEntry> walked = opened.Entries(OperationTest, &end);
  ASSERT_EQ(walked.size(), 2u);
  EXPECT_EQ(walked[1].result, ResultSuccess);
  EXPECT_EQ(walked[1].data, kData);
}

}  // namespace
}  // namespace vesk::test
