// entry_decoder.cc - stored and zstd entry data, streamed through two
// fixed buffers; the checksum runs over the output buffer in place.
#include "entry_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <zstd.h>
#include <zstd_errors.h>

#include "devesk.h"

namespace vesk {
namespace {

// The pieces are those of kDataBlockSize from the data's start: reading
// ahead in the same pieces meets a failure at the same one.
int32_t ReadInput(StoredInput& input, uint8_t* buffer, uint64_t* storedRemaining, size_t* size) {
  *size = size_t(std::min<uint64_t>(*storedRemaining, kDataBlockSize));
  const int32_t result = input.Read(buffer, *size);
  if (result == ResultSuccess) *storedRemaining -= *size;
  return result;
}

}  // namespace

int32_t MemoryInput::Read(uint8_t* buffer, size_t size) {
  if (size > readable_ - position_) return failure_;
  std::memcpy(buffer, bytes_ + position_, size);
  position_ += size;
  return ResultSuccess;
}

EntryDecoder::EntryDecoder() = default;

EntryDecoder::~EntryDecoder() { ZSTD_freeDCtx(zstd_); }

int32_t EntryDecoder::Decode(VolumeStream& stream, const EntryFixed& entry,
                             uint64_t* storedRemaining, DataSink& sink) {
  StreamInput input(stream);
  return Decode(input, entry, storedRemaining, sink);
}

int32_t EntryDecoder::Decode(StoredInput& input, const EntryFixed& entry, uint64_t* storedRemaining,
                             DataSink& sink) {
  if (!Supports(entry.method)) return ResultUnknownFormat;
  if (!output_) output_.reset(new uint8_t[kDataBlockSize]);
  declaredSize_ = entry.size;
  produced_ = 0;
  outputFill_ = 0;
  sink_ = &sink;
  checksum_.Reset();
  const int32_t result = entry.method == MethodStored ? DecodeStored(input, storedRemaining)
                                                       : DecodeZstd(input, storedRemaining);
  if (result != ResultSuccess) return result;
  if (produced_ != declaredSize_ || checksum_.Digest() != entry.dataChecksum) return ResultBadData;
  return ResultSuccess;
}

int32_t EntryDecoder::DecodeStored(StoredInput& input, uint64_t* storedRemaining) {
  while (*storedRemaining > 0) {
    size_t size = 0;
    if (const int32_t result = ReadInput(input, output_.get(), storedRemaining, &size);
        result != ResultSuccess)
      return result;
    if (const int32_t result = Emit(size); result != ResultSuccess) return result;
  }
  return ResultSuccess;
}

int32_t EntryDecoder::DecodeZstd(StoredInput& input, uint64_t* storedRemaining) {
  PrepareZstd();
  bool frameDone = false;
  while (*storedRemaining > 0) {
    size_t size = 0;
    if (const int32_t result = ReadInput(input, input_.get(), storedRemaining, &size);
        result != ResultSuccess)
      return result;
    if (const int32_t result = DecompressInput(size, &frameDone); result != ResultSuccess)
      return result;
  }
  // Empty data or a frame cut short.
  if (!frameDone) return ResultBadData;
  return outputFill_ > 0 ? Emit(outputFill_) : ResultSuccess;
}

void EntryDecoder::PrepareZstd() {
  if (!input_) input_.reset(new uint8_t[kDataBlockSize]);
  if (zstd_ == nullptr) {
    zstd_ = ZSTD_createDCtx();
    if (zstd_ == nullptr) throw std::bad_alloc();
    // A frame asking for a larger window is damaged data, not a reason to
    // allocate without bound.
    ZSTD_DCtx_setParameter(zstd_, ZSTD_d_windowLogMax, kMaxWindowLog);
  }
  ZSTD_DCtx_reset(zstd_, ZSTD_reset_session_only);
}

int32_t EntryDecoder::DecompressInput(size_t inputSize, bool* frameDone) {
  ZSTD_inBuffer in{input_.get(), inputSize, 0};
  bool outputFull = false;
  do {
    ZSTD_outBuffer out{output_.get(), kDataBlockSize, outputFill_};
    const size_t hint = ZSTD_decompressStream(zstd_, &out, &in);
    if (ZSTD_isError(hint))
      return ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation ? ResultNoMemory : ResultBadData;
    outputFill_ = out.pos;
    *frameDone = hint == 0;
    outputFull = outputFill_ == kDataBlockSize;
    if (outputFull) {
      if (const int32_t result = Emit(outputFill_); result != ResultSuccess) return result;
    }
    // A finished frame has flushed everything; an unfinished one may hold
    // more output than fitted.
  } while (in.pos < in.size || (outputFull && !*frameDone));
  return ResultSuccess;
}

int32_t EntryDecoder::Emit(size_t size) {
  outputFill_ = 0;
  // Never hand on a byte beyond the declared size.
  if (size > declaredSize_ - produced_) return ResultBadData;
  produced_ += size;
  checksum_.Update(output_.get(), size);
  return sink_->Consume(output_.get(), size);
}

}  // namespace vesk
