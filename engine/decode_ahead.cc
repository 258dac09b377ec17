// decode_ahead.cc - the worker's runs and the hand-over of what it read.
#include "decode_ahead.h"

#include <system_error>
#include <utility>

#include "devesk.h"

namespace vesk {
namespace {

// Entries below this size, both decoded and stored, are decoded ahead.
constexpr uint64_t kAheadEntryLimit = uint64_t(1) << 20;
// What the waiting records may hold in all before the worker waits.
constexpr size_t kAheadBudget = size_t(4) << 20;

class MemorySink final : public DataSink {
 public:
  explicit MemorySink(ParsedEntry& entry) : entry_(entry) {}
  int32_t Consume(const uint8_t* block, size_t size) override {
    entry_.data.insert(entry_.data.end(), block, block + size);
    entry_.blocks.push_back(size);
    return ResultSuccess;
  }

 private:
  ParsedEntry& entry_;
};

}  // namespace

DecodeAhead::DecodeAhead(ArchiveFiles& files, std::string firstVolumeName)
    : source_(files, std::move(firstVolumeName)) {}

DecodeAhead::~DecodeAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  forWorker_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool DecodeAhead::Start() {
  if (!MayReadRecord()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&DecodeAhead::Work, this);
    } catch (const std::system_error&) {
      return false;  // no thread: everything is read on the caller's
    }
  }
  running_ = true;
  forWorker_.notify_one();
  return true;
}

bool DecodeAhead::Take(ParsedEntry* entry, int32_t* result) {
  std::unique_lock<std::mutex> lock(mutex_);
  Wait(lock, forCaller_, &callerWaits_, [this] { return !records_.empty() || !running_; });
  if (records_.empty()) {
    if (!outOfMemory_) return false;
    outOfMemory_ = false;
    *result = ResultNoMemory;
    return true;
  }
  queued_ -= Cost(records_.front());
  *result = records_.front().result;
  *entry = std::move(records_.front().entry);
  records_.pop_front();
  // The worker waits for room: wake it once half the budget is free.
  if (workerWaits_ && queued_ <= kAheadBudget / 2) forWorker_.notify_one();
  return true;
}

ArchiveSource& DecodeAhead::ForCaller() {
  std::unique_lock<std::mutex> lock(mutex_);
  Wait(lock, forCaller_, &callerWaits_, [this] { return !running_; });
  return source_;
}

void DecodeAhead::SetChangeVolumeProc(ChangeVolumeProc callback) {
  source_.stream.SetChangeVolumeProc(callback);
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

void DecodeAhead::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    Wait(lock, forWorker_, &workerWaits_, [this] { return running_ || quit_; });
    if (quit_) return;
    lock.unlock();
    Run();
    lock.lock();
    running_ = false;
    if (callerWaits_) forCaller_.notify_one();
  }
}

void DecodeAhead::Run() {
  try {
    while (MayReadRecord()) {
      Record record{ResultSuccess, {}};
      record.result = source_.records.Next(&record.entry);
      const bool goOn = record.result == ResultSuccess && DecodeData(&record.entry);
      if (!Hand(std::move(record)) || !goOn) return;
    }
  } catch (...) {
    // Only allocation throws; the caller reports it where this run stopped.
    std::lock_guard<std::mutex> lock(mutex_);
    outOfMemory_ = true;
  }
}

// Past the last volume's end a read fails as it would on the caller's
// thread; short of it, no record must reach into the next volume.
bool DecodeAhead::MayReadRecord() const {
  return source_.stream.IsLastVolume() || source_.stream.RemainingInVolume() >= kMaxEntryHeaderSize;
}

// Whether the worker may read on past the entry.
bool DecodeAhead::DecodeData(ParsedEntry* entry) {
  const EntryFixed& fixed = entry->fixed;
  if (fixed.kind == KindDirectory) return entry->dataRemaining == 0;
  const bool small = fixed.size < kAheadEntryLimit && fixed.storedSize < kAheadEntryLimit;
  const VolumeStream& stream = source_.stream;
  const bool inThisVolume = stream.IsLastVolume() || fixed.storedSize <= stream.RemainingInVolume();
  if (!small || !inThisVolume || !EntryDecoder::Supports(fixed.method)) return false;
  entry->data.reserve(size_t(fixed.size));
  MemorySink sink(*entry);
  entry->decodeResult = decoder_.Decode(source_.stream, fixed, &entry->dataRemaining, sink);
  entry->decoded = true;
  return entry->decodeResult == ResultSuccess;
}

// Queues the record, waiting while the budget is spent; false when the
// archive is being closed.
bool DecodeAhead::Hand(Record record) {
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t cost = Cost(record);
  Wait(lock, forWorker_, &workerWaits_,
       [&] { return quit_ || records_.empty() || queued_ + cost <= kAheadBudget; });
  if (quit_) return false;
  queued_ += cost;
  records_.push_back(std::move(record));
  if (callerWaits_) forCaller_.notify_one();
  return true;
}

size_t DecodeAhead::Cost(const Record& record) {
  const ParsedEntry& entry = record.entry;
  return sizeof record + entry.name.size() + entry.comment.size() + entry.data.capacity() +
         entry.blocks.capacity() * sizeof(size_t);
}

}  // namespace vesk
