// file_system.h - the only door to files of the engine and the writer.
// Every read of an archive, every write of an extracted entry, every look
// at an input tree and every write of a new archive goes through this seam,
// so that tests can make any call fail or come short and another platform
// can put its own calls behind it.
#ifndef VESK_FILE_SYSTEM_H
#define VESK_FILE_SYSTEM_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metadata.h"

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

// A symbolic link made under a temporary name, not yet under its own.
struct OutputLink {
  std::string tempName;
  std::pair<uint64_t, uint64_t> identity;  // of the link made, to tell it from a swapped one
};

// Device and inode, or on Windows the volume's serial number and the
// file's index: what tells one file from another.
using FileIdentity = std::pair<uint64_t, uint64_t>;

struct FileStatus {
  enum Type { Regular, Directory, SymbolicLink, Fifo, CharacterDevice, BlockDevice, Other };
  Type type = Other;
  // Windows has no mode bits: 0755 for a directory, 0644 for a file, 0444
  // for a read-only one.
  uint16_t permissions = 0;  // with set-uid, set-gid and sticky where the system has them
  uint32_t userId = 0;
  uint32_t groupId = 0;
  uint32_t deviceMajor = 0;  // of a device
  uint32_t deviceMinor = 0;
  int64_t mtimeSeconds = 0;
  uint32_t mtimeNanoseconds = 0;
  // When the file or its status last changed: a write moves it even where
  // the modification time is set back.  On Windows its ChangeTime.
  int64_t ctimeSeconds = 0;
  uint32_t ctimeNanoseconds = 0;
  uint64_t size = 0;
  // What the file takes on the disk (on POSIX systems st_blocks · 512; on
  // Windows its size): below its size, a regular file may have holes.
  uint64_t allocated = 0;
  FileIdentity identity;
  uint32_t linkCount = 1;  // the names it has: more than one for a hard link
};

enum class Links { Follow, DoNotFollow };

