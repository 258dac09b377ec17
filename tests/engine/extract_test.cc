// extract_test.cc - OperationExtract: files, directories, attributes,
// unsafe names and what a failed extraction leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

#include "engine_fixture.h"
#include "fault_file_system.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link is reported as itself and cannot pass for the file it points at.
// If the call fails, the expectation is recorded and a zeroed status is returned, so callers still
// compare defined values.
struct stat Status(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Shared ground for the extraction tests: a scratch directory holding the archive `a.vsk` and,
// beside it, the destination `out`. Since the destination is one level down, dir.List() also shows
// anything written above it by mistake.
class Extract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(out.c_str(), 0755), 0); }

  // Extracts every entry below `out`; the code that ended the walk.
  int32_t Run(const std::vector<Entry>& entries) {
    // The archive is written anew on every call while `out` keeps what earlier calls left there,
    // so a test can extract several times over the same tree.
    WriteVolumes(archive, Stream("", entries));
    Opened opened(archive);
    EXPECT_EQ(opened.result(), ResultSuccess);
    return opened.Walk(OperationExtract, nullptr, out.c_str());
  }

  // The superuser gets the stored bits exactly, an ordinary user has the
  // umask `mask` take its bits away.
  void ExpectRestored(const Entry& entry, mode_t mask = 0) {
    const std::string path = out + "/" + entry.name;
    const struct stat status = Status(path);
    // For stored bits 0777 and mask 022, the superuser must find 0777 and an ordinary user 0755.
    const mode_t bits = geteuid() == 0 ? entry.permissions : entry.permissions & ~mask;
    // 07777 keeps the set-user-ID, set-group-ID and sticky bits in the comparison, so a stray one
    // of these fails the test too.
    EXPECT_EQ(status.st_mode & 07777, bits) << entry.name;
    EXPECT_EQ(status.st_mtim.tv_sec, entry.mtimeSeconds) << entry.name;
    EXPECT_EQ(status.st_mtim.tv_nsec, long(entry.mtimeNanoseconds)) << entry.name;
    if (entry.kind == KindFile) {
      EXPECT_TRUE(S_ISREG(status.st_mode)) << entry.name;
      EXPECT_EQ(ReadFile(path), entry.data) << entry.name;
    } else {
      // Whatever is not a KindFile is expected to be a directory, so links must not be passed to
      // this method.
      EXPECT_TRUE(S_ISDIR(status.st_mode)) << entry.name;
    }
  }

  // `dir` has to be declared first: members are initialised in order of declaration, and the two
  // paths below are built from it.
  ScratchDirectory dir;
  const std::string archive = dir / "a.vsk";
  const std::string out = dir / "out";
};

Entry WithAttributes(Entry entry, uint16_t permissions, int64_t seconds, uint32_t nanoseconds) {
  entry.permissions = permissions;
  entry.mtimeSeconds = seconds;
  entry.mtimeNanoseconds = nanoseconds;
  return entry;
}

class UnderUmask : public Extract, public ::testing::WithParamInterface<mode_t> {};

// Whether the umask takes bits away (set after creation) or none (given at
// creation), the restored bits are exactly the stored ones for the
// superuser, and what the umask leaves of them for anyone else.
TEST_P(UnderUmask, RestoresTreeBytesTimesAndExactPermissions) {
  // Directories come after their contents. Creating a file changes the time of its directory, and
  // an ordinary user could not create one in `a/b/c` once that has mode 0555. The long name has
  // 255 + 1 + 3 = 259 characters, and -86400 is one day before 1970.
  const std::vector<Entry> entries = {
      WithAttributes(File("top.txt", "top\n"), 0644, 1000000000, 1),
      WithAttributes(File(std::string(255, 'n') + "/259", "longest name"), 0600, 1, 2),
      WithAttributes(File("a/b/c/deep.bin", RandomBytes(400000, 5), MethodZstd), 0777, 1500000000, 999999999),
      WithAttributes(File("a/b/empty", ""), 0, -86400, 0),
      WithAttributes(File("a/b/run", "#!/bin/sh\n"), 0751, 1700000000, 500),
      WithAttributes(Directory("a/b/c"), 0555, 1200000000, 42),
      WithAttributes(Directory("a/b"), 0777, 1300000000, 43),
      WithAttributes(Directory("a"), 0700, 1400000000, 44)};
  // The umask belongs to the whole process, so it is put back right after the extraction, before
  // any check is made.
  const mode_t oldMask = umask(GetParam());
  EXPECT_EQ(Run(entries), ResultEndOfArchive);
  umask(oldMask);
  for (const Entry& entry : entries) ExpectRestored(entry, GetParam());
  // With 8 entries the listing has 11 lines. The directories `a`, `a/b` and `a/b/c` are entries
  // themselves; only the parent named by 255 letters has to be counted apart.
  EXPECT_EQ(dir.List().size(), 3 + entries.size());  // a.vsk, out, nnn... and nothing stray
}

