// Drives a private simulated cluster with the raw test client: the connect sequence, the
// end-to-end channel, login and users, keep-alive and every fault command.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "private_cluster.hpp"
#include "sim_client.hpp"

// Exercises a running simulated cluster through GoogleTest cases that lay out request blocks by
// hand, send them over raw links or end-to-end channels, and compare reply bytes at fixed offsets.
// Cases built on SimTest share the one cluster registered in main, so users, keys and feature
// settings left by one case are visible to the next. A case usually connects an HsmClient, logs in
// where the command needs it, then reads the outer status or the inner code. Cluster::ctl is the
// side channel that injects faults, changes HSM state and reads back what the simulator recorded.
// Two cases start clusters of their own in sibling directories.
extern char** environ;

namespace {

using namespace sim_test;
using nlohmann::json;
namespace fs = std::filesystem;

// These codes are compared with two different places in a reply: the outer status in the frame
// header, or the code inside the end-to-end reply. rc_busy, for instance, is expected in
// outer_status when a fault is injected without a layer, and in code when the layer is "inner".
// Check which field a case reads before reusing a constant.
constexpr std::uint32_t rc_session_handle_invalid = 0x90;
constexpr std::uint32_t rc_invalid_session = 0x8B;
constexpr std::uint32_t rc_auth_input = 0x9B;
constexpr std::uint32_t rc_another_logged_in = 0x9E;
constexpr std::uint32_t rc_already_logged_in = 0x9F;
constexpr std::uint32_t rc_not_logged_in = 0xA0;
constexpr std::uint32_t rc_co_not_logged_in = 0xA1;
constexpr std::uint32_t rc_login_failure = 0xA3;
constexpr std::uint32_t rc_locked = 0xA4;
constexpr std::uint32_t rc_user_type = 0xA5;
constexpr std::uint32_t rc_user_exists = 0xA6;
constexpr std::uint32_t rc_busy = 0xBB;
constexpr std::uint32_t rc_no_user = 0xCE;
// The value is 129 in decimal, the form in which the mitigation case injects it. For masked users
// it marks a blob whose length has the wrong shape, while rc_invalid_object marks a well-shaped
// blob whose content does not check out.
constexpr std::uint32_t rc_invalid_input = 0x81;
constexpr std::uint32_t rc_invalid_command = 0x82;
constexpr std::uint32_t rc_invalid_object = 0xA9;
// Decimal 183. It does not always mean an empty answer: a find that matches more keys than there
// is room for returns it together with the handles that fit.
constexpr std::uint32_t rc_result_size = 0xB7;

// Builds the 28-byte request for one page of users, with big-endian words for the session at 12,
// the last id already seen at 20 and the page size at 24. The mask drops the two device bits, so a
// handle 0xC0000005 is written as 5. Passing 0 as last_id starts from the first user; passing the
// highest id of one page continues after it.
Bytes list_block(std::uint32_t session, std::uint32_t last_id, std::uint32_t count) {
    Bytes b(28, 0);
    set_be32(&b[12], session & 0x3FFFFFFF);
    set_be32(&b[20], last_id);
    set_be32(&b[24], count);
    return b;
}

// Reads the name from a 44-byte user record that starts at offset: id in bytes 0-3, type in 4-7,
// name in 8-39. strnlen stops at 32, so a name that fills its field without a terminator does not
// run into the next record. The caller must have checked that the record lies inside data.
std::string record_name(const Bytes& data, std::size_t offset) {
    const char* p = reinterpret_cast<const char*>(&data[offset + 8]);
    return std::string(p, strnlen(p, 32));
}

// Faults live in the shared simulator, not in the test process, so they are cleared after each
// case; otherwise one left unused by a failed assertion would hit the next case. TearDown also
// runs when an ASSERT has ended the body early. It undoes faults only, so a case that changes
// users or features has to restore them itself. port() goes through at(), which throws for an
// index outside the cluster instead of reading past the vector.
struct SimTest : ::testing::Test {
    void TearDown() override { Cluster::ctl(json{{"cmd", "clear_faults"}}); }
    std::uint16_t port(int i) const { return Cluster::ports.at(static_cast<std::size_t>(i)); }
};

TEST_F(SimTest, ConnectSequenceYieldsAuthorisedChannelsAndPartition) {
    HsmClient c(port(0), Cluster::dir);
    ASSERT_TRUE(c.mgmt.connected() && c.crypto.connected());
    c.connect();
    EXPECT_EQ(c.facts.version, (std::array<std::uint8_t, 2>{3, 2}));
    EXPECT_EQ(c.facts.partition, "PARTITION_1");
    EXPECT_NE(c.facts.node_id, c.facts.zone_id);
    EXPECT_NE(c.facts.app_value, c.facts.binding_value);
    // Handles carry device bits that the client masks off.
    EXPECT_NE(c.mgmt_session & 0xC0000000u, 0u);
    EXPECT_NE(c.mgmt_session, c.crypto_session);

    Bytes block(36, 0);
    // The 36-byte request block holds the masked session at 12 and the partition name from 20.
    // Only the 11 characters are copied; the zero fill of the vector supplies the terminator and
    // the padding.
    set_be32(&block[12], c.mgmt_session & 0x3FFFFFFF);
    std::memcpy(&block[20], "PARTITION_1", 11);
    // The third argument is the reply size asked for. The 264 bytes that come back are a 16-byte
    // response header followed by 248 bytes of command data, which is why the offsets below are
    // written as 16 plus a position in the data; 16 + 20 is byte 36 of the reply.
    E2eReply part = c.command(0xA2, block, 264);
    ASSERT_EQ(part.code, 0u);
    ASSERT_EQ(part.data.size(), 264u);
    EXPECT_EQ(be32(&part.data[0]), 0u);
    std::uint32_t v1 = be32(&part.data[16 + 20]), v2 = be32(&part.data[16 + 24]);
    EXPECT_NE(v1, v2);
    EXPECT_EQ(part.data[16 + 48], 2);

    // The cryptographic channel serves commands under its own handle once authorised.
    Bytes info;
    // Built and sent by hand instead of through command(), because the point is the second
    // channel: the link, the end-to-end client and the session must all be the cryptographic ones,
    // and the reply has to be opened by the same E2eClient that sealed the request.
    Msg reply = c.crypto.call(c.e2e_request(c.crypto_e2e, c.crypto_session, 0x94, info, 748));
    E2eReply hsm_info = c.open_reply(c.crypto_e2e, reply);
    ASSERT_EQ(hsm_info.code, 0u);
    ASSERT_EQ(hsm_info.data.size(), 748u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&hsm_info.data[70]), "KSIM3");

    auto status = Cluster::ctl(json{{"cmd", "status"}});
    ASSERT_TRUE(status.value("ok", false));
    // A lower bound, since other cases on the same cluster may have connected to this HSM before.
    EXPECT_GE(status["hsms"][0]["client_reports"].get<int>(), 1);
}

// Runs the management handshake and opens one channel by hand, leaving out the authorisation that
// connect() would add. The channel itself works, so both refusals arrive as codes inside replies
// that still decrypt, not as a broken link.
TEST_F(SimTest, UnauthorisedOrForeignSessionIsRefused) {
    HsmClient c(port(1), Cluster::dir);
    c.management_handshake();
    c.mgmt_session = c.open_e2e(c.mgmt, c.mgmt_e2e, 1);
    Bytes block(36, 0);
    std::memcpy(&block[20], "PARTITION_1", 11);
    EXPECT_EQ(c.command(0xA2, block, 264).code, rc_invalid_session);
    // Another link's session may not be named on this one.
    Msg m = c.e2e_request(c.mgmt_e2e, c.mgmt_session + 1, 0xA2, block, 264);
    EXPECT_EQ(c.open_reply(c.mgmt_e2e, c.mgmt.call(m)).code, rc_session_handle_invalid);
}

TEST_F(SimTest, EndToEndRecordsOpenInSequenceWhateverTheArrivalOrder) {
    HsmClient c(port(0), Cluster::dir);
    c.connect();
    EXPECT_NE(c.mgmt_e2e.cipher().find("GCM"), std::string::npos);
    Bytes block(36, 0);
    set_be32(&block[12], c.mgmt_session & 0x3FFFFFFF);
    std::memcpy(&block[20], "PARTITION_1", 11);
    // Seal three requests, send them last first; every reply must open.
    std::vector<Msg> sealed;
    // Sealing fixes the record sequence numbers, so the order of this loop decides the order in
    // which the records count, whatever order they are sent in afterwards. The sends below go out
    // as sealed[2], sealed[1], sealed[0].
    for (int i = 0; i < 3; ++i)
        sealed.push_back(c.e2e_request(c.mgmt_e2e, c.mgmt_session, 0xA2, block, 264));
    std::vector<std::uint64_t> ids;
    for (int i = 2; i >= 0; --i) ids.push_back(c.mgmt.send(sealed[static_cast<std::size_t>(i)]));
    std::vector<Msg> replies;
    for (int i = 0; i < 3; ++i) {
        auto r = c.mgmt.recv();
        ASSERT_TRUE(r);
        replies.push_back(*r);
    }
    std::set<std::uint64_t> got;
    for (auto& r : replies) got.insert(r.id());
    // Compared as sets because the arrival order of the replies is not part of the contract; what
    // matters is that the three identifiers returned by send come back.
    EXPECT_EQ(got, std::set<std::uint64_t>(ids.begin(), ids.end()));
    // OpenSSL's client reads in order: open the replies sorted by their sequence number.
    std::sort(replies.begin(), replies.end(), [](const Msg& a, const Msg& b) {
        // The last eight payload bytes carry the record's sequence number, big-endian. In TLS 1.2
        // the number is part of what the record's authentication covers, and OpenSSL counts it up
        // by itself on the reading side, so opening a later record first would fail. Sorting by
        // this trailer restores the order the client expects.
        return be64(&a.payload[a.payload.size() - 8]) < be64(&b.payload[b.payload.size() - 8]);
    });
    for (auto& r : replies) {
        E2eReply opened = c.open_reply(c.mgmt_e2e, r);
        EXPECT_EQ(opened.code, 0u);
        EXPECT_EQ(opened.data.size(), 264u);
    }
    // A record with an already used sequence number is refused in the outer header.
    Msg replay = sealed[0];
    // Sends the very bytes that were already accepted once. The refusal is looked for in the outer
    // header because a record that is not accepted yields no inner reply to open, and the check
    // asks only for a nonzero status, not for a particular code.
    EXPECT_NE(c.mgmt.call(replay).status(), 0u);
}

