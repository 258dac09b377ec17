// checksum_repair.cc
#include "checksum_repair.h"

#include <cstdint>
#include <vector>

#include <zstd.h>

#include "format.h"

namespace vesk::fuzz {
namespace {

// Larger data is left as it is: decoding it for every input costs too much.
constexpr uint64_t kMaxRepairedData = 1 << 20;

uint8_t* At(std::string* bytes, size_t position) { return reinterpret_cast<uint8_t*>(&(*bytes)[position]); }

// Rewrites the checksum after `length` bytes at `position`.
void RepairChecksum(std::string* bytes, size_t position, size_t length) {
  Store64(At(bytes, position + length), Checksum(At(bytes, position), length));
}

// The frames' decoded bytes, when they decode to at most `limit` bytes.
bool Decompress(const uint8_t* stored, size_t storedSize, size_t limit, std::string* data) {
  data->assign(limit + 1, '\0');
  const size_t got = ZSTD_decompress(&(*data)[0], data->size(), stored, storedSize);
  if (ZSTD_isError(got) || got > limit) return false;
  data->resize(got);
  return true;
}

// The chunks of a method 2 entry, decoded one after another.
bool DecodeChunks(const uint8_t* stored, uint64_t storedSize, size_t limit, std::string* data) {
  data->clear();
  std::string chunk;
  for (uint64_t at = 0; at < storedSize;) {
    if (storedSize - at < kChunkLengthSize) return false;
    const uint32_t length = Load32(stored + at);
    at += kChunkLengthSize;
    if (length > storedSize - at || !Decompress(stored + at, length, limit - data->size(), &chunk)) return false;
    data->append(chunk);
    at += length;
  }
  return true;
}

// The data's own checksum, when it yields exactly the declared size.
bool DataChecksum(const EntryFixed& entry, const uint8_t* stored, uint64_t* checksum) {
  if (entry.method == MethodStored) {
    *checksum = Checksum(stored, entry.storedSize);
    return true;
  }
  if (entry.size > kMaxRepairedData) return false;
  std::string data;
  const bool decoded = entry.method == MethodZstd    ? Decompress(stored, entry.storedSize, entry.size, &data)
                       : entry.method == MethodChunks ? DecodeChunks(stored, entry.storedSize, entry.size, &data)
                                                      : false;
  if (!decoded || data.size() != entry.size) return false;
  *checksum = Checksum(data.data(), data.size());
  return true;
}

// Each member header's checksums, those of its data where the block's
// data decoded: the member headers are changed in place.
void RepairMembers(std::string* headers, const std::string* data, uint32_t archiveFlags) {
  uint64_t dataAt = 0;
  for (size_t at = 0; headers->size() - at >= kEntryHeaderFixedSize;) {
    EntryFixed member{};
    DecodeEntryFixed(At(headers, at), archiveFlags, &member);
    const size_t headerSize = EntryHeaderSize(member);
    if (headers->size() - at < headerSize) return;
    // A shared member's checksum is its target's: left as it is.
    if (data != nullptr && !member.shared && member.size <= data->size() - dataAt) {
      Store64(At(headers, at + kEntryDataChecksumOffset), Checksum(data->data() + dataAt, size_t(member.size)));
      dataAt += member.size;
    }
    RepairChecksum(headers, at, headerSize - kChecksumSize);
    at += headerSize;
  }
}

// Repairs the block at `position`: its members inside the headers frame,
// which is compressed again (so the record's length may change), then the
// fixed part.  Where the next record starts, or 0.
size_t RepairBlock(std::string* stream, size_t position, uint32_t archiveFlags) {
  if (stream->size() - position < kBlockHeaderSize) return 0;
  const uint8_t* fixed = At(stream, position);
  const uint32_t headersSize = Load32(fixed + 8);
  const uint32_t headersStored = Load32(fixed + 12);
  const uint32_t dataSize = Load32(fixed + 16);
  const uint32_t dataStored = Load32(fixed + 20);
  const size_t headersAt = position + kBlockHeaderSize;
  if (stream->size() - headersAt < uint64_t(headersStored) + dataStored) return 0;
  std::string headers;
  if (headersSize <= kMaxRepairedData &&
      Decompress(At(stream, headersAt), headersStored, headersSize, &headers)) {
    std::string data;
    const bool dataDecoded = dataSize <= kMaxRepairedData &&
                             Decompress(At(stream, headersAt + headersStored), dataStored, dataSize, &data);
    RepairMembers(&headers, dataDecoded ? &data : nullptr, archiveFlags);
    std::string frame(ZSTD_compressBound(headers.size()), '\0');
    const size_t framed = ZSTD_compress(&frame[0], frame.size(), headers.data(), headers.size(), 1);
    if (!ZSTD_isError(framed)) {
      frame.resize(framed);
      stream->replace(headersAt, headersStored, frame);
      Store32(At(stream, position + 12), uint32_t(framed));
      Store32(At(stream, position + 8), uint32_t(headers.size()));
    }
  }
  RepairChecksum(stream, position, kBlockHeaderSize - kChecksumSize);
  return headersAt + Load32(At(stream, position + 12)) + dataStored;
}

// Repairs the entry at `position`; where the next record starts, or 0 when
// the entry cannot be followed.
size_t RepairEntry(std::string* stream, size_t position, uint32_t archiveFlags) {
  if (stream->size() - position < kEntryHeaderFixedSize) return 0;
  EntryFixed entry{};
  DecodeEntryFixed(At(stream, position), archiveFlags, &entry);
  const size_t headerSize = EntryHeaderSize(entry);
  if (stream->size() - position < headerSize) return 0;
  const size_t dataAt = position + headerSize;
  const bool dataWhole = entry.storedSize <= stream->size() - dataAt;
  uint64_t checksum = 0;
  if (dataWhole && DataChecksum(entry, At(stream, dataAt), &checksum)) Store64(At(stream, position + kEntryDataChecksumOffset), checksum);
  RepairChecksum(stream, position, headerSize - kChecksumSize);
  return dataWhole ? dataAt + entry.storedSize : 0;
}

}  // namespace

void RepairStream(std::string* stream) {
  if (stream->size() < kArchiveHeaderFixedSize + kChecksumSize) return;
  const size_t commentLength = Load32(At(stream, 8));
  if (commentLength > stream->size() - kArchiveHeaderFixedSize - kChecksumSize) return;
  RepairChecksum(stream, 0, kArchiveHeaderFixedSize + commentLength);
  const uint32_t archiveFlags = Load32(At(stream, 4));
  size_t position = kArchiveHeaderFixedSize + commentLength + kChecksumSize;
  while (position != 0 && stream->size() - position >= kTagSize) {
    const RecordTag tag = DecodeTag(At(stream, position));
    if (tag == TagEntry) {
      position = RepairEntry(stream, position, archiveFlags);
    } else if (tag == TagBlock) {
      position = RepairBlock(stream, position, archiveFlags);
    } else {
      if (tag == TagEnd && stream->size() - position >= kEndRecordSize)
        RepairChecksum(stream, position, kEndRecordSize - kChecksumSize);
      return;
    }
  }
}

void RepairArchive(std::string* archive) {
  if (archive->size() < kVolumeHeaderSize) return;
  RepairChecksum(archive, 0, kVolumeHeaderSize - kChecksumSize);
  std::string stream = archive->substr(kVolumeHeaderSize);
  RepairStream(&stream);
  archive->replace(kVolumeHeaderSize, std::string::npos, stream);
}

}  // namespace vesk::fuzz
