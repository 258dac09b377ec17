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
  archiveFlags_ = fixed.flags;
  *comment = header + kArchiveHeaderFixedSize;
  *commentLength = fixed.commentLength;
  return ResultSuccess;
}

int32_t RecordReader::Next(ParsedEntry* entry) {
  if (membersLeft_ > 0) {
    NextMember(entry);
    return ResultSuccess;
  }
  if (const int32_t result = PassBlockData(); result != ResultSuccess) return result;
  recordOffset_ = stream_.Position();
  if (const int32_t result = stream_.Read(header_.get(), kTagSize); result != ResultSuccess)
    return result;
  switch (DecodeTag(header_.get())) {
    case TagEntry: return ReadEntryHeader(entry);
    case TagBlock: return BlocksAllowed() ? ReadBlock(entry) : ResultBadData;
    case TagEnd: return ReadEndRecord();
    case TagUnknown: break;
  }
  return ResultBadData;
}

void RecordReader::Restart() {
  membersLeft_ = 0;
  block_.reset();
  std::vector<uint8_t>().swap(memberHeaders_);
}

int32_t RecordReader::PassBlockData() {
  if (membersLeft_ > 0 || !block_) return ResultSuccess;
  const uint64_t unread = block_->storedRemaining;
  block_.reset();
  return stream_.Skip(unread);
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
  DecodeEntryFixed(header, archiveFlags_, &fixed);
  if (!EntryLengthsValid(fixed)) return ResultBadData;
  if (const int32_t result = stream_.Read(header + kEntryHeaderFixedSize,
                                          EntryHeaderSize(fixed) - kEntryHeaderFixedSize);
      result != ResultSuccess)
    return result;
  if (const int32_t result = CheckEntryHeader(header, fixed, EntryPlace{archiveFlags_, false});
      result != ResultSuccess)
    return result;
  DecodeReference(header, &fixed);
  if (fixed.shared && !ReferenceEarlier(fixed, recordOffset_, 0, false)) return ResultBadData;
  Fill(header, fixed, entry);
  entry->dataRemaining = fixed.storedSize;
  return ResultSuccess;
}

void RecordReader::Fill(const uint8_t* header, const EntryFixed& fixed, ParsedEntry* entry) {
  *entry = ParsedEntry();
  entry->fixed = fixed;
  entry->name.assign(EntryName(header), fixed.nameLength);
  entry->comment.assign(EntryComment(header, fixed), fixed.commentLength);
  entry->metadata.assign(reinterpret_cast<const char*>(EntryMetadataArea(header, fixed)), fixed.metadataLength);
  entry->recordOffset = recordOffset_;
  ++entriesRead_;
}

// The whole block is checked before its first member is given: fixed
// part, headers frame, every member header, and the sizes against the data.
int32_t RecordReader::ReadBlock(ParsedEntry* entry) {
  uint8_t* const fixedBytes = header_.get();
  if (const int32_t result = stream_.Read(fixedBytes + kTagSize, kBlockHeaderSize - kTagSize);
      result != ResultSuccess)
    return result;
  BlockHeader fixed{};
  if (const int32_t result = DecodeBlockHeader(fixedBytes, &fixed); result != ResultSuccess) return result;
  if (const int32_t result = DecodeMemberHeaders(fixed); result != ResultSuccess) return result;
  if (CheckBlockMembers(memberHeaders_.data(), fixed, archiveFlags_, recordOffset_) != ResultSuccess) return ResultBadData;
  // A data frame cut by the archive's end is known here already.
  if (stream_.IsLastVolume() && stream_.RemainingInVolume() < fixed.dataStoredSize) return ResultBadData;
  block_ = std::make_shared<BlockData>();
  block_->fixed = fixed;
  block_->recordOffset = recordOffset_;
  block_->storedRemaining = fixed.dataStoredSize;
  memberDataOffset_ = 0;
  memberStart_ = 0;
  membersLeft_ = fixed.memberCount;
  NextMember(entry);
  return ResultSuccess;
}

// Into the buffer of the blocks before, which only grows: a fresh page
// costs a fault, and a block of tens of thousands of members has megabytes
// of headers.  It holds the largest block's size until the archive is
// closed; that block needed as much at once anyway.
int32_t RecordReader::DecodeMemberHeaders(const BlockHeader& fixed) {
  if (!headersDecoder_) headersDecoder_ = std::make_unique<FrameDecoder>();
  memberHeaders_.resize(fixed.headersSize);
  return headersDecoder_
      ->DecodeFromStream(stream_, fixed.headersStoredSize, memberHeaders_.data(), memberHeaders_.size())
      .result;
}

// Its headers were checked: every member is sound.
std::vector<uint64_t> RecordReader::MemberSizes() const {
  const uint32_t memberCount = block_->fixed.memberCount;
  std::vector<uint64_t> sizes;
  sizes.reserve(memberCount);
  size_t start = 0;
  for (uint32_t i = 0; i < memberCount; ++i) {
    EntryFixed fixed{};
    DecodeEntryFixed(memberHeaders_.data() + start, archiveFlags_, &fixed);
    sizes.push_back(BlockDataSize(fixed));
    start += EntryHeaderSize(fixed);
  }
  return sizes;
}

std::vector<EntryFixed> RecordReader::MemberFields() const {
  std::vector<EntryFixed> fields(block_->fixed.memberCount);
  size_t start = 0;
  for (EntryFixed& fixed : fields) {
    DecodeEntryFixed(memberHeaders_.data() + start, archiveFlags_, &fixed);
    DecodeReference(memberHeaders_.data() + start, &fixed);
    start += EntryHeaderSize(fixed);
  }
  return fields;
}

void RecordReader::NextMember(ParsedEntry* entry) {
  const uint32_t index = block_->fixed.memberCount - membersLeft_;
  const uint8_t* const header = memberHeaders_.data() + memberStart_;
  EntryFixed fixed{};
  DecodeEntryFixed(header, archiveFlags_, &fixed);
  DecodeReference(header, &fixed);
  Fill(header, fixed, entry);
  entry->block = block_;
  entry->blockOffset = memberDataOffset_;
  entry->blockMember = index;
  memberDataOffset_ += BlockDataSize(fixed);
  memberStart_ += EntryHeaderSize(fixed);
  --membersLeft_;
}

}  // namespace vesk
