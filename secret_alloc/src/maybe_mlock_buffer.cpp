#include <kestrion_secret_alloc/events.hpp>
#include <kestrion_secret_alloc/maybe_mlock_buffer.hpp>
#include <kestrion_secret_alloc/process.hpp>

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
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

namespace {

// Locked pages kept for reuse: a buffer of at most one page (keys, PINs, one request's secrets)
// takes a page that is already locked and excluded from core dumps, instead of two system calls
// to lock it and two to unlock it per buffer. A page comes back wiped. Memory locks are not
// inherited across fork: a child frees the parent's pages and locks its buffers one by one (a
// buffer made before the fork is not locked in the child and must not enter a pool). No fork
// handler takes the lock, as the module's own fork handlers release secret buffers.
class LockedPagePool {
  public:
    static LockedPagePool& instance() {
        // Never destroyed: buffers may be released during exit.
        static LockedPagePool* pool = new LockedPagePool();
        return *pool;
    }

    std::uint8_t* take() noexcept {
        std::lock_guard lock(mutex_);
        forget_after_fork();
        return count_ == 0 ? nullptr : pages_[--count_];  // empty for good in a child
    }

    // false when the pool is full: the caller unlocks and frees the page.
    bool give(std::uint8_t* page) noexcept {
        std::lock_guard lock(mutex_);
        forget_after_fork();
        if (forked_ || count_ == pages_.size()) return false;
        pages_[count_++] = page;
        return true;
    }

  private:
    void forget_after_fork() noexcept {
        const pid_t pid = static_cast<pid_t>(current_process_id());
        if (pid == pid_) return;
        for (std::size_t i = 0; i < count_; ++i) std::free(pages_[i]);
        count_ = 0;
        pid_ = pid;
        forked_ = true;
    }

    std::mutex mutex_;
    std::array<std::uint8_t*, 16> pages_{};
    std::size_t count_ = 0;
    pid_t pid_ = static_cast<pid_t>(current_process_id());
    bool forked_ = false;
};

}  // namespace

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
    if (length <= *page_size) {
        if (std::uint8_t* page = LockedPagePool::instance().take()) {
            return MemLockedDataBuffer(page, length, *page_size);
        }
    }
    // A small buffer gets a whole page, so that the page can serve any small buffer once it is
    // back in the pool.
    const std::size_t allocation = std::max(length, *page_size);
    void* memory = nullptr;
    if (::posix_memalign(&memory, *page_size, allocation) != 0 || memory == nullptr) {
        return std::nullopt;
    }
    // Core dumps are a best-effort exclusion: the result is deliberately ignored.
    (void)::madvise(memory, allocation, MADV_DONTDUMP);
    if (::mlock(memory, allocation) != 0) {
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
    if (length_ <= alignment_ && LockedPagePool::instance().give(data_)) {
        data_ = nullptr;
        length_ = 0;
        return;
    }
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
