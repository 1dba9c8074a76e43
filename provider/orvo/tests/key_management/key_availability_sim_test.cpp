// Key lookup by key reference, the availability rule and RSA signing through the session, on a
// private simulated cluster whose keys the tests create, remove and count.
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../key_file_support.hpp"
#include "../session/session_sim_support.hpp"

namespace {

using provider_orvo::test_support::FixedStrategy;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::private_number;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::read_pin;
using provider_orvo::test_support::run;

namespace fs = std::filesystem;
namespace ks = kestrion_core::session;
using kestrion_core::Bytes;
using kestrion_core::Role;
using kestrion_core::objects::KeyType;
using nlohmann::json;

// PKCS#1 v1.5 (or PSS with a 32-byte salt) over SHA-256, as stock OpenSSL sees it.
bool verifies(const fs::path& public_file, const std::string& message, const Bytes& signature,
              bool pss = false) {
    return provider_orvo::test_support::openssl_verifies(public_file, EVP_sha256(), message,
                                                         signature, pss);
}

class KeyCluster : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() { start_cluster("KESTRION_KEY_SIM_DIR"); }

    void SetUp() override {
        pool_ = pool_of(dir_);
        session_ =
            provider_orvo::session::make_core_session(provider_orvo::session::RirazuSession::open(
                pool_, provider_orvo::session::SessionType::ReadWrite));
        const auto [name, password] = read_pin(dir_ / "pin");
        auto login = run(
            session_->login(std::make_shared<FixedStrategy>(Role::crypto_user(), name, password)));
        ASSERT_TRUE(login) << login.error().message();
    }
    void TearDown() override {
        (void)run(session_->logout());
        ctl(R"({"cmd":"clear_faults"})");
    }

    // A key pair on the listed HSMs (all when empty); its handle.
    static std::uint64_t create_key(const std::string& type, const std::string& name,
                                    std::vector<int> hsms = {}) {
        json command{{"cmd", "create_key"}, {"type", type}, {"name", name}};
        if (!hsms.empty()) command["hsms"] = hsms;
        auto answer = ctl_json(command.dump());
        EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
        return answer.value("handle", std::uint64_t{0});
    }
    static fs::path key_file(const std::string& name, const char* suffix) {
        return dir_ / "keys" / (name + suffix);
    }
    // Signing requests (0x0402, PKCS#1 v1.5) each HSM has answered since the last reset.
    static std::vector<int> sign_counts() {
        std::vector<int> counts;
        auto stats = ctl_json(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) {
            int n = 0;
            for (const auto& [opcode, count] : hsm["opcodes"].items()) {
                if (opcode == "0x0402" || opcode == "0x402") n += count.get<int>();
            }
            counts.push_back(n);
        }
        return counts;
    }

    std::shared_ptr<kestrion_core::objects::Key> find(const std::string& name, KeyType type) {
        auto found =
            run(session_->find_key_by_private_number(private_number(key_file(name, ".pem")), type));
        EXPECT_TRUE(found) << found.error().message();
        if (!found || !*found) return nullptr;
        return std::shared_ptr<kestrion_core::objects::Key>(std::move(**found));
    }

    // Sends `message` into an opened signing operation and reads its final answer.
    template <class Opening>
    static boost::asio::awaitable<std::expected<Bytes, std::string>> sign_through(
        Opening opening, std::string message) {
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(opened.error().message());
        {
            auto input = std::move(opened->input);
            (void)input.send(Bytes(message.begin(), message.end()));
        }
        std::expected<Bytes, std::string> result = std::unexpected(std::string("no final answer"));
        while (auto item = co_await opened->output.receive()) {
            if (!*item) {
                result = std::unexpected(item->error().message());
                break;
            }
            if (auto* signature = std::get_if<Bytes>(&**item)) {
                result = *signature;
                break;
            }
        }
        co_return result;
    }

    // One PKCS#1 v1.5 SHA-256 signature of `message`, or the error's text.
    std::expected<Bytes, std::string> sign(std::shared_ptr<const kestrion_core::objects::Key> key,
                                           const std::string& message) {
        return run(sign_through(
            session_->rsa_pkcs_sign(key, ks::digest::DigestMechanism::DigestSha256, std::nullopt),
            message));
    }

    std::shared_ptr<provider_orvo::wire::PoolSessionCluster> pool_;
    std::shared_ptr<ks::Session> session_;
};

