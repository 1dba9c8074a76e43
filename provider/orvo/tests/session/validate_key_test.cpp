// Key checks before signing and verification, against in-process HSM doubles: the prime length
// from the sign-init probe, the mapping of refusals, retries on throttling and metrics.
#include <gtest/gtest.h>
#include <provider_orvo/session/validate_key_for_sign_verify.hpp>

#include "../../src/session/rsa/rsa_support.hpp"
#include "session_fakes.hpp"

namespace provider_orvo::session {
namespace {

using namespace fakes;
using namespace validate_key_for_sign_verify;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;

// This one handle goes both into the key object and in as the separate argument of the checks, so
// the two always name the same key in the tests that use it.
constexpr std::uint64_t kKeyHandle = 0x2A;

// Builds an HSM reply whose header length agrees with its payload, so {0x00, 0x40} gives in_len 2.
// The size is read before the payload is moved away; with the two steps swapped the length could
// come out as 0.
HsmResponse answer(std::uint32_t status, Bytes payload = {}) {
    HsmResponse response;
    response.header.status = status;
    response.header.in_len = static_cast<std::uint16_t>(payload.size());
    response.payload = std::move(payload);
    return response;
}

// Keeps the cluster next to the session so that a test can still read each HSM's counters once the
// check has finished.
struct Checked {
    std::shared_ptr<FakeCluster> cluster;
    std::shared_ptr<RirazuSessionInternal> session;
};
// The outer list has one entry per HSM and sets the cluster's size; each inner list holds the
// results scripted for that HSM's crypto sends. Answers and retry policy are in place before the
// session is created.
Checked cluster_answering(
    std::vector<std::vector<std::expected<HsmResponse, HsmConnectionError>>> answers,
    std::size_t retries = 0) {
    Checked c;
    c.cluster = cluster_of(answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i)
        c.cluster->hsms[i]->crypto_results = answers[i];
    // With retries left at 0 the cluster keeps the policy it was built with.
    if (retries > 0) c.cluster->retry = std::make_unique<FixedRetry>(retries);
    c.session = RirazuSessionInternal::new_(c.cluster, SessionType::ReadWrite);
    return c;
}

// Drives the ECDSA check to its end on the calling thread's behalf and hands back the bare result.
// The session is passed by reference, so the Checked value has to outlive the call, which it does
// because the check is finished before this returns.
std::expected<std::uint16_t, EcSignCheckError> check_ecdsa(const Checked& c, HsmKey key) {
    return run(validate_ec_key_for_sign_and_get_prime_length_with_retry(std::move(key), *c.session,
                                                                        kKeyHandle));
}

TEST(EcSignKeyCheck, ResultSizeRefusalGivesThePrimeLength) {
    // Status 183 refuses the init because the result buffer is too small, and its payload names
    // the size needed, high byte first. 0x0040 is 64 bytes; an ECDSA signature is two numbers of
    // one prime length each, so the check yields 64 / 2 = 32.
    auto c = cluster_answering({{answer(183, {0x00, 0x40})}});
    auto prime = check_ecdsa(c, persistent_key(kKeyHandle, {0}));
    ASSERT_TRUE(prime.has_value()) << prime.error().message();
    EXPECT_EQ(*prime, 32);
    // The refusal is the answer the probe hopes for, so it must not show up as an error in the
    // metrics.
    EXPECT_EQ(c.cluster->hsms[0]->error_metrics, 0);
    EXPECT_EQ(c.cluster->hsms[0]->crypto_sends, 1);

    // EdDSA halves the signature size in the same way. It gets a cluster of its own, so nothing
    // scripted or counted for the ECDSA run carries over.
    auto ed = cluster_answering({{answer(183, {0x00, 0x40})}});
    auto ed_prime = run(validate_eddsa_key_for_sign_and_get_prime_length_with_retry(
        persistent_key(kKeyHandle, {0}), *ed.session, kKeyHandle));
    ASSERT_TRUE(ed_prime.has_value());
    EXPECT_EQ(*ed_prime, 32);
}

TEST(EcSignKeyCheck, RefusalsAndNonsenseAnswers) {
    using EV = EcSignCheckError::Variant;
    // Each row gives one HSM reply and the error it must become. The message is compared by its
    // ending, and metrics is how many errors the HSM's counter must show afterwards.
    struct Case {
        const char* name;
        std::uint32_t status;
        Bytes payload;
        EV variant;
        std::string text_end;
        int metrics;
    };
    // Refusals with a known meaning leave the metrics at 0, while the rows that end as
    // UnexpectedFailure count 1. Status 291 is 0x123 and has no meaning for a signing probe,
    // although the CMAC and ML-DSA verify checks below take it as their good answer. In the last
    // row 0x0041 is 65, which cannot be split into two equal halves.
    const Case cases[] = {
        {"key not permitted",
         281,
         {},
         EV::KeyUsage,
         "attributes are not set to allow it to do.",
         0},
        {"key not found", 208, {}, EV::KeyUsage, "The specified key handle is not valid.", 0},
        {"invalid object", 168, {}, EV::KeyUsage, "The specified key handle is not valid.", 0},
        {"not logged in", 160, {}, EV::Authentication, "an appropriate user is not logged in.", 0},
        {"invalid input data",
         0x81,
         {},
         EV::KeyUsage,
         "outside the range of key sizes that it can handle.",
         0},
        {"sanity ok",
         291,
         {},
         EV::UnexpectedFailure,
         "An unmapped error code, 0x00000123, was returned while processing the request.",
         1},
        {"success",
         0,
         {},
         EV::UnexpectedFailure,
         "Unexpected success received for ECDSA sign init",
         1},
        {"odd", 183, {0x00, 0x41}, EV::UnexpectedFailure, "that cannot be divided by 2", 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new cluster for each row starts the counters at zero; sharing one would add up the
        // sends and metrics of earlier rows.
        auto c = cluster_answering({{answer(tc.status, tc.payload)}});
        auto result = check_ecdsa(c, persistent_key(kKeyHandle, {0}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().variant(), tc.variant);
        const std::string text = result.error().message();
        EXPECT_TRUE(text.ends_with(tc.text_end)) << text;
        EXPECT_EQ(c.cluster->hsms[0]->error_metrics, tc.metrics);
        EXPECT_EQ(c.cluster->hsms[0]->crypto_sends, 1) << "answers are never retried";
    }
    // EdDSA reads invalid input data as a missing right.
    auto ed = cluster_answering({{answer(0x81)}});
    // The same status 0x81 gave a key size message for ECDSA in the table above.
    auto refused = run(validate_eddsa_key_for_sign_and_get_prime_length_with_retry(
        persistent_key(kKeyHandle, {0}), *ed.session, kKeyHandle));
    ASSERT_FALSE(refused.has_value());
    // Both readings of 0x81 are key usage errors, so the outer kind would not tell them apart; the
    // comparison has to look at the wrapped error.
    EXPECT_EQ(refused.error().embedded<CommonKeyUsageError>()->variant(),
              CommonKeyUsageError::Variant::KeyFunctionNotPermitted);
}

TEST(EcSignKeyCheck, ThrottledThenAcceptedOnAnotherHsm) {
    // The first HSM throttles with 187 and the second gives the size refusal. The key must be on
    // both HSMs, {0, 1}, for the retry to have somewhere else to go. 0x0084 is 132 bytes, hence a
    // prime length of 66, which is what a 521-bit curve needs when rounded up to whole bytes.
    auto c = cluster_answering({{answer(187)}, {answer(183, {0x00, 0x84})}}, 5);
    auto prime = check_ecdsa(c, persistent_key(kKeyHandle, {0, 1}));
    ASSERT_TRUE(prime.has_value()) << prime.error().message();
    EXPECT_EQ(*prime, 66);
    EXPECT_EQ(c.cluster->hsms[0]->crypto_sends, 1);
    // Unlike the size refusal, a throttled reply counts as an error even though the check as a
    // whole succeeds.
    EXPECT_EQ(c.cluster->hsms[0]->error_metrics, 1) << "the throttled attempt counts";
    EXPECT_EQ(c.cluster->hsms[1]->crypto_sends, 1);
}

TEST(EcSignKeyCheck, ConnectionFailureIsUnexpected) {
    // The scripted result is a connection error in place of a reply, so there is no status to map.
    auto lost = cluster_answering(
        {{std::unexpected(HsmConnectionError(HsmConnectionError::Variant::Timeout))}});
    auto timeout = check_ecdsa(lost, persistent_key(kKeyHandle, {0}));
    ASSERT_FALSE(timeout.has_value());
    // The timeout ends up in the catch-all variant, not as a device error, and the caller is told
    // not to retry it.
    EXPECT_EQ(timeout.error().variant(), EcSignCheckError::Variant::UnexpectedFailure);
    EXPECT_FALSE(timeout.error().retryable());
}

TEST(EcSignKeyCheck, DeviceThrottledIsTheOnlyRetryableDeviceFailure) {
    using kestrion_core::CommonDeviceError;
    // Whether an error can be retried follows from the wrapped device error and not from its outer
    // kind: both errors here are device errors, yet the throttled one alone may be tried again.
    EXPECT_TRUE(
        EcSignCheckError(CommonDeviceError(CommonDeviceError::Variant::Throttled)).retryable());
    EXPECT_FALSE(
        EcSignCheckError(CommonDeviceError(CommonDeviceError::Variant::Disconnected)).retryable());
    EXPECT_FALSE(EcSignCheckError::unexpected_failure("x").retryable());
    // The given reason is put at the end of a fixed sentence, which is why the table tests above
    // can compare message endings.
    EXPECT_EQ(EcSignCheckError::unexpected_failure("x").message(),
              "Unexpected failure validating EC key for sign and get prime length. Reason x");
}

// ---- the probe-answer mapping ------------------------------------------------------------------

TEST(ProbeAnswerMapping, TableB) {
    using FV = FirmwareError::Variant;
    // One firmware error with the kind and the full text it must be turned into; here the text is
    // compared whole, not by its ending.
    struct Case {
        FirmwareError firmware;
        ValidateKeyError::Variant variant;
        std::string text;
    };
    // Rows that take their text from the firmware error's own message() show that the table passes
    // that message on unchanged. The others replace it with a fixed sentence, so FunctionFailed
    // loses its own wording here, whereas table A keeps it.
    const Case cases[] = {
        {FirmwareError(FV::FunctionFailed, 172), ValidateKeyError::Variant::Provider,
         "The requested function could not be performed."},
        {FirmwareError(FV::InvalidKey), ValidateKeyError::Variant::KeyUsage,
         "The specified key handle is not valid."},
        {FirmwareError(FV::LoginPending), ValidateKeyError::Variant::Provider,
         FirmwareError(FV::LoginPending).message()},
        {FirmwareError(FV::KeySize), ValidateKeyError::Variant::KeyUsage,
         "The supplied key's size is outside the range of key sizes that it can handle."},
        {FirmwareError(FV::DeviceFailure, 1), ValidateKeyError::Variant::Device,
         "A problem has occurred with the device."},
        {FirmwareError(FV::Throttled), ValidateKeyError::Variant::Provider,
         FirmwareError(FV::Throttled).message()},
        {FirmwareError(FV::Policy, 5), ValidateKeyError::Variant::Provider,
         FirmwareError(FV::Policy, 5).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firmware.debug());
        const ValidateKeyError mapped = map_firmware_error_table_b(c.firmware);
        EXPECT_EQ(mapped.variant(), c.variant);
        EXPECT_EQ(mapped.message(), c.text);
        // Throttled and LoginPending stay retryable after mapping, and nothing else in the table
        // does. The outer kind cannot decide this, since FunctionFailed and Policy also become
        // Provider errors and are not retryable.
        EXPECT_EQ(mapped.retryable(), c.firmware.variant() == FV::Throttled ||
                                          c.firmware.variant() == FV::LoginPending);
    }
}

// Covers what the verify-init conversions do on top of table B, and how a failure to get a
// connection at all is turned into a key check error.
TEST(ProbeAnswerMapping, VerifyInitPolicyAndUnexpectedSuccess) {
    namespace ecdsa = orvo_marshaling::ecdsa::sign_verify;
    namespace eddsa = orvo_marshaling::eddsa::sign_verify;
    using FV = FirmwareError::Variant;
    // Table B hands a Policy error's own message through, but the verify-init conversion catches
    // it first and reports the operation as not implemented. ECDSA and EdDSA each name their own
    // operation in the text.
    auto policy =
        from_process_ecdsa_verify_init_response_error(ecdsa::ProcessEcdsaVerifyInitResponseError(
            ecdsa::ProcessEcdsaVerifyInitResponseError::Variant::FirmwareError,
            FirmwareError(FV::Policy, 5)));
    EXPECT_EQ(policy.message(),
              "The following operation is not implemented: Ecdsa verify on HSM..");
    auto ed_policy =
        from_process_eddsa_verify_init_response_error(eddsa::ProcessEddsaVerifyInitResponseError(
            eddsa::ProcessEddsaVerifyInitResponseError::Variant::FirmwareError,
            FirmwareError(FV::Policy, 5)));
    EXPECT_EQ(ed_policy.message(),
              "The following operation is not implemented: EdDSA Verify on HSM..");
    // A verify-init probe is meant to be refused, so plain success is itself an error. It carries
    // no firmware error, and the result is a provider error flagged as an error cause.
    auto success =
        from_process_ecdsa_verify_init_response_error(ecdsa::ProcessEcdsaVerifyInitResponseError(
            ecdsa::ProcessEcdsaVerifyInitResponseError::Variant::UnexpectedVerifySuccess));
    EXPECT_EQ(success.variant(), ValidateKeyError::Variant::Provider);
    EXPECT_EQ(success.message(), "Unexpected success received for EC verify init");
    EXPECT_TRUE(success.error_cause());

    // When no HSM matches the key, the caller sees a bad key handle instead of a connection
    // problem.
    EXPECT_EQ(ValidateKeyError::from_get_hsm_connection_error(
                  errors::GetHsmConnectionError(
                      errors::GetHsmConnectionError::Variant::NoMatchingHsmFound))
                  .embedded<CommonKeyUsageError>()
                  ->variant(),
              CommonKeyUsageError::Variant::KeyHandleInvalid);
    // A lost link stays a device error, so it can be told from a key that no HSM holds.
    EXPECT_EQ(
        ValidateKeyError::from_get_hsm_connection_error(
            errors::GetHsmConnectionError(errors::GetHsmConnectionError::Variant::HsmDisconnected))
            .variant(),
        ValidateKeyError::Variant::Device);
}

// The builders get a connection and a key handle but no session, so the session handle in the
// request has to come from the connection.
TEST(VerifyProbeBuilders, BuiltForTheConnectionsSessionOrRefused) {
    auto c = cluster_answering({{answer(0)}});
    auto probe =
        run(create_ecdsa_verify_validation_request_for_connection(c.cluster->hsms[0], kKeyHandle));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->header().opcode, 0x701E);
    EXPECT_EQ(probe->header().session_handle, 258u);
    // The same connection is marked unhealthy after the first build, so the second builder fails
    // while making the request, before there is anything to send.
    c.cluster->hsms[0]->healthy = false;
    auto lost =
        run(create_eddsa_verify_validation_request_for_connection(c.cluster->hsms[0], kKeyHandle));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().variant(), ValidateKeyError::Variant::Device);
}

}  // namespace
}  // namespace provider_orvo::session

