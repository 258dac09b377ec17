// writer.cc - the archive as a bounded pipeline: worker threads read and
// compress small entries, blocks and the chunks of large entries ahead, as
// many workers as a memory budget affords; the calling thread writes every
// record in order, and reads itself only the entries streamed as one frame.
#include "writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "entry_encoder.h"
#include "escaped.h"
#include "metadata.h"
#include "thread_pool.h"
#include "volume_output.h"

namespace vesk {
namespace {

// The memory the pool's workers may hold between them (their input, their
// frames, their zstd contexts): it sets how many there are, so that larger
// blocks or higher levels take fewer of them, whatever the thread count.
constexpr uint64_t kWorkersMemory = uint64_t(100) << 20;
// Bounds what encoded jobs waiting to be written may hold: the bytes bound
// memory, the count lets workers run well ahead of one slow job.
constexpr unsigned kJobsInFlightPerThread = 64;
constexpr uint64_t kFramesWaiting = uint64_t(8) << 20;

WriteResult Failure(WriteStatus status, const std::string& message) { return WriteResult{status, message}; }

WriteResult OutOfMemory() { return Failure(WriteBadOutput, "out of memory"); }

bool Cancelled(const WriteOptions& options) {
  return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
}

// Empty when every byte of `text` passes `valid`, else the first that does not.
std::string ForbiddenByte(const std::string& text, bool (*valid)(const char*, size_t)) {
  for (const char& c : text)
    if (!valid(&c, 1)) return "holds the control byte " + Escaped(std::string(1, c));
  return "";
}

// Empty when a comment of `length` bytes is short enough to store, else why not.
std::string CommentLengthProblem(size_t length) {
  if (length <= kMaxCommentLength) return "";
  return "is " + std::to_string(length) + " bytes long, at most " + std::to_string(kMaxCommentLength) +
         " are allowed";
}

// Empty when `text` may be stored as a comment, else why not.
std::string CommentProblem(const std::string& text) {
  if (const std::string length = CommentLengthProblem(text.size()); !length.empty()) return length;
  const std::string forbidden = ForbiddenByte(text, IsValidCommentText);
  return forbidden.empty() ? "" : forbidden + " (of those only TAB, LF and CR may stand in a comment)";
}

// Empty when `entry`, a link, may be stored, else why not.
std::string LinkProblem(const ArchiveEntry& entry) {
  if (!entry.path.empty()) return "a link's data is its target";
  if (entry.data.empty()) return "the link's target is empty";
  if (entry.data.size() > kMaxLinkTargetLength)
    return "the link's target is " + std::to_string(entry.data.size()) + " bytes long, at most " +
           std::to_string(kMaxLinkTargetLength) + " are allowed";
  return IsValidLinkTarget(entry.data.data(), entry.data.size()) ? "" : "the link's target holds a NUL byte";
}

std::string EntryProblem(const ArchiveEntry& entry) {
  if (const std::string name = NameProblem(entry.name); !name.empty()) return name;
  if (entry.kind > KindBlockDevice) return "unknown kind";
  if ((entry.kind == KindDirectory || IsSpecialKind(entry.kind)) && (!entry.path.empty() || !entry.data.empty()))
    return "a directory, a FIFO or a device has no data";
  if (entry.metadata.size() > kMaxMetadataLength ||
      CheckMetadata(reinterpret_cast<const uint8_t*>(entry.metadata.data()), entry.metadata.size(), entry.kind) !=
          MetadataCheck::Known)
    return "its metadata breaks a rule";
  if (entry.kind == KindLink) {
    if (const std::string link = LinkProblem(entry); !link.empty()) return link;
  }
  if (entry.mtimeNanoseconds > kMaxNanoseconds) return "the modification time's nanoseconds are out of range";
  const std::string comment = CommentProblem(entry.comment);
  return comment.empty() ? "" : "the entry comment " + comment;
}

// WriteOk when `problem` is empty, else the entry's failure.
WriteResult EntryCheck(const ArchiveEntry& entry, const std::string& problem) {
  if (problem.empty()) return WriteResult{};
  return Failure(WriteBadInput, "cannot store " + Quoted(entry.name) + ": " + problem);
}

int WholeEntryLevel(const WriteOptions& options) {
  return options.level == kLevelByEntry ? kDefaultLevel : options.level;
}

int StreamedEntryLevel(const WriteOptions& options) {
  return options.level == kLevelByEntry ? kDefaultStreamedLevel : options.level;
}

WriteResult CheckInput(const std::vector<ArchiveEntry>& entries, const WriteOptions& options) {
  WriteResult result = CheckOptions(options);
  for (size_t i = 0; i < entries.size() && result.status == WriteOk; ++i) result = CheckEntry(entries[i]);
  return result;
}

// What the archive is made of, in order: each unit is one record or, for a
// block, several entries in one.  Planned from sizes alone, so that the
// archive does not depend on the thread count.
enum UnitKind {
  UnitWhole,     // one entry, encoded whole on the pool
  UnitStreamed,  // one large entry, one frame, streamed by the writing thread (1.0 layout)
  UnitChunked,   // one large entry in chunks, each read and compressed on the pool
  UnitBlock,     // entries [first, first + count) as one block, encoded on the pool
};

struct Unit {
  UnitKind kind;
  size_t first;
  size_t count;
  uint64_t dataSize;
  uint64_t headersSize;  // a block's members' headers
};

bool WritesBlocks(const WriteOptions& options) { return options.solidSize != 0 && options.level != 0; }

bool IsBlockMember(const ArchiveEntry& entry, const WriteOptions& options) {
  return entry.kind != KindFile || EntryDataSize(entry) <= options.solidSize / 4;
}

size_t MemberHeaderSize(const ArchiveEntry& entry) {
  return kEntryHeaderFixedSize + entry.name.size() + entry.comment.size() + entry.metadata.size() + kChecksumSize;
}

// Members in the order of the entries; a block is closed when the next
// member would take it past the solid size, the member count or the
// headers' size, and by any entry that is no member.
std::vector<Unit> PlanBlocks(const std::vector<ArchiveEntry>& entries, const WriteOptions& options) {
  std::vector<Unit> units;
  bool blockOpen = false;
  uint64_t headersSize = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& entry = entries[i];
    const uint64_t size = EntryDataSize(entry);
    if (!IsBlockMember(entry, options)) {
      blockOpen = false;
      units.push_back(Unit{size > kChunkSize ? UnitChunked : UnitWhole, i, 1, size, 0});
      continue;
    }
    if (blockOpen) {
      const Unit& block = units.back();
      blockOpen = block.dataSize + size <= options.solidSize && block.count < kMaxBlockMembers &&
                  headersSize + MemberHeaderSize(entry) <= kMaxBlockDecodedSize;
    }
    if (!blockOpen) {
      units.push_back(Unit{UnitBlock, i, 0, 0, 0});
      headersSize = 0;
      blockOpen = true;
    }
    headersSize += MemberHeaderSize(entry);
    ++units.back().count;
    units.back().dataSize += size;
    units.back().headersSize = headersSize;
  }
  return units;
}

std::vector<Unit> PlanUnits(const std::vector<ArchiveEntry>& entries, const WriteOptions& options) {
  if (WritesBlocks(options)) return PlanBlocks(entries, options);
  std::vector<Unit> units;
  for (size_t i = 0; i < entries.size(); ++i)
    units.push_back(
        Unit{IsStreamedEntry(entries[i]) ? UnitStreamed : UnitWhole, i, 1, EntryDataSize(entries[i]), 0});
  return units;
}

uint32_t ArchiveFlags(const std::vector<ArchiveEntry>& entries, const std::vector<Unit>& units) {
  const bool blocks = std::any_of(units.begin(), units.end(),
                                  [](const Unit& u) { return u.kind == UnitBlock || u.kind == UnitChunked; });
  const bool links = std::any_of(entries.begin(), entries.end(),
                                 [](const ArchiveEntry& entry) { return entry.kind == KindLink; });
  const bool metadata = std::any_of(entries.begin(), entries.end(), NeedsMetadataFlag);
  return (blocks ? kArchiveFlagBlocks : 0) | (links ? kArchiveFlagLinks : 0) | (metadata ? kArchiveFlagMetadata : 0);
}

// The units encoded on the pool whole; a chunked one is one job per chunk.
bool OnPool(const Unit& unit) { return unit.kind == UnitWhole || unit.kind == UnitBlock; }

// The bytes one worker reads whole at most: a block's data and headers, an
// entry, a chunk.
uint64_t InputSize(const Unit& unit) {
  return unit.kind == UnitChunked ? std::min<uint64_t>(unit.dataSize, kChunkSize) : unit.dataSize + unit.headersSize;
}

// What one worker holds at most: its input, a frame of it (a quarter of
// it, as a typical frame; only the pages a frame is written to count), and
// a zstd context for each level it compresses at.
uint64_t WorkerMemory(const std::vector<Unit>& units, const WriteOptions& options) {
  uint64_t wholeInput = 0;
  uint64_t chunkInput = 0;
  for (const Unit& unit : units) {
    if (OnPool(unit)) wholeInput = std::max(wholeInput, InputSize(unit));
    if (unit.kind == UnitChunked) chunkInput = std::max(chunkInput, InputSize(unit));
  }
  const uint64_t input = std::max(wholeInput, chunkInput);
  uint64_t contexts = 0;
  if (wholeInput > 0) contexts += ContextMemory(WholeEntryLevel(options), wholeInput);
  if (chunkInput > 0) contexts += ContextMemory(StreamedEntryLevel(options), chunkInput);
  return input + input / 4 + contexts;
}

// Of `threads`, as many as the memory affords, at least one; none of none.
unsigned PoolWorkers(const std::vector<Unit>& units, const WriteOptions& options, unsigned threads) {
  const uint64_t affordable = kWorkersMemory / std::max<uint64_t>(1, WorkerMemory(units, options));
  return unsigned(std::min<uint64_t>(threads, std::max<uint64_t>(1, affordable)));
}

// zstd's own workers for the entries streamed as one frame, out of the
// writer's `threads`: their share of the data, at least one (a streamed
// frame's bytes are those zstd's workers make, whatever their count), and
// one thread left to the pool where it has units to encode.
unsigned StreamWorkers(const std::vector<Unit>& units, unsigned threads) {
  uint64_t streamed = 0;
  uint64_t total = 0;
  bool pooled = false;
  for (const Unit& unit : units) {
    total += unit.dataSize;
    if (unit.kind == UnitStreamed) streamed += unit.dataSize;
    pooled = pooled || OnPool(unit);
  }
  if (streamed == 0) return 0;
  const unsigned most = pooled && threads > 1 ? threads - 1 : threads;
  const auto share = unsigned(double(threads) * double(streamed) / double(total) + 0.5);
  return std::clamp(share, 1u, std::max(1u, most));
}

// Encodes whole entries, blocks and the chunks of large entries on a
// pool's workers, in the order of the archive, at most a bounded number and
// size ahead of the writer.  Each job the pool runs starts the next of the
// archive's jobs, so that they start in order whichever worker runs them.
// A pool with no worker leaves the writing thread to run each job itself as
// it comes to take it, with the same bytes.
class EncodePool {
 public:
  EncodePool(InputFiles& files, const std::vector<ArchiveEntry>& entries, const std::vector<Unit>& units,
             const WriteOptions& options, unsigned workers)
      : entries_(entries), units_(units), options_(options), firstJob_(units.size()),
        chunked_(ChunkedUnits(units)), workers_(std::max(1u, workers)),
        maxInFlight_(workers_ * kJobsInFlightPerThread), files_(files),
        pool_(workers, SIZE_MAX, ThreadBudget::Process(), options.startThread) {
    PlanJobs();
    slots_.resize(jobs_.size());
    StartMore();
  }

