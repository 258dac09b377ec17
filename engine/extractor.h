// extractor.h - writing entries to disk: temporary file beside the
// target, published only once the data is verified.
#ifndef VESK_EXTRACTOR_H
#define VESK_EXTRACTOR_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "entry_decoder.h"
#include "file_ahead.h"
#include "file_system.h"
#include "format.h"
#include "sparse_layout.h"

namespace vesk {

// Where an entry goes: `path`, reached below the caller's directory `base`
// ("" for the working directory) without following any symlink.
struct Target {
  std::string base;
  std::string path;
};

// The files a walk made for hard links' first names, by the record and
// member that holds their data, as a later name's reference names it,
// with the size and checksum of that data: the last kMostFilesMade (some
// 8 MiB).
struct MadeFile {
  FileIdentity identity;
  uint64_t size;
  uint64_t dataChecksum;
};
class MadeFiles {
 public:
  static constexpr size_t kMostFilesMade = size_t(1) << 16;
  void Add(uint64_t recordOffset, uint32_t member, const MadeFile& made);
  const MadeFile* Find(uint64_t recordOffset, uint32_t member) const;

 private:
  using Key = std::pair<uint64_t, uint32_t>;
  std::map<Key, MadeFile> made_;
  std::deque<Key> order_;  // the oldest first
};

class Extractor {
 public:
  // Output goes through the writing side; what stands in the way is seen
  // through the input side's StatusAt.
  explicit Extractor(FileSystem& fileSystem) : fileSystem_(fileSystem) {}
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // `decode` writes the verified data into the sink it is given, or fails;
  // on any failure nothing is left at or beside the target.  A file made
  // ahead for the entry (or null) is published in its place where it was
  // made in this destination, on the target's file system and as it would
  // have been made there; else it is let go and `decode` used.
  // The entry's metadata area (metadata_restore.h) is restored on the file
  // or directory before it is published or given its time.  With a sparse
  // layout (else null), `decode` gives the extents' bytes, written at their
  // offsets, the holes left unwritten.  `made` (or null) is told which file
  // was published.
  int32_t ExtractFile(const Target& target, const EntryFixed& entry, const std::string& metadata, PreparedFile* prepared,
                      const SparseLayout* sparse, const std::function<int32_t(DataSink&)>& decode,
                      FileIdentity* made = nullptr);
  // A hard link's later name: a second name of `firstName`, a name the
  // caller found safe to write, below the target's base, made beside the target and renamed over it as a link
  // is, where that name still is the file `first` this walk made, a
  // regular file of `size` bytes.  False where no such name can be made
  // (it names another file, the system refuses): the entry's data is then
  // to be produced as a file of its own.  True with *result otherwise.
  bool LinkHardLink(const Target& target, const std::string& firstName, const FileIdentity& first, uint64_t size,
                    int32_t* result);
  // Where later files may be made ahead: the destination of the file
  // about to be extracted to `target`, reached as ExtractFile reaches it;
  // null where the file system makes none ahead.
  std::shared_ptr<const AheadDirectory> AheadDirectoryFor(const Target& target);
  int32_t ExtractDirectory(const Target& target, const EntryFixed& entry, const std::string& metadata);
  // A symbolic link holding what `readTarget` gives once verified, made
  // beside the target and renamed over it: a file or a link there is
  // replaced, a directory is ResultCreateError.
  // A FIFO or a device, made beside the target and renamed over it as a
  // link is; where the process may not make it, ResultCreateError.
  int32_t ExtractSpecial(const Target& target, const EntryFixed& entry, const std::string& metadata);
  int32_t ExtractLink(const Target& target, const EntryFixed& entry, const std::string& metadata,
                      const std::function<int32_t(std::string*)>& readTarget);

 private:
  int UseBase(const std::string& base);
  int MakeBase(const std::string& base);
  int32_t ReachLeaf(const Target& target, FileHandle* directory, std::string* leaf);
  int32_t OpenParent(const std::string& path, FileHandle* directory, std::string* leaf);
  int32_t CheckLeaf(FileHandle directory, const std::string& path, const std::string& leaf);
  bool ComponentsFit(const std::string& path);
  int ReachDirectory(const std::string& path, FileHandle* directory);
  int ReachKept(const std::string& path, FileHandle* directory, bool* owned);
  int MakeDirectory(FileHandle parent, const std::string& path);
  int ReplaceLinkWithDirectory(const std::string& path, FileHandle* directory);
  int32_t PublishMade(FileHandle directory, OutputLink* made, const std::string& leaf, const EntryFixed& entry,
                      const std::string& metadata);
  int32_t RestoreDirectory(FileHandle directory, const EntryFixed& entry, const std::string& metadata);
  bool LikelyNew(const std::string& path) const;
  int32_t Publish(FileHandle directory, OutputFile* file, const std::string& leaf, uint32_t mode,
                  const EntryFixed& entry, const std::string& metadata);
  bool PublishPrepared(FileHandle directory, PreparedFile& prepared, const std::string& leaf, uint32_t mode,
                       int32_t* result, FileIdentity* made);
  FileIdentity IdentityOf(FileHandle file);
  int MakeSecondName(const std::string& firstName, FileHandle directory, OutputLink* link);
  bool ParentTakesPrepared();
  void KeepMadeIn(const std::string& path, FileHandle directory);
  void ForgetParent();
  void ForgetMadeIn();
  void ForgetBase();

  FileSystem& fileSystem_;
  // The caller's directory, opened at the first entry extracted into it
  // and kept: every entry is reached from this one handle.
  std::string basePath_;
  FileHandle base_ = kNoFile;
  size_t baseNameLimit_ = 0;  // 0 until an entry needs it
  // Entries come grouped by directory, so the last parent is kept open to
  // spare every file a walk down its path.
  std::string parentPath_;
  FileHandle parent_ = kNoFile;
  size_t parentNameLimit_ = 0;
  // The directory the last directory made here was made in, while files
  // are made ahead: siblings are made one after the other.
  std::string madeInPath_;
  FileHandle madeIn_ = kNoFile;
  // Whether files made ahead may be published in the parent: unknown
  // until one is.
  enum class Alike { Unknown, Yes, No } parentAlike_ = Alike::Unknown;
  // A handle of the base for files made ahead, while it is the base.
  std::shared_ptr<const AheadDirectory> aheadDirectory_;
  // Directories made here below the base, each the parent of the next,
  // ending with the last one made: at most one per component of a path.
  std::vector<std::string> madeChain_;
};

}  // namespace vesk

#endif  // VESK_EXTRACTOR_H
