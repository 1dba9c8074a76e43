/*
 * Checks the CTR-DRBG against an OpenSSL oracle, then its input limits, then the process's random
 * functions that keep such a generator for each thread. The generator tests feed fixed entropy
 * into a CTR_DRBG_STATE; since a generate moves that state on, the number and order of calls
 * decide which bytes are expected. The RAND tests read the thread's counters through
 * rand_thread_state_peek, and compare the output of a parent and its forked child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "ossl_oracle.hpp"
#include "qelvo_lc/rand.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::to_hex;

// EXPECT is used because gtest's ASSERT macros only work in functions returning void; after a
// failure the caller carries on with the buffer. Each call advances drbg, even where a test drops
// the result.
Bytes generate(CTR_DRBG_STATE* drbg, std::size_t n, const Bytes& additional) {
    Bytes out(n);
    EXPECT_EQ(CTR_DRBG_generate(drbg, out.data(), n, additional.data(), additional.size()), 1);
    return out;
}

TEST(CtrDrbg, KnownAnswersAgainstOpenSsl) {
    const Bytes zeros(48, 0),
        entropy = oracle::random_bytes(48, 1), pers = oracle::random_bytes(48, 2),
        reseed = oracle::random_bytes(48, 3), additional = oracle::random_bytes(32, 4);
    CTR_DRBG_STATE drbg;
    // All-zero entropy, no personalization, 16 bytes.
    ASSERT_EQ(CTR_DRBG_init(&drbg, zeros.data(), nullptr, 0), 1);
    EXPECT_EQ(to_hex(generate(&drbg, 16, {})), to_hex(oracle::ctr_drbg(zeros, {}, {}, {}, 16)));

    // The sizes sit around 16-byte block edges (1, 16, 17) and end at 65536, the largest request
    // accepted. Setting up again in each round keeps one size from depending on the last.
    for (std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{17}, std::size_t{8192},
                          std::size_t{8200}, std::size_t{65536}}) {
        ASSERT_EQ(CTR_DRBG_init(&drbg, entropy.data(), pers.data(), pers.size()), 1);
        EXPECT_EQ(to_hex(generate(&drbg, n, additional)),
                  to_hex(oracle::ctr_drbg(entropy, pers, {}, additional, n)))
            << n;
    }
    // A personalization string may be shorter than the 48-byte entropy; 40 bytes of output end in
    // the middle of a block.
    ASSERT_EQ(CTR_DRBG_init(&drbg, entropy.data(), pers.data(), 20), 1);
    EXPECT_EQ(
        to_hex(generate(&drbg, 40, {})),
        to_hex(oracle::ctr_drbg(entropy, Bytes(pers.begin(), pers.begin() + 20), {}, {}, 40)));
    // Reseed, then two generates (the second starts from the state the first left).
    ASSERT_EQ(CTR_DRBG_init(&drbg, entropy.data(), nullptr, 0), 1);
    generate(&drbg, 64, additional);
    EXPECT_EQ(to_hex(generate(&drbg, 64, additional)),
              to_hex(oracle::ctr_drbg(entropy, {}, {}, additional, 64, 2)));
    // Reseeding mixes entropy XOR additional input into the state (OpenSSL's reseed adds
    // input of its own, so it cannot serve as the oracle here).
    CTR_DRBG_STATE a, b;
    Bytes mixed = reseed;
    // additional has 32 bytes, so the last 16 bytes of mixed stay plain reseed entropy: short
    // input counts as padded with zeros.
    for (std::size_t i = 0; i < additional.size(); ++i) mixed[i] ^= additional[i];
    ASSERT_EQ(CTR_DRBG_init(&a, entropy.data(), nullptr, 0), 1);
    ASSERT_EQ(CTR_DRBG_init(&b, entropy.data(), nullptr, 0), 1);
    // Both states must have made the same calls before the reseed, or their later outputs could
    // not be equal.
    const Bytes before = generate(&a, 32, {});
    generate(&b, 32, {});
    ASSERT_EQ(CTR_DRBG_reseed(&a, reseed.data(), additional.data(), additional.size()), 1);
    ASSERT_EQ(CTR_DRBG_reseed(&b, mixed.data(), nullptr, 0), 1);
    EXPECT_EQ(a.reseed_counter, 1u);
    const Bytes after = generate(&a, 32, {});
    EXPECT_EQ(after, generate(&b, 32, {}));
    EXPECT_NE(after, before);
}

TEST(CtrDrbg, Limits) {
    const Bytes entropy(48, 7), too_long(49, 1);
    CTR_DRBG_STATE drbg;
    EXPECT_EQ(CTR_DRBG_init(&drbg, entropy.data(), too_long.data(), too_long.size()), 0);
    ASSERT_EQ(CTR_DRBG_init(&drbg, entropy.data(), nullptr, 0), 1);
    Bytes out(65537);
    EXPECT_EQ(CTR_DRBG_generate(&drbg, out.data(), out.size(), nullptr, 0), 0);
    EXPECT_EQ(CTR_DRBG_generate(&drbg, out.data(), 16, too_long.data(), too_long.size()), 0);
    EXPECT_EQ(CTR_DRBG_reseed(&drbg, entropy.data(), too_long.data(), too_long.size()), 0);
    // Set by hand, as no test could make 2^48 requests to get there.
    drbg.reseed_counter = (uint64_t{1} << 48) + 1;
    EXPECT_EQ(CTR_DRBG_generate(&drbg, out.data(), 16, nullptr, 0), 0);
    CTR_DRBG_clear(&drbg);
    EXPECT_EQ(drbg.reseed_counter, 0u);
}

TEST(Rand, PerThreadStateAndReseedInterval) {
    // A new thread starts without a state, whatever earlier tests drew on the main thread.
    std::thread([] {
        uint8_t buf[32];
        EXPECT_EQ(RAND_bytes(buf, 0), 1);
        EXPECT_EQ(rand_thread_state_peek(), nullptr);  // a zero-length request creates nothing
        ASSERT_EQ(RAND_bytes(buf, 32), 1);
        const rand_thread_state* state = rand_thread_state_peek();
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->generate_calls, 1u);
        Bytes big(65537);
        RAND_bytes(big.data(), big.size());
        EXPECT_EQ(state->generate_calls, 3u);  // 65,536 + 1: two generate requests
        while (state->generate_calls < 4096) RAND_bytes(buf, 1);
        const uint64_t before = state->drbg.reseed_counter;
        // A count this high shows that no reseed has happened yet.
        EXPECT_GT(before, 4000u);
        RAND_bytes(buf, 1);  // the 4097th request reseeds first
        EXPECT_EQ(state->generate_calls, 1u);
        // A reseed sets the counter to 1 and the generate after it makes it 2.
        EXPECT_EQ(state->drbg.reseed_counter, 2u);
    }).join();
}

TEST(Rand, ChildReseedsAfterFork) {
    uint8_t parent_first[32];
    // The parent needs a seeded state before the fork; otherwise the child would inherit nothing
    // that it could wrongly reuse.
    RAND_bytes(parent_first, sizeof parent_first);
    const uint64_t generation = CRYPTO_get_fork_generation();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through the pipe, because a failed expectation in its own copy of gtest
    // would not reach the parent. _exit skips the exit handlers inherited from the parent.
    if (pid == 0) {
        uint8_t child[32];
        RAND_bytes(child, sizeof child);
        const uint64_t child_generation = CRYPTO_get_fork_generation();
        (void)!write(fds[1], child, sizeof child);
        (void)!write(fds[1], &child_generation, sizeof child_generation);
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes read return short instead
    // of blocking forever.
    close(fds[1]);
    uint8_t parent[32], child[32];
    RAND_bytes(parent, sizeof parent);
    uint64_t child_generation = 0;
    ASSERT_EQ(read(fds[0], child, sizeof child), static_cast<ssize_t>(sizeof child));
    ASSERT_EQ(read(fds[0], &child_generation, sizeof child_generation),
              static_cast<ssize_t>(sizeof child_generation));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_NE(to_hex(parent, 32), to_hex(child, 32));
    if (generation != 0) {
        EXPECT_NE(child_generation, generation);
        EXPECT_EQ(CRYPTO_get_fork_generation(), generation);
    }
}

TEST(Rand, SnapshotAndRdrand) {
    // 99 is a value the call has to overwrite with 0.
    uint32_t generation = 99;
    struct stat st;
    if (stat(CRYPTO_get_sysgenid_path(), &st) != 0) {
        EXPECT_EQ(CRYPTO_get_snapsafe_generation(&generation), 1);
        EXPECT_EQ(generation, 0u);
    }
    EXPECT_STREQ(CRYPTO_get_sysgenid_path(), "/dev/sysgenid");
    if (cap::has_rdrand()) {
        uint8_t buf[24];
        EXPECT_EQ(CRYPTO_rdrand_multiple8_buf(buf, sizeof buf), 1);
    }
    uint8_t sys[64] = {0};
    CRYPTO_sysrand(sys, sizeof sys);
    // 64 bytes print as 128 hex digits; random bytes come out all zero with a chance of 2^-512.
    EXPECT_NE(to_hex(sys, 64), std::string(128, '0'));
}

}  // namespace
}  // namespace qelvo_lc
