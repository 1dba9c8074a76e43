// Tests that run coroutines on the module's runtime: the runtime for the test program, and one
// coroutine run to its end through the runtime's blocking bridge.
#pragma once

#include <kestrion_sdk_common/event_loop.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace provider_orvo::test_support {

// Registered by a test program with ::testing::AddGlobalTestEnvironment.
class Runtime : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(kestrion_sdk_common::event_loop::initialize_runtime()); }
    void TearDown() override { kestrion_sdk_common::event_loop::finalize_runtime(); }
};

template <typename T>
T run(boost::asio::awaitable<T> operation) {
    auto result = kestrion_sdk_common::event_loop::block_on(std::move(operation));
    if (!result) throw std::runtime_error("runtime not available");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace provider_orvo::test_support
