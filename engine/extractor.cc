// extractor.cc - entries to files and directories.
//
// Every component below the caller's directory is reached from its
// parent's handle with no symlink followed, so that nothing already in the
// tree, nor another user changing it meanwhile, can steer a write outside
// it.  Our archives store each directory after its contents, so the
// directories an entry needs are made before the entry that restores them.
#include "extractor.h"

#include <algorithm>
#include <cerrno>

#include "devesk.h"
#include "metadata.h"
#include "metadata_restore.h"

namespace vesk {
namespace {

// Of a path below the base: "." stands for the base itself.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string LeafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

Extractor::~Extractor() { ForgetBase(); }

// What a file published is, for a later name to be checked against
// (none where it cannot be told).
FileIdentity Extractor::IdentityOf(FileHandle file) {
  FileStatus status;
  return fileSystem_.StatusOf(file, &status) == 0 ? status.identity : FileIdentity{};
}

// The directory the target goes in, and its last component there, with
// nothing in the way that the entry may not replace.
int32_t Extractor::ReachLeaf(const Target& target, FileHandle* directory, std::string* leaf) {
  if (UseBase(target.base) != 0) return ResultCreateError;
  if (const int32_t result = OpenParent(target.path, directory, leaf); result != ResultSuccess)
    return result;
  return CheckLeaf(*directory, target.path, *leaf);
}

// A record named again (a first made twice) keeps its latest file.
void MadeFiles::Add(uint64_t recordOffset, uint32_t member, const MadeFile& made) {
  const Key key{recordOffset, member};
  if (const auto [at, added] = made_.insert_or_assign(key, made); !added) return;
  order_.push_back(key);
  if (order_.size() <= kMostFilesMade) return;
  made_.erase(order_.front());
  order_.pop_front();
}

const MadeFile* MadeFiles::Find(uint64_t recordOffset, uint32_t member) const {
  const auto found = made_.find(Key{recordOffset, member});
  return found == made_.end() ? nullptr : &found->second;
}

int32_t Extractor::ExtractFile(const Target& target, const EntryFixed& entry, const std::string& metadata,
                               PreparedFile* prepared, const SparseLayout* sparse,
                               const std::function<int32_t(DataSink&)>& decode, FileIdentity* made) {
  FileHandle directory = kNoFile;
  std::string leaf;
  if (const int32_t result = ReachLeaf(target, &directory, &leaf); result != ResultSuccess) return result;
  uint32_t mode = 0;
  if (fileSystem_.ExtractedMode(directory, entry.permissions & kPermissionMask, &mode) != 0)
    return ResultCreateError;
  if (int32_t result = ResultSuccess;
      prepared != nullptr && PublishPrepared(directory, *prepared, leaf, mode, &result, made))
    return result;
  OutputFile file;
  if (fileSystem_.CreateTemporary(directory, mode, &file) != 0) return ResultCreateError;
  int32_t result = ResultSuccess;
  if (sparse != nullptr) {
    ExtentFileSink sink(*sparse, fileSystem_, file.handle);
    result = decode(sink);
    if (result == ResultSuccess) result = sink.Finish();
  } else {
    FileSink sink(fileSystem_, file.handle);
    result = decode(sink);
  }
  // Before the rename: wine loses the volume of a file renamed while open.
  const FileIdentity identity = result == ResultSuccess && made != nullptr ? IdentityOf(file.handle) : FileIdentity{};
  if (result == ResultSuccess) result = Publish(directory, &file, leaf, mode, entry, metadata);
  if (result == ResultSuccess && made != nullptr) *made = identity;
  const bool closed = fileSystem_.Close(file.handle) == 0;
  if (result != ResultSuccess && !file.tempName.empty()) fileSystem_.Remove(directory, file.tempName);
  if (result == ResultSuccess && !closed) result = ResultCloseError;
  return result;
}

// The name made is checked to be the first's file, whatever took the
// first's name or a name on its way since: it never follows a link there.
// The file is the first's, owner, bits, attributes and time: nothing is
// restored on it.
bool Extractor::LinkHardLink(const Target& target, const std::string& firstName, const FileIdentity& first,
                             uint64_t size, int32_t* result) {
  FileHandle directory = kNoFile;
  std::string leaf;
  if (*result = ReachLeaf(target, &directory, &leaf); *result != ResultSuccess) return true;
  OutputLink link;
  if (MakeSecondName(firstName, directory, &link) != 0) return false;
  // A number the first's file had may have gone to another since.
  FileStatus status;
  if (link.identity != first || fileSystem_.StatusAt(directory, link.tempName, Links::DoNotFollow, &status) != 0 ||
      status.type != FileStatus::Regular || status.size != size) {
    fileSystem_.Remove(directory, link.tempName);
    return false;
  }
  const int published = fileSystem_.PublishLink(directory, &link, leaf);
  *result = published == 0                                                       ? ResultSuccess
            : published == EISDIR || published == ENOTEMPTY || published == EEXIST ? ResultCreateError
                                                                                   : ResultCloseError;
  return true;
}

// From the first name's directory, reached below the base as any entry's
// is but never made.
int Extractor::MakeSecondName(const std::string& firstName, FileHandle directory, OutputLink* link) {
  FileHandle from = kNoFile;
  if (const int reached = fileSystem_.OpenBelow(base_, ParentOf(firstName), &from); reached != 0) return reached;
  const int made = fileSystem_.CreateTemporaryHardLink(from, LeafOf(firstName), directory, link);
  fileSystem_.Close(from);
  return made;
}

// A directory that takes the name meanwhile is not replaced either: the
// rename refuses it.
int32_t Extractor::ExtractLink(const Target& target, const EntryFixed& entry, const std::string& metadata,
                               const std::function<int32_t(std::string*)>& readTarget) {
  FileHandle directory = kNoFile;
  std::string leaf;
  if (const int32_t result = ReachLeaf(target, &directory, &leaf); result != ResultSuccess) return result;
  std::string linkTarget;
  if (const int32_t result = readTarget(&linkTarget); result != ResultSuccess) return result;
  OutputLink link;
  if (fileSystem_.CreateTemporaryLink(directory, linkTarget, entry.mtimeSeconds, entry.mtimeNanoseconds, &link) != 0)
    return ResultCreateError;
  return PublishMade(directory, &link, leaf, entry, metadata);
}

// A link or a special file under its temporary name: its owner, its time
// checked, and the rename over the target.
int32_t Extractor::PublishMade(FileHandle directory, OutputLink* made, const std::string& leaf, const EntryFixed& entry,
                               const std::string& metadata) {
  OutputLink& link = *made;
  if (const int32_t owned = RestoreOwnerAt(fileSystem_, directory, link.tempName, entry, metadata);
      owned != ResultSuccess) {
    fileSystem_.Remove(directory, link.tempName);
    return owned;
  }
  FileStatus status;
  if (fileSystem_.StatusAt(directory, link.tempName, Links::DoNotFollow, &status) != 0 ||
      TimeClamped(entry.mtimeSeconds, status.mtimeSeconds)) {
    fileSystem_.Remove(directory, link.tempName);
    return ResultCloseError;
  }
  const int published = fileSystem_.PublishLink(directory, &link, leaf);
  if (published == 0) return ResultSuccess;
  if (!link.tempName.empty()) fileSystem_.Remove(directory, link.tempName);
  return published == EISDIR || published == ENOTEMPTY || published == EEXIST ? ResultCreateError
                                                                              : ResultCloseError;
}

int32_t Extractor::ExtractSpecial(const Target& target, const EntryFixed& entry, const std::string& metadata) {
  EntryMetadata numbers;
  const auto* area = reinterpret_cast<const uint8_t*>(metadata.data());
  DecodeMetadata(area, metadata.size(), &numbers);  // checked by the caller
  FileHandle directory = kNoFile;
  std::string leaf;
  if (const int32_t result = ReachLeaf(target, &directory, &leaf); result != ResultSuccess) return result;
  uint32_t mode = 0;
  if (fileSystem_.ExtractedMode(directory, entry.permissions & kPermissionMask, &mode) != 0) return ResultCreateError;
  OutputLink made;
  if (fileSystem_.CreateTemporarySpecial(directory, entry.kind, mode, numbers.deviceMajor, numbers.deviceMinor,
                                         entry.mtimeSeconds, entry.mtimeNanoseconds, &made) != 0)
    return ResultCreateError;
  return PublishMade(directory, &made, leaf, entry, metadata);
}

// A directory whose name is a symlink is made in the link's place: the
// link's target is never touched.
int32_t Extractor::ExtractDirectory(const Target& target, const EntryFixed& entry, const std::string& metadata) {
  if (target.path.empty() || UseBase(target.base) != 0 || !ComponentsFit(target.path))
    return ResultCreateError;
  FileHandle directory = kNoFile;
  bool owned = false;
  int reached = ReachKept(target.path, &directory, &owned);
  if (reached == ELOOP) reached = ReplaceLinkWithDirectory(target.path, &directory);
  if (reached != 0) return ResultCreateError;
  const int32_t result = RestoreDirectory(directory, entry, metadata);
  if (owned) fileSystem_.Close(directory);
  return result;
}

int32_t Extractor::RestoreDirectory(FileHandle directory, const EntryFixed& entry, const std::string& metadata) {
  uint32_t mode = 0;
  if (fileSystem_.ExtractedMode(directory, entry.permissions & kPermissionMask, &mode) != 0 ||
      fileSystem_.SetPermissions(directory, mode) != 0)
    return ResultCloseError;
  if (const int32_t restored = RestoreMetadata(fileSystem_, directory, entry, metadata, mode); restored != ResultSuccess)
    return restored;
  return RestoreModificationTime(fileSystem_, directory, entry);
}

// The caller's directory is the caller's to name: it is opened by its path,
// made when missing, and kept for every entry that goes into it.
int Extractor::UseBase(const std::string& base) {
  if (base_ != kNoFile && base == basePath_) return 0;
  ForgetBase();
  if (base.empty()) {
    base_ = kWorkingDirectory;
    return 0;
  }
  int opened = fileSystem_.OpenDirectory(kWorkingDirectory, base, &base_);
  if (opened == ENOENT && MakeBase(base) == 0)
    opened = fileSystem_.OpenDirectory(kWorkingDirectory, base, &base_);
  if (opened != 0) {
    base_ = kNoFile;
    return opened;
  }
  basePath_ = base;
  return 0;
}

// Makes `path` and its missing ancestors, trying the deepest first: in the
// usual case only the last component is missing.
int Extractor::MakeBase(const std::string& path) {
  int made = fileSystem_.MakeDirectory(kWorkingDirectory, path);
  const size_t slash = path.rfind('/');
  if (made == ENOENT && slash != std::string::npos && slash > 0) {
    if (const int parent = MakeBase(path.substr(0, slash)); parent != 0) return parent;
    made = fileSystem_.MakeDirectory(kWorkingDirectory, path);
  }
  return made == EEXIST ? 0 : made;
}

int32_t Extractor::OpenParent(const std::string& path, FileHandle* directory, std::string* leaf) {
  *leaf = LeafOf(path);
  if (leaf->empty()) return ResultCreateError;
  const std::string parent = ParentOf(path);
  if (parent_ == kNoFile || parent != parentPath_) {
    // The old parent is kept until the new one is reached: it is often the
    // new one's parent.
    if (!ComponentsFit(path)) return ResultCreateError;
    FileHandle reached = kNoFile;
    int error = ReachDirectory(parent, &reached);
    ForgetParent();
    // Under a low limit on descriptors the old ones may be the ones missing.
    if (error == EMFILE || error == ENFILE) {
      ForgetMadeIn();
      error = ReachDirectory(parent, &reached);
    }
    if (error != 0) return ResultCreateError;
    parent_ = reached;
    parentPath_ = parent;
    if (fileSystem_.NameLimit(parent_, &parentNameLimit_) != 0) {
      ForgetParent();
      return ResultCreateError;
    }
  }
  *directory = parent_;
  return ResultSuccess;
}

// A name the directory cannot hold, or a directory in the file's way,
// fails here rather than after all the data is decoded.  Beside the
// directories made here stands nothing to look at.
int32_t Extractor::CheckLeaf(FileHandle directory, const std::string& path, const std::string& leaf) {
  if (leaf.size() > parentNameLimit_) return ResultCreateError;
  if (LikelyNew(path)) return ResultSuccess;
  FileStatus status;
  const int looked = fileSystem_.StatusAt(directory, leaf, Links::DoNotFollow, &status);
  if (looked == ENOENT) return ResultSuccess;
  return looked != 0 || status.type == FileStatus::Directory ? ResultCreateError : ResultSuccess;
}

// Each component is held to the base's limit before any directory is
// made for the path, so that a name no directory there can hold leaves
// none behind; a directory on another file system may allow less, which
// CheckLeaf and the making itself still find.
bool Extractor::ComponentsFit(const std::string& path) {
  if (baseNameLimit_ == 0 && fileSystem_.NameLimit(base_, &baseNameLimit_) != 0) return false;
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash - start > baseNameLimit_) return false;
    start = slash + 1;
  }
  return true;
}

