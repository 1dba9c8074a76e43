// A C record whose declaration ends in an array of unspecified length, held as its fixed header
// plus the trailing elements, and flattened into one byte image when it is sent.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace kestrion_utils::binding_customization {

template <typename T, typename U = std::uint8_t>
requires std::is_trivially_copyable_v<T> && std::is_trivially_copyable_v<U>
class WrapperForStructWithIncompleteArrayField {
  public:
    WrapperForStructWithIncompleteArrayField(std::unique_ptr<T> header, std::vector<U> trailing)
        : header_(std::move(header)), trailing_(std::move(trailing)) {}

    T& header() noexcept { return *header_; }
    const T& header() const noexcept { return *header_; }
    std::vector<U>& trailing() noexcept { return trailing_; }
    const std::vector<U>& trailing() const noexcept { return trailing_; }

    // The header's bytes as they are held, then the trailing elements' bytes; the wrapper is
    // consumed and the header's allocation released.
    std::vector<std::uint8_t> to_vec() && {
        const std::size_t trailing_bytes = trailing_.size() * sizeof(U);
        std::vector<std::uint8_t> image(sizeof(T) + trailing_bytes);
        std::memcpy(image.data(), header_.get(), sizeof(T));
        if (trailing_bytes != 0) {
            std::memcpy(image.data() + sizeof(T), trailing_.data(), trailing_bytes);
        }
        header_.reset();
        trailing_.clear();
        return image;
    }

  private:
    std::unique_ptr<T> header_;
    std::vector<U> trailing_;
};

}  // namespace kestrion_utils::binding_customization
