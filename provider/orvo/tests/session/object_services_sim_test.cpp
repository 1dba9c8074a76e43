// The session's object services against a private three-HSM cluster: attributes set on every HSM
// and read back from each, the attribute fetch compared with the real public keys, deletion
// everywhere, sharing, random lengths, the key hash on every HSM, certificate objects, a change
// that one HSM refuses midway (named in the error, and finished by sending it again), session
// keys made persistent and session keys deleted when their session closes.
#include <provider_orvo/object/key/hsm_key.hpp>
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/key_management/key_reference.hpp>
#include <provider_orvo/session/object_services.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_provider_common/retry/retry.hpp>
#include <orvo_api_sys/binding.hpp>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>

#include "session_sim_support.hpp"

namespace {

using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::run;

namespace session = provider_orvo::session;
namespace services = provider_orvo::session::object_services;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::AttributeKind;
using kestrion_core::objects::KeyRef;
using kestrion_core::objects::attributes::Kind;
using session::HsmKey;
using session::PersistentHsmKey;
using session::RirazuSession;
using session::SessionType;
namespace ga = kestrion_core::session::attribute::get_attribute::get_attributes;
using Bytes = kestrion_core::Bytes;

// Shared setup for every test below: one private cluster, one connection pool and one logged-in
// crypto user serve the whole suite. Tests keep apart by making their own keys, and each one has
// to leave the shared pool options as it found them. Keys are made through the simulator's control
// channel, changed through core_, and then checked HSM by HSM with a steered read or through the
// command counts.
class ObjectServicesSim : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() {
        start_cluster("KESTRION_OBJECT_SERVICES_SIM_DIR");
        using namespace std::chrono_literals;
        // The pool takes ownership of the balancer, so the raw pointer is taken before the move.
        // It may be used only while cluster_ is alive; label_on uses it to choose which HSM
        // answers.
        auto balancer = std::make_unique<provider_orvo::test_support::SteeredBalancer>(
            std::make_shared<std::vector<std::string>>());
        balancer_ = balancer.get();
        // MtlsConfiguration and CertificateOperations, as the simulator allows them.
        cluster_ = pool_of(
            dir_,
            std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(10ms, 4),
            std::move(balancer), {0, 1});
        // Certificate calls are answered as not implemented while this is off. The one test that
        // turns it off turns it on again, because the pool is shared.
        cluster_->set_certificate_storage(true);
        session_ = RirazuSession::open(cluster_, SessionType::ReadWrite);
        core_ = session::make_core_session(session_);
        user_ = provider_orvo::test_support::read_pin(dir_ / "pin").first;
        // This login serves the other sessions as well: the session-key tests open their own on
        // cluster_ and never log in themselves.
        auto login = provider_orvo::test_support::login_crypto_user(*core_, dir_);
        ASSERT_TRUE(login) << login.error().message();
        // Sized before the loop because entries are written by simulator index, not appended. The
        // pool may list its connections in another order, so connection_order_ keeps that order
        // separately. Connections listed as HSM 2, 0, 1 would give connection_order_ {2, 0, 1},
        // while hsms_[0] is still the address of HSM 0.
        hsms_.resize(3);
        for (const auto& connection : run(cluster_->get_hsm_connections())) {
            // The node ids collected here are what key_of gives each key as its holders, and what
            // a session key made persistent is expected to list.
            if (auto node = connection->get_node_id()) nodes_.insert(*node);
            const int index = hsm_index(connection->port());
            ASSERT_TRUE(index >= 0 && index < 3);
            hsms_[static_cast<std::size_t>(index)] = connection->display();
            connection_order_.push_back(index);
        }
        ASSERT_EQ(connection_order_.size(), 3u);
    }
    // The shared objects are released from the outside in: the core session, the session under it,
    // then the pool. All of this comes before the base class tears the cluster down, so nothing of
    // the suite still holds a connection by then.
    static void TearDownTestSuite() {
        core_.reset();
        session_.reset();
        cluster_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }
    // A fault that a test armed but never triggered would otherwise hit the first matching request
    // of the next test.
    void TearDown() override { ctl(R"({"cmd":"clear_faults"})"); }

