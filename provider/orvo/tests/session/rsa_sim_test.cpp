// RSA signatures through the session against a private simulated cluster: PKCS#1 v1.5 and PSS
// signing and verification, sign-recover and verify-recover, for every key size and digest,
// checked by stock OpenSSL with the key's public half; throttling, a lost link, a verification
// without a signature and a failed update.
#include <provider_orvo/cluster/rirazu_connection.hpp>
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_core/session/sign_once.hpp>
#include <kestrion_provider_common/retry/retry.hpp>
#include <orvo_api_sys/binding.hpp>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../key_file_support.hpp"
#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::digest_of;
using provider_orvo::test_support::md_of;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::private_number;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::read_key;
using provider_orvo::test_support::read_pin;
using provider_orvo::test_support::run;

namespace fs = std::filesystem;
namespace ks = kestrion_core::session;
using kestrion_core::Bytes;
using kestrion_core::HashAlgorithm;
using kestrion_core::Role;
using kestrion_core::objects::KeyType;
using ks::digest::DigestMechanism;
using ks::sign_verify::DataChunk;
using ks::sign_verify::SignatureItem;
using KeyPtr = std::shared_ptr<const kestrion_core::objects::Key>;
using namespace std::chrono_literals;

constexpr int kPkcsSignOpcode = 0x0402;

// Stock OpenSSL's verdict on a signature of `message` with the public key.
bool openssl_verifies(const fs::path& pem, DigestMechanism digest, const std::string& message,
                      const Bytes& signature, bool pss) {
    return provider_orvo::test_support::openssl_verifies(pem, md_of(digest), message, signature,
                                                         pss);
}

// Bytes recovered from a PKCS#1 v1.5 signature with the public key, as OpenSSL does it.
Bytes openssl_recover(const fs::path& pem, const Bytes& signature) {
    auto key = read_key(pem, false);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
    std::size_t length = out.size();
    if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, signature.data(),
                                signature.size()) != 1) {
        return {};
    }
    out.resize(length);
    return out;
}

Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Feeds an opened operation, closes its input and returns its final answer (value or the
// error's message); `answers` receives every error of an update; `opened_hook` runs once the
// operation is open.
template <class Opening, class Input, class Value>
boost::asio::awaitable<std::expected<Value, std::string>> drive(
    Opening opening, std::vector<Input> inputs, std::vector<std::string>* answers,
    std::function<void()> opened_hook = {}) {
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error().message());
    if (opened_hook) opened_hook();
    {
        auto sender = std::move(opened->input);
        for (auto& input : inputs) (void)sender.send(std::move(input));
    }
    std::expected<Value, std::string> result = std::unexpected(std::string("no final answer"));
    std::size_t seen = 0;
    while (auto item = co_await opened->output.receive()) {
        const bool final_answer = ++seen > inputs.size();
        if (!*item) {
            if (!final_answer && answers) answers->push_back(item->error().message());
            if (final_answer) result = std::unexpected(item->error().message());
            continue;
        }
        if (auto* value = std::get_if<Value>(&**item)) result = *value;
    }
    co_return result;
}

