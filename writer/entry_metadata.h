// entry_metadata.h - what the writer stores of a file beside its kind,
// rwx bits and time (FORMAT.md 5.5): owner and group by id and name, and
// extended attributes, as an entry's encoded metadata area.
#ifndef VESK_ENTRY_METADATA_H
#define VESK_ENTRY_METADATA_H

#include <cstdint>
#include <map>
#include <string>

#include "file_system.h"
#include "writer.h"

namespace vesk {

// Which parts are stored; the special bits always are.
struct MetadataChoice {
  bool owners = true;
  bool attributes = true;
  bool hardLinks = true;  // else every name of a file is a copy of its own
  bool holes = true;  // a file that takes 4 KiB less room than its size is looked at for holes
};

class MetadataCapture {
 public:
  MetadataCapture(InputFiles& files, MetadataChoice choice) : files_(files), choice_(choice) {}

  // Sets `entry`'s metadata area from `info` (a device's numbers too, by
  // `entry`'s kind), and from the attributes of `file` (the regular file
  // or directory `info` is, open; kNoFile for none).  Empty, or why something could not be stored (the entry is
  // then stored without it).
  std::string Capture(const FileStatus& info, FileHandle file, ArchiveEntry* entry);

 private:
  const std::string& UserName(uint32_t id);
  const std::string& GroupName(uint32_t id);

  InputFiles& files_;
  const MetadataChoice choice_;
  // A tree has few owners: each is asked for once.
  std::map<uint32_t, std::string> users_;
  std::map<uint32_t, std::string> groups_;
};

}  // namespace vesk

#endif  // VESK_ENTRY_METADATA_H