  // No job starts from then on; those started end, and the pool joins
  // their workers.
  ~EncodePool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    pool_.Stop(ThreadPool::kCancel);
  }

  // Waits for the encoded bytes of unit `unit`, one on the pool, and what
  // the reading of its files met.
  bool Take(size_t unit, EncodedBytes* bytes, InputNotes* notes, WriteResult* failure) {
    return TakeJob(firstJob_[unit], bytes, notes, failure);
  }

  // The chunks of unit `unit`, a chunked one.
  class Chunks : public ChunkSource {
   public:
    Chunks(EncodePool& pool, size_t unit) : pool_(pool), unit_(unit) {}
    bool TakeChunk(uint64_t index, EncodedBytes* framed, WriteResult* failure) override {
      InputNotes none;
      return pool_.TakeJob(pool_.firstJob_[unit_] + index, framed, &none, failure);
    }
    // Their places in flight are freed, for the jobs after them.
    void Abandon(uint64_t from) override {
      EncodedBytes dropped;
      WriteResult ignored;
      for (uint64_t index = from; index < ChunkCount(pool_.units_[unit_].dataSize); ++index)
        TakeChunk(index, &dropped, &ignored);
    }
    // The last chunk's job took its turn before it was done, and was taken.
    uint64_t DataChecksum(Reading* reading) override {
      std::lock_guard<std::mutex> lock(pool_.mutex_);
      const ChunkedEntry& chunked = pool_.chunked_[pool_.jobs_[pool_.firstJob_[unit_]].chunked];
      *reading = chunked.parts.reading();
      return chunked.checksum.Digest();
    }

