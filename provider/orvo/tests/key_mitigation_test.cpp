// HSM keys, the key builder and key mitigation against stand-ins for the masked-object operations
// and the server.
#include <provider_orvo/object/key/hsm_key.hpp>

#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/time.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime_support.hpp"

namespace {
using namespace provider_orvo;
using namespace std::chrono_literals;
using hsm_connection::error::HsmConnectionError;
using hsm_connection::hsm_connection_impl::HsmConnection;
using hsm_connection::hsm_connection_internal::HsmConnectionInternal;
using kestrion_core::KestrionInnerError;
using kestrion_provider_common::connection_mgmt::hsm_info::HsmInfo;
using object::key::HsmKey;
using object::key::HsmKeyBuilder;
using object::key::HsmKeyBuilderError;
using object::key::MitigateEphemeralKeyError;
using object::key::MitigateKeyError;
using object::key::MitigatePersistentKeyError;
using object::key::OperationTrackerError;

using provider_orvo::test_support::run;
// Runs at static initialization, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it itself; the pointer is kept here just to
// give the registration a declaration to hang on and must not be deleted.
const auto* const runtime =
    ::testing::AddGlobalTestEnvironment(new provider_orvo::test_support::Runtime);

// Builds a connected-looking link in memory and finishes without waiting on anything. The info is
// taken by value so that it lives in the coroutine frame even if the caller's copy is gone before
// the coroutine runs.
boost::asio::awaitable<std::expected<std::shared_ptr<HsmConnectionInternal>, HsmConnectionError>>
stub_link(HsmInfo info) {
    hsm_connection::hsm_connection_internal::ServerProperties properties;
    // This one byte gives the link the node identifier 22 that the tests expect, both in the nodes
    // of a built persistent key and in the text of the node-not-found error. Changing it means
    // changing those expectations too.
    properties.management_server_info[16] = 22;
    auto e2e =
        std::make_shared<hsm_connection::e2e_encryption::RirazuE2eConnection>(nullptr, 0x40000005u);
    co_return std::make_shared<HsmConnectionInternal>(
        info, std::make_shared<hsm_connection::hsm_connection_metrics::HsmConnectionMetrics>(),
        properties, hsm_connection::hsm_connection_internal::ConnectionWrapper{e2e, nullptr},
        std::nullopt, 0, 2);
}

// Returns a connection that has not been connected and so has no node identifier; tests use it as
// it is for the no-node cases. The port is what makes two connections stand for different HSMs.
std::shared_ptr<HsmConnection> unlinked_connection(std::uint16_t port) {
    HsmConnection::Settings settings{nullptr,
                                     nullptr,
                                     {},
                                     nullptr,
                                     HsmInfo("127.0.0.1", port, std::nullopt, std::nullopt, true),
                                     1s,
                                     nullptr,
                                     false,
                                     std::make_shared<kestrion_sdk_common::Notify>(),
                                     false};
    auto connection = HsmConnection::new_(std::move(settings));
    // Must be installed before connecting: connect_and_update_state then gets its link from
    // stub_link, and nothing has to listen on the given port.
    connection->set_link_builder([](hsm_connection::hsm_connection_internal::LinkSettings s) {
        return stub_link(s.hsm_info);
    });
    connection->set_keep_alive_starter({});
    return connection;
}

// Drives the connect to completion before returning, so callers can rely on the node identifier
// being present. The check is an EXPECT because the fatal ASSERT macros cannot be used in a
// function that returns a value; a failed connect is recorded and the connection is still
// returned.
std::shared_ptr<HsmConnection> linked_connection(std::uint16_t port = 1) {
    auto connection = unlinked_connection(port);
    EXPECT_TRUE(run(connection->connect_and_update_state({})));  // node 22
    return connection;
}

// Plays both the provider and the HSM side of a mitigation. Tests set the plain fields before
// starting a run and read the counters afterwards; the counters are atomic so they can be read
// whichever thread executes the coroutines.
struct FakeSession : object::key::MitigationSession {
    // Shared with the code under test through provider_connection_arc, so a test can plant
    // trackers here beforehand and inspect what a mitigation left behind.
    std::shared_ptr<object::key::ProviderKeyRegistries> registries =
        std::make_shared<object::key::ProviderKeyRegistries>();
    std::atomic<int> extractions{0};
    std::atomic<int> insertions{0};
    bool extraction_fails = false;
    bool provider_gone = false;
    // Zero skips the sleep entirely. A longer time holds the mitigation open so that a second
    // caller can arrive while it is still running.
    std::chrono::milliseconds extraction_time{0};
    // Signalled when an extraction begins, before its sleep, which lets a test act at a point
    // where the mitigation is known to be under way.
    std::shared_ptr<kestrion_sdk_common::Notify> extraction_started =
        std::make_shared<kestrion_sdk_common::Notify>();
    std::expected<std::shared_ptr<object::key::ProviderKeyRegistries>,
                  kestrion_core::SharedInnerError>
    provider_connection_arc() const override {
        if (provider_gone)
            return std::unexpected(std::make_shared<HsmConnectionError>(HsmConnectionError::text(
                HsmConnectionError::Variant::ImplementationError, "gone")));
        return registries;
    }
    boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>>
    extract_masked_key_object(std::shared_ptr<HsmConnection>, std::uint64_t,
                              std::uint32_t) override {
        // Counting and signalling come before the sleep and the failure check, so a refused
        // extraction is counted as well. The failure test depends on this when it expects two
        // extractions but one insertion.
        ++extractions;
        extraction_started->notify_one();
        if (extraction_time.count() != 0)
            co_await kestrion_sdk_common::time::sleep(extraction_time);
        if (extraction_fails) co_return std::unexpected(std::string("refused"));
        co_return std::vector<std::uint8_t>{1, 2, 3};
    }
    // Accepts whatever bytes it gets and succeeds; the count alone tells a test whether a run got
    // past extraction.
    boost::asio::awaitable<std::expected<void, std::string>> insert_masked_object(
        std::shared_ptr<HsmConnection>, std::vector<std::uint8_t>, std::uint64_t,
        std::uint32_t) override {
        ++insertions;
        co_return std::expected<void, std::string>{};
    }
};

// Registers a fresh tracker under the handle and then creates the key, replacing any tracker
// already there. Without this entry a mitigation or a tracked operation is refused as unavailable.
// The map is written directly with no lock taken, so call this before starting work on the
// session.
HsmKey tracked_ephemeral_key(FakeSession& session, std::uint64_t handle,
                             const std::shared_ptr<HsmConnection>& connection) {
    session.registries->operation_trackers[handle] =
        std::make_shared<object::key::OperationTracker>();
    return HsmKey(object::key::create_ephemeral_hsm_key(handle, connection, std::nullopt));
}

// ----- errors ---------------------------------------------------------------------------------

TEST(KeyErrorTest, TextsAndClassification) {
    // One expected row: the error seen through its base class, its full message, and its two
    // classifications. A true cause puts the failure on the HSM side, a false one on the caller's.
    struct Case {
        std::shared_ptr<KestrionInnerError> error;
        std::string text;
        bool cause;
        bool retryable;
    };
    using kestrion_core::number_field;
    using kestrion_core::text_field;
    // Used twice in the table, alone and wrapped in an ephemeral error. Alone its cause is false;
    // wrapped it becomes true, so the wrapper decides the cause itself and does not pass on the
    // inner answer. The handle 0x20001 is printed in decimal: 131072 + 1 = 131073.
    const OperationTrackerError unavailable(OperationTrackerError::Variant::KeyUnavailable,
                                            {number_field(0x20001)});
    const HsmConnectionError disconnected(HsmConnectionError::Variant::Disconnected);
    // In these rows the retryable errors are the ones that come from a missing provider
    // connection. The MitigateKeyError row shows that this answer survives wrapping: its inner
    // GetProviderConnection error is retryable, and so is the outer one.
    const std::vector<Case> cases = {
        {std::make_shared<OperationTrackerError>(unavailable),
         "Key with hsm-handle 131073 is not available on any HSMs.", false, false},
        {std::make_shared<OperationTrackerError>(
             OperationTrackerError::Variant::MitigationInProgress, std::vector{number_field(7)}),
         "Mitigation is in progress for key with handle 7.", true, false},
        {std::make_shared<OperationTrackerError>(
             OperationTrackerError::Variant::GetProviderConnection, std::vector{text_field("x")}),
         "Unable to get underlying provider connection: x", true, true},
        // Every ephemeral failure lies with the HSM, the tracker's "caller" answer included.
        {std::make_shared<MitigateEphemeralKeyError>(
             MitigateEphemeralKeyError::Variant::OperationTrackerUnavailable, unavailable),
         "Operation tracker is unavailable. Reason: Key with hsm-handle 131073 is not available "
         "on any HSMs.",
         true, false},
        {std::make_shared<MitigateEphemeralKeyError>(
             MitigateEphemeralKeyError::Variant::ExtractMaskedObject,
             std::vector{text_field("no")}),
         "Extract masked object failed. Reason: no", true, false},
        {std::make_shared<MitigateEphemeralKeyError>(
             MitigateEphemeralKeyError::Variant::MitigateFutureUnavailable),
         "UX001: Mitigation future is unavailable after mitigation is complete.", true, false},
        {std::make_shared<MitigateEphemeralKeyError>(
             MitigateEphemeralKeyError::Variant::GetProviderConnection,
             std::vector{text_field("y")}),
         "Unable to get underlying provider connection: y", true, true},
        {std::make_shared<MitigatePersistentKeyError>(MitigatePersistentKeyError::Variant::Internal,
                                                      disconnected, std::vector{number_field(5)}),
         "Persistent key (hsm_handle: 5) mitigation failed. HSM is disconnected", true, false},
        {std::make_shared<MitigatePersistentKeyError>(
             MitigatePersistentKeyError::Variant::NodeIdNotFound, std::vector{number_field(22)}),
         "Node ID 22 of hsm connection not found in persistent key's list.", true, false},
        {std::make_shared<MitigateKeyError>(
             MitigateKeyError::Variant::Internal,
             MitigateEphemeralKeyError(MitigateEphemeralKeyError::Variant::GetProviderConnection,
                                       std::vector{text_field("z")})),
         "Key mitigation failed. Reason: Unable to get underlying provider connection: z", true,
         true},
        {std::make_shared<HsmKeyBuilderError>(HsmKeyBuilderError::Variant::KeyHandleRequired),
         "KeyHandle is needed to build the key", false, false},
        {std::make_shared<HsmKeyBuilderError>(HsmKeyBuilderError::Variant::InternalError,
                                              disconnected),
         "HSM is disconnected", true, false},
    };
    // Non-fatal checks let the remaining rows run after a mismatch, and the expected text labels
    // the row whose flags were wrong.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error->message(), c.text);
        EXPECT_EQ(c.error->error_cause(), c.cause) << c.text;
        EXPECT_EQ(c.error->retryable(), c.retryable) << c.text;
    }
}

