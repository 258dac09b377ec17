// decode_ahead.cc - the worker's runs and the hand-over of what it read.
#include "decode_ahead.h"

#include <algorithm>
#include <utility>

#include "devesk.h"
#include "metadata.h"

namespace vesk {
namespace {

// Entries below this size, both decoded and stored, are decoded ahead: in a
// 1.1 archive every file above it is chunked or stored (a tree of
// /usr/include and /usr/share/doc tested in 0.85 of the time with 4 MiB
// instead of 1 MiB, its 1 to 4 MiB files no longer decoded on the caller's
// thread while the worker waits).
constexpr uint64_t kAheadEntryLimit = uint64_t(4) << 20;
// What the waiting records may hold in all before the worker waits.
constexpr size_t kAheadBudget = size_t(4) << 20;
// What frames in flight may hold, stored and decoded: with the caller's
// own buffers and the libraries, dvkdll stays within 64 MiB.
constexpr size_t kFrameBudget = size_t(44) << 20;
// Entries from this size on are decoded on the decode workers, so that the
// worker reads on; a smaller one costs less to decode than to hand over.
constexpr uint64_t kWorkerEntryMinimum = kDataBlockSize;
// Entries decoding there at once (DecodeData): each decoder holds a window
// as large as its entry's data, outside the frames' budget.
constexpr unsigned kMostEntryDecoders = 1;
// Members handed on at once: enough to spare most wake-ups, few enough to
// keep the waiting records within kAheadBudget.
constexpr size_t kMembersPerHand = 512;
// Files of members made by one preparer job: few enough to spread a hand
// over the workers.
constexpr size_t kFilesPerJob = 8;
// More workers making files only contend, in the file system, for the
// locks that the caller's links and directories need (extracting the
// small corpus: 2 to 4 of them 0.88 s, 6 1.0 s, 15 1.35 s).
constexpr unsigned kMostPreparers = 4;
// The decoders' jobs are bounded by the frames' memory, the files' by
// their descriptors: the pools' queues need no bound of their own.
constexpr size_t kUnboundedQueue = SIZE_MAX;

unsigned FillWorkers() { return std::min(DecodeWorkerCount(), kMostPreparers); }

// What the process's budget leaves once the worker and one file maker have
// their places: the decoders never leave files made ahead without a thread
// (more file makers take what the decoders leave: a block decodes faster
// than its files are made, and few decoders run at once then).
unsigned DecodeWorkers() {
  const unsigned others = 2;
  const unsigned places = ThreadBudget::Process().Places();
  return std::clamp(places > others ? places - others : 1, 1u, DecodeWorkerCount());
}

}  // namespace

DecodeAhead::DecodeAhead(ArchiveFiles& files, std::string firstVolumeName)
    : frameBudget_(kFrameBudget),
      source_(files, std::move(firstVolumeName)),
      aheadPool_(1, 1),
      decodePool_(DecodeWorkers(), kUnboundedQueue),
      fillPool_(FillWorkers(), kUnboundedQueue) {}

// In this order: the worker, woken from any wait for room, ends its run and
// hands on no more; the files' jobs end, dropped ones abandoning their
// files; the frames queued are decoded, so that each frame settles.  Each
// pool's Stop joins its threads.
DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  frameBudget_.Cancel();
  forWorker_.notify_one();
  aheadPool_.Stop(ThreadPool::kCancel);
  fillPool_.Stop(ThreadPool::kCancel);
  decodePool_.Stop(ThreadPool::kDrain);
}

bool DecodeAhead::Start() { return MayReadRecord() && Launch(nullptr, 0); }

bool DecodeAhead::StartWithChunks(const EntryFixed& entry, uint64_t storedRemaining) {
  // The entry may be the last of a run that is only now ending.
  const VolumeStream& stream = ForCaller().stream;
  if (!stream.IsLastVolume() && storedRemaining > stream.RemainingInVolume()) return false;
  return Launch(&entry, storedRemaining);
}

