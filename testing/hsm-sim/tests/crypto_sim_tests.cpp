// The cryptographic commands of the simulator, driven with the raw test client against the
// private cluster and checked with stock OpenSSL (and libsodium for Ed25519ph).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "private_cluster.hpp"
#include "sim_client.hpp"

namespace {

using namespace sim_test;

// Codes are compared with the `code` of the end-to-end reply, except rc_busy, which a throttled
// request shows in `outer_status`. Other comments here give two of them in decimal: 183 is
// rc_result_size (0xB7) and 187 is rc_busy (0xBB).
constexpr std::uint32_t rc_invalid_input = 0x81;
constexpr std::uint32_t rc_not_logged_in = 0xA0;
constexpr std::uint32_t rc_operation_failed = 0xAD;
constexpr std::uint32_t rc_policy = 0xB2;
constexpr std::uint32_t rc_result_size = 0xB7;
constexpr std::uint32_t rc_busy = 0xBB;
constexpr std::uint32_t rc_key_missing = 0xD0;
constexpr std::uint32_t rc_key_type = 0x118;
constexpr std::uint32_t rc_not_permitted = 0x119;
constexpr std::uint32_t rc_sane = 0x123;
constexpr std::uint32_t rc_tag_mismatch = 0x12C;
constexpr std::uint32_t rc_not_supported = 0x231;

// One deleter type with an overload per OpenSSL object, so the same class serves unique_ptr for
// keys, key contexts and cipher contexts. A unique_ptr calls it only for a non-null pointer.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyFree>;

// A key pair as the tests need it: the two handles go into requests, and `pub` is the software
// copy of the public half with which OpenSSL checks the answers. The unique_ptr makes it
// move-only, which is why the case tables hold pointers to keys.
struct Key {
    std::uint64_t handle = 0;
    std::uint64_t public_handle = 0;
    Pkey pub;
};

// Creates the pair through the cluster's control command, not through the client link. The answer
// carries both handles and the path of a PEM file, from which the public half is loaded. A refused
// command throws, so a test never goes on with handle 0.
Key make_key(const std::string& type, const std::string& name) {
    json r = Cluster::ctl(json{{"cmd", "create_key"}, {"type", type}, {"name", name}});
    if (!r.value("ok", false)) throw std::runtime_error("create_key: " + r.dump());
    Key k;
    k.handle = r["handle"];
    k.public_handle = r["public_handle"];
    std::string path = r["public_key"];
    FILE* f = std::fopen(path.c_str(), "r");
    k.pub.reset(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return k;
}

// Creates a secret key through the control command, using the type as its name too. `value` is hex
// text, as the callers decode the same string with hex() to get the key for OpenSSL. An empty
// value leaves the field out of the command altogether.
std::uint64_t make_secret(const std::string& type, const std::string& value = {}) {
    json cmd{{"cmd", "create_secret_key"}, {"type", type}, {"name", type}};
    if (!value.empty()) cmd["value"] = value;
    json r = Cluster::ctl(cmd);
    if (!r.value("ok", false)) throw std::runtime_error("create_secret_key: " + r.dump());
    return r["handle"];
}

// Writes a number as the eight big-endian bytes of a request field. It shares its name with
// sim_test::be64, which reads such a field from a pointer; the sort of replies further down uses
// the qualified name for that.
Bytes be64(std::uint64_t v) {
    Bytes b(8);
    set_be64(b.data(), v);
    return b;
}

// Joins request fields in the order given and adds no padding of its own, so each caller must have
// filled its fields to the width the command expects.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The digest is written into a buffer of the largest size OpenSSL can produce and then cut to the
// real length, for example 20 bytes for SHA1 and 32 for SHA256. The name must be one that
// EVP_get_digestbyname knows.
Bytes sha(const char* name, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

// Reads two digits per byte; the bound i + 1 < size means that a single digit left at the end is
// dropped.
Bytes hex(const std::string& h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
}

// A logged-in crypto user on HSM 0, with its cryptographic link.
struct CryptoSimTest : ::testing::Test {
    // Runs once for the suite, so all the tests share one link, one login and one set of keys.
    // ASSERT_EQ returns from this function when the login fails, which leaves the keys below it
    // unmade.
    static void SetUpTestSuite() {
        client = std::make_unique<HsmClient>(Cluster::ports.at(0), Cluster::dir);
        client->connect();
        ASSERT_EQ(client->login(1, pin_part("pin", false), pin_part("pin", true)), 0u);
        rsa = make_key("rsa2048", "crypto_rsa");
        pss = make_key("rsapss2048", "crypto_pss");
        p256 = make_key("ec-p256", "crypto_p256");
        p521 = make_key("ec-p521", "crypto_p521");
        ed = make_key("ed25519", "crypto_ed");
    }
    static void TearDownTestSuite() { client.reset(); }
    // Faults are set in the simulator, not in the test object, so one left over from a test would
    // hit the next test on the same HSM. Clearing them after each test keeps the tests independent
    // of their order.
    void TearDown() override { Cluster::ctl(json{{"cmd", "clear_faults"}}); }

    // Sends one command on the shared link and waits for its opened reply. `rlen` is the room for
    // the answer that the request declares: the probes pass 2 or 0 to learn a size, real commands
    // pass the full length. The class is 4 except for the ML-DSA cases, which pass their own.
    static E2eReply call(std::uint16_t opcode, std::uint16_t p1, std::uint16_t p2,
                         const Bytes& data, std::uint16_t rlen, std::uint16_t cls = 4) {
        return client->crypto_command(opcode, p1, p2, data, rlen, cls);
    }

    // Static because SetUpTestSuite fills these before any test object exists.
    static inline std::unique_ptr<HsmClient> client;
    static inline Key rsa, pss, p256, p521, ed;
};

// Puts the 19-byte SHA-256 prefix before the digest. With a 32-byte digest the result is 51 bytes,
// the length on which the padding arithmetic of the signature test rests. The digest's own length
// is not checked.
Bytes digest_info_sha256(const Bytes& digest) {
    Bytes prefix = hex("3031300d060960864801650304020105000420");
    return cat({prefix, digest});
}

// The length-value answer of the PKCS#1 v1.5, PSS and OAEP commands.
Bytes value_of(const E2eReply& r) {
    // The first two bytes are a big-endian length that must cover the rest exactly: 01 00
    // announces 256 bytes, so the reply has 258. Callers check the code first where they can,
    // since a refusal need not carry such an answer. ECDSA replies don't fit this check for P-521,
    // whose length leaves out the padding.
    EXPECT_GE(r.data.size(), 2u);
    std::size_t n = (std::size_t{r.data[0]} << 8) | r.data[1];
    EXPECT_EQ(r.data.size(), 2 + n);
    return Bytes(r.data.begin() + 2, r.data.end());
}

// Applies the bare public-key operation, with no padding added or removed, so it turns a signature
// back into the encoded block it was made from. Without padding OpenSSL wants an input exactly as
// long as the modulus, 256 bytes for the 2048-bit keys here.
Bytes rsa_public_raw(EVP_PKEY* pub, const Bytes& in) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(pub, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    Bytes out(512);
    std::size_t n = out.size();
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()), 1);
    out.resize(n);
    return out;
}

TEST_F(CryptoSimTest, Pkcs1SignatureIsTheOneEncodingOfTheDigestInfo) {
    // The probe sends the handle without any data and has room for two bytes only. The simulator
    // answers "result size" and still returns the size needed: 01 00, that is 256.
    auto probe_reply = call(0x0402, 0, 0, be64(rsa.handle), 2);
    EXPECT_EQ(probe_reply.code, rc_result_size);
    EXPECT_EQ(probe_reply.data, (Bytes{0x01, 0x00}));

    Bytes info = digest_info_sha256(sha("SHA256", Bytes{'h', 'i'}));
    auto r = call(0x0402, 0, 0, cat({be64(rsa.handle), info}), 2 + 256);
    ASSERT_EQ(r.code, 0u);
    Bytes sig = value_of(r);
    ASSERT_EQ(sig.size(), 256u);
    // PKCS#1 v1.5 is deterministic: the signature opens to exactly 00 01 FF.. 00 DigestInfo,
    // so it is byte for byte the signature OpenSSL makes with this key.
    Bytes em(256, 0xFF);
    em[0] = 0;
    em[1] = 1;
    // With a 51-byte DigestInfo the zero separator sits at index 256 - 51 - 1 = 204 and the
    // DigestInfo fills 205 to 255. Indexes 2 to 203 keep the FF of the initial fill.
    em[256 - info.size() - 1] = 0;
    std::copy(info.begin(), info.end(), em.end() - static_cast<std::ptrdiff_t>(info.size()));
    EXPECT_EQ(rsa_public_raw(rsa.pub.get(), sig), em);

    // Verify-recover gives the DigestInfo back (probe first: 183 with the modulus size).
    auto vprobe = call(0x0104, 50, 0, cat({be64(rsa.public_handle), Bytes(50, 0)}), 2);
    EXPECT_EQ(vprobe.code, rc_result_size);
    EXPECT_EQ(vprobe.data, (Bytes{0x01, 0x00}));
    // param1 gives the length of the signature field, 256 here, just as the probe gave 50 for its
    // 50 bytes. The answer needs room for a length and a whole modulus, though only 51 bytes come
    // back.
    auto rec = call(0x0102, 256, 0, cat({be64(rsa.public_handle), sig}), 2 + 256);
    ASSERT_EQ(rec.code, 0u);
    EXPECT_EQ(value_of(rec), info);
    // One changed bit makes the opened block lose its padding structure, so the command must
    // refuse instead of returning whatever the block then holds.
    sig[10] ^= 1;
    EXPECT_EQ(call(0x0102, 256, 0, cat({be64(rsa.public_handle), sig}), 2 + 256).code,
              rc_operation_failed);
}

TEST_F(CryptoSimTest, PssSignaturesVerifyWithTheRequestedHashAndSalt) {
    struct Case {
        const Key* key;
        const char* md;
        // The simulator's number for the hash, sent in param2 from bit 2 upwards: SHA1 is 2,
        // SHA256 is 3 and SHA384 is 4 in the table below. It must agree with `md`, which OpenSSL
        // uses.
        std::uint16_t vendor_hash;
        std::uint64_t salt;
    };
    // The same key and hash again with another salt: each signature follows its own request.
    const Case cases[] = {{&rsa, "SHA256", 3, 32},
                          {&rsa, "SHA384", 4, 20},
                          {&rsa, "SHA1", 2, 0},
                          {&rsa, "SHA256", 3, 0},
                          {&pss, "SHA256", 3, 32}};
    for (const auto& c : cases) {
        Bytes digest = sha(c.md, Bytes{'p', 's', 's'});
        // The shift binds tighter than the OR, so SHA256 gives 0x8003 | 3 << 2 = 0x800F and SHA384
        // gives 0x8013. The salt length goes first in the data as an eight-byte field, ahead of
        // the handle and the digest.
        auto r = call(0x0804, 0x8000, static_cast<std::uint16_t>(0x8003 | c.vendor_hash << 2),
                      cat({be64(c.salt), be64(c.key->handle), digest}), 2 + 256);
        ASSERT_EQ(r.code, 0u) << c.md;
        Bytes sig = value_of(r);
        PkeyCtx ctx(EVP_PKEY_CTX_new(c.key->pub.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
        // The padding mode has to be set before the MGF1 hash and the salt length, because OpenSSL
        // accepts those two only once the context is in PSS mode.
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbyname(c.md));
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_get_digestbyname(c.md));
        // An explicit salt length makes OpenSSL insist on exactly that many bytes. That is what
        // tells the two SHA256 cases on the same key apart: a signature with a 32-byte salt would
        // fail where 0 was asked for.
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(c.salt));
        EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()),
                  1)
            << c.md;
        // The simulator's own PSS verification: signature length | salt flag, hash << 2 | 3.
        auto v = call(0x0004, 0x8100, static_cast<std::uint16_t>(c.vendor_hash << 2 | 3),
                      cat({be64(c.salt), be64(c.key->public_handle), sig, digest}), 2 + 512);
        EXPECT_EQ(v.code, 0u) << c.md;
        // The signature keeps its length and the request stays well formed, so the refusal comes
        // from the check of the signature itself.
        sig[0] ^= 0x40;
        v = call(0x0004, 0x8100, static_cast<std::uint16_t>(c.vendor_hash << 2 | 3),
                 cat({be64(c.salt), be64(c.key->public_handle), sig, digest}), 2 + 512);
        EXPECT_EQ(v.code, rc_operation_failed) << c.md;
    }
    // A restricted RSA-PSS key refuses PKCS#1 v1.5, yet answers the signing probe.
    EXPECT_EQ(call(0x0402, 0, 0, be64(pss.handle), 2).code, rc_result_size);
    // The data has the 51 bytes of a SHA-256 DigestInfo, so its length is no reason for a refusal
    // and the code must name the key type.
    EXPECT_EQ(call(0x0402, 0, 0, cat({be64(pss.handle), Bytes(51, 1)}), 258).code, rc_key_type);
}

