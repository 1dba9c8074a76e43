// The session's object services against a private three-HSM cluster: attributes set on every HSM
// and read back from each, deletion everywhere, sharing, random lengths, the key hash on every
// HSM, certificate objects, and a change that one HSM refuses midway (named in the error, and
// finished by sending it again).
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/object_services.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_provider_common/retry/retry.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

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

class ObjectServicesSim : public PrivateSimCluster {
  protected:
    static void SetUpTestSuite() {
        start_cluster("KESTRION_OBJECT_SERVICES_SIM_DIR");
        using namespace std::chrono_literals;
        auto balancer = std::make_unique<provider_orvo::test_support::SteeredBalancer>(
            std::make_shared<std::vector<std::string>>());
        balancer_ = balancer.get();
        // MtlsConfiguration and CertificateOperations, as the simulator allows them.
        cluster_ = pool_of(
            dir_,
            std::make_unique<kestrion_provider_common::retry::standard::StandardRetry>(10ms, 4),
            std::move(balancer), {0, 1});
        cluster_->set_certificate_storage(true);
        session_ = RirazuSession::open(cluster_, SessionType::ReadWrite);
        core_ = session::make_core_session(session_);
        auto [name, password] = provider_orvo::test_support::read_pin(dir_ / "pin");
        user_ = name;
        auto login = run(core_->login(std::make_shared<provider_orvo::test_support::FixedStrategy>(
            kestrion_core::Role::crypto_user(), name, password)));
        ASSERT_TRUE(login) << login.error().message();
        hsms_.resize(3);
        for (const auto& connection : run(cluster_->get_hsm_connections())) {
            if (auto node = connection->get_node_id()) nodes_.insert(*node);
            const int index = hsm_index(connection->port());
            ASSERT_TRUE(index >= 0 && index < 3);
            hsms_[static_cast<std::size_t>(index)] = connection->display();
            connection_order_.push_back(index);
        }
        ASSERT_EQ(connection_order_.size(), 3u);
    }
    static void TearDownTestSuite() {
        core_.reset();
        session_.reset();
        cluster_.reset();
        PrivateSimCluster::TearDownTestSuite();
    }
    void TearDown() override { ctl(R"({"cmd":"clear_faults"})"); }

    // A new AES key on every HSM, owned by the logged-in user.
    static std::uint64_t make_key(const std::string& name) {
        const auto answer = ctl_json(R"({"cmd":"create_secret_key","type":"aes256","name":")" +
                                     name + R"(","owner":")" + user_ + R"("})");
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
        return answer.value("handle", std::uint64_t{0});
    }
    // A fresh key object each time, so that no HSM left out of an earlier object leaks in.
    static KeyRef key_of(std::uint64_t handle) {
        return std::make_shared<HsmKey>(
            HsmKey(std::make_shared<PersistentHsmKey>(handle, std::nullopt, nodes_)));
    }
    static const HsmKey& hsm_key(const KeyRef& key) { return *key->as<HsmKey>(); }

    // The key's label as the HSM `hsm` (address:port) holds it; the error text otherwise.
    static std::string label_on(const std::string& hsm, std::uint64_t handle) {
        balancer_->steer_next_to(hsm);
        auto read = run(
            services::get_all_key_attributes_weak(session_->internal(), hsm_key(key_of(handle))));
        if (!read) return "error: " + read.error().message();
        for (const auto& attribute : *read) {
            if (attribute.kind() != Kind::Label) continue;
            if (const auto* text = std::get_if<std::string>(&attribute.data())) return *text;
        }
        return "no label";
    }
    static std::vector<std::string> labels_on_every_hsm(std::uint64_t handle) {
        std::vector<std::string> labels;
        for (const auto& hsm : hsms_) labels.push_back(label_on(hsm, handle));
        return labels;
    }
    // End-to-end commands each HSM answered since the last reset.
    static std::vector<int> commands_per_hsm() {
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
        const auto answer = ctl_json(R"({"cmd":"fail","hsm":)" + std::to_string(index) +
                                     R"(,"opcode":)" + std::to_string(opcode) + R"(,"code":)" +
                                     std::to_string(code) + R"(,"layer":"inner","count":1})");
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    }
    static Attribute label(std::string text) { return Attribute(Kind::Label, std::move(text)); }

    static inline std::shared_ptr<provider_orvo::wire::PoolSessionCluster> cluster_;
    static inline std::shared_ptr<RirazuSession> session_;
    static inline std::shared_ptr<kestrion_core::session::Session> core_;
    static inline provider_orvo::test_support::SteeredBalancer* balancer_ = nullptr;
    static inline std::set<std::uint32_t> nodes_;
    static inline std::vector<std::string> hsms_;      // address:port, by simulator index
    static inline std::vector<int> connection_order_;  // simulator indices in connection order
    static inline std::string user_;
};

