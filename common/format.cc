// format.cc - encoding and checking of the VESK v1 records (docs/FORMAT.md).
#include "format.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <xxhash.h>
#ifdef VESK_XXH3_DISPATCH
#include <xxh_x86dispatch.h>  // the XXH3 calls below become its run-time choice
#endif

#include "devesk.h"

namespace vesk {
namespace {

// All three tags begin with 'V', and the entry and end tags differ only in their last byte ('T'
// against 'D'), so DecodeTag compares all four bytes.
constexpr uint8_t kEntryTag[kTagSize] = {'V', 'E', 'N', 'T'};
constexpr uint8_t kEndTag[kTagSize] = {'V', 'E', 'N', 'D'};
constexpr uint8_t kBlockTag[kTagSize] = {'V', 'B', 'L', 'K'};

// The checksum stands right behind the bytes it covers, so length + kChecksumSize bytes must be
// readable at `covered`.
bool ChecksumMatches(const uint8_t* covered, size_t length) {
  return Load64(covered + length) == Checksum(covered, length);
}

// Covers everything from `start` to the present end of *out, so it must come after the record's
// last field. `start` keeps records that already stand in the string out of the sum.
void AppendChecksumOf(size_t start, std::string* out) {
  uint8_t sum[kChecksumSize];
  Store64(sum, Checksum(out->data() + start, out->size() - start));
  out->append(reinterpret_cast<const char*>(sum), sizeof sum);
}

void AppendBytes(const uint8_t* bytes, size_t size, std::string* out) {
  out->append(reinterpret_cast<const char*>(bytes), size);
}

bool IsControlByte(unsigned char c) { return c < 32 || c == 127; }

bool IsCommentLayoutByte(unsigned char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Whether any of eight bytes is 0-31 or 127, with no branch on each: for
// a byte below 32 the subtraction sets its top bit and borrows only from
// bytes already found; 127 is the byte that XOR leaves 0.
bool WordHoldsControlByte(uint64_t word) {
  // Each constant repeats one value in all eight bytes: kOnes * 32 is 0x20 in each byte, kTops is
  // 0x80 in each.
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kTops = kOnes * 0x80;
  // ~word drops bytes 128-255: 0xC0 - 0x20 = 0xA0 has its top bit set too, but is no control byte.
  // A borrow may also mark the byte after a real hit (0x20 following 0x1F), which does no harm,
  // since only "any" is asked.
  const uint64_t below32 = (word - kOnes * 32) & ~word & kTops;
  const uint64_t delete127 = word ^ (kOnes * 127);
  return (below32 | ((delete127 - kOnes) & ~delete127 & kTops)) != 0;
}

// A plain loop for the few bytes of a tail or of one word, where the
// library's unrolled search or a vector loop costs more than the bytes.
template <typename Refused>
bool AnyRefused(const unsigned char* bytes, const unsigned char* end, Refused refused) {
  for (; bytes < end; ++bytes)
    if (refused(*bytes)) return true;
  return false;
}

// Every header's name and comment go through this: eight bytes at a time,
// byte by byte only in a word that holds a control byte, which `refused`
// then judges (it refuses control bytes only).
template <typename Refused>
bool NoByteRefused(const char* text, size_t length, Refused refused) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const auto* const end = bytes + length;
  // A text of 20 bytes takes two rounds here and leaves 4 bytes to the tail loop. One shorter than
  // 8 goes to the tail whole, and an empty one is accepted.
  for (; end - bytes >= 8; bytes += 8) {
    uint64_t word;
    // The text may start at any address, so the word is copied rather than read through a cast
    // pointer. Byte order does not matter, as the test does not ask which byte matched.
    std::memcpy(&word, bytes, sizeof word);
    if (WordHoldsControlByte(word) && AnyRefused(bytes, bytes + 8, refused)) return false;
  }
  return !AnyRefused(bytes, end, refused);
}

bool HasBlocks(EntryPlace place) { return (place.archiveFlags & kArchiveFlagBlocks) != 0; }

bool HasLinks(EntryPlace place) { return (place.archiveFlags & kArchiveFlagLinks) != 0; }

bool HasMetadata(uint32_t archiveFlags) { return (archiveFlags & kArchiveFlagMetadata) != 0; }

// Without the metadata flag every entry flag is reserved and so are the
// special permission bits.
bool FlagsPossible(const EntryFixed& f, EntryPlace place) {
  const bool metadata = HasMetadata(place.archiveFlags);
  // With the metadata flag the low 16 bits hold a length and only bits 16-31 must be 0; without it
  // a single set bit refuses the header.
  const uint32_t reservedFlags = metadata ? ~kEntryFlagMetadataLength : ~uint32_t(0);
  // Mode 04755 passes only with the metadata flag, 0755 with or without it. Bits above 07777 are
  // refused in both cases.
  const uint16_t permissions = metadata ? kPermissionMask | kSpecialPermissionMask : kPermissionMask;
  return (f.flags & reservedFlags) == 0 && (f.permissions & ~permissions) == 0;
}
bool HasShared(uint32_t archiveFlags) { return (archiveFlags & kArchiveFlagShared) != 0; }

// Offset 52 is the chunk size of a method 2 entry where blocks are allowed,
// and reserved everywhere else, as in 1.0.
bool ChunkFieldPossible(const EntryFixed& f, EntryPlace place) {
  // Without the blocks flag, method 2 is treated like an unknown method, so its field must be 0 as
  // well.
  const bool chunked = f.method == MethodChunks && HasBlocks(place) && !place.inBlock;
  if (!chunked) return f.chunkSize == 0;
  // An empty file cannot be chunked, and a chunk size of 0 must not get through: ChunkCount
  // divides by it.
  return f.size >= 1 && IsValidChunkSize(f.chunkSize);
}

// A member has method 3 and no data of its own; method 3 never stands
// alone where blocks are allowed (without them it is just unknown).
bool MethodPossibleHere(const EntryFixed& f, EntryPlace place) {
  // Tested before the block rule, because a shared entry may also be a block's member and then
  // keeps method 4 instead of 3. `size` still gives the length of the data referred to; only
  // storedSize must be 0.
  if (f.shared) return f.kind == KindFile && f.storedSize == 0;
  if (place.inBlock) return f.method == MethodInBlock && f.storedSize == 0;
  // Method numbers this code does not know pass here, so a sound header with one is not reported
  // as damaged.
  return f.method != MethodInBlock || !HasBlocks(place);
}

// Directories and the special files hold no data.
bool DataFreeFieldsPossible(const EntryFixed& f, EntryPlace place) {
  const uint8_t method = place.inBlock ? MethodInBlock : MethodStored;
  // The checksum must be that of zero bytes, which EmptyDataChecksum gives, and not merely 0.
  return f.method == method && f.size == 0 && f.storedSize == 0 && f.dataChecksum == EmptyDataChecksum();
}

// A link holds its target as a file holds data, in one frame at most: no
// chunks for a few bytes.
bool LinkFieldsPossible(const EntryFixed& f, EntryPlace place) {
  if (!HasLinks(place) || f.shared || f.size < 1 || f.size > kMaxLinkTargetLength) return false;
  // For a member, MethodPossibleHere settles the method. A link record of its own is limited to
  // the two methods that keep the data in one piece.
  return place.inBlock || f.method == MethodStored || f.method == MethodZstd;
}

bool KindPossible(const EntryFixed& f, EntryPlace place) {
  // Kinds 3-5 are settled here, so the next line has only 0-2 to accept, and 6 and above fail
  // there.
  if (IsSpecialKind(f.kind)) return HasMetadata(place.archiveFlags);
  return f.kind <= KindLink && (f.kind != KindLink || LinkFieldsPossible(f, place));
}

bool EntryFieldsPossible(const EntryFixed& f, EntryPlace place) {
  if (!KindPossible(f, place) || !FlagsPossible(f, place)) return false;
  if (f.mtimeNanoseconds > kMaxNanoseconds) return false;
  // With sizes below 2^63, later sums such as the rounding up in ChunkCount cannot overflow 64
  // bits.
  if (f.size >= kMaxSize || f.storedSize >= kMaxSize) return false;
  if (!ChunkFieldPossible(f, place) || !MethodPossibleHere(f, place)) return false;
  // Stored data is the data itself, so the two sizes must agree. Shared entries and members have
  // other methods and are not held to this.
  if (f.method == MethodStored && f.storedSize != f.size) return false;
  return (f.kind != KindDirectory && !IsSpecialKind(f.kind)) || DataFreeFieldsPossible(f, place);
}

bool InRange(uint32_t value, uint32_t low, uint32_t high) { return value >= low && value <= high; }

// A block has at least one member, so its headers are never empty. Its data may be: a block of
// directories alone has dataSize 0, and then the stored size must be 0 too.
bool BlockFieldsPossible(const BlockHeader& h) {
  if (!InRange(h.memberCount, 1, kMaxBlockMembers)) return false;
  if (!InRange(h.headersSize, 1, kMaxBlockDecodedSize) || !InRange(h.headersStoredSize, 1, kMaxBlockStoredSize))
    return false;
  if (h.dataSize > kMaxBlockDecodedSize) return false;
  return h.dataSize == 0 ? h.dataStoredSize == 0 : InRange(h.dataStoredSize, 1, kMaxBlockStoredSize);
}

// One member header at `at` of the decoded headers, checked whole; its
// size in *length.
bool MemberSound(const uint8_t* headers, size_t available, uint32_t archiveFlags, EntryFixed* fixed,
                 size_t* length) {
  // The order of these steps keeps reads inside `available`: first the fixed part must fit, then
  // the lengths it declares, and only then are the reference, the checksum and the text read.
  if (available < kEntryHeaderFixedSize || DecodeTag(headers) != TagEntry) return false;
  DecodeEntryFixed(headers, archiveFlags, fixed);
  if (!EntryLengthsValid(*fixed) || available < EntryHeaderSize(*fixed)) return false;
  *length = EntryHeaderSize(*fixed);
  // The reference is read before the checksum is verified, so *fixed counts only when this method
  // returns true.
  DecodeReference(headers, fixed);
  return CheckEntryHeader(headers, *fixed, EntryPlace{archiveFlags, true}) == ResultSuccess;
}

// A shared entry's reference, after the metadata area.
const uint8_t* ReferenceOf(const uint8_t* whole, const EntryFixed& f) {
  return EntryMetadataArea(whole, f) + f.metadataLength;
}

bool ReferenceReservedZero(const uint8_t* whole, const EntryFixed& f) {
  // The 16 bytes of a reference are an 8-byte offset, a 4-byte member number and these last 4,
  // which AppendEntryHeader leaves 0.
  return !f.shared || Load32(ReferenceOf(whole, f) + 12) == 0;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An empty component comes from a leading, trailing or doubled slash. Names that only start with
// dots, such as "..." or ".profile", are accepted.
bool IsUnsafeComponent(const char* start, size_t length) {
  if (length == 0) return true;
  if (length == 1 && start[0] == '.') return true;
  return length == 2 && start[0] == '.' && start[1] == '.';
}

}  // namespace

uint64_t Checksum(const void* data, size_t size) { return XXH3_64bits(data, size); }

uint64_t EmptyDataChecksum() { return XXH3_64bits(nullptr, 0); }

// The deleter is a plain function pointer, so the header needs no more than a forward declaration
// of the XXH3 state. The library returns null when it cannot allocate, and a new state must be
// reset before its first update.
ChecksumStream::ChecksumStream()
    : state_(XXH3_createState(), [](XXH3_state_s* state) { XXH3_freeState(state); }) {
  if (!state_) throw std::bad_alloc();
  Reset();
}

void ChecksumStream::Reset() { XXH3_64bits_reset(state_.get()); }

void ChecksumStream::Update(const void* data, size_t size) {
  XXH3_64bits_update(state_.get(), data, size);
}

// Leaves the state as it is, so more data may be added afterwards and a later digest covers all of
// it since the last Reset.
uint64_t ChecksumStream::Digest() const { return XXH3_64bits_digest(state_.get()); }

void EncodeVolumeHeader(const VolumeHeader& header, uint8_t out[kVolumeHeaderSize]) {
  std::memcpy(out, kSignature, sizeof kSignature);
  Store64(out + 8, header.archiveId);
  Store32(out + 16, header.number);
  Store32(out + 20, header.flags);
  Store64(out + 24, header.streamOffset);
  // Comes last, since it covers the 32 bytes before it, signature included.
  Store64(out + 32, Checksum(out, 32));
}

// The signature is tested first, so that a file of another kind is told apart from a damaged
// volume. *header is written only when both tests pass.
VolumeHeaderCheck DecodeVolumeHeader(const uint8_t in[kVolumeHeaderSize], VolumeHeader* header) {
  if (std::memcmp(in, kSignature, sizeof kSignature) != 0) return VolumeNoSignature;
  if (!ChecksumMatches(in, 32)) return VolumeBadChecksum;
  header->archiveId = Load64(in + 8);
  header->number = Load32(in + 16);
  header->flags = Load32(in + 20);
  header->streamOffset = Load64(in + 24);
  return VolumeHeaderValid;
}

// "a.vsk" gives "a.v03" for volume 3 and "a.v100" for volume 100. A name without the suffix is
// kept whole: "a" gives "a.v01". The comparison is case-sensitive, so "a.VSK" gives "a.VSK.v01".
std::string VolumeFileName(const std::string& firstVolume, uint32_t number) {
  if (number == 0) return firstVolume;
  static const char kFirstSuffix[] = ".vsk";
  const size_t suffixLength = sizeof kFirstSuffix - 1;
  std::string base = firstVolume;
  if (base.size() >= suffixLength &&
      base.compare(base.size() - suffixLength, suffixLength, kFirstSuffix) == 0) {
    base.resize(base.size() - suffixLength);
  }
  const std::string digits = std::to_string(number);
  return base + ".v" + (digits.size() < 2 ? "0" : "") + digits;
}

void DecodeArchiveHeaderFixed(const uint8_t in[kArchiveHeaderFixedSize], ArchiveHeaderFixed* fixed) {
  fixed->majorVersion = Load16(in);
  fixed->minorVersion = Load16(in + 2);
  fixed->flags = Load32(in + 4);
  fixed->commentLength = Load32(in + 8);
}

int32_t CheckArchiveHeaderFixed(const ArchiveHeaderFixed& fixed) {
  if (fixed.majorVersion == 0) return ResultBadData;
  // Tested before the comment length, so a later major version is reported as unknown even if that
  // field breaks this version's limit. The minor version refuses nothing.
  if (fixed.majorVersion > kMajorVersion) return ResultUnknownFormat;
  if (fixed.commentLength > kMaxCommentLength) return ResultBadData;
  return ResultSuccess;
}

int32_t CheckArchiveHeader(const uint8_t* whole, const ArchiveHeaderFixed& fixed) {
  // Repeated here so that `covered` stays bounded even if the caller skipped the check. `whole`
  // must hold ArchiveHeaderSize(fixed) bytes.
  const int32_t fixedResult = CheckArchiveHeaderFixed(fixed);
  if (fixedResult != ResultSuccess) return fixedResult;
  const size_t covered = kArchiveHeaderFixedSize + fixed.commentLength;
  if (!ChecksumMatches(whole, covered)) return ResultBadData;
  if (!IsValidCommentText(reinterpret_cast<const char*>(whole + kArchiveHeaderFixedSize),
                          fixed.commentLength))
    return ResultBadData;
  // Looked at only after the checksum matched, so a damaged flag field counts as bad data, not as
  // an unknown format. Only the low 16 bits can refuse an archive: an unknown 0x10 does, an
  // unknown 0x10000 is ignored.
  const uint32_t unknownRequired = fixed.flags & kRequiredArchiveFlags & ~kKnownArchiveFlags;
  return unknownRequired != 0 ? ResultUnknownFormat : ResultSuccess;
}

// The comment's length and text are not checked here. It must satisfy kMaxCommentLength and
// IsValidCommentText, or CheckArchiveHeader will refuse the result.
void AppendArchiveHeader(const std::string& comment, std::string* out, uint32_t flags) {
  const size_t start = out->size();
  uint8_t fixed[kArchiveHeaderFixedSize];
  Store16(fixed, kMajorVersion);
  // The shared flag raises the minor version to 2 just as the metadata flag does; links or blocks
  // alone give 1.
  const uint16_t minor = HasShared(flags) || HasMetadata(flags) ? kMinorVersionMetadata
                         : flags != 0                         ? kMinorVersionFlagged
                                                              : kMinorVersionPlain;
  Store16(fixed + 2, minor);
  Store32(fixed + 4, flags);
  Store32(fixed + 8, uint32_t(comment.size()));
  AppendBytes(fixed, sizeof fixed, out);
  out->append(comment);
  AppendChecksumOf(start, out);
}

RecordTag DecodeTag(const uint8_t in[kTagSize]) {
  if (std::memcmp(in, kEntryTag, kTagSize) == 0) return TagEntry;
  if (std::memcmp(in, kBlockTag, kTagSize) == 0) return TagBlock;
  if (std::memcmp(in, kEndTag, kTagSize) == 0) return TagEnd;
  return TagUnknown;
}

// Only unpacks: neither the tag nor any value is checked, so the results stay unverified until
// CheckEntryHeader accepts them.
void DecodeEntryFixed(const uint8_t in[kEntryHeaderFixedSize], uint32_t archiveFlags, EntryFixed* f) {
  f->kind = in[4];
  f->method = in[5];
  f->nameLength = Load16(in + 6);
  f->commentLength = Load16(in + 8);
  f->permissions = Load16(in + 10);
  f->flags = Load32(in + 12);
  f->size = Load64(in + 16);
  f->storedSize = Load64(in + 24);
  f->dataChecksum = Load64(in + kEntryDataChecksumOffset);
  // Seconds are signed and stored in two's complement, so a negative time survives the round trip
  // through AppendEntryHeader.
  f->mtimeSeconds = int64_t(Load64(in + 40));
  f->mtimeNanoseconds = Load32(in + 48);
  f->chunkSize = Load32(in + 52);
  f->metadataLength = HasMetadata(archiveFlags) ? uint16_t(f->flags & kEntryFlagMetadataLength) : 0;
  // Without the archive flag, method 4 is only an unknown method, and EntryHeaderSize then counts
  // no reference.
  f->shared = f->method == MethodShared && HasShared(archiveFlags);
  f->sharedOffset = 0;
  f->sharedMember = 0;
}

void DecodeReference(const uint8_t* whole, EntryFixed* f) {
  // An entry that is not shared has no reference bytes, so its zeros from DecodeEntryFixed stay.
  if (!f->shared) return;
  const uint8_t* reference = ReferenceOf(whole, *f);
  f->sharedOffset = Load64(reference);
  f->sharedMember = Load32(reference + 8);
}

// For member 3 of a block at offset 1000, a reference to (1000, 2) is earlier, while (1000, 3) is
// not. With offset 900 any member number passes, as that record's member count is not known here.
// A record of its own can never name its own offset.
bool ReferenceEarlier(const EntryFixed& f, uint64_t recordOffset, uint32_t member, bool inBlock) {
  if (f.sharedOffset != recordOffset) return f.sharedOffset < recordOffset;
  return inBlock && f.sharedMember < member;
}

// The comment and metadata lengths need no test: they are 16-bit fields and their limits are
// 65535.
bool EntryLengthsValid(const EntryFixed& fixed) {
  return fixed.nameLength >= 1 && fixed.nameLength <= kMaxNameLength;
}

// `fixed` must have been decoded from `whole` with the same archive flags, and
// EntryHeaderSize(fixed) bytes must be readable. The name length comes first because it bounds
// what the checksum reads, and fields and text are judged only once the checksum holds.
int32_t CheckEntryHeader(const uint8_t* whole, const EntryFixed& fixed, EntryPlace place) {
  if (!EntryLengthsValid(fixed)) return ResultBadData;
  if (!ChecksumMatches(whole, EntryHeaderSize(fixed) - kChecksumSize)) return ResultBadData;
  if (!EntryFieldsPossible(fixed, place) || !ReferenceReservedZero(whole, fixed)) return ResultBadData;
  const bool textValid = IsValidNameText(EntryName(whole), fixed.nameLength) &&
                         IsValidCommentText(EntryComment(whole, fixed), fixed.commentLength);
  return textValid ? ResultSuccess : ResultBadData;
}

// `f` is a copy, so the caller's lengths stay unchanged. The casts to 16 bits would cut longer
// strings, so the caller must keep name, comment and metadata within their limits.
void AppendEntryHeader(EntryFixed f, const std::string& name, const std::string& comment,
                       const std::string& metadata, std::string* out) {
  f.nameLength = uint16_t(name.size());
  f.commentLength = uint16_t(comment.size());
  f.metadataLength = uint16_t(metadata.size());
  // With no metadata the flags are written as given, so their low 16 bits must already be 0.
  if (!metadata.empty()) f.flags = (f.flags & ~kEntryFlagMetadataLength) | f.metadataLength;
  const size_t start = out->size();
  uint8_t fixed[kEntryHeaderFixedSize];
  std::memcpy(fixed, kEntryTag, kTagSize);
  fixed[4] = f.kind;
  fixed[5] = f.method;
  Store16(fixed + 6, f.nameLength);
  Store16(fixed + 8, f.commentLength);
  Store16(fixed + 10, f.permissions);
  Store32(fixed + 12, f.flags);
  Store64(fixed + 16, f.size);
  Store64(fixed + 24, f.storedSize);
  Store64(fixed + kEntryDataChecksumOffset, f.dataChecksum);
  Store64(fixed + 40, uint64_t(f.mtimeSeconds));
  Store32(fixed + 48, f.mtimeNanoseconds);
  Store32(fixed + 52, f.chunkSize);
  AppendBytes(fixed, sizeof fixed, out);
  out->append(name);
  out->append(comment);
  out->append(metadata);
  if (f.shared) {
    // Starts as zeros because the last 4 bytes are reserved and are not written below.
    uint8_t reference[kReferenceSize] = {};
    Store64(reference, f.sharedOffset);
    Store32(reference + 8, f.sharedMember);
    AppendBytes(reference, sizeof reference, out);
  }
  AppendChecksumOf(start, out);
}

// A power of two shares no bit with the number below it: 65536 & 65535 is 0, while 98304 & 98303
// is 65536 and is refused.
bool IsValidChunkSize(uint32_t chunkSize) {
  return InRange(chunkSize, kMinChunkSize, kMaxChunkSize) && (chunkSize & (chunkSize - 1)) == 0;
}

// Rounds up: 150000 bytes in chunks of 65536 give 215535 / 65536 = 3 chunks.
uint64_t ChunkCount(const EntryFixed& fixed) { return (fixed.size + fixed.chunkSize - 1) / fixed.chunkSize; }

// `index` must be below ChunkCount, or the subtraction wraps. With 150000 bytes in chunks of
// 65536, chunk 2 starts at 131072 and holds the last 18928 bytes.
uint32_t ChunkDecodedSize(const EntryFixed& fixed, uint64_t index) {
  const uint64_t start = index * fixed.chunkSize;
  return uint32_t(std::min<uint64_t>(fixed.chunkSize, fixed.size - start));
}

// A chunk may be stored larger than it decodes, by up to kFrameSlack: a chunk size of 65536 allows
// 196608. A length of 0 is refused.
bool ChunkStoredLengthValid(uint32_t storedLength, uint32_t chunkSize) {
  return InRange(storedLength, 1, chunkSize + kFrameSlack);
}

void AppendChunkLength(uint32_t storedLength, std::string* out) {
  uint8_t length[kChunkLengthSize];
  Store32(length, storedLength);
  AppendBytes(length, sizeof length, out);
}

void AppendBlockHeader(const BlockHeader& h, std::string* out) {
  const size_t start = out->size();
  // The fields fill 24 of these 32 bytes; the other 8 are the reserved field, which must stay 0
  // for DecodeBlockHeader.
  uint8_t fixed[kBlockHeaderSize - kChecksumSize] = {};
  std::memcpy(fixed, kBlockTag, kTagSize);
  Store32(fixed + 4, h.memberCount);
  Store32(fixed + 8, h.headersSize);
  Store32(fixed + 12, h.headersStoredSize);
  Store32(fixed + 16, h.dataSize);
  Store32(fixed + 20, h.dataStoredSize);
  AppendBytes(fixed, sizeof fixed, out);
  AppendChecksumOf(start, out);
}

// *h is filled before its bounds are checked, so its values may be used only after ResultSuccess.
int32_t DecodeBlockHeader(const uint8_t in[kBlockHeaderSize], BlockHeader* h) {
  if (DecodeTag(in) != TagBlock || !ChecksumMatches(in, kBlockHeaderSize - kChecksumSize)) return ResultBadData;
  h->memberCount = Load32(in + 4);
  h->headersSize = Load32(in + 8);
  h->headersStoredSize = Load32(in + 12);
  h->dataSize = Load32(in + 16);
  h->dataStoredSize = Load32(in + 20);
  if (Load64(in + 24) != 0 || !BlockFieldsPossible(*h)) return ResultBadData;
  return ResultSuccess;
}

// Walks the headers one after another, each member's length giving the start of the next. `header`
// should have passed DecodeBlockHeader, and `headers` must hold headersSize bytes. On failure
// `starts` may hold the members accepted so far.
int32_t CheckBlockMembers(const uint8_t* headers, const BlockHeader& header, uint32_t archiveFlags,
                          uint64_t recordOffset, std::vector<uint32_t>* starts) {
  if (starts != nullptr) starts->clear();
  size_t at = 0;
  uint64_t dataLeft = header.dataSize;
  for (uint32_t i = 0; i < header.memberCount; ++i) {
    EntryFixed fixed{};
    size_t length = 0;
    // `at` never exceeds headersSize, because MemberSound accepts only a header that fits in what
    // is left, so the subtraction cannot wrap.
    if (!MemberSound(headers + at, header.headersSize - at, archiveFlags, &fixed, &length)) return ResultBadData;
    if (fixed.shared && !ReferenceEarlier(fixed, recordOffset, i, true)) return ResultBadData;
    // Counting down avoids a sum of large declared sizes that could overflow. With dataSize 300
    // and members of 100, a shared 500 and 200, the rest goes 200, 200, 0.
    if (BlockDataSize(fixed) > dataLeft) return ResultBadData;
    dataLeft -= BlockDataSize(fixed);
    if (starts != nullptr) starts->push_back(uint32_t(at));
    at += length;
  }
  // Bytes left over in either area mean that the member count and the sizes disagree.
  return at == header.headersSize && dataLeft == 0 ? ResultSuccess : ResultBadData;
}

void AppendEndRecord(uint64_t entryCount, std::string* out) {
  const size_t start = out->size();
  uint8_t record[kEndRecordSize - kChecksumSize];
  std::memcpy(record, kEndTag, kTagSize);
  Store32(record + 4, 0);
  Store64(record + 8, entryCount);
  AppendBytes(record, sizeof record, out);
  AppendChecksumOf(start, out);
}

int32_t CheckEndRecord(const uint8_t in[kEndRecordSize], uint64_t entriesRead) {
  if (DecodeTag(in) != TagEnd || !ChecksumMatches(in, kEndRecordSize - kChecksumSize))
    return ResultBadData;
  // The count reveals missing entries even when each record that was read is sound in itself.
  if (Load32(in + 4) != 0 || Load64(in + 8) != entriesRead) return ResultBadData;
  return ResultSuccess;
}

// An empty name passes here; EntryLengthsValid is what refuses it.
bool IsValidNameText(const char* text, size_t length) {
  return NoByteRefused(text, length, [](unsigned char c) { return IsControlByte(c); });
}

bool IsValidCommentText(const char* text, size_t length) {
  // TAB, LF and CR make WordHoldsControlByte stop at their word, and this test then lets them
  // through; an escape byte (27) in the same word is still refused.
  return NoByteRefused(text, length, [](unsigned char c) { return IsControlByte(c) && !IsCommentLayoutByte(c); });
}

bool IsValidLinkTarget(const char* target, size_t length) {
  return length >= 1 && length <= kMaxLinkTargetLength && std::memchr(target, 0, length) == nullptr;
}

bool IsSafeEntryName(const char* name, size_t length, uint32_t archiveFlags) {
  if (length == 0) return false;
  if ((!HasMetadata(archiveFlags) && std::memchr(name, '\\', length) != nullptr) ||
      std::memchr(name, 0, length) != nullptr)
    return false;
  // Refuses "C:/x" and "C:x" alike, and therefore also a plain name such as "a:b".
  if (length >= 2 && IsDriveLetter(name[0]) && name[1] == ':') return false;
  const char* component = name;
  const char* const end = name + length;
  // Goes from slash to slash: "a/../b" passes "a" and fails at "..", while "a/" fails on the empty
  // component after its slash, and "/a" on the one before it.
  while (true) {
    const char* slash = static_cast<const char*>(std::memchr(component, '/', size_t(end - component)));
    const char* componentEnd = slash ? slash : end;
    if (IsUnsafeComponent(component, size_t(componentEnd - component))) return false;
    if (!slash) return true;
    component = slash + 1;
  }
}

}  // namespace vesk
