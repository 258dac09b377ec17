// writer_test.cc - the writer library on entries made in memory.
#include <sys/stat.h>

#include <zstd.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "archive_decoder.h"
#include "test_support.h"
#include "thread_pool.h"
#include "volume_output.h"
#include "writer.h"

namespace vesk {
namespace {

// Checks the writer library by writing archives from entries held in memory, decoding them again
// with DecodeArchive and comparing the result. The fixture's Write places the archive in the
// test's scratch directory, and ExpectSameEntries matches the decoded entries with the given ones
// in order. Tests of the layout then also look at volume sizes, block numbers and methods.
// Refusals and failures are judged by status and by what the directory holds afterwards. The last
// test drives VolumeOutput directly, to check the archive id after patches and cuts.
ArchiveEntry DirectoryEntry(const std::string& name) {
  ArchiveEntry entry;
  entry.name = name;
  entry.kind = KindDirectory;
  entry.permissions = 0755;
  return entry;
}

class Writer : public ScratchTest {
 protected:
  // Hides ScratchTest::Write, so a test here that wants a plain file must name ScratchTest::Write
  // in full.
  WriteResult Write(const std::string& name, const std::vector<ArchiveEntry>& entries, WriteOptions options = {}) {
    return WriteArchive(Path(name), entries, options);
  }

