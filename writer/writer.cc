// writer.cc - the archive as a bounded pipeline: worker threads read and
// compress small entries and blocks ahead, and the chunks of a large entry
// first; the calling thread writes every record in order, and reads the
// large entries itself.
#include "writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "entry_encoder.h"
#include "escaped.h"
#include "volume_output.h"

namespace vesk {
namespace {

// Bounds what encoded entries waiting to be written may hold: the byte limit
// bounds memory, the count lets workers run well ahead of one slow entry.
constexpr unsigned kEntriesInFlightPerThread = 64;
constexpr uint64_t kBytesInFlight = uint64_t(64) << 20;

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

// Empty when `text` may be stored as a comment, else why not.
std::string CommentProblem(const std::string& text) {
  if (text.size() > kMaxCommentLength)
    return "is " + std::to_string(text.size()) + " bytes long, at most " + std::to_string(kMaxCommentLength) +
           " are allowed";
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
  if (entry.name.size() > kMaxNameLength)
    return "the name is " + std::to_string(entry.name.size()) + " bytes long, at most " +
           std::to_string(kMaxNameLength) + " are allowed";
  if (const std::string forbidden = ForbiddenByte(entry.name, IsValidNameText); !forbidden.empty())
    return "the name " + forbidden;
  if (!IsSafeEntryName(entry.name.data(), entry.name.size()))
    return "the name is not a relative path without '.', '..', empty components or backslashes";
  if (entry.kind != KindFile && entry.kind != KindDirectory && entry.kind != KindLink) return "unknown kind";
  if (entry.kind == KindDirectory && (!entry.path.empty() || !entry.data.empty()))
    return "a directory has no data";
  if (entry.kind == KindLink) {
    if (const std::string link = LinkProblem(entry); !link.empty()) return link;
  }
  if (entry.mtimeNanoseconds > 999999999) return "the modification time's nanoseconds are out of range";
  const std::string comment = CommentProblem(entry.comment);
  return comment.empty() ? "" : "the entry comment " + comment;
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
  UnitChunked,   // one large entry in chunks, read by the writing thread, compressed on the pool
  UnitBlock,     // entries [first, first + count) as one block, encoded on the pool
};

struct Unit {
  UnitKind kind;
  size_t first;
  size_t count;
  uint64_t dataSize;
};

bool WritesBlocks(const WriteOptions& options) { return options.solidSize != 0 && options.level != 0; }

bool IsBlockMember(const ArchiveEntry& entry, const WriteOptions& options) {
  return entry.kind != KindFile || EntryDataSize(entry) <= options.solidSize / 4;
}

size_t MemberHeaderSize(const ArchiveEntry& entry) {
  return kEntryHeaderFixedSize + entry.name.size() + entry.comment.size() + kChecksumSize;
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
      units.push_back(Unit{size > kChunkSize ? UnitChunked : UnitWhole, i, 1, size});
      continue;
    }
    if (blockOpen) {
      const Unit& block = units.back();
      blockOpen = block.dataSize + size <= options.solidSize && block.count < kMaxBlockMembers &&
                  headersSize + MemberHeaderSize(entry) <= kMaxBlockDecodedSize;
    }
    if (!blockOpen) {
      units.push_back(Unit{UnitBlock, i, 0, 0});
      headersSize = 0;
      blockOpen = true;
    }
    ++units.back().count;
    units.back().dataSize += size;
    headersSize += MemberHeaderSize(entry);
  }
  return units;
}

std::vector<Unit> PlanUnits(const std::vector<ArchiveEntry>& entries, const WriteOptions& options) {
  if (WritesBlocks(options)) return PlanBlocks(entries, options);
  std::vector<Unit> units;
  for (size_t i = 0; i < entries.size(); ++i)
    units.push_back(Unit{IsStreamedEntry(entries[i]) ? UnitStreamed : UnitWhole, i, 1, EntryDataSize(entries[i])});
  return units;
}

