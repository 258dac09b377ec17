// volume_stream.h - the archive's byte stream, read across its volume files.
#ifndef VESK_VOLUME_STREAM_H
#define VESK_VOLUME_STREAM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devesk.h"
#include "file_system.h"
#include "format.h"

namespace vesk {

// The caller's change-volume callback, with whatever it was registered with.
using ChangeVolumeCallback = std::function<int32_t(char* volumeName, int32_t mode)>;

// The read-ahead window: the most a skip past large data reads of it.
constexpr size_t kReadAheadSize = 65536;

// Every method returns an engine result code.  A failure is final: the
// position in the stream is no longer known, so every later call returns
// the same code.
class VolumeStream {
 public:
  VolumeStream(ArchiveFiles& fileSystem, std::string firstVolumeName);
  ~VolumeStream();
  VolumeStream(const VolumeStream&) = delete;
  VolumeStream& operator=(const VolumeStream&) = delete;

  // Opens the first volume and checks its header.
  int32_t OpenFirstVolume();
  // Where the stream stands.
  uint64_t Position() const { return volumeStreamOffset_ + payloadPosition_; }
  uint64_t RemainingInVolume() const { return payloadSize_ - payloadPosition_; }
  // Past its end no other volume is opened: a read there just fails.
  bool IsLastVolume() const { return lastVolume_; }
  // Exactly `size` bytes; ResultBadData when the stream ends first.
  int32_t Read(void* buffer, size_t size);
  // The next `size` bytes (at most kReadAheadSize and RemainingInVolume())
  // without moving on: to look at a record before deciding to read it.
  int32_t PeekInVolume(void* buffer, size_t size);
  // At most `size` of the next bytes, moved past, without copying them:
  // *bytes points into the read-ahead window until the next call.  For a
  // record read in pieces, so that it is never held whole.
  int32_t ReadInPlace(size_t size, const uint8_t** bytes, size_t* got);
  // Back to `position` of the stream, at most where it stands and in this
  // volume's payload; else ResultBadData, the stream unmoved.
  int32_t Rewind(uint64_t position);
  // Moves `size` bytes on without reading them.
  int32_t Skip(uint64_t size);
  void SetChangeVolumeProc(ChangeVolumeCallback callback) { changeVolume_ = std::move(callback); }

 private:
  template <typename Step>
  int32_t Advance(uint64_t size, Step step);
  int32_t MoveToNextVolume();
  int32_t OpenVolumeFile(std::string& name, FileHandle* file);
  int32_t CheckNextVolumeHeader(FileHandle file, VolumeHeader* header);
  int32_t ReadVolumeHeader(FileHandle file, VolumeHeader* header, int32_t damagedCode);
  void UseVolume(FileHandle file, const VolumeHeader& header, uint64_t fileSize);
  int32_t ReadFromVolume(uint8_t* buffer, size_t size);
  int32_t ReadFromFile(uint8_t* buffer, size_t size);
  int32_t SeekWithinVolume(uint64_t target);
  size_t Buffered() const { return aheadEnd_ - aheadPosition_; }
  int32_t Fail(int32_t code) { return failure_ = code; }

  ArchiveFiles& fileSystem_;
  const std::string firstVolumeName_;
  ChangeVolumeCallback changeVolume_;
  FileHandle file_ = kNoFile;
  uint64_t archiveId_ = 0;
  uint32_t volumeNumber_ = 0;
  bool lastVolume_ = false;
  uint64_t volumeStreamOffset_ = 0;  // stream position of the payload's first byte
  uint64_t payloadSize_ = 0;
  uint64_t payloadPosition_ = 0;
  int32_t failure_ = ResultSuccess;
  // Small reads are served from a window filled ahead, so that a run of
  // small entries or headers costs few calls; a skip past the window seeks,
  // so skipping large data reads at most one window of it.
  std::unique_ptr<uint8_t[]> ahead_;
  size_t aheadPosition_ = 0;
  size_t aheadEnd_ = 0;
};

}  // namespace vesk

#endif  // VESK_VOLUME_STREAM_H
