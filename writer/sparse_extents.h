// sparse_extents.h - where a file that may have holes holds its data: the
// runs the file system gives, as a sparse map (FORMAT.md 5.5) that fits
// beside the rest of the entry's area.
#ifndef VESK_SPARSE_EXTENTS_H
#define VESK_SPARSE_EXTENTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_system.h"
#include "metadata.h"

namespace vesk {

// How many extents a map may hold in an area that holds `area` already: 0
// where not even an empty map fits.
size_t SparseMapRoom(const std::string& area);

// Fills the smallest holes with the data around them (of equal ones, the
// earliest first) until at most `most` extents are left.
void MergeSmallestHoles(std::vector<SparseExtent>* extents, size_t most);

// The data extents of the first `size` bytes of the regular file open as
// `file`, at most `most` (1 or more) of them, merged as MergeSmallestHoles
// merges them; runs that touch are one.  However many runs the file has,
// at most kHeldExtents are held at once.  0 or an errno value.
constexpr size_t kHeldExtents = 65536;
int FindDataExtents(InputFiles& files, FileHandle file, uint64_t size, size_t most,
                    std::vector<SparseExtent>* extents);

}  // namespace vesk

#endif  // VESK_SPARSE_EXTENTS_H
