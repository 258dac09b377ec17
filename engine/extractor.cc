// extractor.cc - entries to files and directories.
#include "extractor.h"

#include <algorithm>
#include <cerrno>

#include "devesk.h"

namespace vesk {
namespace {

class FileSink final : public DataSink {
 public:
  FileSink(OutputFiles& fileSystem, FileHandle file) : fileSystem_(fileSystem), file_(file) {}
  int32_t Consume(const uint8_t* block, size_t size) override {
    return fileSystem_.Write(file_, block, size) == 0 ? ResultSuccess : ResultWriteError;
  }

 private:
  OutputFiles& fileSystem_;
  FileHandle file_;
};

std::string ParentOf(const std::string& path, size_t slash) {
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ParentOf(const std::string& path) { return ParentOf(path, path.rfind('/')); }

// Failures to reach a directory, as against failures to change it.
bool NotReached(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP ||
         error == ENAMETOOLONG;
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
  if (fileSystem_.CreateTemporary(directory, entry.permissions & kPermissionMask, &file) != 0)
    return ResultCreateError;
  FileSink sink(fileSystem_, file.handle);
  int32_t result = decode(sink);
  if (result == ResultSuccess) result = Publish(directory, &file, leaf, entry);
  const bool closed = fileSystem_.Close(file.handle) == 0;
  if (result != ResultSuccess && !file.tempName.empty()) fileSystem_.Remove(directory, file.tempName);
  if (result == ResultSuccess && !closed) result = ResultCloseError;
  return result;
}

// Stored after its contents, a directory is most often there already: its
// attributes are set by path first, and it is made only when missing.
int32_t Extractor::ExtractDirectory(const std::string& path, const EntryFixed& entry) {
  int restored = LikelyNew(path) ? ENOENT : RestoreDirectory(path, entry);
  if (restored == ENOENT) {
    if (MakeDirectories(path) != 0) return ResultCreateError;
    restored = RestoreDirectory(path, entry);
  }
  if (restored == 0) return ResultSuccess;
  return NotReached(restored) ? ResultCreateError : ResultCloseError;
}

int Extractor::RestoreDirectory(const std::string& path, const EntryFixed& entry) {
  return fileSystem_.SetDirectoryAttributes(kWorkingDirectory, path,
                                            entry.permissions & kPermissionMask,
                                            entry.mtimeSeconds, entry.mtimeNanoseconds);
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
  if (!LikelyNew(parent)) {
    const int opened = fileSystem_.OpenDirectory(kWorkingDirectory, parent, directory);
    if (opened != ENOENT) return opened;
  }
  if (const int made = MakeDirectories(parent); made != 0) return made;
  return fileSystem_.OpenDirectory(kWorkingDirectory, parent, directory);
}

// Makes `path` and its missing ancestors, trying the deepest first: in the
// usual case only the last component or two are missing.
int Extractor::MakeDirectories(const std::string& path) {
  int made = MakeDirectory(path);
  const size_t slash = path.rfind('/');
  if (made == ENOENT && slash != std::string::npos && slash > 0) {
    if (const int parent = MakeDirectories(path.substr(0, slash)); parent != 0) return parent;
    made = MakeDirectory(path);
  }
  return made == EEXIST ? 0 : made;
}

// Makes the one directory `path` and keeps it in the chain of those made here.
int Extractor::MakeDirectory(const std::string& path) {
  const int made = fileSystem_.MakeDirectory(kWorkingDirectory, path);
  if (made != 0) return made;
  const auto parent = std::find(madeChain_.begin(), madeChain_.end(), ParentOf(path));
  madeChain_.erase(parent == madeChain_.end() ? madeChain_.begin() : parent + 1, madeChain_.end());
  madeChain_.push_back(path);
  return 0;
}

// A directory in one made here, and not itself in the chain, was most
// likely never made: entries come grouped by directory.  A wrong guess
// costs one call that fails with EEXIST, nothing else.
bool Extractor::LikelyNew(const std::string& path) const {
  const auto in = [this](const std::string& directory) {
    return std::find(madeChain_.begin(), madeChain_.end(), directory) != madeChain_.end();
  };
  return in(ParentOf(path)) && !in(path);
}

int32_t Extractor::Publish(FileHandle directory, OutputFile* file, const std::string& leaf,
                           const EntryFixed& entry) {
  if (!file->hasMode &&
      fileSystem_.SetPermissions(file->handle, entry.permissions & kPermissionMask) != 0)
    return ResultCloseError;
  if (fileSystem_.SetModificationTime(file->handle, entry.mtimeSeconds, entry.mtimeNanoseconds) != 0)
    return ResultCloseError;
  return fileSystem_.Publish(directory, file, leaf) == 0 ? ResultSuccess : ResultCloseError;
}

void Extractor::ForgetParent() {
  if (parent_ != kNoFile) fileSystem_.Close(parent_);
  parent_ = kNoFile;
  parentPath_.clear();
}

}  // namespace vesk
