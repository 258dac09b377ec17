// frame_decoder.h - the frames of blocks and chunks, each decoded whole
// from memory into a buffer of its exact decoded size, and the assembly of
// an entry's bytes into the blocks a sink is given.
#ifndef VESK_FRAME_DECODER_H
#define VESK_FRAME_DECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "entry_decoder.h"
#include "format.h"
#include "volume_stream.h"

struct ZSTD_DCtx_s;
struct ZSTD_inBuffer_s;
struct ZSTD_outBuffer_s;

namespace vesk {

// How far a frame decoded: `valid` bytes came out whole before it ended or
// failed, `result` tells which; a frame that failed never has all of its
// bytes valid, so that the failure falls on the last of them at least.
struct FrameOutcome {
  size_t valid = 0;
  int32_t result = 0;
};

// One zstd context for frames of the 1.1 records: window at most
// 2^kMaxRecordWindowLog, output straight into the caller's buffer, so that
// no window of its own is ever allocated.
class FrameDecoder {
 public:
  FrameDecoder();
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // `stored` must be exactly one zstd frame that declares `expected` as
  // its content size and decodes to that into `out`: else ResultBadData
  // (or ResultNoMemory).
  FrameOutcome Decode(const uint8_t* stored, size_t storedSize, uint8_t* out, size_t expected);
  // The same for the next `storedSize` bytes of `stream`, taken a window at
  // a time, so that the stored frame is never held whole.  All of them are
  // read, and a failed read is the result even after a decoding failure,
  // as when the whole frame is read first.
  FrameOutcome DecodeFromStream(VolumeStream& stream, size_t storedSize, uint8_t* out, size_t expected);

 private:
  int32_t Continue(ZSTD_inBuffer_s& in, ZSTD_outBuffer_s& out, bool* ended);

  ZSTD_DCtx_s* zstd_ = nullptr;
};

// An entry's bytes, arriving in slices of any size, handed to a sink in
// blocks of kDataBlockSize (the last one shorter), counted and checksummed
// on the way, unless their checksum was taken already; a failure drops the
// bytes of a block not yet full, as the streaming decoder does.
class BlockAssembler {
 public:
  // `knownChecksum`, if not null: the checksum of exactly the bytes that
  // will be added, taken elsewhere.
  BlockAssembler(const EntryFixed& entry, DataSink& sink, const uint64_t* knownChecksum = nullptr);
  int32_t Add(const uint8_t* bytes, size_t size);
  // The entry's result once every slice has been added.
  int32_t Finish();

 private:
  int32_t Hand(const uint8_t* block, size_t size);

  const EntryFixed& entry_;
  DataSink& sink_;
  const uint64_t* const knownChecksum_;
  std::optional<ChecksumStream> checksum_;  // when none is known
  uint64_t produced_ = 0;
  std::unique_ptr<uint8_t[]> pending_;
  size_t pendingSize_ = 0;
};

}  // namespace vesk

#endif  // VESK_FRAME_DECODER_H