class RsaSim : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() {
        start_cluster("KESTRION_RSA_SIM_DIR");
        core_ = open_session(
            std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(2ms, 8));
    }
    static void TearDownTestSuite() {
        keys_.clear();
        public_keys_.clear();
        core_.reset();
        rirazu_.reset();
        pool_.reset();
        updater_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }
    void TearDown() override { ctl(R"({"cmd":"clear_faults"})"); }

    static std::shared_ptr<ks::Session> open_session(
        std::unique_ptr<kestrion_provider_common::retry::Retry> retry) {
        // The session holds its cluster weakly; a link that comes back is logged in again, as
        // in the provider.
        updater_ = provider_orvo::connection::state_updater::StateUpdater::new_();
        pool_ = pool_of(dir_, std::move(retry), nullptr, {}, nullptr, updater_);
        updater_->attach(pool_, true);
        rirazu_ = provider_orvo::session::RirazuSession::open(
            pool_, provider_orvo::session::SessionType::ReadWrite);
        auto core = provider_orvo::session::make_core_session(rirazu_);
        auto login = provider_orvo::test_support::login_crypto_user(*core, dir_);
        EXPECT_TRUE(login) << login.error().message();
        return core;
    }

    // A key the simulator makes once per suite, found through its key file.
    static KeyPtr key(const std::string& type) {
        if (auto found = keys_.find(type); found != keys_.end()) return found->second;
        const auto answer =
            ctl_json(R"({"cmd":"create_key","type":")" + type + R"(","name":")" + type + R"("})");
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
        auto found =
            run(core_->find_key_by_private_number(private_number(pem(type, ".pem")), KeyType::Rsa));
        EXPECT_TRUE(found && *found)
            << (found ? std::string("not found") : found.error().message());
        if (!found || !*found) return nullptr;
        KeyPtr shared(std::move(**found));
        keys_[type] = shared;
        std::set<std::uint32_t> nodes;
        for (const auto& connection : run(pool_->get_hsm_connections())) {
            if (auto node = connection->get_node_id()) nodes.insert(*node);
        }
        public_keys_[type] = std::make_shared<provider_orvo::session::HsmKey>(
            std::make_shared<provider_orvo::session::PersistentHsmKey>(
                answer.value("public_handle", std::uint64_t{0}), std::nullopt, nodes));
        return shared;
    }
    // The public half of a key `key` made: what verification names.
    static KeyPtr public_key(const std::string& type) {
        (void)key(type);
        return public_keys_[type];
    }
    static fs::path pem(const std::string& name, const char* suffix) {
        return dir_ / "keys" / (name + suffix);
    }
    // RSA requests of every kind each HSM has answered so far, in HSM order: the probes and
    // every final request (PKCS#1 v1.5 private and public operations, PSS sign and verify).
    static std::vector<int> rsa_requests_per_hsm() {
        std::vector<int> counts;
        const auto stats = ctl_json(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) {
            int count = 0;
            for (const char* opcode : {"0x402", "0x804", "0x104", "0x102", "0x04"})
                count += hsm["opcodes"].value(opcode, 0);
            counts.push_back(count);
        }
        return counts;
    }
    static int rsa_requests() {
        const auto counts = rsa_requests_per_hsm();
        return std::accumulate(counts.begin(), counts.end(), 0);
    }

    static std::expected<Bytes, std::string> sign(const KeyPtr& key, DigestMechanism digest,
                                                  const std::string& message) {
        return run(drive<decltype(core_->rsa_pkcs_sign(key, digest, std::nullopt)), Bytes, Bytes>(
            core_->rsa_pkcs_sign(key, digest, std::nullopt), {bytes_of(message)}, nullptr));
    }
    static std::expected<bool, std::string> verify(const KeyPtr& key,
                                                   std::optional<DigestMechanism> digest,
                                                   Bytes message, Bytes signature) {
        std::vector<ks::VerifyInputData> inputs{SignatureItem{std::move(signature)},
                                                DataChunk{std::move(message)}};
        return run(drive<decltype(core_->rsa_pkcs_verify(key, digest)), ks::VerifyInputData, bool>(
            core_->rsa_pkcs_verify(key, digest), std::move(inputs), nullptr));
    }

    static inline std::shared_ptr<provider_orvo::connection::state_updater::StateUpdater> updater_;
    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> pool_;
    static inline std::shared_ptr<ks::Session> core_;
    static inline std::shared_ptr<provider_orvo::session::RirazuSession> rirazu_;
    static inline std::map<std::string, KeyPtr> keys_;
    static inline std::map<std::string, KeyPtr> public_keys_;
};

constexpr DigestMechanism kDigests[] = {
    DigestMechanism::DigestSha1, DigestMechanism::DigestSha224, DigestMechanism::DigestSha256,
    DigestMechanism::DigestSha384, DigestMechanism::DigestSha512};

TEST_F(RsaSim, Pkcs1SignaturesOfEveryKeySizeAndDigestAreSoftwareSignaturesAndVerify) {
    for (const std::string type : {"rsa2048", "rsa3072", "rsa4096"}) {
        auto rsa = key(type);
        auto pub = public_key(type);
        ASSERT_TRUE(rsa);
        for (const auto digest : kDigests) {
            SCOPED_TRACE(type + " digest " + std::to_string(static_cast<int>(digest)));
            const std::string message = "message for " + type;
            auto signature = sign(rsa, digest, message);
            ASSERT_TRUE(signature) << signature.error();
            EXPECT_EQ(signature->size(), std::stoul(type.substr(3)) / 8);
            // PKCS#1 v1.5 is deterministic: a signature the public key accepts is the one byte
            // string software signing with the private key gives.
            EXPECT_TRUE(
                openssl_verifies(pem(type, ".pub.pem"), digest, message, *signature, false));

            auto good = verify(pub, digest, bytes_of(message), *signature);
            ASSERT_TRUE(good) << good.error();
            EXPECT_TRUE(*good);
            auto other = verify(pub, digest, bytes_of(message + "!"), *signature);
            ASSERT_TRUE(other) << other.error();
            EXPECT_FALSE(*other);
        }
    }
}

TEST_F(RsaSim, VerificationWithoutDigestComparesTheWholeDigestInfo) {
    auto rsa = key("rsa2048");
    auto pub = public_key("rsa2048");
    auto signature = sign(rsa, DigestMechanism::DigestSha256, "info");
    ASSERT_TRUE(signature) << signature.error();
    const Bytes info = openssl_recover(pem("rsa2048", ".pub.pem"), *signature);
    ASSERT_EQ(info.size(), 51u);
    auto whole = verify(pub, std::nullopt, info, *signature);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(*whole);
    auto bare = verify(pub, std::nullopt, Bytes(info.end() - 32, info.end()), *signature);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(*bare);
}

