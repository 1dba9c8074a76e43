// Small helpers shared by the orvo provider's tests: running a coroutine through the runtime's
// blocking bridge, reading a simulator file, and running a simulator control command.
#pragma once

#include <kestrion_sdk_common/event_loop.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace provider_orvo::test_support {

template <typename T>
T run(boost::asio::awaitable<T> operation) {
    auto result = kestrion_sdk_common::event_loop::block_on(std::move(operation));
    if (!result) throw std::runtime_error("runtime not available");
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

}  // namespace provider_orvo::test_support
