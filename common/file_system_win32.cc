// file_system_win32.cc - the file-access seam over kernel32 calls.
//
// Windows has no directory-relative calls, so a directory handle stands for
// the path it was opened by; the map from handles to paths is shared by the
// writer's worker threads, so it is kept under a lock.  A directory reached
// below an extraction's destination is held without delete sharing, so that
// it cannot be renamed or removed while it is in use, and opened as itself,
// so that a symlink or junction met on the way is refused rather than
// followed.  Permissions map to the read-only attribute of files: no
// owner-write bit makes a file read-only; directories keep theirs.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "file_system.h"

namespace vesk {
namespace {

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return EPERM;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return EINVAL;
    default:
      return EIO;
  }
}

int LastError() { return ErrnoOf(GetLastError()); }

int ErrorUnless(BOOL succeeded) { return succeeded ? 0 : LastError(); }

HANDLE ToHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

FileHandle ToFileHandle(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

// Directories do not open as files: this tells them from files that are missing.
bool IsDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsAbsolute(const std::string& path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 2 && path[1] == ':';
}

// Device names that Windows finds in every directory, whatever follows
// their first dot.
bool IsReservedDeviceName(const std::string& component) {
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  const std::string base = component.substr(0, component.find('.'));
  for (const char* device : kDevices)
    if (_stricmp(base.c_str(), device) == 0) return true;
  const bool numbered = base.size() == 4 && base[3] >= '1' && base[3] <= '9';
  return numbered && (_strnicmp(base.c_str(), "COM", 3) == 0 || _strnicmp(base.c_str(), "LPT", 3) == 0);
}

// Characters no Windows file name may hold; ':' would also open a stream
// of another file, and '\' separates components here.
bool HoldsForbiddenCharacter(const std::string& component) {
  for (unsigned char c : component)
    if (c < 32 || std::strchr("<>:\"|?*\\", c) != nullptr) return true;
  return false;
}

// Windows drops a trailing dot or space, so such a name would land on
// another file than the one it names.
bool EndsAmbiguously(const std::string& component) {
  return !component.empty() && (component.back() == '.' || component.back() == ' ');
}

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

// Windows resolves a link's target by its own separators.
std::string WithBackslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The text the A calls take, in the process's code page, as the W calls
// take it; false where it does not convert.
bool ToWide(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  const int length = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
  if (length <= 0) return false;
  wide->resize(size_t(length));
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), &(*wide)[0], length) ==
         length;
}

// FILETIME counts 100 ns steps from 1601-01-01.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr int64_t kTicksPerSecond = 10000000;

// `fileTime` in 100 ns steps from 1601 as seconds and nanoseconds from 1970.
void TimeOf(int64_t fileTime, int64_t* seconds, uint32_t* nanoseconds) {
  const int64_t ticks = fileTime - kSecondsFrom1601To1970 * kTicksPerSecond;
  *seconds = ticks / kTicksPerSecond;
  int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --*seconds;
  }
  *nanoseconds = uint32_t(rest * 100);
}

