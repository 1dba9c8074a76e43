/*
 * Carries out the HSM's cryptographic commands: RSA, ECDSA, EdDSA and ML-DSA are handled here,
 * while point multiplication and the symmetric opcodes are passed on. Hsm::handle_crypto checks
 * the session and login under the state lock, gathers what a command needs into a Context, and
 * releases the lock before run picks a handler by class and opcode. A handler parses its inputs in
 * wire order, obtains the key through use_key, and returns an Answer that handle_crypto frames as
 * the reply. The order of checks is part of the protocol, because init probes expect the key to be
 * checked first and then a result-size or sanity code. Signing contexts for RSA PKCS#1, RSA PSS
 * and ECDSA stay with the key object and are reused by later commands.
 */
#include "hsm_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "ed25519ph.hpp"
#include "hsm.hpp"
#include "qelvo_lc/ml_dsa.hpp"

namespace kestrion_hsm_sim {

using namespace wire;

namespace crypto {

namespace {

// These deleters let unique_ptr own OpenSSL objects, so the many early returns in the handlers
// release them without cleanup code of their own.
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdFree {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* m) const { EVP_MD_CTX_free(m); }
};
struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// An opcode needs an entry both in is_crypto_command and in the switch of run. One added only to
// the first would fall through to run_symmetric.
constexpr std::uint16_t op_rsa_private = 0x0402;       // PKCS#1 v1.5 sign, encrypt-init probe
constexpr std::uint16_t op_rsa_encrypt = 0x0302;       // PKCS#1 v1.5 public encryption
constexpr std::uint16_t op_rsa_public_short = 0x0104;  // verify-recover, 17-128 input bytes
constexpr std::uint16_t op_rsa_public_long = 0x0102;   // verify-recover, 129-512
constexpr std::uint16_t op_rsa_decrypt_short = 0x0204;
constexpr std::uint16_t op_rsa_decrypt_long = 0x0202;
constexpr std::uint16_t op_rsa_ext_private = 0x0804;  // PSS sign, OAEP, raw (private key)
constexpr std::uint16_t op_rsa_ext_public = 0x0004;   // PSS verify, OAEP, raw (public key)
constexpr std::uint16_t op_ecdsa_sign = 0x601E;
constexpr std::uint16_t op_ecdsa_verify = 0x701E;
constexpr std::uint16_t op_eddsa_sign = 0x681E;
constexpr std::uint16_t op_eddsa_verify = 0x781E;
constexpr std::uint16_t op_point_multiply = 0x201E;

// is_crypto_command searches this table, while run has no case for these values and reaches
// run_symmetric through its default branch.
constexpr std::uint16_t symmetric_opcodes[] = {0x060E, 0x070E, 0x0018, 0x0118, 0x080E,
                                               0x090E, 0x040E, 0x050E, 0x0607};

// The RSA algorithms of each use: PKCS#1 v1.5, OAEP and raw RSA need an unrestricted key; the
// probes and PSS also take RSA-PSS keys.
constexpr auto any_rsa = {KeyAlgorithm::rsa, KeyAlgorithm::rsa_pss};
constexpr auto plain_rsa = {KeyAlgorithm::rsa};

// Despite the name this is also the success answer of commands without result data: the verify
// handlers return fail(0) when a signature matches.
Answer fail(std::uint32_t c) {
    return {c, {}};
}

// 2-byte big-endian length, then the value: the answer form of the PKCS#1 v1.5, OAEP and PSS
// commands.
Answer made_signature(Answer a) {
    // handle_crypto counts answers carrying this flag, so it is set only once a signature has been
    // produced, never on probes or errors. Raw RSA results are left unmarked.
    a.signature = true;
    return a;
}

// A 256-byte value becomes 258 bytes starting 01 00. That prefix is why callers compare the reply
// room with 2 + k and not with k alone.
Answer length_value(std::span<const std::uint8_t> value) {
    Answer a;
    a.data.resize(2 + value.size());
    put_be16(a.data.data(), static_cast<std::uint16_t>(value.size()));
    std::copy(value.begin(), value.end(), a.data.begin() + 2);
    return a;
}

// For an RSA key OpenSSL's maximum output size is the modulus length in bytes, 256 for a 2048-bit
// key. For an EC key the same call would give a DER signature bound, which is why ec_prime_length
// works from the bit count.
std::size_t modulus_size(const KeyObject& k) {
    return static_cast<std::size_t>(EVP_PKEY_get_size(k.pkey.get()));
}

// Builds a fresh context for a single operation. The result can be null, so callers test it before
// use.
PkeyCtx pkey_ctx(const Context& c, const KeyObject& k) {
    return PkeyCtx(EVP_PKEY_CTX_new_from_pkey(c.libctx, k.pkey.get(), nullptr));
}

// A context of the key made ready for one use (`init` sets it up), from the key's kept ones when
// there is one; given back for the next command unless the command failed with it.
class ReadyContext {
  public:
    // A kept context skips init, as it was set up when first created. So `use` has to encode every
    // setting that init applies, or a command could run with the parameters of an earlier one. If
    // creation or init fails the object tests false.
    template <class Init>
    ReadyContext(const Context& c, const KeyObject& k, std::uint32_t use, Init init)
        : key_(k), use_(use), ctx_(k.contexts.take(use)) {
        if (ctx_) return;
        ctx_ = EVP_PKEY_CTX_new_from_pkey(c.libctx, k.pkey.get(), nullptr);
        if (ctx_ && !init(ctx_)) discard();
    }
    // A copy would return or free the same context twice.
    ReadyContext(const ReadyContext&) = delete;
    ReadyContext& operator=(const ReadyContext&) = delete;
    // After discard the pointer is null, so a context that failed is not returned to the key and
    // the next command builds a new one.
    ~ReadyContext() {
        if (ctx_) key_.contexts.give_back(use_, ctx_);
    }
    EVP_PKEY_CTX* get() const { return ctx_; }
    explicit operator bool() const { return ctx_ != nullptr; }
    // Callers use this when an operation has failed, since the state of the context is then not
    // known to be reusable.
    void discard() {
        EVP_PKEY_CTX_free(ctx_);
        ctx_ = nullptr;
    }