// ----- keys and the builder -------------------------------------------------------------------

// A certificate object whose reference equals a key's handle bytes.
struct SameBytesCertificate final
    : kestrion_core::objects::hashable::HashableBy<SameBytesCertificate,
                                                   kestrion_core::objects::Certificate> {
    // Eight bytes, the same width as a key reference, so that the two references can be made
    // identical byte for byte.
    std::array<std::uint8_t, 8> bytes{};
    std::string debug() const override { return "SameBytesCertificate"; }
    // The span points into this object and is valid only as long as the object lives.
    std::span<const std::uint8_t> object_reference() const override { return bytes; }
    std::unique_ptr<kestrion_core::objects::Certificate> clone_box() const override {
        return std::make_unique<SameBytesCertificate>(*this);
    }
    friend bool operator==(const SameBytesCertificate& a, const SameBytesCertificate& b) {
        return a.bytes == b.bytes;
    }
    // Feeds the hasher the same bytes that operator== compares, which keeps the rule that equal
    // objects have equal hashes.
    void hash_into(kestrion_core::objects::Hasher& hasher) const { hasher.write_bytes(bytes); }
};

// Starts a new hasher for each call, so two results are comparable: no state carries over from the
// value hashed before.
std::uint64_t hash_of(const kestrion_core::objects::Hashable& value) {
    kestrion_core::objects::hashable::FnvHasher hasher;
    value.dyn_hash(hasher);
    return hasher.finish();
}

