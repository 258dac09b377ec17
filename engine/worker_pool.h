// worker_pool.h - frames of blocks and chunks decoded on a pool's workers,
// within a memory budget.  Workers only decode what they are given: they
// never read the archive, open a volume or call back.
#ifndef VESK_WORKER_POOL_H
#define VESK_WORKER_POOL_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "frame_decoder.h"
#include "thread_pool.h"
#include "volume_stream.h"

namespace vesk {

// Memory for frames, left uninitialised: every byte is written before it
// is read.
struct Buffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
};
Buffer NewBuffer(size_t capacity);

// Buffers that frames in flight may hold together.  One frame may always
// have its buffers when no other holds any, so that no frame is refused
// for its size.  Buffers given back are kept for later frames while they
// fit: fresh memory costs a page fault per page, and faults of many
// threads contend in the kernel.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  // Less room from then on, for memory held besides the frames: before
  // any frame is made.
  void Lower(size_t by) { limit_ -= std::min(by, limit_ / 2); }
  // Buffers of at least `storedSize` and `decodedSize` bytes, waiting for
  // room; false once cancelled.
  bool Allocate(size_t storedSize, size_t decodedSize, Buffer* stored, Buffer* decoded);
  void Free(Buffer buffer);
  // A buffer of a frame leaves the budget, its room free for others (Release),
  // or one comes back as a spare, when it fits (Adopt).
  void Release(const Buffer& buffer);
  void Adopt(Buffer buffer);
  void Cancel();

 private:
  Buffer Take(size_t size);

  size_t limit_;
  std::mutex mutex_;
  std::condition_variable room_;
  size_t inUse_ = 0;
  std::vector<Buffer> spare_;
  size_t spareBytes_ = 0;
  bool cancelled_ = false;
};

// One frame: its stored bytes, read by whoever owns the stream, and its
// decoded bytes once done.  Its buffers go back to their budget, if any.
class FrameJob {
 public:
  // Without a budget, the buffers are the job's own.
  FrameJob(Buffer stored, size_t storedSize, Buffer decoded, size_t decodedSize, MemoryBudget* budget);
  static std::shared_ptr<FrameJob> Make(size_t storedSize, size_t decodedSize);
  // Null once the budget is cancelled.
  static std::shared_ptr<FrameJob> Make(size_t storedSize, size_t decodedSize, MemoryBudget& budget);
  ~FrameJob();
  FrameJob(const FrameJob&) = delete;
  FrameJob& operator=(const FrameJob&) = delete;

  uint8_t* Stored() { return stored_.bytes.get(); }
  bool Budgeted() const { return budget_ != nullptr; }
  // Before the job runs: the sizes of consecutive spans of the decoded
  // bytes (a block's members) whose checksums the decoding thread takes,
  // while the bytes are still in its cache, so that whoever reads the
  // frame needs not.
  void ChecksumSpans(std::vector<uint64_t> sizes) { spanSizes_ = std::move(sizes); }
  // Decodes the stored bytes, lets them go, takes the spans' checksums and
  // marks the job done.
  void Run(FrameDecoder& decoder);
  // For the data of an entry outside blocks (method 0 or 1): decodes it
  // from `input` into the decoded bytes, valid counting the bytes a sink
  // was given, and marks the job done.
  void RunEntry(EntryDecoder& decoder, const EntryFixed& entry, StoredInput& input, uint64_t* storedRemaining);
  // The same from the stored bytes, whose first `readable` were read, the
  // read after them failing with `readFailure`: the bytes and result that
  // decoding from the stream would have given.  Stored data stays where it
  // was read, only checksummed.
  void RunEntry(EntryDecoder& decoder, const EntryFixed& entry, size_t readable, int32_t readFailure);
  // Done without decoding: the stored bytes could not be read, or there are none.
  void Settle(int32_t result);
  // Waits until done; the decoded bytes and how far they are valid.
  const FrameOutcome& Wait();
  const uint8_t* Decoded() const { return decoded_.bytes.get(); }
  // Once done, for the job's only holder: its decoded bytes, out of its
  // budget, the job left with none.
  Buffer TakeDecoded();
  // Once done: an entry's bytes after RunEntry.
  const uint8_t* EntryBytes() const { return stored_.bytes ? stored_.bytes.get() : Decoded(); }
  // Once done: span `index`'s checksum, or null when it was not asked for
  // or the frame did not decode that far.
  const uint64_t* SpanChecksum(size_t index) const {
    return index < spanChecksums_.size() ? &spanChecksums_[index] : nullptr;
  }

 private:
  void Done(FrameOutcome outcome);
  void ChecksumDecodedSpans(size_t valid);
  void Free(Buffer* buffer);

  Buffer stored_;
  const size_t storedSize_;
  Buffer decoded_;
  const size_t decodedSize_;
  MemoryBudget* const budget_;
  std::mutex mutex_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  FrameOutcome outcome_;
  std::vector<uint64_t> spanSizes_;
  std::vector<uint64_t> spanChecksums_;  // of the spans wholly decoded, in order
};

// Decodes the job on the calling thread with a spare decoder, or a new one
// then kept, or settles it as out of memory.
void DecodeFrame(Spares<FrameDecoder>& decoders, FrameJob& job);
// The same for an entry's data (FrameJob::RunEntry).
void DecodeEntry(Spares<EntryDecoder>& decoders, FrameJob& job, const EntryFixed& entry, size_t readable,
                 int32_t readFailure);

// Reads chunk `index` of a chunked entry (length field and frame) into a
// new job, counting it off *storedRemaining, with its memory taken from
// `budget` if any: ResultBadData for a length out of bounds, past the
// entry's stored data, or a last chunk that leaves stored data over; the
// stream's failure; ResultAborted when the budget is cancelled.
int32_t ReadChunk(VolumeStream& stream, const EntryFixed& entry, uint64_t index,
                  uint64_t* storedRemaining, MemoryBudget* budget, std::shared_ptr<FrameJob>* job);
// Its length field alone, checked as ReadChunk checks it, into *storedLength.
int32_t ReadChunkLength(VolumeStream& stream, const EntryFixed& entry, uint64_t index, uint64_t* storedRemaining,
                        uint32_t* storedLength);

// Decode workers wanted: DEVESK_THREADS when set (for measuring, 1 to 64),
// else the machine's cores up to a bound; the process's thread budget may
// grant fewer.
unsigned DecodeWorkerCount();

}  // namespace vesk

#endif  // VESK_WORKER_POOL_H
