// The standard channels as kernel32 handles. Output goes through WriteFile,
// which passes bytes unchanged, so there is no text mode to undo; error
// numbers are Windows' own.
#include "standard_channels.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

namespace {

void CheckOpen(DWORD whichHandle, StandardChannel channel) {
  HANDLE handle = GetStdHandle(whichHandle);
  if (handle == INVALID_HANDLE_VALUE) StopOnChannelFailure(channel, static_cast<int>(GetLastError()));
  if (handle == nullptr) StopOnChannelFailure(channel, ERROR_INVALID_HANDLE);
}

}  // namespace

void PrepareStandardChannels() {
  CheckOpen(STD_INPUT_HANDLE, StandardInputChannel);
  CheckOpen(STD_OUTPUT_HANDLE, StandardOutputChannel);
}

bool StandardOutputIsConsole() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int WriteStandardOutput(const char* bytes, size_t length) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (length > 0) {
    DWORD written = 0;
    if (!WriteFile(output, bytes, static_cast<DWORD>(length), &written, nullptr))
      return static_cast<int>(GetLastError());
    if (written == 0) return ERROR_WRITE_FAULT;  // a handle that takes nothing would loop for ever
    bytes += written;
    length -= written;
  }
  return 0;
}

// No gathered write: the data goes out in one WriteFile of its own.
int WriteStandardOutputWithData(const char* text, size_t textLength, const unsigned char* data,
                                size_t dataLength) {
  int error = WriteStandardOutput(text, textLength);
  if (error != 0) return error;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), data, static_cast<DWORD>(dataLength), &written, nullptr);
  return 0;
}

void WriteStandardError(const char* bytes, size_t length) {
  fwrite(bytes, 1, length, stderr);
  fflush(stderr);
}

void DescribeError(int error, char* text, size_t capacity) {
  text[0] = '\0';
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(error), 0, text, static_cast<DWORD>(capacity), nullptr);
  text[strcspn(text, "\r\n")] = '\0';
}
