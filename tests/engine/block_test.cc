// block_test.cc - archives with blocks and chunked entries: every shape
// read back, every broken record refused with its code, damage confined
// to the members it touches, and blocks cut by volumes anywhere.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeaderSize
#include <zstd.h>

#include "engine_fixture.h"

namespace vesk::test {
namespace {

// What a walk did to each entry: its name, result and data given.
struct Step {
  std::string name;
  int32_t result;
  std::string data;
  // Lets whole vectors of steps be compared at once, so an entry missing, added or out of order
  // fails a test just as wrong bytes do.
  bool operator==(const Step& other) const {
    return name == other.name && result == other.result && data == other.data;
  }
};
struct Walked {
  int32_t open = 0;
  // Only entries whose header was read get a step; the header read that stops the walk shows in
  // `end` alone.
  std::vector<Step> steps;
  int32_t end = 0;  // the result that ended the walk
};

// Each entry in turn, by operations[i % size]; through the C ABI.
Walked WalkWith(const std::string& path, const std::vector<int32_t>& operations,
                const std::string& out = "", int32_t openMode = OpenForExtract) {
  // Opens the archive, then alternates header reads and processing until a header read gives
  // anything but success. A failed VESKProcessFile is only recorded, so the walk also shows what
  // happens to the entries after a damaged one.
  Walked walked;
  Opened archive(path, openMode);
  walked.open = archive.result();
  // Without a handle there is nothing to walk: `open` holds the reason, `steps` is empty and `end`
  // keeps its initial 0, so `end` alone does not tell a failed open apart.
  if (archive.handle() == nullptr) return walked;
  RecordCallbacks(archive.handle());
  for (size_t i = 0;; ++i) {
    EntryHeaderRecord header{};
    walked.end = VESKReadHeader(archive.handle(), &header);
    if (walked.end != ResultSuccess) return walked;
    // The recorder gathers data across calls, so it is emptied here; otherwise each step would
    // also hold the bytes of the entries before it.
    recorder.data.clear();
    // Operations repeat in a cycle: with {Test, Skip}, entries 0, 2, 4 are tested and 1, 3, 5
    // skipped. An empty `out` is passed as a null destination.
    const int32_t result = VESKProcessFile(archive.handle(), operations[i % operations.size()],
                                           out.empty() ? nullptr : out.c_str(), nullptr);
    walked.steps.push_back({header.FileName, result, recorder.data});
  }
}

std::vector<std::string> NamesIn(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(path)) names.push_back(item.path().filename());
  // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// With a single operation the cycle index is 0 for each entry, so each one is tested.
Walked TestAll(const std::string& path) { return WalkWith(path, {OperationTest}); }

// The steps of a walk that tests every entry and finds each whole.
std::vector<Step> Whole(const std::vector<Entry>& entries) {
  // A block is no step of its own: its members stand in its place, in their order. An entry
  // without members stands for itself, so a list mixing both flattens to what a walk should
  // report.
  std::vector<Step> steps;
  for (const Entry& entry : entries) {
    if (entry.members.empty()) steps.push_back({entry.name, ResultSuccess, entry.data});
    for (const Entry& member : entry.members) steps.push_back({member.name, ResultSuccess, member.data});
  }
  return steps;
}

// The same size and seed give the same bytes, and a shorter text is a prefix of a longer one with
// the same seed. FirstChunks and LastChunkData rely on that to match the text declared by
// WithChunk.
std::string Text(size_t size, unsigned seed) {
  std::string text;
  while (text.size() < size) text += "line " + std::to_string(seed++ % 97) + " of some text\n";
  // The loop adds whole lines and may overshoot, so the text is trimmed to the exact size; size 0
  // gives an empty string.
  text.resize(size);
  return text;
}

// Sizes grow by 13 bytes a file and seeds differ, so members mixed up or cut at the wrong offset
// show. SmallFiles("f", 3, 200) gives f0 of 200 bytes, f1 of 213 and f2 of 226.
std::vector<Entry> SmallFiles(const std::string& prefix, unsigned count, size_t size) {
  std::vector<Entry> files;
  for (unsigned i = 0; i < count; ++i)
    files.push_back(File(prefix + std::to_string(i), Text(size + i * 13, i)));
  return files;
}

class Blocks : public ::testing::Test {
 protected:
  // The recorder outlives a single test, so it is replaced here; callbacks counted by an earlier
  // test would otherwise spoil the volume counts.
  void SetUp() override { recorder = CallbackRecorder(); }
  // Each call writes to the same name, so an archive from an earlier call in the test must be
  // walked before the next is written. The cuts are byte offsets in the whole stream; with none
  // there is one volume.
  std::string Write(const std::vector<Entry>& entries, const std::vector<uint64_t>& cuts = {}) {
    WriteVolumes(dir / "a.vsk", Stream("", entries), cuts);
    return dir / "a.vsk";
  }
  ScratchDirectory dir;
};

struct ShapeCase {
  const char* what;
  // A function rather than a list, so the entries, some of them megabytes long, are built when a
  // test asks for them and not when the table is registered.
  std::vector<Entry> (*entries)();
};

class BlockShapes : public Blocks, public ::testing::WithParamInterface<ShapeCase> {};

// Tested, each member gives its bytes; extracted, the tree holds them.
TEST_P(BlockShapes, ReadBackWhole) {
  const std::vector<Entry> entries = GetParam().entries();
  const std::string path = Write(entries);
  const Walked tested = TestAll(path);
  EXPECT_EQ(tested.end, ResultEndOfArchive);
  // Compares names, results and bytes together, block members included, so order across blocks and
  // plain entries is checked too.
  EXPECT_EQ(tested.steps, Whole(entries));
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  const Walked extracted = WalkWith(path, {OperationExtract}, dir / "out");
  EXPECT_EQ(extracted.end, ResultEndOfArchive);
  for (const Step& step : Whole(entries)) {
    // The entry itself is examined, not what it points to: l/far names a target outside the tree
    // that no case creates, and following it would fail.
    struct stat info {};
    ASSERT_EQ(lstat((dir / "out/" + step.name).c_str(), &info), 0) << step.name;
    if (S_ISLNK(info.st_mode)) {
      // readlink adds no terminating zero. The buffer starts zeroed and one byte is held back from
      // the call, so the target reads as a C string.
      char target[4096] = {};
      ASSERT_GT(readlink((dir / "out/" + step.name).c_str(), target, sizeof target - 1), 0);
      // For a link, the data is its target text. Directories match neither branch, so for them it
      // is enough that they exist.
      EXPECT_EQ(std::string(target), step.data);
    }
    if (S_ISREG(info.st_mode)) {
      // Compared inside EXPECT_TRUE so that a mismatch prints the name and not the contents, which
      // reach 4 MiB in this table.
      EXPECT_TRUE(ReadFile(dir / "out/" + step.name) == step.data) << step.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockShapes,
    ::testing::Values(
        ShapeCase{"one member", [] { return std::vector<Entry>{Block({File("only", Text(5000, 1))})}; }},
        ShapeCase{"many members then their directory",
                  [] {
                    // The directory comes after its 300 files, so extraction has to make "d" for
                    // the first file and later accept that it is already there.
                    std::vector<Entry> members = SmallFiles("d/f", 300, 900);
                    members.push_back(Directory("d"));
                    return std::vector<Entry>{Block(members)};
                  }},
        ShapeCase{"empty files and directories only, no data frame",
                  [] {
                    // No member has a byte, so the members' sizes add up to 0 and there is nothing
                    // for a data frame to hold.
                    return std::vector<Entry>{
                        Block({File("e/one", ""), File("e/two", ""), Directory("e")})};
                  }},
        ShapeCase{"empty files among others",
                  [] {
                    // Empty members share an offset with their neighbour: a and b both start at 0,
                    // c starts and ends at 70000, and d is the one byte from there.
                    return std::vector<Entry>{
                        Block({File("a", ""), File("b", Text(70000, 2)), File("c", ""), File("d", "x")})};
                  }},
        ShapeCase{"links among the members",
                  [] {
                    // Both a link to a sibling and one leading out of the tree must come back with
                    // their target text unchanged.
                    return std::vector<Entry>{Block(
                        {File("l/file", Text(3000, 3)), Link("l/link", "file"), Link("l/far", "../elsewhere/x"),
                         Directory("l")})};
                  }},
        ShapeCase{"member larger than a delivered block",
                  [] { return std::vector<Entry>{Block({File("big", RandomBytes(700000, 3))})}; }},
        ShapeCase{"blocks beside 1.0 entries",
                  [] {
                    // Blocks and plain entries alternate, so whatever the reader keeps about a
                    // block has to be finished with before the next entry and begun anew for the
                    // second block.
                    return std::vector<Entry>{Block(SmallFiles("a", 20, 100)), File("plain", "plain"),
                                              File("packed", Text(9000, 4), MethodZstd),
                                              Block(SmallFiles("b", 20, 100)), Directory("dir")};
                  }},
        ShapeCase{"chunks of every length",
                  [] {
                    // 64 KiB, a size the table of broken records goes below to be refused. The
                    // entries cover the edges: s bytes fill one chunk, s + 1 leave a second chunk
                    // of one byte, 7 * s + 12345 make eight chunks, and 3 MiB + 99 in chunks of 1
                    // MiB make four.
                    const uint32_t s = 1 << 16;
                    return std::vector<Entry>{
                        Chunked("one byte", "z", s), Chunked("one chunk", RandomBytes(s, 5), s),
                        Chunked("chunk and a byte", RandomBytes(s + 1, 6), s),
                        Chunked("many chunks", Text(7 * s + 12345, 7), s),
                        Chunked("larger chunks", Text(3 * (s << 4) + 99, 8), s << 4)};
                  }},
        ShapeCase{"a file larger than a block, in chunks after blocks",
                  [] {
                    // 4 MiB + 777 bytes in chunks of 1 MiB make five chunks, the last of 777
                    // bytes, with a block on either side to show that the two ways of decoding
                    // hand over to each other.
                    return std::vector<Entry>{Block(SmallFiles("s", 10, 3000)),
                                              Chunked("large", Text((1 << 22) + 777, 9), 1 << 20),
                                              Block(SmallFiles("t", 10, 3000))};
                  }}),
    CaseName<ShapeCase>);

// One field or frame of an otherwise sound record changed.
struct BrokenCase {
  const char* what;
  // Of the four functions below, the helpers set exactly one and leave the others null. This one
  // changes the fixed part of the block.
  void (*block)(BlockHeader&);
  // Changes the header of the middle member of SmallBlock, leaving sound members before and after
  // it.
  void (*member)(EntryFixed&);
  // Takes the sound, uncompressed member headers and returns the bytes to store as the headers
  // frame.
  std::string (*headers)(const std::string& headers);
  // When set, the archive holds one chunked entry instead of a block; BrokenEntries tests this one
  // first.
  void (*chunked)(EntryFixed&);
};
BrokenCase BlockField(const char* what, void (*tweak)(BlockHeader&)) { return {what, tweak, nullptr, nullptr, nullptr}; }
BrokenCase MemberField(const char* what, void (*tweak)(EntryFixed&)) { return {what, nullptr, tweak, nullptr, nullptr}; }
BrokenCase HeadersFrame(const char* what, std::string (*frame)(const std::string&)) { return {what, nullptr, nullptr, frame, nullptr}; }
BrokenCase ChunkedField(const char* what, void (*tweak)(EntryFixed&)) { return {what, nullptr, nullptr, nullptr, tweak}; }

// Three members, so that the one BrokenEntries changes has a neighbour on both sides.
Entry SmallBlock() { return Block(SmallFiles("f", 3, 200)); }

// Builds the plain bytes that a headers frame decodes to, so a test can wrap them in a frame of
// its own making.
std::string MemberHeaders(const Entry& block) {
  std::string headers;
  // Each member is copied, because the method is changed for writing and the caller's block must
  // keep its members as they were.
  for (Entry member : block.members) {
    member.method = MethodInBlock;
    AppendEntry(member, &headers);
  }
  return headers;
}

std::vector<Entry> BrokenEntries(const BrokenCase& c) {
  if (c.chunked != nullptr) {
    // 100000 bytes in chunks of 64 KiB make two, one full and one of 34464 bytes, so the entry is
    // sound but for the changed field.
    Entry entry = Chunked("c", Text(100000, 1), 1 << 16);
    entry.tweak = c.chunked;
    return {entry};
  }
  Entry block = SmallBlock();
  block.blockTweak = c.block;
  // For rows that break something else this assigns null, which leaves the member as it is.
  block.members[1].tweak = c.member;
  if (c.headers != nullptr) block.headersFrame = c.headers(MemberHeaders(block));
  return {block};
}

// A frame with no content size whose window is 2^windowLog.
std::string WideFrame(const std::string& data, int windowLog) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // A log of 25 asks for a window of 32 MiB, above the limit of 16 MiB that the tables probe; 17
  // gives 128 KiB, well within it.
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  // The frame header then carries no content size, which leaves the place free for DeclaringSize
  // to add one.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  // The output must have room for the whole frame: the loop below ends only when zstd has nothing
  // left to flush, and a full buffer would keep it waiting forever.
  std::string frame(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer out{&frame[0], frame.size(), 0};
  // Streamed, so that zstd cannot fit the window to a size it knows.
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
  // Takes whatever input the first call left, then ends the frame; a result of 0 means that all of
  // it was written.
  while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_end) != 0) {}
  ZSTD_freeCCtx(context);
  frame.resize(out.pos);
  return frame;
}

// The frame, saying it decodes to `size` bytes though its window stays wider.
std::string DeclaringSize(std::string frame, uint32_t size) {
  // Rewrites the zstd frame header by hand, for frames from WideFrame: four bytes of magic, the
  // descriptor at 4 and the window byte at 5. With no dictionary id, the content size belongs at
  // 6.
  uint8_t declared[4];
  Store32(declared, size);
  frame.insert(6, reinterpret_cast<const char*>(declared), sizeof declared);
  // The top two bits of the descriptor give the width of the size field, and the value 2 means
  // four bytes. They were 0, as WideFrame leaves the size out, so setting one bit is enough; the
  // window byte stays in force.
  frame[4] = char(uint8_t(frame[4]) | 0x80);  // four bytes of content size
  return frame;
}

// Archives whose first record is refused as a broken header.
class BrokenRecords : public Blocks, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenRecords, RefusedAtTheFirstHeader) {
  const Walked walked = TestAll(Write(BrokenEntries(GetParam())));
  // The archive's own header is sound, so opening succeeds and the refusal comes from the first
  // VESKReadHeader, before any member is listed.
  EXPECT_EQ(walked.open, ResultSuccess);
  EXPECT_TRUE(walked.steps.empty());
  EXPECT_EQ(walked.end, ResultBadData);
}

TEST_F(Blocks, ChunkedEntryWithoutDataIsBroken) {
  // A file of no bytes would have no chunks at all, and the format has no such record: an empty
  // entry cannot be a chunked one.
  EXPECT_EQ(TestAll(Write({Chunked("c", "", 1 << 16)})).end, ResultBadData);
}

// Rows for a bound pass it by as little as they can, such as 2^24 + 1 for the sizes, so a limit
// that is off by one is noticed. The row for method 3 also clears the chunk size, so that the
// method is all that is wrong with it.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenRecords,
    ::testing::Values(
        BlockField("no members", [](BlockHeader& f) { f.memberCount = 0; }),
        BlockField("too many members", [](BlockHeader& f) { f.memberCount = 65536; }),
        BlockField("fewer members than headers", [](BlockHeader& f) { --f.memberCount; }),
        BlockField("more members than headers", [](BlockHeader& f) { ++f.memberCount; }),
        BlockField("headers size zero", [](BlockHeader& f) { f.headersSize = 0; }),
        BlockField("headers size above the frame's", [](BlockHeader& f) { ++f.headersSize; }),
        BlockField("headers size above the bound", [](BlockHeader& f) { f.headersSize = (1u << 24) + 1; }),
        BlockField("headers stored size zero", [](BlockHeader& f) { f.headersStoredSize = 0; }),
        BlockField("headers stored size above the bound", [](BlockHeader& f) { f.headersStoredSize = kMaxBlockStoredSize + 1; }),
        BlockField("data size above the bound", [](BlockHeader& f) { f.dataSize = (1u << 24) + 1; }),
        BlockField("data size above the members' sizes", [](BlockHeader& f) { ++f.dataSize; }),
        BlockField("data without a data frame", [](BlockHeader& f) { f.dataStoredSize = 0; }),
        BlockField("a data frame without data", [](BlockHeader& f) { f.dataSize = 0; }),
        MemberField("member with method 0", [](EntryFixed& f) { f.method = MethodStored; }),
        MemberField("member with stored data", [](EntryFixed& f) { f.storedSize = 1; }),
        MemberField("member with a chunk size", [](EntryFixed& f) { f.chunkSize = 1 << 16; }),
        MemberField("member sizes above the data", [](EntryFixed& f) { ++f.size; }),
        HeadersFrame("headers frame of a byte more", [](const std::string& h) { return Zstd(h + "x"); }),
        HeadersFrame("bytes after the headers frame", [](const std::string& h) { return Zstd(h) + "junk"; }),
        HeadersFrame("headers in two frames", [](const std::string& h) { return Zstd(h.substr(0, 9)) + Zstd(h.substr(9)); }),
        HeadersFrame("headers frame that never ends", [](const std::string& h) { return Unending(h); }),
        HeadersFrame("headers after a skippable frame", [](const std::string& h) { return Skippable() + Zstd(h); }),
        HeadersFrame("headers frame with a window above 16 MiB", [](const std::string& h) { return WideFrame(h, 25); }),
        HeadersFrame("headers frame that is no frame", [](const std::string& h) { return RandomBytes(h.size(), 1); }),
        HeadersFrame("member tag wrong", [](const std::string& h) { return Zstd("VENX" + h.substr(4)); }),
        ChunkedField("chunk size not a power of two", [](EntryFixed& f) { f.chunkSize = 65537; }),
        ChunkedField("chunk size below 64 KiB", [](EntryFixed& f) { f.chunkSize = 1 << 15; }),
        ChunkedField("chunk size above 16 MiB", [](EntryFixed& f) { f.chunkSize = 1 << 25; }),
        ChunkedField("chunked directory", [](EntryFixed& f) { f.kind = KindDirectory; }),
        ChunkedField("method 3 outside a block", [](EntryFixed& f) { f.method = MethodInBlock; f.chunkSize = 0; })),
    CaseName<BrokenCase>);