bool DecodeAhead::Launch(const EntryFixed* chunked, uint64_t storedRemaining) {
  std::lock_guard<std::mutex> lock(mutex_);
  pendingChunks_ = chunked != nullptr;
  if (pendingChunks_) {
    pendingEntry_ = *chunked;
    pendingStored_ = storedRemaining;
  }
  // No thread to be had: everything is read on the caller's.
  running_ = aheadPool_.TrySubmit([this] { RunAndSettle(); });
  started_ = started_ || running_;
  return running_;
}

bool DecodeAhead::Take(ParsedEntry* entry, int32_t* result) {
  // The caller's last record goes first: the worker may be waiting for the
  // room of its frames, and a file made ahead and not published is let go.
  entry->block.reset();
  if (entry->prepared) entry->prepared->LetGo();
  entry->dataJob.reset();
  entry->prepared.reset();
  // As in ForCaller: with no worker started nothing was read ahead, and a
  // listing takes no lock to learn it.
  if (!started_) return false;
  Record record;
  if (!Pop(&record, result)) return false;
  *entry = std::move(record.entry);
  return true;
}

bool DecodeAhead::TakeChunk(std::shared_ptr<FrameJob>* chunk, int32_t* result, bool* last) {
  Record record;
  if (!Pop(&record, result)) return false;
  *chunk = std::move(record.chunk);
  *last = record.lastChunk;
  return true;
}

void DecodeAhead::DropChunks() {
  std::shared_ptr<FrameJob> chunk;
  int32_t result = ResultSuccess;
  bool last = false;
  while (!last && TakeChunk(&chunk, &result, &last)) chunk.reset();
}

bool DecodeAhead::Pop(Record* record, int32_t* result) {
  std::unique_lock<std::mutex> lock(mutex_);
  Wait(lock, forCaller_, &callerWaits_, [this] { return !records_.empty() || !running_; });
  if (records_.empty()) {
    if (!outOfMemory_) return false;
    outOfMemory_ = false;
    *result = ResultNoMemory;
    return true;
  }
  queued_ -= Cost(records_.front());
  if (records_.front().entry.prepared) --filesQueued_;
  *result = records_.front().result;
  *record = std::move(records_.front());
  records_.pop_front();
  // The worker waits for room: wake it once half the budget is free, and
  // as many files made ahead as it needs.
  if (workerWaits_ && queued_ <= kAheadBudget / 2 && filesQueued_ <= filesWake_) forWorker_.notify_one();
  return true;
}

ArchiveSource& DecodeAhead::ForCaller() {
  // Only the caller's thread starts the worker, so until it has, the stream
  // is the caller's without a lock: a listing never pays for one.
  if (!started_) return source_;
  std::unique_lock<std::mutex> lock(mutex_);
  Wait(lock, forCaller_, &callerWaits_, [this] { return !running_; });
  return source_;
}

void DecodeAhead::PrepareIn(std::shared_ptr<const AheadDirectory> directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  aheadDirectory_ = std::move(directory);
}

std::shared_ptr<const AheadDirectory> DecodeAhead::CurrentAheadDirectory() {
  std::lock_guard<std::mutex> lock(mutex_);
  return aheadDirectory_;
}

void DecodeAhead::SetChangeVolumeProc(ChangeVolumeCallback callback) {
  source_.stream.SetChangeVolumeProc(std::move(callback));
}

template <typename Ready>
void DecodeAhead::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeUp,
                       bool* waits, Ready ready) {
  while (!ready()) {
    *waits = true;
    wakeUp.wait(lock);
    *waits = false;
  }
}

// The worker's job for one run.
void DecodeAhead::RunAndSettle() {
  Run();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  if (callerWaits_) forCaller_.notify_one();
}

