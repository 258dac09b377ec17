// limits_test.cc - `dvkdll X` under a low limit on descriptors: solid
// blocks whose files workers would make ahead, over an empty directory and
// over the files of the run before, extract whole from 6 descriptors up
// (the three standard channels, the archive, the directory the file goes
// in and the file itself).
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "directory_fixture.h"
#include "process.h"
#include "sanitizers.h"

namespace {

namespace fs = std::filesystem;
using vesk::test::Entry;
using vesk::test::TextBytes;

// Every name below `root` with its contents, a link's target, or "/".
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(item.path(), root).string();
    if (item.is_symlink())
      tree[name] = "-> " + fs::read_symlink(item.path()).string();
    else
      tree[name] = item.is_directory() ? "/" : ReadFile(item.path().string());
  }
  return tree;
}

class LowDescriptorLimit : public InTemporaryDirectory {};

TEST_F(LowDescriptorLimit, SolidArchiveExtractsWhole) {
  const std::string prlimit = vesk::test::FindOnPath("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "no prlimit to lower the limit with";
  std::vector<Entry> entries;
  for (int block = 0; block < 6; ++block) {
    std::vector<Entry> members;
    for (int i = 0; i < 60; ++i)
      members.push_back(vesk::test::File("d" + std::to_string(block) + "/e/f/m" + std::to_string(i),
                                         TextBytes(3000, uint32_t(block * 100 + i))));
    members.push_back(vesk::test::Link("d" + std::to_string(block) + "/link", "m0"));
    entries.push_back(vesk::test::Block(members));
    entries.push_back(vesk::test::File("top" + std::to_string(block), TextBytes(5000, uint32_t(block))));
  }
  vesk::test::WriteVolumes(directory_ + "/a.vsk", vesk::test::Stream("", entries));
  const std::string reference = directory_ + "/reference";
  fs::create_directory(reference);
  RunOptions unlimited;
  unlimited.workingDirectory = reference;
  const RunResult whole = RunTool(REAL_TOOL, {"X", "../a.vsk"}, unlimited);
  ASSERT_EQ(whole.exitStatus, 0) << whole.output;
  const auto expected = Tree(reference);
  // Under the sanitizers the runs are held to one decoder, which leaves four
  // threads (the caller's, the reading ahead, the decoder and the maker of
  // files ahead), and each is allowed its runtime's descriptors.
  RunOptions options;
  int sanitizerDescriptors = 0;
  if (vesk::test::kSanitizerDescriptorsPerThread > 0) {
    options.environment = {{"DEVESK_THREADS", "1"}};
    sanitizerDescriptors = 4 * vesk::test::kSanitizerDescriptorsPerThread;
  }
  for (int descriptors : {6, 7, 8, 9, 10, 11, 12, 14, 16, 20, 24, 32}) {
    descriptors += sanitizerDescriptors;
    const std::string out = directory_ + "/out" + std::to_string(descriptors);
    fs::create_directory(out);
    options.workingDirectory = out;
    for (const char* round : {"into an empty directory", "over the files of the run before"}) {
      SCOPED_TRACE(std::to_string(descriptors) + " descriptors, " + round);
      const RunResult result =
          RunTool(prlimit, {"--nofile=" + std::to_string(descriptors), REAL_TOOL, "X", "../a.vsk"}, options);
      EXPECT_EQ(result.exitStatus, 0) << result.errors;
      EXPECT_EQ(result.output, whole.output);
      EXPECT_EQ(Tree(out), expected);
    }
  }
}

}  // namespace
