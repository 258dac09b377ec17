// archive_fuzzer.cc - any bytes as a one-volume archive: opened, listed,
// tested and extracted, with the invariants of fuzz_support.h; then the
// same bytes with their checksums repaired, so that mutated fields get past
// the checks that guard them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checksum_repair.h"
#include "fuzz_support.h"

namespace {

void CheckOneVolume(const std::string& bytes) {
  const vesk::fuzz::ScratchDirectory scratch;
  vesk::fuzz::WriteBytes(scratch / "a.vsk", bytes.data(), bytes.size());
  vesk::fuzz::CheckArchive(scratch, {"a.vsk"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckOneVolume(bytes);
  std::string repaired = bytes;
  vesk::fuzz::RepairArchive(&repaired);
  if (repaired != bytes) CheckOneVolume(repaired);
  return 0;
}
