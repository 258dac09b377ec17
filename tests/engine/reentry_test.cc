// reentry_test.cc - calls into a handle from inside its own callbacks:
// refused with ResultBadCall, changing nothing.  Under the sanitizers a
// call that went through would show as a use after free.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <tuple>

#include "engine_fixture.h"

namespace vesk::test {
namespace {

// Makes a callback call back into the library while a walk is under way, and records what that
// inner call returns. The reentry and recorder globals carry the state: a test resets both, sets
// the handle and the call, registers the callbacks and only then walks. Reenter runs inside the
// callbacks and appends each answer to a list that the test checks afterwards. One test aims at
// the walked handle itself and expects refusal, the other at a second handle and expects success.
enum class Inside { ProcessData, VolumeNotify, VolumeAsk };

// The callbacks carry no context pointer: one run's state, beside the
// recorder's.
struct Reentry {
  Inside inside = Inside::ProcessData;
  ArchiveHandle handle = nullptr;
  std::function<int32_t(ArchiveHandle)> call;
  std::vector<int32_t> answers;  // what each call from a callback returned
};
Reentry reentry;

// Does nothing for the callbacks the case is not about. The call must be set before a walk starts,
// since an empty std::function throws when invoked.
void Reenter(Inside where) {
  if (reentry.inside == where) reentry.answers.push_back(reentry.call(reentry.handle));
}

// The recorder reenters from inside each callback; a missing volume is put
// back when asked for.
void ReenterFromTheCallbacks(const std::string& missingVolume) {
  recorder = CallbackRecorder();
  recorder.onData = [] { Reenter(Inside::ProcessData); };
  recorder.onVolume = [](int32_t mode) {
    Reenter(mode == VolumeNotify ? Inside::VolumeNotify : Inside::VolumeAsk);
  };
  recorder.answerAsk = [missingVolume](const std::string&) {
    std::rename((missingVolume + ".away").c_str(), missingVolume.c_str());
    return AnswerContinue;
  };
}

int Notifications() {
  int count = 0;
  for (const auto& call : recorder.volumeCalls) count += call.second == VolumeNotify;
  return count;
}

struct Operation {
  const char* what;
  std::function<int32_t(ArchiveHandle, const std::string& outputDirectory)> call;
};

// The library takes a writable char pointer, hence the local copy. It names a file in a directory
// the test inspects, so that an extraction that got through would leave a trace.
int32_t ProcessInto(ArchiveHandle handle, int32_t operation, const std::string& directory) {
  std::string target = directory + "/out";
  return VESKProcessFile(handle, operation, nullptr, &target[0]);
}

const Operation kOperations[] = {
    {"ReadHeader",
     [](ArchiveHandle h, const std::string&) {
       EntryHeaderRecord record{};
       return VESKReadHeader(h, &record);
     }},
    {"ProcessFileSkip", [](ArchiveHandle h, const std::string& d) { return ProcessInto(h, OperationSkip, d); }},
    {"ProcessFileTest", [](ArchiveHandle h, const std::string& d) { return ProcessInto(h, OperationTest, d); }},
    {"ProcessFileExtract",
     [](ArchiveHandle h, const std::string& d) { return ProcessInto(h, OperationExtract, d); }},
    {"SetChangeVolProc", [](ArchiveHandle h, const std::string&) { return VESKSetChangeVolProc(h, nullptr); }},
    {"SetProcessDataProc",
     [](ArchiveHandle h, const std::string&) { return VESKSetProcessDataProc(h, nullptr); }},
    {"CloseArchive", [](ArchiveHandle h, const std::string&) { return VESKCloseArchive(h); }},
};

// The first entry alone has 3000 bytes, so the cuts at 1000 and 2500 come before its data ends and
// make three volumes.
std::vector<Entry> Entries() {
  return {File("one", RandomBytes(3000, 7)), File("two", std::string(5000, 'w'), MethodZstd),
          Directory("dir"), File("three", RandomBytes(200, 8))};
}

class Reentered : public ::testing::TestWithParam<std::tuple<Operation, Inside>> {};

// The walk goes on as if the call had not been made: every block arrives,
// both callbacks stay registered, the handle stays open.
TEST_P(Reentered, IsBadCallAndChangesNothing) {
  const auto& [operation, inside] = GetParam();
  ScratchDirectory dir;
  ScratchDirectory out;
  const std::string path = dir / "a.vsk";
  const std::vector<Entry> entries = Entries();
  WriteVolumes(path, Stream("", entries), {1000, 2500});
  const std::string second = VolumeFileName(path, 1);
  reentry = Reentry();
  ReenterFromTheCallbacks(second);
  // A volume is asked for only when it is missing, so this case moves the second one away; the
  // callback renames it back and the walk can go on.
  if (inside == Inside::VolumeAsk) std::rename(second.c_str(), (second + ".away").c_str());
  Opened archive(path);
  ASSERT_EQ(archive.result(), ResultSuccess);
  reentry.inside = inside;
  reentry.handle = archive.handle();
  // The init-capture gives the structured binding a name the lambda may hold, as C++17 does not
  // let a lambda capture the binding itself.
  reentry.call = [&operation = operation, &out](ArchiveHandle h) { return operation.call(h, out.path()); };
  RecordCallbacks(archive.handle());

  EXPECT_EQ(archive.Walk(OperationTest), ResultEndOfArchive);
  // Without this check the loop below would pass even if the callback had not fired.
  ASSERT_FALSE(reentry.answers.empty());
  for (const int32_t answer : reentry.answers) EXPECT_EQ(answer, ResultBadCall);
  std::string all;
  for (const Entry& entry : entries) all += entry.data;
  EXPECT_EQ(recorder.data, all);
  // Three volumes give two notifications, as the first is opened before the callbacks are
  // registered.
  EXPECT_EQ(Notifications(), 2);
  EXPECT_EQ(out.List(), std::vector<std::string>{});
  // Once the operation has returned, the handle takes calls again.
  EXPECT_EQ(VESKSetProcessDataProc(archive.handle(), nullptr), ResultSuccess);
  EntryHeaderRecord record{};
  EXPECT_EQ(VESKReadHeader(archive.handle(), &record), ResultEndOfArchive);
}

void PrintTo(const Operation& operation, std::ostream* out) { *out << operation.what; }
void PrintTo(Inside inside, std::ostream* out) { *out << int(inside); }

// kInside is indexed by the enum, so both must keep the same order. Test names may hold only
// letters, digits and underscores, for example ReadHeader_InProcessData.
std::string ReenteredName(const ::testing::TestParamInfo<std::tuple<Operation, Inside>>& info) {
  static const char* const kInside[] = {"InProcessData", "InVolumeNotify", "InVolumeAsk"};
  return std::string(std::get<0>(info.param).what) + "_" + kInside[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reentered,
    ::testing::Combine(::testing::ValuesIn(kOperations),
                       ::testing::Values(Inside::ProcessData, Inside::VolumeNotify, Inside::VolumeAsk)),
    ReenteredName);

// Handles are independent: a callback may drive another archive, and close it.
TEST(Reentry, AnotherHandleTakesCallsFromACallback) {
  ScratchDirectory dir;
  WriteVolumes(dir / "a.vsk", Stream("", {File("a", RandomBytes(1000, 9))}));
  WriteVolumes(dir / "b.vsk", Stream("", {File("b", "bee")}));
  Opened a(dir / "a.vsk");
  std::string other = dir / "b.vsk";
  ArchiveOpenRecord record{};
  record.ArchiveName = &other[0];
  reentry = Reentry();
  // Opened by hand rather than through Opened, since the callback itself closes this handle.
  reentry.handle = VESKOpenArchive(&record);
  ASSERT_EQ(record.OpenResult, ResultSuccess);
  reentry.call = [](ArchiveHandle b) {
    EntryHeaderRecord header{};
    if (const int32_t read = VESKReadHeader(b, &header); read != ResultSuccess) return read;
    if (const int32_t tested = VESKProcessFile(b, OperationTest, nullptr, nullptr); tested != ResultSuccess)
      return tested;
    return VESKCloseArchive(b);
  };
  recorder = CallbackRecorder();
  recorder.onData = [] { Reenter(Inside::ProcessData); };
  VESKSetProcessDataProc(a.handle(), RecordData);
  EXPECT_EQ(a.Walk(OperationTest), ResultEndOfArchive);
  // Exactly one answer: the 1000 bytes must arrive as one block, as a second would run the call
  // again on a closed handle.
  EXPECT_EQ(reentry.answers, std::vector<int32_t>{ResultSuccess});
}

}  // namespace
}  // namespace vesk::test
