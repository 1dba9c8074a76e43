// The key checks before an operation, against a private simulated cluster: every probe the
// simulator answers, on its good path (the result-size answer 183 with the key's size, or the
// "sane" answer 291), each HSM refusal of the probe mapped to the common key-usage and
// authentication errors, and a throttled probe (187) answered by another HSM.
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/session/validate_key_for_encrypt_decrypt.hpp>
#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_provider_common/retry/retry.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::run;

namespace session = provider_orvo::session;
namespace sv = provider_orvo::session::validate_key_for_sign_verify;
namespace ed = provider_orvo::session::validate_key_for_encrypt_decrypt;
using session::HsmKey;
using session::PersistentHsmKey;
using session::RirazuSession;
using session::RirazuSessionInternal;
using session::SessionType;

// The check's outcome: "ok" with the size it learnt (if any), or the error's debug form.
template <class T, class E>
std::string outcome(const std::expected<T, E>& result) {
    if (!result) return result.error().debug();
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else {
        return "ok " + std::to_string(*result);
    }
}

struct Probe {
    const char* name;
    const char* create;  // the control command that makes its key
    bool public_half;    // checks the public key of the pair (encryption, verification)
    std::string good;    // the good path's outcome
    std::function<std::string(const RirazuSessionInternal&, HsmKey)> check;
};

class KeyCheckSim : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() {
        start_cluster("KESTRION_KEY_CHECK_SIM_DIR");
        using namespace std::chrono_literals;
        auto balancer = std::make_unique<provider_orvo::test_support::SteeredBalancer>(
            std::make_shared<std::vector<std::string>>());
        balancer_ = balancer.get();
        cluster_ = pool_of(
            dir_,
            std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(10ms, 4),
            std::move(balancer));
        session_ = RirazuSession::open(cluster_, SessionType::ReadWrite);
        core_ = session::make_core_session(session_);
        auto login = provider_orvo::test_support::login_crypto_user(*core_, dir_);
        ASSERT_TRUE(login) << login.error().message();
        for (const auto& connection : run(cluster_->get_hsm_connections())) {
            if (auto node = connection->get_node_id()) nodes_.insert(*node);
        }
    }
    static void TearDownTestSuite() {
        core_.reset();
        session_.reset();
        cluster_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }

    // The handle of a new key on every HSM (of its public half for `public_half`).
    static std::uint64_t make_key(const Probe& probe, const std::string& name) {
        const std::string create = probe.create;
        const auto answer =
            ctl_json(create.substr(0, create.size() - 1) + R"(,"name":")" + name + R"("})");
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
        return answer.value(probe.public_half ? "public_handle" : "handle", std::uint64_t{0});
    }
    // A fresh key object each time: a refusal that says the key is missing takes the answering
    // HSM out of the object's list, which must not leak into the next case.
    static HsmKey key_of(std::uint64_t handle) {
        return HsmKey(std::make_shared<PersistentHsmKey>(handle, std::nullopt, nodes_));
    }
    // End-to-end commands per HSM by inner opcode since the last reset.
    static std::vector<std::map<int, int>> opcodes_per_hsm() {
        std::vector<std::map<int, int>> per_hsm;
        const auto stats = ctl_json(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) {
            auto& counts = per_hsm.emplace_back();
            for (const auto& [opcode, count] : hsm["opcodes"].items())
                counts[std::stoi(opcode, nullptr, 16)] = count.get<int>();
        }
        return per_hsm;
    }
    // The one inner opcode a good check sends (learnt, so a builder's choice is not restated).
    static int probe_opcode(const Probe& probe, std::uint64_t handle) {
        ctl(R"({"cmd":"stats_reset"})");
        EXPECT_EQ(probe.check(*session_->internal(), key_of(handle)), probe.good) << probe.name;
        std::map<int, int> sent;
        for (const auto& hsm : opcodes_per_hsm())
            for (const auto& [opcode, count] : hsm) sent[opcode] += count;
        EXPECT_EQ(sent.size(), 1u) << probe.name;
        return sent.empty() ? -1 : sent.begin()->first;
    }

    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<RirazuSession> session_;
    static inline provider_orvo::test_support::SteeredBalancer* balancer_ = nullptr;
    static inline std::shared_ptr<kestrion_core::session::Session> core_;
    static inline std::set<std::uint32_t> nodes_;
};

template <class R>
std::string with(R result) {
    return outcome(result);
}

