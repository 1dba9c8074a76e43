// A growable byte vector for secrets (passwords, key material, secret HSM payloads).
//
// Move-only; copies are explicit (clone) and land in new secret memory. The whole capacity is
// wiped when the vector is released or grows into a new buffer.
#pragma once

#include <kestrion_secret_alloc/maybe_mlock_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrion_secret_alloc {

namespace secret_vec {

class SecretVec {
  public:
    static constexpr std::size_t default_capacity = 64;

    // Empty, capacity 64.
    SecretVec();
    // Empty, with exactly the given capacity.
    static SecretVec with_capacity(std::size_t capacity);
    // Takes the bytes over: length and capacity equal the vector's length; the vector's own
    // allocation is wiped (or kept as the wiped-on-release storage).
    static SecretVec from(std::vector<std::uint8_t>&& bytes);

    SecretVec(SecretVec&& other) noexcept;
    SecretVec& operator=(SecretVec&& other) noexcept;
    SecretVec(const SecretVec&) = delete;
    SecretVec& operator=(const SecretVec&) = delete;
    ~SecretVec() = default;

    // Same length, capacity and bytes in new secret memory.
    SecretVec clone() const;

    // The bytes in use.
    std::span<const std::uint8_t> inner_secret() const noexcept { return {data(), length_}; }
    std::span<std::uint8_t> inner_secret_mut() noexcept { return {data(), length_}; }
    std::span<const std::uint8_t> span() const noexcept { return inner_secret(); }
    std::span<std::uint8_t> span() noexcept { return inner_secret_mut(); }

    const std::uint8_t* data() const noexcept { return buffer_.data(); }
    std::uint8_t* data() noexcept { return buffer_.data(); }
    std::size_t size() const noexcept { return length_; }
    bool empty() const noexcept { return length_ == 0; }
    std::size_t capacity() const noexcept { return buffer_.size(); }
    // Whether the bytes currently live in locked memory (for diagnostics and tests only).
    bool is_locked() const noexcept { return buffer_.is_locked(); }

    // Appends the bytes, growing the capacity as needed.
    void extend_from_slice(std::span<const std::uint8_t> bytes);
    void append(std::span<const std::uint8_t> bytes) { extend_from_slice(bytes); }
    // Sets the length in use; bytes added by growing are zero. Shrinking keeps the capacity.
    void resize(std::size_t new_length);

  private:
    explicit SecretVec(MaybeMlockBuffer buffer, std::size_t length) noexcept
        : buffer_(std::move(buffer)), length_(length) {}
    void reserve_additional(std::size_t additional);

    MaybeMlockBuffer buffer_;
    std::size_t length_ = 0;
};

}  // namespace secret_vec

using secret_vec::SecretVec;

}  // namespace kestrion_secret_alloc
