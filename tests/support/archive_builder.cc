// archive_builder.cc - test archives from the codec's Append* records.
#include "archive_builder.h"

#include <algorithm>
#include <stdexcept>

#include <zstd.h>

namespace vesk::test {

// Turns Entry descriptions into archive bytes, with single values open to replacement so that a
// test can make them disagree. Stream derives the archive flags, writes the header and passes each
// entry to AppendEntry, which encodes the data and fills the fixed fields, or hands an entry with
// members to AppendBlock. Shared entries need a second pass, because their offsets are known only
// after the records have been laid out. WriteVolumes then cuts a finished stream into files.
std::string MetadataArea(const EntryMetadata& metadata) {
  std::string area;
  if (!EncodeMetadata(metadata, &area)) throw std::length_error("metadata area too long");
  return area;
}

Entry File(std::string name, std::string data, EntryMethod method) {
  Entry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  entry.method = method;
  return entry;
}

Entry Directory(std::string name) {
  Entry entry;
  entry.name = std::move(name);
  entry.kind = KindDirectory;
  entry.permissions = 0750;
  return entry;
}

Entry Chunked(std::string name, std::string data, uint32_t chunkSize) {
  Entry entry = File(std::move(name), std::move(data), MethodChunks);
  entry.chunkSize = chunkSize;
  return entry;
}

Entry Shared(std::string name, std::string data, size_t record, uint32_t member) {
  Entry entry = File(std::move(name), std::move(data), MethodShared);
  entry.sharesRecord = record;
  entry.sharesMember = member;
  return entry;
}

Entry Block(std::vector<Entry> members) {
  Entry block;
  block.members = std::move(members);
  return block;
}

uint64_t EntryCount(const std::vector<Entry>& entries) {
  uint64_t count = 0;
  // A file beside a block of three members counts as 4; the block record itself is not counted.
  for (const Entry& entry : entries) count += entry.members.empty() ? 1 : entry.members.size();
  return count;
}

std::string ChunkedData(const std::string& data, uint32_t chunkSize) {
  std::string stored;
  // The step must be above zero. With a step of 64, 150 bytes give chunks of 64, 64 and 22; empty
  // data gives none.
  for (size_t at = 0; at < data.size(); at += chunkSize) {
    const std::string frame = Zstd(data.substr(at, chunkSize));
    uint8_t length[kChunkLengthSize];
    // The prefix is the length of the compressed frame, not of the bytes it decodes to.
    Store32(length, uint32_t(frame.size()));
    stored.append(reinterpret_cast<const char*>(length), sizeof length);
    stored.append(frame);
  }
  return stored;
}

Entry Link(std::string name, std::string target, EntryMethod method) {
  // The target is held as the entry's data, so it is encoded, sized and checksummed like file
  // contents.
  Entry entry = File(std::move(name), std::move(target), method);
  entry.kind = KindLink;
  entry.permissions = 0777;
  return entry;
}

namespace {

bool HoldsLink(const std::vector<Entry>& entries) {
  // Members are searched too, since a link inside a block must also set the archive's flag.
  return std::any_of(entries.begin(), entries.end(),
                     [](const Entry& entry) { return entry.kind == KindLink || HoldsLink(entry.members); });
}

bool HoldsMetadata(const std::vector<Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const Entry& entry) {
    // A special kind counts even when its metadata area is empty.
    return !entry.metadata.empty() || IsSpecialKind(entry.kind) || HoldsMetadata(entry.members);
  });
}

bool HoldsShared(const std::vector<Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const Entry& entry) { return entry.method == MethodShared || HoldsShared(entry.members); });
}

// Each shared entry's offset, where not given, from the records' offsets.
void ResolveShared(const std::vector<uint64_t>& offsets, uint64_t end, std::vector<Entry>* entries) {
  for (Entry& entry : *entries) {
    ResolveShared(offsets, end, &entry.members);
    // An offset the test gave is kept. An index past the last record gets the end of the entries:
    // with offsets 40 and 90 and end 130, record 1 resolves to 90 and record 5 to 130.
    if (entry.method == MethodShared && !entry.sharesOffset)
      entry.sharesOffset = entry.sharesRecord < offsets.size() ? offsets[entry.sharesRecord] : end;
  }
}

}  // namespace

std::string Zstd(const std::string& data, int level) {
  // The bound is zstd's worst case for this size, so the frame always fits; the unused tail is cut
  // off below.
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress(&frame[0], frame.size(), data.data(), data.size(), level);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

std::string Unending(const std::string& data) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // The pledged size is what lets the frame header declare the content size, which streaming would
  // otherwise not know at the start.
  ZSTD_CCtx_setPledgedSrcSize(context, data.size());
  std::string frame(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer out{&frame[0], frame.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // Flushed, never ended: zstd marks a block last only when told to end.
  while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_flush) != 0) {}
  ZSTD_freeCCtx(context);
  frame.resize(out.pos);
  return frame;
}

// The explicit length is needed because the bytes include zeros, at which a plain C string would
// end.
std::string Skippable() { return std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8); }