    // A new AES key on every HSM, owned by the logged-in user.
    static std::uint64_t make_key(const std::string& name) {
        // The request is put together as text without escaping, so a name must not contain quotes
        // or backslashes. The name also becomes the key's label, which tests use as the value
        // before any change: "partial-label" is read back from the HSM that refused the new one.
        const auto answer = ctl_json(R"({"cmd":"create_secret_key","type":"aes256","name":")" +
                                     name + R"(","owner":")" + user_ + R"("})");
        // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failure the
        // test goes on with handle 0.
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
        return answer.value("handle", std::uint64_t{0});
    }
    // A fresh key object each time, so that no HSM left out of an earlier object leaks in.
    static KeyRef key_of(std::uint64_t handle) {
        // The key is declared as present on all nodes of the cluster, whether or not that is so.
        // The test with a key on two of three HSMs depends on this: the third HSM is asked too and
        // its lack of the key is noticed.
        return std::make_shared<HsmKey>(
            HsmKey(std::make_shared<PersistentHsmKey>(handle, std::nullopt, nodes_)));
    }
    // The cast is not checked, so the reference must hold an HsmKey. The result points into the
    // key object; in a call such as hsm_key(key_of(handle)) the temporary lives until the end of
    // the full expression, which covers the surrounding run().
    static const HsmKey& hsm_key(const KeyRef& key) { return *key->as<HsmKey>(); }

    // The key's label as the HSM `hsm` (address:port) holds it; the error text otherwise.
    static std::string label_on(const std::string& hsm, std::uint64_t handle) {
        // Steering holds for the next send only, so it has to come directly before the read and be
        // repeated for each HSM.
        balancer_->steer_next_to(hsm);
        auto read = run(
            services::get_all_key_attributes_weak(session_->internal(), hsm_key(key_of(handle))));
        // Failures come back as text with a fixed prefix, so a test can compare whole label lists
        // or look for "error: " at the start, as the deletion test does.
        if (!read) return "error: " + read.error().message();
        for (const auto& attribute : *read) {
            if (attribute.kind() != Kind::Label) continue;
            if (const auto* text = std::get_if<std::string>(&attribute.data())) return *text;
        }
        return "no label";
    }
    // The result is ordered by simulator index, so position 1 belongs to the HSM that fail_next(1,
    // ...) addresses. Each read is itself a command, so command counts have to be taken before
    // calling this.
    static std::vector<std::string> labels_on_every_hsm(std::uint64_t handle) {
        std::vector<std::string> labels;
        for (const auto& hsm : hsms_) labels.push_back(label_on(hsm, handle));
        return labels;
    }
    // End-to-end commands each HSM answered since the last reset.
    static std::vector<int> commands_per_hsm() {
        // Adds up the counts of all opcodes for each HSM, so {0, 0, 0} means that nothing at all
        // was sent since the reset. The answer is kept in a local because the loop walks a
        // reference into it.
        std::vector<int> counts;
        const auto stats = ctl_json(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) {
            int sum = 0;
            for (const auto& [opcode, count] : hsm["opcodes"].items()) sum += count.get<int>();
            counts.push_back(sum);
        }
        return counts;
    }
    // Makes HSM `index` answer the next request of `opcode` with return code `code`.
    static void fail_next(int index, int opcode, int code) {
        // With a count of 1 the fault is used up by one request, so sending the same change again
        // gets through. That is what the retry tests build on. A failing ASSERT here leaves only
        // this helper, not the test that called it.
        const auto answer = ctl_json(R"({"cmd":"fail","hsm":)" + std::to_string(index) +
                                     R"(,"opcode":)" + std::to_string(opcode) + R"(,"code":)" +
                                     std::to_string(code) + R"(,"layer":"inner","count":1})");
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    }
    static Attribute label(std::string text) { return Attribute(Kind::Label, std::move(text)); }

    // Static, because GoogleTest builds a new fixture object for every test while the cluster and
    // the login are to be made once. Being inline, the members need no definition outside the
    // class.
    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<RirazuSession> session_;
    static inline std::shared_ptr<kestrion_core::session::Session> core_;
    static inline provider_orvo::test_support::SteeredBalancer* balancer_ = nullptr;
    static inline std::set<std::uint32_t> nodes_;
    static inline std::vector<std::string> hsms_;      // address:port, by simulator index
    static inline std::vector<int> connection_order_;  // simulator indices in connection order
    static inline std::string user_;

    // ---- the attribute fetch
    struct Pair {
        std::uint64_t handle = 0;
        std::uint64_t public_handle = 0;
        // A path, not key material: the tests open it as a PEM file and compare the HSM's answers
        // with the key OpenSSL reads from it.
        std::string public_key;
    };
    static Pair make_pair(const std::string& type) {
        const auto answer = ctl_json(R"({"cmd":"create_key","type":")" + type +
                                     R"(","name":"fetch-)" + type + R"("})");
        EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
        return {answer.value("handle", std::uint64_t{0}),
                answer.value("public_handle", std::uint64_t{0}), answer.value("public_key", "")};
    }
    // Asks for the kinds first and the templates after them, and returns one result per kind in
    // the order asked. There are two levels of failure: the outer error means the whole fetch
    // failed, while an entry's own error concerns that attribute alone and leaves the others
    // readable.
    static std::expected<std::vector<ga::AttributeResult>,
                         kestrion_core::session::attribute::GetObjectAttributesError>
    fetch(std::uint64_t handle, std::vector<Kind> kinds,
          std::vector<kestrion_core::objects::SubTemplateAttribute> templates = {}) {
        auto builder = core_->build_get_attribute_collection_builder(key_of(handle));
        EXPECT_TRUE(builder);
        for (const auto kind : kinds) {
            // The value is a placeholder: only the kind is asked for.
            const auto& info = kestrion_core::objects::attributes::kind_info(kind);
            using VT = kestrion_core::objects::attributes::ValueType;
            // An Attribute is built together with a value, so the kind table picks a value of the
            // matching type: Label gets an empty string, Modulus an empty big integer. Every type
            // not named here falls through to a number, as ModulusBits does. A new value type that
            // is not numeric needs a branch of its own.
            Attribute placeholder =
                info.value_type == VT::Bytes  ? Attribute(kind, Bytes{})
                : info.value_type == VT::Bool ? Attribute(kind, false)
                : info.value_type == VT::KeyType
                    ? Attribute(kind, kestrion_core::objects::KeyType::Rsa)
                : info.value_type == VT::BigInteger
                    ? Attribute(kind, kestrion_core::BigEndianUnsignedBigInteger(Bytes{}))
                : info.value_type == VT::Text ? Attribute(kind, std::string())
                                              : Attribute::number(kind, 0);
            // Asking for the same kind twice is accepted, and the RSA test does so with Label. A
            // template, in contrast, is refused the second time.
            EXPECT_TRUE((*builder)->add_attribute(std::move(placeholder)));
        }
        for (const auto kind : templates) EXPECT_TRUE((*builder)->add_sub_template(kind));
        return run((*builder)->fetch());
    }

    // ---- session keys
    // A session key made on HSM `index`, known to `owner` as made there.
    static std::shared_ptr<HsmKey> session_key(const std::shared_ptr<RirazuSession>& owner,
                                               int index, const std::string& name) {
        // The simulator makes the key directly on the one HSM, so the session does not know of it
        // yet. The rest of the helper builds the key object and registers it with the owner.
        const auto answer = ctl_json(
            R"({"cmd":"create_secret_key","type":"aes128","session":true,"hsm":)" +
            std::to_string(index) + R"(,"name":")" + name + R"(","owner":")" + user_ + R"("})");
        EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
        const auto handle = answer.value("handle", std::uint64_t{0});
        // This bit marks a session key's handle. A key made persistent later carries the same
        // handle with the bit cleared.
        EXPECT_NE(handle & 0x20000, 0u);
        // Found by comparing addresses, because the pool's order need not be the simulator's. The
        // link is weak, so the key object does not keep the connection alive; it stays empty if no
        // connection matches.
        std::weak_ptr<provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection> link;
        for (const auto& connection : run(cluster_->get_hsm_connections()))
            if (connection->display() == hsms_[static_cast<std::size_t>(index)])
                link = connection->weak_hsm_connection();
        auto key = std::make_shared<HsmKey>(
            provider_orvo::object::key::create_ephemeral_hsm_key(handle, link, std::nullopt));
        // Registration is what lets closing the owner delete the key. Without it the close would
        // leave the key on its HSM and the counts in the closing test would not drop.
        run(owner->internal()->track_ephemeral_key(*key));
        return key;
    }
};

// Opcodes for fail_next, which arms a fault for one kind of request so that the logins and reads
// around it are not disturbed.
constexpr int kSetAttribute = 0x15;
constexpr int kTombstone = 0x2D;