#include <provider_orvo/session/validate_key_for_encrypt_decrypt.hpp>

namespace provider_orvo::session {
namespace {

// Table A serves the encrypt and decrypt probes, and the same firmware error can mean something
// else there than in table B. The last part checks how a reply that cannot be parsed is reported.
TEST(ProbeAnswerMapping, TableADiffersFromTableB) {
    using namespace validate_key_for_encrypt_decrypt;
    using FV = FirmwareError::Variant;
    namespace aes = orvo_marshaling::aes_encrypt_decrypt::common;
    // Pulls out the wrapped key usage variant. Any other kind of error yields KeyNotFound, which
    // none of the comparisons below expects, so an error of the wrong kind fails its check.
    auto key_usage = [](const ValidateKeyError& e) {
        return e.embedded<CommonKeyUsageError>() ? e.embedded<CommonKeyUsageError>()->variant()
                                                 : CommonKeyUsageError::Variant::KeyNotFound;
    };
    // Table A reads an invalid key as a missing right, while table B calls it a bad handle.
    EXPECT_EQ(key_usage(map_firmware_error_table_a(FirmwareError(FV::InvalidKey))),
              CommonKeyUsageError::Variant::KeyFunctionNotPermitted);
    // The RSA PKCS conversion does not follow table A here; it agrees with table B.
    EXPECT_EQ(key_usage(from_rsa_pkcs_firmware_error_to_validate_key_error(
                  FirmwareError(FV::InvalidKey))),
              CommonKeyUsageError::Variant::KeyHandleInvalid);
    // Table B turns LoginPending into a retryable provider error; table A makes it an
    // authentication error.
    EXPECT_EQ(map_firmware_error_table_a(FirmwareError(FV::LoginPending)).variant(),
              ValidateKeyError::Variant::Authentication);
    // In table B a bad key size is the key's fault, a KeyUsage error; here it is a provider error.
    EXPECT_EQ(map_firmware_error_table_a(FirmwareError(FV::KeySize)).variant(),
              ValidateKeyError::Variant::Provider);
    EXPECT_EQ(map_firmware_error_table_a(FirmwareError(FV::FunctionFailed, 172)).message(),
              FirmwareError(FV::FunctionFailed, 172).message());

    // As with the verify probes, an encrypt init that succeeds is an error, because the probe is
    // meant to be refused.
    auto success = from_process_encrypt_init_response_error_for_validate_key_error(
        aes::ProcessEncryptInitResponseError(
            aes::ProcessEncryptInitResponseError::Variant::UnexpectedEncryptSuccess));
    EXPECT_EQ(success.variant(), ValidateKeyError::Variant::Provider);
    EXPECT_EQ(success.message(), "Unexpected success code received for encryption.");
    auto refused = from_process_decrypt_init_response_error_for_validate_key_error(
        aes::ProcessDecryptInitResponseError(
            aes::ProcessDecryptInitResponseError::Variant::Firmware,
            FirmwareError(FV::KeyNotPermitted)));
    EXPECT_EQ(key_usage(refused), CommonKeyUsageError::Variant::KeyFunctionNotPermitted);

    namespace rsa = orvo_marshaling::rsa::rsa_pkcs::encrypt_decrypt;
    // A 183 reply must bring a two-byte size, and this one brings a single byte. The error is
    // taken from the real parser, so the test covers the parser and the conversion together and
    // shows that the length text survives both.
    HsmResponse short_answer;
    short_answer.header.status = 183;
    short_answer.payload = {1};
    auto parsed = rsa::RsaPkcsDecryptInit::process_response(std::move(short_answer));
    ASSERT_FALSE(parsed.has_value());
    auto unreadable = from_process_rsa_pkcs_decrypt_init_response_error_to_validate_key_error(
        std::move(parsed.error()));
    EXPECT_EQ(unreadable.variant(), ValidateKeyError::Variant::Provider);
    EXPECT_EQ(unreadable.message(), "Payload length 1 is smaller than expected 2.");
}

}  // namespace
}  // namespace provider_orvo::session

