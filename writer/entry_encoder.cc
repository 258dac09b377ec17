// entry_encoder.cc - reading entry data, compressing it, and framing it
// with its header.
#include "entry_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize_usingCParams
#include <zstd.h>

#include "escaped.h"
#include "input_file.h"
#include "metadata.h"
#include "sparse_extents.h"

namespace vesk {
namespace {

constexpr size_t kBlockSize = size_t(1) << 20;
// Fixed, so that a streamed frame is the same for any number of workers.
constexpr int kStreamJobSize = 4 << 20;

void SetFailure(WriteStatus status, const std::string& message, WriteResult* failure) {
  failure->status = status;
  failure->message = message;
}

bool ReadFailure(const ArchiveEntry& entry, int error, WriteResult* failure) {
  SetFailure(WriteBadInput, "cannot read " + Quoted(entry.path) + ": " + std::strerror(error), failure);
  return false;
}

// Of a read: what it found of the file, given what it expected.
Reading ReadingOf(const FileStatus& opened, const FileStatus& closing, uint64_t scannedSize, bool sizeHeld) {
  if (!sizeHeld || opened.size != scannedSize || closing.size != scannedSize) return Reading::Resized;
  return SameVersion(opened, closing) ? Reading::Steady : Reading::Changed;
}

bool OutputFailure(const VolumeOutput& output, WriteResult* failure) {
  SetFailure(WriteBadOutput, output.error(), failure);
  return false;
}

bool CancelledFailure(WriteResult* failure) {
  SetFailure(WriteCancelled, "interrupted", failure);
  return false;
}

}  // namespace

// zstd frees a context's workspace and takes another whenever the sizes it
// compresses call for other tables; above the mmap threshold each new one
// is fresh pages, faulted in again (a tree of small files in one frame
// each took six times the page faults).  The largest is kept for the next.
// One context's, which one thread uses at a time.
class EntryEncoder::WorkspaceKeeper {
 public:
  ~WorkspaceKeeper() { std::free(kept_); }
  ZSTD_customMem Memory() { return ZSTD_customMem{&Allocate, &Free, this}; }

 private:
  static constexpr size_t kKeptMinimum = size_t(64) << 10;

  static void* Allocate(void* opaque, size_t size) { return static_cast<WorkspaceKeeper*>(opaque)->Lend(size); }
  static void Free(void* opaque, void* address) { static_cast<WorkspaceKeeper*>(opaque)->TakeBack(address); }

  void* Lend(size_t size) {
    if (size < kKeptMinimum || lent_) return std::malloc(size);
    if (keptSize_ < size) {
      std::free(kept_);
      kept_ = std::malloc(size);
      keptSize_ = kept_ != nullptr ? size : 0;
    }
    lent_ = kept_ != nullptr;
    return kept_;
  }

  void TakeBack(void* address) {
    if (address != nullptr && address == kept_) {
      lent_ = false;
      return;
    }
    std::free(address);
  }

  void* kept_ = nullptr;
  size_t keptSize_ = 0;
  bool lent_ = false;
};

namespace {

ZSTD_CCtx* NewContext(int level, unsigned workers, EntryEncoder::WorkspaceKeeper* keeper = nullptr) {
  ZSTD_CCtx* context = keeper != nullptr ? ZSTD_createCCtx_advanced(keeper->Memory()) : ZSTD_createCCtx();
  if (context == nullptr) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  if (workers > 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, int(workers));  // zstd clamps it
    ZSTD_CCtx_setParameter(context, ZSTD_c_jobSize, kStreamJobSize);
  }
  return context;
}

// Whether a frame can start: zstd's threads, where it has any, start here.
bool FrameBegins(ZSTD_CCtx* context) {
  uint8_t none = 0;
  ZSTD_inBuffer in{&none, 0, 0};
  ZSTD_outBuffer out{&none, 0, 0};
  return !ZSTD_isError(ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue));
}

EntryFixed HeaderFieldsOf(const ArchiveEntry& entry) {
  EntryFixed fixed{};
  fixed.kind = entry.kind;
  fixed.method = MethodStored;
  // A link has no permissions of its own to keep.
  fixed.permissions = entry.kind == KindLink ? kPermissionMask : StoredPermissions(entry);
  fixed.size = EntryDataSize(entry);
  fixed.storedSize = fixed.size;
  fixed.dataChecksum = EmptyDataChecksum();
  fixed.mtimeSeconds = entry.mtimeSeconds;
  fixed.mtimeNanoseconds = entry.mtimeNanoseconds;
  return fixed;
}

}  // namespace

uint64_t EntryDataSize(const ArchiveEntry& entry) {
  if (entry.kind == KindDirectory || IsSpecialKind(entry.kind)) return 0;
  return entry.path.empty() ? entry.data.size() : entry.size;
}

