// sparse_layout.cc - a sparse entry's extents at their offsets.
#include "sparse_layout.h"

#include <algorithm>
#include <cstring>

#include "devesk.h"

namespace vesk {

int32_t ExtentCursor::Consume(const uint8_t* block, size_t size) {
  while (size > 0) {
    if (extent_ == layout_.extents.size()) return ResultBadData;
    const SparseExtent& extent = layout_.extents[extent_];
    if (within_ == 0 && reached_ < extent.offset) {
      if (const int32_t result = Hole(reached_, extent.offset); result != ResultSuccess) return result;
    }
    const size_t piece = size_t(std::min<uint64_t>(size, extent.length - within_));
    if (const int32_t result = Data(extent.offset + within_, block, piece); result != ResultSuccess) return result;
    block += piece;
    size -= piece;
    within_ += piece;
    reached_ = extent.offset + within_;
    if (within_ == extent.length) {
      ++extent_;
      within_ = 0;
    }
  }
  return ResultSuccess;
}

int32_t ExtentCursor::Finish() {
  const uint64_t from = reached_;
  reached_ = layout_.size;
  return Hole(from, layout_.size);
}

int32_t HoleFillingSink::Data(uint64_t /*offset*/, const uint8_t* bytes, size_t size) {
  return sink_.Consume(bytes, size);
}

// The callback may write into a block it is given: the zeros are laid
// again for each.
int32_t HoleFillingSink::Hole(uint64_t from, uint64_t to) {
  if (from == to) return ResultSuccess;
  if (!zeros_) zeros_.reset(new uint8_t[kDataBlockSize]);
  for (uint64_t at = from; at < to;) {
    const size_t piece = size_t(std::min<uint64_t>(kDataBlockSize, to - at));
    std::memset(zeros_.get(), 0, piece);
    if (const int32_t result = sink_.Consume(zeros_.get(), piece); result != ResultSuccess) return result;
    at += piece;
  }
  return ResultSuccess;
}

int32_t ExtentFileSink::Data(uint64_t offset, const uint8_t* bytes, size_t size) {
  return fileSystem_.WriteAt(file_, offset, bytes, size) == 0 ? ResultSuccess : ResultWriteError;
}

// Only the last hole is made, by the size: the others stand between
// extents already written.
int32_t ExtentFileSink::Hole(uint64_t /*from*/, uint64_t to) {
  if (to != layout_.size) return ResultSuccess;
  return fileSystem_.Truncate(file_, layout_.size) == 0 ? ResultSuccess : ResultWriteError;
}

}  // namespace vesk