// OpenSSL takes an ECDSA signature as DER, while the HSM returns two fixed-width halves, so this
// converts them first. ECDSA_SIG_set0 takes over both numbers and ECDSA_SIG_free releases them;
// the DER buffer is allocated by i2d_ECDSA_SIG and freed separately. Leading zero bytes in a half
// do no harm, as BN_bin2bn drops them.
bool ecdsa_verifies(EVP_PKEY* pub, const Bytes& digest, const Bytes& r, const Bytes& s) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(sig, &der);
    PkeyCtx ctx(EVP_PKEY_CTX_new(pub, nullptr));
    EVP_PKEY_verify_init(ctx.get());
    bool ok = EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(n), digest.data(),
                              digest.size()) == 1;
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return ok;
}

TEST_F(CryptoSimTest, EcdsaAnswersPaddedHalvesThatVerifyAndVerifiesSBeforeR) {
    struct Case {
        const Key* key;
        std::size_t prime;
        const char* md;
    };
    // P-521 needs 66 bytes for its 521 bits and is the one case where the halves carry padding.
    // P-256 with SHA512 has a digest longer than the group order, so signer and verifier must
    // shorten it in the same way to agree.
    for (const Case& c :
         {Case{&p256, 32, "SHA256"}, Case{&p521, 66, "SHA512"}, Case{&p256, 32, "SHA512"}}) {
        // Rounds up to a multiple of 8: 32 stays 32, 66 becomes 72.
        std::size_t padded = (c.prime + 7) / 8 * 8;
        // Probe: prime length 0, no digest; 183 with the double prime length.
        Bytes probe_in = cat({Bytes(8, 0), be64(c.key->handle)});
        auto probe = call(0x601E, 0, 0, probe_in, 2);
        EXPECT_EQ(probe.code, rc_result_size);
        EXPECT_EQ(probe.data, (Bytes{0, static_cast<std::uint8_t>(2 * c.prime)}));

        Bytes digest = sha(c.md, Bytes{'e', 'c'});
        // The eight-byte head leaves its first four bytes zero, then has the prime length and the
        // digest length as 16-bit numbers. For P-521 with SHA512 it ends in 00 42 00 40, that is
        // 66 and 64.
        Bytes head(8, 0);
        set_be16(&head[4], static_cast<std::uint16_t>(c.prime));
        set_be16(&head[6], static_cast<std::uint16_t>(digest.size()));
        Bytes padded_digest = digest;
        padded_digest.resize((digest.size() + 7) / 8 * 8);
        // The prime length appears again in the high byte of param1: 0x2000 for 32 and 0x4200 for
        // 66. The room counts padded halves, so P-521 asks for 2 + 2 * 72 = 146 bytes.
        auto r = call(0x601E, static_cast<std::uint16_t>(c.prime << 8), 0,
                      cat({head, Bytes(padded, 0), be64(c.key->handle), padded_digest}),
                      static_cast<std::uint16_t>(2 + 2 * padded));
        ASSERT_EQ(r.code, 0u);
        ASSERT_EQ(r.data.size(), 2 + 2 * padded);  // exactly, no trailing bytes
        // The length prefix counts significant bytes only, 132 for P-521, although 144 bytes
        // follow it. A reader must therefore take the start of s from the padded width and not
        // from this number.
        EXPECT_EQ((std::size_t{r.data[0]} << 8) | r.data[1], 2 * c.prime);
        // r starts right after the prefix and s one padded width later. For P-521 r is at 2 to 67,
        // six zero bytes follow, and s starts at 74.
        Bytes rr(r.data.begin() + 2, r.data.begin() + 2 + static_cast<std::ptrdiff_t>(c.prime));
        Bytes ss(r.data.begin() + 2 + static_cast<std::ptrdiff_t>(padded),
                 r.data.begin() + 2 + static_cast<std::ptrdiff_t>(padded + c.prime));
        for (std::size_t i = c.prime; i < padded; ++i) EXPECT_EQ(r.data[2 + i], 0);
        EXPECT_TRUE(ecdsa_verifies(c.key->pub.get(), digest, rr, ss)) << c.md << " " << c.prime;

        auto padded_half = [&](const Bytes& h) {
            Bytes b = h;
            b.resize(padded);
            return b;
        };
        // Verification takes the digest length as one eight-byte number, unlike the split head of
        // the signing command.
        Bytes dlen = be64(digest.size());
        std::uint16_t p1 = static_cast<std::uint16_t>(c.prime << 8);
        EXPECT_EQ(call(0x701E, p1, 0,
                       cat({dlen, padded_half(ss), padded_half(rr), be64(c.key->public_handle),
                            padded_digest}),
                       0)
                      .code,
                  0u);
        // The same valid signature with its halves in the usual r, s order must fail, which pins
        // down that the command reads s first.
        EXPECT_EQ(call(0x701E, p1, 0,
                       cat({dlen, padded_half(rr), padded_half(ss), be64(c.key->public_handle),
                            padded_digest}),
                       0)
                      .code,
                  rc_operation_failed);
        // Verify-init probe: prime length 0, inputs 8, 0, 0, 8, 0: "sane".
        EXPECT_EQ(call(0x701E, 0, 0, cat({Bytes(8, 0), be64(c.key->public_handle)}), 2).code,
                  rc_sane);
    }
}

