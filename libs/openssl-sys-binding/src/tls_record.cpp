/*
 * Protects application data in TLS 1.2 AEAD records outside the SSL object, using keys derived
 * again from a finished handshake. from_session checks the session, expands its master secret into
 * a key block and splits that into a write and a read direction, each with its own cipher context,
 * fixed IV and sequence counter. Sealing and opening build a nonce and additional data from that
 * state, run one AEAD operation and advance the counter after success, so records must be handled
 * in order. A layer can be attached to an SSL object, which then owns it and serves the sequence
 * number functions at the end.
 */
#include "openssl_sys_binding/tls_record.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/conversion.hpp>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace openssl_sys_binding::tls_record {

namespace {

constexpr std::string_view log_target = "openssl_sys_binding::tls_record";

using kestrion_secret_alloc::SecretVec;

// TLS 1.2 is written as 3, 3 on the wire; both the record header and the additional data carry
// this pair.
constexpr std::uint8_t tls12_major = 3;
constexpr std::uint8_t tls12_minor = 3;
constexpr std::size_t tls_random_length = 32;
// TLS 1.2 allows a ciphertext up to 2^14 + 2048 bytes; our suites expand by at most 24.
constexpr std::size_t max_record_body_length = max_plaintext_length + 2048;
constexpr std::string_view key_expansion_label = "key expansion";

// What the key schedule and cipher fetch need to know about a suite. fixed_iv_length counts the
// bytes taken from the key block, not the full 12-byte nonce.
struct SuiteParameters {
    AeadSuite suite;
    const char* cipher_name;
    std::size_t key_length;
    std::size_t fixed_iv_length;
};

// suite_for_cipher_nid picks rows by position, so reordering this table means changing that switch
// as well.
constexpr std::array<SuiteParameters, 3> suite_table{{
    {AeadSuite::Aes128Gcm, "AES-128-GCM", 16, 4},
    {AeadSuite::Aes256Gcm, "AES-256-GCM", 32, 4},
    {AeadSuite::ChaCha20Poly1305, "ChaCha20-Poly1305", 32, 12},
}};

// Maps the bulk cipher, not the whole suite, so suites that differ in key exchange or
// authentication share a row. Other ciphers give null, which from_session reports as unsupported.
const SuiteParameters* suite_for_cipher_nid(int nid) noexcept {
    switch (nid) {
        case NID_aes_128_gcm:
            return &suite_table[0];
        case NID_aes_256_gcm:
            return &suite_table[1];
        case NID_chacha20_poly1305:
            return &suite_table[2];
        default:
            return nullptr;
    }
}

// Adds one, carrying from the last byte towards the first; false when all bytes wrapped to 0.
bool increment(std::array<std::uint8_t, 8>& bytes) noexcept {
    // Stops at the first byte that does not wrap. 00 ... 00 FF turns its last byte to 00, carries,
    // and ends as 00 ... 01 00.
    for (std::size_t i = bytes.size(); i-- > 0;) {
        if (++bytes[i] != 0) {
            return true;
        }
    }
    return false;
}

// Lets seal_into refuse the final number beforehand, whereas increment can report a wrap only
// after it has happened.
bool is_last_sequence_number(const std::array<std::uint8_t, 8>& bytes) noexcept {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// seq_num || type || version || length, the additional data of a TLS 1.2 AEAD record.
std::array<std::uint8_t, 13> additional_data(const std::array<std::uint8_t, 8>& sequence,
                                             std::uint8_t type, std::size_t plaintext_length) {
    std::array<std::uint8_t, 13> aad{};
    std::copy(sequence.begin(), sequence.end(), aad.begin());
    aad[8] = type;
    aad[9] = tls12_major;
    aad[10] = tls12_minor;
    // The length is big-endian and counts plaintext, without explicit nonce or tag: 1000 bytes is
    // 0x03E8, stored as 03 E8.
    aad[11] = static_cast<std::uint8_t>(plaintext_length >> 8);
    aad[12] = static_cast<std::uint8_t>(plaintext_length & 0xFF);
    return aad;
}

// GCM: fixed 4-byte salt || 8-byte explicit nonce. ChaCha20-Poly1305: 12-byte IV xor (0^4 || seq).
std::array<std::uint8_t, 12> record_nonce(AeadSuite suite, std::span<const std::uint8_t> fixed_iv,
                                          std::span<const std::uint8_t, 8> explicit_or_sequence) {
    // fixed_iv must have the length given in suite_table, since it is copied whole into these 12
    // bytes: 12 for ChaCha20-Poly1305, 4 for GCM, which leaves room for the 8 that follow.
    std::array<std::uint8_t, 12> nonce{};
    if (suite == AeadSuite::ChaCha20Poly1305) {
        std::copy(fixed_iv.begin(), fixed_iv.end(), nonce.begin());
        for (std::size_t i = 0; i < 8; ++i) {
            // The first four IV bytes stay as they are because the sequence number is padded with
            // zeros on the left. For sequence 1 just the lowest bit of the last byte changes.
            nonce[4 + i] ^= explicit_or_sequence[i];
        }
    } else {
        std::copy(fixed_iv.begin(), fixed_iv.end(), nonce.begin());
        std::copy(explicit_or_sequence.begin(), explicit_or_sequence.end(), nonce.begin() + 4);
    }
    return nonce;
}

// Recomputes the TLS 1.2 key block: the PRF, with the suite's own digest, over the master secret
// and both randoms. Both peers arrive at the same bytes, and length decides how many are produced.
// The result is secret and is split up by from_session.
std::expected<SecretVec, RecordLayerError> derive_key_block(SSL* ssl, OSSL_LIB_CTX* libctx,
                                                            const SSL_CIPHER* cipher,
                                                            std::size_t length) {
    const EVP_MD* handshake_digest = SSL_CIPHER_get_handshake_digest(cipher);
    if (handshake_digest == nullptr) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::KeyDerivation,
                                                "the cipher suite names no PRF digest",
                                                OpenSslErrorStack::capture()));
    }
    const SSL_SESSION* session = SSL_get_session(ssl);
    if (session == nullptr) {
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::HandshakeNotFinished, "the session is absent"));
    }
    SecretVec master_secret;
    // With a zero-sized output the call returns the length of the master secret, which sizes the
    // buffer for the real copy below.
    master_secret.resize(SSL_SESSION_get_master_key(session, nullptr, 0));
    if (master_secret.empty() ||
        SSL_SESSION_get_master_key(session, master_secret.data(), master_secret.size()) !=
            master_secret.size()) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::KeyDerivation,
                                                "the session holds no master secret"));
    }

    // seed = "key expansion" || server_random || client_random
    std::array<std::uint8_t, key_expansion_label.size() + 2 * tls_random_length> seed{};
    // Copies the 13 label characters without a terminator; a zero byte here would change the
    // derived keys. With the two randoms the seed is 77 bytes long.
    std::memcpy(seed.data(), key_expansion_label.data(), key_expansion_label.size());
    // Key expansion puts the server random first, the reverse of the order used when the master
    // secret is derived. Swapping them gives keys the peer does not share.
    std::uint8_t* server_random = seed.data() + key_expansion_label.size();
    std::uint8_t* client_random = server_random + tls_random_length;
    if (SSL_get_server_random(ssl, server_random, tls_random_length) != tls_random_length) {
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::KeyDerivation, "the server random is absent"));
    }
    if (SSL_get_client_random(ssl, client_random, tls_random_length) != tls_random_length) {
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::KeyDerivation, "the client random is absent"));
    }

    EvpKdfPtr kdf(EVP_KDF_fetch(libctx, "TLS1-PRF", nullptr));
    EvpKdfCtxPtr kdf_ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!kdf_ctx) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::KeyDerivation,
                                                "TLS1-PRF is not available",
                                                OpenSslErrorStack::capture()));
    }
    // The parameter constructor wants a writable char pointer, so the name is copied into a
    // string. It must live until EVP_KDF_derive has run, because the parameters point at the data
    // and do not copy it; the same holds for master_secret and seed.
    std::string digest_name = EVP_MD_get0_name(handshake_digest);
    std::array<OSSL_PARAM, 4> params{
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master_secret.data(),
                                          master_secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    SecretVec key_block;
    key_block.resize(length);
    if (EVP_KDF_derive(kdf_ctx.get(), key_block.data(), key_block.size(), params.data()) <= 0) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::KeyDerivation,
                                                "TLS1-PRF failed", OpenSslErrorStack::capture()));
    }
    return key_block;
}

