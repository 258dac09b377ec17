// archive.cc - open, header reading and the entry operations.
#include "archive.h"

#include <algorithm>
#include <cstring>

#include "metadata.h"

namespace vesk {
namespace {

// Copies a comment NUL-terminated, cut to the buffer; the CommentState to report.
int32_t StoreComment(char* buffer, int32_t capacity, const uint8_t* text, size_t length) {
  if (buffer == nullptr || capacity < 1) return CommentAbsent;
  const size_t stored = std::min(length, size_t(capacity) - 1);
  std::memcpy(buffer, text, stored);
  buffer[stored] = '\0';
  return stored > 0 ? CommentPresent : CommentAbsent;
}

class CallbackSink final : public DataSink {
 public:
  explicit CallbackSink(const DataCallback& callback) : callback_(callback) {}
  int32_t Consume(const uint8_t* block, size_t size) override {
    if (!callback_) return ResultSuccess;
    const int32_t answer = callback_(const_cast<uint8_t*>(block), int32_t(size));
    return answer == AnswerStop ? ResultAborted : ResultSuccess;
  }

 private:
  const DataCallback& callback_;
};

// A link's target; its header bounds the size.
class TargetSink final : public DataSink {
 public:
  explicit TargetSink(std::string* target) : target_(target) {}
  int32_t Consume(const uint8_t* block, size_t size) override {
    target_->append(reinterpret_cast<const char*>(block), size);
    return ResultSuccess;
  }

