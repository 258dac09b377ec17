// checksum_repair.h - makes the checksums of an archive's records match
// their bytes again.  Nearly every mutation of a header breaks its checksum,
// which hides everything behind that check from the fuzzers; repaired, the
// mutated fields themselves reach the engine.
#ifndef VESK_FUZZ_CHECKSUM_REPAIR_H
#define VESK_FUZZ_CHECKSUM_REPAIR_H

#include <string>

namespace vesk::fuzz {

// `stream` starts with the archive header; records are repaired in order
// as far as their lengths can be followed.  Data checksums are repaired
// where the data decodes to exactly its declared size.  A block's member
// headers are repaired inside its headers frame, which is then compressed
// again: the stream may change length.
void RepairStream(std::string* stream);
// A one-volume archive: the volume header, then the stream.
void RepairArchive(std::string* archive);

}  // namespace vesk::fuzz

#endif  // VESK_FUZZ_CHECKSUM_REPAIR_H