// Opens the directory `path` below the base, making it and its missing
// ancestors, the deepest first: in the usual case only the last component
// or two are missing.
int Extractor::ReachDirectory(const std::string& path, FileHandle* directory) {
  *directory = kNoFile;
  if (path == "." || !LikelyNew(path)) {
    const int opened = fileSystem_.OpenBelow(base_, path, directory);
    if (opened != ENOENT || path == ".") return opened;
  }
  FileHandle parent = kNoFile;
  bool owned = false;
  if (const int reached = ReachKept(ParentOf(path), &parent, &owned); reached != 0) return reached;
  int result = MakeDirectory(parent, path);
  // What was made may have been swapped for a link since: it is opened
  // like any other component.
  if (result == 0 || result == EEXIST) result = fileSystem_.OpenBelow(parent, LeafOf(path), directory);
  if (owned) KeepMadeIn(ParentOf(path), parent);
  return result;
}

// Where descriptors are to spare (files are made ahead), the directory a
// directory was made in is kept, as the last parent is: its next
// directories are made in it too.
void Extractor::KeepMadeIn(const std::string& path, FileHandle directory) {
  if (!aheadDirectory_) {
    fileSystem_.Close(directory);
    return;
  }
  ForgetMadeIn();
  madeIn_ = directory;
  madeInPath_ = path;
}

