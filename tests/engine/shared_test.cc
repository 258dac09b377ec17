// shared_test.cc - entries whose data is an earlier entry's: every place a
// reference may name, produced through test, the data callback and
// extraction, and every reference that must be refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "engine_fixture.h"
#include "fault_file_system.h"

namespace vesk::test {
namespace {

// The four differ in length, so a reference that lands on the wrong one is caught by its size
// alone. The third argument of Chunked in the table is 1 << 16, so kLarge, at 3 << 16 or 196608
// bytes, spans three whole chunks.
const std::string kFirst = TextBytes(30000, 1);
const std::string kSecond = TextBytes(20000, 2);
const std::string kThird = RandomBytes(9000, 3);
const std::string kLarge = TextBytes(3 << 16, 4);

// The offset of the first entry's data in a stream with no archive comment.
constexpr uint64_t kFirstData = kArchiveHeaderFixedSize + kChecksumSize + kEntryHeaderFixedSize + 1 + kChecksumSize;

// One row of the table. The entries come from a plain function pointer, so the lambdas in the
// table can capture nothing and the entries are built only when the test runs.
struct SharedCase {
  const char* what;
  std::vector<Entry> (*entries)();
  std::vector<int32_t> results;  // of each entry tested
  // What the walk returns once no further header is read. A reference refused with its header
  // leaves no result of its own, so such a row has fewer results than entries and ends in
  // ResultBadData here.
  int32_t end = ResultEndOfArchive;
  uint64_t volumeSize = 0;  // 0: one volume
};

// The entries of a walk, in the stream's order, and what each holds.
std::vector<const Entry*> Flat(const std::vector<Entry>& entries) {
  // The pointers lead into the argument, which must outlive the list and stay unchanged.
  std::vector<const Entry*> flat;
  for (const Entry& entry : entries) {
    // A block gives its members in its own place and is not listed itself: a block of a and b
    // followed by c gives a, b, c, so that position i here is position i of the walk.
    if (entry.members.empty()) flat.push_back(&entry);
    for (const Entry& member : entry.members) flat.push_back(&member);
  }
  return flat;
}

class References : public ::testing::TestWithParam<SharedCase> {
 protected:
  // The recorder is shared between tests, so what an earlier one gathered has to go before this
  // one starts.
  void SetUp() override { recorder = CallbackRecorder(); }
  ScratchDirectory dir;
};

// Each entry's result and data through test with the data callback and
// through extraction over older files, with the archive opened for
// listing (all on the caller's thread) and for extraction (read ahead), on
// one decode worker and the default: a shared entry gives its target's
// bytes as a file of its own; one that fails gives no byte past its size
// and replaces no file.
TEST_P(References, ProduceTheirTargetsDataOrFail) {
  const std::vector<Entry> entries = GetParam().entries();
  const std::string stream = Stream("", entries);
  std::vector<uint64_t> cuts;
  // With a size of 0 the loop never runs and the stream stays whole. With 4000 the cuts are 4000,
  // 8000 and so on, strictly below the stream's length, so the last volume is never empty.
  for (uint64_t cut = GetParam().volumeSize; cut != 0 && cut < stream.size(); cut += GetParam().volumeSize)
    cuts.push_back(cut);
  WriteVolumes(dir / "s.vsk", stream, cuts);
  const std::vector<const Entry*> flat = Flat(entries);
  for (const int32_t openMode : {OpenForList, OpenForExtract}) {
    // The cast is needed: a braced list of a string literal and a bare nullptr has no single
    // element type to deduce.
    for (const char* workers : {"1", static_cast<const char*>(nullptr)}) {
      for (const int32_t operation : {OperationTest, OperationExtract}) {
        // Names the combination both in failure messages and in the output directory, so that each
        // of the eight walks extracts into a directory of its own; mkdir would fail on one used
        // twice.
        const std::string how = std::to_string(openMode) + (workers ? " one worker " : " ") + std::to_string(operation);
        const std::string out = dir / ("out " + how);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        for (const Entry* entry : flat)
          if (entry->kind == KindFile) WriteFile(out + "/" + entry->name, "old");
        // Set before the archive is opened and kept until its walk is over. The pass with one
        // worker comes first and is followed by unsetenv, so a value inherited from the
        // environment is gone by the time the default is tried.
        if (workers != nullptr) setenv("DEVESK_THREADS", workers, 1);
        int32_t end = 0;
        Opened archive(dir / "s.vsk", openMode);
        const std::vector<WalkedEntry> walked = archive.Entries(operation, &end, out.c_str());
        unsetenv("DEVESK_THREADS");
        EXPECT_EQ(end, GetParam().end) << how;
        std::vector<int32_t> results;
        for (const WalkedEntry& entry : walked) results.push_back(entry.result);
        EXPECT_EQ(results, GetParam().results) << how;
        // A walk ended by a refused header returns fewer entries than the list holds, so both
        // lengths bound the loop; a wrong count has already failed the comparison of the results.
        for (size_t i = 0; i < walked.size() && i < flat.size(); ++i) {
          const Entry& entry = *flat[i];
          // Directories and links have only their results compared, since they had no older file
          // written and carry no file data to read back.
          if (entry.kind != KindFile) continue;
          const bool ok = walked[i].result == ResultSuccess;
          if (operation == OperationTest) {
            // A failed entry may have handed over some bytes before its fault was found, so only
            // their number is bounded. Comparing inside EXPECT_TRUE keeps up to 196608 bytes out
            // of a failure message.
            EXPECT_TRUE(ok ? walked[i].data == entry.data : walked[i].data.size() <= entry.data.size())
                << how << " " << entry.name;
          } else {
            EXPECT_TRUE(ReadFile(out + "/" + entry.name) == (ok ? entry.data : "old")) << how << " " << entry.name;
          }
        }
      }
    }
  }
}

// Targets named again long after their blocks have left the blocks kept,
// several blocks of 4 MiB later, come from the copies taken when they were
// first named: the walk reads the archive once, with no view of its own.
TEST(References, TargetsNamedAgainComeFromTheirCopies) {
  // Each target shares its block with 3 MiB of random bytes, which hardly compress, so the blocks
  // are large in the stream too. The third block names both targets for the first time.
  std::vector<Entry> entries{Block({File("a", kFirst), File("pad a", RandomBytes(3 << 20, 10))}),
                             Block({File("b", kSecond), File("pad b", RandomBytes(3 << 20, 11))}),
                             Block({Shared("c", kFirst, 0, 0), Shared("d", kSecond, 1, 0)})};
  // Three blocks of 4 MiB put 12 MiB between the first naming of the targets and the second. The
  // new member g after e and f shows that the block goes on normally behind its shared members.
  for (int i = 0; i < 3; ++i) entries.push_back(Block({File("filler" + std::to_string(i), RandomBytes(4 << 20, 20 + i))}));
  entries.push_back(Block({Shared("e", kFirst, 0, 0), Shared("f", kSecond, 1, 0), File("g", kThird)}));
  ScratchDirectory dir;
  WriteVolumes(dir / "a.vsk", Stream("", entries));
  FaultFileSystem fileSystem;
  SeamArchive opened(fileSystem, dir / "a.vsk", OpenForExtract);
  ASSERT_EQ(opened.Walk(OperationTest), ResultEndOfArchive);
  EXPECT_EQ(fileSystem.calls(Call::OpenForRead), 1);
}

// Replaces the place that the index given to Shared would lead to, so a reference can point where
// no entry begins. The index is still passed but no longer decides the target.
Entry WithOffset(Entry entry, uint64_t offset) {
  entry.sharesOffset = offset;
  return entry;
}

// Flips bits in the middle of a sound frame without changing its length. The entry's data stays
// the intact bytes, which the test goes on comparing with. It suits only an entry of MethodZstd,
// as the stored bytes are a Zstandard frame.
Entry Damaged(Entry entry) {
  std::string frame = Zstd(entry.data);
  frame[frame.size() / 2] ^= 0x55;
  entry.storedData = frame;
  return entry;
}

// The third argument of Shared is the position of the target's record in the vector, from 0, a
// block counting as one record; the fourth, where given, is the member within that block. So 0, 1
// names the second member of the first record.
INSTANTIATE_TEST_SUITE_P(
    Table, References,
    ::testing::Values(
        SharedCase{"a member of its own block",
                   [] { return std::vector<Entry>{Block({File("a", kFirst), File("b", kSecond), Shared("c", kFirst, 0, 0)})}; },
                   {0, 0, 0}},
        SharedCase{"a member of an earlier block",
                   [] {
                     return std::vector<Entry>{Block({File("a", kFirst), File("b", kSecond)}),
                                               Block({File("x", kThird), Shared("y", kSecond, 0, 1)}), File("after", "z")};
                   },
                   {0, 0, 0, 0, 0}},
        SharedCase{"a member two volumes back",
                   [] {
                     // The 9000 random bytes of x fill more than two volumes of 4000, so both
                     // targets lie at least two volumes before the block that names them.
                     return std::vector<Entry>{Block({File("a", kFirst), File("b", kSecond)}), File("x", kThird),
                                               Block({Shared("y", kSecond, 0, 1), Shared("z", kFirst, 0, 0)})};
                   },
                   {0, 0, 0, 0, 0}, ResultEndOfArchive, 4000},
        SharedCase{"a chunked entry",
                   [] {
                     // The same chunked record is named from inside a block and by an entry on its
                     // own; neither gives a member, as record 0 is no block.
                     return std::vector<Entry>{Chunked("c", kLarge, 1 << 16), Block({Shared("m", kLarge, 0)}),
                                               Shared("s", kLarge, 0)};
                   },
                   {0, 0, 0}},
        SharedCase{"entries of the 1.0 layout",
                   [] {
                     // Here t names the compressed record 0, while u, a block member, names record
                     // 1, which stands outside any block.
                     return std::vector<Entry>{File("z", kFirst, MethodZstd), File("s", kSecond), Shared("t", kFirst, 0),
                                               Block({Shared("u", kSecond, 1), File("v", kThird)})};
                   },
                   {0, 0, 0, 0, 0}},
        SharedCase{"members of two blocks in turn",
                   [] {
                     // The targets are c, a, d and b, so each reference moves to the other block
                     // than the one before it.
                     return std::vector<Entry>{Block({File("a", kFirst), File("b", kSecond)}),
                                               Block({File("c", kThird), File("d", kLarge)}),
                                               Block({Shared("e", kThird, 1, 0), Shared("f", kFirst, 0, 0),
                                                      Shared("g", kLarge, 1, 1), Shared("h", kSecond, 0, 1)})};
                   },
                   {0, 0, 0, 0, 0, 0, 0, 0}},
        SharedCase{"an entry naming a member",
                   [] { return std::vector<Entry>{Block({File("a", kFirst), File("b", kSecond)}), Shared("s", kSecond, 0, 1)}; },
                   {0, 0, 0}},
        // Refused with its header: the walk ends there.
        SharedCase{"a later record", [] { return std::vector<Entry>{Shared("s", kFirst, 1), File("a", kFirst)}; }, {}, ResultBadData},
        SharedCase{"the entry itself", [] { return std::vector<Entry>{File("a", kFirst), Shared("s", kFirst, 1)}; }, {0}, ResultBadData},
        SharedCase{"the member itself",
                   [] { return std::vector<Entry>{File("x", "x"), Block({File("a", kFirst), Shared("b", kFirst, 1, 1)})}; },
                   {0}, ResultBadData},
        SharedCase{"a later member of its block",
                   [] { return std::vector<Entry>{File("x", "x"), Block({Shared("a", kFirst, 1, 1), File("b", kFirst)})}; },
                   {0}, ResultBadData},
        // Refused as damaged data of the entry alone.
        SharedCase{"bytes inside an entry's data",
                   [] { return std::vector<Entry>{File("a", kFirst), WithOffset(Shared("s", kFirst, 0), kFirstData + 7), File("z", "z")}; },
                   {0, 12, 0}},
        SharedCase{"an entry's data that holds a sound header",
                   [] {
                     std::string inner;
                     AppendEntry(File("i", kThird), &inner);
                     return std::vector<Entry>{File("a", inner), WithOffset(Shared("s", kThird, 0), kFirstData), File("z", "z")};
                   },
                   {0, 0, 0}},
        SharedCase{"the archive header", [] { return std::vector<Entry>{File("a", kFirst), WithOffset(Shared("s", kFirst, 0), 0)}; }, {0, 12}},
        SharedCase{"a member past the block's last",
                   [] { return std::vector<Entry>{Block({File("a", kFirst), File("b", kSecond)}), Shared("s", kFirst, 0, 2)}; },
                   {0, 0, 12}},
        SharedCase{"a member of an entry record",
                   [] { return std::vector<Entry>{File("a", kFirst), Shared("s", kFirst, 0, 1)}; }, {0, 12}},
        SharedCase{"a shared entry",
                   [] { return std::vector<Entry>{File("a", kFirst), Shared("b", kFirst, 0), Shared("c", kFirst, 1)}; },
                   {0, 0, 12}},
        SharedCase{"data of another size",
                   [] { return std::vector<Entry>{File("a", kFirst), Shared("s", kFirst + "x", 0)}; }, {0, 12}},
        SharedCase{"data of another checksum",
                   [] {
                     // One bit differs and the length is still 30000, so only the checksum can
                     // tell this data from the target's.
                     std::string other = kFirst;
                     other[100] ^= 1;
                     return std::vector<Entry>{File("a", kFirst), Shared("s", other, 0)};
                   },
                   {0, 12}},
        SharedCase{"a directory", [] { return std::vector<Entry>{Directory("d"), Shared("s", "", 0)}; }, {0, 12}},
        SharedCase{"a link", [] { return std::vector<Entry>{Link("l", "target"), Shared("s", "target", 0)}; }, {0, 12}},
        SharedCase{"damaged data",
                   [] { return std::vector<Entry>{Damaged(File("a", kFirst, MethodZstd)), Shared("s", kFirst, 0), File("z", "z")}; },
                   {12, 12, 0}}),
    CaseName<SharedCase>);

}  // namespace
}  // namespace vesk::test
