// The storage behind the secret buffers: page-aligned memory locked in RAM and kept out of core
// dumps where the system allows it, else ordinary heap memory; either kind is wiped before it is
// given back. Callers never learn which kind they got: failing to lock is not an error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrion_secret_alloc {

namespace detail {
// Overwrites the bytes in a way the compiler may not remove, then checks that they read as zero;
// a non-zero byte (memory corruption) aborts the process.
void wipe_and_verify(void* data, std::size_t size) noexcept;
}  // namespace detail

namespace maybe_mlock_buffer::memlocked_data_buffer {

// The system page size, determined once per process; nullopt when the system does not say.
std::optional<std::size_t> maybe_page_size() noexcept;

// A page-aligned allocation of exactly the requested length, locked in memory.
class MemLockedDataBuffer {
  public:
    // A locked buffer of `length` bytes (content unspecified), or nothing when the page size is
    // unknown, the allocation fails or the memory cannot be locked.
    static std::optional<MemLockedDataBuffer> create(std::size_t length) noexcept;

    MemLockedDataBuffer(MemLockedDataBuffer&& other) noexcept;
    MemLockedDataBuffer& operator=(MemLockedDataBuffer&& other) noexcept;
    MemLockedDataBuffer(const MemLockedDataBuffer&) = delete;
    MemLockedDataBuffer& operator=(const MemLockedDataBuffer&) = delete;
    ~MemLockedDataBuffer();

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return length_; }
    std::size_t alignment() const noexcept { return alignment_; }
    std::span<std::uint8_t> span() noexcept { return {data_, length_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, length_}; }

  private:
    MemLockedDataBuffer(std::uint8_t* data, std::size_t length, std::size_t alignment) noexcept
        : data_(data), length_(length), alignment_(alignment) {}
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
    std::size_t alignment_ = 0;
};

}  // namespace maybe_mlock_buffer::memlocked_data_buffer

namespace maybe_mlock_buffer::zeroize_on_drop_box {

// An owned heap array of fixed length in ordinary memory, wiped before release.
template <typename T = std::uint8_t>
class ZeroizeOnDropBox {
    static_assert(std::is_trivially_copyable_v<T>, "only plain data can be wiped byte-wise");

  public:
    ZeroizeOnDropBox() = default;
    // `count` zero-filled elements.
    explicit ZeroizeOnDropBox(std::size_t count) : storage_(count), length_(count) {}

    // Takes the vector's allocation over without copying; the whole allocation (its spare
    // capacity included) is wiped on release.
    static ZeroizeOnDropBox from_vector(std::vector<T>&& elements) {
        ZeroizeOnDropBox box;
        box.length_ = elements.size();
        box.storage_ = std::move(elements);
        // Fills the spare capacity with zeros without reallocating, so it may be wiped later.
        box.storage_.resize(box.storage_.capacity());
        return box;
    }

    ZeroizeOnDropBox(ZeroizeOnDropBox&& other) noexcept
        : storage_(std::move(other.storage_)), length_(std::exchange(other.length_, 0)) {
        other.storage_.clear();
    }
    ZeroizeOnDropBox& operator=(ZeroizeOnDropBox&& other) noexcept {
        if (this != &other) {
            wipe();
            storage_ = std::move(other.storage_);
            other.storage_.clear();
            length_ = std::exchange(other.length_, 0);
        }
        return *this;
    }
    ZeroizeOnDropBox(const ZeroizeOnDropBox&) = delete;
    ZeroizeOnDropBox& operator=(const ZeroizeOnDropBox&) = delete;
    ~ZeroizeOnDropBox() { wipe(); }

    // A new box of the same length holding the same elements.
    ZeroizeOnDropBox clone() const {
        ZeroizeOnDropBox copy(length_);
        std::copy_n(storage_.data(), length_, copy.storage_.data());
        return copy;
    }

    T* data() noexcept { return storage_.data(); }
    const T* data() const noexcept { return storage_.data(); }
    std::size_t size() const noexcept { return length_; }
    std::span<T> span() noexcept { return {storage_.data(), length_}; }
    std::span<const T> span() const noexcept { return {storage_.data(), length_}; }

  private:
    void wipe() noexcept {
        if (!storage_.empty()) {
            detail::wipe_and_verify(storage_.data(), storage_.size() * sizeof(T));
        }
        length_ = 0;
    }

    std::vector<T> storage_;
    std::size_t length_ = 0;
};

}  // namespace maybe_mlock_buffer::zeroize_on_drop_box

namespace maybe_mlock_buffer::maybe_mlock_buffer {

using memlocked_data_buffer::MemLockedDataBuffer;
using zeroize_on_drop_box::ZeroizeOnDropBox;

// Locked memory when it can be had, else a wiped-on-release ordinary array.
class MaybeMlockBuffer {
  public:
    // `length` bytes; locked memory is not zero-filled, ordinary memory is.
    static MaybeMlockBuffer allocate(std::size_t length);
    // Moves the bytes into locked memory (wiping the vector) when possible, else keeps the
    // vector's own allocation as ordinary memory without copying.
    static MaybeMlockBuffer from_vector(std::vector<std::uint8_t>&& bytes);

    MaybeMlockBuffer(MaybeMlockBuffer&&) noexcept = default;
    MaybeMlockBuffer& operator=(MaybeMlockBuffer&&) noexcept = default;
    MaybeMlockBuffer(const MaybeMlockBuffer&) = delete;
    MaybeMlockBuffer& operator=(const MaybeMlockBuffer&) = delete;

    // A new buffer of the same length and bytes, locked if possible.
    MaybeMlockBuffer clone() const;

    bool is_locked() const noexcept {
        return std::holds_alternative<MemLockedDataBuffer>(storage_);
    }
    std::uint8_t* data() noexcept;
    const std::uint8_t* data() const noexcept;
    std::size_t size() const noexcept;

  private:
    explicit MaybeMlockBuffer(MemLockedDataBuffer locked) : storage_(std::move(locked)) {}
    explicit MaybeMlockBuffer(ZeroizeOnDropBox<std::uint8_t> plain) : storage_(std::move(plain)) {}

    std::variant<MemLockedDataBuffer, ZeroizeOnDropBox<std::uint8_t>> storage_;
};

}  // namespace maybe_mlock_buffer::maybe_mlock_buffer

using maybe_mlock_buffer::maybe_mlock_buffer::MaybeMlockBuffer;
using maybe_mlock_buffer::memlocked_data_buffer::MemLockedDataBuffer;
using maybe_mlock_buffer::zeroize_on_drop_box::ZeroizeOnDropBox;

}  // namespace kestrion_secret_alloc