constexpr int kSetAttribute = 0x15;
constexpr int kTombstone = 0x2D;

TEST_F(ObjectServicesSim, AttributeSetReadsBackOnEveryHsmAndTheClusterAgrees) {
    const auto handle = make_key("set-label");
    ctl(R"({"cmd":"stats_reset"})");
    auto set = run(core_->set_key_attribute(key_of(handle), label("renamed")));
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(commands_per_hsm(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(labels_on_every_hsm(handle),
              (std::vector<std::string>{"renamed", "renamed", "renamed"}));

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

TEST_F(ObjectServicesSim, ClusterReadMarksAValueOneHsmDisagreesOn) {
    const auto handle = make_key("odd-label");
    ASSERT_TRUE(run(core_->set_key_attribute(key_of(handle), label("common"))));
    // The last HSM in connection order takes the next change alone: the cluster now disagrees.
    fail_next(connection_order_[0], kSetAttribute, 0x81);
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
    fail_next(1, kSetAttribute, 0x81);
    auto set = run(core_->set_key_attribute(key_of(handle), label("everywhere")));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(),
              "Setting the attribute succeeded on 2 of 3 HSMs and failed on " + hsms_[1] +
                  ": Attribute Value for (Label) is invalid");
    EXPECT_EQ(labels_on_every_hsm(handle),
              (std::vector<std::string>{"everywhere", "partial-label", "everywhere"}));

    ASSERT_TRUE(run(core_->set_key_attribute(key_of(handle), label("everywhere"))));
    EXPECT_EQ(labels_on_every_hsm(handle),
              (std::vector<std::string>{"everywhere", "everywhere", "everywhere"}));
}

TEST_F(ObjectServicesSim, SetAttributeRefusals) {
    const auto handle = make_key("refusals");
    // Every HSM refusing alike is that refusal, not a partial failure.
    for (int hsm = 0; hsm < 3; ++hsm) fail_next(hsm, kSetAttribute, 0x81);
    auto refused = run(core_->set_key_attribute(key_of(handle), label("x")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Attribute Value for (Label) is invalid");

    auto seven = run(core_->set_key_attribute_by_reference(
        std::make_shared<HsmKey>(hsm_key(key_of(handle))), label("y"), std::nullopt));
    ASSERT_TRUE(seven) << seven.error().message();
    EXPECT_EQ(labels_on_every_hsm(handle), (std::vector<std::string>{"y", "y", "y"}));
}

TEST_F(ObjectServicesSim, DeletionRemovesTheKeyFromEveryHsm) {
    const auto handle = make_key("doomed");
    ASSERT_TRUE(run(core_->delete_key(key_of(handle))));
    EXPECT_EQ(labels_on_every_hsm(handle)[0].rfind("error: ", 0), 0u);
    auto merged = run(core_->get_all_attributes(key_of(handle)));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), "The specified key handle is not valid.");
    // Deleting it again: no HSM holds it.
    auto again = run(core_->delete_key(key_of(handle)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Key with matching criteria not found");
}

TEST_F(ObjectServicesSim, DeletionRefusedByOneHsmIsNamedAndARetryFinishesIt) {
    const auto handle = make_key("half-doomed");
    fail_next(2, kTombstone, 0xC0);
    auto deleted = run(core_->delete_key(key_of(handle)));
    ASSERT_FALSE(deleted);
    const std::string text = deleted.error().message();
    EXPECT_EQ(
        text.rfind("Deleting the key succeeded on 2 of 3 HSMs and failed on " + hsms_[2] + ": ", 0),
        0u)
        << text;
    // The key is gone from the first two HSMs only.
    EXPECT_EQ(label_on(hsms_[2], handle), "half-doomed");

    auto retried = run(core_->delete_key(key_of(handle)));
    ASSERT_TRUE(retried) << retried.error().message();
    auto merged = run(core_->get_all_attributes(key_of(handle)));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), "The specified key handle is not valid.");
}

TEST_F(ObjectServicesSim, SharingAndUnsharingShowInTheKeyInformationOfEveryHsm) {
    const auto added =
        ctl_json(R"({"cmd":"add_user","name":"sharer","type":1,"password":"Sh4rer-pass"})");
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    const auto handle = make_key("shared");
    const auto key = key_of(handle);

    auto info = run(core_->get_key_info(key));
    ASSERT_TRUE(info) << info.error().message();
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

TEST_F(ObjectServicesSim, RandomBytesOfEveryAllowedLength) {
    for (std::size_t length :
         {std::size_t{1}, std::size_t{32}, std::size_t{4096}, services::kMaxRandomBytes}) {
        auto bytes = run(core_->generate_random(length));
        ASSERT_TRUE(bytes) << length << ": " << bytes.error().message();
        EXPECT_EQ(bytes->size(), length);
        if (length >= 32) {
            auto other = run(core_->generate_random(length));
            ASSERT_TRUE(other);
            EXPECT_NE(*bytes, *other) << length;
        }
    }
    auto none = run(core_->generate_random(0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    ctl(R"({"cmd":"stats_reset"})");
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
    for (const auto& connection : run(cluster_->get_hsm_connections())) {
        auto handle = run(connection->get_hsm_cryptographic_session_handle());
        ASSERT_TRUE(handle);
        auto hash = run(services::get_single_key_hash(*key, connection, *handle));
        ASSERT_TRUE(hash) << connection->display() << ": " << hash.error().message();
        hashes.push_back(*hash);
        auto different = run(services::get_single_key_hash(*other, connection, *handle));
        ASSERT_TRUE(different);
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

TEST_F(ObjectServicesSim, CertificateCreateFindReadSetDestroy) {
    using kestrion_core::objects::AttributeValue;
    namespace attrs = kestrion_core::objects::attributes;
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
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(std::ranges::equal((*first)->object_reference(), certificate->object_reference()));

    auto values = run(core_->get_certificate_attribute_values(
        certificate, {AttributeKind::Label, AttributeKind::KeyType}));
    ASSERT_TRUE(values) << values.error().message();
    ASSERT_EQ(values->size(), 2u);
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
    auto refused = run(core_->set_certificate_attribute(
        certificate, {Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Aes)}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Attribute (KeyType) is invalid");

    // A template naming a kind certificates lack matches nothing.
    auto nothing = run(
        core_->find_certificates({Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Aes)}));
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());

    ASSERT_TRUE(run(core_->destroy_certificate(certificate->clone_box())));
    auto after = run(core_->find_certificates({label("web-cert-2")}));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    EXPECT_FALSE(run(core_->get_all_certificate_attribute_values(certificate)));
}

TEST_F(ObjectServicesSim, CertificateOperationsNeedTheStorageOption) {
    cluster_->set_certificate_storage(false);
    auto refused = run(core_->create_certificate({label("off")}));
    cluster_->set_certificate_storage(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The following operation is not implemented: Create Certificate.");
}

}  // namespace