INSTANTIATE_TEST_SUITE_P(Masks, UnderUmask, ::testing::Values(mode_t(077), mode_t(022), mode_t(0)),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           char octal[8];
                           // Three octal digits give each mask its own valid test name, such as
                           // umask_077, umask_022 and umask_000.
                           std::snprintf(octal, sizeof octal, "%03o", unsigned(info.param));
                           return std::string("umask_") + octal;
                         });

TEST_F(Extract, ExistingFileIsReplacedAndExistingDirectoryKept) {
  // The old text is longer than the new one, so writing over it without cutting it off would leave
  // a tail that the comparison finds.
  WriteFile(out + "/f", "an older and longer file");
  // The directory starts with mode 0700; ExpectRestored then asks for the entry's own bits and
  // time, so keeping a directory still means giving it the stored attributes.
  ASSERT_EQ(mkdir((out + "/d").c_str(), 0700), 0);
  WriteFile(out + "/d/inside", "kept");
  const std::vector<Entry> entries = {File("f", "new"), Directory("d")};
  EXPECT_EQ(Run(entries), ResultEndOfArchive);
  for (const Entry& entry : entries) ExpectRestored(entry);
  EXPECT_EQ(ReadFile(out + "/d/inside"), "kept");
}

TEST_F(Extract, SymlinkAtTargetIsReplacedNotFollowed) {
  WriteFile(dir / "victim", "keep");
  // One link leads to a file that exists and one to nothing. Following the first would change
  // `victim`, and following the second would create `nowhere` in the scratch directory, which the
  // listing would show.
  ASSERT_EQ(symlink("../victim", (out + "/f").c_str()), 0);
  ASSERT_EQ(symlink("../nowhere", (out + "/g").c_str()), 0);
  const std::vector<Entry> entries = {File("f", "new"), File("g", "other")};
  EXPECT_EQ(Run(entries), ResultEndOfArchive);
  for (const Entry& entry : entries) ExpectRestored(entry);
  EXPECT_EQ(ReadFile(dir / "victim"), "keep");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out", "out/f", "out/g", "victim"}));
}

TEST_F(Extract, FileInTheWayOfADirectoryIsCreateError) {
  WriteFile(out + "/a", "a plain file");
  // The plain file stands in the way in three places: as the parent of a file, as the directory
  // entry itself, and as the parent of a directory. None of the runs may remove or change it.
  EXPECT_EQ(Run({File("a/x", "x")}), ResultCreateError);
  EXPECT_EQ(Run({Directory("a")}), ResultCreateError);
  EXPECT_EQ(Run({Directory("a/sub")}), ResultCreateError);
  EXPECT_EQ(ReadFile(out + "/a"), "a plain file");
}

struct NameCase {
  const char* what;
  const char* name;
};

class UnsafeName : public Extract, public ::testing::WithParamInterface<NameCase> {};

TEST_P(UnsafeName, IsRefusedAndNothingIsWritten) {
  // An absolute name points into the test's own directory.
  const char* given = GetParam().name;
  // Should such a name be accepted, what it creates would land where dir.List() can see it.
  const std::string name = given[0] == '/' ? dir / given : given;
  // Each name is tried both as a file and as a directory. The listing must stay bare even for
  // `a/../../x`, so a harmless leading part such as `a` may not be created before the refusal.
  for (const Entry& entry : {File(name, "evil"), Directory(name)}) {
    EXPECT_EQ(Run({entry}), ResultCreateError) << name;
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out"})) << name;
  }
}

