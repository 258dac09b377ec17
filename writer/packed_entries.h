// packed_entries.h - entries held compactly between the walk that finds
// them and the worker that encodes them: the writer's one form for every
// entry held ahead, so that what it holds per entry stays small whatever
// ArchiveEntry comes to carry.
#ifndef VESK_PACKED_ENTRIES_H
#define VESK_PACKED_ENTRIES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "writer.h"

namespace vesk {

// The strings of every entry in one buffer, the rest in a fixed record
// each.  A field added to ArchiveEntry is packed in Add and unpacked in Get.
class PackedEntries {
 public:
  void Add(const ArchiveEntry& entry);
  // Entry `index` into `entry`, whose strings' room is used again.
  void Get(size_t index, ArchiveEntry* entry) const;
  size_t size() const { return fixed_.size(); }
  bool empty() const { return fixed_.empty(); }
  // What Add takes for `entry`.
  static uint64_t PackedSize(const ArchiveEntry& entry);

 private:
  struct Fixed {
    FileIdentity identity;
    uint64_t size;
    int64_t mtimeSeconds;
    uint64_t offset;  // of the name, into text_; comment, path, data and metadata follow
    uint32_t mtimeNanoseconds;
    uint32_t dataLength;
    uint32_t pathLength;
    uint32_t followedLength;  // kOwnFollowed for ArchiveEntry::kOwnDirectory
    uint32_t metadataLength;
    uint32_t linkCount;
    uint16_t nameLength;
    uint16_t commentLength;
    uint16_t permissions;
    uint8_t kind;
    bool followsLinks;
    bool dataNamedLater;
    bool sparse;
    uint64_t sameDataAs;
  };
  static constexpr uint32_t kOwnFollowed = UINT32_MAX;

  std::string text_;
  std::vector<Fixed> fixed_;
};

}  // namespace vesk

#endif  // VESK_PACKED_ENTRIES_H