TEST_F(SimTest, EveryOfferedSuiteFamilyCarriesCommands) {
    for (const char* suite : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"}) {
        HsmClient c(port(2), Cluster::dir);
        // The client is replaced before connect(), since the suite is settled during the handshake
        // that connect() runs. Only the management end is changed; the cryptographic channel keeps
        // the default suites of HsmClient.
        c.mgmt_e2e = E2eClient(Cluster::dir / "hsm_ca.pem", suite);
        c.connect();
        EXPECT_EQ(c.mgmt_e2e.cipher(), suite);
        Bytes block(36, 0);
        set_be32(&block[12], c.mgmt_session & 0x3FFFFFFF);
        std::memcpy(&block[20], "PARTITION_1", 11);
        EXPECT_EQ(c.command(0xA2, block, 264).data.size(), 264u) << suite;
    }
    // A client that would take TLS 1.3 still gets a TLS 1.2 session, without tripping its
    // downgrade check.
    {
        HsmClient c(port(2), Cluster::dir);
        // A null suite list keeps the default suites, and the last argument makes the client offer
        // TLS 1.3 as well.
        c.mgmt_e2e = E2eClient(Cluster::dir / "hsm_ca.pem", nullptr, true);
        c.connect();
        EXPECT_EQ(c.mgmt_e2e.version(), "TLSv1.2");
    }
    // A suite outside the offered set does not negotiate.
    HsmClient c(port(2), Cluster::dir);
    // AES128-SHA256 is a CBC suite of TLS 1.2, so the client is able to offer it and the refusal
    // has to come from the other side. The management handshake runs first so that the failure can
    // only come from open_e2e, which reports a failed negotiation by throwing.
    c.mgmt_e2e = E2eClient(Cluster::dir / "hsm_ca.pem", "ECDHE-ECDSA-AES128-SHA256");
    c.management_handshake();
    EXPECT_THROW(c.open_e2e(c.mgmt, c.mgmt_e2e, 1), std::runtime_error);
}

TEST_F(SimTest, LoginSucceedsAndEachFailureHasItsCode) {
    HsmClient c(port(1), Cluster::dir);
    c.connect();
    // pin_part yields the user name when its second argument is false and the password when it is
    // true. Type 1 goes with the "pin" user below and type 2 with the "officer_pin" user.
    const std::string cu = pin_part("pin", false), cu_pw = pin_part("pin", true);
    const std::string co = pin_part("officer_pin", false), co_pw = pin_part("officer_pin", true);

    struct Case {
        const char* what;
        std::uint32_t type;
        std::string name, password;
        std::uint32_t expected;
    };
    // These rows run while nobody is logged in, as an open login would change the expected codes.
    // Take care when adding rows with a wrong password for the same user: the locking case shows
    // that the fifth failure in a row returns rc_locked, which would break the successful login
    // further down.
    const Case before_login[] = {
        {"wrong password", 1, cu, cu_pw + "x", rc_login_failure},
        {"unknown user", 1, "nobody_here", cu_pw, rc_no_user},
        {"wrong user type", 2, cu, cu_pw, rc_user_type},
    };
    for (const auto& k : before_login)
        EXPECT_EQ(c.login(k.type, k.name, k.password), k.expected) << k.what;
    EXPECT_EQ(c.logout(), rc_not_logged_in);

    // A password bound to another application value is not accepted.
    Bytes ct = c.encrypt_password(cu_pw, c.mgmt_session, c.facts.app_value);
    // Repeats the login message by hand, because login() offers no way to choose the binding. The
    // block announces the ciphertext length, the ciphertext follows directly, and the whole is
    // padded with zeros to a fixed 549 bytes.
    Bytes data = c.user_block(1, cu, static_cast<std::uint32_t>(ct.size()), c.mgmt_session);
    data.insert(data.end(), ct.begin(), ct.end());
    data.resize(549, 0);
    EXPECT_EQ(c.command(0x0D, data).code, rc_auth_input);

    EXPECT_EQ(c.login(1, cu, cu_pw), 0u);
    // The same user again and a different user get different codes, 0x9F and 0x9E. Neither refusal
    // disturbs the existing login, which is why the first logout below succeeds and the second
    // finds nobody logged in.
    EXPECT_EQ(c.login(1, cu, cu_pw), rc_already_logged_in);
    EXPECT_EQ(c.login(2, co, co_pw), rc_another_logged_in);
    EXPECT_EQ(c.logout(), 0u);
    EXPECT_EQ(c.logout(), rc_not_logged_in);
}

TEST_F(SimTest, RepeatedWrongPasswordsLockTheUser) {
    HsmClient c(port(2), Cluster::dir);
    c.connect();
    const std::string co = pin_part("officer_pin", false), co_pw = pin_part("officer_pin", true);
    ASSERT_EQ(c.login(2, co, co_pw), 0u);
    // Uses a throwaway user, so the lock cannot hit the accounts the other cases log in with. The
    // officer must log out first, because a login on an occupied session would return
    // rc_another_logged_in instead of a password failure.
    ASSERT_EQ(c.create_user(1, "lock_me", "right-password"), 0u);
    ASSERT_EQ(c.logout(), 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.login(1, "lock_me", "wrong"), rc_login_failure);
    // The fifth wrong password is the one that locks: four attempts return 0xA3 and this one
    // already returns 0xA4. From then on the right password gets the same answer, so the code no
    // longer tells whether the password matched.
    EXPECT_EQ(c.login(1, "lock_me", "wrong"), rc_locked);
    EXPECT_EQ(c.login(1, "lock_me", "right-password"), rc_locked);
    // An officer's password reset unlocks the user.
    ASSERT_EQ(c.login(2, co, co_pw), 0u);
    EXPECT_EQ(c.change_password("lock_me", "new-password"), 0u);
    // Deleting keeps the name free on the shared cluster. The checks from the password reset
    // onward are EXPECT, so a failure there does not skip this step.
    EXPECT_EQ(c.delete_user("lock_me"), 0u) << "cleanup";
    EXPECT_EQ(c.logout(), 0u);
}

TEST_F(SimTest, UsersArePagedCreatedChangedAndDeleted) {
    HsmClient c(port(0), Cluster::dir);
    c.connect();
    const std::string co = pin_part("officer_pin", false), co_pw = pin_part("officer_pin", true);
    // Tried before the officer logs in, so the refusal concerns the missing officer and not the
    // name or the password.
    EXPECT_EQ(c.create_user(1, "early", "pw"), rc_co_not_logged_in);
    ASSERT_EQ(c.login(2, co, co_pw), 0u);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(c.create_user(1, "paged_" + std::to_string(i), "secret" + std::to_string(i)), 0u);
    EXPECT_EQ(c.create_user(1, "paged_0", "again"), rc_user_exists);
    // The hyphen makes the name unacceptable. Only a nonzero code is required here, not a specific
    // one.
    EXPECT_NE(c.create_user(1, "bad-name", "pw"), 0u);

    // Page through with two records per page until a page holds all remaining users.
    std::vector<std::string> names;
    std::uint32_t last = 0;
    // The bound of 20 pages, at most 40 users, stops the loop if the end condition is never met.
    // Should the shared cluster come to hold more users than that, the loop would end early and
    // the names checked afterwards could be missing.
    for (int page = 0; page < 20; ++page) {
        // The reply size is 24 + 88 = 112 bytes: a 16-byte response header, two count words, and
        // room for two 44-byte records.
        E2eReply r = c.command(0xFD, list_block(c.mgmt_session, last, 2), 24 + 88);
        ASSERT_EQ(r.code, 0u);
        ASSERT_GE(r.data.size(), 24u);
        // count is the number of users still beyond the last id, and n is how many of them this
        // page carries. With seven users the pages give count and n as 7 and 2, 5 and 2, 3 and 2,
        // 1 and 1, and the loop stops at the fourth, where the two are equal.
        std::uint32_t count = be32(&r.data[16]), n = be32(&r.data[20]);
        ASSERT_LE(n, 2u);
        ASSERT_EQ(r.data.size(), 24u + 44u * n);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::size_t off = 24 + 44 * i;
            // Paging works only if ids rise strictly, since the highest one seen becomes the start
            // of the next request. Taking the maximum keeps that start from moving backwards when
            // the expectation fails, so the loop does not fetch the same page again.
            EXPECT_GT(be32(&r.data[off]), last);
            last = std::max(last, be32(&r.data[off]));
            names.push_back(record_name(r.data, off));
        }
        if (n == count) break;
    }
    std::set<std::string> all(names.begin(), names.end());
    EXPECT_EQ(all.size(), names.size()) << "no user twice";
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(all.contains("paged_" + std::to_string(i)));
    EXPECT_TRUE(all.contains(co));

    // A password long enough to need the second fragment of the inner packet.
    const std::string long_password(9000, 'p');
    ASSERT_EQ(c.create_user(1, "two_fragments", long_password), 0u);
    EXPECT_EQ(c.change_password("two_fragments", long_password + "q"), 0u);
    EXPECT_EQ(c.delete_user("two_fragments"), 0u);

    EXPECT_EQ(c.change_password("paged_1", "changed"), 0u);
    EXPECT_EQ(c.logout(), 0u);
    // Shows that the old password stopped working before the new one is tried. The single failure
    // stays well below the number that locks a user.
    EXPECT_EQ(c.login(1, "paged_1", "secret1"), rc_login_failure);
    EXPECT_EQ(c.login(1, "paged_1", "changed"), 0u);
    EXPECT_EQ(c.logout(), 0u);
    // Deleting needs the officer, and the session was last used by a crypto user who has logged
    // out. Repeating the deletion of paged_0 then confirms that the name is really gone.
    ASSERT_EQ(c.login(2, co, co_pw), 0u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.delete_user("paged_" + std::to_string(i)), 0u);
    EXPECT_EQ(c.delete_user("paged_0"), rc_no_user);
    EXPECT_EQ(c.logout(), 0u);
}

