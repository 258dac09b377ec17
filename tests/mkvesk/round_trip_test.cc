// round_trip_test.cc - archives written by the writer and by mkvesk, read
// back through libdevesk's six operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "abi_walker.h"
#include "archive_decoder.h"
#include "devesk.h"
#include "process.h"
#include "test_support.h"
#include "writer.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The four vectors run in step: index i of each describes the i-th entry in archive order. ReadAll
// appends to them and clears nothing, so each archive needs a fresh ReadBack.
struct ReadBack {
  std::string comment;
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  std::vector<std::string> comments;
  std::vector<std::string> data;  // tested data, when kept
};

// Selects the open mode, the operation asked for on each entry, and whether a destination reaches
// the engine.
enum Action { TestEntries, ExtractEntries };

class RoundTrip : public ScratchTest {
 protected:
  // Opens `archive`, reads every header and tests or extracts each entry
  // (into `destination`); every operation must succeed.
  void ReadAll(const std::string& archive, Action action, bool keepData, ReadBack* back,
               const std::string& destination = "") {
    const bool extract = action == ExtractEntries;
    // The limit is one more than the longest comment, because one test writes an archive comment
    // of exactly kMaxCommentLength bytes and expects all of it back.
    test::Opened opened(archive, extract ? OpenForExtract : OpenForList, kMaxCommentLength + 1);
    // A fatal failure here leaves only ReadAll, not the test that called it. The caller then goes
    // on with an empty ReadBack.
    ASSERT_EQ(opened.result(), ResultSuccess) << archive;
    back->comment = opened.comment();
    // The recorder is shared by the whole program, so it is replaced before each walk, or counts
    // from an earlier archive would remain. keepData has to be set after this, since the
    // assignment overwrites it.
    test::recorder = test::CallbackRecorder();
    test::recorder.keepData = keepData;
    // Starts at a value other than ResultEndOfArchive, so the check after the loop passes only if
    // the walk really reported the end.
    int32_t end = ResultSuccess;
    const auto entries = opened.Entries(extract ? OperationExtract : OperationTest, &end,
                                        extract ? destination.c_str() : nullptr);
    for (const test::WalkedEntry& entry : entries) {
      back->names.push_back(entry.name);
      back->sizes.push_back(entry.size);
      back->comments.push_back(entry.comment);
      // Not fatal, so one bad entry does not hide the results of those after it, and the lists
      // stay in step.
      EXPECT_EQ(entry.result, ResultSuccess) << entry.name;
      back->data.push_back(entry.data);
    }
    EXPECT_EQ(end, ResultEndOfArchive);
  }
};

TEST_F(RoundTrip, WriterEntriesReadBackThroughTheEngine) {
  // The mix covers no data, data that compresses and data that does not, the longest name and
  // comment, and an empty entry in last place. The 9 MiB of random data alone is three times the 3
  // MiB volume size used below.
  const std::vector<ArchiveEntry> entries = {
      FileEntry("empty", ""),
      FileEntry("random", RandomBytes(300000, 1)),
      FileEntry("text", TextBytes(300000, 2), "an entry comment"),
      FileEntry(std::string(kMaxNameLength, 'n'), "longest name", std::string(kMaxCommentLength, 'e')),
      FileEntry("streamed/text", TextBytes(9 << 20, 3)),
      FileEntry("streamed/random", RandomBytes(9 << 20, 4)),
      FileEntry("last-empty", ""),
  };
  // Volumes of 37 payload bytes cut inside every header; small entries keep
  // their number in the hundreds.
  const std::vector<ArchiveEntry> smallEntries = {
      FileEntry("empty", ""),
      FileEntry("random", RandomBytes(3000, 5)),
      FileEntry("text", TextBytes(3000, 6), "an entry comment"),
      FileEntry(std::string(kMaxNameLength, 'n'), "longest name", "a comment"),
  };
  // The entries member is a reference, so both lists must outlive this table. The tiny volumes get
  // the small list: 300000 random bytes at 37 a volume would need more than 8000 volumes, while
  // 3000 need about 82.
  const struct {
    uint64_t volumeSize;
    const std::vector<ArchiveEntry>& entries;
    std::string comment;
  } cases[] = {
      {0, entries, std::string(kMaxCommentLength, 'A')},
      {3 << 20, entries, std::string(kMaxCommentLength, 'A')},  // streamed entries span volumes
      {kMinVolumeSize + 13, smallEntries, "archive comment"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.volumeSize);
    WriteOptions options;
    options.volumeSize = test.volumeSize;
    options.comment = test.comment;
    // The volume size goes into the name because all the cases write to the same scratch
    // directory.
    const std::string archive = Path("v" + std::to_string(test.volumeSize) + ".vsk");
    ASSERT_EQ(WriteArchive(archive, test.entries, options).status, WriteOk);
    ReadBack back;
    ReadAll(archive, TestEntries, true, &back);
    EXPECT_EQ(back.comment, options.comment);
    // Fatal, because the loop below indexes the lists of back by the position of the written
    // entry. Checking names is enough, as ReadAll grows all four lists together.
    ASSERT_EQ(back.names.size(), test.entries.size());
    for (size_t i = 0; i < test.entries.size(); ++i) {
      const ArchiveEntry& written = test.entries[i];
      EXPECT_EQ(back.names[i], written.name);
      EXPECT_EQ(back.sizes[i], written.data.size());
      EXPECT_EQ(back.comments[i], written.comment);
      // Compared inside EXPECT_TRUE so that a mismatch prints the entry's name and not megabytes
      // of data.
      EXPECT_TRUE(back.data[i] == written.data) << written.name;
    }
  }
}

