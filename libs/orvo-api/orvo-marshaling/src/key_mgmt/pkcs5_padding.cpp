/*
 * Adds and removes PKCS#5 padding for 8-byte blocks on secret data. Padding is always added, even
 * to whole blocks, so that removal can rely on the last byte to tell how much to cut.
 */
#include <orvo_marshaling/key_mgmt/pkcs5_padding.hpp>

#include <array>

namespace orvo_marshaling::key_mgmt::pkcs5_padding {
namespace {
constexpr std::size_t kBlock = 8;
using V = Pkcs5UnpaddingError::Variant;
}  // namespace

SecretVec add_pkcs5_padding_to_secret(SecretVec data) {
    // Ranges from 1 to 8: 5 bytes of data get three bytes of value 3, while 8 bytes or none get a
    // full block of 8s.
    const auto n = static_cast<std::uint8_t>(kBlock - data.size() % kBlock);
    std::array<std::uint8_t, kBlock> pad{};
    pad.fill(n);
    data.extend_from_slice(std::span<const std::uint8_t>(pad.data(), n));
    return data;
}

std::expected<SecretVec, Pkcs5UnpaddingError> remove_pkcs5_padding_from_secret(SecretVec data) {
    const std::size_t length = data.size();
    // Padded data is never empty, so zero length is refused too; this also keeps the read of the
    // last byte in bounds.
    if (length < kBlock || length % kBlock != 0) {
        return std::unexpected(
            Pkcs5UnpaddingError(V::InvalidLength, {kestrion_core::number_field(length)}));
    }
    const auto bytes = data.inner_secret();
    const std::uint8_t pad = bytes[length - 1];
    if (pad < 1 || pad > kBlock) {
        return std::unexpected(
            Pkcs5UnpaddingError(V::InvalidPadSize, {kestrion_core::number_field(pad)}));
    }
    // Walks back from the end, so the position in the error counts from the last byte. With 16
    // bytes ending in 3, the last three must all be 3, and 13 bytes remain.
    for (std::size_t position = 0; position < pad; ++position) {
        if (bytes[length - 1 - position] != pad) {
            return std::unexpected(Pkcs5UnpaddingError(
                V::InvalidPadding,
                {kestrion_core::number_field(pad), kestrion_core::number_field(position)}));
        }
    }
    data.resize(length - pad);
    return data;
}

}  // namespace orvo_marshaling::key_mgmt::pkcs5_padding
