# The fuzzers: one entry point each, on the shared support.  Included by
# fuzz/ for the libFuzzer builds and by the test suite for the replays.
set(VESK_FUZZERS archive volumes round_trip)
set(VESK_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

function(vesk_fuzz_executable target fuzzer)
  add_executable(${target}
    ${VESK_FUZZ_DIR}/${fuzzer}_fuzzer.cc ${VESK_FUZZ_DIR}/fuzz_support.cc
    ${VESK_FUZZ_DIR}/checksum_repair.cc ${ARGN})
  # The reader's fuzzers link the reading operations alone; the round trip
  # writes its archives with the writer.
  target_link_libraries(${target} PRIVATE devesk_reading)
  if(fuzzer STREQUAL "round_trip")
    target_link_libraries(${target} PRIVATE vesk_writer)
  endif()
endfunction()