// Without the blocks flag, a block is no record and chunks an unknown method.
TEST_F(Blocks, WithoutTheFlagBlocksAreBrokenAndChunksUnknown) {
  for (const bool block : {true, false}) {
    std::string stream = Stream("", {block ? SmallBlock() : Chunked("c", "data", 1 << 16), File("after", "x")});
    std::string header;
    AppendArchiveHeader("", &header);
    // Swaps in an archive header without the flag, written over the first bytes. This relies on
    // both headers having the same length, as all offsets below count from header.size().
    stream.replace(0, header.size(), header);
    // Has to come before the decoding and the checksum below, as both must see the field already
    // cleared.
    if (!block) Store32(reinterpret_cast<uint8_t*>(&stream[header.size() + 52]), 0);
    if (!block) {  // the entry's own checksum, over its changed field
      EntryFixed fixed{};
      DecodeEntryFixed(reinterpret_cast<const uint8_t*>(&stream[header.size()]), 0, &fixed);
      // The header's length varies with the entry, so it is worked out from the decoded fixed
      // part; the checksum takes the last kChecksumSize bytes and covers all that comes before.
      const size_t covered = EntryHeaderSize(fixed) - kChecksumSize;
      // Without a matching checksum the entry would be refused as broken, and the test would not
      // reach the answer for an unknown method.
      Store64(reinterpret_cast<uint8_t*>(&stream[header.size() + covered]),
              Checksum(&stream[header.size()], covered));
    }
    WriteVolumes(dir / "a.vsk", stream);
    const Walked walked = TestAll(dir / "a.vsk");
    if (block) {
      // The reader cannot make out a record here, so it cannot step over it either, and "after" is
      // not reached.
      EXPECT_TRUE(walked.steps.empty());
      EXPECT_EQ(walked.end, ResultBadData);
    } else {
      // The chunked entry still has a sound header: it is listed, only its processing fails, and
      // the walk goes on to "after".
      ASSERT_EQ(walked.steps.size(), 2u);
      EXPECT_EQ(walked.steps[0].result, ResultUnknownFormat);
      EXPECT_EQ(walked.steps[1].result, ResultSuccess);
    }
  }
}

