// The platform's side of the output channel: the standard channels
// themselves, below the buffer that output_channel.cc keeps.
#ifndef DVKDLL_STANDARD_CHANNELS_H
#define DVKDLL_STANDARD_CHANNELS_H

#include <stddef.h>

// Checks that standard input and output are open and readies standard
// output for raw bytes; stops the process when either is missing.
void PrepareStandardChannels();

bool StandardOutputIsConsole();

// Writes the whole block to standard output; 0 or the system's error number.
int WriteStandardOutput(const char* bytes, size_t length);

// Reports the failure in one line on standard error and ends the process at
// once with the error's number as status: nothing else may run once a
// channel has failed, least of all a second flush of it.
[[noreturn]] void StopOnChannelFailure(const char* channelName, int error);

#endif
