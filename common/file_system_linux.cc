// file_system_linux.cc - the POSIX seam's calls beyond POSIX on Linux:
// openat2, O_TMPFILE files linked by descriptor or through /proc, and what
// /proc tells of the process.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "file_system_extensions.h"

namespace vesk {
namespace {

std::string ProcPathOf(const std::string& procDirectory, int fd) {
  return procDirectory + "/self/fd/" + std::to_string(fd);
}

}  // namespace

int OpenResolvedBeneath(int base, const std::string& path, int flags, int* directory) {
  struct open_how how {};
  how.flags = uint64_t(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = RetryInterrupted([&] { return syscall(SYS_openat2, base, path.c_str(), &how, sizeof how); });
  *directory = int(fd);
  return ErrorOf(int(fd));
}

int OpenNameless(int directory, mode_t mode) {
  return RetryInterrupted([&] { return openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
}

// /proc may be missing (chroots, small containers).
bool CanLinkByProc(const std::string& procDirectory, int fd) {
  struct stat byProc, byDescriptor;
  return stat(ProcPathOf(procDirectory, fd).c_str(), &byProc) == 0 && fstat(fd, &byDescriptor) == 0 &&
         byProc.st_dev == byDescriptor.st_dev && byProc.st_ino == byDescriptor.st_ino;
}

// Needs CAP_DAC_READ_SEARCH, and spares the walk of the /proc name.
int LinkByDescriptor(int fd, int directory, const std::string& name) {
  return ErrorOf(linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH));
}

int LinkByProc(const std::string& procDirectory, int fd, int directory, const std::string& name) {
  return ErrorOf(
      linkat(AT_FDCWD, ProcPathOf(procDirectory, fd).c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW));
}

// From the Umask line of /proc/self/status.
int ReadUmask(const std::string& procDirectory) {
  const int fd = open((procDirectory + "/self/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t n = RetryInterrupted([&] { return read(fd, text, sizeof text - 1); });
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return -1;
  const char* digits = line + std::strlen("\nUmask:");
  char* end = nullptr;
  const long mask = std::strtol(digits, &end, 8);
  return end == digits || mask < 0 || mask > 0777 ? -1 : int(mask);
}

// The entries of /proc/self/fd, less the one reading it.
bool CountOpenDescriptors(const std::string& procDirectory, size_t* open) {
  DIR* listing = opendir((procDirectory + "/self/fd").c_str());
  if (listing == nullptr) return false;
  size_t entries = 0;
  while (const dirent* child = readdir(listing))
    if (std::strcmp(child->d_name, ".") != 0 && std::strcmp(child->d_name, "..") != 0) ++entries;
  closedir(listing);
  *open = entries > 0 ? entries - 1 : 0;
  return true;
}

bool GivesInheritedAccess(int directory) {
  const ssize_t size = fgetxattr(directory, "system.posix_acl_default", nullptr, 0);
  return size >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

namespace {

bool NoAttributesKept(int error) { return error == ENOTSUP || error == ENODATA; }

// Read into room for what most files hold (nothing, above all: one call a
// file, where asking the size first took two); a longer one is asked its
// size first and read after, and one that grew meanwhile is ERANGE, and is
// asked again.
template <typename Call>
int ReadSized(Call call, std::string* bytes) {
  char room[256];
  const ssize_t first = call(room, sizeof room);
  if (first >= 0) {
    bytes->assign(room, size_t(first));
    return 0;
  }
  if (errno != ERANGE) return errno;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return errno;
    bytes->resize(size_t(size));
    const ssize_t got = call(size > 0 ? &(*bytes)[0] : nullptr, size_t(size));
    if (got >= 0) {
      bytes->resize(size_t(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

}  // namespace

void SplitDevice(dev_t device, uint32_t* majorNumber, uint32_t* minorNumber) {
  *majorNumber = uint32_t(major(device));
  *minorNumber = uint32_t(minor(device));
}

int SetAttributeOf(int fd, const std::string& name, const std::string& value) {
  return ErrorOf(fsetxattr(fd, name.c_str(), value.data(), value.size(), 0));
}

int MakeDevice(int directory, const std::string& name, mode_t type, uint32_t majorNumber, uint32_t minorNumber) {
  return ErrorOf(mknodat(directory, name.c_str(), type | 0600, makedev(majorNumber, minorNumber)));
}

int ListAttributes(int fd, std::vector<ExtendedAttribute>* attributes) {
  attributes->clear();
  std::string names;
  const int listed = ReadSized([fd](char* buffer, size_t size) { return flistxattr(fd, buffer, size); }, &names);
  if (listed != 0) return NoAttributesKept(listed) ? 0 : listed;
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    std::string value;
    const int read = ReadSized(
        [fd, &name](char* buffer, size_t size) { return fgetxattr(fd, name.c_str(), buffer, size); }, &value);
    // One removed since the list was read is left out.
    if (read == ENODATA) continue;
    if (read != 0) return read;
    attributes->push_back({name, std::move(value)});
  }
  return 0;
}

}  // namespace vesk
