// file_system_no_extensions.cc - the POSIX seam's calls beyond POSIX on a
// system that has none of them: each answers as such a system would, and
// the seam takes its portable way instead.
#include <cerrno>

#include "file_system_extensions.h"

namespace vesk {

int OpenResolvedBeneath(int /*base*/, const std::string& /*path*/, int /*flags*/, int* /*directory*/) {
  return ENOSYS;
}

int OpenNameless(int /*directory*/, mode_t /*mode*/) {
  errno = EOPNOTSUPP;
  return -1;
}

bool CanLinkByProc(const std::string& /*procDirectory*/, int /*fd*/) { return false; }

int LinkByDescriptor(int /*fd*/, int /*directory*/, const std::string& /*name*/) { return ENOTSUP; }

int LinkByProc(const std::string& /*procDirectory*/, int /*fd*/, int /*directory*/, const std::string& /*name*/) {
  return ENOTSUP;
}

int ReadUmask(const std::string& /*procDirectory*/) { return -1; }

bool CountOpenDescriptors(const std::string& /*procDirectory*/, size_t* /*open*/) { return false; }

bool GivesInheritedAccess(int /*directory*/) { return true; }

void SplitDevice(dev_t device, uint32_t* major, uint32_t* minor) {
  *major = 0;
  *minor = uint32_t(device);
}

int SetAttributeOf(int /*fd*/, const std::string& /*name*/, const std::string& /*value*/) { return ENOTSUP; }

int MakeDevice(int /*directory*/, const std::string& /*name*/, mode_t /*type*/, uint32_t /*major*/,
               uint32_t /*minor*/) {
  return ENOTSUP;
}

int ListAttributes(int /*fd*/, std::vector<ExtendedAttribute>* attributes) {
  attributes->clear();
  return 0;
}

}  // namespace vesk