// The deciding bit is 0x20000. The two handles sit on either side of it: 0x1FFFF has every lower
// bit set and is still persistent, while 0x20000 has just that bit and is ephemeral.
TEST(HsmKeyTest, BuilderChoosesTheKindFromTheSessionObjectBit) {
    auto connection = linked_connection();
    // An empty error means the build must succeed. The ephemeral flag matters only for those rows,
    // since a failed build leaves no key to look at.
    struct Case {
        std::optional<std::uint64_t> handle;
        bool with_connection;
        std::optional<HsmKeyBuilderError::Variant> error;
        bool ephemeral;
    };
    using BV = HsmKeyBuilderError::Variant;
    // An ephemeral key cannot be built without a connection, a persistent one can. The last row
    // lacks both inputs and expects KeyHandleRequired, which fixes the order of the checks: the
    // kind, and so the need for a connection, is unknown until there is a handle.
    const std::vector<Case> cases = {
        {0x20000, true, std::nullopt, true},
        {0x1FFFF, true, std::nullopt, false},
        {0x1FFFF, false, std::nullopt, false},
        {0x20000, false, BV::HsmConnectionRequired, false},
        {std::nullopt, true, BV::KeyHandleRequired, false},
        {std::nullopt, false, BV::KeyHandleRequired, false},
    };
    for (const auto& c : cases) {
        HsmKeyBuilder builder;
        // Setters are called only for values the row has, so the builder is tested with the field
        // truly unset and not with some default put into it.
        if (c.handle) builder.key_handle(*c.handle);
        if (c.with_connection) builder.hsm_connection(connection);
        auto built = builder.build();
        const std::string label = c.handle ? std::to_string(*c.handle) : "no handle";
        if (c.error) {
            // Fatal on purpose: reading error() from a result that holds a key is undefined, so
            // the test has to stop here if the build succeeded.
            ASSERT_FALSE(built) << label;
            EXPECT_EQ(built.error().variant(), *c.error) << label;
            continue;
        }
        ASSERT_TRUE(built) << label;
        EXPECT_EQ(built->handle(), *c.handle);
        // The accessor for the other kind returns null, which makes this one comparison enough to
        // tell the two kinds apart.
        EXPECT_EQ(built->ephemeral() != nullptr, c.ephemeral) << label;
        if (!c.ephemeral) {
            // The node of the HSM the handle came from, when there was one.
            const std::set<std::uint32_t> expected =
                c.with_connection ? std::set<std::uint32_t>{22} : std::set<std::uint32_t>{};
            EXPECT_EQ(built->persistent()->available_nodes(), expected) << label;
        }
    }

    // A connection that has no node identifier yet gives a key with no node.
    auto unlinked = unlinked_connection(2);
    auto persistent = HsmKeyBuilder().key_handle(5).hsm_connection(unlinked).build();
    ASSERT_TRUE(persistent);
    EXPECT_TRUE(persistent->persistent()->available_nodes().empty());
}