// The walk has to report the end of the archive, which ReadAll checks, without yielding a single
// entry first.
TEST_F(RoundTrip, EmptyArchiveEndsAtOnce) {
  ASSERT_EQ(WriteArchive(Path("empty.vsk"), {}, WriteOptions{}).status, WriteOk);
  ReadBack back;
  ReadAll(Path("empty.vsk"), TestEntries, false, &back);
  EXPECT_TRUE(back.names.empty());
  EXPECT_EQ(back.comment, "");
}

TEST_F(RoundTrip, SizePastFourGigabytesThroughMkvesk) {
  // This is 4294979641, which cut to 32 bits would be 12345, so a size field that loses its upper
  // half shows up at once.
  const uint64_t size = (uint64_t(4) << 30) + 12345;
  Write("sparse", "");
  // Extending the empty file leaves a hole that reads as zeros, so the input takes up almost no
  // disk space.
  ASSERT_EQ(truncate(Path("sparse").c_str(), off_t(size)), 0);
  ASSERT_EQ(RunMkvesk(root_, {"-q", "--no-sparse", "-l", "1", "big.vsk", "sparse"}).exitCode, 0);
  // Over 4 GiB of zeros must shrink to less than 1 GiB, which shows that the data was compressed
  // and not just copied.
  EXPECT_LT(fs::file_size(Path("big.vsk")), uint64_t(1) << 30);
  ReadBack back;
  // keepData is false here, or the recorder would hold more than 4 GiB in memory. The byte count
  // is still taken.
  ReadAll(Path("big.vsk"), TestEntries, false, &back);
  EXPECT_EQ(back.sizes, std::vector<uint64_t>{size});
  // The line above checks the size given in the header; this one checks how many bytes the engine
  // delivered when testing the entry.
  EXPECT_EQ(test::recorder.dataBytes, size);
}

// Every regular file and directory below `root`, by relative name.
std::map<std::string, fs::path> TreeOf(const fs::path& root) {
  std::map<std::string, fs::path> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // The symlink test must come first, since is_regular_file and is_directory follow links and
    // would accept a link to a file.
    if (item.is_symlink() || !(item.is_regular_file() || item.is_directory())) continue;
    tree[fs::relative(item.path(), root).string()] = item.path();
  }
  return tree;
}

// Equal counts, plus every original name being found in the copy, mean that both sets of names are
// the same. The roots themselves are not compared, because the iterator yields only what lies
// below them.
void ExpectSameTree(const fs::path& original, const fs::path& copy) {
  const auto originals = TreeOf(original);
  const auto copies = TreeOf(copy);
  ASSERT_EQ(originals.size(), copies.size());
  for (const auto& [name, path] : originals) {
    const auto found = copies.find(name);
    ASSERT_NE(found, copies.end()) << name;
    struct stat was, now;
    ASSERT_EQ(stat(path.c_str(), &was), 0);
    ASSERT_EQ(stat(found->second.c_str(), &now), 0);
    EXPECT_EQ(was.st_mode & 07777, now.st_mode & 07777) << name;
    EXPECT_EQ(was.st_mtim.tv_sec, now.st_mtim.tv_sec) << name;
    EXPECT_EQ(was.st_mtim.tv_nsec, now.st_mtim.tv_nsec) << name;
    // Directories are compared by mode and time alone; their contents appear as entries of their
    // own in the map.
    if (S_ISREG(was.st_mode)) {
      EXPECT_TRUE(ReadFile(path) == ReadFile(found->second)) << name;
    }
  }
}

