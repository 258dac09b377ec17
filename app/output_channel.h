// The standard output text channel, raw 8-bit text. To a file or a pipe it
// goes behind a 128-byte buffer: out when the buffer fills, on
// FlushOutputChannel, and at the end. On a terminal or console each message
// goes out whole at its end (EndMessage), in one write when it fits the
// buffer, which there has room for the longest message the tool writes.
// Any failure of the standard channels ends the process at once with the
// error's number as status and a one-line report (StopOnChannelFailure).
#ifndef DVKDLL_OUTPUT_CHANNEL_H
#define DVKDLL_OUTPUT_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

// Checks that standard input and output are open and notes whether
// standard output is a terminal. Failed writes give errors, not signals.
void OpenStandardChannels();

void WriteText(const char* text);
// `length` bytes of text.
void WriteBytes(const char* bytes, size_t length);
// Spaces first, to fill the width; a longer text is written whole.
void WriteTextRightAligned(const char* text, size_t width);
// The digits of `value` at the end of `digits`; returns the first.
char* FormatUnsignedDecimal(uint64_t value, char (&digits)[20]);
// The text written since the last message's end is one message.
void EndMessage();
void FlushOutputChannel();
// The pending text, then `length` bytes of data not to a console, in one
// gathered write where the system has one. A failure of the text stops the
// tool as a flush does; the data's own fate is not told, a failing output
// stopping the tool at the next text.
void WriteDataAfterPendingText(const unsigned char* data, size_t length);

#endif