// The reference is the handle as eight big-endian bytes. For 0x20001 the low four bytes are 00 02
// 00 01, which gives the 2 in the sixth place and the 1 in the last.
TEST(HsmKeyTest, IdentityIsTheHandle) {
    auto connection = linked_connection();
    const HsmKey one = HsmKeyBuilder().key_handle(1).build().value();
    const HsmKey session_key =
        HsmKeyBuilder().key_handle(0x20001).hsm_connection(connection).build().value();
    EXPECT_EQ(std::vector(one.key_reference().begin(), one.key_reference().end()),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(std::vector(session_key.key_reference().begin(), session_key.key_reference().end()),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 2, 0, 1}));

    // Built separately, with and without a cloning object: equal and hashed alike.
    const HsmKey cloned = HsmKeyBuilder()
                              .key_handle(1)
                              .cloning_object(std::vector<std::uint8_t>{9, 9})
                              .build()
                              .value();
    EXPECT_TRUE(one.dyn_eq(cloned));
    EXPECT_EQ(hash_of(one), hash_of(cloned));
    EXPECT_FALSE(one.dyn_eq(session_key));
    // Cloning makes a new HsmKey around the same ephemeral record, as the pointer comparison below
    // shows. A connection unbound through one copy is therefore gone for the other as well.
    auto boxed = session_key.clone_box();
    EXPECT_TRUE(boxed->dyn_eq(session_key));
    EXPECT_EQ(boxed->as<HsmKey>()->ephemeral(), session_key.ephemeral());  // the same record

    // Equality must take the object type into account and not just the reference bytes. It is
    // checked from both sides because each class supplies its own dyn_eq.
    SameBytesCertificate certificate;
    certificate.bytes = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_FALSE(one.dyn_eq(certificate));
    EXPECT_FALSE(certificate.dyn_eq(one));

    // The debug text shows the handle as its reference bytes instead of a number, and the
    // connection just as a weak reference, with no details of the HSM.
    EXPECT_EQ(one.debug(),
              "Persistent(PersistentHsmKey { hsm_handle: [0, 0, 0, 0, 0, 0, 0, 1], "
              "available_nodes: {} })");
    EXPECT_EQ(session_key.debug(),
              "Ephemeral(EphemeralHsmKey { hsm_handle: [0, 0, 0, 0, 0, 2, 0, 1], hsm_connection: "
              "RwLock { data: Some((Weak)) } })");
}

