// volumes_fuzzer.cc - a one-volume archive cut into two or three volumes at
// points taken from the input, so that volume changes fall inside headers
// and data; the input may also spoil the later volumes.
//
// Input: 5 control bytes, then an archive as archive_fuzzer takes it.
//   byte 0: bit 0 picks two or three volumes; bits 1-2 how the last volume
//           is spoiled (not, another archive's id, no "last" flag, a byte
//           short); bit 3 repairs the stream's checksums (checksum_repair.h)
//   bytes 1-4: two cut points, each a 16-bit offset into the stream
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checksum_repair.h"
#include "format.h"
#include "fuzz_support.h"

namespace {

using vesk::fuzz::ScratchDirectory;

constexpr size_t kControlSize = 5;

enum Spoil { SpoilNone, SpoilArchiveId, SpoilLastFlag, SpoilTruncate };

struct Plan {
  std::vector<uint64_t> cuts;  // ascending stream offsets where a volume starts
  Spoil spoil;
};

Plan PlanFrom(const uint8_t* control, uint64_t streamSize) {
  Plan plan;
  const size_t cutCount = (control[0] & 1) != 0 ? 2 : 1;
  plan.spoil = Spoil((control[0] >> 1) & 3);
  for (size_t i = 0; i < cutCount; ++i)
    plan.cuts.push_back(streamSize == 0 ? 0 : vesk::Load16(control + 1 + 2 * i) % (streamSize + 1));
  std::sort(plan.cuts.begin(), plan.cuts.end());
  return plan;
}

std::string VolumeBytes(vesk::VolumeHeader header, const std::string& payload) {
  uint8_t encoded[vesk::kVolumeHeaderSize];
  vesk::EncodeVolumeHeader(header, encoded);
  return std::string(reinterpret_cast<const char*>(encoded), sizeof encoded) + payload;
}

// Writes the stream as volumes cut where the plan says; their names.
std::vector<std::string> WriteVolumes(const ScratchDirectory& scratch, uint64_t archiveId,
                                      const std::string& stream, const Plan& plan) {
  std::vector<uint64_t> starts = {0};
  starts.insert(starts.end(), plan.cuts.begin(), plan.cuts.end());
  std::vector<std::string> names;
  const std::string first = scratch / "a.vsk";
  for (size_t number = 0; number < starts.size(); ++number) {
    const bool last = number + 1 == starts.size();
    const uint64_t end = last ? stream.size() : starts[number + 1];
    vesk::VolumeHeader header{archiveId, uint32_t(number), last ? vesk::kVolumeFlagLast : 0, starts[number]};
    if (last && plan.spoil == SpoilArchiveId) header.archiveId ^= 1;
    if (last && plan.spoil == SpoilLastFlag) header.flags = 0;
    std::string bytes = VolumeBytes(header, stream.substr(starts[number], end - starts[number]));
    if (last && plan.spoil == SpoilTruncate) bytes.pop_back();
    const std::string path = vesk::VolumeFileName(first, uint32_t(number));
    vesk::fuzz::WriteBytes(path, bytes.data(), bytes.size());
    names.push_back(path.substr(scratch.path().size() + 1));
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlSize + vesk::kVolumeHeaderSize) return 0;
  const uint8_t* archive = data + kControlSize;
  const size_t archiveSize = size - kControlSize;
  // The id of the volume header the input starts with, sound or not.
  const uint64_t archiveId = vesk::Load64(archive + sizeof vesk::kSignature);
  std::string stream(reinterpret_cast<const char*>(archive) + vesk::kVolumeHeaderSize,
                     archiveSize - vesk::kVolumeHeaderSize);
  // Repair may change the stream's size (a headers frame is compressed
  // again), so the cuts are placed in the repaired stream.
  if ((data[0] & 8) != 0) vesk::fuzz::RepairStream(&stream);
  const Plan plan = PlanFrom(data, stream.size());
  const ScratchDirectory scratch;
  const std::vector<std::string> names = WriteVolumes(scratch, archiveId, stream, plan);
  vesk::fuzz::CheckArchive(scratch, names);
  return 0;
}
