// fault_file_system.h - the POSIX seam with faults on demand: any call can
// fail with a chosen errno, reads can come short, and reads are counted.
// The archive is read on the engine's worker thread too, and inputs on the
// writer's, so the books are kept under a lock.
#ifndef VESK_TEST_FAULT_FILE_SYSTEM_H
#define VESK_TEST_FAULT_FILE_SYSTEM_H

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "file_system.h"

namespace vesk::test {

enum class Call {
  OpenForRead, Size, Read, Seek, Close, OpenDirectory, MakeDirectory,
  CreateTemporary, Write, SetPermissions, SetModificationTime, SetDirectoryAttributes, Publish, Remove,
  CreateUmaskedTemporary, WriteAt, ReadAt, Truncate,
  OpenInputDirectory, ListDirectory, StatusAt, StatusOf, OpenInput
};

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(TemporaryFiles temporaryFiles = TemporaryFiles::NamelessWhereSupported)
      : real_(MakePosixFileSystem(temporaryFiles)) {}

  // The call after `passing` successful ones, and every later one, fails.
  void Fail(Call call, int error, int passing = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[call] = {error, passing};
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

  int OpenForRead(const std::string& path, FileHandle* file) override {
    return Pass(Call::OpenForRead, [&] { return real_->OpenForRead(path, file); });
  }
  int Size(FileHandle file, uint64_t* size) override {
    return Pass(Call::Size, [&] { return real_->Size(file, size); });
  }
  int Read(FileHandle file, void* buffer, size_t size, size_t* got) override {
    return Pass(Call::Read, [&] {
      const int error = real_->Read(file, buffer, std::min(size, readLimit_), got);
      std::lock_guard<std::mutex> lock(mutex_);
      bytesRead_ += *got;
      return error;
    });
  }
  int Seek(FileHandle file, uint64_t offset) override {
    return Pass(Call::Seek, [&] { return real_->Seek(file, offset); });
  }
  int Close(FileHandle file) override {
    // The handle is closed even when the call reports a failure, as close(2) does.
    const int error = real_->Close(file);
    return Pass(Call::Close, [&] { return error; });
  }
  int OpenDirectory(FileHandle base, const std::string& path, FileHandle* directory) override {
    return Pass(Call::OpenDirectory, [&] { return real_->OpenDirectory(base, path, directory); });
  }
  int MakeDirectory(FileHandle base, const std::string& path) override {
    return Pass(Call::MakeDirectory, [&] { return real_->MakeDirectory(base, path); });
  }
  int CreateTemporary(FileHandle directory, uint32_t mode, OutputFile* file) override {
    return Pass(Call::CreateTemporary,
                [&] { return Created(real_->CreateTemporary(directory, mode, file), *file); });
  }
  int Write(FileHandle file, const void* data, size_t size) override {
    return Pass(Call::Write, [&] { return real_->Write(file, data, size); });
  }
  int SetPermissions(FileHandle file, uint32_t mode) override {
    return Pass(Call::SetPermissions, [&] { return real_->SetPermissions(file, mode); });
  }
  int SetModificationTime(FileHandle file, int64_t seconds, uint32_t nanoseconds) override {
    return Pass(Call::SetModificationTime,
                [&] { return real_->SetModificationTime(file, seconds, nanoseconds); });
  }
  int SetDirectoryAttributes(FileHandle parent, const std::string& name, uint32_t mode,
                             int64_t seconds, uint32_t nanoseconds) override {
    return Pass(Call::SetDirectoryAttributes, [&] {
      return real_->SetDirectoryAttributes(parent, name, mode, seconds, nanoseconds);
    });
  }
  int Publish(FileHandle directory, OutputFile* file, const std::string& name) override {
    return Pass(Call::Publish, [&] { return real_->Publish(directory, file, name); });
  }
  int Remove(FileHandle directory, const std::string& name) override {
    return Pass(Call::Remove, [&] { return real_->Remove(directory, name); });
  }
  int CreateUmaskedTemporary(FileHandle directory, uint32_t mode, OutputFile* file) override {
    return Pass(Call::CreateUmaskedTemporary,
                [&] { return Created(real_->CreateUmaskedTemporary(directory, mode, file), *file); });
  }
  int WriteAt(FileHandle file, uint64_t offset, const void* data, size_t size) override {
    return Pass(Call::WriteAt, [&] { return real_->WriteAt(file, offset, data, size); });
  }
  int ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t size) override {
    return Pass(Call::ReadAt, [&] { return real_->ReadAt(file, offset, buffer, size); });
  }
  int Truncate(FileHandle file, uint64_t size) override {
    return Pass(Call::Truncate, [&] { return real_->Truncate(file, size); });
  }
  int OpenInputDirectory(FileHandle base, const std::string& path, Links links,
                         FileHandle* directory) override {
    return Pass(Call::OpenInputDirectory,
                [&] { return real_->OpenInputDirectory(base, path, links, directory); });
  }
  int ListDirectory(FileHandle directory, std::vector<std::string>* names) override {
    return Pass(Call::ListDirectory, [&] { return real_->ListDirectory(directory, names); });
  }
  int StatusAt(FileHandle directory, const std::string& path, Links links, FileStatus* status) override {
    return Pass(Call::StatusAt, [&] { return real_->StatusAt(directory, path, links, status); });
  }
  int StatusOf(FileHandle file, FileStatus* status) override {
    return Pass(Call::StatusOf, [&] { return real_->StatusOf(file, status); });
  }
  int OpenInput(FileHandle directory, const std::string& name, FileHandle* file) override {
    return Pass(Call::OpenInput, [&] { return real_->OpenInput(directory, name, file); });
  }

 private:
  struct Fault {
    int error;
    int passing;
  };

  template <typename Real>
  int Pass(Call call, Real real) {
    if (const int error = Count(call); error != 0) return error;
    return real();
  }

  int Created(int error, const OutputFile& file) {
    if (error == 0 && afterCreating_) afterCreating_(file);
    return error;
  }

  // The fault due for this call, or 0.
  int Count(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[call];
    const auto fault = faults_.find(call);
    if (fault == faults_.end() || fault->second.passing-- > 0) return 0;
    return fault->second.error;
  }

  std::unique_ptr<FileSystem> real_;
  mutable std::mutex mutex_;
  std::map<Call, Fault> faults_;
  std::map<Call, int> calls_;
  size_t readLimit_ = ~size_t(0);
  std::function<void(const OutputFile&)> afterCreating_;
  uint64_t bytesRead_ = 0;
};

}  // namespace vesk::test

#endif  // VESK_TEST_FAULT_FILE_SYSTEM_H
