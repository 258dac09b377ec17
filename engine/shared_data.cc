// shared_data.cc - a reference's record read and decoded again.
#include "shared_data.h"

#include <algorithm>
#include <cstring>
#include <iterator>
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

SharedData::SharedData(ArchiveFiles& files, std::string firstVolumeName, MemoryBudget& frames)
    : files_(files), firstVolumeName_(std::move(firstVolumeName)), frames_(frames) {}

SharedData::~SharedData() = default;

int32_t SharedData::Produce(const EntryFixed& entry, EntryDecoder& decoder, FrameDecoder& frames, DataSink& sink) {
  if (walkBlock_ && walkBlock_->recordOffset == entry.sharedOffset && walkBlock_->frame) {
    // An earlier member of the walk's own block, from its frame.
    walkFields_.outcome = walkBlock_->frame->Wait();
    return ProduceMember(walkFields_, walkBlock_->frame->Decoded(), entry, sink, true);
  }
  if (KeptBlock* copy = copies_.Find(entry.sharedOffset, entry.sharedMember); copy != nullptr)
    return ProduceMember(*copy, copy->data.bytes.get(), entry, sink, false);
  if (KeptBlock* block = blocks_.Find(entry.sharedOffset, entry.sharedMember); block != nullptr)
    return ProduceMember(*block, block->data.bytes.get(), entry, sink, true);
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
  if (sized) MakeRoomForBlock(size_t(SharedReachOf(std::max(block.headersSize, block.dataSize), block.memberCount)));
  ParsedEntry target;
  // The end record there is no entry.
  if (const int32_t result = source_->records.Next(&target); result != ResultSuccess)
    return result == ResultEndOfArchive ? ResultBadData : result;
  if (target.block) {
    if (const int32_t result = ReadBlock(frames, target); result != ResultSuccess) return result;
    const KeptBlock& read = blocks_.items.back();
    return ProduceMember(read, read.data.bytes.get(), entry, sink, true);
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
  MakeRoomForBlock(size_t(SharedReachOf(fixed.dataSize, block.members.size())));
  block.data = TakeData(fixed.dataSize);
  block.dataSize = fixed.dataSize;
  block.outcome = fixed.dataSize == 0 ? FrameOutcome{0, ResultSuccess}
                                      : frames.DecodeFromStream(source_->stream, fixed.dataStoredSize,
                                                                block.data.bytes.get(), fixed.dataSize);
  blocks_.Add(std::move(block));
  return ResultSuccess;
}

// A block of more than the blocks' room takes the copies' too.
void SharedData::MakeRoomForBlock(size_t memory) {
  MakeRoom(blocks_, memory);
  if (memory > blocks_.limit) MakeRoom(copies_, copies_.limit);
}

void SharedData::MakeRoom(KeptPool& pool, size_t memory) {
  while (pool.held + memory > pool.limit && !pool.items.empty()) {
    const auto drop = pool.First();
    LetGo(*drop);
    pool.Drop(drop);
  }
}

void SharedData::LetGo(KeptBlock& kept) {
  if (kept.framed) {
    frames_.Adopt(std::move(kept.data));
  } else if (kept.data.capacity > spare_.capacity && kept.data.capacity <= kSharedDataKept / 2) {
    spare_ = std::move(kept.data);
  }
}

// Of at least `size` bytes; a kept block's dataSize is that size, so a
// buffer given back may be larger than it says.
Buffer SharedData::TakeData(size_t size) {
  if (spare_.bytes && spare_.capacity >= size) return std::exchange(spare_, Buffer{});
  return NewBuffer(std::max<size_t>(size, 1));
}

SharedData::KeptBlock* SharedData::KeptPool::Find(uint64_t offset, uint32_t member) {
  const auto found = index.find(KeyOf(offset, member));
  if (found == index.end() || !found->second->Holds(offset, member)) return nullptr;
  items.splice(items.end(), items, found->second);
  return &items.back();
}

void SharedData::KeptPool::Add(KeptBlock item) {
  const Key key = KeyOf(item.offset, item.firstMember);
  if (const auto old = index.find(key); old != index.end()) Drop(old->second);
  held += item.Memory();
  items.push_back(std::move(item));
  index.emplace(key, std::prev(items.end()));
}

void SharedData::KeptPool::Drop(std::list<KeptBlock>::iterator item) {
  held -= item->Memory();
  index.erase(KeyOf(item->offset, item->firstMember));
  items.erase(item);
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
  if (!block->frame || blocks_.Has(walkFields_.offset, 0)) return;
  KeptBlock walk = std::move(walkFields_);
  walk.outcome = block->frame->Wait();
  walk.dataSize = block->fixed.dataSize;
  MakeRoom(blocks_, walk.Memory());
  // A frame no file made ahead still fills is the walk's alone: its bytes
  // are kept as they are.
  walk.framed = block->frame.use_count() == 1 && block->frame->Decoded() != nullptr;
  if (walk.framed) {
    walk.data = block->frame->TakeDecoded();
  } else {
    walk.data = TakeData(walk.dataSize);
    // A block of no data, or one whose frame failed at once, has no bytes to copy.
    if (walk.outcome.valid > 0) std::memcpy(walk.data.bytes.get(), block->frame->Decoded(), walk.outcome.valid);
  }
  blocks_.Add(std::move(walk));
}

int32_t SharedData::ProduceMember(const KeptBlock& block, const uint8_t* data, const EntryFixed& entry,
                                  DataSink& sink, bool copyTarget) {
  if (!block.Holds(block.offset, entry.sharedMember)) return ResultBadData;
  const uint32_t index = entry.sharedMember - block.firstMember;
  const EntryFixed& target = block.members[index];
  if (!TargetMatches(target, entry)) return ResultBadData;
  BlockAssembler assembler(target, sink);
  if (const int32_t result = AddDecodedBytes(assembler, data, block.outcome, block.dataStarts[index], target.size);
      result != ResultSuccess)
    return result;
  const int32_t result = assembler.Finish();
  if (result == ResultSuccess && copyTarget) KeepCopy(block, data, index);
  return result;
}

// The target's verified bytes, out of the block that holds them, unless a
// copy is kept already; one of a block's size is not worth it.
void SharedData::KeepCopy(const KeptBlock& block, const uint8_t* data, uint32_t index) {
  const EntryFixed& target = block.members[index];
  KeptBlock copy;
  copy.offset = block.offset;
  copy.firstMember = block.firstMember + index;
  copy.members.push_back(target);
  copy.dataStarts.push_back(0);
  copy.dataSize = size_t(target.size);
  if (copy.Memory() > kSharedCopyMost) return;
  MakeRoom(copies_, copy.Memory());
  copy.data = NewBuffer(std::max<size_t>(copy.dataSize, 1));
  std::memcpy(copy.data.bytes.get(), data + block.dataStarts[index], copy.dataSize);
  copy.outcome = FrameOutcome{copy.dataSize, ResultSuccess};
  copies_.Add(std::move(copy));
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
  MakeRoomForBlock(fixed.chunkSize);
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
