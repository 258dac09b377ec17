// writer.cc - the archive as a bounded pipeline: worker threads read and
// compress small entries, blocks and the chunks of large entries ahead, as
// many workers as a memory budget affords; the calling thread writes every
// record in order, and reads itself only the entries streamed as one frame.
#include "writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "entry_encoder.h"
#include "escaped.h"
#include "metadata.h"
#include "packed_entries.h"
#include "reader_reach.h"
#include "thread_pool.h"
#include "volume_output.h"

namespace vesk {
namespace {

// The memory the pool's workers may hold between them (their input, their
// frames, their zstd contexts): it sets how many there are, so that larger
// blocks or higher levels take fewer of them, whatever the thread count.
// With what else a run holds (the frames waiting, the contents seen, the
// walk), 8 workers at the default settings keep mkvesk within 128 MiB on a
// tree of text and already-compressed files, where frames are as large as
// their data; 9 did not.
constexpr uint64_t kWorkersMemory = uint64_t(90) << 20;
// Bounds what encoded jobs waiting to be written may hold: the bytes bound
// memory, the count lets workers run well ahead of one slow job.
constexpr unsigned kJobsInFlightPerThread = 64;
constexpr uint64_t kFramesWaiting = uint64_t(8) << 20;
// Data stored once (FORMAT.md 5.4): a reference costs about what a file
// this small costs compressed, and the table of contents seen, some 200
// bytes each with the path to read it again, stays within 13 MiB whatever
// the file count.
constexpr uint64_t kSharedDataMinimum = 1024;
constexpr size_t kMostContentsSeen = size_t(1) << 16;
// Files of several names whose later names are still to come, each with
// its first name and where its data went (some 250 bytes): later ones
// are stored as any file.
constexpr size_t kMostHardLinkGroups = size_t(1) << 16;
// Bounds the entries planned and not yet written, the open block's
// included, so that memory does not grow with their count; the blocks of
// the smallest files hold up to kMaxBlockMembers of them each.
constexpr uint64_t kEntriesHeldAhead = uint64_t(32) << 20;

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
  if (entry.sparse && (entry.kind != KindFile || entry.path.empty())) return "only a file read from its path may have holes";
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
// block, several entries in one.  Planned from sizes alone, as the entries
// come, so that the archive does not depend on the thread count.
enum UnitKind {
  UnitWhole,     // one entry, encoded whole on the pool
  UnitStreamed,  // one large entry, one frame, streamed by the writing thread (1.0 layout)
  UnitChunked,   // one large entry in chunks, each read and compressed on the pool
  UnitBlock,     // several entries as one block, encoded on the pool
  UnitHardLink,  // a hard link's later name, a reference to its first written by the writing thread
  UnitSparse,    // one file that may have holes, streamed by the writing thread
};

struct Unit {
  UnitKind kind;
  size_t count;
  uint64_t dataSize;
  uint64_t headersSize;  // a block's members' headers
};

bool WritesBlocks(const WriteOptions& options) { return options.solidSize != 0 && options.level != 0; }

bool IsBlockMember(const ArchiveEntry& entry, const WriteOptions& options) {
  return entry.kind != KindFile || (!entry.sparse && EntryDataSize(entry) <= options.solidSize / 4);
}

size_t MemberHeaderSize(const ArchiveEntry& entry) {
  return kEntryHeaderFixedSize + entry.name.size() + entry.comment.size() + entry.metadata.size() + kChecksumSize;
}

// The unit of an entry that is no block member.
Unit UnitOf(const ArchiveEntry& entry, const WriteOptions& options) {
  const uint64_t size = EntryDataSize(entry);
  if (entry.sparse) return Unit{UnitSparse, 1, size, 0};
  if (WritesBlocks(options)) return Unit{size > kChunkSize ? UnitChunked : UnitWhole, 1, size, 0};
  return Unit{IsStreamedEntry(entry) ? UnitStreamed : UnitWhole, 1, size, 0};
}

// Whether the open block `block`, whose members' headers take `headersSize`
// bytes, takes `entry` too: past the solid size, the member count or the
// headers' size it is closed.
bool BlockTakes(const Unit& block, uint64_t headersSize, const ArchiveEntry& entry, const WriteOptions& options) {
  return block.dataSize + EntryDataSize(entry) <= options.solidSize && block.count < kMaxBlockMembers &&
         headersSize + MemberHeaderSize(entry) <= kMaxBlockDecodedSize;
}

// What an entry held whole until it is written costs, its strings' bytes
// included.
uint64_t HeldSize(const ArchiveEntry& entry) {
  return sizeof entry + entry.name.capacity() + entry.comment.capacity() + entry.path.capacity() +
         entry.data.capacity() + entry.metadata.capacity();
}

// What one worker holds at most: the most it reads whole (a block's data and
// headers, an entry, a chunk, as the options allow: a block's headers
// taken as a quarter of its data, as they come to with the smallest files),
// a frame of it (a quarter of it, as a typical frame; only the pages a
// frame is written to count), a member read again to compare it with the
// data stored before (a quarter of a block), and its zstd context, whose
// workspace is that of the larger of the levels it compresses at.
uint64_t WorkerMemory(const WriteOptions& options) {
  const uint64_t wholeInput = WritesBlocks(options) ? std::max<uint64_t>(options.solidSize + options.solidSize / 4, kChunkSize)
                                                    : kStreamedEntryMinimum;
  const uint64_t chunkInput = WritesBlocks(options) ? kChunkSize : 0;
  const uint64_t input = std::max(wholeInput, chunkInput);
  const uint64_t compared = WritesBlocks(options) ? options.solidSize / 4 : 0;
  uint64_t context = ContextMemory(WholeEntryLevel(options), wholeInput);
  if (chunkInput > 0) context = std::max(context, ContextMemory(StreamedEntryLevel(options), chunkInput));
  return input + input / 4 + compared + context;
}

// Of `threads`, as many as the memory affords, at least one.
unsigned PoolWorkers(const WriteOptions& options, unsigned threads) {
  const uint64_t affordable = kWorkersMemory / std::max<uint64_t>(1, WorkerMemory(options));
  return unsigned(std::min<uint64_t>(threads, std::max<uint64_t>(1, affordable)));
}

// Encodes whole entries, blocks and the chunks of large entries on a
// pool's workers, in the order of the archive, at most a bounded number and
// size ahead of the writer.  Each job the pool runs starts the next of the
// archive's jobs, so that they start in order whichever worker runs them.
// A pool with no worker leaves the writing thread to run each job itself as
// it comes to take it, with the same bytes.  Jobs are numbered in the
// archive's order; each holds its entries until it is encoded.
class EncodePool {
  struct ChunkedEntry;