  private:
    // Only a reference is held, so the key object must outlive this one. The handlers ensure that
    // by keeping their KeyPtr in a local declared earlier.
    const KeyObject& key_;
    std::uint32_t use_;
    EVP_PKEY_CTX* ctx_;
};

// The uses contexts are kept for.
constexpr std::uint32_t use_ecdsa_sign = 1;
constexpr std::uint32_t use_rsa_pkcs1_sign = 2;
constexpr std::uint32_t use_rsa_pss_sign = 3;  // << 28, with the hash << 16 and the salt length

// The result is null both for an unknown hash number and for a digest the library context cannot
// supply. Callers answer invalid_input in either case.
std::unique_ptr<EVP_MD, MdFree> fetch_md(const Context& c, std::uint32_t vendor_hash) {
    const char* name = digest_name(vendor_hash);
    return std::unique_ptr<EVP_MD, MdFree>(name ? EVP_MD_fetch(c.libctx, name, nullptr) : nullptr);
}

// ------------------------------------------------------------------ RSA

enum class RsaOp { sign, verify_recover, encrypt, decrypt, raw_private, raw_public };

// One RSA operation with the given padding (and for OAEP the hash); nothing when OpenSSL
// refuses it (bad padding, input out of range).
std::optional<Bytes> rsa_apply(const Context& c, const KeyObject& k, RsaOp op, int padding,
                               std::span<const std::uint8_t> in, const EVP_MD* oaep_md = nullptr) {
    PkeyCtx ctx = pkey_ctx(c, k);
    if (!ctx) return std::nullopt;
    int ok = 0;
    // This switch and the one below must pair up: a context initialised for one kind of operation
    // cannot perform another. Raw public and raw private use go through encrypt and decrypt, which
    // with RSA_NO_PADDING are the bare exponentiation.
    switch (op) {
        case RsaOp::sign:
            ok = EVP_PKEY_sign_init(ctx.get());
            break;
        case RsaOp::verify_recover:
            ok = EVP_PKEY_verify_recover_init(ctx.get());
            break;
        case RsaOp::encrypt:
        case RsaOp::raw_public:
            ok = EVP_PKEY_encrypt_init(ctx.get());
            break;
        case RsaOp::decrypt:
        case RsaOp::raw_private:
            ok = EVP_PKEY_decrypt_init(ctx.get());
            break;
    }
    // Padding can be set only after the init call, because OpenSSL attaches these parameters to
    // the chosen operation.
    if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return std::nullopt;
    if (oaep_md && (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaep_md) != 1 ||
                    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaep_md) != 1))
        return std::nullopt;
    // No RSA result is longer than the modulus. n goes in as the capacity and comes back as the
    // real length, so PKCS#1 decryption of a 16-byte secret under a 2048-bit key takes n from 256
    // to 16, and the resize below trims the rest.
    Bytes out(modulus_size(k));
    std::size_t n = out.size();
    switch (op) {
        case RsaOp::sign:
            ok = EVP_PKEY_sign(ctx.get(), out.data(), &n, in.data(), in.size());
            break;
        case RsaOp::verify_recover:
            ok = EVP_PKEY_verify_recover(ctx.get(), out.data(), &n, in.data(), in.size());
            break;
        case RsaOp::encrypt:
        case RsaOp::raw_public:
            ok = EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size());
            break;
        case RsaOp::decrypt:
        case RsaOp::raw_private:
            ok = EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size());
            break;
    }
    // A failed decryption may have left part of a plaintext in the buffer, so it is wiped before
    // being dropped.
    if (ok != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(n);
    return out;
}

// 0x0402: PKCS#1 v1.5 private-key operation. Padding kind 0 signs the data as given (the caller
// sends the DigestInfo); kind 1 with no data is the encrypt-init probe.
Answer rsa_private(const Context& c, const InnerRequest& r) {
    Inputs in(r.data);
    auto handle = in.u64();
    // The padding kind is checked before the key lookup because it decides which right the key
    // must have: sign for kind 0, encrypt for the probe.
    if (!handle || r.param2 > 1) return fail(code::invalid_input);
    bool probe_encrypt = r.param2 == 1;
    auto key = use_key(c, *handle, any_rsa, probe_encrypt ? attr::encrypt : attr::sign);
    if (!key) return fail(key.error());
    std::size_t k = modulus_size(**key);
    // With a 2048-bit key, room below 258 bytes yields the result-size code with 256 as its data.
    // That is the reply an encrypt-init probe looks for; a probe that leaves enough room has
    // nothing to compute and is refused on the next line.
    if (r.rlen < 2 + k) return result_size(k);
    if (probe_encrypt) return fail(code::invalid_input);
    // any_rsa let an RSA-PSS key reach the size answer above. The PKCS#1 operation itself is
    // closed to such a key, so the algorithm is tested again here and not earlier.
    if ((*key)->algorithm != KeyAlgorithm::rsa) return fail(code::key_type_inconsistent);
    auto data = in.take(in.left());
    // PKCS#1 v1.5 padding takes at least 11 bytes, which leaves 245 bytes of data for a 256-byte
    // modulus.
    if (data->size() + 11 > k) return fail(code::invalid_input);
    // No signature digest is set on the context, so OpenSSL pads the bytes exactly as given.
    // Setting one would make it expect a bare digest and add a DigestInfo of its own.
    ReadyContext ctx(c, **key, use_rsa_pkcs1_sign, [](EVP_PKEY_CTX* x) {
        return EVP_PKEY_sign_init(x) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(x, RSA_PKCS1_PADDING) == 1;
    });
    Bytes sig(k);
    std::size_t n = sig.size();
    // ctx tests false when the setup failed, and then there is nothing to discard. Otherwise the
    // context is dropped so that the next signature starts from a new one.
    if (!ctx || EVP_PKEY_sign(ctx.get(), sig.data(), &n, data->data(), data->size()) != 1) {
        if (ctx) ctx.discard();
        return fail(code::operation_failed);
    }
    sig.resize(n);
    return made_signature(length_value(sig));
}

// 0x0302: PKCS#1 v1.5 public-key encryption.
Answer rsa_encrypt(const Context& c, const InnerRequest& r) {
    Inputs in(r.data);
    auto handle = in.u64();
    if (!handle || r.param2 != 1) return fail(code::invalid_input);
    auto key = use_key(c, *handle, plain_rsa, attr::encrypt);
    if (!key) return fail(key.error());
    std::size_t k = modulus_size(**key);
    // The ciphertext is as long as the modulus whatever the data length, so the room can be judged
    // before the data are read.
    if (r.rlen < 2 + k) return result_size(k);
    auto data = in.take(in.left());
    // The same 11 bytes of padding overhead apply as in rsa_private. Testing here separates
    // oversized input (invalid_input) from a refusal by OpenSSL (operation_failed).
    if (data->size() + 11 > k) return fail(code::invalid_input);
    auto ct = rsa_apply(c, **key, RsaOp::encrypt, RSA_PKCS1_PADDING, *data);
    if (!ct) return fail(code::operation_failed);
    return length_value(*ct);
}

