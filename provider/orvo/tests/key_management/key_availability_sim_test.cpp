// Key lookup by key reference, the availability rule and RSA signing through the session, on a
// private simulated cluster whose keys the tests create, remove and count.
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/key_management/key_lookup.hpp>
#include <provider_orvo/session/key_management/key_reference.hpp>
#include <provider_orvo/session/key_management/masked_object.hpp>
#include <provider_orvo/session/key_management/synchronize_cluster.hpp>
#include <provider_orvo/session/session.hpp>
#include <provider_orvo/wire/pool_session_cluster.hpp>

#include <kestrion_core/session.hpp>
#include <orvo_marshaling/attribute/set_attribute.hpp>
#include <orvo_marshaling/key_mgmt/key_generation.hpp>
#include <orvo_marshaling/tombstone_object/tombstone_object.hpp>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../key_file_support.hpp"
#include "../session/session_sim_support.hpp"

namespace {

using provider_orvo::test_support::FixedStrategy;
using provider_orvo::test_support::pool_of;
using provider_orvo::test_support::private_number;
using provider_orvo::test_support::PrivateSimCluster;
using provider_orvo::test_support::read_key;
using provider_orvo::test_support::read_pin;
using provider_orvo::test_support::run;
using provider_orvo::test_support::shell;

namespace fs = std::filesystem;
namespace key_reference = provider_orvo::session::key_management::key_reference;
namespace masked_object = provider_orvo::session::key_management::masked_object;
namespace synchronize_cluster = provider_orvo::session::key_management::synchronize_cluster;
using provider_orvo::session::HsmKey;
using provider_orvo::session::PersistentHsmKey;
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
        rirazu_ = provider_orvo::session::RirazuSession::open(
            pool_, provider_orvo::session::SessionType::ReadWrite);
        session_ = provider_orvo::session::make_core_session(rirazu_);
        auto login = provider_orvo::test_support::login_crypto_user(*session_, dir_);
        ASSERT_TRUE(login) << login.error().message();
    }
    void TearDown() override {
        (void)run(session_->logout());
        ctl(R"({"cmd":"clear_faults"})");
    }

    // A key pair on the listed HSMs (all when empty), owned by `owner` when given; its handle.
    static std::uint64_t create_key(const std::string& type, const std::string& name,
                                    std::vector<int> hsms = {}, const std::string& owner = {}) {
        json command{{"cmd", "create_key"}, {"type", type}, {"name", name}};
        if (!hsms.empty()) command["hsms"] = hsms;
        if (!owner.empty()) command["owner"] = owner;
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

    // Polls in short steps until `done` holds; whether it did within a limit that only catches
    // a hang (a count of polls ran out on a loaded machine).
    template <class Done>
    static bool eventually(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }
    // The session's connection to the simulator's HSM `index`.
    provider_orvo::session::ConnectionPtr connection_to(int index) {
        auto connections = run(rirazu_->internal()->get_hsm_connections());
        EXPECT_TRUE(connections);
        if (!connections) return nullptr;
        for (const auto& connection : *connections) {
            if (hsm_index(connection->port()) == index) return connection;
        }
        return nullptr;
    }
    std::uint32_t node_of(int index) { return connection_to(index)->get_node_id().value_or(0); }
    // A key's masked object as HSM `index` gives it.
    std::optional<std::vector<std::uint8_t>> masked_from(int index, std::uint64_t handle) {
        auto connection = connection_to(index);
        auto session_handle = run(connection->get_hsm_cryptographic_session_handle());
        if (!session_handle) return std::nullopt;
        auto masked = run(masked_object::MaskedObjectExtractor().extract_masked_key_object(
            connection, *session_handle, handle));
        EXPECT_TRUE(masked) << masked.error().message();
        if (!masked) return std::nullopt;
        return std::move(*masked);
    }
    // Forced insertion of `masked` under `handle` into HSM `index`.
    std::expected<void, masked_object::InsertMaskedObjectError> insert_into(
        int index, std::vector<std::uint8_t> masked, std::uint64_t handle) {
        auto connection = connection_to(index);
        auto session_handle = run(connection->get_hsm_cryptographic_session_handle());
        EXPECT_TRUE(session_handle);
        return run(masked_object::MaskedObjectInserter().insert_masked_object(
            std::move(masked), handle, connection, session_handle.value_or(0)));
    }

    // Marks the key deleted on HSM `index` alone, as a deletion that has reached it first.
    bool tombstone_on(int index, std::uint64_t handle) {
        namespace tombstone = orvo_marshaling::tombstone_object;
        auto connection = connection_to(index);
        auto session_handle = run(connection->get_hsm_management_session_handle());
        if (!session_handle) return false;
        auto request = tombstone::create_tombstone_object_request(*session_handle, handle);
        if (!request) return false;
        auto reply = run(connection->send_to_management_e2e(std::move(*request)));
        return reply && tombstone::process_tombstone_object_response(*reply).has_value();
    }
    // Whether HSM `index` answers that it holds the key.
    bool holds(int index, std::uint64_t handle) {
        auto connection = connection_to(index);
        auto session_handle = run(connection->get_hsm_cryptographic_session_handle());
        if (!session_handle) return false;
        auto found = run(provider_orvo::session::key_management::find_key_by_hsm_handle(
            handle, connection, *session_handle));
        return found && found->has_value();
    }

    std::shared_ptr<provider_orvo::wire::PoolSessionCluster> pool_;
    std::shared_ptr<provider_orvo::session::RirazuSession> rirazu_;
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

TEST_F(KeyCluster, APersistentKeyOnOneHsmIsFoundButNotUsedNorCopied) {
    const auto handle = create_key("rsa2048", "lonely", {1});
    ctl(R"({"cmd":"stats_reset"})");
    auto key = find("lonely", KeyType::Rsa);
    ASSERT_TRUE(key);
    auto signature = sign(key, "x");
    ASSERT_FALSE(signature);
    EXPECT_NE(signature.error().find(
                  "Key " + std::to_string(handle) +
                  " does not meet the availability requirements - The key must be available on "
                  "at least 2 HSMs before being used."),
              std::string::npos)
        << signature.error();
    // A single copy is no key the cluster uses: it is not spread from there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int count : opcode_counts(0xF1)) EXPECT_EQ(count, 0);
    for (int count : opcode_counts(0xF0)) EXPECT_EQ(count, 0);
}

TEST_F(KeyCluster, AKeyOnTwoOfThreeHsmsIsCopiedToTheThirdInTheBackground) {
    const auto handle = create_key("rsa2048", "pair", {0, 2});
    const auto before = key_counts();
    ctl(R"({"cmd":"stats_reset"})");
    auto key = find("pair", KeyType::Rsa);
    ASSERT_TRUE(key);
    auto signature = sign(key, "warm");
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(verifies(key_file("pair", ".pub.pem"), "warm", *signature));
    // The private key (one object) reaches HSM 1, taken from an HSM that holds it.
    ASSERT_TRUE(eventually([&] { return key_counts()[1] == before[1] + 1; }));
    EXPECT_EQ(opcode_counts(0xF1), (std::vector<int>{0, 1, 0}));
    const auto extracted = opcode_counts(0xF0);
    EXPECT_EQ(extracted[0] + extracted[2], 1);
    EXPECT_EQ(extracted[1], 0);
    // The HSM servers are told the key is on all three HSMs (the record carries the handle's
    // big-endian bytes, which the simulator reads little-endian).
    EXPECT_TRUE(eventually([&] {
        const auto cache = ctl_json(R"({"cmd":"key_cache"})");
        for (const auto& record : cache["records"]) {
            if (record.value("key_handle", std::uint64_t{0}) == __builtin_bswap64(handle) &&
                record.contains("nodes") && record["nodes"].size() == 3)
                return true;
        }
        return false;
    }));
    // The copy is the same key: whichever HSM signs, the signature verifies.
    for (int i = 0; i < 6; ++i) {
        auto more = sign(key, "m" + std::to_string(i));
        ASSERT_TRUE(more) << more.error();
        EXPECT_TRUE(verifies(key_file("pair", ".pub.pem"), "m" + std::to_string(i), *more));
    }
}

TEST_F(KeyCluster, AnHsmThatLosesAKeyInUseIsLeftOutUntilTheKeyIsCopiedBack) {
    const auto handle = create_key("rsa2048", "moving");
    auto key = find("moving", KeyType::Rsa);
    ASSERT_TRUE(key);
    ASSERT_TRUE(sign(key, "before"));
    const auto before = key_counts();
    ASSERT_TRUE(ctl_json(json{{"cmd", "remove_key"}, {"handle", handle}, {"hsm", 0}}.dump())
                    .value("ok", false));
    // HSM 0 refuses the copy for now: every use tries again, and signing goes on elsewhere.
    ctl(R"({"cmd":"fail","hsm":0,"opcode":241,"code":192,"count":1000,"layer":"inner"})");
    ctl(R"({"cmd":"stats_reset"})");
    for (int i = 0; i < 9; ++i) {
        auto signature = sign(key, "after" + std::to_string(i));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_TRUE(
            verifies(key_file("moving", ".pub.pem"), "after" + std::to_string(i), *signature));
    }
    // HSM 0 refused at most once; after that it is no longer asked to sign.
    EXPECT_LE(sign_counts()[0], 1);
    EXPECT_TRUE(eventually([&] {
        (void)sign(key, "again");
        return opcode_counts(0xF1)[0] >= 2;
    }));
    // Once HSM 0 takes the copy, the key is back there.
    ctl(R"({"cmd":"clear_faults"})");
    EXPECT_TRUE(eventually([&] {
        (void)sign(key, "heal");
        return key_counts()[0] == before[0] - 1;
    }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sign(key, "healed" + std::to_string(i)));
}

TEST_F(KeyCluster, ACopyAtUseNeverBringsBackAKeyWhoseDeletionIsUnderWay) {
    const auto handle = create_key("rsa2048", "doomed");
    // The deletion has reached HSM 0; HSMs 1 and 2 still hold the key.
    ASSERT_TRUE(tombstone_on(0, handle));
    ctl(R"({"cmd":"stats_reset"})");
    auto key = find("doomed", KeyType::Rsa);
    ASSERT_TRUE(key);
    auto signature = sign(key, "meanwhile");
    ASSERT_TRUE(signature) << signature.error();
    // The use finds HSM 0 lacking the key and offers it a copy, which HSM 0 refuses.
    ASSERT_TRUE(eventually([&] { return opcode_counts(0xF1)[0] == 1; }));
    // Later uses do not offer it again, and the key stays deleted on HSM 0.
    for (int i = 0; i < 3; ++i) {
        auto again = find("doomed", KeyType::Rsa);
        ASSERT_TRUE(again);
        ASSERT_TRUE(sign(again, "later" + std::to_string(i)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(opcode_counts(0xF1)[0], 1);
    EXPECT_FALSE(holds(0, handle));
    // The HSM refuses any copy of it, the same key included, forced or not.
    auto masked = masked_from(1, handle);
    ASSERT_TRUE(masked);
    auto refused = insert_into(0, *masked, handle);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(masked_object::is_tombstoned(refused.error())) << refused.error().message();
    EXPECT_FALSE(holds(0, handle));
    // Once the deletion reaches the others, no HSM holds the key.
    ASSERT_TRUE(tombstone_on(1, handle));
    ASSERT_TRUE(tombstone_on(2, handle));
    auto gone = run(session_->find_key_by_private_number(private_number(key_file("doomed", ".pem")),
                                                         KeyType::Rsa));
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_FALSE(*gone);
}

TEST_F(KeyCluster, AForcedInsertNeverReplacesAnotherKeyUnderTheSameHandle) {
    const auto kept = create_key("rsa2048", "kept");
    const auto other = create_key("rsa2048", "other");
    auto masked = masked_from(1, other);
    ASSERT_TRUE(masked);
    const auto before = key_counts();
    auto refused = insert_into(0, *masked, kept);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(masked_object::is_handle_taken(refused.error())) << refused.error().message();
    EXPECT_EQ(key_counts(), before);
    // The same key again is no change and no error (a copy retried).
    auto again = masked_from(1, kept);
    ASSERT_TRUE(again);
    EXPECT_TRUE(insert_into(0, *again, kept));
    // Every HSM still signs with the key it had under that handle.
    auto key = find("kept", KeyType::Rsa);
    ASSERT_TRUE(key);
    for (int i = 0; i < 6; ++i) {
        auto signature = sign(key, "k" + std::to_string(i));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_TRUE(verifies(key_file("kept", ".pub.pem"), "k" + std::to_string(i), *signature));
    }
}

TEST_F(KeyCluster, SynchronisingANewKeySpreadsItsMaskedObjectButNeverOverAnotherKey) {
    // Keys made on HSM 0 only, as a key builder leaves them, with their masked objects.
    const auto fresh = create_key("ec-p256", "fresh", {0});
    const auto blocked = create_key("ec-p256", "blocked", {0});
    const auto other = create_key("ec-p256", "squatter", {2});
    auto squatter = masked_from(2, other);
    ASSERT_TRUE(squatter);
    ASSERT_TRUE(insert_into(2, *squatter, blocked));  // another key under `blocked` on HSM 2
    synchronize_cluster::ProviderKeySynchronizer synchronizer(rirazu_->internal());
    const std::set<std::uint32_t> all = {node_of(0), node_of(1), node_of(2)};
    ASSERT_EQ(all.size(), 3u);

    auto key = std::make_shared<PersistentHsmKey>(fresh, masked_from(0, fresh),
                                                  std::set<std::uint32_t>{node_of(0)});
    run(synchronizer.try_synchronize_key_to_cluster(HsmKey(key), 3));
    EXPECT_EQ(key->available_nodes(), all);

    auto refused = std::make_shared<PersistentHsmKey>(blocked, masked_from(0, blocked),
                                                      std::set<std::uint32_t>{node_of(0)});
    run(synchronizer.try_synchronize_key_to_cluster(HsmKey(refused), 3));
    EXPECT_EQ(refused->available_nodes(), (std::set<std::uint32_t>{node_of(0), node_of(1)}));

    // Without a masked object nothing is inserted, and the key stays on its one HSM.
    const auto bare_handle = create_key("ec-p256", "bare", {0});
    auto bare = std::make_shared<PersistentHsmKey>(bare_handle, std::nullopt,
                                                   std::set<std::uint32_t>{node_of(0)});
    ctl(R"({"cmd":"stats_reset"})");
    run(synchronizer.try_synchronize_key_to_cluster(HsmKey(bare), 3));
    EXPECT_EQ(bare->available_nodes().size(), 1u);
    for (int count : opcode_counts(0xF1)) EXPECT_EQ(count, 0);
}

// The key reference inside files made by the cluster script, for each kind of key file.
TEST_F(KeyCluster, TheKeyReferenceOfAKeyFileRoundTripsToItsKey) {
    struct Case {
        const char* type;
        KeyType key_type;
        std::size_t number_length;  // of the private number in the file
    };
    const Case cases[] = {
        {"rsa2048", KeyType::Rsa, 256},
        {"ec-p256", KeyType::Ec, 32},
        {"ec-p521", KeyType::Ec, 64},  // whole patterns only: 66 bytes give 64
        {"ed25519", KeyType::Ec, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string name = std::string("file-") + c.type;
        const std::string printed =
            shell(script_ + " key " + dir_.string() + " " + c.type + " " + name);
        const std::uint64_t handle = std::stoull(printed);
        Bytes number;
        if (std::string(c.type) == "ed25519") {
            auto pkey = read_key(key_file(name, ".pem"), true);
            ASSERT_TRUE(pkey);
            std::size_t length = 0;
            ASSERT_EQ(EVP_PKEY_get_raw_private_key(pkey.get(), nullptr, &length), 1);
            number.resize(length);
            ASSERT_EQ(EVP_PKEY_get_raw_private_key(pkey.get(), number.data(), &length), 1);
        } else {
            number = private_number(key_file(name, ".pem"));
        }
        ASSERT_EQ(number.size(), c.number_length);
        auto read = key_reference::extract_key_handle_from_key_reference(number, c.key_type);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, handle);
        auto built = key_reference::construct_key_reference(number.size(), handle, c.key_type);
        ASSERT_TRUE(built);
        EXPECT_EQ(*built, number);

        auto found = run(session_->find_key_by_private_number(number, c.key_type));
        ASSERT_TRUE(found) << found.error().message();
        ASSERT_TRUE(*found);
        const auto reference = (**found)->key_reference();
        ASSERT_EQ(reference.size(), 8u);
        std::uint64_t own = 0;
        for (auto byte : reference) own = (own << 8) | byte;
        EXPECT_EQ(own, handle);
        // Its own reference finds it again.
        auto again =
            run(session_->find_key_by_reference(Bytes(reference.begin(), reference.end())));
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_TRUE(*again);
    }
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

// ---------------------------------------------------------------- search by template

using kestrion_core::objects::attributes::Attribute;
using kestrion_core::objects::attributes::Kind;

TEST_F(KeyCluster, ATemplateSearchMergesTheHsmsAnswersByHandle) {
    // The cluster keeps its keys across runs: labels of this run only.
    const std::string all_label = "merge-all-" + std::to_string(::getpid());
    const std::string part_label = "merge-part-" + std::to_string(::getpid());
    const auto everywhere = create_key("ec-p256", all_label);
    const auto partly = create_key("ec-p256", part_label, {0, 2});
    ctl(R"({"cmd":"stats_reset"})");
    for (const auto& [label, handle, nodes] :
         {std::tuple{all_label, everywhere, 3u}, std::tuple{part_label, partly, 2u}}) {
        SCOPED_TRACE(label);
        auto found = run(session_->find_keys(
            {Attribute(Kind::Label, std::string(label)),
             Attribute(Kind::ObjectClass, kestrion_core::objects::ObjectClass::PrivateKey)}));
        ASSERT_TRUE(found) << found.error().message();
        ASSERT_EQ(found->size(), 1u);  // one key, however many HSMs answered with it
        auto key = found->next();
        const auto* hsm_key = dynamic_cast<const HsmKey*>(key->get());
        ASSERT_NE(hsm_key, nullptr);
        EXPECT_EQ(hsm_key->handle(), handle);
        ASSERT_TRUE(hsm_key->persistent());
        EXPECT_EQ(hsm_key->persistent()->available_nodes().size(), nodes);
    }
    // Every HSM was asked, once per search.
    EXPECT_EQ(opcode_counts(0xCD), (std::vector<int>{2, 2, 2}));

    // The label alone names both halves of the pair.
    auto pair = run(session_->find_keys({Attribute(Kind::Label, all_label)}));
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_EQ(pair->size(), 2u);
}

TEST_F(KeyCluster, ANestedTemplateFindsOnlyTheKeysThatHoldIt) {
    namespace generation = orvo_marshaling::key_mgmt;
    using kestrion_core::objects::SubTemplateAttribute;
    const std::string label = "nested-" + std::to_string(::getpid());
    // Two AES keys made on HSM 0; one carries a wrap template.
    auto make = [&](bool with_wrap_template) -> std::uint64_t {
        auto connection = connection_to(0);
        auto session_handle = run(connection->get_hsm_cryptographic_session_handle());
        EXPECT_TRUE(session_handle);
        generation::SubTemplates nested;
        if (with_wrap_template) {
            nested[SubTemplateAttribute::WrapTemplate] = {Attribute(Kind::Sign, false)};
        }
        auto request = generation::create_generate_symmetric_key_pkcs_request(
            session_handle.value_or(0),
            {Attribute(Kind::ObjectClass, kestrion_core::objects::ObjectClass::SecretKey),
             Attribute(Kind::KeyType, KeyType::Aes), Attribute::number(Kind::Size, 32),
             Attribute(Kind::Label, label), Attribute(Kind::Wrap, true)},
            std::move(nested), std::nullopt);
        EXPECT_TRUE(request) << (request ? "" : request.error().message());
        if (!request) return 0;
        auto reply = run(connection->send_to_cryptographic_e2e(std::move(*request)));
        EXPECT_TRUE(reply);
        if (!reply) return 0;
        auto handle = generation::process_generate_symmetric_key_response(std::move(*reply));
        EXPECT_TRUE(handle) << (handle ? "" : handle.error().message());
        return handle.value_or(0);
    };
    const auto plain = make(false);
    const auto wrapping = make(true);
    ASSERT_NE(plain, 0u);
    ASSERT_NE(wrapping, 0u);

    auto search = [&](bool nested) -> std::set<std::uint64_t> {
        auto builder = session_->create_find_keys_builder();
        EXPECT_TRUE(builder);
        if (!builder) return {};
        EXPECT_TRUE((*builder)->add_attribute(Attribute(Kind::Label, label)));
        if (nested) {
            auto wrap_template = (*builder)->add_sub_template(SubTemplateAttribute::WrapTemplate);
            EXPECT_TRUE(wrap_template);
            if (!wrap_template) return {};
            EXPECT_TRUE((*wrap_template)->add_attribute(Attribute(Kind::Sign, false)));
        }
        auto found = run(std::move(*builder)->build_find_keys_stream());
        EXPECT_TRUE(found) << (found ? "" : found.error().message());
        std::set<std::uint64_t> handles;
        if (!found) return handles;
        for (auto key = found->next(); key; key = found->next()) {
            handles.insert(dynamic_cast<const HsmKey&>(**key).handle());
        }
        return handles;
    };
    EXPECT_EQ(search(false), (std::set<std::uint64_t>{plain, wrapping}));
    EXPECT_EQ(search(true), (std::set<std::uint64_t>{wrapping}));
}

TEST_F(KeyCluster, ATemplateNoKeyCanMatchAsksNoHsm) {
    ctl(R"({"cmd":"stats_reset"})");
    for (const auto& attribute :
         {Attribute(Kind::ObjectClass, kestrion_core::objects::ObjectClass::Certificate),
          Attribute(Kind::Subject, Bytes{0x30, 0x00})}) {
        auto found = run(session_->find_keys({attribute}));
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_TRUE(found->empty());
    }
    for (int count : opcode_counts(0xCD)) EXPECT_EQ(count, 0);
}

TEST_F(KeyCluster, AnOfficerListsKeysAndFindsOneByItsOwnReference) {
    const auto handle = create_key("rsa2048", "officer-sees", {1, 2});
    (void)run(session_->logout());
    const auto [name, password] = read_pin(dir_ / "officer_pin");
    auto login =
        run(session_->login(std::make_shared<FixedStrategy>(Role::admin(), name, password)));
    ASSERT_TRUE(login) << login.error().message();

    auto refused = run(session_->find_keys({Attribute(Kind::Label, std::string("officer-sees"))}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The Admin role cannot perform the following action: find key with attributes. "
              "Allowed user roles: [CryptoUser]");

    auto all = run(session_->find_keys({}));
    ASSERT_TRUE(all) << all.error().message();
    bool listed = false;
    for (auto key = all->next(); key; key = all->next()) {
        const auto* hsm_key = dynamic_cast<const HsmKey*>(key->get());
        if (hsm_key && hsm_key->handle() == handle) {
            listed = true;
            EXPECT_EQ(hsm_key->persistent()->available_nodes().size(), 2u);
        }
    }
    EXPECT_TRUE(listed);

    const auto bytes = provider_orvo::object::key::handle_bytes(handle);
    auto found = run(session_->find_key_by_reference(Bytes(bytes.begin(), bytes.end())));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(*found);
    auto short_reference =
        run(session_->find_key_by_reference(Bytes(bytes.begin(), bytes.end() - 1)));
    ASSERT_TRUE(short_reference) << short_reference.error().message();
    EXPECT_FALSE(*short_reference);

    // Nobody logged in: refused before any HSM is asked.
    (void)run(session_->logout());
    ctl(R"({"cmd":"stats_reset"})");
    auto nobody = run(session_->find_key_by_reference(Bytes(bytes.begin(), bytes.end())));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message(),
              "The desired action cannot be performed because an appropriate user is not logged "
              "in.");
    for (int count : opcode_counts(0xBF)) EXPECT_EQ(count, 0);
}

// ---------------------------------------------------------------- masked key services

Bytes reference_of(std::uint64_t handle) {
    const auto bytes = provider_orvo::object::key::handle_bytes(handle);
    return Bytes(bytes.begin(), bytes.end());
}

TEST_F(KeyCluster, AMaskedKeyExportedOnceImportsIntoEveryHsmAndSignsThere) {
    const auto user = read_pin(dir_ / "pin").first;
    const auto handle = create_key("rsa2048", "carried", {}, user);
    auto key = find("carried", KeyType::Rsa);
    ASSERT_TRUE(key);
    auto masked = run(session_->extract_masked_key(key, false));
    ASSERT_TRUE(masked) << masked.error().message();
    // HSM 2 loses the key; the import puts it back there and leaves the others as they were.
    ASSERT_TRUE(ctl_json(json{{"cmd", "remove_key"}, {"handle", handle}, {"hsm", 2}}.dump())
                    .value("ok", false));
    const auto before = key_counts();
    ctl(R"({"cmd":"stats_reset"})");
    auto inserted = run(session_->insert_masked_key(reference_of(handle), *masked));
    ASSERT_TRUE(inserted) << inserted.error().message();
    EXPECT_EQ(opcode_counts(0xF1), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(key_counts(), (std::vector<int>{before[0], before[1], before[2] + 1}));
    EXPECT_TRUE(holds(2, handle));
    // The imported copy is the same key: whichever HSM signs, the signature verifies.
    auto again = find("carried", KeyType::Rsa);
    ASSERT_TRUE(again);
    for (int i = 0; i < 6; ++i) {
        auto signature = sign(again, "c" + std::to_string(i));
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_TRUE(verifies(key_file("carried", ".pub.pem"), "c" + std::to_string(i), *signature));
    }
}

TEST_F(KeyCluster, AMaskedKeyIsOnlyExportedWhenEveryHsmHasTheSameKey) {
    const auto user = read_pin(dir_ / "pin").first;
    const std::string not_synchronized =
        "The selected key is not synchronized throughout the cluster";
    // On two HSMs of three, the third refusing the copy that the use offers it.
    create_key("ec-p256", "half", {0, 1}, user);
    ctl(R"({"cmd":"fail","hsm":2,"opcode":241,"code":192,"count":1000,"layer":"inner"})");
    auto half = find("half", KeyType::Ec);
    ASSERT_TRUE(half);
    auto refused = run(session_->extract_masked_key(half, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), not_synchronized);
    ctl(R"({"cmd":"clear_faults"})");

    // On every HSM, with a label one HSM holds differently.
    const auto relabelled = create_key("ec-p256", "relabelled", {}, user);
    auto connection = connection_to(1);
    auto session_handle = run(connection->get_hsm_cryptographic_session_handle());
    ASSERT_TRUE(session_handle);
    auto request = orvo_marshaling::attribute::set_attribute::create_request(
        *session_handle, relabelled, Attribute(Kind::Label, std::string("elsewhere")));
    ASSERT_TRUE(request);
    auto reply = run(connection->send_to_cryptographic_e2e(std::move(*request)));
    ASSERT_TRUE(reply && orvo_marshaling::attribute::set_attribute::process_response(*reply));
    auto differing = find("relabelled", KeyType::Ec);
    ASSERT_TRUE(differing);
    refused = run(session_->extract_masked_key(differing, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), not_synchronized);

    // Without the check, the key comes out of the HSM the balancer picks.
    auto unchecked = run(session_->extract_masked_key(differing, true));
    ASSERT_TRUE(unchecked) << unchecked.error().message();
    EXPECT_FALSE(unchecked->empty());

    // Nobody logged in: refused, with or without the check.
    (void)run(session_->logout());
    for (bool skip : {false, true}) {
        auto nobody = run(session_->extract_masked_key(differing, skip));
        ASSERT_FALSE(nobody);
        EXPECT_EQ(nobody.error().variant(),
                  ks::masked_object::ExtractMaskedKeyError::Variant::UserNotLoggedIn);
    }
}

TEST_F(KeyCluster, AnOfficerExportsAMaskedKeyOnlyWhenEveryHsmHashesItAlike) {
    const auto same = create_key("rsa2048", "officer-same");
    const auto swapped = create_key("rsa2048", "officer-swapped");
    const auto stranger = create_key("rsa2048", "officer-stranger", {2});
    // HSM 2 holds another key under the handle of `swapped`.
    ASSERT_TRUE(ctl_json(json{{"cmd", "remove_key"}, {"handle", swapped}, {"hsm", 2}}.dump())
                    .value("ok", false));
    auto other = masked_from(2, stranger);
    ASSERT_TRUE(other);
    ASSERT_TRUE(insert_into(2, *other, swapped));
    (void)run(session_->logout());
    const auto [name, password] = read_pin(dir_ / "officer_pin");
    ASSERT_TRUE(
        run(session_->login(std::make_shared<FixedStrategy>(Role::admin(), name, password))));

    auto found = run(session_->find_key_by_reference(reference_of(same)));
    ASSERT_TRUE(found && *found);
    std::shared_ptr<const kestrion_core::objects::Key> key(std::move(**found));
    auto masked = run(session_->extract_masked_key(key, false));
    ASSERT_TRUE(masked) << masked.error().message();

    found = run(session_->find_key_by_reference(reference_of(swapped)));
    ASSERT_TRUE(found && *found);
    key = std::shared_ptr<const kestrion_core::objects::Key>(std::move(**found));
    auto refused = run(session_->extract_masked_key(key, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "The selected key is not synchronized throughout the cluster");
}

TEST_F(KeyCluster, AMaskedKeyImportNamesTheHsmsThatRefusedIt) {
    const auto other = create_key("rsa2048", "import-other");
    auto masked = masked_from(0, other);
    ASSERT_TRUE(masked);
    // One HSM of three refuses the object; the two others take it.
    ctl(R"({"cmd":"fail","hsm":1,"opcode":241,"code":192,"count":1,"layer":"inner"})");
    auto refused = run(session_->insert_masked_key(reference_of(other), *masked));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Insert masked key failed on 1 of 3 HSMs");
    ctl(R"({"cmd":"clear_faults"})");
    ctl(R"({"cmd":"stats_reset"})");
    // An object the request cannot carry fails on every HSM before anything is sent.
    auto empty = run(session_->insert_masked_key(reference_of(other), Bytes{}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Insert masked key failed on 3 of 3 HSMs");
    // A handle that is not 8 bytes goes nowhere.
    for (std::size_t length : {7u, 9u}) {
        auto bad = run(session_->insert_masked_key(Bytes(length, 1), *masked));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "The specified key handle is not valid.");
    }
    for (int count : opcode_counts(0xF1)) EXPECT_EQ(count, 0);
    // A read-only session writes nothing.
    auto read_only =
        provider_orvo::session::make_core_session(provider_orvo::session::RirazuSession::open(
            pool_, provider_orvo::session::SessionType::ReadOnly));
    auto denied = run(read_only->insert_masked_key(reference_of(other), *masked));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "A write operation was attempted on a read-only session");
}

// Two resolutions of one key running at once share one availability lookup: each HSM not yet
// known to hold the key is asked once, and both key objects learn every HSM that holds it.
TEST_F(KeyCluster, TwoAvailabilityRefreshesShareOneLookup) {
    using provider_orvo::session::HsmKey;
    using provider_orvo::session::PersistentHsmKey;
    const auto handle = create_key("ec-p256", "shared_lookup");
    const std::uint32_t first = ctl_json(R"({"cmd":"status"})")["hsms"][0].value("node_id", 0u);
    auto one =
        std::make_shared<PersistentHsmKey>(handle, std::nullopt, std::set<std::uint32_t>{first});
    auto two =
        std::make_shared<PersistentHsmKey>(handle, std::nullopt, std::set<std::uint32_t>{first});
    ctl(R"({"cmd":"stats_reset"})");
    // The two HSMs to ask answer late, so the first lookup is surely still running when the
    // second resolution looks for one, whichever threads the two run on.
    for (int hsm : {1, 2})
        ctl(fmt::format(R"({{"cmd":"delay","hsm":{},"ms":300,"count":1}})", hsm));
    auto internal = rirazu_->internal();
    namespace km = provider_orvo::session::key_management;
    auto both = [](std::shared_ptr<provider_orvo::session::RirazuSessionInternal> session, HsmKey a,
                   HsmKey b) -> boost::asio::awaitable<std::pair<bool, bool>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [x, y] = co_await (km::get_hsm_handle(session, a) && km::get_hsm_handle(session, b));
        co_return std::pair{x && *x, y && *y};
    };
    const auto [first_ok, second_ok] = run(both(internal, HsmKey(one), HsmKey(two)));
    EXPECT_TRUE(first_ok);
    EXPECT_TRUE(second_ok);
    EXPECT_EQ(one->available_node_count(), 3u);
    EXPECT_EQ(two->available_node_count(), 3u);
    const auto stats = ctl_json(R"({"cmd":"stats"})");
    for (int hsm : {1, 2}) {
        int asked = 0;
        for (const auto& [opcode, count] : stats["hsms"][hsm]["opcodes"].items())
            asked += count.get<int>();
        EXPECT_EQ(asked, 1) << "HSM " << hsm << " asked once for both resolutions";
    }
}

}  // namespace
