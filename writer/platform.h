// platform.h - the few system calls mkvesk makes that POSIX and Windows
// spell differently; platform_posix.cc and platform_win32.cc answer them.
#ifndef VESK_PLATFORM_H
#define VESK_PLATFORM_H

#include <cstdint>
#include <string>
#include <utility>

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#  include <sys/types.h>
// Windows' close-on-exec is "not inherited"; binary mode is every open's
// default (platform_win32.cc sets it).
#  define O_CLOEXEC _O_NOINHERIT
ssize_t pread(int fd, void* buffer, size_t size, off_t offset);
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
#endif

namespace vesk {

struct PathStatus {
  enum Type { Regular, Directory, SymbolicLink, Other };
  Type type = Other;
  // Windows has no mode bits: 0755 for a directory, 0644 for a file, 0444
  // for a read-only one.
  uint16_t permissions = 0;
  int64_t mtimeSeconds = 0;
  uint32_t mtimeNanoseconds = 0;
  uint64_t size = 0;
  // Device and inode, or the volume's serial number and the file's index.
  std::pair<uint64_t, uint64_t> identity;
};

enum class Links { Follow, DoNotFollow };

// False, with errno set, when the path cannot be examined.
bool GetPathStatus(const std::string& path, Links links, PathStatus* status);

// rename(), also over an existing `to` where the system's own refuses.
int RenameOver(const std::string& from, const std::string& to);

// `handler` gets SIGINT and SIGTERM (on Windows: Ctrl+C), without restarts.
void CatchStopSignals(void (*handler)(int));

}  // namespace vesk

#endif  // VESK_PLATFORM_H