// 0x0104 / 0x0102: public-key operation with signature padding (verify-recover), and the
// verify-init probe (no room for the result).
Answer rsa_verify_recover(const Context& c, const InnerRequest& r) {
    Inputs in(r.data);
    auto handle = in.u64();
    if (!handle || r.param2 != 0) return fail(code::invalid_input);
    auto key = use_key(c, *handle, any_rsa, attr::verify);
    if (!key) return fail(key.error());
    std::size_t k = modulus_size(**key);
    // The verify-init probe ends here, after the key and its verify right have been checked, and
    // so learns the modulus size. An RSA-PSS key gets this far too, and is turned away only when a
    // real recovery is asked for.
    if (r.rlen < 2 + k) return result_size(k);
    if ((*key)->algorithm != KeyAlgorithm::rsa) return fail(code::key_type_inconsistent);
    auto sig = in.take(in.left());
    if (sig->size() != k) return fail(code::invalid_input);
    // With no digest set, the whole content of the unpadded block comes back, normally a
    // DigestInfo. Nothing is compared with an expected digest here; that is left to the caller.
    auto data = rsa_apply(c, **key, RsaOp::verify_recover, RSA_PKCS1_PADDING, *sig);
    if (!data) return fail(code::operation_failed);
    return length_value(*data);
}

// 0x0204 / 0x0202: PKCS#1 v1.5 private-key decryption and the decrypt-init probe.
Answer rsa_decrypt(const Context& c, const InnerRequest& r) {
    Inputs in(r.data);
    auto handle = in.u64();
    if (!handle || r.param2 != 1) return fail(code::invalid_input);
    auto key = use_key(c, *handle, plain_rsa, attr::decrypt);
    if (!key) return fail(key.error());
    std::size_t k = modulus_size(**key);
    // The plaintext length is unknown until the padding is removed, so room for a full modulus is
    // required even when the result will be short.
    if (r.rlen < 2 + k) return result_size(k);
    auto ct = in.take(in.left());
    if (ct->size() != k) return fail(code::invalid_input);
    auto pt = rsa_apply(c, **key, RsaOp::decrypt, RSA_PKCS1_PADDING, *ct);
    if (!pt) return fail(code::operation_failed);
    Answer a = length_value(*pt);
    // The Answer holds its own copy of the plaintext, which handle_crypto wipes after building the
    // reply.
    OPENSSL_cleanse(pt->data(), pt->size());
    return a;
}