   private:
    EncodePool& pool_;
    size_t unit_;
  };

 private:
  struct Job {
    size_t unit;
    uint64_t chunk;    // of a chunked unit
    size_t chunked;    // into chunked_, for a chunked unit
  };
  struct Slot {
    bool done = false;
    EncodedBytes bytes;
    InputNotes notes;
    WriteResult failure;
  };
  // A chunked entry's checksum and how its file held up, updated by its
  // chunks' jobs in turn.
  struct ChunkedEntry {
    ChecksumStream checksum;
    PartsRead parts;
    uint64_t turn = 0;  // the chunk whose data goes in next
  };

  static size_t ChunkedUnits(const std::vector<Unit>& units) {
    return size_t(std::count_if(units.begin(), units.end(), [](const Unit& u) { return u.kind == UnitChunked; }));
  }

  void PlanJobs() {
    size_t chunked = 0;
    for (size_t i = 0; i < units_.size(); ++i) {
      firstJob_[i] = jobs_.size();
      if (OnPool(units_[i])) jobs_.push_back(Job{i, 0, 0});
      if (units_[i].kind != UnitChunked) continue;
      for (uint64_t chunk = 0; chunk < ChunkCount(units_[i].dataSize); ++chunk) jobs_.push_back(Job{i, chunk, chunked});
      ++chunked;
    }
  }

