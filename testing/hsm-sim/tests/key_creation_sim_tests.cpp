// Keys made and changed by commands, driven with the raw test client against the private
// cluster: symmetric and key pair generation, attribute change, the two-step import through
// the import key, public key creation, and wrap / unwrap under AES (key wrap, GCM) and RSA keys,
// with their failure codes.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "key_test_helpers.hpp"
#include "private_cluster.hpp"
#include "sim_client.hpp"

namespace {

using namespace sim_test;

// Codes the tests expect in E2eReply::code. Success is 0 and is written as a plain number in the
// tests, so it has no constant here.
constexpr std::uint32_t rc_not_logged_in = 0xA0;
constexpr std::uint32_t rc_invalid_input = 0x81;
constexpr std::uint32_t rc_invalid_handle = 0xA8;
constexpr std::uint32_t rc_attribute_value_invalid = 0xAA;
constexpr std::uint32_t rc_attribute_read_only = 0xAE;
constexpr std::uint32_t rc_attribute_type_invalid = 0xAF;
constexpr std::uint32_t rc_template_inconsistent = 0xB0;
constexpr std::uint32_t rc_key_size_range = 0xB1;
constexpr std::uint32_t rc_result_size = 0xB7;
constexpr std::uint32_t rc_key_missing = 0xD0;
constexpr std::uint32_t rc_key_type = 0x118;
constexpr std::uint32_t rc_not_permitted = 0x119;
constexpr std::uint32_t rc_unwrapping_key_type = 0x11A;
constexpr std::uint32_t rc_unextractable = 0x11E;
constexpr std::uint32_t rc_invalid_mechanism = 0x11F;
constexpr std::uint32_t rc_wrapped_data_invalid = 0x129;
constexpr std::uint32_t rc_tag_mismatch = 0x12C;
constexpr std::uint32_t rc_not_wrappable = 0x145;

// Handle used as the wrapping key in both steps of the import. No test creates this key, so the
// cluster has to hold it already, and with the same value on HSMs 0 and 2, because a buffer
// wrapped on one is unwrapped on the other.
constexpr std::uint64_t import_key = 4;

// A template as the client sends it: records of text values, in order.
struct Tpl {
    // Order is kept and an id may appear twice: adding to a ready-made template appends a second
    // record and does not replace the first. Several tests rely on that to override a default.
    std::vector<std::pair<std::uint32_t, Bytes>> records;