// PSS signature (0x0804, selector 0x8003 | hash << 2) or verification (0x0004, hash << 2 | 3):
// the salt length comes first when bit 15 of the first word is set, the hash names both the
// signature digest and the MGF1 digest.
Answer rsa_pss(const Context& c, const InnerRequest& r, bool sign) {
    // Bit 15 is the direction flag and the low two bits select PSS, leaving the hash number in
    // between: 0x800F becomes 0x000F and then 3, which is SHA256.
    std::uint32_t hash = (r.param2 & 0x7FFF) >> 2;
    auto md = fetch_md(c, hash);
    if (!md) return fail(code::invalid_input);
    std::size_t hlen = digest_size(hash);
    Inputs in(r.data);
    // Without an explicit salt length the salt is as long as the digest. The value stays optional
    // because reading it from the request can fail, which is tested together with the handle.
    std::optional<std::uint64_t> salt = hlen;
    if (r.param1 & 0x8000) salt = in.u64();
    auto handle = in.u64();
    if (!salt || !handle) return fail(code::invalid_input);
    auto key = use_key(c, *handle, any_rsa, sign ? attr::sign : attr::verify);
    if (!key) return fail(key.error());
    std::size_t k = modulus_size(**key);
    if (sign && r.rlen < 2 + k) return result_size(k);
    std::optional<std::span<const std::uint8_t>> sig;
    // The low 15 bits of param1 give the signature length in a verification. For signing they are
    // not used, and everything after the handle is the digest.
    if (!sign) sig = in.take(r.param1 & 0x7FFF);
    auto digest = in.take(in.left());
    // Bounding the salt by the modulus size comes before it is narrowed to int and packed into the
    // context use value below.
    if ((!sign && !sig) || digest->size() != hlen || *salt > k) return fail(code::invalid_input);

    // The order matters: init first, then PSS padding, because the salt length is accepted only
    // once that padding is selected. The captures are references, which is fine as setup runs only
    // within this function.
    auto setup = [&md, &salt, sign](EVP_PKEY_CTX* x) {
        return (sign ? EVP_PKEY_sign_init(x) : EVP_PKEY_verify_init(x)) == 1 &&
               EVP_PKEY_CTX_set_rsa_padding(x, RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(x, md.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md(x, md.get()) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(x, static_cast<int>(*salt)) == 1;
    };
    if (!sign) {
        PkeyCtx ctx = pkey_ctx(c, **key);
        // A restricted RSA-PSS key refuses other digests or a shorter salt here.
        if (!ctx || !setup(ctx.get())) return fail(code::invalid_input);
        // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for an error.
        // Comparing with 1 keeps an error from passing as success.
        int v =
            EVP_PKEY_verify(ctx.get(), sig->data(), sig->size(), digest->data(), digest->size());
        return fail(v == 1 ? 0 : code::operation_failed);
    }
    // The use value names all the settings in setup. Hash 3 with a 32-byte salt gives 0x30030020,
    // so another hash or salt length gets a separate context. Hash numbers reach 11 at most, and
    // so stay clear of the use number in bits 28 and up.
    ReadyContext ctx(c, **key,
                     (use_rsa_pss_sign << 28) | (hash << 16) | static_cast<std::uint32_t>(*salt),
                     setup);
    // Setup fails here when a restricted RSA-PSS key does not permit the digest or salt length,
    // hence invalid_input and not operation_failed.
    if (!ctx) return fail(code::invalid_input);
    Bytes out(k);
    std::size_t n = out.size();
    if (EVP_PKEY_sign(ctx.get(), out.data(), &n, digest->data(), digest->size()) != 1) {
        ctx.discard();
        return fail(code::invalid_input);
    }
    out.resize(n);
    return made_signature(length_value(out));
}

// OAEP encryption (selector 0x8002 | hash << 2) and decryption (hash << 2 | 2); the one hash
// is the OAEP digest and the MGF1 digest, with an empty label.
Answer rsa_oaep(const Context& c, const InnerRequest& r, bool encrypt) {
    std::uint32_t hash = (r.param2 & 0x7FFF) >> 2;
    auto md = fetch_md(c, hash);
    if (!md) return fail(code::invalid_input);
    Inputs in(r.data);
    auto handle = in.u64();
    if (!handle) return fail(code::invalid_input);
    auto key = use_key(c, *handle, plain_rsa, encrypt ? attr::encrypt : attr::decrypt);
    if (!key) return fail(key.error());
    std::size_t k = modulus_size(**key);
    if (r.rlen < 2 + k) return result_size(k);
    auto data = in.take(in.left());
    // OAEP spends two digests and two bytes. With SHA256 and a 256-byte modulus that is 66 bytes,
    // leaving at most 190 for the message.
    if (encrypt && data->size() + 2 * digest_size(hash) + 2 > k) return fail(code::invalid_input);
    if (!encrypt && data->size() != k) return fail(code::invalid_input);
    auto out = rsa_apply(c, **key, encrypt ? RsaOp::encrypt : RsaOp::decrypt,
                         RSA_PKCS1_OAEP_PADDING, *data, md.get());
    if (!out) return fail(code::operation_failed);
    Answer a = length_value(*out);
    OPENSSL_cleanse(out->data(), out->size());
    return a;
}

// Raw RSA (selector 0): the modular exponentiation of a block as long as the modulus; the
// answer is the bare result.
Answer rsa_raw(const Context& c, const InnerRequest& r, bool with_private) {
    Inputs in(r.data);
    auto handle = in.u64();
    if (!handle) return fail(code::invalid_input);
    // Raw private use serves both signing and decryption, raw public use verification and
    // encryption: either right will do.
    auto first = use_key(c, *handle, plain_rsa, with_private ? attr::sign : attr::verify);
    // use_key tests one right at a time, so the key is looked up once for each. A missing key or a
    // wrong algorithm fails both lookups with the same code.
    auto second = use_key(c, *handle, plain_rsa, with_private ? attr::decrypt : attr::encrypt);
    // A missing right is the less telling error, so the other lookup's code is preferred over it.
    // A key that may sign but awaits its quorum, and may not decrypt, thus reports mxn_auth_failed
    // and not function_not_permitted.
    if (!first && !second)
        return fail(first.error() == code::function_not_permitted ? second.error() : first.error());
    const KeyObject& k = first ? **first : **second;
    std::size_t size = modulus_size(k);
    // The result has no length prefix, so the modulus size alone is enough room.
    if (r.rlen < size) return result_size(size);
    auto block = in.take(in.left());
    if (block->size() != size) return fail(code::invalid_input);
    auto out = rsa_apply(c, k, with_private ? RsaOp::raw_private : RsaOp::raw_public,
                         RSA_NO_PADDING, *block);
    // The block has the right length at this point, but its value can still be too large: OpenSSL
    // refuses a number not below the modulus. That is the caller's input error, hence
    // invalid_input.
    if (!out) return fail(code::invalid_input);
    Answer a{0, std::move(*out)};
    return a;
}

// 0x0804 and 0x0004: the selector word picks the operation.
Answer rsa_extended(const Context& c, const InnerRequest& r) {
    bool with_private = r.opcode == op_rsa_ext_private;
    // Selector 0 must be caught first, since its low two bits are 0 and the switch below would
    // reject it.
    if (r.param2 == 0) return rsa_raw(c, r, with_private);
    bool forward = (r.param2 & 0x8000) != 0;  // sign / encrypt
    switch (r.param2 & 3) {
        case 3:
            // PSS signs with the private key and verifies with the public one, so the direction
            // bit must agree with the opcode. 0x800F is a signature under 0x0804 and an invalid
            // command under 0x0004.
            if (forward != with_private) return fail(code::invalid_command);
            return rsa_pss(c, r, forward);
        case 2:
            return rsa_oaep(c, r, forward);
        default:
            return fail(code::invalid_command);
    }
}

// ------------------------------------------------------------------ ECDSA

std::size_t ec_prime_length(const KeyObject& k) {
    // Rounds up to whole bytes: 256 bits give 32, and 521 bits give 66.
    return (static_cast<std::size_t>(EVP_PKEY_get_bits(k.pkey.get())) + 7) / 8;
}

bool valid_digest_length(std::size_t n) {
    return n == 16 || n == 20 || n == 28 || n == 32 || n == 48 || n == 64;
}

// 0x601E: inputs (4 zero bytes, prime length u16, digest length u16), a zero field of the
// padded prime length, the key handle, the padded digest. Answer: the double prime length,
// then r and s each padded to a multiple of 8 bytes.
Answer ecdsa_sign(const Context& c, const InnerRequest& r) {
    Inputs in(r.data);
    auto lengths = in.take(8);
    if (!lengths) return fail(code::invalid_input);
    std::size_t prime = get_be16(lengths->data() + 4);
    std::size_t digest_length = get_be16(lengths->data() + 6);
    // The field is taken only to move the reader on to the key handle; its contents are not looked
    // at.
    auto nonce = in.take(round8(prime));
    auto handle = in.u64();
    if (!nonce || !handle) return fail(code::invalid_input);
    auto key = use_key(c, *handle, {KeyAlgorithm::ec}, attr::sign);
    if (!key) return fail(key.error());
    std::size_t L = ec_prime_length(**key);
    // Prime length 0 is the sign-init probe. The size reported is the unpadded 2 * L, while the
    // room required also counts the prefix and the padding: for a 521-bit curve 132 is reported
    // but 146 bytes are needed.
    if (prime == 0 || r.rlen < 2 + 2 * round8(L)) return result_size(2 * L);
    // A 20-byte digest occupies 24 bytes of input. Only digest_length bytes of the field are
    // signed, so the padding has no effect on the signature.
    auto digest = in.take(round8(digest_length));
    if (prime != L || !valid_digest_length(digest_length) || !digest)
        return fail(code::invalid_input);

    ReadyContext ctx(c, **key, use_ecdsa_sign,
                     [](EVP_PKEY_CTX* x) { return EVP_PKEY_sign_init(x) == 1; });
    // The largest case is a 521-bit curve: two integers of 68 bytes with their headers and a
    // 3-byte sequence header make 139, which fits. A larger curve would need a bigger array.
    std::array<std::uint8_t, 160> der;  // DER of two integers of at most 66 bytes each
    std::size_t n = der.size();
    if (!ctx || EVP_PKEY_sign(ctx.get(), der.data(), &n, digest->data(), digest_length) != 1) {
        if (ctx) ctx.discard();
        return fail(code::operation_failed);
    }
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate one and not the array
    // itself.
    const std::uint8_t* p = der.data();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)));
    if (!sig) return fail(code::operation_failed);
    Answer a;
    a.data.assign(2 + 2 * round8(L), 0);
    put_be16(a.data.data(), static_cast<std::uint16_t>(2 * L));
    // BN_bn2binpad adds leading zeros up to L bytes, so a small r or s keeps its fixed width. For
    // L = 66, r starts at 2 and s at 74, and the 6 bytes after each number stay zero from the
    // assign above.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), &a.data[2], static_cast<int>(L));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), &a.data[2 + round8(L)], static_cast<int>(L));
    return made_signature(std::move(a));
}

