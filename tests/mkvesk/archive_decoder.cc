// archive_decoder.cc - an independent reader of the writer's output.
#include "archive_decoder.h"

#include <fstream>
#include <map>
#include <utility>

#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include "devesk.h"
#include "files.h"

namespace vesk {
namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Tests by opening for reading, so a file that is there but cannot be opened counts as missing
// too.
bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// Concatenates the payloads, checking each volume header against its place.
AssertionResult ReadVolumes(const std::string& firstVolume, DecodedArchive* archive, std::string* stream,
                            std::vector<uint64_t>* archiveIds) {
  // The loop has no upper bound: it ends at the volume flagged last or at the first failure. A set
  // whose last flag is absent therefore ends as a missing volume, once the next name is not found.
  for (uint32_t number = 0;; ++number) {
    const std::string name = VolumeFileName(firstVolume, number);
    if (!FileExists(name)) return AssertionFailure() << "volume " << name << " is missing";
    const std::string bytes = test::ReadFile(name);
    // The `<=` refuses a file holding only a header, and it also ensures the header bytes are
    // present before they are decoded.
    if (bytes.size() <= kVolumeHeaderSize) return AssertionFailure() << name << " has no payload";
    VolumeHeader header;
    if (DecodeVolumeHeader(reinterpret_cast<const uint8_t*>(bytes.data()), &header) != VolumeHeaderValid)
      return AssertionFailure() << name << ": bad volume header";
    // The offset is compared before this payload is appended, so it counts only the volumes before
    // it. If volume 0 carries 100 payload bytes, volume 1 must state 100.
    if (header.number != number || header.streamOffset != stream->size() || (header.flags & ~kVolumeFlagLast))
      return AssertionFailure() << name << ": volume number, stream offset or flags wrong";
    archive->volumeFiles.push_back(name);
    archive->volumeSizes.push_back(bytes.size());
    // Ids are only gathered here: each must equal the checksum of the whole stream, which is not
    // known until the last volume is read.
    archiveIds->push_back(header.archiveId);
    stream->append(bytes, kVolumeHeaderSize, std::string::npos);
    // Later files may be left from an earlier, longer archive of that name.
    if (header.flags & kVolumeFlagLast) return AssertionSuccess();
  }
}

// Exactly one frame, of `size` bytes declared and decoded, within the
// window; appended to *data.
AssertionResult Decompress(const std::string& frame, uint64_t size, int windowLog, std::string* data) {
  ZSTD_frameHeader header;
  // ZSTD_getFrameHeader returns 0 only when the header was read in full; a positive result means
  // more input is needed, and an error code is nonzero too. The type test turns away skippable
  // frames, which decode to nothing.
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 || header.frameType != ZSTD_frame)
    return AssertionFailure() << "bad frame";
  if (header.windowSize > (uint64_t(1) << windowLog)) return AssertionFailure() << "window too large";
  // A frame without a declared size reports ZSTD_CONTENTSIZE_UNKNOWN, a huge value that differs
  // from any real size, so it fails here as well.
  if (header.frameContentSize != size) return AssertionFailure() << "frame lacks the content size";
  if (header.checksumFlag != 0) return AssertionFailure() << "frame carries its own checksum";
  // The call measures the first frame only. Trailing bytes make the result smaller than the input,
  // and a truncated frame gives an error code, so equality rules out both.
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
    return AssertionFailure() << "not exactly one frame";
  // Output goes after what *data already holds, which lets DecodeChunks call this once per chunk
  // on the same string. After a failed decode the string stays lengthened.
  const size_t start = data->size();
  data->resize(start + size);
  const size_t produced = ZSTD_decompress(&(*data)[start], size, frame.data(), frame.size());
  if (ZSTD_isError(produced) || produced != size) return AssertionFailure() << "frame does not decode";
  return AssertionSuccess();
}

// The flags a writer must set for these records, and no other.
uint32_t FlagsNeeded(const DecodedArchive& archive) {
  uint32_t flags = 0;
  for (const DecodedEntry& entry : archive.entries) {
    if (entry.block >= 0 || entry.fixed.method == MethodChunks) flags |= kArchiveFlagBlocks;
    if (entry.fixed.kind == KindLink) flags |= kArchiveFlagLinks;
    // Permissions of a link are left out, so special bits there do not call for the metadata flag.
    const bool specialBits = entry.fixed.kind != KindLink && (entry.fixed.permissions & kSpecialPermissionMask) != 0;
    const bool backslash = entry.name.find('\\') != std::string::npos;
    if (!entry.metadata.empty() || IsSpecialKind(entry.fixed.kind) || specialBits || backslash)
      flags |= kArchiveFlagMetadata;
    if (entry.fixed.shared) flags |= kArchiveFlagShared;
  }
  return flags;
}

