// reader_reach.h - what a reader keeps of the blocks it has passed and of
// the targets it has produced (common/format.h, FORMAT.md 5.4), followed
// block by block as the writer names targets, so that it names only what
// a reader holds: no reader then decodes a block twice.
#ifndef VESK_READER_REACH_H
#define VESK_READER_REACH_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <utility>

namespace vesk {

class ReaderReach {
 public:
  // Whether member `member` of block `block`, `size` bytes, is kept when a
  // reader is asked for it; a reader asked keeps it as a copy from then on.
  bool Name(size_t block, uint32_t member, uint64_t size);
  // Block `block` has been passed whole: `reach` at most, as the reader
  // counts it.
  void Pass(size_t block, uint64_t reach);

 private:
  struct Copy {
    size_t block;
    uint32_t member;
    uint64_t reach;
  };
  std::deque<std::pair<size_t, uint64_t>> blocks_;  // block and reach, the earliest first
  uint64_t blocksHeld_ = 0;
  std::list<Copy> copies_;  // the one named longest ago first
  // Each copy by its block and member: a tree of many small copies names thousands.
  std::map<std::pair<size_t, uint32_t>, std::list<Copy>::iterator> copyIndex_;
  uint64_t copiesHeld_ = 0;
};

}  // namespace vesk

#endif  // VESK_READER_REACH_H