// Many signatures sent at once on one link, ECDSA and RSA mixed: some run on the link's
// thread, the others on the worker pool, and each reply (in whatever order it leaves) carries
// the signature of its own request's digest.
TEST_F(CryptoSimTest, SignaturesSentTogetherOnOneLinkEachVerify) {
    constexpr int count = 40;
    struct Sent {
        bool ecdsa;
        Bytes digest;
    };
    // Keyed by the id that send() returns, the only link between a reply and its request, since
    // replies may come in any order.
    std::map<std::uint64_t, Sent> sent;
    for (int i = 0; i < count; ++i) {
        // The loop index is part of the message, so all digests differ. A signature delivered to
        // the wrong request would fail to verify.
        Sent s{i % 2 == 0, sha("SHA256", Bytes{'m', static_cast<std::uint8_t>(i)})};
        Msg m;
        if (s.ecdsa) {
            Bytes head(8, 0);
            set_be16(&head[4], 32);
            set_be16(&head[6], 32);
            m = client->e2e_request(client->crypto_e2e, client->crypto_session, 0x601E,
                                    cat({head, Bytes(32, 0), be64(p256.handle), s.digest}), 2 + 64,
                                    nullptr, 4,
                                    std::pair<std::uint16_t, std::uint16_t>{32 << 8, 0});
        } else {
            m = client->e2e_request(client->crypto_e2e, client->crypto_session, 0x0402,
                                    cat({be64(rsa.handle), digest_info_sha256(s.digest)}), 2 + 256,
                                    nullptr, 4, std::pair<std::uint16_t, std::uint16_t>{0, 0});
        }
        // All requests go out before the first reply is read; reading in between would let the
        // simulator work on them one at a time.
        sent.emplace(client->crypto.send(std::move(m)), std::move(s));
    }
    std::vector<Msg> replies;
    for (int i = 0; i < count; ++i) {
        auto r = client->crypto.recv();
        ASSERT_TRUE(r) << "reply " << i;
        replies.push_back(std::move(*r));
    }
    // Sealed records open in the order the simulator sealed them.
    std::sort(replies.begin(), replies.end(), [](const Msg& a, const Msg& b) {
        return sim_test::be64(&a.payload[a.payload.size() - 8]) <
               sim_test::be64(&b.payload[b.payload.size() - 8]);
    });
    std::set<std::uint64_t> answered;
    for (const Msg& reply : replies) {
        // Every id must be known and must be new. Together with exactly `count` replies this means
        // that each request was answered once.
        ASSERT_TRUE(sent.contains(reply.id()));
        ASSERT_TRUE(answered.insert(reply.id()).second);
        const Sent& s = sent.at(reply.id());
        E2eReply r = client->open_reply(client->crypto_e2e, reply);
        ASSERT_EQ(r.code, 0u);
        if (s.ecdsa) {
            // P-256 halves are 32 bytes, already a multiple of 8, so s follows r directly at
            // offset 2 + 32 = 34.
            ASSERT_EQ(r.data.size(), 2u + 64);
            Bytes rr(r.data.begin() + 2, r.data.begin() + 34);
            Bytes ss(r.data.begin() + 34, r.data.end());
            EXPECT_TRUE(ecdsa_verifies(p256.pub.get(), s.digest, rr, ss));
        } else {
            Bytes sig = value_of(r);
            PkeyCtx ctx(EVP_PKEY_CTX_new(rsa.pub.get(), nullptr));
            ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
            // Naming the hash makes OpenSSL wrap the bare digest in the same DigestInfo that was
            // sent to the HSM.
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
            EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), s.digest.data(),
                                      s.digest.size()),
                      1);
        }
    }
}