    // The value goes out as its characters with no terminating zero, so a size of 32 is the two
    // bytes '3' and '2'.
    Tpl& text(std::uint32_t id, const std::string& v) {
        records.emplace_back(id, Bytes(v.begin(), v.end()));
        return *this;
    }
    // Unlike text(), this sends the terminating zero as part of the value: "gen_label" has 9
    // characters and makes a 10-byte record, the length the generation test reads back.
    Tpl& label(const std::string& v) {
        Bytes b(v.begin(), v.end());
        b.push_back(0);
        records.emplace_back(0x003, b);
        return *this;
    }
    Tpl& raw(std::uint32_t id, Bytes v) {
        records.emplace_back(id, std::move(v));
        return *this;
    }
    // Header (zero, count, size with header) and records.
    Bytes bytes() const {
        // The records are built first because the header needs their total size. Each one is id,
        // value length and value, with both numbers taking four bytes.
        Bytes body;
        for (const auto& [id, v] : records) {
            Bytes head(8);
            set_be32(&head[0], id);
            set_be32(&head[4], static_cast<std::uint32_t>(v.size()));
            body.insert(body.end(), head.begin(), head.end());
            body.insert(body.end(), v.begin(), v.end());
        }
        // A template with the one record 0x161 = "16" has a body of 8 + 2 = 10 bytes, so the
        // header holds 0, 1 and 22. As the size is in the header, other data can follow a template
        // directly in a command.
        Bytes out(12, 0);
        set_be32(&out[4], static_cast<std::uint32_t>(records.size()));
        set_be32(&out[8], static_cast<std::uint32_t>(body.size() + 12));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

// Default template for a 32- or 16-byte AES key that may wrap (0x106), may unwrap (0x107) and may
// be extracted (0x162). Tests that need a key without one of these add the same id again with "0".
// The size is in bytes.
Tpl aes_template(const std::string& label, std::size_t size) {
    return Tpl{}
        .text(0x000, "4")
        .text(0x100, "31")
        .text(0x161, std::to_string(size))
        .label(label)
        .text(0x106, "1")
        .text(0x107, "1")
        .text(0x162, "1");
}

// The first argument is taken by value, so the caller's buffer is unchanged and calls can be
// nested to build a command from left to right.
Bytes append(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes be32_bytes(std::uint32_t v) {
    Bytes b(4);
    set_be32(b.data(), v);
    return b;
}

// Sends a fixed 24-byte block and then the template. The last argument is the room for the reply:
// a 16-byte header and the 8-byte handle of the new key.
E2eReply generate_secret(HsmClient& c, std::uint32_t mechanism, const Tpl& t) {
    Bytes d(24, 0);
    // Only the low 30 bits of the session number go into the block; the other command builders
    // that fill this field by hand mask it the same way.
    set_be32(&d[12], c.crypto_session & 0x3FFFFFFF);
    set_be32(&d[16], 0x400);
    set_be32(&d[20], mechanism);
    return c.command(0x17, append(d, t.bytes()), 24);
}

// With no template given, the label goes into a default 32-byte AES template. With one given,
// label serves just the failure message, and the key carries the label in t. A failed command is
// recorded without ending the test, and the caller goes on with handle 0 if the reply is not 24
// bytes long.
std::uint64_t new_aes(HsmClient& c, const std::string& label, Tpl t = {}) {
    if (t.records.empty()) t = aes_template(label, 32);
    E2eReply r = generate_secret(c, 0x1080, t);
    EXPECT_EQ(r.code, 0u) << label;
    return r.data.size() == 24 ? be64(&r.data[16]) : 0;
}

// The two templates follow each other with no separator, public first, so the size in the first
// header is what tells where the second begins. In the reply the public handle is at byte 16 and
// the private one at byte 24.
E2eReply generate_pair(HsmClient& c, std::uint32_t mechanism, const Tpl& pub, const Tpl& priv) {
    Bytes d(28, 0);
    set_be32(&d[12], c.crypto_session & 0x3FFFFFFF);
    set_be32(&d[16], 0x400);
    set_be32(&d[20], mechanism);
    return c.command(0x19, append(append(d, pub.bytes()), priv.bytes()), 984);
}

// After the key block come the attribute id, the value length and the value exactly as given.
// Nothing is added here, so a caller who wants a terminating zero has to include it.
E2eReply set_attribute(HsmClient& c, std::uint64_t key, std::uint32_t id, const Bytes& value) {
    Bytes d = key_block(32, c.crypto_session, key);
    d = append(d, be32_bytes(id));
    d = append(d, be32_bytes(static_cast<std::uint32_t>(value.size())));
    return c.command(0x15, append(d, value), 16);
}

// The room asked for is the 16-byte reply header, a 4-byte value length and up to 4096 bytes of
// value. After the header, callers therefore compare length and value together.
E2eReply get_attribute(HsmClient& c, std::uint64_t key, std::uint32_t id) {
    return c.command(0x13, key_block(40, c.crypto_session, key, id), 20 + 4096);
}

// Returns the SHA-256 of the key's value, which lets a test prove that two handles hold the same
// key, or that a key has a known value, without reading it out. The reply is 16 + 32 = 48 bytes.
Bytes key_hash(HsmClient& c, std::uint64_t key) {
    Bytes d = key_block(40, c.crypto_session, key);
    // Selects the hash. With 3 the result equals sha256(value) in the import test, and unwrap uses
    // the same number for OAEP with SHA-256.
    d[32] = 3;
    E2eReply r = c.command(0x34, d, 48);
    EXPECT_EQ(r.code, 0u);
    return after_header(r);
}

// PKCS#5 padding to a multiple of 8 bytes, as the client pads before the buffer wrap.
Bytes pkcs5(Bytes data) {
    // The pad is 1 to 8 bytes long and each pad byte holds that length: 20 bytes get four 04
    // bytes, while 32 bytes get a whole block of eight 08 bytes. Padding full blocks too is what
    // makes its removal unambiguous.
    const std::size_t n = 8 - data.size() % 8;
    data.insert(data.end(), n, static_cast<std::uint8_t>(n));
    return data;
}

// 0xE3: a buffer wrapped (direction 1) or unwrapped (0) under `key`.
E2eReply wrap_buffer(HsmClient& c, std::uint64_t key, const Bytes& data, std::uint32_t direction,
                     std::uint32_t mechanism = 0x1092, std::uint16_t rlen = 8192) {
    Bytes d(48, 0);
    set_be32(&d[8], mechanism);
    set_be32(&d[12], c.crypto_session & 0x3FFFFFFF);
    set_be64(&d[24], key);
    set_be32(&d[32], direction);
    set_be32(&d[36], static_cast<std::uint32_t>(data.size()));
    // The IV of the buffer wrap. AES key wrap checks this value when it unwraps, so the import has
    // to pass the same eight A6 bytes to unwrap.
    set_be64(&d[40], 0xA6A6A6A6A6A6A6A6ull);
    return c.command(0xE3, append(d, data), rlen);
}

// 0xE2: wrapped bytes into a new key. `extra` goes between the wrapped key and the template
// (the GCM tag), `iv` after the template.
E2eReply unwrap(HsmClient& c, std::uint64_t key, std::uint32_t mechanism, const Bytes& wrapped,
                const Tpl& t, const Bytes& iv = {}, std::uint8_t hash = 0xFF,
                const Bytes& extra = {}) {
    Bytes d(40, 0);
    set_be32(&d[12], c.crypto_session & 0x3FFFFFFF);
    // Bytes 16 to 19 hold the same 0x400 that the generate commands write as one number; here its
    // lowest byte carries the hash.
    d[18] = 0x04;
    d[19] = hash;
    // PKCS#1 v1.5 is not sent under its own number: it goes out as mechanism 9, the OAEP number,
    // with flag 0x20 added, which makes byte 18 0x24. This has to happen before the mechanism is
    // written into the block below.
    if (mechanism == 1) {
        d[18] |= 0x20;
        mechanism = 9;
    }
    set_be32(&d[20], mechanism);
    set_be64(&d[24], key);
    // The length covers the wrapped key alone. Anything in extra starts right after those bytes,
    // and the template's own header tells where the IV begins.
    d = append(d, be32_bytes(static_cast<std::uint32_t>(wrapped.size())));
    d = append(d, wrapped);
    d = append(d, extra);
    d = append(d, t.bytes());
    return c.command(0xE2, append(d, iv), 24);
}

// 0xE1: `key` wrapped under `wrapping`; `tail` is the IV (and GCM's additional data).
E2eReply wrap(HsmClient& c, std::uint64_t wrapping, std::uint64_t key, std::uint32_t mechanism,
              const Bytes& tail, std::uint16_t rlen = 8192) {
    // The handle of the wrapping key is at byte 24 and that of the key to be wrapped at byte 32.
    // Swapping them still makes a well-formed command, but for the wrong key.
    Bytes d(40, 0);
    set_be32(&d[12], c.crypto_session & 0x3FFFFFFF);
    d[19] = 0xFF;
    set_be32(&d[20], mechanism);
    set_be64(&d[24], wrapping);
    set_be64(&d[32], key);
    return c.command(0xE1, append(d, tail), rlen);
}

// Gives 0 for a failed command or a reply of another size, so callers can treat 0 as no handle;
// the attribute test shows that the HSM refuses handle 0.
std::uint64_t handle_of(const E2eReply& r) {
    return r.code == 0 && r.data.size() == 24 ? be64(&r.data[16]) : 0;
}

// The two-step import: the plaintext wrapped under the import key, then unwrapped with `t`.
E2eReply import(HsmClient& c, const Bytes& plain, const Tpl& t) {
    // The buffer wrap does not pad, so the padding is added here; the unwrap under 0x1092 then
    // takes off both the key-wrap block and the padding. A failure of this first step is recorded,
    // and the second step still runs.
    E2eReply w = wrap_buffer(c, import_key, pkcs5(plain), 1);
    EXPECT_EQ(w.code, 0u);
    return unwrap(c, import_key, 0x1092, after_header(w), t, Bytes(8, 0xA6));
}

Bytes pkcs8(EVP_PKEY* key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
        EVP_PKEY2PKCS8(key), &PKCS8_PRIV_KEY_INFO_free);
    unsigned char* der = nullptr;
    // Because der is null, OpenSSL allocates the output itself. The bytes are copied into the
    // vector and the buffer goes back through OPENSSL_free.
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

Bytes spki(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Writes the public key as a SubjectPublicKeyInfo structure, the form in which RSA public keys
    // go into and come out of the HSM in these tests.
    int n = i2d_PUBKEY(key, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Works with either handle of a pair and returns the public key in both cases. RSA keys come back
// as SubjectPublicKeyInfo, EC keys as an uncompressed point and Ed25519 keys as 32 bytes.
Bytes exported(HsmClient& c, std::uint64_t key) {
    E2eReply r = c.command(0x1F, key_block(32, c.crypto_session, key), 2609);
    EXPECT_EQ(r.code, 0u);
    return after_header(r);
}

// The fixture has no state of its own. Tests reach the shared cluster through the static members
// of Cluster and leave the keys they made behind, so they work by the handles they got back and
// not by label.
struct KeyCreationSimTest : ::testing::Test {};

TEST_F(KeyCreationSimTest, KeyCommandsNeedALogin) {
    HsmClient c(Cluster::ports.at(0), Cluster::dir);
    c.connect();
    EXPECT_EQ(generate_secret(c, 0x1080, aes_template("nologin", 32)).code, rc_not_logged_in);
    // Neither this handle nor the junk bytes below need to be valid. The expected code is the
    // login one throughout, so the login has to be checked before keys are looked up or data is
    // examined.
    EXPECT_EQ(set_attribute(c, 0x410101, 0x003, Bytes{'x'}).code, rc_not_logged_in);
    EXPECT_EQ(wrap_buffer(c, import_key, Bytes(16, 1), 1).code, rc_not_logged_in);
    EXPECT_EQ(unwrap(c, import_key, 0x1092, Bytes(24, 1), aes_template("x", 32)).code,
              rc_not_logged_in);
}

TEST_F(KeyCreationSimTest, SymmetricKeyGeneration) {
    auto c = logged_in(0);
    struct Case {
        const char* name;
        std::uint32_t mechanism;
        Tpl t;
        std::uint32_t code;
    };
    // Each mechanism goes with one key type: 0x1080 with "31", 0x131 with "21" and 0x350 with
    // "16". Leaving the type out is not itself an error, since the des3 case without one is
    // expected to fail on its size, but a missing size is.
    const Case cases[] = {
        {"aes256", 0x1080, aes_template("gen_aes256", 32), 0},
        {"aes128", 0x1080, aes_template("gen_aes128", 16), 0},
        {"des3", 0x131, Tpl{}.text(0x100, "21").text(0x161, "24"), 0},
        {"generic", 0x350, Tpl{}.text(0x100, "16").text(0x161, "48"), 0},
        {"aes size 20", 0x1080, aes_template("bad", 20), rc_key_size_range},
        {"des3 size 16", 0x131, Tpl{}.text(0x161, "16"), rc_key_size_range},
        {"no size", 0x1080, Tpl{}.text(0x100, "31"), rc_template_inconsistent},
        {"type not the mechanism's", 0x1080, Tpl{}.text(0x100, "21").text(0x161, "32"),
         rc_template_inconsistent},
        {"class not secret", 0x1080, Tpl{}.text(0x000, "3").text(0x161, "32"),
         rc_template_inconsistent},
        {"boolean not 0/1", 0x1080, Tpl{}.text(0x161, "32").text(0x108, "yes"),
         rc_attribute_value_invalid},
        {"RC4 mechanism", 0x110, aes_template("rc4", 16), rc_invalid_mechanism},
    };
    for (const Case& k : cases) {
        E2eReply r = generate_secret(*c, k.mechanism, k.t);
        EXPECT_EQ(r.code, k.code) << k.name;
        // A refused command returns no handle, so the checks below apply to the cases that
        // succeed.
        if (k.code != 0) continue;
        ASSERT_EQ(r.data.size(), 24u) << k.name;
        std::uint64_t h = be64(&r.data[16]);
        // Bit 0x20000 marks a session key. None of the templates in the table has record 0x001, so
        // this also checks that a key is not a session key unless asked for.
        EXPECT_EQ(h & 0x20000, 0u) << k.name;
        EXPECT_EQ(key_hash(*c, h).size(), 32u) << k.name;
    }
    // Label and rights from the template; a session key carries the session bit.
    std::uint64_t h = new_aes(*c, "gen_label");
    E2eReply label = get_attribute(*c, h, 0x003);
    ASSERT_EQ(label.code, 0u);
    EXPECT_EQ(after_header(label),
              append(be32_bytes(10), Bytes{'g', 'e', 'n', '_', 'l', 'a', 'b', 'e', 'l', 0}));
    EXPECT_EQ(after_header(get_attribute(*c, h, 0x106)), append(be32_bytes(1), Bytes{'1'}));
    // The added record 0x001 = "0" is what asks for a session key.
    std::uint64_t session = new_aes(*c, "gen_session", aes_template("s", 16).text(0x001, "0"));
    EXPECT_NE(session & 0x20000, 0u);
    // The new key lives on this HSM only until it is copied.
    auto other = logged_in(1);
    EXPECT_EQ(other->command(0x10, key_block(32, other->crypto_session, h), 72).code,
              rc_key_missing);
}

TEST_F(KeyCreationSimTest, KeyPairGeneration) {
    auto c = logged_in(0);
    // Record 0x121 means two things: the modulus length in bits for RSA, and for EC a curve number
    // that matches OpenSSL's NIDs, such as 415 for P-256 and 715 for P-384.
    auto pub = [](const std::string& type, const std::string& bits) {
        return Tpl{}.text(0x000, "2").text(0x100, type).text(0x121, bits).text(0x10A, "1");
    };
    auto priv = [](const std::string& type) {
        return Tpl{}.text(0x000, "3").text(0x100, type).label("pair").text(0x108, "1");
    };
    struct Case {
        const char* name;
        std::uint32_t mechanism;
        Tpl pub, priv;
        std::uint32_t code;
        // An uncompressed point is one byte plus two coordinates, so P-256 gives 1 + 2 * 32 = 65
        // and P-384 gives 1 + 2 * 48 = 97. The 294 bytes for RSA are the whole DER structure
        // around a 2048-bit modulus and the exponent 65537. Refused cases leave this at 0, and it
        // is not looked at.
        std::size_t exported_size;  // public key export of a made pair
    };
    const Case cases[] = {
        {"rsa2048", 0x0A, pub("0", "2048").text(0x122, "65537"), priv("0"), 0, 294},
        {"p256", 0x1040, pub("3", "415"), priv("3"), 0, 65},
        {"p384", 0x1040, pub("3", "715"), priv("3"), 0, 97},
        {"secp256k1", 0x1040, pub("3", "714"), priv("3"), 0, 65},
        {"ed25519", 0x1040, pub("3", "1087"), priv("3"), 0, 32},
        {"rsa 1000 bits", 0x0A, pub("0", "1000"), priv("0"), rc_key_size_range, 0},
        {"rsa even exponent", 0x0A, pub("0", "2048").text(0x122, "4"), priv("0"),
         rc_attribute_value_invalid, 0},
        {"P-192", 0x1040, pub("3", "409"), priv("3"), rc_attribute_value_invalid, 0},
        {"no curve", 0x1040, Tpl{}.text(0x000, "2"), priv("3"), rc_template_inconsistent, 0},
        {"private template of a public key", 0x1040, pub("3", "415"), pub("3", "415"),
         rc_template_inconsistent, 0},
        {"DSA mechanism", 0x10, pub("1", "2048"), priv("1"), rc_invalid_mechanism, 0},
    };
    for (const Case& k : cases) {
        E2eReply r = generate_pair(*c, k.mechanism, k.pub, k.priv);
        EXPECT_EQ(r.code, k.code) << k.name;
        if (k.code != 0) continue;
        // The reply has this size for each kind of pair in the table. The handles are read from
        // fixed places in it, so the check has to stop the test before they are read.
        ASSERT_EQ(r.data.size(), 984u) << k.name;
        std::uint64_t public_handle = be64(&r.data[16]);
        std::uint64_t private_handle = be64(&r.data[24]);
        EXPECT_NE(public_handle, private_handle);
        Bytes from_public = exported(*c, public_handle);
        EXPECT_EQ(from_public.size(), k.exported_size) << k.name;
        // Exporting through the private handle must give the public key too; later tests use this
        // to get a pair's public key.
        EXPECT_EQ(exported(*c, private_handle), from_public) << k.name;
        E2eReply cls = get_attribute(*c, private_handle, 0x000);
        EXPECT_EQ(after_header(cls), append(be32_bytes(1), Bytes{'3'})) << k.name;
    }
}

TEST_F(KeyCreationSimTest, AttributeChange) {
    auto c = logged_in(0);
    std::uint64_t h = new_aes(*c, "set_attr");
    // Asks the HSM at each call, so the checks after the loop see what the whole series of changes
    // left behind. The result starts with the 4-byte value length.
    auto value_of = [&](std::uint32_t id) { return after_header(get_attribute(*c, h, id)); };
    struct Case {
        const char* name;
        std::uint32_t id;
        Bytes value;
        std::uint32_t code;
    };
    // The order matters, because all cases change the same key. Extractable has to be turned off
    // before the attempt to turn it on again, and the refused values for label and 0x108 come
    // after the accepted ones, so that the checks below can show that a refusal changed nothing.
    const Case cases[] = {
        {"label", 0x003, Bytes{'n', 'e', 'w'}, 0},
        {"sign off", 0x108, Bytes{'0', 0}, 0},
        {"id", 0x102, Bytes{1, 2, 0}, 0},
        {"sensitive stays on", 0x103, Bytes{'0', 0}, rc_attribute_read_only},
        {"class is fixed", 0x000, Bytes{0, 0, 0, 3, 0}, rc_attribute_read_only},
        {"size is fixed", 0x161, Bytes(9, 0), rc_attribute_read_only},
        {"unknown attribute", 0x999, Bytes{'1', 0}, rc_attribute_type_invalid},
        {"boolean not 0/1", 0x108, Bytes{'2', 0}, rc_attribute_value_invalid},
        {"label of 128 bytes", 0x003, Bytes(128, 'a'), rc_attribute_value_invalid},
        {"extractable off", 0x162, Bytes{'0', 0}, 0},
        {"extractable not back on", 0x162, Bytes{'1', 0}, rc_attribute_read_only},
    };
    for (const Case& k : cases)
        EXPECT_EQ(set_attribute(*c, h, k.id, k.value).code, k.code) << k.name;
    // The label was sent as three bytes without a zero and is read back with one, hence length 4.
    EXPECT_EQ(value_of(0x003), append(be32_bytes(4), Bytes{'n', 'e', 'w', 0}));
    EXPECT_EQ(value_of(0x108), append(be32_bytes(1), Bytes{'0'}));
    // With the id it is the other way round: three bytes were sent, and the last one, a zero, is
    // not part of the stored value.
    EXPECT_EQ(value_of(0x102), append(be32_bytes(2), Bytes{1, 2}));
    EXPECT_EQ(value_of(0x162), append(be32_bytes(1), Bytes{'0'}));
    // It was extractable once: never-extractable stays false.
    EXPECT_EQ(value_of(0x164), append(be32_bytes(1), Bytes{'0'}));
    // A key made unmodifiable keeps every attribute.
    EXPECT_EQ(set_attribute(*c, h, 0x170, Bytes{'0', 0}).code, 0u);
    // The label could be changed earlier in this test, so the refusal now comes from 0x170 being
    // "0" and not from the attribute itself.
    EXPECT_EQ(set_attribute(*c, h, 0x003, Bytes{'x'}).code, rc_attribute_read_only);
    // Handle 0 is refused as invalid in itself, while a nonzero handle that belongs to no key is
    // reported as missing.
    EXPECT_EQ(set_attribute(*c, 0, 0x003, Bytes{'x'}).code, rc_invalid_handle);
    EXPECT_EQ(set_attribute(*c, h + 100000, 0x003, Bytes{'x'}).code, rc_key_missing);
}

TEST_F(KeyCreationSimTest, TwoStepImportOfSecretAndPrivateKeys) {
    auto c = logged_in(0);
    Bytes value(32);
    // The bytes run 0, 3, 6 up to 93 and are all different, so a value that was reordered or
    // shifted would show up in the hash.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(3 * i);
    // The client pads; the buffer wrap adds only the key-wrap block.
    const Bytes padded = pkcs5(value);
    E2eReply w = wrap_buffer(*c, import_key, padded, 1);
    ASSERT_EQ(w.code, 0u);
    Bytes wrapped = after_header(w);
    EXPECT_EQ(wrapped.size(), 32u + 8 + 8);  // a full pad block and the key-wrap block
    // The last word of the 16-byte reply header holds the length of what follows, here 48.
    EXPECT_EQ(be32(&w.data[12]), wrapped.size());
    // The wrapped buffer comes back as it was sent, still padded, on any HSM of the cluster.
    auto other = logged_in(2);
    // Direction 0 removes the key-wrap block alone, 48 bytes to 40. Taking off the padding is left
    // to the client.
    EXPECT_EQ(after_header(wrap_buffer(*other, import_key, wrapped, 0)), padded);

    // Given the same 48 bytes, the key unwrap also removes the padding and ends at 32 bytes, which
    // is what the template's size record says.
    E2eReply in =
        unwrap(*c, import_key, 0x1092, wrapped, aes_template("imported", 32), Bytes(8, 0xA6));
    std::uint64_t h = handle_of(in);
    ASSERT_NE(h, 0u) << in.code;
    EXPECT_EQ(key_hash(*c, h), sha256(value));
    EXPECT_EQ(after_header(get_attribute(*c, h, 0x163)), append(be32_bytes(1), Bytes{'0'}));

    // An EC private key in PKCS#8 form: the HSM exports its real public point.
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    E2eReply ec_in =
        import(*c, pkcs8(ec.get()), Tpl{}.text(0x000, "3").text(0x100, "3").label("imported_ec"));
    ASSERT_EQ(ec_in.code, 0u);
    // The PKCS#8 import has no size record, unlike the AES one. Comparing the exported point with
    // OpenSSL's shows that the HSM holds the matching key pair.
    EXPECT_EQ(exported(*c, handle_of(ec_in)), encoded_public(ec.get()));

    Bytes changed = wrapped;
    // One flipped bit is enough, because the integrity check of AES key wrap covers the whole
    // buffer.
    changed[5] ^= 1;
    struct Case {
        const char* name;
        std::uint32_t mechanism;
        Bytes wrapped;
        Tpl t;
        std::uint32_t code;
    };
    // In the third case the second 0x100 record overrides "31" with "21", a type generated above
    // with 24 bytes, while the value has 32. In the fourth the unwrapping itself succeeds, but the
    // 32 bytes found are not a PKCS#8 structure, and that is reported as bad wrapped data.
    const Case cases[] = {
        {"changed wrapped key", 0x1092, changed, aes_template("x", 32), rc_wrapped_data_invalid},
        {"no key type", 0x1092, wrapped, Tpl{}.text(0x000, "4"), rc_template_inconsistent},
        {"value not an AES size", 0x1092, wrapped, aes_template("x", 32).text(0x100, "21"),
         rc_template_inconsistent},
        {"not a private key", 0x1092, wrapped, Tpl{}.text(0x000, "3").text(0x100, "3"),
         rc_wrapped_data_invalid},
        {"unknown mechanism", 0x1234, wrapped, aes_template("x", 32), rc_invalid_mechanism},
    };
    for (const Case& k : cases)
        EXPECT_EQ(unwrap(*c, import_key, k.mechanism, k.wrapped, k.t, Bytes(8, 0xA6)).code, k.code)
            << k.name;
    EXPECT_EQ(wrap_buffer(*c, import_key, Bytes(20, 1), 0).code, rc_wrapped_data_invalid);
    // The reply would need 16 + 48 = 64 bytes, so room for 40 is too little.
    EXPECT_EQ(wrap_buffer(*c, import_key, padded, 1, 0x1092, 40).code, rc_result_size);
    // Unpadded bytes are not a buffer the padded mechanism wraps.
    EXPECT_EQ(wrap_buffer(*c, import_key, Bytes(20, 1), 1).code, rc_invalid_input);
    // The value is passed without padding and ends in 93, which is not a valid pad byte. The
    // missing key is reported nonetheless, so the key lookup comes before the padding check.
    EXPECT_EQ(wrap_buffer(*c, 0x7FFFFF, value, 1).code, rc_key_missing);
}

TEST_F(KeyCreationSimTest, PublicKeyCreation) {
    auto c = logged_in(0);
    // Here the template comes before the length and bytes of the key. The form of the key depends
    // on its type: SubjectPublicKeyInfo for RSA and the bare point for EC, the same forms that
    // export returns.
    auto create = [&](const Tpl& t, const Bytes& key) {
        Bytes d(20, 0);
        set_be32(&d[12], c->crypto_session & 0x3FFFFFFF);
        d = append(d, t.bytes());
        d = append(d, be32_bytes(static_cast<std::uint32_t>(key.size())));
        return c->command(0x0F, append(d, key), 24);
    };
    // The key size goes through a variadic argument that OpenSSL reads as a size_t. A plain int
    // literal would have the wrong type there, which is undefined behaviour.
    Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    Tpl rsa_t = Tpl{}.text(0x000, "2").text(0x100, "0").label("pub_rsa");
    Tpl ec_t = Tpl{}.text(0x000, "2").text(0x100, "3").text(0x121, "715");
    E2eReply r = create(rsa_t, spki(rsa.get()));
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(exported(*c, handle_of(r)), spki(rsa.get()));
    E2eReply e = create(ec_t, encoded_public(ec.get()));
    ASSERT_EQ(e.code, 0u);
    EXPECT_EQ(exported(*c, handle_of(e)), encoded_public(ec.get()));
    EXPECT_EQ(create(rsa_t, Bytes{1, 2, 3}).code, rc_attribute_value_invalid);
    // The class alone is not enough: without record 0x100 the HSM cannot tell how to read the key
    // bytes. The next check names the type but asks for the private class.
    EXPECT_EQ(create(Tpl{}.text(0x000, "2"), spki(rsa.get())).code, rc_template_inconsistent);
    EXPECT_EQ(create(Tpl{}.text(0x000, "3").text(0x100, "0"), spki(rsa.get())).code,
              rc_template_inconsistent);
}

TEST_F(KeyCreationSimTest, AesWrapAndUnwrapOfKeys) {
    auto c = logged_in(0);
    std::uint64_t kek = new_aes(*c, "kek");
    std::uint64_t target = new_aes(*c, "wrapped_target");
    // The reference for the round trips below: each unwrapped copy has a new handle and must have
    // this same hash.
    Bytes hash = key_hash(*c, target);
    struct Case {
        const char* name;
        std::uint32_t mechanism;
        // Key wrap adds 8 bytes, so the 32-byte target gives 40. RFC 5649 padding adds nothing
        // because 32 is a multiple of 8, while PKCS#5 padding adds a full block first: 32 + 8 + 8
        // = 48.
        std::size_t wrapped_size;
    };
    for (const Case& k : {Case{"no padding", 0x1090, 40}, Case{"RFC 5649 padding", 0x1091, 40},
                          Case{"PKCS#5 padding", 0x1092, 48}}) {
        E2eReply w = wrap(*c, kek, target, k.mechanism, Bytes(8, 0));
        ASSERT_EQ(w.code, 0u) << k.name;
        Bytes body = after_header(w);
        // The reply body starts with the length of the wrapped key, which the next line skips.
        // This stops the test if the length is not the expected one.
        ASSERT_EQ(be32(body.data()), k.wrapped_size) << k.name;
        Bytes wrapped(body.begin() + 4, body.end());
        E2eReply u = unwrap(*c, kek, k.mechanism, wrapped, aes_template("back", 32), Bytes(8, 0));
        ASSERT_EQ(u.code, 0u) << k.name;
        EXPECT_EQ(key_hash(*c, handle_of(u)), hash) << k.name;
    }
    // AES-GCM: the HSM picks the IV; ciphertext and tag come back apart.
    Bytes aad{'a', 'a', 'd'};
    // The tail is a 16-byte IV block followed by the additional data. The zeros just hold the
    // place of the IV, and the block to use for unwrapping is taken from the reply.
    E2eReply g = wrap(*c, kek, target, 0x1087, append(Bytes(16, 0), aad));
    ASSERT_EQ(g.code, 0u);
    Bytes body = after_header(g);
    std::uint32_t length = be32(body.data());
    ASSERT_EQ(length, 32u);
    // The body is length, IV block, tag and ciphertext: 4 + 16 + 16 + 32 = 68 bytes. GCM does not
    // pad, so the ciphertext is as long as the key.
    ASSERT_EQ(body.size(), 4u + 16 + 16 + length);
    Bytes iv_block(body.begin() + 4, body.begin() + 20);
    Bytes tag(body.begin() + 20, body.begin() + 36);
    Bytes ct(body.begin() + 36, body.end());
    // Rebuilds the order the unwrap command expects: one byte with the tag length and the tag go
    // before the template, the IV block and the additional data after it.
    auto gcm_unwrap = [&](const Bytes& use_tag, const Bytes& use_aad) {
        Bytes extra{static_cast<std::uint8_t>(use_tag.size())};
        extra = append(extra, use_tag);
        return unwrap(*c, kek, 0x1087, ct, aes_template("gcm_back", 32), append(iv_block, use_aad),
                      0xFF, extra);
    };
    E2eReply gu = gcm_unwrap(tag, aad);
    ASSERT_EQ(gu.code, 0u);
    EXPECT_EQ(key_hash(*c, handle_of(gu)), hash);
    // Tag, IV and ciphertext are all correct here. The additional data alone differs, and GCM
    // authenticates that as well.
    EXPECT_EQ(gcm_unwrap(tag, Bytes{'b'}).code, rc_tag_mismatch);

    // Failures: rights, types, extractability, room for the result.
    std::uint64_t no_wrap = new_aes(*c, "no_wrap", aes_template("no_wrap", 16).text(0x106, "0"));
    // The default template already has 0x162 = "1"; the record added here comes later and must
    // win. The no_wrap key above depends on the same rule for 0x106.
    std::uint64_t locked = new_aes(*c, "locked", aes_template("locked", 16).text(0x162, "0"));
    // The private half gets the unwrap right so that the unwrap attempt at the end of this test is
    // refused for the key's type and not for a missing right.
    E2eReply pair = generate_pair(*c, 0x1040, Tpl{}.text(0x121, "415"), Tpl{}.text(0x107, "1"));
    ASSERT_EQ(pair.code, 0u);
    // The wrap right is granted for the same reason: a generic secret must be refused because of
    // its type.
    E2eReply generic =
        generate_secret(*c, 0x350, Tpl{}.text(0x100, "16").text(0x161, "32").text(0x106, "1"));
    ASSERT_EQ(generic.code, 0u);
    std::uint64_t generic_kek = be64(&generic.data[16]);
    std::uint64_t ec_public = be64(&pair.data[16]);
    std::uint64_t ec_private = be64(&pair.data[24]);
    struct Failure {
        const char* name;
        std::uint64_t wrapping;
        std::uint64_t key;
        std::uint32_t mechanism;
        std::uint16_t rlen;
        std::uint32_t code;
    };
    // Each case should have a single fault, so that its code points to one check. The EC private
    // key was made without the wrap right and fails on that. In the last case the reply would need
    // 16 + 4 + 40 = 60 bytes and gets 40.
    const Failure failures[] = {
        {"wrapping key without wrap right", no_wrap, target, 0x1090, 8192, rc_not_permitted},
        {"EC wrapping key", ec_private, target, 0x1090, 8192, rc_not_permitted},
        {"generic secret wrapping key", generic_kek, target, 0x1090, 8192, rc_key_type},
        {"unextractable key", kek, locked, 0x1090, 8192, rc_unextractable},
        {"public key", kek, ec_public, 0x1092, 8192, rc_not_wrappable},
        {"RSA mechanism under an AES key", kek, target, 0x9, 8192, rc_key_type},
        {"unknown mechanism", kek, target, 0x1234, 8192, rc_invalid_mechanism},
        {"missing key", kek, target + 100000, 0x1090, 8192, rc_key_missing},
        {"no room", kek, target, 0x1090, 40, rc_result_size},
    };
    for (const Failure& f : failures)
        EXPECT_EQ(wrap(*c, f.wrapping, f.key, f.mechanism, Bytes(8, 0), f.rlen).code, f.code)
            << f.name;
    E2eReply w = wrap(*c, kek, target, 0x1090, Bytes(8, 0));
    // Skips the 16-byte reply header and the 4-byte length to get at the wrapped bytes alone.
    Bytes wrapped(w.data.begin() + 20, w.data.end());
    EXPECT_EQ(unwrap(*c, ec_private, 0x1090, wrapped, aes_template("x", 32), Bytes(8, 0)).code,
              rc_unwrapping_key_type);
    // This key lacks the wrap right but kept the unwrap right from the default template. The
    // command therefore gets as far as unwrapping, and the integrity check fails because another
    // key did the wrapping.
    EXPECT_EQ(unwrap(*c, no_wrap, 0x1090, wrapped, aes_template("x", 32), Bytes(8, 0)).code,
              rc_wrapped_data_invalid);
}

TEST_F(KeyCreationSimTest, RsaUnwrapMechanisms) {
    auto c = logged_in(0);
    // The private half gets the unwrap right and the public half does not, which the last check of
    // this test depends on.
    E2eReply pair =
        generate_pair(*c, 0x0A, Tpl{}.text(0x121, "2048").text(0x104, "1"), Tpl{}.text(0x107, "1"));
    ASSERT_EQ(pair.code, 0u);
    std::uint64_t rsa_private = be64(&pair.data[24]);
    Bytes der = exported(*c, rsa_private);
    // d2i_PUBKEY moves the pointer it is given past the parsed bytes, so it works on p and not on
    // the vector's own pointer.
    const std::uint8_t* p = der.data();
    Pkey pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(pub);
    Bytes value(32, 0x5A);
    auto rsa_encrypt = [&](bool oaep, const Bytes& plain) {
        std::unique_ptr<EVP_PKEY_CTX, PkeyFree> ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
        EVP_PKEY_encrypt_init(ctx.get());
        // The padding is chosen after the init call and before the digests, since OpenSSL accepts
        // the OAEP digest settings only for a context that uses OAEP.
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING);
        if (oaep) {
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
        }
        // A 2048-bit modulus gives 256 bytes of output. The 32-byte inputs fit well within the
        // limits of 245 bytes for PKCS#1 v1.5 and 190 for OAEP with SHA-256.
        std::size_t n = 256;
        Bytes out(n);
        EVP_PKEY_encrypt(ctx.get(), out.data(), &n, plain.data(), plain.size());
        out.resize(n);
        return out;
    };
    // RSA-AES: a temporary AES key under OAEP, the key under it with RFC 5649 padding.
    Bytes temp(32, 0x11);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> kwp(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    // OpenSSL refuses wrap ciphers through this interface unless the flag is set on the context,
    // so it has to come before the init call.
    EVP_CIPHER_CTX_set_flags(kwp.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes kwp_out(64);
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(kwp.get(), EVP_aes_256_wrap_pad(), nullptr, temp.data(), nullptr),
              1);
    ASSERT_EQ(EVP_EncryptUpdate(kwp.get(), kwp_out.data(), &n, value.data(), 32), 1);
    // The buffer was larger than needed. The 32-byte value wraps to 40 bytes, and leftover zeros
    // would otherwise become part of the wrapped key.
    kwp_out.resize(static_cast<std::size_t>(n));
    struct Case {
        const char* name;
        std::uint32_t mechanism;
        Bytes wrapped;
        std::uint8_t hash;
    };
    // The RSA-AES input is two parts joined with no length between them: 256 bytes of RSA output
    // and 40 bytes of wrapped key, 296 in all. The hash is 0xFF where OAEP is not used.
    const Case cases[] = {
        {"PKCS#1 v1.5", 0x1, rsa_encrypt(false, value), 0xFF},
        {"OAEP SHA-256", 0x9, rsa_encrypt(true, value), 3},
        {"RSA-AES", 0x1054, append(rsa_encrypt(true, temp), kwp_out), 3},
    };
    for (const Case& k : cases) {
        E2eReply u =
            unwrap(*c, rsa_private, k.mechanism, k.wrapped, aes_template("rsa_in", 32), {}, k.hash);
        ASSERT_EQ(u.code, 0u) << k.name;
        EXPECT_EQ(key_hash(*c, handle_of(u)), sha256(value)) << k.name;
    }
    EXPECT_EQ(
        unwrap(*c, rsa_private, 0x9, rsa_encrypt(true, value), aes_template("x", 32), {}, 2).code,
        rc_wrapped_data_invalid);  // the wrong hash
    EXPECT_EQ(unwrap(*c, be64(&pair.data[16]), 0x9, rsa_encrypt(true, value), aes_template("x", 32),
                     {}, 3)
                  .code,
              rc_not_permitted);  // the public half has no unwrap right
}

TEST_F(KeyCreationSimTest, SharingWithOtherUsers) {
    // The share command names users by number, so the account gets the fixed id 700. No user 701
    // is created, and a case below relies on that.
    json added = Cluster::ctl(json{{"cmd", "add_user"},
                                   {"name", "share_peer"},
                                   {"type", 1},
                                   {"password", "peer-pass"},
                                   {"id", 700}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    auto c = logged_in(0);
    std::uint64_t h = new_aes(*c, "shared");
    // Flag 1 shares the key with the listed users and flag 0 takes the sharing back. The function
    // returns the code alone; the effect is read through info.
    auto share = [&](std::uint32_t flag, std::vector<std::uint16_t> users) {
        Bytes d = key_block(32, c->crypto_session, h & 0x07FFFFFF);
        set_be32(&d[16], flag);
        // The list is the text "users:", two zero bytes, a one-byte count and then two bytes for
        // each user, high byte first, so 700 is sent as 02 BC.
        Bytes list{'u', 's', 'e', 'r', 's', ':', 0, 0, static_cast<std::uint8_t>(users.size())};
        for (std::uint16_t u : users)
            list.insert(list.end(),
                        {static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)});
        return c->command(0x12, append(d, list), 16).code;
    };
    auto info = [&] { return c->command(0x10, key_block(32, c->crypto_session, h), 72).data; };
    EXPECT_EQ(share(1, {700}), 0u);
    Bytes i = info();
    ASSERT_EQ(i.size(), 72u);
    // The high half of the byte counts the users who have the key, the owner included: 0x20 for
    // two, and 0x10 again once the sharing is taken back.
    EXPECT_EQ(i[17], 0x20);  // owner and one user
    EXPECT_EQ(be32(&i[52]) & 0xFFFF, 700u);
    EXPECT_EQ(share(1, {701}), 0xCEu);  // no such user
    // A count of zero is refused as bad input and is not treated as a share with nobody.
    EXPECT_EQ(share(1, {}), 0x81u);
    EXPECT_EQ(share(0, {700}), 0u);
    EXPECT_EQ(info()[17], 0x10);
}

// 0x45: parameters (32-byte head, entries type/length/value) and the new key's template.
E2eReply derive(HsmClient& c, std::uint64_t base, std::uint32_t mechanism,
                std::vector<std::pair<std::uint32_t, Bytes>> entries, const Tpl& t,
                std::uint64_t dkm_bits = 32) {
    // The tests leave dkm_bits at 32 for both 16- and 32-byte keys, so it does not set the length
    // of the new key. That comes from record 0x161 of the template, without which the command is
    // refused.
    Bytes params(32, 0);
    params[0] = 1;
    set_be64(&params[8], 32);
    set_be32(&params[16], 1);
    params[20] = 1;
    set_be64(&params[24], dkm_bits);
    // The meaning of an entry type depends on the mechanism: type 1 is the label for the HMAC
    // derivation and the shared info for ECDH. Type 2 carries the context and type 5 the peer's
    // public point.
    for (const auto& [type, v] : entries) {
        params = append(params, be32_bytes(type));
        params = append(params, be32_bytes(static_cast<std::uint32_t>(v.size())));
        params = append(params, v);
    }
    Bytes d(40, 0);
    set_be32(&d[12], c.crypto_session & 0x3FFFFFFF);
    set_be32(&d[20], mechanism);
    set_be64(&d[24], base);
    // Counts the head and its entries but not the template, which starts right after them.
    set_be32(&d[32], static_cast<std::uint32_t>(params.size()));
    return c.command(0x45, append(append(d, params), t.bytes()), 24);
}

TEST_F(KeyCreationSimTest, KeyDerivation) {
    auto c = logged_in(0);
    // SP 800-108 counter mode, HMAC-SHA-256: [i]32 || label || 00 || context || [L]32.
    Bytes secret(32, 0x42);
    // Spells the 32 bytes of secret as text: 64 characters '4' with the odd positions turned into
    // '2' give "4242...". The two must stay the same, or the locally computed result will not
    // match.
    std::string hex(64, '4');
    for (std::size_t i = 1; i < hex.size(); i += 2) hex[i] = '2';
    json made = Cluster::ctl(json{{"cmd", "create_secret_key"},
                                  {"type", "generic-secret"},
                                  {"name", "kdf_base"},
                                  {"value", hex}});
    ASSERT_TRUE(made.value("ok", false));
    std::uint64_t base = made["handle"];
    Bytes label{'L'}, context{'C', 'C'};
    // The part after the counter is 'L', 00, 'C', 'C', 00 00 01 00, with the output length given
    // in bits: 32 * 8 = 256.
    Bytes fixed = append(append(append(label, Bytes{0}), context), be32_bytes(256));
    Bytes expected;
    // Each round adds one 32-byte HMAC, so for this key the loop runs once, with the counter at 1.
    for (std::uint32_t i = 1; expected.size() < 32; ++i) {
        Bytes in = append(be32_bytes(i), fixed);
        Bytes mac(32);
        std::size_t n = 0;
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                  in.data(), in.size(), mac.data(), mac.size(), &n);
        expected = append(expected, mac);
    }
    E2eReply r = derive(*c, base, 0x251, {{1, label}, {2, context}}, aes_template("kdf_out", 32));
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(key_hash(*c, handle_of(r)), sha256(expected));

    // ECDH with the X9.63 KDF over SHA-256, against the same on the peer's side.
    E2eReply pair = generate_pair(*c, 0x1040, Tpl{}.text(0x121, "415"), Tpl{});
    ASSERT_EQ(pair.code, 0u);
    std::uint64_t ec_private = be64(&pair.data[24]);
    Bytes hsm_point = exported(*c, ec_private);
    Pkey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<EVP_PKEY_CTX, PkeyFree> from(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // The parameters point at hsm_point and do not copy it, so it must stay alive and unchanged
    // until EVP_PKEY_fromdata has run.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, hsm_point.data(),
                                          hsm_point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* hsm_pub = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(from.get()), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(from.get(), &hsm_pub, EVP_PKEY_PUBLIC_KEY, params), 1);
    // EVP_PKEY_fromdata hands over a new key object, and from here hsm_key owns and frees it.
    Pkey hsm_key(hsm_pub);
    std::unique_ptr<EVP_PKEY_CTX, PkeyFree> dh(EVP_PKEY_CTX_new(peer.get(), nullptr));
    Bytes z(32);
    std::size_t zn = z.size();
    ASSERT_EQ(EVP_PKEY_derive_init(dh.get()), 1);
    // The peer's private key with the HSM's public point gives the same shared secret as the HSM
    // gets from its private key and the peer's point. For P-256 that is the 32-byte x coordinate.
    ASSERT_EQ(EVP_PKEY_derive_set_peer(dh.get(), hsm_key.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive(dh.get(), z.data(), &zn), 1);
    Bytes info{'i', 'n', 'f', 'o'};
    // X9.63 hashes the shared secret, a 4-byte counter starting at 1 and the shared info. One
    // SHA-256 round gives 32 bytes, and the 16-byte key is the first half of them.
    Bytes kdf_out = sha256(append(append(z, be32_bytes(1)), info));
    kdf_out.resize(16);
    E2eReply e = derive(*c, ec_private, 0xE0000006, {{1, info}, {5, encoded_public(peer.get())}},
                        aes_template("ecdh_out", 16));
    ASSERT_EQ(e.code, 0u);
    EXPECT_EQ(key_hash(*c, handle_of(e)), sha256(kdf_out));

    struct Case {
        const char* name;
        std::uint64_t base;
        std::uint32_t mechanism;
        Tpl t;
        std::uint32_t code;
    };
    // All cases are sent with the same two entries, a label and a peer point, so one list serves
    // both mechanisms and a refusal is not due to a missing entry of type 1 or 5.
    const Case cases[] = {
        {"unknown mechanism", base, 0x1234, aes_template("x", 32), rc_invalid_mechanism},
        {"ECDH from a secret key", base, 0xE0000006, aes_template("x", 32), rc_key_type},
        {"HMAC from an EC key", ec_private, 0x251, aes_template("x", 32), rc_key_type},
        {"AES of 20 bytes", base, 0x251, aes_template("x", 20), rc_key_size_range},
        {"no size", base, 0x251, Tpl{}.text(0x100, "16"), rc_template_inconsistent},
        {"missing base", base + 100000, 0x251, aes_template("x", 32), rc_key_missing},
    };
    for (const Case& k : cases)
        EXPECT_EQ(
            derive(*c, k.base, k.mechanism, {{1, label}, {5, encoded_public(peer.get())}}, k.t)
                .code,
            k.code)
            << k.name;
}

// ML-DSA key pairs for the three security levels, signed and verified on the HSM through its
// ML-DSA commands (class 0x1011): every interface the HSM offers, the probes and the refusals.
TEST_F(KeyCreationSimTest, MlDsaPairsSignAndVerify) {
    constexpr std::uint16_t cls = 0x1011, sign = 3, verify = 4;
    // The value rc_sanity_ok is the good answer to a verify probe although it is not 0, so a probe
    // must not be checked against 0.
    constexpr std::uint32_t rc_operation_failed = 0xAD, rc_sanity_ok = 0x123,
                            rc_not_supported = 0x231;
    auto c = logged_in(0);
    // The ML-DSA block is little-endian, unlike the other commands in these tests: 2420 is written
    // as 74 09 00 00. The buffer must already be long enough, as this does not grow it.
    auto le = [](Bytes& b, std::size_t at, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // The 96-byte block, then the context, [the signature,] the data.
    auto sign_request = [&](std::uint64_t key, const Bytes& data, const Bytes& ctx,
                            std::uint8_t interface) {
        Bytes b(96, 0);
        le(b, 40, key, 8);
        le(b, 48, 1, 4);
        le(b, 52, data.size(), 4);
        le(b, 56, ctx.size(), 4);
        // Selects the interface: 0 is pure signing, 1 pre-hashed, 2 the internal message form and
        // 3 the external mu.
        b[68] = interface;
        return append(append(b, ctx), data);
    };
    auto verify_request = [&](std::uint64_t key, std::uint32_t operation, const Bytes& data,
                              const Bytes& sig, const Bytes& ctx, std::uint8_t interface) {
        // The same block as for signing, except that the signature length takes byte 56 and moves
        // the context length to byte 60. Operation 1 verifies, and 2 is the probe.
        Bytes b(96, 0);
        le(b, 40, key, 8);
        le(b, 48, operation, 4);
        le(b, 52, data.size(), 4);
        le(b, 56, sig.size(), 4);
        le(b, 60, ctx.size(), 4);
        b[68] = interface;
        return append(append(append(b, ctx), sig), data);
    };
    // Reads the signature length from bytes 40 to 43 of the 48-byte fixed part of a reply. A
    // shorter reply gives 0, which matches no signature length and so fails the check.
    auto length_of = [](const Bytes& fixed) {
        return fixed.size() < 48
                   ? 0u
                   : std::uint32_t{fixed[40]} | std::uint32_t{fixed[41]} << 8 |
                         std::uint32_t{fixed[42]} << 16 | std::uint32_t{fixed[43]} << 24;
    };
    const Bytes msg{'m', 'l', '-', 'd', 's', 'a'}, ctx{'c', 't', 'x'}, mu(64, 0x3C);
    struct Level {
        const char* level;
        std::uint32_t signature_length;
    };
    for (const Level& level : {Level{"2", 2420}, Level{"3", 3309}, Level{"5", 4627}}) {
        SCOPED_TRACE(level.level);
        E2eReply pair = generate_pair(
            *c, 0x1061, Tpl{}.text(0x000, "2").text(0x100, "49").text(0x121, level.level),
            Tpl{}.text(0x000, "3").text(0x100, "49").text(0x121, level.level));
        ASSERT_EQ(pair.code, 0u);
        const std::uint64_t pub = be64(&pair.data[16]), priv = be64(&pair.data[24]);
        // The fixed part and the signature, at most 48 + 4627 = 4675 bytes, which fits the 16-bit
        // reply length.
        const auto rlen = static_cast<std::uint16_t>(48 + level.signature_length);

        // The sign-init probe learns the signature length; the verify-init probe is "sane".
        E2eReply probe =
            c->crypto_command(sign, 0, 0, sign_request(priv, Bytes(1), {}, 0), 48, cls);
        // With room for just the 48 fixed bytes the HSM must refuse to sign but still report the
        // length, so a client can learn what size to ask for.
        EXPECT_EQ(probe.code, rc_result_size);
        EXPECT_EQ(length_of(probe.data), level.signature_length);
        EXPECT_EQ(c->crypto_command(verify, 0, 0, verify_request(pub, 2, Bytes(1), Bytes(1), {}, 0),
                                    0, cls)
                      .code,
                  rc_sanity_ok);

        // Pure signing with a context, then the internal message and the external mu forms.
        for (std::uint8_t interface : {0, 2, 3}) {
            SCOPED_TRACE(static_cast<int>(interface));
            const Bytes& data = interface == 3 ? mu : msg;
            // The context goes with pure signing alone; the refusals below show that the internal
            // form does not accept one. Choosing between ctx and an empty value makes a temporary,
            // which this reference keeps alive.
            const Bytes& context = interface == 0 ? ctx : Bytes{};
            E2eReply signed_ = c->crypto_command(
                sign, 0, 0, sign_request(priv, data, context, interface), rlen, cls);
            ASSERT_EQ(signed_.code, 0u);
            ASSERT_EQ(signed_.data.size(), 48u + level.signature_length);
            EXPECT_EQ(length_of(signed_.data), level.signature_length);
            const Bytes sig(signed_.data.begin() + 48, signed_.data.end());
            auto verified = [&](const Bytes& s, const Bytes& d, const Bytes& x, std::uint8_t i) {
                // The answer to a verify request is its code, so no room for reply data is asked
                // for.
                return c->crypto_command(verify, 0, 0, verify_request(pub, 1, d, s, x, i), 0, cls)
                    .code;
            };
            EXPECT_EQ(verified(sig, data, context, interface), 0u);
            Bytes flipped = sig;
            flipped[100] ^= 0x10;
            EXPECT_EQ(verified(flipped, data, context, interface), rc_operation_failed);
            // Another interface reads the same bytes differently.
            const std::uint8_t other = interface == 2 ? 0 : 2;
            EXPECT_EQ(verified(sig, data, {}, other), rc_operation_failed);
        }
        // A signature one byte short counts as a failed verification and not as invalid input.
        EXPECT_EQ(
            c->crypto_command(verify, 0, 0,
                              verify_request(pub, 1, msg, Bytes(level.signature_length - 1), {}, 0),
                              0, cls)
                .code,
            rc_operation_failed);

        struct Refusal {
            const char* what;
            std::uint16_t opcode;
            Bytes data;
            std::uint32_t code;
        };
        // The halves of a pair are not interchangeable, and using the wrong one is a matter of
        // rights. The lengths sit just outside the limits: mu must be exactly 64 bytes, and ML-DSA
        // allows a context of at most 255. Where a signature is supplied, it has the right length,
        // so that it is not the reason for the refusal.
        const Refusal refusals[] = {
            {"public half signs", sign, sign_request(pub, msg, {}, 0), rc_not_permitted},
            {"private half verifies", verify,
             verify_request(priv, 1, msg, Bytes(level.signature_length), {}, 0), rc_not_permitted},
            {"pre-hashed signing", sign, sign_request(priv, Bytes(32), {}, 1), rc_not_supported},
            {"mu of 63 bytes", sign, sign_request(priv, Bytes(63), {}, 3), rc_invalid_input},
            {"context of 256 bytes", sign, sign_request(priv, msg, Bytes(256), 0),
             rc_invalid_input},
            {"context with the internal form", sign, sign_request(priv, msg, ctx, 2),
             rc_invalid_input},
            {"missing key", sign, sign_request(0x7FFFFF03, msg, {}, 0), rc_key_missing},
        };
        // All refusals are sent with enough room for a full signature, so none of them can be
        // mistaken for a reply that did not fit.
        for (const auto& r : refusals)
            EXPECT_EQ(c->crypto_command(r.opcode, 0, 0, r.data, rlen, cls).code, r.code) << r.what;
    }
    // Levels other than 2, 3 and 5 name no parameter set; an EC key is no ML-DSA key.
    EXPECT_EQ(
        generate_pair(*c, 0x1061, Tpl{}.text(0x000, "2").text(0x121, "4"), Tpl{}.text(0x000, "3"))
            .code,
        rc_attribute_value_invalid);
    E2eReply ec = generate_pair(*c, 0x1040, Tpl{}.text(0x121, "415"), Tpl{}.text(0x107, "1"));
    ASSERT_EQ(ec.code, 0u);
    // The room is 48 + 4627 bytes, enough for the largest ML-DSA signature, so the key type is
    // what the command has to fail on.
    EXPECT_EQ(
        c->crypto_command(sign, 0, 0, sign_request(be64(&ec.data[24]), msg, {}, 0), 4675, cls).code,
        rc_key_type);
}

}  // namespace