// Walks the joined stream once with position_ as cursor. Each parse step checks that its bytes are
// there before moving the cursor past them. Nothing is reset between runs, so one parser serves
// one Parse call.
class StreamParser {
 public:
  explicit StreamParser(const std::string& stream) : stream_(stream) {}

  AssertionResult Parse(DecodedArchive* archive) {
    ArchiveHeaderFixed fixed;
    if (!Has(kArchiveHeaderFixedSize)) return AssertionFailure() << "no archive header";
    DecodeArchiveHeaderFixed(At(), &fixed);
    // The fixed part is decoded first because the full header size is worked out from it; only
    // then can the rest be bounds-checked and verified.
    if (!Has(ArchiveHeaderSize(fixed)) || CheckArchiveHeader(At(), fixed) != ResultSuccess)
      return AssertionFailure() << "bad archive header";
    if ((fixed.flags & ~kKnownArchiveFlags) != 0) return AssertionFailure() << "unexpected flags";
    // The version must be exactly the one the flags call for, not merely high enough. Shared or
    // metadata decides first, so blocks together with shared still gives kMinorVersionMetadata,
    // while blocks alone gives kMinorVersionFlagged.
    const uint16_t minor = (fixed.flags & (kArchiveFlagShared | kArchiveFlagMetadata)) != 0 ? kMinorVersionMetadata
                           : fixed.flags != 0                                               ? kMinorVersionFlagged
                                                                                            : kMinorVersionPlain;
    if (fixed.minorVersion != minor)
      return AssertionFailure() << "unexpected version";
    // flags_ must be set before the first record, since header checks and the acceptance of block
    // tags depend on it.
    flags_ = archive->flags = fixed.flags;
    archive->comment = stream_.substr(position_ + kArchiveHeaderFixedSize, fixed.commentLength);
    position_ += ArchiveHeaderSize(fixed);
    while (true) {
      if (!Has(kTagSize)) return AssertionFailure() << "stream ends before the end record";
      if (DecodeTag(At()) == TagEnd) {
        // This has to wait for the end tag, when all entries are known. Equality catches a flag
        // set without need as well as one left out.
        if (flags_ != FlagsNeeded(*archive)) return AssertionFailure() << "flags not those its records need";
        return ParseEnd(archive->entries.size());
      }
      // Without the blocks flag a block tag falls through to ParseEntry, which rejects it as no
      // entry header.
      if (DecodeTag(At()) == TagBlock && (flags_ & kArchiveFlagBlocks)) {
        AssertionResult parsed = ParseBlock(archive);
        // The counter is raised only after success, so it is the zero-based index of the current
        // block, both in this message and in the entries ParseBlock fills.
        if (!parsed) return parsed << " (block " << archive->blocks << ")";
        ++archive->blocks;
        continue;
      }
      DecodedEntry entry;
      // Taken before ParseEntry moves the cursor, because shared references name a record by where
      // it starts.
      const uint64_t offset = position_;
      AssertionResult parsed = ParseEntry(*archive, &entry);
      if (!parsed) return parsed << " (entry " << archive->entries.size() << ")";
      // Registered only after parsing, so an entry cannot refer to itself. The index is the count
      // before push_back, and a standalone record uses member 0.
      targets_[{offset, 0}] = archive->entries.size();
      archive->entries.push_back(entry);
    }
  }

 private:
  // Subtracting keeps the test free of wraparound for a huge size; it relies on position_ never
  // passing the end of the stream.
  bool Has(size_t size) const { return stream_.size() - position_ >= size; }
  const uint8_t* At() const { return reinterpret_cast<const uint8_t*>(stream_.data() + position_); }

  // The header at `header`, of at most `available` bytes.
  static AssertionResult ParseHeader(const uint8_t* header, size_t available, EntryPlace place, DecodedEntry* entry) {
    if (available < kEntryHeaderFixedSize || DecodeTag(header) != TagEntry) return AssertionFailure() << "no entry header";
    DecodeEntryFixed(header, place.archiveFlags, &entry->fixed);
    const EntryFixed& fixed = entry->fixed;
    // Order matters: the lengths are validated, then the full size is compared with what is
    // available, and only then is the whole header read.
    if (!EntryLengthsValid(fixed) || available < EntryHeaderSize(fixed) ||
        CheckEntryHeader(header, fixed, place) != ResultSuccess)
      return AssertionFailure() << "bad entry header";
    DecodeReference(header, &entry->fixed);
    entry->name.assign(EntryName(header), fixed.nameLength);
    entry->comment.assign(EntryComment(header, fixed), fixed.commentLength);
    entry->metadata.assign(reinterpret_cast<const char*>(EntryMetadataArea(header, fixed)), fixed.metadataLength);
    if (!IsSafeEntryName(entry->name.data(), entry->name.size(), place.archiveFlags))
      return AssertionFailure() << "unsafe name";
    return AssertionSuccess();
  }