// The cleanup returns the reference it removed, or nothing if the key was bound to another HSM or
// to none. The call with a must leave the binding to b intact, and the repeated call with b must
// find nothing left to remove.
TEST(HsmKeyTest, CleanupUnbindsOnlyKeysOfThatHsm) {
    auto a = linked_connection(1);
    auto b = linked_connection(2);
    auto key = object::key::create_ephemeral_hsm_key(0x20005, b, std::nullopt);
    EXPECT_FALSE(key->cleanup_hsm_connection_if_present(*a));
    EXPECT_TRUE(key->hsm_connection());
    auto removed = key->cleanup_hsm_connection_if_present(*b);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->lock(), b);
    EXPECT_FALSE(key->hsm_connection());
    EXPECT_FALSE(key->cleanup_hsm_connection_if_present(*b));

    // A reference to a connection that no longer exists stays.
    auto gone =
        object::key::create_ephemeral_hsm_key(0x20006, unlinked_connection(3), std::nullopt);
    EXPECT_FALSE(gone->cleanup_hsm_connection_if_present(*unlinked_connection(3)));
    EXPECT_TRUE(gone->hsm_connection());
}

// ----- ephemeral mitigation -------------------------------------------------------------------

TEST(KeyMitigationTest, ConcurrentEphemeralMitigationsShareOneRun) {
    auto connection = linked_connection();
    auto session = std::make_shared<FakeSession>();
    // Keeps the first run inside its extraction long enough for the second caller to find it in
    // the tracker. With no delay the first could finish before the second begins, and two
    // extractions would then be legitimate.
    session->extraction_time = 50ms;
    HsmKey key = tracked_ephemeral_key(*session, 0x20001, connection);
    // The lambda captures by reference and its coroutine uses those captures, so the lambda object
    // and the locals must outlive the run; run blocks until the coroutine is done, which ensures
    // it.
    auto both = [&]() -> boost::asio::awaitable<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator starts both initiations and waits for the two results, so both callers
        // are served by the shared run: one extraction and one insertion in total.
        auto [a, b] = co_await (HsmKey::initiate_key_mitigation(key, session, connection) &&
                                HsmKey::initiate_key_mitigation(key, session, connection));
        co_return a.has_value() && b.has_value();
    };
    EXPECT_TRUE(run(both()));
    EXPECT_EQ(session->extractions.load(), 1);
    EXPECT_EQ(session->insertions.load(), 1);
    // The finished run has been taken out of the tracker; if it stayed, a later refusal would be
    // answered with the old result and not with a new mitigation.
    EXPECT_FALSE(session->registries->operation_trackers[0x20001]->mitigation);
}