// A change goes to each HSM exactly once. The counter is reset after the key is made and read
// before the labels are, because both of those steps send commands of their own.
TEST_F(ObjectServicesSim, AttributeSetReadsBackOnEveryHsmAndTheClusterAgrees) {
    const auto handle = make_key("set-label");
    ctl(R"({"cmd":"stats_reset"})");
    auto set = run(core_->set_key_attribute(key_of(handle), label("renamed")));
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(commands_per_hsm(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(labels_on_every_hsm(handle),
              (std::vector<std::string>{"renamed", "renamed", "renamed"}));

    // The cluster-wide read asks the HSMs and merges their answers, giving each attribute a flag
    // that says whether they agreed. The label is checked by value, and then all other attributes
    // must agree too, so the change has not upset anything else.
    auto merged = run(core_->get_all_attributes(key_of(handle)));
    ASSERT_TRUE(merged) << merged.error().message();
    auto found = std::find_if(merged->begin(), merged->end(),
                              [](const auto& a) { return a.attribute.kind() == Kind::Label; });
    ASSERT_NE(found, merged->end());
    EXPECT_TRUE(found->consistent);
    EXPECT_EQ(std::get<std::string>(found->attribute.data()), "renamed");
    EXPECT_TRUE(
        std::all_of(merged->begin(), merged->end(), [](const auto& a) { return a.consistent; }));
}

// Builds a real disagreement and checks two things: the flag turns false, and the value shown is
// that of the first connection.
TEST_F(ObjectServicesSim, ClusterReadMarksAValueOneHsmDisagreesOn) {
    const auto handle = make_key("odd-label");
    ASSERT_TRUE(run(core_->set_key_attribute(key_of(handle), label("common"))));
    // The last HSM in connection order takes the next change alone: the cluster now disagrees.
    fail_next(connection_order_[0], kSetAttribute, 0x81);
    // Refusals go by connection order and not by simulator index, because the merged value is the
    // first connection's. With the order {2, 0, 1}, HSMs 2 and 0 keep "common" and HSM 1 alone
    // takes "odd". The result of that change is ignored, since it is bound to report a partial
    // failure.
    fail_next(connection_order_[1], kSetAttribute, 0x81);
    (void)run(core_->set_key_attribute(key_of(handle), label("odd")));
    auto merged = run(core_->get_all_attributes(key_of(handle)));
    ASSERT_TRUE(merged) << merged.error().message();
    auto found = std::find_if(merged->begin(), merged->end(),
                              [](const auto& a) { return a.attribute.kind() == Kind::Label; });
    ASSERT_NE(found, merged->end());
    EXPECT_FALSE(found->consistent);
    // The value carried is the first HSM's, in connection order.
    EXPECT_EQ(std::get<std::string>(found->attribute.data()), "common");
}

TEST_F(ObjectServicesSim, OneHsmRefusingAChangeIsNamedAndSendingItAgainFinishesIt) {
    const auto handle = make_key("partial-label");
    // The HSM in the middle refuses, which shows that the change is still applied on HSM 2 and
    // does not stop at the first refusal.
    fail_next(1, kSetAttribute, 0x81);
    auto set = run(core_->set_key_attribute(key_of(handle), label("everywhere")));
    ASSERT_FALSE(set);
    // The text carries how many HSMs took the change, the address of the one that did not, and
    // that HSM's own reason, so the operator knows where the values differ.
    EXPECT_EQ(set.error().message(),
              "Setting the attribute succeeded on 2 of 3 HSMs and failed on " + hsms_[1] +
                  ": Attribute Value for (Label) is invalid");
    // Nothing is rolled back: the two HSMs that accepted keep the new label while HSM 1 still has
    // the old one.
    EXPECT_EQ(labels_on_every_hsm(handle),
              (std::vector<std::string>{"everywhere", "partial-label", "everywhere"}));

    // The HSMs that already hold the value accept it again, so repeating the same call is enough
    // to bring the cluster back together.
    ASSERT_TRUE(run(core_->set_key_attribute(key_of(handle), label("everywhere"))));
    EXPECT_EQ(labels_on_every_hsm(handle),
              (std::vector<std::string>{"everywhere", "everywhere", "everywhere"}));
}

TEST_F(ObjectServicesSim, SetAttributeRefusals) {
    const auto handle = make_key("refusals");
    // Every HSM refusing alike is that refusal, not a partial failure.
    for (int hsm = 0; hsm < 3; ++hsm) fail_next(hsm, kSetAttribute, 0x81);
    // Three equal answers are reported as the plain reason, without a count such as "0 of 3" and
    // without addresses.
    auto refused = run(core_->set_key_attribute(key_of(handle), label("x")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Attribute Value for (Label) is invalid");

    // The same change by reference, with no approval given. It goes through because this key has
    // no quorum set; the approval test covers a key that has one.
    auto seven = run(core_->set_key_attribute_by_reference(
        std::make_shared<HsmKey>(hsm_key(key_of(handle))), label("y"), std::nullopt));
    ASSERT_TRUE(seven) << seven.error().message();
    EXPECT_EQ(labels_on_every_hsm(handle), (std::vector<std::string>{"y", "y", "y"}));
}

TEST_F(ObjectServicesSim, DeletionRemovesTheKeyFromEveryHsm) {
    const auto handle = make_key("doomed");
    ASSERT_TRUE(run(core_->delete_key(key_of(handle))));
    // rfind with position 0 tests whether the text starts with the prefix. The cluster-wide read
    // that follows covers the other HSMs as well.
    EXPECT_EQ(labels_on_every_hsm(handle)[0].rfind("error: ", 0), 0u);
    auto merged = run(core_->get_all_attributes(key_of(handle)));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), "The specified key handle is not valid.");
    // Every HSM's server was told the key is gone (a key-cache tombstone message), naming
    // the HSMs that deleted it.
    std::set<int> told;
    const auto cache = ctl_json(R"({"cmd":"key_cache"})");
    for (const auto& record : cache["records"]) {
        // The handle is accepted in either byte order, because the record may hold it swapped: a
        // handle of 0x2A would also match as 0x2A00000000000000. Records about other keys are
        // passed over, since the cache is shared with the earlier tests.
        const auto named = record.value("key_handle", std::uint64_t{0});
        if (record.value("msg_type", 0) == 7 &&
            (named == handle || named == __builtin_bswap64(handle))) {
            // A record without an "hsm" field adds -1 to the set, which makes the comparison below
            // fail and not pass unnoticed.
            told.insert(record.value("hsm", -1));
            EXPECT_TRUE(record.contains("nodes") && record["nodes"].size() == 3) << record.dump();
        }
    }
    EXPECT_EQ(told, (std::set<int>{0, 1, 2})) << cache.dump().substr(0, 2000);
    // Deleting it again: no HSM holds it.
    auto again = run(core_->delete_key(key_of(handle)));
    // When no HSM holds the key the delete fails. This differs from a retry in which at least one
    // HSM still had it to delete.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Key with matching criteria not found");
}

TEST_F(ObjectServicesSim, DeletionRefusedByOneHsmIsNamedAndARetryFinishesIt) {
    const auto handle = make_key("half-doomed");
    fail_next(2, kTombstone, 0xC0);
    auto deleted = run(core_->delete_key(key_of(handle)));
    ASSERT_FALSE(deleted);
    const std::string text = deleted.error().message();
    // Only the beginning is compared, since the HSM's reason follows the colon and is not the
    // subject here.
    EXPECT_EQ(
        text.rfind("Deleting the key succeeded on 2 of 3 HSMs and failed on " + hsms_[2] + ": ", 0),
        0u)
        << text;
    // The key is gone from the first two HSMs only.
    EXPECT_EQ(label_on(hsms_[2], handle), "half-doomed");

    // Two HSMs no longer hold the key and one does. The missing copies do not count as failures as
    // long as some HSM deletes the key now, so the retry succeeds where a delete of a wholly
    // absent key would not.
    auto retried = run(core_->delete_key(key_of(handle)));
    ASSERT_TRUE(retried) << retried.error().message();
    auto merged = run(core_->get_all_attributes(key_of(handle)));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), "The specified key handle is not valid.");
}

