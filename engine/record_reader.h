// record_reader.h - the records of the stream, one after the other: the
// archive header, then entry headers (block members one by one) up to the
// end record.
#ifndef VESK_RECORD_READER_H
#define VESK_RECORD_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format.h"
#include "volume_stream.h"
#include "worker_pool.h"

namespace vesk {

class PreparedFile;

// A block's data frame, shared by its members.
struct BlockData {
  BlockHeader fixed{};
  uint64_t recordOffset = 0;  // of its fixed part in the stream
  uint64_t storedRemaining = 0;  // of the data frame, still in the stream
  // Once read (and decoded, or being decoded on a worker).
  std::shared_ptr<FrameJob> frame;
};

// One entry as its header gives it, with its data decoded or still in the stream.
struct ParsedEntry {
  EntryFixed fixed{};
  std::string name;
  std::string comment;
  std::string metadata;  // its sound area, decoded only where used
  // Of its record in the stream, its own or its block's: with blockMember,
  // what a reference to it names.
  uint64_t recordOffset = 0;
  uint64_t dataRemaining = 0;  // stored bytes not yet passed
  // Decoded ahead, on a worker: what a sink would have been given and the
  // decoder's result, once the job is done.
  bool decoded = false;
  std::shared_ptr<FrameJob> dataJob;
  // A block's member, the blockMember-th: its data starts at blockOffset
  // in the block's data.
  std::shared_ptr<BlockData> block;
  uint64_t blockOffset = 0;
  uint32_t blockMember = 0;
  // A member's file, being made ahead for the caller's extraction.
  std::shared_ptr<PreparedFile> prepared;
  // Chunked data read ahead: its chunks follow the entry in the queue.
  bool chunksAhead = false;
  uint64_t chunksTaken = 0;  // chunks delivered, read ahead or not
  bool chunksDone = false;   // every chunk read ahead has been taken
};

class RecordReader {
 public:
  explicit RecordReader(VolumeStream& stream);

  // The archive header, which must lie wholly in the first volume, so that
  // opening never needs another one.  *comment points into the reader's
  // buffer until the next call.
  int32_t ReadArchiveHeader(const uint8_t** comment, size_t* commentLength);
  // The next record: ResultSuccess with *entry filled (its data not yet
  // read), ResultEndOfArchive, or a failure.
  int32_t Next(ParsedEntry* entry);
  bool BlocksAllowed() const { return (archiveFlags_ & kArchiveFlagBlocks) != 0; }
  uint32_t ArchiveFlags() const { return archiveFlags_; }
  // Members of a block are still to come, or its data frame is unread.
  bool InsideBlock() const { return membersLeft_ > 0 || BlockDataPending(); }
  bool BlockDataPending() const { return block_ && block_->storedRemaining > 0; }
  uint32_t MembersLeft() const { return membersLeft_; }
  // For a stream moved to a record's start by its owner: the block being
  // read is dropped, and its decoded headers let go.
  void Restart();
  // Passes over the data frame of a block whose members have all been read.
  int32_t PassBlockData();
  // The data sizes of the block's members in order, their spans of its
  // decoded data: only for a block one of whose members was the last
  // record read.  Only a block decoded ahead needs them, so a listing
  // never gathers them.
  std::vector<uint64_t> MemberSizes() const;
  // The fixed fields of each of the block's members (references read), as
  // MemberSizes may be asked for.
  std::vector<EntryFixed> MemberFields() const;

 private:
  int32_t ReadEndRecord();
  int32_t ReadEntryHeader(ParsedEntry* entry);
  int32_t ReadBlock(ParsedEntry* entry);
  int32_t DecodeMemberHeaders(const BlockHeader& fixed);
  void NextMember(ParsedEntry* entry);
  void Fill(const uint8_t* header, const EntryFixed& fixed, ParsedEntry* entry);

  VolumeStream& stream_;
  // One buffer for whichever header is being read: the largest possible
  // entry header, so that no declared length makes it grow.
  std::unique_ptr<uint8_t[]> header_;
  uint64_t entriesRead_ = 0;
  uint32_t archiveFlags_ = 0;
  uint64_t recordOffset_ = 0;  // of the record last begun
  // The block being read: its member headers, decoded, and where the next
  // one and its data start.
  std::shared_ptr<BlockData> block_;
  std::vector<uint8_t> memberHeaders_;
  size_t memberStart_ = 0;
  uint64_t memberDataOffset_ = 0;
  uint32_t membersLeft_ = 0;
  std::unique_ptr<FrameDecoder> headersDecoder_;
};

}  // namespace vesk

#endif  // VESK_RECORD_READER_H
