// entry_encoder.h - turns entries into their records (FORMAT.md 5): one
// entry whole in memory, small entries together as a block (both on the
// writer's pool), or a large entry streamed into the volumes, as one frame
// or in chunks, with its header patched afterwards.
#ifndef VESK_ENTRY_ENCODER_H
#define VESK_ENTRY_ENCODER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_system.h"
#include "input_file.h"
#include "volume_output.h"
#include "writer.h"

struct ZSTD_CCtx_s;

namespace vesk {

bool IsStreamedEntry(const ArchiveEntry& entry);
uint64_t EntryDataSize(const ArchiveEntry& entry);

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

// A large entry's chunks, read and compressed elsewhere (on the writer's
// pool), handed back framed in their order.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Chunk `index`, as its stored length and frame; waits for it.
  virtual bool TakeChunk(uint64_t index, EncodedBytes* framed, WriteResult* failure) = 0;
  // The data checksum of the whole entry, once every chunk is taken.
  virtual uint64_t DataChecksum() = 0;
};

class EntryEncoder {
 public:
  class WorkspaceKeeper;

  // Files are read through `files`.  Chunks are compressed at `chunkLevel`,
  // all else at `level`.  `streamWorkers` threads compress a streamed entry;
  // its frame is the same whatever their number.
  EntryEncoder(InputFiles& files, int level, int chunkLevel, unsigned streamWorkers);
  ~EntryEncoder();
  EntryEncoder(const EntryEncoder&) = delete;
  EntryEncoder& operator=(const EntryEncoder&) = delete;

  // Header and data of a small entry, as `out`.
  bool EncodeWhole(const ArchiveEntry& entry, EncodedBytes* out, WriteResult* failure);

  // The block record of `count` entries, directories or files that fit
  // together in kMaxBlockDecodedSize, as `out`.
  bool EncodeBlock(const ArchiveEntry* members, size_t count, EncodedBytes* out, WriteResult* failure);

  // Reads chunk `index` of a chunked entry; the last one checks that the
  // file ends with it.
  bool ReadChunk(const ArchiveEntry& entry, uint64_t index, WriteResult* failure);
  // The bytes ReadChunk read.
  const std::string& chunkData() const { return wholeData_; }
  // The chunk last read as one chunk of method 2: its stored length and
  // frame, as `out`.
  void EncodeChunk(EncodedBytes* out);

  // Header and data of any file entry, written to `output` as one frame;
  // `onBytes` is told of each block of data read, and stops the entry when
  // it says no.
  bool WriteStreamed(const ArchiveEntry& entry, VolumeOutput* output,
                     const std::function<bool(uint64_t)>& onBytes, WriteResult* failure);
  // The same in chunks of kChunkSize, read and compressed by `chunks`.
  bool WriteChunked(const ArchiveEntry& entry, VolumeOutput* output, ChunkSource* chunks,
                    const std::function<bool(uint64_t)>& onBytes, WriteResult* failure);

 private:
  using BlockSink = std::function<bool(const uint8_t* block, size_t size)>;
  // Writes the entry's compressed data, setting method, stored size and
  // checksum in `fixed`.
  using CompressedWriter = std::function<bool(EntryFixed* fixed)>;
  size_t AppendFrame(ZSTD_CCtx_s* context, const char* data, size_t size, EncodedBytes* out);
  bool ReadRange(const ArchiveEntry& entry, uint64_t offset, uint64_t length, bool last, std::string* data,
                 WriteResult* failure);
  bool ReadWhole(const ArchiveEntry& entry, std::string* data, WriteResult* failure);
  bool WritePatched(const ArchiveEntry& entry, VolumeOutput* output, const CompressedWriter& compressed,
                    const std::function<bool(uint64_t)>& onBytes, WriteResult* failure);
  bool StreamChunks(VolumeOutput* output, ChunkSource* chunks,
                    const std::function<bool(uint64_t)>& onBytes, EntryFixed* fixed,
                    WriteResult* failure);
  bool ReadBlocks(const ArchiveEntry& entry, const BlockSink& sink, WriteResult* failure);
  bool StreamCompressed(const ArchiveEntry& entry, VolumeOutput* output,
                        const std::function<bool(uint64_t)>& onBytes, EntryFixed* fixed,
                        WriteResult* failure);
  bool StreamStored(const ArchiveEntry& entry, VolumeOutput* output,
                    const std::function<bool(uint64_t)>& onBytes, EntryFixed* fixed,
                    WriteResult* failure);
  ZSTD_CCtx_s* StreamContext();
  ZSTD_CCtx_s* ChunkContext();

  InputFiles& files_;
  InputOpener opener_;
  int level_;
  int chunkLevel_;
  unsigned streamWorkers_;
  // Declared before the contexts, which give their workspaces back to them.
  std::unique_ptr<WorkspaceKeeper> wholeKeeper_;
  std::unique_ptr<WorkspaceKeeper> chunkKeeper_;
  ZSTD_CCtx_s* wholeContext_ = nullptr;
  ZSTD_CCtx_s* streamContext_ = nullptr;
  ZSTD_CCtx_s* chunkContext_ = nullptr;
  std::string wholeData_;  // a small file's bytes, a block's data or a chunk
  std::string memberHeaders_;      // a block's
  std::vector<uint8_t> readBlock_;
  std::vector<uint8_t> frameBlock_;
};

}  // namespace vesk

#endif  // VESK_ENTRY_ENCODER_H
