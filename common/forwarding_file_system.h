// forwarding_file_system.h - the seam passed through to another file system
// (the POSIX one unless told), for a file system of its own to change or
// watch only the calls it cares about: the C ABI's, which keeps the last
// failure, and the tests' and fuzzers' faults.  The seam has no defaults,
// so this class does not compile until it passes on every call there is.
#ifndef VESK_FORWARDING_FILE_SYSTEM_H
#define VESK_FORWARDING_FILE_SYSTEM_H

#include <memory>
#include <string>
#include <vector>

#include "file_system.h"

namespace vesk {

// Each call of the seam, by name.
enum class Call {
  OpenForRead, Size, Read, Seek, Close, OpenDirectory, OpenBelow, MakeDirectory, NameLimit,
  ExtractedMode, CreateTemporary, Write, SetPermissions, MaySetOwners, SetOwner, SetOwnerAt, SetAttribute, SetModificationTime,
  Publish, Remove,
  CreateTemporaryLink, CreateTemporarySpecial, CreateTemporaryHardLink, PublishLink,
  CreateOutput, OpenOutput, MakePrivateDirectory, Sync, Rename, RemoveEmptyDirectory, WriteAt, ReadAt, Truncate,
  FilesAheadLimit, CreateNamelessAhead, NewFilesAlike,
  OpenInputDirectory, ListDirectory, StatusAt, StatusOf, OpenInput, ReadLink, ReadAttributes, OwnerNames,
  NextData
};

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(std::unique_ptr<FileSystem> real = MakePosixFileSystem());

  int OpenForRead(const std::string& path, FileHandle* file) override;
  int Size(FileHandle file, uint64_t* size) override;
  int Read(FileHandle file, void* buffer, size_t size, size_t* got) override;
  int Seek(FileHandle file, uint64_t offset) override;
  int Close(FileHandle file) override;
  int OpenDirectory(FileHandle base, const std::string& path, FileHandle* directory) override;
  int OpenBelow(FileHandle base, const std::string& path, FileHandle* directory) override;
  int MakeDirectory(FileHandle base, const std::string& path) override;
  int NameLimit(FileHandle directory, size_t* limit) override;
  int ExtractedMode(FileHandle directory, uint32_t stored, uint32_t* mode) override;
  int CreateTemporary(FileHandle directory, uint32_t mode, OutputFile* file) override;
  int Write(FileHandle file, const void* data, size_t size) override;
  int SetPermissions(FileHandle file, uint32_t mode) override;
  bool MaySetOwners() override;
  int SetOwner(FileHandle file, const std::string& user, uint32_t userId, const std::string& group,
               uint32_t groupId) override;
  int SetOwnerAt(FileHandle directory, const std::string& name, const std::string& user, uint32_t userId,
                 const std::string& group, uint32_t groupId) override;
  int SetAttribute(FileHandle file, const std::string& name, const std::string& value) override;
  int SetModificationTime(FileHandle file, int64_t seconds, uint32_t nanoseconds) override;
  int Publish(FileHandle directory, OutputFile* file, const std::string& name) override;
  int Remove(FileHandle directory, const std::string& name) override;
  int CreateTemporarySpecial(FileHandle directory, uint8_t kind, uint32_t mode, uint32_t major, uint32_t minor,
                             int64_t seconds, uint32_t nanoseconds, OutputLink* link) override;
  int CreateTemporaryHardLink(FileHandle fromDirectory, const std::string& name, FileHandle directory,
                              OutputLink* link) override;
  int CreateTemporaryLink(FileHandle directory, const std::string& target, int64_t seconds, uint32_t nanoseconds,
                          OutputLink* link) override;
  int PublishLink(FileHandle directory, OutputLink* link, const std::string& name) override;
  int CreateOutput(FileHandle directory, const std::string& name, uint32_t mode, FileHandle* file) override;
  int OpenOutput(FileHandle directory, const std::string& name, FileHandle* file) override;
  int MakePrivateDirectory(FileHandle base, const std::string& name, FileHandle* directory) override;
  int Sync(FileHandle file) override;
  int Rename(FileHandle fromDirectory, const std::string& from, FileHandle toDirectory,
             const std::string& to) override;
  int RemoveEmptyDirectory(FileHandle directory, const std::string& name) override;
  int WriteAt(FileHandle file, uint64_t offset, const void* data, size_t size) override;
  int ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t size) override;
  int Truncate(FileHandle file, uint64_t size) override;
  size_t FilesAheadLimit(FileHandle directory) override;
  int CreateNamelessAhead(FileHandle directory, uint32_t stored, OutputFile* file, uint32_t* mode) override;
  bool NewFilesAlike(FileHandle madeIn, FileHandle publishedIn) override;
  // A question about names, not a call of the file system: passed on as it is.
  bool AcceptsName(const std::string& name) const override;
  std::string WithSlashes(const std::string& path) const override;
  int OpenInputDirectory(FileHandle base, const std::string& path, Links links,
                         FileHandle* directory) override;
  int ListDirectory(FileHandle directory, std::vector<std::string>* names) override;
  int StatusAt(FileHandle directory, const std::string& path, Links links, FileStatus* status) override;
  int StatusOf(FileHandle file, FileStatus* status) override;
  int OpenInput(FileHandle directory, const std::string& name, Links links, FileHandle* file) override;
  int ReadLink(FileHandle directory, const std::string& name, std::string* target) override;
  int ReadAttributes(FileHandle file, std::vector<ExtendedAttribute>* attributes) override;
  int OwnerNames(uint32_t userId, uint32_t groupId, std::string* user, std::string* group) override;
  int NextData(FileHandle file, uint64_t offset, uint64_t* start, uint64_t* end) override;

 protected:
  // Sees each call before it is passed on: an errno value fails the call
  // instead, 0 lets it through.  A failed FilesAheadLimit is 0, a failed
  // NewFilesAlike false: no file is made ahead.
  virtual int Intercept(Call /*call*/) { return 0; }
  // Sees each call that failed, with the path it was given (relative to
  // `file` where that is a directory; empty for a call on an open file).
  virtual void Failed(Call /*call*/, FileHandle /*file*/, const std::string& /*path*/, int /*error*/) {}
  FileSystem& real() { return *real_; }

 private:
  template <typename Pass>
  int Forward(Call call, FileHandle file, const std::string& path, Pass pass) {
    int error = Intercept(call);
    if (error == 0) error = pass();
    if (error != 0) Failed(call, file, path, error);
    return error;
  }
  template <typename Pass>
  int Forward(Call call, FileHandle file, Pass pass) {
    return Forward(call, file, std::string(), pass);
  }

  std::unique_ptr<FileSystem> real_;
};

}  // namespace vesk

#endif  // VESK_FORWARDING_FILE_SYSTEM_H