// Prepares one direction. The key is installed in the context once, while the nonce is left out
// because run_aead supplies a fresh one for each record. key must be as long as the cipher
// expects, since its size is not passed to OpenSSL.
std::expected<RecordDirection, RecordLayerError> make_direction(const EVP_CIPHER* cipher,
                                                                std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t> iv,
                                                                bool encrypt) {
    EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    if (!context || EVP_CipherInit_ex2(context.get(), cipher, key.data(), nullptr, encrypt ? 1 : 0,
                                       nullptr) <= 0) {
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::CipherSetup, {}, OpenSslErrorStack::capture()));
    }
    // iv points into the key block, which from_session drops on return, so the direction keeps its
    // own copy in secret memory.
    SecretVec fixed_iv;
    fixed_iv.resize(iv.size());
    std::copy(iv.begin(), iv.end(), fixed_iv.data());
    RecordDirection direction(std::move(context), std::move(fixed_iv));
    // Number 0 was used by the Finished message, the first record each side protects with these
    // keys. The next record therefore has number 1, provided that no application data has yet gone
    // through the SSL object.
    kestrion_utils::conversion::store_be<std::uint64_t>(1, direction.sequence());
    return direction;
}

// Runs one AEAD operation over a record body. For decryption `tag` is the received tag; for
// encryption it receives the computed one. Returns false when OpenSSL refuses (for decryption:
// the tag did not verify).
bool run_aead(EVP_CIPHER_CTX* context, const std::array<std::uint8_t, 12>& nonce,
              const std::array<std::uint8_t, 13>& aad, std::span<const std::uint8_t> input,
              std::uint8_t* output, std::span<std::uint8_t, aead_tag_length> tag, bool encrypt) {
    const int enc = encrypt ? 1 : 0;
    int length = 0;
    // Null cipher and key keep what make_direction installed; this sets the nonce and starts a new
    // message. Both AEAD families here default to a 12-byte nonce, so no length needs to be set.
    if (EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), enc, nullptr) <= 0) {
        return false;
    }
    // The received tag has to be in place before EVP_CipherFinal_ex, which compares it.
    if (!encrypt && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG,
                                        static_cast<int>(tag.size()), tag.data()) <= 0) {
        return false;
    }
    // A null output marks these bytes as additional data: authenticated but not encrypted. They
    // have to go in before the record body.
    if (EVP_CipherUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) <=
        0) {
        return false;
    }
    // An empty body is skipped. Its output pointer may be null, and EVP_CipherUpdate would take a
    // null output to mean additional data.
    if (!input.empty() && EVP_CipherUpdate(context, output, &length, input.data(),
                                           static_cast<int>(input.size())) <= 0) {
        return false;
    }
    // These ciphers produce no output at this step, but the call wants a buffer. When decrypting,
    // this is where the tag is verified, so bytes already written to output are unauthenticated
    // until it succeeds.
    std::uint8_t final_block[32];
    if (EVP_CipherFinal_ex(context, final_block, &length) <= 0) {
        return false;
    }
    // The computed tag exists only after the final step, so it is fetched last.
    if (encrypt && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()),
                                       tag.data()) <= 0) {
        return false;
    }
    return true;
}

