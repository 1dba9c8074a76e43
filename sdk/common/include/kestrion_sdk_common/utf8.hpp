// Strict UTF-8 checks, shared by everything that takes text from outside (configuration, PINs,
// HSM records): no overlong forms, no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrion_sdk_common::utf8 {

// What starts at `text[at]` (at < text.size()): the length its lead byte announces (0 for a byte
// that cannot lead) and how many of its bytes, from the lead on, are well formed.
struct Sequence {
    std::size_t length = 0;
    std::size_t valid = 0;
    constexpr bool complete() const noexcept { return length != 0 && valid == length; }
};

constexpr Sequence scan(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) {
        return {1, 1};
    }
    std::size_t length = 0;
    // The second byte's range: narrower than a plain continuation where the lead alone would
    // admit an overlong form, a surrogate or a value past U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 0};
    }
    std::size_t valid = 1;
    while (valid < length && at + valid < text.size()) {
        const std::uint8_t c = byte(at + valid);
        const bool ok = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++valid;
    }
    return {length, valid};
}

// The length of the well-formed sequence that starts at `text[at]` (at < text.size()), or 0 where
// none does.
constexpr std::size_t sequence_length(std::string_view text, std::size_t at) noexcept {
    const Sequence sequence = scan(text, at);
    return sequence.complete() ? sequence.length : 0;
}

constexpr bool is_valid(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

inline bool is_valid(std::span<const std::uint8_t> bytes) noexcept {
    return is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kestrion_sdk_common::utf8