  void ExpectSameEntries(const DecodedArchive& archive, const std::vector<ArchiveEntry>& entries) {
    ASSERT_EQ(archive.entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const DecodedEntry& got = archive.entries[i];
      EXPECT_EQ(got.name, entries[i].name);
      EXPECT_EQ(got.comment, entries[i].comment) << got.name;
      // Compared as a bool so that a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(got.data == entries[i].data) << got.name;
      EXPECT_EQ(got.fixed.kind, entries[i].kind) << got.name;
      EXPECT_EQ(got.fixed.permissions, entries[i].permissions) << got.name;
      EXPECT_EQ(got.fixed.mtimeSeconds, entries[i].mtimeSeconds) << got.name;
      EXPECT_EQ(got.fixed.mtimeNanoseconds, entries[i].mtimeNanoseconds) << got.name;
    }
  }
};

TEST_F(Writer, RoundTripsEveryKindOfEntryAtEachLevel) {
  // Covers data that is empty, random, compressible and too short to shrink, plus a name and a
  // comment at their greatest lengths. Besides being streamed, the two 9 MiB files differ in
  // whether compression pays.
  const std::vector<ArchiveEntry> entries = {
      FileEntry("empty", ""),
      FileEntry("dir/random", RandomBytes(10000, 1)),
      FileEntry("dir/text", TextBytes(10000, 2)),
      DirectoryEntry("dir"),
      FileEntry(std::string(kMaxNameLength, 'n'), "x", std::string(kMaxCommentLength, 'c')),
      FileEntry("big/text", TextBytes(9 << 20, 3)),      // streamed
      FileEntry("big/random", RandomBytes(9 << 20, 4)),  // streamed, does not shrink
  };
  // Method by level, in entry order: what shrinks is compressed unless level 0.
  const std::vector<EntryMethod> compressedMethods = {MethodStored, MethodStored, MethodZstd, MethodStored,
                                                      MethodStored, MethodZstd,   MethodStored};
  for (int level : {0, 1, kDefaultLevel}) {
    WriteOptions options;
    options.level = level;
    options.solidSize = 0;  // one entry per file, as 1.0 wrote
    options.comment = std::string(kMaxCommentLength, 'A');
    const std::string name = "level" + std::to_string(level) + ".vsk";
    ASSERT_EQ(Write(name, entries, options).status, WriteOk);
    DecodedArchive archive;
    ASSERT_TRUE(DecodeArchive(Path(name), &archive)) << level;
    EXPECT_EQ(archive.comment, options.comment);
    ExpectSameEntries(archive, entries);
    // Level 0 must store everything. At the other levels just the two text files, at index 2 and
    // 5, are compressed.
    for (size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(archive.entries[i].fixed.method, level == 0 ? MethodStored : compressedMethods[i]) << i << " " << level;
  }
}

TEST_F(Writer, EmptyArchiveIsHeaderAndEndRecordWithTheUsualMode) {
  // With this mask a file created with mode 0666 ends up as 0640, the mode expected below.
  const mode_t mask = umask(027);
  const WriteResult result = Write("empty.vsk", {});
  // The mask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  umask(mask);
  ASSERT_EQ(result.status, WriteOk);
  struct stat info;
  ASSERT_EQ(stat(Path("empty.vsk").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("empty.vsk"), &archive));
  EXPECT_TRUE(archive.entries.empty());
  // Without entries there is still one volume, and the list comparison also proves that there is
  // no second one.
  EXPECT_EQ(archive.volumeSizes, std::vector<uint64_t>{kVolumeHeaderSize + 20 + kEndRecordSize});
}

TEST_F(Writer, PatchesAndCutsStreamedEntriesAcrossVolumes) {
  // The streamed entry's header starts 10 bytes before the first volume
  // ends, so its patch spans two files; the incompressible one after it is
  // written compressed first, then cut off again over several volumes.
  const uint64_t volumeSize = 1 << 20;
  // Bytes of the archive stream that fit in one volume, since each volume starts with its own
  // header.
  const uint64_t payload = volumeSize - kVolumeHeaderSize;
  const uint64_t archiveHeader = kArchiveHeaderFixedSize + kChecksumSize;
  // The 3 is the length of the name "pad"; its comment is empty and adds nothing.
  const uint64_t padHeader = kEntryHeaderFixedSize + 3 + kChecksumSize;
  const std::vector<ArchiveEntry> entries = {
      FileEntry("pad", RandomBytes(payload - 10 - archiveHeader - padHeader, 5)),
      FileEntry("text", TextBytes(12 << 20, 6)),
      FileEntry("random", RandomBytes(9 << 20, 7)),
      FileEntry("tail", "the end"),
  };
  WriteOptions options;
  options.volumeSize = volumeSize;
  options.solidSize = 0;  // a streamed entry: one frame, as 1.0 wrote
  ASSERT_EQ(Write("cut.vsk", entries, options).status, WriteOk);
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("cut.vsk"), &archive));
  ExpectSameEntries(archive, entries);
  ASSERT_GE(archive.volumeFiles.size(), 3u);
  // Each volume but the last must be filled exactly, also after the cut.
  for (size_t i = 0; i + 1 < archive.volumeSizes.size(); ++i) EXPECT_EQ(archive.volumeSizes[i], volumeSize) << i;
  EXPECT_EQ(archive.entries[1].fixed.method, MethodZstd);
  // Stored, although it was first written compressed: this shows that the cut and the second
  // writing took place.
  EXPECT_EQ(archive.entries[2].fixed.method, MethodStored);
}

// A streamed entry's frame as docs/FORMAT.md gives its parameters: zstd
// at `level` with the content size and no frame checksum, multi-threaded
// in jobs of `jobSize` bytes (0: zstd's own), all else zstd's default.
std::string StreamedFrame(const std::string& data, int level, int jobSize) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  EXPECT_NE(context, nullptr);
  for (const auto& [parameter, value] : {std::pair{ZSTD_c_compressionLevel, level}, {ZSTD_c_contentSizeFlag, 1},
                                         {ZSTD_c_checksumFlag, 0}, {ZSTD_c_nbWorkers, 2}, {ZSTD_c_jobSize, jobSize}})
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value))) << parameter;
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress2(context, &frame[0], frame.size(), data.data(), data.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

// The one entry of the archive at `path` is stored as `frame`.
void ExpectStoredFrame(const std::string& path, const std::string& frame) {
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(path, &archive));
  ASSERT_EQ(archive.entries.size(), 1u);
  EXPECT_EQ(archive.entries[0].fixed.method, MethodZstd);
  EXPECT_EQ(archive.entries[0].fixed.storedSize, frame.size());
  EXPECT_NE(ReadFile(path).find(frame), std::string::npos) << "the frame zstd makes with those parameters is not stored";
}

