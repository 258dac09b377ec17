// ahead_test.cc - archives opened for extraction decode small entries on a
// worker ahead of the caller, and make the files of block members and of
// entries decoded whole ahead: every result, block, byte written, mode,
// time and callback is the same as when everything is read on the caller's
// thread, and the callbacks run on the caller's thread.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "fault_file_system.h"
#include "thread_pool.h"

namespace vesk::test {
namespace {

// Every entry in turn, whatever the results, tested, extracted below `out`
// or skipped by turns; what happened, in order.
std::vector<std::string> WalkAll(const std::string& path, int32_t openMode, const std::string& out) {
  recorder = CallbackRecorder();
  const auto fileSystem = MakePosixFileSystem();
  SeamArchive opened(*fileSystem, path, openMode);
  if (!opened.archive) return {"open " + std::to_string(opened.record.OpenResult)};
  opened.archive->SetProcessDataProc(RecordData);
  opened.archive->SetChangeVolumeProc(RecordVolumeChange);
  const int32_t operations[] = {OperationExtract, OperationTest, OperationExtract, OperationSkip};
  for (size_t i = 0;; ++i) {
    EntryHeaderRecord header{};
    const int32_t read = opened.archive->ReadHeader(header);
    recorder.events.push_back("header " + std::to_string(read) + " " + header.FileName);
    if (read != ResultSuccess) break;
    const int32_t done = opened.archive->ProcessFile(operations[i % 4], out.c_str(), nullptr);
    recorder.events.push_back("result " + std::to_string(done));
  }
  return recorder.events;
}

// Names below `root` with the contents, mode, time and owners of the
// files (a directory not restored has the time it was made).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = item.path().string();
    struct stat status {};
    std::string& described = tree[path.substr(root.size())];
    if (!item.is_regular_file() || lstat(path.c_str(), &status) != 0) {
      described = "<dir>";
      continue;
    }
    described = std::to_string(status.st_mode) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
                std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_uid) + ":" +
                std::to_string(status.st_gid) + " " + ReadFile(path);
  }
  return tree;
}

// The first name where the trees differ, if any.
void ExpectSameTree(const std::string& expected, const std::string& actual) {
  const std::map<std::string, std::string> want = Tree(expected), got = Tree(actual);
  for (const auto& [name, described] : want) {
    ASSERT_TRUE(got.count(name)) << name << " missing";
    ASSERT_TRUE(got.at(name) == described) << name << " differs";
  }
  EXPECT_EQ(want.size(), got.size());
}