TEST_F(Blocks, BrokenFixedPartChecksum) {
  std::string stream = Stream("", {SmallBlock()});
  std::string header;
  // Built only for its length, which is where the block starts.
  AppendArchiveHeader("", &header, kArchiveFlagBlocks);
  // One bit inside the fixed part changes and the stored checksum stays as it was, so the two
  // disagree.
  stream[header.size() + 30] ^= 1;
  WriteVolumes(dir / "a.vsk", stream);
  EXPECT_EQ(TestAll(dir / "a.vsk").end, ResultBadData);
}

struct DamageCase {
  const char* what;
  std::vector<Entry> (*entries)();
  // In these lists 0 is success and 12 is ResultBadData.
  std::vector<int32_t> results;  // of each entry tested, the last one being "after"
};

std::vector<Entry> WithChunk(std::string (*chunks)()) {
  // The entry still declares the size and data of the full text, three chunks of 64 KiB; only the
  // stored bytes are replaced, so a row differs from a sound entry just in what it stores.
  Entry entry = Chunked("c", Text(3 << 16, 2), 1 << 16);
  entry.storedData = chunks();
  return {entry, File("after", "x")};
}

// A chunk is stored as the length of its frame in four bytes, then the frame. The length counts
// the frame alone, not itself.
std::string Chunk(const std::string& frame) {
  uint8_t length[4];
  Store32(length, uint32_t(frame.size()));
  return std::string(reinterpret_cast<const char*>(length), 4) + frame;
}

