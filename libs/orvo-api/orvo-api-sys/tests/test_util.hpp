// Helpers shared by the tests: hex literals, and views into a captured request.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvo_api_sys/byte_order.hpp"
#include "orvo_api_sys/capture.hpp"

namespace orvo_api_sys::testing {

// Turns hex or text literals into bytes and decodes a captured request so that tests can assert on
// its fields. The builder call passed to build_ok fills a CapturedRequest, whose header and body
// are copied into a Built, and the accessors then read fields at fixed offsets. Body fields and
// descriptors are read as little-endian, while values inside an input block are read as
// big-endian. The accessors do no size checks of their own on the header or body bytes they index
// directly, so a Built needs a complete request behind it.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char ch : text) {
        int v = -1;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        // Separators are skipped without clearing a pending high digit, so literals can be spaced
        // freely: "0 A" still yields 0x0A.
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    // A digit left without a partner is dropped: "0A 1" gives just 0x0A.
    return out;
}

// No terminating zero is added, so bytes("abc") has length 3; the expected lengths in the tests
// count on this.
inline std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Decoded view of a built request.
struct Built {
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> body;

    std::uint16_t hdr16(std::size_t at) const {
        return byte_order::get_le<std::uint16_t>(header, at);
    }
    std::uint32_t hdr32(std::size_t at) const {
        return byte_order::get_le<std::uint32_t>(header, at);
    }
    std::uint16_t opcode() const { return hdr16(20); }
    std::uint32_t session() const { return hdr32(8); }
    std::uint8_t msg_type() const { return header[48]; }
    std::uint8_t req_type() const { return header[51]; }
    std::uint8_t n_in() const { return body[1]; }
    std::uint8_t n_out() const { return body[2]; }
    std::uint8_t attestation() const { return body[3]; }
    std::uint16_t param1() const { return byte_order::get_le<std::uint16_t>(body, 4); }
    std::uint16_t param2() const { return byte_order::get_le<std::uint16_t>(body, 6); }
    std::uint16_t dlen() const { return byte_order::get_le<std::uint16_t>(body, 8); }
    std::uint16_t rlen() const { return byte_order::get_le<std::uint16_t>(body, 10); }
    std::uint16_t cls() const { return byte_order::get_le<std::uint16_t>(body, 12); }
    std::uint32_t timeout() const { return byte_order::get_le<std::uint32_t>(body, 20); }
    std::uint64_t handle1() const { return byte_order::get_le<std::uint64_t>(body, 24); }
    std::uint64_t handle2() const { return byte_order::get_le<std::uint64_t>(body, 32); }

    // Descriptors are 6 bytes each and start at body offset 40, inputs first and outputs after
    // them. Index 2 is therefore at 40 + 12 = 52.
    std::size_t descriptor_at(std::size_t index) const { return 40 + 6 * index; }
    std::uint16_t in_len(std::size_t i) const {
        return byte_order::get_le<std::uint16_t>(body, descriptor_at(i) + 4);
    }
    std::uint16_t in_len2(std::size_t i) const {
        return byte_order::get_le<std::uint16_t>(body, descriptor_at(i) + 2);
    }
    // Output descriptors follow the input ones, so output i is descriptor n_in() + i.
    std::uint16_t out_len(std::size_t i) const {
        return byte_order::get_le<std::uint16_t>(body, descriptor_at(n_in() + i) + 4);
    }
    std::uint16_t out_len2(std::size_t i) const {
        return byte_order::get_le<std::uint16_t>(body, descriptor_at(n_in() + i) + 2);
    }
    std::vector<std::uint16_t> in_lens() const {
        std::vector<std::uint16_t> v;
        for (std::size_t i = 0; i < n_in(); ++i) v.push_back(in_len(i));
        return v;
    }
    std::vector<std::uint16_t> out_lens() const {
        std::vector<std::uint16_t> v;
        for (std::size_t i = 0; i < n_out(); ++i) v.push_back(out_len(i));
        return v;
    }
    // The bytes of input `i`.
    std::vector<std::uint8_t> input(std::size_t i) const {
        // Input data starts right after the last descriptor and is packed without padding. With 2
        // inputs and 1 output it starts at 40 + 18 = 58, and input 1 starts at 58 + in_len(0).
        std::size_t at = descriptor_at(n_in() + n_out());
        for (std::size_t k = 0; k < i; ++k) at += in_len(k);
        return {body.begin() + static_cast<std::ptrdiff_t>(at),
                body.begin() + static_cast<std::ptrdiff_t>(at + in_len(i))};
    }
    // The offset counts from the start of input i, not from the start of the body.
    std::uint32_t in_be32(std::size_t i, std::size_t at) const {
        return byte_order::get_be<std::uint32_t>(input(i), at);
    }
    std::uint64_t in_be64(std::size_t i, std::size_t at) const {
        return byte_order::get_be<std::uint64_t>(input(i), at);
    }
};

inline Built built(const CapturedRequest& c) {
    return Built{c.header, c.body};
}

// Runs a builder call that must succeed and returns the decoded request.
template <typename F>
Built build_ok(F&& call) {
    CapturedRequest captured;
    const std::uint32_t code = call(&captured);
    // EXPECT is used because the ASSERT macros return void and cannot appear in a function that
    // returns a value; a failed check is recorded and decoding still goes on.
    EXPECT_EQ(code, 0u) << std::hex << "code 0x" << code;
    EXPECT_EQ(captured.header.size(), 56u);
    EXPECT_EQ(captured.body.size(), captured.body_size);
    return built(captured);
}

// Runs a builder call that must fail; checks that the record stays untouched.
template <typename F>
std::uint32_t build_code(F&& call) {
    CapturedRequest captured;
    const std::uint32_t code = call(&captured);
    if (code != 0) {
        EXPECT_TRUE(captured.header.empty());
        EXPECT_TRUE(captured.body.empty());
    }
    return code;
}

}  // namespace orvo_api_sys::testing