  bool TakeJob(size_t index, EncodedBytes* bytes, InputNotes* notes, WriteResult* failure) {
    if (onWriter_) RunUpTo(index);
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[index];
    finished_.wait(lock, [&slot] { return slot.done; });
    // The bytes taken before go now, and the slot keeps nothing.
    *bytes = std::exchange(slot.bytes, EncodedBytes{});
    *notes = std::move(slot.notes);
    *failure = std::move(slot.failure);
    --inFlight_;
    framesWaiting_ -= bytes->size();
    lock.unlock();
    StartMore();
    return failure->status == WriteOk;
  }

  // Under the lock: whether another job may start, one per worker at a time.
  bool MayStartNext() const {
    if (stopping_ || onWriter_ || started_ == jobs_.size() || running_ == workers_) return false;
    return inFlight_ == 0 || (inFlight_ < maxInFlight_ && framesWaiting_ <= kFramesWaiting);
  }

  // As many jobs as may start now go to the pool; with no worker to take
  // them, the writing thread runs them from then on.
  void StartMore() {
    size_t starts = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (; MayStartNext(); ++starts) {
        ++started_;
        ++inFlight_;
        ++running_;
      }
    }
    for (; starts > 0; --starts) {
      if (pool_.TrySubmit([this] { RunNext(); })) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      onWriter_ = true;
      started_ -= starts;
      inFlight_ -= starts;
      running_ -= starts;
      return;
    }
  }

  // A pool's job: the archive's next job, then those that may start after it.
  void RunNext() {
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      index = next_++;
    }
    Slot result;
    Run(jobs_[index], &result);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      Done(index, std::move(result));
    }
    StartMore();
  }

  // On the writing thread: the jobs up to `index`, in order.
  void RunUpTo(size_t index) {
    while (next_ <= index) {
      Slot result;
      Run(jobs_[next_], &result);
      std::lock_guard<std::mutex> lock(mutex_);
      ++started_;
      ++inFlight_;
      Done(next_++, std::move(result));
    }
  }

  // Under the lock.
  void Done(size_t index, Slot result) {
    framesWaiting_ += result.bytes.size();
    slots_[index] = std::move(result);
    slots_[index].done = true;
    finished_.notify_all();
  }

  // A spare encoder, or a new one; null when there is no memory for one.
  std::unique_ptr<EntryEncoder> TakeEncoder() {
    std::unique_ptr<EntryEncoder> encoder = encoders_.Take();
    if (encoder != nullptr) return encoder;
    try {
      return std::make_unique<EntryEncoder>(files_, WholeEntryLevel(options_), StreamedEntryLevel(options_), 1,
                                            options_.leaveOutUnstorable);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  void Run(const Job& job, Slot* result) {
    std::unique_ptr<EntryEncoder> encoder = TakeEncoder();
    try {
      if (units_[job.unit].kind == UnitChunked) {
        RunChunk(encoder.get(), job, result);
      } else if (encoder == nullptr) {
        result->failure = OutOfMemory();
      } else if (!Cancelled(options_)) {
        Encode(encoder.get(), units_[job.unit], result);
      } else {
        result->failure = Failure(WriteCancelled, "interrupted");
      }
    } catch (const std::bad_alloc&) {
      result->failure = OutOfMemory();
    }
    if (encoder == nullptr) return;
    result->notes = encoder->TakeNotes();
    encoders_.Give(std::move(encoder));
  }

  void Encode(EntryEncoder* encoder, const Unit& unit, Slot* result) {
    if (unit.kind == UnitBlock) {
      encoder->EncodeBlock(&entries_[unit.first], unit.count, &result->bytes, &result->failure);
    } else {
      encoder->EncodeWhole(entries_[unit.first], &result->bytes, &result->failure);
    }
  }

  // Chunks are read and compressed at once on several workers; only their
  // data's way into the entry's checksum goes in order.  Every job takes
  // its turn, read or not (without an encoder too), so that the later
  // chunks' jobs never wait on one that failed.
  void RunChunk(EntryEncoder* encoder, const Job& job, Slot* result) {
    const ArchiveEntry& entry = entries_[units_[job.unit].first];
    bool read = false;
    if (encoder == nullptr) {
      result->failure = OutOfMemory();
    } else if (Cancelled(options_)) {
      result->failure = Failure(WriteCancelled, "interrupted");
    } else {
      // Caught here, not in Run: a job that left without its turn would
      // leave the later chunks' jobs waiting for ever.
      try {
        read = encoder->ReadChunk(entry, job.chunk, &result->failure);
      } catch (const std::bad_alloc&) {
        result->failure = OutOfMemory();
      }
    }
    ChunkedEntry& chunked = chunked_[job.chunked];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      turnTaken_.wait(lock, [&] { return chunked.turn == job.chunk; });
    }
    // Only the job whose turn it is touches the checksum.
    if (read) {
      chunked.checksum.Update(encoder->chunkData().data(), encoder->chunkData().size());
      chunked.parts.Add(encoder->chunkCheck());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++chunked.turn;
    }
    turnTaken_.notify_all();
    if (read) encoder->EncodeChunk(&result->bytes);
  }

  const std::vector<ArchiveEntry>& entries_;
  const std::vector<Unit>& units_;
  const WriteOptions& options_;
  std::vector<Job> jobs_;         // in the archive's order
  std::vector<size_t> firstJob_;  // each unit's first job
  std::vector<ChunkedEntry> chunked_;
  std::vector<Slot> slots_;       // one per job
  const unsigned workers_;        // jobs running at once
  const unsigned maxInFlight_;
  InputFiles& files_;
  Spares<EntryEncoder> encoders_;  // the pool's and the writing thread's
  // Guards the slots, the chunked entries' turns and the counts below;
  // jobs_, firstJob_ and units_ are only read once planned.
  std::mutex mutex_;
  std::condition_variable finished_;   // the writer waits here
  std::condition_variable turnTaken_;  // chunks' jobs wait here for their turn
  size_t next_ = 0;        // the next job to run, into jobs_
  size_t started_ = 0;     // jobs given to the pool or run, next_ and those about to be
  unsigned inFlight_ = 0;  // started and not yet taken
  unsigned running_ = 0;   // given to the pool and not yet done
  uint64_t framesWaiting_ = 0;  // bytes done and not yet taken
  bool onWriter_ = false;  // the pool has no worker: the writing thread runs every job
  bool stopping_ = false;
  ThreadPool pool_;  // stopped by the destructor, before any member goes
};