// 0x701E: inputs the digest length (8 bytes), s, r (each padded), the key handle, the padded
// digest. With prime length 0 it is the verify-init probe, answered "sane".
Answer ecdsa_verify(const Context& c, const InnerRequest& r) {
    // The prime length is the high byte of param1, so 0x4200 means 66. It has to be known before
    // parsing because it sets the width of the two signature fields.
    std::size_t prime = r.param1 >> 8;
    Inputs in(r.data);
    auto digest_length = in.u64();
    auto s = in.take(round8(prime));
    auto rr = in.take(round8(prime));
    auto handle = in.u64();
    if (!digest_length || !s || !rr || !handle) return fail(code::invalid_input);
    auto key = use_key(c, *handle, {KeyAlgorithm::ec}, attr::verify);
    if (!key) return fail(key.error());
    // The probe is answered only after the key lookup, so a missing key or a missing verify right
    // still shows. With prime length 0 the two fields above are empty.
    if (prime == 0) return fail(code::sanity_ok);
    auto digest = in.take(round8(*digest_length));
    if (prime != ec_prime_length(**key) || !valid_digest_length(*digest_length) || !digest)
        return fail(code::invalid_input);
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM* br = BN_bin2bn(rr->data(), static_cast<int>(prime), nullptr);
    BIGNUM* bs = BN_bin2bn(s->data(), static_cast<int>(prime), nullptr);
    // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds, so every failure in
    // this test leaves them to be freed here. BN_free accepts null.
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
        BN_free(br);
        BN_free(bs);
        return fail(code::operation_failed);
    }
    // EVP_PKEY_verify wants the DER form, so the raw pair is encoded again. Passing a null pointer
    // makes i2d_ECDSA_SIG allocate the buffer, which is released below whatever the outcome.
    unsigned char* der = nullptr;
    int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    PkeyCtx ctx = pkey_ctx(c, **key);
    int ok = der_len > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
             EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), digest->data(),
                             *digest_length) == 1;
    OPENSSL_free(der);
    return fail(ok ? 0 : code::operation_failed);
}

// ------------------------------------------------------------------ EdDSA

constexpr std::size_t ed25519_half = 32;
// The text has 32 characters. The array also holds a terminating zero, which the 32-byte
// comparison in read_domain leaves out.
constexpr char dom2_prefix[] = "SigEd25519 no Ed25519 collisions";

// The domain block of an EdDSA command: the fixed prefix, the pre-hash flag, the context
// length and the context (or 6 zero bytes), padded to a multiple of 8.
struct Domain {
    // The context is a view into the request data and not a copy, so a Domain must not outlive the
    // request.
    bool prehash = false;
    std::span<const std::uint8_t> context;
};
std::optional<Domain> read_domain(Inputs& in, std::size_t prefix_length) {
    // 34 is the 32-byte prefix plus the flag and the length byte. Anything smaller would wrap
    // around in the subtraction below.
    if (prefix_length < 34) return std::nullopt;
    std::size_t context_length = prefix_length - 34;
    auto block = in.take(context_length == 0 ? 40 : round8(prefix_length));
    // Byte 33 repeats the context length and must agree with the one derived from the prefix
    // length. Since it is a single byte, contexts over 255 bytes are refused as well. A 5-byte
    // context means a prefix length of 39 in a 40-byte block.
    if (!block || std::memcmp(block->data(), dom2_prefix, 32) != 0 || (*block)[32] > 1 ||
        (*block)[33] != context_length)
        return std::nullopt;
    return Domain{(*block)[32] == 1, block->subspan(34, context_length)};
}

// libsodium works on raw key bytes, so the public key is taken out of the OpenSSL object.
std::optional<std::array<std::uint8_t, 32>> ed25519_public(const KeyObject& k) {
    std::array<std::uint8_t, 32> pk{};
    std::size_t n = pk.size();
    if (EVP_PKEY_get_raw_public_key(k.pkey.get(), pk.data(), &n) != 1 || n != 32)
        return std::nullopt;
    return pk;
}

// Plain Ed25519 (no domain block) through OpenSSL; Ed25519ph through libsodium.
std::optional<Bytes> eddsa_sign_data(const Context& c, const KeyObject& k,
                                     const std::optional<Domain>& domain,
                                     std::span<const std::uint8_t> data) {
    if (domain) {
        // A domain block without the pre-hash flag is not signed, and eddsa_sign turns that into
        // operation_failed. This path signs from the raw 32-byte secret and not from pkey, hence
        // the size test.
        if (!domain->prehash || k.secret.size() != 32) return std::nullopt;
        auto sig = ed25519ph::sign(std::span<const std::uint8_t, 32>(k.secret.data(), 32), data,
                                   domain->context);
        if (!sig) return std::nullopt;
        return Bytes(sig->begin(), sig->end());
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    Bytes sig(64);
    std::size_t n = sig.size();
    // Ed25519 does its own hashing, so no digest is named. OpenSSL also supports it only in
    // one-shot form, which is why there is no separate update and final step.
    if (!md ||
        EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, c.libctx, nullptr, k.pkey.get(),
                              nullptr) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &n, data.data(), data.size()) != 1)
        return std::nullopt;
    return sig;
}

// 0x681E: inputs the length field (data length | prefix length << 16), the key handle, 120
// zero bytes, the domain block when the prime length is set, the data. Answer: the double
// prime length, then r and s each padded to a multiple of 8 bytes.
Answer eddsa_sign(const Context& c, const InnerRequest& r) {
    std::size_t prime = r.param1 >> 8;
    Inputs in(r.data);
    auto lengths = in.u64();
    auto handle = in.u64();
    auto zeros = in.take(120);
    if (!lengths || !handle || !zeros) return fail(code::invalid_input);
    auto key = use_key(c, *handle, {KeyAlgorithm::ed25519}, attr::sign);
    if (!key) return fail(key.error());
    // As in ecdsa_sign, prime length 0 is the probe and reports 64, while the answer needs 66
    // bytes with its length prefix.
    if (prime == 0 || r.rlen < 2 + 2 * round8(ed25519_half)) return result_size(2 * ed25519_half);
    // Both lengths share one word: 0x00220040 means a 34-byte prefix, which is a domain with an
    // empty context, followed by 64 bytes of data.
    std::size_t prefix_length = (*lengths >> 16) & 0xFFFF;
    std::size_t data_length = *lengths & 0xFFFF;
    std::optional<Domain> domain;
    if (prefix_length) {
        domain = read_domain(in, prefix_length);
        if (!domain) return fail(code::invalid_input);
    }
    auto data = in.take(data_length);
    // Leftover bytes mean that the lengths and the input disagree. With a domain block the data
    // must already be a digest of the pre-hash size, since this side does not hash the message.
    if (prime != ed25519_half || !data || in.left() != 0 ||
        (domain && data_length != ed25519ph::prehash_size))
        return fail(code::invalid_input);
    auto sig = eddsa_sign_data(c, **key, domain, *data);
    if (!sig) return fail(code::operation_failed);
    Answer a;
    a.data.assign(2 + 2 * ed25519_half, 0);
    put_be16(a.data.data(), static_cast<std::uint16_t>(2 * ed25519_half));
    // Each half is 32 bytes, already a multiple of 8, so the 64-byte signature can be copied in
    // one piece without padding between r and s.
    std::copy(sig->begin(), sig->end(), a.data.begin() + 2);
    return made_signature(std::move(a));
}

