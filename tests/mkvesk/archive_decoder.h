// archive_decoder.h - reads back what mkvesk wrote, following docs/FORMAT.md
// with the record codec alone (not the engine), and checks every rule the
// format sets for writers on the way.
#ifndef VESK_TESTS_ARCHIVE_DECODER_H
#define VESK_TESTS_ARCHIVE_DECODER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format.h"
#include "metadata.h"

namespace vesk {

struct DecodedEntry {
  EntryFixed fixed;
  std::string name;
  std::string comment;
  std::string metadata;  // the encoded area
  std::string data;  // uncompressed; of a sparse file, its extents' bytes
  bool sparse = false;
  std::vector<SparseExtent> extents;  // of a sparse file
  int block = -1;    // the number of the block it is a member of, if any
};

struct DecodedArchive {
  std::vector<std::string> volumeFiles;  // in order
  std::vector<uint64_t> volumeSizes;     // of the files
  std::string comment;
  uint32_t flags = 0;
  int blocks = 0;
  std::vector<DecodedEntry> entries;
};

// All volumes of the archive whose first volume is `firstVolume`.
::testing::AssertionResult DecodeArchive(const std::string& firstVolume, DecodedArchive* archive);

}  // namespace vesk

#endif  // VESK_TESTS_ARCHIVE_DECODER_H
