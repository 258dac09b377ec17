// user_data_test.cc - the callbacks registered with a user-data pointer:
// each archive's state with its caller, two archives at once apart, the
// last registration of a kind winning, and a writer fed from memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "abi_walker.h"
#include "archive_builder.h"
#include "devesk.h"
#include "scratch.h"

namespace vesk::test {
namespace {

// One archive's walk: the data tested and the volumes asked for.
struct Tally {
  // The blocks of every tested entry run together here in the order they arrive, so one string
  // comparison covers content and entry order at once.
  std::string data;
  std::vector<std::string> asked;
  // Stopping is the default answer: a walk that meets an absent volume then ends with an error
  // instead of asking again.
  int32_t answer = AnswerStop;
};

// The block is appended by its size and not as a C string, so zero bytes would survive, and it
// makes no difference in how many blocks an entry comes.
int32_t VESK_CALL CollectData(void* userData, unsigned char* block, int32_t size) {
  static_cast<Tally*>(userData)->data.append(reinterpret_cast<char*>(block), size_t(size));
  return AnswerContinue;
}

int32_t VESK_CALL NoteVolume(void* userData, char* volumeName, int32_t mode) {
  auto* tally = static_cast<Tally*>(userData);
  // Only requests for a volume are recorded. A call in another mode leaves no trace but gets the
  // same answer.
  if (mode == VolumeAsk) tally->asked.push_back(volumeName);
  return tally->answer;
}

// Registered first and then replaced. Any call of it fails the test, and the stop answer ends the
// walk early.
int32_t VESK_CALL PlainData(unsigned char*, int32_t) {
  ADD_FAILURE() << "the plain callback was replaced";
  return AnswerStop;
}

// Two archives walked in step, entry by entry, each with its own tally:
// neither sees the other's data or volumes.
TEST(UserData, TwoArchivesAtOnceKeepTheirOwnState) {
  const ScratchDirectory dir;
  const std::string first = dir / "first.vsk";
  const std::string second = dir / "second.vsk";
  WriteVolumes(first, Stream("", {File("a", "one "), File("b", "two "), File("c", "three")}));
  // The long middle entry uses another method than its neighbours' default, so the two archives
  // are in different states when the walk switches between them.
  WriteVolumes(second, Stream("", {File("x", "ONE "), File("y", std::string(300000, 'Y'), MethodZstd), File("z", "!")}));
  // Declared before the opened archives, which hold pointers to these, so the tallies are
  // destroyed after them.
  Tally tallies[2];
  const Opened opened[2] = {Opened(first), Opened(second)};
  const ArchiveHandle handles[2] = {opened[0].handle(), opened[1].handle()};
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(handles[i], nullptr);
    // The user-data form replaces the plain one registered before it.
    ASSERT_EQ(VESKSetProcessDataProc(handles[i], PlainData), ResultSuccess);
    ASSERT_EQ(VESKSetProcessDataUserProc(handles[i], CollectData, &tallies[i]), ResultSuccess);
  }
  // The handles take turns, giving the order a, x, b, y, c, z. State shared between them would mix
  // the two strings checked below.
  for (int entry = 0; entry < 3; ++entry) {
    for (ArchiveHandle handle : handles) {
      EntryHeaderRecord header{};
      ASSERT_EQ(VESKReadHeader(handle, &header), ResultSuccess);
      ASSERT_EQ(VESKProcessFile(handle, OperationTest, nullptr, nullptr), ResultSuccess);
    }
  }
  EXPECT_EQ(tallies[0].data, "one two three");
  EXPECT_EQ(tallies[1].data, "ONE " + std::string(300000, 'Y') + "!");
}

// A missing volume is asked of the callback with its own user data, and
// a plain registration after it, null here, removes it: no callback, the
// volume fails at once.
TEST(UserData, AMissingVolumeIsAskedWithTheUserDataUntilAPlainOneReplacesIt) {
  const ScratchDirectory dir;
  const std::string path = dir / "split.vsk";
  const std::string stream = Stream("", {File("a", std::string(5000, 'a')), File("b", std::string(5000, 'b'))});
  // One cut at half the stream makes two volumes, and with two entries of equal size the first
  // volume cannot hold everything.
  WriteVolumes(path, stream, {stream.size() / 2});
  const std::string second = VolumeFileName(path, 1);
  const std::string moved = dir / "moved";
  // The new name does not follow the volume naming, so the second volume counts as absent while
  // the first stays readable.
  ASSERT_EQ(std::rename(second.c_str(), moved.c_str()), 0);
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    Tally tally;
    const Opened opened(path);
    ArchiveHandle handle = opened.handle();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VESKSetChangeVolUserProc(handle, NoteVolume, &tally), ResultSuccess);
    if (replaced) ASSERT_EQ(VESKSetChangeVolProc(handle, nullptr), ResultSuccess);
    EntryHeaderRecord header{};
    int32_t result = ResultSuccess;
    // Either call may be the one that meets the absent volume, so the loop stops at the first
    // answer other than success, from whichever it comes.
    while (result == ResultSuccess) {
      result = VESKReadHeader(handle, &header);
      if (result == ResultSuccess) result = VESKProcessFile(handle, OperationTest, nullptr, nullptr);
    }
    EXPECT_EQ(result, ResultOpenError);
    // With the callback in place the volume is asked for exactly once, by the full path that was
    // moved away. Once replaced, the tally must stay empty.
    EXPECT_EQ(tally.asked, replaced ? std::vector<std::string>{} : std::vector<std::string>{second});
  }
  EXPECT_EQ(VESKSetChangeVolUserProc(nullptr, NoteVolume, nullptr), ResultBadCall);
  EXPECT_EQ(VESKSetProcessDataUserProc(nullptr, CollectData, nullptr), ResultBadCall);
}