// 0x781E: inputs the length field, r and s (each padded), the key handle, the domain block,
// the data. Without a prime length it is the verify-init probe, answered "sane".
Answer eddsa_verify(const Context& c, const InnerRequest& r) {
    std::size_t prime = r.param1 >> 8;
    Inputs in(r.data);
    auto lengths = in.u64();
    auto rr = in.take(round8(prime));
    auto s = in.take(round8(prime));
    auto handle = in.u64();
    if (!lengths || !rr || !s || !handle) return fail(code::invalid_input);
    auto key = use_key(c, *handle, {KeyAlgorithm::ed25519}, attr::verify);
    if (!key) return fail(key.error());
    if (prime == 0) return fail(code::sanity_ok);
    std::size_t prefix_length = (*lengths >> 16) & 0xFFFF;
    std::optional<Domain> domain;
    if (prefix_length) {
        domain = read_domain(in, prefix_length);
        // Unlike eddsa_sign, which gets as far as signing, a domain block without the pre-hash
        // flag is rejected here as invalid input.
        if (!domain || !domain->prehash) return fail(code::invalid_input);
    }
    auto data = in.take(*lengths & 0xFFFF);
    auto pk = ed25519_public(**key);
    if (prime != ed25519_half || !data || in.left() != 0 || !pk) return fail(code::invalid_input);
    // The halves come as two input fields, while both verifiers expect one 64-byte signature with
    // r first. The prime length test above ensures that each half is exactly 32 bytes.
    std::array<std::uint8_t, 64> sig{};
    std::copy(rr->begin(), rr->end(), sig.begin());
    std::copy(s->begin(), s->end(), sig.begin() + 32);
    bool ok = false;
    if (domain) {
        ok = ed25519ph::verify(*pk, *data, sig, domain->context);
    } else {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
        ok = md &&
             EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, c.libctx, nullptr,
                                     (*key)->pkey.get(), nullptr) == 1 &&
             EVP_DigestVerify(md.get(), sig.data(), sig.size(), data->data(), data->size()) == 1;
    }
    return fail(ok ? 0 : code::operation_failed);
}

// ------------------------------------------------------------------ ML-DSA (class 0x1011)

constexpr std::uint16_t op_mldsa_sign = 3;
constexpr std::uint16_t op_mldsa_verify = 4;
constexpr std::size_t mldsa_block = 96;       // the fixed input block of both commands
constexpr std::size_t mldsa_fixed_part = 48;  // the fixed part before a signature
constexpr std::uint32_t mldsa_operation = 1;  // ML-DSA (mechanism 49)
constexpr std::uint32_t mldsa_verify_init = 2;

// The interfaces of the request's selector byte.
enum MlDsaInterface : std::uint8_t {
    external_pure = 0,
    custom_prehash = 1,
    internal_msg = 2,
    external_mu = 3
};

// Fields of the ML-DSA block are little-endian, in contrast to the big-endian lengths of the RSA
// and EC commands. Building the value byte by byte makes it independent of host order and
// alignment.
std::uint32_t get_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t get_le64(const std::uint8_t* p) {
    return get_le32(p) | static_cast<std::uint64_t>(get_le32(p + 4)) << 32;
}

// Returns false for levels other than 2, 3 and 5 and then leaves *p as it was.
bool ml_dsa_params_for_level(std::uint64_t level, qelvo_lc::ml_dsa_params* p) {
    if (level == 2)
        qelvo_lc::ml_dsa_44_params_init(p);
    else if (level == 3)
        qelvo_lc::ml_dsa_65_params_init(p);
    else if (level == 5)
        qelvo_lc::ml_dsa_87_params_init(p);
    else
        return false;
    return true;
}

// A private half is stored as one level byte followed by the seed. ml_dsa_generate writes that
// layout, and ml_dsa_params_of and ml_dsa_secret_key rely on it.
constexpr std::size_t ml_dsa_private_size = 1 + qelvo_lc::ML_DSA_SEED_BYTES;

// The parameter set of a key: the private half names its level, the public half's key length
// tells it.
std::optional<qelvo_lc::ml_dsa_params> ml_dsa_params_of(const KeyObject& key) {
    qelvo_lc::ml_dsa_params p{};
    if (key.object_class == key_class::private_key) {
        if (key.secret.size() == ml_dsa_private_size && ml_dsa_params_for_level(key.secret[0], &p))
            return p;
        return std::nullopt;
    }
    // The three parameter sets have public keys of different lengths, so the length alone
    // identifies the set. A key of some other length yields nothing, which the callers report as
    // key_type_inconsistent.
    for (std::uint64_t level : {2, 3, 5}) {
        ml_dsa_params_for_level(level, &p);
        if (key.secret.size() == p.public_key_bytes) return p;
    }
    return std::nullopt;
}

// The expanded secret key of a private half, derived from its seed.
Bytes ml_dsa_secret_key(const qelvo_lc::ml_dsa_params& p, const KeyObject& key) {
    // Expects a key that ml_dsa_params_of has accepted, so that a full seed follows the level
    // byte. The public key is a by-product and is dropped; wiping the returned secret key falls to
    // the caller.
    Bytes pk(p.public_key_bytes), sk(p.secret_key_bytes);
    qelvo_lc::ml_dsa_keypair_internal(&p, pk.data(), sk.data(), key.secret.data() + 1);
    return sk;
}

// The fixed part of a sign answer: the signature length, u32 little-endian at 40.
Bytes ml_dsa_fixed_part(std::size_t signature_length) {
    Bytes out(mldsa_fixed_part, 0);
    // A signature of 2420 bytes, which is 0x0974, is written as 74 09 00 00 at offsets 40 to 43.
    for (int i = 0; i < 4; ++i)
        out[40 + i] = static_cast<std::uint8_t>(signature_length >> (8 * i));
    return out;
}