namespace provider_orvo::session {
namespace {
using namespace fakes;
using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;
namespace ed = validate_key_for_encrypt_decrypt;
namespace sv = validate_key_for_sign_verify;

// Both unnamed namespace blocks in this file are one and the same namespace, so the handle and the
// reply builder here need names that differ from kKeyHandle and answer above.
constexpr std::uint64_t kHandle = 0x2B;

// Sets the header length from the payload before moving it, so the RSA payload {0x01, 0x00} goes
// out with in_len 2.
HsmResponse probe_answer(std::uint32_t status, Bytes payload = {}) {
    HsmResponse response;
    response.header.status = status;
    response.header.in_len = static_cast<std::uint16_t>(payload.size());
    response.payload = std::move(payload);
    return response;
}

// One key check of each family, run against a cluster of fakes; the value it yields (0 when
// there is none) or its error as a ValidateKeyError-shaped text and variant name.
struct CheckRun {
    // Holds the value widened to 64 bits, or the error's message; variant is filled on failure and
    // left empty on success.
    std::expected<std::uint64_t, std::string> result;
    std::string variant;
};
using CheckFn = std::function<CheckRun(const RirazuSessionInternal&, HsmKey)>;

// Brings checks with different value and error types into one shape, so that a single loop can run
// them all. The awaitable is run to its end in here, while the session and key held by the calling
// lambda are still alive.
template <class Awaitable>
CheckRun finish(Awaitable awaitable) {
    auto r = run(std::move(awaitable));
    if (!r) return {std::unexpected(r.error().message()), std::string(r.error().variant_name())};
    // A check that yields nothing has no value to cast, so this must be decided at compile time;
    // an ordinary if would not compile for the void case.
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
        return {0, {}};
    } else {
        return {static_cast<std::uint64_t>(*r), {}};
    }
}

// Describes one check: how to call it, the reply that means the key is usable, and the value
// expected from that reply.
struct Family {
    const char* name;
    CheckFn check;
    std::uint32_t usable;  // the answer that means the key may be used
    Bytes usable_payload;
    std::uint64_t value;
};

// The encrypt and decrypt checks take 183 as their good answer; the CMAC and ML-DSA verify checks
// take 291. Just the two RSA checks yield a value: 0x0100 read high byte first is 256. A new check
// added here is picked up by both tests that loop over the table.
std::vector<Family> families() {
    return {
        {"aes encrypt",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return finish(ed::validate_key_for_aes_encrypt_with_retry(s, k));
         },
         183,
         {},
         0},
        {"aes decrypt",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return finish(ed::validate_key_for_aes_decrypt_with_retry(s, k));
         },
         183,
         {},
         0},
        {"rsa encrypt",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return finish(ed::validate_key_for_rsa_encrypt_with_retry(s, k));
         },
         183,
         {0x01, 0x00},
         256},
        {"rsa decrypt",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return finish(ed::validate_key_for_rsa_decrypt_with_retry(s, k));
         },
         183,
         {0x01, 0x00},
         256},
        {"des3 encrypt",
         [](const RirazuSessionInternal& s, HsmKey k) {
             // The handle is also passed on its own, so the tests must build the key from kHandle
             // too.
             return finish(ed::validate_key_for_des3_encrypt(kHandle, s, k, true));
         },
         183,
         {},
         0},
        {"des3 decrypt",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return finish(ed::validate_key_for_des3_decrypt(kHandle, s, k, false));
         },
         183,
         {},
         0},
        {"cmac sign",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return finish(sv::validate_aes_key_for_cmac_sign_with_retry(s, k));
         },
         291,
         {},
         0},
        {"cmac verify",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return finish(sv::validate_aes_key_for_cmac_verify_with_retry(s, k));
         },
         291,
         {},
         0},
        {"ml-dsa verify",
         [](const RirazuSessionInternal& s, HsmKey k) {
             // Here as well the separate handle and the one inside the key have to match.
             return finish(sv::validate_mldsa_key_for_verify_with_retry(s, k, kHandle));
         },
         291,
         {},
         0},
    };
}