std::string GoodChunks() { return ChunkedData(Text(3 << 16, 2), 1 << 16); }
// The first two of the three chunks, good as they are, so that damage in a row built on them lies
// in the third; LastChunkData gives the plain bytes of that one, from 131072 on.
std::string FirstChunks() { return ChunkedData(Text(2 << 16, 2), 1 << 16); }
std::string LastChunkData() { return Text(3 << 16, 2).substr(2 << 16); }

// Four members of 100 KiB of noise: the frame's blocks of 128 KiB end
// inside the last member, so a frame cut short spoils that one alone.
std::vector<Entry> NoiseBlock(std::string (*frame)(const std::string& data)) {
  // The data is 400000 bytes and n3 starts at 300000, while zstd's blocks end at 131072, 262144
  // and 393216. Losing the last 1000 bytes of the frame spoils only what lies past 393216, so n0
  // to n2 are whole.
  std::vector<Entry> members;
  std::string data;
  for (unsigned i = 0; i < 4; ++i) {
    members.push_back(File("n" + std::to_string(i), RandomBytes(100000, i)));
    data += members.back().data;
  }
  Entry block = Block(members);
  // Replaces only the stored frame. The members keep their sizes and checksums, against which the
  // decoded bytes are judged.
  block.storedData = frame(data);
  return {block, File("after", "x")};
}

class Damage : public Blocks, public ::testing::WithParamInterface<DamageCase> {};

