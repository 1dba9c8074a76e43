// aead_test_schema_v1 (AES-GCM, AES-CCM, ChaCha20-Poly1305), mac_with_iv_test_schema_v1
// (AES-GMAC) and ind_cpa_test_schema_v1 (AES-CBC-PKCS5) over the library's ciphers.
#include <cstring>
#include <iterator>
#include <optional>

#include "qelvo_lc/cipher/aead.hpp"
#include "qelvo_lc/cipher/aes.hpp"
#include "qelvo_lc/cipher/gcm.hpp"
#include "qelvo_lc/cpu.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

namespace q = qelvo_lc;

// Every test runs on each implementation choice the processor allows: as detected, without the
// 512-bit vector AES and carry-less multiply, without AES-NI, carry-less multiply and AVX2, and
// without SSSE3 and SSE4.1 as well. All must agree.
template <class Eval>
void check_every_path(Reporter& reporter, const json& test, Eval eval) {
    // Entry i of both tables belongs to round i. clear1 applies to capability word 1: bit 25 is
    // AES-NI, bit 1 carry-less multiply, bit 9 SSSE3 and bit 19 SSE4.1.
    static const uint32_t clear1[] = {0, 0, (1u << 25) | (1u << 1),
                                      (1u << 25) | (1u << 1) | (1u << 9) | (1u << 19)};
    // Applied to capability word 3, where bits 9 and 10 are the vector AES and vector carry-less
    // multiply flags.
    static const uint32_t clear3[] = {0, (1u << 9) | (1u << 10), 0, 0};
    uint32_t saved[4];
    std::memcpy(saved, q::OPENSSL_ia32cap_P, sizeof(saved));
    bool all = true, any = false;
    for (size_t i = 0; i < std::size(clear1); i++) {
        const uint32_t c = clear1[i];
        // Each round masks the saved words, not the current ones, so bits cleared in one round do
        // not stay cleared in the next. Masking can only remove features, so no round uses an
        // instruction the processor lacks.
        q::OPENSSL_ia32cap_P[1] = saved[1] & ~c;
        // Bit 5 of word 2 is AVX2. It goes only in rounds that also clear something in word 1,
        // which are the last two.
        q::OPENSSL_ia32cap_P[2] = c != 0 ? saved[2] & ~(1u << 5) : saved[2];
        q::OPENSSL_ia32cap_P[3] = saved[3] & ~clear3[i];
        // eval has to do its own key set-up on each call, since that is where an implementation
        // may be chosen. A context built outside would carry one round's choice into the others.
        const bool accepted = eval();
        all = all && accepted;
        any = any || accepted;
    }
    std::memcpy(q::OPENSSL_ia32cap_P, saved, sizeof(saved));
    // Four equal verdicts leave both flags true or both false, so they differ only when some
    // rounds accepted and others rejected.
    if (all != any) {
        // The paths disagree: a failure whatever the expected result.
        reporter.check(test, test.at("result") != "valid");
        return;
    }
    reporter.check(test, all);
}

struct Sealed {
    Bytes ct, tag;
};

