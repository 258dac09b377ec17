// shared_data.cc - a reference's record read and decoded again.
#include "shared_data.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "devesk.h"
#include "file_ahead.h"

namespace vesk {
namespace {

// The target's data is the referring entry's: the same file, size and
// checksum, and a data of its own (no chains).
bool TargetMatches(const EntryFixed& target, const EntryFixed& entry) {
  return target.kind == KindFile && !target.shared && target.size == entry.size &&
         target.dataChecksum == entry.dataChecksum;
}

}  // namespace

SharedData::SharedData(ArchiveFiles& files, std::string firstVolumeName)
    : files_(files), firstVolumeName_(std::move(firstVolumeName)) {}

SharedData::~SharedData() = default;

int32_t SharedData::Produce(const EntryFixed& entry, EntryDecoder& decoder, FrameDecoder& frames, DataSink& sink) {
  if (walkBlock_ && walkBlock_->recordOffset == entry.sharedOffset && walkBlock_->frame) {
    // An earlier member of the walk's own block, from its frame.
    walkFields_.outcome = walkBlock_->frame->Wait();
    return ProduceMember(walkFields_, walkBlock_->frame->Decoded(), entry, sink);
  }
  if (KeptBlock* kept = Find(entry.sharedOffset); kept != nullptr) return ProduceMember(*kept, kept->data.get(), entry, sink);
  const int32_t result = ProduceRecord(entry, decoder, frames, sink);
  // Where the view stands after a failure is not known: the next reference opens it again.
  if (result != ResultSuccess) source_.reset();
  return result;
}

// The record at the reference's offset: a broken record there, or another
// entry than the one named, is damaged data of the referring entry, whose
// own header was sound.
int32_t SharedData::ProduceRecord(const EntryFixed& entry, EntryDecoder& decoder, FrameDecoder& frames,
                                  DataSink& sink) {
  if (const int32_t result = MoveTo(entry.sharedOffset); result != ResultSuccess) return result;
  // Before the block's headers are decoded, the kept ones leave it room.
  uint8_t fixedPart[kBlockHeaderSize];
  BlockHeader block{};
  VolumeStream& stream = source_->stream;
  const bool sized = stream.RemainingInVolume() >= sizeof fixedPart &&
                     stream.PeekInVolume(fixedPart, sizeof fixedPart) == ResultSuccess &&
                     DecodeBlockHeader(fixedPart, &block) == ResultSuccess;
  if (sized) MakeRoomFor(size_t(SharedReachOf(std::max(block.headersSize, block.dataSize), block.memberCount)));
  ParsedEntry target;
  // The end record there is no entry.
  if (const int32_t result = source_->records.Next(&target); result != ResultSuccess)
    return result == ResultEndOfArchive ? ResultBadData : result;
  if (target.block) {
    if (const int32_t result = ReadBlock(frames, target); result != ResultSuccess) return result;
    return ProduceMember(kept_.back(), kept_.back().data.get(), entry, sink);
  }
  if (entry.sharedMember != 0 || !TargetMatches(target.fixed, entry)) return ResultBadData;
  if (target.fixed.method == MethodChunks && source_->records.BlocksAllowed())
    return ProduceChunks(target, frames, sink);
  return decoder.Decode(stream, target.fixed, &target.dataRemaining, sink);
}

// The block whose first member is `first`, kept whole: its members' fields,
// then its data, decoded once for every reference into it.
int32_t SharedData::ReadBlock(FrameDecoder& frames, const ParsedEntry& first) {
  KeptBlock block;
  block.offset = first.block->recordOffset;
  block.members = source_->records.MemberFields();
  source_->records.Restart();  // its headers go before its data comes
  uint64_t start = 0;
  for (const EntryFixed& member : block.members) {
    block.dataStarts.push_back(start);
    start += BlockDataSize(member);
  }
  const BlockHeader& fixed = first.block->fixed;
  MakeRoomFor(size_t(SharedReachOf(fixed.dataSize, block.members.size())));
  block.data = TakeData(fixed.dataSize);
  block.dataSize = fixed.dataSize;
  block.outcome = fixed.dataSize == 0 ? FrameOutcome{0, ResultSuccess}
                                      : frames.DecodeFromStream(source_->stream, fixed.dataStoredSize,
                                                                block.data.get(), fixed.dataSize);
  kept_.push_back(std::move(block));
  return ResultSuccess;
}

// Drops blocks until `memory` more fits, or none is left: of those named
// least often, the one used longest ago first, so that a block many later
// copies name stays while the walk's blocks pass.
void SharedData::MakeRoomFor(size_t memory) {
  size_t held = 0;
  for (const KeptBlock& block : kept_) held += block.Memory();
  while (!kept_.empty() && held + memory > kSharedDataKept) {
    const auto drop = std::min_element(kept_.begin(), kept_.end(),
                                       [](const KeptBlock& a, const KeptBlock& b) { return a.uses < b.uses; });
    held -= drop->Memory();
    if (drop->dataSize > spareSize_ && drop->dataSize <= kSharedDataKept / 2) {
      spare_ = std::move(drop->data);
      spareSize_ = drop->dataSize;
    }
    kept_.erase(drop);
  }
}

// Of at least `size` bytes; a kept block's dataSize is that size, so a
// buffer given back may be larger than it says.
std::unique_ptr<uint8_t[]> SharedData::TakeData(size_t size) {
  if (spare_ && spareSize_ >= size) {
    spareSize_ = 0;
    return std::move(spare_);
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[size]);
}

SharedData::KeptBlock* SharedData::Find(uint64_t offset) {
  const auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const KeptBlock& block) { return block.offset == offset; });
  if (kept == kept_.end()) return nullptr;
  ++kept->uses;
  std::rotate(kept, kept + 1, kept_.end());
  return &kept_.back();
}