// Registers one slot for layers, shared by all SSL objects in the process. The static initializer
// runs once, even when several threads arrive together. OpenSSL calls the callback when an SSL
// object is freed, which is how an attached layer gets deleted.
int layer_ex_data_index() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<AeadRecordLayer*>(pointer);
        });
    return index;
}

// Gives the sequence number functions a layer or throws. They have no error value to return, so a
// null SSL and one without an attached layer both end in the same panic.
AeadRecordLayer& require_layer(SSL* ssl) {
    AeadRecordLayer* layer = ssl != nullptr ? attached_record_layer(ssl) : nullptr;
    if (layer == nullptr) {
        throw kestrion_core::KestrionPanic("Invalid SSL connection pointer or state");
    }
    return *layer;
}

}  // namespace

std::string_view record_type_name(RecordType type) noexcept {
    switch (type) {
        case RecordType::CHANGE_CIPHER_SPEC:
            return "CHANGE_CIPHER_SPEC";
        case RecordType::ALERT:
            return "ALERT";
        case RecordType::HANDSHAKE:
            return "HANDSHAKE";
        case RecordType::APPLICATION_DATA:
            return "APPLICATION_DATA";
    }
    // Reached by a value that matches none of the cases, such as a raw type byte cast to
    // RecordType.
    return "UNKNOWN";
}