// Walks one key through share, share again and unshare, and reads the key information in between.
// That information is merged from all HSMs, so a share missing on one of them would show as a mark
// on the user.
TEST_F(ObjectServicesSim, SharingAndUnsharingShowInTheKeyInformationOfEveryHsm) {
    const auto added =
        ctl_json(R"({"cmd":"add_user","name":"sharer","type":1,"password":"Sh4rer-pass"})");
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    const auto handle = make_key("shared");
    const auto key = key_of(handle);

    auto info = run(core_->get_key_info(key));
    ASSERT_TRUE(info) << info.error().message();
    // The size is asserted and not merely expected, because the next line indexes the list.
    ASSERT_EQ(info->owners.size(), 1u);
    EXPECT_EQ(info->owners[0].username, user_);
    EXPECT_TRUE(info->shared_users.empty());
    EXPECT_EQ(info->consistent, std::optional<bool>(true));

    using kestrion_core::session::key_share::ShareOperation;
    auto shared = run(core_->share_key(key, "sharer", kestrion_core::Role::crypto_user(),
                                       ShareOperation::Share, std::nullopt));
    ASSERT_TRUE(shared) << shared.error().message();
    info = run(core_->get_key_info(key));
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(info->shared_users.size(), 1u);
    EXPECT_EQ(info->shared_users[0].username, "sharer");
    EXPECT_EQ(info->shared_users[0].mark, 0u);  // reported by every HSM

    // Sharing again leaves every HSM as it was.
    EXPECT_TRUE(run(core_->share_key(key, "sharer", kestrion_core::Role::crypto_user(),
                                     ShareOperation::Share, std::nullopt)));
    auto unshared = run(core_->share_key(key, "sharer", kestrion_core::Role::crypto_user(),
                                         ShareOperation::Unshare, std::nullopt));
    ASSERT_TRUE(unshared) << unshared.error().message();
    info = run(core_->get_key_info(key));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->shared_users.empty());

    // A user is looked up by name and role together: "sharer" exists as a crypto user, yet asking
    // for an admin of that name gives the same answer as a name nobody has.
    const struct {
        const char* user;
        kestrion_core::Role role;
        const char* message;
    } refusals[] = {
        {"nobody", kestrion_core::Role::crypto_user(), "Specified user does not exist"},
        {"sharer", kestrion_core::Role::admin(), "Specified user does not exist"},
    };
    for (const auto& refusal : refusals) {
        auto refused = run(
            core_->share_key(key, refusal.user, refusal.role, ShareOperation::Share, std::nullopt));
        ASSERT_FALSE(refused) << refusal.user;
        EXPECT_EQ(refused.error().message(), refusal.message) << refusal.user;
    }
}

// A key whose changes need two approvals: the HSMs refuse sharing it or changing it by reference
// without an approved manage-key token, and with too few approvals; an approval given to the
// change is presented to every HSM before it and spent by it (the token is gone from every HSM
// and the session no longer holds the approval). An approval that cannot be presented stops the
// change before anything is sent.
TEST_F(ObjectServicesSim, AManageKeyApprovalIsPresentedAndSpentBySharingAndChangesByReference) {
    using kestrion_core::session::key_share::ShareOperation;
    namespace kq = kestrion_core::session::quorum;
    // The token is requested with this code, while the approval the session holds is looked up
    // under the service number on the next line. The two come from different interfaces and are
    // kept apart.
    constexpr std::uint8_t kManageKeyCode = 4;
    const auto manage_key = static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_MANAGE_KEY);
    const auto added =
        ctl_json(R"({"cmd":"add_user","name":"approved_sharer","type":1,"password":"Ap-pass1"})");
    ASSERT_TRUE(added.value("ok", false)) << added.dump();

    // Both ways of changing the key must go through the same steps, so each is reduced to a pair
    // of functions and the loop below runs the whole sequence on each.
    struct Case {
        const char* name;
        // Runs the change with `approval`; the error's message, or empty on success.
        std::function<std::string(const KeyRef&, kq::OptionalApproval)> change;
        // Whether the change is in place on every HSM.
        std::function<bool(std::uint64_t)> done;
    };
    // Counts how often an approval was presented to each HSM. An opcode an HSM has not seen is
    // absent from its answer, hence the default of 0.
    const auto approvals_per_hsm = [] {
        std::vector<int> counts;
        const auto stats = ctl_json(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) counts.push_back(hsm["opcodes"].value("0xdb", 0));
        return counts;
    };
    // Generic, so that the results of both calls can be turned into plain text whatever their
    // error types. An empty string stands for success, which requires real errors to have a
    // message.
    const auto message_of = [](const auto& result) {
        return result ? std::string() : result.error().message();
    };
    const Case cases[] = {
        {"share",
         [&](const KeyRef& key, kq::OptionalApproval approval) {
             return message_of(
                 run(core_->share_key(key, "approved_sharer", kestrion_core::Role::crypto_user(),
                                      ShareOperation::Share, std::move(approval))));
         },
         [](std::uint64_t handle) {
             // The mark has to be 0 as well, because a user reported by only some of the HSMs
             // would also appear in this list.
             auto info = run(core_->get_key_info(key_of(handle)));
             return info && info->shared_users.size() == 1 &&
                    info->shared_users[0].username == "approved_sharer" &&
                    info->shared_users[0].mark == 0;
         }},
        {"set by reference",
         [&](const KeyRef& key, kq::OptionalApproval approval) {
             return message_of(run(core_->set_key_attribute_by_reference(key, label("approved"),
                                                                         std::move(approval))));
         },
         [](std::uint64_t handle) {
             return labels_on_every_hsm(handle) ==
                    std::vector<std::string>{"approved", "approved", "approved"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto handle = make_key(std::string("approved-") + c.name);
        const auto key = key_of(handle);
        // The key's changes need two approvals.
        ASSERT_TRUE(ctl_json(R"({"cmd":"key_quorum","handle":)" + std::to_string(handle) +
                             R"(,"manage_key":2})")
                        .value("ok", false));
        // The signature is filler of the accepted length, and the approved change below goes
        // through with it. What these steps exercise is the number of approvals and their length,
        // not the signature's content.
        const auto signer = [](std::string user) {
            return kq::QuorumSignature{kestrion_core::Role::crypto_user(), std::move(user),
                                       Bytes(256, 0x5A)};
        };
        // Without an approval the HSMs refuse. Only the presence of an error is checked, together
        // with the key being unchanged.
        EXPECT_NE(c.change(key, std::nullopt), "");
        EXPECT_FALSE(c.done(handle));
        // One token serves all three attempts below. Neither the attempt with too few approvals
        // nor the one with a bad length uses it up, or the last attempt could not succeed with it.
        auto token = run(core_->generate_quorum_token(kManageKeyCode, key));
        ASSERT_TRUE(token) << token.error().message();
        EXPECT_EQ(c.change(key, kq::QuorumApproval{*token, {signer(user_)}}),
                  "Too few quorum approvals: currently 1 approvals, but 2 approvals required");
        EXPECT_FALSE(c.done(handle));

        // A signature of the wrong length cannot be presented: nothing changes.
        const auto before = commands_per_hsm();
        EXPECT_EQ(
            c.change(key,
                     kq::QuorumApproval{
                         *token, {{kestrion_core::Role::crypto_user(), user_, Bytes(255, 0x5A)}}}),
            "Invalid signature length in token approval file: 255 bytes. Expected length: "
            "256 bytes");
        // Equal counts mean that no HSM received even one command: the length is checked before
        // anything is sent, so a bad approval cannot leave the cluster half changed.
        EXPECT_EQ(commands_per_hsm(), before);
        EXPECT_FALSE(c.done(handle));

        // Taken just before the change, because the earlier attempt with one approval may have
        // been counted already. Only the increase of one on each HSM is compared.
        const auto approvals_before = approvals_per_hsm();
        EXPECT_EQ(
            c.change(key, kq::QuorumApproval{*token, {signer(user_), signer("approved_sharer")}}),
            "");
        EXPECT_TRUE(c.done(handle));
        // Presented once to every HSM.
        const auto approvals_after = approvals_per_hsm();
        for (std::size_t i = 0; i < approvals_after.size(); ++i)
            EXPECT_EQ(approvals_after[i], approvals_before[i] + 1) << "HSM " << i;
        // The approval must be gone on both sides. If the session still held it, a later change
        // might present a token that the HSMs have already dropped.
        EXPECT_FALSE(session_->internal()->get_last_approved_token(manage_key));
        auto listed = run(core_->list_tokens());
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_TRUE(listed->empty());
        // The token is spent: the next change needs a new approval.
        EXPECT_NE(c.change(key, std::nullopt), "");
    }
}

// Attributes that outgrow the first answer's buffer (here a 6000-byte identifier) are asked for
// once more with the size the HSM names, in the cluster-wide read (on every HSM) and in the read
// from one HSM alike.
TEST_F(ObjectServicesSim, AllAttributesAreAskedForAgainWithTheSizeTheHsmNames) {
    const auto handle = make_key("long-id");
    const Bytes long_id(6000, 0x1D);
    auto set = run(core_->set_key_attribute(key_of(handle), Attribute(Kind::Id, long_id)));
    ASSERT_TRUE(set) << set.error().message();
    // Counts the requests for all attributes of a key, which shows how many times each HSM was
    // asked and not merely that the value arrived.
    const auto all_attribute_requests = [] {
        std::vector<int> counts;
        const auto stats = ctl_json(R"({"cmd":"stats"})");
        for (const auto& hsm : stats["hsms"]) counts.push_back(hsm["opcodes"].value("0x22", 0));
        return counts;
    };
    const auto id_in = [](const auto& attribute) -> std::optional<Bytes> {
        if (attribute.kind() != Kind::Id) return std::nullopt;
        if (const auto* bytes = std::get_if<Bytes>(&attribute.data())) return *bytes;
        return std::nullopt;
    };
    // The two reads return different entries: the cluster-wide one wraps each attribute with its
    // agreement flag, the single-HSM one returns bare attributes. The requires test picks the
    // right access at compile time, so one helper serves both.
    const auto id_of = [&](const auto& attributes) -> std::optional<Bytes> {
        for (const auto& entry : attributes) {
            std::optional<Bytes> found;
            if constexpr (requires { entry.attribute; }) {
                found = id_in(entry.attribute);
            } else {
                found = id_in(entry);
            }
            if (found) return found;
        }
        return std::nullopt;
    };

    ctl(R"({"cmd":"stats_reset"})");
    auto merged = run(core_->get_all_attributes(key_of(handle)));
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(id_of(*merged), long_id);
    // Two requests on each HSM: the first finds its buffer too small for the 6000 bytes, the
    // second uses the size named in the answer. A count of 1 would mean that the long identifier
    // never outgrew the buffer and the test proved nothing.
    EXPECT_EQ(all_attribute_requests(), (std::vector<int>{2, 2, 2}));

    ctl(R"({"cmd":"stats_reset"})");
    balancer_->steer_next_to(hsms_[1]);
    auto one =
        run(services::get_all_key_attributes_weak(session_->internal(), hsm_key(key_of(handle))));
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(id_of(*one), long_id);
    // The second request chooses its HSM anew, as every single-HSM send does.
    const auto asked = all_attribute_requests();
    // Steering reaches only the first request, so the second may land anywhere. Counts of {0, 2,
    // 0}, {1, 1, 0} and {0, 1, 1} are all right; what is fixed is the total of 2 and at least one
    // on HSM 1.
    EXPECT_EQ(std::accumulate(asked.begin(), asked.end(), 0), 2);
    EXPECT_GE(asked[1], 1);
}

// The key information marks what not every HSM reported: a persistent key that one HSM lacks has
// its owner and identifiers marked and is not consistent; an ephemeral key lives on one HSM by
// nature, so nothing of it is marked and its consistency is not asked.
TEST_F(ObjectServicesSim, KeyInformationMarksWhatNotEveryHsmReported) {
    // The key is made on HSMs 0 and 1 only, while key_of claims all nodes. The information is
    // therefore asked for everywhere and HSM 2 has nothing to report.
    const auto answer = ctl_json(
        R"({"cmd":"create_secret_key","type":"aes256","name":"two-of-three","hsms":[0,1],"owner":")" +
        user_ + R"("})");
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    auto partial = run(core_->get_key_info(key_of(answer.value("handle", std::uint64_t{0}))));
    ASSERT_TRUE(partial) << partial.error().message();
    ASSERT_EQ(partial->owners.size(), 1u);
    EXPECT_EQ(partial->owners[0].username, user_);
    EXPECT_EQ(partial->owners[0].mark, 1u);
    for (const auto& [id, mark] : partial->entries) EXPECT_EQ(mark, 1u) << id;
    EXPECT_EQ(partial->consistent, std::optional<bool>(false));

    // The consistency is empty here, not false: with a single holder there is nothing to compare,
    // and a caller must be able to tell that from a real disagreement.
    auto session_key_info = run(core_->get_key_info(session_key(session_, 2, "info-session")));
    ASSERT_TRUE(session_key_info) << session_key_info.error().message();
    ASSERT_EQ(session_key_info->owners.size(), 1u);
    EXPECT_EQ(session_key_info->owners[0].mark, 0u);
    for (const auto& [id, mark] : session_key_info->entries) EXPECT_EQ(mark, 0u) << id;
    EXPECT_EQ(session_key_info->consistent, std::nullopt);
}

