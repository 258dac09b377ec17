// archive_builder.cc - test archives from the codec's Append* records.
#include "archive_builder.h"

#include <stdexcept>

#include <zstd.h>

namespace vesk::test {

Entry File(std::string name, std::string data, EntryMethod method) {
  Entry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  entry.method = method;
  return entry;
}

Entry Directory(std::string name) {
  Entry entry;
  entry.name = std::move(name);
  entry.kind = KindDirectory;
  entry.permissions = 0750;
  return entry;
}

std::string Zstd(const std::string& data, int level) {
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  const size_t size = ZSTD_compress(&frame[0], frame.size(), data.data(), data.size(), level);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

void AppendEntry(const Entry& entry, std::string* stream) {
  const std::string stored =
      entry.storedData ? *entry.storedData : entry.method == MethodZstd ? Zstd(entry.data) : entry.data;
  EntryFixed fixed{};
  fixed.kind = entry.kind;
  fixed.method = entry.method;
  fixed.permissions = entry.permissions;
  fixed.size = entry.declaredSize ? *entry.declaredSize : entry.data.size();
  fixed.storedSize = stored.size();
  fixed.dataChecksum =
      entry.dataChecksum ? *entry.dataChecksum : Checksum(entry.data.data(), entry.data.size());
  fixed.mtimeSeconds = entry.mtimeSeconds;
  fixed.mtimeNanoseconds = entry.mtimeNanoseconds;
  if (entry.tweak != nullptr) entry.tweak(fixed);
  AppendEntryHeader(fixed, entry.name, entry.comment, stream);
  stream->append(stored);
}

std::string Stream(const std::string& archiveComment, const std::vector<Entry>& entries,
                   bool withEndRecord) {
  std::string stream;
  AppendArchiveHeader(archiveComment, &stream);
  for (const Entry& entry : entries) AppendEntry(entry, &stream);
  if (withEndRecord) AppendEndRecord(entries.size(), &stream);
  return stream;
}

void WriteVolumes(const std::string& firstPath, const std::string& stream,
                  const std::vector<uint64_t>& cuts, uint64_t archiveId) {
  std::vector<uint64_t> starts = {0};
  starts.insert(starts.end(), cuts.begin(), cuts.end());
  for (size_t number = 0; number < starts.size(); ++number) {
    const bool last = number + 1 == starts.size();
    const uint64_t end = last ? stream.size() : starts[number + 1];
    VolumeHeader header{archiveId, uint32_t(number), last ? kVolumeFlagLast : 0, starts[number]};
    uint8_t bytes[kVolumeHeaderSize];
    EncodeVolumeHeader(header, bytes);
    WriteFile(VolumeFileName(firstPath, uint32_t(number)),
              std::string(reinterpret_cast<const char*>(bytes), sizeof bytes) +
                  stream.substr(starts[number], end - starts[number]));
  }
}

}  // namespace vesk::test