// Backslashes and drive letters are ordinary characters in a Linux file name, yet names that use
// them as Windows paths do are refused here as well.
INSTANTIATE_TEST_SUITE_P(
    Names, UnsafeName,
    ::testing::Values(NameCase{"parent first", "../x"}, NameCase{"absolute", "/abs"},
                      NameCase{"parent past the top", "a/../../x"},
                      NameCase{"backslash parent inside", "a\\..\\x"},
                      NameCase{"backslash parent first", "..\\x"}, NameCase{"dot first", "./x"},
                      NameCase{"dot inside", "a/./x"}, NameCase{"empty component", "a//x"},
                      NameCase{"trailing slash", "x/"}, NameCase{"parent last", "a/.."},
                      NameCase{"drive relative", "C:x"}, NameCase{"drive absolute", "c:/x"}),
    CaseName<NameCase>);

// Under the metadata flag, which older readers refuse, a backslash is a
// byte of its component; without it a name holding one is listed and never
// written, as a reader that takes it for a separator might.
TEST_F(Extract, BackslashIsAByteOfANameOnlyUnderTheMetadataFlag) {
  EntryMetadata owner;
  owner.hasOwner = true;
  owner.userId = geteuid();
  owner.groupId = getegid();
  const struct {
    const char* name;
    bool metadata;
    int32_t result;
    std::vector<std::string> written;  // below out
  } kCases[] = {
      {"a\\b", false, ResultCreateError, {}},
      {"d\\e/f", false, ResultCreateError, {}},
      {"a\\b", true, ResultSuccess, {"a\\b"}},
      {"dir\\x2dname.slice", true, ResultSuccess, {"dir\\x2dname.slice"}},
      {"a\\..\\..\\x", true, ResultSuccess, {"a\\..\\..\\x"}},
      {"..\\x", true, ResultSuccess, {"..\\x"}},
      {"d\\e/f", true, ResultSuccess, {"d\\e", "d\\e/f"}},
      {"a/..\\", true, ResultSuccess, {"a", "a/..\\"}},
      // Still refused: a drive prefix, and '/' is still the separator.
      {"C:\\x", true, ResultCreateError, {}},
      {"a\\/../../x", true, ResultCreateError, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + (c.metadata ? " with the metadata flag" : " without"));
    fs::remove_all(out);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    Entry entry = File(c.name, "data");
    if (c.metadata) entry.metadata = MetadataArea(owner);
    WriteVolumes(archive, Stream("", {entry}));
    std::vector<std::string> listed;
    EXPECT_EQ(Opened(archive, OpenForList).Walk(OperationSkip, &listed), ResultEndOfArchive);
    EXPECT_EQ(listed, std::vector<std::string>{c.name});
    Opened opened(archive);
    EXPECT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()),
              c.result == ResultSuccess ? ResultEndOfArchive : c.result);
    std::vector<std::string> expected = {"a.vsk", "out"};
    for (const std::string& name : c.written) expected.push_back("out/" + name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.List(), expected);
    if (c.result == ResultSuccess) {
      EXPECT_EQ(ReadFile(out + "/" + c.name), "data");
    }
  }
}

TEST_F(Extract, NullDestinationsWriteBelowTheWorkingDirectory) {
  WriteVolumes(archive, Stream("", {File("sub/f", "here")}));
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The archive is opened after this change of directory, so its path must not depend on the
  // working directory. The change affects the whole process and is undone before the results are
  // checked.
  ASSERT_EQ(chdir(out.c_str()), 0);
  int32_t result;
  {
    Opened opened(archive);
    result = opened.Walk(OperationExtract);
  }
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(result, ResultEndOfArchive);
  EXPECT_EQ(ReadFile(out + "/sub/f"), "here");
}

TEST_F(Extract, DestinationNameIsTheExactOutputPath) {
  WriteVolumes(archive, Stream("", {File("f", "named")}));
  Opened opened(archive);
  EntryHeaderRecord record{};
  ASSERT_EQ(VESKReadHeader(opened.handle(), &record), ResultSuccess);
  // Given a destination name, the entry's own name `f` plays no part, and the missing parents
  // `new` and `new/dir` are created. The string is not const because the call takes a writable
  // pointer.
  std::string target = out + "/new/dir/renamed";
  EXPECT_EQ(VESKProcessFile(opened.handle(), OperationExtract, nullptr, &target[0]), ResultSuccess);
  EXPECT_EQ(ReadFile(target), "named");
}

// `make` is a function, so the entry is built when its test runs and not while the table is set
// up.
struct FailingEntry {
  const char* what;
  std::function<Entry()> make;
  int32_t expected;
};

