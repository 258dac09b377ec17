// extractor.h - writing entries to disk: temporary file beside the
// target, published only once the data is verified.
#ifndef VESK_EXTRACTOR_H
#define VESK_EXTRACTOR_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "entry_decoder.h"
#include "file_system.h"
#include "format.h"

namespace vesk {

class Extractor {
 public:
  explicit Extractor(OutputFiles& fileSystem) : fileSystem_(fileSystem) {}
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // `decode` writes the verified data into the sink it is given, or fails;
  // on any failure nothing is left at or beside `path`.
  int32_t ExtractFile(const std::string& path, const EntryFixed& entry,
                      const std::function<int32_t(DataSink&)>& decode);
  int32_t ExtractDirectory(const std::string& path, const EntryFixed& entry);

 private:
  int32_t OpenParent(const std::string& path, FileHandle* directory, std::string* leaf);
  int OpenMakingParents(const std::string& parent, FileHandle* directory);
  int MakeDirectories(const std::string& path);
  int MakeDirectory(const std::string& path);
  int RestoreDirectory(const std::string& path, const EntryFixed& entry);
  bool LikelyNew(const std::string& path) const;
  int32_t Publish(FileHandle directory, OutputFile* file, const std::string& leaf,
                  const EntryFixed& entry);
  void ForgetParent();

  OutputFiles& fileSystem_;
  // Entries come grouped by directory, so the last parent is kept open to
  // spare every file a walk down its path.
  std::string parentPath_;
  FileHandle parent_ = kNoFile;
  // Directories made here, each the parent of the next, ending with the
  // last one made: at most one per component of a path.
  std::vector<std::string> madeChain_;
};

}  // namespace vesk

#endif  // VESK_EXTRACTOR_H
