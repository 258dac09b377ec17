// entry_decoder.h - turns an entry's stored data back into its bytes,
// checking size and checksum on the way.
#ifndef VESK_ENTRY_DECODER_H
#define VESK_ENTRY_DECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "format.h"
#include "volume_stream.h"

struct ZSTD_DCtx_s;

namespace vesk {

// Largest block handed to a sink (and the process-data callback).
constexpr size_t kDataBlockSize = 262144;

// Receives the decoded data in order; a non-zero result stops decoding and
// becomes the entry's result.
class DataSink {
 public:
  virtual int32_t Consume(const uint8_t* block, size_t size) = 0;

 protected:
  ~DataSink() = default;
};

// Fixed buffers, allocated on first use and kept for every later entry.
class EntryDecoder {
 public:
  EntryDecoder();
  ~EntryDecoder();

  static bool Supports(uint8_t method) { return method == MethodStored || method == MethodZstd; }

  // Reads the entry's stored data from `stream`, counting it off
  // *storedRemaining, and delivers exactly entry.size verified bytes, or
  // fails: ResultBadData, ResultUnknownFormat, a stream or a sink failure.
  int32_t Decode(VolumeStream& stream, const EntryFixed& entry, uint64_t* storedRemaining,
                 DataSink& sink);

 private:
  int32_t DecodeStored(VolumeStream& stream, uint64_t* storedRemaining);
  int32_t DecodeZstd(VolumeStream& stream, uint64_t* storedRemaining);
  int32_t DecompressInput(size_t inputSize, bool* frameDone);
  int32_t Emit(size_t size);
  void PrepareZstd();

  std::unique_ptr<uint8_t[]> input_;
  std::unique_ptr<uint8_t[]> output_;
  size_t outputFill_ = 0;
  ZSTD_DCtx_s* zstd_ = nullptr;
  ChecksumStream checksum_;
  uint64_t declaredSize_ = 0;
  uint64_t produced_ = 0;
  DataSink* sink_ = nullptr;
};

}  // namespace vesk

#endif  // VESK_ENTRY_DECODER_H
