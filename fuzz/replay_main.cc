// replay_main.cc - runs every file of the given corpus directories (or the
// given files) through a fuzzer's entry point once, without libFuzzer, so
// that the ordinary test suite replays the seeds and regression cases.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsOf(const fs::path& argument) {
  std::vector<fs::path> inputs;
  if (fs::is_directory(argument)) {
    for (const auto& file : fs::directory_iterator(argument))
      if (file.is_regular_file() && file.path().filename().string()[0] != '.') inputs.push_back(file.path());
  } else {
    inputs.push_back(argument);
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

void Replay(const fs::path& input) {
  std::ifstream in(input, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "%s\n", input.c_str());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    if (!fs::exists(argv[i])) continue;  // a fuzzer may have no regression case yet
    for (const fs::path& input : InputsOf(argv[i])) {
      Replay(input);
      ++replayed;
    }
  }
  std::printf("%zu inputs replayed, %llu files made ahead\n", replayed,
              static_cast<unsigned long long>(vesk::fuzz::FilesMadeAhead()));
  return replayed > 0 ? 0 : 1;
}