bool NeedsMetadataFlag(const ArchiveEntry& entry) {
  const bool specialBits = entry.kind != KindLink && (StoredPermissions(entry) & kSpecialPermissionMask) != 0;
  // Without the flag a backslash is refused by readers.
  const bool backslash = entry.name.find('\\') != std::string::npos;
  return !entry.metadata.empty() || IsSpecialKind(entry.kind) || specialBits || backslash;
}

uint16_t StoredPermissions(const ArchiveEntry& entry) {
  return uint16_t(entry.permissions & (kPermissionMask | kSpecialPermissionMask));
}

bool IsStreamedEntry(const ArchiveEntry& entry) { return EntryDataSize(entry) > kStreamedEntryMinimum; }

void EncodedBytes::Reset(size_t capacity) {
  data_.reset(new char[capacity]);
  size_ = 0;
  capacity_ = capacity;
}

void EncodedBytes::Append(const void* bytes, size_t size) {
  std::memcpy(end(), bytes, size);
  size_ += size;
}

void EncodedBytes::Overwrite(size_t offset, const std::string& bytes) {
  std::memcpy(data_.get() + offset, bytes.data(), bytes.size());
}

uint64_t ChunkCount(uint64_t size) { return (size + kChunkSize - 1) / kChunkSize; }

uint64_t ChunkLength(uint64_t size, uint64_t index) {
  return std::min<uint64_t>(kChunkSize, size - index * kChunkSize);
}

uint64_t ContextMemory(int level, uint64_t size) {
  return ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, std::max<uint64_t>(size, 1), 0));
}

void PartsRead::Add(const ReadCheck& part) {
  reading_ = std::max(reading_, part.reading);
  if (first_) {
    opened_ = part.opened;
    first_ = false;
  } else if (!SameVersion(opened_, part.opened)) {
    reading_ = std::max(reading_, Reading::Changed);
  }
}

// A chunked entry's chunks read and compressed again on the writing thread,
// one after another, as the pool's workers made them.
class EntryEncoder::OwnChunks : public ChunkSource {
 public:
  OwnChunks(EntryEncoder& encoder, const ArchiveEntry& entry) : encoder_(encoder), entry_(entry) {}

  bool TakeChunk(uint64_t index, EncodedBytes* framed, WriteResult* failure) override {
    if (!encoder_.ReadChunk(entry_, index, failure)) return false;
    parts_.Add(encoder_.chunkCheck());
    checksum_.Update(encoder_.chunkData().data(), encoder_.chunkData().size());
    encoder_.EncodeChunk(framed);
    return true;
  }

  uint64_t DataChecksum(Reading* reading) override {
    *reading = parts_.reading();
    return checksum_.Digest();
  }

 private:
  EntryEncoder& encoder_;
  const ArchiveEntry& entry_;
  PartsRead parts_;
  ChecksumStream checksum_;
};

EntryEncoder::EntryEncoder(InputFiles& files, int level, int chunkLevel, unsigned streamWorkers, bool leaveOut)
    : files_(files),
      opener_(files),
      level_(level),
      chunkLevel_(chunkLevel),
      streamWorkers_(std::max(1u, streamWorkers)),
      leaveOut_(leaveOut),
      wholeKeeper_(std::make_unique<WorkspaceKeeper>()),
      wholeContext_(NewContext(level, 0, wholeKeeper_.get())) {}

EntryEncoder::~EntryEncoder() {
  ZSTD_freeCCtx(wholeContext_);
  ZSTD_freeCCtx(streamContext_);
}

// zstd starts its threads as a frame begins, and a frame is begun here with
// no input to find out: where none can start, the frames are made on this
// thread alone, valid but not the bytes the threads would have made.
ZSTD_CCtx* EntryEncoder::StreamContext() {
  if (streamContext_ == nullptr) {
    streamContext_ = NewContext(level_, streamWorkers_);
    if (!FrameBegins(streamContext_)) {
      ZSTD_freeCCtx(streamContext_);
      streamContext_ = NewContext(level_, 0);
    }
  }
  ZSTD_CCtx_reset(streamContext_, ZSTD_reset_session_only);
  return streamContext_;
}

// Chunks and whole entries share one context, each at its level: its
// workspace, kept at the larger one's size, serves both, where a context
// for each held both sizes at once in every worker.
ZSTD_CCtx* EntryEncoder::WholeContext(int level) {
  ZSTD_CCtx_setParameter(wholeContext_, ZSTD_c_compressionLevel, level);
  return wholeContext_;
}

