// input_file.h - a scanned file opened again for its data: reached from
// the directory the user named one directory handle at a time, never
// through a symlink, never waiting on whatever stands there now, and
// checked to be still the file that was scanned.
#ifndef VESK_INPUT_FILE_H
#define VESK_INPUT_FILE_H

#include <string>

#include "file_system.h"
#include "writer.h"

namespace vesk {

// Whether a file's size and times are the same in both: nothing has
// written to it between the two looks (to the system's clock's grain).
bool SameVersion(const FileStatus& earlier, const FileStatus& later);

// One per thread: it keeps the last file's directory open, since entries
// come directory by directory.
class InputOpener {
 public:
  explicit InputOpener(InputFiles& files) : files_(files) {}
  ~InputOpener() { ForgetDirectory(); }
  InputOpener(const InputOpener&) = delete;
  InputOpener& operator=(const InputOpener&) = delete;

  // The file of `entry` open for reading, and its status then, or false
  // with `failure` set.
  bool Open(const ArchiveEntry& entry, FileHandle* file, FileStatus* status, WriteResult* failure);

 private:
  int OpenDirectoryOf(const std::string& path, size_t followed, size_t directoryLength);
  void ForgetDirectory();

  InputFiles& files_;
  // What directory_ was reached by: a path with its last '/', of which
  // the first directoryFollowed_ bytes were followed.
  std::string directoryPath_;
  size_t directoryFollowed_ = 0;
  FileHandle directory_ = kNoFile;
};

}  // namespace vesk

#endif  // VESK_INPUT_FILE_H