TEST_F(RsaSim, PssSignaturesVerifyWithOpenSslAndOnTheHsm) {
    for (const std::string type : {"rsa2048", "rsa3072", "rsa4096"}) {
        auto rsa = key(type);
        auto pub = public_key(type);
        for (const auto digest : kDigests) {
            SCOPED_TRACE(type + " digest " + std::to_string(static_cast<int>(digest)));
            const auto hash = static_cast<HashAlgorithm>(static_cast<std::uint8_t>(digest));
            const std::size_t salt = digest_of(digest, "").size();
            const std::string message = "pss " + type;
            auto signature = run(
                drive<decltype(core_->rsa_pkcs_pss_sign_with_digest(rsa, salt, hash, std::nullopt)),
                      Bytes, Bytes>(
                    core_->rsa_pkcs_pss_sign_with_digest(rsa, salt, hash, std::nullopt),
                    {bytes_of(message)}, nullptr));
            ASSERT_TRUE(signature) << signature.error();
            EXPECT_TRUE(openssl_verifies(pem(type, ".pub.pem"), digest, message, *signature, true));

            using Input = ks::VerifyInputData;
            const int before = rsa_requests();
            auto with_digest =
                run(drive<decltype(core_->rsa_pkcs_pss_verify_with_digest(pub, salt, hash)), Input,
                          bool>(core_->rsa_pkcs_pss_verify_with_digest(pub, salt, hash),
                                {DataChunk{bytes_of("pss ")}, SignatureItem{*signature},
                                 DataChunk{bytes_of(type)}},
                                nullptr));
            ASSERT_TRUE(with_digest) << with_digest.error();
            EXPECT_TRUE(*with_digest);
            // One key check, shared by the opening and the final step, and one verify request.
            EXPECT_EQ(rsa_requests() - before, 2);
            auto of_digest =
                run(drive<decltype(core_->rsa_pkcs_pss_verify_with_no_digest(pub, salt, hash)),
                          Input, bool>(
                    core_->rsa_pkcs_pss_verify_with_no_digest(pub, salt, hash),
                    {DataChunk{digest_of(digest, message)}, SignatureItem{*signature}}, nullptr));
            ASSERT_TRUE(of_digest) << of_digest.error();
            EXPECT_TRUE(*of_digest);
            auto wrong =
                run(drive<decltype(core_->rsa_pkcs_pss_verify_with_no_digest(pub, salt, hash)),
                          Input, bool>(
                    core_->rsa_pkcs_pss_verify_with_no_digest(pub, salt, hash),
                    {DataChunk{digest_of(digest, message + "?")}, SignatureItem{*signature}},
                    nullptr));
            ASSERT_FALSE(wrong);
            EXPECT_EQ(wrong.error(), "The supplied signature is invalid.");
        }
    }
}

TEST_F(RsaSim, PssSignatureOfTheWrongLengthIsRefusedAfterTheSharedKeyCheck) {
    auto rsa = key("rsa2048");
    auto pub = public_key("rsa2048");
    using Input = ks::VerifyInputData;
    const Bytes digest(32, 7);
    auto shorter = run(
        drive<decltype(core_->rsa_pkcs_pss_verify_with_no_digest(pub, 32, HashAlgorithm::Sha256)),
              Input, bool>(
            core_->rsa_pkcs_pss_verify_with_no_digest(pub, 32, HashAlgorithm::Sha256),
            {DataChunk{digest}, SignatureItem{Bytes(255, 1)}}, nullptr));
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error(), "Length of signature provided is invalid.");
    // A digest of the wrong length sends nothing at the final step.
    int before = 0;
    auto wrong_digest = run(
        drive<decltype(core_->rsa_pkcs_pss_verify_with_no_digest(pub, 32, HashAlgorithm::Sha256)),
              Input, bool>(
            core_->rsa_pkcs_pss_verify_with_no_digest(pub, 32, HashAlgorithm::Sha256),
            {DataChunk{Bytes(31, 1)}, SignatureItem{Bytes(256, 1)}}, nullptr,
            [&before] { before = rsa_requests(); }));
    ASSERT_FALSE(wrong_digest);
    EXPECT_EQ(wrong_digest.error(),
              "The input data to a cryptographic operation has a bad length.");
    EXPECT_EQ(rsa_requests(), before);
}

TEST_F(RsaSim, SignRecoverAndVerifyRecoverRoundTrip) {
    auto rsa = key("rsa3072");
    auto pub = public_key("rsa3072");
    const Bytes data = bytes_of("raw data signed as given");
    auto signature = run(drive<decltype(core_->rsa_pkcs_sign_recover(rsa)), Bytes, Bytes>(
        core_->rsa_pkcs_sign_recover(rsa),
        {Bytes(data.begin(), data.begin() + 4), Bytes(data.begin() + 4, data.end())}, nullptr));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(openssl_recover(pem("rsa3072", ".pub.pem"), *signature), data);
    auto recovered = run(drive<decltype(core_->rsa_pkcs_verify_recover(pub)), Bytes, Bytes>(
        core_->rsa_pkcs_verify_recover(pub), {*signature}, nullptr));
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, data);
    // More than the modulus less 11 bytes fails the update and, for good, the operation.
    std::vector<std::string> updates;
    auto too_long = run(drive<decltype(core_->rsa_pkcs_sign_recover(rsa)), Bytes, Bytes>(
        core_->rsa_pkcs_sign_recover(rsa), {Bytes(300, 1), Bytes(84, 1), Bytes(1, 1)}, &updates));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_EQ(too_long.error(), "The input data to a cryptographic operation has a bad length.");
}

TEST_F(RsaSim, AVerificationWithoutSignatureSendsNothing) {
    auto rsa = key("rsa2048");
    auto pub = public_key("rsa2048");
    int before = 0;
    using Input = ks::VerifyInputData;
    auto unsigned_message = run(
        drive<decltype(core_->rsa_pkcs_verify(pub, DigestMechanism::DigestSha256)), Input, bool>(
            core_->rsa_pkcs_verify(pub, DigestMechanism::DigestSha256),
            {DataChunk{bytes_of("unsigned")}}, nullptr, [&before] { before = rsa_requests(); }));
    ASSERT_FALSE(unsigned_message);
    EXPECT_EQ(unsigned_message.error(), "Length of signature provided is invalid.");
    EXPECT_EQ(rsa_requests(), before);
}

