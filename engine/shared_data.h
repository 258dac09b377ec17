// shared_data.h - the data of a shared entry (FORMAT.md 5.4), produced
// again from the earlier record its reference names.
#ifndef VESK_SHARED_DATA_H
#define VESK_SHARED_DATA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode_ahead.h"
#include "entry_decoder.h"
#include "file_system.h"
#include "format.h"
#include "frame_decoder.h"
#include "record_reader.h"

namespace vesk {

// What the blocks kept for references hold at most, their decoded data
// and their members' fields: a few blocks of the usual size.  A block read
// anew is read whole (its headers, then its data) once the kept ones leave
// it room, or alone when it needs more: what producing a reference may hold
// at once is then one block at the format's bounds with its members'
// fields, or a chunk's decoded bytes.
constexpr size_t kSharedDataKept = size_t(kSharedReach);
static_assert(sizeof(EntryFixed) + 8 <= kSharedReachPerMember, "a member's fields as kept");
constexpr size_t kSharedDataMemory = size_t(SharedReachOf(kMaxBlockDecodedSize, kMaxBlockMembers));

// Reads the earlier record through a view of the volumes of its own, so
// that the walk's stream, which may be a worker's, stays where it is; the
// data of the blocks last read so stays decoded for the references after
// them into the same blocks.  Caller's thread only: it may ask for a volume.
class SharedData {
 public:
  SharedData(ArchiveFiles& files, std::string firstVolumeName);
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
  // data starts, and its data as far as it decoded.
  struct KeptBlock {
    uint64_t offset = 0;
    std::vector<EntryFixed> members;
    std::vector<uint64_t> dataStarts;
    std::unique_ptr<uint8_t[]> data;  // dataSize bytes
    size_t dataSize = 0;
    FrameOutcome outcome;
    uint32_t uses = 0;  // references it served
    size_t Memory() const { return size_t(SharedReachOf(dataSize, members.size())); }
  };

  int32_t ProduceRecord(const EntryFixed& entry, EntryDecoder& decoder, FrameDecoder& frames, DataSink& sink);
  int32_t ProduceMember(const KeptBlock& block, const uint8_t* data, const EntryFixed& entry, DataSink& sink) const;
  std::unique_ptr<uint8_t[]> TakeData(size_t size);
  int32_t ReadBlock(FrameDecoder& frames, const ParsedEntry& first);
  void MakeRoomFor(size_t memory);
  int32_t MoveTo(uint64_t offset);
  int32_t ProduceChunks(const ParsedEntry& target, FrameDecoder& frames, DataSink& sink);

  ArchiveFiles& files_;
  const std::string firstVolumeName_;
  ChangeVolumeCallback changeVolume_;
  std::unique_ptr<ArchiveSource> source_;  // opened at the first reference
  KeptBlock* Find(uint64_t offset);

  std::vector<KeptBlock> kept_;  // the most recently used last
  // The walk's block, while its members pass: their fields so far.
  std::shared_ptr<BlockData> walkBlock_;
  KeptBlock walkFields_;
  // The data buffer of a block let go, for the next one: fresh memory
  // costs a fault per page.  Only one of a usual size is kept.
  std::unique_ptr<uint8_t[]> spare_;
  size_t spareSize_ = 0;
};

}  // namespace vesk

#endif  // VESK_SHARED_DATA_H
