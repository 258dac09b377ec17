// engine_fixture.h - opening test archives through the C ABI.
#ifndef VESK_TEST_ENGINE_FIXTURE_H
#define VESK_TEST_ENGINE_FIXTURE_H

#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive.h"
#include "archive_builder.h"
#include "case_names.h"
#include "data.h"
#include "process.h"
#include "scratch.h"
#include "devesk.h"

namespace vesk::test {

// An archive opened with VESKOpenArchive and closed at the end.
class Opened {
 public:
  explicit Opened(const std::string& path, int32_t commentCapacity = 70000);
  ~Opened();
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  ArchiveHandle handle() const { return handle_; }
  int32_t result() const { return record_.OpenResult; }
  int32_t commentState() const { return record_.CommentState; }
  std::string comment() const { return buffer_.data(); }

  // ReadHeader then ProcessFile(operation) for each entry; the names seen
  // and the code that ended the walk.
  int32_t Walk(int32_t operation, std::vector<std::string>* names = nullptr,
               const char* destinationPath = nullptr);

 private:
  std::string path_;
  std::vector<char> buffer_;
  ArchiveOpenRecord record_{};
  ArchiveHandle handle_ = nullptr;
};

// ReadHeader then ProcessFile for each entry until one of them fails.
template <typename ReadHeader, typename ProcessFile>
int32_t WalkEntries(ReadHeader readHeader, ProcessFile processFile, std::vector<std::string>* names) {
  EntryHeaderRecord header{};
  while (true) {
    if (const int32_t result = readHeader(header); result != ResultSuccess) return result;
    if (names != nullptr) names->push_back(header.FileName);
    if (const int32_t result = processFile(); result != ResultSuccess) return result;
  }
}

// An archive opened through a test's own seam.
struct SeamArchive {
  SeamArchive(FileSystem& fileSystem, const std::string& path, int32_t openMode = OpenForList);
  int32_t Walk(int32_t operation, std::vector<std::string>* names = nullptr,
               const char* destinationPath = nullptr);

  std::string name;
  ArchiveOpenRecord record{};
  std::unique_ptr<Archive> archive;
};

// What the two callbacks saw; they carry no context pointer, so the tests
// share one recorder.
struct Recorder {
  std::vector<std::pair<std::string, int32_t>> volumeCalls;
  std::function<int32_t(const std::string&)> answerAsk;  // none: AnswerStop
  std::string data;
  std::vector<size_t> blocks;
  int32_t dataAnswer = AnswerContinue;
};
extern Recorder recorder;
// Registers both recording callbacks.
void Register(ArchiveHandle handle);

// Writes `stream` as a single-volume archive in `dir` and walks it.
int32_t WalkStream(const ScratchDirectory& dir, const std::string& stream, int32_t operation);

}  // namespace vesk::test

#endif  // VESK_TEST_ENGINE_FIXTURE_H
