// sparse_layout.h - a sparse entry's stored bytes (FORMAT.md 5.5), those of
// its data extents one after another, laid out at the extents' offsets:
// as the logical bytes, zeros for the holes, or into a file whose holes
// are left unwritten.
#ifndef VESK_SPARSE_LAYOUT_H
#define VESK_SPARSE_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "entry_decoder.h"
#include "file_system.h"
#include "metadata.h"

namespace vesk {

// A sparse file's extents and logical size, from a map checked to fit it.
struct SparseLayout {
  std::vector<SparseExtent> extents;
  uint64_t size = 0;
};

// Takes the stored bytes in order and tells each piece's logical offset,
// and each hole before it; Finish tells the hole after the last extent.
// The decoder hands on no more than the extents hold.
class ExtentCursor : public DataSink {
 public:
  explicit ExtentCursor(const SparseLayout& layout) : layout_(layout) {}
  int32_t Consume(const uint8_t* block, size_t size) final;
  // Once every stored byte is verified.
  int32_t Finish();

 protected:
  ~ExtentCursor() = default;
  virtual int32_t Data(uint64_t offset, const uint8_t* bytes, size_t size) = 0;
  virtual int32_t Hole(uint64_t from, uint64_t to) = 0;

  const SparseLayout& layout_;

 private:
  size_t extent_ = 0;
  uint64_t within_ = 0;  // of the extent_-th extent, handed on
  uint64_t reached_ = 0;  // logical bytes told so far
};

// The logical bytes to `sink`, holes as zeros in blocks of at most
// kDataBlockSize, so that a hole costs no memory of its size.
class HoleFillingSink final : public ExtentCursor {
 public:
  HoleFillingSink(const SparseLayout& layout, DataSink& sink) : ExtentCursor(layout), sink_(sink) {}

 private:
  int32_t Data(uint64_t offset, const uint8_t* bytes, size_t size) override;
  int32_t Hole(uint64_t from, uint64_t to) override;

  DataSink& sink_;
  std::unique_ptr<uint8_t[]> zeros_;
};

// The extents written at their offsets in an output file; Finish gives it
// its logical size, the holes never written.
class ExtentFileSink final : public ExtentCursor {
 public:
  ExtentFileSink(const SparseLayout& layout, OutputFiles& fileSystem, FileHandle file)
      : ExtentCursor(layout), fileSystem_(fileSystem), file_(file) {}

 private:
  int32_t Data(uint64_t offset, const uint8_t* bytes, size_t size) override;
  int32_t Hole(uint64_t from, uint64_t to) override;

  OutputFiles& fileSystem_;
  FileHandle file_;
};

}  // namespace vesk

#endif  // VESK_SPARSE_LAYOUT_H
