// devesk_write.cc - the C ABI's writing side: collects entries through the
// writer's own scan and checks, and hands them to the writer at the finish.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "abi_call.h"
#include "devesk.h"
#include "escaped.h"
#include "file_system.h"
#include "recording_file_system.h"
#include "scan.h"
#include "volume_output.h"
#include "writer.h"

// The header's numbers are the writer's.
static_assert(LevelByEntry == vesk::kLevelByEntry, "LevelByEntry");
static_assert(LevelMaximum == vesk::kMaxLevel, "LevelMaximum");
static_assert(LevelByEntryWhole == vesk::kDefaultLevel, "LevelByEntryWhole");
static_assert(LevelByEntryStreamed == vesk::kDefaultStreamedLevel, "LevelByEntryStreamed");
static_assert(uint64_t(StreamedEntryMiB) << 20 == vesk::kStreamedEntryMinimum, "StreamedEntryMiB");
static_assert(VolumeSizeMinimum == vesk::kMinVolumeSize, "VolumeSizeMinimum");
static_assert(SolidSizeByDefault == vesk::kDefaultSolidSize, "SolidSizeByDefault");
static_assert(SolidSizeMinimum == vesk::kMinSolidSize, "SolidSizeMinimum");
static_assert(SolidSizeMaximum == vesk::kMaxBlockDecodedSize, "SolidSizeMaximum");
static_assert(EntryNameMaximum == vesk::kMaxNameLength, "EntryNameMaximum");
static_assert(CommentMaximum == vesk::kMaxCommentLength, "CommentMaximum");
static_assert(LinkTargetMaximum == vesk::kMaxLinkTargetLength, "LinkTargetMaximum");

struct VeskWriter {
  // Every file access of the writer goes through it.
  // It keeps the last failed call to the system for VESKGetWriterSystemError.
  std::unique_ptr<vesk::RecordingFileSystem> files =
      std::make_unique<vesk::RecordingFileSystem>(vesk::MakePlatformFileSystem());
  std::string archivePath;
  vesk::WriteOptions options;
  // What walked trees leave out: the volumes the archive has now, which
  // they must not store, and the caller's exclusion patterns.
  vesk::ScanFilter filter;
  uint64_t skipped = 0;
  uint64_t excluded = 0;
  // With VESKSetLeaveOutUnstorable: the inputs left out, by the walks and
  // the finish, and those stored as read though they changed then; the
  // names the walks left out, for VESKSetEntryComment.
  uint64_t leftOut = 0;
  uint64_t changed = 0;
  std::set<std::string> leftOutNames;
  std::vector<vesk::ArchiveEntry> entries;
  WriteMessageProc messageProc = nullptr;
  WriteProgressProc progressProc = nullptr;
  std::atomic<bool> stop{false};
  bool finished = false;
  bool busy = false;
};