TEST_F(ObjectServicesSim, RandomBytesOfEveryAllowedLength) {
    for (std::size_t length :
         {std::size_t{1}, std::size_t{32}, std::size_t{4096}, services::kMaxRandomBytes}) {
        auto bytes = run(core_->generate_random(length));
        ASSERT_TRUE(bytes) << length << ": " << bytes.error().message();
        EXPECT_EQ(bytes->size(), length);
        // Two draws are compared only from 32 bytes up. Two single random bytes are equal once in
        // 256 tries, which would make the test fail by chance.
        if (length >= 32) {
            auto other = run(core_->generate_random(length));
            ASSERT_TRUE(other);
            EXPECT_NE(*bytes, *other) << length;
        }
    }
    // A length of zero is a valid request that yields an empty result, not an error.
    auto none = run(core_->generate_random(0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ctl(R"({"cmd":"stats_reset"})");
    // One byte over the limit, 8857, and a much larger value. The counts after the loop show that
    // both were refused before anything was sent.
    for (std::size_t length : {services::kMaxRandomBytes + 1, std::size_t{65536}}) {
        auto refused = run(core_->generate_random(length));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "Requested " + std::to_string(length) +
                      " random bytes; at most 8856 bytes can be generated at once.");
    }
    EXPECT_EQ(commands_per_hsm(), (std::vector<int>{0, 0, 0}));
}

TEST_F(ObjectServicesSim, KeyHashIsTheSameOnEveryHsm) {
    const auto key = key_of(make_key("hashed"));
    const auto other = key_of(make_key("hashed-other"));
    std::vector<std::array<std::uint8_t, 32>> hashes;
    // The services so far choose their HSMs themselves; this one is given a connection and that
    // connection's own session handle, so the loop can ask each HSM in turn.
    for (const auto& connection : run(cluster_->get_hsm_connections())) {
        auto handle = run(connection->get_hsm_cryptographic_session_handle());
        ASSERT_TRUE(handle);
        auto hash = run(services::get_single_key_hash(*key, connection, *handle));
        ASSERT_TRUE(hash) << connection->display() << ": " << hash.error().message();
        hashes.push_back(*hash);
        auto different = run(services::get_single_key_hash(*other, connection, *handle));
        ASSERT_TRUE(different);
        // A second key has to hash differently. Otherwise a function that returned the same bytes
        // for every key would pass the comparison between HSMs.
        EXPECT_NE(*different, *hash);
    }
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(hashes[0], hashes[1]);
    EXPECT_EQ(hashes[0], hashes[2]);

    auto connection = run(cluster_->get_hsm_connections()).front();
    auto handle = run(connection->get_hsm_cryptographic_session_handle());
    const auto gone = make_key("hashed-gone");
    ASSERT_TRUE(run(core_->delete_key(key_of(gone))));
    auto missing = run(services::get_single_key_hash(*key_of(gone), connection, *handle));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Key with matching criteria not found");
}

// Follows one certificate object from creation to removal. The steps depend on each other: the
// label set at creation is used to find it, the changed label is used to show that it is gone.
TEST_F(ObjectServicesSim, CertificateCreateFindReadSetDestroy) {
    using kestrion_core::objects::AttributeValue;
    namespace attrs = kestrion_core::objects::attributes;
    // Far too short for a real certificate, yet the create below succeeds with it. The test is
    // about storing and finding the object, not about parsing its content.
    const kestrion_core::Bytes der = {0x30, 0x03, 0x02, 0x01, 0x01};
    auto created = run(core_->create_certificate(
        {Attribute(Kind::ObjectClass, kestrion_core::objects::ObjectClass::Certificate),
         Attribute(Kind::CertificateType, kestrion_core::objects::CertificateType::X509),
         label("web-cert"), Attribute(Kind::Value, der)}));
    ASSERT_TRUE(created) << created.error().message();
    std::shared_ptr<const kestrion_core::objects::Certificate> certificate = std::move(*created);

    auto found = run(core_->find_certificates({label("web-cert")}));
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    auto first = found->next();
    // Both layers must hold something: the step itself can fail, and a step that worked can still
    // have no object to give.
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(std::ranges::equal((*first)->object_reference(), certificate->object_reference()));

    auto values = run(core_->get_certificate_attribute_values(
        certificate, {AttributeKind::Label, AttributeKind::KeyType}));
    ASSERT_TRUE(values) << values.error().message();
    ASSERT_EQ(values->size(), 2u);
    // Answers keep the order of the request. A kind that certificates lack is marked invalid in
    // its own place and does not spoil the label next to it.
    EXPECT_EQ((*values)[0], AttributeValue(attrs::Present{label("web-cert")}));
    EXPECT_EQ((*values)[1], AttributeValue(attrs::Invalid{AttributeKind::KeyType}));
    // Only kinds certificates lack: answered without asking the store.
    auto none = run(core_->get_certificate_attribute_values(certificate, {AttributeKind::KeyType}));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, (std::vector<AttributeValue>{attrs::Invalid{AttributeKind::KeyType}}));

    ASSERT_TRUE(run(core_->set_certificate_attribute(certificate, {label("web-cert-2")})));
    auto all = run(core_->get_all_certificate_attribute_values(certificate));
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_NE(
        std::find(all->begin(), all->end(), AttributeValue(attrs::Present{label("web-cert-2")})),
        all->end());
    // Reading an unsuitable kind yields a marked entry and searching by one yields no match, but
    // setting one is an error that names the kind.
    auto refused = run(core_->set_certificate_attribute(
        certificate, {Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Aes)}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Attribute (KeyType) is invalid");

    // A template naming a kind certificates lack matches nothing.
    auto nothing = run(
        core_->find_certificates({Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Aes)}));
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());

    // A copy is handed over for deletion, so the original reference remains and can be used to
    // check that the store no longer answers for it.
    ASSERT_TRUE(run(core_->destroy_certificate(certificate->clone_box())));
    auto after = run(core_->find_certificates({label("web-cert-2")}));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    EXPECT_FALSE(run(core_->get_all_certificate_attribute_values(certificate)));
}