// The probes' own behaviour: a key on one HSM passes the availability step here (the option
// that turns it off), which the availability tests below take on.
std::shared_ptr<RirazuSessionInternal> session_over(
    const std::shared_ptr<FakeCluster>& cluster,
    std::vector<std::vector<std::expected<HsmResponse, HsmConnectionError>>> answers) {
    // There may be fewer answer lists than HSMs, as when a test passes none, but never more, since
    // the index runs over the answers and would leave the cluster's list.
    for (std::size_t i = 0; i < answers.size(); ++i) cluster->hsms[i]->crypto_results = answers[i];
    cluster->set_disable_key_availability_check(true);
    return RirazuSessionInternal::new_(cluster, SessionType::ReadWrite);
}

// Puts each family through three rounds: its good answer, five refusals that all families must
// class alike, and the good answer of the other group.
TEST(KeyChecks, ProbeAnswersOfEveryFamily) {
    for (const auto& family : families()) {
        SCOPED_TRACE(family.name);
        {
            auto cluster = cluster_of(1);
            auto session =
                session_over(cluster, {{probe_answer(family.usable, family.usable_payload)}});
            auto usable = family.check(*session, persistent_key(kHandle, {0}));
            ASSERT_TRUE(usable.result.has_value()) << usable.result.error();
            EXPECT_EQ(*usable.result, family.value);
            EXPECT_EQ(cluster->hsms[0]->error_metrics, 0);
        }
        struct Refusal {
            std::uint32_t status;
            const char* variant;
            std::string text_end;
        };
        // Status 0 belongs to the refusals because a probe is not supposed to succeed. Its wording
        // differs between families, so the row asks for no more than the word "success".
        const Refusal refusals[] = {
            {281, "KeyUsage", "attributes are not set to allow it to do."},
            {208, "KeyUsage", "The specified key handle is not valid."},
            {168, "KeyUsage", "The specified key handle is not valid."},
            {160, "Authentication", "an appropriate user is not logged in."},
            {0, "Provider", "success"},
        };
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(refusal.status);
            auto cluster = cluster_of(1);
            auto session = session_over(cluster, {{probe_answer(refusal.status)}});
            auto refused = family.check(*session, persistent_key(kHandle, {0}));
            ASSERT_FALSE(refused.result.has_value());
            EXPECT_EQ(refused.variant, refusal.variant);
            // The text is searched for anywhere in the message, despite the field's name, because
            // some families may put more after it.
            EXPECT_NE(refused.result.error().find(refusal.text_end), std::string::npos)
                << refused.result.error();
            EXPECT_EQ(cluster->hsms[0]->crypto_sends, 1) << "answers are never retried";
        }
        // The other family's "usable" answer is a refusal here.
        auto cluster = cluster_of(1);
        // Swaps the two good answers: a family that accepts 183 is given 291, and the other way
        // round.
        auto session = session_over(cluster, {{probe_answer(family.usable == 183 ? 291 : 183)}});
        EXPECT_FALSE(family.check(*session, persistent_key(kHandle, {0})).result.has_value());
    }
}

