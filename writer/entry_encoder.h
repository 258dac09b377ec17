// entry_encoder.h - turns entries into their records (FORMAT.md 5): one
// entry whole in memory, small entries together as a block (both on the
// writer's pool), or a large entry streamed into the volumes, as one frame
// or in chunks, with its header patched afterwards.
#ifndef VESK_ENTRY_ENCODER_H
#define VESK_ENTRY_ENCODER_H

#include <cstdint>
#include <functional>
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

// Compresses a large entry's chunks elsewhere (on the writer's pool) and
// hands them back framed, in the order they were given.
class ChunkCompressor {
 public:
  virtual ~ChunkCompressor() = default;
  virtual bool HasRoom() = 0;
  virtual void Give(std::string data) = 0;
  virtual bool HasPending() = 0;
  // The oldest chunk given, as its stored length and frame; waits for it.
  virtual void TakeOldest(std::string* framed) = 0;
};

class EntryEncoder {
 public:
  // Files are read through `files`.  `streamWorkers` threads compress a
  // streamed entry; its frame is the same whatever their number.
  EntryEncoder(InputFiles& files, int level, unsigned streamWorkers);
  ~EntryEncoder();
  EntryEncoder(const EntryEncoder&) = delete;
  EntryEncoder& operator=(const EntryEncoder&) = delete;

  // Header and data of a small entry, appended to `out`.
  bool EncodeWhole(const ArchiveEntry& entry, std::string* out, WriteResult* failure);

  // The block record of `count` entries, directories or files that fit
  // together in kMaxBlockDecodedSize, appended to `out`.
  bool EncodeBlock(const ArchiveEntry* members, size_t count, std::string* out, WriteResult* failure);

  // One chunk of method 2: its stored length and frame, as `out`.
  void EncodeChunk(const std::string& data, std::string* out);

  // Header and data of any file entry, written to `output` as one frame;
  // `onBytes` is told of each block of data read, and stops the entry when
  // it says no.
  bool WriteStreamed(const ArchiveEntry& entry, VolumeOutput* output,
                     const std::function<bool(uint64_t)>& onBytes, WriteResult* failure);
  // The same in chunks of kChunkSize, compressed by `chunks`.
  bool WriteChunked(const ArchiveEntry& entry, VolumeOutput* output, ChunkCompressor* chunks,
                    const std::function<bool(uint64_t)>& onBytes, WriteResult* failure);

 private:
  using BlockSink = std::function<bool(const uint8_t* block, size_t size)>;
  // Writes the entry's compressed data, setting method, stored size and
  // checksum in `fixed`.
  using CompressedWriter = std::function<bool(EntryFixed* fixed)>;
  bool CompressWhole(const uint8_t* data, size_t size);
  size_t AppendFrame(const std::string& data, std::string* out);
  bool ReadWhole(const ArchiveEntry& entry, std::string* data, WriteResult* failure);
  bool WritePatched(const ArchiveEntry& entry, VolumeOutput* output, const CompressedWriter& compressed,
                    const std::function<bool(uint64_t)>& onBytes, WriteResult* failure);
  bool StreamChunks(const ArchiveEntry& entry, VolumeOutput* output, ChunkCompressor* chunks,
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

  InputFiles& files_;
  InputOpener opener_;
  int level_;
  unsigned streamWorkers_;
  ZSTD_CCtx_s* wholeContext_ = nullptr;
  ZSTD_CCtx_s* streamContext_ = nullptr;
  std::string wholeData_;          // a small file's bytes, or a block's data
  std::string compressed_;         // a small entry's frame
  std::string memberHeaders_;      // a block's
  std::vector<uint8_t> readBlock_;
  std::vector<uint8_t> frameBlock_;
};

}  // namespace vesk

#endif  // VESK_ENTRY_ENCODER_H