// Hands the entry's data to `sink` block by block; a file that grows past
// its size stops there, Resized, what is past it not handed on.
bool EntryEncoder::ReadBlocks(const ArchiveEntry& entry, const BlockSink& sink, WriteResult* failure) {
  lastRead_ = ReadCheck{};
  if (entry.path.empty()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry.data.data());
    for (size_t done = 0; done < entry.data.size(); done += kBlockSize) {
      if (!sink(bytes + done, std::min(kBlockSize, entry.data.size() - done))) return false;
    }
    return true;
  }
  FileHandle file = kNoFile;
  if (!opener_.Open(entry, &file, &lastRead_.opened, failure)) return false;
  readBlock_.resize(kBlockSize);
  uint64_t total = 0;
  bool ok = true;
  int error = 0;
  while (ok) {
    size_t got = 0;
    if ((error = files_.Read(file, readBlock_.data(), readBlock_.size(), &got)) != 0 || got == 0) break;
    if (total + got > entry.size) {
      total += got;
      break;
    }
    total += got;
    ok = sink(readBlock_.data(), got);
  }
  FileStatus closing;
  if (ok && error == 0) error = files_.StatusOf(file, &closing);
  files_.Close(file);
  if (!ok) return false;
  if (error != 0) return ReadFailure(entry, error, failure);
  lastRead_.reading = ReadingOf(lastRead_.opened, closing, entry.size, total == entry.size);
  return true;
}

// Reads `length` bytes of the entry's data from `offset` onto the end of
// `data`, straight into place; with `last`, the file must end there.
bool EntryEncoder::ReadRange(const ArchiveEntry& entry, uint64_t offset, uint64_t length, bool last,
                             std::string* data, WriteResult* failure) {
  lastRead_ = ReadCheck{};
  if (entry.path.empty()) {
    data->append(entry.data, size_t(offset), size_t(length));
    return true;
  }
  FileHandle file = kNoFile;
  if (!opener_.Open(entry, &file, &lastRead_.opened, failure)) return false;
  const size_t start = data->size();
  data->resize(start + size_t(length));
  int error = offset > 0 ? files_.Seek(file, offset) : 0;
  size_t done = 0;
  while (error == 0 && done < length) {
    size_t got = 0;
    error = files_.Read(file, &(*data)[start + done], size_t(length) - done, &got);
    if (error == 0 && got == 0) break;
    done += got;
  }
  // One byte more than scanned is a file that grew.
  char past = 0;
  size_t got = 0;
  if (error == 0 && done == length && last) error = files_.Read(file, &past, 1, &got);
  FileStatus closing;
  if (error == 0) error = files_.StatusOf(file, &closing);
  files_.Close(file);
  if (error != 0) return ReadFailure(entry, error, failure);
  lastRead_.reading = ReadingOf(lastRead_.opened, closing, entry.size, done == length && got == 0);
  return true;
}

// Appends a file's bytes to `data`, read once more when it changed meanwhile.
bool EntryEncoder::ReadSteadily(const ArchiveEntry& entry, std::string* data, WriteResult* failure) {
  const size_t start = data->size();
  for (int read = 0; read < 2; ++read) {
    data->resize(start);
    if (!ReadRange(entry, 0, EntryDataSize(entry), true, data, failure)) return false;
    if (lastRead_.reading == Reading::Steady) return true;
  }
  return Accepted(entry, lastRead_.reading, failure);
}

// A file that changed while it was read and again when read once more:
// stored as read the second time where the run allows it and its size held.
bool EntryEncoder::Accepted(const ArchiveEntry& entry, Reading reading, WriteResult* failure) {
  if (reading == Reading::Resized) {
    SetFailure(WriteBadInput, Quoted(entry.path) + " changed size after it was scanned", failure);
    return false;
  }
  const std::string changed = Quoted(entry.path) + " changed while it was read, and again when read once more";
  if (!leaveOut_) {
    SetFailure(WriteBadInput, changed, failure);
    return false;
  }
  notes_.warnings.push_back(changed + ": stored as read");
  ++notes_.changed;
  return true;
}

// Whether a failure to read an input leaves just that input out; if so it
// is noted, and the failure cleared.
bool EntryEncoder::LeftOut(WriteResult* failure) {
  if (!leaveOut_ || failure->status != WriteBadInput) return false;
  notes_.warnings.push_back(failure->message + " (left out)");
  ++notes_.leftOut;
  *failure = WriteResult{};
  return true;
}

InputNotes EntryEncoder::TakeNotes() { return std::exchange(notes_, InputNotes{}); }

bool EntryEncoder::ReadChunk(const ArchiveEntry& entry, uint64_t index, WriteResult* failure) {
  const uint64_t size = EntryDataSize(entry);
  wholeData_.clear();
  return ReadRange(entry, index * kChunkSize, ChunkLength(size, index), index + 1 == ChunkCount(size), &wholeData_,
                   failure);
}