namespace {

// Blocks asked of a WriteDataProc.
constexpr int32_t kDataBlockSize = 256 << 10;

void Tell(WriteMessageProc proc, int32_t kind, const std::string& message) {
  if (proc == nullptr) return;
  std::string text = message;  // the callback takes a char*: give it a copy
  proc(kind, &text[0]);
}

// A failure: its reason goes to the message callback, its code to the caller.
int32_t Fail(WriteMessageProc proc, int32_t code, const std::string& message) {
  Tell(proc, MessageError, message);
  return code;
}

// A size no comment has (negative, or bytes without a pointer) is a bad
// call; one over the format's limit is the writer's to refuse, from the
// size alone, before any byte is read.
bool ValidComment(const char* comment, int32_t size) { return size >= 0 && (comment != nullptr || size == 0); }

// ResultSuccess when the writer's check passed, else ResultBadInput with
// the reason told to the message callback.
int32_t Checked(WriteMessageProc proc, const vesk::WriteResult& checked) {
  return checked.status == vesk::WriteOk ? ResultSuccess : Fail(proc, ResultBadInput, checked.message);
}

std::string CommentOf(const char* comment, int32_t size) {
  return comment == nullptr ? std::string() : std::string(comment, size_t(size));
}

bool ValidSettings(const ArchiveCreateRecord& record) {
  return record.ArchiveName != nullptr && record.ArchiveName[0] != '\0' &&
         ValidComment(record.Comment, record.CommentSize) &&
         (record.Level == LevelStored || record.Level == LevelByEntry ||
          (record.Level >= 0 && record.Level <= LevelMaximum)) &&
         (record.VolumeSize == 0 || record.VolumeSize >= VolumeSizeMinimum) && record.Threads >= 0 &&
         record.Threads <= ThreadsMaximum &&
         (record.SolidSize == SolidSizeNone || record.SolidSize == SolidSizeDefault || record.SolidSize == 0 ||
          (record.SolidSize >= SolidSizeMinimum && record.SolidSize <= SolidSizeMaximum));
}

// A record's field left 0 is mkvesk's default; the writer's 0 stores, or
// writes no blocks, which the record asks for by name.
int WriterLevel(int32_t level) {
  if (level == LevelStored) return 0;
  return level == 0 ? int(LevelByEntry) : int(level);
}

uint64_t WriterSolidSize(int32_t solidSize) {
  if (solidSize == SolidSizeNone) return 0;
  return solidSize == 0 || solidSize == SolidSizeDefault ? vesk::kDefaultSolidSize : uint64_t(solidSize);
}

// What the calling thread's last failed VESKCreateArchive met, there being
// no handle to ask.
thread_local vesk::SystemFailure tFailedCreate;

int32_t Create(const ArchiveCreateRecord& record, WriterHandle* created) {
  tFailedCreate = vesk::SystemFailure();
  if (!ValidSettings(record)) return ResultBadCall;
  if (const int32_t length = Checked(record.MessageProc, vesk::CheckArchiveCommentLength(size_t(record.CommentSize)));
      length != ResultSuccess)
    return length;
  auto handle = std::make_unique<VeskWriter>();
  handle->archivePath = record.ArchiveName;
  handle->options.comment = CommentOf(record.Comment, record.CommentSize);
  handle->options.level = WriterLevel(record.Level);
  handle->options.volumeSize = record.VolumeSize;
  handle->options.threads = unsigned(record.Threads);
  handle->options.solidSize = WriterSolidSize(record.SolidSize);
  handle->messageProc = record.MessageProc;
  handle->progressProc = record.ProgressProc;
  if (const int32_t checked = Checked(record.MessageProc, vesk::CheckOptions(handle->options));
      checked != ResultSuccess)
    return checked;
  // Checked again before each volume is renamed into place.
  if (vesk::CheckReplaceable(*handle->files, vesk::kWorkingDirectory, handle->archivePath) != 0) {
    tFailedCreate = handle->files->Last();
    return Fail(record.MessageProc, ResultWriteError,
                "refusing " + vesk::Quoted(handle->archivePath) + ": it is not a regular file");
  }
  handle->filter.ownVolumes = vesk::ExistingVolumes(*handle->files, handle->archivePath);
  *created = handle.release();
  return ResultSuccess;
}

// `call` on a handle that still takes entries: the failures of the system
// it meets, on any thread, are the ones VESKGetWriterSystemError tells.
template <typename Call>
int32_t Collecting(WriterHandle handle, Call call) {
  if (handle == nullptr) return ResultBadCall;
  return vesk::Exclusive(handle, [&] {
    if (handle->finished) return int32_t(ResultBadCall);
    handle->files->Forget();
    return call();
  });
}


vesk::ArchiveEntry EntryOf(const WriteEntryRecord& record, vesk::EntryKind kind) {
  vesk::ArchiveEntry entry;
  entry.name = record.EntryName;
  entry.kind = kind;
  entry.permissions = uint16_t(record.Permissions & vesk::kPermissionMask);
  entry.mtimeSeconds = record.MTimeSeconds;
  entry.mtimeNanoseconds = record.MTimeNanoseconds;
  return entry;
}

bool ValidEntryRecord(const WriteEntryRecord* record) {
  return record != nullptr && record->EntryName != nullptr;
}

// ResultSuccess when the writer takes `entry`, else ResultBadInput with the
// reason told to the message callback.
int32_t Check(const VeskWriter& writer, const vesk::ArchiveEntry& entry) {
  return Checked(writer.messageProc, vesk::CheckEntry(entry));
}

int32_t Add(VeskWriter* writer, vesk::ArchiveEntry entry) {
  const int32_t checked = Check(*writer, entry);
  if (checked == ResultSuccess) writer->entries.push_back(std::move(entry));
  return checked;
}

// Drops each entry the writer would refuse (a link's target too long): with
// VESKSetLeaveOutUnstorable told and counted as left out, else the first
// fails the call.
int32_t KeepStorable(VeskWriter* writer, std::vector<vesk::ArchiveEntry>* scanned, vesk::ScanResult* result) {
  size_t kept = 0;
  for (vesk::ArchiveEntry& entry : *scanned) {
    const vesk::WriteResult checked = vesk::CheckEntry(entry);
    if (checked.status == vesk::WriteOk) {
      if (&(*scanned)[kept] != &entry) (*scanned)[kept] = std::move(entry);
      ++kept;
    } else if (!writer->filter.leaveOutUnstorable) {
      return Fail(writer->messageProc, ResultBadInput, checked.message);
    } else {
      Tell(writer->messageProc, MessageWarning, checked.message + " (left out)");
      ++result->leftOut;
      result->leftOutNames.push_back(entry.name);
    }
  }
  scanned->resize(kept);
  return ResultSuccess;
}

int32_t AddPath(VeskWriter* writer, const char* directory, const char* path, uint64_t* entriesAdded) {
  std::vector<vesk::ArchiveEntry> scanned;
  const auto warn = [writer](const std::string& message) { Tell(writer->messageProc, MessageWarning, message); };
  vesk::ScanResult result =
      vesk::ScanPath(*writer->files, directory == nullptr ? "" : directory, path, writer->filter, warn, &scanned);
  if (!result.ok) return Fail(writer->messageProc, result.unreadable ? ResultReadError : ResultBadInput, result.message);
  if (const int32_t kept = KeepStorable(writer, &scanned, &result); kept != ResultSuccess) return kept;
  writer->entries.insert(writer->entries.end(), std::make_move_iterator(scanned.begin()),
                         std::make_move_iterator(scanned.end()));
  writer->skipped += result.skipped;
  writer->excluded += result.excluded;
  writer->leftOut += result.leftOut;
  writer->leftOutNames.insert(result.leftOutNames.begin(), result.leftOutNames.end());
  if (entriesAdded != nullptr) *entriesAdded = scanned.size();
  return ResultSuccess;
}

int32_t AddFile(VeskWriter* writer, const WriteEntryRecord& record, const char* sourcePath) {
  vesk::ArchiveEntry entry = EntryOf(record, vesk::KindFile);
  const int32_t checked = Check(*writer, entry);
  if (checked != ResultSuccess) return checked;
  vesk::FileStatus info;
  const int error = writer->files->StatusAt(vesk::kWorkingDirectory, sourcePath, vesk::Links::DoNotFollow, &info);
  if (error != 0)
    return Fail(writer->messageProc, ResultReadError,
                "cannot read " + vesk::Quoted(sourcePath) + ": " + std::strerror(error));
  if (info.type != vesk::FileStatus::Regular)
    return Fail(writer->messageProc, ResultReadError,
                "cannot read " + vesk::Quoted(sourcePath) + ": not a regular file");
  entry.path = sourcePath;
  entry.size = info.size;
  entry.identity = info.identity;
  writer->entries.push_back(std::move(entry));
  return ResultSuccess;
}

int32_t AddData(VeskWriter* writer, const WriteEntryRecord& record, WriteDataProc dataProc) {
  vesk::ArchiveEntry entry = EntryOf(record, vesk::KindFile);
  const int32_t checked = Check(*writer, entry);
  if (checked != ResultSuccess) return checked;
  std::vector<unsigned char> block(kDataBlockSize);
  while (true) {
    const int32_t got = dataProc(block.data(), kDataBlockSize);
    if (got == 0) break;
    if (got < 0) return Fail(writer->messageProc, ResultAborted, "the data of " + vesk::Quoted(entry.name) + " was given up");
    if (got > kDataBlockSize) return ResultBadCall;
    entry.data.append(reinterpret_cast<const char*>(block.data()), size_t(got));
  }
  writer->entries.push_back(std::move(entry));
  return ResultSuccess;
}

int32_t AddLink(VeskWriter* writer, const WriteEntryRecord& record, const char* target) {
  vesk::ArchiveEntry entry = EntryOf(record, vesk::KindLink);
  entry.data = target;
  return Add(writer, std::move(entry));
}

int32_t SetEntryComment(VeskWriter* writer, const char* entryName, const char* text, int32_t size) {
  std::string name;
  vesk::StoredName(entryName, &name);
  const auto found = std::find_if(writer->entries.rbegin(), writer->entries.rend(),
                                  [&name](const vesk::ArchiveEntry& entry) { return entry.name == name; });
  if (found == writer->entries.rend() && writer->leftOutNames.count(name) != 0) {
    Tell(writer->messageProc, MessageWarning,
         "no comment for " + vesk::Quoted(name) + ": it is left out, and its comment with it");
    return ResultSuccess;
  }
  if (found == writer->entries.rend())
    return Fail(writer->messageProc, ResultNotFound, "no entry is stored as " + vesk::Quoted(entryName));
  if (const int32_t length = Checked(writer->messageProc, vesk::CheckEntryCommentLength(*found, size_t(size)));
      length != ResultSuccess)
    return length;
  std::string comment = CommentOf(text, size);
  found->comment.swap(comment);
  const int32_t checked = Check(*writer, *found);
  if (checked != ResultSuccess) found->comment.swap(comment);  // the earlier one stays
  return checked;
}

// Two of the handle's counts, each into its pointer unless that is null.
int32_t GetCounts(WriterHandle handle, uint64_t VeskWriter::*first, uint64_t* firstOut, uint64_t VeskWriter::*second,
                  uint64_t* secondOut) {
  if (handle == nullptr) return ResultBadCall;
  return vesk::Exclusive(handle, [&] {
    if (firstOut != nullptr) *firstOut = handle->*first;
    if (secondOut != nullptr) *secondOut = handle->*second;
    return int32_t(ResultSuccess);
  });
}

int32_t ResultOf(const vesk::WriteResult& result) {
  switch (result.status) {
    case vesk::WriteOk:
      return ResultSuccess;
    case vesk::WriteBadInput:  // the entries were checked as they came: a file failed
      return ResultReadError;
    case vesk::WriteBadOutput:
      return ResultWriteError;
    case vesk::WriteCancelled:
      break;
  }
  return ResultAborted;
}

int32_t Finish(VeskWriter* writer) {
  writer->finished = true;
  vesk::WriteOptions options = writer->options;
  options.cancel = &writer->stop;
  if (writer->progressProc != nullptr) {
    options.onProgress = [writer](const vesk::WriteProgress& progress) {
      WriteProgressRecord record{progress.entriesDone, progress.entriesTotal, progress.bytesDone,
                                 progress.bytesTotal};
      if (writer->progressProc(&record) == AnswerStop) writer->stop.store(true);
    };
  }
  options.onWarning = [writer](const std::string& message) { Tell(writer->messageProc, MessageWarning, message); };
  const vesk::WriteResult result = vesk::WriteArchive(*writer->files, writer->archivePath, writer->entries, options);
  std::vector<vesk::ArchiveEntry>().swap(writer->entries);  // the data held for them goes now
  writer->leftOut += result.leftOut;
  writer->changed += result.changed;
  if (result.status == vesk::WriteOk) return ResultSuccess;
  return Fail(writer->messageProc, ResultOf(result), result.message);
}

}  // namespace

