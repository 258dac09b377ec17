// case_names.h - names for the cases of a parametrized table, so that each
// ctest case reads as what it checks and stays the same from run to run.
#ifndef VESK_TESTS_SUPPORT_CASE_NAMES_H
#define VESK_TESTS_SUPPORT_CASE_NAMES_H

#include <gtest/gtest.h>

#include <string>

namespace vesk::test {

// `what` with every character that a test name may not hold made '_'.
std::string TestName(const std::string& what);

// The name generator of a table whose cases carry a `what`.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return TestName(info.param.what);
}

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_CASE_NAMES_H
