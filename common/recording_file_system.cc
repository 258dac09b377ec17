// recording_file_system.cc
#include "recording_file_system.h"

namespace vesk {

// Names each open handle by the path it was opened under, so that a failure on a bare handle can
// still be reported with a path. The opening calls forward first and then pass their result
// through Opened, which records successes only; Close drops the record. Failed joins the handle's
// path with the one it is given and overwrites the last failure, which Last copies out. The paths
// and the last failure have separate locks.
SystemFailure RecordingFileSystem::Last() const {
  std::lock_guard<std::mutex> lock(failureMutex_);
  return last_;
}

void RecordingFileSystem::Forget() {
  std::lock_guard<std::mutex> lock(failureMutex_);
  last_ = SystemFailure();
}

void RecordingFileSystem::Failed(Call, FileHandle file, const std::string& path, int error) {
  // Built before failureMutex_ is taken: PathBelow locks a shard, and the two locks are thus never
  // held together.
  std::string failedPath = PathBelow(file, path);
  std::lock_guard<std::mutex> lock(failureMutex_);
  last_.error = error;
  last_.path = std::move(failedPath);
}

// With a base opened as "out", "a/b" gives "out/a/b" and an empty path gives "out"; an absolute
// path, or one below an unrecorded base, comes back unchanged. The result is a copy, so it
// outlasts a Close on another thread.
std::string RecordingFileSystem::PathBelow(FileHandle base, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  PathShard& shard = ShardOf(base);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.paths.find(base);
  if (found == shard.paths.end()) return path;
  return path.empty() ? found->second : found->second + "/" + path;
}

int RecordingFileSystem::Opened(int error, FileHandle base, const std::string& path, FileHandle made) {
  if (error != 0) return error;
  // The base's shard is unlocked again before the new handle's is locked: both may be the same
  // shard, whose mutex cannot be locked twice by one thread.
  std::string opened = PathBelow(base, path);
  PathShard& shard = ShardOf(made);
  std::lock_guard<std::mutex> lock(shard.mutex);
  // Assigned, not inserted, so a path left under a reused handle value is replaced.
  shard.paths[made] = std::move(opened);
  return 0;
}

int RecordingFileSystem::OpenForRead(const std::string& path, FileHandle* file) {
  return Opened(ForwardingFileSystem::OpenForRead(path, file), kNoFile, path, *file);
}

int RecordingFileSystem::Close(FileHandle file) {
  {
    // Erased before the real close: once closed, the handle value may go to an open on another
    // thread, whose new path a later erase would remove. The block frees the shard before the
    // call.
    PathShard& shard = ShardOf(file);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.paths.erase(file);
  }
  return ForwardingFileSystem::Close(file);
}

int RecordingFileSystem::OpenDirectory(FileHandle base, const std::string& path, FileHandle* directory) {
  return Opened(ForwardingFileSystem::OpenDirectory(base, path, directory), base, path, *directory);
}

int RecordingFileSystem::OpenBelow(FileHandle base, const std::string& path, FileHandle* directory) {
  return Opened(ForwardingFileSystem::OpenBelow(base, path, directory), base, path, *directory);
}

// A nameless file is named by its directory until it is published.
int RecordingFileSystem::CreateTemporary(FileHandle directory, uint32_t mode, OutputFile* file) {
  const int error = ForwardingFileSystem::CreateTemporary(directory, mode, file);
  // tempName is read only after a success; when it is empty, the handle is recorded under the
  // directory's own path.
  return Opened(error, directory, error == 0 ? file->tempName : std::string(), file->handle);
}

int RecordingFileSystem::CreateOutput(FileHandle directory, const std::string& name, uint32_t mode,
                                      FileHandle* file) {
  return Opened(ForwardingFileSystem::CreateOutput(directory, name, mode, file), directory, name, *file);
}

int RecordingFileSystem::OpenOutput(FileHandle directory, const std::string& name, FileHandle* file) {
  return Opened(ForwardingFileSystem::OpenOutput(directory, name, file), directory, name, *file);
}

int RecordingFileSystem::MakePrivateDirectory(FileHandle base, const std::string& name, FileHandle* directory) {
  return Opened(ForwardingFileSystem::MakePrivateDirectory(base, name, directory), base, name, *directory);
}

int RecordingFileSystem::OpenInputDirectory(FileHandle base, const std::string& path, Links links,
                                            FileHandle* directory) {
  return Opened(ForwardingFileSystem::OpenInputDirectory(base, path, links, directory), base, path, *directory);
}

int RecordingFileSystem::OpenInput(FileHandle directory, const std::string& name, Links links, FileHandle* file) {
  return Opened(ForwardingFileSystem::OpenInput(directory, name, links, file), directory, name, *file);
}

}  // namespace vesk
