// writer.cc - the archive as a bounded pipeline: worker threads read and
// compress small entries ahead, the calling thread writes every entry in
// order and streams the large ones itself.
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

std::string EntryProblem(const ArchiveEntry& entry) {
  if (entry.name.size() > kMaxNameLength)
    return "the name is " + std::to_string(entry.name.size()) + " bytes long, at most " +
           std::to_string(kMaxNameLength) + " are allowed";
  if (const std::string forbidden = ForbiddenByte(entry.name, IsValidNameText); !forbidden.empty())
    return "the name " + forbidden;
  if (!IsSafeEntryName(entry.name.data(), entry.name.size()))
    return "the name is not a relative path without '.', '..', empty components or backslashes";
  if (entry.kind != KindFile && entry.kind != KindDirectory) return "unknown kind";
  if (entry.kind == KindDirectory && (!entry.path.empty() || !entry.data.empty()))
    return "a directory has no data";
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

// Encodes the small entries on worker threads, in order, at most a bounded
// number and size ahead of the writer.
class WholeEntryPool {
 public:
  WholeEntryPool(InputFiles& files, const std::vector<ArchiveEntry>& entries, const WriteOptions& options,
                 unsigned threads)
      : files_(files), entries_(entries), options_(options), slots_(entries.size()),
        maxInFlight_(threads * kEntriesInFlightPerThread) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!IsStreamedEntry(entries[i])) order_.push_back(i);
    }
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }

  ~WholeEntryPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    startable_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // Waits for the encoded bytes of entry `index`, a small one.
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
    bytesInFlight_ -= EntryDataSize(entries_[index]);
    startable_.notify_one();
    return failure->status == WriteOk;
  }

 private:
  struct Slot {
    bool done = false;
    std::string bytes;
    WriteResult failure;
  };

  bool MayStartNext() const {
    if (next_ == order_.size()) return false;
    const uint64_t size = EntryDataSize(entries_[order_[next_]]);
    return inFlight_ == 0 || (inFlight_ < maxInFlight_ && bytesInFlight_ + size <= kBytesInFlight);
  }

  void Work() {
    EntryEncoder encoder(files_, WholeEntryLevel(options_), 1);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      startable_.wait(lock, [this] { return stopping_ || MayStartNext(); });
      if (stopping_) return;
      const size_t index = order_[next_++];
      ++inFlight_;
      bytesInFlight_ += EntryDataSize(entries_[index]);
      // One wake-up per freed place; pass it on while there is room for more.
      if (MayStartNext()) startable_.notify_one();
      lock.unlock();
      Slot result;
      Encode(&encoder, entries_[index], &result);
      lock.lock();
      slots_[index] = std::move(result);
      slots_[index].done = true;
      finished_.notify_one();  // only the writer waits for results
    }
  }

  void Encode(EntryEncoder* encoder, const ArchiveEntry& entry, Slot* result) {
    if (Cancelled(options_)) {
      result->failure = Failure(WriteCancelled, "interrupted");
      return;
    }
    try {
      encoder->EncodeWhole(entry, &result->bytes, &result->failure);
    } catch (const std::bad_alloc&) {
      result->failure = OutOfMemory();
    }
  }

  InputFiles& files_;
  const std::vector<ArchiveEntry>& entries_;
  const WriteOptions& options_;
  std::vector<Slot> slots_;
  std::vector<size_t> order_;  // the small entries' indexes
  const unsigned maxInFlight_;
  std::mutex mutex_;
  std::condition_variable startable_;  // workers wait here
  std::condition_variable finished_;   // the writer waits here
  size_t next_ = 0;  // into order_
  unsigned inFlight_ = 0;  // started and not yet taken
  uint64_t bytesInFlight_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

class ArchiveWriter {
 public:
  ArchiveWriter(FileSystem& files, const std::string& archivePath, const std::vector<ArchiveEntry>& entries,
                const WriteOptions& options, const std::string& archiveHeader)
      : files_(files),
        entries_(entries),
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
    if (!WriteEntries(&failure)) return failure;
    std::string end;
    AppendEndRecord(entries_.size(), &end);
    if (!output_.Append(end.data(), end.size()) || !output_.Commit())
      return Failure(WriteBadOutput, output_.error());
    return WriteResult{};
  }

 private:
  bool WriteEntries(WriteResult* failure) {
    WholeEntryPool pool(files_, entries_, options_, threads_);
    std::string bytes;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (Cancelled(options_)) {
        *failure = Failure(WriteCancelled, "interrupted");
        return false;
      }
      if (IsStreamedEntry(entries_[i])) {
        const auto onBytes = [this](uint64_t size) { return Advance(0, size); };
        if (!streamEncoder_.WriteStreamed(entries_[i], &output_, onBytes, failure)) return false;
        Advance(1, 0);
        continue;
      }
      if (!pool.Take(i, &bytes, failure)) return false;
      if (!output_.Append(bytes.data(), bytes.size())) {
        *failure = Failure(WriteBadOutput, output_.error());
        return false;
      }
      Advance(1, EntryDataSize(entries_[i]));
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
  std::string archiveHeader;
  AppendArchiveHeader(options.comment, &archiveHeader);
  try {
    ArchiveWriter writer(files, archivePath, entries, options, archiveHeader);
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
