// frame_decoder.cc - whole frames into exact buffers, and an entry's bytes
// into a sink's blocks.
#include "frame_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer, ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include "devesk.h"

namespace vesk {
namespace {

// A regular frame whose window and declared size fit what is expected of it.
bool FrameHeaderFits(const uint8_t* stored, size_t storedSize, size_t expected) {
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, stored, storedSize) != 0) return false;
  if (header.frameType != ZSTD_frame) return false;
  if (header.windowSize > (uint64_t(1) << kMaxRecordWindowLog)) return false;
  return header.frameContentSize == expected;
}

int32_t ZstdFailure(size_t code) {
  return ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation ? ResultNoMemory : ResultBadData;
}

// A failure that showed only after the last byte (bytes after the frame, no
// end to it) falls on that byte: a frame that failed never counts all.
FrameOutcome Failed(size_t produced, size_t expected, int32_t result) {
  return {expected == 0 ? 0 : std::min(produced, expected - 1), result};
}

}  // namespace

FrameDecoder::FrameDecoder() {
  zstd_ = ZSTD_createDCtx();
  if (zstd_ == nullptr) throw std::bad_alloc();
  ZSTD_DCtx_setParameter(zstd_, ZSTD_d_windowLogMax, kMaxRecordWindowLog);
  ZSTD_DCtx_setParameter(zstd_, ZSTD_d_stableOutBuffer, 1);
}

FrameDecoder::~FrameDecoder() { ZSTD_freeDCtx(zstd_); }

FrameOutcome FrameDecoder::Decode(const uint8_t* stored, size_t storedSize, uint8_t* out,
                                  size_t expected) {
  if (!FrameHeaderFits(stored, storedSize, expected)) return {0, ResultBadData};
  ZSTD_DCtx_reset(zstd_, ZSTD_reset_session_only);
  ZSTD_outBuffer output{out, expected, 0};
  // The header, then each block, given on its own: zstd counts none of the
  // output of a call that fails, so that with the whole frame at once any
  // damage would leave nothing valid.  So the blocks before the damaged one
  // stay valid, and the members that lie in them whole.
  ZSTD_inBuffer in{stored, 0, 0};
  size_t step = ZSTD_frameHeaderSize(stored, storedSize);
  while (true) {
    // Cut short, or no end to it.
    if (step == 0 || step > storedSize - in.size) return Failed(output.pos, expected, ResultBadData);
    in.size += step;
    const size_t hint = ZSTD_decompressStream(zstd_, &output, &in);
    if (ZSTD_isError(hint)) return Failed(output.pos, expected, ZstdFailure(hint));
    // Input left over: the output is full, with more to come than declared.
    if (in.pos < in.size) return Failed(output.pos, expected, ResultBadData);
    if (hint == 0) break;
    step = ZSTD_nextSrcSizeToDecompress(zstd_);
  }
  // One frame, nothing after it, exactly the size expected.
  if (in.size != storedSize || output.pos != expected) return Failed(output.pos, expected, ResultBadData);
  return {expected, ResultSuccess};
}

FrameOutcome FrameDecoder::DecodeFromStream(VolumeStream& stream, size_t storedSize, uint8_t* out,
                                            size_t expected) {
  ZSTD_DCtx_reset(zstd_, ZSTD_reset_session_only);
  ZSTD_outBuffer output{out, expected, 0};
  // The frame's header whole, for its window and declared size.
  uint8_t start[ZSTD_FRAMEHEADERSIZE_MAX];
  const size_t startSize = std::min(storedSize, sizeof start);
  if (const int32_t read = stream.Read(start, startSize); read != ResultSuccess) return {0, read};
  int32_t decoding = FrameHeaderFits(start, startSize, expected) ? ResultSuccess : ResultBadData;
  bool ended = false;
  const uint8_t* piece = start;
  size_t pieceSize = startSize;
  size_t unread = storedSize - startSize;
  while (true) {
    if (decoding == ResultSuccess) {
      ZSTD_inBuffer in{piece, pieceSize, 0};
      // Bytes after the frame's end break it as much as a failure inside.
      decoding = ended ? ResultBadData : Continue(in, output, &ended);
      if (decoding == ResultSuccess && in.pos < in.size) decoding = ResultBadData;
    }
    if (unread == 0) break;
    if (const int32_t read = stream.ReadInPlace(unread, &piece, &pieceSize); read != ResultSuccess)
      return Failed(output.pos, expected, read);
    unread -= pieceSize;
  }
  if (decoding == ResultSuccess && !(ended && output.pos == expected)) decoding = ResultBadData;
  if (decoding != ResultSuccess) return Failed(output.pos, expected, decoding);
  return {expected, ResultSuccess};
}

// Decodes from `in` until the frame ends (*ended) or `in` is used up:
// ResultSuccess, or the failure.
int32_t FrameDecoder::Continue(ZSTD_inBuffer& in, ZSTD_outBuffer& out, bool* ended) {
  while (true) {
    const size_t before = in.pos + out.pos;
    const size_t hint = ZSTD_decompressStream(zstd_, &out, &in);
    if (ZSTD_isError(hint)) return ZstdFailure(hint);
    *ended = hint == 0;
    if (*ended || in.pos == in.size) return ResultSuccess;
    // The output is full and input is left: more than declared.
    if (in.pos + out.pos == before) return ResultBadData;
  }
}

BlockAssembler::BlockAssembler(const EntryFixed& entry, DataSink& sink, const uint64_t* knownChecksum)
    : entry_(entry), sink_(sink), knownChecksum_(knownChecksum) {
  if (knownChecksum_ == nullptr) checksum_.emplace();
}

// Whole blocks go to the sink straight from the slice; only a block that
// spans slices is gathered first.
int32_t BlockAssembler::Add(const uint8_t* bytes, size_t size) {
  if (size > entry_.size - produced_ - pendingSize_) return ResultBadData;
  while (size > 0) {
    const bool endsEntry = produced_ + pendingSize_ + size == entry_.size;
    size_t taken = 0;
    int32_t result = ResultSuccess;
    if (pendingSize_ == 0 && (size >= kDataBlockSize || endsEntry)) {
      taken = std::min(size, kDataBlockSize);
      result = Hand(bytes, taken);
    } else {
      if (!pending_) pending_.reset(new uint8_t[kDataBlockSize]);
      taken = std::min(size, kDataBlockSize - pendingSize_);
      std::memcpy(pending_.get() + pendingSize_, bytes, taken);
      pendingSize_ += taken;
      if (pendingSize_ == kDataBlockSize || (endsEntry && taken == size)) {
        const size_t full = pendingSize_;
        pendingSize_ = 0;
        result = Hand(pending_.get(), full);
      }
    }
    if (result != ResultSuccess) return result;
    bytes += taken;
    size -= taken;
  }
  return ResultSuccess;
}

int32_t BlockAssembler::Hand(const uint8_t* block, size_t size) {
  produced_ += size;
  if (checksum_) checksum_->Update(block, size);
  return sink_.Consume(block, size);
}

int32_t BlockAssembler::Finish() {
  if (produced_ != entry_.size || pendingSize_ != 0) return ResultBadData;
  const uint64_t checksum = checksum_ ? checksum_->Digest() : *knownChecksum_;
  return checksum == entry_.dataChecksum ? ResultSuccess : ResultBadData;
}

}  // namespace vesk