TEST_F(CryptoSimTest, Ed25519phSignatureVerifiesWithLibsodium) {
    // sodium_init returns 0 the first time and 1 if the library was already set up, so both count
    // as success.
    ASSERT_GE(sodium_init(), 0);
    Bytes msg{'a', 'b', 'c'};
    Bytes ph = sha("SHA512", msg);
    // Two lengths packed into one number: 0x22 = 34 in the upper half and 0x40 = 64 in the lower
    // 16 bits.
    Bytes field = be64(0x220040);  // 64 data bytes, 34-byte prefix
    Bytes domain(32);
    // The Ed25519ph domain prefix: the 32-character text without its terminator, the flag byte 1
    // for the prehashed variant and the length 0 of an empty context. These 34 bytes are then
    // zero-filled to 40, while the length field keeps saying 34.
    std::memcpy(domain.data(), "SigEd25519 no Ed25519 collisions", 32);
    domain.push_back(1);
    domain.push_back(0);
    domain.resize(40, 0);
    auto probe = call(0x681E, 0, 0, cat({be64(0), be64(ed.handle), Bytes(120, 0)}), 2);
    EXPECT_EQ(probe.code, rc_result_size);
    EXPECT_EQ(probe.data, (Bytes{0, 64}));
    auto r =
        call(0x681E, 32 << 8, 0, cat({field, be64(ed.handle), Bytes(120, 0), domain, ph}), 2 + 64);
    ASSERT_EQ(r.code, 0u);
    ASSERT_EQ(r.data.size(), 66u);
    Bytes sig(r.data.begin() + 2, r.data.end());

    std::array<std::uint8_t, 32> pk{};
    std::size_t n = pk.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(ed.pub.get(), pk.data(), &n), 1);
    crypto_sign_ed25519ph_state st;
    crypto_sign_ed25519ph_init(&st);
    // libsodium gets the message and hashes it itself, whereas the HSM got the finished SHA-512
    // digest. Their agreement shows that the HSM did not hash its input a second time as a
    // message.
    crypto_sign_ed25519ph_update(&st, msg.data(), msg.size());
    EXPECT_EQ(crypto_sign_ed25519ph_final_verify(&st, sig.data(), pk.data()), 0);

    // The signature comes before the handle here, and param1 is 0x2002: the 32 in the high byte as
    // for signing, plus 2.
    auto verify = [&](const Bytes& s) {
        return call(0x781E, (32 << 8) | 2, 0, cat({field, s, be64(ed.public_handle), domain, ph}),
                    0)
            .code;
    };
    EXPECT_EQ(verify(sig), 0u);
    // Byte 40 lies in the second half of the 64-byte signature, the scalar, so the first half
    // remains as it was.
    sig[40] ^= 1;
    EXPECT_EQ(verify(sig), rc_operation_failed);
    EXPECT_EQ(call(0x781E, 2, 0, cat({be64(0), be64(ed.public_handle)}), 2).code, rc_sane);
}

