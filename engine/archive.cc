// archive.cc - open, header reading and the entry operations.
#include "archive.h"

#include <algorithm>
#include <cstring>

namespace vesk {
namespace {

// Copies a comment NUL-terminated, cut to the buffer; the CommentState to report.
int32_t StoreComment(char* buffer, int32_t capacity, const uint8_t* text, size_t length) {
  if (buffer == nullptr || capacity < 1) return CommentAbsent;
  const size_t stored = std::min(length, size_t(capacity) - 1);
  std::memcpy(buffer, text, stored);
  buffer[stored] = '\0';
  return stored > 0 ? CommentPresent : CommentAbsent;
}

class CallbackSink final : public DataSink {
 public:
  explicit CallbackSink(ProcessDataProc callback) : callback_(callback) {}
  int32_t Consume(const uint8_t* block, size_t size) override {
    if (callback_ == nullptr) return ResultSuccess;
    const int32_t answer = callback_(const_cast<uint8_t*>(block), int32_t(size));
    return answer == AnswerStop ? ResultAborted : ResultSuccess;
  }

 private:
  ProcessDataProc callback_;
};

std::string TargetPath(const char* destinationPath, const char* destinationName,
                       const std::string& entryName) {
  if (destinationName != nullptr) return destinationName;
  if (destinationPath == nullptr || *destinationPath == '\0') return entryName;
  return std::string(destinationPath) + "/" + entryName;
}

}  // namespace

Archive::Archive(FileSystem& fileSystem, std::string firstVolumeName)
    : fileSystem_(fileSystem),
      stream_(fileSystem, std::move(firstVolumeName)),
      extractor_(fileSystem),
      header_(new uint8_t[kMaxEntryHeaderSize]) {}

std::unique_ptr<Archive> OpenArchive(ArchiveOpenRecord& record, FileSystem& fileSystem) {
  if (record.ArchiveName == nullptr ||
      (record.OpenMode != OpenForList && record.OpenMode != OpenForExtract)) {
    record.OpenResult = ResultBadCall;
    return nullptr;
  }
  auto archive = std::make_unique<Archive>(fileSystem, record.ArchiveName);
  int32_t result = archive->stream_.OpenFirstVolume();
  if (result == ResultSuccess) result = archive->ReadArchiveHeader(record);
  record.OpenResult = result;
  if (result != ResultSuccess) return nullptr;
  return archive;
}

// The archive header must lie wholly in the first volume, so that opening
// never needs another one.
int32_t Archive::ReadArchiveHeader(ArchiveOpenRecord& record) {
  uint8_t* const header = header_.get();
  if (stream_.RemainingInVolume() < kArchiveHeaderFixedSize) return ResultBadData;
  if (const int32_t result = stream_.Read(header, kArchiveHeaderFixedSize); result != ResultSuccess)
    return result;
  ArchiveHeaderFixed fixed{};
  DecodeArchiveHeaderFixed(header, &fixed);
  if (const int32_t result = CheckArchiveHeaderFixed(fixed); result != ResultSuccess) return result;
  const size_t rest = ArchiveHeaderSize(fixed) - kArchiveHeaderFixedSize;
  if (stream_.RemainingInVolume() < rest) return ResultBadData;
  if (const int32_t result = stream_.Read(header + kArchiveHeaderFixedSize, rest);
      result != ResultSuccess)
    return result;
  if (const int32_t result = CheckArchiveHeader(header, fixed); result != ResultSuccess) return result;
  record.CommentState = StoreComment(record.CommentBuffer, record.CommentBufferSize,
                                     header + kArchiveHeaderFixedSize, fixed.commentLength);
  return ResultSuccess;
}

int32_t Archive::ReadHeader(EntryHeaderRecord& record) {
  if (headerFailure_ != ResultSuccess) return headerFailure_;
  headerPending_ = false;
  int32_t result = SkipData();
  if (result == ResultSuccess) result = ReadNextRecord(record);
  headerFailure_ = result;
  return result;
}

int32_t Archive::ReadNextRecord(EntryHeaderRecord& record) {
  if (const int32_t result = stream_.Read(header_.get(), kTagSize); result != ResultSuccess)
    return result;
  switch (DecodeTag(header_.get())) {
    case TagEntry: return ReadEntryHeader(record);
    case TagEnd: return ReadEndRecord();
    case TagUnknown: break;
  }
  return ResultBadData;
}

int32_t Archive::ReadEndRecord() {
  uint8_t* const end = header_.get();
  if (const int32_t result = stream_.Read(end + kTagSize, kEndRecordSize - kTagSize);
      result != ResultSuccess)
    return result;
  const int32_t result = CheckEndRecord(end, entriesRead_);
  return result == ResultSuccess ? ResultEndOfArchive : result;
}

// The fixed part first, so that its lengths bound what is read next.
int32_t Archive::ReadEntryHeader(EntryHeaderRecord& record) {
  uint8_t* const header = header_.get();
  if (const int32_t result = stream_.Read(header + kTagSize, kEntryHeaderFixedSize - kTagSize);
      result != ResultSuccess)
    return result;
  DecodeEntryFixed(header, &entry_);
  if (!EntryLengthsValid(entry_)) return ResultBadData;
  if (const int32_t result = stream_.Read(header + kEntryHeaderFixedSize,
                                          EntryHeaderSize(entry_) - kEntryHeaderFixedSize);
      result != ResultSuccess)
    return result;
  if (const int32_t result = CheckEntryHeader(header, entry_); result != ResultSuccess) return result;
  entryName_.assign(EntryName(header), entry_.nameLength);
  dataRemaining_ = entry_.storedSize;
  ++entriesRead_;
  headerPending_ = true;
  FillRecord(record);
  return ResultSuccess;
}

void Archive::FillRecord(EntryHeaderRecord& record) const {
  std::memset(record.Reserved1, 0, sizeof record.Reserved1);
  std::memset(record.Reserved2, 0, sizeof record.Reserved2);
  std::memset(record.Reserved3, 0, sizeof record.Reserved3);
  record.Reserved4 = 0;
  std::memcpy(record.FileName, entryName_.data(), entryName_.size());
  record.FileName[entryName_.size()] = '\0';
  record.EntrySize = uint32_t(entry_.size);
  record.EntrySizeHigh = uint32_t(entry_.size >> 32);
  const auto* comment = reinterpret_cast<const uint8_t*>(EntryComment(header_.get(), entry_));
  record.CommentState = record.CommentBuffer == nullptr
                            ? CommentAbsent
                            : StoreComment(record.CommentBuffer, record.CommentBufferSize, comment,
                                           entry_.commentLength);
}

int32_t Archive::ProcessFile(int32_t operation, const char* destinationPath,
                             const char* destinationName) {
  const bool known = operation == OperationSkip || operation == OperationTest ||
                     operation == OperationExtract;
  if (!headerPending_ || !known) return ResultBadCall;
  headerPending_ = false;
  if (operation == OperationSkip) return SkipData();
  if (operation == OperationTest) return TestEntry();
  return ExtractEntry(destinationPath, destinationName);
}

int32_t Archive::SkipData() {
  const int32_t result = stream_.Skip(dataRemaining_);
  if (result == ResultSuccess) dataRemaining_ = 0;
  return result;
}

int32_t Archive::TestEntry() {
  if (entry_.kind == KindDirectory) return ResultSuccess;
  CallbackSink sink(processData_);
  return Decode(sink);
}

int32_t Archive::ExtractEntry(const char* destinationPath, const char* destinationName) {
  if (!IsSafeEntryName(entryName_.data(), entryName_.size()) || !fileSystem_.AcceptsName(entryName_))
    return ResultCreateError;
  const std::string path = TargetPath(destinationPath, destinationName, entryName_);
  if (entry_.kind == KindDirectory) return extractor_.ExtractDirectory(path, entry_);
  // Refused before any output exists.
  if (!EntryDecoder::Supports(entry_.method)) return ResultUnknownFormat;
  return extractor_.ExtractFile(path, entry_, [this](DataSink& sink) { return Decode(sink); });
}

}  // namespace vesk
