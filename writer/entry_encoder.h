// entry_encoder.h - turns entries into their records (FORMAT.md 5): one
// entry whole in memory, small entries together as a block (both on the
// writer's pool), or a large entry streamed into the volumes, as one frame
// or in chunks, with its header patched afterwards.
#ifndef VESK_ENTRY_ENCODER_H
#define VESK_ENTRY_ENCODER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_system.h"
#include "input_file.h"
#include "packed_entries.h"
#include "volume_output.h"
#include "writer.h"

struct ZSTD_CCtx_s;

namespace vesk {

bool IsStreamedEntry(const ArchiveEntry& entry);
uint64_t EntryDataSize(const ArchiveEntry& entry);
// What only the archive's metadata flag allows: a metadata area, a set-id
// or sticky bit, a FIFO or a device, a backslash in the name.
bool NeedsMetadataFlag(const ArchiveEntry& entry);
uint16_t StoredPermissions(const ArchiveEntry& entry);

// Encoded bytes made in place.  Room for the most they can come to is
// allocated uninitialised, so that only the pages written are ever touched:
// a frame held costs its size, not zstd's bound for it.
class EncodedBytes {
 public:
  // Room for `capacity` bytes, none of them written; drops what it held.
  void Reset(size_t capacity);
  void Append(const void* bytes, size_t size);
  // `size` bytes written at end() by someone else.
  void Added(size_t size) { size_ += size; }
  void Overwrite(size_t offset, const std::string& bytes);
  char* end() { return data_.get() + size_; }
  size_t room() const { return capacity_ - size_; }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Chunks in a chunked entry of `size` bytes, and the length of chunk `index`.
uint64_t ChunkCount(uint64_t size);
uint64_t ChunkLength(uint64_t size, uint64_t index);

// What a zstd context compressing `size` bytes at `level` in one call holds.
uint64_t ContextMemory(int level, uint64_t size);

// How a file held up while it was read, the worst last.
enum class Reading {
  Steady,   // the size scanned, and its size and times the same before and after
  Changed,  // its times moved meanwhile: it was written to
  Resized,  // not the size scanned: it cannot be stored as planned
};

// What one read saw of the file besides its bytes.
struct ReadCheck {
  Reading reading = Reading::Steady;
  FileStatus opened;  // its status at the opening
};

// How a file held up through the reads of its parts, added in their order:
// one version of it all through, or not.
class PartsRead {
 public:
  void Add(const ReadCheck& part);
  Reading reading() const { return reading_; }

 private:
  bool first_ = true;
  FileStatus opened_;  // at the first part's opening
  Reading reading_ = Reading::Steady;
};

// What the reading of inputs met, for the writing thread to tell in the
// archive's order.
struct InputNotes {
  std::vector<std::string> warnings;
  uint64_t leftOut = 0;  // files not stored
  uint64_t changed = 0;  // stored as read the second time, though they changed then too
};

// A large entry's chunks, read and compressed elsewhere (on the writer's
// pool), handed back framed in their order.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Chunk `index`, as its stored length and frame; waits for it.
  virtual bool TakeChunk(uint64_t index, EncodedBytes* framed, WriteResult* failure) = 0;
  // The chunks from `from` on are not wanted: the entry is given up.
  virtual void Abandon(uint64_t /*from*/) {}
  // The data checksum of the whole entry, and how the file held up through
  // the chunks' reads, once every chunk is taken.
  virtual uint64_t DataChecksum(Reading* reading) = 0;
};

// A block member whose data is another's, stored once (FORMAT.md 5.4):
// the block whose record holds that data (its number among the blocks, in
// the archive's order), and the member it is there.
struct SharedTarget {
  size_t block;
  uint32_t member;
};

// A member as EncodeBlock read it, for the writer to find its data stored
// before: its bytes start at `dataStart` of the block's data, and its entry
// says where to read it again.  Small, as a block may have tens of
// thousands: no copy of the entry.
struct ReadMember {
  uint32_t member;  // among the members stored
  size_t position;  // among the members given
  uint64_t size;
  uint64_t checksum;
  size_t dataStart;
  bool steady;  // read whole with no change seen
  bool linked;  // the entry's sameDataAs is set
  bool dataNamedLater;
  FileStatus opened;
};

// Where an entry's data was stored, for a reference to it: the record's
// stream offset and the member there, and the size and checksum a
// reference repeats.
struct StoredData {
  uint64_t recordOffset;
  uint32_t member;
  uint64_t size;
  uint64_t dataChecksum;
};
// The header of `entry`, a hard link's later name whose first name
// `firstName` has its data stored as `first`: a shared entry whose area
// names the first (FORMAT.md 5.5).  False, with nothing appended, where
// the area would be too long.
bool AppendHardLinkHeader(const ArchiveEntry& entry, const std::string& firstName, const StoredData& first,
                          std::string* out);

// What of an entry reading it again needs (a file's path, or its data held),
// with its sharing.
ArchiveEntry SourceOf(const ArchiveEntry& entry);

// Once a block's members are read: for each, the target whose data it
// shares, if any, into `targets` (as many as `read`).
using ShareChoice = std::function<void(const std::vector<ReadMember>& read, const std::string& data,
                                       std::vector<std::optional<SharedTarget>>* targets)>;

// A block some of whose members share earlier data: its member headers,
// whose references wait for the offsets of their targets' records, and its
// fixed part but for the headers' stored size.
struct PendingHeaders {
  struct Reference {
    size_t at;  // of the member's header in `headers`
    SharedTarget target;
  };
  std::string headers;
  std::vector<Reference> references;
  BlockHeader fixed{};
};

class EntryEncoder {
 public:
  class WorkspaceKeeper;