TEST_F(CryptoSimTest, RsaEncryptionsRoundTrip) {
    Bytes secret{'s', 'e', 'c', 'r', 'e', 't'};
    // PKCS#1 v1.5: probes, then encryption by the HSM and decryption by the HSM.
    EXPECT_EQ(call(0x0402, 0, 1, be64(rsa.public_handle), 2).code, rc_result_size);
    auto dprobe = call(0x0204, 50, 1, cat({be64(rsa.handle), Bytes(50, 0)}), 2);
    EXPECT_EQ(dprobe.code, rc_result_size);
    EXPECT_EQ(dprobe.data, (Bytes{0x01, 0x00}));
    // This padding is random, so the ciphertext cannot be compared with an expected value. The
    // test checks the decrypted text instead, whose length of 6 also shows that the padding was
    // removed.
    auto ct = call(0x0302, 0, 1, cat({be64(rsa.public_handle), secret}), 2 + 256);
    ASSERT_EQ(ct.code, 0u);
    auto pt = call(0x0202, 256, 1, cat({be64(rsa.handle), value_of(ct)}), 2 + 256);
    ASSERT_EQ(pt.code, 0u);
    EXPECT_EQ(value_of(pt), secret);

    // OAEP with SHA-256: OpenSSL encrypts, the HSM decrypts (and the other way round).
    PkeyCtx ctx(EVP_PKEY_CTX_new(rsa.pub.get(), nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    // As with PSS, the padding mode must come before the OAEP and MGF1 hashes, or OpenSSL refuses
    // to set them.
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
    Bytes oaep(256);
    std::size_t n = oaep.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), oaep.data(), &n, secret.data(), secret.size()), 1);
    // param2 is 3 << 2 | 2 = 14: hash number 3 for SHA-256, as in the PSS commands, with low bits
    // 2 for OAEP where PSS has 3. param1 is the ciphertext length.
    auto dec = call(0x0804, 256, 3 << 2 | 2, cat({be64(rsa.handle), oaep}), 2 + 256);
    ASSERT_EQ(dec.code, 0u);
    EXPECT_EQ(value_of(dec), secret);
    auto enc = call(0x0004, 0, 0x8002 | 3 << 2, cat({be64(rsa.public_handle), secret}), 2 + 256);
    ASSERT_EQ(enc.code, 0u);
    dec = call(0x0804, 256, 3 << 2 | 2, cat({be64(rsa.handle), value_of(enc)}), 2 + 256);
    EXPECT_EQ(value_of(dec), secret);

    // Raw RSA: the bare block both ways.
    Bytes block(256, 0x11);
    // The block is a number and must be smaller than the modulus. A 2048-bit modulus has its top
    // bit set, so a leading zero byte is enough.
    block[0] = 0;
    // The raw mode has no length prefix: the room is exactly 256 and the data is compared directly
    // instead of through value_of.
    auto raw = call(0x0004, 256, 0, cat({be64(rsa.public_handle), block}), 256);
    ASSERT_EQ(raw.code, 0u);
    EXPECT_EQ(raw.data, rsa_public_raw(rsa.pub.get(), block));
    auto back = call(0x0804, 256, 0, cat({be64(rsa.handle), raw.data}), 256);
    ASSERT_EQ(back.code, 0u);
    EXPECT_EQ(back.data, block);
}

// Reference encryption with AES-256, for a 32-byte key and OpenSSL's default GCM nonce of 12
// bytes. The first update has a null output, which feeds the data in as authenticated only; it
// must come before the plaintext. The tag can be read only after the final call.
Bytes evp_gcm(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt, Bytes* tag) {
    std::unique_ptr<EVP_CIPHER_CTX, PkeyFree> c(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    int n = 0;
    EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    Bytes out(pt.size() + 16);
    EVP_EncryptUpdate(c.get(), out.data(), &n, pt.data(), static_cast<int>(pt.size()));
    int m = 0;
    EVP_EncryptFinal_ex(c.get(), out.data() + n, &m);
    out.resize(static_cast<std::size_t>(n + m));
    tag->resize(16);
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag->data());
    return out;
}

