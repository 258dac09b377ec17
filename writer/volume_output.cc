// volume_output.cc - volume files in a private staging directory, patched
// in place, made durable and renamed into place at the end.
#include "volume_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "escaped.h"
#include "format.h"

namespace vesk {
namespace {

constexpr size_t kHashBufferSize = size_t(1) << 20;
// The bits of any new file, less the umask.
constexpr uint32_t kArchiveMode = 0666;
// Volumes held open at once: the one being appended to, and a few that
// patches and the read-back go back to.
constexpr size_t kMostOpen = 4;
// Of the staging directory's name: enough of the archive's name to tell
// it, within any file system's limit on a name, and a random suffix that
// no one else can guess.
constexpr size_t kMostNameShown = 200;
constexpr size_t kSuffixLength = 10;
constexpr int kMostStagingTries = 100;

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "." and the archive's name, cut where no UTF-8 letter is.
std::string StagingPrefix(const std::string& archiveName) {
  size_t length = std::min(archiveName.size(), kMostNameShown);
  while (length < archiveName.size() && length > 0 && (uint8_t(archiveName[length]) & 0xC0) == 0x80) --length;
  return "." + archiveName.substr(0, length);
}

std::string RandomSuffix() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string suffix;
  for (size_t i = 0; i < kSuffixLength; ++i) suffix.push_back(kLetters[pick(random)]);
  return suffix;
}

bool HasForm(const std::string& name, const std::string& prefix, const char* form) {
  const std::string start = prefix + form;
  return name.size() == start.size() + kSuffixLength && name.compare(0, start.size(), start) == 0;
}

}  // namespace

bool IsStagingName(const std::string& archiveName, const std::string& name) {
  const std::string prefix = StagingPrefix(archiveName);
  return HasForm(name, prefix, kStagingWritten) || HasForm(name, prefix, kStagingReady);
}

int CheckReplaceable(InputFiles& files, FileHandle directory, const std::string& name) {
  FileStatus status;
  // Nothing there, or nothing to tell: the rename decides.
  if (files.StatusAt(directory, name, Links::DoNotFollow, &status) != 0) return 0;
  const bool replaceable = status.type == FileStatus::Regular || status.type == FileStatus::SymbolicLink;
  return replaceable ? 0 : kNotRegularFile;
}

VolumeOutput::VolumeOutput(FileSystem& files, std::string archivePath, uint64_t volumeSize,
                           uint64_t firstPayloadMinimum, bool sync)
    : files_(files),
      archivePath_(std::move(archivePath)),
      archiveName_(BaseNameOf(archivePath_)),
      volumeSize_(volumeSize),
      firstPayloadMinimum_(firstPayloadMinimum),
      sync_(sync) {}

VolumeOutput::~VolumeOutput() {
  if (!publishing_) {
    while (!volumes_.empty()) {
      Discard(volumes_.size() - 1);
      volumes_.pop_back();
    }
  }
  for (const OpenVolume& volume : open_) files_.Close(volume.handle);
  if (staging_ != kNoFile) files_.Close(staging_);
  if (!publishing_ && !stagingName_.empty()) files_.RemoveEmptyDirectory(directory_, stagingName_);
  if (directory_ != kNoFile) files_.Close(directory_);
}

uint64_t VolumeOutput::PayloadCapacity(size_t index) const {
  if (volumeSize_ == 0) return std::numeric_limits<uint64_t>::max();
  const uint64_t regular = volumeSize_ - kVolumeHeaderSize;
  return index == 0 ? std::max(regular, firstPayloadMinimum_) : regular;
}

std::string VolumeOutput::VolumeName(size_t index) const { return VolumeFileName(archiveName_, uint32_t(index)); }

bool VolumeOutput::Fail(const std::string& what, size_t index, int error) {
  error_ = what + " " + Quoted(VolumeFileName(archivePath_, uint32_t(index))) + ": " + std::strerror(error);
  return false;
}

bool VolumeOutput::FailStaging(const std::string& what, int error) {
  error_ = what + " the staging directory of " + Quoted(archivePath_) + ": " + std::strerror(error);
  return false;
}

// Only volumes not yet published: they are in the staging directory.
void VolumeOutput::Discard(size_t index) {
  const auto held = std::find_if(open_.begin(), open_.end(), [index](const OpenVolume& v) { return v.index == index; });
  if (held != open_.end()) {
    files_.Close(held->handle);
    open_.erase(held);
  }
  if (staging_ != kNoFile) files_.Remove(staging_, VolumeName(index));
}

// Once per archive, at its first volume: the archive's directory, and in
// it a directory no one else may enter, for all the volumes.
bool VolumeOutput::MakeStaging() {
  if (const int error = files_.OpenDirectory(kWorkingDirectory, DirectoryOf(archivePath_), &directory_);
      error != 0) {
    directory_ = kNoFile;
    return Fail("cannot create", 0, error);
  }
  int error = EEXIST;
  for (int tries = 0; error == EEXIST && tries < kMostStagingTries; ++tries) {
    const std::string name = StagingPrefix(archiveName_) + kStagingWritten + RandomSuffix();
    error = files_.MakePrivateDirectory(directory_, name, &staging_);
    if (error == 0) stagingName_ = name;
  }
  if (error == 0) return true;
  staging_ = kNoFile;
  return FailStaging("cannot create", error);
}