// Runs the throttle case for each family: 187 from the first HSM must lead to one send on the
// second, which then accepts the key.
TEST(KeyChecks, ThrottledThenUsableOnAnotherHsm) {
    for (const auto& family : families()) {
        SCOPED_TRACE(family.name);
        auto cluster = cluster_of(2);
        // Set before session_over creates the session, with the key below placed on both HSMs so
        // that the retry can move on.
        cluster->retry = std::make_unique<FixedRetry>(5);
        auto session = session_over(
            cluster, {{probe_answer(187)}, {probe_answer(family.usable, family.usable_payload)}});
        auto usable = family.check(*session, persistent_key(kHandle, {0, 1}));
        ASSERT_TRUE(usable.result.has_value()) << usable.result.error();
        EXPECT_EQ(cluster->hsms[0]->crypto_sends, 1);
        EXPECT_EQ(cluster->hsms[1]->crypto_sends, 1);
    }
}

TEST(KeyChecks, SessionHandleFailureOfAProbeConnection) {
    // The common rule keeps a cause that is not a lost link; the CMAC probes call any missing
    // session a lost device.
    struct Case {
        const char* name;
        std::function<CheckRun(const RirazuSessionInternal&, HsmKey)> check;
        const char* variant;
    };
    const Case cases[] = {
        {"aes encrypt",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return finish(ed::validate_key_for_aes_encrypt_with_retry(s, k));
         },
         "Provider"},
        {"cmac sign",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return finish(sv::validate_aes_key_for_cmac_sign_with_retry(s, k));
         },
         "Device"},
        {"cmac verify",
         [](const RirazuSessionInternal& s, HsmKey k) {
             return finish(sv::validate_aes_key_for_cmac_verify_with_retry(s, k));
         },
         "Device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cluster = cluster_of(1);
        // The HSM fails to provide a session with a timeout, which is not a lost link. AES encrypt
        // therefore reports a provider error, while both CMAC checks report a device error for the
        // very same cause.
        cluster->hsms[0]->crypto_session_failure =
            HsmConnectionError(HsmConnectionError::Variant::Timeout);
        // No answers are scripted, because the check must give up before it sends anything; the
        // send counter below confirms that.
        auto session = session_over(cluster, {});
        auto refused = c.check(*session, persistent_key(kHandle, {0}));
        ASSERT_FALSE(refused.result.has_value());
        EXPECT_EQ(refused.variant, c.variant) << refused.result.error();
        EXPECT_EQ(cluster->hsms[0]->crypto_sends, 0);
    }
}