// The kept parent's or made-in directory's handle when `path` is theirs,
// or the base's for "." (*owned false), else a handle of its own.
int Extractor::ReachKept(const std::string& path, FileHandle* directory, bool* owned) {
  *owned = false;
  if (path == ".") {
    *directory = base_;
  } else if (parent_ != kNoFile && path == parentPath_) {
    *directory = parent_;
  } else if (madeIn_ != kNoFile && path == madeInPath_) {
    *directory = madeIn_;
  } else {
    *owned = true;
    return ReachDirectory(path, directory);
  }
  return 0;
}

// Makes the one directory `path` in `parent` and keeps it in the chain of
// those made here.
int Extractor::MakeDirectory(FileHandle parent, const std::string& path) {
  const int made = fileSystem_.MakeDirectory(parent, LeafOf(path));
  if (made != 0) return made;
  const auto above = std::find(madeChain_.begin(), madeChain_.end(), ParentOf(path));
  madeChain_.erase(above == madeChain_.end() ? madeChain_.begin() : above + 1, madeChain_.end());
  madeChain_.push_back(path);
  return 0;
}

// `path` was met as a link: when its parent is reached and `path` itself
// is the link, the link gives way to a directory.
int Extractor::ReplaceLinkWithDirectory(const std::string& path, FileHandle* directory) {
  FileHandle parent = kNoFile;
  bool owned = false;
  if (const int reached = ReachKept(ParentOf(path), &parent, &owned); reached != 0) return reached;
  const std::string leaf = LeafOf(path);
  FileStatus status;
  int result = fileSystem_.StatusAt(parent, leaf, Links::DoNotFollow, &status);
  if (result == 0 && status.type == FileStatus::SymbolicLink) result = fileSystem_.Remove(parent, leaf);
  if (result == 0 || result == ENOENT) result = MakeDirectory(parent, path);
  if (result == 0 || result == EEXIST) result = fileSystem_.OpenBelow(parent, leaf, directory);
  if (owned) fileSystem_.Close(parent);
  return result;
}

