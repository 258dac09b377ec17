/*
 * Answers the calls of platform.h with their direct POSIX counterparts, leaving errno as the
 * system set it for the caller to read.
 */
#include "platform.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

namespace vesk {
namespace {

PathStatus::Type TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return PathStatus::Regular;
  if (S_ISDIR(mode)) return PathStatus::Directory;
  if (S_ISLNK(mode)) return PathStatus::SymbolicLink;
  return PathStatus::Other;
}

}  // namespace

bool GetPathStatus(const std::string& path, Links links, PathStatus* status) {
  struct stat info;
  // lstat describes a link itself, so SymbolicLink can only come out of DoNotFollow. On failure
  // `status` is left untouched.
  const int result = links == Links::Follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
  if (result != 0) return false;
  status->type = TypeOf(info.st_mode);
  // Drops the file type and keeps set-uid, set-gid and sticky with the rest: 0100644 becomes 0644.
  status->permissions = uint16_t(info.st_mode & 07777);
  status->mtimeSeconds = int64_t(info.st_mtim.tv_sec);
  status->mtimeNanoseconds = uint32_t(info.st_mtim.tv_nsec);
  status->size = uint64_t(info.st_size);
  status->identity = {uint64_t(info.st_dev), uint64_t(info.st_ino)};
  return true;
}

int RenameOver(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()); }

void CatchStopSignals(void (*handler)(int)) {
  // Zeroed, so SA_RESTART is not set and a blocking call that a signal interrupts fails with
  // EINTR.
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace vesk