// Every entry's result, tested with the data callback (as P does; T only
// lacks the callback) and extracted over files already there, with the
// whole archive read on the caller's thread or ahead of it (files made
// ahead, on one decode worker or the default): the walk goes on past the
// damage, a member that fails gives no byte beyond its size and replaces
// no file.
TEST_P(Damage, FailsOnlyWhatItTouches) {
  const std::vector<Entry> entries = GetParam().entries();
  const std::vector<Step> whole = Whole(entries);
  const std::string path = Write(entries);
  for (const int32_t openMode : {OpenForList, OpenForExtract}) {
    // The cast gives both items one type, without which the list could not be deduced. Null stands
    // for leaving the variable unset.
    for (const char* workers : {"1", static_cast<const char*>(nullptr)}) {
      for (const int32_t operation : {OperationTest, OperationExtract}) {
        // Tells the rounds apart in messages and names the output directory, so it must differ for
        // each round or mkdir would fail.
        const std::string how = std::to_string(openMode) + (workers ? " one worker " : " ") + std::to_string(operation);
        // Set before the archive is opened by WalkWith, so it is there whenever the reader looks
        // for it.
        if (workers != nullptr) setenv("DEVESK_THREADS", workers, 1);
        const std::string out = dir / ("out " + how);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        // Files with known contents are put in place first, so that one replaced or removed by a
        // failing member can be told from one left alone.
        for (const Step& step : whole) WriteFile(out + "/" + step.name, "old");
        const Walked walked = WalkWith(path, {operation}, out, openMode);
        // The round with null relies on this: it would otherwise run with the one worker of the
        // round before.
        unsetenv("DEVESK_THREADS");
        std::vector<int32_t> results;
        for (const Step& step : walked.steps) results.push_back(step.result);
        EXPECT_EQ(results, GetParam().results) << how;
        EXPECT_EQ(walked.end, ResultEndOfArchive) << how;
        // The check of the results above does not stop the test, so a walk that ended early must
        // not lead to reading past its steps.
        for (size_t i = 0; i < std::min(whole.size(), walked.steps.size()); ++i) {
          const Step& step = walked.steps[i];
          const bool ok = step.result == ResultSuccess;
          const std::string file = ReadFile(out + "/" + step.name);
          if (operation == OperationTest) {
            // A failing member may have given some bytes before its damage showed, but no more
            // than its declared size.
            EXPECT_TRUE(ok ? step.data == whole[i].data : step.data.size() <= whole[i].data.size()) << how << " " << step.name;
          }
          // Reads as (ok and extracting) ? new contents : "old". Testing must therefore leave the
          // files alone as well, and so must an extraction that fails.
          EXPECT_TRUE(ok && operation == OperationExtract ? file == whole[i].data : file == "old") << how << " " << step.name;
        }
      }
    }
  }
}

// Damage known from the frame's start fails all four members, while damage met later spares those
// already decoded. A chunked entry is a single file, so one bad chunk fails it whole.
// DeclaringSize gives the wide frames their right size, leaving the window as the only fault; the
// chunk without a content size has a window of 128 KiB, so the missing size is its only fault.
INSTANTIATE_TEST_SUITE_P(
    Table, Damage,
    ::testing::Values(
        DamageCase{"data frame that is no frame", [] { return NoiseBlock([](const std::string& d) { return RandomBytes(d.size(), 9); }); }, {12, 12, 12, 12, 0}},
        DamageCase{"data frame cut short", [] { return NoiseBlock([](const std::string& d) { const std::string f = Zstd(d); return f.substr(0, f.size() - 1000); }); }, {0, 0, 0, 12, 0}},
        DamageCase{"data frame of a byte more", [] { return NoiseBlock([](const std::string& d) { return Zstd(d + "x"); }); }, {12, 12, 12, 12, 0}},
        DamageCase{"data frame with a window above 16 MiB", [] { return NoiseBlock([](const std::string& d) { return DeclaringSize(WideFrame(d, 25), uint32_t(d.size())); }); }, {12, 12, 12, 12, 0}},
        DamageCase{"data after a skippable frame", [] { return NoiseBlock([](const std::string& d) { return Skippable() + Zstd(d); }); }, {12, 12, 12, 12, 0}},
        // Damage that shows only after the frame's last byte falls on the
        // member that holds it.
        DamageCase{"a byte after the data frame", [] { return NoiseBlock([](const std::string& d) { return Zstd(d) + "x"; }); }, {0, 0, 0, 12, 0}},
        DamageCase{"a skippable frame after the data frame", [] { return NoiseBlock([](const std::string& d) { return Zstd(d) + Skippable(); }); }, {0, 0, 0, 12, 0}},
        DamageCase{"data frame that never ends", [] { return NoiseBlock([](const std::string& d) { return Unending(d); }); }, {0, 0, 0, 12, 0}},
        DamageCase{"member checksum wrong",
                   [] {
                     std::vector<Entry> entries = NoiseBlock([](const std::string& d) { return Zstd(d); });
                     // The data decodes correctly and only n1's checksum disagrees, so its
                     // neighbours in the same frame must still pass.
                     entries[0].members[1].dataChecksum = 1;
                     return entries;
                   },
                   {0, 12, 0, 0, 0}},
        DamageCase{"chunk lengths short of the stored size", [] { return WithChunk([] { return GoodChunks() + "tail"; }); }, {12, 0}},
        DamageCase{"chunk length past the stored size", [] { return WithChunk([] { return FirstChunks() + Chunk(Zstd(LastChunkData())).substr(0, 20); }); }, {12, 0}},
        DamageCase{"chunk length zero", [] { return WithChunk([] { return FirstChunks() + std::string(4, '\0') + "pad"; }); }, {12, 0}},
        DamageCase{"chunk of a byte less", [] { return WithChunk([] { return FirstChunks() + Chunk(Zstd(LastChunkData().substr(1))); }); }, {12, 0}},
        DamageCase{"chunk in two frames", [] { return WithChunk([] { const std::string d = LastChunkData(); return FirstChunks() + Chunk(Zstd(d.substr(0, 5)) + Zstd(d.substr(5))); }); }, {12, 0}},
        DamageCase{"chunk without its content size", [] { return WithChunk([] { return FirstChunks() + Chunk(WideFrame(LastChunkData(), 17)); }); }, {12, 0}},
        DamageCase{"chunk with a window above 16 MiB", [] { return WithChunk([] { const std::string d = LastChunkData(); return FirstChunks() + Chunk(DeclaringSize(WideFrame(d, 25), uint32_t(d.size()))); }); }, {12, 0}},
        DamageCase{"a byte after a chunk's frame", [] { return WithChunk([] { return FirstChunks() + Chunk(Zstd(LastChunkData()) + "x"); }); }, {12, 0}},
        DamageCase{"a skippable frame after a chunk's frame", [] { return WithChunk([] { return FirstChunks() + Chunk(Zstd(LastChunkData()) + Skippable()); }); }, {12, 0}},
        DamageCase{"chunk's frame that never ends", [] { return WithChunk([] { return FirstChunks() + Chunk(Unending(LastChunkData())); }); }, {12, 0}},
        DamageCase{"chunk that is no frame", [] { return WithChunk([] { return Chunk(RandomBytes(5000, 4)) + FirstChunks(); }); }, {12, 0}}),
    CaseName<DamageCase>);