// Joins a fixed sentence for the kind with the optional detail and OpenSSL reason. Sealing 20000
// bytes gives "Plaintext does not fit one TLS record. Detail: 20000 bytes." The detail should
// carry no full stop of its own, since one is added here.
std::string RecordLayerError::message() const {
    std::string text;
    switch (kind_) {
        case RecordLayerErrorKind::NotTls12:
            text = "The inner session does not use TLS 1.2.";
            break;
        case RecordLayerErrorKind::HandshakeNotFinished:
            text = "The inner session has not finished its handshake.";
            break;
        case RecordLayerErrorKind::UnsupportedCipherSuite:
            text = "The inner session's cipher suite is not an AEAD suite of the record layer.";
            break;
        case RecordLayerErrorKind::KeyDerivation:
            text = "Failed to derive the record keys.";
            break;
        case RecordLayerErrorKind::CipherSetup:
            text = "Failed to set up the record cipher.";
            break;
        case RecordLayerErrorKind::PlaintextTooLong:
            text = "Plaintext does not fit one TLS record.";
            break;
        case RecordLayerErrorKind::MalformedRecord:
            text = "Malformed TLS record.";
            break;
        case RecordLayerErrorKind::UnexpectedRecordType:
            text = "Expected an application data record.";
            break;
        case RecordLayerErrorKind::BadRecordMac:
            text = "TLS record failed authentication.";
            break;
        case RecordLayerErrorKind::SequenceNumberExhausted:
            text = "TLS record sequence number exhausted.";
            break;
        case RecordLayerErrorKind::Sealing:
            text = "Failed to seal the TLS record.";
            break;
    }
    if (!detail_.empty()) {
        text += fmt::format(" Detail: {}.", detail_);
    }
    if (stack_) {
        text += fmt::format(" Reason: {}", stack_->message());
    }
    return text;
}

// Prints the kind as its number and the detail in quotes; the OpenSSL stack appears in message()
// but not here.
std::string RecordLayerError::debug() const {
    return fmt::format("RecordLayerError({}, {:?})", static_cast<int>(kind_), detail_);
}

// Needs an SSL object whose TLS 1.2 handshake is complete, and leaves its own record state
// untouched. From then on the two keep separate counters under the same keys, so application data
// should go through one of them, not both.
std::expected<AeadRecordLayer, RecordLayerError> AeadRecordLayer::from_session(
    SSL* ssl, OSSL_LIB_CTX* libctx) {
    if (SSL_version(ssl) != TLS1_2_VERSION) {
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::NotTls12, SSL_get_version(ssl)));
    }
    // Until the handshake is finished, the session's cipher and master secret are not settled, so
    // this check precedes their use.
    if (SSL_is_init_finished(ssl) == 0) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::HandshakeNotFinished));
    }
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    const SuiteParameters* suite =
        cipher != nullptr ? suite_for_cipher_nid(SSL_CIPHER_get_cipher_nid(cipher)) : nullptr;
    if (suite == nullptr) {
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::UnsupportedCipherSuite,
                             cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "no cipher suite"));
    }

    // client_write_key, server_write_key, client_write_IV, server_write_IV (no MAC keys for AEAD)
    const std::size_t key_length = suite->key_length;
    const std::size_t iv_length = suite->fixed_iv_length;
    // For AES-128-GCM this asks for 2 * 16 + 2 * 4 = 40 bytes: client key at 0, server key at 16,
    // client IV at 32 and server IV at 36. ChaCha20-Poly1305 needs 2 * 32 + 2 * 12 = 88.
    auto key_block = derive_key_block(ssl, libctx, cipher, 2 * key_length + 2 * iv_length);
    if (!key_block) {
        return std::unexpected(std::move(key_block.error()));
    }
    // The four parts below are views into key_block, which must stay alive until both directions
    // have been made.
    std::span<const std::uint8_t> block = key_block->span();
    auto client_key = block.subspan(0, key_length);
    auto server_key = block.subspan(key_length, key_length);
    auto client_iv = block.subspan(2 * key_length, iv_length);
    auto server_iv = block.subspan(2 * key_length + iv_length, iv_length);
    const bool is_server = SSL_is_server(ssl) == 1;

    // The handle can be released at the end of this method, because each cipher context keeps its
    // own reference to the fetched cipher.
    EvpCipherPtr evp_cipher(EVP_CIPHER_fetch(libctx, suite->cipher_name, nullptr));
    if (!evp_cipher) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::CipherSetup,
                                                suite->cipher_name, OpenSslErrorStack::capture()));
    }
    // Each side writes with its own key and IV and reads with the peer's. A server therefore takes
    // the server pair here and the client pair for reading.
    auto write = make_direction(evp_cipher.get(), is_server ? server_key : client_key,
                                is_server ? server_iv : client_iv, true);
    if (!write) {
        return std::unexpected(std::move(write.error()));
    }
    auto read = make_direction(evp_cipher.get(), is_server ? client_key : server_key,
                               is_server ? client_iv : server_iv, false);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    KLOG_TRACE("Derived the record keys of the inner session ({}).", suite->cipher_name);
    return AeadRecordLayer(suite->suite, std::move(*write), std::move(*read));
}

