// A stand-in for libdevesk that plays a script instead of reading an
// archive, so that the tool can be shown every result code, callback and
// comment size on demand. It also checks the order of the tool's calls and
// reports each breach on standard error (the tests expect it empty).
//
// VESK_SCRIPT names the script, one directive a line (values take \r, \n,
// \t and \\ escapes):
//   open CODE             result of the open (default 0)
//   failed-open-handle    a failed open returns a handle all the same, so
//                         that only OpenResult tells the failure
//   comment TEXT          archive comment
//   comment-bytes N       archive comment of N digits 0123456789 0123...
//   entry NAME            starts an entry
//   size N                its 64-bit size
//   entry-comment TEXT    its comment
//   entry-comment-bytes N its comment of N digits, as comment-bytes
//   ask VOLUME            during its VESKProcessFile: asks for a volume;
//                         the answer 0 makes the entry's result 15
//   notify VOLUME         ... notifies a volume change
//   data TEXT             ... hands a block to the process-data callback
//   data-bytes N          ... a block of N bytes 'd'
//   result CODE           result of its VESKProcessFile (default 0)
//   end CODE              result of the header read after the last entry
//                         (default 10)
// VESK_SCRIPT_LOG, when set, names a file that gets one line per call.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "devesk.h"

struct VeskArchive {
  int unused;
};

namespace {

enum EventKind { EventAsk, EventNotify, EventData };

struct ScriptEvent {
  EventKind kind;
  std::string text;
};

struct ScriptEntry {
  std::string name;
  uint64_t size = 0;
  bool hasComment = false;
  std::string comment;
  std::vector<ScriptEvent> events;
  int32_t result = ResultSuccess;
};

struct Script {
  int32_t openResult = ResultSuccess;
  bool handleOnFailedOpen = false;
  bool hasComment = false;
  std::string comment;
  std::vector<ScriptEntry> entries;
  int32_t endResult = ResultEndOfArchive;
};

// Where the tool stands in the calling order.
enum CallState {
  StateUnopened,
  StateOpenFailed,
  StateAwaitingRead,   // after the open or a successful entry operation
  StateAwaitingEntryOperation,
  StateEntriesOver,    // a read or an entry operation returned non-zero
  StateClosed
};

struct Engine {
  Script script;
  CallState state = StateUnopened;
  size_t nextEntry = 0;
  bool callbacksAllowed = false;
  ChangeVolumeProc changeVolume = nullptr;
  ProcessDataProc processData = nullptr;
  // The comment buffer given at the open, with its announced capacity.
  const char* openCommentBuffer = nullptr;
  int32_t openCommentBufferSize = 0;
  VeskArchive archive;
};

Engine engine;

void Log(const char* format, ...) {
  const char* logName = getenv("VESK_SCRIPT_LOG");
  if (logName == nullptr) return;
  FILE* log = fopen(logName, "a");
  if (log == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  vfprintf(log, format, arguments);
  va_end(arguments);
  fputc('\n', log);
  fclose(log);
}

void Breach(const char* what) {
  fprintf(stderr, "script engine: calling order broken: %s\n", what);
  Log("breach: %s", what);
}

[[noreturn]] void ScriptFailure(const std::string& what) {
  fprintf(stderr, "script engine: %s\n", what.c_str());
  exit(99);
}

std::string Unescape(const std::string& value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    char escaped = value[++i];
    text += escaped == 'r' ? '\r' : escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
  }
  return text;
}

std::string Digits(size_t count) {
  std::string digits;
  for (size_t i = 0; i < count; ++i) digits += static_cast<char>('0' + i % 10);
  return digits;
}

ScriptEntry& CurrentEntry(Script& script, const std::string& keyword) {
  if (script.entries.empty()) ScriptFailure(keyword + " before any entry");
  return script.entries.back();
}

void ApplyDirective(Script& script, const std::string& keyword, const std::string& value) {
  if (keyword == "open") {
    script.openResult = std::stoi(value);
  } else if (keyword == "failed-open-handle") {
    script.handleOnFailedOpen = true;
  } else if (keyword == "comment" || keyword == "comment-bytes") {
    script.hasComment = true;
    script.comment = keyword == "comment" ? value : Digits(std::stoul(value));
  } else if (keyword == "entry") {
    script.entries.emplace_back();
    script.entries.back().name = value;
  } else if (keyword == "size") {
    CurrentEntry(script, keyword).size = std::stoull(value);
  } else if (keyword == "entry-comment" || keyword == "entry-comment-bytes") {
    CurrentEntry(script, keyword).hasComment = true;
    CurrentEntry(script, keyword).comment = keyword == "entry-comment" ? value : Digits(std::stoul(value));
  } else if (keyword == "ask" || keyword == "notify" || keyword == "data") {
    EventKind kind = keyword == "ask" ? EventAsk : keyword == "notify" ? EventNotify : EventData;
    CurrentEntry(script, keyword).events.push_back({kind, value});
  } else if (keyword == "data-bytes") {
    CurrentEntry(script, keyword).events.push_back({EventData, std::string(std::stoul(value), 'd')});
  } else if (keyword == "result") {
    CurrentEntry(script, keyword).result = std::stoi(value);
  } else if (keyword == "end") {
    script.endResult = std::stoi(value);
  } else {
    ScriptFailure("unknown directive: " + keyword);
  }
}

Script LoadScript() {
  const char* scriptName = getenv("VESK_SCRIPT");
  if (scriptName == nullptr) ScriptFailure("VESK_SCRIPT is not set");
  std::ifstream file(scriptName);
  if (!file) ScriptFailure(std::string("cannot read ") + scriptName);
  Script script;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    size_t space = line.find(' ');
    std::string keyword = line.substr(0, space);
    ApplyDirective(script, keyword, space == std::string::npos ? "" : Unescape(line.substr(space + 1)));
  }
  return script;
}

