// Key objects as a whole, driven with the raw test client against the private cluster: masked
// extract on one HSM and insert on another, key information, public-key export, all attributes
// in their binary form, key hash and tombstone, with their failure codes.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>

#include "key_test_helpers.hpp"
#include "private_cluster.hpp"
#include "sim_client.hpp"

namespace {

using namespace sim_test;

// Codes that replies carry in E2eReply::code. The tests compare exact values, so a refusal for the
// wrong reason fails a test as surely as a wrong success would.
constexpr std::uint32_t rc_invalid_input = 0x81;
constexpr std::uint32_t rc_not_logged_in = 0xA0;
constexpr std::uint32_t rc_invalid_handle = 0xA8;
constexpr std::uint32_t rc_invalid_object = 0xA9;
constexpr std::uint32_t rc_result_size = 0xB7;
constexpr std::uint32_t rc_key_missing = 0xD0;
constexpr std::uint32_t rc_key_type = 0x118;

// A key pair as the cluster made it: the handles of both halves, and the public key as an OpenSSL
// object, so that signatures and exports can be checked outside the HSM.
struct MadeKey {
    std::uint64_t handle = 0;
    std::uint64_t public_handle = 0;
    Pkey pub;
};

// Throws when the cluster refuses, because gtest's ASSERT macros cannot be used in a function that
// returns a value. The exception fails the calling test before it can work with a handle of 0.
MadeKey make_key(const std::string& type, const std::string& name, const json& hsms = nullptr) {
    json cmd{{"cmd", "create_key"}, {"type", type}, {"name", name}};
    // The default nullptr becomes a JSON null, which leaves the field out and the placement to the
    // cluster. json{0} is the array [0], which puts the key on HSM 0 alone.
    if (!hsms.is_null()) cmd["hsms"] = hsms;
    json r = Cluster::ctl(cmd);
    if (!r.value("ok", false)) throw std::runtime_error("create_key: " + r.dump());
    MadeKey k;
    k.handle = r["handle"];
    k.public_handle = r["public_handle"];
    std::string path = r["public_key"];
    FILE* f = std::fopen(path.c_str(), "r");
    k.pub.reset(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return k;
}

// A good reply is a 16-byte header, the big-endian blob length at offset 16, and the masked blob
// from offset 20. rlen is the room offered for all of it; too little gives rc_result_size.
E2eReply extract(HsmClient& c, std::uint64_t handle, std::uint16_t rlen = 8192) {
    return c.command(0xF0, key_block(40, c.crypto_session, handle), rlen);
}

// The command data is the key block, then the blob's length as four big-endian bytes, then the
// blob itself. With force off the caller may pass handle 0, and the reply tells which handle the
// key got.
E2eReply insert(HsmClient& c, const Bytes& blob, std::uint64_t handle, bool force = true) {
    Bytes d = key_block(32, c.crypto_session, handle);
    d[18] = 0;
    // The force flag fills the four bytes from offset 16, so this write covers byte 18 as well.
    set_be32(&d[16], force ? 1 : 0);
    Bytes length(4);
    set_be32(length.data(), static_cast<std::uint32_t>(blob.size()));
    d.insert(d.end(), length.begin(), length.end());
    d.insert(d.end(), blob.begin(), blob.end());
    return c.command(0xF1, d, 24);
}

// ECDSA over P-256 with the key on the HSM: true when the signature verifies with `pub`.
bool ecdsa_signs(HsmClient& c, std::uint64_t handle, EVP_PKEY* pub, std::uint32_t* code) {
    Bytes digest = sha256(Bytes{'m'});
    Bytes d(8, 0);
    set_be16(&d[4], 32);
    set_be16(&d[6], 32);
    // The data comes to 80 bytes: the first 8 with the value 32 at offsets 4 and 6, zeros up to
    // 40, the handle in bytes 40 to 47, and the 32-byte digest from 48.
    d.resize(8 + 32 + 8, 0);
    set_be64(&d[40], handle);
    d.insert(d.end(), digest.begin(), digest.end());
    E2eReply r = c.crypto_command(0x601E, 32 << 8, 0, d, 2 + 64);
    *code = r.code;
    // The code has already been handed to the caller, so a false result can be told apart: nonzero
    // means the HSM refused, zero means the signature was malformed or did not verify.
    if (r.code != 0 || r.data.size() != 66) return false;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), &ECDSA_SIG_free);
    // The signature follows two leading bytes: r in bytes 2 to 33, s in 34 to 65. ECDSA_SIG_set0
    // takes ownership of both numbers, so freeing sig frees them too.
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(&r.data[2], 32, nullptr),
                   BN_bin2bn(&r.data[34], 32, nullptr));
    unsigned char* der = nullptr;
    // EVP_PKEY_verify wants the signature in DER, not as raw r and s. Since der is null, OpenSSL
    // allocates the buffer, which has to go back through OPENSSL_free.
    int n = i2d_ECDSA_SIG(sig.get(), &der);
    std::unique_ptr<EVP_PKEY_CTX, PkeyFree> ctx(EVP_PKEY_CTX_new(pub, nullptr));
    // Only 1 means success; OpenSSL reports errors as zero or negative values, which must not
    // count as a valid signature. The context hashes nothing itself, so it gets the finished
    // digest.
    bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(n), digest.data(),
                              digest.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

