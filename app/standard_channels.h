// The platform's side of the output channel: the standard channels
// themselves, below the buffer that output_channel.cc keeps.
#ifndef DVKDLL_STANDARD_CHANNELS_H
#define DVKDLL_STANDARD_CHANNELS_H

#include <stddef.h>

// Checks that standard input and output are open and readies standard
// output for raw bytes; stops the process when either is missing.
void PrepareStandardChannels();

bool StandardOutputIsConsole();

// Writes what it can of the block to standard error; nothing reads the
// outcome, there being no channel left to tell a failure on.
void WriteStandardError(const char* bytes, size_t length);

// The system's text for the error number, on one line, cut to capacity.
void DescribeError(int error, char* text, size_t capacity);

enum StandardChannel { StandardInputChannel, StandardOutputChannel };

// Writes the whole block to standard output; 0 or the system's error number.
int WriteStandardOutput(const char* bytes, size_t length);

// Writes the text whole, then the data, to standard output (not a console):
// both in one gathered write where the system has one. 0 when the text went
// out whole, else the system's error number, no byte of the data written;
// the data's own fate is not told.
int WriteStandardOutputWithData(const char* text, size_t textLength, const unsigned char* data,
                                size_t dataLength);

// Reports the failure in one line and ends the process at once with the
// error's number as status: nothing else may run once a channel has failed,
// least of all a second flush of it. The line goes to standard output where
// it still can (standard input failed, standard output takes it), otherwise
// to standard error. The same on every system (standard_channels.cc).
[[noreturn]] void StopOnChannelFailure(StandardChannel failed, int error);

#endif
