// dvkdll: lists, extracts, tests and prints VESK archives through the
// archive engine, one command per run.

#include <stdint.h>
#include <string.h>

#include "console.h"
#include "devesk.h"
#include "output_channel.h"

namespace {

enum ProcessMode { ModeExtract = 0, ModeTest = 1, ModePrint = 2 };

// Usage and a command that met no engine failure end with 0; one that did
// ends with 1, so that a script can tell a damaged archive from a good one.
enum ExitStatus { ExitClean = 0, ExitEngineFailure = 1 };

const int32_t ListCommentBufferSize = 16384;
const int32_t ProcessCommentBufferSize = 16385;
const size_t ProgressNameWidth = 45;

HANDLE ConsoleInput;
HANDLE ConsoleOutput;
// Asked once: a console cannot become a file, and asking per block of
// printed data cost a system call or two each time.
bool OutputIsConsole;

int32_t VESK_CALL OnChangeVolume(char* volumeName, int32_t mode);
int32_t VESK_CALL OnProcessData(unsigned char* blockAddress, int32_t blockSize);

struct ProcessModeRow {
  const char* progressText;
  const char* afterName;
  int32_t operation;
  ProcessDataProc dataCallback;
};

const ProcessModeRow processModeTable[] = {
    {"\r\nExtracting ", "", OperationExtract, nullptr},  // ModeExtract
    {"\r\nTesting ", "", OperationTest, nullptr},        // ModeTest
    {"\r\nPrinting ", "\r\n", OperationTest, OnProcessData},  // ModePrint
};

struct OpenFailureRow {
  int32_t code;
  const char* beforeName;
  const char* afterName;  // null: the message does not name the archive
};

const OpenFailureRow openFailureTable[] = {
    {ResultNoMemory, "\r\nNot enough memory", nullptr},
    {ResultBadData, "\r\n", ": archive header broken"},
    {ResultBadArchive, "\r\n", " is not VESK archive"},
    {ResultOpenError, "\r\nCannot open ", ""},
};

struct ProcessFailureRow {
  int32_t code;
  const char* text;
};

const ProcessFailureRow processFailureTable[] = {
    {ResultBadData, "CRC error"},          {ResultBadArchive, "Bad volume"},
    {ResultUnknownFormat, "Unknown archive format"},
    {ResultOpenError, "Volume open error"}, {ResultCreateError, "File create error"},
    {ResultCloseError, "File close error"}, {ResultReadError, "Read error"},
    {ResultWriteError, "Write error"},
};

template <typename Row, size_t Count>
const Row* FindRow(const Row (&table)[Count], int32_t code) {
  for (const Row& row : table)
    if (row.code == code) return &row;
  return nullptr;
}

char UpperCaseLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void ShowUsage() {
  WriteText("\r\n");
  WriteText("DVKDLL.   This is a simple example of DEVESK.DLL usage\r\n");
  WriteText("\r\nSyntax:\r\n");
  WriteText("\r\nDVKDLL X <Archive>     extract archive contents");
  WriteText("\r\nDVKDLL T <Archive>     test archive contents");
  WriteText("\r\nDVKDLL P <Archive>     print archive contents to stdout");
  WriteText("\r\nDVKDLL L <Archive>     view archive contents\r\n");
  EndMessage();
}

void ShowComment(const char* text) {
  WriteText("\r\n");
  WriteText("Comment:");
  WriteText("\r\n");
  WriteText(text);
  WriteText("\r\n");
  WriteText("\r\n");
  EndMessage();
}

void ReportOpenFailure(int32_t code, const char* archiveName) {
  const OpenFailureRow* row = FindRow(openFailureTable, code);
  if (row == nullptr) return;
  WriteText(row->beforeName);
  if (row->afterName != nullptr) {
    WriteText(archiveName);
    WriteText(row->afterName);
  }
  EndMessage();
}

void ReportProcessFailure(int32_t code) {
  const ProcessFailureRow* row = FindRow(processFailureTable, code);
  if (row == nullptr) return;
  WriteText(row->text);
  EndMessage();
}

// Waits for a key press at the console; Q gives up. Without a console
// nobody can insert the volume, so that gives up too, at once.
int32_t AwaitVolumeAnswer() {
  INPUT_RECORD event;
  DWORD eventsRead;
  while (ReadConsoleInputA(ConsoleInput, &event, 1, &eventsRead)) {
    if (eventsRead == 1 && event.EventType == KEY_EVENT && event.Event.KeyEvent.bKeyDown)
      return UpperCaseLetter(event.Event.KeyEvent.uChar.AsciiChar) == 'Q' ? AnswerStop
                                                                           : AnswerContinue;
  }
  return AnswerStop;
}

int32_t VESK_CALL OnChangeVolume(char* volumeName, int32_t mode) {
  int32_t answer = AnswerContinue;
  if (mode == VolumeAsk) {
    WriteText("\r\nInsert disk with ");
    WriteText(volumeName);
    WriteText(" and press 'Enter' or enter 'Q' to exit ");
    EndMessage();
    answer = AwaitVolumeAnswer();
  }
  WriteText("\r\n");
  EndMessage();
  return answer;
}

int32_t VESK_CALL OnProcessData(unsigned char* blockAddress, int32_t blockSize) {
  // The data's own fate does not change the answer; a failing standard
  // output still stops the tool at the next flush of text.
  if (OutputIsConsole) {
    FlushOutputChannel();
    DWORD written;
    WriteConsoleA(ConsoleOutput, blockAddress, static_cast<DWORD>(blockSize), &written, nullptr);
  } else {
    // WriteConsoleA takes only a console: to a file or a pipe the block goes
    // out with the text before it, in one write where the system gathers
    // writes, or every entry's data would cost a write of its own.
    WriteDataAfterPendingText(blockAddress, static_cast<size_t>(blockSize));
  }
  FlushOutputChannel();
  return AnswerContinue;
}

// Opens the archive and shows its comment; false when the open failed, which
// has then been told and leaves nothing to close.
bool OpenArchiveForCommand(char* archiveName, int32_t openMode, char* commentBuffer,
                           int32_t commentBufferSize, ArchiveHandle* handle) {
  ArchiveOpenRecord openRecord;
  openRecord.ArchiveName = archiveName;
  openRecord.OpenMode = openMode;
  openRecord.CommentBuffer = commentBuffer;
  openRecord.CommentBufferSize = commentBufferSize;
  *handle = VESKOpenArchive(&openRecord);
  if (openRecord.OpenResult != ResultSuccess) {
    ReportOpenFailure(openRecord.OpenResult, archiveName);
    return false;
  }
  if (openRecord.CommentState == CommentPresent) ShowComment(commentBuffer);
  VESKSetChangeVolProc(*handle, OnChangeVolume);
  return true;
}

// One entry's share of a command; returns VESKProcessFile's result.
typedef int32_t (*EntryStep)(ArchiveHandle handle, const EntryHeaderRecord& header,
                             const ProcessModeRow* mode);

char* AppendToLine(char* end, const char* bytes, size_t length) {
  memcpy(end, bytes, length);
  return end + length;
}

// The entry's line composed whole and appended at once: a listing writes
// one for every entry, and five appends cost more than its bytes.
void WriteEntryLine(const EntryHeaderRecord& header) {
  char line[2 + sizeof header.FileName + 1 + 20 + 1];
  const void* nul = memchr(header.FileName, '\0', sizeof header.FileName);
  const size_t nameLength =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - header.FileName) : sizeof header.FileName;
  char digits[20];
  const char* firstDigit =
      FormatUnsignedDecimal(static_cast<uint64_t>(header.EntrySizeHigh) << 32 | header.EntrySize, digits);
  char* end = AppendToLine(line, "\r\n", 2);
  end = AppendToLine(end, header.FileName, nameLength);
  end = AppendToLine(end, " ", 1);
  end = AppendToLine(end, firstDigit, static_cast<size_t>(digits + sizeof digits - firstDigit));
  end = AppendToLine(end, " ", 1);
  WriteBytes(line, static_cast<size_t>(end - line));
}

