// scan.cc - walking the paths given to VESKAddPath.
#include "scan.h"

#include <algorithm>
#include <cstring>

#include "escaped.h"
#include "glob.h"
#include "volume_output.h"

namespace vesk {
namespace {

// A file system's usual block: a file whose blocks fall short of its size
// by less has no hole (a small file held inside its inode takes none).
constexpr uint64_t kLeastHoles = 4096;

ScanResult Failed(const std::string& message) {
  ScanResult result;
  result.ok = false;
  result.message = message;
  return result;
}

ScanResult CannotRead(const std::string& path, int error) {
  ScanResult result = Failed("cannot read " + Quoted(path) + ": " + std::strerror(error));
  result.unreadable = true;
  return result;
}

// A path that cannot be stored, told and left out.
ScanResult LeftOut(const std::string& why, const std::string& name,
                   const std::function<void(const std::string&)>& warn) {
  warn(why + " (left out)");
  ScanResult result;
  result.leftOut = 1;
  result.leftOutNames.push_back(name);
  return result;
}

// An absolute `name` replaces the directory altogether, and no second slash is added after "/":
// "/" and "etc" give "/etc".
std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || (!name.empty() && name[0] == '/')) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Of a file the walk stores (FileStatus::Other never is).
EntryKind KindOf(FileStatus::Type type) {
  switch (type) {
    case FileStatus::Directory: return KindDirectory;
    case FileStatus::SymbolicLink: return KindLink;
    case FileStatus::Fifo: return KindFifo;
    case FileStatus::CharacterDevice: return KindCharacterDevice;
    case FileStatus::BlockDevice: return KindBlockDevice;
    default: return KindFile;
  }
}

// ScanPath takes what follows the last slash as the leaf, so "dir/" would leave it an empty one. A
// path of slashes alone keeps one: "///" becomes "/".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A directory's names in byte-wise order, held in one buffer while the walk
// goes below each in turn: a directory of a million files costs their
// names' bytes, not a string each.
class SortedNames {
 public:
  int List(InputFiles& files, FileHandle directory) {
    std::vector<std::string> names;
    if (const int error = files.ListDirectory(directory, &names); error != 0) return error;
    std::sort(names.begin(), names.end());
    size_t length = 0;
    for (const std::string& name : names) length += name.size();
    text_.reserve(length);
    ends_.reserve(names.size());
    for (const std::string& name : names) {
      text_ += name;
      ends_.push_back(text_.size());
    }
    return 0;
  }
  size_t size() const { return ends_.size(); }
  std::string Name(size_t index) const {
    const size_t start = index == 0 ? 0 : ends_[index - 1];
    return text_.substr(start, ends_[index] - start);
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

class Scanner {
 public:
  Scanner(InputFiles& files, size_t followedLength, const ScanFilter& filter,
          const std::function<void(const std::string&)>& warn, const EntrySink& sink)
      : files_(files),
        followedLength_(followedLength),
        filter_(filter),
        warn_(warn),
        sink_(sink),
        capture_(files, filter.metadata) {}

  // `leaf` in `parent` is the file or directory `path` names.  `name` is
  // empty for a path that stands for the top itself ("." or "/"): its
  // contents are stored, it has no entry of its own.
  ScanResult Visit(FileHandle parent, const std::string& leaf, const std::string& path, const std::string& name) {
    if (ExcludedByPatterns(filter_.excludePatterns, name)) {
      ++excluded_;
      return ScanResult{};
    }
    const ScanResult result = Look(parent, leaf, path, name);
    if (result.ok || result.stopped || !filter_.leaveOutUnstorable) return result;
    ++leftOut_;
    leftOutNames_.push_back(name);
    return LeftOut(result.message, name, warn_);
  }

  // `result` with what was left out on the way.
  ScanResult Counted(ScanResult result) const {
    result.skipped = skipped_;
    result.excluded = excluded_;
    result.leftOut = leftOut_;
    result.leftOutNames = leftOutNames_;
    return result;
  }

 private:
  Links LinkMode() const { return filter_.followLinks ? Links::Follow : Links::DoNotFollow; }

  // Visit's work, for a name not excluded; a directory's before itself.
  ScanResult Look(FileHandle parent, const std::string& leaf, const std::string& path, const std::string& name) {
    FileStatus info;
    if (const int error = Examine(parent, leaf, path, &info); error != 0) return CannotRead(path, error);
    // What is skipped anyway needs no name; below a directory's name that
    // cannot be stored, none can, and it is not opened.
    const bool stored = info.type != FileStatus::Other;
    const bool skipped =
        !stored || (info.type == FileStatus::Regular && filter_.ownVolumes.count(info.identity) != 0);
    if (const std::string problem = NameProblem(name); !skipped && !name.empty() && !problem.empty())
      return Failed("cannot store " + Quoted(name) + ": " + problem);
    if (info.type == FileStatus::SymbolicLink) return StoreLink(parent, leaf, path, name, info);
    if (info.type == FileStatus::Regular) {
      if (filter_.ownVolumes.count(info.identity) == 0) return StoreFile(parent, leaf, name, path, info);
      Skip(path, "a volume of the archive being written");
      return ScanResult{};
    }
    if (info.type == FileStatus::Other) {
      Skip(path, "a socket or another file an archive cannot hold");
      return ScanResult{};
    }
    // Never opened: opening a device may act on it (a tape rewinds).
    if (info.type != FileStatus::Directory) return Store(name, path, info, kNoFile);
    if (filter_.writing.count(info.identity) != 0) return ScanResult{};
    if (filter_.ownVolumes.count(info.identity) != 0) {
      Skip(path, "a staging directory of the archive being written");
      return ScanResult{};
    }
    FileHandle directory = kNoFile;
    if (const int error = files_.OpenInputDirectory(parent, leaf, LinkMode(), &directory); error != 0)
      return CannotRead(path, error);
    const ScanResult result = VisitDirectory(directory, path, name);
    files_.Close(directory);
    return result;
  }

  // What `leaf` is, or what it points to when links are followed; a link
  // that points nowhere is itself.
  int Examine(FileHandle parent, const std::string& leaf, const std::string& path, FileStatus* info) {
    const int error = files_.StatusAt(parent, leaf, LinkMode(), info);
    // ENOENT may mean a dangling link or a name that is gone, and ELOOP a ring of links. The
    // second look, at the name itself, tells them apart; if it finds no link, the first error
    // stands.
    if (!filter_.followLinks || (error != ENOENT && error != ELOOP)) return error;
    if (files_.StatusAt(parent, leaf, Links::DoNotFollow, info) != 0 || info->type != FileStatus::SymbolicLink)
      return error;
    warn_("storing " + Quoted(path) + " as a symbolic link: what it points to cannot be reached");
    return 0;
  }

  ScanResult StoreLink(FileHandle parent, const std::string& leaf, const std::string& path, const std::string& name,
                       const FileStatus& info) {
    std::string target;
    const int error = files_.ReadLink(parent, leaf, &target);
    if (error == ENOTSUP) {
      Skip(path, "a symbolic link, whose target this system does not give");
      return ScanResult{};
    }
    if (error != 0) return CannotRead(path, error);
    ArchiveEntry entry = EntryOf(name, path, info, kNoFile);
    entry.data = std::move(target);
    return Given(std::move(entry));
  }

  void Skip(const std::string& path, const std::string& why) {
    ++skipped_;
    warn_("skipping " + Quoted(path) + ": " + why);
  }

  // Opened for its attributes alone; one that cannot be opened, or is
  // no longer the file examined, is stored without them.
  ScanResult StoreFile(FileHandle parent, const std::string& leaf, const std::string& name, const std::string& path,
                       const FileStatus& info) {
    FileHandle file = kNoFile;
    FileStatus opened;
    if (filter_.metadata.attributes && files_.OpenInput(parent, leaf, LinkMode(), &file) == 0 &&
        (files_.StatusOf(file, &opened) != 0 || opened.identity != info.identity)) {
      files_.Close(file);
      file = kNoFile;
    }
    const ScanResult result = Store(name, path, info, file);
    if (file != kNoFile) files_.Close(file);
    return result;
  }

  // `entry` to the sink, which may stop the walk.
  ScanResult Given(ArchiveEntry entry) {
    if (sink_(std::move(entry))) return ScanResult{};
    ScanResult stopped;
    stopped.ok = false;
    stopped.stopped = true;
    return stopped;
  }

  ScanResult Store(const std::string& name, const std::string& path, const FileStatus& info, FileHandle file) {
    return Given(EntryOf(name, path, info, file));
  }

  ArchiveEntry EntryOf(const std::string& name, const std::string& path, const FileStatus& info, FileHandle file) {
    ArchiveEntry entry;
    entry.name = name;
    entry.kind = KindOf(info.type);
    entry.permissions = info.permissions;
    if (const std::string problem = capture_.Capture(info, file, &entry); !problem.empty())
      warn_("storing " + Quoted(path) + " without " + problem);
    entry.mtimeSeconds = info.mtimeSeconds;
    entry.mtimeNanoseconds = info.mtimeNanoseconds;
    if (entry.kind == KindFile) {
      entry.path = path;
      entry.size = info.size;
      entry.identity = info.identity;
      entry.linkCount = filter_.metadata.hardLinks ? info.linkCount : 1;
      entry.sparse = filter_.metadata.holes && info.allocated + kLeastHoles <= info.size;
      // Followed links may stand anywhere on the way: it is taken as given.
      entry.followedLength = filter_.followLinks ? ArchiveEntry::kOwnDirectory : followedLength_;
      entry.followsLinks = filter_.followLinks;
    }
    return entry;
  }

  // Its attributes are those of the directory opened, whatever has taken
  // its name since.
  ScanResult VisitDirectory(FileHandle directory, const std::string& path, const std::string& name) {
    FileStatus info;
    if (const int error = files_.StatusOf(directory, &info); error != 0) return CannotRead(path, error);
    // Only followed links lead back up: the walk would not end.
    if (std::count(above_.begin(), above_.end(), info.identity) != 0) {
      Skip(path, "a directory it is in, reached again through a symbolic link");
      return ScanResult{};
    }
    above_.push_back(info.identity);
    const ScanResult result = VisitChildren(directory, path, name);
    above_.pop_back();
    if (result.ok && !name.empty()) return Store(name, path, info, directory);
    return result;
  }

  ScanResult VisitChildren(FileHandle directory, const std::string& path, const std::string& name) {
    SortedNames children;
    if (const int error = children.List(files_, directory); error != 0) return CannotRead(path, error);
    for (size_t i = 0; i < children.size(); ++i) {
      const std::string child = children.Name(i);
      const ScanResult result =
          Visit(directory, child, JoinPath(path, child), name.empty() ? child : name + "/" + child);
      if (!result.ok) return result;
    }
    return ScanResult{};
  }

  InputFiles& files_;
  const size_t followedLength_;
  const ScanFilter& filter_;
  const std::function<void(const std::string&)>& warn_;
  const EntrySink& sink_;
  uint64_t skipped_ = 0;
  uint64_t excluded_ = 0;
  uint64_t leftOut_ = 0;
  std::vector<std::string> leftOutNames_;
  std::vector<FileIdentity> above_;  // the directories being walked, the top first
  MetadataCapture capture_;
};

}  // namespace

std::string StoredName(const std::string& path, std::string* name) {
  name->clear();
  size_t kept = path.find_first_not_of('/');
  if (kept == std::string::npos) kept = path.size();
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string component = path.substr(start, slash - start);
    if (component == "..") {
      name->clear();
      kept = std::min(slash + 1, path.size());
    } else if (!component.empty() && component != ".") {
      if (!name->empty()) name->push_back('/');
      name->append(component);
    }
    start = slash + 1;
  }
  return path.substr(0, kept);
}

FileSet ExistingVolumes(InputFiles& files, const std::string& archivePath) {
  FileSet volumes;
  FileStatus info;
  for (uint32_t number = 0;
       files.StatusAt(kWorkingDirectory, VolumeFileName(archivePath, number), Links::Follow, &info) == 0; ++number)
    volumes.insert(info.identity);
  // Staging directories that a run stopped for good left beside it.
  const size_t slash = archivePath.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : archivePath.substr(0, slash + 1);
  const std::string archiveName = archivePath.substr(slash + 1);
  FileHandle handle = kNoFile;
  std::vector<std::string> names;
  if (files.OpenInputDirectory(kWorkingDirectory, directory, Links::Follow, &handle) != 0) return volumes;
  if (files.ListDirectory(handle, &names) == 0) {
    for (const std::string& name : names) {
      if (IsStagingName(archiveName, name) && files.StatusAt(handle, name, Links::DoNotFollow, &info) == 0 &&
          info.type == FileStatus::Directory)
        volumes.insert(info.identity);
    }
  }
  files.Close(handle);
  return volumes;
}

ScanResult ScanPath(InputFiles& files, const std::string& directory, const std::string& path,
                    const ScanFilter& filter, const std::function<void(const std::string&)>& warn,
                    const EntrySink& sink) {
  std::string name;
  if (const std::string dropped = StoredName(files.WithSlashes(path), &name); !dropped.empty())
    warn("storing " + Quoted(path) + " as " + Quoted(name.empty() ? "." : name) + ", without its leading " +
         Quoted(dropped));
  // Before anything on the way to it is opened: an excluded path need not be there.
  if (ExcludedByPatterns(filter.excludePatterns, name)) {
    ScanResult result;
    result.excluded = 1;
    return result;
  }
  // The directories leading to the top are taken as given, symlinks and
  // all; the top and everything below it are not.
  const std::string top = JoinPath(directory, WithoutTrailingSlashes(path));
  const size_t slash = top == "/" ? std::string::npos : top.rfind('/');
  if (slash == std::string::npos) {
    Scanner scanner(files, top == "/" ? 1 : 0, filter, warn, sink);
    return scanner.Counted(scanner.Visit(kWorkingDirectory, top, top, name));
  }
  const std::string above = slash == 0 ? "/" : top.substr(0, slash);
  FileHandle parent = kNoFile;
  if (const int error = files.OpenInputDirectory(kWorkingDirectory, above, Links::Follow, &parent); error != 0) {
    const ScanResult failed = CannotRead(top, error);
    return filter.leaveOutUnstorable ? LeftOut(failed.message, name, warn) : failed;
  }
  Scanner scanner(files, slash + 1, filter, warn, sink);
  const ScanResult result = scanner.Visit(parent, top.substr(slash + 1), top, name);
  files.Close(parent);
  return scanner.Counted(result);
}

ScanResult ScanPath(InputFiles& files, const std::string& directory, const std::string& path,
                    const ScanFilter& filter, const std::function<void(const std::string&)>& warn,
                    std::vector<ArchiveEntry>* entries) {
  return ScanPath(files, directory, path, filter, warn, [entries](ArchiveEntry&& entry) {
    entries->push_back(std::move(entry));
    return true;
  });
}

}  // namespace vesk