// AES-GCM through the AEAD tables; 192-bit keys, which have no table, through the engine with
// the tables' rules (a non-empty nonce).
std::optional<Sealed> gcm_seal(const Bytes& key, const Bytes& iv, const Bytes& aad,
                               const Bytes& msg, size_t tag_len) {
    // GCM does not pad, so the ciphertext is exactly as long as the message.
    Sealed s{Bytes(msg.size()), Bytes(tag_len)};
    if (key.size() == 24) {
        // A GCM tag has at most 16 bytes, so a longer request is refused here before it reaches
        // CRYPTO_gcm128_tag.
        if (iv.empty() || tag_len > 16) return std::nullopt;
        q::AES_KEY_SCHEDULE ks;
        alignas(16) q::GCM128_CONTEXT gcm;
        std::memset(&gcm, 0, sizeof(gcm));
        // This fills both the AES key schedule and the hash key inside gcm, and returns the
        // counter-mode routine that goes with them. It must come after the memset, which would
        // wipe the hash key, and before the nonce is set, which needs the key.
        const q::CTR32_FN ctr = q::aes_ctr_set_key(&ks, &gcm.gcm_key, nullptr, key.data(), 24);
        q::CRYPTO_gcm128_setiv(&gcm, &ks, iv.data(), iv.size());
        // GCM hashes the additional data ahead of the ciphertext, so the aad call has to come
        // before encryption, and the tag can be taken only after both.
        if (!q::CRYPTO_gcm128_aad(&gcm, aad.data(), aad.size()) ||
            !q::CRYPTO_gcm128_encrypt_ctr32(&gcm, &ks, msg.data(), s.ct.data(), msg.size(), ctr))
            return std::nullopt;
        q::CRYPTO_gcm128_tag(&gcm, s.tag.data(), tag_len);
        return s;
    }
    // A key of any other length gets a null table and ends as nullopt, which callers treat as a
    // rejection.
    const q::EVP_AEAD* aead = key.size() == 16   ? q::EVP_aead_aes_128_gcm()
                              : key.size() == 32 ? q::EVP_aead_aes_256_gcm()
                                                 : nullptr;
    q::EVP_AEAD_CTX ctx;
    if (aead == nullptr ||
        !q::EVP_AEAD_CTX_init(&ctx, aead, key.data(), key.size(), tag_len, nullptr))
        return std::nullopt;
    size_t out_tag_len = 0;
    // The scatter form writes ciphertext and tag to separate buffers, matching the separate "ct"
    // and "tag" fields. The null pointer and zero length mean there is no extra input to encrypt
    // into the tag.
    if (!q::EVP_AEAD_CTX_seal_scatter(&ctx, s.ct.data(), s.tag.data(), &out_tag_len, tag_len,
                                      iv.data(), iv.size(), msg.data(), msg.size(), nullptr, 0,
                                      aad.data(), aad.size()))
        return std::nullopt;
    return s;
}

// Opens ct || tag; true when the tag verifies and the plaintext is msg.
bool aead_open(const q::EVP_AEAD* aead, const Bytes& key, size_t tag_len, const Bytes& iv,
               const Bytes& aad, const Bytes& ct, const Bytes& tag, const Bytes& msg) {
    q::EVP_AEAD_CTX ctx;
    if (!q::EVP_AEAD_CTX_init(&ctx, aead, key.data(), key.size(), tag_len, nullptr)) return false;
    Bytes out(ct.size());
    // The plaintext is compared only once the open has returned 1, so the buffer's contents after
    // a failed open never affect the verdict.
    return q::EVP_AEAD_CTX_open_gather(&ctx, out.data(), iv.data(), iv.size(), ct.data(), ct.size(),
                                       tag.data(), tag.size(), aad.data(), aad.size()) == 1 &&
           out == msg;
}

