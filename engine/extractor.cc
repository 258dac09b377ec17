// extractor.cc - entries to files and directories.
#include "extractor.h"

#include <cerrno>

#include "devesk.h"

namespace vesk {
namespace {

class FileSink final : public DataSink {
 public:
  FileSink(FileSystem& fileSystem, FileHandle file) : fileSystem_(fileSystem), file_(file) {}
  int32_t Consume(const uint8_t* block, size_t size) override {
    return fileSystem_.Write(file_, block, size) == 0 ? ResultSuccess : ResultWriteError;
  }

 private:
  FileSystem& fileSystem_;
  FileHandle file_;
};

std::string ParentOf(const std::string& path, size_t slash) {
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Extractor::~Extractor() { ForgetParent(); }

int32_t Extractor::ExtractFile(const std::string& path, const EntryFixed& entry,
                               const std::function<int32_t(DataSink&)>& decode) {
  FileHandle directory = kNoFile;
  std::string leaf;
  if (const int32_t result = OpenParent(path, &directory, &leaf); result != ResultSuccess)
    return result;
  OutputFile file;
  if (fileSystem_.CreateTemporary(directory, &file) != 0) return ResultCreateError;
  FileSink sink(fileSystem_, file.handle);
  int32_t result = decode(sink);
  if (result == ResultSuccess) result = Publish(directory, &file, leaf, entry);
  const bool closed = fileSystem_.Close(file.handle) == 0;
  if (result != ResultSuccess && !file.tempName.empty()) fileSystem_.Remove(directory, file.tempName);
  if (result == ResultSuccess && !closed) result = ResultCloseError;
  return result;
}

int32_t Extractor::ExtractDirectory(const std::string& path, const EntryFixed& entry) {
  FileHandle parent = kNoFile;
  std::string leaf;
  if (const int32_t result = OpenParent(path, &parent, &leaf); result != ResultSuccess) return result;
  const int made = fileSystem_.MakeDirectory(parent, leaf);
  FileHandle directory = kNoFile;
  if ((made != 0 && made != EEXIST) || fileSystem_.OpenDirectory(parent, leaf, &directory) != 0)
    return ResultCreateError;
  const int restored = RestoreAttributes(directory, entry);
  const int closed = fileSystem_.Close(directory);
  return restored == 0 && closed == 0 ? ResultSuccess : ResultCloseError;
}

int32_t Extractor::OpenParent(const std::string& path, FileHandle* directory, std::string* leaf) {
  const size_t slash = path.rfind('/');
  *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf->empty()) return ResultCreateError;
  const std::string parent = ParentOf(path, slash);
  if (parent_ == kNoFile || parent != parentPath_) {
    ForgetParent();
    if (OpenMakingParents(parent, &parent_) != 0) {
      parent_ = kNoFile;
      return ResultCreateError;
    }
    parentPath_ = parent;
  }
  *directory = parent_;
  return ResultSuccess;
}

int Extractor::OpenMakingParents(const std::string& parent, FileHandle* directory) {
  const int opened = fileSystem_.OpenDirectory(kWorkingDirectory, parent, directory);
  if (opened != ENOENT) return opened;
  if (const int made = MakeDirectories(parent); made != 0) return made;
  return fileSystem_.OpenDirectory(kWorkingDirectory, parent, directory);
}

// Makes `path` and its missing ancestors, trying the deepest first: in the
// usual case only the last component or two are missing.
int Extractor::MakeDirectories(const std::string& path) {
  int made = fileSystem_.MakeDirectory(kWorkingDirectory, path);
  const size_t slash = path.rfind('/');
  if (made == ENOENT && slash != std::string::npos && slash > 0) {
    if (const int parent = MakeDirectories(path.substr(0, slash)); parent != 0) return parent;
    made = fileSystem_.MakeDirectory(kWorkingDirectory, path);
  }
  return made == EEXIST ? 0 : made;
}

int32_t Extractor::Publish(FileHandle directory, OutputFile* file, const std::string& leaf,
                           const EntryFixed& entry) {
  if (RestoreAttributes(file->handle, entry) != 0) return ResultCloseError;
  return fileSystem_.Publish(directory, file, leaf) == 0 ? ResultSuccess : ResultCloseError;
}

int Extractor::RestoreAttributes(FileHandle file, const EntryFixed& entry) {
  if (const int error = fileSystem_.SetPermissions(file, entry.permissions & kPermissionMask);
      error != 0)
    return error;
  return fileSystem_.SetModificationTime(file, entry.mtimeSeconds, entry.mtimeNanoseconds);
}

void Extractor::ForgetParent() {
  if (parent_ != kNoFile) fileSystem_.Close(parent_);
  parent_ = kNoFile;
  parentPath_.clear();
}

}  // namespace vesk
