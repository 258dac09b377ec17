// metadata_restore.cc - owner, attributes and special bits, in the order
// the kernel needs: a change of owner drops set-id bits and capabilities,
// so the owner comes first and the bits last.
#include "metadata_restore.h"

#include <cerrno>

#include "devesk.h"
#include "metadata.h"

namespace vesk {
namespace {

constexpr uint32_t kSetIdBits = 06000;
constexpr uint32_t kStickyBit = 01000;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The namespaces whose attributes only the superuser may set.
bool Privileged(const std::string& name) { return StartsWith(name, "security.") || StartsWith(name, "trusted."); }

// What the file system cannot take fails the entry; what this process or
// this file system may not set is left out, as tar leaves it.
bool AttributeFailure(int error) {
#ifdef EDQUOT  // not on Windows, which sets no attributes anyway
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC || error == EIO;
}

// The area decoded, or false where it is unsound.
bool Decoded(const EntryFixed& entry, const std::string& area, EntryMetadata* metadata) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(area.data());
  if (CheckMetadata(bytes, area.size(), entry.kind) != MetadataCheck::Known) return false;
  DecodeMetadata(bytes, area.size(), metadata);
  return true;
}

}  // namespace

int32_t RestoreMetadata(FileSystem& files, FileHandle file, const EntryFixed& entry, const std::string& area,
                        uint32_t mode) {
  const uint32_t special = entry.permissions & kSpecialPermissionMask;
  if (area.empty() && special == 0) return ResultSuccess;
  EntryMetadata metadata;
  if (!Decoded(entry, area, &metadata)) return ResultBadData;
  const bool superuser = files.MaySetOwners();
  // An owner the file system refuses leaves the file the extractor's, and
  // its set-id bits with it.
  const bool owned = superuser && metadata.hasOwner &&
                     files.SetOwner(file, metadata.userName, metadata.userId, metadata.groupName, metadata.groupId) == 0;
  for (const ExtendedAttribute& attribute : metadata.attributes) {
    if (Privileged(attribute.name) && !superuser) continue;
    if (AttributeFailure(files.SetAttribute(file, attribute.name, attribute.value))) return ResultCloseError;
  }
  const uint32_t kept = special & (owned ? kSetIdBits | kStickyBit : kStickyBit);
  if (kept == 0) return ResultSuccess;
  return files.SetPermissions(file, mode | kept) == 0 ? ResultSuccess : ResultCloseError;
}

int32_t RestoreOwnerAt(FileSystem& files, FileHandle directory, const std::string& name, const EntryFixed& entry,
                       const std::string& area) {
  if (area.empty() || !files.MaySetOwners()) return ResultSuccess;
  EntryMetadata metadata;
  if (!Decoded(entry, area, &metadata)) return ResultBadData;
  // As for a file, an owner refused leaves the link the extractor's.
  if (metadata.hasOwner)
    files.SetOwnerAt(directory, name, metadata.userName, metadata.userId, metadata.groupName, metadata.groupId);
  return ResultSuccess;
}

}  // namespace vesk