class FailedExtraction : public Extract, public ::testing::WithParamInterface<FailingEntry> {};

// With both kinds of temporary file, since only the named one needs removing.
TEST_P(FailedExtraction, KeepsTheOldFileAndLeavesNoTemporary) {
  for (TemporaryFiles temporaryFiles : {TemporaryFiles::NamelessWhereSupported, TemporaryFiles::Named}) {
    // The old file is written again in each round, and every entry is renamed to `f`, so each
    // failure happens with an existing file at the target.
    WriteFile(out + "/f", "old");
    Entry entry = GetParam().make();
    entry.name = "f";
    WriteVolumes(archive, Stream("", {entry}));
    FaultFileSystem fileSystem({temporaryFiles});
    SeamArchive opened(fileSystem, archive);
    EXPECT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()), GetParam().expected);
    EXPECT_EQ(ReadFile(out + "/f"), "old");
    // The exact listing is what catches a temporary file left behind, whatever its name.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out", "out/f"}));
  }
}

// Only the last of the 300000 stored bytes is altered, while `data` keeps the right ones. The
// fault therefore lies at the very end of the contents.
Entry WrongChecksum() {
  Entry entry = File("f", RandomBytes(300000, 6));
  entry.storedData = entry.data;
  (*entry.storedData)[299999] ^= 1;
  return entry;
}

// Sets the stored bytes and the declared size independently of `data`, so that the two can be made
// to disagree.
Entry Packed(const std::string& data, const std::string& stored, uint64_t declared) {
  Entry entry = File("f", data, MethodZstd);
  entry.storedData = stored;
  entry.declaredSize = declared;
  return entry;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedExtraction,
    ::testing::Values(
        FailingEntry{"checksum", WrongChecksum, ResultBadData},
        FailingEntry{"garbage instead of a frame",
                     [] { return Packed("data", "not a zstd frame", 4); }, ResultBadData},
        FailingEntry{"frame cut short",
                     [] {
                       // Random bytes hardly compress, so the frame for 5000 of them is longer
                       // than 3000 bytes and the cut falls inside it.
                       const std::string data = RandomBytes(5000, 7);
                       return Packed(data, Zstd(data).substr(0, 3000), data.size());
                     },
                     ResultBadData},
        FailingEntry{"frame yields less than declared",
                     [] { return Packed("short", Zstd("short"), 6); }, ResultBadData},
        FailingEntry{"bytes after the frame",
                     [] { return Packed("data", Zstd("data") + "junk", 4); }, ResultBadData},
        FailingEntry{"unknown method",
                     [] {
                       Entry entry = File("f", "data");
                       entry.tweak = [](EntryFixed& f) { f.method = 9; };
                       return entry;
                     },
                     ResultUnknownFormat}),
    CaseName<FailingEntry>);

// The kernel clamps a time its file system cannot hold without a word
// (ext4 keeps 1901 to 2446): an entry gets its stored time exactly, or
// fails, a file or a link then left unpublished.
TEST_F(Extract, TimeTheFileSystemCannotHoldIsCloseErrorNotAnotherTime) {
  // One time lies far before and one far after what common file systems can store. A file system
  // that does hold them is allowed too, so each result is checked by its own branch.
  for (const int64_t seconds : {INT64_MIN, int64_t(1) << 62}) {
    SCOPED_TRACE(seconds);
    WriteFile(out + "/f", "old");
    for (const Entry& entry : {WithAttributes(File("f", "new"), 0644, seconds, 0),
                               WithAttributes(Directory("d"), 0755, seconds, 0),
                               WithAttributes(Link("l", "f"), 0777, seconds, 0)}) {
      const int32_t result = Run({entry});
      // A link needs its own check because ExpectRestored would take it for a directory. Status
      // does not follow links, so this reads the time of the link itself. It is removed afterwards
      // because the listing below expects none.
      if (result == ResultEndOfArchive && entry.kind == KindLink) {
        EXPECT_EQ(Status(out + "/l").st_mtim.tv_sec, seconds);
        ASSERT_EQ(unlink((out + "/l").c_str()), 0);
        continue;
      }
      if (result == ResultEndOfArchive) {
        ExpectRestored(entry);
        continue;
      }
      EXPECT_EQ(result, ResultCloseError) << entry.name;
      // After a refused time, the old contents of `f` must still be in place.
      EXPECT_EQ(ReadFile(out + "/f"), "old");
    }
    // The directory `d` is there whether or not its time could be set, since only files and links
    // are held back on failure. It is removed next so that the second time starts without it.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out", "out/d", "out/f"}));
    ASSERT_EQ(rmdir((out + "/d").c_str()), 0);
  }
}

