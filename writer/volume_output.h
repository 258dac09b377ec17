// volume_output.h - the archive's byte stream, cut into volume files.
// Volumes are written as temporary files beside the archive, so that bytes
// written earlier (an entry header whose sizes are known only after its
// data) can be patched and a rejected entry's data cut off again; Commit()
// fills in the volume headers and publishes the files under their names.
// Each volume is reached only through the handle that made it, never again
// by a name someone else may have swapped.
#ifndef VESK_VOLUME_OUTPUT_H
#define VESK_VOLUME_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "file_system.h"
#include "format.h"

namespace vesk {

class VolumeOutput {
 public:
  // volumeSize 0: one volume.  The first volume's payload is at least
  // firstPayloadMinimum bytes, so that it holds the whole archive header.
  VolumeOutput(OutputFiles& files, std::string archivePath, uint64_t volumeSize,
               uint64_t firstPayloadMinimum);
  ~VolumeOutput();  // removes the temporary files unless committed
  VolumeOutput(const VolumeOutput&) = delete;
  VolumeOutput& operator=(const VolumeOutput&) = delete;

  // Each returns false with error() set when the file system fails.
  bool Append(const void* data, size_t size);
  bool Patch(uint64_t streamOffset, const void* data, size_t size);
  bool TruncateTo(uint64_t streamOffset);
  // Takes the stream written so far into the archive id (the checksum of
  // the whole stream) once a good part of it waits, so that Commit has
  // only the rest to read back.  Called where nothing before the end will
  // be patched again; a patch or cut below it later makes the id start over.
  bool Settle();
  // Sets the archive id and the volume headers, then publishes the
  // volumes, the first one last.
  bool Commit();

  uint64_t size() const { return size_; }
  const std::string& error() const { return error_; }

 private:
  struct Volume {
    OutputFile file;
    uint64_t streamOffset;
    uint64_t payloadLength;
  };
  uint64_t PayloadCapacity(size_t index) const;
  bool OpenDirectory();
  bool StartVolume();
  bool WriteAt(size_t index, uint64_t fileOffset, const void* data, size_t size);
  size_t VolumeAt(uint64_t streamOffset) const;
  size_t HashBufferSize() const;
  bool HashTo(uint64_t streamEnd);
  void ForgetHashFrom(uint64_t streamOffset);
  bool FinishVolume(size_t index, uint64_t archiveId);
  bool Publish(size_t index);
  bool Fail(const std::string& what, size_t index, int error);
  void Discard(Volume* volume);

  OutputFiles& files_;
  std::string archivePath_;
  std::string archiveName_;  // archivePath_'s last component
  FileHandle directory_ = kNoFile;  // the archive's
  uint64_t volumeSize_;
  uint64_t firstPayloadMinimum_;
  std::vector<Volume> volumes_;  // not yet published, each open
  uint64_t size_ = 0;
  ChecksumStream streamChecksum_;  // of the stream up to hashed_
  uint64_t hashed_ = 0;
  std::vector<uint8_t> hashBuffer_;
  std::string error_;
};

}  // namespace vesk

#endif  // VESK_VOLUME_OUTPUT_H
