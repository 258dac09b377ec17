// file_system_posix.cc - the file-access seam over POSIX calls; what it
// takes from a system beyond them is behind file_system_extensions.h.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_system.h"
#include "file_system_extensions.h"

namespace vesk {
namespace {

int ToDescriptor(FileHandle handle) {
  return handle == kWorkingDirectory ? AT_FDCWD : int(handle);
}

FileStatus::Type TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileStatus::Regular;
  if (S_ISDIR(mode)) return FileStatus::Directory;
  if (S_ISLNK(mode)) return FileStatus::SymbolicLink;
  if (S_ISFIFO(mode)) return FileStatus::Fifo;
  if (S_ISCHR(mode)) return FileStatus::CharacterDevice;
  if (S_ISBLK(mode)) return FileStatus::BlockDevice;
  return FileStatus::Other;
}

FileStatus StatusFrom(const struct stat& info) {
  FileStatus status;
  status.type = TypeOf(info.st_mode);
  status.permissions = uint16_t(info.st_mode & 07777);
  status.userId = uint32_t(info.st_uid);
  status.groupId = uint32_t(info.st_gid);
  SplitDevice(info.st_rdev, &status.deviceMajor, &status.deviceMinor);
  status.mtimeSeconds = int64_t(info.st_mtim.tv_sec);
  status.mtimeNanoseconds = uint32_t(info.st_mtim.tv_nsec);
  status.ctimeSeconds = int64_t(info.st_ctim.tv_sec);
  status.ctimeNanoseconds = uint32_t(info.st_ctim.tv_nsec);
  status.size = uint64_t(info.st_size);
  status.allocated = uint64_t(info.st_blocks) * 512;
  status.identity = {uint64_t(info.st_dev), uint64_t(info.st_ino)};
  status.linkCount = uint32_t(info.st_nlink);
  return status;
}

// The reentrant lookups, their buffer grown while the system asks for more.
template <typename Entry, typename Id, typename Lookup>
std::string NameOf(Id id, Lookup lookup, char* Entry::*field) {
  std::vector<char> buffer(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int error = lookup(id, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (size_t(1) << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr ? std::string(found->*field) : std::string();
  }
}

// The id of the user or group named `name`, or `id` where there is none.
template <typename Entry, typename Id, typename Lookup>
Id IdNamed(const std::string& name, Id id, Lookup lookup, Id Entry::*field) {
  if (name.empty()) return id;
  std::vector<char> buffer(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int error = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (size_t(1) << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found != nullptr ? found->*field : id;
  }
}

uid_t UserId(const std::string& name, uint32_t id) {
  return IdNamed<passwd>(name, uid_t(id), getpwnam_r, &passwd::pw_uid);
}

gid_t GroupId(const std::string& name, uint32_t id) {
  return IdNamed<struct group>(name, gid_t(id), getgrnam_r, &group::gr_gid);
}

// Each lookup may read the system's user database anew, and an
// extraction meets the same few owners on every file: each name is looked
// up once, for as many names as an archive of a system holds.
class OwnerIdCache {
 public:
  uid_t User(const std::string& name, uint32_t id) { return Cached(&users_, name, id, UserId); }
  gid_t Group(const std::string& name, uint32_t id) { return Cached(&groups_, name, id, GroupId); }

 private:
  static constexpr size_t kMostNames = 4096;
  template <typename Id>
  Id Cached(std::unordered_map<std::string, Id>* cache, const std::string& name, uint32_t id,
            Id (*lookUp)(const std::string&, uint32_t)) {
    if (name.empty()) return Id(id);
    // The archive's id is what a name not found gives, so it is part of the key.
    std::string key = name;
    key.push_back('\0');
    key.append(std::to_string(id));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto found = cache->find(key); found != cache->end()) return found->second;
    }
    const Id looked = lookUp(name, id);
    std::lock_guard<std::mutex> lock(mutex_);
    if (cache->size() < kMostNames) cache->emplace(std::move(key), looked);
    return looked;
  }

  std::mutex mutex_;  // files made ahead set owners on several workers
  std::unordered_map<std::string, uid_t> users_;
  std::unordered_map<std::string, gid_t> groups_;
};

int OwnerNamesOf(uid_t userId, gid_t groupId, std::string* user, std::string* group) {
  *user = NameOf<passwd>(userId, getpwuid_r, &passwd::pw_name);
  *group = NameOf<struct group>(groupId, getgrgid_r, &group::gr_name);
  return 0;
}

// The temporary names of outputs not yet published, for
// RemoveTemporariesInUse: a table of fixed size, so that a signal handler
// can walk it without allocating or locking.  A slot is claimed before its
// name is made and let go once the name is gone (renamed or removed); the
// handler takes a held slot for itself while it looks at it, so that its
// fields cannot change meanwhile.  Once the handler has run, no name is
// made any more, and one made while it ran is removed by its maker.
enum SlotState : int { kSlotFree, kSlotFilling, kSlotHeld, kSlotRemoving };

struct TemporarySlot {
  std::atomic<int> state{kSlotFree};
  int directory = AT_FDCWD;
  // Whether device and inode are the output's.  Where the call that makes
  // the name makes the file too, any file of this user's under the name is
  // taken for ours: no other user can make one, and this process makes
  // such names only here.
  bool identityKnown = false;
  dev_t device = 0;
  ino_t inode = 0;
  char name[NAME_MAX + 1] = {};
};

// Far more than the outputs of all archives a process extracts at once:
// each has at most one temporary name at a time.
constexpr size_t kTemporarySlots = 64;
TemporarySlot temporarySlots[kTemporarySlots];
std::atomic<bool> temporariesEnding{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the table is read from signal handlers");

// The slot claimed for `name`, -1 where the table is full (the name then
// goes unguarded); ECANCELED once the temporaries are being removed.
int ClaimSlot(int directory, const std::string& name, const struct stat* made, int* claimed) {
  *claimed = -1;
  if (temporariesEnding.load()) return ECANCELED;
  if (name.size() > NAME_MAX) return 0;
  for (size_t i = 0; i < kTemporarySlots; ++i) {
    TemporarySlot& slot = temporarySlots[i];
    int expected = kSlotFree;
    if (!slot.state.compare_exchange_strong(expected, kSlotFilling)) continue;
    slot.directory = directory;
    slot.identityKnown = made != nullptr;
    slot.device = made != nullptr ? made->st_dev : 0;
    slot.inode = made != nullptr ? made->st_ino : 0;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.state.store(kSlotHeld);
    *claimed = int(i);
    return 0;
  }
  return 0;
}

// Takes the slot back from the handler, which holds it for a moment only.
void ReleaseSlot(int claimed) {
  if (claimed < 0) return;
  for (int expected = kSlotHeld; !temporarySlots[claimed].state.compare_exchange_weak(expected, kSlotFree);
       expected = kSlotHeld) {
  }
}

// After a name is made: ECANCELED, the name removed again, when the
// handler may have looked for it before it was there.
int UnlessEnding(int directory, const std::string& name) {
  if (!temporariesEnding.load()) return 0;
  unlinkat(directory, name.c_str(), 0);
  return ECANCELED;
}

// A probed feature: unknown until its first use.
enum class Support { Unknown, Present, Absent };

// Components of a relative path, empty ones and "." dropped.
std::vector<std::string> ComponentsOf(const std::string& path) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    std::string component = path.substr(start, slash - start);
    if (!component.empty() && component != ".") components.push_back(std::move(component));
    start = slash + 1;
  }
  return components;
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(const PosixFeatures& features)
      : features_(features),
        resolveBeneath_(features.resolveBeneath),
        nameless_(features.temporaryFiles == TemporaryFiles::Named ? Support::Absent : Support::Unknown) {}

  // Non-blocking, so that a FIFO or a device cannot hold the open; only a
  // regular file is kept, so that no read can wait on one either.
  int OpenForRead(const std::string& path, FileHandle* file) override {
    const int fd = RetryInterrupted(
        [&] { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) return errno == ENXIO || errno == ENODEV ? kNotRegularFile : errno;
    struct stat status;
    int error = fstat(fd, &status) != 0 ? errno : 0;
    // A regular file reads the same with O_NONBLOCK set.
    if (error == 0 && !S_ISREG(status.st_mode)) error = kNotRegularFile;
    if (error != 0) {
      close(fd);
      return error;
    }
    *file = fd;
    return 0;
  }

  int Size(FileHandle file, uint64_t* size) override {
    struct stat status;
    if (fstat(ToDescriptor(file), &status) != 0) return errno;
    *size = uint64_t(status.st_size);
    return 0;
  }

  int Read(FileHandle file, void* buffer, size_t size, size_t* got) override {
    const ssize_t n = RetryInterrupted([&] { return read(ToDescriptor(file), buffer, size); });
    *got = n > 0 ? size_t(n) : 0;
    return n < 0 ? errno : 0;
  }

  int Seek(FileHandle file, uint64_t offset) override {
    return lseek(ToDescriptor(file), off_t(offset), SEEK_SET) < 0 ? errno : 0;
  }

  int Close(FileHandle file) override { return ErrorOf(close(ToDescriptor(file))); }

  int OpenDirectory(FileHandle base, const std::string& path, FileHandle* directory) override {
    const int fd = RetryInterrupted([&] { return openat(ToDescriptor(base), path.c_str(), kDirectoryFlags); });
    *directory = fd;
    return ErrorOf(fd);
  }

  int OpenBelow(FileHandle base, const std::string& path, FileHandle* directory) override {
    if (resolveBeneath_) {
      const int resolved = OpenBeneath(base, path, directory);
      if (resolved != ENOSYS && resolved != EPERM) return resolved;
      // Not in this kernel, or refused by a seccomp filter: walk from now on.
      resolveBeneath_ = false;
    }
    return OpenWalkingBelow(base, path, directory);
  }

  int MakeDirectory(FileHandle base, const std::string& path) override {
    return ErrorOf(mkdirat(ToDescriptor(base), path.c_str(), 0777));
  }

  int NameLimit(FileHandle directory, size_t* limit) override {
    errno = 0;
    const long longest = directory == kWorkingDirectory ? pathconf(".", _PC_NAME_MAX)
                                                        : fpathconf(ToDescriptor(directory), _PC_NAME_MAX);
    if (longest < 0 && errno != 0) return errno;
    // No limit told: the system's own.
    *limit = longest < 0 ? NAME_MAX : size_t(longest);
    return 0;
  }

  int ExtractedMode(FileHandle directory, uint32_t stored, uint32_t* mode) override {
    if (superuser_) {
      *mode = stored;
      return 0;
    }
    if (const int learned = LearnUmask(directory); learned != 0) return learned;
    *mode = stored & ~uint32_t(umask_);
    return 0;
  }


  int CreateTemporary(FileHandle directory, uint32_t mode, OutputFile* file) override {
    // No one can open a nameless file before it is published, so it may
    // have its final bits from the start, unless the umask would take some
    // away; a named one is private until then.
    const bool hasMode = UmaskKeeps(mode);
    const int error = CreateNameless(directory, hasMode ? mode : 0600, file);
    if (error != kNoNamelessFiles) {
      file->hasMode = hasMode;
      return error;
    }
    file->hasMode = false;
    return CreateNamedTemporary(directory, 0600, file, Guard::Yes);
  }

  // Half of the descriptors still free, less a few kept for the caller's
  // thread (the directories it reaches and makes, the file it makes in
  // place, the next volume) and for the library's callers: files ahead
  // never take the last ones, whatever the limit.
  size_t FilesAheadLimit(FileHandle directory) override {
    constexpr size_t kMostAhead = 256;
    constexpr size_t kKeptFree = 8;
    if (nameless_ == Support::Unknown) ProbeNameless(directory);
    struct rlimit limit;
    size_t open = 0;
    if (nameless_ != Support::Present || LearnUmask(directory) != 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        !CountOpenDescriptors(features_.procDirectory, &open))
      return 0;
    const size_t soft = limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : size_t(limit.rlim_cur);
    const size_t free = soft > open ? soft - open : 0;
    return free > kKeptFree ? std::min(kMostAhead, (free - kKeptFree) / 2) : 0;
  }

  int CreateNamelessAhead(FileHandle directory, uint32_t stored, OutputFile* file, uint32_t* mode) override {
    const int umask = umask_;
    if (nameless_ != Support::Present || (umask < 0 && !superuser_)) return ENOTSUP;
    *mode = superuser_ ? stored : stored & ~uint32_t(umask);
    file->hasMode = umask >= 0 && (*mode & uint32_t(umask)) == 0;
    const int fd = OpenNameless(ToDescriptor(directory), mode_t(file->hasMode ? *mode : 0600));
    if (fd < 0) return errno;
    file->handle = fd;
    file->tempName.clear();
    return 0;
  }

  bool NewFilesAlike(FileHandle madeIn, FileHandle publishedIn) override {
    struct stat made, published;
    return fstat(ToDescriptor(madeIn), &made) == 0 && fstat(ToDescriptor(publishedIn), &published) == 0 &&
           made.st_dev == published.st_dev && !GivesGroupOrAccess(madeIn, made) &&
           !GivesGroupOrAccess(publishedIn, published);
  }

  int CreateOutput(FileHandle directory, const std::string& name, uint32_t mode, FileHandle* file) override {
    const int fd = RetryInterrupted([&] {
      return openat(ToDescriptor(directory), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode_t(mode));
    });
    *file = fd;
    return ErrorOf(fd);
  }

  int OpenOutput(FileHandle directory, const std::string& name, FileHandle* file) override {
    const int fd = RetryInterrupted(
        [&] { return openat(ToDescriptor(directory), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC); });
    *file = fd;
    return ErrorOf(fd);
  }

  // The bits are set after the open, whatever the umask took away; a
  // directory found owned by someone else (swapped between the two calls)
  // is refused.
  int MakePrivateDirectory(FileHandle base, const std::string& name, FileHandle* directory) override {
    if (mkdirat(ToDescriptor(base), name.c_str(), 0700) != 0) return errno;
    FileHandle opened = kNoFile;
    if (const int error = OpenBelow(base, name, &opened); error != 0) return error;
    struct stat status;
    int error = ErrorOf(fstat(int(opened), &status));
    if (error == 0 && status.st_uid != geteuid()) error = EPERM;
    if (error == 0) error = SetPermissions(opened, 0700);
    if (error != 0) {
      close(int(opened));
      return error;
    }
    *directory = opened;
    return 0;
  }

  int Sync(FileHandle file) override {
    return ErrorOf(RetryInterrupted([&] { return fsync(ToDescriptor(file)); }));
  }

  int Rename(FileHandle fromDirectory, const std::string& from, FileHandle toDirectory,
             const std::string& to) override {
    return ErrorOf(renameat(ToDescriptor(fromDirectory), from.c_str(), ToDescriptor(toDirectory), to.c_str()));
  }

  int RemoveEmptyDirectory(FileHandle directory, const std::string& name) override {
    return ErrorOf(unlinkat(ToDescriptor(directory), name.c_str(), AT_REMOVEDIR));
  }

  int WriteAt(FileHandle file, uint64_t offset, const void* data, size_t size) override {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n =
          RetryInterrupted([&] { return pwrite(ToDescriptor(file), next, size, off_t(offset)); });
      if (n < 0) return errno;
      next += n;
      offset += uint64_t(n);
      size -= size_t(n);
    }
    return 0;
  }

  int ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t size) override {
    char* next = static_cast<char*>(buffer);
    while (size > 0) {
      const ssize_t n =
          RetryInterrupted([&] { return pread(ToDescriptor(file), next, size, off_t(offset)); });
      if (n < 0) return errno;
      if (n == 0) return EIO;  // the file shrank under us
      next += n;
      offset += uint64_t(n);
      size -= size_t(n);
    }
    return 0;
  }