// The counter is stored as big-endian bytes, as the nonce and additional data need it. The value
// returned is the number the next sealed record will use.
std::uint64_t AeadRecordLayer::write_sequence_number() const noexcept {
    return kestrion_utils::conversion::load_be<std::uint64_t>(write_.sequence());
}

std::uint64_t AeadRecordLayer::read_sequence_number() const noexcept {
    return kestrion_utils::conversion::load_be<std::uint64_t>(read_.sequence());
}

// Sets the number expected for the next record to be opened. A value other than the one the peer
// sealed with makes that record fail authentication.
void AeadRecordLayer::set_read_sequence_number(std::uint64_t sequence) noexcept {
    kestrion_utils::conversion::store_be<std::uint64_t>(sequence, read_.sequence());
}

// Stores the bytes as given, with no conversion; the first byte is the most significant.
void AeadRecordLayer::set_read_sequence_bytes(const std::array<std::uint8_t, 8>& bytes) noexcept {
    read_.sequence() = bytes;
}

std::expected<std::vector<std::uint8_t>, RecordLayerError> AeadRecordLayer::seal(
    std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> record;
    if (auto sealed = seal_into(plaintext, record); !sealed)
        return std::unexpected(std::move(sealed.error()));
    return record;
}

// Writes a whole record into the caller's vector, replacing its content, so a vector can be reused
// between calls. plaintext must not point into record, which is overwritten before the data is
// read. A failure at either of the first two checks leaves record unchanged, while a sealing
// failure leaves it partly filled.
std::expected<void, RecordLayerError> AeadRecordLayer::seal_into(
    std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& record) {
    if (plaintext.size() > max_plaintext_length) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::PlaintextTooLong,
                                                fmt::format("{} bytes", plaintext.size())));
    }
    // OpenSSL refuses to wrap the counter; so do we, before anything is written under it.
    if (is_last_sequence_number(write_.sequence())) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::SequenceNumberExhausted));
    }
    // This is a reference to the live counter, so the increment must stay after its last use.
    const auto& sequence = write_.sequence();
    const bool gcm = suite_ != AeadSuite::ChaCha20Poly1305;
    const std::size_t explicit_length = gcm ? gcm_explicit_nonce_length : 0;
    // For 100 bytes of plaintext the body is 8 + 100 + 16 = 124 bytes with GCM, and 116 with
    // ChaCha20-Poly1305, which sends no explicit nonce.
    const std::size_t body_length = explicit_length + plaintext.size() + aead_tag_length;

    record.assign(record_header_length + body_length, 0);
    record[0] = static_cast<std::uint8_t>(RecordType::APPLICATION_DATA);
    record[1] = tls12_major;
    record[2] = tls12_minor;
    // The header length covers nonce, ciphertext and tag but not the header itself: 124 is stored
    // as 00 7C.
    record[3] = static_cast<std::uint8_t>(body_length >> 8);
    record[4] = static_cast<std::uint8_t>(body_length & 0xFF);
    // The explicit GCM nonce is the sequence number, as OpenSSL writes it: unique per key.
    std::copy(sequence.begin(), sequence.begin() + explicit_length,
              record.begin() + record_header_length);

    const auto nonce = record_nonce(suite_, write_.fixed_iv(), std::span(sequence));
    const auto aad = additional_data(sequence, record[0], plaintext.size());
    // Ciphertext and tag are written straight into the record. The tag starts right behind the
    // ciphertext, which is as long as the plaintext.
    std::uint8_t* ciphertext = record.data() + record_header_length + explicit_length;
    std::span<std::uint8_t, aead_tag_length> tag(ciphertext + plaintext.size(), aead_tag_length);
    if (!run_aead(write_.context(), nonce, aad, plaintext, ciphertext, tag, true)) {
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::Sealing, {}, OpenSslErrorStack::capture()));
    }
    // The number is used up once the record is complete. The result can be ignored, since the last
    // number was refused above and this cannot wrap.
    increment(write_.sequence());
    return {};
}