bool EntryEncoder::EncodeWhole(const ArchiveEntry& entry, EncodedBytes* out, WriteResult* failure) {
  EntryFixed fixed = HeaderFieldsOf(entry);
  const char* data = entry.data.data();
  if (!entry.path.empty() && entry.kind == KindFile) {
    wholeData_.clear();
    if (!ReadSteadily(entry, &wholeData_, failure)) {
      if (!LeftOut(failure)) return false;
      out->Reset(0);
      return true;
    }
    data = wholeData_.data();
  }
  fixed.dataChecksum = Checksum(data, fixed.size);
  std::string header;
  AppendEntryHeader(fixed, entry.name, entry.comment, entry.metadata, &header);  // its length, for now
  const bool compressing = level_ > 0 && fixed.size > 0;
  out->Reset(header.size() + size_t(compressing ? ZSTD_compressBound(fixed.size) : fixed.size));
  out->Append(header.data(), header.size());
  const size_t framed = compressing ? AppendFrame(WholeContext(level_), data, fixed.size, out) : fixed.size;
  if (framed < fixed.size) {
    fixed.method = MethodZstd;
    fixed.storedSize = framed;
  } else {
    // What did not shrink goes as it is, over the frame.
    out->Reset(header.size() + fixed.size);
    out->Append(header.data(), header.size());
    out->Append(data, fixed.size);
  }
  header.clear();
  AppendEntryHeader(fixed, entry.name, entry.comment, entry.metadata, &header);
  out->Overwrite(0, header);
  return true;
}

bool EntryEncoder::EncodeBlock(const PackedEntries& members, uint64_t dataSize, const ShareChoice& share,
                               EncodedBytes* out, PendingHeaders* pending, WriteResult* failure) {
  wholeData_.clear();
  memberHeaders_.clear();
  pending->references.clear();
  ArchiveEntry member;
  // Exactly: grown member by member, or from a smaller capacity, the string
  // would double past the block's size.
  if (wholeData_.capacity() < dataSize) std::string().swap(wholeData_);
  wholeData_.reserve(size_t(dataSize));
  struct Stored {
    size_t entry;
    EntryFixed fixed;
    size_t dataStart;
  };
  std::vector<Stored> stored;
  std::vector<ReadMember> read;
  for (size_t i = 0; i < members.size(); ++i) {
    members.Get(i, &member);
    EntryFixed fixed = HeaderFieldsOf(member);
    fixed.method = MethodInBlock;
    fixed.storedSize = 0;
    const size_t start = wholeData_.size();
    if (member.kind != KindDirectory && !IsSpecialKind(member.kind)) {
      if (!ReadSteadily(member, &wholeData_, failure)) {
        if (!LeftOut(failure)) return false;
        wholeData_.resize(start);
        continue;
      }
      fixed.dataChecksum = Checksum(wholeData_.data() + start, fixed.size);
      if (member.kind == KindFile)
        read.push_back(ReadMember{uint32_t(stored.size()), i, fixed.size, fixed.dataChecksum, start,
                                  lastRead_.reading == Reading::Steady,
                                  member.sameDataAs != ArchiveEntry::kNoEntry, member.dataNamedLater,
                                  lastRead_.opened});
    }
    stored.push_back(Stored{i, fixed, start});
  }
  if (stored.empty()) {
    out->Reset(0);
    return true;
  }
  std::vector<std::optional<SharedTarget>> targets(read.size());
  if (share) share(read, wholeData_, &targets);
  for (size_t r = 0; r < read.size(); ++r) {
    if (!targets[r]) continue;
    EntryFixed& fixed = stored[read[r].member].fixed;
    fixed.method = MethodShared;
    fixed.shared = true;
  }
  // The shared members' bytes leave the block's data; the rest close up.
  size_t kept = 0;
  for (const Stored& one : stored) {
    if (one.fixed.shared) {
      pending->references.push_back(PendingHeaders::Reference{memberHeaders_.size(), SharedTarget{}});
    } else {
      if (kept != one.dataStart && one.fixed.size > 0)
        std::memmove(&wholeData_[kept], &wholeData_[one.dataStart], size_t(one.fixed.size));
      kept += size_t(one.fixed.size);
    }
    members.Get(one.entry, &member);
    AppendEntryHeader(one.fixed, member.name, member.comment, member.metadata, &memberHeaders_);
  }
  wholeData_.resize(kept);
  size_t reference = 0;
  for (size_t r = 0; r < read.size(); ++r)
    if (targets[r]) pending->references[reference++].target = *targets[r];
  BlockHeader header{uint32_t(stored.size()), uint32_t(memberHeaders_.size()), 0, uint32_t(wholeData_.size()), 0};
  if (!pending->references.empty()) {
    // The references' offsets are known only as the writing thread comes to the block.
    out->Reset(wholeData_.empty() ? 0 : ZSTD_compressBound(wholeData_.size()));
    if (!wholeData_.empty())
      header.dataStoredSize = uint32_t(AppendFrame(WholeContext(level_), wholeData_.data(), wholeData_.size(), out));
    pending->headers.swap(memberHeaders_);
    pending->fixed = header;
    return true;
  }
  std::string fixedPart;
  AppendBlockHeader(header, &fixedPart);  // the stored sizes are known only after the frames
  out->Reset(fixedPart.size() + ZSTD_compressBound(memberHeaders_.size()) +
             (wholeData_.empty() ? 0 : ZSTD_compressBound(wholeData_.size())));
  out->Append(fixedPart.data(), fixedPart.size());
  header.headersStoredSize = uint32_t(AppendFrame(WholeContext(level_), memberHeaders_.data(), memberHeaders_.size(), out));
  if (!wholeData_.empty())
    header.dataStoredSize = uint32_t(AppendFrame(WholeContext(level_), wholeData_.data(), wholeData_.size(), out));
  fixedPart.clear();
  AppendBlockHeader(header, &fixedPart);
  out->Overwrite(0, fixedPart);
  return true;
}