  int Truncate(FileHandle file, uint64_t size) override {
    return ErrorOf(RetryInterrupted([&] { return ftruncate(ToDescriptor(file), off_t(size)); }));
  }

  int OpenInputDirectory(FileHandle base, const std::string& path, Links links,
                         FileHandle* directory) override {
    const int noFollow = links == Links::DoNotFollow ? O_NOFOLLOW : 0;
    const int fd = RetryInterrupted([&] {
      return openat(ToDescriptor(base), path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
    });
    *directory = fd;
    return ErrorOf(fd);
  }

  int ListDirectory(FileHandle directory, std::vector<std::string>* names) override {
    // A description of its own: fdopendir takes the descriptor over, and
    // reading moves its offset.
    const int fd = RetryInterrupted([&] {
      return openat(ToDescriptor(directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
    if (fd < 0) return errno;
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
      const int error = errno;
      close(fd);
      return error;
    }
    errno = 0;
    while (const dirent* child = readdir(listing)) {
      if (std::strcmp(child->d_name, ".") != 0 && std::strcmp(child->d_name, "..") != 0)
        names->push_back(child->d_name);
    }
    const int error = errno;
    closedir(listing);
    return error;
  }

  int StatusAt(FileHandle directory, const std::string& path, Links links, FileStatus* status) override {
    struct stat info;
    const int flags = links == Links::DoNotFollow ? AT_SYMLINK_NOFOLLOW : 0;
    if (fstatat(ToDescriptor(directory), path.c_str(), &info, flags) != 0) return errno;
    *status = StatusFrom(info);
    return 0;
  }

  int ReadLink(FileHandle directory, const std::string& name, std::string* target) override {
    // One byte more than the longest target: a longer one is told, not cut.
    char held[PATH_MAX + 1];
    const ssize_t length = readlinkat(ToDescriptor(directory), name.c_str(), held, sizeof held);
    if (length < 0) return errno;
    if (size_t(length) == sizeof held) return ENAMETOOLONG;
    target->assign(held, size_t(length));
    return 0;
  }

  int ReadAttributes(FileHandle file, std::vector<ExtendedAttribute>* attributes) override {
    return ListAttributes(ToDescriptor(file), attributes);
  }

  int OwnerNames(uint32_t userId, uint32_t groupId, std::string* user, std::string* group) override {
    return OwnerNamesOf(uid_t(userId), gid_t(groupId), user, group);
  }

  // Where the system cannot seek to data and holes, or the file system
  // answers that it cannot, the file is all data.
  int NextData(FileHandle file, uint64_t offset, uint64_t* start, uint64_t* end) override {
    const int fd = ToDescriptor(file);
#ifdef SEEK_DATA
    const off_t data = lseek(fd, off_t(offset), SEEK_DATA);
    const off_t hole = data < 0 ? data : lseek(fd, data, SEEK_HOLE);
    if (hole >= 0) {
      *start = uint64_t(data);
      *end = uint64_t(hole);
      return 0;
    }
    if (errno != EINVAL && errno != ENOTSUP) return errno;
#endif
    struct stat info {};
    if (fstat(fd, &info) != 0) return errno;
    if (offset >= uint64_t(info.st_size)) return ENXIO;
    *start = offset;
    *end = uint64_t(info.st_size);
    return 0;
  }

  int StatusOf(FileHandle file, FileStatus* status) override {
    struct stat info;
    if (fstat(ToDescriptor(file), &info) != 0) return errno;
    *status = StatusFrom(info);
    return 0;
  }

  int OpenInput(FileHandle directory, const std::string& name, Links links, FileHandle* file) override {
    const int noFollow = links == Links::DoNotFollow ? O_NOFOLLOW : 0;
    const int fd = RetryInterrupted([&] {
      return openat(ToDescriptor(directory), name.c_str(), O_RDONLY | noFollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    *file = fd;
    return ErrorOf(fd);
  }

  int Write(FileHandle file, const void* data, size_t size) override {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = RetryInterrupted([&] { return write(ToDescriptor(file), next, size); });
      if (n < 0) return errno;
      next += n;
      size -= size_t(n);
    }
    return 0;
  }

  int SetPermissions(FileHandle file, uint32_t mode) override {
    return ErrorOf(fchmod(ToDescriptor(file), mode_t(mode)));
  }

  bool MaySetOwners() override { return superuser_; }

  int SetOwner(FileHandle file, const std::string& user, uint32_t userId, const std::string& group,
               uint32_t groupId) override {
    return ErrorOf(fchown(ToDescriptor(file), ownerIds_.User(user, userId), ownerIds_.Group(group, groupId)));
  }

  int SetOwnerAt(FileHandle directory, const std::string& name, const std::string& user, uint32_t userId,
                 const std::string& group, uint32_t groupId) override {
    return ErrorOf(fchownat(ToDescriptor(directory), name.c_str(), ownerIds_.User(user, userId),
                            ownerIds_.Group(group, groupId), AT_SYMLINK_NOFOLLOW));
  }

  int SetAttribute(FileHandle file, const std::string& name, const std::string& value) override {
    return SetAttributeOf(ToDescriptor(file), name, value);
  }

  int SetModificationTime(FileHandle file, int64_t seconds, uint32_t nanoseconds) override {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), long(nanoseconds)}};
    return ErrorOf(futimens(ToDescriptor(file), times));
  }

  int Publish(FileHandle directory, OutputFile* file, const std::string& name) override {
    if (file->tempName.empty()) {
      const int linked = LinkNameless(directory, file->handle, name);
      if (linked != EEXIST) return linked;
      // An existing target is replaced atomically: name the file, rename it over.
      if (const int named = LinkUnderTemporaryName(directory, file, name); named != 0) return named;
    }
    const int error = RenameIfOurs(directory, *file, name);
    if (error == 0) {
      Forget(file->tempName);
      return 0;
    }
    Remove(directory, file->tempName);
    file->tempName.clear();
    return error;
  }

  int Remove(FileHandle directory, const std::string& name) override {
    const int error = ErrorOf(unlinkat(ToDescriptor(directory), name.c_str(), 0));
    Forget(name);
    return error;
  }

  // Every name a safe entry name can be is a name here.
  bool AcceptsName(const std::string& /*name*/) const override { return true; }

  int CreateTemporaryLink(FileHandle directory, const std::string& target, int64_t seconds,
                          uint32_t nanoseconds, OutputLink* link) override {
    const int fd = ToDescriptor(directory);
    std::string name;
    int error = 0;
    do {
      name = NextTemporaryName();
      error = MakeGuarded(fd, name, nullptr, [&] { return ErrorOf(symlinkat(target.c_str(), fd, name.c_str())); });
    } while (error == EEXIST);
    if (error != 0) return error;
    return Adopt(directory, std::move(name), S_IFLNK, seconds, nanoseconds, link);
  }

  int CreateTemporarySpecial(FileHandle directory, uint8_t kind, uint32_t mode, uint32_t major, uint32_t minor,
                             int64_t seconds, uint32_t nanoseconds, OutputLink* link) override {
    const int fd = ToDescriptor(directory);
    const mode_t type = kind == 3 ? S_IFIFO : kind == 4 ? S_IFCHR : S_IFBLK;
    std::string name;
    int error = 0;
    do {
      name = NextTemporaryName();
      error = MakeGuarded(fd, name, nullptr, [&] {
        return type == S_IFIFO ? ErrorOf(mkfifoat(fd, name.c_str(), 0600)) : MakeDevice(fd, name, type, major, minor);
      });
    } while (error == EEXIST);
    if (error != 0) return error;
    // Made 0600, which no umask narrows, then given its bits by name,
    // never through a link that took the name meanwhile.
    if (const int chmodded = ErrorOf(fchmodat(fd, name.c_str(), mode_t(mode), AT_SYMLINK_NOFOLLOW)); chmodded != 0) {
      Remove(directory, name);
      return chmodded;
    }
    return Adopt(directory, std::move(name), type, seconds, nanoseconds, link);
  }

  int CreateTemporaryHardLink(FileHandle fromDirectory, const std::string& from, FileHandle directory,
                              OutputLink* link) override {
    const int fd = ToDescriptor(directory);
    std::string name;
    int error = 0;
    do {
      name = NextTemporaryName();
      error = MakeGuarded(fd, name, nullptr,
                          [&] { return ErrorOf(linkat(ToDescriptor(fromDirectory), from.c_str(), fd, name.c_str(), 0)); });
    } while (error == EEXIST);
    if (error != 0) return error;
    struct stat made;
    if (const int looked = ErrorOf(fstatat(fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW)); looked != 0) {
      Remove(directory, name);
      return looked;
    }
    link->tempName = std::move(name);
    link->identity = {uint64_t(made.st_dev), uint64_t(made.st_ino)};
    return 0;
  }

  // The link or special file of `type` just made as `name`: its time set,
  // and what it is kept to tell it from another that takes the name.
  int Adopt(FileHandle directory, std::string name, mode_t type, int64_t seconds, uint32_t nanoseconds,
            OutputLink* link) {
    const int fd = ToDescriptor(directory);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), long(nanoseconds)}};
    struct stat made;
    int error = ErrorOf(utimensat(fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW));
    if (error == 0) error = ErrorOf(fstatat(fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW));
    if (error == 0 && (made.st_mode & S_IFMT) != type) error = ENOENT;
    if (error != 0) {
      Remove(directory, name);
      return error;
    }
    link->tempName = std::move(name);
    link->identity = {uint64_t(made.st_dev), uint64_t(made.st_ino)};
    return 0;
  }