TEST_F(RsaSim, AFailedUpdateFailsTheVerificationForGood) {
    auto rsa = key("rsa2048");
    auto pub = public_key("rsa2048");
    auto signature = sign(rsa, DigestMechanism::DigestSha256, "twice");
    ASSERT_TRUE(signature);
    // The signature sent twice overflows the modulus size: that update fails, and so does the
    // operation although the message and the first copy would verify.
    std::vector<std::string> updates;
    using Input = ks::VerifyInputData;
    auto twice = run(
        drive<decltype(core_->rsa_pkcs_verify(pub, DigestMechanism::DigestSha256)), Input, bool>(
            core_->rsa_pkcs_verify(pub, DigestMechanism::DigestSha256),
            {DataChunk{bytes_of("twice")}, SignatureItem{*signature}, SignatureItem{*signature}},
            &updates));
    ASSERT_FALSE(twice);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0], "Length of signature provided is invalid.");
    EXPECT_EQ(twice.error(), updates[0]);
}

TEST_F(RsaSim, ThrottledTwiceThenSignsAndALostLinkMovesOn) {
    auto rsa = key("rsa2048");
    auto pub = public_key("rsa2048");
    ASSERT_TRUE(sign(rsa, DigestMechanism::DigestSha256, "warm"));
    // Every HSM answers its next two signing requests "busy"; the retries go on to a signature.
    ctl(R"({"cmd":"throttle","count":2,"opcode":)" + std::to_string(kPkcsSignOpcode) + "}");
    auto throttled = sign(rsa, DigestMechanism::DigestSha384, "busy");
    ASSERT_TRUE(throttled) << throttled.error();
    EXPECT_TRUE(openssl_verifies(pem("rsa2048", ".pub.pem"), DigestMechanism::DigestSha384, "busy",
                                 *throttled, false));
    ctl(R"({"cmd":"clear_faults"})");

    // Two of the three HSMs drop the link mid-reply; the signature comes from the third, and the
    // two come back logged in for the operations that follow.
    for (int hsm : {0, 1}) {
        ctl(R"({"cmd":"drop_link","count":1,"hsm":)" + std::to_string(hsm) + R"(,"opcode":)" +
            std::to_string(kPkcsSignOpcode) + "}");
    }
    auto dropped = sign(rsa, DigestMechanism::DigestSha512, "link");
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_TRUE(openssl_verifies(pem("rsa2048", ".pub.pem"), DigestMechanism::DigestSha512, "link",
                                 *dropped, false));
}

// The one-shot calls: the signature the streams make, one request each, the session's retries
// on a busy HSM and a lost link, and refusals before any request.
// The DigestInfo of a message's SHA-256 digest, as the provider builds it for PKCS#1 v1.5.
Bytes sha256_digest_info(const std::string& message) {
    Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const Bytes digest = digest_of(DigestMechanism::DigestSha256, message);
    info.insert(info.end(), digest.begin(), digest.end());
    return info;
}

TEST_F(RsaSim, OneShotSignaturesRetryLikeTheStreamsAndRefuseBeforeSending) {
    auto* once = dynamic_cast<ks::sign_once::SignOnce*>(core_.get());
    ASSERT_NE(once, nullptr);
    auto rsa = key("rsa2048");
    ASSERT_TRUE(sign(rsa, DigestMechanism::DigestSha256, "probe"));
    const fs::path pub = pem("rsa2048", ".pub.pem");
    const auto pkcs1 = [&](const std::string& message) {
        return run(once->rsa_pkcs_sign_once(rsa, sha256_digest_info(message)));
    };
    const auto pss = [&](const std::string& message) {
        return run(once->rsa_pkcs_pss_sign_once(rsa, 48, HashAlgorithm::Sha384,
                                                digest_of(DigestMechanism::DigestSha384, message)));
    };

    const int before = rsa_requests();
    auto plain = pkcs1("once");
    ASSERT_TRUE(plain) << plain.error().debug();
    EXPECT_TRUE(openssl_verifies(pub, DigestMechanism::DigestSha256, "once", *plain, false));
    auto salted = pss("once");
    ASSERT_TRUE(salted) << salted.error().debug();
    EXPECT_TRUE(openssl_verifies(pub, DigestMechanism::DigestSha384, "once", *salted, true));
    EXPECT_EQ(rsa_requests(), before + 2);

    ctl(R"({"cmd":"throttle","count":2,"opcode":)" + std::to_string(kPkcsSignOpcode) + "}");
    auto throttled = pkcs1("busy");
    ASSERT_TRUE(throttled) << throttled.error().debug();
    EXPECT_TRUE(openssl_verifies(pub, DigestMechanism::DigestSha256, "busy", *throttled, false));
    ctl(R"({"cmd":"clear_faults"})");
    ctl(R"({"cmd":"drop_link","count":1,"hsm":0,"opcode":)" + std::to_string(kPkcsSignOpcode) +
        "}");
    ctl(R"({"cmd":"drop_link","count":1,"hsm":1,"opcode":)" + std::to_string(kPkcsSignOpcode) +
        "}");
    auto dropped = pkcs1("link");
    ASSERT_TRUE(dropped) << dropped.error().debug();
    EXPECT_TRUE(openssl_verifies(pub, DigestMechanism::DigestSha256, "link", *dropped, false));
    ctl(R"({"cmd":"clear_faults"})");

    const int quiet = rsa_requests();
    // 245 bytes fill a 2048-bit PKCS#1 v1.5 block; a SHA-384 digest is 48 bytes.
    auto too_long = run(once->rsa_pkcs_sign_once(rsa, Bytes(246, 1)));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(),
              "The input data to a cryptographic operation has a bad length.");
    auto short_digest =
        run(once->rsa_pkcs_pss_sign_once(rsa, 48, HashAlgorithm::Sha384, Bytes(47, 1)));
    ASSERT_FALSE(short_digest);
    EXPECT_EQ(short_digest.error().message(),
              "The input data to a cryptographic operation has a bad length.");
    EXPECT_EQ(rsa_requests(), quiet);
}

