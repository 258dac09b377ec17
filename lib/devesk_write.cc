// devesk_write.cc - the C ABI's writing side: collects entries through the
// writer's own scan and checks, and hands them to the writer at the finish.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "abi_call.h"
#include "devesk.h"
#include "escaped.h"
#include "file_system.h"
#include "glob.h"
#include "recording_file_system.h"
#include "scan.h"
#include "scan_ahead.h"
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

namespace {

// A path that VESKAddPath noted, for the finish to walk in its place.
// The caller's callbacks, with whatever they were registered with; empty
// for none.
using MessageCallback = std::function<void(int32_t kind, char* text)>;
using ProgressCallback = std::function<int32_t(WriteProgressRecord* progress)>;
using DataCallback = std::function<int32_t(unsigned char* buffer, int32_t bufferSize)>;

struct NotedPath {
  size_t entriesBefore;  // the entries added before it
  size_t directory;      // into VeskWriter::directories
  size_t offset;         // of the path, in VeskWriter::notedText
  size_t length;
  size_t patterns;       // the exclusion patterns given before it
  bool followLinks;
  bool leaveOut;
  vesk::MetadataChoice metadata;
};

// A comment for a name that the walk of a noted path is to store.
struct PendingComment {
  std::string text;
  std::string asGiven;  // the name as the caller gave it
  bool given = false;
  bool leftOut = false;  // the walk left the name out
};

}  // namespace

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
  // With VESKSetWalkAtFinish: the paths noted, their text in one buffer and
  // their directories each once in a row, and the comments for names they
  // are to store, by the path's number and the name.
  bool walkAtFinish = false;
  std::vector<NotedPath> notedPaths;
  std::string notedText;
  std::vector<std::string> directories;
  std::map<std::pair<size_t, std::string>, PendingComment> pendingComments;
  MessageCallback messageProc;
  ProgressCallback progressProc;
  std::atomic<bool> stop{false};
  bool finished = false;
  bool busy = false;
};