TEST_F(SimTest, KeepAliveClusterInfoAndClientDataAnswerOnThePlainLink) {
    // A bare RawLink without an end-to-end session: the message types used in this case travel in
    // the outer frame alone, with no login and no authorisation.
    RawLink link(port(0), Cluster::dir);
    Msg keep_alive = Msg::plain(3);
    std::uint64_t id = link.send(keep_alive);
    auto reply = link.recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), 3);
    EXPECT_EQ(reply->id(), id);
    EXPECT_TRUE(reply->payload.empty());

    Msg cluster = Msg::plain(33);
    // Bytes 18 and 19 carry 4360 in little-endian order: 4360 is 0x1108, so 0x08 goes first and
    // 0x11 second. The reply payload is then expected to have exactly that size.
    cluster.h[18] = 4360 & 0xFF;
    cluster.h[19] = 4360 >> 8;
    Msg info = link.call(cluster);
    ASSERT_EQ(info.payload.size(), 4360u);
    // The table has a fixed size of 32 entries of 136 bytes, 4352 in all, and the number of
    // entries in use follows as a 64-bit value, which gives the total of 4360.
    ASSERT_EQ(le64(&info.payload[4352]), 3u);
    std::set<std::uint16_t> nodes;
    for (int i = 0; i < 3; ++i) {
        // An entry starts with the address as terminated text, with the zone at 128 and the node
        // at 130, both 16-bit little-endian. The set outside the loop shows that no two HSMs share
        // a node number.
        const std::uint8_t* e = &info.payload[136 * static_cast<std::size_t>(i)];
        EXPECT_STREQ(reinterpret_cast<const char*>(e), "127.0.0.1");
        std::uint16_t zone = static_cast<std::uint16_t>(e[128] | (e[129] << 8));
        std::uint16_t node = static_cast<std::uint16_t>(e[130] | (e[131] << 8));
        EXPECT_NE(zone, node);
        nodes.insert(node);
    }
    EXPECT_EQ(nodes.size(), 3u);

    auto client_data = [&link] {
        std::string doc =
            R"({"request_id":"00000000-0000-4000-8000-000000000001","body":{"operation":"GetClientData","parameters":null}})";
        // The payload is a four-byte little-endian 1 followed directly by the JSON text, without a
        // terminator. The opcode field of the header is set to 1 too.
        Bytes p(4, 0);
        set_le32(p.data(), 1);
        p.insert(p.end(), doc.begin(), doc.end());
        Msg m = Msg::plain(0xAB, p);
        m.h[20] = 1;
        Msg r = link.call(m);
        EXPECT_EQ(r.status(), 0u);
        // The last argument turns exceptions off, so text that is not JSON gives a discarded value
        // instead of throwing out of the lambda.
        return json::parse(r.payload.begin(), r.payload.end(), nullptr, false);
    };
    json first = client_data();
    EXPECT_EQ(first["request_id"], "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(first["body"]["operation"], "GetClientData");
    EXPECT_TRUE(first["body"]["result"]["Ok"]["allowed_features"].is_array());

    ASSERT_TRUE(
        Cluster::ctl(json{{"cmd", "set_features"}, {"hsm", 0}, {"features", {"AllowMldsa"}}})
            .value("ok", false));
    // Sent again on the same link, so a changed feature list has to show up without a reconnect.
    EXPECT_EQ(client_data()["body"]["result"]["Ok"]["allowed_features"], json({"AllowMldsa"}));
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "set_features"}, {"hsm", 0}, {"features", nullptr}})
                    .value("ok", false));
    EXPECT_EQ(client_data()["body"]["result"]["Err"], "ConfigFileNotFound");
    // The previous step left HSM 0 answering with an error for its client data. TearDown clears
    // faults only, so the case sets a working list again for those that follow.
    Cluster::ctl(json{{"cmd", "set_features"},
                      {"hsm", 0},
                      {"features", {"MtlsConfiguration", "EcdsaVerify", "AllowMldsa"}}});
}

TEST_F(SimTest, StopAndStartHsmClosesLinksAndListener) {
    RawLink before(port(2), Cluster::dir);
    ASSERT_TRUE(before.connected());
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "stop_hsm"}, {"hsm", 2}}).value("ok", false));
    EXPECT_TRUE(before.closes());
    // The constructor does not throw when nothing is listening; it leaves the link unconnected,
    // which connected() reports.
    RawLink refused(port(2), Cluster::dir);
    EXPECT_FALSE(refused.connected());
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "start_hsm"}, {"hsm", 2}}).value("ok", false));
    RawLink after(port(2), Cluster::dir);
    ASSERT_TRUE(after.connected());
    EXPECT_EQ(after.call(Msg::plain(3)).type(), 3);
    // Back to back, the port is free again at once.
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "stop_hsm"}, {"hsm", 2}}).value("ok", false));
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "start_hsm"}, {"hsm", 2}}).value("ok", false));
    // This link was opened after the first restart, so it must have been cut by the second stop.
    // That shows the quick stop and start really took the HSM down instead of leaving old links
    // running.
    EXPECT_TRUE(after.closes());
    RawLink again(port(2), Cluster::dir);
    EXPECT_TRUE(again.connected());
}

TEST_F(SimTest, FailAnswersTheNextCommandsWithTheGivenCode) {
    HsmClient c(port(1), Cluster::dir);
    c.connect();
    Bytes block(36, 0);
    set_be32(&block[12], c.mgmt_session & 0x3FFFFFFF);
    std::memcpy(&block[20], "PARTITION_1", 11);
    // Throttling in the outer header, twice; the third command goes through.
    ASSERT_TRUE(
        Cluster::ctl(
            json{{"cmd", "fail"}, {"hsm", 1}, {"opcode", 0xA2}, {"count", 2}, {"code", rc_busy}})
            .value("ok", false));
    // The injected count is used up by exactly these two commands. The refusal sits in the outer
    // header, so outer_status is compared here, while the third command is judged by its inner
    // code.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.command(0xA2, block, 264).outer_status, rc_busy);
    EXPECT_EQ(c.command(0xA2, block, 264).code, 0u);
    // Inside the end-to-end reply, and on a plain message type.
    Cluster::ctl(
        json{{"cmd", "fail"}, {"hsm", 1}, {"opcode", 0xA2}, {"code", 0xAD}, {"layer", "inner"}});
    // With the inner layer the frame itself succeeds, so the outer status stays 0. The code
    // appears twice inside: in the inner packet, read into code, and in the first word of the
    // response header at the start of data.
    E2eReply inner = c.command(0xA2, block, 264);
    EXPECT_EQ(inner.outer_status, 0u);
    EXPECT_EQ(inner.code, 0xADu);
    EXPECT_EQ(be32(&inner.data[0]), 0xADu);
    // No count is given, so the fault answers one message and is spent, as the two calls after it
    // show. Selecting by msg_type reaches plain messages, which the opcode selector above does not
    // address.
    Cluster::ctl(json{{"cmd", "fail"}, {"hsm", 1}, {"msg_type", 3}, {"code", rc_busy}});
    EXPECT_EQ(c.mgmt.call(Msg::plain(3)).status(), rc_busy);
    EXPECT_EQ(c.mgmt.call(Msg::plain(3)).status(), 0u);
}

TEST_F(SimTest, DelayLetsLaterRepliesOvertake) {
    RawLink link(port(0), Cluster::dir);
    // The delay matches message type 10 alone, so the keep-alive sent second is answered at once
    // and overtakes it on the same link. A client must therefore pair replies by identifier and
    // not by order.
    Cluster::ctl(json{{"cmd", "delay"}, {"hsm", 0}, {"ms", 300}, {"msg_type", 10}});
    std::uint64_t slow = link.send(Msg::plain(10, Bytes{2, 9}));
    std::uint64_t fast = link.send(Msg::plain(3));
    auto first = link.recv();
    auto second = link.recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id(), fast);
    EXPECT_EQ(second->id(), slow);
}

TEST_F(SimTest, ReorderReleasesAGroupOfRepliesReversed) {
    RawLink link(port(0), Cluster::dir);
    Cluster::ctl(json{{"cmd", "reorder"}, {"hsm", 0}, {"count", 3}});
    std::vector<std::uint64_t> ids;
    // The three requests have to be on the way before the first read: the simulator holds the
    // replies until the group of three is complete, so reading after one request would only run
    // into the time-out. Requests 0, 1, 2 are then answered as 2, 1, 0.
    for (int i = 0; i < 3; ++i) ids.push_back(link.send(Msg::plain(3)));
    for (int i = 2; i >= 0; --i) {
        auto r = link.recv();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->id(), ids[static_cast<std::size_t>(i)]);
    }
}