namespace {

std::string EncodedData(const Entry& entry) {
  // Replacement bytes win over the method and are written as they stand, without compression.
  if (entry.storedData) return *entry.storedData;
  switch (entry.method) {
    case MethodZstd: return Zstd(entry.data);
    case MethodChunks: return ChunkedData(entry.data, entry.chunkSize);
    // Neither method stores bytes behind its own header: a block member's data goes into the
    // block's data frame, and a shared entry's data belongs to another record.
    case MethodInBlock:
    case MethodShared: return "";
    default: return entry.data;
  }
}

void AppendBlock(const Entry& block, std::string* stream) {
  std::string headers;
  std::string data;
  // Each member is copied because its method may change here. The default MethodStored becomes
  // MethodInBlock, so plain File entries can be used as members.
  for (Entry member : block.members) {
    if (member.method == MethodStored) member.method = MethodInBlock;
    // A shared member adds nothing to the block's data. Members of 10 and 5 bytes and a shared one
    // of 7 give 15 bytes.
    if (member.method != MethodShared) data += member.data;
    AppendEntry(member, &headers);
  }
  const std::string headersFrame = block.headersFrame ? *block.headersFrame : Zstd(headers);
  // A block without data gets no data frame at all, rather than a frame of nothing.
  const std::string dataFrame = block.storedData ? *block.storedData : data.empty() ? "" : Zstd(data);
  // The frame sizes follow the bytes really written, replaced or not, while the decoded sizes
  // still describe the members. A replaced frame can therefore contradict its declared decoded
  // size.
  BlockHeader fixed{uint32_t(block.members.size()), uint32_t(headers.size()),
                    uint32_t(headersFrame.size()), uint32_t(data.size()), uint32_t(dataFrame.size())};
  if (block.blockTweak != nullptr) block.blockTweak(fixed);
  AppendBlockHeader(fixed, stream);
  stream->append(headersFrame);
  stream->append(dataFrame);
}

}  // namespace

void AppendEntry(const Entry& entry, std::string* stream) {
  // For a block, only the members and the block's own overrides are used; its name, comment and
  // times are not written.
  if (!entry.members.empty()) return AppendBlock(entry, stream);
  const std::string stored = EncodedData(entry);
  EntryFixed fixed{};
  fixed.kind = entry.kind;
  fixed.method = entry.method;
  fixed.permissions = entry.permissions;
  fixed.size = entry.declaredSize ? *entry.declaredSize : entry.data.size();
  // Taken from the bytes that will follow, so it stays true even with storedData; only the tweak
  // can change it.
  fixed.storedSize = stored.size();
  // The checksum covers the uncompressed data, so it is meaningful for shared and block members
  // that store nothing here.
  fixed.dataChecksum =
      entry.dataChecksum ? *entry.dataChecksum : Checksum(entry.data.data(), entry.data.size());
  fixed.mtimeSeconds = entry.mtimeSeconds;
  fixed.mtimeNanoseconds = entry.mtimeNanoseconds;
  if (entry.method == MethodChunks) fixed.chunkSize = entry.chunkSize;
  fixed.shared = entry.method == MethodShared;
  fixed.sharedOffset = entry.sharesOffset.value_or(0);
  fixed.sharedMember = entry.sharesMember;
  // Runs last, so it sees the final fields and nothing computed later undoes its change.
  if (entry.tweak != nullptr) entry.tweak(fixed);
  AppendEntryHeader(fixed, entry.name, entry.comment, entry.metadata, stream);
  stream->append(stored);
}

std::string Stream(const std::string& archiveComment, const std::vector<Entry>& entries,
                   bool withEndRecord) {
  // Looking at the top level is enough: a chunked entry inside a block lies in an entry that has
  // members already.
  const bool blocks = std::any_of(entries.begin(), entries.end(), [](const Entry& entry) {
    return !entry.members.empty() || entry.method == MethodChunks;
  });
  const uint32_t flags = (blocks ? kArchiveFlagBlocks : 0) | (HoldsLink(entries) ? kArchiveFlagLinks : 0) |
                        (HoldsMetadata(entries) ? kArchiveFlagMetadata : 0) |
                        (HoldsShared(entries) ? kArchiveFlagShared : 0);
  std::string stream;
  AppendArchiveHeader(archiveComment, &stream, flags);
  // Where the records begin. Offsets count from the start of the stream, archive header included.
  const size_t start = stream.size();
  if (!HoldsShared(entries)) {
    for (const Entry& entry : entries) AppendEntry(entry, &stream);
  } else {
    // Twice: the records' offsets first, as references do not change them.
    std::vector<Entry> resolved = entries;
    std::vector<uint64_t> offsets;
    for (int pass = 0; pass < 2; ++pass) {
      // Drops the first pass's records but keeps the archive header.
      stream.resize(start);
      offsets.clear();
      for (const Entry& entry : resolved) {
        offsets.push_back(stream.size());
        AppendEntry(entry, &stream);
      }
      // Here the stream ends right after the last entry, which is the offset given to references
      // to records that do not exist.
      if (pass == 0) ResolveShared(offsets, stream.size(), &resolved);
    }
  }
  if (withEndRecord) AppendEndRecord(EntryCount(entries), &stream);
  return stream;
}

void WriteVolumes(const std::string& firstPath, const std::string& stream,
                  const std::vector<uint64_t>& cuts, uint64_t archiveId) {
  std::vector<uint64_t> starts = {0};
  starts.insert(starts.end(), cuts.begin(), cuts.end());
  for (size_t number = 0; number < starts.size(); ++number) {
    // Cuts 100 and 250 in a 400-byte stream give volumes of 100, 150 and 150 bytes, and only the
    // third is flagged last. Without cuts the single volume is both first and last.
    const bool last = number + 1 == starts.size();
    const uint64_t end = last ? stream.size() : starts[number + 1];
    // The start is an offset in the joined stream; the headers of earlier volumes are not counted
    // in it.
    VolumeHeader header{archiveId, uint32_t(number), last ? kVolumeFlagLast : 0, starts[number]};
    uint8_t bytes[kVolumeHeaderSize];
    EncodeVolumeHeader(header, bytes);
    WriteFile(VolumeFileName(firstPath, uint32_t(number)),
              std::string(reinterpret_cast<const char*>(bytes), sizeof bytes) +
                  stream.substr(starts[number], end - starts[number]));
  }
}

}  // namespace vesk::test
