// scan_ahead.h - a walk on a thread of its own, ahead of the thread that
// takes its entries: the system calls that find and examine each file
// (several a file) no longer hold up the thread that plans and writes the
// archive.
#ifndef VESK_SCAN_AHEAD_H
#define VESK_SCAN_AHEAD_H

#include <functional>
#include <string>

#include "scan.h"

namespace vesk {

// What ScanPath does, with the walk on a worker of the process's thread
// budget: `sink` and `warn` are still called on the calling thread, in the
// walk's order, and the worker stays at most a bounded number of entries
// ahead of them.  When the sink stops the walk, the worker stops at its
// next entry.  With no worker to be had it is ScanPath itself.
ScanResult ScanPathAhead(InputFiles& files, const std::string& directory, const std::string& path,
                         const ScanFilter& filter, const std::function<void(const std::string&)>& warn,
                         const EntrySink& sink);

}  // namespace vesk

#endif  // VESK_SCAN_AHEAD_H