// The times a file system shows after they are set, as the extraction
// reads them back through the seam.
class TimesSeenOtherwise final : public ForwardingFileSystem {
 public:
  explicit TimesSeenOtherwise(std::function<void(FileHandle, FileStatus*)> seen) : seen_(std::move(seen)) {}
  int StatusOf(FileHandle file, FileStatus* status) override {
    const int error = ForwardingFileSystem::StatusOf(file, status);
    if (error == 0) seen_(file, status);
    return error;
  }
  int StatusAt(FileHandle directory, const std::string& path, Links links, FileStatus* status) override {
    const int error = ForwardingFileSystem::StatusAt(directory, path, links, status);
    if (error == 0) seen_(kNoFile, status);
    return error;
  }

 private:
  std::function<void(FileHandle, FileStatus*)> seen_;
};

// Only a time clamped to a bound the file system holds fails the entry: a
// file system that rounds the times it is given or ignores them, and
// another process changing a directory's time between its setting and its
// reading back, leave each entry Ok, its data in place.
TEST_F(Extract, TimeReadBackRefusesOnlyATimeClampedToABound) {
  struct Case {
    const char* what;
    std::function<void(FileHandle, FileStatus*)> seen;
    int64_t seconds;
    int32_t result;
  } cases[] = {
      {"rounded to even seconds",
       [](FileHandle, FileStatus* status) {
         status->mtimeSeconds &= ~int64_t(1);
         status->mtimeNanoseconds = 0;
       },
       1600000001, ResultEndOfArchive},
      {"ignored: the time of making stays", [](FileHandle, FileStatus* status) { status->mtimeSeconds = time(nullptr); },
       1600000001, ResultEndOfArchive},
      {"ignored, on a file system whose times stand at its earliest",
       [](FileHandle, FileStatus* status) { status->mtimeSeconds = 0; }, 1600000001, ResultEndOfArchive},
      {"a directory's time changed by another process meanwhile",
       [](FileHandle file, FileStatus* status) {
         if (status->type != FileStatus::Directory) return;
         const int made = openat(int(file), "other", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         ASSERT_GE(made, 0);
         close(made);
         ASSERT_EQ(unlinkat(int(file), "other", 0), 0);
         struct stat changed {};
         ASSERT_EQ(fstat(int(file), &changed), 0);
         status->mtimeSeconds = changed.st_mtim.tv_sec;
       },
       1600000001, ResultEndOfArchive},
      {"clamped to the latest time held", [](FileHandle, FileStatus* status) { status->mtimeSeconds = 15032385535; },
       int64_t(1) << 62, ResultCloseError},
      {"clamped to the earliest time held", [](FileHandle, FileStatus* status) { status->mtimeSeconds = INT32_MIN; },
       INT64_MIN, ResultCloseError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Entry> members;
    for (int i = 0; i < 20; ++i) members.push_back(WithAttributes(File("d/m" + std::to_string(i), "member"), 0644, c.seconds, 7));
    const std::vector<Entry> entries = {Block(members), WithAttributes(File("f", "file"), 0644, c.seconds, 7),
                                        WithAttributes(Link("l", "f"), 0777, c.seconds, 7),
                                        WithAttributes(Directory("d"), 0755, c.seconds, 7)};
    WriteVolumes(archive, Stream("", entries));
    ASSERT_EQ(mkdir((out + "/d").c_str(), 0755), 0);
    TimesSeenOtherwise fileSystem(c.seen);
    SeamArchive opened(fileSystem, archive, OpenForExtract);
    EXPECT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()), c.result);
    if (c.result == ResultEndOfArchive) {
      EXPECT_EQ(ReadFileIfAny(out + "/d/m19"), "member");
      EXPECT_EQ(ReadFileIfAny(out + "/f"), "file");
      EXPECT_TRUE(S_ISLNK(Status(out + "/l").st_mode));
    } else {
      EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out", "out/d"}));
    }
    ASSERT_EQ(system(("rm -rf '" + out + "' && mkdir '" + out + "'").c_str()), 0);
  }
}

