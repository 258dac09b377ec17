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
  ZSTD_inBuffer in{stored, storedSize, 0};
  ZSTD_outBuffer output{out, expected, 0};
  while (true) {
    const size_t before = in.pos + output.pos;
    const size_t hint = ZSTD_decompressStream(zstd_, &output, &in);
    if (ZSTD_isError(hint)) return {output.pos, ZstdFailure(hint)};
    if (hint == 0) break;
    // Input used up before the frame's end, or no progress: cut short.
    if (in.pos == in.size || in.pos + output.pos == before) return {output.pos, ResultBadData};
  }
  // One frame, nothing after it, exactly the size expected.
  const bool exact = in.pos == in.size && output.pos == expected;
  return {output.pos, exact ? ResultSuccess : ResultBadData};
}

BlockAssembler::BlockAssembler(const EntryFixed& entry, DataSink& sink) : entry_(entry), sink_(sink) {}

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
  checksum_.Update(block, size);
  return sink_.Consume(block, size);
}

int32_t BlockAssembler::Finish() {
  if (produced_ != entry_.size || pendingSize_ != 0) return ResultBadData;
  return checksum_.Digest() == entry_.dataChecksum ? ResultSuccess : ResultBadData;
}

}  // namespace vesk
