// file_ahead.cc - the files made ahead and the workers that fill them.
#include "file_ahead.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <new>
#include <utility>

#include "devesk.h"
#include "metadata_restore.h"

namespace vesk {

int32_t FileSink::Consume(const uint8_t* block, size_t size) {
  return fileSystem_.Write(file_, block, size) == 0 ? ResultSuccess : ResultWriteError;
}

// The time is read back because a file system can accept a time it cannot hold and store a bound
// of its range instead, which the setting call does not report.
int32_t RestoreModificationTime(FileSystem& files, FileHandle file, const EntryFixed& entry) {
  FileStatus status;
  if (files.SetModificationTime(file, entry.mtimeSeconds, entry.mtimeNanoseconds) != 0 ||
      files.StatusOf(file, &status) != 0 || TimeClamped(entry.mtimeSeconds, status.mtimeSeconds))
    return ResultCloseError;
  return ResultSuccess;
}

// True when the held time looks like a range limit put in place of the asked one. Asked 0 and held
// 315532800 is a clamp up to the lower bound; asked 4102444800 and held 2147483647 is one down to
// the upper. A held time within a day of the clock is not counted.
bool TimeClamped(int64_t asked, int64_t held) {
  constexpr uint64_t kRounding = 2;
  constexpr int64_t kLatestLeastBound = 315532800;  // 1980-01-01
  constexpr int64_t kEarliestGreatestBound = INT32_MAX;  // 2038-01-19
  constexpr uint64_t kNearThePresent = 86400;
  // Subtracting as unsigned keeps the distance exact even between the extremes of int64_t, where a
  // signed difference would overflow.
  const auto apart = [](int64_t a, int64_t b) { return a > b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a); };
  if (apart(asked, held) <= kRounding) return false;
  const bool atABound = (asked < held && held <= kLatestLeastBound + int64_t(kRounding)) ||
                        (asked > held && held >= kEarliestGreatestBound - int64_t(kRounding));
  return atABound && apart(held, int64_t(std::time(nullptr))) > kNearThePresent;
}

int32_t AddFrameBytes(BlockAssembler& assembler, FrameJob& frame, uint64_t offset, uint64_t size) {
  const FrameOutcome& outcome = frame.Wait();
  return AddDecodedBytes(assembler, frame.Decoded(), outcome, offset, size);
}

int32_t AddDecodedBytes(BlockAssembler& assembler, const uint8_t* decoded, const FrameOutcome& outcome,
                        uint64_t offset, uint64_t size) {
  // With 100 valid bytes, offset 80 and size 50, only 20 are available. An offset at or past the
  // valid end gives 0 instead of wrapping around.
  const uint64_t available = offset < outcome.valid ? std::min<uint64_t>(size, outcome.valid - offset) : 0;
  if (const int32_t result = assembler.Add(decoded + offset, size_t(available));
      result != ResultSuccess)
    return result;
  if (available == size) return ResultSuccess;
  // The bytes that did decode have been added by now; the shortfall is reported as the frame's own
  // failure, or as bad data where the frame decoded well but is too short.
  return outcome.result != ResultSuccess ? outcome.result : ResultBadData;
}

int32_t DeliverBlockMember(FrameJob& frame, const EntryFixed& entry, size_t member, uint64_t offset, DataSink& sink) {
  frame.Wait();  // so that the member's checksum, taken while decoding, is there
  BlockAssembler assembler(entry, sink, frame.SpanChecksum(member));
  if (const int32_t result = AddFrameBytes(assembler, frame, offset, entry.size); result != ResultSuccess)
    return result;
  return assembler.Finish();
}

PreparedFile::~PreparedFile() {
  if (file_.handle != kNoFile) directory_->files.Close(file_.handle);
}

void PreparedFile::Fill(FrameJob* frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (letGo_) {
      done_ = true;
      return;
    }
    // Set under the same lock as the check of letGo_, so LetGo either prevents the filling or sees
    // it and waits.
    filling_ = true;
  }
  OutputFile file;
  uint32_t mode = 0;
  bool made = false;
  try {
    made = Make(frame, &file, &mode);
  } catch (const std::bad_alloc&) {
    // Caught here so that Settle still runs; otherwise done_ would stay false and Take would wait
    // forever.
    made = false;
  }
  if (!made && file.handle != kNoFile) directory_->files.Close(file.handle);
  Settle(made ? std::move(file) : OutputFile{}, mode);
}

// The one step each file takes ahead, all that the caller's thread would do
// before publishing: any failure leaves the entry to it, which then meets
// the failure itself.
bool PreparedFile::Make(FrameJob* frame, OutputFile* file, uint32_t* mode) {
  FileSystem& files = directory_->files;
  if (files.CreateNamelessAhead(directory_->handle, entry_.permissions & kPermissionMask, file, mode) != 0) {
    // Keeps Fill from closing a handle that was never opened.
    file->handle = kNoFile;
    return false;
  }
  FileSink sink(files, file->handle);
  // The time comes last, since writing the data would change it again. The first step to fail
  // skips the rest.
  return Deliver(frame, sink) == ResultSuccess && (file->hasMode || files.SetPermissions(file->handle, *mode) == 0) &&
         RestoreMetadata(files, file->handle, entry_, metadata_, *mode) == ResultSuccess &&
         RestoreModificationTime(files, file->handle, entry_) == ResultSuccess;
}

int32_t PreparedFile::Deliver(FrameJob* frame, DataSink& sink) {
  if (frame != nullptr) return DeliverBlockMember(*frame, entry_, blockMember_, blockOffset_, sink);
  const FrameOutcome& outcome = whole_->Wait();
  if (outcome.result != ResultSuccess) return outcome.result;
  return entry_.size == 0 ? ResultSuccess : sink.Consume(whole_->EntryBytes(), size_t(entry_.size));
}

void PreparedFile::LetGo() {
  std::unique_lock<std::mutex> lock(mutex_);
  letGo_ = true;
  // Waits on filling_, not done_: a fill that has not started may come much later, and will then
  // find letGo_ set.
  settled_.wait(lock, [this] { return !filling_; });
}

void PreparedFile::Settle(OutputFile file, uint32_t mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = std::move(file);
    mode_ = mode;
    filling_ = false;
    done_ = true;
  }
  // Take and LetGo wait on this one condition for different flags, so all waiters are woken.
  settled_.notify_all();
}

bool PreparedFile::Take(OutputFile* file, uint32_t* mode) {
  std::unique_lock<std::mutex> lock(mutex_);
  settled_.wait(lock, [this] { return done_; });
  if (file_.handle == kNoFile) return false;
  *file = std::move(file_);
  *mode = mode_;
  // The handle now belongs to the caller: neither the destructor nor a second Take may find it
  // here.
  file_ = OutputFile{};
  return true;
}

FillJob::~FillJob() {
  if (ran_) return;
  for (const std::shared_ptr<PreparedFile>& file : files_) file->Abandon();
}

// A file let go of (its entry was skipped, tested or passed by) is not
// made.
void FillJob::Run() {
  ran_ = true;
  for (const std::shared_ptr<PreparedFile>& file : files_) file->Fill(frame_.get());
}

}  // namespace vesk