  // A link or a special file made here: its identity tells it from any
  // other that took the name.
  int PublishLink(FileHandle directory, OutputLink* link, const std::string& name) override {
    const int fd = ToDescriptor(directory);
    struct stat named;
    int error = ErrorOf(fstatat(fd, link->tempName.c_str(), &named, AT_SYMLINK_NOFOLLOW));
    if (error == 0 && (S_ISDIR(named.st_mode) ||
                       FileIdentity{uint64_t(named.st_dev), uint64_t(named.st_ino)} != link->identity))
      error = ENOENT;
    if (error == 0) error = ErrorOf(renameat(fd, link->tempName.c_str(), fd, name.c_str()));
    // Onto a name of the same file (a hard link made again) the rename
    // does nothing, leaving the temporary name.
    if (error == 0 && fstatat(fd, link->tempName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        FileIdentity{uint64_t(named.st_dev), uint64_t(named.st_ino)} == link->identity)
      error = ErrorOf(unlinkat(fd, link->tempName.c_str(), 0));
    if (error == 0)
      Forget(link->tempName);
    else
      Remove(directory, link->tempName);
    link->tempName.clear();
    return error;
  }

 private:
  // ENOSYS where the system has no such open.
  static int OpenBeneath(FileHandle base, const std::string& path, FileHandle* directory) {
    int fd = -1;
    const int error = OpenResolvedBeneath(ToDescriptor(base), path, kDirectoryFlags, &fd);
    *directory = fd;
    return error;
  }

  // One component at a time, none followed when it is a symlink.
  static int OpenWalkingBelow(FileHandle base, const std::string& path, FileHandle* directory) {
    int current = ToDescriptor(base);
    bool owned = false;
    const std::vector<std::string> components = ComponentsOf(path);
    if (components.empty()) return OpenChild(current, ".", directory);
    for (const std::string& component : components) {
      FileHandle next = kNoFile;
      const int error = OpenChild(current, component, &next);
      if (owned) close(current);
      if (error != 0) return error;
      current = int(next);
      owned = true;
    }
    *directory = current;
    return 0;
  }

  static int OpenChild(int parent, const std::string& name, FileHandle* directory) {
    const int fd = RetryInterrupted(
        [&] { return openat(parent, name.c_str(), kDirectoryFlags | O_NOFOLLOW); });
    *directory = fd;
    if (fd >= 0) return 0;
    // A symlink opened with O_DIRECTORY | O_NOFOLLOW reports ENOTDIR.
    struct stat status;
    const int error = errno;
    if (error == ENOTDIR && fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode))
      return ELOOP;
    return error;
  }

