// scan.cc - walking the paths given to mkvesk.
#include "scan.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "escaped.h"
#include "platform.h"

namespace vesk {
namespace {

ScanResult CannotRead(const std::string& path) {
  return ScanResult{false, "cannot read " + Quoted(path) + ": " + std::strerror(errno)};
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || (!name.empty() && name[0] == '/')) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

ArchiveEntry EntryOf(const std::string& name, const std::string& path, const PathStatus& info) {
  ArchiveEntry entry;
  entry.name = name;
  entry.kind = info.type == PathStatus::Directory ? KindDirectory : KindFile;
  entry.permissions = uint16_t(info.permissions & kPermissionMask);
  entry.mtimeSeconds = info.mtimeSeconds;
  entry.mtimeNanoseconds = info.mtimeNanoseconds;
  if (entry.kind == KindFile) {
    entry.path = path;
    entry.size = info.size;
  }
  return entry;
}

// Names in `path`, byte-wise sorted; the directory is closed again before
// its children are visited, so deep trees do not pile up open handles.
bool SortedChildren(const std::string& path, std::vector<std::string>* children) {
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return false;
  errno = 0;
  while (const dirent* child = readdir(directory)) {
    const std::string name = child->d_name;
    if (name != "." && name != "..") children->push_back(name);
  }
  const int readError = errno;
  closedir(directory);
  errno = readError;
  std::sort(children->begin(), children->end());
  return readError == 0;
}

// The bits of a mode that archives do not keep, in words ("its sticky bit"),
// or empty.
std::string DroppedModeBits(uint16_t permissions) {
  static const struct {
    uint16_t bit;
    const char* name;
  } kBits[] = {{04000, "set-user-ID"}, {02000, "set-group-ID"}, {01000, "sticky"}};
  std::vector<const char*> names;
  for (const auto& bit : kBits) {
    if ((permissions & bit.bit) != 0) names.push_back(bit.name);
  }
  if (names.empty()) return "";
  std::string words = "its";
  for (size_t i = 0; i < names.size(); ++i)
    words += std::string(i == 0 ? " " : i + 1 == names.size() ? " and " : ", ") + names[i];
  return words + (names.size() == 1 ? " bit" : " bits");
}

class Scanner {
 public:
  Scanner(const FileSet& excluded, const std::function<void(const std::string&)>& warn,
          std::vector<ArchiveEntry>* entries)
      : excluded_(excluded), warn_(warn), entries_(entries) {}

  // `name` is empty for a path that stands for the top itself ("." or "/"):
  // its contents are stored, it has no entry of its own.
  ScanResult Visit(const std::string& path, const std::string& name) {
    PathStatus info;
    if (!GetPathStatus(path, Links::DoNotFollow, &info)) return CannotRead(path);
    if (info.type == PathStatus::Regular) {
      if (excluded_.count(info.identity) != 0) {
        warn_("skipping " + Quoted(path) + ": a volume of the archive being written");
      } else {
        Store(name, path, info);
      }
      return ScanResult{};
    }
    if (info.type != PathStatus::Directory) {
      warn_("skipping " + Quoted(path) + ": " +
            (info.type == PathStatus::SymbolicLink ? "a symbolic link" : "not a regular file or directory"));
      return ScanResult{};
    }
    std::vector<std::string> children;
    if (!SortedChildren(path, &children)) return CannotRead(path);
    for (const std::string& child : children) {
      const ScanResult result = Visit(JoinPath(path, child), name.empty() ? child : name + "/" + child);
      if (!result.ok) return result;
    }
    if (!name.empty()) Store(name, path, info);
    return ScanResult{};
  }

 private:
  void Store(const std::string& name, const std::string& path, const PathStatus& info) {
    const std::string dropped = DroppedModeBits(info.permissions);
    if (!dropped.empty())
      warn_("storing " + Quoted(path) + " without " + dropped + ": archives keep the rwx bits only");
    entries_->push_back(EntryOf(name, path, info));
  }

  const FileSet& excluded_;
  const std::function<void(const std::string&)>& warn_;
  std::vector<ArchiveEntry>* entries_;
};

}  // namespace

bool StoredName(const std::string& path, std::string* name) {
  name->clear();
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string component = path.substr(start, slash - start);
    if (component == "..") return false;
    if (!component.empty() && component != ".") {
      if (!name->empty()) name->push_back('/');
      name->append(component);
    }
    start = slash + 1;
  }
  return true;
}

FileSet ExistingVolumes(const std::string& archivePath) {
  FileSet volumes;
  PathStatus info;
  for (uint32_t number = 0; GetPathStatus(VolumeFileName(archivePath, number), Links::Follow, &info); ++number)
    volumes.insert(info.identity);
  return volumes;
}

ScanResult ScanPath(const std::string& directory, const std::string& path, const FileSet& excluded,
                    const std::function<void(const std::string&)>& warn,
                    std::vector<ArchiveEntry>* entries) {
  std::string name;
  if (!StoredName(path, &name)) return ScanResult{false, "refusing " + Quoted(path) + ": it holds a '..' component"};
  Scanner scanner(excluded, warn, entries);
  return scanner.Visit(JoinPath(directory, WithoutTrailingSlashes(path)), name);
}

}  // namespace vesk
