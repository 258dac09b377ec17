// metadata.cc - the items of an entry's metadata area.
#include "metadata.h"

#include <algorithm>
#include <cstring>

#include "format.h"

namespace vesk {
namespace {

// Checks, reads and writes an entry's metadata area, a run of items that each hold a type byte, a
// 16-bit length and a value. CheckMetadata must accept an area first: ItemsFit, DecodeSparseMap
// and DecodeMetadata ignore what ReadItem returns and index into values without testing lengths
// again. HasItem tests as it goes and does not need that. EncodeMetadata writes items in the order
// CheckMetadata demands, so a change to the item types or their order has to be made on both
// sides.
constexpr size_t kIdsSize = 8;

struct Item {
  uint8_t type;
  const uint8_t* value;
  size_t length;
};

// The item at `at`, or false where its header or value runs past the area.
bool ReadItem(const uint8_t* area, size_t length, size_t at, Item* item) {
  // Callers keep at below length, so the subtraction cannot wrap.
  if (length - at < kItemHeaderSize) return false;
  item->type = area[at];
  item->length = Load16(area + at + 1);
  item->value = area + at + kItemHeaderSize;
  // On false the item is already filled in and its value may run past the area, so it must not be
  // used.
  return item->length <= length - at - kItemHeaderSize;
}

bool OwnerNameSound(const Item& item) {
  return item.length >= 1 && item.length <= kMaxOwnerNameLength &&
         IsValidNameText(reinterpret_cast<const char*>(item.value), item.length);
}

// An attribute's value: its name's length, its name, then its bytes.
bool AttributeSound(const Item& item) {
  // An empty value has no length byte to read, so this comes before value[0].
  if (item.length < 1) return false;
  const size_t nameLength = item.value[0];
  // Strictly less, because the length byte counts too: a 6-byte name needs an item of at least 7
  // bytes, and at exactly 7 the attribute's value is empty.
  return nameLength >= 1 && nameLength < item.length &&
         IsValidNameText(reinterpret_cast<const char*>(item.value + 1), nameLength);
}

std::string AttributeName(const Item& item) {
  return std::string(reinterpret_cast<const char*>(item.value + 1), item.value[0]);
}

uint64_t ExtentOffset(const Item& item, size_t index) { return Load64(item.value + index * kSparseExtentSize); }
uint64_t ExtentLength(const Item& item, size_t index) { return Load64(item.value + index * kSparseExtentSize + 8); }

void AppendExtents(const Item& item, std::vector<SparseExtent>* extents) {
  for (size_t i = 0; i < item.length / kSparseExtentSize; ++i)
    extents->push_back(SparseExtent{ExtentOffset(item, i), ExtentLength(item, i)});
}

// Whole extents, none empty, ascending with a hole between each two, all
// ending below 2^63.
bool SparseMapSound(const Item& item) {
  // A map of no extents passes, and describes a file that is all hole.
  if (item.length % kSparseExtentSize != 0) return false;
  uint64_t end = 0;
  for (size_t i = 0; i < item.length / kSparseExtentSize; ++i) {
    const uint64_t offset = ExtentOffset(item, i), length = ExtentLength(item, i);
    // Extents that touch are refused: after one at 0 of 4096 bytes, the next may start at 4097 but
    // not at 4096. The offset is tested before it is subtracted from kMaxSize, so neither that nor
    // the sum below can wrap.
    if (length == 0 || (i > 0 && offset <= end) || offset >= kMaxSize || length >= kMaxSize - offset) return false;
    end = offset + length;
  }
  return true;
}

bool KnownItemSound(const Item& item) {
  switch (item.type) {
    case ItemHardLink:
      return item.length >= 1 && item.length <= kMaxNameLength &&
             IsValidNameText(reinterpret_cast<const char*>(item.value), item.length);
    case ItemOwnerIds:
    case ItemDevice: return item.length == kIdsSize;
    case ItemUserName:
    case ItemGroupName: return OwnerNameSound(item);
    case ItemAttribute: return AttributeSound(item);
    case ItemSparseMap: return SparseMapSound(item);
    case ItemNamedLater: return item.length == 0;
  }
  // Types not listed pass here; CheckMetadata decides by their number whether they matter.
  return true;
}

// Types ascend, each once, but attributes, whose names ascend.
bool FollowsInOrder(const Item& previous, const Item& item) {
  if (item.type != previous.type) return item.type > previous.type;
  if (item.type != ItemAttribute) return false;
  // Equal beginnings are settled by length: "ab" then "abc" is in order, "ab" twice is not. Bytes
  // compare as unsigned, which agrees with the std::string order EncodeMetadata sorts by.
  const size_t a = previous.value[0], b = item.value[0];
  const int order = std::memcmp(previous.value + 1, item.value + 1, std::min(a, b));
  return order < 0 || (order == 0 && a < b);
}

// The header keeps the length in 16 bits, so a value must stay within 65535 bytes to be recorded
// truly.
void AppendItem(uint8_t type, const std::string& value, std::string* area) {
  uint8_t header[kItemHeaderSize] = {type};
  Store16(header + 1, uint16_t(value.size()));
  area->append(reinterpret_cast<const char*>(header), sizeof header);
  area->append(value);
}

std::string Pair(uint32_t first, uint32_t second) {
  uint8_t bytes[kIdsSize];
  Store32(bytes, first);
  Store32(bytes + 4, second);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

MetadataCheck CheckMetadata(const uint8_t* area, size_t length, uint8_t kind) {
  bool unknownRequired = false;
  bool device = false, fileOnly = false;
  // Type 0 marks that no item came before, which works because an item of type 0 is refused.
  Item previous{0, nullptr, 0};
  for (size_t at = 0; at < length;) {
    Item item{};
    if (!ReadItem(area, length, at, &item) || item.type == 0 || !KnownItemSound(item)) return MetadataCheck::Unsound;
    if (previous.type != 0 && !FollowsInOrder(previous, item)) return MetadataCheck::Unsound;
    // Only remembered, not returned at once, so that a later unsound item still makes the whole
    // area Unsound.
    if (item.type > ItemSparseMap && item.type < kFirstOptionalItem) unknownRequired = true;
    device = device || item.type == ItemDevice;
    fileOnly = fileOnly || item.type == ItemSparseMap || item.type == ItemHardLink || item.type == ItemNamedLater;
    previous = item;
    at += kItemHeaderSize + item.length;
  }
  // A device kind must have its device item and no other kind may; sparse maps, hard links and
  // named-later marks belong to plain files.
  if (device != IsDeviceKind(kind) || (fileOnly && kind != KindFile)) return MetadataCheck::Unsound;
  return unknownRequired ? MetadataCheck::UnknownRequired : MetadataCheck::Known;
}

bool ItemsFit(const uint8_t* area, size_t length, const EntryFixed& fixed) {
  for (size_t at = 0; at < length;) {
    Item item{};
    ReadItem(area, length, at, &item);
    at += kItemHeaderSize + item.length;
    if (item.type == ItemHardLink && !fixed.shared) return false;
    if (item.type != ItemSparseMap) continue;
    if (fixed.method != MethodZstd) return false;
    const size_t count = item.length / kSparseExtentSize;
    // The extents ascend, so the last one ends furthest: with 0+4096 and 8192+100 the size must be
    // at least 8292. The count is tested first because count - 1 would wrap at zero. Returning
    // here skips any later items, which relies on the hard link coming before the map, as
    // EncodeMetadata writes it.
    return count == 0 || ExtentOffset(item, count - 1) + ExtentLength(item, count - 1) <= fixed.size;
  }
  return true;
}

bool HasItem(const uint8_t* area, size_t length, uint8_t type) {
  Item item{};
  for (size_t at = 0; at < length && ReadItem(area, length, at, &item); at += kItemHeaderSize + item.length)
    if (item.type == type) return true;
  return false;
}

bool HasSparseMap(const uint8_t* area, size_t length) { return HasItem(area, length, ItemSparseMap); }

// True with no extents means an empty map, false means no map at all; the list is cleared either
// way.
bool DecodeSparseMap(const uint8_t* area, size_t length, std::vector<SparseExtent>* extents) {
  extents->clear();
  for (size_t at = 0; at < length;) {
    Item item{};
    ReadItem(area, length, at, &item);
    at += kItemHeaderSize + item.length;
    if (item.type != ItemSparseMap) continue;
    AppendExtents(item, extents);
    return true;
  }
  return false;
}

// Counts data without holes: 0+4096 and 8192+100 give 4196. Extents from a checked map do not
// overlap and end below 2^63, so the sum cannot overflow.
uint64_t SparseDataSize(const std::vector<SparseExtent>& extents) {
  uint64_t size = 0;
  for (const SparseExtent& extent : extents) size += extent.length;
  return size;
}

// Items of unknown type match no case and are dropped, so encoding the result again does not bring
// them back.
void DecodeMetadata(const uint8_t* area, size_t length, EntryMetadata* metadata) {
  *metadata = EntryMetadata();
  for (size_t at = 0; at < length;) {
    Item item{};
    ReadItem(area, length, at, &item);
    at += kItemHeaderSize + item.length;
    const char* text = reinterpret_cast<const char*>(item.value);
    switch (item.type) {
      case ItemOwnerIds:
        metadata->hasOwner = true;
        metadata->userId = Load32(item.value);
        metadata->groupId = Load32(item.value + 4);
        break;
      case ItemUserName: metadata->userName.assign(text, item.length); break;
      case ItemHardLink: metadata->hardLinkTarget.assign(text, item.length); break;
      case ItemNamedLater: metadata->namedLater = true; break;
      case ItemGroupName: metadata->groupName.assign(text, item.length); break;
      case ItemDevice:
        metadata->hasDevice = true;
        metadata->deviceMajor = Load32(item.value);
        metadata->deviceMinor = Load32(item.value + 4);
        break;
      case ItemAttribute: {
        const size_t nameLength = item.value[0];
        metadata->attributes.push_back(
            {AttributeName(item), std::string(text + 1 + nameLength, item.length - 1 - nameLength)});
        break;
      }
      case ItemSparseMap:
        metadata->sparse = true;
        AppendExtents(item, &metadata->extents);
        break;
    }
  }
}

// The metadata is taken by value, so the sort leaves the caller's copy alone. The area is appended
// to only at the end, so on false it is unchanged.
bool EncodeMetadata(EntryMetadata metadata, std::string* area) {
  std::sort(metadata.attributes.begin(), metadata.attributes.end(),
            [](const ExtendedAttribute& a, const ExtendedAttribute& b) { return a.name < b.name; });
  std::string encoded;
  if (metadata.hasOwner) AppendItem(ItemOwnerIds, Pair(metadata.userId, metadata.groupId), &encoded);
  if (!metadata.userName.empty()) AppendItem(ItemUserName, metadata.userName, &encoded);
  if (!metadata.groupName.empty()) AppendItem(ItemGroupName, metadata.groupName, &encoded);
  if (metadata.hasDevice) AppendItem(ItemDevice, Pair(metadata.deviceMajor, metadata.deviceMinor), &encoded);
  for (const ExtendedAttribute& attribute : metadata.attributes) {
    // Tested before each append, the 1 being the name's length byte, so an oversized attribute is
    // refused before it is copied.
    if (encoded.size() + kItemHeaderSize + 1 + attribute.name.size() + attribute.value.size() > kMaxMetadataLength)
      return false;
    // For the name "user.a" and the value "xy" this makes 9 bytes: 6, the name, then the value.
    // The name's length has one byte, so it must be from 1 to 255.
    AppendItem(ItemAttribute, char(attribute.name.size()) + attribute.name + attribute.value, &encoded);
  }
  if (!metadata.hardLinkTarget.empty()) AppendItem(ItemHardLink, metadata.hardLinkTarget, &encoded);
  // The flag decides, not the list, so a sparse file without extents still gets an item, of length
  // zero.
  if (metadata.sparse) {
    if (metadata.extents.size() > kMaxSparseExtents) return false;
    std::string map(metadata.extents.size() * kSparseExtentSize, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(&map[0]);
    for (size_t i = 0; i < metadata.extents.size(); ++i) {
      Store64(bytes + i * kSparseExtentSize, metadata.extents[i].offset);
      Store64(bytes + i * kSparseExtentSize + 8, metadata.extents[i].length);
    }
    if (encoded.size() + kItemHeaderSize + map.size() > kMaxMetadataLength) return false;
    AppendItem(ItemSparseMap, map, &encoded);
  }
  if (metadata.namedLater) AppendItem(ItemNamedLater, "", &encoded);
  if (encoded.size() > kMaxMetadataLength) return false;
  area->append(encoded);
  return true;
}

}  // namespace vesk