class ArchiveWriter {
 public:
  ArchiveWriter(FileSystem& files, const std::string& archivePath, const std::vector<ArchiveEntry>& entries,
                const std::vector<Unit>& units, const WriteOptions& options, const std::string& archiveHeader)
      : files_(files),
        entries_(entries),
        units_(units),
        options_(options),
        threads_(options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency())),
        streamPlaces_(ThreadBudget::Process(), StreamWorkers(units, threads_)),
        streamEncoder_(files, StreamedEntryLevel(options), StreamedEntryLevel(options),
                       std::max(1u, streamPlaces_.Places()), options.leaveOutUnstorable),
        output_(files, archivePath, options.volumeSize, archiveHeader.size(), options.sync),
        archiveHeader_(archiveHeader) {
    progress_ = WriteProgress{0, entries.size(), 0, 0};
    for (const ArchiveEntry& entry : entries) progress_.bytesTotal += EntryDataSize(entry);
  }

  WriteResult Run() {
    if (!output_.Append(archiveHeader_.data(), archiveHeader_.size()))
      return Failure(WriteBadOutput, output_.error());
    WriteResult failure;
    if (!WriteUnits(&failure)) return failure;
    std::string end;
    AppendEndRecord(entries_.size() - result_.leftOut, &end);
    if (!output_.Append(end.data(), end.size()) || !FlagsHeld() || !output_.Prepare())
      return Failure(WriteBadOutput, output_.error());
    // The last moment to stop: from the first rename on, the volumes are
    // published whatever comes.
    if (!Advance(0, 0)) return Failure(WriteCancelled, "interrupted");
    if (!output_.Publish()) return Failure(WriteBadOutput, output_.error());
    return result_;
  }

 private:
  bool WriteUnits(WriteResult* failure) {
    // The pool has what zstd's workers leave of the writer's threads; the
    // process's budget may grant it fewer.
    EncodePool pool(files_, entries_, units_, options_,
                    PoolWorkers(units_, options_, threads_ - std::min(threads_, streamPlaces_.Places())));
    EncodedBytes bytes;
    const auto onBytes = [this](uint64_t size) { return Advance(0, size); };
    for (size_t i = 0; i < units_.size(); ++i) {
      if (Cancelled(options_)) {
        *failure = Failure(WriteCancelled, "interrupted");
        return false;
      }
      const Unit& unit = units_[i];
      const ArchiveEntry& first = entries_[unit.first];
      const uint64_t before = output_.size();
      if (unit.kind == UnitStreamed || unit.kind == UnitChunked) {
        EncodePool::Chunks chunks(pool, i);
        const bool written = unit.kind == UnitStreamed
                                 ? streamEncoder_.WriteStreamed(first, &output_, onBytes, failure)
                                 : streamEncoder_.WriteChunked(first, &output_, &chunks, onBytes, failure);
        if (!written) return false;
        Tell(streamEncoder_.TakeNotes());
        // Between units nothing written is patched again: the archive id
        // is taken while the workers run, not all at the end.
        if (!output_.Settle()) return OutputFailed(failure);
        Advance(1, 0);
      } else {
        InputNotes notes;
        if (!pool.Take(i, &bytes, &notes, failure)) return false;
        Tell(std::move(notes));
        if (!output_.Append(bytes.data(), bytes.size()) || !output_.Settle()) return OutputFailed(failure);
        Advance(unit.count, unit.dataSize);
      }
      if (output_.size() > before && (unit.kind == UnitBlock || unit.kind == UnitChunked)) blocksWritten_ = true;
    }
    return true;
  }

  // Warnings in the archive's order, from this thread.
  void Tell(InputNotes notes) {
    for (const std::string& warning : notes.warnings)
      if (options_.onWarning) options_.onWarning(warning);
    result_.leftOut += notes.leftOut;
    result_.changed += notes.changed;
  }

  // The archive header claims blocks only where one was written: the files
  // of every planned one may have been left out.
  bool FlagsHeld() {
    const uint32_t flags = ArchiveFlags(entries_, units_);
    if ((flags & kArchiveFlagBlocks) == 0 || blocksWritten_) return true;
    std::string header;
    AppendArchiveHeader(options_.comment, &header, flags & ~kArchiveFlagBlocks);
    return output_.Patch(0, header.data(), header.size());
  }

  bool OutputFailed(WriteResult* failure) {
    *failure = Failure(WriteBadOutput, output_.error());
    return false;
  }

  // Reports progress; false once the run is to stop.
  bool Advance(uint64_t entries, uint64_t bytes) {
    progress_.entriesDone += entries;
    progress_.bytesDone += bytes;
    if (options_.onProgress) options_.onProgress(progress_);
    return !Cancelled(options_);
  }

  FileSystem& files_;
  const std::vector<ArchiveEntry>& entries_;
  const std::vector<Unit>& units_;
  const WriteOptions& options_;
  const unsigned threads_;
  // The places of zstd's workers, held while streamEncoder_, whose context
  // runs them, lives: declared before it.
  const ThreadLease streamPlaces_;
  EntryEncoder streamEncoder_;
  // Destroyed before the encoder, whose threads may take a while to stop:
  // a failed or stopped run's files go at once.
  VolumeOutput output_;
  const std::string& archiveHeader_;
  WriteProgress progress_;
  WriteResult result_;  // the inputs left out and changed so far
  bool blocksWritten_ = false;  // a block or a chunked entry
};

}  // namespace