int32_t ListEntry(ArchiveHandle handle, const EntryHeaderRecord& header, const ProcessModeRow*) {
  WriteEntryLine(header);
  EndMessage();
  if (header.CommentState == CommentPresent) ShowComment(header.CommentBuffer);
  return VESKProcessFile(handle, OperationSkip, nullptr, nullptr);
}

int32_t ProcessEntry(ArchiveHandle handle, const EntryHeaderRecord& header,
                     const ProcessModeRow* mode) {
  WriteText(mode->progressText);
  WriteTextRightAligned(header.FileName, ProgressNameWidth);
  WriteText(mode->afterName);
  EndMessage();
  int32_t result = VESKProcessFile(handle, mode->operation, nullptr, nullptr);
  if (result == ResultSuccess) {
    WriteText(" Ok");
    EndMessage();
  }
  return result;
}

// Alternates header reads and entry steps until either fails, then closes
// the archive. True when the walk reached the archive's end record.
bool WalkEntries(ArchiveHandle handle, EntryHeaderRecord* header, EntryStep step,
                 const ProcessModeRow* mode) {
  int32_t readResult = VESKReadHeader(handle, header);
  while (readResult == ResultSuccess) {
    int32_t stepResult = step(handle, *header, mode);
    if (stepResult != ResultSuccess) {
      ReportProcessFailure(stepResult);
      break;
    }
    readResult = VESKReadHeader(handle, header);
  }
  if (readResult == ResultBadData) {
    WriteText("\r\nFile header broken");
    EndMessage();
  }
  VESKCloseArchive(handle);
  return readResult == ResultEndOfArchive;
}