// Shared core of open and open_secret, which differ just in the memory they decrypt into. room is
// called at most once, after the lengths have been checked, and must return a span of exactly the
// requested size. record must hold one whole record and nothing more. A rejected record leaves the
// read counter where it was.
template <typename Room>
std::expected<void, RecordLayerError> AeadRecordLayer::open_with(
    std::span<const std::uint8_t> record, Room&& room) {
    if (record.size() < record_header_length) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::MalformedRecord,
                                                "shorter than a record header"));
    }
    const std::uint8_t type = record[0];
    if (type != static_cast<std::uint8_t>(RecordType::APPLICATION_DATA)) {
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::UnexpectedRecordType, fmt::format("{}", type)));
    }
    if (record[1] != tls12_major || record[2] != tls12_minor) {
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::MalformedRecord, "not a TLS 1.2 record"));
    }
    // Big-endian, so 00 7C gives 124. The subtraction below cannot wrap, because a record shorter
    // than its header has already been refused.
    const std::size_t body_length = (static_cast<std::size_t>(record[3]) << 8) | record[4];
    if (body_length != record.size() - record_header_length ||
        body_length > max_record_body_length) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::MalformedRecord,
                                                "length field does not match the record"));
    }
    const bool gcm = suite_ != AeadSuite::ChaCha20Poly1305;
    const std::size_t explicit_length = gcm ? gcm_explicit_nonce_length : 0;
    // Keeps the next subtraction from wrapping below zero. The smallest body, with empty
    // plaintext, is 24 bytes for GCM and 16 for ChaCha20-Poly1305.
    if (body_length < explicit_length + aead_tag_length) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::MalformedRecord,
                                                "too short for its cipher suite"));
    }
    const std::size_t plaintext_length = body_length - explicit_length - aead_tag_length;
    // The body limit above allows 2048 bytes of expansion while these suites add at most 24, so a
    // body can pass that test and still hold too much plaintext.
    if (plaintext_length > max_plaintext_length) {
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::MalformedRecord, "plaintext too long"));
    }
    auto body = record.subspan(record_header_length);
    const auto& sequence = read_.sequence();
    // GCM takes the variable half of its nonce from the record, so a peer need not use its
    // sequence number there. ChaCha20-Poly1305 sends none and relies on the local counter.
    const auto nonce =
        gcm ? record_nonce(suite_, read_.fixed_iv(), body.first<gcm_explicit_nonce_length>())
            : record_nonce(suite_, read_.fixed_iv(), std::span(sequence));
    // The local counter goes into the additional data for both families, so a replayed, dropped or
    // reordered record fails authentication even when GCM reads its nonce from the record.
    const auto aad = additional_data(sequence, type, plaintext_length);
    // run_aead wants a writable tag, as it also serves encryption, while record is read-only;
    // hence the copy.
    std::array<std::uint8_t, aead_tag_length> tag{};
    std::copy_n(body.end() - aead_tag_length, aead_tag_length, tag.begin());

    const std::span<std::uint8_t> plaintext = room(plaintext_length);
    if (!run_aead(read_.context(), nonce, aad, body.subspan(explicit_length, plaintext_length),
                  plaintext.data(), tag, false)) {
        // Decryption writes its output before the tag is checked, so the unauthenticated bytes are
        // wiped before the error is returned.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        discard_error_stack();
        return std::unexpected(
            RecordLayerError(RecordLayerErrorKind::BadRecordMac,
                             fmt::format("sequence number {}", read_sequence_number())));
    }
    // Here the wrap shows up after decryption: a record under the last number, all FF,
    // authenticates but is still answered with SequenceNumberExhausted.
    if (!increment(read_.sequence())) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::SequenceNumberExhausted));
    }
    return {};
}