TEST_F(RoundTrip, RealTreesExtractBackEqual) {
  // A tree with unusual modes and times beside a part of the system's headers.
  Write("mine/tree/run.sh", "#!/bin/sh\n");
  Write("mine/tree/private", TextBytes(100000, 5));
  Write("mine/tree/sub/empty", "");
  Write("mine/tree/sub/big", TextBytes(10 << 20, 6));
  chmod(Path("mine/tree/run.sh").c_str(), 0751);
  chmod(Path("mine/tree/private").c_str(), 0600);
  chmod(Path("mine/tree/sub").c_str(), 0750);
  // The first element is the access time and the second the modification time; only the second is
  // compared later. Its nanoseconds are not zero, so rounding to whole seconds would be noticed.
  const timespec times[2] = {{0, 0}, {1600000000, 123456789}};
  utimensat(AT_FDCWD, Path("mine/tree/private").c_str(), times, 0);
  // Has to follow the writes into sub, as creating a file there would set the directory's
  // modification time again.
  utimensat(AT_FDCWD, Path("mine/tree/sub").c_str(), times, 0);
  const fs::path system = fs::path(SYSTEM_INCLUDE_DIR);
  const struct {
    fs::path directory;
    const char* path;
  } trees[] = {{Path("mine"), "tree"}, {system, "linux"}};
  for (const auto& tree : trees) {
    SCOPED_TRACE(tree.directory / tree.path);
    // A missing tree counts as a failure, so the test cannot pass by comparing nothing.
    if (!fs::is_directory(tree.directory / tree.path)) {
      ADD_FAILURE() << "no such tree";
      continue;
    }
    const std::string out = Path("out-" + std::string(tree.path));
    fs::create_directories(out);
    // With -C the stored names begin at tree.path, which is why the copy is looked for at
    // out/tree.path below.
    ASSERT_EQ(RunMkvesk(root_, {"-q", "-v", "1M", "-C", tree.directory.string(), "x.vsk", tree.path}).exitCode, 0);
    ReadBack back;
    ReadAll(Path("x.vsk"), ExtractEntries, false, &back, out);
    ExpectSameTree(tree.directory / tree.path, fs::path(out) / tree.path);
  }
}

