// archive_builder.h - makes VESK archives for the tests from the format
// codec's records, including archives no honest writer would make.
#ifndef VESK_TEST_ARCHIVE_BUILDER_H
#define VESK_TEST_ARCHIVE_BUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "format.h"
#include "metadata.h"

namespace vesk::test {

struct Entry {
  std::string name;
  std::string data;  // the uncompressed bytes
  EntryMethod method = MethodStored;
  EntryKind kind = KindFile;
  std::string comment;
  std::string metadata;  // the encoded area; an archive with one has the metadata flag
  uint16_t permissions = 0640;
  int64_t mtimeSeconds = 1600000000;
  uint32_t mtimeNanoseconds = 123456789;
  std::optional<std::string> storedData;  // replaces the encoded data
  std::optional<uint64_t> declaredSize;   // replaces the size field
  std::optional<uint64_t> dataChecksum;   // replaces the checksum of `data`
  void (*tweak)(EntryFixed&) = nullptr;   // changes fields before encoding
  uint32_t chunkSize = uint32_t(1) << 16;  // of MethodChunks
  // A block record when not empty: the members' headers and data in two
  // frames.  storedData then replaces the data frame.
  std::vector<Entry> members;
  std::optional<std::string> headersFrame;  // replaces the headers frame
  void (*blockTweak)(BlockHeader&) = nullptr;
  // MethodShared: `data` is that of member `sharesMember` of record
  // `sharesRecord` (its index among the stream's records, later ones
  // allowed); `sharesOffset` replaces that record's offset.
  size_t sharesRecord = 0;
  uint32_t sharesMember = 0;
  std::optional<uint64_t> sharesOffset;
};

// The encoded area of `metadata`, for Entry::metadata; it must fit.
std::string MetadataArea(const EntryMetadata& metadata);
Entry File(std::string name, std::string data, EntryMethod method = MethodStored);
Entry Directory(std::string name);
Entry Chunked(std::string name, std::string data, uint32_t chunkSize);
Entry Block(std::vector<Entry> members);
// A file whose data, `data`, is that of member `member` of record `record`;
// an archive with one has the shared data flag.
Entry Shared(std::string name, std::string data, size_t record, uint32_t member = 0);
// Entries as the end record counts them: each member of a block.
uint64_t EntryCount(const std::vector<Entry>& entries);
// A symbolic link holding `target`; an archive with one has the links flag.
Entry Link(std::string name, std::string target, EntryMethod method = MethodStored);

std::string Zstd(const std::string& data, int level = 3);
// A frame that declares and holds all of `data` but never ends: its last
// block is not marked last.
std::string Unending(const std::string& data);
// An empty skippable frame.
std::string Skippable();
// Chunks of `chunkSize` decoded bytes, each its length and one frame.
std::string ChunkedData(const std::string& data, uint32_t chunkSize);
void AppendEntry(const Entry& entry, std::string* stream);
// Archive header, entries and (unless left out) the end record; the
// archive flags blocks when a block or chunked entry is among them, links
// when a link is, metadata when a metadata area, a FIFO or a device is,
// shared data when a shared entry is.
std::string Stream(const std::string& archiveComment, const std::vector<Entry>& entries,
                   bool withEndRecord = true);

// Writes `stream` as volumes of `firstPath`; a new volume starts at each
// stream offset in `cuts` (ascending).
void WriteVolumes(const std::string& firstPath, const std::string& stream,
                  const std::vector<uint64_t>& cuts = {}, uint64_t archiveId = 0x5645534b);

}  // namespace vesk::test

#endif  // VESK_TEST_ARCHIVE_BUILDER_H