// A failed run does not stay in the tracker: the next refusal mitigates again.
TEST(KeyMitigationTest, FailedEphemeralMitigationIsNotKept) {
    auto connection = linked_connection();
    auto session = std::make_shared<FakeSession>();
    session->extraction_fails = true;
    HsmKey key = tracked_ephemeral_key(*session, 0x20002, connection);
    // Succeeds after the WARN.
    EXPECT_TRUE(run(HsmKey::initiate_key_mitigation(key, session, connection)));
    EXPECT_FALSE(session->registries->operation_trackers[0x20002]->mitigation);
    session->extraction_fails = false;
    EXPECT_TRUE(run(HsmKey::initiate_key_mitigation(key, session, connection)));
    // The failed run contributes one extraction and no insertion, the second run one of each: 2
    // and 1.
    EXPECT_EQ(session->extractions.load(), 2);
    EXPECT_EQ(session->insertions.load(), 1);
}

// Unlike a failed extraction, which the caller sees as success, problems found before the shared
// run starts are returned to the caller.
TEST(KeyMitigationTest, EphemeralFailuresBeforeTheRun) {
    auto connection = linked_connection();
    auto session = std::make_shared<FakeSession>();
    // Created directly and not through the builder, which would make handle 9 a persistent key
    // because it lacks the session-object bit.
    HsmKey untracked(object::key::create_ephemeral_hsm_key(9, connection, std::nullopt));
    auto result = run(HsmKey::initiate_key_mitigation(untracked, session, connection));
    ASSERT_FALSE(result);
    // The outer error hands out its cause by base pointer, so the concrete type has to be
    // recovered before its variant can be checked. A null result means another kind of error was
    // wrapped.
    const auto* inner = dynamic_cast<const MitigateEphemeralKeyError*>(result.error().inner());
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->variant(), MitigateEphemeralKeyError::Variant::OperationTrackerUnavailable);
    EXPECT_EQ(result.error().message(),
              "Key mitigation failed. Reason: Operation tracker is unavailable. Reason: Key with "
              "hsm-handle 9 is not available on any HSMs.");

    session->provider_gone = true;
    // The helper writes to the registries itself, so it works with provider_gone already set. The
    // key does have a tracker, and the failure can come only from the provider connection.
    HsmKey key = tracked_ephemeral_key(*session, 0x20009, connection);
    auto gone = run(HsmKey::initiate_key_mitigation(key, session, connection));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().retryable());
    EXPECT_TRUE(gone.error().message().starts_with(
        "Key mitigation failed. Reason: Unable to get underlying provider connection: "));
}

