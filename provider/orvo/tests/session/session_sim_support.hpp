// What the session's simulator tests share: the runtime, a fixed credential source and a private
// three-HSM cluster per test program (for tests that inject
// faults or change users, which must never touch the shared cluster).
#pragma once

#include <kestrion_core/session.hpp>
#include <kestrion_core/session/sign_once.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <provider_orvo/cluster/load_balancer.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../sim_support.hpp"

namespace provider_orvo::test_support {

// Debug logging when KESTRION_TEST_LOG is set.
class SimRuntime : public ::testing::Environment {
  public:
    void SetUp() override {
        if (std::getenv("KESTRION_TEST_LOG")) {
            kestrion_sdk_common::logging::LogDestination destination;
            destination.level = kestrion_sdk_common::logging::Level::Debug;
            (void)kestrion_sdk_common::logging::initialize_logging(destination);
        }
        ASSERT_TRUE(kestrion_sdk_common::event_loop::initialize_runtime());
    }
    void TearDown() override { kestrion_sdk_common::event_loop::finalize_runtime(); }
};
inline const auto* const sim_runtime = ::testing::AddGlobalTestEnvironment(new SimRuntime);

class FixedStrategy final : public kestrion_core::authentication_strategy::AuthenticationStrategy {
  public:
    using ConversionError =
        kestrion_core::authentication_strategy::AuthenticationMechanismConversionError;

    FixedStrategy(kestrion_core::Role role, std::string name, std::string password)
        : role_(role), name_(std::move(name)), password_(std::move(password)) {}
    kestrion_core::Pending<kestrion_core::user_pin::UserPin, ConversionError> to_user_pin()
        override {
        co_return kestrion_core::user_pin::UserPin{};
    }
    kestrion_core::Pending<kestrion_core::user_credential::UserCredential, ConversionError>
    to_user_credential() override {
        kestrion_core::user_credential::UserCredential credential;
        credential.role = role_;
        credential.username = name_;
        credential.password = kestrion_secret_alloc::SecretString(password_);
        co_return credential;
    }

  private:
    kestrion_core::Role role_;
    std::string name_;
    std::string password_;
};

// A "name:password" file of the cluster directory.
inline std::pair<std::string, std::string> read_pin(const std::filesystem::path& file) {
    std::string pin = read_file(file);
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    const auto colon = pin.find(':');
    return {pin.substr(0, colon), pin.substr(colon + 1)};
}

// OpenSSL's digest of a digest mechanism or hash of the session.
inline const EVP_MD* md_of(kestrion_core::session::digest::DigestMechanism digest) {
    using kestrion_core::session::digest::DigestMechanism;
    switch (digest) {
        case DigestMechanism::DigestSha1:
            return EVP_sha1();
        case DigestMechanism::DigestSha224:
            return EVP_sha224();
        case DigestMechanism::DigestSha256:
            return EVP_sha256();
        case DigestMechanism::DigestSha384:
            return EVP_sha384();
        default:
            return EVP_sha512();
    }
}
inline const EVP_MD* md_of(kestrion_core::HashAlgorithm hash) {
    switch (hash) {
        case kestrion_core::HashAlgorithm::Sha1:
            return EVP_sha1();
        case kestrion_core::HashAlgorithm::Sha224:
            return EVP_sha224();
        case kestrion_core::HashAlgorithm::Sha256:
            return EVP_sha256();
        case kestrion_core::HashAlgorithm::Sha384:
            return EVP_sha384();
        case kestrion_core::HashAlgorithm::Sha512:
            return EVP_sha512();
    }
    return nullptr;
}

// The digest of `message`, made by OpenSSL.
inline kestrion_core::Bytes digest_of(kestrion_core::session::digest::DigestMechanism digest,
                                      const std::string& message) {
    kestrion_core::Bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_Digest(message.data(), message.size(), out.data(), &length, md_of(digest), nullptr);
    out.resize(length);
    return out;
}

// Logs `session` in as the crypto user of the cluster in `dir` (its "pin" file); the outcome.
inline auto login_crypto_user(kestrion_core::session::Session& session,
                              const std::filesystem::path& dir) {
    const auto [name, password] = read_pin(dir / "pin");
    return run(session.login(
        std::make_shared<FixedStrategy>(kestrion_core::Role::crypto_user(), name, password)));
}

// A key imported through `session` with the import builder `which` and `attributes`; null, with a
// test failure, when the import is refused.
using ImportBuilder = kestrion_core::session::key_import::ImportBuilderResult (
    kestrion_core::session::key_import::ImportKeyBuilder::*)();
inline kestrion_core::objects::SharedKey import_key(
    kestrion_core::session::Session& session, ImportBuilder which,
    const std::vector<kestrion_core::objects::Attribute>& attributes) {
    auto builder =
        (static_cast<kestrion_core::session::key_import::ImportKeyBuilder&>(session).*which)();
    EXPECT_TRUE(builder);
    for (const auto& attribute : attributes) EXPECT_TRUE((*builder)->add_attribute(attribute));
    auto key = run((*builder)->import());
    EXPECT_TRUE(key) << key.error().message();
    return key ? *key : nullptr;
}

// A signature over complete input made as the module makes it: `start` (a `*_sign_now` call) runs
// on the calling thread, which holds no runtime thread, and the runtime runs what it could not
// finish. `on_caller` when the calling thread made it alone; a refusal as its debug text.
struct SignedNow {
    std::expected<kestrion_core::Bytes, std::string> signature =
        std::unexpected(std::string("no runtime"));
    bool on_caller = false;
};
template <class Start>
SignedNow sign_now(Start start) {
    SignedNow out;
    std::optional<kestrion_core::session::sign_once::SignNow> now;
    {
        kestrion_sdk_common::event_loop::DirectCall direct;
        if (direct) now = start();
    }
    if (!now) return out;
    out.on_caller = now->done.has_value();
    auto result = now->done ? std::move(*now->done) : run(std::move(*now->rest));
    if (result) {
        out.signature = std::move(*result);
    } else {
        out.signature = std::unexpected(result.error().debug());
    }
    return out;
}

// A private three-HSM cluster in the directory named by `dir_variable`, started once for the
// test program's suite and stopped after it.
class PrivateSimCluster : public ::testing::Test {
  public:
    // A control command; the simulator's answer.
    static std::string ctl(const std::string& json) {
        return shell(script_ + " ctl " + dir_.string() + " '" + json + "'");
    }
    // The answer parsed; discarded when it is not JSON.
    static nlohmann::json ctl_json(const std::string& json) {
        return nlohmann::json::parse(ctl(json), nullptr, false);
    }
    // End-to-end requests each HSM has answered so far, in HSM order.
    static std::vector<int> e2e_requests_per_hsm() {
        std::vector<int> counts;
        const auto status = ctl_json(R"({"cmd":"status"})");
        if (status.is_object() && status.contains("hsms")) {
            for (const auto& hsm : status["hsms"]) counts.push_back(hsm.value("e2e_requests", 0));
        }
        return counts;
    }
    // End-to-end commands of the whole cluster by inner opcode since start or the last
    // "stats_reset".
    static std::map<int, int> opcodes_sent() {
        std::map<int, int> sent;
        const auto stats = ctl_json(R"({"cmd":"stats"})");
        if (!stats.is_object() || !stats.contains("hsms")) return sent;
        for (const auto& hsm : stats["hsms"])
            for (const auto& [opcode, count] : hsm["opcodes"].items())
                sent[std::stoi(opcode, nullptr, 16)] += count.get<int>();
        return sent;
    }
    // Requests of one inner opcode each HSM has answered since the last reset, in HSM order.
    static std::vector<int> opcode_counts(int opcode) {
        std::vector<int> counts;
        const auto stats = ctl_json(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) {
            int n = 0;
            for (const auto& [name, count] : hsm["opcodes"].items()) {
                if (std::stoi(name, nullptr, 16) == opcode) n += count.get<int>();
            }
            counts.push_back(n);
        }
        return counts;
    }
    // Keys each HSM holds, in HSM order.
    static std::vector<int> key_counts() {
        std::vector<int> counts;
        const auto stats = ctl_json(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) counts.push_back(hsm.value("keys", 0));
        return counts;
    }
    // The simulator's index of the HSM listening on `port`; -1 for none.
    static int hsm_index(std::uint16_t port) {
        const auto status = ctl_json(R"({"cmd":"status"})");
        if (!status.is_object() || !status.contains("hsms")) return -1;
        for (const auto& hsm : status["hsms"]) {
            if (hsm.value("port", 0) == port) return hsm.value("index", -1);
        }
        return -1;
    }