const std::vector<Probe>& probes() {
    static const std::vector<Probe> all = {
        {"ecdsa sign", R"({"cmd":"create_key","type":"ec-p384"})", false, "ok 48",
         [](const RirazuSessionInternal& s, HsmKey k) {
             const auto handle = k.handle();
             return with(
                 run(sv::validate_ec_key_for_sign_and_get_prime_length_with_retry(k, s, handle)));
         }},
        {"eddsa sign", R"({"cmd":"create_key","type":"ed25519"})", false, "ok 32",
         [](const RirazuSessionInternal& s, HsmKey k) {
             const auto handle = k.handle();
             return with(run(
                 sv::validate_eddsa_key_for_sign_and_get_prime_length_with_retry(k, s, handle)));
         }},
        {"ecdsa verify", R"({"cmd":"create_key","type":"ec-p256"})", true, "ok",
         [](const RirazuSessionInternal& s, HsmKey k) {
             const auto handle = k.handle();
             return with(run(sv::validate_ecdsa_key_for_verify_with_retry(s, k, handle)));
         }},
        {"eddsa verify", R"({"cmd":"create_key","type":"ed25519"})", true, "ok",
         [](const RirazuSessionInternal& s, HsmKey k) {
             const auto handle = k.handle();
             return with(run(sv::validate_eddsa_key_for_verify_with_retry(s, k, handle)));
         }},
        {"rsa encrypt", R"({"cmd":"create_key","type":"rsa2048"})", true, "ok 256",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return with(run(ed::validate_key_for_rsa_encrypt_with_retry(s, k)));
         }},
        {"rsa decrypt", R"({"cmd":"create_key","type":"rsa2048"})", false, "ok 256",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return with(run(ed::validate_key_for_rsa_decrypt_with_retry(s, k)));
         }},
        {"aes encrypt", R"({"cmd":"create_secret_key","type":"aes256"})", false, "ok",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return with(run(ed::validate_key_for_aes_encrypt_with_retry(s, k)));
         }},
        {"aes decrypt", R"({"cmd":"create_secret_key","type":"aes128"})", false, "ok",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return with(run(ed::validate_key_for_aes_decrypt_with_retry(s, k)));
         }},
        {"des3 encrypt", R"({"cmd":"create_secret_key","type":"des3"})", false, "ok",
         [](const RirazuSessionInternal& s, HsmKey k) {
             const auto handle = k.handle();
             return with(run(ed::validate_key_for_des3_encrypt(handle, s, k, false)));
         }},
        {"des3 decrypt", R"({"cmd":"create_secret_key","type":"des3"})", false, "ok",
         [](const RirazuSessionInternal& s, HsmKey k) {
             const auto handle = k.handle();
             return with(run(ed::validate_key_for_des3_decrypt(handle, s, k, false)));
         }},
        {"cmac sign", R"({"cmd":"create_secret_key","type":"aes256"})", false, "ok",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return with(run(sv::validate_aes_key_for_cmac_sign_with_retry(s, k)));
         }},
        {"cmac verify", R"({"cmd":"create_secret_key","type":"aes128"})", false, "ok",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return with(run(sv::validate_aes_key_for_cmac_verify_with_retry(s, k)));
         }},
    };
    return all;
}

TEST_F(KeyCheckSim, EveryProbeMapsTheHsmsRefusals) {
    struct Refusal {
        int code;
        const char* mapped;  // the common error the check reports
    };
    const Refusal refusals[] = {
        {281, "KeyUsage(KeyFunctionNotPermitted)"},  // the right is not set
        {208, "KeyUsage(KeyHandleInvalid)"},         // no such key for this user
        {168, "KeyUsage(KeyHandleInvalid)"},         // an invalid object
        {160, "Authentication(UserNotLoggedIn)"},
    };
    int index = 0;
    for (const auto& probe : probes()) {
        const auto handle = make_key(probe, "probe" + std::to_string(index++));
        const int opcode = probe_opcode(probe, handle);
        for (const auto& refusal : refusals) {
            // Every HSM refuses its next probe: a key reported missing (208, 168) is looked
            // for on the others before the check gives up.
            ctl(R"({"cmd":"fail","layer":"inner","code":)" + std::to_string(refusal.code) +
                R"(,"opcode":)" + std::to_string(opcode) + "}");
            const std::string answer = probe.check(*session_->internal(), key_of(handle));
            EXPECT_EQ(answer, refusal.mapped)
                << probe.name << " answered " << refusal.code << ": " << answer;
            ctl(R"({"cmd":"clear_faults"})");
        }
    }
}