// Extraction writes nothing of a member that fails, and keeps those before it.
TEST_F(Blocks, DamagedMemberLeavesNoFile) {
  const std::string path = Write(NoiseBlock([](const std::string& d) {
    const std::string f = Zstd(d);
    return f.substr(0, f.size() - 1000);
  }));
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  const Walked walked = WalkWith(path, {OperationExtract}, dir / "out");
  ASSERT_EQ(walked.steps.size(), 5u);
  EXPECT_EQ(walked.steps[3].result, ResultBadData);
  EXPECT_TRUE(ReadFile(dir / "out/n2") == RandomBytes(100000, 2));
  // The full listing is compared, so neither n3 nor a temporary file left under another name would
  // go unnoticed.
  EXPECT_EQ(NamesIn(dir / "out"), (std::vector<std::string>{"after", "n0", "n1", "n2"}));
}

std::string FlippedAt(std::string frame, size_t at) {
  // Flips four bits, so the byte is sure to change. The position must lie inside the frame.
  frame[at] = char(frame[at] ^ 0x55);
  return frame;
}

// Where each zstd block of a frame starts (its header) in the frame.
std::vector<size_t> ZstdBlockStarts(const std::string& frame) {
  // Follows the block headers from one to the next, up to the one marked last, so the frame must
  // be a sound one; damage is added only after the starts are known.
  std::vector<size_t> starts;
  size_t at = ZSTD_frameHeaderSize(frame.data(), frame.size());
  for (bool last = false; !last;) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame[at]);
    // Three bytes, low byte first: bit 0 marks the last block, bits 1 and 2 give the type, the
    // rest the size. For example 805 is a last block of type 2 and size 100, so it takes 103 bytes
    // with its header.
    const uint32_t header = bytes[0] | bytes[1] << 8 | bytes[2] << 16;
    starts.push_back(at);
    last = header & 1;
    // In a block of this type the size tells how often the byte repeats, not how much is stored.
    const bool rle = (header >> 1 & 3) == 1;  // stores its one byte
    at += 3 + (rle ? 1 : header >> 3);
  }
  return starts;
}

// Words drawn at random: text that zstd codes with entropy, where most
// flipped bits break the decoding itself.
std::string Prose(size_t size, uint32_t seed) {
  static const char* const words[] = {"the", "archive", "block", "of", "member", "data", "frame", "and", "a",
                                      "volume", "reader", "writes", "every", "byte", "to", "its", "file", "once"};
  std::string prose;
  for (uint32_t state = seed * 2654435761u + 1; prose.size() < size;) {
    // A linear congruential step whose overflow wraps at 32 bits, so the same seed gives the same
    // text on each run.
    state = state * 1664525u + 1013904223u;
    // Drawn from the upper bits, as the low bits of such a generator repeat after a short period.
    prose += words[(state >> 16) % (sizeof words / sizeof *words)];
    prose += (state >> 8) % 11 == 0 ? ".\n" : " ";
  }
  prose.resize(size);
  return prose;
}

// 1.5 MB of members of many sizes in one block, a few of them noise.
Entry SolidBlock() {
  std::vector<Entry> members;
  for (unsigned i = 0; i < 60; ++i) {
    // Sizes run from 3000 to 47250 bytes, 1507500 in all, so a zstd block of 128 KiB takes in
    // several members and its edges fall inside them. The noise members are 9, 25, 41 and 57.
    const size_t size = 3000 + i * 750;
    members.push_back(File("s/" + std::to_string(i), i % 16 == 9 ? RandomBytes(size, i) : Prose(size, i)));
  }
  return Block(members);
}