// A FIFO and devices of another owner through mkvesk and extraction: each
// comes back of its kind, numbers, bits and owner; an ordinary user's
// extraction makes the FIFO, the user's own, and fails each device with a
// create error.  Devices need the superuser to be made at all.
TEST_F(RoundTrip, FifosAndDevicesComeBackOfTheirKindNumbersBitsAndOwner) {
  const bool root = geteuid() == 0;
  constexpr uid_t kOwner = 4321;
  constexpr gid_t kGroup = 4322;
  constexpr uid_t kNobody = 65534;
  // The bits differ from what a plain creation under umask 022 would give, so bits that were never
  // restored cannot match by luck. In the last row, 259 and 65537 cut to 8 bits each would come
  // back as 3 and 1.
  const struct {
    const char* name;
    mode_t type;
    mode_t bits;
    dev_t numbers;
  } specials[] = {
      {"fifo", S_IFIFO, 0641, 0},
      {"null", S_IFCHR, 0620, makedev(1, 3)},
      // Numbers past what the old 16-bit device number held.
      {"disk", S_IFBLK, 0604, makedev(259, 65537)},
  };
  // The umask belongs to the whole process, so the old one is kept and put back on both normal
  // ways out of this test.
  const mode_t oldMask = umask(022);
  MakeDirectory("in/tree");
  for (const auto& special : specials) {
    if (special.type != S_IFIFO && !root) continue;
    const std::string path = Path("in/tree/" + std::string(special.name));
    ASSERT_EQ(mknod(path.c_str(), special.type | special.bits, special.numbers), 0) << path;
    // mknod applies the umask, which would turn 0620 into 0600; chmod sets the exact bits.
    ASSERT_EQ(chmod(path.c_str(), special.bits), 0);
    if (root) ASSERT_EQ(lchown(path.c_str(), kOwner, kGroup), 0);
  }
  const CommandResult made = RunMkvesk(Path("in"), {"-q", "x.vsk", "tree"});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
  EXPECT_EQ(made.errors, "");

  const std::string out = Path("out");
  fs::create_directories(out);
  ReadBack back;
  ReadAll(Path("in/x.vsk"), ExtractEntries, false, &back, out);
  for (const auto& special : specials) {
    SCOPED_TRACE(special.name);
    struct stat status;
    const std::string extracted = out + "/tree/" + special.name;
    // Devices were not created without root, so there is nothing to look for.
    if (special.type != S_IFIFO && !root) continue;
    ASSERT_EQ(lstat(extracted.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & S_IFMT, special.type);
    EXPECT_EQ(status.st_mode & 07777, special.bits);
    EXPECT_EQ(status.st_uid, root ? kOwner : geteuid());
    EXPECT_EQ(status.st_gid, root ? kGroup : getegid());
    if (special.type != S_IFIFO) {
      EXPECT_EQ(major(status.st_rdev), major(special.numbers));
      EXPECT_EQ(minor(status.st_rdev), minor(special.numbers));
    }
  }
  // The rest switches to another user, which only root can do.
  if (!root) {
    umask(oldMask);
    return;
  }

  // The unprivileged user must be able to pass through both directories and read the archive, and
  // must own the directory it extracts into.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(Path("in").c_str(), 0755), 0);
  ASSERT_EQ(chmod(Path("in/x.vsk").c_str(), 0644), 0);
  const std::string userOut = Path("user-out");
  ASSERT_EQ(mkdir(userOut.c_str(), 0755), 0);
  ASSERT_EQ(chown(userOut.c_str(), kNobody, kNobody), 0);
  // The child's code: 0, or 1 + the index of the first entry that did not
  // end as it should.
  const int asUser = test::InChild([&] {
    // The group goes first: after setuid the process would no longer have the right to change it.
    // Codes 99 and 100 stay clear of the entry codes 1 to 3.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 100;
    test::Opened opened(Path("in/x.vsk"));
    int32_t end = ResultSuccess;
    const std::vector<test::WalkedEntry> entries = opened.Entries(OperationExtract, &end, userOut.c_str());
    // Four entries are the three specials and the directory tree itself.
    if (opened.result() != ResultSuccess || end != ResultEndOfArchive || entries.size() != 4) return 99;
    // Relies on the specials being the first three entries and the directory the last, since the
    // search result is used without a check for no match.
    for (size_t i = 0; i < 3; ++i) {
      const auto& special = *std::find_if(std::begin(specials), std::end(specials), [&](const auto& one) {
        return "tree/" + std::string(one.name) == entries[i].name;
      });
      if (entries[i].result != (special.type == S_IFIFO ? ResultSuccess : ResultCreateError)) return int(i) + 1;
    }
    return 0;
  });
  EXPECT_EQ(asUser, 0);
  struct stat status;
  ASSERT_EQ(lstat((userOut + "/tree/fifo").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0641u);
  EXPECT_EQ(status.st_uid, kNobody);
  // The FIFO must be alone: a device that could not be created may leave nothing behind under its
  // name.
  EXPECT_EQ(std::vector<std::string>({"fifo"}), List("user-out/tree"));
  umask(oldMask);
}

// systemd's unit names hold backslashes: they are stored as bytes of their
// names, under the metadata flag even where nothing else needs it, and
// come back as those names, not as directories.
TEST_F(RoundTrip, NamesWithBackslashesComeBackAsTheyWere) {
  Write("in/tree/a\\b", "one");
  Write("in/tree/units/dir\\x2dname.slice", "two");
  Write("in/tree/d\\e/f", "three");
  // Owners and extended attributes are left out so that they cannot be the reason for the metadata
  // flag checked below.
  const CommandResult made = RunMkvesk(Path("in"), {"-q", "--no-owner", "--no-xattrs", "x.vsk", "tree"});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
  EXPECT_EQ(made.errors, "");
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("in/x.vsk"), &archive));
  EXPECT_NE(archive.flags & kArchiveFlagMetadata, 0u);

  const std::string out = Path("out");
  fs::create_directories(out);
  ReadBack back;
  ReadAll(Path("in/x.vsk"), ExtractEntries, false, &back, out);
  // Had a backslash been taken as a separator, the listing would show directories a and d in place
  // of these names.
  EXPECT_EQ(List("out/tree"), (std::vector<std::string>{"a\\b", "d\\e", "units"}));
  EXPECT_EQ(List("out/tree/units"), std::vector<std::string>{"dir\\x2dname.slice"});
  EXPECT_EQ(ReadFile(out + "/tree/a\\b"), "one");
  EXPECT_EQ(ReadFile(out + "/tree/units/dir\\x2dname.slice"), "two");
  EXPECT_EQ(ReadFile(out + "/tree/d\\e/f"), "three");
}

