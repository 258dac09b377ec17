// shared_data.h - the data of a shared entry (FORMAT.md 5.4), produced
// again from the earlier record its reference names.
#ifndef VESK_SHARED_DATA_H
#define VESK_SHARED_DATA_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decode_ahead.h"
#include "entry_decoder.h"
#include "file_system.h"
#include "format.h"
#include "frame_decoder.h"
#include "record_reader.h"

namespace vesk {

// What is kept for references (FORMAT.md 5.4): the blocks last passed or
// read, their decoded data and their members' fields, within
// kSharedDataKept, the earliest in the stream going first; and copies of
// targets once named, within kSharedCopiesKept, the one named longest ago
// going first.  A block read anew is read whole (its headers, then its
// data) once the kept ones leave it room, or alone, the copies gone too,
// when it needs more: what producing a reference may hold at once is then
// one block at the format's bounds with its members' fields, or a chunk's
// decoded bytes.
constexpr size_t kSharedDataKept = size_t(kSharedReach);
constexpr size_t kSharedCopiesKept = size_t(kSharedCopiesReach);
constexpr size_t kSharedCopyMost = size_t(kSharedCopyReachMost);
static_assert(sizeof(EntryFixed) + 8 <= kSharedReachPerMember, "a member's fields as kept");
constexpr size_t kSharedDataMemory = size_t(SharedReachOf(kMaxBlockDecodedSize, kMaxBlockMembers));
static_assert(kSharedDataKept + kSharedCopiesKept <= kSharedDataMemory, "blocks and copies kept at once");

// Reads the earlier record through a view of the volumes of its own, so
// that the walk's stream, which may be a worker's, stays where it is; the
// data of the blocks last read so stays decoded for the references after
// them into the same blocks.  Caller's thread only: it may ask for a volume.
class SharedData {
 public:
  // `frames`: the budget of the frames of the walk's blocks.
  SharedData(ArchiveFiles& files, std::string firstVolumeName, MemoryBudget& frames);
  ~SharedData();
  void SetChangeVolumeProc(ChangeVolumeCallback callback) { changeVolume_ = std::move(callback); }

  // Produces the data of a reference: the verified data of the file entry
  // that `entry`'s reference names, handed to `sink` as `entry`'s own.
  // ResultBadData when no sound record stands there, the member is not in
  // it, or it is not a file of the same size and data checksum whose data
  // is its own; else as decoding that entry gives (ResultBadData,
  // ResultUnknownFormat, a volume's failure, the sink's result).
  int32_t Produce(const EntryFixed& entry, EntryDecoder& decoder, FrameDecoder& frames, DataSink& sink);

  // The walk's entries, each as the caller is given it: a block's data,
  // once decoded for its own members, is kept for the references that
  // follow (a writer names earlier blocks close by), so that it is not
  // decoded again.
  void Pass(const ParsedEntry& entry);
  // Before the walk's next entry is taken: a block whose members have all
  // passed is kept and let go, so that its frame's room in the budget is
  // free for the worker.
  void Leave();

 private:
  // A block read for a reference: its members' fields, where each one's
  // data starts, and its data as far as it decoded.  Or a copy of one
  // member, a target, taken once verified: the copy of one file outlives
  // the blocks of many, so that a target that references name all along
  // stays while the blocks around it come and go.
  struct KeptBlock {
    uint64_t offset = 0;
    uint32_t firstMember = 0;  // of `members`, in the block
    std::vector<EntryFixed> members;
    std::vector<uint64_t> dataStarts;
    Buffer data;  // dataSize bytes
    bool framed = false;  // a frame's, given back to the frames' budget
    size_t dataSize = 0;
    FrameOutcome outcome;
    size_t Memory() const { return size_t(SharedReachOf(dataSize, members.size())); }
    bool Holds(uint64_t record, uint32_t member) const {
      return offset == record && member >= firstMember && member - firstMember < members.size();
    }
  };
  // Blocks, or copies, the most recently named last, each found by its
  // record's offset and, for a copy, its member: a tree of many small
  // copies names thousands.
  struct KeptPool {
    using Key = std::pair<uint64_t, uint32_t>;
    std::list<KeptBlock> items;
    std::map<Key, std::list<KeptBlock>::iterator> index;
    size_t held = 0;  // Memory() of the items
    size_t limit = 0;
    bool byOffset = false;  // the earliest in the stream goes first, else the first item
    Key KeyOf(uint64_t offset, uint32_t member) const { return {offset, byOffset ? 0 : member}; }
    bool Has(uint64_t offset, uint32_t member) const { return index.count(KeyOf(offset, member)) != 0; }
    KeptBlock* Find(uint64_t offset, uint32_t member);
    // Last, in place of any item of its key.
    void Add(KeptBlock item);
    // The one to go first when room is needed.
    std::list<KeptBlock>::iterator First() { return byOffset ? index.begin()->second : items.begin(); }
    void Drop(std::list<KeptBlock>::iterator item);
  };

  int32_t ProduceRecord(const EntryFixed& entry, EntryDecoder& decoder, FrameDecoder& frames, DataSink& sink);
  // `copyTarget`: a copy of the target is kept once it has been verified.
  int32_t ProduceMember(const KeptBlock& block, const uint8_t* data, const EntryFixed& entry, DataSink& sink,
                        bool copyTarget);
  void KeepCopy(const KeptBlock& block, const uint8_t* data, uint32_t index);
  Buffer TakeData(size_t size);
  // Drops items of `pool` until `memory` more fits, or none is left.
  void MakeRoom(KeptPool& pool, size_t memory);
  void LetGo(KeptBlock& kept);
  int32_t ReadBlock(FrameDecoder& frames, const ParsedEntry& first);
  void MakeRoomForBlock(size_t memory);
  int32_t MoveTo(uint64_t offset);
  int32_t ProduceChunks(const ParsedEntry& target, FrameDecoder& frames, DataSink& sink);

  ArchiveFiles& files_;
  const std::string firstVolumeName_;
  ChangeVolumeCallback changeVolume_;
  std::unique_ptr<ArchiveSource> source_;  // opened at the first reference

  KeptPool blocks_{{}, {}, 0, kSharedDataKept, true};
  KeptPool copies_{{}, {}, 0, kSharedCopiesKept, false};
  // The walk's block, while its members pass: their fields so far.
  std::shared_ptr<BlockData> walkBlock_;
  KeptBlock walkFields_;
  // The data buffer of a block read and let go, for the next one: fresh
  // memory costs a fault per page.  Only one of a usual size is kept.
  // The frames' buffers go back to their budget.
  Buffer spare_;
  MemoryBudget& frames_;
};

}  // namespace vesk

#endif  // VESK_SHARED_DATA_H