// Opcode 3: the 96-byte block (key handle u64 LE at 40, operation, data length, context length,
// a reserved word, hash index as u32 LE from 48, the interface byte at 68), the context, the
// data. Without room for the signature it is the sign-init probe: 183 and the fixed part.
Answer ml_dsa_sign(const Context& c, const InnerRequest& r) {
    Inputs in(r.data);
    auto block = in.take(mldsa_block);
    if (!block) return fail(code::invalid_input);
    const std::uint8_t* b = block->data();
    auto key = use_key(c, get_le64(b + 40), {KeyAlgorithm::ml_dsa}, attr::sign);
    if (!key) return fail(key.error());
    auto params = ml_dsa_params_of(**key);
    if (!params) return fail(code::key_type_inconsistent);
    // The probe is decided before the operation and interface are examined, so it needs only a
    // usable key. Unlike result_size, the answer carries the length inside the fixed part.
    if (r.rlen < mldsa_fixed_part + params->signature_bytes)
        return {code::result_size, ml_dsa_fixed_part(params->signature_bytes)};
    const std::uint32_t operation = get_le32(b + 48), hash = get_le32(b + 64);
    const std::uint8_t interface = b[68];
    // Pre-hashed signing (HashML-DSA) is not offered.
    if (operation != mldsa_operation || interface == custom_prehash || interface > external_mu)
        return fail(code::not_supported);
    // The context is taken before the data because that is their order in the input, although its
    // length field comes second in the block.
    auto context = in.take(get_le32(b + 56));
    auto data = in.take(get_le32(b + 52));
    // Only the external pure interface has a context, so the others must leave it empty. For
    // external mu the data are the already computed message representative and must have exactly
    // that size.
    if (!context || !data || data->empty() || in.left() != 0 || hash != 0 ||
        context->size() > qelvo_lc::ML_DSA_MAX_CONTEXT_BYTES ||
        (interface != external_pure && !context->empty()) ||
        (interface == external_mu && data->size() != qelvo_lc::ML_DSA_MU_BYTES))
        return fail(code::invalid_input);
    Bytes sig(params->signature_bytes);
    std::size_t sig_len = 0;
    int result = -1;
    Bytes sk = ml_dsa_secret_key(*params, **key);
    if (interface == external_pure) {
        result = qelvo_lc::ml_dsa_sign(&*params, sig.data(), &sig_len, data->data(), data->size(),
                                       context->data(), context->size(), sk.data());
    } else if (interface == external_mu) {
        result = qelvo_lc::ml_dsa_extmu_sign(&*params, sig.data(), &sig_len, data->data(),
                                             data->size(), sk.data());
    } else {
        // The caller's message is M' itself: no prefix is added.
        std::array<std::uint8_t, qelvo_lc::ML_DSA_RND_BYTES> rnd{};
        // ml_dsa_sign_internal takes its randomness as an argument, so it is drawn here from the
        // library context's private generator and wiped after use.
        if (RAND_priv_bytes_ex(c.libctx, rnd.data(), rnd.size(), 0) != 1)
            return fail(code::operation_failed);
        result = qelvo_lc::ml_dsa_sign_internal(&*params, sig.data(), &sig_len, data->data(),
                                                data->size(), nullptr, 0, rnd.data(), sk.data(), 0);
        OPENSSL_cleanse(rnd.data(), rnd.size());
    }
    // The expanded key exists only for this one signature; the key object keeps just the seed.
    OPENSSL_cleanse(sk.data(), sk.size());
    if (result != 0) return fail(code::operation_failed);
    Answer a;
    a.data = ml_dsa_fixed_part(sig_len);
    // The buffer was allocated for the set's signature size, but the length the library reported
    // decides how much is sent, and it agrees with the one in the fixed part.
    a.data.insert(a.data.end(), sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(sig_len));
    return made_signature(std::move(a));
}

// Opcode 4: the block (key handle at 40, operation, data length, signature length, context
// length, hash index from 48, interface at 68), the context, the signature, the data. Operation
// 2 is the verify-init probe, answered "sane".
Answer ml_dsa_verify(const Context& c, const InnerRequest& r) {
    Inputs in(r.data);
    auto block = in.take(mldsa_block);
    if (!block) return fail(code::invalid_input);
    const std::uint8_t* b = block->data();
    auto key = use_key(c, get_le64(b + 40), {KeyAlgorithm::ml_dsa}, attr::verify);
    if (!key) return fail(key.error());
    auto params = ml_dsa_params_of(**key);
    if (!params) return fail(code::key_type_inconsistent);
    const std::uint32_t operation = get_le32(b + 48), hash = get_le32(b + 64);
    const std::uint8_t interface = b[68];
    // The probe is answered before the interface and lengths are looked at, but after the key and
    // its parameter set have been found good.
    if (operation == mldsa_verify_init) return fail(code::sanity_ok);
    if (operation != mldsa_operation || interface == custom_prehash || interface > external_mu)
        return fail(code::not_supported);
    // The inputs come as context, signature, data, while their length fields stand in the reverse
    // order in the block. The offsets also differ from ml_dsa_sign, where the context length is at
    // 56.
    auto context = in.take(get_le32(b + 60));
    auto sig = in.take(get_le32(b + 56));
    auto data = in.take(get_le32(b + 52));
    if (!context || !sig || !data || in.left() != 0 || hash != 0 ||
        context->size() > qelvo_lc::ML_DSA_MAX_CONTEXT_BYTES ||
        (interface != external_pure && !context->empty()) ||
        (interface == external_mu && data->size() != qelvo_lc::ML_DSA_MU_BYTES))
        return fail(code::invalid_input);
    // ML-DSA keys have no OpenSSL object here: the bytes of a public key are kept in the field
    // named secret.
    const Bytes& pk = (*key)->secret;
    int result = -1;
    if (interface == external_pure) {
        result = qelvo_lc::ml_dsa_verify(&*params, sig->data(), sig->size(), data->data(),
                                         data->size(), context->data(), context->size(), pk.data());
    } else {
        // The last argument says whether the data are mu. When it is false they are taken as M'
        // itself, with no prefix added, which mirrors the internal branch of ml_dsa_sign.
        result = qelvo_lc::ml_dsa_verify_internal(&*params, sig->data(), sig->size(), data->data(),
                                                  data->size(), nullptr, 0, pk.data(),
                                                  interface == external_mu);
    }
    return fail(result == 0 ? 0 : code::operation_failed);
}

}  // namespace

// Produces the public key and the level-prefixed seed. The expanded secret key is wiped and not
// returned, because ml_dsa_secret_key derives it again from the seed for each signature. An
// unsupported level or a failed generation gives nothing.
std::optional<MlDsaPair> ml_dsa_generate(std::uint64_t level) {
    qelvo_lc::ml_dsa_params p{};
    if (!ml_dsa_params_for_level(level, &p)) return std::nullopt;
    MlDsaPair pair{Bytes(p.public_key_bytes), Bytes(ml_dsa_private_size)};
    pair.private_seed[0] = static_cast<std::uint8_t>(level);
    Bytes sk(p.secret_key_bytes);
    const int result = qelvo_lc::ml_dsa_keypair(&p, pair.public_key.data(), sk.data(),
                                                pair.private_seed.data() + 1);
    OPENSSL_cleanse(sk.data(), sk.size());
    if (result != 0) return std::nullopt;
    return pair;
}

// ------------------------------------------------------------------ shared helpers