void DecodeAhead::Run() {
  try {
    if (pendingChunks_ && !ReadChunks(pendingEntry_, pendingStored_)) return;
    while (MayReadRecord()) {
      Record record;
      record.result = source_.records.Next(&record.entry);
      ParsedEntry& entry = record.entry;
      if (record.result == ResultSuccess && ChunksFit(entry)) {
        if (!HandChunked(std::move(record))) return;
        continue;
      }
      bool goOn = record.result == ResultSuccess;
      if (goOn && entry.block) {
        if (!HandBlock(std::move(record))) return;
        continue;
      }
      if (goOn) {
        goOn = DecodeData(&entry);
      }
      if (goOn && entry.fixed.kind == KindFile && entry.decoded) {
        if (!HandWithFiles(OneRecord(std::move(record)), CurrentAheadDirectory())) return;
        continue;
      }
      if (!Hand(std::move(record)) || !goOn) return;
    }
  } catch (...) {
    // Only allocation throws; the caller reports it where this run stopped.
    std::lock_guard<std::mutex> lock(mutex_);
    outOfMemory_ = true;
  }
}

// Past the last volume's end a read fails as it would on the caller's
// thread; short of it, no record must reach into the next volume.  The
// members of a block whose data has been read need no stream.
bool DecodeAhead::MayReadRecord() {
  const RecordReader& records = source_.records;
  if (records.InsideBlock()) return !records.BlockDataPending();
  if (source_.stream.IsLastVolume()) return true;
  if (source_.stream.RemainingInVolume() < kMaxEntryHeaderSize) return BlockFits();
  uint8_t tag[kTagSize];
  if (source_.stream.PeekInVolume(tag, sizeof tag) != ResultSuccess) return false;
  return DecodeTag(tag) != TagBlock || BlockFits();
}

// A block is read ahead only whole: headers and data in this volume.
bool DecodeAhead::BlockFits() {
  VolumeStream& stream = source_.stream;
  uint8_t fixed[kBlockHeaderSize];
  if (stream.RemainingInVolume() < sizeof fixed || stream.PeekInVolume(fixed, sizeof fixed) != ResultSuccess)
    return false;
  BlockHeader block{};
  return DecodeBlockHeader(fixed, &block) == ResultSuccess &&
         BlockRecordSize(block) <= stream.RemainingInVolume();
}

// The data frame, for a worker to decode; false when the archive is being closed.
bool DecodeAhead::ReadBlockFrame(BlockData& block) {
  const size_t storedSize = block.fixed.dataStoredSize;
  std::shared_ptr<FrameJob> frame = FrameJob::Make(storedSize, block.fixed.dataSize, frameBudget_);
  if (!frame) return false;
  const int32_t read = source_.stream.Read(frame->Stored(), storedSize);
  block.storedRemaining = 0;
  block.frame = frame;
  if (read != ResultSuccess || storedSize == 0) {
    frame->Settle(read);
  } else {
    frame->ChecksumSpans(source_.records.MemberSizes());
    Decode(std::move(frame));
  }
  return true;
}

// On a decoder's worker, or on this thread when the pool has none.
void DecodeAhead::Decode(std::shared_ptr<FrameJob> job) {
  decodePool_.Submit([this, job] { DecodeFrame(decoders_, *job); });
}

bool DecodeAhead::ChunksFit(const ParsedEntry& entry) const {
  const VolumeStream& stream = source_.stream;
  return !entry.block && entry.fixed.method == MethodChunks && source_.records.BlocksAllowed() &&
         (stream.IsLastVolume() || entry.dataRemaining <= stream.RemainingInVolume());
}

// The entry, then its chunks.
bool DecodeAhead::HandChunked(Record record) {
  const EntryFixed fixed = record.entry.fixed;
  const uint64_t storedRemaining = record.entry.dataRemaining;
  record.entry.dataRemaining = 0;
  record.entry.chunksAhead = true;
  return Hand(std::move(record)) && ReadChunks(fixed, storedRemaining);
}

// Each chunk of the entry as it is read, ending with the last or the
// first that fails; after a failure the rest of the entry's data is passed
// over.  False when the worker must stop.
bool DecodeAhead::ReadChunks(const EntryFixed& fixed, uint64_t storedRemaining) {
  const uint64_t count = ChunkCount(fixed);
  for (uint64_t index = 0; index < count; ++index) {
    Record chunk;
    chunk.result = ReadChunk(source_.stream, fixed, index, &storedRemaining, &frameBudget_, &chunk.chunk);
    if (chunk.result == ResultAborted) return false;
    const bool failed = chunk.result != ResultSuccess;
    chunk.lastChunk = index + 1 == count || failed;
    if (failed) {
      chunk.chunk.reset();
    } else {
      Decode(chunk.chunk);
    }
    if (!Hand(std::move(chunk))) return false;
    if (failed) return source_.stream.Skip(storedRemaining) == ResultSuccess;
  }
  return true;
}