struct KeyObjectSimTest : ::testing::Test {
    // gtest runs TearDown after a failed assertion too, so injected faults don't leak into the
    // next test on the same cluster.
    void TearDown() override { Cluster::ctl(json{{"cmd", "clear_faults"}}); }
};

TEST_F(KeyObjectSimTest, EveryKeyObjectCommandNeedsALogin) {
    // The key exists, so a refusal below comes from the absent login and not from an unknown
    // handle.
    MadeKey k = make_key("ec-p256", "obj_nologin");
    HsmClient c(Cluster::ports.at(0), Cluster::dir);
    c.connect();
    for (std::uint16_t op : {0x10, 0x1F, 0x21, 0x22, 0x2D, 0x34, 0xF0}) {
        EXPECT_EQ(c.command(op, key_block(40, c.crypto_session, k.handle), 4096).code,
                  rc_not_logged_in)
            << op;
    }
    // Forty zero bytes are no masked key, yet the answer is still the login code: the session is
    // judged before the blob.
    EXPECT_EQ(insert(c, Bytes(40, 0), k.handle).code, rc_not_logged_in);
}

TEST_F(KeyObjectSimTest, MaskedKeyMovesToAnotherHsmAndSignsThere) {
    MadeKey k = make_key("ec-p256", "masked_move", json{0});
    MadeKey other = make_key("ec-p256", "masked_other");
    auto source = logged_in(0);
    auto target = logged_in(1);
    std::uint32_t code = 0;
    // The target must not hold the key at the start, or the successful signature after the insert
    // would prove nothing.
    EXPECT_FALSE(ecdsa_signs(*target, k.handle, k.pub.get(), &code));
    EXPECT_EQ(code, rc_key_missing);

    E2eReply small = extract(*source, k.handle, 40);
    EXPECT_EQ(small.code, rc_result_size);
    EXPECT_EQ(extract(*source, 0).code, rc_invalid_handle);
    EXPECT_EQ(extract(*target, k.handle).code, rc_key_missing);
    E2eReply ex = extract(*source, k.handle);
    ASSERT_EQ(ex.code, 0u);
    ASSERT_GE(ex.data.size(), 20u);
    std::uint32_t length = be32(&ex.data[16]);
    ASSERT_EQ(ex.data.size(), 20u + length);
    // The size reported at offset 8 counts the 4-byte length field and the blob, but not the
    // 16-byte header.
    EXPECT_EQ(be32(&small.data[8]), 4u + length);  // what the whole result takes
    EXPECT_EQ((length - 8) % 16, 0u);
    Bytes blob(ex.data.begin() + 20, ex.data.end());

    // Malformed, changed, or taken by another key: refused, nothing stored.
    EXPECT_EQ(insert(*target, Bytes(blob.begin(), blob.end() - 1), k.handle).code,
              rc_invalid_input);
    // One flipped bit leaves the length right, so the blob passes as well formed and is refused
    // for its content, with a different code from the shortened one.
    Bytes changed = blob;
    changed[30] ^= 1;
    EXPECT_EQ(insert(*target, changed, k.handle).code, rc_invalid_object);
    // The blob is intact here, but a masked key can't be stored under the handle of another key.
    EXPECT_EQ(insert(*target, blob, other.handle).code, rc_invalid_handle);
    EXPECT_FALSE(ecdsa_signs(*target, k.handle, k.pub.get(), &code));

    E2eReply in = insert(*target, blob, k.handle);
    ASSERT_EQ(in.code, 0u);
    ASSERT_EQ(in.data.size(), 24u);
    EXPECT_EQ(be64(&in.data[16]), k.handle);
    EXPECT_TRUE(ecdsa_signs(*target, k.handle, k.pub.get(), &code)) << code;
    // The same key again (a retried replication) is no change; without force it keeps its
    // handle too.
    EXPECT_EQ(insert(*target, blob, k.handle).code, 0u);
    auto third = logged_in(2);
    // With handle 0 and force off the request names no key, so the handle in the reply has to come
    // from the blob.
    E2eReply unforced = insert(*third, blob, 0, false);
    ASSERT_EQ(unforced.code, 0u);
    EXPECT_EQ(be64(&unforced.data[16]), k.handle);
    EXPECT_TRUE(ecdsa_signs(*third, k.handle, k.pub.get(), &code)) << code;

    // The copies are the same key: equal hashes on both HSMs, another for the public half.
    auto hash = [](HsmClient& c, std::uint64_t h) {
        Bytes d = key_block(40, c.crypto_session, h);
        d[18] = 0;
        // The hash type goes at offset 32, which is why this command takes the 40-byte block. The
        // reply is the 16-byte header plus a 32-byte hash.
        d[32] = 3;
        return c.command(0x34, d, 48);
    };
    E2eReply h0 = hash(*source, k.handle);
    ASSERT_EQ(h0.code, 0u);
    ASSERT_EQ(h0.data.size(), 48u);
    EXPECT_EQ(h0.data, hash(*target, k.handle).data);
    // Only the hashes are compared: a difference in the headers alone would satisfy EXPECT_NE
    // without proving anything.
    EXPECT_NE(after_header(h0), after_header(hash(*source, k.public_handle)));
    // Extract and insert moved the private half only, so the public handle is still unknown on the
    // target.
    EXPECT_EQ(hash(*target, k.public_handle).code, rc_key_missing);
    EXPECT_EQ(source->command(0x34, key_block(40, source->crypto_session, k.handle), 48).code,
              rc_invalid_input);  // hash type 0
    Bytes hd = key_block(40, source->crypto_session, k.handle);
    hd[32] = 3;
    EXPECT_EQ(source->command(0x34, hd, 40).code, rc_result_size);

    json stats = Cluster::ctl(json{{"cmd", "stats"}, {"hsm", 1}});
    // Five inserts went to HSM 1: shortened, changed, wrong handle, good and repeated. Refused
    // ones count too, and other tests may have added more.
    EXPECT_GE(stats["hsms"][0]["opcodes"]["0xf1"].get<int>(), 5);
}