// The same on a real file system that does not keep the times it is
// given, as the reading back sees them: bindfs over FUSE, where the machine
// allows the mount.
TEST_F(Extract, OnAFuseMountEveryEntryIsOk) {
  const std::string bindfs = FindOnPath("bindfs");
  if (bindfs.empty() || geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs bindfs, the superuser and /dev/fuse to mount a FUSE file system";
  const std::string backing = dir / "backing";
  const std::string mounted = dir / "mounted";
  ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
  if (system((bindfs + " '" + backing + "' '" + mounted + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "mounting a FUSE file system is not permitted here";
  struct Unmount {
    std::string path;
    ~Unmount() { EXPECT_EQ(system(("umount '" + path + "'").c_str()), 0); }
  } unmount{mounted};
  std::vector<Entry> members;
  for (int i = 0; i < 20; ++i) members.push_back(WithAttributes(File("d/m" + std::to_string(i), "member"), 0644, 1600000001, 7));
  WriteVolumes(archive, Stream("", {Block(members), WithAttributes(File("f", "file"), 0600, 1600000001, 7),
                                    WithAttributes(Link("l", "f"), 0777, 1600000001, 7),
                                    WithAttributes(Directory("d"), 0750, 1600000001, 7)}));
  Opened opened(archive);
  EXPECT_EQ(opened.Walk(OperationExtract, nullptr, mounted.c_str()), ResultEndOfArchive);
  EXPECT_EQ(ReadFileIfAny(backing + "/d/m19"), "member");
  EXPECT_EQ(ReadFileIfAny(backing + "/f"), "file");
  EXPECT_TRUE(S_ISLNK(Status(backing + "/l").st_mode));
}

TEST_F(Extract, ProcessFileOutOfOrderIsBadCall) {
  WriteVolumes(archive, Stream("", {File("f", "1")}));
  Opened opened(archive);
  // No header has been read yet, so there is no entry to process.
  EXPECT_EQ(VESKProcessFile(opened.handle(), OperationTest, nullptr, nullptr), ResultBadCall);
  EntryHeaderRecord record{};
  ASSERT_EQ(VESKReadHeader(opened.handle(), &record), ResultSuccess);
  // An unknown operation is refused without using up the entry: the valid call after it still
  // succeeds. The call after that one fails, because each header allows one successful
  // ProcessFile.
  EXPECT_EQ(VESKProcessFile(opened.handle(), 3, nullptr, nullptr), ResultBadCall);
  EXPECT_EQ(VESKProcessFile(opened.handle(), OperationTest, nullptr, nullptr), ResultSuccess);
  EXPECT_EQ(VESKProcessFile(opened.handle(), OperationTest, nullptr, nullptr), ResultBadCall);
  // Null handles and a null record are answered with ResultBadCall; closing a null handle is the
  // exception and counts as success.
  EXPECT_EQ(VESKProcessFile(nullptr, OperationTest, nullptr, nullptr), ResultBadCall);
  EXPECT_EQ(VESKReadHeader(nullptr, &record), ResultBadCall);
  EXPECT_EQ(VESKReadHeader(opened.handle(), nullptr), ResultBadCall);
  EXPECT_EQ(VESKSetChangeVolProc(nullptr, nullptr), ResultBadCall);
  EXPECT_EQ(VESKSetProcessDataProc(nullptr, nullptr), ResultBadCall);
  EXPECT_EQ(VESKCloseArchive(nullptr), ResultSuccess);
}

TEST_F(Extract, FileSizeLimitIsWriteError) {
  WriteFile(out + "/big", "old");
  // The archive is written before the child sets its limit, which would otherwise apply to this
  // file as well.
  WriteVolumes(archive, Stream("", {File("big", RandomBytes(1 << 20, 8), MethodZstd)}));
  const int result = InChild([&] {
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default. With the
    // signal ignored the write fails instead, and the 1048576 bytes of the entry exceed the limit
    // of 100000.
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    Opened opened(archive);
    return opened.Walk(OperationExtract, nullptr, out.c_str());
  });
  EXPECT_EQ(result, ResultWriteError);
  EXPECT_EQ(ReadFile(out + "/big"), "old");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out", "out/big"}));
}

// As from a signal handler, while a file stands under its temporary name
// (named temporaries: for its whole extraction): the name goes at once,
// nothing is named so any more, and the entry fails with the old file
// kept.  In a child, which the call leaves making no temporary names.
TEST_F(Extract, RemovingTheTemporariesLeavesTheOldFile) {
  WriteFile(out + "/f", "old");
  WriteVolumes(archive, Stream("", {File("f", RandomBytes(100000, 9), MethodZstd), File("g", "data")}));
  const int result = InChild([&] {
    PosixFeatures named;
    named.temporaryFiles = TemporaryFiles::Named;
    FaultFileSystem fileSystem(named);
    bool removed = false;
    fileSystem.AfterCreating([&](const OutputFile& file) {
      VESKRemoveTemporaries();
      removed = access((out + "/" + file.tempName).c_str(), F_OK) != 0 && errno == ENOENT;
    });
    SeamArchive opened(fileSystem, archive, OpenForExtract);
    const int32_t walked = opened.Walk(OperationExtract, nullptr, out.c_str());
    return removed ? walked : 100;
  });
  EXPECT_EQ(result, ResultCloseError);
  EXPECT_EQ(ReadFile(out + "/f"), "old");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out", "out/f"}));
}

TEST_F(Extract, UnwritableDirectoryIsCreateError) {
  WriteVolumes(archive, Stream("", {File("f", "data"), File("sub/g", "data")}));
  // The child may run as another user, who must be able to reach and read the archive; only `out`
  // is closed to writing.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
  ASSERT_EQ(chmod(out.c_str(), 0555), 0);
  std::string destination = out;
  // The first name fails at creating a file in `out`, the second at creating the directory `sub`
  // there.
  for (const char* name : {"f", "sub/g"}) {
    const int result = InChild([&] {
      // Permissions do not bind the superuser: drop to an ordinary user.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 100;
      Opened opened(archive);
      EntryHeaderRecord record{};
      // An entry may be passed over by reading the next header without processing it; for `sub/g`
      // this skips `f`. If the name never turns up, 101 makes the test fail.
      while (VESKReadHeader(opened.handle(), &record) == ResultSuccess) {
        if (std::string(record.FileName) == name)
          return int(VESKProcessFile(opened.handle(), OperationExtract, &destination[0], nullptr));
      }
      return 101;
    });
    EXPECT_EQ(result, ResultCreateError) << name;
  }
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.vsk", "out"}));
}

// The destination is opened once and the last parent directory, and the
// one the last directory was made in, stay open, a small file is one
// write, its bits come with its creation where the umask keeps them, a
// directory in a new one is made and a file in a new one is created
// without looking first, and directories stored after their contents are
// only opened and given their attributes.
TEST_F(Extract, ManySmallFilesCostFewCalls) {
  std::vector<Entry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back(File("d/e/f" + std::to_string(i), "small", MethodZstd));
  entries.push_back(File("d/e/g/h", "in a new directory"));
  for (const char* name : {"d/e/g", "d/e", "d"}) entries.push_back(Directory(name));
  WriteVolumes(archive, Stream("", entries));
  FaultFileSystem fileSystem;
  const mode_t oldMask = umask(022);
  SeamArchive opened(fileSystem, archive);
  EXPECT_EQ(opened.Walk(OperationExtract, nullptr, out.c_str()), ResultEndOfArchive);
  umask(oldMask);
  EXPECT_EQ(fileSystem.calls(Call::OpenDirectory), 1);  // out
  // d/e and d missing, d and e made (in out's own handle), g made in the
  // kept d/e, the entry d/e (d/e/g is the kept parent of d/e/g/h, d the
  // kept one e was made in), and out once more for the files made ahead.
  EXPECT_EQ(fileSystem.calls(Call::OpenBelow), 7);
  EXPECT_EQ(fileSystem.calls(Call::MakeDirectory), 3);
  EXPECT_EQ(fileSystem.calls(Call::StatusAt), 0);
  EXPECT_EQ(fileSystem.calls(Call::Write), 201);
  EXPECT_EQ(fileSystem.calls(Call::SetPermissions), 3);  // the directories'
  EXPECT_EQ(fileSystem.calls(Call::SetModificationTime), 204);
  EXPECT_EQ(ReadFile(out + "/d/e/f199"), "small");
  for (size_t i = entries.size() - 5; i < entries.size(); ++i) ExpectRestored(entries[i]);
}

}  // namespace
}  // namespace vesk::test