// As the real engine: NUL-terminated, cut to capacity - 1, present only when
// at least one byte was stored.
int32_t StoreComment(const std::string& comment, char* buffer, int32_t capacity) {
  if (buffer == nullptr || capacity < 1) return CommentAbsent;
  size_t stored = comment.size() < static_cast<size_t>(capacity) - 1 ? comment.size()
                                                                    : static_cast<size_t>(capacity) - 1;
  memcpy(buffer, comment.data(), stored);
  buffer[stored] = '\0';
  return stored > 0 ? CommentPresent : CommentAbsent;
}

bool IsOpenHandle(ArchiveHandle handle, const char* operation) {
  if (engine.state == StateUnopened || engine.state == StateOpenFailed) {
    Breach((std::string(operation) + " without an open archive").c_str());
    return false;
  }
  if (engine.state == StateClosed) {
    Breach((std::string(operation) + " after the close").c_str());
    return false;
  }
  if (handle != &engine.archive) {
    Breach((std::string(operation) + " with a foreign handle").c_str());
    return false;
  }
  return true;
}

// The tool registers its callbacks between the open and the first read.
bool MayRegisterCallback(ArchiveHandle handle, const char* operation, const char* logLine) {
  if (!IsOpenHandle(handle, operation)) return false;
  if (!engine.callbacksAllowed) Breach((std::string(operation) + " after the first header read").c_str());
  Log("%s", logLine);
  return true;
}

void CheckClosedAtExit() {
  if (engine.state != StateClosed) Breach("the archive was never closed");
}

int32_t FireEvent(const ScriptEvent& event) {
  if (event.kind == EventData) {
    if (engine.processData == nullptr) return ResultSuccess;
    std::string block = event.text;
    int32_t answer = engine.processData(reinterpret_cast<unsigned char*>(&block[0]),
                                        static_cast<int32_t>(block.size()));
    Log("data %zu -> %d", block.size(), answer);
    return answer == AnswerStop ? ResultAborted : ResultSuccess;
  }
  if (engine.changeVolume == nullptr) return ResultOpenError;
  std::string volume = event.text;
  int32_t mode = event.kind == EventAsk ? VolumeAsk : VolumeNotify;
  int32_t answer = engine.changeVolume(&volume[0], mode);
  Log("%s %s -> %d", event.kind == EventAsk ? "ask" : "notify", volume.c_str(), answer);
  return event.kind == EventAsk && answer == AnswerStop ? ResultOpenError : ResultSuccess;
}

int32_t PlayEntry(const ScriptEntry& entry) {
  for (const ScriptEvent& event : entry.events) {
    int32_t result = FireEvent(event);
    if (result != ResultSuccess) return result;
  }
  return entry.result;
}

}  // namespace

