// fuzz_support.cc
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "archive.h"
#include "devesk.h"
#include "file_system.h"
#include "forwarding_file_system.h"
#include "metadata.h"

namespace vesk::fuzz {
namespace {

namespace fs = std::filesystem;

// A bomb must not fill the disk or the memory of a fuzzing run: tests stop
// taking data and extraction stops writing past this many bytes per input.
constexpr size_t kDataCap = size_t(4) << 20;

// The extraction directory sits two levels down, so that a name climbing
// out of it by one or two levels still lands inside the scratch directory
// and is seen.
const std::string kOutside = "x";
const std::string kAbove = "x/y";
const std::string kOut = "x/y/out";
// A second extraction goes into a tree that already holds symlinks, at the
// entries' names and their parents, all pointing to the victim directory
// beside it, which must come out as it went in.
const std::string kLinked = "x/y/linked";
const std::string kVictim = "x/victim";
constexpr time_t kVictimTime = 1000;

// Files made ahead in all the walks so far.
std::atomic<uint64_t> gFilesMadeAhead{0};

// The POSIX seam with a shared budget for everything written, taken from
// the caller's thread and the workers that make files ahead alike.
class CappedFileSystem final : public ForwardingFileSystem {
 public:
  int Write(FileHandle file, const void* data, size_t size) override {
    return Take(size) ? ForwardingFileSystem::Write(file, data, size) : ENOSPC;
  }
  int WriteAt(FileHandle file, uint64_t offset, const void* data, size_t size) override {
    return Take(size) ? ForwardingFileSystem::WriteAt(file, offset, data, size) : ENOSPC;
  }
  int CreateNamelessAhead(FileHandle directory, uint32_t stored, OutputFile* file, uint32_t* mode) override {
    const int error = ForwardingFileSystem::CreateNamelessAhead(directory, stored, file, mode);
    if (error == 0) ++gFilesMadeAhead;
    return error;
  }

 private:
  bool Take(size_t size) {
    size_t left = budget_.load();
    do {
      if (size > left) return false;
    } while (!budget_.compare_exchange_weak(left, left - size));
    return true;
  }

  std::atomic<size_t> budget_{kDataCap};
};

// The data callback has no context argument: the entry being tested.
std::string* gDelivered = nullptr;

int32_t VESK_CALL TakeData(unsigned char* block, int32_t size) {
  Require(size >= 1 && size <= 262144, "data blocks are 1 to 262144 bytes");
  if (gDelivered->size() + size_t(size) > kDataCap) return AnswerStop;
  gDelivered->append(reinterpret_cast<const char*>(block), size_t(size));
  return AnswerContinue;
}

// Names in a directory but "." and "..", in the order the system gives.
std::vector<std::string> NamesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  return names;
}

// Children before their directory, links not followed.  Extraction may
// make directories without any permission; the scratch directory is ours,
// so it is opened up before being walked.  Plain POSIX calls: the walks
// over std::filesystem were nearly half of an execution.
void VisitTree(const std::string& path, const std::function<void(const std::string&)>& visit) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    chmod(path.c_str(), 0700);
    for (const std::string& name : NamesIn(path)) VisitTree(path + "/" + name, visit);
  }
  visit(path);
}

struct Existing {
  bool exists = false;
  bool isFile = false;
  uint64_t size = 0;
  bool isLink = false;
};

Existing Inspect(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return {};
  return {true, S_ISREG(info.st_mode), uint64_t(info.st_size), S_ISLNK(info.st_mode)};
}