  // Files are read through `files`.  Chunks are compressed at `chunkLevel`,
  // all else at `level`.  `streamWorkers` threads compress a streamed entry;
  // its frame is the same whatever their number.  A file that changes while
  // it is read is read once more.  With `leaveOut`, a file that cannot be
  // stored is left out, and one that changed again is stored as read, each
  // told in the notes; without it either fails with WriteBadInput.
  EntryEncoder(InputFiles& files, int level, int chunkLevel, unsigned streamWorkers, bool leaveOut);
  ~EntryEncoder();
  EntryEncoder(const EntryEncoder&) = delete;
  EntryEncoder& operator=(const EntryEncoder&) = delete;

  // Header and data of a small entry, as `out` (empty when it is left out).
  bool EncodeWhole(const ArchiveEntry& entry, EncodedBytes* out, WriteResult* failure);

  // The block record of `members`, directories or files that fit together
  // in kMaxBlockDecodedSize with `dataSize` bytes of data, as `out`: the
  // members left out are not in it, and when all are, it is empty.  `share` (if set) chooses
  // the members that share earlier data once all are read; where it
  // chooses any, `out` is the data frame alone and `pending` the rest,
  // for FinishBlock.
  bool EncodeBlock(const PackedEntries& members, uint64_t dataSize, const ShareChoice& share, EncodedBytes* out,
                   PendingHeaders* pending, WriteResult* failure);
  // The block record of `pending` and its data frame, once `offsetOf`
  // gives the stream offset of each target's block.
  void FinishBlock(PendingHeaders& pending, const std::function<uint64_t(size_t block)>& offsetOf,
                   const EncodedBytes& dataFrame, EncodedBytes* out);
  // Whether `entry`'s file still holds `size` bytes at `bytes`, as it did
  // when its status was `before`: read once more, with no change since.
  bool StillHolds(const ArchiveEntry& entry, const FileStatus& before, const char* bytes, size_t size);

  // Reads chunk `index` of a chunked entry; the last one checks that the
  // file ends with it.
  bool ReadChunk(const ArchiveEntry& entry, uint64_t index, WriteResult* failure);
  // The bytes ReadChunk read, and what it saw of the file.
  const std::string& chunkData() const { return wholeData_; }
  const ReadCheck& chunkCheck() const { return lastRead_; }
  // The chunk last read as one chunk of method 2: its stored length and
  // frame, as `out`.
  void EncodeChunk(EncodedBytes* out);

  // Header and data of any file entry, written to `output` as one frame;
  // `onBytes` is told of each block of data read, and stops the entry when
  // it says no.  An entry left out leaves nothing in `output`.
  bool WriteStreamed(const ArchiveEntry& entry, VolumeOutput* output, const std::function<bool(uint64_t)>& onBytes,
                     WriteResult* failure);
  // A file that may have holes (ArchiveEntry::sparse), written to `output`:
  // where it has any, as a sparse entry (*sparse), the bytes of its data
  // extents as one frame and their map in its area, the smallest holes
  // merged into data where the area holds no more extents; else as
  // WriteStreamed writes it.  A file whose extents, size or times moved
  // while it was read is read once more, as any file.
  bool WriteSparse(const ArchiveEntry& entry, VolumeOutput* output, const std::function<bool(uint64_t)>& onBytes,
                   bool* sparse, WriteResult* failure);
  // The same in chunks of kChunkSize, read and compressed by `chunks`; when
  // the file changed meanwhile, this encoder reads and compresses them again.
  bool WriteChunked(const ArchiveEntry& entry, VolumeOutput* output, ChunkSource* chunks,
                    const std::function<bool(uint64_t)>& onBytes, WriteResult* failure);