// Decrypts into an ordinary vector; open_secret does the same work but places the plaintext in
// secret memory.
std::expected<std::vector<std::uint8_t>, RecordLayerError> AeadRecordLayer::open(
    std::span<const std::uint8_t> record) {
    std::vector<std::uint8_t> plaintext;
    auto opened = open_with(record, [&](std::size_t length) {
        plaintext.resize(length);
        return std::span<std::uint8_t>(plaintext);
    });
    if (!opened) return std::unexpected(std::move(opened.error()));
    return plaintext;
}

std::expected<kestrion_secret_alloc::SecretVec, RecordLayerError> AeadRecordLayer::open_secret(
    std::span<const std::uint8_t> record) {
    std::optional<kestrion_secret_alloc::SecretVec> plaintext;
    auto opened = open_with(record, [&](std::size_t length) {
        // The capacity is requested up front, so the resize that follows already has its room.
        plaintext.emplace(kestrion_secret_alloc::SecretVec::with_capacity(length));
        plaintext->resize(length);
        return plaintext->span();
    });
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The optional is filled whenever open_with succeeds, because room has run on that path.
    return std::move(*plaintext);
}

// Derives a layer and attaches it to ssl, replacing an earlier one. The new layer counts from 1 in
// both directions again, and pointers obtained earlier from attached_record_layer become invalid.
std::expected<void, RecordLayerError> install_record_layer(SSL* ssl, OSSL_LIB_CTX* libctx) {
    auto layer = AeadRecordLayer::from_session(ssl, libctx);
    if (!layer) {
        return std::unexpected(std::move(layer.error()));
    }
    auto owned = std::make_unique<AeadRecordLayer>(std::move(*layer));
    // Must be read before SSL_set_ex_data overwrites the slot, or the old layer could no longer be
    // found.
    AeadRecordLayer* previous = attached_record_layer(ssl);
    // If this fails, owned deletes the new layer and the previous one stays attached.
    if (SSL_set_ex_data(ssl, layer_ex_data_index(), owned.get()) <= 0) {
        return std::unexpected(RecordLayerError(RecordLayerErrorKind::CipherSetup,
                                                "cannot attach the record layer",
                                                OpenSslErrorStack::capture()));
    }
    owned.release();
    // Overwriting a slot does not run its free callback, so the replaced layer is deleted here. On
    // a first install previous is null and this does nothing.
    delete previous;
    return {};
}

// The pointer is borrowed from ssl, which must not be null; the result is null when no layer has
// been installed.
AeadRecordLayer* attached_record_layer(SSL* ssl) noexcept {
    return static_cast<AeadRecordLayer*>(SSL_get_ex_data(ssl, layer_ex_data_index()));
}

void SSL_set_read_sequence_number(SSL* ssl, std::uint64_t sequence) {
    AeadRecordLayer& layer = require_layer(ssl);
    std::array<std::uint8_t, 8> bytes{};
    // Copies the value in memory order instead of converting it, so the caller must pass it
    // already in network byte order. On a little-endian host a plain 1 would be stored as 01 00
    // ... 00 and count as 2^56.
    std::memcpy(bytes.data(), &sequence, bytes.size());
    layer.set_read_sequence_bytes(bytes);
}

// Returns an ordinary number in host order, unlike the setter above, which expects network byte
// order.
std::uint64_t SSL_get_write_sequence_number(SSL* ssl) {
    return require_layer(ssl).write_sequence_number();
}

}  // namespace openssl_sys_binding::tls_record