// What the module does with a signature over complete input: the calling thread writes its
// request and waits for the reply itself, and hands what it cannot finish (a throttled request, a
// link lost under it) to the runtime. Threads signing at once, while HSMs throttle and a link
// drops under several waiting threads, each get the signature (PKCS#1 v1.5 or PSS) of their own
// input.
TEST_F(RsaSim, CallingThreadsSignTheirOwnInputWhileRequestsAreThrottledAndALinkDrops) {
    auto* once = dynamic_cast<ks::sign_once::SignOnce*>(core_.get());
    ASSERT_NE(once, nullptr);
    auto rsa = key("rsa2048");
    ASSERT_TRUE(sign(rsa, DigestMechanism::DigestSha256, "probe"));
    const fs::path pub = pem("rsa2048", ".pub.pem");
    struct Signed {
        std::string message;
        bool pss;
        provider_orvo::test_support::SignedNow made;
    };
    // Every third signature is RSA-PSS (salt as long as the digest), the rest PKCS#1 v1.5.
    const auto sign_now = [&](std::string message, bool pss) {
        Signed out{std::move(message), pss, {}};
        out.made = provider_orvo::test_support::sign_now([&] {
            return pss ? once->rsa_pkcs_pss_sign_now(
                             rsa, 32, HashAlgorithm::Sha256,
                             digest_of(DigestMechanism::DigestSha256, out.message))
                       : once->rsa_pkcs_sign_now(rsa, sha256_digest_info(out.message));
        });
        return out;
    };

    ctl(R"({"cmd":"throttle","count":2,"opcode":)" + std::to_string(kPkcsSignOpcode) + "}");
    ctl(R"({"cmd":"drop_link","count":1,"hsm":0,"opcode":)" + std::to_string(kPkcsSignOpcode) +
        "}");
    constexpr int kThreads = 4;
    constexpr int kEach = 12;
    std::vector<std::vector<Signed>> results(kThreads);
    {
        std::vector<std::jthread> signers;
        for (int t = 0; t < kThreads; ++t) {
            signers.emplace_back([&, t] {
                for (int n = 0; n < kEach; ++n) {
                    results[t].push_back(
                        sign_now(std::to_string(t) + "/" + std::to_string(n), n % 3 == 2));
                }
            });
        }
    }
    int on_caller = 0;
    for (const auto& thread : results) {
        for (const auto& [message, pss, made] : thread) {
            SCOPED_TRACE(message);
            ASSERT_TRUE(made.signature) << made.signature.error();
            EXPECT_TRUE(openssl_verifies(pub, DigestMechanism::DigestSha256, message,
                                         *made.signature, pss));
            on_caller += made.on_caller ? 1 : 0;
        }
    }
    // Throttled and dropped requests went to the runtime; the rest mostly did not.
    EXPECT_GT(on_caller, 0);
    EXPECT_LT(on_caller, kThreads * kEach);
}

// A key made on two of three HSMs signs and verifies from the first use on (the third HSM gets a
// copy in the background; signing never waits for it or fails on it).
TEST_F(RsaSim, AKeyOnTwoOfThreeHsmsSignsAndVerifies) {
    const auto made =
        ctl_json(R"({"cmd":"create_key","type":"rsa3072","name":"pair","hsms":[0,2]})");
    ASSERT_TRUE(made.is_object() && made.value("ok", false)) << made.dump();
    auto found =
        run(core_->find_key_by_private_number(private_number(pem("pair", ".pem")), KeyType::Rsa));
    ASSERT_TRUE(found && *found);
    KeyPtr rsa(std::move(**found));
    const auto nodes = rsa->as<provider_orvo::session::HsmKey>()->persistent()->available_nodes();
    ASSERT_EQ(nodes.size(), 2u);
    KeyPtr pub = std::make_shared<provider_orvo::session::HsmKey>(
        std::make_shared<provider_orvo::session::PersistentHsmKey>(
            made.value("public_handle", std::uint64_t{0}), std::nullopt, nodes));
    const auto before = rsa_requests_per_hsm();
    using Input = ks::VerifyInputData;
    for (int round = 0; round < 3; ++round) {
        const std::string message = "pair " + std::to_string(round);
        auto signature = sign(rsa, DigestMechanism::DigestSha384, message);
        ASSERT_TRUE(signature) << signature.error();
        auto good = verify(pub, DigestMechanism::DigestSha384, bytes_of(message), *signature);
        ASSERT_TRUE(good && *good);
        const auto open_pss = [&] {
            return core_->rsa_pkcs_pss_sign_with_digest(rsa, 48, HashAlgorithm::Sha384,
                                                        std::nullopt);
        };
        auto pss = run(
            drive<decltype(open_pss()), Bytes, Bytes>(open_pss(), {bytes_of(message)}, nullptr));
        ASSERT_TRUE(pss) << pss.error();
        const auto open_verify = [&] {
            return core_->rsa_pkcs_pss_verify_with_digest(pub, 48, HashAlgorithm::Sha384);
        };
        auto pss_good = run(drive<decltype(open_verify()), Input, bool>(
            open_verify(), {DataChunk{bytes_of(message)}, SignatureItem{*pss}}, nullptr));
        ASSERT_TRUE(pss_good) << pss_good.error();
        EXPECT_TRUE(*pss_good);
    }
    const auto after = rsa_requests_per_hsm();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_GE(after[0] + after[1] + after[2] - before[0] - before[1] - before[2], 12);
}