// The threads this process runs now.
size_t ThreadsNow() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return size_t(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

// Extracts every entry, the destination taken in turn from `outs`, and
// checks before each call that nothing of the entry is there yet; the most
// threads seen after a call, into *mostThreads.
std::vector<std::string> ExtractAll(const std::string& path, int32_t openMode,
                                    const std::vector<std::string>& outs, size_t stopAfter = SIZE_MAX,
                                    size_t* mostThreads = nullptr) {
  recorder = CallbackRecorder();
  const auto fileSystem = MakePosixFileSystem();
  SeamArchive opened(*fileSystem, path, openMode);
  if (!opened.archive) return {"open " + std::to_string(opened.record.OpenResult)};
  for (size_t i = 0; i < stopAfter; ++i) {
    EntryHeaderRecord header{};
    const int32_t read = opened.archive->ReadHeader(header);
    recorder.events.push_back("header " + std::to_string(read) + " " + header.FileName);
    if (read != ResultSuccess) break;
    const std::string& out = outs[i % outs.size()];
    struct stat status {};
    if (lstat((out + "/" + header.FileName).c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
      recorder.events.push_back("already there");
    recorder.events.push_back("result " + std::to_string(opened.archive->ProcessFile(OperationExtract, out.c_str(), nullptr)));
    if (mostThreads != nullptr) *mostThreads = std::max(*mostThreads, ThreadsNow());
  }
  return recorder.events;
}

std::string Text(size_t size, unsigned seed) {
  return std::string(size / 2, char('a' + seed % 26)) + RandomBytes(size - size / 2, seed);
}

// Small files of a few sizes (some of several blocks) in directories
// stored after their contents: more than the worker may hold at once.
std::vector<Entry> SmallEntries() {
  std::vector<Entry> entries;
  for (unsigned i = 0; i < 300; ++i) {
    const size_t size = i % 50 == 7 ? 700000 : i % 10 == 3 ? 0 : 20000 + i * 37;
    entries.push_back(File("d" + std::to_string(i / 60) + "/f" + std::to_string(i), Text(size, i),
                           i % 2 ? MethodZstd : MethodStored));
    if (i % 60 == 59) entries.push_back(Directory("d" + std::to_string(i / 60)));
  }
  return entries;
}

std::vector<Entry> WithDamage() {
  std::vector<Entry> entries = SmallEntries();
  entries[40].dataChecksum = 1;
  entries[41].storedData = RandomBytes(5000, 3);  // no zstd frame
  entries[41].method = MethodZstd;
  entries[43].declaredSize = entries[43].data.size() + 1;
  entries[120].method = EntryMethod(7);  // unknown
  return entries;
}

std::vector<Entry> WithLargeEntry() {
  std::vector<Entry> entries = SmallEntries();
  entries.insert(entries.begin() + 100, File("large", Text(3 << 20, 5), MethodZstd));
  entries.insert(entries.begin() + 200, File("large-stored", Text(2 << 20, 6)));
  entries.insert(entries.begin() + 250, File("larger", Text(5 << 20, 7), MethodZstd));
  return entries;
}

// Entries decoded on the decode workers, damaged in each way the decoder
// tells: their blocks and results as on the caller's thread.
std::vector<Entry> WithDamagedLargeEntries() {
  std::vector<Entry> entries = SmallEntries();
  std::vector<Entry> large;
  for (unsigned i = 0; i < 6; ++i) {
    large.push_back(File("large" + std::to_string(i), Text((1 << 20) + i * 70001, 10 + i), i % 2 ? MethodZstd : MethodStored));
  }
  large[0].dataChecksum = 1;
  large[1].dataChecksum = 1;
  const std::string frame = Zstd(large[3].data);
  large[3].storedData = frame.substr(0, frame.size() / 2);  // cut short
  large[5].storedData = Zstd(large[5].data);
  (*large[5].storedData)[large[5].storedData->size() / 3] ^= 0x5a;
  large[5].declaredSize = large[5].data.size() - 300000;  // more than declared
  large.push_back(File("large-unending", Text(3 << 20, 17), MethodZstd));
  large.back().storedData = Unending(large.back().data) + Skippable();
  for (unsigned i = 0; i < large.size(); ++i) entries.insert(entries.begin() + 30 + i * 40, large[i]);
  return entries;
}

// Blocks of small files, with their directories as members, and chunked
// files between them, some of chunks smaller than a delivered block.
std::vector<Entry> BlockEntries() {
  std::vector<Entry> entries;
  for (unsigned b = 0; b < 12; ++b) {
    std::vector<Entry> members;
    for (unsigned i = 0; i < 25; ++i) {
      const size_t size = i % 7 == 3 ? 0 : 3000 + (b * 25 + i) * 97;
      members.push_back(File("b" + std::to_string(b) + "/f" + std::to_string(i), Text(size, b * 25 + i)));
      members.back().permissions = i % 3 == 0 ? 0755 : i % 3 == 1 ? 0600 : 0664;
      members.back().mtimeSeconds += i * 1000;
    }
    members.push_back(Directory("b" + std::to_string(b)));
    entries.push_back(Block(members));
    if (b % 3 == 1) entries.push_back(Chunked("c" + std::to_string(b), Text(300000 + b * 1000, b), 1 << 16));
    if (b % 3 == 2) entries.push_back(Chunked("c" + std::to_string(b), Text(1200000, b), 1 << 20));
    if (b % 4 == 0) entries.push_back(File("plain" + std::to_string(b), Text(5000, b), MethodZstd));
  }
  return entries;
}

std::vector<Entry> WithDamagedBlocks() {
  std::vector<Entry> entries = BlockEntries();
  entries[0].members[5].dataChecksum = 1;
  entries[0].members[8].mtimeSeconds = int64_t(1) << 40;  // past what the file system holds
  entries[2].storedData = RandomBytes(20000, 1);  // the data frame of the second block
  for (Entry& entry : entries) {
    if (entry.method == MethodChunks && entry.name == "c4") entry.storedData = ChunkedData(entry.data, 1 << 16) + "x";
    if (entry.method == MethodChunks && entry.name == "c5") entry.dataChecksum = 2;
    // A data frame cut short, read ahead: the members it still decodes
    // whole pass, the others fail.
    if (!entry.members.empty() && entry.members[0].name == "b7/f0") {
      std::string data;
      for (const Entry& member : entry.members) data += member.data;
      const std::string frame = Zstd(data);
      entry.storedData = frame.substr(0, frame.size() - 1000);
    }
  }
  return entries;
}

// The first entry's chunks are read ahead as soon as its data is asked
// for; one of them damaged.
std::vector<Entry> ChunkedFirst() {
  std::vector<Entry> entries = BlockEntries();
  Entry first = Chunked("first", Text(5 << 20, 1), 1 << 20);
  first.storedData = ChunkedData(first.data, 1 << 20);
  first.storedData->replace(first.storedData->size() / 2, 16, std::string(16, 'x'));
  entries.insert(entries.begin(), Chunked("whole", Text(3 << 20, 2), 1 << 20));
  entries.insert(entries.begin() + 2, first);
  return entries;
}

struct AheadCase {
  const char* what;
  std::vector<Entry> (*entries)();
  uint64_t volumeSize;  // 0: one volume
  bool withEndRecord;
  const char* workers = nullptr;  // DEVESK_THREADS; none: the default
};

class DecodeAheadWalk : public ::testing::TestWithParam<AheadCase> {};

TEST_P(DecodeAheadWalk, SameAsReadingOnTheCallersThread) {
  const AheadCase c = GetParam();
  if (c.workers != nullptr) setenv("DEVESK_THREADS", c.workers, 1);
  ScratchDirectory dir;
  const std::string stream = Stream("", c.entries(), c.withEndRecord);
  std::vector<uint64_t> cuts;
  for (uint64_t at = c.volumeSize; c.volumeSize > 0 && at < stream.size(); at += c.volumeSize)
    cuts.push_back(at);
  WriteVolumes(dir / "a.vsk", stream, cuts);
  ASSERT_EQ(mkdir((dir / "listed").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "ahead").c_str(), 0755), 0);
  const std::vector<std::string> listed = WalkAll(dir / "a.vsk", OpenForList, dir / "listed");
  const std::vector<std::string> ahead = WalkAll(dir / "a.vsk", OpenForExtract, dir / "ahead");
  EXPECT_EQ(recorder.threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_GT(listed.size(), 600u);
  ASSERT_EQ(listed.size(), ahead.size());
  for (size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(listed[i], ahead[i]) << "event " << i;
  ExpectSameTree(dir / "listed", dir / "ahead");
  unsetenv("DEVESK_THREADS");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeAheadWalk,
    ::testing::Values(AheadCase{"small entries and directories", SmallEntries, 0, true},
                      AheadCase{"damaged entries midway", WithDamage, 0, true},
                      AheadCase{"large entries midway", WithLargeEntry, 0, true},
                      AheadCase{"damaged large entries midway", WithDamagedLargeEntries, 0, true},
                      AheadCase{"volumes larger than a header", SmallEntries, 150000, true},
                      AheadCase{"volumes smaller than a header", SmallEntries, 30000, true},
                      AheadCase{"no end record", SmallEntries, 0, false},
                      AheadCase{"blocks and chunks", BlockEntries, 0, true},
                      AheadCase{"blocks and chunks on one worker", BlockEntries, 0, true, "1"},
                      AheadCase{"blocks and chunks on eight workers", BlockEntries, 0, true, "8"},
                      AheadCase{"damaged blocks and chunks", WithDamagedBlocks, 0, true, "4"},
                      AheadCase{"chunked files first", ChunkedFirst, 0, true, "3"},
                      AheadCase{"blocks in volumes larger than a block", BlockEntries, 400000, true},
                      AheadCase{"blocks in volumes smaller than a block", BlockEntries, 30000, true}),
    CaseName<AheadCase>);

struct ExtractCase {
  const char* what;
  std::vector<Entry> (*entries)();
  int destinations = 1;   // taken in turn, entry by entry
  int rounds = 1;         // each extracting over the last one's files
  rlim_t descriptors = 0;  // soft limit while extracting; 0: as it is
};

class FilesMadeAhead : public ::testing::TestWithParam<ExtractCase> {};

// Extracting everything: files of block members and of entries decoded
// whole are made ahead, and each appears, with its mode and time, only in
// its own call.
TEST_P(FilesMadeAhead, SameAsMakingThemInPlace) {
  const ExtractCase c = GetParam();
  ScratchDirectory dir;
  WriteVolumes(dir / "a.vsk", Stream("", c.entries()));
  std::vector<std::string> listed, ahead;
  for (int i = 0; i < c.destinations; ++i) {
    listed.push_back(dir / ("listed" + std::to_string(i)));
    ahead.push_back(dir / ("ahead" + std::to_string(i)));
    ASSERT_EQ(mkdir(listed.back().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(ahead.back().c_str(), 0755), 0);
  }
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int round = 0; round < c.rounds; ++round) {
    const std::vector<std::string> inPlace = ExtractAll(dir / "a.vsk", OpenForList, listed);
    struct rlimit lowered = saved;
    if (c.descriptors != 0) lowered.rlim_cur = c.descriptors;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::vector<std::string> madeAhead = ExtractAll(dir / "a.vsk", OpenForExtract, ahead);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_GT(inPlace.size(), 600u);
    ASSERT_EQ(inPlace.size(), madeAhead.size());
    for (size_t i = 0; i < inPlace.size(); ++i) ASSERT_EQ(inPlace[i], madeAhead[i]) << "event " << i;
  }
  for (int i = 0; i < c.destinations; ++i) ExpectSameTree(listed[i], ahead[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilesMadeAhead,
    ::testing::Values(ExtractCase{"blocks and chunks", BlockEntries},
                      ExtractCase{"damaged blocks and chunks", WithDamagedBlocks},
                      ExtractCase{"destination changing at every entry", BlockEntries, 2},
                      ExtractCase{"over files already there", BlockEntries, 1, 2},
                      ExtractCase{"few descriptors", BlockEntries, 1, 1, 24},
                      ExtractCase{"entries decoded whole", SmallEntries},
                      ExtractCase{"entries decoded whole, damaged", WithDamage},
                      ExtractCase{"entries decoded whole and large ones", WithLargeEntry, 2},
                      ExtractCase{"entries decoded whole over files already there", SmallEntries, 1, 2},
                      ExtractCase{"entries decoded whole, few descriptors", SmallEntries, 1, 1, 24}),
    CaseName<ExtractCase>);

// Entries of their own decoded ahead whole get their files made ahead as
// block members do: only the first, extracted before the worker knows
// where, is made in place.
TEST(FilesMadeAhead, EntriesDecodedWholeToo) {
  ScratchDirectory dir;
  WriteVolumes(dir / "a.vsk", Stream("", SmallEntries()));
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  FaultFileSystem fileSystem;
  SeamArchive opened(fileSystem, dir / "a.vsk", OpenForExtract);
  ASSERT_EQ(opened.Walk(OperationExtract, nullptr, (dir / "out").c_str()), ResultEndOfArchive);
  EXPECT_EQ(fileSystem.calls(Call::CreateTemporary), 1);
  EXPECT_EQ(fileSystem.calls(Call::CreateNamelessAhead), 299);
}

// Stopping midway leaves only the entries extracted so far: the files made
// ahead for later ones never appear.
TEST(FilesMadeAhead, StoppingMidwayLeavesOnlyWhatWasExtracted) {
  for (std::vector<Entry> (*entries)() : {BlockEntries, SmallEntries}) {
    ScratchDirectory dir;
    WriteVolumes(dir / "a.vsk", Stream("", entries()));
    for (const size_t taken : {size_t(1), size_t(30), size_t(100)}) {
      const std::string listed = dir / ("listed" + std::to_string(taken));
      const std::string ahead = dir / ("ahead" + std::to_string(taken));
      ASSERT_EQ(mkdir(listed.c_str(), 0755), 0);
      ASSERT_EQ(mkdir(ahead.c_str(), 0755), 0);
      ExtractAll(dir / "a.vsk", OpenForList, {listed}, taken);
      ExtractAll(dir / "a.vsk", OpenForExtract, {ahead}, taken);
      ExpectSameTree(listed, ahead);
    }
  }
}

// With no place left in the process's thread budget, reading ahead,
// decoding and making files all run on the caller's thread: not one
// thread more, and the same results and tree as with the threads.
TEST(FilesMadeAhead, WithNoThreadToHaveAllRunsOnTheCallersThread) {
  ScratchDirectory dir;
  WriteVolumes(dir / "a.vsk", Stream("", BlockEntries()));
  for (const char* out : {"listed", "threads", "alone"}) ASSERT_EQ(mkdir((dir / out).c_str(), 0755), 0);
  const std::vector<std::string> inPlace = ExtractAll(dir / "a.vsk", OpenForList, {dir / "listed"});
  size_t withThreads = 0;
  EXPECT_EQ(ExtractAll(dir / "a.vsk", OpenForExtract, {dir / "threads"}, SIZE_MAX, &withThreads), inPlace);
  // Once the archive is closed, as before it (a sanitizer's runtime may
  // have started a thread of its own on the first one).
  const size_t before = ThreadsNow();
  EXPECT_GT(withThreads, before);
  size_t alone = 0;
  {
    ThreadBudget& budget = ThreadBudget::Process();
    const ThreadLease all(budget, budget.Places());
    ASSERT_EQ(all.Places(), budget.Places());
    EXPECT_EQ(ExtractAll(dir / "a.vsk", OpenForExtract, {dir / "alone"}, SIZE_MAX, &alone), inPlace);
  }
  EXPECT_EQ(alone, before);
  ExpectSameTree(dir / "listed", dir / "threads");
  ExpectSameTree(dir / "listed", dir / "alone");
}

// A directory already there that gives new files its group: a file made
// ahead elsewhere would not have it, so the file is made in place.
TEST(FilesMadeAhead, SetGroupDirectoryGivesItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to give a directory another group";
  ScratchDirectory dir;
  WriteVolumes(dir / "a.vsk", Stream("", BlockEntries()));
  const gid_t group = getegid() + 4242;
  ASSERT_EQ(mkdir((dir / "b5").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir / "b5").c_str(), uid_t(-1), group), 0);
  ASSERT_EQ(chmod((dir / "b5").c_str(), 02775), 0);
  ExtractAll(dir / "a.vsk", OpenForExtract, {dir.path()});
  for (int i = 0; i < 25; ++i) {
    struct stat status {};
    ASSERT_EQ(lstat((dir / ("b5/f" + std::to_string(i))).c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, group) << "b5/f" << i;
  }
}

// An ordinary user's files made ahead get the stored bits less the umask
// and are linked without the privilege of linking by descriptor.
TEST(FilesMadeAhead, OrdinaryUserUnderUmask) {
  ScratchDirectory dir;
  WriteVolumes(dir / "a.vsk", Stream("", BlockEntries()));
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "a.vsk").c_str(), 0644), 0);
  const int differences = InChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 100;
    umask(027);
    if (mkdir((dir / "listed").c_str(), 0755) != 0 || mkdir((dir / "ahead").c_str(), 0755) != 0) return 101;
    const bool sameEvents = ExtractAll(dir / "a.vsk", OpenForList, {dir / "listed"}) ==
                            ExtractAll(dir / "a.vsk", OpenForExtract, {dir / "ahead"});
    return (sameEvents ? 0 : 1) + (Tree(dir / "listed") == Tree(dir / "ahead") ? 0 : 2);
  });
  EXPECT_EQ(differences, 0);
  struct stat status {};
  ASSERT_EQ(lstat((dir / "ahead/b3/f1").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u & ~0027u);
  ASSERT_EQ(lstat((dir / "ahead/b3/f2").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0664u & ~0027u);
}

// Closing while the worker is busy or waiting for room stops it.
TEST(DecodeAhead, ClosingMidwayStopsTheWorker) {
  ScratchDirectory dir;
  WriteVolumes(dir / "a.vsk", Stream("", SmallEntries()));
  for (int taken : {0, 1, 5}) {
    const auto fileSystem = MakePosixFileSystem();
    SeamArchive opened(*fileSystem, dir / "a.vsk", OpenForExtract);
    for (int i = 0; i < taken; ++i) {
      EntryHeaderRecord header{};
      ASSERT_EQ(opened.archive->ReadHeader(header), ResultSuccess);
    }
  }
}

}  // namespace
}  // namespace vesk::test