 public:
  EncodePool(InputFiles& files, const WriteOptions& options, unsigned workers)
      : options_(options), workers_(std::max(1u, workers)), maxInFlight_(workers_ * kJobsInFlightPerThread),
        files_(files), pool_(workers, SIZE_MAX, ThreadBudget::Process(), options.startThread) {}

  // No job starts from then on; those started end, and the pool joins
  // their workers.
  ~EncodePool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    pool_.Stop(ThreadPool::kCancel);
  }

  // The job of `unit`, one on the pool (whole or a block of `entries`),
  // after those planned before; its number.
  size_t Plan(const Unit& unit, PackedEntries entries) {
    size_t first = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = jobBase_ + jobs_.size();
      const size_t block = unit.kind == UnitBlock ? blocksPlanned_++ : 0;
      jobs_.push_back(std::make_unique<Job>(Job{unit.kind, std::move(entries), unit.dataSize, nullptr, 0, block, {}}));
    }
    StartMore();
    return first;
  }

  // The jobs of a chunked unit of `entry`, one per chunk; the number of
  // the first.
  size_t PlanChunks(const Unit& unit, const ArchiveEntry& entry) {
    size_t first = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = jobBase_ + jobs_.size();
      auto chunked = std::make_shared<ChunkedEntry>();
      chunked->entry = entry;
      for (uint64_t chunk = 0; chunk < ChunkCount(unit.dataSize); ++chunk)
        jobs_.push_back(std::make_unique<Job>(Job{unit.kind, {}, 0, chunked, chunk, 0, {}}));
    }
    StartMore();
    return first;
  }

  // A block's member added with dataNamedLater, where its data is stored:
  // its own or the earlier member it shares.
  struct NamedMember {
    size_t position;  // among the block's members given
    uint32_t member;  // among those stored
    uint64_t size;
    uint64_t checksum;
    std::optional<SharedTarget> target;
  };

  // Waits for the encoded bytes of the unit whose job is `job`, one on the
  // pool, and what the reading of its files met.
  bool Take(size_t job, EncodedBytes* bytes, PendingHeaders* pending, InputNotes* notes, WriteResult* failure,
            std::vector<NamedMember>* named) {
    return TakeJob(job, bytes, notes, failure, pending, named);
  }

  // The record of a block taken with references pending, whose targets'
  // blocks are now written: `offsetOf` gives their offsets.
  bool FinishBlock(PendingHeaders& pending, const std::function<uint64_t(size_t block)>& offsetOf,
                   const EncodedBytes& dataFrame, EncodedBytes* out, WriteResult* failure) {
    if (finisher_ == nullptr) finisher_ = NewEncoder();
    if (finisher_ == nullptr) {
      *failure = OutOfMemory();
      return false;
    }
    finisher_->FinishBlock(pending, offsetOf, dataFrame, out);
    return true;
  }

  // The chunks of a chunked unit of `size` bytes whose first job is `first`.
  class Chunks : public ChunkSource {
   public:
    Chunks(EncodePool& pool, size_t first, uint64_t size) : pool_(pool), first_(first), size_(size) {
      std::lock_guard<std::mutex> lock(pool_.mutex_);
      chunked_ = pool_.JobAt(first)->chunked;
    }
    bool TakeChunk(uint64_t index, EncodedBytes* framed, WriteResult* failure) override {
      InputNotes none;
      return pool_.TakeJob(first_ + index, framed, &none, failure);
    }
    // Their places in flight are freed, for the jobs after them.
    void Abandon(uint64_t from) override {
      EncodedBytes dropped;
      WriteResult ignored;
      for (uint64_t index = from; index < ChunkCount(size_); ++index) TakeChunk(index, &dropped, &ignored);
    }
    // The last chunk's job took its turn before it was done, and was taken.
    uint64_t DataChecksum(Reading* reading) override {
      std::lock_guard<std::mutex> lock(pool_.mutex_);
      *reading = chunked_->parts.reading();
      return chunked_->checksum.Digest();
    }

   private:
    EncodePool& pool_;
    size_t first_;
    uint64_t size_;
    std::shared_ptr<ChunkedEntry> chunked_;
  };

 private:
  struct Slot {
    PendingHeaders pending;
    bool done = false;
    bool taken = false;
    EncodedBytes bytes;
    InputNotes notes;
    WriteResult failure;
    std::vector<NamedMember> named;
  };
  // A chunked entry's checksum and how its file held up, updated by its
  // chunks' jobs in turn.
  struct ChunkedEntry {
    ArchiveEntry entry;
    ChecksumStream checksum;
    PartsRead parts;
    uint64_t turn = 0;  // the chunk whose data goes in next
  };
  struct Job {
    UnitKind kind;
    PackedEntries entries;                   // a whole entry or a block's members, until encoded
    uint64_t dataSize;                       // theirs
    std::shared_ptr<ChunkedEntry> chunked;   // of a chunk's job
    uint64_t chunk;
    size_t block;  // a block's number among the blocks
    Slot slot;
  };
  // A content stored as a block member, by its data checksum, and the file
  // to read it again from: SourceOf its entry, packed among seenSources_.
  struct ContentSeen {
    uint64_t size;
    SharedTarget target;
    FileStatus opened;  // at its read
    size_t source;
  };
  // A member's earlier content, to compare outside the turn.
  struct Candidate {
    size_t member;  // among those read
    SharedTarget target;
    FileStatus opened;
    ArchiveEntry source;
  };

  // Under the lock: job number `number`, planned and not yet gone.
  Job* JobAt(size_t number) { return jobs_[number - jobBase_].get(); }

  bool TakeJob(size_t index, EncodedBytes* bytes, InputNotes* notes, WriteResult* failure,
               PendingHeaders* pending = nullptr, std::vector<NamedMember>* named = nullptr) {
    if (onWriter_) RunUpTo(index);
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = JobAt(index)->slot;
    finished_.wait(lock, [&slot] { return slot.done; });
    // The bytes taken before go now, and the slot keeps nothing.
    *bytes = std::exchange(slot.bytes, EncodedBytes{});
    if (pending != nullptr) *pending = std::exchange(slot.pending, PendingHeaders{});
    if (named != nullptr) *named = std::move(slot.named);
    *notes = std::move(slot.notes);
    *failure = std::move(slot.failure);
    slot.taken = true;
    --inFlight_;
    framesWaiting_ -= bytes->size();
    // Jobs are taken in order but for the chunks a failed entry abandons.
    while (!jobs_.empty() && jobs_.front()->slot.taken) {
      jobs_.pop_front();
      ++jobBase_;
    }
    lock.unlock();
    StartMore();
    return failure->status == WriteOk;
  }

  // Under the lock: whether another job may start, one per worker at a time.
  bool MayStartNext() const {
    if (stopping_ || onWriter_ || started_ == jobBase_ + jobs_.size() || running_ == workers_) return false;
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
    Job* job = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      job = JobAt(next_++);
    }
    Slot result;
    Run(*job, &result);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      Done(job, std::move(result));
    }
    StartMore();
  }

  // On the writing thread: the jobs up to `index`, in order.
  void RunUpTo(size_t index) {
    while (next_ <= index) {
      Job* job = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job = JobAt(next_);
      }
      Slot result;
      Run(*job, &result);
      std::lock_guard<std::mutex> lock(mutex_);
      ++started_;
      ++inFlight_;
      ++next_;
      Done(job, std::move(result));
    }
  }

  // Under the lock.  The job's entries are let go: only its bytes are left
  // to take.
  void Done(Job* job, Slot result) {
    framesWaiting_ += result.bytes.size();
    job->slot = std::move(result);
    job->slot.done = true;
    job->entries = PackedEntries{};
    finished_.notify_all();
  }

  // A spare encoder, or a new one; null when there is no memory for one.
  std::unique_ptr<EntryEncoder> TakeEncoder() {
    std::unique_ptr<EntryEncoder> encoder = encoders_.Take();
    return encoder != nullptr ? std::move(encoder) : NewEncoder();
  }

  std::unique_ptr<EntryEncoder> NewEncoder() {
    try {
      return std::make_unique<EntryEncoder>(files_, WholeEntryLevel(options_), StreamedEntryLevel(options_), 1,
                                            options_.leaveOutUnstorable);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  // Reads only what the writing thread does not change while the job runs:
  // its entries, and a chunk's turn under the lock.
  void Run(Job& job, Slot* result) {
    std::unique_ptr<EntryEncoder> encoder = TakeEncoder();
    bool turnTaken = job.kind != UnitBlock;
    try {
      if (job.kind == UnitChunked) {
        RunChunk(encoder.get(), job, result);
      } else if (encoder == nullptr) {
        result->failure = OutOfMemory();
      } else if (!Cancelled(options_)) {
        Encode(encoder.get(), job, result, &turnTaken);
      } else {
        result->failure = Failure(WriteCancelled, "interrupted");
      }
    } catch (const std::bad_alloc&) {
      result->failure = OutOfMemory();
    }
    // Every block takes its turn, so that the later ones never wait on one
    // that failed, and is passed as a reader passes it.
    if (!turnTaken) ShareTurn(job.block, [&] { readerReach_.Pass(job.block, ReachOf(job)); });
    if (encoder == nullptr) return;
    result->notes = encoder->TakeNotes();
    encoders_.Give(std::move(encoder));
  }

  void Encode(EntryEncoder* encoder, const Job& job, Slot* result, bool* turnTaken) {
    if (job.kind == UnitBlock) {
      const ShareChoice share = [&](const std::vector<ReadMember>& read, const std::string& data,
                                    std::vector<std::optional<SharedTarget>>* targets) {
        *turnTaken = true;
        ChooseShared(encoder, job, read, data, targets);
        for (size_t r = 0; r < read.size(); ++r)
          if (read[r].dataNamedLater)
            result->named.push_back(
                NamedMember{read[r].position, read[r].member, read[r].size, read[r].checksum, (*targets)[r]});
      };
      encoder->EncodeBlock(job.entries, job.dataSize, share, &result->bytes, &result->pending, &result->failure);
    } else {
      ArchiveEntry entry;
      job.entries.Get(0, &entry);
      encoder->EncodeWhole(entry, &result->bytes, &result->failure);
    }
  }

  // Blocks take turns in the archive's order (whatever worker reads them)
  // to look up and add the contents they read, so that which member shares
  // which data does not depend on the thread count.
  template <typename Step>
  void ShareTurn(size_t block, Step step) {
    std::unique_lock<std::mutex> lock(mutex_);
    turnTaken_.wait(lock, [&] { return shareTurn_ == block; });
    step();
    ++shareTurn_;
    lock.unlock();
    turnTaken_.notify_all();
  }

  static bool MayShare(const ReadMember& member) {
    return member.size >= kSharedDataMinimum || member.linked || member.dataNamedLater;
  }

  // What a reader counts of the block at most: its data and members
  // before any shares.
  static uint64_t ReachOf(const Job& job) { return SharedReachOf(job.dataSize, job.entries.size()); }

  // A member whose data an earlier block holds shares it once the earlier
  // file still holds the same bytes, while a reader keeps that data (a
  // link's later name shares it in any case, and at the highest level,
  // where size goes first, any member does); the others are seen, while
  // the table has room, as the newest store of their content.  Outside the
  // turn each candidate is compared byte for byte.
  void ChooseShared(EntryEncoder* encoder, const Job& job, const std::vector<ReadMember>& read,
                    const std::string& data, std::vector<std::optional<SharedTarget>>* targets) {
    const size_t block = job.block;
    std::vector<Candidate> candidates;
    ArchiveEntry entry;
    ShareTurn(block, [&] {
      for (size_t r = 0; r < read.size(); ++r) {
        const ReadMember& member = read[r];
        if (!member.steady || !MayShare(member)) continue;
        const ContentSeen* seen = FindSeen(member);
        if (seen != nullptr && seen->target.block == block) continue;
        const bool always = member.linked || options_.level == kMaxLevel;
        if (seen != nullptr && (readerReach_.Name(seen->target.block, seen->target.member, member.size) || always)) {
          candidates.push_back(Candidate{r, seen->target, seen->opened, {}});
          seenSources_.Get(seen->source, &candidates.back().source);
        } else if (seen_.size() < kMostContentsSeen) {
          job.entries.Get(member.position, &entry);
          seen_.emplace(member.checksum, ContentSeen{member.size, SharedTarget{block, member.member}, member.opened,
                                                     seenSources_.size()});
          seenSources_.Add(SourceOf(entry));
        }
      }
      readerReach_.Pass(block, ReachOf(job));
    });
    for (const Candidate& candidate : candidates) {
      const ReadMember& member = read[candidate.member];
      if (encoder->StillHolds(candidate.source, candidate.opened, data.data() + member.dataStart, size_t(member.size)))
        (*targets)[candidate.member] = candidate.target;
    }
  }

  // Under the lock: the latest store of the member's content.
  const ContentSeen* FindSeen(const ReadMember& member) const {
    const ContentSeen* latest = nullptr;
    const auto range = seen_.equal_range(member.checksum);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.size == member.size && (latest == nullptr || it->second.target.block > latest->target.block))
        latest = &it->second;
    return latest;
  }

  // Chunks are read and compressed at once on several workers; only their
  // data's way into the entry's checksum goes in order.  Every job takes
  // its turn, read or not (without an encoder too), so that the later
  // chunks' jobs never wait on one that failed.
  void RunChunk(EntryEncoder* encoder, const Job& job, Slot* result) {
    ChunkedEntry& chunked = *job.chunked;
    bool read = false;
    if (encoder == nullptr) {
      result->failure = OutOfMemory();
    } else if (Cancelled(options_)) {
      result->failure = Failure(WriteCancelled, "interrupted");
    } else {
      // Caught here, not in Run: a job that left without its turn would
      // leave the later chunks' jobs waiting for ever.
      try {
        read = encoder->ReadChunk(chunked.entry, job.chunk, &result->failure);
      } catch (const std::bad_alloc&) {
        result->failure = OutOfMemory();
      }
    }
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

  const WriteOptions& options_;
  const unsigned workers_;        // jobs running at once
  const unsigned maxInFlight_;
  InputFiles& files_;
  Spares<EntryEncoder> encoders_;  // the pool's, and the writing thread's without workers
  // The writing thread's for FinishBlock: one taken from the spares while
  // every worker held one made one encoder more than run at once, which
  // then kept a block's buffers and context among the spares.
  std::unique_ptr<EntryEncoder> finisher_;
  // Guards the jobs' queue and slots, the chunked entries' turns and the
  // counts below; a job's kind, entries and chunk are only read once planned.
  std::mutex mutex_;
  std::condition_variable finished_;   // the writer waits here
  std::condition_variable turnTaken_;  // chunks' and blocks' jobs wait here for their turn
  size_t blocksPlanned_ = 0;
  size_t shareTurn_ = 0;  // the block whose turn it is
  std::unordered_multimap<uint64_t, ContentSeen> seen_;
  PackedEntries seenSources_;
  ReaderReach readerReach_;  // as the blocks take their turns
  std::deque<std::unique_ptr<Job>> jobs_;  // planned and not yet taken, in order
  size_t jobBase_ = 0;     // the number of jobs_.front()
  size_t next_ = 0;        // the number of the next job to run
  size_t started_ = 0;     // jobs given to the pool or run, next_ and those about to be
  unsigned inFlight_ = 0;  // started and not yet taken
  unsigned running_ = 0;   // given to the pool and not yet done
  uint64_t framesWaiting_ = 0;  // bytes done and not yet taken
  bool onWriter_ = false;  // the pool has no worker: the writing thread runs every job
  bool stopping_ = false;
  ThreadPool pool_;  // stopped by the destructor, before any member goes
};

// A unit planned and not yet written: its first job, and the entry that
// the writing thread itself writes (streamed or chunked).
struct PlannedUnit {
  Unit unit;
  size_t firstJob;
  size_t block;  // a block's number among the blocks
  ArchiveEntry entry;
  uint64_t held;  // HeldSize of its entries
  size_t firstEntry;  // the number of its first entry among those added
  bool namedLater;    // an entry of its own added with dataNamedLater
  std::string firstName;  // of a hard link's later name
  bool lastName;          // the last later name of its file
};

// The first name of a file of several names, while later ones may come.
struct HardLinkGroup {
  size_t firstEntry;
  std::string firstName;
  uint32_t namesLeft;
};

}  // namespace