// Opens an operation and feeds it `inputs`, keeping it open: releasing the holder drops it.
// Null when the opening failed.
template <class Opening, class Input>
boost::asio::awaitable<std::shared_ptr<void>> open_and_feed(Opening opening,
                                                            std::vector<Input> inputs) {
    auto opened = co_await std::move(opening);
    if (!opened) co_return nullptr;
    for (auto& input : inputs) (void)opened->input.send(std::move(input));
    co_return std::make_shared<std::remove_cvref_t<decltype(*opened)>>(std::move(*opened));
}

TEST_F(RsaSim, DroppedOperationsSendNoFinalRequest) {
    auto rsa = key("rsa2048");
    auto pub = public_key("rsa2048");
    auto signature = sign(rsa, DigestMechanism::DigestSha256, "dropped");
    ASSERT_TRUE(signature) << signature.error();
    using Input = ks::VerifyInputData;
    using Chunks = std::vector<Bytes>;
    const auto sha256 = HashAlgorithm::Sha256;
    // Every kind of operation, opened (its key checks done) and fed, then dropped before its
    // input is closed: as OpenSSL frees the original of a context it finalised on a copy.
    std::vector<std::shared_ptr<void>> open;
    open.push_back(
        run(open_and_feed(core_->rsa_pkcs_sign(rsa, DigestMechanism::DigestSha256, std::nullopt),
                          Chunks{bytes_of("a")})));
    open.push_back(run(open_and_feed(core_->rsa_pkcs_sign(rsa, std::nullopt, std::nullopt),
                                     Chunks{Bytes(51, 1)})));
    open.push_back(
        run(open_and_feed(core_->rsa_pkcs_pss_sign_with_digest(rsa, 32, sha256, std::nullopt),
                          Chunks{bytes_of("b")})));
    open.push_back(run(open_and_feed(core_->rsa_pkcs_sign_recover(rsa), Chunks{bytes_of("c")})));
    open.push_back(run(open_and_feed(
        core_->rsa_pkcs_verify(pub, DigestMechanism::DigestSha256),
        std::vector<Input>{DataChunk{bytes_of("dropped")}, SignatureItem{*signature}})));
    open.push_back(run(
        open_and_feed(core_->rsa_pkcs_pss_verify_with_digest(pub, 32, sha256),
                      std::vector<Input>{DataChunk{bytes_of("d")}, SignatureItem{Bytes(256, 1)}})));
    open.push_back(run(open_and_feed(core_->rsa_pkcs_verify_recover(pub), Chunks{*signature})));
    for (const auto& operation : open) ASSERT_TRUE(operation);
    const int before = rsa_requests();
    open.clear();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rsa_requests(), before);
}

TEST_F(RsaSim, AFailedUpdateFailsTheSignatureAndSendsNothing) {
    auto rsa = key("rsa2048");
    auto warm = sign(rsa, DigestMechanism::DigestSha256, "warm");  // the key check is remembered
    ASSERT_TRUE(warm) << warm.error();
    struct Case {
        const char* name;
        std::function<std::expected<Bytes, std::string>(std::vector<std::string>*,
                                                        std::function<void()>)>
            sign;
    };
    const Case cases[] = {
        // PKCS#1 v1.5 of caller bytes: 245 of a 2048-bit block; the chunk beyond is refused.
        {"pkcs1 without digest",
         [&](auto* updates, auto opened) {
             return run(drive<decltype(core_->rsa_pkcs_sign(rsa, std::nullopt, std::nullopt)),
                              Bytes, Bytes>(core_->rsa_pkcs_sign(rsa, std::nullopt, std::nullopt),
                                            {Bytes(200, 1), Bytes(46, 1), Bytes(45, 1)}, updates,
                                            opened));
         }},
        // PSS of a caller digest: no more than the digest's 48 bytes.
        {"pss of a digest",
         [&](auto* updates, auto opened) {
             const auto open = [&] {
                 return core_->rsa_pkcs_pss_sign_with_no_digest(rsa, 48, HashAlgorithm::Sha384,
                                                                std::nullopt);
             };
             return run(drive<decltype(open()), Bytes, Bytes>(
                 open(), {Bytes(40, 1), Bytes(9, 1), Bytes(8, 1)}, updates, opened));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> updates;
        int before = 0;
        auto result = c.sign(&updates, [&before] { before = rsa_requests(); });
        // What the update dropped would make a wrong signature of the rest: nothing is signed.
        ASSERT_FALSE(result);
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0], "The input data to a cryptographic operation has a bad length.");
        EXPECT_EQ(result.error(), updates[0]);
        EXPECT_EQ(rsa_requests(), before);
    }
}

