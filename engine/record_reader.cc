// record_reader.cc - header records read and checked before use.
#include "record_reader.h"

#include "devesk.h"

namespace vesk {

RecordReader::RecordReader(VolumeStream& stream)
    : stream_(stream), header_(new uint8_t[kMaxEntryHeaderSize]) {}

// In FORMAT.md's order: where the header ends comes first, whatever its
// version, so that a header cut by the volume's end is broken, not newer.
int32_t RecordReader::ReadArchiveHeader(const uint8_t** comment, size_t* commentLength) {
  uint8_t* const header = header_.get();
  if (stream_.RemainingInVolume() < kArchiveHeaderFixedSize) return ResultBadData;
  if (const int32_t result = stream_.Read(header, kArchiveHeaderFixedSize); result != ResultSuccess)
    return result;
  ArchiveHeaderFixed fixed{};
  DecodeArchiveHeaderFixed(header, &fixed);
  const uint64_t rest = ArchiveHeaderSize(fixed) - kArchiveHeaderFixedSize;
  if (stream_.RemainingInVolume() < rest) return ResultBadData;
  if (const int32_t result = CheckArchiveHeaderFixed(fixed); result != ResultSuccess) return result;
  if (const int32_t result = stream_.Read(header + kArchiveHeaderFixedSize, size_t(rest));
      result != ResultSuccess)
    return result;
  if (const int32_t result = CheckArchiveHeader(header, fixed); result != ResultSuccess) return result;
  *comment = header + kArchiveHeaderFixedSize;
  *commentLength = fixed.commentLength;
  return ResultSuccess;
}

int32_t RecordReader::Next(ParsedEntry* entry) {
  if (const int32_t result = stream_.Read(header_.get(), kTagSize); result != ResultSuccess)
    return result;
  switch (DecodeTag(header_.get())) {
    case TagEntry: return ReadEntryHeader(entry);
    case TagEnd: return ReadEndRecord();
    case TagBlock:  // until blocks are read
    case TagUnknown: break;
  }
  return ResultBadData;
}

int32_t RecordReader::ReadEndRecord() {
  uint8_t* const end = header_.get();
  if (const int32_t result = stream_.Read(end + kTagSize, kEndRecordSize - kTagSize);
      result != ResultSuccess)
    return result;
  const int32_t result = CheckEndRecord(end, entriesRead_);
  return result == ResultSuccess ? ResultEndOfArchive : result;
}

// The fixed part first, so that its lengths bound what is read next.
int32_t RecordReader::ReadEntryHeader(ParsedEntry* entry) {
  uint8_t* const header = header_.get();
  if (const int32_t result = stream_.Read(header + kTagSize, kEntryHeaderFixedSize - kTagSize);
      result != ResultSuccess)
    return result;
  EntryFixed fixed{};
  DecodeEntryFixed(header, &fixed);
  if (!EntryLengthsValid(fixed)) return ResultBadData;
  if (const int32_t result = stream_.Read(header + kEntryHeaderFixedSize,
                                          EntryHeaderSize(fixed) - kEntryHeaderFixedSize);
      result != ResultSuccess)
    return result;
  if (const int32_t result = CheckEntryHeader(header, fixed); result != ResultSuccess) return result;
  *entry = ParsedEntry();
  entry->fixed = fixed;
  entry->name.assign(EntryName(header), fixed.nameLength);
  entry->comment.assign(EntryComment(header, fixed), fixed.commentLength);
  entry->dataRemaining = fixed.storedSize;
  ++entriesRead_;
  return ResultSuccess;
}

}  // namespace vesk
