// format.h - the VESK v1 structures of docs/FORMAT.md: constants, byte
// order, checksums, and encoding and checking of each record.  Shared by
// the reader and the writer (both in libdevesk), so that both agree on
// every byte by construction.
#ifndef VESK_FORMAT_H
#define VESK_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct XXH3_state_s;

namespace vesk {

constexpr uint8_t kSignature[8] = {0x8B, 0x56, 0x53, 0x4B, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kVolumeHeaderSize = 40;
constexpr size_t kArchiveHeaderFixedSize = 12;  // before the comment
constexpr size_t kEntryHeaderFixedSize = 56;    // before name and comment
constexpr size_t kChecksumSize = 8;
constexpr size_t kEndRecordSize = 24;
constexpr size_t kTagSize = 4;
constexpr uint32_t kMaxNameLength = 259;
constexpr uint32_t kMaxCommentLength = 65535;
// An entry's metadata area (section 5.5), between its comment and its
// header checksum; its length stands in the entry flags' low 16 bits.
constexpr uint32_t kMaxMetadataLength = 65535;
// A shared entry's reference (section 5.4), after the metadata area.
constexpr size_t kReferenceSize = 16;
constexpr size_t kMaxEntryHeaderSize =
    kEntryHeaderFixedSize + kMaxNameLength + kMaxCommentLength + kMaxMetadataLength + kReferenceSize + kChecksumSize;
constexpr uint16_t kMajorVersion = 1;
// An archive that uses no 1.1 record is written as 1.0, one that uses no
// 1.2 record as 1.1.
constexpr uint16_t kMinorVersionPlain = 0;
constexpr uint16_t kMinorVersionFlagged = 1;
constexpr uint16_t kMinorVersionMetadata = 2;
constexpr uint32_t kVolumeFlagLast = 1;
constexpr uint32_t kRequiredArchiveFlags = 0x0000FFFF;
constexpr uint32_t kArchiveFlagLinks = 1u << 0;   // link entries
constexpr uint32_t kArchiveFlagBlocks = 1u << 1;  // blocks and chunked entries
constexpr uint32_t kArchiveFlagShared = 1u << 2;    // entries whose data is an earlier entry's
constexpr uint32_t kArchiveFlagMetadata = 1u << 3;  // metadata areas, special files
constexpr uint32_t kKnownArchiveFlags =
    kArchiveFlagLinks | kArchiveFlagBlocks | kArchiveFlagShared | kArchiveFlagMetadata;
constexpr uint16_t kPermissionMask = 0777;
// Set-uid, set-gid and sticky: stored only with the metadata flag.
constexpr uint16_t kSpecialPermissionMask = 07000;
constexpr uint32_t kEntryFlagMetadataLength = 0xFFFF;
constexpr int kMaxWindowLog = 27;        // method 1
constexpr int kMaxRecordWindowLog = 24;  // chunks and blocks
constexpr uint64_t kMaxSize = uint64_t(1) << 63;  // sizes are below this

enum EntryKind : uint8_t {
  KindFile = 0,
  KindDirectory = 1,
  KindLink = 2,
  // The metadata flag's special files: no data.
  KindFifo = 3,
  KindCharacterDevice = 4,
  KindBlockDevice = 5,
};
inline bool IsSpecialKind(uint8_t kind) { return kind >= KindFifo && kind <= KindBlockDevice; }
inline bool IsDeviceKind(uint8_t kind) { return kind == KindCharacterDevice || kind == KindBlockDevice; }
// A link's data is its target.
constexpr uint64_t kMaxLinkTargetLength = 4095;
enum EntryMethod : uint8_t { MethodStored = 0, MethodZstd = 1, MethodChunks = 2, MethodInBlock = 3, MethodShared = 4 };
enum RecordTag { TagEntry, TagBlock, TagEnd, TagUnknown };

inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Load64(const uint8_t* p) { return Load32(p) | (uint64_t(Load32(p + 4)) << 32); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  Store16(p, uint16_t(v));
  Store16(p + 2, uint16_t(v >> 16));
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, uint32_t(v));
  Store32(p + 4, uint32_t(v >> 32));
}

// XXH3-64, seed 0: the one checksum of the format.
uint64_t Checksum(const void* data, size_t size);
uint64_t EmptyDataChecksum();

// Checksum() of data that arrives in pieces.
class ChecksumStream {
 public:
  ChecksumStream();
  void Reset();
  void Update(const void* data, size_t size);
  uint64_t Digest() const;

