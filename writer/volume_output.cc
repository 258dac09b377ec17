// volume_output.cc - temporary volume files, patched in place, committed by
// renaming.
#include "volume_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "escaped.h"
#include "format.h"
#include "platform.h"

namespace vesk {
namespace {

constexpr size_t kHashBufferSize = size_t(1) << 20;

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file beside the archive, created with mode 0666 so that the umask
// gives the archive its usual mode; a temporary name of mkstemp()'s kind
// would leave it private.
int CreateTemporary(const std::string& archivePath, size_t index, std::string* path) {
  static std::atomic<unsigned> counter{0};
  const std::string prefix = DirectoryOf(archivePath) + "/." + BaseNameOf(archivePath) + "." +
                             std::to_string(getpid()) + "." + std::to_string(index) + ".";
  while (true) {
    *path = prefix + std::to_string(counter++);
    const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

bool ReadFully(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t got = pread(fd, bytes, size, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the file shrank under us
      return false;
    }
    bytes += got;
    offset += uint64_t(got);
    size -= size_t(got);
  }
  return true;
}

bool WriteFully(int fd, uint64_t offset, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t put = pwrite(fd, bytes, size, off_t(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    bytes += put;
    offset += uint64_t(put);
    size -= size_t(put);
  }
  return true;
}

}  // namespace

VolumeOutput::VolumeOutput(std::string archivePath, uint64_t volumeSize, uint64_t firstPayloadMinimum)
    : archivePath_(std::move(archivePath)),
      volumeSize_(volumeSize),
      firstPayloadMinimum_(firstPayloadMinimum) {}

VolumeOutput::~VolumeOutput() {
  CloseCurrent();
  if (!committed_) RemoveAll();
}

uint64_t VolumeOutput::PayloadCapacity(size_t index) const {
  if (volumeSize_ == 0) return std::numeric_limits<uint64_t>::max();
  const uint64_t regular = volumeSize_ - kVolumeHeaderSize;
  return index == 0 ? std::max(regular, firstPayloadMinimum_) : regular;
}

bool VolumeOutput::Fail(const std::string& what, size_t index) {
  error_ = what + " " + Quoted(VolumeFileName(archivePath_, uint32_t(index))) + ": " + std::strerror(errno);
  return false;
}

void VolumeOutput::CloseCurrent() {
  if (currentFd_ >= 0) close(currentFd_);
  currentFd_ = -1;
}

void VolumeOutput::RemoveAll() {
  for (const Volume& volume : volumes_) unlink(volume.tempPath.c_str());
  volumes_.clear();
}

bool VolumeOutput::StartVolume() {
  const size_t index = volumes_.size();
  if (index > std::numeric_limits<uint32_t>::max()) {
    errno = EFBIG;
    return Fail("too many volumes for", index);
  }
  CloseCurrent();
  std::string temp;
  currentFd_ = CreateTemporary(archivePath_, index, &temp);
  if (currentFd_ < 0) return Fail("cannot create", index);
  volumes_.push_back(Volume{temp, size_, 0});
  // The header is written by Commit(), once the archive id is known.
  const uint8_t placeholder[kVolumeHeaderSize] = {};
  return WriteAt(currentFd_, 0, placeholder, sizeof placeholder, index);
}

bool VolumeOutput::WriteAt(int fd, uint64_t fileOffset, const void* data, size_t size, size_t index) {
  return WriteFully(fd, fileOffset, data, size) || Fail("cannot write", index);
}

bool VolumeOutput::Append(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (volumes_.empty() || volumes_.back().payloadLength == PayloadCapacity(volumes_.size() - 1)) {
      if (!StartVolume()) return false;
    }
    Volume& volume = volumes_.back();
    const uint64_t room = PayloadCapacity(volumes_.size() - 1) - volume.payloadLength;
    const size_t piece = size_t(std::min<uint64_t>(room, size));
    if (!WriteAt(currentFd_, kVolumeHeaderSize + volume.payloadLength, bytes, piece, volumes_.size() - 1))
      return false;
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
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t index = VolumeAt(streamOffset); size > 0; ++index) {
    const Volume& volume = volumes_[index];
    const uint64_t within = streamOffset - volume.streamOffset;
    const size_t piece = size_t(std::min<uint64_t>(volume.payloadLength - within, size));
    const bool isCurrent = index + 1 == volumes_.size();
    const int fd = isCurrent ? currentFd_ : open(volume.tempPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot write", index);
    const bool written = WriteAt(fd, kVolumeHeaderSize + within, bytes, piece, index);
    if (!isCurrent) close(fd);
    if (!written) return false;
    streamOffset += piece;
    bytes += piece;
    size -= piece;
  }
  return true;
}

bool VolumeOutput::TruncateTo(uint64_t streamOffset) {
  // Volumes that would be left empty go entirely: no volume has an empty payload.
  while (!volumes_.empty() && volumes_.back().streamOffset >= streamOffset) {
    CloseCurrent();
    unlink(volumes_.back().tempPath.c_str());
    volumes_.pop_back();
  }
  size_ = streamOffset;
  if (volumes_.empty()) return true;
  Volume& volume = volumes_.back();
  volume.payloadLength = streamOffset - volume.streamOffset;
  const size_t index = volumes_.size() - 1;
  if (currentFd_ < 0) currentFd_ = open(volume.tempPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (currentFd_ < 0) return Fail("cannot write", index);
  if (ftruncate(currentFd_, off_t(kVolumeHeaderSize + volume.payloadLength)) != 0)
    return Fail("cannot write", index);
  return true;
}

bool VolumeOutput::ComputeArchiveId(uint64_t* archiveId) {
  ChecksumStream checksum;
  std::vector<uint8_t> buffer(kHashBufferSize);
  for (size_t index = 0; index < volumes_.size(); ++index) {
    const Volume& volume = volumes_[index];
    const int fd = open(volume.tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot read back", index);
    for (uint64_t done = 0; done < volume.payloadLength;) {
      const size_t piece = size_t(std::min<uint64_t>(buffer.size(), volume.payloadLength - done));
      if (!ReadFully(fd, kVolumeHeaderSize + done, buffer.data(), piece)) {
        close(fd);
        return Fail("cannot read back", index);
      }
      checksum.Update(buffer.data(), piece);
      done += piece;
    }
    close(fd);
  }
  *archiveId = checksum.Digest();
  return true;
}

bool VolumeOutput::FinishVolume(size_t index, uint64_t archiveId) {
  const Volume& volume = volumes_[index];
  const bool last = index + 1 == volumes_.size();
  uint8_t header[kVolumeHeaderSize];
  EncodeVolumeHeader(VolumeHeader{archiveId, uint32_t(index), last ? kVolumeFlagLast : 0, volume.streamOffset},
                     header);
  const int fd = open(volume.tempPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail("cannot write", index);
  const bool written = WriteAt(fd, 0, header, sizeof header, index);
  // No fsync: it would cost more than all the compression of a tree of
  // small files; a failed close still catches a write-back error the file
  // system reports there.
  const bool closed = close(fd) == 0 || Fail("cannot write", index);
  return written && closed;
}

bool VolumeOutput::Commit() {
  CloseCurrent();
  uint64_t archiveId = 0;
  if (!ComputeArchiveId(&archiveId)) return false;
  for (size_t index = 0; index < volumes_.size(); ++index) {
    if (!FinishVolume(index, archiveId)) return false;
  }
  // The first volume last: once NAME.vsk is the new one, all of it is there.
  for (size_t index = volumes_.size(); index-- > 0;) {
    const std::string name = VolumeFileName(archivePath_, uint32_t(index));
    if (RenameOver(volumes_[index].tempPath, name) != 0) return Fail("cannot rename to", index);
    volumes_.pop_back();
  }
  committed_ = true;
  return true;
}

}  // namespace vesk