namespace {

// Blocks asked of a WriteDataProc.
constexpr int32_t kDataBlockSize = 256 << 10;

void Tell(const MessageCallback& proc, int32_t kind, const std::string& message) {
  if (proc == nullptr) return;
  std::string text = message;  // the callback takes a char*: give it a copy
  proc(kind, &text[0]);
}

// A failure: its reason goes to the message callback, its code to the caller.
int32_t Fail(const MessageCallback& proc, int32_t code, const std::string& message) {
  Tell(proc, MessageError, message);
  return code;
}

// A size no comment has (negative, or bytes without a pointer) is a bad
// call; one over the format's limit is the writer's to refuse, from the
// size alone, before any byte is read.
bool ValidComment(const char* comment, int32_t size) { return size >= 0 && (comment != nullptr || size == 0); }

// ResultSuccess when the writer's check passed, else ResultBadInput with
// the reason told to the message callback.
int32_t Checked(const MessageCallback& proc, const vesk::WriteResult& checked) {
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

// Notes `path` for the finish to walk; one that is excluded is counted at
// once, as AddPath does, with nothing to examine: a list of them costs
// nothing.
int32_t NotePath(VeskWriter* writer, const char* directory, const char* path, uint64_t* entriesAdded) {
  std::string name;
  vesk::StoredName(path, &name);
  if (vesk::ExcludedByPatterns(writer->filter.excludePatterns, name))
    return AddPath(writer, directory, path, entriesAdded);
  const std::string given = directory == nullptr ? "" : directory;
  if (writer->directories.empty() || writer->directories.back() != given) writer->directories.push_back(given);
  const size_t length = std::strlen(path);
  writer->notedPaths.push_back(NotedPath{writer->entries.size(), writer->directories.size() - 1,
                                         writer->notedText.size(), length, writer->filter.excludePatterns.size(),
                                         writer->filter.followLinks, writer->filter.leaveOutUnstorable,
                                         writer->filter.metadata});
  writer->notedText.append(path, length);
  return ResultSuccess;
}

std::string NotedPathText(const VeskWriter& writer, const NotedPath& noted) {
  return writer.notedText.substr(noted.offset, noted.length);
}

// Whether the walk of `noted` may store an entry named `name`.
bool MayHold(const VeskWriter& writer, const NotedPath& noted, const std::string& name) {
  std::string top;
  vesk::StoredName(NotedPathText(writer, noted), &top);
  return top.empty() || name == top || name.compare(0, top.size() + 1, top + "/") == 0;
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

int32_t AddData(VeskWriter* writer, const WriteEntryRecord& record, const DataCallback& dataProc) {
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

// The number of the last noted path that may hold `name` and comes after
// every entry of that name, or notedPaths.size() when there is none.
size_t LastNotedHolder(const VeskWriter& writer, const std::string& name) {
  for (size_t k = writer.notedPaths.size(); k > 0; --k) {
    const NotedPath& noted = writer.notedPaths[k - 1];
    const bool entryAfter = std::any_of(writer.entries.begin() + ptrdiff_t(noted.entriesBefore), writer.entries.end(),
                                        [&name](const vesk::ArchiveEntry& entry) { return entry.name == name; });
    if (entryAfter) break;
    if (MayHold(writer, noted, name)) return k - 1;
  }
  return writer.notedPaths.size();
}

// A comment for what a noted path's walk is to store, checked now, given
// as the walk stores the name.
int32_t SetPendingComment(VeskWriter* writer, size_t noted, const std::string& name, const char* entryName,
                          const char* text, int32_t size) {
  vesk::ArchiveEntry entry;
  entry.name = name;
  if (const int32_t length = Checked(writer->messageProc, vesk::CheckEntryCommentLength(entry, size_t(size)));
      length != ResultSuccess)
    return length;
  entry.comment = CommentOf(text, size);
  if (const int32_t checked = Checked(writer->messageProc, vesk::CheckEntryComment(entry)); checked != ResultSuccess)
    return checked;
  PendingComment& pending = writer->pendingComments[{noted, name}];
  pending.text = std::move(entry.comment);
  pending.asGiven = entryName;
  return ResultSuccess;
}

int32_t SetEntryComment(VeskWriter* writer, const char* entryName, const char* text, int32_t size) {
  std::string name;
  vesk::StoredName(entryName, &name);
  if (const size_t noted = LastNotedHolder(*writer, name); noted != writer->notedPaths.size())
    return SetPendingComment(writer, noted, name, entryName, text, size);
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

// The comment pending for `entry` from the walk of noted path `noted`.
void GiveComment(VeskWriter* writer, size_t noted, vesk::ArchiveEntry* entry) {
  if (writer->pendingComments.empty()) return;
  const auto found = writer->pendingComments.find({noted, entry->name});
  if (found == writer->pendingComments.end()) return;
  entry->comment = found->second.text;
  found->second.given = true;
}

void LeftOut(VeskWriter* writer, size_t noted, const std::string& name) {
  const auto found = writer->pendingComments.find({noted, name});
  if (found != writer->pendingComments.end()) found->second.leftOut = true;
}

// The walk of noted path `noted` into `stream`, with `filter`, by `walks`;
// ResultSuccess, or the code of what stopped it, told.
int32_t Walk(VeskWriter* writer, size_t noted, const vesk::ScanFilter& filter, vesk::ArchiveStream* stream,
             vesk::WalkAhead* walks) {
  const NotedPath& path = writer->notedPaths[noted];
  vesk::WriteResult failure;  // the stream's
  vesk::WriteResult refused;  // an entry the writer refuses
  const auto sink = [&](vesk::ArchiveEntry&& entry) {
    const vesk::WriteResult checked = vesk::CheckEntry(entry);
    if (checked.status != vesk::WriteOk && !path.leaveOut) {
      refused = checked;
      return false;
    }
    if (checked.status != vesk::WriteOk) {
      Tell(writer->messageProc, MessageWarning, checked.message + " (left out)");
      ++writer->leftOut;
      LeftOut(writer, noted, entry.name);
      return true;
    }
    GiveComment(writer, noted, &entry);
    failure = stream->Add(std::move(entry));
    return failure.status == vesk::WriteOk;
  };
  const auto warn = [writer](const std::string& message) { Tell(writer->messageProc, MessageWarning, message); };
  const vesk::ScanResult result = walks->Scan(*writer->files, writer->directories[path.directory],
                                              NotedPathText(*writer, path), filter, warn, sink);
  writer->skipped += result.skipped;
  writer->excluded += result.excluded;
  writer->leftOut += result.leftOut;
  for (const std::string& name : result.leftOutNames) LeftOut(writer, noted, name);
  if (result.ok) return ResultSuccess;
  if (failure.status != vesk::WriteOk) return Fail(writer->messageProc, ResultOf(failure), failure.message);
  if (refused.status != vesk::WriteOk) return Fail(writer->messageProc, ResultBadInput, refused.message);
  return Fail(writer->messageProc, result.unreadable ? ResultReadError : ResultBadInput, result.message);
}

// Each pending comment was given, or its name left out (told).
int32_t CommentsGiven(VeskWriter* writer) {
  for (const auto& [key, pending] : writer->pendingComments) {
    if (pending.given) continue;
    if (!pending.leftOut)
      return Fail(writer->messageProc, ResultNotFound, "no entry is stored as " + vesk::Quoted(pending.asGiven));
    Tell(writer->messageProc, MessageWarning,
         "no comment for " + vesk::Quoted(key.second) + ": it is left out, and its comment with it");
  }
  return ResultSuccess;
}

// Gives `stream` the entries added and the walks of the paths noted, in
// their order; ResultSuccess, or the code of what stopped it, told.
int32_t Feed(VeskWriter* writer, vesk::ArchiveStream* stream, vesk::WalkAhead* walks) {
  size_t next = 0;
  vesk::WriteResult failure;
  const auto addUpTo = [&](size_t end) {
    for (; next < end && failure.status == vesk::WriteOk; ++next) failure = stream->Add(std::move(writer->entries[next]));
    return failure.status == vesk::WriteOk;
  };
  // The filter of the path walked last, changed where a path's is not the same.
  vesk::ScanFilter filter = writer->filter;
  if (vesk::FileIdentity staging; stream->StagingIdentity(&staging)) filter.writing.insert(staging);
  for (size_t noted = 0; noted < writer->notedPaths.size(); ++noted) {
    const NotedPath& path = writer->notedPaths[noted];
    if (!addUpTo(path.entriesBefore)) break;
    if (filter.excludePatterns.size() != path.patterns)
      filter.excludePatterns.assign(writer->filter.excludePatterns.begin(),
                                    writer->filter.excludePatterns.begin() + ptrdiff_t(path.patterns));
    filter.followLinks = path.followLinks;
    filter.leaveOutUnstorable = path.leaveOut;
    filter.metadata = path.metadata;
    if (const int32_t walked = Walk(writer, noted, filter, stream, walks); walked != ResultSuccess) return walked;
  }
  if (!addUpTo(writer->entries.size())) return Fail(writer->messageProc, ResultOf(failure), failure.message);
  return CommentsGiven(writer);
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
  // Declared first, so that its walker ends after the stream's threads.
  vesk::WalkAhead walks;
  vesk::ArchiveStream stream(*writer->files, writer->archivePath, options);
  const int32_t fed = Feed(writer, &stream, &walks);
  std::vector<vesk::ArchiveEntry>().swap(writer->entries);  // the data held for them goes now
  if (fed != ResultSuccess) return fed;
  const vesk::WriteResult result = stream.Finish();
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
  return Collecting(handle, [&] {
    return handle->walkAtFinish ? NotePath(handle, directory, path, entriesAdded)
                                : AddPath(handle, directory, path, entriesAdded);
  });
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
  if ((stored & ~(StoreOwners | StoreAttributes | StoreHardLinks | StoreHoles)) != 0) return ResultBadCall;
  return Collecting(handle, [&] {
    handle->filter.metadata = vesk::MetadataChoice{(stored & StoreOwners) != 0, (stored & StoreAttributes) != 0,
                                                   (stored & StoreHardLinks) != 0, (stored & StoreHoles) != 0};
    return int32_t(ResultSuccess);
  });
}

VESK_API int32_t VESK_CALL VESKSetWalkAtFinish(WriterHandle handle, int32_t walk) {
  if (walk != 0 && walk != 1) return ResultBadCall;
  return Collecting(handle, [&] {
    handle->walkAtFinish = walk == 1;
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

VESK_API int32_t VESK_CALL VESKAddUserData(WriterHandle handle, const WriteEntryRecord* entryRecord,
                                           WriteDataUserProc dataProc, void* userData) {
  if (!ValidEntryRecord(entryRecord) || dataProc == nullptr) return ResultBadCall;
  return Collecting(handle, [&] { return AddData(handle, *entryRecord, vesk::WithUserData(dataProc, userData)); });
}

VESK_API int32_t VESK_CALL VESKSetWriterUserProcs(WriterHandle handle, WriteMessageUserProc messageProc,
                                                  WriteProgressUserProc progressProc, void* userData) {
  return Collecting(handle, [&] {
    handle->messageProc = vesk::WithUserData(messageProc, userData);
    handle->progressProc = vesk::WithUserData(progressProc, userData);
    return int32_t(ResultSuccess);
  });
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