// Whether the worker may read on past the entry.  Its data is decoded into
// a job that the caller replays: a small entry's here, from the stream;
// a larger one's on a decode worker, its stored data read whole here first
// in the pieces its decoding would read.
bool DecodeAhead::DecodeData(ParsedEntry* entry) {
  const EntryFixed& fixed = entry->fixed;
  if (fixed.kind == KindDirectory) return entry->dataRemaining == 0;
  const bool small = fixed.size < kAheadEntryLimit && fixed.storedSize < kAheadEntryLimit;
  const VolumeStream& stream = source_.stream;
  const bool inThisVolume = stream.IsLastVolume() || fixed.storedSize <= stream.RemainingInVolume();
  // A sparse entry's frames hold less than its size, laid out by the caller.
  const bool sparse = HasSparseMap(reinterpret_cast<const uint8_t*>(entry->metadata.data()), entry->metadata.size());
  if (!small || !inThisVolume || !EntryDecoder::Supports(fixed.method) || sparse) return false;
  if (fixed.size < kWorkerEntryMinimum && fixed.storedSize < kWorkerEntryMinimum) return DecodeHere(entry);
  if (!TakeEntryDecoding()) return false;
  const size_t storedSize = size_t(fixed.storedSize);
  std::shared_ptr<FrameJob> job =
      FrameJob::Make(storedSize, fixed.method == MethodStored ? 0 : size_t(fixed.size), frameBudget_);
  if (!job) {
    GiveEntryDecoding();
    return false;
  }
  size_t readable = 0;
  int32_t readFailure = ResultSuccess;
  while (readable < storedSize && readFailure == ResultSuccess) {
    const size_t piece = std::min(storedSize - readable, kDataBlockSize);
    readFailure = source_.stream.Read(job->Stored() + readable, piece);
    if (readFailure == ResultSuccess) readable += piece;
  }
  entry->dataRemaining -= readable;
  entry->dataJob = job;
  entry->decoded = true;
  decodePool_.Submit([this, job, fixed, readable, readFailure] {
    DecodeEntry(entryDecoders_, *job, fixed, readable, readFailure);
    GiveEntryDecoding();
  });
  return readFailure == ResultSuccess;
}

// Stops the worker where decoding failed, the stream inside the entry.  The
// bytes are the job's own, counted with the waiting records: a frame's
// buffer would hold far more than a small file.
bool DecodeAhead::DecodeHere(ParsedEntry* entry) {
  std::shared_ptr<FrameJob> job = FrameJob::Make(0, size_t(entry->fixed.size));
  StreamInput input(source_.stream);
  job->RunEntry(decoder_, entry->fixed, input, &entry->dataRemaining);
  entry->dataJob = job;
  entry->decoded = true;
  return job->Wait().result == ResultSuccess;
}

bool DecodeAhead::TakeEntryDecoding() {
  std::unique_lock<std::mutex> lock(mutex_);
  Wait(lock, forWorker_, &workerWaits_, [this] { return quit_ || entriesDecoding_ < kMostEntryDecoders; });
  if (quit_) return false;
  ++entriesDecoding_;
  return true;
}

void DecodeAhead::GiveEntryDecoding() {
  std::lock_guard<std::mutex> lock(mutex_);
  --entriesDecoding_;
  if (workerWaits_) forWorker_.notify_one();
}

