// library_test.cc - what the library tells of itself (the text of each
// result code, the system's reason for a failure), and the parameters it
// only reads taking constant text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "abi_walker.h"
#include "devesk.h"
#include "files.h"
#include "scratch.h"

namespace vesk::test {
namespace {

TEST(Library, ResultTextNamesEachCodeAndNoOther) {
  const struct {
    int32_t code;
    const char* text;
  } codes[] = {
      {ResultSuccess, "success"},
      {ResultEndOfArchive, "end of archive"},
      {ResultNoMemory, "out of memory"},
      {ResultBadData, "damaged data"},
      {ResultBadArchive, "not a VESK archive, or a wrong volume"},
      {ResultUnknownFormat, "unknown format"},
      {ResultOpenError, "cannot open"},
      {ResultCreateError, "cannot create output"},
      {ResultCloseError, "cannot close output"},
      {ResultReadError, "read error"},
      {ResultWriteError, "write error"},
      {ResultAborted, "stopped by a callback"},
      {ResultBadCall, "bad call"},
      {ResultBadInput, "cannot be stored in an archive"},
      {ResultNotFound, "no such entry"},
      {ResultSmallBuffer, "buffer too small"},
      {1, "unknown result code"},
      {9, "unknown result code"},
      {ResultSmallBuffer + 1, "unknown result code"},
      {-1, "unknown result code"},
      {INT32_MIN, "unknown result code"},
  };
  for (const auto& code : codes) EXPECT_STREQ(VESKResultText(code.code), code.text) << code.code;
}

// String literals where the library only reads: each call would be
// refused by a C++ compiler if its parameter were a plain char*.
TEST(Library, ParametersOnlyReadTakeConstantText) {
  const WriteEntryRecord entry{};
  EXPECT_EQ(VESKProcessFile(nullptr, OperationExtract, "destination", "name"), ResultBadCall);
  EXPECT_EQ(VESKAddPath(nullptr, "directory", "path", nullptr), ResultBadCall);
  EXPECT_EQ(VESKExcludePattern(nullptr, "*.o"), ResultBadCall);
  EXPECT_EQ(VESKAddFile(nullptr, &entry, "source"), ResultBadCall);
  EXPECT_EQ(VESKAddData(nullptr, &entry, nullptr), ResultBadCall);
  EXPECT_EQ(VESKAddDirectory(nullptr, &entry), ResultBadCall);
  EXPECT_EQ(VESKAddLink(nullptr, &entry, "target"), ResultBadCall);
  EXPECT_EQ(VESKSetEntryComment(nullptr, "name", "comment", 7), ResultBadCall);
  char shown[16];
  EXPECT_EQ(VESKEscapeText("a\\b\x01", shown, sizeof shown), 8);
  EXPECT_STREQ(shown, "a\\\\b\\x01");
}

// The errno value and the path a handle's path buffer receives.
struct Failure {
  int32_t error;
  std::string path;
};

Failure ArchiveFailure(ArchiveHandle handle) {
  char path[256] = "untouched";
  const int32_t error = VESKGetSystemError(handle, path, sizeof path);
  return {error, path};
}

Failure WriterFailure(WriterHandle handle) {
  char path[256] = "untouched";
  const int32_t error = VESKGetWriterSystemError(handle, path, sizeof path);
  return {error, path};
}

// An archive of one file, "tree/a.txt", in two volumes when `volumeSize`.
void MakeArchive(const ScratchDirectory& scratch, const std::string& name, uint64_t volumeSize = 0) {
  mkdir((scratch / "tree").c_str(), 0755);
  WriteFile(scratch / "tree/a.txt", std::string(3000, 'a'));
  std::string archive = scratch / name;
  ArchiveCreateRecord record{};
  record.ArchiveName = &archive[0];
  record.Level = LevelStored;
  record.VolumeSize = volumeSize;
  WriterHandle writer = VESKCreateArchive(&record);
  ASSERT_EQ(record.CreateResult, ResultSuccess);
  ASSERT_EQ(VESKAddPath(writer, scratch.path().c_str(), "tree", nullptr), ResultSuccess);
  ASSERT_EQ(VESKFinishArchive(writer), ResultSuccess);
  VESKCloseWriter(writer);
}

// Each failure the system caused names its errno value and its path; one
// that is the archive's own, or an operation that went through, none.
TEST(SystemError, AFailureTellsTheSystemsErrorAndItsPath) {
  ScratchDirectory scratch;
  MakeArchive(scratch, "one.vsk");
  MakeArchive(scratch, "two.vsk", 2048);
  WriteFile(scratch / "two.v01.gone", ReadFile(scratch / "two.v01"));
  std::remove((scratch / "two.v01").c_str());
  WriteFile(scratch / "plain", "a file, not a directory");

  {
    Opened missing(scratch / "missing.vsk");
    EXPECT_EQ(missing.result(), ResultOpenError);
    const Failure failure = ArchiveFailure(nullptr);
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_EQ(failure.path, scratch / "missing.vsk");
  }
  {
    Opened one(scratch / "one.vsk");
    ASSERT_EQ(one.result(), ResultSuccess);
    EXPECT_EQ(ArchiveFailure(nullptr).error, 0) << "a later open that went through clears it";
    EXPECT_EQ(one.Walk(OperationExtract, nullptr, (scratch / "plain/below").c_str()), ResultCreateError);
    const Failure failure = ArchiveFailure(one.handle());
    EXPECT_EQ(failure.error, ENOTDIR);
    EXPECT_EQ(failure.path.rfind(scratch / "plain", 0), 0u) << failure.path;
  }
  {
    Opened two(scratch / "two.vsk");
    ASSERT_EQ(two.result(), ResultSuccess);
    EXPECT_EQ(two.Walk(OperationTest), ResultOpenError);
    const Failure failure = ArchiveFailure(two.handle());
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_EQ(failure.path, scratch / "two.v01");
  }
  {
    Opened one(scratch / "one.vsk");
    ASSERT_EQ(one.result(), ResultSuccess);
    EXPECT_EQ(one.Walk(OperationTest), ResultEndOfArchive);
    const Failure none = ArchiveFailure(one.handle());
    EXPECT_EQ(none.error, 0);
    EXPECT_EQ(none.path, "");
  }

  std::string archive = scratch / "no-such-directory/new.vsk";
  ArchiveCreateRecord record{};
  record.ArchiveName = &archive[0];
  WriterHandle writer = VESKCreateArchive(&record);
  ASSERT_EQ(record.CreateResult, ResultSuccess);
  EXPECT_EQ(VESKAddPath(writer, scratch.path().c_str(), "absent", nullptr), ResultReadError);
  Failure failure = WriterFailure(writer);
  EXPECT_EQ(failure.error, ENOENT);
  EXPECT_NE(failure.path.find("absent"), std::string::npos) << failure.path;
  ASSERT_EQ(VESKAddPath(writer, scratch.path().c_str(), "tree", nullptr), ResultSuccess);
  EXPECT_EQ(WriterFailure(writer).error, 0) << "an operation that went through clears it";
  EXPECT_EQ(VESKFinishArchive(writer), ResultWriteError);
  failure = WriterFailure(writer);
  EXPECT_EQ(failure.error, ENOENT);
  EXPECT_EQ(failure.path.rfind(scratch / "no-such-directory", 0), 0u) << failure.path;
  VESKCloseWriter(writer);

  // A buffer too short takes what fits; none takes nothing.
  char shortBuffer[4] = "xyz";
  Opened missing(scratch / "missing.vsk");
  EXPECT_EQ(VESKGetSystemError(nullptr, shortBuffer, sizeof shortBuffer), ENOENT);
  EXPECT_EQ(std::string(shortBuffer), (scratch / "missing.vsk").substr(0, 3));
  EXPECT_EQ(VESKGetSystemError(nullptr, nullptr, 100), ENOENT);
}

// Asked on another thread while the handle extracts on its own and on its
// workers (ThreadSanitizer, in make test-tsan, sees any race).
TEST(SystemError, MayBeAskedOnAnyThreadDuringAnOperation) {
  ScratchDirectory scratch;
  MakeArchive(scratch, "one.vsk");
  Opened one(scratch / "one.vsk");
  ASSERT_EQ(one.result(), ResultSuccess);
  std::atomic<bool> done{false};
  std::thread asking([&] {
    while (!done.load()) ArchiveFailure(one.handle());
  });
  for (int round = 0; round < 20; ++round)
    EXPECT_EQ(one.Walk(OperationExtract, nullptr, (scratch / ("out" + std::to_string(round))).c_str()),
              ResultEndOfArchive);
  done.store(true);
  asking.join();
  EXPECT_EQ(ArchiveFailure(one.handle()).error, 0);
}

}  // namespace
}  // namespace vesk::test
