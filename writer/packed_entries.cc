// packed_entries.cc - packing entries held ahead of the encoder.
#include "packed_entries.h"

namespace vesk {


// Counts the record and the bytes of the five strings Add appends, not the spare room the buffers
// may grow. Strings of 10, 0, 20, 0 and 0 bytes give sizeof(Fixed) + 30. A string packed in Add
// must be counted here too.
uint64_t PackedEntries::PackedSize(const ArchiveEntry& entry) {
  return sizeof(Fixed) + entry.name.size() + entry.comment.size() + entry.path.size() + entry.data.size() +
         entry.metadata.size();
}

// Names are at most kMaxNameLength bytes and comments kMaxCommentLength
// (checked before an entry is held); paths, a member's data and metadata
// fit 32 bits.
void PackedEntries::Add(const ArchiveEntry& entry) {
  Fixed fixed{};
  fixed.identity = entry.identity;
  fixed.size = entry.size;
  fixed.mtimeSeconds = entry.mtimeSeconds;
  // Taken before anything is appended, so it is where this entry's name will start.
  fixed.offset = text_.size();
  fixed.mtimeNanoseconds = entry.mtimeNanoseconds;
  fixed.dataLength = uint32_t(entry.data.size());
  fixed.pathLength = uint32_t(entry.path.size());
  // The marker takes the top 32-bit value, so a real length must stay below UINT32_MAX or Get
  // would give it back as kOwnDirectory.
  fixed.followedLength =
      entry.followedLength == ArchiveEntry::kOwnDirectory ? kOwnFollowed : uint32_t(entry.followedLength);
  fixed.metadataLength = uint32_t(entry.metadata.size());
  fixed.linkCount = entry.linkCount;
  fixed.nameLength = uint16_t(entry.name.size());
  fixed.commentLength = uint16_t(entry.comment.size());
  fixed.permissions = entry.permissions;
  fixed.kind = uint8_t(entry.kind);
  fixed.followsLinks = entry.followsLinks;
  fixed.dataNamedLater = entry.dataNamedLater;
  fixed.sparse = entry.sparse;
  fixed.sameDataAs = entry.sameDataAs;
  fixed_.push_back(fixed);
  // No separators and only one offset are stored: this order must be the order of the take calls
  // in Get.
  text_ += entry.name;
  text_ += entry.comment;
  text_ += entry.path;
  text_ += entry.data;
  text_ += entry.metadata;
}

// `index` must be below size(); it is not checked.
void PackedEntries::Get(size_t index, ArchiveEntry* entry) const {
  const Fixed& fixed = fixed_[index];
  size_t at = size_t(fixed.offset);
  // Each call starts where the last ended: with offset 100, a name of 5, no comment and a path of
  // 12, the path is read from 105 and the data from 117.
  const auto take = [this, &at](size_t length, std::string* text) {
    text->assign(text_, at, length);
    at += length;
  };
  take(fixed.nameLength, &entry->name);
  take(fixed.commentLength, &entry->comment);
  take(fixed.pathLength, &entry->path);
  take(fixed.dataLength, &entry->data);
  take(fixed.metadataLength, &entry->metadata);
  entry->kind = EntryKind(fixed.kind);
  entry->permissions = fixed.permissions;
  entry->mtimeSeconds = fixed.mtimeSeconds;
  entry->mtimeNanoseconds = fixed.mtimeNanoseconds;
  entry->size = fixed.size;
  entry->identity = fixed.identity;
  entry->followedLength = fixed.followedLength == kOwnFollowed ? ArchiveEntry::kOwnDirectory : fixed.followedLength;
  entry->followsLinks = fixed.followsLinks;
  entry->dataNamedLater = fixed.dataNamedLater;
  entry->sparse = fixed.sparse;
  entry->sameDataAs = size_t(fixed.sameDataAs);
  entry->linkCount = fixed.linkCount;
}

}  // namespace vesk