TEST_F(KeyObjectSimTest, KeyHashOfASecretKeyIsTheSha256OfItsValue) {
    Bytes value(32);
    // The largest value is 31 * 7 = 217, so each fits in a byte and no two are alike.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7);
    std::string hex;
    for (auto b : value) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    json r = Cluster::ctl(
        json{{"cmd", "create_secret_key"}, {"type", "aes256"}, {"name", "hashed"}, {"value", hex}});
    ASSERT_TRUE(r.value("ok", false));
    auto c = logged_in(0);
    Bytes d = key_block(40, c->crypto_session, r["handle"].get<std::uint64_t>());
    d[32] = 3;
    E2eReply h = c->command(0x34, d, 48);
    ASSERT_EQ(h.code, 0u);
    EXPECT_EQ(after_header(h), sha256(value));
    // A secret key has no public part.
    EXPECT_EQ(c->command(0x1F, key_block(32, c->crypto_session, r["handle"]), 2609).code,
              rc_key_type);
}

TEST_F(KeyObjectSimTest, PublicKeysAreExportedInTheFormOfTheirType) {
    MadeKey ec = make_key("ec-p384", "export_ec");
    MadeKey ed = make_key("ed25519", "export_ed");
    MadeKey rsa = make_key("rsa2048", "export_rsa");
    auto c = logged_in(0);
    // The default room is large enough for each key type exported here; the RSA case below passes
    // 100 to provoke the size error.
    auto exported = [&c](std::uint64_t h, std::uint16_t rlen = 2609) {
        return c->command(0x1F, key_block(32, c->crypto_session, h), rlen);
    };
    // EC: the uncompressed point; Ed25519: the 32-byte key; from either half of the pair.
    for (const MadeKey* k : {&ec, &ed}) {
        for (std::uint64_t h : {k->handle, k->public_handle}) {
            E2eReply r = exported(h);
            ASSERT_EQ(r.code, 0u);
            // Offset 12 holds the length of the exported key without the 16-byte header.
            EXPECT_EQ(be32(&r.data[12]), r.data.size() - 16);
            EXPECT_EQ(after_header(r), encoded_public(k->pub.get()));
        }
    }
    // An uncompressed P-384 point is one format byte and two 48-byte coordinates: 1 + 48 + 48 =
    // 97.
    EXPECT_EQ(after_header(exported(ec.handle)).size(), 97u);
    // RSA: the SubjectPublicKeyInfo.
    E2eReply r = exported(rsa.handle);
    ASSERT_EQ(r.code, 0u);
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(rsa.pub.get(), &der);
    EXPECT_EQ(after_header(r), Bytes(der, der + n));
    OPENSSL_free(der);
    E2eReply small = exported(rsa.handle, 100);
    EXPECT_EQ(small.code, rc_result_size);
    // Even the failed reply carries the full size needed, so a client can ask again with enough
    // room.
    EXPECT_EQ(be32(&small.data[8]), static_cast<std::uint32_t>(n));
    EXPECT_EQ(exported(0).code, rc_invalid_handle);
    // Handle 0 is invalid as such, while a nonzero handle that no key has is reported as missing.
    EXPECT_EQ(exported(rsa.handle + 100000).code, rc_key_missing);
}