// Job sizes of their own change the frame: the one FORMAT.md promises is
// set, by the writer and so by mkvesk, whatever their number of threads.
TEST_F(Writer, StreamedEntryIsTheFrameOfTheDocumentedParameters) {
  const std::string data = TextBytes(20 << 20, 8);
  const std::string frame = StreamedFrame(data, kDefaultStreamedLevel, 4 << 20);
  ASSERT_NE(frame, StreamedFrame(data, kDefaultStreamedLevel, 0)) << "too small an entry for its job size to matter";
  WriteOptions options;
  options.solidSize = 0;
  options.threads = 3;
  ASSERT_EQ(Write("writer.vsk", {FileEntry("big", data)}, options).status, WriteOk);
  ExpectStoredFrame(Path("writer.vsk"), frame);
  ScratchTest::Write("big", data);
  const CommandResult made = RunMkvesk(root_, {"--solid-size", "0", "-T", "2", "mkvesk.vsk", "big"});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
  ExpectStoredFrame(Path("mkvesk.vsk"), frame);
}

TEST_F(Writer, SolidBlocksAndChunksRoundTripInTheirLayout) {
  std::vector<ArchiveEntry> entries = {
      FileEntry("d/empty", ""),
      FileEntry("d/a", TextBytes(3000, 1), "a comment"),
      FileEntry("d/b", RandomBytes(1000, 2)),
      DirectoryEntry("d/sub"),
      DirectoryEntry("d"),
      FileEntry("mid", TextBytes(300000, 3)),  // above a quarter of the solid size
  };
  // 15,000 bytes is below a quarter of 64 KiB (16,384), so these files go into blocks, while "mid"
  // with 300,000 does not.
  for (int i = 0; i < 6; ++i) entries.push_back(FileEntry("e/f" + std::to_string(i), TextBytes(15000, 10 + i)));
  entries.push_back(DirectoryEntry("e"));
  entries.push_back(FileEntry("big/chunks", TextBytes((8 << 20) + 5, 4)));
  entries.push_back(FileEntry("big/exact", TextBytes(8 << 20, 5)));
  entries.push_back(FileEntry("big/noise", RandomBytes(5 << 20, 6)));  // chunks would not shrink it
  // An empty file after three non-members has to open a new block, the fourth.
  entries.push_back(FileEntry("last", ""));
  WriteOptions options;
  options.solidSize = 64 << 10;
  // The 5 MiB of noise alone needs more than fifty volumes of this size, so the round trip also
  // covers data split many times.
  options.volumeSize = 100000;
  ASSERT_EQ(Write("solid.vsk", entries, options).status, WriteOk);
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("solid.vsk"), &archive));
  ExpectSameEntries(archive, entries);
  EXPECT_EQ(archive.flags, kArchiveFlagBlocks);
  // Four files of 15,000 bytes fill a block of 64 KiB; a non-member closes one.
  const std::vector<int> blocks = {0, 0, 0, 0, 0, -1, 1, 1, 1, 1, 2, 2, 2, -1, -1, -1, 3};
  // Here 3 marks the block members, 1 "mid" compressed by itself, 2 the two texts in chunks and 0
  // the noise stored as it is.
  const std::vector<uint8_t> methods = {3, 3, 3, 3, 3, 1, 3, 3, 3, 3, 3, 3, 3, 2, 2, 0, 3};
  const std::vector<uint32_t> chunkSizes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kChunkSize, kChunkSize, 0, 0};
  EXPECT_EQ(archive.blocks, 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(archive.entries[i].block, blocks[i]) << entries[i].name;
    EXPECT_EQ(archive.entries[i].fixed.method, methods[i]) << entries[i].name;
    EXPECT_EQ(archive.entries[i].fixed.chunkSize, chunkSizes[i]) << entries[i].name;
  }
}