TEST(KeyChecks, MlDsaVerifyBuilderFailuresSplitByKind) {
    using BV = orvo_marshaling::mldsa::sign_verify::CreateMlDsaVerifyInitRequestError;
    // The inner error is a lost link, yet the result is a provider error and not a device one,
    // since the failure came from building the request.
    auto internal = sv::from_create_mldsa_verify_init_request_error(
        BV(BV::Variant::Internal, HsmConnectionError(HsmConnectionError::Variant::Disconnected)));
    // Searching backwards from position 0 can match at the very start alone, so this is a
    // starts-with test.
    EXPECT_EQ(internal.debug().rfind("Provider(InternalError", 0), 0u) << internal.debug();
    EXPECT_EQ(internal.message(),
              HsmConnectionError(HsmConnectionError::Variant::Disconnected).message())
        << "the inner error itself, not the builder's wrapper";
    // The two conversion failures keep apart: this one gets the general text that table B uses for
    // FunctionFailed, the next one names the key type.
    EXPECT_EQ(
        sv::from_create_mldsa_verify_init_request_error(BV(BV::Variant::TypeConversion)).message(),
        "The requested function could not be performed.");
    EXPECT_EQ(sv::from_create_mldsa_verify_init_request_error(BV(BV::Variant::KeyTypeConversion))
                  .message(),
              "Failed to convert KeyType to u32");
}

