// The failure of a standard channel, told through whichever platform's
// channels are still there.
#include "standard_channels.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void StopOnChannelFailure(StandardChannel failed, int error) {
  char description[256];
  DescribeError(error, description, sizeof description);
  char report[320];
  snprintf(report, sizeof report, "dvkdll: %s: %s\n",
           failed == StandardInputChannel ? "standard input" : "standard output", description);
  size_t length = strlen(report);
  if (failed == StandardOutputChannel || WriteStandardOutput(report, length) != 0)
    WriteStandardError(report, length);
  _Exit(error);
}