  // What the calls since the last TakeNotes met; the notes start over.
  InputNotes TakeNotes();
  // The header fields of the entry WriteStreamed or WriteChunked last wrote.
  const EntryFixed& written() const { return written_; }

 private:
  class OwnChunks;
  using Progress = std::function<bool(uint64_t)>;
  using BlockSink = std::function<bool(const uint8_t* block, size_t size)>;
  // Writes the entry's compressed data, setting method, stored size and
  // checksum in `fixed`, and how the file held up in `reading`.
  using CompressedWriter = std::function<bool(const Progress& onBytes, EntryFixed* fixed, Reading* reading)>;
  size_t AppendFrame(ZSTD_CCtx_s* context, const char* data, size_t size, EncodedBytes* out);
  bool ReadRange(const ArchiveEntry& entry, uint64_t offset, uint64_t length, bool last, std::string* data,
                 WriteResult* failure);
  bool ReadSteadily(const ArchiveEntry& entry, std::string* data, WriteResult* failure);
  bool Accepted(const ArchiveEntry& entry, Reading reading, WriteResult* failure);
  bool LeftOut(WriteResult* failure);
  bool WriteData(const ArchiveEntry& entry, VolumeOutput* output, const CompressedWriter& compressed,
                 const Progress& onBytes, uint64_t dataOffset, EntryFixed* fixed, Reading* reading,
                 WriteResult* failure);
  bool WritePatched(const ArchiveEntry& entry, VolumeOutput* output, const CompressedWriter& first,
                    const CompressedWriter& again, const Progress& onBytes, WriteResult* failure);
  bool StreamChunks(VolumeOutput* output, ChunkSource* chunks, const Progress& onBytes, EntryFixed* fixed,
                    Reading* reading, WriteResult* failure);
  bool ReadBlocks(const ArchiveEntry& entry, const BlockSink& sink, WriteResult* failure);
  bool StreamCompressed(const ArchiveEntry& entry, VolumeOutput* output, const Progress& onBytes,
                        EntryFixed* fixed, Reading* reading, WriteResult* failure);
  bool Compress(ZSTD_CCtx_s* context, const uint8_t* block, size_t size, bool last, VolumeOutput* output,
                WriteResult* failure);
  bool WriteExtents(const ArchiveEntry& entry, VolumeOutput* output, const Progress& onBytes, bool* dense,
                    Reading* reading, WriteResult* failure);
  bool StreamExtents(const ArchiveEntry& entry, FileHandle file, const std::vector<SparseExtent>& extents,
                     VolumeOutput* output, const Progress& onBytes, EntryFixed* fixed, bool* whole,
                     WriteResult* failure);
  bool StreamStored(const ArchiveEntry& entry, VolumeOutput* output, const Progress& onBytes, EntryFixed* fixed,
                    Reading* reading, WriteResult* failure);
  ZSTD_CCtx_s* StreamContext();
  ZSTD_CCtx_s* WholeContext(int level);

  InputFiles& files_;
  InputOpener opener_;
  int level_;
  int chunkLevel_;
  unsigned streamWorkers_;
  bool leaveOut_;
  ReadCheck lastRead_;  // of the last read of a file
  EntryFixed written_{};
  InputNotes notes_;
  // Declared before the contexts, which give their workspaces back to them.
  std::unique_ptr<WorkspaceKeeper> wholeKeeper_;
  ZSTD_CCtx_s* wholeContext_ = nullptr;
  ZSTD_CCtx_s* streamContext_ = nullptr;
  std::string wholeData_;  // a small file's bytes, a block's data or a chunk
  std::string againData_;  // a file read once more, to compare
  std::string memberHeaders_;      // a block's
  std::vector<uint8_t> readBlock_;
  std::vector<uint8_t> frameBlock_;
};

}  // namespace vesk

#endif  // VESK_ENTRY_ENCODER_H