// The member count and the headers' decoded size close a block too.
TEST_F(Writer, BlocksCloseAtTheirMemberCountAndHeadersSize) {
  std::vector<ArchiveEntry> entries;
  // The loop includes its bound, so there is one directory more than a block may have members, and
  // the last one opens the second block.
  for (uint32_t i = 0; i <= kMaxBlockMembers; ++i) entries.push_back(DirectoryEntry("d" + std::to_string(i)));
  const std::string comment(kMaxCommentLength, 'c');
  // Counting from 100 gives each name four bytes, so these headers have one size and the
  // arithmetic below holds.
  for (int i = 100; i < 400; ++i) entries.push_back(FileEntry("c" + std::to_string(i), "x", comment));
  WriteOptions options;
  // Directories have no data and each file has one byte, so the data stays far below this limit
  // and cannot be what closes a block.
  options.solidSize = kMaxBlockDecodedSize;
  ASSERT_EQ(Write("many.vsk", entries, options).status, WriteOk);
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("many.vsk"), &archive));
  ASSERT_EQ(archive.entries.size(), entries.size());
  std::vector<size_t> members(size_t(archive.blocks));
  // An entry outside blocks has a negative number, which becomes a huge index, and at() throws
  // instead of writing out of range.
  for (const DecodedEntry& entry : archive.entries) ++members.at(size_t(entry.block));
  // The last directory goes with the commented files until 2^24 bytes of
  // headers are reached: 254 of theirs and the directory's fit.
  const size_t commentedHeader = kEntryHeaderFixedSize + 4 + kMaxCommentLength + kChecksumSize;
  // The 4 and the 6 are name lengths: "c100", and "d" with five digits. The directory's header is
  // taken off first, then the division rounds down to whole headers.
  const size_t firstCommented = (kMaxBlockDecodedSize - (kEntryHeaderFixedSize + 6 + kChecksumSize)) / commentedHeader;
  // With 254 files fitting, the blocks have the full member count, then 255, then the remaining
  // 46.
  EXPECT_EQ(members, (std::vector<size_t>{kMaxBlockMembers, 1 + firstCommented, 300 - firstCommented}));
}

TEST_F(Writer, LevelZeroOrSolidSizeZeroWritesNoBlocksAndVersionOnePointZero) {
  const std::vector<ArchiveEntry> entries = {FileEntry("a", TextBytes(5000, 1)), DirectoryEntry("d"),
                                             FileEntry("big", TextBytes(9 << 20, 2))};
  // Each pair turns blocks off by one setting alone: level 0 with a solid size of 1 MiB, then
  // solid size 0 with compression left on.
  for (const auto& [level, solidSize] : {std::pair<int, uint64_t>{0, 1 << 20}, {kLevelByEntry, 0}}) {
    WriteOptions options;
    options.level = level;
    options.solidSize = solidSize;
    ASSERT_EQ(Write("plain.vsk", entries, options).status, WriteOk);
    DecodedArchive archive;
    ASSERT_TRUE(DecodeArchive(Path("plain.vsk"), &archive));
    ExpectSameEntries(archive, entries);
    // The flag stands for chunks as well as blocks, so the 9 MiB file must not be chunked either.
    EXPECT_EQ(archive.flags, 0u);
    EXPECT_EQ(archive.blocks, 0);
    EXPECT_EQ(archive.entries[2].fixed.method, level == 0 ? MethodStored : MethodZstd);
  }
}

TEST_F(Writer, RefusesWhatTheFormatCannotHold) {
  const std::string nul("a\0b", 3);
  const char* const badNames[] = {"", "/abs", "a/../b", "..", "./a", "a\\/..", "c:x", "a//b", "a/"};
  std::vector<std::vector<ArchiveEntry>> cases;
  for (const char* name : badNames) cases.push_back({FileEntry(name, "x")});
  cases.push_back({FileEntry(std::string(kMaxNameLength + 1, 'n'), "x")});
  cases.push_back({FileEntry(nul, "x")});
  ArchiveEntry badComment = FileEntry("a", "x");
  badComment.comment = nul;
  cases.push_back({badComment});
  badComment.comment = std::string(kMaxCommentLength + 1, 'c');
  cases.push_back({badComment});
  for (const auto& entries : cases) {
    const WriteResult result = Write("x.vsk", entries);
    EXPECT_EQ(result.status, WriteBadInput) << entries[0].name;
    EXPECT_NE(result.message.find("cannot store"), std::string::npos) << result.message;
  }
  WriteOptions options;
  options.comment = nul;
  EXPECT_EQ(Write("x.vsk", {}, options).status, WriteBadInput);
  options = WriteOptions{};
  options.volumeSize = kMinVolumeSize - 1;
  EXPECT_EQ(Write("x.vsk", {}, options).status, WriteBadInput);
  options = WriteOptions{};
  options.level = kMaxLevel + 1;
  EXPECT_EQ(Write("x.vsk", {}, options).status, WriteBadInput);
  for (const uint64_t solidSize : {kMinSolidSize - 1, uint64_t(kMaxBlockDecodedSize) + 1}) {
    options = WriteOptions{};
    options.solidSize = solidSize;
    EXPECT_EQ(Write("x.vsk", {}, options).status, WriteBadInput) << solidSize;
  }
  EXPECT_TRUE(List().empty());
}