TEST(KeyChecks, MlDsaSigningLearnsTheSignatureLength) {
    // The signing probe's 183 reply carries a 48-byte block with the signature length at offset
    // 40, low byte first: 0xED + 0x0C * 256 = 237 + 3072 = 3309. The EC and RSA sizes above are
    // read high byte first, so the two layouts must not be mixed up.
    Bytes fixed(48, 0);
    fixed[40] = 0xED;
    fixed[41] = 0x0C;  // 3309, ML-DSA-65
    auto cluster = cluster_of(1);
    auto session = session_over(cluster, {{probe_answer(183, fixed)}});
    auto length = run(sv::validate_mldsa_key_for_sign_and_get_signature_length_with_retry(
        *session, persistent_key(kHandle, {0})));
    ASSERT_TRUE(length.has_value()) << length.error().message();
    EXPECT_EQ(*length, 3309u);

    // The cause field is the expected error_cause() flag, which is set for the unexpected success
    // and clear for the two plain refusals.
    struct Case {
        std::uint32_t status;
        sv::MlDsaSignCheckError::Variant variant;
        bool cause;
    };
    using V = sv::MlDsaSignCheckError::Variant;
    // Status 172 counts as a key usage error for ML-DSA signing, whereas table B makes a
    // FunctionFailed with 172 a provider error.
    for (auto c : {Case{172, V::KeyUsage, false}, Case{0, V::UnexpectedFailure, true},
                   Case{160, V::Authentication, false}}) {
        SCOPED_TRACE(c.status);
        auto refusing = cluster_of(1);
        auto s = session_over(refusing, {{probe_answer(c.status)}});
        auto refused = run(sv::validate_mldsa_key_for_sign_and_get_signature_length_with_retry(
            *s, persistent_key(kHandle, {0})));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().variant(), c.variant);
        EXPECT_EQ(refused.error().error_cause(), c.cause);
    }
    // Repeats the success reply on a new cluster to compare the whole message, which the loop
    // above leaves out.
    auto success = cluster_of(1);
    auto s = session_over(success, {{probe_answer(0)}});
    auto unexpected = run(sv::validate_mldsa_key_for_sign_and_get_signature_length_with_retry(
        *s, persistent_key(kHandle, {0})));
    EXPECT_EQ(unexpected.error().message(),
              "Unexpected failure validating ML-DSA key for sign and get signature length. "
              "Reason Unexpected success received for ML-DSA sign init");
}