TEST_F(SimTest, DuplicateSendsTheReplyTwice) {
    RawLink link(port(0), Cluster::dir);
    Cluster::ctl(json{{"cmd", "duplicate"}, {"hsm", 0}});
    std::uint64_t id = link.send(Msg::plain(3));
    auto a = link.recv(), b = link.recv();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id(), id);
    EXPECT_EQ(b->id(), id);
    // An ordinary request still works afterwards, so the surplus frame did not damage the link.
    EXPECT_EQ(link.call(Msg::plain(3)).type(), 3);
}

TEST_F(SimTest, DropLinkCutsAFrameInTheMiddle) {
    RawLink link(port(0), Cluster::dir);
    Cluster::ctl(json{{"cmd", "drop_link"}, {"hsm", 0}});
    Msg info_req = Msg::plain(0xF4, Bytes(48, 0));
    link.send(info_req);
    Bytes got = link.drain(3000);
    // A whole reply would be 56 header bytes plus a 64-byte payload, 120 in total. Anything from 1
    // to 119 bytes proves that the cut came inside the frame, and the recv after it must find
    // nothing more.
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 56u + 64u);
    EXPECT_FALSE(link.recv(200));
}

TEST_F(SimTest, SilentAfterHeaderSendsOnlyTheHeader) {
    RawLink link(port(0), Cluster::dir);
    Cluster::ctl(json{{"cmd", "silent_after_header"}, {"hsm", 0}});
    link.send(Msg::plain(0xF4, Bytes(48, 0)));
    Bytes got = link.drain(500);
    ASSERT_EQ(got.size(), 56u);
    // The header that does arrive still announces 64 payload bytes, little-endian at 16. A client
    // that trusts it would wait for bytes that do not come, which is the situation this fault
    // creates.
    EXPECT_EQ(got[16] | (got[17] << 8), 64);
    link.send(Msg::plain(3));
    EXPECT_TRUE(link.drain(300).empty()) << "the link stays mute";
}

TEST_F(SimTest, PushesReachManagementLinks) {
    HsmClient c(port(2), Cluster::dir);
    c.connect();
    json pushed = Cluster::ctl(json{{"cmd", "push_cluster_info"}, {"hsm", 2}, {"version", 7}});
    ASSERT_TRUE(pushed.value("ok", false));
    auto info = c.mgmt.recv();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type(), 85);
    // A push answers no request and carries identifier 0, while the client numbers its own
    // requests from 1, so the two cannot be confused.
    EXPECT_EQ(info->id(), 0u);
    // The payload is a 24-byte head, with the version first and the entry count second, followed
    // by two entries of 148 bytes: 320 in total. The sending HSM leaves itself out, so the ports
    // found below belong to HSMs 0 and 1.
    ASSERT_EQ(info->payload.size(), 24u + 2u * 148u);
    EXPECT_EQ(le32(&info->payload[0]), 7u);
    EXPECT_EQ(le32(&info->payload[4]), 2u);
    std::set<std::uint16_t> other_ports;
    for (int i = 0; i < 2; ++i) {
        const std::uint8_t* e = &info->payload[24 + 148 * static_cast<std::size_t>(i)];
        other_ports.insert(static_cast<std::uint16_t>(e[128] | (e[129] << 8)));
        EXPECT_NE(le32(e + 132), le32(e + 136));
        EXPECT_EQ(e[140], 1);
    }
    EXPECT_EQ(other_ports, (std::set<std::uint16_t>{port(0), port(1)}));
    EXPECT_FALSE(c.crypto.recv(200)) << "pushes go to the management link only";

    ASSERT_TRUE(Cluster::ctl(
                    json{{"cmd", "push_mitigation"}, {"hsm", 2}, {"key_handle", 4097}, {"code", 0}})
                    .value("ok", false));
    auto mitigation = c.mgmt.recv();
    ASSERT_TRUE(mitigation);
    EXPECT_EQ(mitigation->type(), 108);
    ASSERT_EQ(mitigation->payload.size(), 8u);
    EXPECT_EQ(le64(mitigation->payload.data()), 4097u);
}

// A persistent-key mitigation request takes no reply of its own: the answer is message 108 on
// the same link, with the outcome in its status.
TEST_F(SimTest, MitigationRequestIsAnsweredWithAPushedOutcome) {
    HsmClient c(port(1), Cluster::dir);
    c.connect();
    // The handle is written twice, little-endian: at the start of the 24-byte payload and again in
    // header bytes 24-31. The two must agree for the request to be accepted. The result may be
    // empty on a time-out, so callers assert it before reading.
    auto request = [&c](std::uint64_t handle) {
        Bytes payload(24, 0);
        set_le64(payload.data(), handle);
        Msg m = Msg::plain(20, payload);
        set_le64(&m.h[24], handle);
        c.crypto.send(m);
        return c.crypto.recv();
    };
    auto answer = request(0x0102030405060708);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type(), 108);
    EXPECT_EQ(answer->status(), 0u);
    EXPECT_EQ(answer->id(), 0u);
    ASSERT_EQ(answer->payload.size(), 8u);
    EXPECT_EQ(le64(answer->payload.data()), 0x0102030405060708u);
    EXPECT_FALSE(c.mgmt.recv(200)) << "the answer goes to the requesting link only";

    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "fail"}, {"hsm", 1}, {"msg_type", 20}, {"code", 129}})
                    .value("ok", false));
    auto failed = request(9);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type(), 108);
    EXPECT_EQ(failed->status(), 129u);
    // A failed outcome still names the key, so a client can tell which request it belongs to even
    // though the identifier is 0.
    EXPECT_EQ(le64(failed->payload.data()), 9u);

    // Another layout is refused: a short record, a stray byte after the handle, a header that
    // names another key. Every request is recorded as it came.
    auto raw = [&c](Bytes payload, std::uint64_t header_handle) {
        // Like request, but payload and header handle are given separately so that they can be
        // made to disagree.
        Msg m = Msg::plain(20, payload);
        set_le64(&m.h[24], header_handle);
        c.crypto.send(m);
        return c.crypto.recv();
    };
    Bytes record(24, 0);
    set_le64(record.data(), 11);
    Bytes stray = record;
    stray[20] = 1;
    // Three rows, one broken rule each: eight bytes instead of 24, a nonzero byte at 20, and a
    // header naming key 12 while the record names key 11. The order matters, because the recorded
    // list is checked from its end.
    for (const auto& [payload, header] : std::vector<std::pair<Bytes, std::uint64_t>>{
             {Bytes(record.begin(), record.begin() + 8), 11}, {stray, 11}, {record, 12}}) {
        auto refused = raw(payload, header);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status(), 0x81u);
    }
    json recorded = Cluster::ctl(json{{"cmd", "mitigations"}, {"hsm", 1}});
    ASSERT_TRUE(recorded.value("ok", false));
    const auto& records = recorded["records"];
    ASSERT_GE(records.size(), 5u);
    // This case sent five requests: one good, one with an injected fault and three refused.
    // Counting from the end finds them even when the simulator already held older records, so size
    // - 5 is the good one, size - 4 the faulted one, and the last is the row with header handle
    // 12.
    const auto& first = records[records.size() - 5];
    EXPECT_EQ(first["key_handle"], 0x0102030405060708u);
    EXPECT_EQ(first["header_handle"], 0x0102030405060708u);
    EXPECT_EQ(first["link"], "cryptographic");
    EXPECT_EQ(first["status"], 0);
    // The payload is kept as hex in the order it was sent, so the little-endian handle
    // 0x0102030405060708 starts with 08. The other 16 bytes were zero and give 32 more digits.
    EXPECT_EQ(first["payload"], "0807060504030201" + std::string(32, '0'));
    EXPECT_EQ(records[records.size() - 4]["status"], 0) << "faults are not recorded";
    EXPECT_EQ(records.back()["header_handle"], 12u);
    EXPECT_EQ(records.back()["status"], 0x81);

    // Pushed on command to the cryptographic links, or to every link.
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "push_mitigation"},
                                  {"hsm", 1},
                                  {"key_handle", 5},
                                  {"link", "cryptographic"}})
                    .value("ok", false));
    auto pushed = c.crypto.recv();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(le64(pushed->payload.data()), 5u);
    EXPECT_FALSE(c.mgmt.recv(200));
    json both = Cluster::ctl(
        json{{"cmd", "push_mitigation"}, {"hsm", 1}, {"key_handle", 6}, {"link", "all"}});
    // This client holds one link of each kind, so at least two copies must have gone out. More
    // would be fine, as the count covers the links of the HSM and not just this client's.
    EXPECT_GE(both.value("sent", 0), 2);
    EXPECT_TRUE(c.mgmt.recv());
    EXPECT_TRUE(c.crypto.recv());
    // The fallback is true, so an answer without an "ok" field fails the check instead of passing
    // as a refusal.
    EXPECT_FALSE(Cluster::ctl(json{{"cmd", "push_mitigation"}, {"key_handle", 6}, {"link", "x"}})
                     .value("ok", true));
}

TEST_F(SimTest, ManyLinksWithManyRequestsInFlight) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            HsmClient c(port(t % 3), Cluster::dir);
            c.connect();
            Bytes block(36, 0);
            set_be32(&block[12], c.crypto_session & 0x3FFFFFFF);
            std::memcpy(&block[20], "PARTITION_1", 11);
            std::vector<Msg> batch;
            for (int i = 0; i < 50; ++i)
                batch.push_back(c.e2e_request(c.mgmt_e2e, c.mgmt_session, 0xA2, block, 264));
            // All 50 requests are sent before the first reply is read, which is what puts many of
            // them in flight at once. A reply that does not arrive merely leaves the total short
            // of the 400 expected at the end.
            for (auto& m : batch) c.mgmt.send(m);
            std::vector<Msg> replies;
            for (int i = 0; i < 50; ++i)
                if (auto r = c.mgmt.recv()) replies.push_back(*r);
            // As in the sequence case, replies may arrive in any order but have to be opened by
            // ascending sequence number.
            std::sort(replies.begin(), replies.end(), [](const Msg& a, const Msg& b) {
                return be64(&a.payload[a.payload.size() - 8]) <
                       be64(&b.payload[b.payload.size() - 8]);
            });
            for (auto& r : replies)
                if (c.open_reply(c.mgmt_e2e, r).code == 0) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8 * 50);
}