  // A set-group-ID directory gives new files its group, a default access
  // list its entries.
  static bool GivesGroupOrAccess(FileHandle directory, const struct stat& status) {
    return (status.st_mode & S_ISGID) != 0 || GivesInheritedAccess(ToDescriptor(directory));
  }

  // A name that says what the file is, should the process be killed
  // before it goes: an unfinished extraction's, with as much of the name
  // it is for (`leaf`) as `directory` holds.
  static std::string NextTemporaryName(FileHandle directory = kNoFile, const std::string& leaf = "") {
    std::string name = ".vesk-unfinished-" + std::to_string(getpid()) + "-" + std::to_string(++temporaryCounter);
    if (leaf.empty()) return name;
    const long longest = fpathconf(ToDescriptor(directory), _PC_NAME_MAX);
    const size_t limit = longest > 0 ? std::min<size_t>(size_t(longest), NAME_MAX) : NAME_MAX;
    return name.size() + 1 < limit ? name + "-" + leaf.substr(0, limit - name.size() - 1) : name;
  }

  // Makes the temporary `name` in `directory` by `make`, with a slot of
  // the table claimed for it first (`made`: the file it will name, where
  // known); the slot is kept until the name is forgotten.
  template <typename Make>
  int MakeGuarded(int directory, const std::string& name, const struct stat* made, Make make) {
    int slot = -1;
    if (const int claimed = ClaimSlot(directory, name, made, &slot); claimed != 0) return claimed;
    int error = make();
    if (error == 0) error = UnlessEnding(directory, name);
    if (error != 0 || slot < 0) {
      ReleaseSlot(slot);
      return error;
    }
    std::lock_guard<std::mutex> lock(guardedMutex_);
    guarded_.emplace_back(name, slot);
    return 0;
  }

