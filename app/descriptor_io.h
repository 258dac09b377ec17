// Writing a whole block to a POSIX descriptor, shared by the console layer
// and the output channel.
#ifndef DVKDLL_DESCRIPTOR_IO_H
#define DVKDLL_DESCRIPTOR_IO_H

#include <stddef.h>

// Goes on after short writes and EINTR. Returns 0 when every byte went out,
// otherwise the errno of the failure; *written gets the count that did.
int WriteWhole(int descriptor, const void* bytes, size_t length, size_t* written);
// The same for two blocks one after the other, gathered into as few writes
// as the system takes; *written counts across both.
int WriteWholePair(int descriptor, const void* first, size_t firstLength, const void* second,
                   size_t secondLength, size_t* written);

#endif