// A test is accepted when sealing the message reproduces the expected ciphertext and tag and,
// where opening is possible, opening them returns the message. An invalid test with a modified tag
// is thus rejected on both counts: the freshly computed tag differs, and the open fails.
void run_aead(const json& root, Reporter& reporter) {
    const std::string algorithm = root.at("algorithm");
    if (algorithm != "AES-GCM" && algorithm != "AES-CCM" && algorithm != "CHACHA20-POLY1305") {
        reporter.skip_file(root, algorithm + " (no such AEAD)");
        return;
    }
    for (const auto& group : root.at("testGroups")) {
        // The files give tag sizes in bits: 128 becomes 16 bytes.
        const size_t tag_len = group.at("tagSize").get<size_t>() / 8;
        for (const auto& test : group.at("tests")) {
            const Bytes key = hex(test.at("key")), iv = hex(test.at("iv")),
                        aad = hex(test.at("aad")), msg = hex(test.at("msg")),
                        ct = hex(test.at("ct")), tag = hex(test.at("tag"));
            check_every_path(reporter, test, [&] {
                // opened_ok starts true so that cases without an opening step, CCM and 192-bit
                // GCM, are decided by sealing alone. sealed_ok starts false and must be earned.
                bool sealed_ok = false, opened_ok = true;
                if (algorithm == "AES-GCM") {
                    const auto s = gcm_seal(key, iv, aad, msg, tag_len);
                    sealed_ok = s && s->ct == ct && s->tag == tag;
                    // aead_open needs an EVP_AEAD table, which gcm_seal's 24-byte branch does
                    // without, so those keys are only sealed.
                    if (key.size() != 24) {
                        opened_ok = aead_open(key.size() == 16 ? q::EVP_aead_aes_128_gcm()
                                                               : q::EVP_aead_aes_256_gcm(),
                                              key, tag_len, iv, aad, ct, tag, msg);
                    }
                } else if (algorithm == "AES-CCM") {
                    // Sealing only: the library has no CCM opening.
                    q::EVP_AEAD_CTX ctx;
                    Bytes out(msg.size()), out_tag(tag_len);
                    size_t out_tag_len = 0;
                    // CCM splits 15 bytes between the nonce and the message length field, so a
                    // 12-byte nonce leaves 3 and the allowed 7 to 13 leave 8 down to 2. The range
                    // test comes first so that the unsigned subtraction cannot wrap.
                    sealed_ok = iv.size() >= 7 && iv.size() <= 13 &&
                                q::aead_aes_ccm_init(&ctx, key.data(), key.size(), tag_len,
                                                     unsigned(15 - iv.size())) &&
                                q::EVP_AEAD_CTX_seal_scatter(&ctx, out.data(), out_tag.data(),
                                                             &out_tag_len, tag_len, iv.data(),
                                                             iv.size(), msg.data(), msg.size(),
                                                             nullptr, 0, aad.data(), aad.size()) &&
                                out == ct && out_tag == tag;
                } else {
                    const q::EVP_AEAD* aead = q::EVP_aead_chacha20_poly1305();
                    q::EVP_AEAD_CTX ctx;
                    Bytes out(msg.size()), out_tag(tag_len);
                    size_t out_tag_len = 0;
                    // The && chain matters: sealing runs only on a context that was initialised,
                    // and the buffers are compared only after a successful seal.
                    sealed_ok = q::EVP_AEAD_CTX_init(&ctx, aead, key.data(), key.size(), tag_len,
                                                     nullptr) &&
                                q::EVP_AEAD_CTX_seal_scatter(&ctx, out.data(), out_tag.data(),
                                                             &out_tag_len, tag_len, iv.data(),
                                                             iv.size(), msg.data(), msg.size(),
                                                             nullptr, 0, aad.data(), aad.size()) &&
                                out == ct && out_tag == tag;
                    opened_ok = aead_open(aead, key, tag_len, iv, aad, ct, tag, msg);
                }
                return sealed_ok && opened_ok;
            });
        }
    }
}

void run_gmac(const json& root, Reporter& reporter) {
    const std::string algorithm = root.at("algorithm");
    if (algorithm != "AES-GMAC") {
        reporter.skip_file(root, algorithm + " (no such MAC)");
        return;
    }
    for (const auto& group : root.at("testGroups")) {
        const size_t tag_len = group.at("tagSize").get<size_t>() / 8;
        for (const auto& test : group.at("tests")) {
            const Bytes key = hex(test.at("key")), iv = hex(test.at("iv")),
                        msg = hex(test.at("msg")), tag = hex(test.at("tag"));
            check_every_path(reporter, test, [&] {
                // GMAC is GCM with nothing to encrypt: the message goes in as additional data, the
                // plaintext is empty, and only the tag is compared.
                const auto s = gcm_seal(key, iv, msg, {}, tag_len);
                return s && s->tag == tag;
            });
        }
    }
}