bool VolumeOutput::CloseVolume(size_t slot) {
  const OpenVolume volume = open_[slot];
  open_.erase(open_.begin() + ptrdiff_t(slot));
  const int error = files_.Close(volume.handle);
  return error == 0 || Fail("cannot write", volume.index, error);
}

bool VolumeOutput::CloseVolumes() {
  bool closed = true;
  while (!open_.empty()) closed = CloseVolume(0) && closed;
  return closed;
}

// Keeps `handle` open for the volume, the least recently used one closed
// to make room.
bool VolumeOutput::Hold(size_t index, FileHandle handle) {
  const bool closed = open_.size() < kMostOpen || CloseVolume(0);
  open_.push_back(OpenVolume{index, handle});
  return closed;
}

bool VolumeOutput::HandleOf(size_t index, FileHandle* handle) {
  const auto held = std::find_if(open_.begin(), open_.end(), [index](const OpenVolume& v) { return v.index == index; });
  if (held != open_.end()) {
    std::rotate(held, held + 1, open_.end());
    *handle = open_.back().handle;
    return true;
  }
  if (const int error = files_.OpenOutput(staging_, VolumeName(index), handle); error != 0)
    return Fail("cannot open", index, error);
  return Hold(index, *handle);
}

bool VolumeOutput::StartVolume() {
  const size_t index = volumes_.size();
  if (index > std::numeric_limits<uint32_t>::max()) return Fail("too many volumes for", index, EFBIG);
  if (staging_ == kNoFile && !MakeStaging()) return false;
  FileHandle handle = kNoFile;
  if (const int error = files_.CreateOutput(staging_, VolumeName(index), kArchiveMode, &handle); error != 0)
    return Fail("cannot create", index, error);
  volumes_.push_back(Volume{size_, 0});
  if (!Hold(index, handle)) return false;
  // The header is written by Prepare(), once the archive id is known.
  const uint8_t placeholder[kVolumeHeaderSize] = {};
  return WriteAt(index, 0, placeholder, sizeof placeholder);
}

bool VolumeOutput::WriteAt(size_t index, uint64_t fileOffset, const void* data, size_t size) {
  FileHandle handle = kNoFile;
  if (!HandleOf(index, &handle)) return false;
  const int error = files_.WriteAt(handle, fileOffset, data, size);
  return error == 0 || Fail("cannot write", index, error);
}

bool VolumeOutput::Begin() { return !volumes_.empty() || StartVolume(); }

bool VolumeOutput::StagingIdentity(FileIdentity* identity) {
  FileStatus info;
  if (staging_ == kNoFile || files_.StatusOf(staging_, &info) != 0) return false;
  *identity = info.identity;
  return true;
}

bool VolumeOutput::Append(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (volumes_.empty() || volumes_.back().payloadLength == PayloadCapacity(volumes_.size() - 1)) {
      if (!StartVolume()) return false;
    }
    const size_t index = volumes_.size() - 1;
    Volume& volume = volumes_.back();
    const uint64_t room = PayloadCapacity(index) - volume.payloadLength;
    const size_t piece = size_t(std::min<uint64_t>(room, size));
    if (!WriteAt(index, kVolumeHeaderSize + volume.payloadLength, bytes, piece)) return false;
    volume.payloadLength += piece;
    size_ += piece;
    bytes += piece;
    size -= piece;
  }
  return true;
}

size_t VolumeOutput::VolumeAt(uint64_t streamOffset) const {
  const auto after = std::upper_bound(
      volumes_.begin(), volumes_.end(), streamOffset,
      [](uint64_t offset, const Volume& volume) { return offset < volume.streamOffset; });
  return size_t(after - volumes_.begin()) - 1;
}

bool VolumeOutput::Patch(uint64_t streamOffset, const void* data, size_t size) {
  ForgetHashFrom(streamOffset);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t index = VolumeAt(streamOffset); size > 0; ++index) {
    const Volume& volume = volumes_[index];
    const uint64_t within = streamOffset - volume.streamOffset;
    const size_t piece = size_t(std::min<uint64_t>(volume.payloadLength - within, size));
    if (!WriteAt(index, kVolumeHeaderSize + within, bytes, piece)) return false;
    streamOffset += piece;
    bytes += piece;
    size -= piece;
  }
  return true;
}

bool VolumeOutput::TruncateTo(uint64_t streamOffset) {
  ForgetHashFrom(streamOffset);
  // Volumes that would be left empty go entirely: no volume has an empty payload.
  while (!volumes_.empty() && volumes_.back().streamOffset >= streamOffset) {
    Discard(volumes_.size() - 1);
    volumes_.pop_back();
  }
  size_ = streamOffset;
  if (volumes_.empty()) return true;
  const size_t index = volumes_.size() - 1;
  Volume& volume = volumes_.back();
  volume.payloadLength = streamOffset - volume.streamOffset;
  FileHandle handle = kNoFile;
  if (!HandleOf(index, &handle)) return false;
  const int error = files_.Truncate(handle, kVolumeHeaderSize + volume.payloadLength);
  return error == 0 || Fail("cannot write", index, error);
}

