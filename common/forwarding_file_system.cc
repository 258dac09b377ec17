// forwarding_file_system.cc
#include "forwarding_file_system.h"

#include <utility>

namespace vesk {

// Passes the calls of a file system on to another one that it owns, giving a subclass two places
// to step in. Most methods go through Forward: Intercept is asked first, the real call is made
// only if it answers 0, and a nonzero result from either is told to Failed and then returned. The
// calls that answer yes, no or a count ask Intercept themselves and do not reach Failed, and the
// two questions about names ask nothing. The one piece of state is the pointer to the real file
// system, taken over here and used unchecked, so it must not be null.
ForwardingFileSystem::ForwardingFileSystem(std::unique_ptr<FileSystem> real) : real_(std::move(real)) {}

// The lambda may capture by reference because Forward runs it before returning and keeps no copy.
// There is no base directory, so Failed gets kNoFile with the path.
int ForwardingFileSystem::OpenForRead(const std::string& path, FileHandle* file) {
  return Forward(Call::OpenForRead, kNoFile, path, [&] { return real_->OpenForRead(path, file); });
}
// With no path to give, the shorter Forward is chosen and Failed gets an empty string. When
// Intercept refuses, the real call is not made and nothing is stored in size, so a caller must
// test the result before the value; the same holds for the other calls with output pointers.
int ForwardingFileSystem::Size(FileHandle file, uint64_t* size) {
  return Forward(Call::Size, file, [&] { return real_->Size(file, size); });
}
// The count travels through got and the error through the result, so a read that returns 0 with
// fewer bytes than asked is not told to Failed.
int ForwardingFileSystem::Read(FileHandle file, void* buffer, size_t size, size_t* got) {
  return Forward(Call::Read, file, [&] { return real_->Read(file, buffer, size, got); });
}
int ForwardingFileSystem::Seek(FileHandle file, uint64_t offset) {
  return Forward(Call::Seek, file, [&] { return real_->Seek(file, offset); });
}
// If Intercept refuses this call, the real Close is not run and the real file system still holds
// the handle. An override that fails Close has to reckon with that.
int ForwardingFileSystem::Close(FileHandle file) {
  return Forward(Call::Close, file, [&] { return real_->Close(file); });
}
int ForwardingFileSystem::OpenDirectory(FileHandle base, const std::string& path, FileHandle* directory) {
  return Forward(Call::OpenDirectory, base, path, [&] { return real_->OpenDirectory(base, path, directory); });
}
int ForwardingFileSystem::OpenBelow(FileHandle base, const std::string& path, FileHandle* directory) {
  return Forward(Call::OpenBelow, base, path, [&] { return real_->OpenBelow(base, path, directory); });
}
// Any nonzero result counts as a failure here, even one the caller expects and carries on from, so
// an override of Failed that keeps the last error may hold one that stopped nothing.
int ForwardingFileSystem::MakeDirectory(FileHandle base, const std::string& path) {
  return Forward(Call::MakeDirectory, base, path, [&] { return real_->MakeDirectory(base, path); });
}
int ForwardingFileSystem::NameLimit(FileHandle directory, size_t* limit) {
  return Forward(Call::NameLimit, directory, [&] { return real_->NameLimit(directory, limit); });
}
int ForwardingFileSystem::ExtractedMode(FileHandle directory, uint32_t stored, uint32_t* mode) {
  return Forward(Call::ExtractedMode, directory, [&] { return real_->ExtractedMode(directory, stored, mode); });
}
// The new file has no name to report, so Failed sees only the directory it was to be made in.
int ForwardingFileSystem::CreateTemporary(FileHandle directory, uint32_t mode, OutputFile* file) {
  return Forward(Call::CreateTemporary, directory, [&] { return real_->CreateTemporary(directory, mode, file); });
}
int ForwardingFileSystem::Write(FileHandle file, const void* data, size_t size) {
  return Forward(Call::Write, file, [&] { return real_->Write(file, data, size); });
}
int ForwardingFileSystem::SetPermissions(FileHandle file, uint32_t mode) {
  return Forward(Call::SetPermissions, file, [&] { return real_->SetPermissions(file, mode); });
}
// The && skips the real question when Intercept gives an error, and the answer is then false. That
// error value is dropped and Failed is not called, since a bool has no room for it.
bool ForwardingFileSystem::MaySetOwners() { return Intercept(Call::MaySetOwners) == 0 && real_->MaySetOwners(); }
int ForwardingFileSystem::SetOwner(FileHandle file, const std::string& user, uint32_t userId, const std::string& group,
                                   uint32_t groupId) {
  return Forward(Call::SetOwner, file, [&] { return real_->SetOwner(file, user, userId, group, groupId); });
}
// Unlike SetOwner, this names its target by directory and name, so both reach Failed; the user and
// group do not.
int ForwardingFileSystem::SetOwnerAt(FileHandle directory, const std::string& name, const std::string& user,
                                     uint32_t userId, const std::string& group, uint32_t groupId) {
  return Forward(Call::SetOwnerAt, directory, name, [&] { return real_->SetOwnerAt(directory, name, user, userId, group, groupId); });
}
// The attribute's name is not a path and is not given to Failed, which sees the open file and the
// error alone.
int ForwardingFileSystem::SetAttribute(FileHandle file, const std::string& name, const std::string& value) {
  return Forward(Call::SetAttribute, file, [&] { return real_->SetAttribute(file, name, value); });
}
int ForwardingFileSystem::SetModificationTime(FileHandle file, int64_t seconds, uint32_t nanoseconds) {
  return Forward(Call::SetModificationTime, file,
                 [&] { return real_->SetModificationTime(file, seconds, nanoseconds); });
}
// The caller's OutputFile goes on by pointer, so what the real call changes in it the caller sees.
// After a refusal by Intercept it is as it was before.
int ForwardingFileSystem::Publish(FileHandle directory, OutputFile* file, const std::string& name) {
  return Forward(Call::Publish, directory, name, [&] { return real_->Publish(directory, file, name); });
}
int ForwardingFileSystem::Remove(FileHandle directory, const std::string& name) {
  return Forward(Call::Remove, directory, name, [&] { return real_->Remove(directory, name); });
}
int ForwardingFileSystem::CreateTemporarySpecial(FileHandle directory, uint8_t kind, uint32_t mode, uint32_t major,
                                                 uint32_t minor, int64_t seconds, uint32_t nanoseconds,
                                                 OutputLink* link) {
  return Forward(Call::CreateTemporarySpecial, directory, [&] {
    return real_->CreateTemporarySpecial(directory, kind, mode, major, minor, seconds, nanoseconds, link);
  });
}
// Failed is told the directory but not the target, which is passed to the real call alone.
int ForwardingFileSystem::CreateTemporaryLink(FileHandle directory, const std::string& target, int64_t seconds,
                                              uint32_t nanoseconds, OutputLink* link) {
  return Forward(Call::CreateTemporaryLink, directory,
                 [&] { return real_->CreateTemporaryLink(directory, target, seconds, nanoseconds, link); });
}
// Two directories take part, but Failed has room for one: it gets fromDirectory and name, the
// existing file, even when the trouble lies in the directory the link is made in.
int ForwardingFileSystem::CreateTemporaryHardLink(FileHandle fromDirectory, const std::string& name,
                                                  FileHandle directory, OutputLink* link) {
  return Forward(Call::CreateTemporaryHardLink, fromDirectory, name,
                 [&] { return real_->CreateTemporaryHardLink(fromDirectory, name, directory, link); });
}
int ForwardingFileSystem::PublishLink(FileHandle directory, OutputLink* link, const std::string& name) {
  return Forward(Call::PublishLink, directory, name, [&] { return real_->PublishLink(directory, link, name); });
}
int ForwardingFileSystem::CreateOutput(FileHandle directory, const std::string& name, uint32_t mode,
                                       FileHandle* file) {
  return Forward(Call::CreateOutput, directory, name, [&] { return real_->CreateOutput(directory, name, mode, file); });
}
int ForwardingFileSystem::OpenOutput(FileHandle directory, const std::string& name, FileHandle* file) {
  return Forward(Call::OpenOutput, directory, name, [&] { return real_->OpenOutput(directory, name, file); });
}
int ForwardingFileSystem::MakePrivateDirectory(FileHandle base, const std::string& name, FileHandle* directory) {
  return Forward(Call::MakePrivateDirectory, base, name,
                 [&] { return real_->MakePrivateDirectory(base, name, directory); });
}
int ForwardingFileSystem::Sync(FileHandle file) {
  return Forward(Call::Sync, file, [&] { return real_->Sync(file); });
}
// As with hard links, only the source side is reported. For a rename from a/x to b/y, Failed gets
// the handle of a and "x", whichever side caused the error.
int ForwardingFileSystem::Rename(FileHandle fromDirectory, const std::string& from, FileHandle toDirectory,
                                 const std::string& to) {
  return Forward(Call::Rename, fromDirectory, from,
                 [&] { return real_->Rename(fromDirectory, from, toDirectory, to); });
}
int ForwardingFileSystem::RemoveEmptyDirectory(FileHandle directory, const std::string& name) {
  return Forward(Call::RemoveEmptyDirectory, directory, name,
                 [&] { return real_->RemoveEmptyDirectory(directory, name); });
}
int ForwardingFileSystem::WriteAt(FileHandle file, uint64_t offset, const void* data, size_t size) {
  return Forward(Call::WriteAt, file, [&] { return real_->WriteAt(file, offset, data, size); });
}
// There is no count to hand back as Read has, so the result is all a caller learns about how much
// of the buffer was filled.
int ForwardingFileSystem::ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t size) {
  return Forward(Call::ReadAt, file, [&] { return real_->ReadAt(file, offset, buffer, size); });
}
int ForwardingFileSystem::Truncate(FileHandle file, uint64_t size) {
  return Forward(Call::Truncate, file, [&] { return real_->Truncate(file, size); });
}
// Zero stands for a refusal, and Failed is not called. A caller cannot tell it from a real limit
// of zero.
size_t ForwardingFileSystem::FilesAheadLimit(FileHandle directory) {
  return Intercept(Call::FilesAheadLimit) == 0 ? real_->FilesAheadLimit(directory) : 0;
}
// Both outputs, file and mode, come from the real call alone, so neither is set when Intercept
// refuses.
int ForwardingFileSystem::CreateNamelessAhead(FileHandle directory, uint32_t stored, OutputFile* file,
                                              uint32_t* mode) {
  return Forward(Call::CreateNamelessAhead, directory,
                 [&] { return real_->CreateNamelessAhead(directory, stored, file, mode); });
}
// False covers both a refusal and a real no, and the real call is not made after a refusal.
bool ForwardingFileSystem::NewFilesAlike(FileHandle madeIn, FileHandle publishedIn) {
  return Intercept(Call::NewFilesAlike) == 0 && real_->NewFilesAlike(madeIn, publishedIn);
}
// Call has no value for this question or the next, so an override of Intercept cannot see or fail
// them. To change them a subclass overrides the methods themselves.
bool ForwardingFileSystem::AcceptsName(const std::string& name) const { return real_->AcceptsName(name); }

