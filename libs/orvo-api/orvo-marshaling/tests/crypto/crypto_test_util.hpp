// Shared by the cryptographic request tests: answers with a status and payload, a decoded view
// of a built command (opcode, class, inputs, outputs) and a table runner for error texts.
#pragma once

#include <gtest/gtest.h>
#include <kestrion_core/kestrion_inner_error.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../admin/admin_test_util.hpp"

namespace orvo_marshaling::crypto_test {

using admin_test::reply;
using Bytes = std::vector<std::uint8_t>;
namespace bo = orvo_api_sys::byte_order;

inline constexpr std::uint32_t kResultSize = 183;
inline constexpr std::uint32_t kSanityOk = 291;

inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char ch : text) {
        int v = -1;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A command as the HSM reads it: the header's opcode, the body's class word, parameter words,
// the input buffers and the output lengths (first length of each descriptor).
struct Wire {
    std::uint16_t opcode = 0;
    std::uint16_t cls = 0;
    std::uint16_t param1 = 0;
    std::uint16_t param2 = 0;
    std::uint32_t session = 0;
    std::vector<Bytes> inputs;
    std::vector<std::uint16_t> outputs;
};

inline Wire wire(const common::HsmRequest& request) {
    const Bytes& body = request.payload();
    Wire w;
    w.opcode = request.header().opcode;
    w.session = request.header().session_handle;
    w.param1 = bo::get_le<std::uint16_t>(body, 4);
    w.param2 = bo::get_le<std::uint16_t>(body, 6);
    w.cls = bo::get_le<std::uint16_t>(body, 12);
    const std::size_t n_in = body[1];
    const std::size_t n_out = body[2];
    std::size_t data = 40 + 6 * (n_in + n_out);
    for (std::size_t i = 0; i < n_in; ++i) {
        const auto length = bo::get_le<std::uint16_t>(body, 40 + 6 * i + 4);
        w.inputs.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(data),
                              body.begin() + static_cast<std::ptrdiff_t>(data + length));
        data += length;
    }
    for (std::size_t i = 0; i < n_out; ++i) {
        w.outputs.push_back(bo::get_le<std::uint16_t>(body, 40 + 6 * (n_in + i) + 4));
    }
    EXPECT_EQ(data, body.size()) << "the inputs end the body";
    return w;
}

inline Bytes be64(std::uint64_t value) {
    Bytes out(8);
    bo::put_be64(out, 0, value);
    return out;
}

// One row of an error table test: how to make the error and what it must answer.
struct ErrorCase {
    std::string name;
    std::function<std::unique_ptr<kestrion_core::KestrionInnerError>()> make;
    std::string text;
    bool cause;
    bool retryable;
};

template <class E, class... Args>
std::function<std::unique_ptr<kestrion_core::KestrionInnerError>()> make(Args... args) {
    return [=]() -> std::unique_ptr<kestrion_core::KestrionInnerError> {
        return std::make_unique<E>(args...);
    };
}

inline void check_error_table(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = c.make();
        EXPECT_EQ(error->message(), c.text);
        EXPECT_EQ(error->error_cause(), c.cause);
        EXPECT_EQ(error->retryable(), c.retryable);
    }
}

}  // namespace orvo_marshaling::crypto_test