  // Copies the next `size` bytes and moves past them; on failure the cursor and *stored are left
  // alone.
  AssertionResult TakeStored(uint64_t size, std::string* stored) {
    if (!Has(size)) return AssertionFailure() << "data runs past the stream";
    *stored = stream_.substr(position_, size);
    position_ += size;
    return AssertionSuccess();
  }

  // A shared entry's data, from the entry its reference names, which must
  // be an earlier one of its own data, of the same size and checksum.
  AssertionResult SharedData(const DecodedArchive& archive, DecodedEntry* entry) {
    const auto target = targets_.find({entry->fixed.sharedOffset, entry->fixed.sharedMember});
    if (target == targets_.end()) return AssertionFailure() << "reference to no entry";
    const DecodedEntry& earlier = archive.entries[target->second];
    // Refusing a target that is itself shared rules out chains, so one lookup always reaches
    // decoded data.
    if (earlier.fixed.shared || earlier.fixed.kind != KindFile || earlier.fixed.size != entry->fixed.size ||
        earlier.fixed.dataChecksum != entry->fixed.dataChecksum)
      return AssertionFailure() << "reference to another data";
    entry->data = earlier.data;
    return AssertionSuccess();
  }

  AssertionResult ParseEntry(const DecodedArchive& archive, DecodedEntry* entry) {
    const AssertionResult header = ParseHeader(At(), stream_.size() - position_, EntryPlace{flags_, false}, entry);
    if (!header) return header;
    const EntryFixed& fixed = entry->fixed;
    position_ += EntryHeaderSize(fixed);
    // A shared entry has no stored bytes in the stream, so the next record follows its header
    // directly. Its checksum is not computed here: SharedData requires it to equal that of the
    // earlier entry, which was already verified.
    if (fixed.shared) return SharedData(archive, entry);
    std::string stored;
    if (const AssertionResult taken = TakeStored(fixed.storedSize, &stored); !taken) return taken;
    const auto* area = reinterpret_cast<const uint8_t*>(entry->metadata.data());
    entry->sparse = DecodeSparseMap(area, entry->metadata.size(), &entry->extents);
    if (entry->sparse) {
      if (CheckMetadata(area, entry->metadata.size(), fixed.kind) != MetadataCheck::Known ||
          !ItemsFit(area, entry->metadata.size(), fixed))
        return AssertionFailure() << "a map that breaks a rule";
      // The frame decodes to the total the extents give rather than to fixed.size, so entry->data
      // holds the extents' bytes without the holes.
      if (const AssertionResult decoded = Decompress(stored, SparseDataSize(entry->extents), kMaxWindowLog, &entry->data);
          !decoded)
        return decoded;
    } else if (fixed.method == MethodZstd || fixed.method == MethodChunks) {
      // Equal size fails too: 100 bytes stored as 100 must use MethodStored. An empty file can
      // never pass here, so it cannot be marked compressed.
      if (fixed.storedSize >= fixed.size) return AssertionFailure() << "compressed data not smaller than its data";
      const AssertionResult decoded = fixed.method == MethodZstd
                                          ? Decompress(stored, fixed.size, kMaxWindowLog, &entry->data)
                                          : DecodeChunks(stored, fixed, &entry->data);
      if (!decoded) return decoded;
    } else if (fixed.method == MethodStored) {
      entry->data = stored;
    } else {
      return AssertionFailure() << "unknown method";
    }
    if (Checksum(entry->data.data(), entry->data.size()) != fixed.dataChecksum)
      return AssertionFailure() << "data checksum mismatch";
    return AssertionSuccess();
  }

  // Reads a run of length fields, each followed by its own frame. Two chunks with lengths 10 and 7
  // must fill `stored` exactly, with 17 bytes plus twice kChunkLengthSize.
  static AssertionResult DecodeChunks(const std::string& stored, const EntryFixed& fixed, std::string* data) {
    size_t at = 0;
    for (uint64_t i = 0; i < ChunkCount(fixed); ++i) {
      if (stored.size() - at < kChunkLengthSize) return AssertionFailure() << "chunk " << i << " cut";
      const uint32_t length = Load32(reinterpret_cast<const uint8_t*>(stored.data() + at));
      at += kChunkLengthSize;
      if (!ChunkStoredLengthValid(length, fixed.chunkSize) || stored.size() - at < length)
        return AssertionFailure() << "chunk " << i << " length";
      AssertionResult decoded =
          Decompress(stored.substr(at, length), ChunkDecodedSize(fixed, i), kMaxRecordWindowLog, data);
      if (!decoded) return decoded << " (chunk " << i << ")";
      at += length;
    }
    if (at != stored.size()) return AssertionFailure() << "bytes after the last chunk";
    return AssertionSuccess();
  }

