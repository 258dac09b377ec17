// volume_output.h - the archive's byte stream, cut into volume files.
// Volumes are written under their own names in a staging directory that
// the writer makes beside the archive, which its owner alone may enter, so
// that bytes written earlier (an entry header whose sizes are known only
// after its data) can be patched and a rejected entry's data cut off
// again, with only a few volumes open at a time.  Prepare() fills in the
// volume headers and makes the volumes durable; Publish() renames them
// into place.  A volume is reached again only through the staging
// directory's handle, never by a path someone else may change.
#ifndef VESK_VOLUME_OUTPUT_H
#define VESK_VOLUME_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "file_system.h"
#include "format.h"

namespace vesk {

// The staging directory of the archive `archiveName` (its last component)
// is named "." + archiveName + kStagingWritten or kStagingReady + a random
// suffix, in the archive's directory: written while the volumes are, and
// ready once all of them are complete and durable, before the first is
// published.
constexpr const char* kStagingWritten = ".partial-";
constexpr const char* kStagingReady = ".ready-";
// Whether `name` is one of the two forms of a staging directory of
// `archiveName`.
bool IsStagingName(const std::string& archiveName, const std::string& name);

// 0, or kNotRegularFile where `name` in `directory` is something a volume
// must not replace: a directory, FIFO, device or socket.  A symlink there
// is replaced itself, never followed.
int CheckReplaceable(InputFiles& files, FileHandle directory, const std::string& name);

class VolumeOutput {
 public:
  // volumeSize 0: one volume.  The first volume's payload is at least
  // firstPayloadMinimum bytes, so that it holds the whole archive header.
  // With `sync`, every volume and the directories are made durable before
  // and after the renames.
  VolumeOutput(FileSystem& files, std::string archivePath, uint64_t volumeSize, uint64_t firstPayloadMinimum,
               bool sync);
  // Removes the staging directory and what it holds, unless the
  // publication has begun.
  ~VolumeOutput();
  VolumeOutput(const VolumeOutput&) = delete;
  VolumeOutput& operator=(const VolumeOutput&) = delete;

  // Each returns false with error() set when the file system fails.
  // Begin makes the staging directory and the first volume before anything
  // is appended, so that they are there to be left out of a walk that feeds
  // the archive; Append does it when not done.
  bool Begin();
  bool Append(const void* data, size_t size);
  bool Patch(uint64_t streamOffset, const void* data, size_t size);
  bool TruncateTo(uint64_t streamOffset);
  // Takes the stream written so far into the archive id (the checksum of
  // the whole stream) once a good part of it waits, so that Prepare has
  // only the rest to read back.  Called where nothing before the end will
  // be patched again; a patch or cut below it later makes the id start over.
  bool Settle();
  // Sets the archive id and the volume headers, makes each volume durable
  // and closes it, and renames the staging directory to its ready form.
  bool Prepare();
  // Renames the volumes into place, the later ones first and the first
  // one last, removes the staging directory and makes the archive's
  // directory durable.  A failure after the first rename leaves the
  // staging directory with the volumes not yet renamed, and says so.
  bool Publish();

  // What the staging directory is, once the first Append has made it.
  bool StagingIdentity(FileIdentity* identity);

  uint64_t size() const { return size_; }
  const std::string& error() const { return error_; }

 private:
  struct Volume {
    uint64_t streamOffset;
    uint64_t payloadLength;
  };
  // A volume held open, by its index.
  struct OpenVolume {
    size_t index;
    FileHandle handle;
  };
  uint64_t PayloadCapacity(size_t index) const;
  std::string VolumeName(size_t index) const;
  bool MakeStaging();
  bool StartVolume();
  bool HandleOf(size_t index, FileHandle* handle);
  bool Hold(size_t index, FileHandle handle);
  bool CloseVolume(size_t slot);
  bool CloseVolumes();
  bool WriteAt(size_t index, uint64_t fileOffset, const void* data, size_t size);
  size_t VolumeAt(uint64_t streamOffset) const;
  size_t HashBufferSize() const;
  bool HashTo(uint64_t streamEnd);
  void ForgetHashFrom(uint64_t streamOffset);
  bool FinishVolume(size_t index, uint64_t archiveId);
  bool RenameStaging(const std::string& name);
  bool CheckTargets();
  bool Fail(const std::string& what, size_t index, int error);
  bool FailStaging(const std::string& what, int error);
  void Discard(size_t index);

  FileSystem& files_;
  std::string archivePath_;
  std::string archiveName_;  // archivePath_'s last component
  FileHandle directory_ = kNoFile;  // the archive's
  FileHandle staging_ = kNoFile;
  std::string stagingName_;  // its name in directory_ now
  uint64_t volumeSize_;
  uint64_t firstPayloadMinimum_;
  const bool sync_;
  std::vector<Volume> volumes_;  // each a file of the staging directory
  std::vector<OpenVolume> open_;  // the least recently used first
  bool publishing_ = false;
  uint64_t size_ = 0;
  ChecksumStream streamChecksum_;  // of the stream up to hashed_
  uint64_t hashed_ = 0;
  std::vector<uint8_t> hashBuffer_;
  std::string error_;
};

}  // namespace vesk

#endif  // VESK_VOLUME_OUTPUT_H