extern "C" {

VESK_API WriterHandle VESK_CALL VESKCreateArchive(ArchiveCreateRecord* createRecord) {
  if (createRecord == nullptr) return nullptr;
  WriterHandle created = nullptr;
  createRecord->CreateResult = vesk::Guarded([&] { return Create(*createRecord, &created); });
  return created;
}

VESK_API int32_t VESK_CALL VESKAddPath(WriterHandle handle, const char* directory, const char* path,
                                       uint64_t* entriesAdded) {
  if (entriesAdded != nullptr) *entriesAdded = 0;
  if (path == nullptr) return ResultBadCall;
  return Collecting(handle, [&] { return AddPath(handle, directory, path, entriesAdded); });
}

VESK_API int32_t VESK_CALL VESKExcludePattern(WriterHandle handle, const char* pattern) {
  if (pattern == nullptr) return ResultBadCall;
  return Collecting(handle, [&] {
    handle->filter.excludePatterns.emplace_back(pattern);
    return int32_t(ResultSuccess);
  });
}

VESK_API int32_t VESK_CALL VESKSetDereference(WriterHandle handle, int32_t dereference) {
  if (dereference != 0 && dereference != 1) return ResultBadCall;
  return Collecting(handle, [&] {
    handle->filter.followLinks = dereference == 1;
    return int32_t(ResultSuccess);
  });
}

VESK_API int32_t VESK_CALL VESKSetStoredMetadata(WriterHandle handle, int32_t stored) {
  if ((stored & ~(StoreOwners | StoreAttributes)) != 0) return ResultBadCall;
  return Collecting(handle, [&] {
    handle->filter.metadata = vesk::MetadataChoice{(stored & StoreOwners) != 0, (stored & StoreAttributes) != 0};
    return int32_t(ResultSuccess);
  });
}

VESK_API int32_t VESK_CALL VESKSetSync(WriterHandle handle, int32_t sync) {
  if (sync != 0 && sync != 1) return ResultBadCall;
  return Collecting(handle, [&] {
    handle->options.sync = sync == 1;
    return int32_t(ResultSuccess);
  });
}

VESK_API int32_t VESK_CALL VESKGetLeftOut(WriterHandle handle, uint64_t* skipped, uint64_t* excluded) {
  return GetCounts(handle, &VeskWriter::skipped, skipped, &VeskWriter::excluded, excluded);
}

VESK_API int32_t VESK_CALL VESKSetLeaveOutUnstorable(WriterHandle handle, int32_t leaveOut) {
  if (leaveOut != 0 && leaveOut != 1) return ResultBadCall;
  return Collecting(handle, [&] {
    handle->filter.leaveOutUnstorable = leaveOut == 1;
    handle->options.leaveOutUnstorable = leaveOut == 1;
    return int32_t(ResultSuccess);
  });
}

VESK_API int32_t VESK_CALL VESKGetUnstorable(WriterHandle handle, uint64_t* leftOut, uint64_t* changed) {
  return GetCounts(handle, &VeskWriter::leftOut, leftOut, &VeskWriter::changed, changed);
}

VESK_API int32_t VESK_CALL VESKAddFile(WriterHandle handle, const WriteEntryRecord* entryRecord,
                                       const char* sourcePath) {
  if (!ValidEntryRecord(entryRecord) || sourcePath == nullptr) return ResultBadCall;
  return Collecting(handle, [&] { return AddFile(handle, *entryRecord, sourcePath); });
}

VESK_API int32_t VESK_CALL VESKAddData(WriterHandle handle, const WriteEntryRecord* entryRecord,
                                       WriteDataProc dataProc) {
  if (!ValidEntryRecord(entryRecord) || dataProc == nullptr) return ResultBadCall;
  return Collecting(handle, [&] { return AddData(handle, *entryRecord, dataProc); });
}

VESK_API int32_t VESK_CALL VESKAddDirectory(WriterHandle handle, const WriteEntryRecord* entryRecord) {
  if (!ValidEntryRecord(entryRecord)) return ResultBadCall;
  return Collecting(handle, [&] { return Add(handle, EntryOf(*entryRecord, vesk::KindDirectory)); });
}

VESK_API int32_t VESK_CALL VESKAddLink(WriterHandle handle, const WriteEntryRecord* entryRecord,
                                       const char* target) {
  if (!ValidEntryRecord(entryRecord) || target == nullptr) return ResultBadCall;
  return Collecting(handle, [&] { return AddLink(handle, *entryRecord, target); });
}

VESK_API int32_t VESK_CALL VESKSetEntryComment(WriterHandle handle, const char* entryName, const char* comment,
                                               int32_t commentSize) {
  if (entryName == nullptr || !ValidComment(comment, commentSize)) return ResultBadCall;
  return Collecting(handle,
                    [&] { return SetEntryComment(handle, entryName, comment, commentSize); });
}

VESK_API int32_t VESK_CALL VESKFinishArchive(WriterHandle handle) {
  return Collecting(handle, [&] { return Finish(handle); });
}

VESK_API int32_t VESK_CALL VESKGetWriterSystemError(WriterHandle handle, char* pathBuffer, int32_t pathBufferSize) {
  return vesk::GiveFailure(handle == nullptr ? tFailedCreate : handle->files->Last(), pathBuffer, pathBufferSize);
}

VESK_API int32_t VESK_CALL VESKCloseWriter(WriterHandle handle) {
  if (handle != nullptr && handle->busy) return ResultBadCall;
  delete handle;
  return ResultSuccess;
}

VESK_API int32_t VESK_CALL VESKEscapeText(const char* text, char* buffer, int32_t bufferSize) {
  constexpr size_t kLongestText = 500000000;  // shown, at most four bytes each: within int32_t
  if (text == nullptr) return -1;
  const size_t length = std::strlen(text);
  if (length > kLongestText) return -1;
  std::string shown;
  if (vesk::Guarded([&] {
        shown = vesk::Escaped(std::string(text, length));
        return ResultSuccess;
      }) != ResultSuccess)
    return -1;
  if (buffer != nullptr && bufferSize >= 1) {
    const size_t copied = std::min(shown.size(), size_t(bufferSize) - 1);
    std::memcpy(buffer, shown.data(), copied);
    buffer[copied] = '\0';
  }
  return int32_t(shown.size());
}

}  // extern "C"
