// The console calls the tool makes, with their kernel32 shapes: a Windows
// build takes them from <windows.h>, every other build from the POSIX layer.
#ifndef DVKDLL_CONSOLE_H
#define DVKDLL_CONSOLE_H

#if defined(_WIN32)
#  include <windows.h>
#else
#  include "console_posix.h"
#endif

#endif