// A Triple-DES operation holds the tracker for reading only while it runs; the mitigation that
// follows its refusal then takes the tracker for writing without deadlocking, and an operation
// started during the mitigation waits for it.
TEST(KeyMitigationTest, TripleDesOperationsAndMitigationExcludeEachOther) {
    auto connection = linked_connection();
    auto session = std::make_shared<FakeSession>();
    session->extraction_time = 100ms;
    HsmKey key = tracked_ephemeral_key(*session, 0x20003, connection);
    auto flow = [&]() -> boost::asio::awaitable<bool> {
        // This operation completes before the mitigation starts. If it kept its read hold on the
        // tracker after returning, the mitigation below could not get the write hold.
        auto refused = co_await object::key::do_des3_operation_under_crypto_operation_tracking(
            key, session, []() -> boost::asio::awaitable<bool> { co_return true; });
        if (!refused || !*refused) co_return false;
        using namespace boost::asio::experimental::awaitable_operators;
        // Waits for the extraction signal, so the operation is requested in the middle of the
        // mitigation. It reports the number of insertions it sees when it finally runs: 1 if it
        // waited for the mitigation to end, 0 if it slipped in during the extraction.
        auto during = [&]() -> boost::asio::awaitable<int> {
            co_await session->extraction_started->notified();
            auto seen = co_await object::key::do_des3_operation_under_crypto_operation_tracking(
                key, session,
                [&]() -> boost::asio::awaitable<int> { co_return session->insertions.load(); });
            // A refused operation gives -1, which cannot be confused with either insertion count.
            co_return seen.value_or(-1);
        };
        // The limit covers the mitigation branch: if it is stuck waiting for the tracker, it ends
        // without a value and fails the check below. Five seconds leaves ample room over the 100
        // ms extraction.
        auto [mitigated, insertions_seen] =
            co_await (kestrion_sdk_common::time::timeout(
                          5s, HsmKey::initiate_key_mitigation(key, session, connection)) &&
                      during());
        co_return mitigated.has_value() && insertions_seen == 1;
    };
    EXPECT_TRUE(run(flow()));
    EXPECT_EQ(session->insertions.load(), 1);
}

TEST(KeyMitigationTest, TripleDesTrackingFailuresAndPersistentKeys) {
    auto connection = linked_connection();
    auto session = std::make_shared<FakeSession>();
    auto op = []() -> boost::asio::awaitable<int> { co_return 7; };
    HsmKey untracked(object::key::create_ephemeral_hsm_key(0x20001, connection, std::nullopt));
    auto refused =
        run(object::key::do_des3_operation_under_crypto_operation_tracking(untracked, session, op));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Key with hsm-handle 131073 is not available on any HSMs.");
    EXPECT_FALSE(refused.error().error_cause());
    // A persistent key needs no tracker, nor even the provider connection.
    session->provider_gone = true;
    HsmKey persistent(object::key::create_persistent_hsm_key(5, std::nullopt, std::nullopt));
    // Comparing the result with 7 is true only if it holds a value, so this checks both that the
    // operation was allowed and that its own result came back.
    EXPECT_EQ(run(object::key::do_des3_operation_under_crypto_operation_tracking(persistent,
                                                                                 session, op)),
              7);
    // The same untracked key now gets a different error. The provider connection is asked for
    // before the tracker is looked up, so its failure hides the missing tracker.
    auto gone =
        run(object::key::do_des3_operation_under_crypto_operation_tracking(untracked, session, op));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().variant(), OperationTrackerError::Variant::GetProviderConnection);
}

// ----- persistent mitigation ------------------------------------------------------------------

TEST(KeyMitigationTest, PersistentKeyChecksItsNodes) {
    // The stub link has no server link to carry the request: the sending task only logs.
    hsm_connection::out_of_band::set_persistent_key_mitigation_requests(nullptr);
    auto connection = linked_connection();  // node 22
    auto session = std::make_shared<FakeSession>();
    // The test keeps the shared record and wraps it in a new HsmKey for each call. A node added to
    // the record later is therefore seen by the next wrapper.
    auto key = object::key::create_persistent_hsm_key(5, std::nullopt, std::nullopt);
    key->add_available_node(21);
    auto refused = run(HsmKey::initiate_key_mitigation(HsmKey(key), session, connection));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Key mitigation failed. Reason: Node ID 22 of hsm connection not found in persistent "
              "key's list.");
    // With no node identifier on the connection there is nothing to look up in the key's list, so
    // this is a separate error from the one for an unlisted node.
    auto no_node =
        run(HsmKey::initiate_key_mitigation(HsmKey(key), session, unlinked_connection(4)));
    ASSERT_FALSE(no_node);
    EXPECT_EQ(no_node.error().message(),
              "Key mitigation failed. Reason: Node ID is not available from Hsm connection.");

    key->add_available_node(22);
    // Success here means the mitigation was started, not finished: the entry for handle 5 on node
    // 22 is still waiting, as the next check shows.
    EXPECT_TRUE(run(HsmKey::initiate_key_mitigation(HsmKey(key), session, connection)));
    EXPECT_TRUE(session->registries->persistent->contains(5, 22));
    // A second initiation while the first waits starts nothing new.
    EXPECT_TRUE(run(HsmKey::initiate_key_mitigation(HsmKey(key), session, connection)));
    // Stands in for the server's answer. Found confirms that an entry was still waiting for this
    // handle and node.
    EXPECT_EQ(session->registries->persistent->notify(5, 22),
              hsm_connection::mitigation_tracker::PersistentKeyMitigationTracker::Lookup::Found);
}