TEST_F(ObjectServicesSim, CertificateOperationsNeedTheStorageOption) {
    cluster_->set_certificate_storage(false);
    auto refused = run(core_->create_certificate({label("off")}));
    // Turned on again before the first assertion, because a failing ASSERT leaves the test at once
    // and the shared pool would stay without certificate storage for the tests that follow.
    cluster_->set_certificate_storage(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The following operation is not implemented: Create Certificate.");
}

// ---------------------------------------------------------------- the attribute fetch

struct PublicKey {
    EVP_PKEY* key = nullptr;
    // Frees the key on every way out, including an ASSERT that ends a test early. EVP_PKEY_free
    // accepts null, so a file that could not be read needs no special case.
    ~PublicKey() { EVP_PKEY_free(key); }
};

// What OpenSSL says the key file's public key is: EC parameters (the curve's DER object
// identifier) and the point as the HSM attribute holds it (an OCTET STRING around the
// uncompressed point; Ed25519: the SubjectPublicKeyInfo).
struct Expected {
    Bytes ec_params;
    Bytes ec_point;
};
Expected expected_of(const std::string& pem_file) {
    PublicKey pub;
    if (FILE* f = std::fopen(pem_file.c_str(), "r")) {
        pub.key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    EXPECT_NE(pub.key, nullptr) << pem_file;
    // The expectation above records the failure but does not stop the function, so the null key
    // has to be caught here before OpenSSL is asked about it.
    if (!pub.key) return {};
    const auto der_of_object = [](int nid) {
        const ASN1_OBJECT* object = OBJ_nid2obj(nid);
        // OpenSSL's i2d functions are called twice: with null they return only the size, then they
        // write. The write moves the pointer it is given to the end of the data, so a separate
        // variable is passed and der keeps its start. The object from OBJ_nid2obj is a shared
        // table entry and is not freed.
        Bytes der(static_cast<std::size_t>(i2d_ASN1_OBJECT(object, nullptr)));
        unsigned char* out = der.data();
        i2d_ASN1_OBJECT(object, &out);
        return der;
    };
    Expected expected;
    // Handled first because an Ed25519 key has no named group to read its curve from, and its
    // point attribute holds the whole public key structure.
    if (EVP_PKEY_is_a(pub.key, "ED25519")) {
        expected.ec_params = der_of_object(NID_ED25519);
        Bytes spki(static_cast<std::size_t>(i2d_PUBKEY(pub.key, nullptr)));
        unsigned char* out = spki.data();
        i2d_PUBKEY(pub.key, &out);
        expected.ec_point = spki;
        return expected;
    }
    char group[64] = {};
    EVP_PKEY_get_utf8_string_param(pub.key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                   nullptr);
    expected.ec_params = der_of_object(OBJ_txt2nid(group));
    // Large enough for the biggest curve tested: an uncompressed P-521 point is 1 + 2 * 66 = 133
    // bytes, a P-256 point 1 + 2 * 32 = 65.
    unsigned char point[200];
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(pub.key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                    sizeof point, &length);
    // Wraps the point the way the attribute does. For P-256 the 65 bytes gain a two-byte header
    // and become 67; a P-521 point needs a longer length field, so its 133 bytes become 136.
    // Letting OpenSSL encode it avoids handling both cases here.
    ASN1_OCTET_STRING* string = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(string, point, static_cast<int>(length));
    Bytes der(static_cast<std::size_t>(i2d_ASN1_OCTET_STRING(string, nullptr)));
    unsigned char* out = der.data();
    i2d_ASN1_OCTET_STRING(string, &out);
    ASN1_OCTET_STRING_free(string);
    expected.ec_point = der;
    return expected;
}

TEST_F(ObjectServicesSim, FetchEcParametersAndPointAreThoseOfTheRealPublicKey) {
    for (const std::string type : {"ec-p256", "ec-p384", "ec-p521", "ec-secp256k1", "ed25519"}) {
        SCOPED_TRACE(type);
        const auto pair = make_pair(type);
        const auto expected = expected_of(pair.public_key);
        // The private and the public half answer alike.
        for (const auto handle : {pair.handle, pair.public_handle}) {
            auto read =
                fetch(handle, {Kind::EcParams, Kind::EcPoint, Kind::ModulusBits, Kind::KeyType});
            ASSERT_TRUE(read) << read.error().message();
            // Asserted because the checks below go by position: each index stands for the kind at
            // that place in the request.
            ASSERT_EQ(read->size(), 4u);
            ASSERT_TRUE((*read)[0]) << (*read)[0].error().error.message();
            EXPECT_EQ(std::get<Bytes>((*read)[0]->attribute.data()), expected.ec_params);
            EXPECT_FALSE((*read)[0]->sub_template);
            ASSERT_TRUE((*read)[1]) << (*read)[1].error().error.message();
            EXPECT_EQ(std::get<Bytes>((*read)[1]->attribute.data()), expected.ec_point);
            // Modulus bits carry the curve for EC keys: not a size.
            ASSERT_FALSE((*read)[2]);
            EXPECT_EQ((*read)[2].error().kind, Kind::ModulusBits);
            EXPECT_EQ((*read)[2].error().error.variant(),
                      ga::GetAttributeError::Variant::AttributeInvalid);
            ASSERT_TRUE((*read)[3]);
            EXPECT_EQ((*read)[3]->attribute,
                      Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Ec));
        }
    }
}

TEST_F(ObjectServicesSim, FetchRsaSizesSecretPartsAndSecurityLevel) {
    // One RSA key covers three cases: parts that may never be read, sizes compared with OpenSSL's
    // view of the same key, and kinds that share a raw attribute with the size but have no meaning
    // for RSA.
    const auto pair = make_pair("rsa2048");
    ctl(R"({"cmd":"stats_reset"})");
    // Secret parts are refused without asking any HSM.
    auto secret = fetch(pair.handle, {Kind::PrivateExponent, Kind::Value, Kind::Prime1});
    ASSERT_TRUE(secret) << secret.error().message();
    ASSERT_EQ(secret->size(), 3u);
    for (const auto& entry : *secret) {
        ASSERT_FALSE(entry);
        EXPECT_EQ(entry.error().error.message(),
                  "The specified attribute can not be retrieved from the HSM.");
    }
    EXPECT_EQ((*secret)[0].error().kind, Kind::PrivateExponent);
    // The refusals come from the client itself. The key's private half really holds these parts,
    // so the answer does not depend on what the key is.
    EXPECT_EQ(commands_per_hsm(), (std::vector<int>{0, 0, 0}));

    PublicKey pub;
    FILE* f = std::fopen(pair.public_key.c_str(), "r");
    ASSERT_NE(f, nullptr);
    pub.key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // Must start as null: OpenSSL then allocates the number itself and the caller frees it.
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub.key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    // Sized by the number itself, so there are no leading zero bytes: 256 bytes for a 2048-bit
    // modulus.
    Bytes modulus(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    BN_free(n);

    auto read = fetch(pair.handle, {Kind::ModulusBits, Kind::Modulus, Kind::SecurityLevel,
                                    Kind::EcParams, Kind::Label, Kind::Label});
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), 6u);
    ASSERT_TRUE((*read)[0]);
    EXPECT_EQ((*read)[0]->attribute,
              Attribute::number(Kind::ModulusBits,
                                static_cast<std::uint64_t>(EVP_PKEY_get_bits(pub.key))));
    ASSERT_TRUE((*read)[1]);
    EXPECT_EQ(std::get<kestrion_core::BigEndianUnsignedBigInteger>((*read)[1]->attribute.data()),
              kestrion_core::BigEndianUnsignedBigInteger(modulus));
    // The level shares ModulusBits with the size: 2048 is no level.
    ASSERT_FALSE((*read)[2]);
    // A value that cannot be interpreted fails under the kind that was asked for, not under the
    // raw attribute it was read from, and the sizes in the same fetch stay valid.
    EXPECT_EQ((*read)[2].error().kind, Kind::SecurityLevel);
    EXPECT_EQ((*read)[2].error().error.message(),
              "The security level from HSM, 2048, is not valid.");
    // Nor a curve.
    ASSERT_FALSE((*read)[3]);
    EXPECT_EQ((*read)[3].error().kind, Kind::EcParams);
    EXPECT_EQ((*read)[3].error().error.message(),
              "Nid Nid(2048) could not be converted to CurveId.");
    // Asked twice, read twice.
    ASSERT_TRUE((*read)[4] && (*read)[5]);
    EXPECT_EQ((*read)[4]->attribute, (*read)[5]->attribute);
}