void EntryEncoder::FinishBlock(PendingHeaders& pending, const std::function<uint64_t(size_t block)>& offsetOf,
                               const EncodedBytes& dataFrame, EncodedBytes* out) {
  for (const PendingHeaders::Reference& reference : pending.references) {
    auto* header = reinterpret_cast<uint8_t*>(&pending.headers[reference.at]);
    EntryFixed fixed{};
    // As this writer wrote it: the entry flags hold no metadata length without metadata.
    DecodeEntryFixed(header, kArchiveFlagShared | kArchiveFlagMetadata, &fixed);
    fixed.sharedOffset = offsetOf(reference.target.block);
    fixed.sharedMember = reference.target.member;
    const char* metadata = reinterpret_cast<const char*>(EntryMetadataArea(header, fixed));
    std::string patched;
    AppendEntryHeader(fixed, std::string(EntryName(header), fixed.nameLength),
                      std::string(EntryComment(header, fixed), fixed.commentLength),
                      std::string(metadata, fixed.metadataLength), &patched);
    pending.headers.replace(reference.at, patched.size(), patched);
  }
  BlockHeader header = pending.fixed;
  std::string fixedPart;
  AppendBlockHeader(header, &fixedPart);
  out->Reset(fixedPart.size() + ZSTD_compressBound(pending.headers.size()) + dataFrame.size());
  out->Append(fixedPart.data(), fixedPart.size());
  header.headersStoredSize = uint32_t(AppendFrame(WholeContext(level_), pending.headers.data(), pending.headers.size(), out));
  out->Append(dataFrame.data(), dataFrame.size());
  fixedPart.clear();
  AppendBlockHeader(header, &fixedPart);
  out->Overwrite(0, fixedPart);
}

bool AppendHardLinkHeader(const ArchiveEntry& entry, const std::string& firstName, const StoredData& first,
                          std::string* out) {
  EntryMetadata metadata;
  DecodeMetadata(reinterpret_cast<const uint8_t*>(entry.metadata.data()), entry.metadata.size(), &metadata);
  metadata.hardLinkTarget = firstName;
  metadata.namedLater = false;
  // The data is the first's: a later name holds no map of its own.
  metadata.sparse = false;
  metadata.extents.clear();
  std::string area;
  if (!EncodeMetadata(metadata, &area)) return false;
  EntryFixed fixed = HeaderFieldsOf(entry);
  fixed.method = MethodShared;
  fixed.size = first.size;
  fixed.storedSize = 0;
  fixed.dataChecksum = first.dataChecksum;
  fixed.shared = true;
  fixed.sharedOffset = first.recordOffset;
  fixed.sharedMember = first.member;
  AppendEntryHeader(fixed, entry.name, entry.comment, area, out);
  return true;
}

ArchiveEntry SourceOf(const ArchiveEntry& entry) {
  ArchiveEntry source;
  source.path = entry.path;
  source.size = entry.size;
  source.identity = entry.identity;
  source.followedLength = entry.followedLength;
  source.followsLinks = entry.followsLinks;
  if (entry.path.empty()) source.data = entry.data;
  source.sameDataAs = entry.sameDataAs;
  source.dataNamedLater = entry.dataNamedLater;
  return source;
}

bool EntryEncoder::StillHolds(const ArchiveEntry& entry, const FileStatus& before, const char* bytes, size_t size) {
  if (entry.path.empty()) return entry.data.size() == size && std::memcmp(entry.data.data(), bytes, size) == 0;
  againData_.clear();
  WriteResult ignored;
  if (!ReadRange(entry, 0, EntryDataSize(entry), true, &againData_, &ignored)) return false;
  const FileStatus& now = lastRead_.opened;
  const bool unchanged = lastRead_.reading == Reading::Steady && now.size == before.size &&
                         now.mtimeSeconds == before.mtimeSeconds && now.mtimeNanoseconds == before.mtimeNanoseconds &&
                         now.ctimeSeconds == before.ctimeSeconds && now.ctimeNanoseconds == before.ctimeNanoseconds;
  return unchanged && againData_.size() == size && std::memcmp(againData_.data(), bytes, size) == 0;
}

// One frame of `size` bytes at `data` compressed onto the end of `out`,
// which has room for zstd's bound; its size.
size_t EntryEncoder::AppendFrame(ZSTD_CCtx* context, const char* data, size_t size, EncodedBytes* out) {
  const size_t result = ZSTD_compress2(context, out->end(), out->room(), data, size);
  if (ZSTD_isError(result)) throw std::bad_alloc();  // only memory can fail here
  out->Added(result);
  return result;
}