TEST_F(CryptoSimTest, AesGcmMatchesEvpAndTheOtherModesRoundTrip) {
    const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    std::uint64_t aes = make_secret("aes256", key_hex);
    Bytes iv = hex("cafebabefacedbaddecaf888");
    Bytes aad{'h', 'e', 'a', 'd', 'e', 'r', '!', '!', '!', '!', '!', '!', '!'};  // 13 bytes
    Bytes pt(100, 0x5A);
    // Request fields are multiples of 8, so the real header length of 13 travels in the first two
    // bytes here while the header itself is filled to 16. The 12-byte nonce is filled to 16 in the
    // same way.
    Bytes aad_field(8, 0);
    set_be16(aad_field.data(), static_cast<std::uint16_t>(aad.size()));
    Bytes iv_field = iv;
    iv_field.resize(16, 0);
    Bytes padded_aad = aad;
    padded_aad.resize(16, 0);
    auto r = call(0x080E, static_cast<std::uint16_t>(pt.size()), 0x21,
                  cat({aad_field, iv_field, be64(aes), padded_aad, pt}), 2 + 16 + 100 + 16);
    ASSERT_EQ(r.code, 0u);
    Bytes tag;
    Bytes expected = evp_gcm(hex(key_hex), iv, aad, pt, &tag);
    // The answer repeats the nonce field, then gives 100 ciphertext bytes and the 16-byte tag: 132
    // bytes in all, although the request declared room for 134.
    EXPECT_EQ(r.data, cat({iv_field, expected, tag}));

    // Decryption with a 16-byte tag: param2 0x38; a wrong tag is RET_TAG_MISMATCH.
    auto d = call(0x090E, static_cast<std::uint16_t>(pt.size()), 0x38,
                  cat({aad_field, iv_field, be64(aes), padded_aad, expected, tag}), 100);
    ASSERT_EQ(d.code, 0u);
    EXPECT_EQ(d.data, pt);
    tag[0] ^= 1;
    EXPECT_EQ(call(0x090E, static_cast<std::uint16_t>(pt.size()), 0x38,
                   cat({aad_field, iv_field, be64(aes), padded_aad, expected, tag}), 100)
                  .code,
              rc_tag_mismatch);

    // CBC, ECB and CTR each round-trip; the CBC-shaped probe answers 183.
    Bytes data(64, 0x42);
    Bytes zero_iv(16, 0);
    EXPECT_EQ(call(0x060E, 0, 0, cat({zero_iv, be64(aes), Bytes(16, 0)}), 0).code, rc_result_size);
    EXPECT_EQ(call(0x070E, 0, 0, cat({zero_iv, be64(aes), Bytes(16, 0)}), 0).code, rc_result_size);
    // param1 of 0 means CBC with an IV in front of the handle; the ECB calls below pass 16 and
    // leave the IV out.
    auto cbc = call(0x060E, 0, 0, cat({zero_iv, be64(aes), data}), 64);
    ASSERT_EQ(cbc.code, 0u);
    EXPECT_EQ(call(0x070E, 0, 0, cat({zero_iv, be64(aes), cbc.data}), 64).data, data);
    auto ecb = call(0x060E, 16, 0, cat({be64(aes), data}), 64);
    EXPECT_EQ(call(0x070E, 16, 0, cat({be64(aes), ecb.data}), 64).data, data);
    // All four plaintext blocks are equal, and with a zero IV the first CBC block equals the ECB
    // one. The results differ from the second block on, where CBC chains.
    EXPECT_NE(ecb.data, cbc.data);
    Bytes odd(37, 7);
    // 37 is not a multiple of the block size: CTR must return as many bytes as it was given, with
    // param1 carrying the length.
    auto ctr = call(0x0018, 37, 0, cat({zero_iv, be64(aes), odd}), 37);
    EXPECT_EQ(call(0x0118, 37, 0, cat({zero_iv, be64(aes), ctr.data}), 37).data, odd);
    // Per-request limits: a CTR chunk above 16256 bytes is refused.
    EXPECT_EQ(call(0x0018, 16272, 0, cat({zero_iv, be64(aes), Bytes(16272, 0)}), 16272).code,
              rc_invalid_input);

    // Triple-DES CBC and ECB.
    std::uint64_t des = make_secret("des3");
    // Triple-DES has 8-byte blocks, so its IV field is 8 bytes and not 16.
    Bytes iv8(8, 9);
    auto dc = call(0x040E, 0, 0, cat({iv8, be64(des), data}), 64);
    ASSERT_EQ(dc.code, 0u);
    EXPECT_EQ(call(0x050E, 0, 0, cat({iv8, be64(des), dc.data}), 64).data, data);
    auto de = call(0x040E, 16, 0, cat({be64(des), data}), 64);
    EXPECT_EQ(call(0x050E, 16, 0, cat({be64(des), de.data}), 64).data, data);
    EXPECT_EQ(call(0x040E, 0, 0, cat({Bytes(8, 0), be64(des), Bytes(8, 0)}), 0).code,
              rc_result_size);
    // An AES key is not a Triple-DES key.
    EXPECT_EQ(call(0x040E, 16, 0, cat({be64(aes), data}), 64).code, rc_key_type);
}

TEST_F(CryptoSimTest, CmacAndHmacMatchOpenSslAndTheirProbesAnswerSane) {
    const std::string key_hex = "2b7e151628aed2a6abf7158809cf4f3c";
    std::uint64_t aes = make_secret("aes128", key_hex);
    Bytes msg = hex("6bc1bee22e409f96e93d7e117393172a");
    // RFC 4493 example 2.
    Bytes expected = hex("070a16b46b4d4144f79bdd9dd04a287c");
    // param2 of 7 selects CMAC. param1 selects the step: 8 computes a MAC, 9 verifies one, and 10
    // and 11 are the matching probes, sent without a message.
    auto mac = call(0x0607, 8, 7, cat({be64(aes), msg}), 16);
    ASSERT_EQ(mac.code, 0u);
    EXPECT_EQ(mac.data, expected);
    Bytes mac_field = expected;
    // For verification the MAC length, 16, and the MAC itself stand before the handle, and no room
    // is asked for since the answer is only the code.
    EXPECT_EQ(call(0x0607, 9, 7, cat({be64(16), mac_field, be64(aes), msg}), 0).code, 0u);
    mac_field[3] ^= 1;
    EXPECT_EQ(call(0x0607, 9, 7, cat({be64(16), mac_field, be64(aes), msg}), 0).code,
              rc_operation_failed);
    EXPECT_EQ(call(0x0607, 10, 7, be64(aes), 0).code, rc_sane);
    EXPECT_EQ(call(0x0607, 11, 7, cat({be64(16), Bytes(16, 0), be64(aes)}), 0).code, rc_sane);
    EXPECT_EQ(call(0x0607, 8, 7, cat({be64(aes), Bytes(16001, 0)}), 16).code, rc_invalid_input);

    const std::string hkey = std::string(64, '0');
    std::uint64_t generic = make_secret("generic-secret", hkey);
    Bytes key_bytes = hex(hkey);
    // The HMAC commands share the opcode with CMAC and put the hash number in param2. `prefix` is
    // the count of zero bytes before the handle: none for SHA256, 64 for SHA384.
    for (auto [hash, md, prefix] : {std::tuple{3, "SHA256", 0}, std::tuple{4, "SHA384", 64}}) {
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        HMAC(EVP_get_digestbyname(md), key_bytes.data(), static_cast<int>(key_bytes.size()),
             msg.data(), msg.size(), out.data(), &n);
        out.resize(n);
        auto h = call(0x0607, 8, static_cast<std::uint16_t>(hash),
                      cat({Bytes(static_cast<std::size_t>(prefix), 0), be64(generic), msg}),
                      static_cast<std::uint16_t>(n));
        ASSERT_EQ(h.code, 0u) << md;
        EXPECT_EQ(h.data, out) << md;
    }
}