// No bigger than the largest volume: a small archive would otherwise pay
// for clearing a whole megabyte.
size_t VolumeOutput::HashBufferSize() const {
  uint64_t largest = 0;
  for (const Volume& volume : volumes_) largest = std::max(largest, volume.payloadLength);
  return size_t(std::min<uint64_t>(largest, kHashBufferSize));
}

// Bytes already taken into the archive id are changing: it starts over.
void VolumeOutput::ForgetHashFrom(uint64_t streamOffset) {
  if (streamOffset >= hashed_) return;
  streamChecksum_.Reset();
  hashed_ = 0;
}

// Reads the stream back from hashed_ to `streamEnd` into the archive id.
bool VolumeOutput::HashTo(uint64_t streamEnd) {
  if (hashBuffer_.size() < HashBufferSize()) hashBuffer_.resize(HashBufferSize());
  while (hashed_ < streamEnd) {
    const size_t index = VolumeAt(hashed_);
    const Volume& volume = volumes_[index];
    const uint64_t within = hashed_ - volume.streamOffset;
    const size_t piece =
        size_t(std::min<uint64_t>({hashBuffer_.size(), volume.payloadLength - within, streamEnd - hashed_}));
    FileHandle handle = kNoFile;
    if (!HandleOf(index, &handle)) return false;
    const int error = files_.ReadAt(handle, kVolumeHeaderSize + within, hashBuffer_.data(), piece);
    if (error != 0) return Fail("cannot read back", index, error);
    streamChecksum_.Update(hashBuffer_.data(), piece);
    hashed_ += piece;
  }
  return true;
}

bool VolumeOutput::Settle() { return size_ - hashed_ < kHashBufferSize || HashTo(size_); }

bool VolumeOutput::FinishVolume(size_t index, uint64_t archiveId) {
  const Volume& volume = volumes_[index];
  const bool last = index + 1 == volumes_.size();
  uint8_t header[kVolumeHeaderSize];
  EncodeVolumeHeader(VolumeHeader{archiveId, uint32_t(index), last ? kVolumeFlagLast : 0, volume.streamOffset},
                     header);
  if (!WriteAt(index, 0, header, sizeof header)) return false;
  if (!sync_) return true;
  FileHandle handle = kNoFile;
  if (!HandleOf(index, &handle)) return false;
  const int error = files_.Sync(handle);
  return error == 0 || Fail("cannot write", index, error);
}

// Its handle stays the one of the directory made, whatever takes its
// name meanwhile.
bool VolumeOutput::RenameStaging(const std::string& name) {
  if (const int error = files_.Rename(directory_, stagingName_, directory_, name); error != 0)
    return FailStaging("cannot rename", error);
  stagingName_ = name;
  return true;
}

bool VolumeOutput::Prepare() {
  if (!HashTo(size_)) return false;
  const uint64_t archiveId = streamChecksum_.Digest();
  for (size_t index = 0; index < volumes_.size(); ++index) {
    if (!FinishVolume(index, archiveId)) return false;
  }
  if (!CloseVolumes()) return false;
  if (sync_) {
    if (const int error = files_.Sync(staging_); error != 0) return FailStaging("cannot write", error);
  }
  const std::string ready = StagingPrefix(archiveName_) + kStagingReady +
                            stagingName_.substr(stagingName_.size() - kSuffixLength);
  if (!RenameStaging(ready)) return false;
  if (!sync_) return true;
  const int error = files_.Sync(directory_);
  return error == 0 || FailStaging("cannot write", error);
}

// Before the first rename: no name of the archive is taken from something
// that is not an archive's file.
bool VolumeOutput::CheckTargets() {
  for (size_t index = 0; index < volumes_.size(); ++index) {
    if (const int error = CheckReplaceable(files_, directory_, VolumeName(index)); error != 0) {
      error_ = "cannot replace " + Quoted(VolumeFileName(archivePath_, uint32_t(index))) +
               ": it is not a regular file";
      return false;
    }
  }
  return true;
}

bool VolumeOutput::Publish() {
  if (!CheckTargets()) return false;
  // The first volume last: once NAME.vsk is the new one, all of it is there.
  for (size_t index = volumes_.size(); index-- > 0;) {
    const std::string name = VolumeName(index);
    if (const int error = files_.Rename(staging_, name, directory_, name); error != 0) {
      Fail("cannot publish", index, error);
      if (publishing_)
        error_ += "; the volumes not yet published are in " + Quoted(DirectoryOf(archivePath_) + "/" + stagingName_);
      return false;
    }
    publishing_ = true;
  }
  // Empty now: should it stay, nothing of the archive is in it.
  files_.Close(staging_);
  staging_ = kNoFile;
  files_.RemoveEmptyDirectory(directory_, stagingName_);
  if (!sync_) return true;
  const int error = files_.Sync(directory_);
  return error == 0 || Fail("cannot write", 0, error);
}

}  // namespace vesk