// Every name of a file of three, small or large, in a block, whole or
// chunked, comes back as a name of one file, its data stored once; a
// name whose first is in another tree given gets it too.  With
// --hard-dereference each is a copy.
TEST_F(RoundTrip, HardLinksComeBackAsNamesOfOneFileStoredOnce) {
  const std::string small = TextBytes(3000, 7);
  const std::string large = RandomBytes(2 << 20, 8);
  Write("t/a/small", small);
  Write("t/a/large", large);
  Write("t/b/other", TextBytes(500, 9));
  // Creates the directory u, which must exist before the link u/small4 can be made in it.
  Write("u/x", "");
  for (const char* later : {"t/b/small2", "t/small3", "u/small4"})
    ASSERT_EQ(link(Path("t/a/small").c_str(), Path(later).c_str()), 0);
  for (const char* later : {"t/b/large2", "t/large3"})
    ASSERT_EQ(link(Path("t/a/large").c_str(), Path(later).c_str()), 0);
  // The linked member says whether the names should share one file after extraction, and it drives
  // every check below.
  const struct {
    const char* what;
    std::vector<std::string> options;
    bool linked;
  } kRuns[] = {{"blocks", {}, true},
               {"no blocks", {"--solid-size", "0"}, true},
               {"stored", {"-l", "0"}, true},
               {"copies", {"--hard-dereference"}, false}};
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.what);
    const std::string archive = Path(std::string("h-") + run.what + ".vsk");
    const std::string out = Path(std::string("out-") + run.what);
    fs::create_directories(out);
    std::vector<std::string> arguments = {"-q"};
    arguments.insert(arguments.end(), run.options.begin(), run.options.end());
    arguments.insert(arguments.end(), {archive, "t", "u"});
    ASSERT_EQ(RunMkvesk(root_, arguments).exitCode, 0);
    // The random data does not compress, so one copy of large takes about 2 MiB and three take
    // about 6 MiB. The limit of 4 MiB lies between them, and the small files are too small to
    // matter.
    EXPECT_EQ(fs::file_size(archive) < 2 * large.size(), run.linked);
    ReadBack back;
    ReadAll(archive, ExtractEntries, false, &back, out);
    const struct {
      std::vector<std::string> names;
      const std::string& data;
    } kGroups[] = {{{"t/a/small", "t/b/small2", "t/small3", "u/small4"}, small},
                   {{"t/a/large", "t/b/large2", "t/large3"}, large}};
    for (const auto& group : kGroups) {
      struct stat first {};
      ASSERT_EQ(stat((out + "/" + group.names[0]).c_str(), &first), 0);
      // When linked, the counts are 4 for small and 3 for large, so a name that came back as a
      // separate copy lowers the count. Copies each have a count of 1.
      EXPECT_EQ(first.st_nlink, run.linked ? group.names.size() : 1u);
      for (const std::string& name : group.names) {
        struct stat status {};
        ASSERT_EQ(stat((out + "/" + name).c_str(), &status), 0) << name;
        // Without links, only the first name may have the first name's inode, being compared with
        // itself; every other name must have a different one.
        EXPECT_EQ(status.st_ino == first.st_ino, run.linked || name == group.names[0]) << name;
        EXPECT_TRUE(ReadFile(out + "/" + name) == group.data) << name;
      }
    }
  }
}

}  // namespace
}  // namespace vesk
