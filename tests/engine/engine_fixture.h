// engine_fixture.h - test archives opened through the engine's own seam.
#ifndef VESK_TEST_ENGINE_FIXTURE_H
#define VESK_TEST_ENGINE_FIXTURE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi_walker.h"
#include "archive.h"
#include "archive_builder.h"
#include "case_names.h"
#include "data.h"
#include "process.h"
#include "scratch.h"
#include "devesk.h"

namespace vesk::test {

// An archive opened through a test's own seam.
struct SeamArchive {
  SeamArchive(FileSystem& fileSystem, const std::string& path, int32_t openMode = OpenForList);
  int32_t Walk(int32_t operation, std::vector<std::string>* names = nullptr,
               const char* destinationPath = nullptr);

  std::string name;
  ArchiveOpenRecord record{};
  std::unique_ptr<Archive> archive;
};

// An archive of entries made for the test, walked through the C ABI with
// `out` as the destination.
class WalkedArchive : public ::testing::Test {
 protected:
  void SetUp() override;
  std::vector<WalkedEntry> Walked(const std::vector<Entry>& entries, int32_t operation, int32_t* end);

  ScratchDirectory dir;
  const std::string archive = dir / "a.vsk";
  const std::string out = dir / "out";
};

// Writes `stream` as a single-volume archive in `dir` and walks it.
int32_t WalkStream(const ScratchDirectory& dir, const std::string& stream, int32_t operation);

}  // namespace vesk::test

#endif  // VESK_TEST_ENGINE_FIXTURE_H