 private:
  std::string* target_;
};

// The separators of the caller's own paths.
#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

// An exact output path is split into its directory, the caller's, and the
// one name made in it.
Target TargetOf(const char* destinationPath, const char* destinationName, const std::string& entryName) {
  if (destinationName == nullptr) return {destinationPath == nullptr ? "" : destinationPath, entryName};
  const std::string name = destinationName;
  const size_t separator = name.find_last_of(kSeparators);
  if (separator == std::string::npos) return {"", name};
  return {name.substr(0, separator == 0 ? 1 : separator), name.substr(separator + 1)};
}

}  // namespace

Archive::Archive(FileSystem& fileSystem, std::string firstVolumeName)
    : fileSystem_(fileSystem), ahead_(fileSystem, firstVolumeName), shared_(fileSystem, firstVolumeName, ahead_.FrameBudget()),
      extractor_(fileSystem) {}

std::unique_ptr<Archive> OpenArchive(ArchiveOpenRecord& record, FileSystem& fileSystem) {
  if (record.ArchiveName == nullptr ||
      (record.OpenMode != OpenForList && record.OpenMode != OpenForExtract)) {
    record.OpenResult = ResultBadCall;
    return nullptr;
  }
  auto archive = std::make_unique<Archive>(fileSystem, record.ArchiveName);
  int32_t result = archive->Source().stream.OpenFirstVolume();
  if (result == ResultSuccess) result = archive->ReadArchiveHeader(record);
  record.OpenResult = result;
  if (result != ResultSuccess) return nullptr;
  // Listing skips the data: nothing to decode ahead.
  archive->decodesAhead_ = record.OpenMode == OpenForExtract;
  archive->blocksAllowed_ = archive->Source().records.BlocksAllowed();
  // What a reference holds comes out of the frames' room.
  archive->archiveFlags_ = archive->Source().records.ArchiveFlags();
  archive->sharesData_ = (archive->archiveFlags_ & kArchiveFlagShared) != 0;
  if (archive->sharesData_) archive->ahead_.FrameBudget().Lower(kSharedDataMemory);
  // Hard links take both.
  archive->linksHard_ = archive->sharesData_ && (archive->archiveFlags_ & kArchiveFlagMetadata) != 0;
  return archive;
}

int32_t Archive::ReadArchiveHeader(ArchiveOpenRecord& record) {
  const uint8_t* comment = nullptr;
  size_t commentLength = 0;
  if (const int32_t result = Source().records.ReadArchiveHeader(&comment, &commentLength);
      result != ResultSuccess)
    return result;
  record.CommentState = StoreComment(record.CommentBuffer, record.CommentBufferSize, comment,
                                     commentLength);
  return ResultSuccess;
}

int32_t Archive::ReadHeader(EntryHeaderRecord& record) {
  if (headerFailure_ != ResultSuccess) return headerFailure_;
  headerPending_ = false;
  infoRead_ = false;
  linkTargetRead_ = false;
  if (sharesData_) shared_.Leave();
  const int32_t result = NextEntry();
  headerFailure_ = result;
  if (result != ResultSuccess) return result;
  if (sharesData_) shared_.Pass(entry_);
  headerPending_ = true;
  FillRecord(record);
  return ResultSuccess;
}

// A broken area or link target ends the walk as a broken header does: the
// stream is no longer where the next header starts.
int32_t Archive::ReadEntryInfo(EntryInfoRecord& record) {
  EntryHeaderRecord header{};
  if (const int32_t result = ReadHeader(header); result != ResultSuccess) return result;
  const auto* area = reinterpret_cast<const uint8_t*>(entry_.metadata.data());
  int32_t result = CheckMetadata(area, entry_.metadata.size(), entry_.fixed.kind) == MetadataCheck::Unsound
                       ? ResultBadData
                       : ResultSuccess;
  linkTarget_.clear();
  if (result == ResultSuccess && entry_.fixed.kind == KindLink) result = ReadLinkTarget(&linkTarget_);
  if (result != ResultSuccess) {
    headerPending_ = false;
    headerFailure_ = result;
    return result;
  }
  linkTargetRead_ = entry_.fixed.kind == KindLink;
  infoMetadata_ = EntryMetadata();
  DecodeMetadata(area, entry_.metadata.size(), &infoMetadata_);
  infoRead_ = true;
  FillInfo(record);
  return ResultSuccess;
}

const ExtendedAttribute* Archive::Attribute(int32_t index) const {
  if (!infoRead_ || index < 0 || size_t(index) >= infoMetadata_.attributes.size()) return nullptr;
  return &infoMetadata_.attributes[size_t(index)];
}

// From the records read ahead while there are any, else from the stream,
// handing it to the worker again where it may run.  Decoding ahead pays
// only while the caller's thread has files to write: after an extraction.
int32_t Archive::NextEntry() {
  int32_t result = ResultSuccess;
  if (entry_.chunksAhead && !entry_.chunksDone) ahead_.DropChunks();
  // Take lets go of the entry's frames and its file made ahead first; the
  // rest is overwritten whole by the next record, taken or read.
  if (ahead_.Take(&entry_, &result)) return result;
  if (const int32_t skipped = SkipData(); skipped != ResultSuccess) return skipped;
  if (const int32_t passed = Source().records.PassBlockData(); passed != ResultSuccess) return passed;
  if (decodesAhead_ && aheadPays_ && ahead_.Start() && ahead_.Take(&entry_, &result)) return result;
  return Source().records.Next(&entry_);
}

void Archive::FillRecord(EntryHeaderRecord& record) const {
  std::memset(record.Reserved1, 0, sizeof record.Reserved1);
  std::memset(record.Reserved2, 0, sizeof record.Reserved2);
  std::memset(record.Reserved3, 0, sizeof record.Reserved3);
  record.Reserved4 = 0;
  std::memcpy(record.FileName, entry_.name.data(), entry_.name.size());
  record.FileName[entry_.name.size()] = '\0';
  record.EntrySize = uint32_t(entry_.fixed.size);
  record.EntrySizeHigh = uint32_t(entry_.fixed.size >> 32);
  const auto* comment = reinterpret_cast<const uint8_t*>(entry_.comment.data());
  record.CommentState = record.CommentBuffer == nullptr
                            ? CommentAbsent
                            : StoreComment(record.CommentBuffer, record.CommentBufferSize, comment,
                                           entry_.comment.size());
}

// Names are bounded below the record's fields by the format.
void Archive::FillInfo(EntryInfoRecord& record) const {
  const auto copy = [](char* field, const std::string& text) {
    std::memcpy(field, text.c_str(), text.size() + 1);
  };
  std::memset(&record, 0, sizeof record);
  copy(record.FileName, entry_.name);
  record.Kind = entry_.fixed.kind;
  record.Mode = entry_.fixed.permissions;
  record.Size = entry_.fixed.size;
  record.MTimeSeconds = entry_.fixed.mtimeSeconds;
  record.MTimeNanoseconds = entry_.fixed.mtimeNanoseconds;
  const EntryMetadata& metadata = infoMetadata_;
  if (metadata.hasOwner) {
    record.Present |= PresentOwnerIds;
    record.UserId = metadata.userId;
    record.GroupId = metadata.groupId;
  }
  if (!metadata.userName.empty()) record.Present |= PresentUserName;
  if (!metadata.groupName.empty()) record.Present |= PresentGroupName;
  copy(record.UserName, metadata.userName);
  copy(record.GroupName, metadata.groupName);
  if (metadata.hasDevice) {
    record.Present |= PresentDevice;
    record.DeviceMajor = metadata.deviceMajor;
    record.DeviceMinor = metadata.deviceMinor;
  }
  if (metadata.sparse) record.Present |= PresentSparse;
  record.AttributeCount = uint32_t(metadata.attributes.size());
  if (linkTargetRead_) copy(record.LinkTarget, linkTarget_);
  if (!metadata.hardLinkTarget.empty()) {
    record.Present |= PresentHardLink;
    copy(record.LinkTarget, metadata.hardLinkTarget);
  }
}

int32_t Archive::ProcessFile(int32_t operation, const char* destinationPath,
                             const char* destinationName) {
  const bool known = operation == OperationSkip || operation == OperationTest ||
                     operation == OperationExtract;
  if (!headerPending_ || !known) return ResultBadCall;
  headerPending_ = false;
  if (operation != OperationExtract) MakeFilesAheadIn(nullptr);
  aheadPays_ = operation == OperationExtract || (operation == OperationTest && blocksAllowed_);
  if (operation == OperationSkip) return SkipEntry();
  if (operation == OperationTest) return TestEntry();
  return ExtractEntry(destinationPath, destinationName);
}

// Later members' files are made ahead where the file being extracted goes:
// the caller most likely sends them there too.  Only while files are
// extracted, so that entries skipped or tested cost no file.
void Archive::MakeFilesAheadIn(std::shared_ptr<const AheadDirectory> directory) {
  if (directory == aheadDirectory_) return;
  aheadDirectory_ = directory;
  ahead_.PrepareIn(std::move(directory));
}

// With no data left to pass (a directory, data read ahead) the stream is
// not touched: it may be the worker's.  An entry with data not decoded
// ahead, or left over, was the worker's last: once it has stopped, the
// stream stands where that entry left it.
int32_t Archive::SkipEntry() {
  if (entry_.dataRemaining == 0) return ResultSuccess;
  return SkipData();
}

int32_t Archive::SkipData() {
  const int32_t result = Source().stream.Skip(entry_.dataRemaining);
  if (result == ResultSuccess) entry_.dataRemaining = 0;
  return result;
}

// Listing passes over the area; its use checks it, and takes a sparse
// file's layout from it.  An item this reader does not know may change
// what the data means.
int32_t Archive::CheckEntryMetadata() {
  const auto* area = reinterpret_cast<const uint8_t*>(entry_.metadata.data());
  const MetadataCheck check = CheckMetadata(area, entry_.metadata.size(), entry_.fixed.kind);
  if (check == MetadataCheck::Unsound || !ItemsFit(area, entry_.metadata.size(), entry_.fixed))
    return ResultBadData;
  if (check == MetadataCheck::UnknownRequired) return ResultUnknownFormat;
  sparse_ = DecodeSparseMap(area, entry_.metadata.size(), &sparseLayout_.extents);
  sparseLayout_.size = entry_.fixed.size;
  return ResultSuccess;
}

int32_t Archive::TestEntry() {
  if (const int32_t checked = CheckEntryMetadata(); checked != ResultSuccess) return checked;
  if (entry_.fixed.kind == KindDirectory || IsSpecialKind(entry_.fixed.kind)) return ResultSuccess;
  CallbackSink sink(processData_);
  if (entry_.fixed.kind != KindLink) return sparse_ ? TestSparse(sink) : Deliver(sink);
  std::string target;
  if (const int32_t result = ReadLinkTarget(&target); result != ResultSuccess) return result;
  return sink.Consume(reinterpret_cast<const uint8_t*>(target.data()), target.size());
}

// Testing alone decodes and checks the stored bytes; printing lays them
// out, the holes as zeros.
int32_t Archive::TestSparse(DataSink& sink) {
  if (!processData_) return DeliverExtents(sink);
  HoleFillingSink filling(sparseLayout_, sink);
  const int32_t result = DeliverExtents(filling);
  return result == ResultSuccess ? filling.Finish() : result;
}

// Whole and verified before anyone sees it: its checksum, and no NUL.
int32_t Archive::ReadLinkTarget(std::string* target) {
  if (linkTargetRead_) {
    *target = linkTarget_;
    return ResultSuccess;
  }
  TargetSink sink(target);
  if (const int32_t result = Deliver(sink); result != ResultSuccess) return result;
  return IsValidLinkTarget(target->data(), target->size()) ? ResultSuccess : ResultBadData;
}

int32_t Archive::ExtractEntry(const char* destinationPath, const char* destinationName) {
  if (!MayWriteName(entry_.name)) return ResultCreateError;
  if (const int32_t checked = CheckEntryMetadata(); checked != ResultSuccess) return checked;
  const Target target = TargetOf(destinationPath, destinationName, entry_.name);
  if (IsSpecialKind(entry_.fixed.kind)) return extractor_.ExtractSpecial(target, entry_.fixed, entry_.metadata);
  if (entry_.fixed.kind == KindDirectory) return extractor_.ExtractDirectory(target, entry_.fixed, entry_.metadata);
  if (entry_.fixed.kind == KindLink)
    return extractor_.ExtractLink(target, entry_.fixed, entry_.metadata, [this](std::string* linkTarget) { return ReadLinkTarget(linkTarget); });
  // Refused before any output exists.
  if (!Supports(entry_)) return ResultUnknownFormat;
  if (int32_t linked = ResultSuccess; destinationName == nullptr && LinkedToFirst(target, &linked)) return linked;
  // Before the data is asked for: that may start the worker.
  MakeFilesAheadIn(extractor_.AheadDirectoryFor(target));
  // A first name is kept by the record whose data it has.
  const bool first = linksHard_ && HasItem(reinterpret_cast<const uint8_t*>(entry_.metadata.data()),
                                           entry_.metadata.size(), ItemNamedLater);
  FileIdentity made;
  const int32_t result = extractor_.ExtractFile(target, entry_.fixed, entry_.metadata, entry_.prepared.get(),
                                                sparse_ ? &sparseLayout_ : nullptr,
                                                [this](DataSink& sink) { return sparse_ ? DeliverExtents(sink) : Deliver(sink); },
                                                first ? &made : nullptr);
  if (result == ResultSuccess && first && made != FileIdentity{}) {
    const MadeFile file{made, entry_.fixed.size, entry_.fixed.dataChecksum};
    if (entry_.fixed.shared)
      madeFiles_.Add(entry_.fixed.sharedOffset, entry_.fixed.sharedMember, file);
    else
      madeFiles_.Add(entry_.recordOffset, entry_.blockMember, file);
  }
  return result;
}

// A hard link's later name whose first this walk made, in this
// destination, is made a name of that file; else it is a file of its own.
// Only where its reference holds as producing the data would find: the
// same size and checksum, so that linking judges it as testing does.
bool Archive::LinkedToFirst(const Target& target, int32_t* result) {
  if (!linksHard_ || !entry_.fixed.shared) return false;
  const MadeFile* first = madeFiles_.Find(entry_.fixed.sharedOffset, entry_.fixed.sharedMember);
  if (first == nullptr || first->size != entry_.fixed.size || first->dataChecksum != entry_.fixed.dataChecksum)
    return false;
  EntryMetadata metadata;
  DecodeMetadata(reinterpret_cast<const uint8_t*>(entry_.metadata.data()), entry_.metadata.size(), &metadata);
  return !metadata.hardLinkTarget.empty() && MayWriteName(metadata.hardLinkTarget) &&
         extractor_.LinkHardLink(target, metadata.hardLinkTarget, first->identity, entry_.fixed.size, result);
}

// By the archive's rules and the destination's: a backslash, a byte of a
// name in this archive, may be a separator where the files go.
bool Archive::MayWriteName(const std::string& name) const {
  return IsSafeEntryName(name.data(), name.size(), archiveFlags_) && fileSystem_.AcceptsName(name);
}

bool Archive::Supports(const ParsedEntry& entry) const {
  if (entry.block || entry.fixed.shared) return true;
  return EntryDecoder::Supports(entry.fixed.method) || (entry.fixed.method == MethodChunks && blocksAllowed_);
}

int32_t Archive::Deliver(DataSink& sink) {
  if (entry_.fixed.shared) return shared_.Produce(entry_.fixed, decoder_, OwnDecoder(), sink);
  if (entry_.decoded) return Replay(sink);
  if (entry_.block) return DeliverMember(sink);
  if (entry_.fixed.method == MethodChunks && blocksAllowed_) return DeliverChunks(sink);
  return decoder_.Decode(Source().stream, entry_.fixed, &entry_.dataRemaining, sink);
}

// A sparse entry's frames hold its extents' bytes, never read ahead: the
// worker stops at such an entry.
int32_t Archive::DeliverExtents(DataSink& sink) {
  EntryFixed stored = entry_.fixed;
  stored.size = SparseDataSize(sparseLayout_.extents);
  return decoder_.Decode(Source().stream, stored, &entry_.dataRemaining, sink);
}

FrameDecoder& Archive::OwnDecoder() {
  if (!frameDecoder_) frameDecoder_ = std::make_unique<FrameDecoder>();
  return *frameDecoder_;
}

// A block read ahead has its frame; else it is read and decoded here, for
// the first member whose data is asked for.  Once its frame is read the
// worker may go on with the records after it while this thread decodes.
int32_t Archive::DeliverMember(DataSink& sink) {
  BlockData& block = *entry_.block;
  if (!block.frame) {
    const size_t storedSize = block.fixed.dataStoredSize;
    // In the same budget as the frames read ahead: the worker, stopped
    // now, goes on with later blocks while this one is still held.
    std::shared_ptr<FrameJob> frame = FrameJob::Make(storedSize, block.fixed.dataSize, ahead_.FrameBudget());
    if (!frame) return ResultNoMemory;
    const int32_t read = Source().stream.Read(frame->Stored(), storedSize);
    block.storedRemaining = 0;
    // Before the worker starts: it reads the frame of a block without one.
    block.frame = frame;
    if (read != ResultSuccess || storedSize == 0) {
      frame->Settle(read);
    } else {
      if (decodesAhead_ && aheadPays_) ahead_.Start();
      frame->Run(OwnDecoder());
    }
  }
  return DeliverBlockMember(*block.frame, entry_.fixed, entry_.blockMember, entry_.blockOffset, sink);
}

int32_t Archive::DeliverChunks(DataSink& sink) {
  BlockAssembler assembler(entry_.fixed, sink);
  const uint64_t count = ChunkCount(entry_.fixed);
  for (uint64_t index = 0; index < count; ++index) {
    std::shared_ptr<FrameJob> chunk;
    if (const int32_t result = NextChunk(index, &chunk); result != ResultSuccess) return result;
    if (const int32_t result =
            AddFrameBytes(assembler, *chunk, 0, ChunkDecodedSize(entry_.fixed, index));
        result != ResultSuccess)
      return result;
  }
  return assembler.Finish();
}

// From the chunks read ahead, or from the stream.  The entry's chunks go
// to the workers as soon as its data is asked for, so that one large file
// decodes on every core too.
int32_t Archive::NextChunk(uint64_t index, std::shared_ptr<FrameJob>* chunk) {
  if (index == 0 && !entry_.chunksAhead && decodesAhead_ &&
      ahead_.StartWithChunks(entry_.fixed, entry_.dataRemaining)) {
    entry_.chunksAhead = true;
    entry_.dataRemaining = 0;
  }
  if (entry_.chunksAhead) {
    int32_t result = ResultSuccess;
    bool last = false;
    if (entry_.chunksDone || !ahead_.TakeChunk(chunk, &result, &last)) {
      // The worker stopped short of the entry's end: only for want of memory.
      headerFailure_ = ResultNoMemory;
      return ResultNoMemory;
    }
    entry_.chunksDone = last;
    return result;
  }
  const int32_t result =
      ReadChunk(Source().stream, entry_.fixed, index, &entry_.dataRemaining, &ahead_.FrameBudget(), chunk);
  if (result == ResultSuccess) (*chunk)->Run(OwnDecoder());
  return result;
}

// The blocks the decoder gave, as it would have given them (whole ones of
// kDataBlockSize, the last shorter), then its result.
int32_t Archive::Replay(DataSink& sink) const {
  FrameJob& job = *entry_.dataJob;
  const FrameOutcome& outcome = job.Wait();
  for (size_t offset = 0; offset < outcome.valid; offset += kDataBlockSize) {
    const size_t block = std::min(kDataBlockSize, outcome.valid - offset);
    if (const int32_t result = sink.Consume(job.EntryBytes() + offset, block); result != ResultSuccess)
      return result;
  }
  return outcome.result;
}

}  // namespace vesk
