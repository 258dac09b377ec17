// volume_stream.cc - reading the stream across volume files.
#include "volume_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace vesk {
namespace {

// Fills `buffer` unless the file ends first; *filled tells how far it got.
int ReadFully(ArchiveFiles& fileSystem, FileHandle file, uint8_t* buffer, size_t size,
              size_t* filled) {
  *filled = 0;
  while (*filled < size) {
    size_t got = 0;
    // One call may deliver fewer bytes than asked for, so reading goes on from where the last call
    // stopped. No bytes and no error means the end of the file, which still returns 0: the caller
    // has to compare *filled with the size it wanted.
    if (const int error = fileSystem.Read(file, buffer + *filled, size - *filled, &got); error != 0)
      return error;
    if (got == 0) break;
    *filled += got;
  }
  return 0;
}

}  // namespace

VolumeStream::VolumeStream(ArchiveFiles& fileSystem, std::string firstVolumeName)
    : fileSystem_(fileSystem),
      firstVolumeName_(std::move(firstVolumeName)),
      ahead_(new uint8_t[kReadAheadSize]) {}

VolumeStream::~VolumeStream() {
  // No file is held when the first volume was never opened or was turned down.
  if (file_ != kNoFile) fileSystem_.Close(file_);
}

// The first check that fails decides the code: a later volume given as the first ends as
// ResultBadArchive by its number, before its offset or flags are looked at. The file becomes the
// stream's own only in UseVolume, so until then a failure must close it here.
int32_t VolumeStream::OpenFirstVolume() {
  FileHandle file = kNoFile;
  if (fileSystem_.OpenForRead(firstVolumeName_, &file) != 0) return Fail(ResultOpenError);
  VolumeHeader header{};
  uint64_t fileSize = 0;
  int32_t result = ReadVolumeHeader(file, &header, ResultBadData);
  if (result == ResultSuccess && header.number != 0) result = ResultBadArchive;
  if (result == ResultSuccess && header.streamOffset != 0) result = ResultBadData;
  if (result == ResultSuccess && (header.flags & ~kVolumeFlagLast) != 0) result = ResultUnknownFormat;
  if (result == ResultSuccess && fileSystem_.Size(file, &fileSize) != 0) result = ResultReadError;
  if (result != ResultSuccess) {
    fileSystem_.Close(file);
    return Fail(result);
  }
  UseVolume(file, header, fileSize);
  return ResultSuccess;
}

int32_t VolumeStream::Read(void* buffer, size_t size) {
  uint8_t* next = static_cast<uint8_t*>(buffer);
  // `next` moves on with each chunk, so a read that crosses volumes fills the buffer without a
  // gap.
  return Advance(size, [&](uint64_t chunk) {
    const int32_t result = ReadFromVolume(next, size_t(chunk));
    next += chunk;
    return result;
  });
}

// The stream's position stays where it is. Asking for more than the volume still holds gives
// ResultBadData without going through Fail, so the caller can still read the same bytes another
// way.
int32_t VolumeStream::PeekInVolume(void* buffer, size_t size) {
  if (failure_ != ResultSuccess) return failure_;
  if (size > kReadAheadSize || size > RemainingInVolume()) return ResultBadData;
  if (Buffered() < size) {
    // The file stands just past the buffered bytes: keep them, read on.
    std::memmove(ahead_.get(), ahead_.get() + aheadPosition_, Buffered());
    // The end is set before the position is cleared, since Buffered() depends on both: with
    // position 900 and end 1000, the 100 bytes kept now lie at 0 to 100.
    aheadEnd_ = Buffered();
    aheadPosition_ = 0;
    // The bytes remaining are counted from the stream's position, so those already buffered are
    // taken off before the file is read.
    const uint64_t unread = RemainingInVolume() - aheadEnd_;
    const size_t fill = size_t(std::min<uint64_t>(kReadAheadSize - aheadEnd_, unread));
    if (const int32_t result = ReadFromFile(ahead_.get() + aheadEnd_, fill); result != ResultSuccess)
      return Fail(result);
    aheadEnd_ += fill;
  }
  std::memcpy(buffer, ahead_.get() + aheadPosition_, size);
  return ResultSuccess;
}

