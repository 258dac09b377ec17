// volume_output.cc - temporary volume files, patched in place through
// their handles, published under their names at the end.
#include "volume_output.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "escaped.h"
#include "format.h"

namespace vesk {
namespace {

constexpr size_t kHashBufferSize = size_t(1) << 20;
// The bits of any new file, less the umask.
constexpr uint32_t kArchiveMode = 0666;

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

VolumeOutput::VolumeOutput(OutputFiles& files, std::string archivePath, uint64_t volumeSize,
                           uint64_t firstPayloadMinimum)
    : files_(files),
      archivePath_(std::move(archivePath)),
      archiveName_(BaseNameOf(archivePath_)),
      volumeSize_(volumeSize),
      firstPayloadMinimum_(firstPayloadMinimum) {}

VolumeOutput::~VolumeOutput() {
  for (Volume& volume : volumes_) Discard(&volume);
  if (directory_ != kNoFile) files_.Close(directory_);
}

uint64_t VolumeOutput::PayloadCapacity(size_t index) const {
  if (volumeSize_ == 0) return std::numeric_limits<uint64_t>::max();
  const uint64_t regular = volumeSize_ - kVolumeHeaderSize;
  return index == 0 ? std::max(regular, firstPayloadMinimum_) : regular;
}

bool VolumeOutput::Fail(const std::string& what, size_t index, int error) {
  error_ = what + " " + Quoted(VolumeFileName(archivePath_, uint32_t(index))) + ": " + std::strerror(error);
  return false;
}

void VolumeOutput::Discard(Volume* volume) {
  files_.Close(volume->file.handle);
  if (!volume->file.tempName.empty()) files_.Remove(directory_, volume->file.tempName);
}

// Once per archive: every volume is made and published relative to it.
bool VolumeOutput::OpenDirectory() {
  if (directory_ != kNoFile) return true;
  const int error = files_.OpenDirectory(kWorkingDirectory, DirectoryOf(archivePath_), &directory_);
  if (error == 0) return true;
  directory_ = kNoFile;
  return Fail("cannot create", 0, error);
}

bool VolumeOutput::StartVolume() {
  const size_t index = volumes_.size();
  if (index > std::numeric_limits<uint32_t>::max()) return Fail("too many volumes for", index, EFBIG);
  if (!OpenDirectory()) return false;
  OutputFile file;
  if (const int error = files_.CreateUmaskedTemporary(directory_, kArchiveMode, &file); error != 0)
    return Fail("cannot create", index, error);
  volumes_.push_back(Volume{file, size_, 0});
  // The header is written by Commit(), once the archive id is known.
  const uint8_t placeholder[kVolumeHeaderSize] = {};
  return WriteAt(index, 0, placeholder, sizeof placeholder);
}

bool VolumeOutput::WriteAt(size_t index, uint64_t fileOffset, const void* data, size_t size) {
  const int error = files_.WriteAt(volumes_[index].file.handle, fileOffset, data, size);
  return error == 0 || Fail("cannot write", index, error);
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
    Discard(&volumes_.back());
    volumes_.pop_back();
  }
  size_ = streamOffset;
  if (volumes_.empty()) return true;
  Volume& volume = volumes_.back();
  volume.payloadLength = streamOffset - volume.streamOffset;
  const int error = files_.Truncate(volume.file.handle, kVolumeHeaderSize + volume.payloadLength);
  return error == 0 || Fail("cannot write", volumes_.size() - 1, error);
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
    const int error = files_.ReadAt(volume.file.handle, kVolumeHeaderSize + within, hashBuffer_.data(), piece);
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
  return WriteAt(index, 0, header, sizeof header);
}

// No fsync: it would cost more than all the compression of a tree of small
// files.  The handle is needed to publish a nameless file, so a write-back
// error the file system reports only at the close comes after publishing;
// it still fails the run.
bool VolumeOutput::Publish(size_t index) {
  Volume& volume = volumes_[index];
  const std::string name = VolumeFileName(archiveName_, uint32_t(index));
  if (const int error = files_.Publish(directory_, &volume.file, name); error != 0)
    return Fail("cannot publish", index, error);
  const int closed = files_.Close(volume.file.handle);
  volumes_.pop_back();
  return closed == 0 || Fail("cannot write", index, closed);
}

bool VolumeOutput::Commit() {
  if (!HashTo(size_)) return false;
  const uint64_t archiveId = streamChecksum_.Digest();
  for (size_t index = 0; index < volumes_.size(); ++index) {
    if (!FinishVolume(index, archiveId)) return false;
  }
  // The first volume last: once NAME.vsk is the new one, all of it is there.
  for (size_t index = volumes_.size(); index-- > 0;) {
    if (!Publish(index)) return false;
  }
  return true;
}

}  // namespace vesk
