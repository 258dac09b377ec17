// worker_pool.cc - the decode workers, their jobs and the budget.
#include "worker_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <new>

#include "devesk.h"

namespace vesk {
namespace {

// More workers than this gain nothing: the caller's thread, which checks
// and hands on every byte, is then the bound.
constexpr unsigned kMaxDefaultWorkers = 16;
// Caps an explicit DEVESK_THREADS only; the default count stops at kMaxDefaultWorkers.
constexpr unsigned kMaxWorkers = 64;

}  // namespace

// Sizes are rounded up, so that a buffer serves frames of nearby sizes.
size_t BufferCapacity(size_t size) {
  constexpr size_t kGrain = size_t(256) << 10;
  // 1 byte gives 262144, 262144 stays as it is, 262145 gives 524288, and 0 stays 0, which Take
  // answers with an empty buffer.
  return (size + kGrain - 1) / kGrain * kGrain;
}

// Plain new[] leaves the bytes uninitialised; std::make_unique would zero them, touching every
// page.
Buffer NewBuffer(size_t capacity) { return Buffer{std::unique_ptr<uint8_t[]>(new uint8_t[capacity]), capacity}; }

// Both buffers are taken under one lock and after one wait, so two frames can't each hold half of
// what they need and wait for the other.
bool MemoryBudget::Allocate(size_t storedSize, size_t decodedSize, Buffer* stored, Buffer* decoded) {
  const size_t needed = BufferCapacity(storedSize) + BufferCapacity(decodedSize);
  std::unique_lock<std::mutex> lock(mutex_);
  // Spares don't count here, since Take evicts them as needed. The inUse_ == 0 case lets an
  // oversized frame through: with a limit of 1 MiB, one needing 1.25 MiB waits until nothing is in
  // use, then runs alone.
  room_.wait(lock, [&] { return cancelled_ || inUse_ == 0 || inUse_ + needed <= limit_; });
  if (cancelled_) return false;
  *stored = Take(storedSize);
  *decoded = Take(decodedSize);
  return true;
}

// The smallest spare buffer that is large enough, else a new one, the
// spares making room for it as needed.
Buffer MemoryBudget::Take(size_t size) {
  const size_t capacity = BufferCapacity(size);
  // None at all: a spare given to it would be held for nothing.
  if (capacity == 0) return Buffer{};
  auto best = spare_.end();
  for (auto spare = spare_.begin(); spare != spare_.end(); ++spare) {
    if (spare->capacity >= capacity && (best == spare_.end() || spare->capacity < best->capacity)) best = spare;
  }
  Buffer buffer;
  if (best != spare_.end()) {
    // Reuse only shifts bytes from spareBytes_ to inUse_, so their sum doesn't grow.
    buffer = std::move(*best);
    spare_.erase(best);
    spareBytes_ -= buffer.capacity;
  } else {
    // For a frame larger than the limit this ends with no spares left, and the buffer is made all
    // the same.
    while (!spare_.empty() && inUse_ + spareBytes_ + capacity > limit_) {
      spareBytes_ -= spare_.back().capacity;
      spare_.pop_back();
    }
    buffer = NewBuffer(capacity);
  }
  // Counts the buffer's real capacity, which for a reused spare may exceed what was asked; Free
  // and Release subtract the same figure.
  inUse_ += buffer.capacity;
  return buffer;
}

void MemoryBudget::Free(Buffer buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ -= buffer.capacity;
    // A buffer that doesn't fit stays in the parameter and is deleted on return, after the lock is
    // gone.
    if (inUse_ + spareBytes_ + buffer.capacity <= limit_) {
      spareBytes_ += buffer.capacity;
      spare_.push_back(std::move(buffer));
    }
  }
  // All waiters are woken, because they need different amounts: a single one woken might still not
  // fit while another would.
  room_.notify_all();
}

// Only the count changes; the bytes stay with the caller, who may bring them back through Adopt.
void MemoryBudget::Release(const Buffer& buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ -= buffer.capacity;
  }
  room_.notify_all();
}

// Leaves inUse_ alone, so the buffer must not be counted there any more. Nobody is notified, as
// spares play no part in Allocate's wait.
void MemoryBudget::Adopt(Buffer buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (inUse_ + spareBytes_ + buffer.capacity > limit_) return;
  spareBytes_ += buffer.capacity;
  spare_.push_back(std::move(buffer));
}

void MemoryBudget::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  room_.notify_all();
}