// Every operation returns 0 or an errno value describing the failure.  No
// call has a default: each system answers every one itself, so that a file
// system passing calls on to another cannot leave one out unseen.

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

  // The directory `path` as its caller names it, relative to `base` (or as
  // given when absolute): symlinks in it are followed, they are the caller's.
  virtual int OpenDirectory(FileHandle base, const std::string& path, FileHandle* directory) = 0;
  // The directory `path` (one or more components, "." for `base` itself)
  // below `base`, reached without following any symlink and without
  // leaving `base`: ELOOP when a component is a symlink (or another kind of
  // link the system has), ENOTDIR when one is no directory.
  virtual int OpenBelow(FileHandle base, const std::string& path, FileHandle* directory) = 0;
  // The directory `path` relative to `base`, mode 0777 before the umask;
  // an existing entry is EEXIST.
  virtual int MakeDirectory(FileHandle base, const std::string& path) = 0;
  // The longest name `directory` can hold, in bytes.
  virtual int NameLimit(FileHandle directory, size_t* limit) = 0;
  // The permission bits an entry stored with `stored` gets in `directory`:
  // the umask takes its bits away for an ordinary user, the superuser gets
  // `stored` exactly.
  virtual int ExtractedMode(FileHandle directory, uint32_t stored, uint32_t* mode) = 0;

  // A new, empty, writable file in `directory`, private to its owner until
  // published.  Where no one can reach it before then, it may be made with
  // the permission bits `mode` at once, and says so in hasMode.
  virtual int CreateTemporary(FileHandle directory, uint32_t mode, OutputFile* file) = 0;
  // Writes all of `data` or fails.
  virtual int Write(FileHandle file, const void* data, size_t size) = 0;
  // Of an output file or a directory opened here.
  virtual int SetPermissions(FileHandle file, uint32_t mode) = 0;
  // Whether the process may give what it makes any owner, any mode bit
  // and attributes of every namespace: the superuser.
  virtual bool MaySetOwners() = 0;
  // Of an output file or a directory opened here: the owner `user` where
  // the system has a user of that name, else `userId`, and the group
  // likewise (an empty name is none).
  virtual int SetOwner(FileHandle file, const std::string& user, uint32_t userId, const std::string& group,
                       uint32_t groupId) = 0;
  // The same for `name` in `directory`, never following a link there: for
  // a link made here, under its temporary name.
  virtual int SetOwnerAt(FileHandle directory, const std::string& name, const std::string& user, uint32_t userId,
                         const std::string& group, uint32_t groupId) = 0;
  // Sets one extended attribute of an output file or a directory opened
  // here; ENOTSUP where the system or file system keeps none, EPERM or
  // EACCES where the process may not set it.
  virtual int SetAttribute(FileHandle file, const std::string& name, const std::string& value) = 0;
  // The file system may round, clamp or ignore it: what it kept is read
  // back with StatusOf.
  virtual int SetModificationTime(FileHandle file, int64_t seconds, uint32_t nanoseconds) = 0;
  // Makes `file` appear as `name` in `directory`, replacing whatever stands
  // there (a symlink included, never followed).  The handle stays open;
  // after a failure no temporary name is left behind.  A temporary name
  // that no longer names the file (someone swapped it) is ENOENT: what
  // stands there is not published.
  virtual int Publish(FileHandle directory, OutputFile* file, const std::string& name) = 0;
  // A symbolic link holding `target` (as given, never looked at), made in
  // `directory` under a new temporary name, with the modification time
  // given to the link itself.  EPERM or ENOTSUP where the system refuses
  // to make it (no link is left).
  virtual int CreateTemporaryLink(FileHandle directory, const std::string& target, int64_t seconds,
                                  uint32_t nanoseconds, OutputLink* link) = 0;
  // A FIFO (kind 3), or a character or block device (4, 5) of the numbers
  // `major` and `minor`, made as CreateTemporaryLink makes a link, with
  // the permission bits `mode`; PublishLink publishes it.  EPERM where the
  // process may not make it (a device, for anyone but the superuser),
  // ENOTSUP where the system has no such files.
  virtual int CreateTemporarySpecial(FileHandle directory, uint8_t kind, uint32_t mode, uint32_t major,
                                     uint32_t minor, int64_t seconds, uint32_t nanoseconds, OutputLink* link) = 0;
  // A second name of the file `name` in `fromDirectory` (a link there is
  // not followed: the name made is the link's), made in `directory` under
  // a new temporary name; link->identity tells what the name made names,
  // for the caller to check.  EXDEV, EMLINK, EPERM or ENOTSUP where the
  // system or file system refuses it (no name is left).  PublishLink
  // publishes it.
  virtual int CreateTemporaryHardLink(FileHandle fromDirectory, const std::string& name, FileHandle directory,
                                      OutputLink* link) = 0;
  // Renames the temporary link to `name`, replacing a file or a link
  // there (never followed), never a directory (EISDIR).  A temporary name
  // that no longer names the link made is ENOENT.  After a failure no
  // temporary name is left behind, nor after a rename onto another name
  // of the same file, which the system leaves in place.
  virtual int PublishLink(FileHandle directory, OutputLink* link, const std::string& name) = 0;
  // Removes the file or the link `name` in `directory`, never a directory.
  virtual int Remove(FileHandle directory, const std::string& name) = 0;
  // Closes a directory or an output file.
  virtual int Close(FileHandle file) = 0;

  // The writer's volumes, made under their own names in a directory of
  // the writer's own (MakePrivateDirectory), closed and opened again there
  // as often as needed, so that their number is not bounded by the
  // descriptors.  A new file `name` with `mode` less the umask (Windows
  // keeps no bits); an existing one is EEXIST.
  virtual int CreateOutput(FileHandle directory, const std::string& name, uint32_t mode, FileHandle* file) = 0;
  // The file `name` made by CreateOutput, for reading and writing; a
  // symlink there is not followed (ELOOP).
  virtual int OpenOutput(FileHandle directory, const std::string& name, FileHandle* file) = 0;
  // A new directory `name` in `base` that its owner alone may enter, list
  // or change, opened without following a symlink there; an existing
  // entry is EEXIST.
  virtual int MakePrivateDirectory(FileHandle base, const std::string& name, FileHandle* directory) = 0;
  // Makes what was written to an output file, or the names in a
  // directory, durable: on the disk before the call returns.
  virtual int Sync(FileHandle file) = 0;
  // Renames the file or directory `from` in `fromDirectory` to `to` in
  // `toDirectory`, replacing a file or a symlink there (never followed).
  // A directory made by MakePrivateDirectory may be renamed while its
  // handle is open, and the handle goes on naming it.
  virtual int Rename(FileHandle fromDirectory, const std::string& from, FileHandle toDirectory,
                     const std::string& to) = 0;
  // Removes the empty directory `name` in `directory`.
  virtual int RemoveEmptyDirectory(FileHandle directory, const std::string& name) = 0;
  // Output files are readable too: the writer patches what it wrote
  // earlier and reads it all back.  WriteAt writes all of `data` or fails;
  // ReadAt reads all `size` bytes or fails, with EIO where the file ends
  // first.
  virtual int WriteAt(FileHandle file, uint64_t offset, const void* data, size_t size) = 0;
  virtual int ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t size) = 0;
  virtual int Truncate(FileHandle file, uint64_t size) = 0;

  // Files filled ahead on worker threads, published later by the caller's
  // thread: how many may be held open at once (0 where none may be made
  // ahead), well within the process's limit on descriptors.  Finds out
  // first in `directory`, as CreateTemporary would, whether nameless files
  // can be made, and what the umask is.
  virtual size_t FilesAheadLimit(FileHandle directory) = 0;
  // From any thread at once: a nameless file in `directory` for an entry
  // stored with the bits `stored`, *mode being the bits ExtractedMode gives
  // them, made with them at once where it can (hasMode).  ENOTSUP, with
  // nothing made or probed, where CreateTemporary would make a named file
  // or has not yet found out, or where the umask is not yet known.
  virtual int CreateNamelessAhead(FileHandle directory, uint32_t stored, OutputFile* file, uint32_t* mode) = 0;
  // Whether a file made in directory `madeIn`, published in `publishedIn`,
  // is what it would be had it been made there: one file system, and
  // neither directory giving new files its group or inherited access.
  virtual bool NewFilesAlike(FileHandle madeIn, FileHandle publishedIn) = 0;

  // Whether an entry name that IsSafeEntryName allows can be created here:
  // a system may reserve names of its own.
  virtual bool AcceptsName(const std::string& name) const = 0;
};

