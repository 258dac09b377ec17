// hostile_tree_test.cc - extraction into a tree that already holds links,
// that another user changes meanwhile, or that runs without /proc: nothing
// outside the destination is written or changed, and no link is followed.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>

#include "engine_fixture.h"
#include "fault_file_system.h"

namespace vesk::test {
namespace {

constexpr uint32_t kNobody = 65534;

struct stat Status(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// A tree beside the destination that no extraction may change: the
// directory `victim`, mode 0700 and an old time, with one file.
class Victim {
 public:
  explicit Victim(const ScratchDirectory& dir) : path_(dir / "victim") {
    EXPECT_EQ(mkdir(path_.c_str(), 0700), 0);
    WriteFile(path_ + "/kept", "kept");
    const struct timespec times[2] = {{1000, 0}, {1000, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    before_ = Status(path_);
  }
  void ExpectUnchanged() const {
    const struct stat after = Status(path_);
    EXPECT_EQ(after.st_mode, before_.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before_.st_mtim.tv_sec);
    EXPECT_EQ(ReadFile(path_ + "/kept"), "kept");
  }

 private:
  std::string path_;
  struct stat before_ {};
};

void PlantLink(const std::string& target, const std::string& at) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

// Moves `out/name` away and puts a link to the victim in its place, as
// another user with write access to `out` would.
void SwapForLink(const std::string& out, const std::string& name) {
  ASSERT_EQ(rename((out + "/" + name).c_str(), (out + "/" + name + ".moved").c_str()), 0);
  PlantLink("../victim", out + "/" + name);
}

struct TreeCase {
  const char* what;
  std::function<void(const std::string& out)> plant;  // links made before the run
  std::vector<Entry> entries;
  int32_t expected;                 // the code that ends the walk
  std::vector<std::string> inOut;   // what `out` holds afterwards
  // After the directory of this name is made, it (or, with swapParent,
  // its parent) is swapped for a link to the victim.
  const char* swapAfterMaking = nullptr;
  const char* swapParent = nullptr;
};

void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.what; }

// A link entry's target "VICTIM" stands for the victim's absolute path,
// which only the run knows.
std::vector<Entry> WithVictimPath(std::vector<Entry> entries, const std::string& victim) {
  for (Entry& entry : entries)
    if (entry.kind == KindLink && entry.data == "VICTIM") entry.data = victim;
  return entries;
}

class HostileTree : public ::testing::TestWithParam<TreeCase> {};

// Through openat2 where the kernel has it and through the walk of
// O_NOFOLLOW opens alike.
TEST_P(HostileTree, NothingOutsideIsWrittenAndNoLinkFollowed) {
  const TreeCase& c = GetParam();
  for (const bool resolveBeneath : {true, false}) {
    SCOPED_TRACE(resolveBeneath ? "openat2" : "walk");
    ScratchDirectory dir;
    const std::string out = dir / "out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const Victim victim(dir);
    if (c.plant) c.plant(out);
    WriteVolumes(dir / "a.vsk", Stream("", WithVictimPath(c.entries, dir / "victim")));
    PosixFeatures features;
    features.resolveBeneath = resolveBeneath;
    FaultFileSystem fileSystem(features);
    bool swapped = false;
    fileSystem.afterMakeDirectory = [&](FileHandle, const std::string& name) {
      if (swapped || c.swapAfterMaking == nullptr || name != c.swapAfterMaking) return;
      swapped = true;
      SwapForLink(out, c.swapParent != nullptr ? c.swapParent : c.swapAfterMaking);
    };
    SeamArchive opened(fileSystem, dir / "a.vsk");
    EXPECT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()), c.expected);
    victim.ExpectUnchanged();
    std::vector<std::string> expected = {"a.vsk", "out", "victim", "victim/kept"};
    for (const std::string& name : c.inOut) expected.push_back("out/" + name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.List(), expected);
  }
}

Entry Restored(Entry entry) {
  entry.permissions = 0777;
  entry.mtimeSeconds = 0;
  return entry;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileTree,
    ::testing::Values(
        TreeCase{"symlinked parent",
                 [](const std::string& out) { PlantLink("../victim", out + "/sub"); },
                 {File("sub/f", "outside?")}, ResultCreateError, {"sub"}},
        TreeCase{"symlinked parent of a new directory",
                 [](const std::string& out) { PlantLink("../victim", out + "/sub"); },
                 {File("sub/new/f", "outside?")}, ResultCreateError, {"sub"}},
        TreeCase{"symlinked parent of a directory entry",
                 [](const std::string& out) { PlantLink("../victim", out + "/sub"); },
                 {Restored(Directory("sub/kept"))}, ResultCreateError, {"sub"}},
        TreeCase{"link to a file as a parent",
                 [](const std::string& out) { PlantLink("../victim/kept", out + "/sub"); },
                 {File("sub/f", "outside?")}, ResultCreateError, {"sub"}},
        TreeCase{"directory entry over a link to a directory",
                 [](const std::string& out) { PlantLink("../victim", out + "/v"); },
                 {Restored(Directory("v"))}, ResultEndOfArchive, {"v"}},
        TreeCase{"file below a dangling link",
                 [](const std::string& out) { PlantLink("../nowhere", out + "/v"); },
                 {File("v/f", "in v")}, ResultCreateError, {"v"}},
        TreeCase{"directory entry over a dangling link",
                 [](const std::string& out) { PlantLink("../nowhere", out + "/v"); },
                 {Restored(Directory("v"))}, ResultEndOfArchive, {"v"}},
        TreeCase{"file entry over a link to a directory",
                 [](const std::string& out) { PlantLink("../victim", out + "/f"); },
                 {File("f", "in place of the link")}, ResultEndOfArchive, {"f"}},
        // Link entries made here are never followed either.
        TreeCase{"file below a link entry to ..", nullptr, {Link("up", ".."), File("up/victim/f", "outside?")},
                 ResultCreateError, {"up"}},
        TreeCase{"file below a link entry to an absolute path", nullptr,
                 {Link("abs", "VICTIM"), File("abs/kept", "overwritten?")}, ResultCreateError, {"abs"}},
        TreeCase{"directory entry below a link entry", nullptr,
                 {Link("l", "../victim"), Restored(Directory("l/kept"))}, ResultCreateError, {"l"}},
        TreeCase{"new directory below a link entry", nullptr,
                 {Link("d/l", "../../victim"), File("d/l/new/f", "outside?")}, ResultCreateError, {"d", "d/l"}},
        TreeCase{"link entry over a link to a directory",
                 [](const std::string& out) { PlantLink("../victim", out + "/v"); },
                 {Link("v", "elsewhere")}, ResultEndOfArchive, {"v"}},
        TreeCase{"directory entry over a link entry", nullptr, {Link("v", "../victim"), Restored(Directory("v"))},
                 ResultEndOfArchive, {"v"}},
        TreeCase{"fresh directory swapped for a link",
                 nullptr, {File("d/f", "outside?"), File("d/g", "outside?")}, ResultCreateError,
                 {"d", "d.moved"}, "d"},
        // The handle kept open follows the directory where it was moved:
        // still not outside.  The entry for d then replaces the link.
        TreeCase{"parent swapped after it was opened",
                 nullptr,
                 {File("d/e/f", "1"), File("d/e/g", "2"), Restored(Directory("d/e")), Restored(Directory("d"))},
                 ResultEndOfArchive, {"d", "d.moved", "d.moved/e", "d.moved/e/f", "d.moved/e/g"}, "e", "d"}),
    CaseName<TreeCase>);

class TreeExtract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(out.c_str(), 0777), 0); }

  ScratchDirectory dir;
  const std::string archive = dir / "a.vsk";
  const std::string out = dir / "out";
};