bool ListArchive(char* archiveName) {
  char commentBuffer[ListCommentBufferSize];
  ArchiveHandle handle;
  if (!OpenArchiveForCommand(archiveName, OpenForList, commentBuffer, ListCommentBufferSize,
                             &handle))
    return false;
  EntryHeaderRecord header;
  header.CommentBuffer = commentBuffer;
  header.CommentBufferSize = ListCommentBufferSize;
  WriteText("\r\nFile                       Size");
  WriteText("\r\n-------------------------------");
  EndMessage();
  return WalkEntries(handle, &header, ListEntry, nullptr);
}

bool ProcessArchive(char* archiveName, ProcessMode mode) {
  char commentBuffer[ProcessCommentBufferSize];
  ArchiveHandle handle;
  if (!OpenArchiveForCommand(archiveName, OpenForExtract, commentBuffer,
                             ProcessCommentBufferSize, &handle))
    return false;
  const ProcessModeRow* row = &processModeTable[mode];
  if (row->dataCallback != nullptr) VESKSetProcessDataProc(handle, row->dataCallback);
  EntryHeaderRecord header;
  header.CommentBuffer = nullptr;  // entry comments are not shown here
  return WalkEntries(handle, &header, ProcessEntry, row);
}

bool RunListing(char* archiveName, ProcessMode) { return ListArchive(archiveName); }

struct CommandRow {
  char letter;
  bool (*run)(char* archiveName, ProcessMode mode);
  ProcessMode mode;
};

const CommandRow commandTable[] = {
    {'X', ProcessArchive, ModeExtract},
    {'T', ProcessArchive, ModeTest},
    {'P', ProcessArchive, ModePrint},
    {'L', RunListing, ModeTest},  // the listing has no mode; any value will do
};

ExitStatus RunCommandLine(int argc, char** argv) {
  char* arguments[2];
  int found = 0;
  for (int i = 1; i < argc && found < 2; ++i)
    if (argv[i][0] != '\0') arguments[found++] = argv[i];
  if (found == 2) {
    char letter = UpperCaseLetter(arguments[0][0]);
    for (const CommandRow& command : commandTable)
      if (command.letter == letter)
        return command.run(arguments[1], command.mode) ? ExitClean : ExitEngineFailure;
  }
  ShowUsage();
  return ExitClean;
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardChannels();
  ConsoleInput = GetStdHandle(STD_INPUT_HANDLE);
  ConsoleOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD consoleMode;
  OutputIsConsole = GetConsoleMode(ConsoleOutput, &consoleMode) != 0;
  ExitStatus status = RunCommandLine(argc, argv);
  FlushOutputChannel();
  return status;
}
