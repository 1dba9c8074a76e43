/*
 * Checks the secret buffers, the secret text and the cached process id by what can be observed:
 * capacities, bytes, lock state and memory contents at release. Global operator new and delete are
 * replaced for the whole program so that a test can watch one allocation: it sets the size and
 * resets the state, then stores the address, and reads the state after the release. Checks that
 * need locked pages are left out where locking is not allowed. The refused case runs in a forked
 * child, so its lost capability, zero limit and event sink do not reach the other tests.
 */
#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_secret_alloc/events.hpp>
#include <kestrion_secret_alloc/maybe_mlock_buffer.hpp>
#include <kestrion_secret_alloc/process.hpp>
#include <kestrion_secret_alloc/secret_string.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Release of ordinary secret memory is observed by replacing the global deallocation: the bytes
// of a watched allocation must already read as zero when they reach operator delete.
namespace {
std::atomic<const void*> watched_allocation{nullptr};
// Must be set before watched_allocation, since check_watched reads this many bytes once the
// address matches.
std::size_t watched_size = 0;
std::atomic<int> watched_release_state{0};  // 0 not released, 1 released zeroed, 2 released dirty

void check_watched(void* pointer) noexcept {
    if (pointer != nullptr && pointer == watched_allocation.load()) {
        const auto* bytes = static_cast<const unsigned char*>(pointer);
        const bool zeroed = std::all_of(bytes, bytes + watched_size, [](auto b) { return b == 0; });
        watched_release_state = zeroed ? 1 : 2;
        // Watching ends with the first match: the allocator may hand out the same address again,
        // and a later release must not change the result.
        watched_allocation = nullptr;
    }
}
}  // namespace

// Allocation is replaced too, so that both sides use the C library's allocator.
void* operator new(std::size_t size) {
    // malloc(0) may return null, which would be taken for a failure, so an empty request asks for
    // one byte.
    if (void* pointer = std::malloc(size == 0 ? 1 : size)) {
        return pointer;
    }
    throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept {
    check_watched(pointer);
    std::free(pointer);
}
// Deallocation may go through this sized form instead, so it needs the same check.
void operator delete(void* pointer, std::size_t) noexcept {
    check_watched(pointer);
    std::free(pointer);
}

namespace {

using kestrion_secret_alloc::MaybeMlockBuffer;
using kestrion_secret_alloc::MemLockedDataBuffer;
using kestrion_secret_alloc::SecretString;
using kestrion_secret_alloc::SecretVec;
using kestrion_secret_alloc::ZeroizeOnDropBox;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> span) {
    return {span.begin(), span.end()};
}

// Whether this process may lock a few pages (privileged, or a limit that leaves room).
bool locking_allowed() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
        return false;
    }
    // Effective root passes whatever its limit; other users need a soft limit of at least 1 MiB.
    return ::geteuid() == 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 1024 * 1024;
}