// A directory entry over a link gives way to a real directory with the
// stored attributes; the link's target keeps its own.
TEST_F(TreeExtract, DirectoryEntryReplacesTheLinkNotItsTarget) {
  const Victim victim(dir);
  PlantLink("../victim", out + "/v");
  WriteVolumes(archive, Stream("", {Restored(Directory("v"))}));
  Opened opened(archive);
  EXPECT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()), ResultEndOfArchive);
  victim.ExpectUnchanged();
  const struct stat made = Status(out + "/v");
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mtim.tv_sec, 0);
}

struct EarlyCase {
  const char* what;
  std::function<void(const std::string& out)> prepare;
  std::string name;
};

void PrintTo(const EarlyCase& c, std::ostream* out) { *out << c.what; }

class RefusedEarly : public TreeExtract, public ::testing::WithParamInterface<EarlyCase> {};

// Refused before the temporary exists, so before any data is decoded.
TEST_P(RefusedEarly, IsCreateErrorBeforeDecoding) {
  const std::string data = RandomBytes(1 << 20, 3);
  GetParam().prepare(out);
  WriteVolumes(archive, Stream("", {File(GetParam().name, data)}));
  const std::vector<std::string> before = dir.List();
  FaultFileSystem fileSystem;
  SeamArchive opened(fileSystem, archive);
  EXPECT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()), ResultCreateError);
  EXPECT_EQ(fileSystem.calls(Call::CreateTemporary), 0);
  EXPECT_LT(fileSystem.bytesRead(), data.size());
  EXPECT_EQ(dir.List(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedEarly,
    ::testing::Values(
        EarlyCase{"leaf longer than the directory allows", [](const std::string&) {},
                  std::string(NAME_MAX + 1, 'n')},
        EarlyCase{"leaf longer in an existing directory",
                  [](const std::string& out) { ASSERT_EQ(mkdir((out + "/d").c_str(), 0755), 0); },
                  "d/" + std::string(NAME_MAX + 1, 'n')},
        EarlyCase{"leaf longer in a directory still to be made", [](const std::string&) {},
                  "d/" + std::string(NAME_MAX + 1, 'n')},
        EarlyCase{"file entry over an existing directory",
                  [](const std::string& out) {
                    ASSERT_EQ(mkdir((out + "/x").c_str(), 0755), 0);
                    WriteFile(out + "/x/inside", "kept");
                  },
                  "x"}),
    CaseName<EarlyCase>);

const std::vector<Entry> kTree = {File("top", "top\n"), File("d/e/f", "deep"),
                                  Restored(Directory("d/e")), Directory("d")};

// The bits an ordinary user gets under `mask`, or the superuser.
uint32_t ExpectedBits(uint32_t stored, bool root, mode_t mask) { return root ? stored : stored & ~mask; }

void ExpectTree(const std::string& out, bool root, mode_t mask) {
  for (const Entry& entry : kTree) {
    const struct stat status = Status(out + "/" + entry.name);
    EXPECT_EQ(status.st_mode & 07777, ExpectedBits(entry.permissions, root, mask)) << entry.name;
    EXPECT_EQ(status.st_mtim.tv_sec, entry.mtimeSeconds) << entry.name;
    if (entry.kind == KindFile) {
      EXPECT_EQ(ReadFile(out + "/" + entry.name), entry.data);
    }
  }
}

const std::vector<std::string> kTreeListing = {"a.vsk", "out", "out/d", "out/d/e", "out/d/e/f", "out/top"};

// Runs `body` as the ordinary user nobody, in a child; skipped when the
// test does not run as the superuser.
int AsOrdinaryUser(const std::function<int()>& body) {
  return InChild([&] {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 100;
    return body();
  });
}

// The seam run as on a system without /proc: no nameless temporary can be
// published and the umask is not told, so it is learned from a new file.
TEST_F(TreeExtract, WithoutProcFilesArePublishedAndTheUmaskStillApplies) {
  PosixFeatures features;
  features.procDirectory = dir / "no-proc";
  WriteVolumes(archive, Stream("", kTree));
  const mode_t oldMask = umask(027);
  const auto extract = [&] {
    FaultFileSystem fileSystem(features);
    SeamArchive opened(fileSystem, archive);
    return int(opened.Walk(OperationExtract, nullptr, out.c_str()));
  };
  const bool root = geteuid() == 0;
  EXPECT_EQ(extract(), ResultEndOfArchive);
  ExpectTree(out, root, 027);
  EXPECT_EQ(dir.List(), kTreeListing);
  if (root) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
    const std::string userOut = dir / "user";
    ASSERT_EQ(mkdir(userOut.c_str(), 0777), 0);
    ASSERT_EQ(chmod(userOut.c_str(), 0777), 0);
    EXPECT_EQ(AsOrdinaryUser([&] {
                FaultFileSystem fileSystem(features);
                SeamArchive opened(fileSystem, archive);
                return int(opened.Walk(OperationExtract, nullptr, userOut.c_str()));
              }),
              ResultEndOfArchive);
    ExpectTree(userOut, false, 027);
  }
  umask(oldMask);
}

// The real thing where the system allows it: a mount namespace of its own
// with an empty file system over /proc.
TEST_F(TreeExtract, WithAnEmptyProcMountedTheToolStillExtracts) {
  WriteVolumes(archive, Stream("", kTree));
  const int result = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return 77;
    if (access("/proc/self/status", F_OK) == 0) return 78;
    umask(027);
    Opened opened(archive);
    return int(opened.Walk(OperationExtract, nullptr, out.c_str()));
  });
  if (result == 77) GTEST_SKIP() << "no mount namespace of our own here";
  EXPECT_EQ(result, ResultEndOfArchive);
  ExpectTree(out, geteuid() == 0, 027);
  EXPECT_EQ(dir.List(), kTreeListing);
}

}  // namespace
}  // namespace vesk::test