// AES-CBC through the cipher-context set-up, with PKCS#5 padding done here.
bool cbc(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out, int enc) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return false;
    // CBC works on whole 16-byte blocks. Empty input passes this test and yields empty output, so
    // a caller must check before reading a last byte.
    if (iv.size() != 16 || in.size() % 16 != 0) return false;
    const q::EVP_CIPHER method{16, sizeof(q::EVP_AES_BLOCK_CTX), q::EVP_CIPH_CBC_MODE};
    q::EVP_AES_BLOCK_CTX data;
    // ctx only points at method and data, so both must outlive it. aes_init_key fills data through
    // that pointer, and the key schedule and CBC routine are then read from data directly.
    q::EVP_CIPHER_CTX ctx{&method, &data, uint32_t(key.size()), enc, {}};
    if (!q::aes_init_key(&ctx, key.data(), iv.data(), enc)) return false;
    uint8_t ivec[16];
    // CBC chains through this block, so it gets a working copy and the caller's iv stays intact
    // for the decryption that follows.
    std::memcpy(ivec, iv.data(), 16);
    out.resize(in.size());
    data.stream.cbc(in.data(), out.data(), in.size(), &data.ks, ivec, enc);
    return true;
}

void run_ind_cpa(const json& root, Reporter& reporter) {
    const std::string algorithm = root.at("algorithm");
    if (algorithm != "AES-CBC-PKCS5") {
        reporter.skip_file(root, algorithm + " (no such cipher)");
        return;
    }
    for (const auto& group : root.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            const Bytes key = hex(test.at("key")), iv = hex(test.at("iv")),
                        msg = hex(test.at("msg")), ct = hex(test.at("ct"));
            // Both directions are checked: encrypting the padded message must give ct, and
            // decrypting ct must give back the message after its padding is checked and removed.
            check_every_path(reporter, test, [&] {
                Bytes padded = msg, enc, dec;
                // Padding is always added, each byte holding the pad length: a 20-byte message
                // gets 12 bytes of 0x0c, and a 32-byte one gets a full block of 0x10.
                padded.insert(padded.end(), 16 - msg.size() % 16, uint8_t(16 - msg.size() % 16));
                const bool sealed_ok = cbc(key, iv, padded, enc, 1) && enc == ct;
                // The empty check protects dec.back() below, because cbc succeeds on empty input
                // and leaves dec empty.
                bool opened_ok = !ct.empty() && cbc(key, iv, ct, dec, 0);
                if (opened_ok) {
                    const uint8_t pad = dec.back();
                    opened_ok = pad >= 1 && pad <= 16 && pad <= dec.size();
                    // Walks back from the end over the last `pad` bytes, each of which must equal
                    // pad. A plaintext ending 03 03 03 passes and loses three bytes, while one
                    // ending 02 03 03 fails at the third step.
                    for (size_t i = 0; opened_ok && i < pad; i++)
                        opened_ok = dec[dec.size() - 1 - i] == pad;
                    if (opened_ok) dec.resize(dec.size() - pad);
                    opened_ok = opened_ok && dec == msg;
                }
                return sealed_ok && opened_ok;
            });
        }
    }
}

}  // namespace
}  // namespace qelvo_wycheproof

// These run during static initialisation. The string must equal the "schema" field of the vector
// file, since main looks handlers up by it.
QELVO_WYCHEPROOF_SCHEMA("aead_test_schema_v1.json", qelvo_wycheproof::run_aead);
QELVO_WYCHEPROOF_SCHEMA("mac_with_iv_test_schema_v1.json", qelvo_wycheproof::run_gmac);
QELVO_WYCHEPROOF_SCHEMA("ind_cpa_test_schema_v1.json", qelvo_wycheproof::run_ind_cpa);