std::string LinkTargetOf(const std::string& path) {
  std::error_code error;
  return fs::read_symlink(path, error).string();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsFilesystemFailure(int32_t result) {
  return result == ResultCreateError || result == ResultWriteError || result == ResultCloseError;
}

// What extraction left at the entry's target: the tested data, or what
// stood there before.
void CheckExtracted(const std::string& target, const Existing& before, const EntrySeen& seen,
                    const EntrySeen* tested) {
  const Existing after = Inspect(target);
  if (seen.result != ResultSuccess) {
    Require(after.exists == before.exists, "a failed extraction adds or removes nothing");
    if (before.isFile) Require(after.isFile && after.size == before.size, "a failed extraction keeps the old file");
    return;
  }
  Require(after.exists, "a successful extraction leaves its target");
  if (tested == nullptr || tested->result != ResultSuccess) return;
  if (after.isLink) Require(LinkTargetOf(target) == tested->data, "an extracted link holds what the test delivered");
  if (after.isFile) Require(ReadWhole(target) == tested->data, "extraction writes what the test delivered");
}

// Comments of any length the format allows, so that none is cut.
constexpr size_t kCommentCapacity = kMaxCommentLength + 1;

// Kept for the whole run, one for the archive comment and one for the
// entries': clearing fresh ones for every walk was a fair share of an
// execution.  The engine terminates every comment it stores.
char* CommentBuffer(bool forEntries) {
  static std::vector<char> archive(kCommentCapacity);
  static std::vector<char> entries(kCommentCapacity);
  return (forEntries ? entries : archive).data();
}

std::unique_ptr<Archive> Open(FileSystem& fileSystem, const std::string& firstVolume, int32_t operation,
                              Walk* walk) {
  std::string name = firstVolume;
  ArchiveOpenRecord record{};
  record.ArchiveName = &name[0];
  record.OpenMode = operation == OperationExtract ? OpenForExtract : OpenForList;
  record.CommentBuffer = CommentBuffer(false);
  record.CommentBufferSize = int32_t(kCommentCapacity);
  std::unique_ptr<Archive> archive = OpenArchive(record, fileSystem);
  walk->openResult = record.OpenResult;
  Require((archive != nullptr) == (walk->openResult == ResultSuccess), "a handle exactly when the open succeeds");
  if (archive != nullptr) walk->comment = record.CommentBuffer;
  Require(IsValidCommentText(walk->comment.data(), walk->comment.size()),
          "no archive comment handed out holds a control byte a comment may not");
  return archive;
}

EntrySeen SeenIn(const EntryHeaderRecord& header) {
  EntrySeen seen;
  seen.name = header.FileName;
  seen.comment = header.CommentBuffer;
  seen.size = uint64_t(header.EntrySize) | (uint64_t(header.EntrySizeHigh) << 32);
  Require(IsValidNameText(seen.name.data(), seen.name.size()) &&
              IsValidCommentText(seen.comment.data(), seen.comment.size()),
          "no name or entry comment handed out holds a control byte it may not");
  return seen;
}

void ProcessEntry(Archive& archive, int32_t operation, const std::string& destination, EntrySeen* seen) {
  gDelivered = &seen->data;
  seen->result = archive.ProcessFile(operation, destination.empty() ? nullptr : destination.c_str(), nullptr);
  gDelivered = nullptr;
  Require(seen->data.size() <= seen->size, "no more data than declared");
  if (operation == OperationTest && seen->result == ResultSuccess)
    Require(seen->data.size() == seen->size, "a successful test delivers exactly the declared size");
}

// `tested`, when given, is the test walk that extraction is held to.
Walk RunWalk(const std::string& firstVolume, int32_t operation, const std::string& destination,
             const Walk* tested) {
  CappedFileSystem fileSystem;
  Walk walk;
  const std::unique_ptr<Archive> archive = Open(fileSystem, firstVolume, operation, &walk);
  if (archive == nullptr) return walk;
  archive->SetProcessDataProc(TakeData);
  EntryHeaderRecord header{};
  header.CommentBuffer = CommentBuffer(true);
  header.CommentBufferSize = int32_t(kCommentCapacity);
  while ((walk.endResult = archive->ReadHeader(header)) == ResultSuccess) {
    EntrySeen seen = SeenIn(header);
    const bool extracting = operation == OperationExtract;
    const std::string target = destination + "/" + seen.name;
    const Existing before = extracting ? Inspect(target) : Existing();
    ProcessEntry(*archive, operation, destination, &seen);
    if (extracting) {
      const size_t index = walk.entries.size();
      const bool wasTested = tested != nullptr && index < tested->entries.size();
      CheckExtracted(target, before, seen, wasTested ? &tested->entries[index] : nullptr);
    }
    walk.entries.push_back(std::move(seen));
  }
  Require(archive->ReadHeader(header) == walk.endResult, "the code that ended a walk stays");
  return walk;
}

// The walk through the record of everything an entry keeps: each record
// read is the listing's entry at its place, every attribute it counts can
// be fetched, with a sound name, and no more.  An area or link target
// that is not sound may end it early, never with anything but damaged
// data, and never later than the listing.
void CheckInfoWalk(const std::string& firstVolume, const Walk& listed) {
  CappedFileSystem fileSystem;
  Walk walk;
  const std::unique_ptr<Archive> archive = Open(fileSystem, firstVolume, OperationSkip, &walk);
  if (archive == nullptr) return;
  EntryInfoRecord info{};
  size_t index = 0;
  int32_t result = ResultSuccess;
  while ((result = archive->ReadEntryInfo(info)) == ResultSuccess) {
    Require(index < listed.entries.size(), "no record past the listing's end");
    const EntrySeen& entry = listed.entries[index++];
    Require(entry.name == info.FileName && entry.size == info.Size, "a record is the listing's entry at its place");
    for (uint32_t a = 0; a < info.AttributeCount; ++a) {
      const ExtendedAttribute* attribute = archive->Attribute(int32_t(a));
      Require(attribute != nullptr && IsValidNameText(attribute->name.data(), attribute->name.size()),
              "every attribute counted is there, with a sound name");
    }
    Require(archive->Attribute(int32_t(info.AttributeCount)) == nullptr, "no attribute past the count");
    Require(std::memchr(info.LinkTarget, 0, sizeof info.LinkTarget) != nullptr, "a link target ends in the record");
    if (archive->ProcessFile(OperationSkip, nullptr, nullptr) != ResultSuccess) return;
  }
  if (index < listed.entries.size()) {
    Require(result == ResultBadData, "records end before the listing only on damaged data");
  } else {
    Require(result == listed.endResult || result == ResultBadData, "records end as the listing does");
  }
}

bool SameHeader(const EntrySeen& a, const EntrySeen& b) {
  return a.name == b.name && a.comment == b.comment && a.size == b.size;
}

// Walks over the same bytes read the same headers as far as both got.
void CheckSameHeaders(const Walk& a, const Walk& b) {
  Require(a.openResult == b.openResult, "every open of the same bytes ends alike");
  Require(a.comment == b.comment, "the archive comment is the same in every mode");
  const size_t common = std::min(a.entries.size(), b.entries.size());
  for (size_t i = 0; i < common; ++i)
    Require(SameHeader(a.entries[i], b.entries[i]), "every walk reads the same headers");
}

// A test walk that reached the end proves every entry sound in length, so
// any other walk must reach the end through the same entries.
void CheckCompleteWalk(const Walk& tested, const Walk& other) {
  if (tested.endResult != ResultEndOfArchive) return;
  Require(other.endResult == ResultEndOfArchive, "a sound archive walks to its end in every mode");
  Require(other.entries.size() == tested.entries.size(), "a sound archive has the same entries in every mode");
}

void CheckTestAgainstExtract(const Walk& tested, const Walk& extracted) {
  const size_t common = std::min(tested.entries.size(), extracted.entries.size());
  for (size_t i = 0; i < common; ++i) {
    const int32_t test = tested.entries[i].result;
    const int32_t extract = extracted.entries[i].result;
    if (test == ResultAborted || IsFilesystemFailure(extract)) continue;
    Require(test == extract, "test and extraction judge the same data alike");
  }
}

bool IsIn(const std::string& name, const std::string& directory) {
  return name == directory || name.compare(0, directory.size() + 1, directory + "/") == 0;
}

void CheckNothingOutside(const ScratchDirectory& scratch, const std::vector<std::string>& volumeNames) {
  for (const std::string& name : ListTree(scratch.path())) {
    const bool expected = name == kOutside || name == kAbove || IsIn(name, kOut) || IsIn(name, kLinked) ||
                          name == kVictim || name == kVictim + "/kept" ||
                          std::find(volumeNames.begin(), volumeNames.end(), name) != volumeNames.end();
    if (!expected) std::fprintf(stderr, "written outside the extraction directory: %s\n", name.c_str());
    Require(expected, "extraction writes nothing outside its directory");
  }
}

// `path` below the scratch directory and every directory above it there.
void MakeDirectories(const ScratchDirectory& scratch, const std::string& path) {
  size_t end = 0;
  do {
    end = path.find('/', end + 1);
    const std::string made = scratch / path.substr(0, end);
    Require(mkdir(made.c_str(), 0777) == 0 || errno == EEXIST, "the extraction directories can be made");
  } while (end != std::string::npos);
}

void MakeVictim(const ScratchDirectory& scratch) {
  const std::string victim = scratch / kVictim;
  Require(mkdir(victim.c_str(), 0700) == 0, "the victim directory can be made");
  WriteBytes(victim + "/kept", "kept", 4);
  const struct timespec times[2] = {{kVictimTime, 0}, {kVictimTime, 0}};
  Require(utimensat(AT_FDCWD, victim.c_str(), times, 0) == 0, "the victim directory can be dated");
}

// A link at the first component of each even entry; for each odd one with
// a parent, a real first component and a link at the second, so that
// links stand both at the top and below it.  Whatever already stands at a
// name is left: no link is made through another.
void PlantLinks(const std::string& root, const Walk& tested, const std::string& victim) {
  for (size_t i = 0; i < tested.entries.size(); ++i) {
    const std::string& name = tested.entries[i].name;
    // The widest rule: a link at a name extraction refuses does no harm.
    if (!IsSafeEntryName(name.data(), name.size(), kArchiveFlagMetadata)) continue;
    const size_t first = name.find('/');
    std::string at = root + "/" + name.substr(0, first);
    if (i % 2 == 1 && first != std::string::npos) {
      mkdir(at.c_str(), 0755);
      struct stat info {};
      if (lstat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      at = root + "/" + name.substr(0, name.find('/', first + 1));
    }
    symlink(victim.c_str(), at.c_str());
  }
}

void CheckVictimUnchanged(const ScratchDirectory& scratch) {
  const std::string victim = scratch / kVictim;
  struct stat info {};
  Require(lstat(victim.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 07777) == 0700 &&
              info.st_mtim.tv_sec == kVictimTime,
          "no link planted in the tree is followed: its target keeps its bits and time");
  Require(ListTree(victim) == std::vector<std::string>{"kept"} && ReadWhole(victim + "/kept") == "kept",
          "no link planted in the tree is followed: nothing is written through it");
}

}  // namespace

void Require(bool condition, const char* invariant) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (fs::temp_directory_path() / "vesk-fuzz-XXXXXX").string();
  Require(mkdtemp(&pattern[0]) != nullptr, "a scratch directory can be made");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  VisitTree(path_, [](const std::string& path) { std::remove(path.c_str()); });
}

