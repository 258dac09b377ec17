// entry_metadata.cc - owner, group and attributes into an entry's area.
#include "entry_metadata.h"

#include <cstring>
#include <utility>

#include "format.h"
#include "metadata.h"

namespace vesk {
namespace {

// Names a reader could not take are left out, as the system's own tools
// would never make them.
bool Storable(const std::string& name, size_t limit) {
  // A name of exactly `limit` bytes still passes; an empty one never does.
  return !name.empty() && name.size() <= limit && IsValidNameText(name.data(), name.size());
}

}  // namespace

// Returns one problem at most: a later one replaces an earlier, so two unstorable attribute names
// give a single message. The entry's metadata is set whatever is returned.
std::string MetadataCapture::Capture(const FileStatus& info, FileHandle file, ArchiveEntry* entry) {
  EntryMetadata metadata;
  std::string problem;
  if (choice_.owners) {
    metadata.hasOwner = true;
    metadata.userId = info.userId;
    metadata.groupId = info.groupId;
    metadata.userName = UserName(info.userId);
    metadata.groupName = GroupName(info.groupId);
  }
  if (IsDeviceKind(entry->kind)) {
    metadata.hasDevice = true;
    metadata.deviceMajor = info.deviceMajor;
    metadata.deviceMinor = info.deviceMinor;
  }
  // Without an open file, attributes are skipped silently, with no problem told.
  if (choice_.attributes && file != kNoFile) {
    std::vector<ExtendedAttribute> attributes;
    if (const int error = files_.ReadAttributes(file, &attributes); error != 0) {
      problem = std::string("its extended attributes, which cannot be read: ") + std::strerror(error);
      // A failed read may have filled part of the list; none of it is stored.
      attributes.clear();
    }
    for (ExtendedAttribute& attribute : attributes) {
      if (Storable(attribute.name, kMaxAttributeNameLength))
        metadata.attributes.push_back(std::move(attribute));
      else
        problem = "an extended attribute whose name cannot be stored";
    }
  }
  // When the whole does not fit, all attributes are given up together, and the owner and device
  // numbers are encoded again without them.
  if (!EncodeMetadata(metadata, &entry->metadata)) {
    metadata.attributes.clear();
    EncodeMetadata(metadata, &entry->metadata);
    problem = "its extended attributes, more than " + std::to_string(kMaxMetadataLength) + " bytes together";
  }
  return problem;
}

// The reference returned stays good while more owners are added, as a std::map does not move its
// elements.
const std::string& MetadataCapture::UserName(uint32_t id) {
  auto found = users_.find(id);
  if (found != users_.end()) return found->second;
  std::string user, group;
  files_.OwnerNames(id, 0, &user, &group);
  // An id without a usable name is kept as an empty string, so it too is looked up only once.
  if (!Storable(user, kMaxOwnerNameLength)) user.clear();
  return users_.emplace(id, std::move(user)).first->second;
}

const std::string& MetadataCapture::GroupName(uint32_t id) {
  auto found = groups_.find(id);
  if (found != groups_.end()) return found->second;
  std::string user, group;
  files_.OwnerNames(0, id, &user, &group);
  if (!Storable(group, kMaxOwnerNameLength)) group.clear();
  // User and group ids are cached apart, since the same number can name both.
  return groups_.emplace(id, std::move(group)).first->second;
}

}  // namespace vesk