WriteResult CheckOptions(const WriteOptions& options) {
  if (options.level != kLevelByEntry && (options.level < 0 || options.level > kMaxLevel))
    return Failure(WriteBadInput, "the level must be 0 to " + std::to_string(kMaxLevel));
  if (options.solidSize != 0 && (options.solidSize < kMinSolidSize || options.solidSize > kMaxBlockDecodedSize))
    return Failure(WriteBadInput, "the solid size must be 0 or " + std::to_string(kMinSolidSize >> 10) + " KiB to " +
                                      std::to_string(kMaxBlockDecodedSize >> 20) + " MiB");
  if (options.volumeSize != 0 && options.volumeSize < kMinVolumeSize)
    return Failure(WriteBadInput, "the volume size must be at least " + std::to_string(kMinVolumeSize) + " bytes");
  const std::string comment = CommentProblem(options.comment);
  if (!comment.empty()) return Failure(WriteBadInput, "the archive comment " + comment);
  return WriteResult{};
}

std::string NameProblem(const std::string& name) {
  if (name.size() > kMaxNameLength)
    return "the name is " + std::to_string(name.size()) + " bytes long, at most " + std::to_string(kMaxNameLength) +
           " are allowed";
  if (const std::string forbidden = ForbiddenByte(name, IsValidNameText); !forbidden.empty())
    return "the name " + forbidden;
  if (!IsSafeEntryName(name.data(), name.size()))
    return "the name is not a relative path without '.', '..', empty components or backslashes";
  return "";
}

