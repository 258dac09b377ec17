// volume_test.cc - the stream across volume files, and the two callbacks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "engine_fixture.h"
#include "fault_file_system.h"
#include "files.h"

namespace vesk::test {
namespace {

// Base of the plain tests here and of the two parameterized suites, which add WithParamInterface
// themselves because this is an ordinary Test.
class Volumes : public ::testing::Test {
 protected:
  // Besides clearing what was gathered, this drops an answerAsk left by an earlier test, whose
  // lambda may refer to that test's locals.
  void SetUp() override { recorder = CallbackRecorder(); }

  // Must stay declared before path, which is initialized from it.
  ScratchDirectory dir;
  const std::string path = dir / "a.vsk";
};

// The cuts in the tests rely on the length: the 1500 and 700 random bytes hardly shrink, so the
// stream is longer than 2200 bytes even though the run of t compresses to little.
std::vector<Entry> SpreadEntries() {
  Entry commented = File("one/random.bin", RandomBytes(1500, 1));
  commented.comment = "a comment that a volume boundary may cut";
  return {commented, File("two/text.txt", std::string(3000, 't') + "end", MethodZstd),
          Directory("two"), File("three", RandomBytes(700, 2), MethodZstd)};
}

// The data callback's bytes pile up in the recorder over the whole walk, so they are compared with
// the entries' data joined in stream order.
std::string AllData(const std::vector<Entry>& entries) {
  std::string all;
  for (const Entry& entry : entries) all += entry.data;
  return all;
}

// Volumes of `size` payload bytes after the first, which holds the archive header.
std::vector<uint64_t> CutsEvery(uint64_t size, uint64_t first, uint64_t streamSize) {
  // Each cut starts a volume, so there is one volume more than there are cuts. A first of 40, a
  // size of 1000 and a stream of 2500 bytes give 40, 1040 and 2040, with 460 bytes in the last
  // volume. The size must not be 0, or the loop would not end.
  std::vector<uint64_t> cuts;
  for (uint64_t at = first; at < streamSize; at += size) cuts.push_back(at);
  return cuts;
}

TEST_F(Volumes, BoundariesAnywhereInHeadersAndData) {
  const std::vector<Entry> entries = SpreadEntries();
  const std::string stream = Stream("archive", entries);
  // At one byte to a volume, every field after the first 40 bytes of the stream is split at each
  // of its bytes.
  for (uint64_t size : {1, 7, 56, 64, 1000}) {
    SCOPED_TRACE(size);
    const std::vector<uint64_t> cuts = CutsEvery(size, 40, stream.size());
    // Guards the test against a stream that became too short: at a size of 1000 the third cut is
    // at 2040, so the stream has to be longer than that.
    ASSERT_GE(cuts.size(), 3u);
    WriteVolumes(path, stream, cuts);
    for (int32_t operation : {OperationTest, OperationSkip}) {
      // Both operations run over the same volumes, and the data and calls of the first would
      // otherwise be counted in the second.
      recorder = CallbackRecorder();
      Opened archive(path);
      ASSERT_EQ(archive.result(), ResultSuccess);
      RecordCallbacks(archive.handle());
      std::vector<std::string> names;
      EXPECT_EQ(archive.Walk(operation, &names), ResultEndOfArchive);
      EXPECT_EQ(names.size(), entries.size());
      EXPECT_EQ(recorder.data, operation == OperationTest ? AllData(entries) : "");
      ASSERT_EQ(recorder.volumeCalls.size(), cuts.size());
      for (size_t i = 0; i < cuts.size(); ++i) {
        // The archive's own path is volume 0, so the cut at index i starts volume i + 1. All the
        // volumes are present, so each is only notified and never asked for.
        EXPECT_EQ(recorder.volumeCalls[i].first, VolumeFileName(path, uint32_t(i + 1)));
        EXPECT_EQ(recorder.volumeCalls[i].second, VolumeNotify);
      }
    }
  }
}

// Volumes smaller than the read-ahead window: it stops at each volume's
// end, so no byte is read twice.
TEST_F(Volumes, SkippingOpensEveryVolumeOnceAndReadsNoByteTwice) {
  const std::vector<Entry> entries = SpreadEntries();
  const std::string stream = Stream("", entries);
  const std::vector<uint64_t> cuts = CutsEvery(100, 40, stream.size());
  WriteVolumes(path, stream, cuts);
  // Declared before the archive that reads through it, so that it is destroyed after it; its
  // counters are read once the walk is done.
  FaultFileSystem fileSystem;
  SeamArchive archive(fileSystem, path);
  EXPECT_EQ(archive.Walk(OperationSkip), ResultEndOfArchive);
  // Allows each stream byte once and one header for each volume, of which there are cuts.size() +
  // 1. A window reading past a volume's end and starting over would exceed it.
  EXPECT_LE(fileSystem.bytesRead(), stream.size() + (cuts.size() + 1) * kVolumeHeaderSize);
  EXPECT_EQ(fileSystem.calls(Call::OpenForRead), int(cuts.size() + 1));
}

TEST_F(Volumes, MissingVolumeWithoutCallbackOrAnsweredStopIsOpenError) {
  const std::string stream = Stream("", SpreadEntries());
  WriteVolumes(path, stream, {100});
  std::remove(VolumeFileName(path, 1).c_str());
  {
    // No callback is registered here, so there is nobody to ask. The scope closes this archive
    // before the second is opened.
    Opened archive(path);
    EXPECT_EQ(archive.Walk(OperationTest), ResultOpenError);
  }
  Opened archive(path);
  RecordCallbacks(archive.handle());
  EXPECT_EQ(archive.Walk(OperationTest), ResultOpenError);
  // With no answerAsk set the recorder answers stop, so there is exactly one question and no
  // notification.
  const std::vector<std::pair<std::string, int32_t>> asked = {{VolumeFileName(path, 1), VolumeAsk}};
  EXPECT_EQ(recorder.volumeCalls, asked);
}

TEST_F(Volumes, AskedAgainWhileMissingThenNotified) {
  const std::vector<Entry> entries = SpreadEntries();
  const std::string stream = Stream("", entries);
  WriteVolumes(path, stream, {100});
  const std::string second = VolumeFileName(path, 1);
  // Moved aside rather than deleted, so that the callback can bring it back during the walk.
  std::rename(second.c_str(), (second + ".away").c_str());
  int asks = 0;
  recorder.answerAsk = [&](const std::string&) {
    // The first question is answered with continue while the file is still away, which leads to a
    // second. That one puts the file back before answering, so the volume opens and is then
    // notified.
    if (++asks == 2) std::rename((second + ".away").c_str(), second.c_str());
    return AnswerContinue;
  };
  Opened archive(path);
  RecordCallbacks(archive.handle());
  EXPECT_EQ(archive.Walk(OperationTest), ResultEndOfArchive);
  const std::vector<std::pair<std::string, int32_t>> calls = {
      {second, VolumeAsk}, {second, VolumeAsk}, {second, VolumeNotify}};
  EXPECT_EQ(recorder.volumeCalls, calls);
  EXPECT_EQ(recorder.data, AllData(entries));
}

// The spoiling function runs after WriteVolumes has written two sound volumes, so it need only
// rewrite what its case is about.
struct NextVolumeCase {
  const char* what;
  // Rewrites the second volume of a two-volume archive cut at `cut`.
  std::function<void(const std::string& first, const std::string& stream, uint64_t cut)> spoil;
};

// The cases that call this take a number of 1, flags of 1, an offset of cut and the id kId as
// sound, and change one of them each.
std::string VolumeBytes(uint64_t id, uint32_t number, uint32_t flags, uint64_t offset,
                        const std::string& payload) {
  uint8_t header[kVolumeHeaderSize];
  EncodeVolumeHeader({id, number, flags, offset}, header);
  return std::string(reinterpret_cast<char*>(header), sizeof header) + payload;
}

class BadNextVolume : public Volumes, public ::testing::WithParamInterface<NextVolumeCase> {};

TEST_P(BadNextVolume, IsBadArchive) {
  const std::string stream = Stream("", SpreadEntries());
  const uint64_t cut = 200;
  WriteVolumes(path, stream, {cut});
  // Has to come before the archive is opened, as one case changes the first volume as well.
  GetParam().spoil(path, stream, cut);
  Opened archive(path);
  RecordCallbacks(archive.handle());
  EXPECT_EQ(archive.Walk(OperationTest), ResultBadArchive);
  EntryHeaderRecord record{};
  // The failure stays with the handle: asking for a further header gives the same result again and
  // does not resume behind the gap.
  EXPECT_EQ(VESKReadHeader(archive.handle(), &record), ResultBadArchive);
}

// Has to equal the id WriteVolumes puts in the first volume. Otherwise the cases for number,
// offset and flag would be refused for their id and no longer test their own rule.
const uint64_t kId = 0x5645534b;  // WriteVolumes' default

INSTANTIATE_TEST_SUITE_P(
    Table, BadNextVolume,
    ::testing::Values(
        NextVolumeCase{"another archive",
                       [](const std::string& p, const std::string& s, uint64_t cut) {
                         WriteFile(VolumeFileName(p, 1), VolumeBytes(kId + 1, 1, 1, cut, s.substr(cut)));
                       }},
        NextVolumeCase{"wrong number",
                       [](const std::string& p, const std::string& s, uint64_t cut) {
                         WriteFile(VolumeFileName(p, 1), VolumeBytes(kId, 2, 1, cut, s.substr(cut)));
                       }},
        NextVolumeCase{"wrong stream offset",
                       [](const std::string& p, const std::string& s, uint64_t cut) {
                         WriteFile(VolumeFileName(p, 1), VolumeBytes(kId, 1, 1, cut + 1, s.substr(cut)));
                       }},
        NextVolumeCase{"first volume truncated",
                       [](const std::string& p, const std::string&, uint64_t) {
                         const std::string first = ReadFile(p);
                         // The first volume now ends at stream offset 199 while the second still
                         // claims to start at 200, which leaves one byte missing between two
                         // headers that are each intact.
                         WriteFile(p, first.substr(0, first.size() - 1));
                       }},
        NextVolumeCase{"reserved flag",
                       [](const std::string& p, const std::string& s, uint64_t cut) {
                         // 5 is the flag value 1 that the other cases pass, with the bit of value
                         // 4 added.
                         WriteFile(VolumeFileName(p, 1), VolumeBytes(kId, 1, 5, cut, s.substr(cut)));
                       }},
        NextVolumeCase{"no signature",
                       [](const std::string& p, const std::string& s, uint64_t cut) {
                         WriteFile(VolumeFileName(p, 1), s.substr(cut));
                       }},
        NextVolumeCase{"shorter than a volume header",
                       [](const std::string& p, const std::string&, uint64_t) {
                         // The length cut to must stay below kVolumeHeaderSize for the case to
                         // hold.
                         WriteFile(VolumeFileName(p, 1), ReadFile(VolumeFileName(p, 1)).substr(0, 39));
                       }},
        NextVolumeCase{"header checksum",
                       [](const std::string& p, const std::string&, uint64_t) {
                         std::string bytes = ReadFile(VolumeFileName(p, 1));
                         bytes[30] = char(bytes[30] ^ 1);
                         WriteFile(VolumeFileName(p, 1), bytes);
                       }}),
    CaseName<NextVolumeCase>);

TEST_F(Volumes, DataBlocksAreBoundedAndInOrder) {
  const std::string big = RandomBytes(1000000, 3);
  // Both cuts fall inside the first entry's 1000000 bytes, so its data runs across three volumes,
  // while the compressed entry lies wholly in the last.
  WriteVolumes(path, Stream("", {File("stored", big), File("packed", big + big, MethodZstd)}),
               {300000, 900000});
  Opened archive(path);
  RecordCallbacks(archive.handle());
  EXPECT_EQ(archive.Walk(OperationTest), ResultEndOfArchive);
  EXPECT_EQ(recorder.data, big + big + big);
  for (size_t block : recorder.blocks) {
    EXPECT_GE(block, 1u);
    // With blocks of at most 262144 bytes, the stored entry takes at least four calls and the
    // compressed one, of 2000000 bytes, at least eight.
    EXPECT_LE(block, 262144u);
  }
}

TEST_F(Volumes, DataAnswerStopAbortsTheEntryOnly) {
  const std::string big = RandomBytes(600000, 4);
  WriteVolumes(path, Stream("", {File("stored", big), File("next", "n")}));
  Opened archive(path);
  RecordCallbacks(archive.handle());
  recorder.dataAnswer = AnswerStop;
  EntryHeaderRecord record{};
  ASSERT_EQ(VESKReadHeader(archive.handle(), &record), ResultSuccess);
  EXPECT_EQ(VESKProcessFile(archive.handle(), OperationTest, nullptr, nullptr), ResultAborted);
  // 600000 bytes need at least three blocks, so a single one shows that nothing more was handed
  // over after the stop.
  EXPECT_EQ(recorder.blocks.size(), 1u);
  // The unread rest of the stopped entry has to be passed over for this header to be found.
  ASSERT_EQ(VESKReadHeader(archive.handle(), &record), ResultSuccess);
  EXPECT_STREQ(record.FileName, "next");
}

struct NotRegularCase {
  const char* what;
  uint32_t volume;  // the one of a three-volume archive put in place of its file
  std::function<void(const std::string& path)> make;
  int32_t expected;
};

// A function of its own, returning void, because ASSERT_EQ can only be used where a plain return
// is allowed.
void MakeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }


class NotRegularVolume : public Volumes, public ::testing::WithParamInterface<NotRegularCase> {};

// Run in a child under an alarm, so that a volume that blocks fails the
// test instead of hanging it.  A missing volume is answered AnswerStop, so
// a volume taken for a missing one shows as ResultOpenError.
TEST_P(NotRegularVolume, IsRefusedWithoutWaiting) {
  const NotRegularCase c = GetParam();
  WriteVolumes(path, Stream("", SpreadEntries()), {300, 600});
  const std::string volume = VolumeFileName(path, c.volume);
  // A FIFO or socket cannot be created under a name that is still taken.
  std::remove(volume.c_str());
  const int status = InChild([&] {
    // The alarm is set in the child alone, so its signal ends a blocked child and leaves the test
    // program running.
    alarm(10);
    c.make(volume);
    Opened archive(path);
    // Where the archive itself is the odd file, opening already fails and there is no handle to
    // walk; a later volume shows only in the walk.
    if (archive.result() != ResultSuccess) return archive.result();
    RecordCallbacks(archive.handle());
    return archive.Walk(OperationTest);
  });
  EXPECT_EQ(status, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotRegularVolume,
    ::testing::Values(
        NotRegularCase{"FIFO as the archive", 0, MakeFifo, ResultOpenError},
        NotRegularCase{"socket as the archive", 0, MakeSocket, ResultOpenError},
        NotRegularCase{"FIFO as a later volume", 1, MakeFifo, ResultBadArchive},
        NotRegularCase{"FIFO as the last volume", 2, MakeFifo, ResultBadArchive},
        NotRegularCase{"directory as a later volume", 1,
                       [](const std::string& p) { std::filesystem::create_directory(p); },
                       ResultBadArchive},
        NotRegularCase{"socket as a later volume", 1, MakeSocket, ResultBadArchive},
        NotRegularCase{"FIFO put in place of a missing volume", 1,
                       [](const std::string& p) {
                         // Nothing is created when make runs, so the walk first finds the volume
                         // missing. The first question puts the FIFO there and answers continue; a
                         // second would mean that the FIFO was taken for a missing file, and the
                         // stop then gives ResultOpenError in place of the expected result. The
                         // path is captured by value because the lambda outlives this call.
                         recorder.answerAsk = [p, asked = false](const std::string&) mutable {
                           if (asked) return AnswerStop;
                           asked = true;
                           MakeFifo(p);
                           return AnswerContinue;
                         };
                       },
                       ResultBadArchive}),
    CaseName<NotRegularCase>);

}  // namespace
}  // namespace vesk::test