// A directory in one made here, and not itself in the chain, was most
// likely never made: entries come grouped by directory.  A wrong guess
// costs one call that fails with EEXIST, or a late File close error.
bool Extractor::LikelyNew(const std::string& path) const {
  const auto in = [this](const std::string& directory) {
    return std::find(madeChain_.begin(), madeChain_.end(), directory) != madeChain_.end();
  };
  return in(ParentOf(path)) && !in(path);
}

int32_t Extractor::Publish(FileHandle directory, OutputFile* file, const std::string& leaf,
                           uint32_t mode, const EntryFixed& entry, const std::string& metadata) {
  if (!file->hasMode && fileSystem_.SetPermissions(file->handle, mode) != 0) return ResultCloseError;
  if (const int32_t restored = RestoreMetadata(fileSystem_, file->handle, entry, metadata, mode); restored != ResultSuccess)
    return restored;
  if (const int32_t restored = RestoreModificationTime(fileSystem_, file->handle, entry); restored != ResultSuccess)
    return restored;
  return fileSystem_.Publish(directory, file, leaf) == 0 ? ResultSuccess : ResultCloseError;
}

// Whatever fails here, the entry is left to the ordinary way, which meets
// the failure itself: the results stay those of a file made in place.
// True when published: *result then tells how its closing went.
bool Extractor::PublishPrepared(FileHandle directory, PreparedFile& prepared, const std::string& leaf,
                                uint32_t mode, int32_t* result, FileIdentity* made) {
  if (prepared.Directory() != aheadDirectory_.get() || !ParentTakesPrepared()) return false;
  OutputFile file;
  uint32_t madeMode = 0;
  if (!prepared.Take(&file, &madeMode)) return false;
  const bool published = madeMode == mode && fileSystem_.Publish(directory, &file, leaf) == 0;
  if (published && made != nullptr) *made = IdentityOf(file.handle);
  const bool closed = fileSystem_.Close(file.handle) == 0;
  if (published) *result = closed ? ResultSuccess : ResultCloseError;
  return published;
}

