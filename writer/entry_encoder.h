// entry_encoder.h - turns one entry into its header and data (FORMAT.md 5),
// either whole in memory (small files, in parallel) or streamed into the
// volumes with the header patched afterwards (large files).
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

  // Header and data of any file entry, written to `output`; `onBytes` is
  // told of each block of data read, and stops the entry when it says no.
  bool WriteStreamed(const ArchiveEntry& entry, VolumeOutput* output,
                     const std::function<bool(uint64_t)>& onBytes, WriteResult* failure);

 private:
  using BlockSink = std::function<bool(const uint8_t* block, size_t size)>;
  bool CompressWhole(const uint8_t* data, size_t size);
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
  std::string wholeData_;          // a small file's bytes
  std::string compressed_;         // a small entry's frame
  std::vector<uint8_t> readBlock_;
  std::vector<uint8_t> frameBlock_;
};

}  // namespace vesk

#endif  // VESK_ENTRY_ENCODER_H
