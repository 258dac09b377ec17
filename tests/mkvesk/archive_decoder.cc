// archive_decoder.cc - an independent reader of the writer's output.
#include "archive_decoder.h"

#include <fstream>

#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include "devesk.h"
#include "files.h"

namespace vesk {
namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// Concatenates the payloads, checking each volume header against its place.
AssertionResult ReadVolumes(const std::string& firstVolume, DecodedArchive* archive, std::string* stream,
                            std::vector<uint64_t>* archiveIds) {
  for (uint32_t number = 0;; ++number) {
    const std::string name = VolumeFileName(firstVolume, number);
    if (!FileExists(name)) return AssertionFailure() << "volume " << name << " is missing";
    const std::string bytes = test::ReadFile(name);
    if (bytes.size() <= kVolumeHeaderSize) return AssertionFailure() << name << " has no payload";
    VolumeHeader header;
    if (DecodeVolumeHeader(reinterpret_cast<const uint8_t*>(bytes.data()), &header) != VolumeHeaderValid)
      return AssertionFailure() << name << ": bad volume header";
    if (header.number != number || header.streamOffset != stream->size() || (header.flags & ~kVolumeFlagLast))
      return AssertionFailure() << name << ": volume number, stream offset or flags wrong";
    archive->volumeFiles.push_back(name);
    archive->volumeSizes.push_back(bytes.size());
    archiveIds->push_back(header.archiveId);
    stream->append(bytes, kVolumeHeaderSize, std::string::npos);
    // Later files may be left from an earlier, longer archive of that name.
    if (header.flags & kVolumeFlagLast) return AssertionSuccess();
  }
}

AssertionResult Decompress(const std::string& frame, DecodedEntry* entry) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0) return AssertionFailure() << "bad frame";
  if (header.windowSize > (uint64_t(1) << kMaxWindowLog)) return AssertionFailure() << "window too large";
  if (header.frameContentSize != entry->fixed.size) return AssertionFailure() << "frame lacks the content size";
  if (header.checksumFlag != 0) return AssertionFailure() << "frame carries its own checksum";
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
    return AssertionFailure() << "not exactly one frame";
  entry->data.resize(entry->fixed.size);
  const size_t produced = ZSTD_decompress(&entry->data[0], entry->data.size(), frame.data(), frame.size());
  if (ZSTD_isError(produced) || produced != entry->fixed.size) return AssertionFailure() << "frame does not decode";
  return AssertionSuccess();
}

class StreamParser {
 public:
  explicit StreamParser(const std::string& stream) : stream_(stream) {}

  AssertionResult Parse(DecodedArchive* archive) {
    ArchiveHeaderFixed fixed;
    if (!Has(kArchiveHeaderFixedSize)) return AssertionFailure() << "no archive header";
    DecodeArchiveHeaderFixed(At(), &fixed);
    if (!Has(ArchiveHeaderSize(fixed)) || CheckArchiveHeader(At(), fixed) != ResultSuccess)
      return AssertionFailure() << "bad archive header";
    if (fixed.minorVersion != kMinorVersionPlain || fixed.flags != 0) return AssertionFailure() << "unexpected version";
    archive->comment = stream_.substr(position_ + kArchiveHeaderFixedSize, fixed.commentLength);
    position_ += ArchiveHeaderSize(fixed);
    while (true) {
      if (!Has(kTagSize)) return AssertionFailure() << "stream ends before the end record";
      if (DecodeTag(At()) == TagEnd) return ParseEnd(archive->entries.size());
      DecodedEntry entry;
      AssertionResult parsed = ParseEntry(&entry);
      if (!parsed) return parsed << " (entry " << archive->entries.size() << ")";
      archive->entries.push_back(entry);
    }
  }

 private:
  bool Has(size_t size) const { return stream_.size() - position_ >= size; }
  const uint8_t* At() const { return reinterpret_cast<const uint8_t*>(stream_.data() + position_); }

  AssertionResult ParseEntry(DecodedEntry* entry) {
    if (!Has(kEntryHeaderFixedSize) || DecodeTag(At()) != TagEntry) return AssertionFailure() << "no entry header";
    DecodeEntryFixed(At(), &entry->fixed);
    const EntryFixed& fixed = entry->fixed;
    if (!EntryLengthsValid(fixed) || !Has(EntryHeaderSize(fixed)) || CheckEntryHeader(At(), fixed) != ResultSuccess)
      return AssertionFailure() << "bad entry header";
    entry->name.assign(EntryName(At()), fixed.nameLength);
    entry->comment.assign(EntryComment(At(), fixed), fixed.commentLength);
    if (!IsSafeEntryName(entry->name.data(), entry->name.size())) return AssertionFailure() << "unsafe name";
    position_ += EntryHeaderSize(fixed);
    if (!Has(fixed.storedSize)) return AssertionFailure() << "data runs past the stream";
    const std::string stored = stream_.substr(position_, fixed.storedSize);
    position_ += fixed.storedSize;
    if (fixed.method == MethodZstd) {
      if (fixed.storedSize >= fixed.size) return AssertionFailure() << "a frame not smaller than its data";
      const AssertionResult decoded = Decompress(stored, entry);
      if (!decoded) return decoded;
    } else if (fixed.method == MethodStored) {
      entry->data = stored;
    } else {
      return AssertionFailure() << "unknown method";
    }
    if (Checksum(entry->data.data(), entry->data.size()) != fixed.dataChecksum)
      return AssertionFailure() << "data checksum mismatch";
    return AssertionSuccess();
  }

  AssertionResult ParseEnd(size_t entries) {
    if (!Has(kEndRecordSize) || CheckEndRecord(At(), entries) != ResultSuccess)
      return AssertionFailure() << "bad end record";
    if (stream_.size() - position_ != kEndRecordSize) return AssertionFailure() << "bytes after the end record";
    return AssertionSuccess();
  }

  const std::string& stream_;
  size_t position_ = 0;
};

}  // namespace

AssertionResult DecodeArchive(const std::string& firstVolume, DecodedArchive* archive) {
  *archive = DecodedArchive{};
  std::string stream;
  std::vector<uint64_t> archiveIds;
  const AssertionResult volumes = ReadVolumes(firstVolume, archive, &stream, &archiveIds);
  if (!volumes) return volumes;
  for (uint64_t id : archiveIds) {
    if (id != Checksum(stream.data(), stream.size()))
      return AssertionFailure() << "archive id is not the checksum of the stream";
  }
  const AssertionResult parsed = StreamParser(stream).Parse(archive);
  if (!parsed) return parsed;
  const size_t archiveHeaderSize = kArchiveHeaderFixedSize + archive->comment.size() + kChecksumSize;
  if (archive->volumeSizes[0] < kVolumeHeaderSize + archiveHeaderSize)
    return AssertionFailure() << "the archive header does not fit in the first volume";
  return AssertionSuccess();
}

}  // namespace vesk