FileStatus::Type TypeOf(DWORD attributes, Links links) {
  if (links == Links::DoNotFollow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return FileStatus::SymbolicLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileStatus::Directory;
  return FileStatus::Regular;
}

uint16_t PermissionsOf(FileStatus::Type type, DWORD attributes) {
  if (type == FileStatus::Directory) return 0755;
  return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
}

int StatusOfHandle(HANDLE handle, Links links, FileStatus* status) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return LastError();
  status->type = TypeOf(information.dwFileAttributes, links);
  status->permissions = PermissionsOf(status->type, information.dwFileAttributes);
  const int64_t written = int64_t((uint64_t(information.ftLastWriteTime.dwHighDateTime) << 32) |
                                  information.ftLastWriteTime.dwLowDateTime);
  TimeOf(written, &status->mtimeSeconds, &status->mtimeNanoseconds);
  // Where the file system gives no change time, the last write stands for it.
  FILE_BASIC_INFO basic = {};
  const int64_t changed = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
                              ? int64_t(basic.ChangeTime.QuadPart)
                              : written;
  TimeOf(changed, &status->ctimeSeconds, &status->ctimeNanoseconds);
  status->size = (uint64_t(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  status->allocated = status->size;
  status->identity = {information.dwVolumeSerialNumber,
                      (uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
  status->linkCount = information.nNumberOfLinks;
  return 0;
}

bool IsReparsePoint(HANDLE handle) {
  FileStatus status;
  return StatusOfHandle(handle, Links::DoNotFollow, &status) != 0 ||
         status.type == FileStatus::SymbolicLink;
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  return at;
}

class Win32FileSystem final : public FileSystem {
 public:
  // Only a file on disk is kept: a pipe or a character device (CON, COM1,
  // whatever its extension) could make a read wait for ever.
  int OpenForRead(const std::string& path, FileHandle* file) override {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const int error = LastError();
      return IsDirectory(path) ? kNotRegularFile : error;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      CloseHandle(handle);
      return kNotRegularFile;
    }
    *file = ToFileHandle(handle);
    return 0;
  }

  int Size(FileHandle file, uint64_t* size) override {
    LARGE_INTEGER bytes;
    if (!GetFileSizeEx(ToHandle(file), &bytes)) return LastError();
    *size = uint64_t(bytes.QuadPart);
    return 0;
  }

  int Read(FileHandle file, void* buffer, size_t size, size_t* got) override {
    DWORD read = 0;
    const BOOL succeeded = ReadFile(ToHandle(file), buffer, DWORD(size), &read, nullptr);
    *got = succeeded ? size_t(read) : 0;
    return ErrorUnless(succeeded);
  }

  int Seek(FileHandle file, uint64_t offset) override {
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(offset);
    return ErrorUnless(SetFilePointerEx(ToHandle(file), to, nullptr, FILE_BEGIN));
  }

  int Close(FileHandle file) override {
    {
      std::lock_guard<std::mutex> lock(directoriesMutex_);
      directories_.erase(file);
    }
    return ErrorUnless(CloseHandle(ToHandle(file)));
  }

  int OpenDirectory(FileHandle base, const std::string& path, FileHandle* directory) override {
    return OpenDirectoryAt(PathIn(base, path), Links::Follow, directory);
  }

  int OpenBelow(FileHandle base, const std::string& path, FileHandle* directory) override {
    // The base itself is the caller's, whatever it is.
    if (path.empty() || path == ".") return OpenDirectoryAt(PathIn(base, "."), Links::Follow, directory);
    // Each component is held until the next one is open, so that no
    // ancestor is swapped during the walk.
    std::string current = DirectoryPath(base);
    FileHandle held = kNoFile;
    size_t start = 0;
    while (start <= path.size()) {
      const size_t slash = std::min(path.find('/', start), path.size());
      current += (current.empty() ? "" : "/") + path.substr(start, slash - start);
      FileHandle next = kNoFile;
      const int error = OpenDirectoryAt(current, Links::DoNotFollow, &next);
      if (held != kNoFile) Close(held);
      if (error != 0) return error;
      held = next;
      start = slash + 1;
    }
    *directory = held;
    return 0;
  }

  int MakeDirectory(FileHandle base, const std::string& path) override {
    return ErrorUnless(CreateDirectoryA(PathIn(base, path).c_str(), nullptr));
  }

  int NameLimit(FileHandle directory, size_t* limit) override {
    DWORD longest = 0;
    // Where the volume does not say, the 255 that NTFS, FAT and exFAT keep.
    if (!GetVolumeInformationByHandleW(ToHandle(directory), nullptr, 0, nullptr, &longest, nullptr,
                                       nullptr, 0))
      longest = 255;
    *limit = longest;
    return 0;
  }

  // Windows has no umask: the bits are taken as stored.
  int ExtractedMode(FileHandle /*directory*/, uint32_t stored, uint32_t* mode) override {
    *mode = stored;
    return 0;
  }

  // Named, and so visible while written, but marked for deletion until
  // published: the permissions follow at publishing.
  int CreateTemporary(FileHandle directory, uint32_t /*mode*/, OutputFile* file) override {
    file->hasMode = false;
    return CreateNamedTemporary(directory, file);
  }

  // No file is nameless here, so none is made ahead.
  size_t FilesAheadLimit(FileHandle /*directory*/) override { return 0; }
  int CreateNamelessAhead(FileHandle /*directory*/, uint32_t /*stored*/, OutputFile* /*file*/,
                          uint32_t* /*mode*/) override {
    return ENOTSUP;
  }
  bool NewFilesAlike(FileHandle /*madeIn*/, FileHandle /*publishedIn*/) override { return false; }

  // A new file has no read-only attribute: the bits of an archive.
  int CreateOutput(FileHandle directory, const std::string& name, uint32_t /*mode*/, FileHandle* file) override {
    return OpenOutputFile(PathIn(directory, name), CREATE_NEW, file);
  }

  int OpenOutput(FileHandle directory, const std::string& name, FileHandle* file) override {
    return OpenOutputFile(PathIn(directory, name), OPEN_EXISTING, file);
  }

  // The directory takes the access its parent gives new ones: Windows
  // has no bits that would make it its owner's alone.  Held so that it
  // can still be renamed (Rename).
  int MakePrivateDirectory(FileHandle base, const std::string& name, FileHandle* directory) override {
    const std::string path = PathIn(base, name);
    if (!CreateDirectoryA(path.c_str(), nullptr)) return LastError();
    return OpenDirectoryAt(path, Links::Follow, directory);
  }

  // A directory's names are the file system's to keep: only files are flushed.
  int Sync(FileHandle file) override {
    return IsDirectoryHandle(file) ? 0 : ErrorUnless(FlushFileBuffers(ToHandle(file)));
  }

  // A directory held open here is named by its path: a handle of the one
  // renamed takes the new path.
  int Rename(FileHandle fromDirectory, const std::string& from, FileHandle toDirectory,
             const std::string& to) override {
    const std::string fromPath = PathIn(fromDirectory, from);
    const std::string toPath = PathIn(toDirectory, to);
    if (!MoveFileExA(fromPath.c_str(), toPath.c_str(), MOVEFILE_REPLACE_EXISTING)) return LastError();
    std::lock_guard<std::mutex> lock(directoriesMutex_);
    for (auto& directory : directories_)
      if (directory.second == fromPath) directory.second = toPath;
    return 0;
  }

  int RemoveEmptyDirectory(FileHandle directory, const std::string& name) override {
    return ErrorUnless(RemoveDirectoryA(PathIn(directory, name).c_str()));
  }

  int WriteAt(FileHandle file, uint64_t offset, const void* data, size_t size) override {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
      DWORD written = 0;
      OVERLAPPED at = At(offset);
      if (!WriteFile(ToHandle(file), next, DWORD(size), &written, &at)) return LastError();
      if (written == 0) return EIO;
      next += written;
      offset += written;
      size -= written;
    }
    return 0;
  }

  int ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t size) override {
    char* next = static_cast<char*>(buffer);
    while (size > 0) {
      DWORD read = 0;
      OVERLAPPED at = At(offset);
      if (!ReadFile(ToHandle(file), next, DWORD(size), &read, &at))
        return GetLastError() == ERROR_HANDLE_EOF ? EIO : LastError();
      if (read == 0) return EIO;  // the file shrank under us
      next += read;
      offset += read;
      size -= read;
    }
    return 0;
  }

  int Truncate(FileHandle file, uint64_t size) override {
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = LONGLONG(size);
    return ErrorUnless(SetFileInformationByHandle(ToHandle(file), FileEndOfFileInfo, &end, sizeof end));
  }

  int OpenInputDirectory(FileHandle base, const std::string& path, Links links,
                         FileHandle* directory) override {
    const std::string full = PathIn(base, path);
    const DWORD noFollow = links == Links::DoNotFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    HANDLE handle = CreateFileA(full.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | noFollow, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    FileStatus status;
    const int error = StatusOfHandle(handle, links, &status);
    if (error != 0 || status.type != FileStatus::Directory) {
      CloseHandle(handle);
      return error != 0 ? error : status.type == FileStatus::SymbolicLink ? ELOOP : ENOTDIR;
    }
    Remember(handle, full, directory);
    return 0;
  }

  int ListDirectory(FileHandle directory, std::vector<std::string>* names) override {
    WIN32_FIND_DATAA found;
    HANDLE listing = FindFirstFileA(PathIn(directory, "*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) return LastError();
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != "..") names->push_back(name);
    } while (FindNextFileA(listing, &found));
    const DWORD error = GetLastError();
    FindClose(listing);
    return error == ERROR_NO_MORE_FILES ? 0 : ErrnoOf(error);
  }

  int StatusAt(FileHandle directory, const std::string& path, Links links, FileStatus* status) override {
    // No access asked: only the attributes are read; backup semantics let
    // a directory open too.
    const DWORD noFollow = links == Links::DoNotFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    HANDLE handle = CreateFileA(PathIn(directory, path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | noFollow, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    const int error = StatusOfHandle(handle, links, status);
    CloseHandle(handle);
    return error;
  }

  int StatusOf(FileHandle file, FileStatus* status) override {
    return StatusOfHandle(ToHandle(file), Links::DoNotFollow, status);
  }

  // Reparse data is not read: links in an input tree are skipped.
  // Windows keeps no attributes or owners of the kinds stored.
  int ReadAttributes(FileHandle /*file*/, std::vector<ExtendedAttribute>* attributes) override {
    attributes->clear();
    return 0;
  }

  // Holes are not looked for: a file is all data.
  int NextData(FileHandle file, uint64_t offset, uint64_t* start, uint64_t* end) override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(ToHandle(file), &size)) return LastError();
    if (offset >= uint64_t(size.QuadPart)) return ENXIO;
    *start = offset;
    *end = uint64_t(size.QuadPart);
    return 0;
  }

  int OwnerNames(uint32_t /*userId*/, uint32_t /*groupId*/, std::string* user, std::string* group) override {
    user->clear();
    group->clear();
    return 0;
  }

  int ReadLink(FileHandle /*directory*/, const std::string& /*name*/, std::string* /*target*/) override {
    return ENOTSUP;
  }

  int OpenInput(FileHandle directory, const std::string& name, Links links, FileHandle* file) override {
    const bool follow = links == Links::Follow;
    HANDLE handle = CreateFileA(PathIn(directory, name).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT) | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    if (!follow && IsReparsePoint(handle)) {
      CloseHandle(handle);
      return ELOOP;
    }
    *file = ToFileHandle(handle);
    return 0;
  }

  int Write(FileHandle file, const void* data, size_t size) override {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
      DWORD written = 0;
      if (!WriteFile(ToHandle(file), next, DWORD(size), &written, nullptr)) return LastError();
      if (written == 0) return EIO;
      next += written;
      size -= written;
    }
    return 0;
  }

  // Windows has neither owners of the kinds stored nor their attributes.
  bool MaySetOwners() override { return false; }

  int SetOwner(FileHandle /*file*/, const std::string& /*user*/, uint32_t /*userId*/, const std::string& /*group*/,
               uint32_t /*groupId*/) override {
    return ENOTSUP;
  }

  int SetOwnerAt(FileHandle /*directory*/, const std::string& /*name*/, const std::string& /*user*/,
                 uint32_t /*userId*/, const std::string& /*group*/, uint32_t /*groupId*/) override {
    return ENOTSUP;
  }

  int SetAttribute(FileHandle /*file*/, const std::string& /*name*/, const std::string& /*value*/) override {
    return ENOTSUP;
  }

  int SetPermissions(FileHandle file, uint32_t mode) override {
    if (IsDirectoryHandle(file)) return 0;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(ToHandle(file), &information)) return LastError();
    FILE_BASIC_INFO basic = {};  // zero times: left as they are
    basic.FileAttributes = information.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
    if ((mode & 0200) == 0) basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return ErrorUnless(SetFileInformationByHandle(ToHandle(file), FileBasicInfo, &basic, sizeof basic));
  }

  int SetModificationTime(FileHandle file, int64_t seconds, uint32_t nanoseconds) override {
    constexpr int64_t kLatestSeconds = INT64_MAX / kTicksPerSecond - kSecondsFrom1601To1970;
    if (seconds < -kSecondsFrom1601To1970 || seconds >= kLatestSeconds) return EINVAL;
    const uint64_t ticks = uint64_t(seconds + kSecondsFrom1601To1970) * kTicksPerSecond + nanoseconds / 100;
    FILETIME written;
    written.dwLowDateTime = DWORD(ticks);
    written.dwHighDateTime = DWORD(ticks >> 32);
    return ErrorUnless(SetFileTime(ToHandle(file), nullptr, nullptr, &written));
  }

  // Without the right to make symbolic links (no developer mode, not an
  // administrator) the system refuses: EPERM.  Windows tells a link to a
  // directory from one to a file: a directory link where the target is a
  // directory now, else a file link.  A system that says it made a link
  // and made none fails at the link's time: ENOENT.
  int CreateTemporaryLink(FileHandle directory, const std::string& target, int64_t seconds,
                          uint32_t nanoseconds, OutputLink* link) override {
    std::wstring held;
    if (!ToWide(WithBackslashes(target), &held)) return EINVAL;
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                        (IsDirectory(PathIn(directory, target)) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    std::string name, path;
    int error = MakeAtTemporaryName(
        directory, [&](const wchar_t* made) { return CreateSymbolicLinkW(made, held.c_str(), flags); }, &name, &path);
    if (error == 0) error = SetLinkTime(path, seconds, nanoseconds);
    return Adopted(error, directory, std::move(name), link);
  }

  // MoveFileEx renames a link itself and refuses a directory in its way.
  // Windows has no FIFOs or devices in its file systems.
  int CreateTemporarySpecial(FileHandle /*directory*/, uint8_t /*kind*/, uint32_t /*mode*/, uint32_t /*major*/,
                             uint32_t /*minor*/, int64_t /*seconds*/, uint32_t /*nanoseconds*/,
                             OutputLink* /*link*/) override {
    return ENOTSUP;
  }

  // CreateHardLinkW names the file itself, never what a link at `from`
  // points to; a file system without hard links (FAT) or another volume
  // refuses it.
  int CreateTemporaryHardLink(FileHandle fromDirectory, const std::string& from, FileHandle directory,
                              OutputLink* link) override {
    std::wstring existing;
    if (!ToWide(PathIn(fromDirectory, from), &existing)) return EINVAL;
    std::string name, path;
    int error = MakeAtTemporaryName(
        directory, [&](const wchar_t* made) { return CreateHardLinkW(made, existing.c_str(), nullptr); }, &name,
        &path);
    FileStatus made;
    if (error == 0) error = StatusAt(directory, name, Links::DoNotFollow, &made);
    if (error == 0) link->identity = made.identity;
    return Adopted(error, directory, std::move(name), link);
  }

  int PublishLink(FileHandle directory, OutputLink* link, const std::string& name) override {
    const std::string from = PathIn(directory, link->tempName);
    int error = 0;
    if (IsDirectory(PathIn(directory, name))) {
      error = EISDIR;
    } else if (!MoveFileExA(from.c_str(), PathIn(directory, name).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      error = LastError();
    }
    // Onto another name of the same file a rename may do nothing (wine's,
    // over POSIX), leaving the temporary name.
    FileStatus left;
    if (error == 0 && link->identity != FileIdentity{} &&
        StatusAt(directory, link->tempName, Links::DoNotFollow, &left) == 0 && left.identity == link->identity)
      error = Remove(directory, link->tempName);
    if (error != 0) Remove(directory, link->tempName);
    link->tempName.clear();
    return error;
  }

  // The mark comes off first: a file marked for deletion cannot be
  // renamed, and the name it is renamed to would go with it.
  int Publish(FileHandle directory, OutputFile* file, const std::string& name) override {
    int error = MarkForDeletion(ToHandle(file->handle), FALSE);
    if (error == 0 &&
        MoveFileExA(PathIn(directory, file->tempName).c_str(), PathIn(directory, name).c_str(),
                    MOVEFILE_REPLACE_EXISTING))
      return 0;
    if (error == 0) error = LastError();
    Remove(directory, file->tempName);
    file->tempName.clear();
    return error;
  }

  // A junction or a directory symlink is removed as a directory, which
  // removes the link and leaves its target alone.
  int Remove(FileHandle directory, const std::string& name) override {
    const std::string path = PathIn(directory, name);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    const DWORD directoryLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & directoryLink) == directoryLink)
      return ErrorUnless(RemoveDirectoryA(path.c_str()));
    return ErrorUnless(DeleteFileA(path.c_str()));
  }

  // '\' separates here as '/' does.
  std::string WithSlashes(const std::string& path) const override {
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return slashed;
  }

  bool AcceptsName(const std::string& name) const override {
    size_t start = 0;
    while (start <= name.size()) {
      const size_t slash = std::min(name.find('/', start), name.size());
      const std::string component = name.substr(start, slash - start);
      if (HoldsForbiddenCharacter(component) || EndsAmbiguously(component) ||
          IsReservedDeviceName(component))
        return false;
      start = slash + 1;
    }
    return true;
  }

 private:
  // With Links::DoNotFollow a link there is ELOOP, and the directory is
  // held against being renamed or removed.
  int OpenDirectoryAt(const std::string& path, Links links, FileHandle* directory) {
    *directory = kNoFile;
    // Write access to the attributes, for the modification time, where it
    // is granted; a directory that refuses it still opens.
    HANDLE handle = OpenDirectoryHandle(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, links);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
      handle = OpenDirectoryHandle(path, FILE_READ_ATTRIBUTES, links);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    FileStatus status;
    int error = StatusOfHandle(handle, links, &status);
    if (error == 0 && status.type != FileStatus::Directory)
      error = status.type == FileStatus::SymbolicLink ? ELOOP : ENOTDIR;
    if (error != 0) {
      CloseHandle(handle);
      return error;
    }
    Remember(handle, path, directory);
    return 0;
  }

  static HANDLE OpenDirectoryHandle(const std::string& path, DWORD access, Links links) {
    const bool follow = links == Links::Follow;
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | (follow ? FILE_SHARE_DELETE : 0);
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileA(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
  }

  int SetLinkTime(const std::string& path, int64_t seconds, uint32_t nanoseconds) {
    HANDLE handle = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    const int error = SetModificationTime(ToFileHandle(handle), seconds, nanoseconds);
    CloseHandle(handle);
    return error;
  }

  // `make` (a CreateSymbolicLinkW or CreateHardLinkW of the path it is
  // given) under a temporary name in `directory` that no file takes yet;
  // `name` is left empty where nothing was made.
  template <typename Make>
  int MakeAtTemporaryName(FileHandle directory, const Make& make, std::string* name, std::string* path) {
    while (true) {
      *name = NextTemporaryName();
      *path = PathIn(directory, *name);
      std::wstring wide;
      const bool made = ToWide(*path, &wide) && make(wide.c_str());
      if (made) return 0;
      const DWORD error = GetLastError();
      if (wide.empty() || (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)) {
        name->clear();
        return wide.empty() ? EINVAL : ErrnoOf(error);
      }
    }
  }

  // The name made in `directory` kept as the link's, or removed after
  // `error` (a directory link as a directory is).
  int Adopted(int error, FileHandle directory, std::string name, OutputLink* link) {
    if (error != 0) {
      if (!name.empty()) Remove(directory, name);
      return error;
    }
    link->tempName = std::move(name);
    return 0;
  }

  // A link at the name is opened as itself, and refused.
  static int OpenOutputFile(const std::string& path, DWORD disposition, FileHandle* file) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    if (IsReparsePoint(handle)) {
      CloseHandle(handle);
      return ELOOP;
    }
    *file = ToFileHandle(handle);
    return 0;
  }

  static int MarkForDeletion(HANDLE file, BOOL marked) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = marked;
    return ErrorUnless(SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition));
  }

  // The path `base` was opened by; empty for the working directory.
  std::string DirectoryPath(FileHandle base) {
    std::lock_guard<std::mutex> lock(directoriesMutex_);
    const auto directory = directories_.find(base);
    return directory == directories_.end() ? std::string() : directory->second;
  }

  bool IsDirectoryHandle(FileHandle file) {
    std::lock_guard<std::mutex> lock(directoriesMutex_);
    return directories_.count(file) != 0;
  }

  std::string PathIn(FileHandle base, const std::string& path) {
    if (IsAbsolute(path)) return path;
    const std::string directory = DirectoryPath(base);
    return directory.empty() ? path : directory + "/" + path;
  }

  void Remember(HANDLE handle, const std::string& path, FileHandle* directory) {
    *directory = ToFileHandle(handle);
    std::lock_guard<std::mutex> lock(directoriesMutex_);
    directories_[*directory] = path;
  }

  // Shared for deletion, so that it can be renamed and removed while open,
  // and marked for deletion until published, so that a process that stops
  // at once (a failing console, Ctrl+C) leaves none behind.
  int CreateNamedTemporary(FileHandle directory, OutputFile* file) {
    while (true) {
      std::string name = NextTemporaryName();
      const std::string path = PathIn(directory, name);
      HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) {
        if (const int marked = MarkForDeletion(handle, TRUE); marked != 0) {
          CloseHandle(handle);
          DeleteFileA(path.c_str());
          return marked;
        }
        file->handle = ToFileHandle(handle);
        file->tempName = std::move(name);
        return 0;
      }
      if (GetLastError() != ERROR_FILE_EXISTS) return LastError();
    }
  }

  std::string NextTemporaryName() {
    return ".vesk-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++temporaryCounter_);
  }

  // The path each open directory handle was opened by.
  std::mutex directoriesMutex_;
  std::map<FileHandle, std::string> directories_;
  // Per instance, so that the engine keeps no global state; CREATE_NEW
  // settles clashes between instances.
  unsigned long temporaryCounter_ = 0;
};

}  // namespace

std::unique_ptr<FileSystem> MakePlatformFileSystem() { return std::make_unique<Win32FileSystem>(); }

// Each temporary file is marked for deletion until it is published: the
// system removes it when the process ends, however it ends.
void RemoveTemporariesInUse() {}

}  // namespace vesk