// The writer's side of the pipeline: plans the units as entries come,
// writes each in order, and holds no more of them ahead than
// kEntriesHeldAhead bytes of entries and the pool's jobs in flight allow.
class ArchiveStream::Writer {
 public:
  Writer(FileSystem& files, const std::string& archivePath, const WriteOptions& options)
      : files_(files),
        options_(options),
        threads_(options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency())),
        unitsAhead_(threads_ * kJobsInFlightPerThread),
        pool_(files, options_, PoolWorkers(options_, threads_)),
        output_(files, archivePath, options.volumeSize, ArchiveHeaderSize(options), options.sync) {}

  WriteResult Start() {
    if (!output_.Begin()) return Fail(Failure(WriteBadOutput, output_.error()));
    return WriteResult{};
  }

  WriteResult Add(ArchiveEntry entry) {
    if (failed_.status != WriteOk) return failed_;
    if (const WriteResult checked = CheckEntry(entry); checked.status != WriteOk) return Fail(checked);
    if (entry.sameDataAs != ArchiveEntry::kNoEntry && (entry.sameDataAs >= progress_.entriesTotal || entry.kind != KindFile))
      return Fail(Failure(WriteBadInput, "cannot store " + Quoted(entry.name) + ": its data can be that of an earlier file only"));
    if (Cancelled(options_)) return Fail(Failure(WriteCancelled, "interrupted"));
    if (std::optional<HardLinkGroup> group = LaterNameOf(&entry)) {
      CloseBlock();
      metadataSeen_ = true;
      const uint64_t held = HeldSize(entry) + group->firstName.capacity();
      heldAhead_ += held;
      planned_.push_back(PlannedUnit{Unit{UnitHardLink, 1, 0, 0}, 0, 0, std::move(entry), held,
                                     size_t(progress_.entriesTotal++), false, std::move(group->firstName),
                                     group->namesLeft == 0});
      return WriteHeld();
    }
    ++progress_.entriesTotal;
    progress_.bytesTotal += EntryDataSize(entry);
    if (entry.kind == KindLink) linksSeen_ = true;
    if (NeedsMetadataFlag(entry)) metadataSeen_ = true;
    if (WritesBlocks(options_) && IsBlockMember(entry, options_)) {
      if (!block_.entries.empty() && !BlockTakes(block_.unit, block_.unit.headersSize, entry, options_)) CloseBlock();
      const uint64_t held = PackedEntries::PackedSize(entry);
      heldAhead_ += held;
      if (block_.entries.empty()) block_.firstEntry = progress_.entriesTotal - 1;
      ++block_.unit.count;
      block_.unit.dataSize += EntryDataSize(entry);
      block_.unit.headersSize += MemberHeaderSize(entry);
      block_.held += held;
      block_.entries.Add(entry);
    } else {
      CloseBlock();
      PlanAlone(std::move(entry));
    }
    return WriteHeld();
  }

  WriteResult Finish() {
    if (failed_.status != WriteOk) return failed_;
    CloseBlock();
    WriteResult failure;
    while (!planned_.empty()) {
      if (!WriteOldest(&failure)) return Fail(failure);
    }
    std::string end;
    AppendEndRecord(progress_.entriesTotal - result_.leftOut, &end);
    if (!HeaderWritten() || !output_.Append(end.data(), end.size()) || !FlagsHeld() || !output_.Prepare())
      return Fail(Failure(WriteBadOutput, output_.error()));
    // The last moment to stop: from the first rename on, the volumes are
    // published whatever comes.
    if (!Advance(0, 0)) return Fail(Failure(WriteCancelled, "interrupted"));
    if (!output_.Publish()) return Fail(Failure(WriteBadOutput, output_.error()));
    return result_;
  }

  const WriteProgress& progress() const { return progress_; }
  bool StagingIdentity(FileIdentity* identity) { return output_.StagingIdentity(identity); }

 private:
  // Writes the oldest units while more than the bounds are held.
  WriteResult WriteHeld() {
    WriteResult failure;
    while (!planned_.empty() && (heldAhead_ > kEntriesHeldAhead || planned_.size() > unitsAhead_)) {
      if (!WriteOldest(&failure)) return Fail(failure);
    }
    return WriteResult{};
  }

  // Of a file of several names: the first of them is added with
  // dataNamedLater; a later one's group is returned, once for each name
  // the file had, the group going with the last.
  std::optional<HardLinkGroup> LaterNameOf(ArchiveEntry* entry) {
    if (entry->kind != KindFile || entry->linkCount < 2 || entry->path.empty() || entry->identity == FileIdentity{})
      return std::nullopt;
    const auto found = hardLinks_.find(entry->identity);
    if (found == hardLinks_.end()) {
      if (hardLinks_.size() == kMostHardLinkGroups) return std::nullopt;
      entry->dataNamedLater = true;
      MarkNamedLater(entry);
      hardLinks_.emplace(entry->identity,
                         HardLinkGroup{size_t(progress_.entriesTotal), entry->name, entry->linkCount - 1});
      return std::nullopt;
    }
    entry->sameDataAs = found->second.firstEntry;
    HardLinkGroup group = found->second;
    if (--group.namesLeft == 0)
      hardLinks_.erase(found);
    else
      found->second.namesLeft = group.namesLeft;
    return group;
  }

  // So that a reader knows which files it makes to keep for later names;
  // an area with no room left goes without (they are then copies).
  static void MarkNamedLater(ArchiveEntry* entry) {
    EntryMetadata metadata;
    DecodeMetadata(reinterpret_cast<const uint8_t*>(entry->metadata.data()), entry->metadata.size(), &metadata);
    metadata.namedLater = true;
    std::string area;
    if (EncodeMetadata(metadata, &area)) entry->metadata = std::move(area);
  }

  // A later name as a reference to its first's data, when that was
  // stored; else as a file of its own, in one frame.
  bool WriteHardLink(const PlannedUnit& planned, WriteResult* failure) {
    const auto first = storedFirsts_.find(planned.entry.sameDataAs);
    std::string header;
    const bool referred =
        first != storedFirsts_.end() && AppendHardLinkHeader(planned.entry, planned.firstName, first->second, &header);
    if (planned.lastName && first != storedFirsts_.end()) storedFirsts_.erase(first);
    if (referred) {
      if (!output_.Append(header.data(), header.size()) || !output_.Settle()) return OutputFailed(failure);
      sharedWritten_ = true;
      Advance(1, 0);
      return true;
    }
    EntryEncoder& encoder = StreamEncoder(planned.unit);
    const auto onBytes = [this](uint64_t size) { return Advance(0, size); };
    bool sparse = false;
    if (!(planned.entry.sparse ? encoder.WriteSparse(planned.entry, &output_, onBytes, &sparse, failure)
                               : encoder.WriteStreamed(planned.entry, &output_, onBytes, failure)))
      return false;
    metadataSeen_ = metadataSeen_ || sparse;
    Tell(encoder.TakeNotes());
    if (!output_.Settle()) return OutputFailed(failure);
    Advance(1, 0);
    return true;
  }

  // Where the entries added with dataNamedLater that `planned` wrote
  // (from `before` on) have their data, for their later names.
  void NoteStoredFirsts(const PlannedUnit& planned, uint64_t before, const EncodedBytes& bytes,
                        const std::vector<EncodePool::NamedMember>& named) {
    for (const EncodePool::NamedMember& member : named) {
      const StoredData stored =
          member.target ? StoredData{blockOffsets_[member.target->block], member.target->member, member.size, member.checksum}
                        : StoredData{before, member.member, member.size, member.checksum};
      storedFirsts_[planned.firstEntry + member.position] = stored;
    }
    if (!planned.namedLater || output_.size() == before) return;
    EntryFixed fixed{};
    bool sparse = false;
    if (planned.unit.kind == UnitWhole) {
      const auto* header = reinterpret_cast<const uint8_t*>(bytes.data());
      DecodeEntryFixed(header, kArchiveFlagMetadata, &fixed);
      sparse = HasSparseMap(EntryMetadataArea(header, fixed), fixed.metadataLength);
    } else {
      fixed = streamEncoder_->written();
      sparse = HasSparseMap(reinterpret_cast<const uint8_t*>(planned.entry.metadata.data()), planned.entry.metadata.size());
    }
    // A reference gives a target's stored bytes, which of a sparse file are its extents alone.
    if (!sparse) storedFirsts_[planned.firstEntry] = StoredData{before, 0, fixed.size, fixed.dataChecksum};
  }

  // The block being filled, not yet planned.
  struct OpenBlock {
    Unit unit{UnitBlock, 0, 0, 0};
    PackedEntries entries;
    uint64_t held = 0;
    size_t firstEntry = 0;
  };

  static uint64_t ArchiveHeaderSize(const WriteOptions& options) {
    std::string header;
    AppendArchiveHeader(options.comment, &header, 0);
    return header.size();
  }

  WriteResult Fail(WriteResult failure) {
    failed_ = failure;
    return failure;
  }

  void CloseBlock() {
    if (block_.entries.empty()) return;
    const size_t first = pool_.Plan(block_.unit, std::move(block_.entries));
    planned_.push_back(PlannedUnit{block_.unit, first, blocksPlanned_++, {}, block_.held, block_.firstEntry, false, {}, false});
    block_ = OpenBlock{};
  }

  // An entry that is a unit of its own: one written by the writing thread
  // is held whole, one for the pool packed.
  void PlanAlone(ArchiveEntry entry) {
    const Unit unit = UnitOf(entry, options_);
    const size_t number = progress_.entriesTotal - 1;
    const bool namedLater = entry.dataNamedLater;
    if (unit.kind == UnitWhole) {
      const uint64_t held = PackedEntries::PackedSize(entry);
      heldAhead_ += held;
      PackedEntries packed;
      packed.Add(entry);
      planned_.push_back(PlannedUnit{unit, pool_.Plan(unit, std::move(packed)), 0, {}, held, number, namedLater, {}, false});
      return;
    }
    const uint64_t held = HeldSize(entry);
    heldAhead_ += held;
    const size_t first = unit.kind == UnitChunked ? pool_.PlanChunks(unit, entry) : 0;
    planned_.push_back(PlannedUnit{unit, first, 0, std::move(entry), held, number, namedLater, {}, false});
  }

  // The encoder of the entries the writing thread writes itself; zstd's
  // workers for those streamed as one frame take what the process's budget
  // has free of the writer's threads when the first comes, one left to the
  // pool, at least one (a streamed frame's bytes are those zstd's workers
  // make, whatever their count).
  EntryEncoder& StreamEncoder(const Unit& unit) {
    if (streamEncoder_ == nullptr) {
      const unsigned wanted = unit.kind == UnitStreamed ? std::max(1u, threads_ - 1) : 0;
      streamPlaces_ = std::make_unique<ThreadLease>(ThreadBudget::Process(), wanted);
      streamEncoder_ = std::make_unique<EntryEncoder>(files_, StreamedEntryLevel(options_), StreamedEntryLevel(options_),
                                                      std::max(1u, streamPlaces_->Places()),
                                                      options_.leaveOutUnstorable);
    }
    return *streamEncoder_;
  }

  // The archive header, before the first unit: with the flags of the
  // entries taken so far, which are all of them but in a large archive.
  bool HeaderWritten() {
    if (headerWritten_) return true;
    flagsWritten_ = (WritesBlocks(options_) ? kArchiveFlagBlocks : 0) | (linksSeen_ ? kArchiveFlagLinks : 0) |
                    (metadataSeen_ ? kArchiveFlagMetadata : 0);
    std::string header;
    AppendArchiveHeader(options_.comment, &header, flagsWritten_);
    headerWritten_ = output_.Append(header.data(), header.size());
    return headerWritten_;
  }

  bool WriteOldest(WriteResult* failure) {
    if (!HeaderWritten()) return OutputFailed(failure);
    const PlannedUnit planned = std::move(planned_.front());
    planned_.pop_front();
    heldAhead_ -= planned.held;
    const Unit& unit = planned.unit;
    const uint64_t before = output_.size();
    const auto onBytes = [this](uint64_t size) { return Advance(0, size); };
    if (Cancelled(options_)) {
      *failure = Failure(WriteCancelled, "interrupted");
      return false;
    }
    if (unit.kind == UnitHardLink) {
      if (!WriteHardLink(planned, failure)) return false;
    } else if (unit.kind == UnitStreamed || unit.kind == UnitChunked || unit.kind == UnitSparse) {
      EntryEncoder& encoder = StreamEncoder(unit);
      bool written = false;
      bool sparse = false;
      if (unit.kind == UnitStreamed) {
        written = encoder.WriteStreamed(planned.entry, &output_, onBytes, failure);
      } else if (unit.kind == UnitSparse) {
        written = encoder.WriteSparse(planned.entry, &output_, onBytes, &sparse, failure);
        metadataSeen_ = metadataSeen_ || sparse;
      } else {
        EncodePool::Chunks chunks(pool_, planned.firstJob, unit.dataSize);
        written = encoder.WriteChunked(planned.entry, &output_, &chunks, onBytes, failure);
      }
      if (!written) return false;
      // A reference gives a target's stored bytes, which of a sparse file
      // are its extents alone: its later names hold data of their own.
      if (!sparse) NoteStoredFirsts(planned, before, EncodedBytes{}, {});
      Tell(encoder.TakeNotes());
      // Between units nothing written is patched again: the archive id
      // is taken while the workers run, not all at the end.
      if (!output_.Settle()) return OutputFailed(failure);
      Advance(1, 0);
    } else {
      EncodedBytes bytes;
      InputNotes notes;
      PendingHeaders pending;
      std::vector<EncodePool::NamedMember> named;
      if (unit.kind == UnitBlock) blockOffsets_.push_back(before);
      if (!pool_.Take(planned.firstJob, &bytes, &pending, &notes, failure, &named)) return false;
      Tell(std::move(notes));
      if (!pending.references.empty()) {
        EncodedBytes record;
        const auto offsetOf = [this](size_t block) { return blockOffsets_[block]; };
        if (!pool_.FinishBlock(pending, offsetOf, bytes, &record, failure)) return false;
        bytes = std::move(record);
        sharedWritten_ = true;
      }
      if (!output_.Append(bytes.data(), bytes.size()) || !output_.Settle()) return OutputFailed(failure);
      NoteStoredFirsts(planned, before, bytes, named);
      Advance(unit.count, unit.dataSize);
    }
    if (output_.size() > before && (unit.kind == UnitBlock || unit.kind == UnitChunked)) blocksWritten_ = true;
    return true;
  }

  // Warnings in the archive's order, from this thread.
  void Tell(InputNotes notes) {
    for (const std::string& warning : notes.warnings)
      if (options_.onWarning) options_.onWarning(warning);
    result_.leftOut += notes.leftOut;
    result_.changed += notes.changed;
  }

  // The archive header claims blocks only where one was written (the files
  // of every planned one may have been left out), links and metadata where
  // an entry has them, shared data where a member shares it (known only as
  // the blocks are read): it is written again when the first header said
  // otherwise.
  bool FlagsHeld() {
    const uint32_t flags = (blocksWritten_ ? kArchiveFlagBlocks : 0) | (linksSeen_ ? kArchiveFlagLinks : 0) |
                           (metadataSeen_ ? kArchiveFlagMetadata : 0) | (sharedWritten_ ? kArchiveFlagShared : 0);
    if (flags == flagsWritten_) return true;
    std::string header;
    AppendArchiveHeader(options_.comment, &header, flags);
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
  const WriteOptions options_;
  const unsigned threads_;
  const size_t unitsAhead_;  // planned and not yet written, at most
  EncodePool pool_;
  // The places of zstd's workers, held while streamEncoder_, whose context
  // runs them, lives: declared before it.
  std::unique_ptr<ThreadLease> streamPlaces_;
  std::unique_ptr<EntryEncoder> streamEncoder_;
  // Destroyed before the encoder, whose threads may take a while to stop:
  // a failed or stopped run's files go at once.
  VolumeOutput output_;
  bool headerWritten_ = false;
  uint32_t flagsWritten_ = 0;  // in the header written first
  OpenBlock block_;
  std::deque<PlannedUnit> planned_;  // in order, not yet written
  uint64_t heldAhead_ = 0;           // HeldSize of the entries planned or in block_, not yet written
  WriteProgress progress_{0, 0, 0, 0};
  WriteResult result_;  // the inputs left out and changed so far
  WriteResult failed_;  // what ended the run, once it ended
  bool blocksWritten_ = false;  // a block or a chunked entry
  bool linksSeen_ = false;
  bool metadataSeen_ = false;
  bool sharedWritten_ = false;  // an entry of shared data
  size_t blocksPlanned_ = 0;
  // Where each block written stands in the stream, by its number: 8 bytes
  // a block, for the references to it.
  std::vector<uint64_t> blockOffsets_;
  // Files of several names whose later names may still come, by identity,
  // and where the data of each first name written is, by its number.
  std::map<FileIdentity, HardLinkGroup> hardLinks_;
  std::unordered_map<size_t, StoredData> storedFirsts_;
};