TEST_F(SimTest, ClientCertificateIsOptionalByDefault) {
    RawLink anonymous(port(1), Cluster::dir, false);
    ASSERT_TRUE(anonymous.connected());
    EXPECT_EQ(anonymous.call(Msg::plain(3)).type(), 3);
}

TEST(SimOptions, RequiredClientCertificateRefusesAnonymousLinks) {
    fs::path dir = Cluster::dir.parent_path() / "sim-mtls-cluster";
    fs::create_directories(dir);
    // A marker left by an earlier run would end the wait below before the new process is
    // listening.
    fs::remove(dir / "ready");
    std::vector<std::string> argv{
        Cluster::sim, "serve", "--dir", dir.string(), "--hsms", "1", "--require-client-cert"};
    // posix_spawn wants mutable, null-terminated pointers. They point into the strings of argv,
    // which must therefore stay alive and unchanged until the call has returned.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    // Waits at most 400 times 25 ms, ten seconds, and goes on either way. If the cluster did not
    // come up, the failure shows in the connection made with a certificate further down.
    for (int i = 0; i < 400 && !fs::exists(dir / "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream f(dir / "ports");
    unsigned p = 0;
    f >> p;
    {
        RawLink anonymous(static_cast<std::uint16_t>(p), dir, false);
        // Under TLS 1.3 the refusal may only show on the first read.
        bool answered = false;
        // A refusal has two accepted shapes: no connection at all, or a connection whose first
        // call throws. Both leave answered false.
        if (anonymous.connected()) {
            try {
                answered = anonymous.call(Msg::plain(3)).type() == 3;
            } catch (const std::exception&) {
            }
        }
        EXPECT_FALSE(answered);
        RawLink with_cert(static_cast<std::uint16_t>(p), dir, true);
        ASSERT_TRUE(with_cert.connected());
        EXPECT_EQ(with_cert.call(Msg::plain(3)).type(), 3);
    }
    // The inner block has ended, so both links are closed before the cluster is told to stop.
    // waitpid then collects the child, which would otherwise remain as a zombie.
    run_output({Cluster::sim, "ctl", dir.string(), R"({"cmd":"shutdown"})"});
    ::waitpid(pid, nullptr, 0);
}

TEST_F(SimTest, ClusterDirectoryHoldsAConfigurationNamingItsHsms) {
    std::ifstream f(Cluster::dir / "kestrion_config.json");
    // Parsing without exceptions turns a missing or malformed file into a discarded value, which
    // the assertion below reports.
    json config = json::parse(f, nullptr, false);
    ASSERT_FALSE(config.is_discarded());
    const json& cluster = config["clusters"][0]["cluster"];
    EXPECT_EQ(config["clusters"][0]["type"], "orvo");
    EXPECT_TRUE(fs::exists(cluster["hsm_ca_file"].get<std::string>()));
    EXPECT_TRUE(fs::exists(cluster["client_cert_path"].get<std::string>()));
    ASSERT_EQ(cluster["servers"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cluster["servers"][i]["port"], port(i));
        EXPECT_EQ(cluster["servers"][i]["enable"], true);
    }
    EXPECT_EQ(fs::status(Cluster::dir / "pin").permissions() & fs::perms::others_read,
              fs::perms::none);
}

// The id and type of a user as one HSM lists it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> listed_user(HsmClient& c,
                                                                   const std::string& name) {
    // Asks for up to 200 users in a single page, so a user beyond those is not found. The reply
    // size is 24 + 44 * 200 = 8824 bytes. An unsuccessful listing and an absent name both give an
    // empty result. No login is needed, only an authorised channel.
    E2eReply r = c.command(0xFD, list_block(c.mgmt_session, 0, 200), 24 + 44 * 200);
    if (r.code != 0 || r.data.size() < 24) return std::nullopt;
    for (std::uint32_t i = 0; i < be32(&r.data[20]); ++i) {
        std::size_t off = 24 + 44 * i;
        if (record_name(r.data, off) == name)
            return std::pair{be32(&r.data[off]), be32(&r.data[off + 4])};
    }
    return std::nullopt;
}

// Builds the 40-byte request with the masked session at 12 and the user id as a 64-bit value at
// 24. On success the reply holds a 16-byte header, the blob length at 16 and the blob from 20 on;
// 8192 is the room granted for all of it.
E2eReply extract_masked_user(HsmClient& c, std::uint64_t user_id) {
    Bytes block(40, 0);
    set_be32(&block[12], c.mgmt_session & 0x3FFFFFFF);
    block[16] = 1;  // a user
    set_be64(&block[24], user_id);
    return c.command(0x81, block, 8192);
}

// Inserted on the cryptographic link, as the client does; the login is the application's.
E2eReply insert_masked_user(HsmClient& c, std::uint64_t user_id, const Bytes& blob,
                            bool force = true) {
    // The fixed part is 32 bytes, with the force flag at 16 and the id at 24. The blob length goes
    // to 32-35, which the resize to 36 makes room for, and the blob starts at 36. The session must
    // be the cryptographic one, because the request is sealed and sent on that channel.
    Bytes data(32, 0);
    set_be32(&data[12], c.crypto_session & 0x3FFFFFFF);
    set_be32(&data[16], force ? 1 : 0);
    set_be64(&data[24], user_id);
    data.resize(36);
    set_be32(&data[32], static_cast<std::uint32_t>(blob.size()));
    data.insert(data.end(), blob.begin(), blob.end());
    return c.open_reply(
        c.crypto_e2e, c.crypto.call(c.e2e_request(c.crypto_e2e, c.crypto_session, 0x82, data, 24)));
}

TEST_F(SimTest, MaskedUserMovesToAnotherHsmWithItsIdAndPassword) {
    const std::string cu = pin_part("pin", false), cu_pw = pin_part("pin", true);
    // The user is created on HSM 0 alone, so its later appearance on HSM 1 can only come from the
    // masked copy. The mixed-case name is found as "masked_one" afterwards, which shows that names
    // are folded to lower case.
    json added = Cluster::ctl(json{{"cmd", "add_user"},
                                   {"hsm", 0},
                                   {"name", "Masked_One"},
                                   {"type", 1},
                                   {"password", "masked-pw"}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    ASSERT_EQ(added["users"].size(), 1u);
    const auto id = added["users"][0]["id"].get<std::uint32_t>();

    HsmClient source(port(0), Cluster::dir);
    source.connect();
    EXPECT_EQ(extract_masked_user(source, id).code, rc_not_logged_in);
    ASSERT_EQ(source.login(1, cu, cu_pw), 0u);
    EXPECT_EQ(extract_masked_user(source, 0xFFFFFF).code, rc_no_user);
    E2eReply extracted = extract_masked_user(source, id);
    ASSERT_EQ(extracted.code, 0u);
    ASSERT_GE(extracted.data.size(), 20u);
    EXPECT_EQ(be32(&extracted.data[0]), 0u);
    const std::uint32_t length = be32(&extracted.data[16]);
    ASSERT_EQ(extracted.data.size(), 20u + length);
    ASSERT_GE(length, 24u);
    // The blob is 8 bytes followed by whole 16-byte blocks; a length of 72, for instance, is 8 +
    // 64. The refused inputs below are built around this shape.
    EXPECT_EQ((length - 8) % 16, 0u);
    const Bytes blob(extracted.data.begin() + 20, extracted.data.end());
    EXPECT_EQ(std::search(blob.begin(), blob.end(), "masked_one", "masked_one" + 10), blob.end())
        << "the record is encrypted";

    HsmClient target(port(1), Cluster::dir);
    target.connect();
    EXPECT_EQ(insert_masked_user(target, id, blob).code, rc_not_logged_in);
    ASSERT_EQ(target.login(1, cu, cu_pw), 0u);
    Bytes changed = blob;
    // Flips one bit in the middle and leaves the length alone, so the refusal must come from the
    // integrity check and not from the length check.
    changed[changed.size() / 2] ^= 1;
    // Removing 16 bytes keeps the shape of 8 plus whole blocks and is noticed only when the blob
    // is unwrapped, giving 0xA9. Removing a single byte breaks the shape and gives 0x81.
    const struct {
        const char* what;
        Bytes blob;
        std::uint32_t expected;
    } refused[] = {
        {"a changed byte", changed, rc_invalid_object},
        {"one block short", Bytes(blob.begin(), blob.end() - 16), rc_invalid_object},
        {"not 8 plus whole blocks", Bytes(blob.begin(), blob.end() - 1), rc_invalid_input},
    };
    for (const auto& k : refused)
        EXPECT_EQ(insert_masked_user(target, id, k.blob).code, k.expected) << k.what;
    EXPECT_FALSE(listed_user(target, "masked_one")) << "nothing refused was created";

    ASSERT_EQ(insert_masked_user(target, id, blob).code, 0u);
    EXPECT_EQ(listed_user(target, "masked_one"), (std::pair{id, 1u})) << "the forced id is kept";
    // The source holds the user, the target now too: both refuse it as existing.
    EXPECT_EQ(insert_masked_user(target, id, blob).code, rc_user_exists);
    EXPECT_EQ(insert_masked_user(source, id, blob).code, rc_user_exists);
    // Fresh ids stay clear of the forced one.
    json later = Cluster::ctl(json{
        {"cmd", "add_user"}, {"hsm", 1}, {"name", "after_mask"}, {"type", 1}, {"password", "p"}});
    ASSERT_TRUE(later.value("ok", false)) << later.dump();
    EXPECT_GT(later["users"][0]["id"].get<std::uint32_t>(), id);

    // The password travelled as its verifier: it logs the user in on the target.
    HsmClient user(port(1), Cluster::dir);
    user.connect();
    EXPECT_EQ(user.login(1, "masked_one", "masked-pw-x"), rc_login_failure);
    EXPECT_EQ(user.login(1, "masked_one", "masked-pw"), 0u);

    // Another user holding the forced id on a third HSM makes the insert fail there.
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "add_user"},
                                  {"hsm", 2},
                                  {"name", "id_holder"},
                                  {"type", 1},
                                  {"password", "p"},
                                  {"id", id}})
                    .value("ok", false));
    HsmClient third(port(2), Cluster::dir);
    third.connect();
    ASSERT_EQ(third.login(1, cu, cu_pw), 0u);
    // The name is still free on this HSM, so the refusal comes from the id alone. The listing
    // after it confirms that the user was not added under some other id.
    EXPECT_EQ(insert_masked_user(third, id, blob).code, rc_user_exists);
    EXPECT_FALSE(listed_user(third, "masked_one"));
}