void EntryEncoder::EncodeChunk(EncodedBytes* out) {
  std::string length;
  AppendChunkLength(0, &length);
  out->Reset(length.size() + ZSTD_compressBound(wholeData_.size()));
  out->Append(length.data(), length.size());
  const size_t size = AppendFrame(WholeContext(chunkLevel_), wholeData_.data(), wholeData_.size(), out);
  length.clear();
  AppendChunkLength(uint32_t(size), &length);
  out->Overwrite(0, length);
}

bool EntryEncoder::StreamStored(const ArchiveEntry& entry, VolumeOutput* output, const Progress& onBytes,
                                EntryFixed* fixed, Reading* reading, WriteResult* failure) {
  ChecksumStream checksum;
  const auto store = [&](const uint8_t* block, size_t size) {
    checksum.Update(block, size);
    if (!output->Append(block, size)) return OutputFailure(*output, failure);
    return onBytes(size) || CancelledFailure(failure);
  };
  if (!ReadBlocks(entry, store, failure)) return false;
  *reading = lastRead_.reading;
  fixed->method = MethodStored;
  fixed->storedSize = fixed->size;
  fixed->dataChecksum = checksum.Digest();
  return true;
}

// Feeds one block (the last one, to finish the frame) to a frame being
// streamed, and writes what comes out.  The last bytes go in with the end:
// a frame ended apart from them gets an empty last block or not depending
// on whether zstd's workers had already started the last job, and so
// differs between runs.
bool EntryEncoder::Compress(ZSTD_CCtx* context, const uint8_t* block, size_t size, bool last, VolumeOutput* output,
                            WriteResult* failure) {
  frameBlock_.resize(ZSTD_CStreamOutSize());
  const ZSTD_EndDirective directive = last ? ZSTD_e_end : ZSTD_e_continue;
  ZSTD_inBuffer in{block, size, 0};
  size_t remaining = 0;
  do {
    ZSTD_outBuffer out{frameBlock_.data(), frameBlock_.size(), 0};
    remaining = ZSTD_compressStream2(context, &out, &in, directive);
    if (ZSTD_isError(remaining)) throw std::bad_alloc();  // input is counted, so only memory fails
    if (!output->Append(frameBlock_.data(), out.pos)) return OutputFailure(*output, failure);
  } while (last ? remaining != 0 : in.pos < in.size);
  return true;
}

bool EntryEncoder::StreamCompressed(const ArchiveEntry& entry, VolumeOutput* output, const Progress& onBytes,
                                    EntryFixed* fixed, Reading* reading, WriteResult* failure) {
  ZSTD_CCtx* context = StreamContext();
  ZSTD_CCtx_setPledgedSrcSize(context, fixed->size);
  ChecksumStream checksum;
  const uint64_t start = output->size();
  uint64_t fed = 0;
  const auto feed = [&](const uint8_t* block, size_t size) {
    checksum.Update(block, size);
    fed += size;
    return Compress(context, block, size, fed == fixed->size, output, failure) &&
           (onBytes(size) || CancelledFailure(failure));
  };
  if (!ReadBlocks(entry, feed, failure)) return false;
  *reading = lastRead_.reading;
  fixed->method = MethodZstd;
  fixed->storedSize = output->size() - start;
  fixed->dataChecksum = checksum.Digest();
  return true;
}

// Every chunk is taken, even after one changed: the retry reads them all
// again anyway.  After a failure the rest are given up.
bool EntryEncoder::StreamChunks(VolumeOutput* output, ChunkSource* chunks, const Progress& onBytes,
                                EntryFixed* fixed, Reading* reading, WriteResult* failure) {
  const uint64_t start = output->size();
  EncodedBytes framed;
  for (uint64_t index = 0; index < ChunkCount(fixed->size); ++index) {
    if (!chunks->TakeChunk(index, &framed, failure)) {
      chunks->Abandon(index + 1);
      return false;
    }
    if (!output->Append(framed.data(), framed.size())) return OutputFailure(*output, failure);
    if (!onBytes(ChunkLength(fixed->size, index))) return CancelledFailure(failure);
  }
  fixed->method = MethodChunks;
  fixed->chunkSize = kChunkSize;
  fixed->storedSize = output->size() - start;
  fixed->dataChecksum = chunks->DataChecksum(reading);
  return true;
}

bool EntryEncoder::WriteStreamed(const ArchiveEntry& entry, VolumeOutput* output, const Progress& onBytes,
                                 WriteResult* failure) {
  const CompressedWriter compressed = [&](const Progress& progress, EntryFixed* fixed, Reading* reading) {
    return StreamCompressed(entry, output, progress, fixed, reading, failure);
  };
  return WritePatched(entry, output, compressed, compressed, onBytes, failure);
}

