// file_ahead.h - files of block members made and filled on worker threads
// ahead of the caller, each nameless until its own entry's call publishes
// it: one that is never published vanishes when its descriptor closes.
#ifndef VESK_FILE_AHEAD_H
#define VESK_FILE_AHEAD_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_system.h"
#include "format.h"
#include "frame_decoder.h"
#include "worker_pool.h"

namespace vesk {

class FileSink final : public DataSink {
 public:
  FileSink(OutputFiles& fileSystem, FileHandle file) : fileSystem_(fileSystem), file_(file) {}
  int32_t Consume(const uint8_t* block, size_t size) override;

 private:
  OutputFiles& fileSystem_;
  FileHandle file_;
};

// Gives an output file or directory the entry's modification time, read
// back: ResultCloseError where the file system clamped it (TimeClamped).
int32_t RestoreModificationTime(FileSystem& files, FileHandle file, const EntryFixed& entry);

// Whether `held` is what a file system made of the time `asked` because it
// cannot hold it: the kernel clamps such a time to the file system's
// nearest bound without a word (ext4 keeps 1901 to 2446).  A time within
// 2 s of the one asked for was only rounded (FAT keeps even seconds).
// Another difference counts only where the time held can be such a bound:
// no file system holds less than 1980 to 2038, and none ends near the
// present time.  A file system that ignores or rewrites the times it is
// given, and another process changing a directory's time meanwhile, leave
// the present time or an earlier one instead: the entry is Ok.
bool TimeClamped(int64_t asked, int64_t held);

// The `size` bytes at `offset` of a frame's decoded data, as far as the
// frame decoded; its failure where it stopped short of them.
int32_t AddFrameBytes(BlockAssembler& assembler, FrameJob& frame, uint64_t offset, uint64_t size);
// The same of decoded bytes held elsewhere, as far as `outcome` says they are valid.
int32_t AddDecodedBytes(BlockAssembler& assembler, const uint8_t* decoded, const FrameOutcome& outcome,
                        uint64_t offset, uint64_t size);

// A block member's `entry.size` bytes at `offset` of the block's frame,
// checked against the checksum the decoding worker took of them.
int32_t DeliverBlockMember(FrameJob& frame, const EntryFixed& entry, size_t member, uint64_t offset, DataSink& sink);

// Where files are made ahead: the caller's destination directory as its
// last extraction reached it, under a handle of its own that stays open
// while any file made in it is held.
struct AheadDirectory {
  AheadDirectory(FileSystem& files, FileHandle handle, size_t filesLimit)
      : files(files), handle(handle), filesLimit(filesLimit) {}
  ~AheadDirectory() { files.Close(handle); }
  AheadDirectory(const AheadDirectory&) = delete;
  AheadDirectory& operator=(const AheadDirectory&) = delete;

  FileSystem& files;
  const FileHandle handle;
  const size_t filesLimit;  // files held ahead at once
};

// One file, made and filled by a worker: its data verified, its mode and
// time set, not yet published.  Its data is a block member's, taken from
// the block's decoded frame, or that of an entry decoded ahead whole, from
// the job it shares with the entry's record, once that is done and sound.
class PreparedFile {
 public:
  PreparedFile(std::shared_ptr<const AheadDirectory> directory, const EntryFixed& entry, std::string metadata,
               size_t blockMember, uint64_t blockOffset)
      : directory_(std::move(directory)),
        entry_(entry),
        metadata_(std::move(metadata)),
        blockMember_(blockMember),
        blockOffset_(blockOffset) {}
  PreparedFile(std::shared_ptr<const AheadDirectory> directory, const EntryFixed& entry, std::string metadata,
               std::shared_ptr<FrameJob> whole)
      : directory_(std::move(directory)), entry_(entry), metadata_(std::move(metadata)), whole_(std::move(whole)) {}
  ~PreparedFile();
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;

  const AheadDirectory* Directory() const { return directory_.get(); }
  // Worker: makes and fills the file from the block's decoded frame (null
  // for an entry decoded whole), or settles it as not made.
  void Fill(FrameJob* frame);
  void Abandon() { Settle(OutputFile{}, 0); }
  // Waits for the worker; the file, its handle now the caller's, and the
  // bits it was given; false when it could not be made.
  bool Take(OutputFile* file, uint32_t* mode);
  // The record's holder, before its data goes: a file not yet begun is
  // not made, one being filled is waited for.
  void LetGo();

 private:
  bool Make(FrameJob* frame, OutputFile* file, uint32_t* mode);
  int32_t Deliver(FrameJob* frame, DataSink& sink);
  void Settle(OutputFile file, uint32_t mode);

  const std::shared_ptr<const AheadDirectory> directory_;
  const EntryFixed entry_;
  const std::string metadata_;  // its area (metadata_restore.h)
  const size_t blockMember_ = 0;  // whose checksum the decoding worker took
  const uint64_t blockOffset_ = 0;
  const std::shared_ptr<FrameJob> whole_;  // an entry's data decoded whole
  std::mutex mutex_;
  std::condition_variable settled_;
  bool letGo_ = false;
  bool filling_ = false;
  bool done_ = false;
  OutputFile file_;
  uint32_t mode_ = 0;
};

// Files filled on a pool's worker: members of one block once the block's
// frame is decoded, or (no frame) an entry decoded whole.  Those it does
// not fill, it abandons: a job dropped unrun, or refused for want of a
// worker, leaves each to the caller.
class FillJob {
 public:
  FillJob(std::shared_ptr<FrameJob> frame, std::vector<std::shared_ptr<PreparedFile>> files)
      : frame_(std::move(frame)), files_(std::move(files)) {}
  ~FillJob();
  FillJob(const FillJob&) = delete;
  FillJob& operator=(const FillJob&) = delete;

  void Run();

 private:
  const std::shared_ptr<FrameJob> frame_;
  const std::vector<std::shared_ptr<PreparedFile>> files_;
  bool ran_ = false;
};

}  // namespace vesk

#endif  // VESK_FILE_AHEAD_H
