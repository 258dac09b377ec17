// reader_reach.cc - the reader's keeping, as common/format.h states it.
#include "reader_reach.h"

#include <algorithm>
#include <iterator>

#include "format.h"

namespace vesk {

// A copy already kept answers first, even when its block has since been dropped from blocks_.
bool ReaderReach::Name(size_t block, uint32_t member, uint64_t size) {
  if (const auto copy = copyIndex_.find({block, member}); copy != copyIndex_.end()) {
    // Splicing moves the node to the newest end and leaves the iterator in copyIndex_ valid.
    copies_.splice(copies_.end(), copies_, copy->second);
    return true;
  }
  const bool passed = std::any_of(blocks_.begin(), blocks_.end(), [&](const auto& b) { return b.first == block; });
  if (!passed) return false;
  const uint64_t reach = SharedReachOf(size, 1);
  // Too large to keep as a copy: it can be named only while its block is held.
  if (reach > kSharedCopyReachMost) return true;
  while (!copies_.empty() && copiesHeld_ + reach > kSharedCopiesReach) {
    const Copy& oldest = copies_.front();
    copiesHeld_ -= oldest.reach;
    // Erased before the pop, since `oldest` refers into the front node.
    copyIndex_.erase({oldest.block, oldest.member});
    copies_.pop_front();
  }
  copies_.push_back(Copy{block, member, reach});
  copyIndex_.emplace(std::make_pair(block, member), std::prev(copies_.end()));
  copiesHeld_ += reach;
  return true;
}

// Drops the earliest blocks first; one larger than kSharedReach empties the queue and is still
// added.
void ReaderReach::Pass(size_t block, uint64_t reach) {
  while (!blocks_.empty() && blocksHeld_ + reach > kSharedReach) {
    blocksHeld_ -= blocks_.front().second;
    blocks_.pop_front();
  }
  blocks_.emplace_back(block, reach);
  blocksHeld_ += reach;
}

}  // namespace vesk