// A byte flipped at points all over a block's data frame: the members
// wholly before the zstd block that holds it come out whole, tested on
// the caller's thread and extracted with files made ahead, and the first
// that fails holds output of that zstd block.
TEST_F(Blocks, DamageFallsOnTheMemberThatHoldsIt) {
  Entry block = SolidBlock();
  std::string data;
  for (const Entry& member : block.members) data += member.data;
  const std::string frame = Zstd(data);
  // Taken from the sound frame, before any flip can change a block header.
  const std::vector<size_t> starts = ZstdBlockStarts(frame);
  const size_t zstdBlock = 128 << 10;  // what each zstd block but the last decodes to
  // Twelve blocks for 1507500 bytes. The offsets below multiply a block's index by 128 KiB, which
  // holds only if zstd cut the data this way.
  ASSERT_EQ(starts.size(), (data.size() + zstdBlock - 1) / zstdBlock);
  for (const size_t percent : {1, 7, 15, 22, 30, 38, 45, 52, 60, 68, 75, 80, 88, 95, 99}) {
    const size_t at = frame.size() * percent / 100;
    // Finds the last block starting at or before the flip and turns its index into an offset in
    // the decoded data: the third block gives 262144. The flip must not lie in the frame header;
    // at 1% it does not, since the noise members alone keep the frame above 100000 bytes.
    const size_t damaged = size_t(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() - 1) * zstdBlock;
    block.storedData = FlippedAt(frame, at);
    const std::string path = Write({block, File("after", "x")});
    const std::string out = dir / ("out" + std::to_string(percent));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const Walked tested = WalkWith(path, {OperationTest}, "", OpenForList);
    const Walked extracted = WalkWith(path, {OperationExtract}, out, OpenForExtract);
    ASSERT_EQ(tested.steps.size(), block.members.size() + 1) << percent << "%";
    ASSERT_EQ(extracted.steps.size(), tested.steps.size()) << percent << "%";
    // Where the current member starts in the decoded data; members lie there one after another in
    // their order.
    size_t offset = 0;
    bool failed = false;
    for (size_t i = 0; i < block.members.size(); ++i) {
      const Step& step = tested.steps[i];
      const std::string& expected = block.members[i].data;
      const size_t end = offset + expected.size();
      const bool ok = step.result == ResultSuccess;
      // A member that ends at or before the damaged block's start needs none of its output, so it
      // may not fail.
      EXPECT_TRUE(ok || end > damaged) << percent << "% " << step.name;
      // The first member to fail must start before the damaged block ends. Those after it are not
      // held to this, as decoding may not recover.
      EXPECT_TRUE(ok || failed || offset < damaged + zstdBlock) << percent << "% " << step.name;
      // Updated only after the check above, which needs to know whether an earlier member failed.
      failed = failed || !ok;
      EXPECT_TRUE(ok ? step.data == expected : step.result == ResultBadData && step.data.size() <= expected.size()) << percent << "% " << step.name;
      // Both ways of reading must agree on each member, whatever the thread that decodes it.
      EXPECT_EQ(extracted.steps[i].result, step.result) << percent << "% " << step.name;
      // A failed member must leave no file at all, since the output directory was empty at the
      // start.
      EXPECT_TRUE(ok ? ReadFile(out + "/" + step.name) == expected : access((out + "/" + step.name).c_str(), F_OK) != 0)
          << percent << "% " << step.name;
      offset = end;
    }
    // Only a flip that changes nothing is seen by nothing.
    if (!failed) {
      // If each member passed, the changed frame is given to zstd directly: it must decode to the
      // very same data, or the reader missed real damage.
      std::string decoded(data.size(), '\0');
      EXPECT_EQ(ZSTD_decompress(&decoded[0], decoded.size(), block.storedData->data(), block.storedData->size()), data.size());
      EXPECT_TRUE(decoded == data) << percent << "%";
    }
    EXPECT_EQ(tested.steps.back().result, ResultSuccess);
    EXPECT_EQ(tested.end, ResultEndOfArchive);
  }
}

// Skipped members cost nothing and change nothing: those tested around
// them are whole, and a block skipped entirely is never decoded.
TEST_F(Blocks, SkippedMembers) {
  // Nine members and one plain file make ten entries. The even ones are tested and the odd ones
  // skipped, so "after", at index 9, is skipped.
  std::vector<Entry> entries = {Block(SmallFiles("m", 9, 5000)), File("after", "x")};
  const Walked alternate = WalkWith(Write(entries), {OperationTest, OperationSkip});
  ASSERT_EQ(alternate.steps.size(), 10u);
  for (size_t i = 0; i < alternate.steps.size(); ++i) {
    EXPECT_EQ(alternate.steps[i].result, ResultSuccess);
    // A skipped member passes no data to the callback, though the reader has to get past its bytes
    // to reach the next tested one.
    const std::string expected = i % 2 ? "" : Whole(entries)[i].data;
    EXPECT_EQ(alternate.steps[i].data, expected) << i;
  }
  // With noise in place of the data frame any attempt to decode it would fail, so success for each
  // member shows that none was made.
  entries[0].storedData = RandomBytes(3000, 5);
  const Walked skipped = WalkWith(Write(entries), {OperationSkip});
  EXPECT_EQ(skipped.steps.size(), 10u);
  for (const Step& step : skipped.steps) EXPECT_EQ(step.result, ResultSuccess);
  EXPECT_EQ(skipped.end, ResultEndOfArchive);
}

// A volume boundary at every byte of a block's fixed part and headers
// frame, and a little beyond: the walk is the same, with one volume change.
TEST_F(Blocks, CutByAVolumeAnywhereInItsHeaders) {
  const std::vector<Entry> entries = {File("before", "b"), Block(SmallFiles("m", 30, 400)),
                                      File("after", "a")};
  const std::string stream = Stream("", entries);
  // Writes again what comes before the block, only to learn the offset at which it starts.
  std::string head;
  AppendArchiveHeader("", &head, kArchiveFlagBlocks);
  AppendEntry(entries[0], &head);
  const size_t blockStart = head.size();
  // The four bytes at offset 12 of the block's fixed part hold the stored length of its headers
  // frame, which follows the fixed part directly.
  const size_t headersEnd = blockStart + kBlockHeaderSize + Load32(reinterpret_cast<const uint8_t*>(&stream[blockStart + 12]));
  for (size_t cut = blockStart; cut <= headersEnd + 16; ++cut) {
    // The loop writes and walks many archives in one test, so the count of volume calls has to
    // start anew for each.
    recorder = CallbackRecorder();
    const Walked walked = TestAll(Write(entries, {cut}));
    ASSERT_EQ(walked.steps, Whole(entries)) << "cut at " << cut;
    ASSERT_EQ(walked.end, ResultEndOfArchive) << "cut at " << cut;
    ASSERT_EQ(recorder.volumeCalls.size(), 1u) << "cut at " << cut;
  }
}

// An archive whose last volume ends inside a block's data frame lists
// none of the block: the cut is known before the first member is given.
TEST_F(Blocks, CutInsideItsDataFrameListsNoneOfIt) {
  const std::vector<Entry> entries = {File("before", "b"), Block(SmallFiles("m", 30, 400)), File("after", "a")};
  const std::string stream = Stream("", entries);
  std::string head;
  AppendArchiveHeader("", &head, kArchiveFlagBlocks);
  AppendEntry(entries[0], &head);
  // Reads a 32-bit field of the block's fixed part: 12 holds the length of the headers frame, 20
  // that of the data frame behind it.
  const auto field = [&](size_t offset) { return Load32(reinterpret_cast<const uint8_t*>(&stream[head.size() + offset])); };
  const size_t dataStart = head.size() + kBlockHeaderSize + field(12);
  const size_t dataEnd = dataStart + field(20);
  // None of the data frame, its first byte, half of it, and all but its last byte: a single
  // missing byte must count as much as the whole.
  for (const size_t cut : {dataStart, dataStart + 1, (dataStart + dataEnd) / 2, dataEnd - 1}) {
    WriteVolumes(dir / "a.vsk", stream.substr(0, cut));
    // Listing and testing must agree, so a listing does not promise members that cannot be read.
    for (const int32_t operation : {OperationSkip, OperationTest}) {
      const Walked walked = WalkWith(dir / "a.vsk", {operation}, "", operation == OperationSkip ? OpenForList : OpenForExtract);
      // The one step is "before". The walk must then end as bad data, not as a normal end of the
      // archive.
      ASSERT_EQ(walked.steps.size(), 1u) << "cut at " << cut << ", operation " << operation;
      EXPECT_EQ(walked.end, ResultBadData) << "cut at " << cut << ", operation " << operation;
    }
  }
}