bool Extractor::ParentTakesPrepared() {
  if (parentAlike_ == Alike::Unknown)
    parentAlike_ = fileSystem_.NewFilesAlike(aheadDirectory_->handle, parent_) ? Alike::Yes : Alike::No;
  return parentAlike_ == Alike::Yes;
}

std::shared_ptr<const AheadDirectory> Extractor::AheadDirectoryFor(const Target& target) {
  if (UseBase(target.base) != 0) return nullptr;
  if (aheadDirectory_) return aheadDirectory_;
  const size_t limit = fileSystem_.FilesAheadLimit(base_);
  FileHandle handle = kNoFile;
  if (limit > 0 && fileSystem_.OpenBelow(base_, ".", &handle) == 0)
    aheadDirectory_ = std::make_shared<const AheadDirectory>(fileSystem_, handle, limit);
  return aheadDirectory_;
}

void Extractor::ForgetParent() {
  if (parent_ != kNoFile) fileSystem_.Close(parent_);
  parent_ = kNoFile;
  parentPath_.clear();
  parentAlike_ = Alike::Unknown;
}

void Extractor::ForgetMadeIn() {
  if (madeIn_ != kNoFile) fileSystem_.Close(madeIn_);
  madeIn_ = kNoFile;
  madeInPath_.clear();
}

void Extractor::ForgetBase() {
  ForgetParent();
  ForgetMadeIn();
  aheadDirectory_.reset();
  if (base_ != kNoFile && base_ != kWorkingDirectory) fileSystem_.Close(base_);
  base_ = kNoFile;
  baseNameLimit_ = 0;
  basePath_.clear();
  madeChain_.clear();
}

}  // namespace vesk