TEST_F(Writer, FailureLeavesTheOldArchiveAndNoTemporaryFiles) {
  ScratchTest::Write("x.vsk", "old first volume");
  ScratchTest::Write("x.v01", "old second volume");
  const std::vector<std::string> before = List();
  ArchiveEntry missing = FileEntry("gone", "");
  missing.path = Path("no-such-file");
  missing.size = 10;
  WriteOptions options;
  options.volumeSize = kMinVolumeSize;
  const std::vector<ArchiveEntry> entries = {FileEntry("first", TextBytes(5000, 8)), missing};
  const WriteResult unreadable = Write("x.vsk", entries, options);
  EXPECT_EQ(unreadable.status, WriteBadInput);
  EXPECT_EQ(unreadable.message, "cannot read '" + missing.path + "': No such file or directory");

  ScratchTest::Write("changed", "not 10 bytes");
  missing.path = Path("changed");
  const WriteResult changed = Write("x.vsk", {missing}, options);
  EXPECT_EQ(changed.status, WriteBadInput);
  EXPECT_NE(changed.message.find("changed size after it was scanned"), std::string::npos) << changed.message;

  const std::atomic<bool> stop{true};
  options.cancel = &stop;
  EXPECT_EQ(Write("x.vsk", entries, options).status, WriteCancelled);

  EXPECT_EQ(WriteArchive(Path("no-dir/x.vsk"), entries, WriteOptions{}).status, WriteBadOutput);

  EXPECT_EQ(ReadFile(Path("x.vsk")), "old first volume");
  EXPECT_EQ(ReadFile(Path("x.v01")), "old second volume");
  EXPECT_EQ(List(), (std::vector<std::string>{"changed", "x.v01", "x.vsk"}));
  EXPECT_EQ(before, (std::vector<std::string>{"x.v01", "x.vsk"}));
}

// A system short of threads: the pool works with those it could start, or
// with none on the writing thread alone, and the bytes are the same.
TEST_F(Writer, APoolShortOfThreadsOrWithoutAnyWritesTheSameBytes) {
  std::vector<ArchiveEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(FileEntry("small/" + std::to_string(i), TextBytes(9000 + i, i)));
  entries.push_back(DirectoryEntry("small"));
  entries.push_back(FileEntry("mid", TextBytes(300000, 50)));             // an entry of its own
  entries.push_back(FileEntry("big", TextBytes((9 << 20) + 3, 51)));      // three chunks
  entries.push_back(FileEntry("after", RandomBytes(2000, 52)));
  WriteOptions options;
  options.threads = 4;
  options.solidSize = 64 << 10;
  ASSERT_EQ(Write("threads.vsk", entries, options).status, WriteOk);
  const std::string expected = ReadFile(Path("threads.vsk"));
  for (const unsigned startable : {0u, 1u}) {
    unsigned started = 0;
    options.startThread = [&started, startable](const std::function<void()>& work) {
      if (started == startable) throw std::system_error(EAGAIN, std::generic_category());
      ++started;
      return std::thread(work);
    };
    ASSERT_EQ(Write("short.vsk", entries, options).status, WriteOk) << startable;
    EXPECT_EQ(started, startable);
    EXPECT_TRUE(ReadFile(Path("short.vsk")) == expected) << startable << " threads";
  }
  // No place left in the process's thread budget: the same, without asking
  // the system for a thread.
  {
    ThreadBudget& budget = ThreadBudget::Process();
    const ThreadLease all(budget, budget.Places());
    unsigned asked = 0;
    options.startThread = [&asked](const std::function<void()>& work) {
      ++asked;
      return std::thread(work);
    };
    ASSERT_EQ(Write("alone.vsk", entries, options).status, WriteOk);
    EXPECT_EQ(asked, 0u);
    EXPECT_TRUE(ReadFile(Path("alone.vsk")) == expected);
  }
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("short.vsk"), &archive));
  ExpectSameEntries(archive, entries);
}

