// For the copies of the front-end tests built with one instruction set's
// kernels only (DSP_TEST_TARGET, see CMakeLists.txt): on a processor without
// that set there is nothing to run them on, so every test is skipped.
#pragma once
#include <gtest/gtest.h>

#ifdef DSP_TEST_TARGET
namespace {
class vector_target_check : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!__builtin_cpu_supports(DSP_TEST_TARGET)) GTEST_SKIP() << "no " DSP_TEST_TARGET " on this processor";
  }
};
const auto* const vector_target_env = ::testing::AddGlobalTestEnvironment(new vector_target_check);
}  // namespace
#endif