// Hands out a pointer into the read-ahead buffer instead of copying. *got may be less than `size`,
// as no more than the buffered bytes is given, and the bytes last only until a later call fills
// the buffer again.
int32_t VolumeStream::ReadInPlace(size_t size, const uint8_t** bytes, size_t* got) {
  if (failure_ != ResultSuccess) return failure_;
  // A loop, since the next volume may itself have an empty payload.
  while (RemainingInVolume() == 0) {
    if (const int32_t result = MoveToNextVolume(); result != ResultSuccess) return Fail(result);
  }
  if (Buffered() == 0) {
    const size_t fill = size_t(std::min<uint64_t>(kReadAheadSize, RemainingInVolume()));
    if (const int32_t result = ReadFromFile(ahead_.get(), fill); result != ResultSuccess) return Fail(result);
    aheadPosition_ = 0;
    aheadEnd_ = fill;
  }
  *bytes = ahead_.get() + aheadPosition_;
  *got = std::min(size, Buffered());
  aheadPosition_ += *got;
  payloadPosition_ += *got;
  return ResultSuccess;
}

int32_t VolumeStream::Skip(uint64_t size) {
  return Advance(size, [&](uint64_t chunk) { return SeekWithinVolume(payloadPosition_ + chunk); });
}

// Goes back only within the current volume, as the earlier ones are closed. A position outside it,
// or ahead of the stream, is refused without a lasting failure; SharedData::MoveTo then opens the
// volumes anew.
int32_t VolumeStream::Rewind(uint64_t position) {
  if (failure_ != ResultSuccess) return failure_;
  if (position < volumeStreamOffset_ || position > Position()) return ResultBadData;
  const uint64_t target = position - volumeStreamOffset_;
  const uint64_t back = payloadPosition_ - target;
  payloadPosition_ = target;
  if (back <= aheadPosition_) {
    aheadPosition_ -= size_t(back);
    return ResultSuccess;
  }
  aheadPosition_ = aheadEnd_ = 0;
  if (fileSystem_.Seek(file_, kVolumeHeaderSize + target) != 0) return Fail(ResultReadError);
  return ResultSuccess;
}

// `target` is a payload position; buffered bytes before it are passed over.
int32_t VolumeStream::SeekWithinVolume(uint64_t target) {
  // Needs a target at or past the current position, since the difference is unsigned.
  const uint64_t distance = target - payloadPosition_;
  if (distance <= Buffered()) {
    aheadPosition_ += size_t(distance);
    return ResultSuccess;
  }
  // The file already stands past the buffered bytes, so they are dropped before it is moved
  // elsewhere.
  aheadPosition_ = aheadEnd_ = 0;
  return fileSystem_.Seek(file_, kVolumeHeaderSize + target) == 0 ? ResultSuccess : ResultReadError;
}

// Splits `size` at the volume ends and runs `step` on each part: with 300 bytes left in the
// volume, 1000 become a step of 300, a change of volume and, if the next holds enough, a step of
// 700. A size of 0 never opens the next volume.
template <typename Step>
int32_t VolumeStream::Advance(uint64_t size, Step step) {
  if (failure_ != ResultSuccess) return failure_;
  while (size > 0) {
    if (RemainingInVolume() == 0) {
      if (const int32_t result = MoveToNextVolume(); result != ResultSuccess) return Fail(result);
      continue;
    }
    const uint64_t chunk = std::min(size, RemainingInVolume());
    if (const int32_t result = step(chunk); result != ResultSuccess) return Fail(result);
    // Moved only after the step, because both steps work out their places from the position before
    // the chunk.
    payloadPosition_ += chunk;
    size -= chunk;
  }
  return ResultSuccess;
}

int32_t VolumeStream::MoveToNextVolume() {
  // Past the last volume the record being read is cut short.
  if (lastVolume_) return ResultBadData;
  // Keeps the next number from wrapping round to 0.
  if (volumeNumber_ == std::numeric_limits<uint32_t>::max()) return ResultBadArchive;
  std::string name = VolumeFileName(firstVolumeName_, volumeNumber_ + 1);
  FileHandle file = kNoFile;
  if (const int32_t result = OpenVolumeFile(name, &file); result != ResultSuccess) return result;
  VolumeHeader header{};
  uint64_t fileSize = 0;
  // Compared with the fields of the volume being left, so this must come before UseVolume replaces
  // them.
  int32_t result = CheckNextVolumeHeader(file, &header);
  if (result == ResultSuccess && fileSystem_.Size(file, &fileSize) != 0) result = ResultReadError;
  if (result != ResultSuccess) {
    fileSystem_.Close(file);
    return result;
  }
  // The old file is closed only once the new one has passed, so that after a failure file_ is
  // still an open handle for the destructor to close.
  fileSystem_.Close(file_);
  UseVolume(file, header, fileSize);
  if (changeVolume_) changeVolume_(&name[0], VolumeNotify);
  return ResultSuccess;
}