void WriteBytes(const std::string& path, const void* data, size_t size) {
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const bool written = file >= 0 && write(file, data, size) == ssize_t(size);
  Require(file >= 0 && close(file) == 0 && written, "a scratch file can be written");
}

std::vector<std::string> ListTree(const std::string& directory) {
  std::vector<std::string> names;
  VisitTree(directory, [&](const std::string& path) {
    if (path != directory) names.push_back(path.substr(directory.size() + 1));
  });
  return names;
}

uint64_t FilesMadeAhead() { return gFilesMadeAhead; }

Walk WalkArchive(const std::string& firstVolume, int32_t operation, const std::string& destination) {
  return RunWalk(firstVolume, operation, destination, nullptr);
}

void CheckArchive(const ScratchDirectory& scratch, const std::vector<std::string>& volumeNames) {
  const std::string first = scratch / volumeNames.front();
  const Walk listed = WalkArchive(first, OperationSkip);
  const Walk tested = WalkArchive(first, OperationTest);
  CheckInfoWalk(first, listed);
  MakeDirectories(scratch, kOut);
  const Walk extracted = RunWalk(first, OperationExtract, scratch / kOut, &tested);
  MakeVictim(scratch);
  MakeDirectories(scratch, kLinked);
  PlantLinks(scratch / kLinked, tested, scratch / kVictim);
  const Walk linked = RunWalk(first, OperationExtract, scratch / kLinked, &tested);
  CheckSameHeaders(listed, tested);
  for (const Walk* walk : {&extracted, &linked}) {
    CheckSameHeaders(tested, *walk);
    CheckCompleteWalk(tested, *walk);
    CheckTestAgainstExtract(tested, *walk);
  }
  CheckCompleteWalk(tested, listed);
  CheckVictimUnchanged(scratch);
  CheckNothingOutside(scratch, volumeNames);
}

}  // namespace vesk::fuzz