std::string ForwardingFileSystem::WithSlashes(const std::string& path) const { return real_->WithSlashes(path); }
// The links choice reaches the real call but not Failed, so an override cannot tell from its
// arguments which one was in force.
int ForwardingFileSystem::OpenInputDirectory(FileHandle base, const std::string& path, Links links,
                                             FileHandle* directory) {
  return Forward(Call::OpenInputDirectory, base, path,
                 [&] { return real_->OpenInputDirectory(base, path, links, directory); });
}
int ForwardingFileSystem::ListDirectory(FileHandle directory, std::vector<std::string>* names) {
  return Forward(Call::ListDirectory, directory, [&] { return real_->ListDirectory(directory, names); });
}
int ForwardingFileSystem::StatusAt(FileHandle directory, const std::string& path, Links links,
                                   FileStatus* status) {
  return Forward(Call::StatusAt, directory, path, [&] { return real_->StatusAt(directory, path, links, status); });
}
int ForwardingFileSystem::StatusOf(FileHandle file, FileStatus* status) {
  return Forward(Call::StatusOf, file, [&] { return real_->StatusOf(file, status); });
}
int ForwardingFileSystem::OpenInput(FileHandle directory, const std::string& name, Links links, FileHandle* file) {
  return Forward(Call::OpenInput, directory, name, [&] { return real_->OpenInput(directory, name, links, file); });
}
int ForwardingFileSystem::ReadAttributes(FileHandle file, std::vector<ExtendedAttribute>* attributes) {
  return Forward(Call::ReadAttributes, file, [&] { return real_->ReadAttributes(file, attributes); });
}

// The ids are looked up without any file, so Failed gets kNoFile and an empty path.
int ForwardingFileSystem::OwnerNames(uint32_t userId, uint32_t groupId, std::string* user, std::string* group) {
  return Forward(Call::OwnerNames, kNoFile, [&] { return real_->OwnerNames(userId, groupId, user, group); });
}

// Any nonzero result goes to Failed, so a code the real file system might use to say that no data
// follows would be reported like any other error.
int ForwardingFileSystem::NextData(FileHandle file, uint64_t offset, uint64_t* start, uint64_t* end) {
  return Forward(Call::NextData, file, [&] { return real_->NextData(file, offset, start, end); });
}

int ForwardingFileSystem::ReadLink(FileHandle directory, const std::string& name, std::string* target) {
  return Forward(Call::ReadLink, directory, name, [&] { return real_->ReadLink(directory, name, target); });
}

}  // namespace vesk
