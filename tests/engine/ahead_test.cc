// ahead_test.cc - archives opened for extraction decode small entries on a
// worker ahead of the caller: every result, block, byte written and
// callback is the same as when everything is read on the caller's thread,
// and the callbacks run on the caller's thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "engine_fixture.h"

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

// Names below `root` with the contents of the files.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = item.path().string().substr(root.size());
    tree[name] = item.is_regular_file() ? ReadFile(item.path().string()) : "<dir>";
  }
  return tree;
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
  entries[2].storedData = RandomBytes(20000, 1);  // the data frame of the second block
  for (Entry& entry : entries) {
    if (entry.method == MethodChunks && entry.name == "c4") entry.storedData = ChunkedData(entry.data, 1 << 16) + "x";
    if (entry.method == MethodChunks && entry.name == "c5") entry.dataChecksum = 2;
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
  EXPECT_EQ(Tree(dir / "listed"), Tree(dir / "ahead"));
  unsetenv("DEVESK_THREADS");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeAheadWalk,
    ::testing::Values(AheadCase{"small entries and directories", SmallEntries, 0, true},
                      AheadCase{"damaged entries midway", WithDamage, 0, true},
                      AheadCase{"large entries midway", WithLargeEntry, 0, true},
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