// Asks for a volume that is missing; one that is there but no regular file
// is no volume of this archive.
int32_t VolumeStream::OpenVolumeFile(std::string& name, FileHandle* file) {
  while (true) {
    const int error = fileSystem_.OpenForRead(name, file);
    if (error == 0) return ResultSuccess;
    if (error == kNotRegularFile) return ResultBadArchive;
    // Any answer but AnswerStop tries the same string again; without a callback a missing volume
    // ends the read at once.
    if (!changeVolume_ || changeVolume_(&name[0], VolumeAsk) == AnswerStop)
      return ResultOpenError;
  }
}

int32_t VolumeStream::CheckNextVolumeHeader(FileHandle file, VolumeHeader* header) {
  if (const int32_t result = ReadVolumeHeader(file, header, ResultBadArchive); result != ResultSuccess)
    return result;
  // The payloads must join without a gap: after a volume at stream offset 0 with 1000 payload
  // bytes, number 1 has to start at 1000.
  const bool belongs = header->archiveId == archiveId_ && header->number == volumeNumber_ + 1 &&
                       header->streamOffset == volumeStreamOffset_ + payloadSize_ &&
                       (header->flags & ~kVolumeFlagLast) == 0;
  return belongs ? ResultSuccess : ResultBadArchive;
}

// `damagedCode` is what a bad checksum means to the caller: ResultBadData for the first volume,
// ResultBadArchive for a later one.
int32_t VolumeStream::ReadVolumeHeader(FileHandle file, VolumeHeader* header, int32_t damagedCode) {
  uint8_t bytes[kVolumeHeaderSize];
  size_t filled = 0;
  if (ReadFully(fileSystem_, file, bytes, sizeof bytes, &filled) != 0) return ResultReadError;
  if (filled < sizeof bytes) return ResultBadArchive;
  switch (DecodeVolumeHeader(bytes, header)) {
    case VolumeHeaderValid: return ResultSuccess;
    case VolumeNoSignature: return ResultBadArchive;
    case VolumeBadChecksum: return damagedCode;
  }
  return damagedCode;
}

void VolumeStream::UseVolume(FileHandle file, const VolumeHeader& header, uint64_t fileSize) {
  file_ = file;
  archiveId_ = header.archiveId;
  volumeNumber_ = header.number;
  lastVolume_ = (header.flags & kVolumeFlagLast) != 0;
  volumeStreamOffset_ = header.streamOffset;
  // A file no longer than its header has an empty payload; the test keeps the subtraction from
  // wrapping.
  payloadSize_ = fileSize > kVolumeHeaderSize ? fileSize - kVolumeHeaderSize : 0;
  // Position 0 with an empty buffer relies on the file standing just past the header.
  payloadPosition_ = 0;
  aheadPosition_ = aheadEnd_ = 0;
}

int32_t VolumeStream::ReadFromVolume(uint8_t* buffer, size_t size) {
  const size_t buffered = std::min(size, Buffered());
  if (buffered > 0) std::memcpy(buffer, ahead_.get() + aheadPosition_, buffered);
  aheadPosition_ += buffered;
  buffer += buffered;
  size -= buffered;
  if (size == 0) return ResultSuccess;
  if (size >= kReadAheadSize) return ReadFromFile(buffer, size);
  // What the buffer may hold ends with the volume.
  const uint64_t unread = RemainingInVolume() - buffered;
  // At least `size` bytes, as the caller asks for no more than the volume holds. For 100 bytes
  // with 30 buffered, 70 come from the new fill, and the next read starts at 70.
  const size_t fill = size_t(std::min<uint64_t>(kReadAheadSize, unread));
  if (const int32_t result = ReadFromFile(ahead_.get(), fill); result != ResultSuccess) return result;
  std::memcpy(buffer, ahead_.get(), size);
  aheadPosition_ = size;
  aheadEnd_ = fill;
  return ResultSuccess;
}

int32_t VolumeStream::ReadFromFile(uint8_t* buffer, size_t size) {
  size_t filled = 0;
  if (ReadFully(fileSystem_, file_, buffer, size, &filled) != 0) return ResultReadError;
  // The file shrank since it was opened: the stream is cut short.
  return filled == size ? ResultSuccess : ResultBadData;
}

}  // namespace vesk