TEST_F(KeyCluster, AKeyFileFindsItsKeyAndSignsByteForByteAsSoftwareWould) {
    const auto handle = create_key("rsa2048", "everywhere");
    auto key = find("everywhere", KeyType::Rsa);
    ASSERT_TRUE(key);
    auto signature = sign(key, "hello");
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(verifies(key_file("everywhere", ".pub.pem"), "hello", *signature));
    EXPECT_NE(handle, 0u);
}

TEST_F(KeyCluster, PssSignatureVerifiesWithThePublicKey) {
    create_key("rsa2048", "pss");
    auto key = find("pss", KeyType::Rsa);
    ASSERT_TRUE(key);
    auto signature =
        run(sign_through(session_->rsa_pkcs_pss_sign_with_digest(
                             key, 32, kestrion_core::HashAlgorithm::Sha256, std::nullopt),
                         "pss"));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(verifies(key_file("pss", ".pub.pem"), "pss", *signature, true));
}

TEST_F(KeyCluster, ASoftwareKeyIsNotAKeyReference) {
    // A real private exponent: every HSM refuses it as a reference, and the lookup fails.
    EVP_PKEY* real = EVP_RSA_gen(2048);
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(real, OSSL_PKEY_PARAM_RSA_D, &d), 1);
    Bytes number(256);
    BN_bn2binpad(d, number.data(), 256);
    BN_free(d);
    EVP_PKEY_free(real);
    auto found = run(session_->find_key_by_private_number(number, KeyType::Rsa));
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().message().find("does not begin with expected pattern"),
              std::string::npos)
        << found.error().message();
}

TEST_F(KeyCluster, APersistentKeyOnOneHsmIsFoundButNotUsed) {
    create_key("rsa2048", "lonely", {1});
    auto key = find("lonely", KeyType::Rsa);
    ASSERT_TRUE(key);
    auto signature = sign(key, "x");
    ASSERT_FALSE(signature);
    EXPECT_NE(signature.error().find("does not meet the availability requirements"),
              std::string::npos)
        << signature.error();
}

TEST_F(KeyCluster, AKeyOnTwoOfThreeHsmsSignsOnlyThere) {
    create_key("rsa2048", "pair", {0, 2});
    auto key = find("pair", KeyType::Rsa);
    ASSERT_TRUE(key);
    ASSERT_TRUE(sign(key, "warm"));  // the key check, also opcode 0x0402, is done once
    ctl(R"({"cmd":"stats_reset"})");
    for (int i = 0; i < 6; ++i) {
        auto signature = sign(key, "m" + std::to_string(i));
        ASSERT_TRUE(signature) << signature.error();
    }
    auto counts = sign_counts();
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[0] + counts[2], 6);
}

TEST_F(KeyCluster, AnHsmThatLosesAKeyInUseIsLeftOutAndSigningGoesOn) {
    const auto handle = create_key("rsa2048", "moving");
    auto key = find("moving", KeyType::Rsa);
    ASSERT_TRUE(key);
    ASSERT_TRUE(sign(key, "before"));
    ASSERT_TRUE(ctl_json(json{{"cmd", "remove_key"}, {"handle", handle}, {"hsm", 0}}.dump())
                    .value("ok", false));
    ctl(R"({"cmd":"stats_reset"})");
    for (int i = 0; i < 9; ++i) {
        auto signature = sign(key, "after" + std::to_string(i));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_TRUE(
            verifies(key_file("moving", ".pub.pem"), "after" + std::to_string(i), *signature));
    }
    // HSM 0 refused at most once; after that it is no longer asked.
    EXPECT_LE(sign_counts()[0], 1);
}

TEST_F(KeyCluster, ADroppedOperationSendsNoSigningRequest) {
    create_key("rsa2048", "dropped");
    auto key = find("dropped", KeyType::Rsa);
    ASSERT_TRUE(key);
    ASSERT_TRUE(sign(key, "warm"));  // the key check is remembered; only signing would follow
    ctl(R"({"cmd":"stats_reset"})");
    // Opened, fed and dropped: nobody can read a result, so no signing request may follow.
    auto dropped =
        [](std::shared_ptr<ks::Session> session,
           std::shared_ptr<const kestrion_core::objects::Key> key) -> boost::asio::awaitable<bool> {
        auto opened = co_await session->rsa_pkcs_sign(
            key, ks::digest::DigestMechanism::DigestSha256, std::nullopt);
        if (!opened) co_return false;
        (void)opened->input.send(Bytes{1, 2, 3});
        co_return true;
    };
    ASSERT_TRUE(run(dropped(session_, key)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int count : sign_counts()) EXPECT_EQ(count, 0);
}

}  // namespace