// The session's record of approved key-use tokens around signatures: a signature forgets the
// approval it consumed, never one approved by another operation meanwhile.
TEST_F(RsaSim, ASignatureForgetsOnlyTheQuorumApprovalItUsed) {
    auto rsa = key("rsa2048");
    ASSERT_TRUE(sign(rsa, DigestMechanism::DigestSha256, "warm"));
    auto internal = rirazu_->internal();
    constexpr auto use_key = static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_USE_KEY);
    const auto approval = [](std::uint8_t tag) {
        return ks::quorum::QuorumApproval{Bytes(80, tag), {}};
    };
    using Opening = decltype(core_->rsa_pkcs_sign(rsa, std::nullopt, std::nullopt));

    // Consumed: forgotten after the signature.
    internal->set_last_approved_token(use_key, approval(1));
    ASSERT_TRUE(sign(rsa, DigestMechanism::DigestSha256, "one"));
    EXPECT_FALSE(internal->get_last_approved_token(use_key));

    // Approved by someone else while this signature was open: it stays, for both families.
    for (const bool pss : {false, true}) {
        SCOPED_TRACE(pss ? "pss" : "pkcs1");
        internal->set_last_approved_token(use_key, approval(2));
        const auto meanwhile = [&] { internal->set_last_approved_token(use_key, approval(3)); };
        std::expected<Bytes, std::string> signed_ = std::unexpected(std::string("not run"));
        if (pss) {
            const auto open = [&] {
                return core_->rsa_pkcs_pss_sign_with_digest(rsa, 32, HashAlgorithm::Sha256,
                                                            std::nullopt);
            };
            signed_ = run(drive<decltype(open()), Bytes, Bytes>(open(), {bytes_of("two")}, nullptr,
                                                                meanwhile));
        } else {
            signed_ = run(drive<Opening, Bytes, Bytes>(
                core_->rsa_pkcs_sign(rsa, DigestMechanism::DigestSha256, std::nullopt),
                {bytes_of("two")}, nullptr, meanwhile));
        }
        ASSERT_TRUE(signed_) << signed_.error();
        EXPECT_EQ(internal->get_last_approved_token(use_key), approval(3));
    }

    // A failed signature forgets nothing.
    internal->set_last_approved_token(use_key, approval(4));
    auto failed = run(drive<Opening, Bytes, Bytes>(
        core_->rsa_pkcs_sign(rsa, std::nullopt, std::nullopt), {Bytes(246, 1)}, nullptr));
    ASSERT_FALSE(failed);
    EXPECT_EQ(internal->get_last_approved_token(use_key), approval(4));
    internal->clear_last_approved_token(use_key);
}

// A key-use token of this key, approved by the signing operation itself: the signature stands,
// the token is gone from every HSM and from the session's record.
TEST_F(RsaSim, ASignatureWithAQuorumApprovalDeletesItsTokens) {
    auto rsa = key("rsa2048");
    const auto [name, password] = read_pin(dir_ / "pin");
    (void)password;
    auto token = run(core_->generate_quorum_token(3, rsa));
    ASSERT_TRUE(token) << token.error().message();
    ks::quorum::QuorumApproval approval{
        *token, {ks::quorum::QuorumSignature{Role::crypto_user(), name, Bytes(256, 0x5A)}}};
    auto signature =
        run(drive<decltype(core_->rsa_pkcs_sign(rsa, std::nullopt, approval)), Bytes, Bytes>(
            core_->rsa_pkcs_sign(rsa, DigestMechanism::DigestSha256, approval),
            {bytes_of("quorum")}, nullptr));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(openssl_verifies(pem("rsa2048", ".pub.pem"), DigestMechanism::DigestSha256,
                                 "quorum", *signature, false));
    EXPECT_FALSE(rirazu_->internal()->get_last_approved_token(
        static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_USE_KEY)));
    auto listed = run(core_->list_tokens());
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->empty());
}

