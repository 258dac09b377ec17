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

// The data's own checksum, when it yields exactly the declared size.
bool DataChecksum(const EntryFixed& entry, const uint8_t* stored, uint64_t* checksum) {
  if (entry.method == MethodStored) {
    *checksum = Checksum(stored, entry.storedSize);
    return true;
  }
  if (entry.method != MethodZstd || entry.size > kMaxRepairedData) return false;
  std::vector<uint8_t> data(entry.size + 1);
  const size_t got = ZSTD_decompress(data.data(), data.size(), stored, entry.storedSize);
  if (ZSTD_isError(got) || got != entry.size) return false;
  *checksum = Checksum(data.data(), got);
  return true;
}

// Repairs the entry at `position`; where the next record starts, or 0 when
// the entry cannot be followed.
size_t RepairEntry(std::string* stream, size_t position) {
  if (stream->size() - position < kEntryHeaderFixedSize) return 0;
  EntryFixed entry{};
  DecodeEntryFixed(At(stream, position), &entry);
  const size_t headerSize = EntryHeaderSize(entry);
  if (stream->size() - position < headerSize) return 0;
  const size_t dataAt = position + headerSize;
  const bool dataWhole = entry.storedSize <= stream->size() - dataAt;
  uint64_t checksum = 0;
  if (dataWhole && DataChecksum(entry, At(stream, dataAt), &checksum)) Store64(At(stream, position + 32), checksum);
  RepairChecksum(stream, position, headerSize - kChecksumSize);
  return dataWhole ? dataAt + entry.storedSize : 0;
}

}  // namespace

void RepairStream(std::string* stream) {
  if (stream->size() < kArchiveHeaderFixedSize + kChecksumSize) return;
  const size_t commentLength = Load32(At(stream, 8));
  if (commentLength > stream->size() - kArchiveHeaderFixedSize - kChecksumSize) return;
  RepairChecksum(stream, 0, kArchiveHeaderFixedSize + commentLength);
  size_t position = kArchiveHeaderFixedSize + commentLength + kChecksumSize;
  while (position != 0 && stream->size() - position >= kTagSize) {
    const RecordTag tag = DecodeTag(At(stream, position));
    if (tag == TagEntry) {
      position = RepairEntry(stream, position);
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