bool EntryEncoder::WriteChunked(const ArchiveEntry& entry, VolumeOutput* output, ChunkSource* chunks,
                                const Progress& onBytes, WriteResult* failure) {
  const CompressedWriter pooled = [&](const Progress& progress, EntryFixed* fixed, Reading* reading) {
    return StreamChunks(output, chunks, progress, fixed, reading, failure);
  };
  const CompressedWriter own = [&](const Progress& progress, EntryFixed* fixed, Reading* reading) {
    OwnChunks again(*this, entry);
    return StreamChunks(output, &again, progress, fixed, reading, failure);
  };
  return WritePatched(entry, output, pooled, own, onBytes, failure);
}

namespace {

bool SameExtents(const std::vector<SparseExtent>& a, const std::vector<SparseExtent>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SparseExtent& x, const SparseExtent& y) {
    return x.offset == y.offset && x.length == y.length;
  });
}

}  // namespace

// A file found without holes, or whose area has no room for its map, is
// stored as any large file; its bytes are counted once.
bool EntryEncoder::WriteSparse(const ArchiveEntry& entry, VolumeOutput* output, const Progress& onBytes, bool* sparse,
                               WriteResult* failure) {
  *sparse = false;
  const uint64_t headerOffset = output->size();
  const Progress stopOnly = [&onBytes](uint64_t) { return onBytes(0); };
  Reading reading = Reading::Steady;
  bool dense = false;
  bool ok = WriteExtents(entry, output, onBytes, &dense, &reading, failure);
  const bool counted = ok && !dense;
  if (ok && !dense && reading != Reading::Steady) {
    if (!output->TruncateTo(headerOffset)) return OutputFailure(*output, failure);
    ok = WriteExtents(entry, output, stopOnly, &dense, &reading, failure);
  }
  if (ok && dense) {
    if (!output->TruncateTo(headerOffset)) return OutputFailure(*output, failure);
    return WriteStreamed(entry, output, counted ? stopOnly : onBytes, failure);
  }
  if (ok && reading != Reading::Steady) ok = Accepted(entry, reading, failure);
  if (!ok) {
    if (!LeftOut(failure)) return false;
    return output->TruncateTo(headerOffset) || OutputFailure(*output, failure);
  }
  *sparse = true;
  return true;
}

// One pass: the extents found in the file opened, its header with their
// map, their bytes, and the extents found again once they are read: where
// they moved, the file was written to meanwhile.
bool EntryEncoder::WriteExtents(const ArchiveEntry& entry, VolumeOutput* output, const Progress& onBytes, bool* dense,
                                Reading* reading, WriteResult* failure) {
  *dense = false;
  lastRead_ = ReadCheck{};
  FileHandle file = kNoFile;
  if (!opener_.Open(entry, &file, &lastRead_.opened, failure)) return false;
  EntryMetadata metadata;
  DecodeMetadata(reinterpret_cast<const uint8_t*>(entry.metadata.data()), entry.metadata.size(), &metadata);
  // Stored entries are never sparse: a sparse entry's data is compressed.
  const size_t room = level_ > 0 ? SparseMapRoom(entry.metadata) : 0;
  std::vector<SparseExtent> extents;
  int error = room == 0 ? 0 : FindDataExtents(files_, file, entry.size, room, &extents);
  const bool whole = extents.size() == 1 && extents[0].offset == 0 && extents[0].length == entry.size;
  metadata.sparse = true;
  metadata.extents = extents;
  std::string area;
  if (error != 0 || room == 0 || whole || !EncodeMetadata(metadata, &area)) {
    files_.Close(file);
    *dense = error == 0;
    return error == 0 || ReadFailure(entry, error, failure);
  }
  EntryFixed fixed = HeaderFieldsOf(entry);
  std::string header;
  AppendEntryHeader(fixed, entry.name, entry.comment, area, &header);
  const uint64_t headerOffset = output->size();
  bool read = true;
  bool ok = output->Append(header.data(), header.size()) || OutputFailure(*output, failure);
  if (ok) ok = StreamExtents(entry, file, extents, output, onBytes, &fixed, &read, failure);
  std::vector<SparseExtent> after;
  FileStatus closing;
  if (ok && read) error = FindDataExtents(files_, file, entry.size, room, &after);
  if (ok && error == 0) error = files_.StatusOf(file, &closing);
  files_.Close(file);
  if (!ok) return false;
  if (error != 0) return ReadFailure(entry, error, failure);
  *reading = ReadingOf(lastRead_.opened, closing, entry.size, read);
  if (*reading == Reading::Steady && !SameExtents(extents, after)) *reading = Reading::Changed;
  header.clear();
  AppendEntryHeader(fixed, entry.name, entry.comment, area, &header);
  return output->Patch(headerOffset, header.data(), header.size()) || OutputFailure(*output, failure);
}