namespace {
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
  // A backslash is a byte of its component: the archive then carries the
  // metadata flag (NeedsMetadataFlag).
  if (!IsSafeEntryName(name.data(), name.size(), kArchiveFlagMetadata))
    return "the name is not a relative path without '.', '..' or empty components";
  return "";
}

WriteResult CheckEntry(const ArchiveEntry& entry) {
  return EntryCheck(entry, EntryProblem(entry));
}

WriteResult CheckEntryComment(const ArchiveEntry& entry) {
  const std::string problem = CommentProblem(entry.comment);
  return EntryCheck(entry, problem.empty() ? "" : "the entry comment " + problem);
}

WriteResult CheckArchiveCommentLength(size_t length) {
  const std::string problem = CommentLengthProblem(length);
  return problem.empty() ? WriteResult{} : Failure(WriteBadInput, "the archive comment " + problem);
}

WriteResult CheckEntryCommentLength(const ArchiveEntry& entry, size_t length) {
  const std::string problem = CommentLengthProblem(length);
  return EntryCheck(entry, problem.empty() ? "" : "the entry comment " + problem);
}

ArchiveStream::ArchiveStream(FileSystem& files, const std::string& archivePath, const WriteOptions& options) {
  failed_ = CheckOptions(options);
  if (failed_.status != WriteOk) return;
  try {
    writer_ = std::make_unique<Writer>(files, archivePath, options);
    failed_ = writer_->Start();
  } catch (const std::bad_alloc&) {
    failed_ = OutOfMemory();
  }
}