  // The temporary `name` is gone: its slot is let go.
  void Forget(const std::string& name) {
    std::lock_guard<std::mutex> lock(guardedMutex_);
    const auto found = std::find_if(guarded_.begin(), guarded_.end(),
                                    [&](const std::pair<std::string, int>& held) { return held.first == name; });
    if (found == guarded_.end()) return;
    ReleaseSlot(found->second);
    guarded_.erase(found);
  }

  bool UmaskKeeps(uint32_t mode) {
    if (umask_ == kUmaskUnknown) umask_ = ReadUmask(features_.procDirectory);
    return umask_ >= 0 && (mode & uint32_t(umask_)) == 0;
  }

  // As the system tells it, else from the bits a new file in `directory`
  // is given.
  int LearnUmask(FileHandle directory) {
    if (umask_ == kUmaskUnknown) umask_ = ReadUmask(features_.procDirectory);
    return umask_ >= 0 ? 0 : ProbeUmask(directory);
  }

  // An empty file made with every bit asked for shows what the umask takes
  // away.  It is removed at once and never written: a process that opens it
  // meanwhile holds nothing.
  int ProbeUmask(FileHandle directory) {
    OutputFile probe;
    if (const int created = CreateNamedTemporary(directory, 0777, &probe, Guard::Yes); created != 0)
      return created;
    struct stat status;
    const int error = ErrorOf(fstat(int(probe.handle), &status));
    Remove(directory, probe.tempName);
    Close(probe.handle);
    if (error == 0) umask_ = int(~status.st_mode & 0777);
    return error;
  }

