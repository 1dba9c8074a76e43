#include <kestrion_secret_alloc/events.hpp>
#include <kestrion_secret_alloc/maybe_mlock_buffer.hpp>

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace kestrion_secret_alloc {

namespace detail {

void wipe_and_verify(void* data, std::size_t size) noexcept {
    OPENSSL_cleanse(data, size);
    const volatile auto* bytes = static_cast<const volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            std::fputs("ZeroizeOnDropBox box failed to zeroize on drop\n", stderr);
            std::abort();
        }
    }
}

}  // namespace detail

namespace maybe_mlock_buffer::memlocked_data_buffer {

namespace {
constexpr std::string_view log_target =
    "kestrion_secret_alloc::maybe_mlock_buffer::memlocked_data_buffer";
}  // namespace

std::optional<std::size_t> maybe_page_size() noexcept {
    // A function-local static is initialised once; concurrent first callers wait for it.
    static const std::optional<std::size_t> page_size = []() -> std::optional<std::size_t> {
        const long answer = ::sysconf(_SC_PAGESIZE);
        if (answer < 0) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(answer);
    }();
    return page_size;
}

std::optional<MemLockedDataBuffer> MemLockedDataBuffer::create(std::size_t length) noexcept {
    const auto page_size = maybe_page_size();
    if (!page_size || *page_size == 0) {
        detail::emit_event(EventLevel::Debug, log_target, "Unable to determine page size");
        return std::nullopt;
    }
    // Zero bytes need no locking, and a request that cannot be rounded up to whole pages is no
    // valid allocation.
    if (length == 0 || length > std::numeric_limits<std::size_t>::max() - *page_size) {
        return std::nullopt;
    }
    void* memory = nullptr;
    if (::posix_memalign(&memory, *page_size, length) != 0 || memory == nullptr) {
        return std::nullopt;
    }
    // Core dumps are a best-effort exclusion: the result is deliberately ignored.
    (void)::madvise(memory, length, MADV_DONTDUMP);
    if (::mlock(memory, length) != 0) {
        detail::emit_event(EventLevel::Debug, log_target, "Unable to memlock allocated memory");
        std::free(memory);
        return std::nullopt;
    }
    return MemLockedDataBuffer(static_cast<std::uint8_t*>(memory), length, *page_size);
}

MemLockedDataBuffer::MemLockedDataBuffer(MemLockedDataBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      alignment_(other.alignment_) {}

MemLockedDataBuffer& MemLockedDataBuffer::operator=(MemLockedDataBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
        alignment_ = other.alignment_;
    }
    return *this;
}

MemLockedDataBuffer::~MemLockedDataBuffer() {
    release();
}

void MemLockedDataBuffer::release() noexcept {
    if (data_ == nullptr) {
        return;
    }
    detail::wipe_and_verify(data_, length_);
    OPENSSL_cleanse(data_, length_);
    (void)::madvise(data_, length_, MADV_DODUMP);
    if (::munlock(data_, length_) != 0) {
        detail::emit_event(EventLevel::Warn, log_target, "Unable to unlock memlocked memory");
    }
    std::free(data_);
    data_ = nullptr;
    length_ = 0;
}

}  // namespace maybe_mlock_buffer::memlocked_data_buffer

namespace maybe_mlock_buffer::maybe_mlock_buffer {

MaybeMlockBuffer MaybeMlockBuffer::allocate(std::size_t length) {
    if (auto locked = MemLockedDataBuffer::create(length)) {
        return MaybeMlockBuffer(std::move(*locked));
    }
    return MaybeMlockBuffer(ZeroizeOnDropBox<std::uint8_t>(length));
}

MaybeMlockBuffer MaybeMlockBuffer::from_vector(std::vector<std::uint8_t>&& bytes) {
    // Taken over first, so the source allocation is wiped on every path.
    auto source = ZeroizeOnDropBox<std::uint8_t>::from_vector(std::move(bytes));
    if (auto locked = MemLockedDataBuffer::create(source.size())) {
        std::copy_n(source.data(), source.size(), locked->data());
        return MaybeMlockBuffer(std::move(*locked));
    }
    return MaybeMlockBuffer(std::move(source));
}

MaybeMlockBuffer MaybeMlockBuffer::clone() const {
    auto copy = allocate(size());
    std::copy_n(data(), size(), copy.data());
    return copy;
}

std::uint8_t* MaybeMlockBuffer::data() noexcept {
    return std::visit([](auto& buffer) { return buffer.data(); }, storage_);
}

const std::uint8_t* MaybeMlockBuffer::data() const noexcept {
    return std::visit([](const auto& buffer) { return buffer.data(); }, storage_);
}

std::size_t MaybeMlockBuffer::size() const noexcept {
    return std::visit([](const auto& buffer) { return buffer.size(); }, storage_);
}

}  // namespace maybe_mlock_buffer::maybe_mlock_buffer

}  // namespace kestrion_secret_alloc