// A writer's data from memory, its messages and progress, each to the
// state handed with it.
struct Source {
  std::string data;
  // Bytes already handed out. It never passes data.size(), so the subtraction in GiveFromMemory
  // cannot wrap.
  size_t given = 0;
};

struct Heard {
  std::vector<std::string> messages;
  uint64_t progressCalls = 0;
  uint64_t lastEntriesDone = 0;
};

// Each call hands out the next piece and moves `given` on. Once all is given the piece is 0 bytes,
// which tells the writer that the data has ended.
int32_t VESK_CALL GiveFromMemory(void* userData, unsigned char* buffer, int32_t bufferSize) {
  auto* source = static_cast<Source*>(userData);
  if (source->data == "give up") return -1;
  // Short pieces show that the buffer need not be filled: a buffer of 100 bytes gets at most 21.
  // The added 1 keeps a piece from being 0, the end mark, while data is left.
  const size_t piece = std::min(source->data.size() - source->given, size_t(bufferSize) / 5 + 1);
  std::memcpy(buffer, source->data.data() + source->given, piece);
  source->given += piece;
  return int32_t(piece);
}

void VESK_CALL Hear(void* userData, int32_t, char* text) { static_cast<Heard*>(userData)->messages.push_back(text); }

int32_t VESK_CALL Progress(void* userData, WriteProgressRecord* progress) {
  auto* heard = static_cast<Heard*>(userData);
  ++heard->progressCalls;
  // Overwritten and not summed, so after the finish it holds what the last progress call reported.
  heard->lastEntriesDone = progress->EntriesDone;
  return AnswerContinue;
}

void VESK_CALL PlainMessage(int32_t, char* text) { ADD_FAILURE() << "the plain callback was replaced: " << text; }

TEST(UserData, AWriterTakesDataFromMemoryAndTellsItsOwnCaller) {
  const ScratchDirectory dir;
  std::string path = dir / "made.vsk";
  ArchiveCreateRecord create{};
  create.ArchiveName = &path[0];
  create.MessageProc = PlainMessage;
  WriterHandle writer = VESKCreateArchive(&create);
  ASSERT_EQ(create.CreateResult, ResultSuccess);
  Heard heard;
  // This replaces the message callback given in the create record, so PlainMessage must stay
  // silent from here on, even for the entry given up below.
  ASSERT_EQ(VESKSetWriterUserProcs(writer, Hear, Progress, &heard), ResultSuccess);
  Source sources[] = {{std::string(700000, 'p') + "end", 0}, {"a short one", 0}, {"give up", 0}};
  WriteEntryRecord entry{};
  entry.Permissions = 0644;
  entry.MTimeSeconds = 1600000000;
  const char* names[] = {"big", "small", "failed"};
  for (int i = 0; i < 3; ++i) {
    entry.EntryName = const_cast<char*>(names[i]);
    // The third source answers -1 at its first call. That aborts this one entry and leaves the
    // writer usable for the finish.
    EXPECT_EQ(VESKAddUserData(writer, &entry, GiveFromMemory, &sources[i]), i < 2 ? ResultSuccess : ResultAborted);
  }
  ASSERT_EQ(heard.messages.size(), 1u);
  EXPECT_EQ(heard.messages[0], "the data of 'failed' was given up");
  EXPECT_EQ(VESKAddUserData(writer, &entry, nullptr, &sources[0]), ResultBadCall);
  ASSERT_EQ(VESKFinishArchive(writer), ResultSuccess);
  EXPECT_GT(heard.progressCalls, 0u);
  // The aborted entry is not counted: of three adds, two are stored.
  EXPECT_EQ(heard.lastEntriesDone, 2u);
  EXPECT_EQ(VESKSetWriterUserProcs(writer, Hear, Progress, &heard), ResultBadCall);
  EXPECT_EQ(VESKCloseWriter(writer), ResultSuccess);
  EXPECT_EQ(VESKSetWriterUserProcs(nullptr, Hear, Progress, &heard), ResultBadCall);

  Tally tally;
  const Opened opened(path);
  ArchiveHandle handle = opened.handle();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(VESKSetProcessDataUserProc(handle, CollectData, &tally), ResultSuccess);
  std::vector<std::string> read;
  EntryHeaderRecord header{};
  while (VESKReadHeader(handle, &header) == ResultSuccess) {
    read.push_back(header.FileName);
    ASSERT_EQ(VESKProcessFile(handle, OperationTest, nullptr, nullptr), ResultSuccess);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"big", "small"}));
  // The two stored sources in the order of adding: 700003 bytes, then 11.
  EXPECT_EQ(tally.data, sources[0].data + sources[1].data);
}

}  // namespace
}  // namespace vesk::test