std::expected<KeyPtr, std::uint32_t> use_key(const Context& c, std::uint64_t handle,
                                             std::initializer_list<KeyAlgorithm> algorithms,
                                             std::uint32_t right) {
    // The checks run from visibility through algorithm and right to quorum, and the first failure
    // decides the code. Another user's key therefore reveals neither its type nor its rights.
    KeyPtr key = c.keys->find(handle);
    // Keys of other users are as invisible as keys that do not exist.
    if (!key || key->tombstoned || !key->usable_by(c.user))
        return std::unexpected(code::key_does_not_exist);
    if (std::find(algorithms.begin(), algorithms.end(), key->algorithm) == algorithms.end())
        return std::unexpected(code::key_type_inconsistent);
    if (!key->allows(right)) return std::unexpected(code::function_not_permitted);
    // Only the sign right waits for a quorum. The set was filled by handle_crypto under the lock,
    // so approvals arriving while the command runs do not affect it.
    if (right == attr::sign && c.quorum_pending.contains(handle))
        return std::unexpected(code::mxn_auth_failed);
    // A key object may exist without usable material. Key bytes can sit in pkey or in secret, so
    // either is enough; a handler that needs a particular one tests it itself.
    bool material = key->pkey || !key->secret.empty();
    if (!material) return std::unexpected(code::key_type_inconsistent);
    return key;
}

// The data are just the needed size in two big-endian bytes, so 256 gives 01 00. Handlers pass the
// size of the result without its own length prefix.
Answer result_size(std::size_t needed) {
    Answer a{code::result_size, Bytes(2)};
    put_be16(a.data.data(), static_cast<std::uint16_t>(needed));
    return a;
}

// The case numbers here and in digest_size must stay in step: a hash known only here would get
// length 0 there, and PSS would then accept nothing but an empty digest.
const char* digest_name(std::uint32_t vendor_hash) {
    switch (vendor_hash) {
        case 2:
            return "SHA1";
        case 3:
            return "SHA256";
        case 4:
            return "SHA384";
        case 5:
            return "SHA512";
        case 6:
            return "SHA224";
        case 8:
            return "SHA3-256";
        case 9:
            return "SHA3-384";
        case 10:
            return "SHA3-512";
        case 11:
            return "SHA3-224";
        default:
            return nullptr;
    }
}

// Unknown hashes give 0. The RSA handlers have already refused those through fetch_md by the time
// they use the size.
std::size_t digest_size(std::uint32_t vendor_hash) {
    switch (vendor_hash) {
        case 2:
            return 20;
        case 3:
        case 8:
            return 32;
        case 4:
        case 9:
            return 48;
        case 5:
        case 10:
            return 64;
        case 6:
        case 11:
            return 28;
        default:
            return 0;
    }
}

bool is_crypto_command(std::uint16_t cls, std::uint16_t opcode) {
    // The whole class is claimed whatever the opcode, so an unknown ML-DSA opcode gets
    // not_supported from run.
    if (cls == class_mldsa) return true;
    if (cls != class_crypto) return false;
    switch (opcode) {
        case op_rsa_private:
        case op_rsa_encrypt:
        case op_rsa_public_short:
        case op_rsa_public_long:
        case op_rsa_decrypt_short:
        case op_rsa_decrypt_long:
        case op_rsa_ext_private:
        case op_rsa_ext_public:
        case op_ecdsa_sign:
        case op_ecdsa_verify:
        case op_eddsa_sign:
        case op_eddsa_verify:
        case op_point_multiply:
            return true;
        default:
            return std::find(std::begin(symmetric_opcodes), std::end(symmetric_opcodes), opcode) !=
                   std::end(symmetric_opcodes);
    }
}

// Expects a request that is_crypto_command has accepted. The class is tested only for ML-DSA,
// because its small opcodes are a numbering of their own; the rest are told apart by opcode alone.
Answer run(const Context& c, const InnerRequest& r) {
    if (r.cls == class_mldsa) {
        if (r.opcode == op_mldsa_sign) return ml_dsa_sign(c, r);
        if (r.opcode == op_mldsa_verify) return ml_dsa_verify(c, r);
        return fail(code::not_supported);
    }
    switch (r.opcode) {
        case op_rsa_private:
            return rsa_private(c, r);
        case op_rsa_encrypt:
            return rsa_encrypt(c, r);
        case op_rsa_public_short:
        case op_rsa_public_long:
            return rsa_verify_recover(c, r);
        case op_rsa_decrypt_short:
        case op_rsa_decrypt_long:
            return rsa_decrypt(c, r);
        case op_rsa_ext_private:
        case op_rsa_ext_public:
            return rsa_extended(c, r);
        case op_ecdsa_sign:
            return ecdsa_sign(c, r);
        case op_ecdsa_verify:
            return ecdsa_verify(c, r);
        case op_eddsa_sign:
            return eddsa_sign(c, r);
        case op_eddsa_verify:
            return eddsa_verify(c, r);
        case op_point_multiply:
            return point_multiply(c, r);
        default:
            return run_symmetric(c, r);
    }
}

}  // namespace crypto

bool Hsm::is_crypto_command(const InnerRequest& request) {
    return crypto::is_crypto_command(request.cls, request.opcode);
}

Bytes Hsm::handle_crypto(std::uint32_t link_session, const InnerRequest& req,
                         std::optional<std::uint32_t> forced_code, const Bytes& forced_data) {
    crypto::Context context{libctx_, &keys_, 0};
    {
        // The lock covers the session, user and quorum lookups and ends with this block, so a slow
        // key operation does not hold up other commands.
        std::lock_guard lock(mutex_);
        ++counters_.e2e;
        ++opcode_counts_[req.opcode];
        // A forced code replaces the whole command, even the session checks, but the request has
        // been counted by then.
        if (forced_code) return build_inner_reply(req, *forced_code, forced_data);
        auto it = sessions_.find(link_session & handle_mask);
        // The session inside the request must be the one the link belongs to. Both are compared
        // under handle_mask, so bits outside the mask do not matter.
        if (it == sessions_.end() || (req.session & handle_mask) != (link_session & handle_mask))
            return build_inner_reply(req, rc::session_handle_invalid, {});
        if (!it->second.authorized) return build_inner_reply(req, rc::invalid_session, {});
        Application* app = app_of(it->second);
        if (!app || !app->user_type) return build_inner_reply(req, rc::user_not_logged_in, {});
        auto user = users_.find(app->user_name);
        // If the user is not found, the id stays at the 0 set above, and use_key then tests key
        // access with that id.
        if (user != users_.end()) context.user = user->second.id;
        context.quorum_pending = keys_awaiting_quorum(app->user_name);
        context.des3_spent = des3_demands_;
    }
    crypto::Answer a = crypto::run(context, req);
    if (a.signature) {
        // The lock is taken again because it was released for the operation. The signature is
        // counted only now, when it is known to have succeeded.
        std::lock_guard lock(mutex_);
        ++signature_count_;
    }
    Bytes reply = build_inner_reply(req, a.code, a.data);
    // The data may be decrypted plaintext. build_inner_reply has already used them for the reply,
    // so this working copy is wiped.
    OPENSSL_cleanse(a.data.data(), a.data.size());
    return reply;
}

}  // namespace kestrion_hsm_sim