// Counts the requests it is asked for its key and refuses to build them, so nothing is sent. A
// sending task an earlier test left running may still ask for its own key: not counted.
struct CountingRequests : hsm_connection::out_of_band::PersistentKeyMitigationRequests {
    explicit CountingRequests(std::uint64_t handle) : handle(handle) {}
    std::uint64_t handle;
    // Mutable because create_request is const, and atomic because the sending task may run on
    // another thread while the test reads the count.
    mutable std::atomic<int> created{0};
    std::expected<orvo_marshaling::common::HsmRequest, kestrion_core::SharedInnerError>
    create_request(std::uint64_t asked) const override {
        if (asked == handle) ++created;
        return std::unexpected(std::make_shared<HsmConnectionError>(
            HsmConnectionError::text(HsmConnectionError::Variant::ImplementationError, "refused")));
    }
    // This and process_response just complete the interface; as no request is ever built, there is
    // no answer for them to handle.
    std::expected<std::uint64_t, kestrion_core::SharedInnerError> read_key_handle_from_response(
        const orvo_marshaling::common::HsmResponse&) const override {
        return 0;
    }
    std::expected<void, kestrion_core::SharedInnerError> process_response(
        const orvo_marshaling::common::HsmResponse&) const override {
        return {};
    }
};

// Without an answer the wait ends at its time limit and the entry goes, so the next refusal asks
// the server again.
TEST(KeyMitigationTest, UnansweredPersistentMitigationTimesOut) {
    // The timer settings are global to the process, so the old values are kept and put back at the
    // end; otherwise later tests would run with the 20 ms limit.
    const auto saved = kestrion_sdk_common::timer_settings();
    auto timers = saved;
    timers.mitigation_timeout = 20ms;
    kestrion_sdk_common::set_timer_settings(timers);
    // Handle 6 differs from the 5 used by the previous persistent test, so a request from a task
    // left over from there does not raise this count.
    auto requests = std::make_shared<CountingRequests>(6);
    hsm_connection::out_of_band::set_persistent_key_mitigation_requests(requests);
    auto connection = linked_connection();  // node 22
    auto session = std::make_shared<FakeSession>();
    const HsmKey key(object::key::create_persistent_hsm_key(6, std::nullopt, std::nullopt));
    key.persistent()->add_available_node(22);
    auto& tracker = *session->registries->persistent;
    // Polls for up to 500 × 10 ms = 5 s and stops as soon as the entry is gone. The final lookup
    // decides the result, so an entry removed during the last sleep still counts as removed.
    auto removed = [&] {
        for (int i = 0; i < 500 && tracker.contains(6, 22); ++i) std::this_thread::sleep_for(10ms);
        return !tracker.contains(6, 22);
    };
    // The count must equal the round. If the first entry were left behind, the second initiation
    // would join it without a new request, and the count would stay at 1.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(run(HsmKey::initiate_key_mitigation(key, session, connection)));
        EXPECT_TRUE(removed()) << round;
        EXPECT_EQ(requests->created.load(), round);
    }
    // What ends with the time limit is the entry for node 22; the tracker still knows the handle
    // itself.
    EXPECT_TRUE(tracker.contains_handle(6));
    hsm_connection::out_of_band::set_persistent_key_mitigation_requests(nullptr);
    kestrion_sdk_common::set_timer_settings(saved);
}

}  // namespace