void SharedData::Pass(const ParsedEntry& entry) {
  if (!entry.block) return;
  if (entry.block != walkBlock_) {
    walkBlock_ = entry.block;
    walkFields_ = KeptBlock();
    walkFields_.offset = entry.block->recordOffset;
  }
  walkFields_.members.push_back(entry.fixed);
  walkFields_.dataStarts.push_back(entry.blockOffset);
}

// A copy of the data: the frame's room goes back to the worker now.
void SharedData::Leave() {
  if (!walkBlock_ || walkFields_.members.size() < walkBlock_->fixed.memberCount) return;
  const std::shared_ptr<BlockData> block = std::move(walkBlock_);
  if (!block->frame || Find(walkFields_.offset) != nullptr) return;
  KeptBlock kept = std::move(walkFields_);
  kept.outcome = block->frame->Wait();
  kept.dataSize = block->fixed.dataSize;
  MakeRoomFor(kept.Memory());
  kept.data = TakeData(kept.dataSize);
  // A block of no data, or one whose frame failed at once, has no bytes to copy.
  if (kept.outcome.valid > 0) std::memcpy(kept.data.get(), block->frame->Decoded(), kept.outcome.valid);
  kept_.push_back(std::move(kept));
}

int32_t SharedData::ProduceMember(const KeptBlock& block, const uint8_t* data, const EntryFixed& entry,
                                  DataSink& sink) const {
  if (entry.sharedMember >= block.members.size()) return ResultBadData;
  const EntryFixed& target = block.members[entry.sharedMember];
  if (!TargetMatches(target, entry)) return ResultBadData;
  BlockAssembler assembler(target, sink);
  if (const int32_t result = AddDecodedBytes(assembler, data, block.outcome,
                                             block.dataStarts[entry.sharedMember], target.size);
      result != ResultSuccess)
    return result;
  return assembler.Finish();
}

// The view's stream at `offset`, at a record's start: from where it stands
// when that is before, else from the first volume again.
int32_t SharedData::MoveTo(uint64_t offset) {
  if (source_) {
    VolumeStream& stream = source_->stream;
    source_->records.Restart();
    if (offset >= stream.Position()) return stream.Skip(offset - stream.Position());
    if (stream.Rewind(offset) == ResultSuccess) return ResultSuccess;
  }
  source_ = std::make_unique<ArchiveSource>(files_, firstVolumeName_);
  source_->stream.SetChangeVolumeProc(changeVolume_);
  const uint8_t* comment = nullptr;
  size_t commentLength = 0;
  int32_t result = source_->stream.OpenFirstVolume();
  if (result == ResultSuccess) result = source_->records.ReadArchiveHeader(&comment, &commentLength);
  if (result == ResultSuccess && offset < source_->stream.Position()) result = ResultBadData;
  if (result == ResultSuccess) result = source_->stream.Skip(offset - source_->stream.Position());
  if (result != ResultSuccess) source_.reset();
  return result;
}

// One chunk at a time, each into the same buffer, which the kept blocks
// make room for.
int32_t SharedData::ProduceChunks(const ParsedEntry& target, FrameDecoder& frames, DataSink& sink) {
  const EntryFixed& fixed = target.fixed;
  MakeRoomFor(fixed.chunkSize);
  const std::unique_ptr<uint8_t[]> chunk(new uint8_t[fixed.chunkSize]);
  VolumeStream& stream = source_->stream;
  uint64_t remaining = target.dataRemaining;
  BlockAssembler assembler(fixed, sink);
  for (uint64_t index = 0; index < ChunkCount(fixed); ++index) {
    uint32_t storedLength = 0;
    if (const int32_t result = ReadChunkLength(stream, fixed, index, &remaining, &storedLength);
        result != ResultSuccess)
      return result;
    const uint32_t size = ChunkDecodedSize(fixed, index);
    const FrameOutcome outcome = frames.DecodeFromStream(stream, storedLength, chunk.get(), size);
    remaining -= storedLength;
    if (const int32_t result = AddDecodedBytes(assembler, chunk.get(), outcome, 0, size); result != ResultSuccess)
      return result;
  }
  return assembler.Finish();
}

}  // namespace vesk