// The budget is kept as a bare pointer and used by the destructor, so it must outlive the job.
FrameJob::FrameJob(Buffer stored, size_t storedSize, Buffer decoded, size_t decodedSize, MemoryBudget* budget)
    : stored_(std::move(stored)), storedSize_(storedSize), decoded_(std::move(decoded)),
      decodedSize_(decodedSize), budget_(budget) {}

std::shared_ptr<FrameJob> FrameJob::Make(size_t storedSize, size_t decodedSize) {
  return std::make_shared<FrameJob>(NewBuffer(storedSize), storedSize, NewBuffer(decodedSize), decodedSize,
                                    nullptr);
}

std::shared_ptr<FrameJob> FrameJob::Make(size_t storedSize, size_t decodedSize, MemoryBudget& budget) {
  Buffer stored;
  Buffer decoded;
  if (!budget.Allocate(storedSize, decodedSize, &stored, &decoded)) return nullptr;
  return std::make_shared<FrameJob>(std::move(stored), storedSize, std::move(decoded), decodedSize, &budget);
}

FrameJob::~FrameJob() {
  Free(&stored_);
  Free(&decoded_);
}

Buffer FrameJob::TakeDecoded() {
  if (budget_ != nullptr) budget_->Release(decoded_);
  Buffer taken = std::move(decoded_);
  // Moving a Buffer empties its pointer but leaves its capacity; without this reset a second call
  // would release the same room again.
  decoded_ = Buffer{};
  return taken;
}

void FrameJob::Free(Buffer* buffer) {
  // The test for bytes makes a repeated call harmless: the destructor frees stored_ again after
  // Run has, and the room must be given back only once.
  if (budget_ != nullptr && buffer->bytes) budget_->Free(std::move(*buffer));
  buffer->bytes.reset();
}

void FrameJob::Run(FrameDecoder& decoder) {
  const FrameOutcome outcome = decoder.Decode(Stored(), storedSize_, decoded_.bytes.get(), decodedSize_);
  // The stored bytes are done with: another frame may have their room.
  Free(&stored_);
  ChecksumDecodedSpans(outcome.valid);
  // Last, because a waiter reads the bytes and span checksums without the lock once the job is
  // done.
  Done(outcome);
}

void FrameJob::ChecksumDecodedSpans(size_t valid) {
  spanChecksums_.reserve(spanSizes_.size());
  size_t offset = 0;
  for (const uint64_t size : spanSizes_) {
    // offset never exceeds valid, so the subtraction can't wrap. With valid 100 and spans of 40,
    // 50 and 30, two checksums are taken: the third span finds only 10 bytes left.
    if (size > valid - offset) break;
    spanChecksums_.push_back(Checksum(Decoded() + offset, size_t(size)));
    offset += size_t(size);
  }
  // Swapping with an empty vector frees the memory, which clear() would keep for the job's
  // lifetime.
  std::vector<uint64_t>().swap(spanSizes_);
}

namespace {

// An entry's bytes into the job's buffer, which the decoder never overruns.
class BufferSink final : public DataSink {
 public:
  explicit BufferSink(uint8_t* bytes) : bytes_(bytes) {}
  int32_t Consume(const uint8_t* block, size_t size) override {
    std::memcpy(bytes_ + filled_, block, size);
    filled_ += size;
    return ResultSuccess;
  }
  size_t Filled() const { return filled_; }

 private:
  uint8_t* bytes_;
  size_t filled_ = 0;
};

}  // namespace

void FrameJob::RunEntry(EntryDecoder& decoder, const EntryFixed& entry, size_t readable, int32_t readFailure) {
  if (entry.method == MethodStored) {
    // Read in place: each piece read whole went to the sink, then the
    // read's failure, else the checksum's verdict.
    int32_t result = readFailure;
    if (result == ResultSuccess) result = Checksum(Stored(), readable) == entry.dataChecksum ? ResultSuccess : ResultBadData;
    // stored_ is deliberately not freed on this path: EntryBytes() returns it while it is held,
    // and the decoded bytes otherwise.
    Done(FrameOutcome{readable, result});
    return;
  }
  MemoryInput input(Stored(), readable, readFailure);
  uint64_t storedRemaining = entry.storedSize;
  RunEntry(decoder, entry, input, &storedRemaining);
}