 private:
  std::unique_ptr<XXH3_state_s, void (*)(XXH3_state_s*)> state_;
};

// --- Volume header ------------------------------------------------------
struct VolumeHeader {
  uint64_t archiveId;
  uint32_t number;
  uint32_t flags;
  uint64_t streamOffset;
};
enum VolumeHeaderCheck { VolumeHeaderValid, VolumeNoSignature, VolumeBadChecksum };
void EncodeVolumeHeader(const VolumeHeader& header, uint8_t out[kVolumeHeaderSize]);
VolumeHeaderCheck DecodeVolumeHeader(const uint8_t in[kVolumeHeaderSize], VolumeHeader* header);

// The name of volume `number` (0 is the first volume itself).
std::string VolumeFileName(const std::string& firstVolume, uint32_t number);

// --- Archive header -----------------------------------------------------
struct ArchiveHeaderFixed {
  uint16_t majorVersion;
  uint16_t minorVersion;
  uint32_t flags;
  uint32_t commentLength;
};
void DecodeArchiveHeaderFixed(const uint8_t in[kArchiveHeaderFixedSize], ArchiveHeaderFixed* fixed);
// Version and comment length, checked before the comment is read:
// ResultSuccess, ResultBadData or ResultUnknownFormat.
int32_t CheckArchiveHeaderFixed(const ArchiveHeaderFixed& fixed);
// Wide enough for any declared comment length, checked or not.
inline uint64_t ArchiveHeaderSize(const ArchiveHeaderFixed& fixed) {
  return uint64_t(kArchiveHeaderFixedSize) + fixed.commentLength + kChecksumSize;
}
// The whole header (fixed part, comment, checksum):
// ResultSuccess, ResultBadData or ResultUnknownFormat.
int32_t CheckArchiveHeader(const uint8_t* whole, const ArchiveHeaderFixed& fixed);
// Minor version 2 with the metadata flag, 1 with other flags, else 0: the
// archive is then 1.0.
void AppendArchiveHeader(const std::string& comment, std::string* out, uint32_t flags = 0);

// --- Entry header -------------------------------------------------------
struct EntryFixed {
  uint8_t kind;
  uint8_t method;
  uint16_t nameLength;
  uint16_t commentLength;
  uint16_t permissions;
  uint32_t flags;
  uint64_t size;
  uint64_t storedSize;
  uint64_t dataChecksum;
  int64_t mtimeSeconds;
  uint32_t mtimeNanoseconds;
  uint32_t chunkSize;  // method 2 only, else reserved
  // With the metadata flag the low 16 bits of flags, else 0.
  uint16_t metadataLength;
  // Method 4 where the `shared data` flag is set: the header holds the
  // reference after its metadata area, the record and member whose data
  // this is.
  bool shared;
  uint64_t sharedOffset;
  uint32_t sharedMember;
};
constexpr size_t kEntryDataChecksumOffset = 32;  // of dataChecksum in the fixed part
constexpr uint32_t kMaxNanoseconds = 999999999;
RecordTag DecodeTag(const uint8_t in[kTagSize]);
// The metadata length is taken from the flags only where `archiveFlags`
// allow it, so that an older archive's header is bounded as before.  The
// reference is not read yet: DecodeReference does, once the whole header is.
void DecodeEntryFixed(const uint8_t in[kEntryHeaderFixedSize], uint32_t archiveFlags, EntryFixed* fixed);
void DecodeReference(const uint8_t* whole, EntryFixed* fixed);
// Whether the name length is in bounds, so that the whole header may be read.
bool EntryLengthsValid(const EntryFixed& fixed);
inline size_t EntryHeaderSize(const EntryFixed& fixed) {
  return kEntryHeaderFixedSize + fixed.nameLength + fixed.commentLength + fixed.metadataLength +
         (fixed.shared ? kReferenceSize : 0) + kChecksumSize;
}
// What the entry's data takes of its block's data: none when it is shared.
inline uint64_t BlockDataSize(const EntryFixed& fixed) { return fixed.shared ? 0 : fixed.size; }
// Whether a shared entry's reference names a record before it: the entry
// stands at `recordOffset` in the stream, as the member `member` of a
// block there, or as an entry record there (member 0, so that it cannot
// name itself).
bool ReferenceEarlier(const EntryFixed& fixed, uint64_t recordOffset, uint32_t member, bool inBlock);
// Where a header stands: what the archive's flags allow, and whether it is
// a block's member (method 3 only) or a record of its own (never method 3).
struct EntryPlace {
  uint32_t archiveFlags = 0;
  bool inBlock = false;
};
// The whole header but its metadata area, which only the entry's use
// needs (CheckMetadata): ResultSuccess or ResultBadData.
int32_t CheckEntryHeader(const uint8_t* whole, const EntryFixed& fixed, EntryPlace place = {});
inline const char* EntryName(const uint8_t* whole) {
  return reinterpret_cast<const char*>(whole + kEntryHeaderFixedSize);
}
inline const char* EntryComment(const uint8_t* whole, const EntryFixed& fixed) {
  return EntryName(whole) + fixed.nameLength;
}
inline const uint8_t* EntryMetadataArea(const uint8_t* whole, const EntryFixed& fixed) {
  return whole + kEntryHeaderFixedSize + fixed.nameLength + fixed.commentLength;
}
// `fixed`'s lengths are taken from name, comment and metadata (an encoded
// area of at most kMaxMetadataLength bytes, empty without the flag); a
// shared entry's reference follows the metadata.
void AppendEntryHeader(EntryFixed fixed, const std::string& name, const std::string& comment,
                       const std::string& metadata, std::string* out);

// --- Chunks (method 2) ------------------------------------------------
constexpr uint32_t kMinChunkSize = uint32_t(1) << 16;
constexpr uint32_t kMaxChunkSize = uint32_t(1) << 24;
constexpr size_t kChunkLengthSize = 4;
// What a frame may take beyond its decoded size (zstd's worst case is far
// less), for chunks and a block's frames alike.
constexpr uint32_t kFrameSlack = uint32_t(1) << 17;
bool IsValidChunkSize(uint32_t chunkSize);
// For a method 2 header that passed CheckEntryHeader.
uint64_t ChunkCount(const EntryFixed& fixed);
uint32_t ChunkDecodedSize(const EntryFixed& fixed, uint64_t index);
bool ChunkStoredLengthValid(uint32_t storedLength, uint32_t chunkSize);
void AppendChunkLength(uint32_t storedLength, std::string* out);

// --- Block ------------------------------------------------------------
constexpr size_t kBlockHeaderSize = 40;
constexpr uint32_t kMaxBlockMembers = 65535;
constexpr uint32_t kMaxBlockDecodedSize = uint32_t(1) << 24;  // headers, and data
constexpr uint32_t kMaxBlockStoredSize = kMaxBlockDecodedSize + kFrameSlack;
struct BlockHeader {
  uint32_t memberCount;
  uint32_t headersSize;
  uint32_t headersStoredSize;
  uint32_t dataSize;
  uint32_t dataStoredSize;
};
void AppendBlockHeader(const BlockHeader& header, std::string* out);
// The fixed part, tag included: ResultSuccess, or ResultBadData when its
// checksum, a bound or the reserved field is wrong.
int32_t DecodeBlockHeader(const uint8_t in[kBlockHeaderSize], BlockHeader* header);
inline uint64_t BlockRecordSize(const BlockHeader& header) {
  return kBlockHeaderSize + uint64_t(header.headersStoredSize) + header.dataStoredSize;
}
// The decoded member headers of the block at `recordOffset` in the stream:
// exactly memberCount sound members, whose sizes, shared ones left out,
// add up to dataSize, each shared one naming a record before it.  On
// success `starts`, if given, holds where each begins in `headers`.
// ResultSuccess or ResultBadData.
int32_t CheckBlockMembers(const uint8_t* headers, const BlockHeader& header, uint32_t archiveFlags,
                          uint64_t recordOffset, std::vector<uint32_t>* starts = nullptr);

// --- Shared data ------------------------------------------------------
// What a reader keeps for the references that follow, each counted by
// SharedReachOf: the blocks it has passed whole, within kSharedReach, the
// earliest in the stream going first; and a copy of each target it has
// produced from a block, if of at most kSharedCopyReachMost, within
// kSharedCopiesReach, the one named longest ago going first.  A writer
// that names a target only while a reader keeps it so makes no reader
// decode a block twice.  Not a rule of the format: any earlier record may
// be named.
constexpr uint64_t kSharedReach = uint64_t(8) << 20;
constexpr uint64_t kSharedCopiesReach = kSharedReach / 2;
constexpr uint64_t kSharedCopyReachMost = kSharedCopiesReach / 4;
constexpr uint64_t kSharedReachPerMember = 96;
constexpr uint64_t SharedReachOf(uint64_t dataSize, uint64_t memberCount) {
  return dataSize + memberCount * kSharedReachPerMember;
}

// --- End record ---------------------------------------------------------
void AppendEndRecord(uint64_t entryCount, std::string* out);
// ResultSuccess when the record is sound and counts `entriesRead`,
// else ResultBadData.
int32_t CheckEndRecord(const uint8_t in[kEndRecordSize], uint64_t entriesRead);

// --- Text -------------------------------------------------------------
// A name holds no byte 0-31 or 127; a comment none of those but TAB, LF and
// CR.  Neither can then move a terminal's cursor, forge a line of output
// or send the terminal a command.  Bytes 128-255 stay allowed.
bool IsValidNameText(const char* text, size_t length);
bool IsValidCommentText(const char* text, size_t length);

// A link's target: 1 to kMaxLinkTargetLength bytes, no NUL; any other byte,
// '/' and ".." included, as a system's links take it.
bool IsValidLinkTarget(const char* target, size_t length);

// --- Names --------------------------------------------------------------
// Whether an entry name may be written below a directory: relative, no
// empty, "." or ".." component, no drive prefix, and no backslash unless
// `archiveFlags` has the metadata flag, under which it is a byte of its
// component (archives before it may mean a separator by it).
bool IsSafeEntryName(const char* name, size_t length, uint32_t archiveFlags);

}  // namespace vesk

#endif  // VESK_FORMAT_H