// An entry naming an earlier one as having its data (a hard link's later
// name, the first added as named later) shares it when both are members of
// different blocks and the bytes are the same, however small; else it is
// stored as any file.  A name of itself or of a later entry is refused.
TEST_F(Writer, SameDataAsNamesAnEarlierEntryWhoseDataItShares) {
  std::vector<ArchiveEntry> entries = {FileEntry("first", TextBytes(500, 1)), FileEntry("other", TextBytes(500, 2))};
  entries[0].dataNamedLater = entries[1].dataNamedLater = true;
  for (int i = 0; i < 5; ++i) entries.push_back(FileEntry("filler" + std::to_string(i), RandomBytes(4000, 10 + i)));
  entries.push_back(FileEntry("link", TextBytes(500, 1)));
  entries.back().sameDataAs = 0;
  entries.push_back(FileEntry("not-the-same", TextBytes(500, 3)));
  entries.back().sameDataAs = 1;
  entries.push_back(FileEntry("unnamed-copy", TextBytes(500, 2)));
  WriteOptions options;
  options.solidSize = 16 << 10;
  ASSERT_EQ(Write("same.vsk", entries, options).status, WriteOk);
  DecodedArchive archive;
  ASSERT_TRUE(DecodeArchive(Path("same.vsk"), &archive));
  ExpectSameEntries(archive, entries);
  EXPECT_NE(archive.entries[7].block, archive.entries[0].block);
  const std::vector<bool> shared = {false, false, false, false, false, false, false, true, false, false};
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(archive.entries[i].fixed.shared, shared[i]) << entries[i].name;
  EXPECT_EQ(archive.flags, kArchiveFlagBlocks | kArchiveFlagShared);
  for (const size_t named : {size_t(8), size_t(9)}) {
    std::vector<ArchiveEntry> wrong = entries;
    wrong[8].sameDataAs = named;
    EXPECT_EQ(Write("wrong.vsk", wrong, options).status, WriteBadInput) << named;
  }
}

// The archive id is taken as the stream is settled; a patch or a cut of
// bytes it has taken, across volumes, makes it start over, so that it is
// still the checksum of the stream as published.
TEST_F(Writer, ArchiveIdIsTheStreamsChecksumAfterPatchesAndCutsOfSettledBytes) {
  const std::string first = RandomBytes(3 << 20, 1);
  const std::string second = RandomBytes(1 << 20, 2);
  const std::unique_ptr<FileSystem> files = MakePlatformFileSystem();
  {
    VolumeOutput output(*files, Path("x.vsk"), 1 << 20, 0, false);
    ASSERT_TRUE(output.Append(first.data(), first.size()));
    ASSERT_TRUE(output.Settle());
    ASSERT_TRUE(output.Patch(100, "patched", 7));
    ASSERT_TRUE(output.Append(second.data(), second.size()));
    ASSERT_TRUE(output.Settle());
    ASSERT_TRUE(output.TruncateTo(first.size() + 10));
    ASSERT_TRUE(output.Prepare());
    ASSERT_TRUE(output.Publish());
  }
  std::string expected = first + second.substr(0, 10);
  expected.replace(100, 7, "patched");
  std::string stream;
  uint64_t archiveId = 0;
  for (uint32_t number = 0; number < 4; ++number) {
    const std::string volume = ReadFile(VolumeFileName(Path("x.vsk"), number));
    ASSERT_GT(volume.size(), kVolumeHeaderSize) << number;
    VolumeHeader header;
    ASSERT_EQ(DecodeVolumeHeader(reinterpret_cast<const uint8_t*>(volume.data()), &header), VolumeHeaderValid);
    archiveId = header.archiveId;
    stream += volume.substr(kVolumeHeaderSize);
  }
  EXPECT_TRUE(stream == expected);
  EXPECT_EQ(archiveId, Checksum(stream.data(), stream.size()));
}

}  // namespace
}  // namespace vesk
