// archive_fuzzer.cc - any bytes as a one-volume archive: opened, listed,
// tested and extracted, with the invariants of fuzz_support.h.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vesk::fuzz::ScratchDirectory scratch;
  vesk::fuzz::WriteBytes(scratch / "a.vsk", data, size);
  vesk::fuzz::CheckArchive(scratch, {"a.vsk"});
  return 0;
}
