// sparse_extents.cc - a file's data runs, found and merged to fit a map.
#include "sparse_extents.h"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <utility>

namespace vesk {

size_t SparseMapRoom(const std::string& area) {
  if (area.size() + kItemHeaderSize > kMaxMetadataLength) return 0;
  return std::min(kMaxSparseExtents, (kMaxMetadataLength - area.size() - kItemHeaderSize) / kSparseExtentSize);
}

void MergeSmallestHoles(std::vector<SparseExtent>* extents, size_t most) {
  std::vector<SparseExtent>& runs = *extents;
  if (runs.size() <= most || runs.size() < 2) return;
  const auto hole = [&runs](size_t after) {
    return std::make_pair(runs[after + 1].offset - (runs[after].offset + runs[after].length), after);
  };
  // Hole i lies after extent i; (size, place) orders them wholly, so the
  // holes filled do not depend on how they are sorted.
  std::vector<size_t> holes(runs.size() - 1);
  std::iota(holes.begin(), holes.end(), size_t(0));
  const size_t filled = runs.size() - std::max<size_t>(most, 1);
  std::nth_element(holes.begin(), holes.begin() + std::ptrdiff_t(filled - 1), holes.end(),
                   [&hole](size_t a, size_t b) { return hole(a) < hole(b); });
  std::vector<bool> fill(runs.size() - 1, false);
  for (size_t i = 0; i < filled; ++i) fill[holes[i]] = true;
  size_t kept = 0;
  for (size_t i = 1; i < runs.size(); ++i) {
    if (fill[i - 1]) {
      runs[kept].length = runs[i].offset + runs[i].length - runs[kept].offset;
    } else {
      runs[++kept] = runs[i];
    }
  }
  runs.resize(kept + 1);
}

int FindDataExtents(InputFiles& files, FileHandle file, uint64_t size, size_t most,
                    std::vector<SparseExtent>* extents) {
  extents->clear();
  for (uint64_t at = 0; at < size;) {
    uint64_t start = 0, end = 0;
    const int error = files.NextData(file, at, &start, &end);
    if (error == ENXIO) break;
    if (error != 0) return error;
    // A file that grew meanwhile is caught by its size, read after.
    start = std::max(start, at);
    end = std::min(end, size);
    if (start >= end) break;
    if (!extents->empty() && extents->back().offset + extents->back().length == start)
      extents->back().length = end - extents->back().offset;
    else
      extents->push_back(SparseExtent{start, end - start});
    if (extents->size() == kHeldExtents) MergeSmallestHoles(extents, most);
    at = end;
  }
  MergeSmallestHoles(extents, most);
  return 0;
}

}  // namespace vesk