// Members whose comments hardly compress, so that their headers frame
// spans several of the stream's read-ahead windows.
Entry WideHeadersBlock() {
  std::vector<Entry> members = SmallFiles("w", 40, 100);
  // 40 comments of 8000 characters from a range of 90, each with its own seed, so that zstd finds
  // no repeats between them to fold away.
  for (size_t i = 0; i < members.size(); ++i)
    for (char c : RandomBytes(8000, uint32_t(i))) members[i].comment += char('!' + uint8_t(c) % 90);
  return Block(members);
}

struct WideHeaders {
  std::vector<Entry> entries;
  size_t frameStart;  // in the stream
  size_t frameSize;
};

WideHeaders WithWideHeaders(std::string (*frame)(const std::string& headers)) {
  WideHeaders wide{{File("before", "b"), WideHeadersBlock(), File("after", "a")}, 0, 0};
  // Null keeps the block's usual frame. A replacement has to be in place before the stream is
  // built, or the size read from it would be that of another frame.
  if (frame != nullptr) wide.entries[1].headersFrame = frame(MemberHeaders(wide.entries[1]));
  std::string head;
  AppendArchiveHeader("", &head, kArchiveFlagBlocks);
  AppendEntry(wide.entries[0], &head);
  const std::string stream = Stream("", wide.entries);
  wide.frameStart = head.size() + kBlockHeaderSize;
  wide.frameSize = Load32(reinterpret_cast<const uint8_t*>(&stream[head.size() + 12]));
  return wide;
}

// Cut by a volume nowhere, near the frame's ends or inside a window: listed
// and tested whole, with one volume change where cut.
TEST_F(Blocks, HeadersFrameOverManyReadAheadWindows) {
  const WideHeaders wide = WithWideHeaders(nullptr);
  // The cuts below are meant to fall inside the frame, one of them past its second window, so the
  // frame has to be long enough for that.
  ASSERT_GT(wide.frameSize, 3 * kReadAheadSize);
  const size_t start = wide.frameStart;
  // 0 stands for no cut. The others fall after the first byte, one byte before the end of the
  // first window's length, inside a later one, and before the last byte.
  for (const size_t cut : {size_t(0), start + 1, start + kReadAheadSize - 1, start + 2 * kReadAheadSize + 7,
                           start + wide.frameSize - 1}) {
    const std::vector<uint64_t> cuts = cut == 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{cut};
    recorder = CallbackRecorder();
    const std::string path = Write(wide.entries, cuts);
    EXPECT_EQ(TestAll(path).steps, Whole(wide.entries)) << "cut at " << cut;
    // Skipping each entry reads all the headers but gives no data, as a listing does.
    const Walked listed = WalkWith(path, {OperationSkip});
    std::vector<Step> names;
    for (Step step : Whole(wide.entries)) names.push_back({step.name, ResultSuccess, ""});
    EXPECT_EQ(listed.steps, names) << "cut at " << cut;
    EXPECT_EQ(listed.end, ResultEndOfArchive) << "cut at " << cut;
    // Two walks ran since the recorder was reset, one testing and one listing, and each crosses
    // every cut once.
    EXPECT_EQ(recorder.volumeCalls.size(), cuts.size() * 2) << "cut at " << cut;
  }
}

struct WideBrokenCase {
  const char* what;
  std::string (*frame)(const std::string& headers);
  // Removes the second volume, which holds the latter half of the headers frame.
  bool lastVolumeMissing;
  int32_t end;  // after the entry before the block
};

class WideHeadersBroken : public Blocks, public ::testing::WithParamInterface<WideBrokenCase> {};

// The frame is read whole before it is judged, wherever it breaks: a later
// volume that cannot be had is the failure then, not the broken bytes.
TEST_P(WideHeadersBroken, FailsAtTheBlock) {
  const WideHeaders wide = WithWideHeaders(GetParam().frame);
  // The cut in the middle puts the first window's damage in volume one and the last window's in
  // volume two.
  const std::string path = Write(wide.entries, {wide.frameStart + wide.frameSize / 2});
  // Done after writing, since Write makes both volumes; index 1 is the second one.
  if (GetParam().lastVolumeMissing) std::filesystem::remove(VolumeFileName(path, 1));
  for (const int32_t operation : {OperationSkip, OperationTest}) {
    const Walked walked = WalkWith(path, {operation});
    ASSERT_EQ(walked.steps.size(), 1u) << operation;
    EXPECT_EQ(walked.steps[0].name, "before");
    // With the volume missing, the broken byte at 40 is already at hand in the first volume, yet
    // the result must be the failed open.
    EXPECT_EQ(walked.end, GetParam().end) << operation;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WideHeadersBroken,
    ::testing::Values(
        WideBrokenCase{"broken in its first window", [](const std::string& h) { return FlippedAt(Zstd(h), 40); }, false, ResultBadData},
        WideBrokenCase{"broken in its last window", [](const std::string& h) { const std::string f = Zstd(h); return FlippedAt(f, f.size() - 40); }, false, ResultBadData},
        WideBrokenCase{"cut short in its last window", [](const std::string& h) { const std::string f = Zstd(h); return f.substr(0, f.size() - 40); }, false, ResultBadData},
        WideBrokenCase{"broken in its first window with its last volume missing", [](const std::string& h) { return FlippedAt(Zstd(h), 40); }, true, ResultOpenError}),
    CaseName<WideBrokenCase>);

}  // namespace
}  // namespace vesk::test
