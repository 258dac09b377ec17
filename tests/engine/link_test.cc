// link_test.cc - symbolic link entries: listed with their target's length,
// tested and printed as their target, extracted as links that replace a
// file or a link but never a directory; a target holding NUL is damage.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "engine_fixture.h"
#include "fault_file_system.h"

namespace vesk::test {
namespace {

// Runs archives of link entries through listing, testing and extraction, then compares the results
// per entry and the tree left in the destination. Tests of sound or damaged entries go through
// Walked, which gathers a record per entry; tests of refusals and failing system calls open the
// archive over a FaultFileSystem, which counts calls or makes one fail. Extraction is shown to
// pass through two calls, CreateTemporaryLink and then PublishLink. Links are examined with lstat,
// since their targets mostly do not exist.
struct stat LinkStatus(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

using LinkEntries = WalkedArchive;

TEST_F(LinkEntries, ListWithTheTargetsLengthAndTestAsTheirTarget) {
  // The three targets cover a relative path, a compressed one and the greatest length: 4095 bytes
  // pass here, while read_test.cc has 4096 as a broken header.
  const std::vector<Entry> entries = {Link("rel", "../up/there"), Link("abs", "/etc/passwd", MethodZstd),
                                      Link("long", std::string(4095, 'x'))};
  for (const int32_t operation : {OperationSkip, OperationTest}) {
    int32_t end = 0;
    const std::vector<WalkedEntry> walked = Walked(entries, operation, &end);
    EXPECT_EQ(end, ResultEndOfArchive);
    ASSERT_EQ(walked.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(walked[i].size, entries[i].data.size()) << entries[i].name;
      EXPECT_EQ(walked[i].result, ResultSuccess) << entries[i].name;
      // Listing hands over no data, so only the size tells of the target there; testing delivers
      // the target itself.
      EXPECT_EQ(walked[i].data, operation == OperationTest ? entries[i].data : "") << entries[i].name;
    }
  }
}

// Checked whole before anything sees it: the test's callback gets nothing,
// extraction writes nothing, and the walk goes on.
TEST_F(LinkEntries, ATargetHoldingNulOrAWrongChecksumIsDamagedData) {
  // The target itself is sound, so only the comparison with the stored checksum can refuse this
  // entry.
  Entry wrongSum = Link("sum", "target");
  wrongSum.dataChecksum = 5;
  // The explicit length 3 keeps the NUL inside the target; without it the string would end at "a"
  // and make a sound link.
  const std::vector<Entry> entries = {Link("nul", std::string("a\0b", 3)), wrongSum, File("after", "kept")};
  for (const int32_t operation : {OperationTest, OperationExtract}) {
    int32_t end = 0;
    const std::vector<WalkedEntry> walked = Walked(entries, operation, &end);
    EXPECT_EQ(end, ResultEndOfArchive);
    ASSERT_EQ(walked.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(walked[i].result, ResultBadData) << walked[i].name;
      EXPECT_EQ(walked[i].data, "") << walked[i].name;
    }
    EXPECT_EQ(walked[2].result, ResultSuccess);
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out", "out/after"}));
}

TEST_F(LinkEntries, AreMadeAsLinksWithTheirOwnTimeReplacingAFileOrALink) {
  WriteFile(out + "/over-file", "old file");
  // This link dangles, so following it instead of replacing it would create out/old-target, which
  // the listing below would show.
  ASSERT_EQ(symlink("old-target", (out + "/over-link").c_str()), 0);
  // No entry for d comes before this one, so extraction has to make the parent directory itself.
  Entry timed = Link("d/dangling", "no/such/place");
  timed.mtimeSeconds = 1234567890;
  timed.mtimeNanoseconds = 5000;
  int32_t end = 0;
  Walked({timed, Link("over-file", "../outside"), Link("over-link", "/abs/path"), File("d/f", "in d")},
         OperationExtract, &end);
  EXPECT_EQ(end, ResultEndOfArchive);
  EXPECT_EQ(LinkTarget(out + "/d/dangling"), "no/such/place");
  EXPECT_EQ(LinkTarget(out + "/over-file"), "../outside");
  EXPECT_EQ(LinkTarget(out + "/over-link"), "/abs/path");
  const struct stat status = LinkStatus(out + "/d/dangling");
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  // The target does not exist, so the time can only have been set on the link, not through it.
  EXPECT_EQ(status.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(status.st_mtim.tv_nsec, 5000);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out", "out/d", "out/d/dangling", "out/d/f",
                                                  "out/over-file", "out/over-link"}));
}

// Refused before the target is decoded, and the directory keeps what it holds.
TEST_F(LinkEntries, ALinkEntryOverADirectoryIsRefusedAndTheDirectoryKept) {
  ASSERT_EQ(mkdir((out + "/x").c_str(), 0755), 0);
  WriteFile(out + "/x/inside", "kept");
  // The second entry would fit into the kept directory; its absence from the listing shows that
  // the walk ended at the first one's create error.
  WriteVolumes(archive, Stream("", {Link("x", "elsewhere"), File("x/new", "in x")}));
  FaultFileSystem fileSystem;
  SeamArchive opened(fileSystem, archive, OpenForExtract);
  EXPECT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()), ResultCreateError);
  // A count of zero means the directory was noticed before even a temporary link was tried.
  EXPECT_EQ(fileSystem.calls(Call::CreateTemporaryLink), 0);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out", "out/x", "out/x/inside"}));
}

// One system call made to fail with `error`, and the code with which the walk must then end.
struct SeamFailure {
  const char* what;
  Call call;
  int error;
  int32_t result;
};

void PrintTo(const SeamFailure& c, std::ostream* out) { *out << c.what; }

class LinkSeamFailure : public LinkEntries, public ::testing::WithParamInterface<SeamFailure> {};

// Whatever fails, no temporary name is left and what stood there stays.
TEST_P(LinkSeamFailure, LeavesTheOldFileAndNoTemporary) {
  WriteFile(out + "/l", "old file");
  WriteVolumes(archive, Stream("", {Link("l", "target")}));
  FaultFileSystem fileSystem;
  fileSystem.Fail(GetParam().call, GetParam().error);
  SeamArchive opened(fileSystem, archive, OpenForExtract);
  EXPECT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()), GetParam().result);
  EXPECT_EQ(ReadFile(out + "/l"), "old file");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out", "out/l"}));
}

// PublishLink appears twice because its error decides the code: EIO is a close error, while EISDIR
// is a create error, the same answer as for a directory that was there from the start.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkSeamFailure,
    ::testing::Values(SeamFailure{"the system makes no links", Call::CreateTemporaryLink, EPERM, ResultCreateError},
                      SeamFailure{"the rename fails", Call::PublishLink, EIO, ResultCloseError},
                      SeamFailure{"a directory took the name meanwhile", Call::PublishLink, EISDIR,
                                  ResultCreateError}),
    CaseName<SeamFailure>);

}  // namespace
}  // namespace vesk::test
