// scan.h - turns the command line's paths into archive entries: names as
// given made relative, directories recursively in byte-wise order, each
// directory after its contents.
#ifndef VESK_SCAN_H
#define VESK_SCAN_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "file_system.h"
#include "writer.h"

namespace vesk {

// The stored form of a path as given: no leading '/', no empty or '.'
// components, no trailing '/'.  False when a component is "..".
bool StoredName(const std::string& path, std::string* name);

struct ScanResult {
  bool ok = true;
  std::string message;  // why not, when !ok
};

using FileSet = std::set<FileIdentity>;

// The volumes that an archive of this name has now: they are replaced, so
// a tree that holds them must not store them.
FileSet ExistingVolumes(InputFiles& files, const std::string& archivePath);

// Appends the entries for `path`, found relative to `directory` (empty:
// the working directory).  Below `path` the walk goes from directory
// handle to directory handle and never follows a symlink.  Skipped files
// (symlinks, devices, files in `excluded`) are told to `warn`.
ScanResult ScanPath(InputFiles& files, const std::string& directory, const std::string& path,
                    const FileSet& excluded, const std::function<void(const std::string&)>& warn,
                    std::vector<ArchiveEntry>* entries);

}  // namespace vesk

#endif  // VESK_SCAN_H
