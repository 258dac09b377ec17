// metadata_restore.h - an entry's owner, attributes and special bits
// given to its output before it is published (FORMAT.md 5.5).
#ifndef VESK_METADATA_RESTORE_H
#define VESK_METADATA_RESTORE_H

#include <cstdint>
#include <string>

#include "file_system.h"
#include "format.h"

namespace vesk {

// What `entry`'s metadata area and special bits ask of its output file or
// directory, open as `file` and already given the rwx bits `mode`: for the
// superuser the owner, by name then by id, and the set-uid and set-gid
// bits only where the owner was restored (an owner refused is left out);
// the sticky bit; extended
// attributes wherever the process may set them, security.* and trusted.*
// only for the superuser, one it may not set left out.  ResultSuccess,
// ResultBadData for an unsound area, or ResultCloseError where the file
// system fails.
int32_t RestoreMetadata(FileSystem& files, FileHandle file, const EntryFixed& entry, const std::string& area,
                        uint32_t mode);

// For a link made under `name` in `directory`: its owner, where the
// superuser extracts and the file system takes it.  ResultSuccess, or
// ResultBadData for an unsound area.
int32_t RestoreOwnerAt(FileSystem& files, FileHandle directory, const std::string& name, const EntryFixed& entry,
                       const std::string& area);

}  // namespace vesk

#endif  // VESK_METADATA_RESTORE_H