// A key whose use needs two approvals: the HSMs refuse its signature without an approved
// key-use token, sign once the token is approved by two users, and the token is gone from every
// HSM afterwards, so the next signature is refused again.
TEST_F(RsaSim, AKeyUnderQuorumSignsOnlyWithAnApprovedToken) {
    const auto made = ctl_json(R"({"cmd":"create_key","type":"rsa2048","name":"quorum_rsa"})");
    ASSERT_TRUE(made.is_object() && made.value("ok", false)) << made.dump();
    auto found = run(
        core_->find_key_by_private_number(private_number(pem("quorum_rsa", ".pem")), KeyType::Rsa));
    ASSERT_TRUE(found && *found);
    KeyPtr rsa(std::move(**found));
    const auto handle = std::to_string(made.value("handle", std::uint64_t{0}));
    ASSERT_TRUE(ctl_json(R"({"cmd":"add_user","name":"quorum_approver","type":1,"password":"a-1"})")
                    .value("ok", false));
    ASSERT_TRUE(ctl_json(R"({"cmd":"key_quorum","handle":)" + handle + R"(,"use_key":2})")
                    .value("ok", false));
    const auto [name, password] = read_pin(dir_ / "pin");
    (void)password;
    const auto sign_with = [&](ks::quorum::OptionalApproval approval, const std::string& message) {
        return run(
            drive<decltype(core_->rsa_pkcs_sign(rsa, std::nullopt, std::nullopt)), Bytes, Bytes>(
                core_->rsa_pkcs_sign(rsa, DigestMechanism::DigestSha256, std::move(approval)),
                {bytes_of(message)}, nullptr));
    };
    const auto signer = [](std::string user) {
        return ks::quorum::QuorumSignature{Role::crypto_user(), std::move(user), Bytes(256, 0x5A)};
    };

    auto refused = sign_with(std::nullopt, "no approval");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Quorum Failed"), std::string::npos) << refused.error();

    auto token = run(core_->generate_quorum_token(3, rsa));
    ASSERT_TRUE(token) << token.error().message();
    auto too_few = sign_with(ks::quorum::QuorumApproval{*token, {signer(name)}}, "one approver");
    ASSERT_FALSE(too_few);
    EXPECT_NE(too_few.error().find("Too few quorum approvals: currently 1 approvals, but 2 "
                                   "approvals required"),
              std::string::npos)
        << too_few.error();

    ks::quorum::QuorumApproval approval{*token, {signer(name), signer("quorum_approver")}};
    auto signature = sign_with(approval, "approved");
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(openssl_verifies(pem("quorum_rsa", ".pub.pem"), DigestMechanism::DigestSha256,
                                 "approved", *signature, false));
    EXPECT_FALSE(rirazu_->internal()->get_last_approved_token(
        static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_USE_KEY)));
    auto listed = run(core_->list_tokens());
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->empty());
    auto used_up = sign_with(std::nullopt, "token used up");
    ASSERT_FALSE(used_up);
    EXPECT_NE(used_up.error().find("Quorum Failed"), std::string::npos) << used_up.error();

    ctl(R"({"cmd":"key_quorum","handle":)" + handle + R"(,"use_key":0})");
}

// Runs an opening call; the streams or the set-up error (boxed: the bridge needs a
// default-constructible result).
template <class T>
boost::asio::awaitable<std::unique_ptr<T>> boxed(
    kestrion_core::Pending<typename T::value_type, typename T::error_type> pending) {
    auto result = co_await std::move(pending);
    auto boxed_result = std::make_unique<T>(std::move(result));
    co_return boxed_result;
}
template <class P>
auto open(P pending) {
    using T = typename P::value_type;
    return std::move(*run(boxed<T>(std::move(pending))));
}

// The length a caller can rely on: asked as verified, the key is checked on an HSM afresh (not
// from what the key object remembers) and its modulus size answered; the digesting form has no
// verified length and refuses the question instead of failing the process.
TEST_F(RsaSim, TheVerifiedSignatureLengthChecksTheKeyAgain) {
    auto rsa = key("rsa2048");
    ASSERT_TRUE(sign(rsa, DigestMechanism::DigestSha256, "warm"));
    const auto check = [](auto opened) {
        ASSERT_TRUE(opened) << opened.error().message();
        const int before = rsa_requests();
        auto length = run(opened->calculator->get_expected_output_length_verified(true));
        ASSERT_TRUE(length) << length.error().message();
        EXPECT_EQ(*length, 256u);
        EXPECT_EQ(rsa_requests() - before, 1) << "one fresh probe";
        EXPECT_EQ(run(opened->calculator->get_expected_output_length_verified(false)).value_or(1),
                  0u);
        // Output first: nothing is signed for a stream nobody reads.
        { auto gone = std::move(opened->output); }
    };
    check(open(core_->rsa_pkcs_sign(rsa, std::nullopt, std::nullopt)));
    check(open(
        core_->rsa_pkcs_pss_sign_with_no_digest(rsa, 32, HashAlgorithm::Sha256, std::nullopt)));
    auto digesting = open(core_->rsa_pkcs_sign(rsa, DigestMechanism::DigestSha256, std::nullopt));
    ASSERT_TRUE(digesting);
    EXPECT_FALSE(run(digesting->calculator->get_expected_output_length_verified(true)));
    { auto gone = std::move(digesting->output); }

    // Keys not checked at opening: nothing is asked then and 512 bytes are announced; the
    // verified length asks the HSM.
    pool_->set_validate_key_at_init(false);
    const int before = rsa_requests();
    auto unchecked = open(core_->rsa_pkcs_sign(rsa, std::nullopt, std::nullopt));
    pool_->set_validate_key_at_init(true);
    ASSERT_TRUE(unchecked);
    EXPECT_EQ(rsa_requests(), before) << "no probe at opening";
    EXPECT_EQ(run(unchecked->get_expected_output_length(0, true)).value_or(0), 512u);
    EXPECT_EQ(run(unchecked->calculator->get_expected_output_length_verified(true)).value_or(0),
              256u);
    { auto gone = std::move(unchecked->output); }
}

}  // namespace