// The writer's inputs: trees walked through directory handles, never
// through a symlink below the path the user gave, and the files in them.
// Called from the writer's worker threads at once.
class InputFiles {
 public:
  virtual ~InputFiles() = default;

  // `path` relative to `base` (or as given when absolute); with
  // Links::DoNotFollow a symlink there is an error (ELOOP or ENOTDIR).
  virtual int OpenInputDirectory(FileHandle base, const std::string& path, Links links,
                                 FileHandle* directory) = 0;
  // The names in `directory` but "." and "..", in no particular order.
  virtual int ListDirectory(FileHandle directory, std::vector<std::string>* names) = 0;
  // What `path` relative to `directory` is, without opening it.
  virtual int StatusAt(FileHandle directory, const std::string& path, Links links,
                       FileStatus* status) = 0;
  virtual int StatusOf(FileHandle file, FileStatus* status) = 0;
  // `name` in `directory`, for reading: with Links::DoNotFollow a symlink
  // there is ELOOP, and whatever else stands there opens without waiting
  // (a FIFO, a device; never as a controlling terminal), for the caller to
  // check with StatusOf that it is still the file it expects.
  virtual int OpenInput(FileHandle directory, const std::string& name, Links links, FileHandle* file) = 0;
  // The extended attributes of the regular file or directory open as
  // `file`, in no particular order: none where the system or the file
  // system keeps none.
  virtual int ReadAttributes(FileHandle file, std::vector<ExtendedAttribute>* attributes) = 0;
  // The names of user `userId` and group `groupId`, each empty where the
  // system has no name for it.
  virtual int OwnerNames(uint32_t userId, uint32_t groupId, std::string* user, std::string* group) = 0;
  // What the symbolic link `name` in `directory` holds; ENOTSUP where the
  // system gives no link's target.
  virtual int ReadLink(FileHandle directory, const std::string& name, std::string* target) = 0;
  // The first run of data of the regular file open as `file` at or after
  // `offset`, from *start to *end, the rest being holes: ENXIO where only
  // holes follow up to the file's end.  A system or file system that
  // cannot tell holes gives all of the file from `offset` on as data.
  virtual int NextData(FileHandle file, uint64_t offset, uint64_t* start, uint64_t* end) = 0;
  // As ArchiveFiles::Read and Seek: a large file's chunks are read apart.
  virtual int Read(FileHandle file, void* buffer, size_t size, size_t* got) = 0;
  virtual int Seek(FileHandle file, uint64_t offset) = 0;
  virtual int Close(FileHandle file) = 0;
  // A path as a user gives it, its separators '/': a stored name has no
  // other, and a backslash in one is a byte of its component.
  virtual std::string WithSlashes(const std::string& path) const { return path; }
};

// All sides of one system: one Read, one Seek and one Close serve them all.
class FileSystem : public ArchiveFiles, public OutputFiles, public InputFiles {
 public:
  int Read(FileHandle file, void* buffer, size_t size, size_t* got) override = 0;
  int Seek(FileHandle file, uint64_t offset) override = 0;
  int Close(FileHandle file) override = 0;
};

// Nameless temporary files where the system has them; named ones are the
// fallback, and can be asked for to exercise it.
enum class TemporaryFiles { NamelessWhereSupported, Named };

// What the POSIX seam may use.  Each feature is probed once, at its first
// use, and its fallback taken where the system lacks it; tests ask for the
// fallbacks directly.
struct PosixFeatures {
  TemporaryFiles temporaryFiles = TemporaryFiles::NamelessWhereSupported;
  // openat2's RESOLVE_BENEATH, where the kernel has it; else one
  // O_NOFOLLOW open per component.
  bool resolveBeneath = true;
  // Where the process finds its own descriptors and status; anywhere else
  // runs the seam as on a system without it mounted.
  std::string procDirectory = "/proc";
};
std::unique_ptr<FileSystem> MakePosixFileSystem(const PosixFeatures& features = {});

// The file access of the system the engine and the writer are built for.
std::unique_ptr<FileSystem> MakePlatformFileSystem();

// For a handler of a signal that ends the process, on any thread: removes
// each temporary name that this process's extractions made through the
// platform's seam for an output not yet published, where the name still
// names that output, and makes every later attempt to make one fail with
// ECANCELED.  Async-signal-safe.
void RemoveTemporariesInUse();

}  // namespace vesk

#endif  // VESK_FILE_SYSTEM_H