// The extents' bytes as one frame, each hole counted as passed; *whole is
// false where the file ended before an extent did.
bool EntryEncoder::StreamExtents(const ArchiveEntry& entry, FileHandle file, const std::vector<SparseExtent>& extents,
                                 VolumeOutput* output, const Progress& onBytes, EntryFixed* fixed, bool* whole,
                                 WriteResult* failure) {
  const uint64_t dataSize = SparseDataSize(extents);
  ZSTD_CCtx* context = StreamContext();
  ZSTD_CCtx_setPledgedSrcSize(context, dataSize);
  ChecksumStream checksum;
  const uint64_t start = output->size();
  readBlock_.resize(kBlockSize);
  uint64_t fed = 0, passed = 0;
  for (const SparseExtent& extent : extents) {
    if (!onBytes(extent.offset - passed)) return CancelledFailure(failure);
    if (const int error = files_.Seek(file, extent.offset); error != 0) return ReadFailure(entry, error, failure);
    for (uint64_t done = 0; done < extent.length;) {
      size_t got = 0;
      const size_t wanted = size_t(std::min<uint64_t>(kBlockSize, extent.length - done));
      if (const int error = files_.Read(file, readBlock_.data(), wanted, &got); error != 0)
        return ReadFailure(entry, error, failure);
      if (got == 0) {
        *whole = false;
        return true;
      }
      checksum.Update(readBlock_.data(), got);
      done += got;
      fed += got;
      if (!Compress(context, readBlock_.data(), got, fed == dataSize, output, failure)) return false;
      if (!onBytes(got)) return CancelledFailure(failure);
    }
    passed = extent.offset + extent.length;
  }
  if (dataSize == 0 && !Compress(context, nullptr, 0, true, output, failure)) return false;
  if (!onBytes(entry.size - passed)) return CancelledFailure(failure);
  *whole = true;
  fixed->method = MethodZstd;
  fixed->storedSize = output->size() - start;
  fixed->dataChecksum = checksum.Digest();
  return true;
}

// One pass over the file: compressed unless that does not pay, then stored.
bool EntryEncoder::WriteData(const ArchiveEntry& entry, VolumeOutput* output, const CompressedWriter& compressed,
                             const Progress& onBytes, uint64_t dataOffset, EntryFixed* fixed, Reading* reading,
                             WriteResult* failure) {
  *reading = Reading::Steady;
  bool written = false;
  if (level_ > 0) {
    if (!compressed(onBytes, fixed, reading)) return false;
    if (*reading == Reading::Resized) return true;
    written = fixed->storedSize < fixed->size;
    if (!written) fixed->chunkSize = 0;
    if (!written && !output->TruncateTo(dataOffset)) return OutputFailure(*output, failure);
  }
  if (written) return true;
  // A second pass over the same bytes: only the stop request counts.
  const Progress again = [&onBytes](uint64_t) { return onBytes(0); };
  Reading stored = Reading::Steady;
  if (!StreamStored(entry, output, level_ > 0 ? again : onBytes, fixed, &stored, failure)) return false;
  *reading = std::max(*reading, stored);
  return true;
}

// Compressed unless that does not pay, then stored: either way the header
// goes first as a placeholder of its final length, and is patched once the
// sizes and checksum are known.  A file that changed meanwhile is cut off
// and written again by `again`; one that cannot be stored is cut off whole.
bool EntryEncoder::WritePatched(const ArchiveEntry& entry, VolumeOutput* output, const CompressedWriter& first,
                                const CompressedWriter& again, const Progress& onBytes, WriteResult* failure) {
  EntryFixed fixed = HeaderFieldsOf(entry);
  std::string header;
  AppendEntryHeader(fixed, entry.name, entry.comment, entry.metadata, &header);
  const uint64_t headerOffset = output->size();
  // A placeholder of the header's final length; sizes and checksum follow the data.
  if (!output->Append(header.data(), header.size())) return OutputFailure(*output, failure);
  const uint64_t dataOffset = output->size();
  Reading reading = Reading::Steady;
  bool ok = WriteData(entry, output, first, onBytes, dataOffset, &fixed, &reading, failure);
  if (ok && reading != Reading::Steady) {
    // Its bytes were counted once already: only the stop request counts.
    const Progress stopOnly = [&onBytes](uint64_t) { return onBytes(0); };
    fixed = HeaderFieldsOf(entry);
    if (!output->TruncateTo(dataOffset)) return OutputFailure(*output, failure);
    ok = WriteData(entry, output, again, stopOnly, dataOffset, &fixed, &reading, failure);
  }
  if (ok && reading != Reading::Steady) ok = Accepted(entry, reading, failure);
  if (!ok) {
    if (!LeftOut(failure)) return false;
    return output->TruncateTo(headerOffset) || OutputFailure(*output, failure);
  }
  header.clear();
  AppendEntryHeader(fixed, entry.name, entry.comment, entry.metadata, &header);
  written_ = fixed;
  return output->Patch(headerOffset, header.data(), header.size()) || OutputFailure(*output, failure);
}

}  // namespace vesk