  void ProbeNameless(FileHandle directory) {
    OutputFile probe;
    if (CreateNameless(directory, 0600, &probe) == 0) Close(probe.handle);
  }

  // kNoNamelessFiles where the system or the file system has none, where
  // they cannot be published (no /proc), or where named ones are asked for.
  static constexpr int kNoNamelessFiles = -1;
  int CreateNameless(FileHandle directory, uint32_t mode, OutputFile* file) {
    if (nameless_ == Support::Absent) return kNoNamelessFiles;
    const int fd = OpenNameless(ToDescriptor(directory), mode_t(mode));
    if (fd < 0) return errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL ? errno : kNoNamelessFiles;
    if (nameless_ == Support::Unknown)
      nameless_ = CanLinkByProc(features_.procDirectory, fd) ? Support::Present : Support::Absent;
    if (nameless_ == Support::Absent) {
      close(fd);
      return kNoNamelessFiles;
    }
    file->handle = fd;
    file->tempName.clear();
    return 0;
  }

  // An extraction's temporaries are guarded: a signal handler removes
  // them.  The writer's volumes are not: it keeps a great many at once.
  enum class Guard { Yes, No };
  int CreateNamedTemporary(FileHandle directory, uint32_t mode, OutputFile* file, Guard guard) {
    const int at = ToDescriptor(directory);
    while (true) {
      std::string name = NextTemporaryName();
      int fd = -1;
      const auto create = [&] {
        fd = RetryInterrupted([&] { return openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode)); });
        return ErrorOf(fd);
      };
      const int error = guard == Guard::Yes ? MakeGuarded(at, name, nullptr, create) : create();
      if (error == ECANCELED && fd >= 0) close(fd);
      if (error == 0) {
        file->handle = fd;
        file->tempName = std::move(name);
      }
      if (error != EEXIST) return error;
    }
  }

  // Whoever may write in the directory may have put something else under
  // the temporary name: that is never published in the file's place.
  static int RenameIfOurs(FileHandle directory, const OutputFile& file, const std::string& name) {
    struct stat named, opened;
    const bool ours =
        fstatat(ToDescriptor(directory), file.tempName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(ToDescriptor(file.handle), &opened) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino;
    if (!ours) return ENOENT;
    return ErrorOf(renameat(ToDescriptor(directory), file.tempName.c_str(), ToDescriptor(directory),
                            name.c_str()));
  }

  // By the descriptor itself where the process may, else by its name in
  // the list of descriptors.
  int LinkNameless(FileHandle directory, FileHandle file, const std::string& name) {
    if (linkByDescriptor_ != Support::Absent) {
      const int error = LinkByDescriptor(ToDescriptor(file), ToDescriptor(directory), name);
      if (error != ENOENT || linkByDescriptor_ == Support::Present) {
        if (error == 0) linkByDescriptor_ = Support::Present;
        return error;
      }
      linkByDescriptor_ = Support::Absent;
    }
    return LinkByProc(features_.procDirectory, ToDescriptor(file), ToDescriptor(directory), name);
  }

  // Under a name that tells what it is for, `leaf`.
  int LinkUnderTemporaryName(FileHandle directory, OutputFile* file, const std::string& leaf) {
    struct stat opened;
    if (fstat(ToDescriptor(file->handle), &opened) != 0) return errno;
    while (true) {
      std::string name = NextTemporaryName(directory, leaf);
      const int error = MakeGuarded(ToDescriptor(directory), name, &opened,
                                    [&] { return LinkNameless(directory, file->handle, name); });
      if (error == 0) file->tempName = std::move(name);
      if (error != EEXIST) return error;
    }
  }

  const PosixFeatures features_;
  // One archive's extraction runs as one user.
  const bool superuser_ = geteuid() == 0;
  OwnerIdCache ownerIds_;
  // Both settled at their first use, in one archive's extraction.
  bool resolveBeneath_;
  // Settled on the caller's thread; workers filling files ahead only read
  // them.
  std::atomic<Support> nameless_;
  // Settled at the first nameless file published.
  std::atomic<Support> linkByDescriptor_ = Support::Unknown;
  // Read at the first file or directory given its bits.
  static constexpr int kUmaskUnknown = -2;
  std::atomic<int> umask_ = kUmaskUnknown;
  // One for the process, so that a temporary name is its own in the table;
  // O_EXCL settles clashes with other processes.
  static std::atomic<unsigned long> temporaryCounter;
  // The temporaries this instance made, each with its slot of the table.
  std::mutex guardedMutex_;
  std::vector<std::pair<std::string, int>> guarded_;
};

std::atomic<unsigned long> PosixFileSystem::temporaryCounter{0};

}  // namespace

std::unique_ptr<FileSystem> MakePosixFileSystem(const PosixFeatures& features) {
  return std::make_unique<PosixFileSystem>(features);
}

std::unique_ptr<FileSystem> MakePlatformFileSystem() { return MakePosixFileSystem(); }

// Only calls that POSIX lists as async-signal-safe, and lock-free atomics.
void RemoveTemporariesInUse() {
  const int savedErrno = errno;
  temporariesEnding.store(true);
  const uid_t user = geteuid();
  for (TemporarySlot& slot : temporarySlots) {
    int expected = kSlotHeld;
    if (!slot.state.compare_exchange_strong(expected, kSlotRemoving)) continue;
    struct stat named;
    if (fstatat(slot.directory, slot.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        (slot.identityKnown ? named.st_dev == slot.device && named.st_ino == slot.inode : named.st_uid == user))
      unlinkat(slot.directory, slot.name, 0);
    slot.state.store(kSlotHeld);
  }
  errno = savedErrno;
}

}  // namespace vesk