  AssertionResult ParseBlock(DecodedArchive* archive) {
    // The block's start serves both the member check and the keys of targets_, so it is saved
    // before the cursor moves.
    const uint64_t offset = position_;
    BlockHeader block{};
    if (!Has(kBlockHeaderSize) || DecodeBlockHeader(At(), &block) != ResultSuccess)
      return AssertionFailure() << "bad block header";
    position_ += kBlockHeaderSize;
    std::string headersFrame, dataFrame, headers, data;
    if (const AssertionResult taken = TakeStored(block.headersStoredSize, &headersFrame); !taken) return taken;
    if (const AssertionResult taken = TakeStored(block.dataStoredSize, &dataFrame); !taken) return taken;
    if (AssertionResult decoded = Decompress(headersFrame, block.headersSize, kMaxRecordWindowLog, &headers);
        !decoded)
      return decoded << " (headers)";
    // With no data declared, the stored data bytes have still been consumed above, but no frame is
    // decoded and `data` stays empty.
    if (block.dataSize != 0) {
      if (AssertionResult decoded = Decompress(dataFrame, block.dataSize, kMaxRecordWindowLog, &data); !decoded)
        return decoded << " (data)";
    }
    std::vector<uint32_t> starts;
    if (CheckBlockMembers(reinterpret_cast<const uint8_t*>(headers.data()), block, flags_, offset, &starts) != ResultSuccess)
      return AssertionFailure() << "bad member headers";
    size_t dataAt = 0;
    // Iterating by reference is required: the member number is computed below from the address of
    // `start` within the vector.
    for (const uint32_t& start : starts) {
      DecodedEntry entry;
      const AssertionResult header = ParseHeader(reinterpret_cast<const uint8_t*>(headers.data()) + start,
                                                 headers.size() - start, EntryPlace{flags_, true}, &entry);
      if (!header) return header;
      if (entry.fixed.shared) {
        if (const AssertionResult shared = SharedData(*archive, &entry); !shared) return shared;
      } else {
        // Members' data lie end to end in header order, and shared members take no room. For sizes
        // 5, shared, 3 the slices begin at 0 and 5.
        entry.data = data.substr(dataAt, entry.fixed.size);
        dataAt += entry.fixed.size;
      }
      // The third start yields member 2. Registering each member as it is read lets a later one in
      // the same block refer to it; the index holds because push_back follows.
      targets_[{offset, uint32_t(&start - starts.data())}] = archive->entries.size();
      entry.block = archive->blocks;
      if (Checksum(entry.data.data(), entry.data.size()) != entry.fixed.dataChecksum)
        return AssertionFailure() << "member data checksum mismatch";
      archive->entries.push_back(entry);
    }
    return AssertionSuccess();
  }

  AssertionResult ParseEnd(size_t entries) {
    if (!Has(kEndRecordSize) || CheckEndRecord(At(), entries) != ResultSuccess)
      return AssertionFailure() << "bad end record";
    // The end record must be the very last bytes of the stream.
    if (stream_.size() - position_ != kEndRecordSize) return AssertionFailure() << "bytes after the end record";
    return AssertionSuccess();
  }

  // Held by reference, so the string must outlive the parser and stay unchanged while it runs.
  const std::string& stream_;
  size_t position_ = 0;
  uint32_t flags_ = 0;
  // Each entry's index in the archive by its record's offset and member.
  std::map<std::pair<uint64_t, uint32_t>, size_t> targets_;
};

}  // namespace

AssertionResult DecodeArchive(const std::string& firstVolume, DecodedArchive* archive) {
  *archive = DecodedArchive{};
  std::string stream;
  std::vector<uint64_t> archiveIds;
  const AssertionResult volumes = ReadVolumes(firstVolume, archive, &stream, &archiveIds);
  if (!volumes) return volumes;
  // Every volume must carry the same id, computed over the joined payloads without the volume
  // headers.
  for (uint64_t id : archiveIds) {
    if (id != Checksum(stream.data(), stream.size()))
      return AssertionFailure() << "archive id is not the checksum of the stream";
  }
  const AssertionResult parsed = StreamParser(stream).Parse(archive);
  if (!parsed) return parsed;
  // The comment's length is known only after parsing, so this check comes last. volumeSizes holds
  // whole file sizes, hence the volume header is added below; index 0 exists because ReadVolumes
  // succeeds only after recording a volume.
  const size_t archiveHeaderSize = kArchiveHeaderFixedSize + archive->comment.size() + kChecksumSize;
  if (archive->volumeSizes[0] < kVolumeHeaderSize + archiveHeaderSize)
    return AssertionFailure() << "the archive header does not fit in the first volume";
  return AssertionSuccess();
}

}  // namespace vesk
