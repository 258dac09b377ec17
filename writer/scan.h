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

#include "entry_metadata.h"
#include "file_system.h"
#include "writer.h"

namespace vesk {

// The stored form of a path as given: no empty or '.' components, no
// trailing '/', and none of what could lead out of where it is extracted:
// a leading '/' or all up to the last ".." component, returned (empty
// when nothing was dropped).
std::string StoredName(const std::string& path, std::string* name);

struct ScanResult {
  bool ok = true;
  std::string message;  // why not, when !ok
  bool unreadable = false;  // when !ok: a file that cannot be read, not a name that cannot be stored
  bool stopped = false;     // when !ok: the sink stopped the walk
  // What the walk left out: files skipped with a warning, and files and
  // directories excluded by a pattern (an excluded directory counts once,
  // its contents not at all).
  uint64_t skipped = 0;
  uint64_t excluded = 0;
  // With ScanFilter::leaveOutUnstorable: the paths that could not be
  // stored, each told with a warning, and their names as they would have
  // been stored (a directory's stands for all below it).
  uint64_t leftOut = 0;
  std::vector<std::string> leftOutNames;
};

using FileSet = std::set<FileIdentity>;

// What a walk leaves out besides what cannot be stored, and how it takes links.
struct ScanFilter {
  // Skipped with a warning, files and directories: an archive must not
  // hold itself.
  FileSet ownVolumes;
  // Names matching one, whole or by a component, are left out without a
  // word, and an excluded directory is not opened (ExcludedByPatterns).
  std::vector<std::string> excludePatterns;
  // Symbolic links are stored as links; with followLinks what they point
  // to is stored in their place (a dangling one stays a link), and a
  // directory met again below itself is skipped.
  bool followLinks = false;
  // A path that cannot be stored (it cannot be examined, opened or read,
  // its name breaks a rule, it holds '..') is left out with a warning, and
  // the walk goes on; without it, the walk fails there.
  bool leaveOutUnstorable = false;
  // Owners and extended attributes stored, or left out.
  MetadataChoice metadata;
  // Left out without a word: the staging directory of the archive being
  // written as the walk goes, which was not there when it was asked for.
  FileSet writing = {};
};

// The volumes that an archive of this name has now, and the staging
// directories beside it (volume_output.h): they are replaced or left over,
// so a tree that holds them must not store them.
FileSet ExistingVolumes(InputFiles& files, const std::string& archivePath);

// Takes each entry as the walk finds it; false stops the walk.
using EntrySink = std::function<bool(ArchiveEntry&& entry)>;

// Gives `sink` the entries for `path`, found relative to `directory` (empty:
// the working directory).  Below `path` the walk goes from directory
// handle to directory handle and follows no symlink unless the filter
// says so.  Skipped files (sockets, the filter's own volumes, links where
// the system gives no target) and paths left out are told to `warn`.  Names
// are matched against the filter's patterns before their files are
// examined, so an excluded file that cannot be read is no failure.
ScanResult ScanPath(InputFiles& files, const std::string& directory, const std::string& path,
                    const ScanFilter& filter, const std::function<void(const std::string&)>& warn,
                    const EntrySink& sink);
// The same, appending the entries to `entries`.
ScanResult ScanPath(InputFiles& files, const std::string& directory, const std::string& path,
                    const ScanFilter& filter, const std::function<void(const std::string&)>& warn,
                    std::vector<ArchiveEntry>* entries);

}  // namespace vesk

#endif  // VESK_SCAN_H
