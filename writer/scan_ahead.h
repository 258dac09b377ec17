// scan_ahead.h - a walk on a thread of its own, ahead of the thread that
// takes its entries: the system calls that find and examine each file
// (several a file) no longer hold up the thread that plans and writes the
// archive.
#ifndef VESK_SCAN_AHEAD_H
#define VESK_SCAN_AHEAD_H

#include <functional>
#include <string>

#include "scan.h"
#include "thread_pool.h"

namespace vesk {

// A worker of the process's thread budget for a run's walks, kept from
// its first walk until it is destroyed, after the archive is written: a
// walker that ended while the archive was still being written would give
// its place to another thread before it was gone itself.
class WalkAhead {
 public:
  WalkAhead() : worker_(1, 1) {}

  // What ScanPath does, with the walk on the worker: `sink` and `warn` are
  // still called on the calling thread, in the walk's order, and the
  // worker stays at most a bounded number of entries ahead of them.  When
  // the sink stops the walk, or throws, the worker stops at its next entry.
  // With no worker to be had it is ScanPath itself.
  ScanResult Scan(InputFiles& files, const std::string& directory, const std::string& path,
                  const ScanFilter& filter, const std::function<void(const std::string&)>& warn,
                  const EntrySink& sink);

 private:
  ThreadPool worker_;
};

}  // namespace vesk

#endif  // VESK_SCAN_AHEAD_H