  protected:
    static void start_cluster(const char* dir_variable) {
        const char* source = std::getenv("KESTRION_SOURCE_DIR");
        const char* where = std::getenv(dir_variable);
        ASSERT_TRUE(source && where);
        script_ = std::string(source) + "/scripts/sim-cluster.sh";
        dir_ = where;
        shell(script_ + " stop " + dir_.string() + " 2>/dev/null");
        shell(script_ + " start 3 " + dir_.string());
        ASSERT_TRUE(std::filesystem::exists(dir_ / "ready")) << "private cluster did not start";
    }
    static void TearDownTestSuite() { shell(script_ + " stop " + dir_.string()); }

    static inline std::string script_;
    static inline std::filesystem::path dir_;
};

// Sends the first choice to one chosen HSM, then balances as usual; remembers every choice.
class SteeredBalancer final
    : public provider_orvo::connection::load_balancer::NonOperationSpecificLB {
  public:
    explicit SteeredBalancer(std::shared_ptr<std::vector<std::string>> choices)
        : choices_(std::move(choices)) {}
    void steer_next_to(std::string hsm) { steer_ = std::move(hsm); }
    // From now on, the first of `hsms` that is among the candidates (as a balancer that favours
    // an HSM would pick it every time).
    void always_prefer(std::vector<std::string> hsms) { prefer_ = std::move(hsms); }
    boost::asio::awaitable<std::shared_ptr<provider_orvo::connection::load_balancer::HsmConnection>>
    get_connection(
        std::vector<std::shared_ptr<provider_orvo::connection::load_balancer::HsmConnection>>
            candidates) override {
        std::shared_ptr<provider_orvo::connection::load_balancer::HsmConnection> chosen;
        if (steer_) {
            for (auto& candidate : candidates)
                if (candidate->display() == *steer_) chosen = candidate;
            steer_.reset();
        }
        for (const auto& hsm : prefer_) {
            for (auto& candidate : candidates)
                if (!chosen && candidate->display() == hsm) chosen = candidate;
        }
        if (!chosen) chosen = co_await inner_->get_connection(std::move(candidates));
        if (chosen) choices_->push_back(chosen->display());
        co_return chosen;
    }
    std::string debug() const override { return "SteeredBalancer"; }

  private:
    std::unique_ptr<provider_orvo::connection::load_balancer::DefaultLoadBalancer> inner_ =
        provider_orvo::connection::load_balancer::DefaultLoadBalancer::new_();
    std::shared_ptr<std::vector<std::string>> choices_;
    std::optional<std::string> steer_;
    std::vector<std::string> prefer_;
};

}  // namespace provider_orvo::test_support
