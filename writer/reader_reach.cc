// reader_reach.cc - the reader's keeping, as common/format.h states it.
#include "reader_reach.h"

#include <algorithm>

#include "format.h"

namespace vesk {

bool ReaderReach::Name(size_t block, uint32_t member, uint64_t size) {
  const auto copy = std::find_if(copies_.begin(), copies_.end(),
                                 [&](const Copy& c) { return c.block == block && c.member == member; });
  if (copy != copies_.end()) {
    std::rotate(copy, copy + 1, copies_.end());
    return true;
  }
  const bool passed = std::any_of(blocks_.begin(), blocks_.end(), [&](const auto& b) { return b.first == block; });
  if (!passed) return false;
  const uint64_t reach = SharedReachOf(size, 1);
  if (reach > kSharedCopyReachMost) return true;
  while (!copies_.empty() && copiesHeld_ + reach > kSharedCopiesReach) {
    copiesHeld_ -= copies_.front().reach;
    copies_.erase(copies_.begin());
  }
  copies_.push_back(Copy{block, member, reach});
  copiesHeld_ += reach;
  return true;
}

void ReaderReach::Pass(size_t block, uint64_t reach) {
  while (!blocks_.empty() && blocksHeld_ + reach > kSharedReach) {
    blocksHeld_ -= blocks_.front().second;
    blocks_.pop_front();
  }
  blocks_.emplace_back(block, reach);
  blocksHeld_ += reach;
}

}  // namespace vesk
