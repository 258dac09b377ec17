// recording_file_system.h - the seam passed on to another file system,
// keeping the last call that failed: its errno value and the path it
// concerned, for a caller of the C ABI to ask after a failure.  The
// engine's and the writer's worker threads call it too, so it locks.
#ifndef VESK_RECORDING_FILE_SYSTEM_H
#define VESK_RECORDING_FILE_SYSTEM_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "forwarding_file_system.h"

namespace vesk {

struct SystemFailure {
  int error = 0;     // an errno value; 0: no call failed
  std::string path;  // as the engine named it: relative to the working directory, or as given
};

class RecordingFileSystem final : public ForwardingFileSystem {
 public:
  explicit RecordingFileSystem(std::unique_ptr<FileSystem> real) : ForwardingFileSystem(std::move(real)) {}

  SystemFailure Last() const;
  void Forget();

  // Each open file and directory is remembered by the path it was opened
  // under, so that a failed call on it names that path.
  int OpenForRead(const std::string& path, FileHandle* file) override;
  int Close(FileHandle file) override;
  int OpenDirectory(FileHandle base, const std::string& path, FileHandle* directory) override;
  int OpenBelow(FileHandle base, const std::string& path, FileHandle* directory) override;
  int CreateTemporary(FileHandle directory, uint32_t mode, OutputFile* file) override;
  int CreateOutput(FileHandle directory, const std::string& name, uint32_t mode, FileHandle* file) override;
  int OpenOutput(FileHandle directory, const std::string& name, FileHandle* file) override;
  int MakePrivateDirectory(FileHandle base, const std::string& name, FileHandle* directory) override;
  int OpenInputDirectory(FileHandle base, const std::string& path, Links links, FileHandle* directory) override;
  int OpenInput(FileHandle directory, const std::string& name, Links links, FileHandle* file) override;

 private:
  void Failed(Call call, FileHandle file, const std::string& path, int error) override;
  // `path` below `base`'s.
  std::string PathBelow(FileHandle base, const std::string& path);
  int Opened(int error, FileHandle base, const std::string& path, FileHandle made);

  // The open files' paths, in shards of their own locks: every open and
  // close of every worker passes here, and one lock made them wait on
  // each other.
  struct PathShard {
    std::mutex mutex;  // guards paths
    std::unordered_map<FileHandle, std::string> paths;
  };
  static constexpr size_t kPathShards = 16;
  // Handles of one system may step by 4 (Windows): the low bits are mixed in.
  PathShard& ShardOf(FileHandle file) { return shards_[(size_t(file) ^ (size_t(file) >> 2)) % kPathShards]; }

  PathShard shards_[kPathShards];
  mutable std::mutex failureMutex_;  // guards last_
  SystemFailure last_;
};

}  // namespace vesk

#endif  // VESK_RECORDING_FILE_SYSTEM_H