// The first builder only shows that a template cannot be added twice and is never fetched. The
// fetch further down builds a new one.
TEST_F(ObjectServicesSim, FetchTemplatesAreReadWholeAndTheirFailureFailsTheFetch) {
    const auto handle = make_key("no-templates");
    auto builder = core_->build_get_attribute_collection_builder(key_of(handle));
    ASSERT_TRUE(builder);
    using kestrion_core::objects::SubTemplateAttribute;
    ASSERT_TRUE((*builder)->add_sub_template(SubTemplateAttribute::WrapTemplate));
    auto twice = (*builder)->add_sub_template(SubTemplateAttribute::WrapTemplate);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), SubTemplateAttribute::WrapTemplate);

    // The key has no wrap template: the label read before it is dropped with the fetch.
    ctl(R"({"cmd":"stats_reset"})");
    auto read = fetch(handle, {Kind::Label}, {SubTemplateAttribute::WrapTemplate});
    // A template behaves differently from a plain attribute here: its failure is not an entry in
    // the list but the error of the whole fetch.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "The attribute type specified is invalid.");
    // Two requests in all, one for the label and one for the template. The label was therefore
    // really read, and the failure came after it.
    EXPECT_EQ(opcodes_sent()[0x13], 2);
}

TEST_F(ObjectServicesSim, FetchNoHsmHoldingTheKeyFailsTheWholeFetch) {
    const auto handle = make_key("fetch-gone");
    ASSERT_TRUE(run(core_->delete_key(key_of(handle))));
    auto read = fetch(handle, {Kind::Label});
    ASSERT_FALSE(read);
    // The HSMs answer that the key does not exist.
    EXPECT_EQ(read.error().message(), "The provided object is not valid for this HSM");
    // A null key is refused while the builder is being made, so there is never a builder without a
    // key to fetch from.
    auto builder = core_->build_get_attribute_collection_builder(nullptr);
    ASSERT_FALSE(builder);
    EXPECT_EQ(builder.error().message(), "The provided object is not valid for this HSM");
}

// ---------------------------------------------------------------- session keys

