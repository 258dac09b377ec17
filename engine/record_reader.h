// record_reader.h - the records of the stream, one after the other: the
// archive header, then entry headers up to the end record.
#ifndef VESK_RECORD_READER_H
#define VESK_RECORD_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format.h"
#include "volume_stream.h"

namespace vesk {

// One entry as its header gives it, with its data decoded or still in the stream.
struct ParsedEntry {
  EntryFixed fixed{};
  std::string name;
  std::string comment;
  uint64_t dataRemaining = 0;  // stored bytes not yet passed
  // Decoded ahead: the blocks a sink would have been given, in order, and
  // the decoder's result.
  bool decoded = false;
  int32_t decodeResult = 0;
  std::vector<uint8_t> data;
  std::vector<size_t> blocks;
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

 private:
  int32_t ReadEndRecord();
  int32_t ReadEntryHeader(ParsedEntry* entry);

  VolumeStream& stream_;
  // One buffer for whichever header is being read: the largest possible
  // entry header, so that no declared length makes it grow.
  std::unique_ptr<uint8_t[]> header_;
  uint64_t entriesRead_ = 0;
};

}  // namespace vesk

#endif  // VESK_RECORD_READER_H
