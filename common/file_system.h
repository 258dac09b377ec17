// file_system.h - the engine's only door to files.  Every read of an
// archive and every write of an extracted entry goes through this seam, so
// that tests can make any call fail or come short and another platform can
// put its own calls behind it.
#ifndef VESK_FILE_SYSTEM_H
#define VESK_FILE_SYSTEM_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;
// Stands for the process's working directory wherever a directory is taken.
constexpr FileHandle kWorkingDirectory = -2;

// An output file that is not yet visible under its final name.  An empty
// tempName means the file has no name at all until it is published.
struct OutputFile {
  FileHandle handle = kNoFile;
  std::string tempName;
  bool hasMode = false;  // made with the mode asked for: no SetPermissions needed
};

// Every operation returns 0 or an errno value describing the failure.

// The reading side: archives and their volumes.  An archive opened for
// extraction is read on the engine's worker thread while the caller's
// thread makes the writing side's calls, so the two sides share no state.
// OpenForRead's answer for a path that names something other than a
// regular file (a directory, FIFO, device or socket).
constexpr int kNotRegularFile = ENODEV;

class ArchiveFiles {
 public:
  virtual ~ArchiveFiles() = default;

  // Opens a regular file without waiting on it; anything else there is
  // kNotRegularFile and is left closed.
  virtual int OpenForRead(const std::string& path, FileHandle* file) = 0;
  virtual int Size(FileHandle file, uint64_t* size) = 0;
  // Reads up to `size` bytes; *got == 0 only at the end of the file.
  virtual int Read(FileHandle file, void* buffer, size_t size, size_t* got) = 0;
  virtual int Seek(FileHandle file, uint64_t offset) = 0;
  virtual int Close(FileHandle file) = 0;
};

// The writing side: directories and output files, made beneath a directory
// and published under their names only when complete.
class OutputFiles {
 public:
  virtual ~OutputFiles() = default;

  // `path` is taken relative to `base` (or as given when absolute).
  virtual int OpenDirectory(FileHandle base, const std::string& path, FileHandle* directory) = 0;
  // Mode 0777 before the umask; an existing entry is EEXIST.
  virtual int MakeDirectory(FileHandle base, const std::string& path) = 0;

  // A new, empty, writable file in `directory`, private to its owner until
  // published.  Where no one can reach it before then, it may be made with
  // the permission bits `mode` at once, and says so in hasMode.
  virtual int CreateTemporary(FileHandle directory, uint32_t mode, OutputFile* file) = 0;
  // Writes all of `data` or fails.
  virtual int Write(FileHandle file, const void* data, size_t size) = 0;
  virtual int SetPermissions(FileHandle file, uint32_t mode) = 0;
  virtual int SetModificationTime(FileHandle file, int64_t seconds, uint32_t nanoseconds) = 0;
  // Permission bits and modification time of the existing directory `name`
  // in `parent`, by name: ENOENT when there is none, ENOTDIR when `name`
  // is no directory, EPERM when it may not be changed.
  virtual int SetDirectoryAttributes(FileHandle parent, const std::string& name, uint32_t mode,
                                     int64_t seconds, uint32_t nanoseconds) = 0;
  // Makes `file` appear as `name` in `directory`, replacing whatever stands
  // there (a symlink included, never followed).  The handle stays open;
  // after a failure no temporary name is left behind.
  virtual int Publish(FileHandle directory, OutputFile* file, const std::string& name) = 0;
  virtual int Remove(FileHandle directory, const std::string& name) = 0;
  // Closes a directory or an output file.
  virtual int Close(FileHandle file) = 0;

  // Whether an entry name that IsSafeEntryName allows can be created here:
  // a system may reserve names of its own.
  virtual bool AcceptsName(const std::string& /*name*/) const { return true; }
};

// Both sides of one system: one Close serves both.
class FileSystem : public ArchiveFiles, public OutputFiles {
 public:
  int Close(FileHandle file) override = 0;
};

// Nameless temporary files where the system has them; named ones are the
// fallback, and can be asked for to exercise it.
enum class TemporaryFiles { NamelessWhereSupported, Named };
std::unique_ptr<FileSystem> MakePosixFileSystem(
    TemporaryFiles temporaryFiles = TemporaryFiles::NamelessWhereSupported);

// The file access of the system the engine is built for.
std::unique_ptr<FileSystem> MakePlatformFileSystem();

}  // namespace vesk

#endif  // VESK_FILE_SYSTEM_H
