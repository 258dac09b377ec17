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

// Where an entry's stored bytes come from: exactly `size` bytes into
// `buffer`, or a failure, after which nothing more is asked.
class StoredInput {
 public:
  virtual int32_t Read(uint8_t* buffer, size_t size) = 0;

 protected:
  ~StoredInput() = default;
};

class StreamInput final : public StoredInput {
 public:
  explicit StreamInput(VolumeStream& stream) : stream_(stream) {}
  int32_t Read(uint8_t* buffer, size_t size) override { return stream_.Read(buffer, size); }

 private:
  VolumeStream& stream_;
};

// Stored bytes read whole ahead: the first `readable` of them, then the
// failure of the read that stopped there, as the stream gave it for the
// same piece.
class MemoryInput final : public StoredInput {
 public:
  MemoryInput(const uint8_t* bytes, size_t readable, int32_t failure)
      : bytes_(bytes), readable_(readable), failure_(failure) {}
  int32_t Read(uint8_t* buffer, size_t size) override;

 private:
  const uint8_t* bytes_;
  size_t readable_;
  size_t position_ = 0;
  int32_t failure_;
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
  // The same from any input, read in the same pieces.
  int32_t Decode(StoredInput& input, const EntryFixed& entry, uint64_t* storedRemaining, DataSink& sink);

 private:
  int32_t DecodeStored(StoredInput& input, uint64_t* storedRemaining);
  int32_t DecodeZstd(StoredInput& input, uint64_t* storedRemaining);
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
