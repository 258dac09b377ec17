// format.h - the VESK v1 structures of docs/FORMAT.md: constants, byte
// order, checksums, and encoding and checking of each record.  Shared by
// the reader (libdevesk) and the writer (mkvesk), so that both agree on
// every byte by construction.
#ifndef VESK_FORMAT_H
#define VESK_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
constexpr size_t kMaxEntryHeaderSize =
    kEntryHeaderFixedSize + kMaxNameLength + kMaxCommentLength + kChecksumSize;
constexpr uint16_t kMajorVersion = 1;
constexpr uint16_t kMinorVersion = 0;
constexpr uint32_t kVolumeFlagLast = 1;
constexpr uint32_t kRequiredArchiveFlags = 0x0000FFFF;
constexpr uint32_t kKnownArchiveFlags = 0;
constexpr uint16_t kPermissionMask = 0777;
constexpr int kMaxWindowLog = 27;
constexpr uint64_t kMaxSize = uint64_t(1) << 63;  // sizes are below this

enum EntryKind : uint8_t { KindFile = 0, KindDirectory = 1 };
enum EntryMethod : uint8_t { MethodStored = 0, MethodZstd = 1 };
enum RecordTag { TagEntry, TagEnd, TagUnknown };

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
void AppendArchiveHeader(const std::string& comment, std::string* out);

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
  uint32_t reserved;
};
RecordTag DecodeTag(const uint8_t in[kTagSize]);
void DecodeEntryFixed(const uint8_t in[kEntryHeaderFixedSize], EntryFixed* fixed);
// Whether the name length is in bounds, so that the whole header may be read.
bool EntryLengthsValid(const EntryFixed& fixed);
inline size_t EntryHeaderSize(const EntryFixed& fixed) {
  return kEntryHeaderFixedSize + fixed.nameLength + fixed.commentLength + kChecksumSize;
}
// The whole header: ResultSuccess or ResultBadData.
int32_t CheckEntryHeader(const uint8_t* whole, const EntryFixed& fixed);
inline const char* EntryName(const uint8_t* whole) {
  return reinterpret_cast<const char*>(whole + kEntryHeaderFixedSize);
}
inline const char* EntryComment(const uint8_t* whole, const EntryFixed& fixed) {
  return EntryName(whole) + fixed.nameLength;
}
// `fixed`'s lengths are taken from name and comment.
void AppendEntryHeader(EntryFixed fixed, const std::string& name, const std::string& comment,
                       std::string* out);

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

// --- Names --------------------------------------------------------------
// Whether an entry name may be written below a directory: relative, no
// empty, "." or ".." component, no backslash, no drive prefix.
bool IsSafeEntryName(const char* name, size_t length);

}  // namespace vesk

#endif  // VESK_FORMAT_H
