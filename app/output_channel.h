// The standard output text channel: standard output behind a 128-byte
// buffer, raw 8-bit text. On a terminal or console every text goes out as it is written;
// otherwise when the buffer fills, on FlushOutputChannel, and at the end.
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
// Spaces first, to fill the width; a longer text is written whole.
void WriteTextRightAligned(const char* text, size_t width);
void WriteUnsignedDecimal(uint64_t value);
void FlushOutputChannel();

#endif