ArchiveStream::~ArchiveStream() = default;

WriteResult ArchiveStream::Add(ArchiveEntry entry) {
  if (failed_.status != WriteOk) return failed_;
  try {
    failed_ = writer_->Add(std::move(entry));
  } catch (const std::bad_alloc&) {
    failed_ = OutOfMemory();
  }
  return failed_;
}

WriteResult ArchiveStream::Finish() {
  if (failed_.status != WriteOk) return failed_;
  try {
    return writer_->Finish();
  } catch (const std::bad_alloc&) {
    return failed_ = OutOfMemory();
  }
}

bool ArchiveStream::StagingIdentity(FileIdentity* identity) {
  return writer_ != nullptr && writer_->StagingIdentity(identity);
}

WriteProgress ArchiveStream::progress() const { return writer_ == nullptr ? WriteProgress{} : writer_->progress(); }

WriteResult WriteArchive(FileSystem& files, const std::string& archivePath,
                         const std::vector<ArchiveEntry>& entries, const WriteOptions& options) {
  const WriteResult input = CheckInput(entries, options);
  if (input.status != WriteOk) return input;
  ArchiveStream stream(files, archivePath, options);
  for (const ArchiveEntry& entry : entries) {
    if (const WriteResult added = stream.Add(entry); added.status != WriteOk) return added;
  }
  return stream.Finish();
}

WriteResult WriteArchive(const std::string& archivePath, const std::vector<ArchiveEntry>& entries,
                         const WriteOptions& options) {
  const std::unique_ptr<FileSystem> files = MakePlatformFileSystem();
  return WriteArchive(*files, archivePath, entries, options);
}

}  // namespace vesk
