// file_system_extensions.h - what the POSIX seam (file_system_posix.cc)
// takes from the system beyond POSIX, where the system has it.  Linux's
// calls are in file_system_linux.cc.  Every other POSIX system builds
// file_system_no_extensions.cc instead, whose every answer is that of a
// system without the feature, so that the seam takes its portable way:
// one O_NOFOLLOW open per component, named temporaries, the umask learned
// from a file made and removed at once, no files made ahead.
#ifndef VESK_FILE_SYSTEM_EXTENSIONS_H
#define VESK_FILE_SYSTEM_EXTENSIONS_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metadata.h"

namespace vesk {

inline int ErrorOf(int callResult) { return callResult < 0 ? errno : 0; }

template <typename Call>
auto RetryInterrupted(Call call) {
  decltype(call()) result;
  do result = call();
  while (result < 0 && errno == EINTR);
  return result;
}

// The directory `path` below the directory `base`, reached with no symlink
// followed and no step out of `base`, opened with openat's `flags`: 0 or
// an errno value, ENOSYS where the system has no such open.
int OpenResolvedBeneath(int base, const std::string& path, int flags, int* directory);

// A new file in `directory` that has no name: a descriptor, or -1 with
// errno set, EOPNOTSUPP where the system has no such files (EISDIR or
// EINVAL where the file system has none).
int OpenNameless(int directory, mode_t mode);
// Whether the nameless file `fd` is reachable by its name in the process's
// list of descriptors below `procDirectory`, as LinkByProc needs.
bool CanLinkByProc(const std::string& procDirectory, int fd);
// Gives the nameless file `fd` the name `name` in `directory`: by the
// descriptor itself (ENOENT where the process may not), or by its name
// below `procDirectory`.  0 or an errno value; ENOTSUP where the system
// has no way.
int LinkByDescriptor(int fd, int directory, const std::string& name);
int LinkByProc(const std::string& procDirectory, int fd, int directory, const std::string& name);

// The process's umask as the system tells it without changing it (umask(2)
// reads it only by setting it, which races with other threads), or -1.
int ReadUmask(const std::string& procDirectory);
// How many descriptors the process holds open; false where it cannot tell.
bool CountOpenDescriptors(const std::string& procDirectory, size_t* open);
// Whether `directory` gives new files in it access entries of its own (a
// default access list); a list that cannot be read, or a system that
// cannot tell, counts as one.
bool GivesInheritedAccess(int directory);

// A device number's two parts; where the system gives no way to split
// it, all of it is the minor number.
void SplitDevice(dev_t device, uint32_t* major, uint32_t* minor);

// Sets the extended attribute `name` of the open file `fd`: 0 or an errno
// value, ENOTSUP where the system keeps none.
int SetAttributeOf(int fd, const std::string& name, const std::string& value);

// A device node `name` in `directory` of the type `type` (S_IFCHR or
// S_IFBLK) and the numbers `major` and `minor`, mode 0600: 0 or an errno
// value, ENOTSUP where the system gives no way.
int MakeDevice(int directory, const std::string& name, mode_t type, uint32_t major, uint32_t minor);

// The extended attributes of the open file `fd`: 0 or an errno value, and
// none where the system or the file system keeps none.
int ListAttributes(int fd, std::vector<ExtendedAttribute>* attributes);

}  // namespace vesk

#endif  // VESK_FILE_SYSTEM_EXTENSIONS_H