TEST_F(KeyCheckSim, ThrottledProbeIsAnsweredByAnotherHsm) {
    // HSM 0 answers every probe "busy" (inside the end-to-end reply, so each attempt is counted)
    // and is asked first; the check goes on to another HSM and learns the same answer there.
    const auto status = ctl_json(R"({"cmd":"status"})");
    const std::string busy = "127.0.0.1:" + std::to_string(status["hsms"][0]["port"].get<int>());
    int index = 0;
    for (const auto& probe : probes()) {
        const auto handle = make_key(probe, "busy" + std::to_string(index++));
        const int opcode = probe_opcode(probe, handle);
        ctl(R"({"cmd":"stats_reset"})");
        ctl(R"({"cmd":"fail","layer":"inner","code":187,"count":100,"hsm":0,"opcode":)" +
            std::to_string(opcode) + "}");
        balancer_->steer_next_to(busy);
        EXPECT_EQ(probe.check(*session_->internal(), key_of(handle)), probe.good) << probe.name;
        ctl(R"({"cmd":"clear_faults"})");
        auto sent = opcodes_per_hsm();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_GE(sent[0][opcode], 1) << probe.name;
        EXPECT_EQ(sent[1][opcode] + sent[2][opcode], 1) << probe.name;
    }
}

TEST_F(KeyCheckSim, MlDsaProbesOfAnHsmWithoutMlDsaFailTheCheck) {
    // The HSM answers both probes "operation not supported" (561), a code with no key-usage
    // meaning: the signing check fails as an unexpected answer and the verification check as an
    // internal error, so no ML-DSA operation starts on it and neither is retried.
    Probe key_maker{"mldsa", R"({"cmd":"create_key","type":"ec-p256"})", false, "", {}};
    const auto handle = make_key(key_maker, "mldsa");
    // Every HSM answers both ML-DSA commands as one without ML-DSA does.
    for (int hsm = 0; hsm < 3; ++hsm)
        for (int opcode : {3, 4})
            ctl(R"({"cmd":"fail","layer":"inner","code":561,"hsm":)" + std::to_string(hsm) +
                R"(,"opcode":)" + std::to_string(opcode) + "}");
    ctl(R"({"cmd":"stats_reset"})");
    auto signing = run(sv::validate_mldsa_key_for_sign_and_get_signature_length_with_retry(
        *session_->internal(), key_of(handle)));
    ASSERT_FALSE(signing);
    EXPECT_EQ(signing.error().variant(), sv::MlDsaSignCheckError::Variant::UnexpectedFailure);
    EXPECT_FALSE(signing.error().retryable());
    auto verifying = run(sv::validate_mldsa_key_for_verify_with_retry(*session_->internal(),
                                                                      key_of(handle), handle));
    ASSERT_FALSE(verifying);
    EXPECT_EQ(verifying.error().debug().rfind("Provider(InternalError", 0), 0u)
        << verifying.error().debug();
    int sent = 0;
    for (const auto& hsm : opcodes_per_hsm())
        for (const auto& [opcode, count] : hsm) sent += count;
    EXPECT_EQ(sent, 2) << "one probe each, no retry";
    ctl(R"({"cmd":"clear_faults"})");
}

// A persistent key that only one HSM holds is refused by every check that resolves the key
// itself, before its probe: the availability rule asks for two HSMs.
TEST_F(KeyCheckSim, AKeyOnOneHsmIsRefusedBeforeItsProbe) {
    const auto status = ctl_json(R"({"cmd":"status"})");
    const std::uint32_t first = status["hsms"][0].value("node_id", 0u);
    int index = 0;
    for (const auto& probe : probes()) {
        const std::string name = probe.name;
        // The signing and Triple-DES checks take the handle their caller resolved.
        if (!(name.starts_with("rsa") || name.starts_with("aes") || name.starts_with("cmac")))
            continue;
        SCOPED_TRACE(name);
        const auto handle = make_key(probe, "single" + std::to_string(index++));
        const int opcode = probe_opcode(probe, handle);
        ctl(R"({"cmd":"remove_key","handle":)" + std::to_string(handle) + R"(,"hsms":[1,2]})");
        ctl(R"({"cmd":"stats_reset"})");
        const HsmKey key(std::make_shared<PersistentHsmKey>(handle, std::nullopt,
                                                            std::set<std::uint32_t>{first}));
        const std::string answer = probe.check(*session_->internal(), key);
        EXPECT_EQ(answer.rfind("KeyUsage(KeyAvailabilityCheckFailed", 0), 0u) << answer;
        int probes_sent = 0;
        for (auto& hsm : opcodes_per_hsm()) probes_sent += hsm[opcode];
        EXPECT_EQ(probes_sent, 0);
        // With the option that turns the rule off, the one HSM holding the key answers the probe.
        cluster_->set_disable_key_availability_check(true);
        EXPECT_EQ(probe.check(*session_->internal(), key), probe.good);
        cluster_->set_disable_key_availability_check(false);
    }
}

}  // namespace