TEST_F(SimTest, ControlAddsAndRemovesUsersOnChosenHsms) {
    auto ok = [](const json& command) { return Cluster::ctl(command).value("ok", false); };
    // Without an "hsm" field the command applies to the whole cluster, hence three entries in the
    // answer.
    json everywhere = Cluster::ctl(
        json{{"cmd", "add_user"}, {"name", "on_all"}, {"type", 2}, {"password", "officer-pw"}});
    ASSERT_TRUE(everywhere.value("ok", false)) << everywhere.dump();
    ASSERT_EQ(everywhere["users"].size(), 3u);
    const auto id0 = everywhere["users"][0]["id"].get<std::uint32_t>();

    // One broken rule per row: a name that is taken when case is ignored, an id in use, an unknown
    // type, a hyphen in the name, no password, id 0, and the removal of an unknown user. The name
    // "free" stays unused throughout, so those rows cannot fail for a clash of names.
    const json refused[] = {
        {{"cmd", "add_user"}, {"hsm", 1}, {"name", "ON_ALL"}, {"type", 1}, {"password", "p"}},
        {{"cmd", "add_user"},
         {"hsm", 0},
         {"name", "free"},
         {"type", 1},
         {"password", "p"},
         {"id", id0}},
        {{"cmd", "add_user"}, {"name", "free"}, {"type", 7}, {"password", "p"}},
        {{"cmd", "add_user"}, {"name", "bad-name"}, {"type", 1}, {"password", "p"}},
        {{"cmd", "add_user"}, {"name", "free"}, {"type", 1}},
        {{"cmd", "add_user"}, {"name", "free"}, {"type", 1}, {"password", "p"}, {"id", 0}},
        {{"cmd", "remove_user"}, {"name", "nobody_at_all"}},
    };
    for (const auto& command : refused) EXPECT_FALSE(ok(command)) << command.dump();

    // Another role on one HSM: removed there and added again as a crypto user.
    json removed = Cluster::ctl(json{{"cmd", "remove_user"}, {"hsm", 1}, {"name", "on_all"}});
    ASSERT_TRUE(removed.value("ok", false));
    EXPECT_EQ(removed["removed"], json::array({1}));
    EXPECT_FALSE(ok(json{{"cmd", "remove_user"}, {"hsm", 1}, {"name", "on_all"}}));
    ASSERT_TRUE(ok(
        json{{"cmd", "add_user"}, {"hsm", 1}, {"name", "on_all"}, {"type", 1}, {"password", "p"}}));
    HsmClient one(port(1), Cluster::dir), zero(port(0), Cluster::dir);
    one.connect();
    zero.connect();
    EXPECT_EQ(listed_user(one, "on_all").value().second, 1u);
    // HSM 0 was left alone, so the same name now has type 2 here and type 1 on HSM 1. Users are
    // held per HSM, and a client has to expect such differences.
    EXPECT_EQ(listed_user(zero, "on_all"), (std::pair{id0, 2u}));
    EXPECT_EQ(zero.login(2, "on_all", "officer-pw"), 0u);
}

TEST_F(SimTest, RandomBytesComeInTheRequestedCount) {
    HsmClient c(port(2), Cluster::dir);
    c.connect();
    constexpr std::uint16_t random_class = 2;
    // The range runs from an empty request to the largest accepted count, 16296; one more is
    // refused below with rc_result_size.
    for (std::uint16_t n : {0, 1, 32, 16296}) {
        E2eReply r = c.command(0x05, {}, n, random_class);
        EXPECT_EQ(r.code, 0u) << n;
        EXPECT_EQ(r.data.size(), n) << "the bytes alone, no response header";
    }
    // Two draws of 32 bytes being equal by chance is out of the question. The check also fails if
    // both come back empty.
    EXPECT_NE(c.command(0x05, {}, 32, random_class).data,
              c.command(0x05, {}, 32, random_class).data);
    EXPECT_EQ(c.command(0x05, {}, 16297, random_class).code, rc_result_size);
    EXPECT_EQ(c.command(0x05, {}, 32).code, rc_invalid_command) << "opcode 5 of another class";
}

TEST_F(SimTest, KeyCacheMessagesAreAnsweredAndRecordedAsSent) {
    HsmClient c(port(2), Cluster::dir);
    c.connect();
    // Builds the 152-byte record: the handle at 0, a table of 32 little-endian words from 16 to
    // 143, and the operation at 144. Unused slots hold 0xFFFFFFFF, and node n is written into slot
    // n, so node 21 lands at 16 + 84 = 100. Node numbers must stay below 32, or they would
    // overwrite the operation or leave the buffer.
    auto key_record = [](std::uint64_t handle, std::vector<std::uint32_t> nodes,
                         std::uint8_t operation) {
        Bytes p(152, 0);
        set_le64(p.data(), handle);
        for (std::size_t i = 0; i < 32; ++i) set_le32(&p[16 + 4 * i], 0xFFFFFFFF);
        for (std::uint32_t n : nodes) set_le32(&p[16 + 4 * n], n);
        p[144] = operation;
        return p;
    };
    const std::uint64_t handle = 0x1122334455667788;
    Msg addition = Msg::plain(4, key_record(handle, {21, 23}, 1));
    set_le16(&addition.h[20], 0x45);
    Msg tombstone = Msg::plain(7, key_record(handle, {23}, 2));
    set_le16(&tombstone.h[20], 0x2D);
    for (const Msg& m : {addition, tombstone}) {
        std::uint64_t id = c.crypto.send(m);
        auto reply = c.crypto.recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type(), m.type());
        EXPECT_EQ(reply->id(), id);
        EXPECT_EQ(reply->status(), 0u);
        EXPECT_EQ(reply->in_len(), 0u);
    }
    // Key-operation-done takes no reply: the next frame is the keep-alive's answer.
    c.crypto.send(Msg::plain(19));
    EXPECT_EQ(c.crypto.call(Msg::plain(3)).type(), 3);
    EXPECT_EQ(c.crypto.call(Msg::plain(4, Bytes(10, 0))).status(), rc_invalid_input);

    json got = Cluster::ctl(json{{"cmd", "key_cache"}, {"hsm", 2}});
    ASSERT_TRUE(got.value("ok", false));
    const json& r = got["records"];
    // Exactly four: the addition, the tombstone, the message of type 19 and the short one, in the
    // order sent. The keep-alive is not recorded. The exact count holds only as long as no other
    // case sends such messages to HSM 2, and the last check relies on the same for HSM 0.
    ASSERT_EQ(r.size(), 4u) << got.dump();
    EXPECT_EQ(r[0]["msg_type"], 4);
    EXPECT_EQ(r[0]["opcode"], 0x45);
    EXPECT_EQ(r[0]["link"], "cryptographic");
    EXPECT_EQ(r[0]["hsm"], 2);
    EXPECT_EQ(r[0]["key_handle"].get<std::uint64_t>(), handle);
    EXPECT_EQ(r[0]["nodes"], json::array({21, 23}));
    // Slot 0 was not used, and its 0xFFFFFFFF is reported as a signed number.
    EXPECT_EQ(r[0]["node_table"][0], -1);
    EXPECT_EQ(r[0]["cache_operation"], 1);
    EXPECT_EQ(r[0]["payload"].get<std::string>().substr(0, 16), "8877665544332211");
    EXPECT_EQ(r[1]["msg_type"], 7);
    EXPECT_EQ(r[1]["opcode"], 0x2D);
    EXPECT_EQ(r[1]["nodes"], json::array({23}));
    EXPECT_EQ(r[1]["cache_operation"], 2);
    EXPECT_EQ(r[2]["msg_type"], 19);
    EXPECT_EQ(r[2]["payload"], "");
    EXPECT_FALSE(r[3].contains("key_handle")) << "a payload of another size is kept raw only";
    EXPECT_TRUE(Cluster::ctl(json{{"cmd", "key_cache"}, {"hsm", 0}})["records"].empty());
}

}  // namespace

// GoogleTest takes ownership of the environment, so it is not deleted here. Its set-up runs before
// the first test, which is when the ports and directory used by the fixture must become valid. The
// cases defined below this function still run, because tests register themselves during static
// initialisation, before main starts.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Cluster);
    return RUN_ALL_TESTS();
}

// ------------------------------------------------------------------ keys

namespace {

// Separates a handle that cannot be valid, such as 0, from rc_key_missing, which a plausible
// handle gets when this HSM does not hold the key.
constexpr std::uint32_t rc_invalid_handle = 0xA8;
constexpr std::uint32_t rc_key_missing = 0xD0;

// The stock openssl command's standard output, or an empty text when it failed.
std::string openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_output(argv);
}