// The members of a block, handed on together so that the caller is woken
// once for them, not once for each; its frame first, for a worker.
bool DecodeAhead::HandBlock(Record first) {
  BlockData& block = *first.entry.block;
  if (!block.frame && !ReadBlockFrame(block)) return false;
  const std::shared_ptr<const AheadDirectory> directory = CurrentAheadDirectory();
  // A hand's files fit in the limit with three more hands waiting.
  const size_t perHand = directory ? std::clamp<size_t>(directory->filesLimit / 4, 1, kMembersPerHand)
                                   : kMembersPerHand;
  std::vector<Record> members;
  members.push_back(std::move(first));
  while (source_.records.InsideBlock()) {
    if (members.size() == perHand) {
      if (!HandWithFiles(std::move(members), directory)) return false;
      members.clear();
    }
    members.emplace_back();
    members.back().result = source_.records.Next(&members.back().entry);
  }
  return HandWithFiles(std::move(members), directory);
}

// Members of one block, or one entry decoded whole, with files made ahead
// for them where there is a directory to make them in: jobs for the
// preparer once the records are queued.
bool DecodeAhead::HandWithFiles(std::vector<Record> records,
                                const std::shared_ptr<const AheadDirectory>& directory) {
  if (!directory) return HandAll(std::move(records));
  std::vector<std::shared_ptr<PreparedFile>> files = PrepareFiles(records, directory);
  const std::shared_ptr<BlockData>& block = records.front().entry.block;
  const std::shared_ptr<FrameJob> frame = block ? block->frame : nullptr;
  if (!HandAll(std::move(records), files.size(), directory->filesLimit)) return false;
  for (size_t start = 0; start < files.size(); start += kFilesPerJob) {
    const auto end = files.begin() + std::min(files.size(), start + kFilesPerJob);
    auto job = std::make_shared<FillJob>(frame, std::vector<std::shared_ptr<PreparedFile>>(files.begin() + start, end));
    // Refused for want of a worker, the job abandons its files at once.
    fillPool_.TrySubmit([job] { job->Run(); });
  }
  return true;
}

// An entry decoded whole shares its job with its file.
std::vector<std::shared_ptr<PreparedFile>> DecodeAhead::PrepareFiles(
    std::vector<Record>& records, const std::shared_ptr<const AheadDirectory>& directory) {
  std::vector<std::shared_ptr<PreparedFile>> files;
  for (Record& record : records) {
    ParsedEntry& entry = record.entry;
    // A shared entry's data is not in this record.
    if (record.result != ResultSuccess || entry.fixed.kind != KindFile || entry.fixed.shared) continue;
    entry.prepared = entry.block ? std::make_shared<PreparedFile>(directory, entry.fixed, entry.metadata,
                                                                  entry.blockMember, entry.blockOffset)
                                 : std::make_shared<PreparedFile>(directory, entry.fixed, entry.metadata,
                                                                  entry.dataJob);
    files.push_back(entry.prepared);
  }
  return files;
}

std::vector<DecodeAhead::Record> DecodeAhead::OneRecord(Record record) {
  std::vector<Record> one;
  one.push_back(std::move(record));
  return one;
}

bool DecodeAhead::Hand(Record record) { return HandAll(OneRecord(std::move(record))); }

// Queues the records, waiting while the budget is spent; false when the
// archive is being closed.
bool DecodeAhead::HandAll(std::vector<Record> records, size_t files, size_t filesLimit) {
  size_t cost = 0;
  for (const Record& record : records) cost += Cost(record);
  std::unique_lock<std::mutex> lock(mutex_);
  filesWake_ = files == 0 ? SIZE_MAX : filesLimit / 2;
  Wait(lock, forWorker_, &workerWaits_, [&] {
    return quit_ || records_.empty() ||
           (queued_ + cost <= kAheadBudget && (files == 0 || filesQueued_ + files <= filesLimit));
  });
  if (quit_) return false;
  queued_ += cost;
  filesQueued_ += files;
  for (Record& record : records) records_.push_back(std::move(record));
  if (callerWaits_) forCaller_.notify_one();
  return true;
}

size_t DecodeAhead::Cost(const Record& record) {
  const ParsedEntry& entry = record.entry;
  const size_t ownData = entry.dataJob && !entry.dataJob->Budgeted() ? size_t(entry.fixed.size) : 0;
  return sizeof record + entry.name.size() + entry.comment.size() + ownData;
}

}  // namespace vesk