TEST(SecretVecTest, CapacityGrowsByDoublingToPowersOfTwo) {
    struct Case {
        const char* name;
        // A SecretVec cannot be copied out of the const table, so each case holds a function that
        // makes a fresh one.
        SecretVec (*make)();
        std::vector<std::size_t> appends;
        std::vector<std::size_t> capacities;  // after each append
    };
    // A default vector (64) needing 65 doubles to 128, where the 66th byte still fits. An empty
    // one needing 5 rounds up to 8, then needing 9 doubles to 16. Sixteen bytes fill a capacity of
    // 16 without growth, and the next one doubles it to 32.
    const std::array cases{
        Case{"new", [] { return SecretVec(); }, {65, 1}, {128, 128}},
        Case{"with_capacity(10)", [] { return SecretVec::with_capacity(10); }, {11}, {32}},
        Case{"from empty vector", [] { return SecretVec::from({}); }, {5, 4}, {8, 16}},
        Case{"exact fit", [] { return SecretVec::with_capacity(16); }, {16, 1}, {16, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto secret = c.make();
        EXPECT_EQ(secret.size(), 0u);
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i < c.appends.size(); ++i) {
            std::vector<std::uint8_t> chunk(c.appends[i]);
            for (std::size_t j = 0; j < chunk.size(); ++j) {
                // Values carry on from the bytes already stored, so a lost or misplaced byte
                // shows: in the first case the second chunk holds 66.
                chunk[j] = static_cast<std::uint8_t>(expected.size() + j + 1);
            }
            secret.extend_from_slice(chunk);
            expected.insert(expected.end(), chunk.begin(), chunk.end());
            EXPECT_EQ(secret.capacity(), c.capacities[i]);
            EXPECT_EQ(copy_of(secret.inner_secret()), expected);
        }
    }
    EXPECT_EQ(SecretVec().capacity(), 64u);
    // Conversion keeps the vector's own length as the capacity, so the default of 64 does not
    // apply here.
    EXPECT_EQ(SecretVec::from({}).capacity(), 0u);
}

TEST(SecretVecTest, ResizeZeroFillsGrowthAndShrinksTheView) {
    auto secret = SecretVec::from(bytes_of("abcde"));
    // The capacity is 5, so this growth also moves the bytes into a new buffer: twice 5 is 10,
    // rounded up to 16.
    secret.resize(8);
    EXPECT_EQ(copy_of(secret.inner_secret()),
              (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
    secret.resize(3);
    EXPECT_EQ(copy_of(secret.inner_secret()), bytes_of("abc"));
    // Growing again zeroes what shrinking left behind.
    secret.resize(5);
    EXPECT_EQ(copy_of(secret.inner_secret()), (std::vector<std::uint8_t>{'a', 'b', 'c', 0, 0}));
    EXPECT_TRUE(SecretVec().inner_secret().empty());
}

TEST(SecretVecTest, ConversionCloneAndMoveKeepBytesIndependent) {
    auto original = SecretVec::from(bytes_of("key material"));
    // Twelve characters give a capacity of 12; rounding to a power of two happens when the vector
    // grows.
    EXPECT_EQ(original.capacity(), 12u);
    auto copy = original.clone();
    copy.inner_secret_mut()[0] = 'K';
    EXPECT_EQ(copy_of(original.inner_secret()), bytes_of("key material"));
    EXPECT_EQ(copy_of(copy.inner_secret()), bytes_of("Key material"));

    SecretVec moved = std::move(original);
    EXPECT_EQ(copy_of(moved.inner_secret()), bytes_of("key material"));
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): documented state
    // The move left length and capacity at 0, so this append has to obtain a new buffer.
    original.append(bytes_of("ok"));
    EXPECT_EQ(copy_of(original.span()), bytes_of("ok"));
}

TEST(SecretStringTest, HoldsTextAndClonesIntoNewMemory) {
    SecretString password("user:pa55word");
    EXPECT_EQ(password.view(), "user:pa55word");
    auto copy = password.clone();
    EXPECT_EQ(copy.inner_secret(), "user:pa55word");
    // Equal text at a different address shows that the clone has storage of its own.
    EXPECT_NE(copy.view().data(), password.view().data());
    EXPECT_TRUE(SecretString().empty());
    EXPECT_EQ(SecretString("").view(), "");
}

TEST(SecretMemoryTest, BuffersAreLockedAndPageAlignedWhereAllowed) {
    if (!locking_allowed()) {
        GTEST_SKIP() << "this process may not lock memory";
    }
    const auto page =
        *kestrion_secret_alloc::maybe_mlock_buffer::memlocked_data_buffer::maybe_page_size();
    auto locked = MemLockedDataBuffer::create(100);
    ASSERT_TRUE(locked.has_value());
    // The size stays at the 100 bytes asked for, although a buffer this small occupies a whole
    // page.
    EXPECT_EQ(locked->size(), 100u);
    EXPECT_EQ(locked->alignment(), page);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(locked->data()) % page, 0u);

    auto secret = SecretVec::from(bytes_of("pin"));
    EXPECT_TRUE(secret.is_locked());
    EXPECT_TRUE(SecretVec().is_locked());
    EXPECT_TRUE(secret.clone().is_locked());
}

// Small locked buffers reuse locked pages; a page handed out again holds none of the bytes of
// the buffer that had it.
TEST(SecretMemoryTest, ReusedLockedPagesComeBackWiped) {
    if (!locking_allowed()) {
        GTEST_SKIP() << "this process may not lock memory";
    }
    const std::uint8_t* first_page = nullptr;
    {
        auto first = MemLockedDataBuffer::create(64);
        ASSERT_TRUE(first.has_value());
        std::fill(first->data(), first->data() + first->size(), std::uint8_t{0xA5});
        // The address is kept for comparison and not read through: the page goes back to the pool
        // at the end of this block.
        first_page = first->data();
    }
    // 200 bytes still fit in one page, and the pool hands out the page returned last, so the same
    // address is expected.
    auto second = MemLockedDataBuffer::create(200);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->data(), first_page);
    EXPECT_EQ(second->size(), 200u);
    EXPECT_TRUE(std::all_of(second->data(), second->data() + 64, [](auto b) { return b == 0; }));
}