WriteResult CheckEntry(const ArchiveEntry& entry) {
  return EntryCheck(entry, EntryProblem(entry));
}

WriteResult CheckArchiveCommentLength(size_t length) {
  const std::string problem = CommentLengthProblem(length);
  return problem.empty() ? WriteResult{} : Failure(WriteBadInput, "the archive comment " + problem);
}

WriteResult CheckEntryCommentLength(const ArchiveEntry& entry, size_t length) {
  const std::string problem = CommentLengthProblem(length);
  return EntryCheck(entry, problem.empty() ? "" : "the entry comment " + problem);
}

WriteResult WriteArchive(FileSystem& files, const std::string& archivePath,
                         const std::vector<ArchiveEntry>& entries, const WriteOptions& options) {
  WriteResult input = CheckInput(entries, options);
  if (input.status != WriteOk) return input;
  try {
    const std::vector<Unit> units = PlanUnits(entries, options);
    std::string archiveHeader;
    AppendArchiveHeader(options.comment, &archiveHeader, ArchiveFlags(entries, units));
    ArchiveWriter writer(files, archivePath, entries, units, options, archiveHeader);
    return writer.Run();
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}

WriteResult WriteArchive(const std::string& archivePath, const std::vector<ArchiveEntry>& entries,
                         const WriteOptions& options) {
  const std::unique_ptr<FileSystem> files = MakePlatformFileSystem();
  return WriteArchive(*files, archivePath, entries, options);
}

}  // namespace vesk
