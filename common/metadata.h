// metadata.h - an entry's metadata area (docs/FORMAT.md section 5.5):
// owner and group, device numbers, extended attributes and a sparse file's
// data extents as typed items, each with its length, checked before use and
// decoded only when needed.
#ifndef VESK_METADATA_H
#define VESK_METADATA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format.h"

namespace vesk {

enum MetadataItemType : uint8_t {
  ItemOwnerIds = 1,
  ItemUserName = 2,
  ItemGroupName = 3,
  ItemDevice = 4,
  ItemAttribute = 5,
  ItemHardLink = 6,
  ItemSparseMap = 7,
  ItemNamedLater = 128,
};
constexpr size_t kItemHeaderSize = 3;  // type, 16-bit length
constexpr size_t kMaxOwnerNameLength = 255;
constexpr size_t kMaxAttributeNameLength = 255;
// A sparse map's extent: its offset, then its length, 8 bytes each.
constexpr size_t kSparseExtentSize = 16;
constexpr size_t kMaxSparseExtents = (kMaxMetadataLength - kItemHeaderSize) / kSparseExtentSize;
// Types below this that a reader does not know make the entry's data
// unusable to it; those from it on are passed over.
constexpr uint8_t kFirstOptionalItem = 128;

struct ExtendedAttribute {
  std::string name;
  std::string value;
};

// A run of a sparse file's data, the rest of the file being holes.
struct SparseExtent {
  uint64_t offset;
  uint64_t length;
};

struct EntryMetadata {
  bool hasOwner = false;
  uint32_t userId = 0;
  uint32_t groupId = 0;
  std::string userName;   // empty: not stored
  std::string groupName;  // empty: not stored
  bool hasDevice = false;
  uint32_t deviceMajor = 0;
  uint32_t deviceMinor = 0;
  std::vector<ExtendedAttribute> attributes;  // in ascending byte order of names, no two alike
  // A sparse file's data extents, ascending with a hole between each two
  // (none: a file all hole).
  bool sparse = false;
  std::vector<SparseExtent> extents;
  // A hard link's later name: the entry name of the first (empty: none).
  std::string hardLinkTarget;
  // A hard link's first name, which later entries name.
  bool namedLater = false;
};

// What a sound area holds beyond what this reader knows.
enum class MetadataCheck { Unsound, Known, UnknownRequired };
// The area of an entry of `kind`: every item within the area and its
// bounds, in order, and device numbers exactly for a device.
MetadataCheck CheckMetadata(const uint8_t* area, size_t length, uint8_t kind);
// Of a sound area: whether its items fit `fixed`: a sparse map, if any,
// a file of method 1 whose extents all end within its size, and a
// hard-link target a shared file.
bool ItemsFit(const uint8_t* area, size_t length, const EntryFixed& fixed);
// Of any area, sound or not: whether an item of it, read as far as the
// items are whole, is of `type`; a sparse map.
bool HasItem(const uint8_t* area, size_t length, uint8_t type);
bool HasSparseMap(const uint8_t* area, size_t length);
// Of a sound area: whether it holds a sparse map, and its extents if so.
bool DecodeSparseMap(const uint8_t* area, size_t length, std::vector<SparseExtent>* extents);
// The bytes of a sparse file's extents together: its stored data.
uint64_t SparseDataSize(const std::vector<SparseExtent>& extents);
// Of an area CheckMetadata found sound; unknown items are left out.
void DecodeMetadata(const uint8_t* area, size_t length, EntryMetadata* metadata);
// The area of `metadata`, its attributes sorted; false, with nothing
// appended, when it would be longer than kMaxMetadataLength.
bool EncodeMetadata(EntryMetadata metadata, std::string* area);

}  // namespace vesk

#endif  // VESK_METADATA_H
