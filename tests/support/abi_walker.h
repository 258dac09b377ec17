// abi_walker.h - archives opened and walked through the C ABI, with one
// recorder behind the two reading callbacks.
#ifndef VESK_TESTS_SUPPORT_ABI_WALKER_H
#define VESK_TESTS_SUPPORT_ABI_WALKER_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devesk.h"

namespace vesk::test {

// What the two callbacks saw, and how they answer.  They carry no context
// pointer, so one recorder serves the test program: reset it
// (recorder = CallbackRecorder()) before each use.
struct CallbackRecorder {
  // The answer to VolumeAsk; none: AnswerStop.
  std::function<int32_t(const std::string& volume)> answerAsk;
  int32_t dataAnswer = AnswerContinue;
  // Run first inside each callback (a test's own doings there).
  std::function<void(int32_t mode)> onVolume;
  std::function<void()> onData;
  bool keepData = true;  // false: data blocks are counted, not kept

  std::vector<std::pair<std::string, int32_t>> volumeCalls;
  std::string data;
  std::vector<size_t> blocks;
  uint64_t dataBytes = 0;
  // "volume NAME MODE" and "data SIZE CHECKSUM" in the order they came,
  // among whatever the test adds.
  std::vector<std::string> events;
  std::set<std::thread::id> threads;  // that the callbacks ran on
};
extern CallbackRecorder recorder;

// The recording callbacks, for the C ABI and for the engine's own API.
int32_t VESK_CALL RecordVolumeChange(char* volumeName, int32_t mode);
int32_t VESK_CALL RecordData(unsigned char* block, int32_t size);
// Registers both on `handle`.
void RecordCallbacks(ArchiveHandle handle);

// ReadHeader then ProcessFile for each entry until one of them fails; the
// names seen and the code that ended the walk.
template <typename ReadHeader, typename ProcessFile>
int32_t WalkEntries(ReadHeader readHeader, ProcessFile processFile, std::vector<std::string>* names) {
  EntryHeaderRecord header{};
  while (true) {
    if (const int32_t result = readHeader(header); result != ResultSuccess) return result;
    if (names != nullptr) names->push_back(header.FileName);
    if (const int32_t result = processFile(); result != ResultSuccess) return result;
  }
}

// One entry as Opened::Entries saw it.
struct WalkedEntry {
  std::string name;
  uint64_t size = 0;
  std::string comment;
  int32_t result = 0;  // of ProcessFile
  std::string data;    // what the recorder kept of it
};

// An archive opened with VESKOpenArchive and closed at the end.
class Opened {
 public:
  explicit Opened(const std::string& path, int32_t openMode = OpenForExtract,
                  int32_t commentCapacity = 70000);
  ~Opened();
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  ArchiveHandle handle() const { return handle_; }
  int32_t result() const { return record_.OpenResult; }
  int32_t commentState() const { return record_.CommentState; }
  std::string comment() const { return buffer_.data(); }

  // ReadHeader then ProcessFile(operation) for each entry until one of
  // them fails; the names seen and the code that ended the walk.
  int32_t Walk(int32_t operation, std::vector<std::string>* names = nullptr,
               const char* destinationPath = nullptr);
  // Every entry, whatever ProcessFile(operation) returns, with the
  // recorder registered; *end: the code that ended the walk.
  std::vector<WalkedEntry> Entries(int32_t operation, int32_t* end,
                                   const char* destinationPath = nullptr);

 private:
  std::string path_;
  std::vector<char> buffer_;
  ArchiveOpenRecord record_{};
  ArchiveHandle handle_ = nullptr;
};

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_ABI_WALKER_H