uint32_t ArchiveFlags(const std::vector<ArchiveEntry>& entries, const std::vector<Unit>& units) {
  const bool blocks = std::any_of(units.begin(), units.end(),
                                  [](const Unit& u) { return u.kind == UnitBlock || u.kind == UnitChunked; });
  const bool links = std::any_of(entries.begin(), entries.end(),
                                 [](const ArchiveEntry& entry) { return entry.kind == KindLink; });
  return (blocks ? kArchiveFlagBlocks : 0) | (links ? kArchiveFlagLinks : 0);
}

bool OnPool(const Unit& unit) { return unit.kind == UnitWhole || unit.kind == UnitBlock; }

// Chunks given but not yet taken; they go ahead of the units, which the
// writing thread needs only later.
constexpr size_t kChunksInFlight = 8;

// Encodes whole entries and blocks on worker threads, in order, at most a
// bounded number and size ahead of the writer, and compresses the chunks
// the writer gives it first.
class EncodePool : public ChunkCompressor {
 public:
  EncodePool(InputFiles& files, const std::vector<ArchiveEntry>& entries, const std::vector<Unit>& units,
             const WriteOptions& options, unsigned threads)
      : files_(files), entries_(entries), units_(units), options_(options), slots_(units.size()),
        maxInFlight_(threads * kEntriesInFlightPerThread),
        maxChunks_(std::min<size_t>(kChunksInFlight, threads + 1)) {
    for (size_t i = 0; i < units.size(); ++i) {
      if (OnPool(units[i])) order_.push_back(i);
    }
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }

  ~EncodePool() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    startable_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // Waits for the encoded bytes of unit `index`, one on the pool.
  bool Take(size_t index, std::string* bytes, WriteResult* failure) {
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& slot = slots_[index];
    finished_.wait(lock, [&slot] { return slot.done; });
    // Moving into *bytes would hand its old buffer to the slot, and every
    // slot would keep one entry's bytes: the old buffer goes with `taken`.
    Slot taken = std::exchange(slot, Slot{});
    bytes->swap(taken.bytes);
    *failure = std::move(taken.failure);
    --inFlight_;
    bytesInFlight_ -= units_[index].dataSize;
    startable_.notify_one();
    return failure->status == WriteOk;
  }