// The RSA families read one HSM refusal each their own way: a bad length or bad input names
// the signature when verifying, PKCS#1 v1.5 keeps an unnamed refusal in its own InternalError
// variant, PSS as a provider internal error, and PSS verification tells rejected input (129)
// from a rejected signature.
TEST(RsaAnswers, EachFamilyReadsARefusalByItsTable) {
    using kestrion_marshaling_common::errors::FirmwareError;
    using FV = FirmwareError::Variant;
    using rsa::rsa_support::RsaAnswer;
    namespace ks = kestrion_core::session;
    using PkcsSign = ks::rsa_pkcs::sign_verify::RsaPkcsSignStreamError;
    using PkcsVerify = ks::rsa_pkcs::sign_verify::RsaPkcsVerifyStreamError;
    using PssSign = ks::rsa_pkcs_pss::RsaPkcsPssSignStreamError;
    using PssVerify = ks::rsa_pkcs_pss::RsaPkcsPssVerifyStreamError;
    // Each table goes with its own stream error type, so the results have no common type; their
    // debug text is what makes them comparable in one loop.
    const auto read = [](const FirmwareError& error, RsaAnswer table) {
        switch (table) {
            case RsaAnswer::PkcsSign:
                return rsa::rsa_support::from_rsa_firmware_error<PkcsSign>(error, table).debug();
            case RsaAnswer::PkcsVerify:
                return rsa::rsa_support::from_rsa_firmware_error<PkcsVerify>(error, table).debug();
            case RsaAnswer::PssSign:
                return rsa::rsa_support::from_rsa_firmware_error<PssSign>(error, table).debug();
            case RsaAnswer::PssVerify:
                return rsa::rsa_support::from_rsa_firmware_error<PssVerify>(error, table).debug();
        }
        // An enum may hold a value outside the four named cases, so something must be returned
        // after the switch.
        return std::string();
    };
    struct Case {
        FirmwareError error;
        RsaAnswer table;
        const char* starts;
    };
    // The variant alone does not settle the outcome. For PSS verification InvalidInputData with
    // 0x81 blames the data, but with 0xAC the signature. A pending login becomes an authentication
    // error for PSS and stays an internal error for PKCS#1 v1.5.
    const Case cases[] = {
        {FirmwareError(FV::BadArguments, 0x80), RsaAnswer::PkcsSign, "ArgumentsBad"},
        {FirmwareError(FV::BadArguments, 0x80), RsaAnswer::PssVerify, "ArgumentsBad"},
        {FirmwareError(FV::InvalidLength, 0xB7), RsaAnswer::PkcsSign, "Data(DataLenRange"},
        {FirmwareError(FV::InvalidLength, 0xB7), RsaAnswer::PkcsVerify, "Signature("},
        {FirmwareError(FV::InvalidInputData, 0x81), RsaAnswer::PkcsSign, "InternalError("},
        {FirmwareError(FV::InvalidInputData, 0x81), RsaAnswer::PkcsVerify, "Signature("},
        {FirmwareError(FV::InvalidInputData, 0x81), RsaAnswer::PssSign, "Data(DataInvalid"},
        {FirmwareError(FV::InvalidInputData, 0x81), RsaAnswer::PssVerify, "Data(DataInvalid"},
        {FirmwareError(FV::InvalidInputData, 0xAC), RsaAnswer::PssVerify, "Signature("},
        {FirmwareError(FV::LoginPending), RsaAnswer::PssSign, "Authentication(UserNotLoggedIn"},
        {FirmwareError(FV::LoginPending), RsaAnswer::PkcsSign, "InternalError("},
        {FirmwareError(FV::Throttled), RsaAnswer::PkcsVerify, "InternalError("},
        {FirmwareError(FV::Throttled), RsaAnswer::PssSign, "Provider(InternalError"},
        {FirmwareError(FV::KeyNotFound, 0xD0), RsaAnswer::PssVerify, "KeyUsage(KeyHandleInvalid"},
    };
    for (const auto& c : cases) {
        const auto got = read(c.error, c.table);
        // Compares the start of the debug text and nothing more, so details printed after the
        // variant names may change without breaking a row.
        EXPECT_EQ(got.rfind(c.starts, 0), 0u)
            << c.error.debug() << " table " << static_cast<int>(c.table) << ": " << got;
    }
    // The two signature faults are told apart by their text.
    EXPECT_NE(read(FirmwareError(FV::InvalidLength, 0xB7), RsaAnswer::PkcsVerify),
              read(FirmwareError(FV::InvalidInputData, 0x81), RsaAnswer::PkcsVerify));
}

}  // namespace
}  // namespace provider_orvo::session