// The fields of a point multiplication: a number over `size` significant bytes, zero-filled to
// a multiple of 8.
Bytes field_of(const BIGNUM* n, std::size_t size) {
    Bytes out((size + 7) & ~std::size_t{7}, 0);
    // The padded conversion keeps leading zeros, so a coordinate that happens to be short still
    // fills `size` bytes. For P-521 the number takes bytes 0 to 65 and the zeros of the fill stay
    // in 66 to 71.
    BN_bn2binpad(n, out.data(), static_cast<int>(size));
    return out;
}

struct EcPeer {
    Pkey key;
    Bytes x, y, prime;  // the peer's point and the curve's prime, as request fields
};

// A fresh software key on `group` (an OpenSSL group name) and the request fields it gives.
EcPeer ec_peer(const char* group, std::size_t size) {
    EcPeer peer;
    peer.key.reset(EVP_EC_gen(group));
    // Both start as null, so OpenSSL allocates the numbers and the caller must free them.
    BIGNUM *x = nullptr, *y = nullptr;
    EVP_PKEY_get_bn_param(peer.key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(peer.key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    // The group must be given by its OpenSSL short name, such as prime256v1: EVP_EC_gen would also
    // take P-256, but OBJ_sn2nid would not find it.
    EC_GROUP* g = EC_GROUP_new_by_curve_name(OBJ_sn2nid(group));
    BIGNUM* p = BN_new();
    EC_GROUP_get_curve(g, p, nullptr, nullptr, nullptr);
    peer.x = field_of(x, size);
    peer.y = field_of(y, size);
    peer.prime = field_of(p, size);
    BN_free(x);
    BN_free(y);
    BN_free(p);
    EC_GROUP_free(g);
    return peer;
}

// OpenSSL's ECDH of the peer's private key with the HSM key's public half: the shared x.
Bytes ecdh_x(EVP_PKEY* own, EVP_PKEY* peer_public) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
    EVP_PKEY_derive_init(ctx.get());
    EVP_PKEY_derive_set_peer(ctx.get(), peer_public);
    std::size_t n = 0;
    // The first call has no buffer and only reports the length. The secret is as wide as the
    // curve's field, leading zeros included, so it can be compared with the HSM's x byte for byte.
    EVP_PKEY_derive(ctx.get(), nullptr, &n);
    Bytes z(n);
    EXPECT_EQ(EVP_PKEY_derive(ctx.get(), z.data(), &n), 1);
    return z;
}

TEST_F(CryptoSimTest, PointMultiplicationGivesTheEcdhSharedPoint) {
    Key k1 = make_key("ec-secp256k1", "crypto_k1");
    struct Case {
        const Key* key;
        const char* group;
        std::uint16_t curve;  // the HSM curve number
        std::size_t size;     // significant bytes of a coordinate
    };
    const Case cases[] = {
        {&p256, "prime256v1", 2, 32}, {&p521, "secp521r1", 4, 66}, {&k1, "secp256k1", 34, 32}};
    for (const auto& c : cases) {
        EcPeer peer = ec_peer(c.group, c.size);
        const std::uint16_t p1 = c.curve & 0xF;
        // The curve number is split: its low four bits go into param1 and the next three into the
        // top bits of param2. For secp256k1, 34 = 0x22 gives 2 and 2 << 13 = 0x4000. P-256 is
        // number 2 and has the same param1, so param2 alone tells the two apart.
        const std::uint16_t p2 = static_cast<std::uint16_t>(((c.curve >> 4) & 7) << 13);
        const std::size_t field = peer.x.size();
        E2eReply r = call(0x201E, p1, p2, cat({peer.x, peer.y, be64(c.key->handle), peer.prime}),
                          static_cast<std::uint16_t>(2 * field));
        ASSERT_EQ(r.code, 0u) << c.group;
        ASSERT_EQ(r.data.size(), 2 * field) << c.group;
        // x is the shared secret of ECDH; the product's y puts it on the curve, which the point
        // decoder checks.
        Bytes x(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(c.size));
        EXPECT_EQ(x, ecdh_x(peer.key.get(), c.key->pub.get())) << c.group;
        // Builds the uncompressed form, 04 followed by x and y. y is taken from one padded width
        // into the reply, offset 72 for P-521, and only its significant bytes are used.
        Bytes point = {0x04};
        point.insert(point.end(), x.begin(), x.end());
        point.insert(point.end(), r.data.begin() + static_cast<std::ptrdiff_t>(field),
                     r.data.begin() + static_cast<std::ptrdiff_t>(field + c.size));
        EC_GROUP* g = EC_GROUP_new_by_curve_name(OBJ_sn2nid(c.group));
        EC_POINT* product = EC_POINT_new(g);
        EXPECT_EQ(EC_POINT_oct2point(g, product, point.data(), point.size(), nullptr), 1)
            << c.group;
        EC_POINT_free(product);
        EC_GROUP_free(g);
        EXPECT_TRUE(std::all_of(r.data.begin() + static_cast<std::ptrdiff_t>(c.size),
                                r.data.begin() + static_cast<std::ptrdiff_t>(field),
                                [](std::uint8_t b) { return b == 0; }))
            << c.group << ": a coordinate's padding follows its bytes";
    }

    // Refusals: a point off the curve, an operand that is not the curve's prime, the key's
    // public half, a key of another curve or type, a missing key, no room for the answer.
    EcPeer peer = ec_peer("prime256v1", 32);
    Bytes off_curve = peer.y;
    // Index 31 is the lowest byte of a 32-byte P-256 coordinate, so the changed values keep their
    // width and the request its layout.
    off_curve[31] ^= 1;
    Bytes not_prime = peer.prime;
    not_prime[31] ^= 2;
    struct Refusal {
        const char* what;
        std::uint16_t p1;
        Bytes data;
        std::uint16_t rlen;
        std::uint32_t code;
    };
    // Most rows change one thing in a request that would otherwise succeed. The P-384 row sends
    // zeros for the point and the prime and still expects the key-type code, so the key must be
    // checked before the operands. The last row offers 32 bytes where 64 are needed.
    const Refusal refusals[] = {
        {"off the curve", 2, cat({peer.x, off_curve, be64(p256.handle), peer.prime}), 64,
         rc_invalid_input},
        {"not the prime", 2, cat({peer.x, peer.y, be64(p256.handle), not_prime}), 64,
         rc_invalid_input},
        {"public half", 2, cat({peer.x, peer.y, be64(p256.public_handle), peer.prime}), 64,
         rc_not_permitted},
        {"P-384 request, P-256 key", 3, cat({Bytes(48), Bytes(48), be64(p256.handle), Bytes(48)}),
         96, rc_key_type},
        {"RSA key", 2, cat({peer.x, peer.y, be64(rsa.handle), peer.prime}), 64, rc_key_type},
        {"missing key", 2, cat({peer.x, peer.y, be64(0x7FFFFF02), peer.prime}), 64, rc_key_missing},
        {"short fields", 2, cat({peer.x, peer.y, be64(p256.handle)}), 64, rc_invalid_input},
        {"no room", 2, cat({peer.x, peer.y, be64(p256.handle), peer.prime}), 32, rc_result_size},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(call(0x201E, c.p1, 0, c.data, c.rlen).code, c.code) << c.what;
}

TEST_F(CryptoSimTest, RefusalsCarryTheirCodes) {
    Bytes info = digest_info_sha256(Bytes(32, 1));
    struct Case {
        const char* what;
        std::uint16_t opcode, p1, p2;
        Bytes data;
        std::uint16_t rlen;
        std::uint16_t cls;
        std::uint32_t code;
    };
    // The digest row declares 31 bytes (001f) but sends a full 32-byte field, so the refusal
    // concerns the declared length and not missing data.
    const Case cases[] = {
        {"missing key", 0x0402, 0, 0, cat({be64(0x7FFFFF01), info}), 258, 4, rc_key_missing},
        {"public key cannot sign", 0x0402, 0, 0, cat({be64(rsa.public_handle), info}), 258, 4,
         rc_not_permitted},
        {"private key cannot verify (probe)", 0x0104, 50, 0, cat({be64(rsa.handle), Bytes(50)}), 2,
         4, rc_not_permitted},
        {"EC key is not RSA", 0x0402, 0, 0, be64(p256.handle), 2, 4, rc_key_type},
        {"EC verify with a private key", 0x701E, 0, 0, cat({Bytes(8), be64(p256.handle)}), 2, 4,
         rc_not_permitted},
        {"ECDSA digest of 31 bytes", 0x601E, 32 << 8, 0,
         cat({hex("00000000"
                  "0020"
                  "001f"),
              Bytes(32), be64(p256.handle), Bytes(32)}),
         66, 4, rc_invalid_input},
        {"ML-DSA of a missing key", 3, 0, 0, Bytes(100), 48, 0x1011, rc_key_missing},
        {"ML-DSA command that does not exist", 5, 0, 0, Bytes(100), 48, 0x1011, rc_not_supported},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.opcode, c.p1, c.p2, c.data, c.rlen, c.cls).code, c.code) << c.what;

    // Without a login nothing is signed.
    HsmClient anonymous(Cluster::ports.at(0), Cluster::dir);
    // Connected but not logged in. The handle and the data are those of a valid signature, which
    // leaves the missing login as the reason for the refusal.
    anonymous.connect();
    EXPECT_EQ(anonymous.crypto_command(0x0402, 0, 0, cat({be64(rsa.handle), info}), 258).code,
              rc_not_logged_in);
}

TEST_F(CryptoSimTest, FaultsApplyPerOpcode) {
    Bytes info = digest_info_sha256(Bytes(32, 2));
    Bytes sign = cat({be64(rsa.handle), info});
    // Throttling: the next signature is answered 187 in the outer header, the one after works.
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "throttle"}, {"hsm", 0}, {"opcode", 0x0402}})["ok"]);
    // The first call takes up the throttle, so the order of these two lines matters: the second
    // must find the opcode working again.
    EXPECT_EQ(call(0x0402, 0, 0, sign, 258).outer_status, rc_busy);
    EXPECT_EQ(call(0x0402, 0, 0, sign, 258).code, 0u);
    // Policy refusal of a verification, inside the end-to-end reply.
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "fail"},
                                  {"hsm", 0},
                                  {"code", rc_policy},
                                  {"layer", "inner"},
                                  {"opcode", 0x701E}})["ok"]);
    // Without the fault this probe answers rc_sane, so the policy code can only come from the
    // injection. The signature after it shows that another opcode is untouched.
    EXPECT_EQ(call(0x701E, 0, 0, cat({Bytes(8), be64(p256.public_handle)}), 2).code, rc_policy);
    EXPECT_EQ(call(0x0402, 0, 0, sign, 258).code, 0u);
    // A dropped link mid-reply of a signature.
    HsmClient victim(Cluster::ports.at(0), Cluster::dir);
    // A client of its own takes the loss, so the shared link stays usable for the other tests. It
    // logs in before the fault is armed and then sends without waiting for a reply, since what is
    // expected is the closing of the link.
    victim.connect();
    ASSERT_EQ(victim.login(1, pin_part("pin", false), pin_part("pin", true)), 0u);
    ASSERT_TRUE(Cluster::ctl(json{{"cmd", "drop_link"}, {"hsm", 0}, {"opcode", 0x0402}})["ok"]);
    victim.crypto.send(victim.e2e_request(victim.crypto_e2e, victim.crypto_session, 0x0402, sign,
                                          258, nullptr, 4,
                                          std::pair<std::uint16_t, std::uint16_t>{0, 0}));
    EXPECT_TRUE(victim.crypto.closes());
}

}  // namespace
