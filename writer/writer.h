// writer.h - writes a VESK archive (docs/FORMAT.md) from an ordered list
// of entries, as one or more volume files.  Used by libdevesk's writing
// operations and by tests that need archives made from memory.
#ifndef VESK_WRITER_H
#define VESK_WRITER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_system.h"
#include "format.h"

namespace vesk {

constexpr int kMaxLevel = 19;
// Entries larger than this are streamed; smaller ones are held whole.
// Chosen by size alone, so the archive does not depend on the thread count.
constexpr uint64_t kStreamedEntryMinimum = uint64_t(8) << 20;
// Per-entry zstd at 6 is smaller than deflate at its default on small text
// files, where 3 is larger.  Files large enough to be streamed gain little
// from 6 over 3 but take twice the time, so by default they get 3.
constexpr int kDefaultLevel = 6;
constexpr int kDefaultStreamedLevel = 3;
// WriteOptions::level that picks one of the two defaults by the entry.
constexpr int kLevelByEntry = -1;
// Solid blocks (FORMAT.md 5.3) of at most this many bytes of data by
// default; 0 writes no block, as 1.0 did.  Files of at most a quarter of
// it are members, with every directory; larger ones are entries of their
// own, in chunks of kChunkSize when larger than one chunk.
constexpr uint64_t kDefaultSolidSize = uint64_t(4) << 20;
constexpr uint64_t kMinSolidSize = uint64_t(4) << 10;
constexpr uint32_t kChunkSize = uint32_t(1) << 22;
// Volumes smaller than this would hold almost nothing but headers.
constexpr uint64_t kMinVolumeSize = 64;

// Held packed (packed_entries.h) from when the writer takes it to when it
// is encoded: a field added here is packed there too.
struct ArchiveEntry {
  std::string name;  // relative, '/' between components (FORMAT.md 5.1)
  EntryKind kind = KindFile;  // a link's target is its `data`; FIFOs and devices have none
  // The rwx bits, and set-uid, set-gid and sticky; others are dropped.
  uint16_t permissions = 0644;
  int64_t mtimeSeconds = 0;
  uint32_t mtimeNanoseconds = 0;
  std::string comment;
  // Its encoded metadata area (FORMAT.md 5.5: metadata.h), or empty.
  std::string metadata;
  // A file's data comes from `path` when it is set, else from `data`.  For
  // a path, `size` is the size the file had when it was scanned, and
  // `identity` which file it was (none: any regular file); the file must
  // still be that one, of that size, when read.
  std::string path;
  uint64_t size = 0;
  FileIdentity identity;
  // The first `followedLength` bytes of `path` name the directory the file
  // is reached from, as given (symlinks followed); each component after it
  // is opened without following a symlink.  kOwnDirectory: only the file's
  // own name is.
  static constexpr size_t kOwnDirectory = std::string::npos;
  size_t followedLength = kOwnDirectory;
  // A symlink at the file's own name is followed too (mkvesk --dereference).
  bool followsLinks = false;
  // A file of `path` that may have holes: an entry of its own, whose data
  // extents are looked for as it is read; where it has holes, it is stored
  // sparse (FORMAT.md 5.5), its area holding the map.
  bool sparse = false;
  std::string data;
  // This entry's data is that of the earlier entry of this index among
  // those added (a hard link's later name), which was added with
  // dataNamedLater: stored once, as a reference to it, where both are block
  // members of different blocks and the earlier file, read again, still
  // holds the very bytes read for this one; else stored as any file.  The
  // writer finds identical files of at least 1 KiB by itself; these two
  // make it look for smaller ones too.
  static constexpr size_t kNoEntry = SIZE_MAX;
  size_t sameDataAs = kNoEntry;
  bool dataNamedLater = false;
  // The names the file at `path` had when scanned.  Of a file of more
  // than one (hard links) with an identity, the first entry added is
  // stored with its data and each later one as a hard link to it
  // (FORMAT.md 5.5): a reference to the first's record, whatever its size
  // or unit, and its name; its own file is not read.  Where the first was
  // not stored, a later one is stored as any file.
  uint32_t linkCount = 1;
};

struct WriteProgress {
  uint64_t entriesDone;
  uint64_t entriesTotal;
  uint64_t bytesDone;  // uncompressed
  uint64_t bytesTotal;
};

struct WriteOptions {
  std::string comment;      // the archive comment
  uint64_t volumeSize = 0;  // 0: one volume; else at least kMinVolumeSize
  // 0 stores, 1..kMaxLevel is the zstd level of every entry; kLevelByEntry
  // is kDefaultLevel for entries compressed whole, kDefaultStreamedLevel for
  // streamed ones.
  int level = kLevelByEntry;
  // 0, or kMinSolidSize to kMaxBlockDecodedSize: see kDefaultSolidSize.
  // Level 0 writes no block either: blocks are compressed.
  uint64_t solidSize = kDefaultSolidSize;
  // 0: all cores.  At most as many work at once as the buffers and zstd
  // contexts of the largest unit fit in 90 MiB (writer.cc), so large blocks
  // and high levels take fewer.  The pool's workers and zstd's own, for the
  // entries streamed as one frame, share them, and the process's thread
  // budget (one worker per core) may grant fewer.
  unsigned threads = 0;
  // Each volume made durable before any is published, the directories
  // after: false leaves that to the system, faster and with no promise of
  // what a power cut leaves.
  bool sync = true;
  // Called from the writing thread after each entry and during large ones,
  // and once more before the volumes are published.
  std::function<void(const WriteProgress&)> onProgress;
  // Set from anywhere (a signal handler) to stop; the run then fails with
  // WriteCancelled and leaves nothing behind.
  const std::atomic<bool>* cancel = nullptr;
  // A file that cannot be stored when it comes to be read (gone, no longer
  // readable, replaced since the scan, of another size) is left out with a
  // warning, instead of failing the run; one that changed while it was
  // read, and again when read once more, is stored as read the second time
  // with a warning, instead of failing the run.
  bool leaveOutUnstorable = false;
  // Told each such warning, on the writing thread, in the archive's order.
  std::function<void(const std::string&)> onWarning;
  // Starts each of the pool's threads (null: as std::thread does).  Like
  // the system, it may throw std::system_error; the pool then works with
  // the threads it has, or on the writing thread alone.
  std::function<std::thread(const std::function<void()>& work)> startThread;
};

enum WriteStatus {
  WriteOk,
  WriteBadInput,   // an entry, comment or option breaks a rule, or a file cannot be read
  WriteBadOutput,  // the volumes cannot be written
  WriteCancelled,
};

struct WriteResult {
  WriteStatus status = WriteOk;
  std::string message;  // e.g. "cannot read 'x': Permission denied"
  // Of a run that went through, with leaveOutUnstorable: the files left
  // out, and those stored as read though they changed as they were read.
  uint64_t leftOut = 0;
  uint64_t changed = 0;
};

// The checks WriteArchive makes before it writes anything, and
// ArchiveStream as each entry comes, for callers that take options and
// entries one at a time: WriteOk, or WriteBadInput and why.
WriteResult CheckOptions(const WriteOptions& options);
WriteResult CheckEntry(const ArchiveEntry& entry);
// What those checks say of a comment of `length` bytes from its length
// alone, for a caller that must not read a comment too long to store (the
// entry's own comment is not looked at).
WriteResult CheckArchiveCommentLength(size_t length);
WriteResult CheckEntryCommentLength(const ArchiveEntry& entry, size_t length);
// What CheckEntry says of the entry's comment alone.
WriteResult CheckEntryComment(const ArchiveEntry& entry);
// Empty when `name` may be an entry's name, else why not.
std::string NameProblem(const std::string& name);

// Writes an archive to `archivePath` and its later volumes beside it
// (VolumeFileName), through a staging directory beside them
// (volume_output.h), from entries given one at a time: each is written as
// soon as its unit (a block, an entry) is complete and the pool has
// encoded it, so that only a bounded window of entries is held, whatever
// their count.  The volumes appear only when Finish goes through: after a
// failure, a stop before the renames begin, or without a Finish, no volume
// file is created or changed.  Every file access goes through `files`.
class ArchiveStream {
 public:
  ArchiveStream(FileSystem& files, const std::string& archivePath, const WriteOptions& options);
  ~ArchiveStream();
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  // WriteOk, or what ends the run (an option or entry that CheckOptions or
  // CheckEntry refuse, a file that cannot be stored, the volumes, a stop):
  // every later call returns it again.
  WriteResult Add(ArchiveEntry entry);
  // Writes what is left, the end of the archive, and publishes the volumes.
  WriteResult Finish();
  // Of the entries added so far: their totals grow as they come.
  WriteProgress progress() const;
  // The staging directory the volumes are written in, made at the start:
  // false when there is none.  A walk that feeds the stream must leave it out.
  bool StagingIdentity(FileIdentity* identity);

 private:
  class Writer;
  std::unique_ptr<Writer> writer_;
  WriteResult failed_;
};

// The archive of `entries`, through an ArchiveStream, once they are all
// checked: an entry refused writes nothing.  The second form uses the
// platform's files.
WriteResult WriteArchive(FileSystem& files, const std::string& archivePath,
                         const std::vector<ArchiveEntry>& entries, const WriteOptions& options);
WriteResult WriteArchive(const std::string& archivePath, const std::vector<ArchiveEntry>& entries,
                         const WriteOptions& options);

}  // namespace vesk

#endif  // VESK_WRITER_H