extern "C" {

ArchiveHandle VESKOpenArchive(ArchiveOpenRecord* openRecord) {
  if (engine.state != StateUnopened) Breach("a second open");
  engine.script = LoadScript();
  Log("open %s mode=%d buffer=%d -> %d", openRecord->ArchiveName, openRecord->OpenMode,
      openRecord->CommentBufferSize, engine.script.openResult);
  openRecord->OpenResult = engine.script.openResult;
  if (engine.script.openResult != ResultSuccess) {
    engine.state = StateOpenFailed;
    return engine.script.handleOnFailedOpen ? &engine.archive : nullptr;
  }
  engine.openCommentBuffer = openRecord->CommentBuffer;
  engine.openCommentBufferSize = openRecord->CommentBufferSize;
  atexit(CheckClosedAtExit);
  engine.state = StateAwaitingRead;
  engine.callbacksAllowed = true;
  openRecord->CommentState =
      engine.script.hasComment
          ? StoreComment(engine.script.comment, openRecord->CommentBuffer, openRecord->CommentBufferSize)
          : CommentAbsent;
  return &engine.archive;
}

int32_t VESKSetChangeVolProc(ArchiveHandle handle, ChangeVolumeProc callback) {
  if (!MayRegisterCallback(handle, "VESKSetChangeVolProc", "set-change-volume")) return ResultBadCall;
  engine.changeVolume = callback;
  return ResultSuccess;
}

int32_t VESKSetProcessDataProc(ArchiveHandle handle, ProcessDataProc callback) {
  if (!MayRegisterCallback(handle, "VESKSetProcessDataProc", "set-process-data")) return ResultBadCall;
  engine.processData = callback;
  return ResultSuccess;
}

// Called from the tool's signal handler, where nothing may be logged; a
// script makes no files.
void VESKRemoveTemporaries(void) {}

int32_t VESKReadHeader(ArchiveHandle handle, EntryHeaderRecord* header) {
  if (!IsOpenHandle(handle, "VESKReadHeader")) return ResultBadCall;
  if (engine.state == StateAwaitingEntryOperation) Breach("two header reads in a row");
  if (engine.state == StateEntriesOver) Breach("a header read after the entries ended");
  engine.callbacksAllowed = false;
  const Script& script = engine.script;
  int32_t result = engine.nextEntry < script.entries.size() ? ResultSuccess : script.endResult;
  Log("read-header comment-buffer=%s -> %d", header->CommentBuffer == nullptr ? "null" : "set", result);
  if (result != ResultSuccess) {
    engine.state = StateEntriesOver;
    return result;
  }
  const ScriptEntry& entry = script.entries[engine.nextEntry];
  snprintf(header->FileName, sizeof header->FileName, "%s", entry.name.c_str());
  header->EntrySize = static_cast<uint32_t>(entry.size);
  header->EntrySizeHigh = static_cast<uint32_t>(entry.size >> 32);
  // CommentBufferSize is left unread when there is no buffer. The same
  // buffer as the open's cannot have grown since: a larger size announced
  // for it would let a comment run past its end.
  if (header->CommentBuffer != nullptr && header->CommentBuffer == engine.openCommentBuffer &&
      header->CommentBufferSize != engine.openCommentBufferSize)
    Breach("the header's comment buffer announced with another size than at the open");
  header->CommentState = header->CommentBuffer != nullptr && entry.hasComment
                             ? StoreComment(entry.comment, header->CommentBuffer, header->CommentBufferSize)
                             : CommentAbsent;
  engine.state = StateAwaitingEntryOperation;
  return ResultSuccess;
}

int32_t VESKProcessFile(ArchiveHandle handle, int32_t operation, const char* destinationPath,
                        const char* destinationName) {
  if (!IsOpenHandle(handle, "VESKProcessFile")) return ResultBadCall;
  if (engine.state != StateAwaitingEntryOperation) {
    Breach("VESKProcessFile without a header read before it");
    return ResultBadCall;
  }
  if (destinationPath != nullptr || destinationName != nullptr) Breach("a destination was given");
  int32_t result = PlayEntry(engine.script.entries[engine.nextEntry++]);
  Log("process op=%d -> %d", operation, result);
  engine.state = result == ResultSuccess ? StateAwaitingRead : StateEntriesOver;
  return result;
}

int32_t VESKCloseArchive(ArchiveHandle handle) {
  if (!IsOpenHandle(handle, "VESKCloseArchive")) return ResultBadCall;
  Log("close");
  engine.state = StateClosed;
  return ResultSuccess;
}

}  // extern "C"