void FrameJob::RunEntry(EntryDecoder& decoder, const EntryFixed& entry, StoredInput& input,
                        uint64_t* storedRemaining) {
  BufferSink sink(decoded_.bytes.get());
  const int32_t result = decoder.Decode(input, entry, storedRemaining, sink);
  // Only after Decode, since the input may be reading from these very bytes. It also turns
  // EntryBytes() to the decoded buffer.
  Free(&stored_);
  Done(FrameOutcome{sink.Filled(), result});
}

void FrameJob::Settle(int32_t result) { Done(FrameOutcome{0, result}); }

void FrameJob::Done(FrameOutcome outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = outcome;
    done_ = true;
  }
  // A waiter may already have returned and dropped its reference, so whoever runs the job must
  // hold one of its own until here.
  doneChanged_.notify_all();
}

const FrameOutcome& FrameJob::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers a job done before the wait began as well as spurious wakeups.
  doneChanged_.wait(lock, [this] { return done_; });
  return outcome_;
}

void DecodeFrame(Spares<FrameDecoder>& decoders, FrameJob& job) {
  std::unique_ptr<FrameDecoder> decoder = decoders.Take();
  try {
    if (!decoder) decoder = std::make_unique<FrameDecoder>();
    job.Run(*decoder);
  } catch (const std::bad_alloc&) {
    // Without an outcome, Wait() would block for good. The decoder in use when memory ran out is
    // destroyed, not kept as a spare.
    job.Settle(ResultNoMemory);
    return;
  }
  decoders.Give(std::move(decoder));
}

void DecodeEntry(Spares<EntryDecoder>& decoders, FrameJob& job, const EntryFixed& entry, size_t readable,
                 int32_t readFailure) {
  std::unique_ptr<EntryDecoder> decoder = decoders.Take();
  try {
    if (!decoder) decoder = std::make_unique<EntryDecoder>();
    job.RunEntry(*decoder, entry, readable, readFailure);
  } catch (const std::bad_alloc&) {
    job.Settle(ResultNoMemory);
    return;
  }
  decoders.Give(std::move(decoder));
}

int32_t ReadChunkLength(VolumeStream& stream, const EntryFixed& entry, uint64_t index, uint64_t* storedRemaining,
                        uint32_t* storedLength) {
  uint8_t length[kChunkLengthSize];
  if (*storedRemaining < sizeof length) return ResultBadData;
  if (const int32_t result = stream.Read(length, sizeof length); result != ResultSuccess) return result;
  *storedRemaining -= sizeof length;
  *storedLength = Load32(length);
  if (!ChunkStoredLengthValid(*storedLength, entry.chunkSize) || *storedLength > *storedRemaining)
    return ResultBadData;
  const bool last = index + 1 == ChunkCount(entry);
  // The last chunk must use up the stored data exactly: with 500 bytes remaining after the length
  // field, a length of 480 is bad data.
  return last && *storedRemaining != *storedLength ? ResultBadData : ResultSuccess;
}

int32_t ReadChunk(VolumeStream& stream, const EntryFixed& entry, uint64_t index,
                  uint64_t* storedRemaining, MemoryBudget* budget, std::shared_ptr<FrameJob>* job) {
  uint32_t storedSize = 0;
  if (const int32_t result = ReadChunkLength(stream, entry, index, storedRemaining, &storedSize);
      result != ResultSuccess)
    return result;
  // Memory is requested only once the length has passed its checks, so a length out of bounds
  // never sizes a buffer.
  const size_t decodedSize = ChunkDecodedSize(entry, index);
  *job = budget != nullptr ? FrameJob::Make(storedSize, decodedSize, *budget)
                           : FrameJob::Make(storedSize, decodedSize);
  if (!*job) return ResultAborted;
  // On failure *job is already set but not done, and *storedRemaining still includes the frame.
  if (const int32_t result = stream.Read((*job)->Stored(), storedSize); result != ResultSuccess)
    return result;
  *storedRemaining -= storedSize;
  return ResultSuccess;
}

unsigned DecodeWorkerCount() {
  if (const char* setting = std::getenv("DEVESK_THREADS"); setting != nullptr) {
    const long asked = std::strtol(setting, nullptr, 10);
    // "100" gives 64; "0", a negative number or text without a leading number falls through to the
    // core count.
    if (asked >= 1) return unsigned(std::min<long>(asked, kMaxWorkers));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 1; 32 cores give
  // 16.
  return std::clamp(cores, 1u, kMaxDefaultWorkers);
}

}  // namespace vesk
