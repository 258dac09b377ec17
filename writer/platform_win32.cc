/*
 * Gives the rest of the program POSIX behaviour on top of the Windows API and C runtime.
 * Positioned reads and writes are made of a seek and a transfer, while path status comes from a
 * handle opened just to query it. Windows errors from the path calls are turned into errno values,
 * so that callers can report failures the same way on both systems.
 */
#include "platform.h"

#include <windows.h>

#include <cerrno>
#include <csignal>

// Every open() in binary mode, the only one POSIX knows, from before main.
static const int kBinaryOpens = (_fmode = _O_BINARY);

// Returns what _read does: the bytes read, 0 at the end of the file or -1 with errno set. Unlike
// the POSIX call, it moves the descriptor's position.
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _read(fd, buffer, unsigned(size));
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
  return _write(fd, data, unsigned(size));
}

namespace vesk {
namespace {

// Has to run straight after the call that failed, before another API call can change the last
// error. Codes not listed become EIO.
void SetErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    default:
      errno = EIO;
  }
}

// FILETIME counts 100 ns steps from 1601-01-01.
void SetModificationTime(const FILETIME& time, PathStatus* status) {
  constexpr int64_t kTicksFrom1601To1970 = 116444736000000000;
  // The two halves are joined unsigned and made signed before the subtraction, since times before
  // 1970 come out negative.
  const int64_t ticks = int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime) - kTicksFrom1601To1970;
  int64_t seconds = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  // Division rounds towards zero, but the nanoseconds must not be negative. One tick before 1970
  // gives 0 seconds and a rest of -1, which becomes -1 seconds and 9999999 ticks, or 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  status->mtimeSeconds = seconds;
  status->mtimeNanoseconds = uint32_t(rest * 100);
}

PathStatus::Type TypeOf(DWORD attributes, Links links) {
  // Tested before the directory bit, because a link to a directory carries both attributes.
  if (links == Links::DoNotFollow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return PathStatus::SymbolicLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathStatus::Directory;
  return PathStatus::Regular;
}

// The read-only attribute counts for files only; a directory is 0755 even with it set.
uint16_t PermissionsOf(PathStatus::Type type, DWORD attributes) {
  if (type == PathStatus::Directory) return 0755;
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
}

}  // namespace

bool GetPathStatus(const std::string& path, Links links, PathStatus* status) {
  // No access asked: only the attributes are read; backup semantics let a
  // directory open too.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  // Without this flag CreateFileA opens what the link leads to, and the attributes would be the
  // target's.
  if (links == Links::DoNotFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SetErrnoFromLastError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information;
  const BOOL known = GetFileInformationByHandle(handle, &information);
  // Taken before CloseHandle, which could replace the last error with its own.
  if (!known) SetErrnoFromLastError();
  CloseHandle(handle);
  if (!known) return false;
  status->type = TypeOf(information.dwFileAttributes, links);
  status->permissions = PermissionsOf(status->type, information.dwFileAttributes);
  SetModificationTime(information.ftLastWriteTime, status);
  // Widened before the shift, which would otherwise be done in 32 bits: a high half of 1 and a low
  // half of 0 make 4294967296 bytes.
  status->size = (uint64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  status->identity = {information.dwVolumeSerialNumber,
                      (uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
  return true;
}

int RenameOver(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists. The result follows
  // rename(): 0, or -1 with errno set.
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  SetErrnoFromLastError();
  return -1;
}

// Ctrl+C arrives as SIGINT; Windows does not generate SIGTERM itself, so that one comes only from
// a raise() within the process.
void CatchStopSignals(void (*handler)(int)) {
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
}

}  // namespace vesk