TEST_F(ObjectServicesSim, SessionKeyTokenTrueMakesASessionKeyPersistentOnEveryHsm) {
    // A session of its own on the suite's cluster (the cluster stays logged in).
    auto own = RirazuSession::open(cluster_, SessionType::ReadWrite);
    // The key belongs to this extra session so that the test can close it and see what survives,
    // without closing the session the rest of the suite uses.
    auto own_core = session::make_core_session(own);
    auto key = session_key(own, 1, "to-keep");
    // Kept aside because the change below replaces what the key object refers to, and its handle
    // changes with it.
    const auto session_handle = key->handle();
    auto set = run(own_core->set_key_attribute(key, Attribute(Kind::Token, true)));
    ASSERT_TRUE(set) << set.error().message();
    // The caller's object is the persistent key now, under the handle without the session bit.
    ASSERT_TRUE(key->persistent());
    // Clearing the bit is the whole difference: a session handle of 0x20005 would become 0x5.
    EXPECT_EQ(key->handle(), session_handle & ~std::uint64_t{0x20000});
    EXPECT_EQ(key->persistent()->available_nodes(), nodes_);

    // Closing deletes the session's own session keys, so it comes before the reads. The labels
    // then show that the key no longer counts as one and has reached the two HSMs that did not
    // hold it before.
    ASSERT_TRUE(run(own_core->close_session()));
    EXPECT_EQ(labels_on_every_hsm(key->handle()),
              (std::vector<std::string>{"to-keep", "to-keep", "to-keep"}));
    auto merged = run(core_->get_all_attributes(key_of(key->handle())));
    ASSERT_TRUE(merged) << merged.error().message();
    auto token = std::find_if(merged->begin(), merged->end(),
                              [](const auto& a) { return a.attribute.kind() == Kind::Token; });
    ASSERT_NE(token, merged->end());
    EXPECT_TRUE(token->consistent);
    EXPECT_EQ(std::get<bool>(token->attribute.data()), true);

    // A persistent key is not made persistent again, and nothing is sent for it.
    ctl(R"({"cmd":"stats_reset"})");
    // Refused from the key object alone, which already says it is persistent. The zero counts
    // below confirm that no HSM was asked.
    auto again = run(core_->persist_key(key));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message().rfind("Key Persistent", 0), 0u) << again.error().message();
    EXPECT_EQ(commands_per_hsm(), (std::vector<int>{0, 0, 0}));
}

TEST_F(ObjectServicesSim, SessionKeyARefusedPersistenceLeavesTheSessionKeyAsItWas) {
    auto own = RirazuSession::open(cluster_, SessionType::ReadWrite);
    auto key = session_key(own, 0, "not-yet");
    const auto handle = key->handle();

    // The session's type is checked before the key is touched. The key is tracked by the other
    // session, so this refusal cannot come from not knowing it.
    auto read_only = RirazuSession::open(cluster_, SessionType::ReadOnly);
    auto refused = run(session::make_core_session(read_only)->persist_key(key));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "A write operation was attempted on a read-only session");

    // The fault is armed on HSM 0 because the session key lives there and nowhere else.
    fail_next(0, kSetAttribute, 0xD0);
    auto missing = run(session::make_core_session(own)->persist_key(key));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "The specified key handle is not valid.");
    // The key object switches over only once the HSM has accepted the change. After a failure it
    // must still be the session key under its old handle, or the second attempt would have nothing
    // valid to work on.
    ASSERT_TRUE(key->ephemeral());
    EXPECT_EQ(key->handle(), handle);

    // Asking again finishes it.
    auto persisted = run(session::make_core_session(own)->persist_key(key));
    ASSERT_TRUE(persisted) << persisted.error().message();
    EXPECT_TRUE(key->persistent());
}

TEST_F(ObjectServicesSim, SessionKeyClosingTheSessionDeletesItsLiveSessionKeys) {
    auto own = RirazuSession::open(cluster_, SessionType::ReadWrite);
    auto own_core = session::make_core_session(own);
    auto first = session_key(own, 0, "temporary-0");
    auto second = session_key(own, 2, "temporary-2");
    auto dropped = session_key(own, 1, "dropped");
    dropped.reset();  // nobody holds it any more: it is not the closing session's to delete
    // Counted after the third key's object is dropped and before the close, so the difference
    // shows only what the close deleted.
    const auto before = key_counts();
    ctl(R"({"cmd":"stats_reset"})");

    ASSERT_TRUE(run(own_core->close_session()));
    // HSM 1 keeps its count: the dropped key is still there, but the session no longer has an
    // object to delete it through. Only the keys on HSMs 0 and 2 disappear.
    EXPECT_EQ(key_counts(), (std::vector<int>{before[0] - 1, before[1], before[2] - 1}));
    EXPECT_EQ(opcode_counts(0x11), (std::vector<int>{1, 0, 1}));
    // The session's next close has nothing left to delete.
    ASSERT_TRUE(run(own_core->close_session()));
    // The counter was not reset between the two closes, so a total still at 2 means that the
    // second one sent no deletion.
    EXPECT_EQ(opcodes_sent()[0x11], 2);
}

// The key reference of existing HSM keys: the type read from the HSMs decides the layout, the
// reference reads back to the key's handle, and a key no private number can carry is refused.
TEST_F(ObjectServicesSim, ReferenceFileOfAnHsmKeyReadsBackToItsHandle) {
    namespace reference = provider_orvo::session::key_management::key_reference;
    using kestrion_core::objects::KeyType;
    // The length is the size of the private number the reference takes the place of: 32 bytes for
    // P-256, 256 for RSA 2048.
    const struct {
        const char* type;
        KeyType key_type;
        std::size_t length;
    } pairs[] = {{"ec-p256", KeyType::Ec, 32}, {"rsa2048", KeyType::Rsa, 256}};
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.type);
        const auto made = ctl_json(R"({"cmd":"create_key","type":")" + std::string(pair.type) +
                                   R"(","name":"referenced-)" + pair.type + R"("})");
        ASSERT_TRUE(made.value("ok", false)) << made.dump();
        const auto handle = made.value("handle", std::uint64_t{0});
        auto bytes = run(core_->get_reference_file(key_of(handle), pair.length));
        ASSERT_TRUE(bytes) << bytes.error().message();
        EXPECT_EQ(bytes->size(), pair.length);
        // The reading side is told the key type, since the handle sits in a layout that depends on
        // it. A wrong type on either side would not give the same handle back.
        EXPECT_EQ(reference::extract_key_handle_from_key_reference(*bytes, pair.key_type), handle);
    }
    // An AES key has no private number to replace, so the length asked for makes no difference and
    // the refusal names the kind of key as the reason.
    auto secret = run(core_->get_reference_file(key_of(make_key("referenced-aes")), 32));
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message(),
              "Unable to build the key reference. Reason: the key cannot have a key reference");
    // A suitable key but too little room, 11 bytes. The error must speak of the size, so that it
    // can be told apart from the refusal above.
    auto short_one = run(core_->get_reference_file(
        key_of(ctl_json(R"({"cmd":"create_key","type":"ec-p256","name":"referenced-short"})")
                   .value("handle", std::uint64_t{0})),
        11));
    ASSERT_FALSE(short_one);
    EXPECT_NE(short_one.error().message().find("is too small for the KeyReference"),
              std::string::npos)
        << short_one.error().message();
}

}  // namespace