std::string file_text(const fs::path& p) {
    Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

// 0xBF: find from a handle, room for `room` handles.
Bytes find_block(std::uint32_t session, std::uint64_t start, bool count_form = false) {
    // The two forms differ in the leading field: opcode 0xBF takes a 64-bit handle in bytes 0-7,
    // while the count form, sent as 0xCD, takes a 32-bit position in bytes 0-3. Form and opcode
    // have to be chosen together.
    Bytes b(32, 0);
    if (count_form)
        set_be32(&b[0], static_cast<std::uint32_t>(start));
    else
        set_be64(&b[0], start);
    set_be32(&b[12], session & 0x3FFFFFFF);
    set_be32(&b[28], 12);  // template header: no records, size 12
    return b;
}

// Reads the count at 16 and the handles from 24, limited to what the reply really contains: 40
// bytes of data give two handles even if the count says five. The reply code is deliberately not
// looked at, because a partial result arrives with rc_result_size.
std::vector<std::uint64_t> found_handles(const E2eReply& r) {
    std::vector<std::uint64_t> out;
    if (r.data.size() < 24) return out;
    std::size_t n = std::min<std::size_t>(be32(&r.data[16]), (r.data.size() - 24) / 8);
    for (std::size_t i = 0; i < n; ++i) out.push_back(be64(&r.data[24 + 8 * i]));
    return out;
}

// The value length is at 16 and the text at 20. A failure is returned as text, "<code 183>" for
// example, so that a failed comparison prints the code instead of an empty string.
std::string attribute_text(const E2eReply& r) {
    if (r.code != 0 || r.data.size() < 20) return "<code " + std::to_string(r.code) + ">";
    return std::string(r.data.begin() + 20, r.data.begin() + 20 + be32(&r.data[16]));
}

}  // namespace

TEST_F(SimTest, KeyFilesOfEveryTypeLoadWithStockOpenssl) {
    for (const char* type : {"rsa2048", "rsa3072", "rsa4096", "rsapss2048", "ec-p224", "ec-p256",
                             "ec-p384", "ec-p521", "ec-secp256k1", "ed25519"}) {
        std::string name = std::string("file_") + type;
        json made = Cluster::ctl(json{{"cmd", "create_key"}, {"type", type}, {"name", name}});
        ASSERT_TRUE(made.value("ok", false)) << made.dump();
        fs::path keys = Cluster::dir / "keys";
        fs::path pem = keys / (name + ".pem");
        EXPECT_EQ(fs::status(pem).permissions(), fs::perms::owner_read | fs::perms::owner_write)
            << type;
        // The public half of the private key file is the real public key of the certificate.
        std::string pub = openssl({"pkey", "-in", pem.string(), "-pubout"});
        // An empty text means the openssl command failed, so it is ruled out before the
        // comparisons that follow.
        EXPECT_FALSE(pub.empty()) << type;
        EXPECT_EQ(pub, file_text(keys / (name + ".pub.pem"))) << type;
        EXPECT_EQ(openssl({"x509", "-in", (keys / (name + ".crt")).string(), "-noout", "-pubkey"}),
                  pub)
            << type;
        EXPECT_NE(openssl({"verify", "-CAfile", (Cluster::dir / "ca.pem").string(),
                           (keys / (name + ".crt")).string()})
                      .find(": OK"),
                  std::string::npos)
            << type;
        std::string subject = openssl({"x509", "-in", (keys / (name + ".crt")).string(), "-noout",
                                       "-subject", "-ext", "subjectAltName"});
        EXPECT_NE(subject.find("CN = " + name), std::string::npos) << subject;
        EXPECT_NE(subject.find("DNS:localhost, IP Address:127.0.0.1"), std::string::npos)
            << subject;
        // The private number is the key reference of the handle: EA FC FC EE, twice for RSA,
        // then the handle little-endian.
        std::uint64_t handle = made["handle"].get<std::uint64_t>();
        // Takes the low three bytes of the handle and expects the other five to be zero. Handle
        // 0x040012 ends as 12:00:04:00:00:00:00:00. The longest form, for RSA, is 47 characters
        // plus the terminator, which fits the 64 bytes.
        char expected[64];
        bool rsa = std::string(type).starts_with("rsa");
        std::snprintf(
            expected, sizeof expected, "%s%02x:%02x:%02x:00:00:00:00:00",
            rsa ? "ea:fc:fc:ee:ea:fc:fc:ee:" : "ea:fc:fc:ee:", static_cast<unsigned>(handle & 0xFF),
            static_cast<unsigned>((handle >> 8) & 0xFF),
            static_cast<unsigned>((handle >> 16) & 0xFF));
        std::string text = openssl({"pkey", "-in", pem.string(), "-noout", "-text"});
        std::string flat;
        // openssl breaks long numbers over indented lines, so blanks and line ends are removed
        // before the search; otherwise the pattern could be split.
        for (char ch : text)
            if (ch != ' ' && ch != '\n') flat.push_back(ch);
        EXPECT_NE(flat.find(expected), std::string::npos) << type << "\n" << text;
    }
    EXPECT_FALSE(Cluster::ctl(json{{"cmd", "create_key"}, {"type", "dsa"}, {"name", "x"}})
                     .value("ok", true));
    // The name becomes part of file names under the keys directory, so one that would climb out of
    // it has to be refused.
    EXPECT_FALSE(Cluster::ctl(json{{"cmd", "create_key"}, {"type", "ec-p256"}, {"name", "../x"}})
                     .value("ok", true));
}

TEST_F(SimTest, KeyScriptCreatesOnTheListedHsmsAndPrintsTheHandle) {
    const char* source = std::getenv("KESTRION_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::string out = run_output({std::string(source) + "/scripts/sim-cluster.sh", "key",
                                  Cluster::dir.string(), "ec-p256", "script_key", "--hsms", "0,2"});
    ASSERT_FALSE(out.empty());
    // Throws if the script printed anything that does not start with a number, which fails the
    // case.
    std::uint64_t handle = std::stoull(out);
    HsmClient c(port(1), Cluster::dir);
    c.connect();
    ASSERT_EQ(c.login(1, pin_part("pin", false), pin_part("pin", true)), 0u);
    // HSM 1 is not in the list "0,2", so it must not know the handle, while HSM 2 further down
    // answers for the same one.
    EXPECT_EQ(c.command(0x13, key_block(40, c.crypto_session, handle, 0x100), 64).code,
              rc_key_missing);
    HsmClient holder(port(2), Cluster::dir);
    holder.connect();
    ASSERT_EQ(holder.login(1, pin_part("pin", false), pin_part("pin", true)), 0u);
    EXPECT_EQ(attribute_text(
                  holder.command(0x13, key_block(40, holder.crypto_session, handle, 0x100), 64)),
              "3");
}

