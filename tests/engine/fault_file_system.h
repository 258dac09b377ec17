// fault_file_system.h - the POSIX seam with faults on demand: any call can
// fail with a chosen errno, reads can come short, calls are counted, and a
// test can act on the tree right after a file or a directory is made.  The
// archive is read on the engine's worker thread too, and inputs on the
// writer's, so the books are kept under a lock.
#ifndef VESK_TEST_FAULT_FILE_SYSTEM_H
#define VESK_TEST_FAULT_FILE_SYSTEM_H

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "forwarding_file_system.h"

namespace vesk::test {

class FaultFileSystem final : public ForwardingFileSystem {
 public:
  explicit FaultFileSystem(const PosixFeatures& features = {})
      : ForwardingFileSystem(MakePosixFileSystem(features)) {}

  // Called after each directory made, with where it was made: where
  // another local user could swap it.
  std::function<void(FileHandle base, const std::string& path)> afterMakeDirectory;

  // The call after `passing` successful ones fails, and the `failing` - 1
  // after it (unless told, every later one).
  void Fail(Call call, int error, int passing = 0, int failing = INT_MAX) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[call] = {error, passing, failing};
  }
  void LimitReadsTo(size_t bytes) { readLimit_ = bytes; }
  // Runs after each temporary file is made: where another local user
  // could act on its name.
  void AfterCreating(std::function<void(const OutputFile&)> hook) { afterCreating_ = std::move(hook); }
  uint64_t bytesRead() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytesRead_;
  }
  int calls(Call call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.count(call) ? calls_.at(call) : 0;
  }

  int Read(FileHandle file, void* buffer, size_t size, size_t* got) override {
    const int error = ForwardingFileSystem::Read(file, buffer, std::min(size, readLimit_), got);
    std::lock_guard<std::mutex> lock(mutex_);
    if (error == 0) bytesRead_ += *got;
    return error;
  }
  int Close(FileHandle file) override {
    // The handle is closed even when the call reports a failure, as close(2) does.
    const int error = real().Close(file);
    const int fault = Intercept(Call::Close);
    return fault != 0 ? fault : error;
  }
  int MakeDirectory(FileHandle base, const std::string& path) override {
    const int error = ForwardingFileSystem::MakeDirectory(base, path);
    if (error == 0 && afterMakeDirectory) afterMakeDirectory(base, path);
    return error;
  }
  int CreateTemporary(FileHandle directory, uint32_t mode, OutputFile* file) override {
    const int error = ForwardingFileSystem::CreateTemporary(directory, mode, file);
    if (error == 0 && afterCreating_) afterCreating_(*file);
    return error;
  }

 private:
  struct Fault {
    int error;
    int passing;
    int failing;
  };

  // Counts the call; the fault due for it, or 0.
  int Intercept(Call call) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[call];
    const auto fault = faults_.find(call);
    if (fault == faults_.end() || fault->second.passing-- > 0 || fault->second.failing <= 0) return 0;
    --fault->second.failing;
    return fault->second.error;
  }

  mutable std::mutex mutex_;
  std::map<Call, Fault> faults_;
  std::map<Call, int> calls_;
  size_t readLimit_ = ~size_t(0);
  std::function<void(const OutputFile&)> afterCreating_;
  uint64_t bytesRead_ = 0;
};

}  // namespace vesk::test

#endif  // VESK_TEST_FAULT_FILE_SYSTEM_H
