// abi_walker.cc
#include "abi_walker.h"

#include "format.h"

namespace vesk::test {

// Opens archives through the C ABI, walks their entries and records what the reading callbacks
// see. An Opened fills the open record and keeps the handle until it is destroyed; its walks
// alternate VESKReadHeader with VESKProcessFile. Entries registers the callbacks itself, while
// Walk leaves that to the caller.
CallbackRecorder recorder;

int32_t VESK_CALL RecordVolumeChange(char* volumeName, int32_t mode) {
  // The hook runs before the call is recorded, so events it adds stand ahead of this one.
  if (recorder.onVolume) recorder.onVolume(mode);
  recorder.volumeCalls.emplace_back(volumeName, mode);
  recorder.events.push_back("volume " + std::string(volumeName) + " " + std::to_string(mode));
  recorder.threads.insert(std::this_thread::get_id());
  if (mode != VolumeAsk) return AnswerContinue;
  return recorder.answerAsk ? recorder.answerAsk(volumeName) : AnswerStop;
}

int32_t VESK_CALL RecordData(unsigned char* block, int32_t size) {
  if (recorder.onData) recorder.onData();
  // Without keepData the block's size and checksum are still recorded, so large contents can be
  // compared without holding them.
  if (recorder.keepData) recorder.data.append(reinterpret_cast<char*>(block), size_t(size));
  recorder.blocks.push_back(size_t(size));
  recorder.dataBytes += uint64_t(size);
  recorder.events.push_back("data " + std::to_string(size) + " " +
                            std::to_string(Checksum(block, size_t(size))));
  recorder.threads.insert(std::this_thread::get_id());
  return recorder.dataAnswer;
}

void RecordCallbacks(ArchiveHandle handle) {
  VESKSetChangeVolProc(handle, RecordVolumeChange);
  VESKSetProcessDataProc(handle, RecordData);
}

// The record points into path_ and buffer_, so both must live as long as the handle. The buffer
// has one zero byte beyond the capacity given to the library, which ends comment() even when the
// whole capacity is filled.
Opened::Opened(const std::string& path, int32_t openMode, int32_t commentCapacity)
    : path_(path), buffer_(size_t(commentCapacity) + 1, '\0') {
  record_.ArchiveName = &path_[0];
  record_.OpenMode = openMode;
  record_.OpenResult = -1;
  record_.CommentBuffer = buffer_.data();
  record_.CommentBufferSize = commentCapacity;
  record_.CommentState = -1;
  handle_ = VESKOpenArchive(&record_);
}

Opened::~Opened() { VESKCloseArchive(handle_); }

int32_t Opened::Walk(int32_t operation, std::vector<std::string>* names,
                     const char* destinationPath) {
  return WalkEntries(
      [&](EntryHeaderRecord& header) { return VESKReadHeader(handle_, &header); },
      [&] { return VESKProcessFile(handle_, operation, destinationPath, nullptr); },
      names);
}

std::vector<WalkedEntry> Opened::Entries(int32_t operation, int32_t* end,
                                         const char* destinationPath) {
  RecordCallbacks(handle_);
  std::vector<char> comment(kMaxCommentLength + 1);
  EntryHeaderRecord header{};
  header.CommentBuffer = comment.data();
  header.CommentBufferSize = int32_t(comment.size());
  std::vector<WalkedEntry> entries;
  while ((*end = VESKReadHeader(handle_, &header)) == ResultSuccess) {
    // Leaves only this entry's bytes in the recorder; blocks, events and counts go on growing over
    // the whole walk.
    recorder.data.clear();
    // The comment buffer serves every entry, so it is read only when the header says a comment is
    // present. The size joins two halves: high 1 and low 5 make 4294967301.
    WalkedEntry entry{header.FileName, uint64_t(header.EntrySizeHigh) << 32 | header.EntrySize,
                      header.CommentState == CommentPresent ? comment.data() : "", 0, ""};
    entry.result = VESKProcessFile(handle_, operation, destinationPath, nullptr);
    entry.data = std::move(recorder.data);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vesk::test
