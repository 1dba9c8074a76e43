// Helpers of the key-creating request tests: the vendor builder's body for one call, the 24-byte
// handle reply, and an AES key's attributes with the template they encode to.
#pragma once

#include <gtest/gtest.h>
#include <kestrion_core/objects/attributes.hpp>
#include <orvo_api_sys/builders.hpp>

#include <cstdint>
#include <vector>

#include "../admin/admin_test_util.hpp"

namespace orvo_marshaling::key_test {

using Bytes = std::vector<std::uint8_t>;

// The body the vendor builder makes for one call.
template <class Call>
Bytes builder_body(Call call) {
    orvo_api_sys::CapturedRequest captured;
    const std::uint32_t code = call(&captured);
    EXPECT_EQ(code, 0u);
    return captured.body;
}

inline Bytes handle_reply(std::uint32_t code, std::uint64_t handle, std::size_t size = 24) {
    Bytes out = admin_test::response_header(code);
    admin_test::append_be64(out, handle);
    out.resize(size, 0);
    return out;
}

// The template records an AES key of 32 bytes gets: class, key type, size, then access "1".
inline std::vector<kestrion_core::objects::Attribute> aes_attributes() {
    using kestrion_core::objects::Attribute;
    using kestrion_core::objects::attributes::Kind;
    return {Attribute(Kind::ObjectClass, kestrion_core::objects::ObjectClass::SecretKey),
            Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Aes),
            Attribute::number(Kind::Size, 32)};
}
inline const Bytes kAesTemplate = {0, 0, 0, 0,    0, 0, 0, 1, '4',       // class: secret key
                                   0, 0, 1, 0,    0, 0, 0, 2, '3', '1',  // key type: AES
                                   0, 0, 1, 0x61, 0, 0, 0, 2, '3', '2',  // size: 32
                                   0, 0, 1, 0x71, 0, 0, 0, 1, '1'};      // access

}  // namespace orvo_marshaling::key_test