  bool HasRoom() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_.size() < maxChunks_;
  }

  void Give(std::string data) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      chunks_.push_back(Chunk{std::move(data), std::string(), false});
    }
    startable_.notify_one();
  }

  bool HasPending() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !chunks_.empty();
  }

  void TakeOldest(std::string* framed) override {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return chunks_.front().done; });
    framed->swap(chunks_.front().framed);
    chunks_.pop_front();
    --chunksStarted_;
  }

 private:
  struct Slot {
    bool done = false;
    std::string bytes;
    WriteResult failure;
  };
  struct Chunk {
    std::string data;
    std::string framed;
    bool done;
  };

  bool MayStartChunk() const { return chunksStarted_ < chunks_.size(); }

  bool MayStartNext() const {
    if (next_ == order_.size()) return false;
    const uint64_t size = units_[order_[next_]].dataSize;
    return inFlight_ == 0 || (inFlight_ < maxInFlight_ && bytesInFlight_ + size <= kBytesInFlight);
  }

  void Work() {
    EntryEncoder encoder(files_, WholeEntryLevel(options_), 1);
    EntryEncoder chunkEncoder(files_, StreamedEntryLevel(options_), 1);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      startable_.wait(lock, [this] { return stopping_ || MayStartChunk() || MayStartNext(); });
      if (stopping_) return;
      if (MayStartChunk()) {
        CompressChunk(&chunkEncoder, &lock);
        continue;
      }
      const size_t index = order_[next_++];
      ++inFlight_;
      bytesInFlight_ += units_[index].dataSize;
      // One wake-up per freed place; pass it on while there is room for more.
      if (MayStartNext()) startable_.notify_one();
      lock.unlock();
      Slot result;
      Encode(&encoder, units_[index], &result);
      lock.lock();
      slots_[index] = std::move(result);
      slots_[index].done = true;
      finished_.notify_all();  // the writer waits for a unit or a chunk
    }
  }

  // Chunks stay in the deque until taken, and a deque's elements do not
  // move when others are added or removed at its ends.
  void CompressChunk(EntryEncoder* encoder, std::unique_lock<std::mutex>* lock) {
    Chunk& chunk = chunks_[chunksStarted_++];
    lock->unlock();
    std::string framed;
    encoder->EncodeChunk(chunk.data, &framed);
    std::string().swap(chunk.data);
    lock->lock();
    chunk.framed.swap(framed);
    chunk.done = true;
    finished_.notify_all();
  }

  void Encode(EntryEncoder* encoder, const Unit& unit, Slot* result) {
    if (Cancelled(options_)) {
      result->failure = Failure(WriteCancelled, "interrupted");
      return;
    }
    try {
      if (unit.kind == UnitBlock) {
        encoder->EncodeBlock(&entries_[unit.first], unit.count, &result->bytes, &result->failure);
      } else {
        encoder->EncodeWhole(entries_[unit.first], &result->bytes, &result->failure);
      }
    } catch (const std::bad_alloc&) {
      result->failure = OutOfMemory();
    }
  }

  InputFiles& files_;
  const std::vector<ArchiveEntry>& entries_;
  const std::vector<Unit>& units_;
  const WriteOptions& options_;
  std::vector<Slot> slots_;
  std::vector<size_t> order_;  // the indexes of the units on the pool
  const unsigned maxInFlight_;
  const size_t maxChunks_;
  std::mutex mutex_;
  std::condition_variable startable_;  // workers wait here
  std::condition_variable finished_;   // the writer waits here
  size_t next_ = 0;  // into order_
  unsigned inFlight_ = 0;  // started and not yet taken
  uint64_t bytesInFlight_ = 0;
  std::deque<Chunk> chunks_;  // given and not yet taken, oldest first
  size_t chunksStarted_ = 0;  // of chunks_, from the front
  bool stopping_ = false;
  std::vector<std::thread> workers_;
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
        streamEncoder_(files, StreamedEntryLevel(options), threads_),
        output_(files, archivePath, options.volumeSize, archiveHeader.size()),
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
    AppendEndRecord(entries_.size(), &end);
    if (!output_.Append(end.data(), end.size()) || !output_.Commit())
      return Failure(WriteBadOutput, output_.error());
    return WriteResult{};
  }

 private:
  bool WriteUnits(WriteResult* failure) {
    EncodePool pool(files_, entries_, units_, options_, threads_);
    std::string bytes;
    const auto onBytes = [this](uint64_t size) { return Advance(0, size); };
    for (size_t i = 0; i < units_.size(); ++i) {
      if (Cancelled(options_)) {
        *failure = Failure(WriteCancelled, "interrupted");
        return false;
      }
      const Unit& unit = units_[i];
      const ArchiveEntry& first = entries_[unit.first];
      if (unit.kind == UnitStreamed || unit.kind == UnitChunked) {
        const bool written = unit.kind == UnitStreamed
                                 ? streamEncoder_.WriteStreamed(first, &output_, onBytes, failure)
                                 : streamEncoder_.WriteChunked(first, &output_, &pool, onBytes, failure);
        if (!written) return false;
        Advance(1, 0);
        continue;
      }
      if (!pool.Take(i, &bytes, failure)) return false;
      if (!output_.Append(bytes.data(), bytes.size())) {
        *failure = Failure(WriteBadOutput, output_.error());
        return false;
      }
      Advance(unit.count, unit.dataSize);
    }
    return true;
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
  EntryEncoder streamEncoder_;
  // Destroyed before the encoder, whose threads may take a while to stop:
  // a failed or stopped run's files go at once.
  VolumeOutput output_;
  const std::string& archiveHeader_;
  WriteProgress progress_;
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

WriteResult CheckEntry(const ArchiveEntry& entry) {
  const std::string problem = EntryProblem(entry);
  if (!problem.empty()) return Failure(WriteBadInput, "cannot store " + Quoted(entry.name) + ": " + problem);
  return WriteResult{};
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