TEST_F(SimTest, KeysAreFoundReadDeletedAndCountedByStats) {
    json made = Cluster::ctl(json{{"cmd", "create_key"}, {"type", "rsa2048"}, {"name", "found"}});
    ASSERT_TRUE(made.value("ok", false));
    std::uint64_t handle = made["handle"].get<std::uint64_t>();
    std::uint64_t public_handle = made["public_handle"].get<std::uint64_t>();
    HsmClient c(port(0), Cluster::dir);
    c.connect();
    // Picks the opcode to match the block form. The reply size is 24 bytes plus 8 per handle, so a
    // room of 1 asks for 32 bytes.
    auto find = [&c](std::uint64_t start, std::uint16_t room, bool count_form = false) {
        return c.command(count_form ? 0xCD : 0xBF, find_block(c.crypto_session, start, count_form),
                         static_cast<std::uint16_t>(24 + 8 * room));
    };
    auto get = [&c](std::uint64_t key, std::uint32_t attribute, std::uint16_t room = 64) {
        return c.command(0x13, key_block(40, c.crypto_session, key, attribute),
                         static_cast<std::uint16_t>(20 + room));
    };
    // Nobody logged in.
    EXPECT_EQ(find(handle, 1).code, rc_not_logged_in);
    EXPECT_EQ(get(handle, 0).code, rc_not_logged_in);
    ASSERT_EQ(c.login(1, pin_part("pin", false), pin_part("pin", true)), 0u);
    // The counters are reset after the refused attempts and the login, so the exact numbers
    // checked later cover just the commands from here on. Adding or removing a find or get between
    // this line and the stats check changes them.
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "stats_reset"}, {"hsm", 0}}).value("ok", false));

    // Find from a handle: the key itself first (the public half was made just before the
    // private one); more matches than room is 183 with what fits.
    E2eReply one = find(public_handle, 1);
    EXPECT_EQ(one.code, rc_result_size);
    ASSERT_EQ(found_handles(one), std::vector<std::uint64_t>{public_handle});
    // Code 0 with a single handle means nothing follows this key, which holds because it is the
    // newest on the HSM.
    E2eReply exact = find(handle, 1);
    EXPECT_EQ(exact.code, 0u);
    EXPECT_EQ(found_handles(exact), std::vector<std::uint64_t>{handle});
    // The count form pages by position: everything, page after page (the shared cluster holds
    // every other test's keys too), then nothing past the end.
    std::vector<std::uint64_t> handles;
    int pages = 0;
    for (;; ++pages) {
        // The start is the number of handles collected so far. With 2500 keys the requests start
        // at 0, 1000 and 2000, and the third returns code 0.
        E2eReply page = find(static_cast<std::uint32_t>(handles.size()), 1000, true);
        ASSERT_TRUE(page.code == 0u || page.code == rc_result_size) << page.code;
        const auto found = found_handles(page);
        handles.insert(handles.end(), found.begin(), found.end());
        if (page.code == 0u) break;
        // A page that reports more matches but carries none would leave the start unchanged and
        // repeat forever.
        ASSERT_FALSE(found.empty());
    }
    // The loop leaves before counting its last page, so that one is added here. The stats check
    // depends on this number.
    ++pages;
    EXPECT_NE(std::find(handles.begin(), handles.end(), handle), handles.end());
    EXPECT_EQ(find(static_cast<std::uint32_t>(handles.size()), 10, true).code, 0u);
    EXPECT_TRUE(found_handles(find(static_cast<std::uint32_t>(handles.size()), 10, true)).empty());

    // Attributes as text: class, key type, modulus bits, label with its terminator.
    EXPECT_EQ(attribute_text(get(handle, 0)), "3");
    EXPECT_EQ(attribute_text(get(public_handle, 0)), "2");
    EXPECT_EQ(attribute_text(get(handle, 0x100)), "0");
    EXPECT_EQ(attribute_text(get(handle, 0x121)), "2048");
    EXPECT_EQ(attribute_text(get(handle, 0x108)), "1");
    // The explicit length of 6 keeps the terminator in the expected text; without it the string
    // would end after five characters.
    EXPECT_EQ(attribute_text(get(handle, 3)), std::string("found\0", 6));
    E2eReply small = get(handle, 0x120, 8);  // the 256-byte modulus does not fit
    EXPECT_EQ(small.code, rc_result_size);
    ASSERT_GE(small.data.size(), 16u);
    // Although the value is withheld, the response header tells the size needed: 4 bytes for the
    // length plus 256 for the modulus. A client can ask again with enough room.
    EXPECT_EQ(be32(&small.data[8]), 4u + 256u);
    EXPECT_EQ(get(0, 0).code, rc_invalid_handle);
    EXPECT_EQ(get(handle + 1000, 0).code, rc_key_missing);

    // Stats count each command on this HSM only.
    json stats = Cluster::ctl(json{{"cmd", "stats"}, {"hsms", {0, 1}}});
    ASSERT_TRUE(stats.value("ok", false));
    EXPECT_EQ(stats["hsms"][0]["opcodes"]["0xbf"], 2);
    // The pages of the loop plus the two finds past the end. Likewise 0x13 stands at 9: six
    // attribute reads, the one that was too small, and the two with unusable handles, so refused
    // commands are counted as well.
    EXPECT_EQ(stats["hsms"][0]["opcodes"]["0xcd"], pages + 2);
    EXPECT_EQ(stats["hsms"][0]["opcodes"]["0x13"], 9);
    EXPECT_GE(stats["hsms"][0]["logged_in_sessions"].get<int>(), 2);
    EXPECT_FALSE(stats["hsms"][1]["opcodes"].contains("0xbf"));

    // A one-shot fault on the new opcode answers it once.
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "fail"},
                                  {"hsm", 0},
                                  {"opcode", 0x13},
                                  {"code", rc_busy},
                                  {"layer", "inner"}})
                    .value("ok", false));
    EXPECT_EQ(get(handle, 0).code, rc_busy);
    EXPECT_EQ(get(handle, 0).code, 0u);
    // A delay on it holds that reply only: a key information request sent after it is answered
    // first.
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "delay"}, {"hsm", 0}, {"opcode", 0x13}, {"ms", 500}})
                    .value("ok", false));
    // Sent directly on the cryptographic link, because the case needs two requests outstanding at
    // once. The replies are matched by identifier and not opened; anything opened on this channel
    // later would have to take these two first, in sealing order.
    const std::uint64_t slow = c.crypto.send(c.e2e_request(
        c.crypto_e2e, c.crypto_session, 0x13, key_block(40, c.crypto_session, handle), 84));
    const std::uint64_t fast = c.crypto.send(c.e2e_request(
        c.crypto_e2e, c.crypto_session, 0x10, key_block(32, c.crypto_session, handle), 72));
    auto first = c.crypto.recv();
    auto second = c.crypto.recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id(), fast);
    EXPECT_EQ(second->id(), slow);

    // An HSM that loses the key answers "missing"; copied back, it holds it again.
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "remove_key"}, {"hsm", 0}, {"handle", handle}})
                    .value("ok", false));
    EXPECT_EQ(get(handle, 0).code, rc_key_missing);
    // The removal named the private handle only, yet the public half is gone too.
    EXPECT_EQ(get(public_handle, 0).code, rc_key_missing);
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "copy_key"}, {"hsm", 0}, {"from", 1}, {"handle", handle}})
                    .value("ok", false));
    EXPECT_EQ(attribute_text(get(handle, 0)), "3");

    // Delete: gone from this HSM, still on the others.
    EXPECT_EQ(c.command(0x11, key_block(32, c.crypto_session, handle)).code, 0u);
    EXPECT_EQ(get(handle, 0).code, rc_key_missing);
    EXPECT_EQ(c.command(0x11, key_block(32, c.crypto_session, handle)).code, rc_key_missing);
    // The deletion reached one HSM only, so the next one must still hold keys.
    EXPECT_EQ(Cluster::ctl(json{{"cmd", "stats"}, {"hsm", 1}})["hsms"][0]["keys"].get<int>() > 0,
              true);
}

TEST_F(SimTest, AnHsmStoppedAndStartedKeepsItsKeys) {
    // Created on HSM 2 alone, so after the restart no other HSM could have supplied the key.
    json made = Cluster::ctl(
        json{{"cmd", "create_key"}, {"type", "ec-p256"}, {"name", "restarted"}, {"hsms", {2}}});
    ASSERT_TRUE(made.value("ok", false)) << made.dump();
    const std::uint64_t handle = made["handle"].get<std::uint64_t>();
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "stop_hsm"}, {"hsm", 2}}).value("ok", false));
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "start_hsm"}, {"hsm", 2}}).value("ok", false));
    HsmClient c(port(2), Cluster::dir);
    c.connect();
    ASSERT_EQ(c.login(1, pin_part("pin", false), pin_part("pin", true)), 0u);
    EXPECT_EQ(attribute_text(c.command(0x13, key_block(40, c.crypto_session, handle, 0x100), 64)),
              "3");
    EXPECT_EQ(attribute_text(c.command(0x13, key_block(40, c.crypto_session, handle, 3), 64)),
              std::string("restarted\0", 10));
}

TEST_F(SimTest, KeysCertificatesAndHandlesSurviveARestart) {
    fs::path d = Cluster::dir.parent_path() / "sim-restart-cluster";
    // State from an earlier run would be loaded again and spoil the exact key counts checked after
    // the restart.
    fs::remove_all(d);
    std::vector<std::uint16_t> ports;
    pid_t pid = Cluster::spawn(d, ports);
    ASSERT_GT(pid, 0);
    json made = Cluster::ctl(
        json{{"cmd", "create_key"}, {"type", "ec-p384"}, {"name", "kept"}, {"hsms", {1}}}, d);
    ASSERT_TRUE(made.value("ok", false));
    std::uint64_t handle = made["handle"].get<std::uint64_t>();
    EXPECT_EQ(fs::status(d / "hsm-state.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // Reads the credentials of this cluster, not of the shared one. The line is split at the first
    // colon, so a password may itself contain colons.
    auto login = [&d](HsmClient& c) {
        std::ifstream f(d / "pin");
        std::string pin;
        std::getline(f, pin);
        return c.login(1, pin.substr(0, pin.find(':')), pin.substr(pin.find(':') + 1));
    };
    {
        // A masked copy inserted on HSM 2 is kept there like a generated key.
        HsmClient from(ports.at(1), d), to(ports.at(2), d);
        from.connect();
        to.connect();
        ASSERT_EQ(login(from), 0u);
        ASSERT_EQ(login(to), 0u);
        // The reply has a 16-byte header, the blob length at 16 and the blob from 20 on, hence the
        // 20 subtracted below.
        E2eReply ex = from.command(0xF0, key_block(40, from.crypto_session, handle), 8192);
        ASSERT_EQ(ex.code, 0u);
        Bytes in = key_block(32, to.crypto_session, handle);
        // Extends the 32-byte block by the length word at 32-35, after which the blob follows from
        // 36.
        in.resize(36);
        set_be32(&in[32], static_cast<std::uint32_t>(ex.data.size() - 20));
        in.insert(in.end(), ex.data.begin() + 20, ex.data.end());
        ASSERT_EQ(to.command(0xF1, in, 24).code, 0u);
    }
    // Both clients went out of scope before this, so the cluster stops without their links open.
    // What the second start finds can only come from the directory.
    Cluster::shutdown(d, pid);

    pid = Cluster::spawn(d, ports);
    ASSERT_GT(pid, 0);
    json stats = Cluster::ctl(json{{"cmd", "stats"}}, d);
    EXPECT_EQ(stats["hsms"][0]["keys"], 0);
    // Both halves of the generated pair are counted here. HSM 2 shows 1 because only the private
    // key was copied to it, and HSM 0 was left out from the start.
    EXPECT_EQ(stats["hsms"][1]["keys"], 2);
    EXPECT_EQ(stats["hsms"][2]["keys"], 1);
    // The same test CA, so the certificate issued before still verifies.
    EXPECT_NE(
        openssl({"verify", "-CAfile", (d / "ca.pem").string(), (d / "keys" / "kept.crt").string()})
            .find(": OK"),
        std::string::npos);
    {
        for (int hsm : {1, 2}) {
            HsmClient c(ports.at(static_cast<std::size_t>(hsm)), d);
            c.connect();
            ASSERT_EQ(login(c), 0u);
            E2eReply r = c.command(0x13, key_block(40, c.crypto_session, handle, 0x121), 64);
            EXPECT_EQ(attribute_text(r), "715");
        }
    }
    // New keys never reuse a handle.
    json next = Cluster::ctl(json{{"cmd", "create_key"}, {"type", "ed25519"}, {"name", "n"}}, d);
    // Strictly greater, so the handle counter must survive the restart along with the keys;
    // starting over could give a new key the handle of an old one.
    EXPECT_GT(next["handle"].get<std::uint64_t>(), handle);
    Cluster::shutdown(d, pid);
}