// Binary attribute records of a get-all reply, by id.
std::map<std::uint32_t, Bytes> records_of(const E2eReply& r) {
    std::map<std::uint32_t, Bytes> out;
    Bytes d = after_header(r);
    if (d.size() < 16) return out;
    // After the header the record count sits at offset 8 and the records start at 16, each a
    // 4-byte id, a 4-byte length and the value.
    std::uint32_t count = be32(&d[8]);
    std::size_t at = 16;
    for (std::uint32_t i = 0; i < count && at + 8 <= d.size(); ++i) {
        std::uint32_t id = be32(&d[at]);
        std::uint32_t len = be32(&d[at + 4]);
        out[id] = Bytes(d.begin() + static_cast<std::ptrdiff_t>(at + 8),
                        d.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
        at += 8 + len;
    }
    // Ending exactly on the last byte shows that the count and the lengths account for the whole
    // reply.
    EXPECT_EQ(at, d.size());
    return out;
}

TEST_F(KeyObjectSimTest, AllAttributesComeInBinaryFormAfterASizeQuery) {
    MadeKey rsa = make_key("rsa2048", "all_rsa");
    MadeKey ec = make_key("ec-p256", "all_ec");
    auto c = logged_in(0);
    auto all = [&c](std::uint64_t h) {
        // The size query answers through a failure: rc_result_size is the expected code, and the
        // number of bytes needed stands at offset 16.
        E2eReply size = c->command(0x21, key_block(32, c->crypto_session, h), 20);
        EXPECT_EQ(size.code, rc_result_size);
        EXPECT_EQ(size.data.size(), 20u);
        std::uint32_t needed = be32(&size.data[16]);
        // Eight bytes less than the header, length field and attributes take must be refused, not
        // cut short.
        EXPECT_EQ(c->command(0x22, key_block(32, c->crypto_session, h),
                             static_cast<std::uint16_t>(20 + needed - 8))
                      .code,
                  rc_result_size);
        // The client's buffer: the size asked for plus 12.
        return c->command(0x22, key_block(32, c->crypto_session, h),
                          static_cast<std::uint16_t>(20 + needed + 12));
    };
    E2eReply r = all(rsa.handle);
    ASSERT_EQ(r.code, 0u);
    auto rec = records_of(r);
    EXPECT_EQ(rec[0x000], Bytes{3});
    EXPECT_EQ(rec[0x100], Bytes{0});
    EXPECT_EQ(rec[0x108], Bytes{1});
    // Big-endian 0x0800 is 2048, the key size in bits; the 256 bytes expected under 0x120 are the
    // same 2048 bits.
    EXPECT_EQ(rec[0x121], (Bytes{0, 0, 8, 0}));
    // The name is stored with its terminating zero, so the 7 letters of all_rsa make 8 bytes.
    EXPECT_EQ(rec[0x003], (Bytes{'a', 'l', 'l', '_', 'r', 's', 'a', 0}));
    EXPECT_EQ(rec[0x120].size(), 256u);
    // contains is needed here, since operator[] would insert an empty entry for an absent id.
    EXPECT_FALSE(rec.contains(0x011));

    auto ecrec = records_of(all(ec.public_handle));
    EXPECT_EQ(ecrec[0x000], Bytes{2});
    EXPECT_EQ(ecrec[0x100], Bytes{3});
    // For an EC key this id holds the curve rather than a size: 0x019F is 256 + 159 = 415,
    // OpenSSL's number for P-256.
    EXPECT_EQ(ecrec[0x121], (Bytes{0, 0, 0x01, 0x9F}));  // 415, P-256
    EXPECT_EQ(ecrec[0x120], encoded_public(ec.pub.get()));
    EXPECT_FALSE(ecrec.contains(0x181));
}

TEST_F(KeyObjectSimTest, KeyInformationAndTombstone) {
    MadeKey k = make_key("ec-p256", "tomb");
    auto c = logged_in(0);
    auto info = c->command(0x10, key_block(32, c->crypto_session, k.handle), 72);
    ASSERT_EQ(info.code, 0u);
    ASSERT_EQ(info.data.size(), 72u);
    EXPECT_EQ(info.data[17], 0x10);  // one user holds it: its owner
    EXPECT_EQ(be32(&info.data[52]) >> 16, 0u);
    EXPECT_EQ(c->command(0x10, key_block(32, c->crypto_session, 0), 72).code, rc_invalid_handle);

    // Tombstoned on this HSM: no command sees it any more; the other HSMs still hold it.
    EXPECT_EQ(c->command(0x2D, key_block(32, c->crypto_session, k.handle), 16).code, 0u);
    // The handle now reads as missing, the same code as for a key that never was there, and a
    // second tombstone gets it too.
    EXPECT_EQ(c->command(0x10, key_block(32, c->crypto_session, k.handle), 72).code,
              rc_key_missing);
    EXPECT_EQ(c->command(0x2D, key_block(32, c->crypto_session, k.handle), 16).code,
              rc_key_missing);
    EXPECT_EQ(extract(*c, k.handle).code, rc_key_missing);
    auto other = logged_in(1);
    EXPECT_EQ(other->command(0x10, key_block(32, other->crypto_session, k.handle), 72).code, 0u);
    // Its deletion is under way: a masked copy from another HSM must not bring it back.
    E2eReply ex = extract(*other, k.handle);
    ASSERT_EQ(ex.code, 0u);
    // insert forces by default, and even that does not override the tombstone. The code differs
    // from rc_key_missing, so a replicating client can tell a pending deletion from an absent key.
    EXPECT_EQ(insert(*c, Bytes(ex.data.begin() + 20, ex.data.end()), k.handle).code, 0x103u);
    EXPECT_EQ(c->command(0x10, key_block(32, c->crypto_session, k.handle), 72).code,
              rc_key_missing);
}

}  // namespace
