// data.h - test data, the same bytes for the same size and seed.
#ifndef VESK_TESTS_SUPPORT_DATA_H
#define VESK_TESTS_SUPPORT_DATA_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::test {

// Bytes that zstd cannot shrink.
std::string RandomBytes(size_t size, uint32_t seed);
// Words and line ends: bytes that zstd shrinks well.
std::string TextBytes(size_t size, uint32_t seed);

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_DATA_H