TEST(SecretMemoryTest, OrdinaryMemoryIsZeroedBeforeItIsFreed) {
    {
        auto box = ZeroizeOnDropBox<std::uint8_t>::from_vector(bytes_of("secret bytes"));
        // The box took over the vector's allocation, so its data() is the pointer that operator
        // delete will receive. The address is stored last, when size and state are ready for it.
        watched_size = 12;
        watched_release_state = 0;
        watched_allocation = box.data();
        auto clone = box.clone();
        EXPECT_EQ(copy_of(clone.span()), bytes_of("secret bytes"));
    }
    EXPECT_EQ(watched_release_state.load(), 1);

    // A vector whose bytes are moved into locked memory leaves its own allocation wiped.
    if (locking_allowed()) {
        auto source = bytes_of("moved into locked memory");
        // The capacity rather than the size, because the spare bytes of the allocation must be
        // wiped as well.
        watched_size = source.capacity();
        watched_release_state = 0;
        watched_allocation = source.data();
        auto secret = SecretVec::from(std::move(source));
        // The source is wiped and freed before the conversion returns, so the result is there
        // while the secret is still alive.
        EXPECT_EQ(watched_release_state.load(), 1);
        EXPECT_EQ(copy_of(secret.inner_secret()), bytes_of("moved into locked memory"));
    }
}

// Text is copied into fixed arrays because the views need not outlive the callback, and recording
// then allocates nothing.
struct RecordedEvents {
    std::array<char, 256> last_target{};
    std::array<char, 256> last_message{};
    int memlock_failures = 0;
};
RecordedEvents recorded;

void record_event(kestrion_secret_alloc::EventLevel level, std::string_view target,
                  std::string_view message) noexcept {
    if (level == kestrion_secret_alloc::EventLevel::Debug &&
        message == "Unable to memlock allocated memory") {
        ++recorded.memlock_failures;
    }
    // At most 255 characters are copied, so the last byte stays zero and the array can be read as
    // a C string.
    std::copy_n(target.data(), std::min(target.size(), recorded.last_target.size() - 1),
                recorded.last_target.data());
    std::copy_n(message.data(), std::min(message.size(), recorded.last_message.size() - 1),
                recorded.last_message.data());
}

// Runs in a child process: without the right to lock memory, every buffer works from ordinary
// memory and each creation reports the failed lock.
int run_without_memlock() {
    // The calling thread gives up CAP_IPC_LOCK (root ignores the limit otherwise).
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads the capability sets over two structs of 32 bits each;
    // CAP_IPC_LOCK lies in the first.
    std::array<__user_cap_data_struct, 2> caps{};
    // Exit codes 10 to 12 mean that the setup failed, 20 to 25 that a check did.
    if (::syscall(SYS_capget, &header, caps.data()) != 0) return 10;
    caps[0].effective &= ~(1u << CAP_IPC_LOCK);
    if (::syscall(SYS_capset, &header, caps.data()) != 0) return 11;
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) return 12;

    kestrion_secret_alloc::set_event_sink(record_event);
    // The page pool hands out nothing in a forked child, so this buffer has to try mlock itself
    // and fails once.
    auto secret = SecretVec::with_capacity(10);
    if (secret.is_locked() || recorded.memlock_failures != 1) return 20;
    if (std::string_view(recorded.last_target.data()) !=
        "kestrion_secret_alloc::maybe_mlock_buffer::memlocked_data_buffer")
        return 21;
    // Thirteen bytes exceed the capacity of 10, so the vector grows to twice 10, rounded up to 32;
    // the new buffer causes the second failed lock.
    secret.extend_from_slice(bytes_of("0123456789abc"));
    if (std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()) !=
        "0123456789abc")
        return 22;
    if (recorded.memlock_failures != 2 || secret.capacity() != 32) return 23;
    SecretString text("pin");
    if (text.view() != "pin" || text.clone().view() != "pin") return 24;
    // The text and its clone add one failed lock each to the vector's two.
    return recorded.memlock_failures == 4 ? 0 : 25;
}

TEST(SecretMemoryTest, FallsBackToOrdinaryMemoryWhenLockingIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers turn mlock into a no-op that always succeeds";
#endif
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(run_without_memlock());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit, so death by a signal has to be ruled
    // out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child learns its own id however it was made: through fork() and through the raw system call,
// which runs no fork handlers.
TEST(ProcessIdTest, AChildSeesItsOwnIdAndTheParentKeepsItsOwn) {
    // This call also makes sure that the parent's id is cached before the forks, so a child that
    // inherited the value would be caught.
    const auto parent = kestrion_secret_alloc::current_process_id();
    ASSERT_EQ(parent, static_cast<std::uint32_t>(::getpid()));
    for (const bool raw : {false, true}) {
        const pid_t child = raw ? static_cast<pid_t>(::syscall(SYS_fork)) : ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child answers through its exit code, since a failed expectation recorded in its
            // own memory would not reach the parent.
            const bool own = kestrion_secret_alloc::current_process_id() ==
                                 static_cast<std::uint32_t>(::getpid()) &&
                             kestrion_secret_alloc::current_process_id() != parent;
            ::_exit(own ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << (raw ? "raw fork" : "fork()");
        // The child stored its id in its own copy of the private page, which must leave the
        // parent's value alone.
        EXPECT_EQ(kestrion_secret_alloc::current_process_id(), parent);
    }
}

}  // namespace
