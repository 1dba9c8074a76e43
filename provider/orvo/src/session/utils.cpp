/*
 * Helper routines for session operations: choosing an OpenSSL library context, adding and
 * stripping block padding, running digests, checking and encrypting passwords, and resolving
 * crypto-user names. The one piece of shared state is an atomic context pointer; the digest, IV
 * and encryption routines do not read it but take a context as an argument. For a password, the IV
 * from draw_iv can be handed to encrypt_password_inner, which puts it in front of the ciphertext.
 * Expected failures come back as std::expected errors, while a digest that cannot be set up or
 * finished throws a panic.
 */
#include <provider_orvo/session/utils.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/private_library_context.hpp>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <map>

namespace provider_orvo::session::utils {

namespace {
constexpr std::string_view log_target = "kestrion_provider::orvo::session::utils";

// Null means that nothing is installed and library_context() falls back to the private context.
// The pointer is not owned here.
std::atomic<OSSL_LIB_CTX*> session_library_context{nullptr};

// These deleters let unique_ptr release the OpenSSL objects on every exit path, including the
// early error returns and the throws below.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct MdDeleter {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};

// Writes the most significant byte first whatever the host byte order, so 0x01020304 is appended
// as 01 02 03 04.
void put_u32_be(kestrion_secret_alloc::SecretVec& out, std::uint32_t value) {
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    out.append(bytes);
}
}  // namespace

// Stores the raw pointer without taking ownership, so the context must stay alive for as long as
// library_context() may hand it out. Passing null restores the fallback.
void set_library_context(OSSL_LIB_CTX* context) noexcept {
    session_library_context = context;
}
OSSL_LIB_CTX* library_context() noexcept {
    // The atomic is read once into a local, so the null test and the returned value agree even if
    // another thread installs a context in between.
    OSSL_LIB_CTX* installed = session_library_context;
    return installed != nullptr ? installed : openssl_sys_binding::private_library_context();
}

// Appends between 1 and block_size bytes, each holding the padding length, so aligned data still
// gains a whole block and the padding can always be removed again.
std::expected<Bytes, errors::PaddingError> add_pkcs7_padding(Bytes data, std::size_t block_size) {
    // The mask stands in for a modulo and is right only when block_size is a power of two. With
    // 16-byte blocks, 20 bytes give 16 - 4 = 12 bytes of padding, and 32 bytes give 16 - 0 = 16.
    const std::size_t padding = block_size - (data.size() & (block_size - 1));
    // The length has to fit in the single byte value that is repeated. A 256-byte block with
    // aligned data would need 256, which is refused.
    if (padding > 255) {
        return std::unexpected(errors::PaddingError(errors::PaddingError::Variant::PaddingLength,
                                                    {kestrion_core::number_field(padding)}));
    }
    data.insert(data.end(), padding, static_cast<std::uint8_t>(padding));
    return data;
}

// Reads the padding length from the last byte, checks it, then cuts that many bytes off. Plaintext
// made up only of padding gives an empty result, not an error.
std::expected<Bytes, CommonDataError> get_plaintext_with_padding_removed(Bytes plaintext,
                                                                         std::size_t block_size) {
    // Has to come first, because back() on an empty vector is undefined behaviour.
    if (plaintext.empty()) {
        KLOG_ERROR("Expected plaintext in final to be non-empty");
        return std::unexpected(CommonDataError(CommonDataError::Variant::DataLenRange));
    }
    const std::size_t padding = plaintext.back();
    if (padding > block_size) {
        KLOG_ERROR("Found padding length greater than {} bytes: {}", block_size, padding);
        return std::unexpected(CommonDataError(CommonDataError::Variant::DataInvalid));
    }
    // Without this test a final zero byte would give an empty tail, the all_of check below would
    // pass trivially, and the data would be returned as if correctly padded.
    if (padding == 0) {
        return std::unexpected(CommonDataError(CommonDataError::Variant::DataInvalid));
    }
    // Keeps the iterator subtraction below inside the buffer. For example, a 5-byte input ending
    // in 0x08 passes the 16-byte block limit but stops here.
    if (padding > plaintext.size()) {
        return std::unexpected(CommonDataError(CommonDataError::Variant::DataLenRange));
    }
    const auto tail = plaintext.end() - static_cast<std::ptrdiff_t>(padding);
    if (!std::all_of(tail, plaintext.end(), [padding](std::uint8_t b) { return b == padding; })) {
        KLOG_ERROR("Padding bytes must all equal {}", padding);
        return std::unexpected(CommonDataError(CommonDataError::Variant::DataInvalid));
    }
    plaintext.erase(tail, plaintext.end());
    return plaintext;
}

std::expected<void, CommonDataError> ensure_data_size_doesnt_exceed_limit(std::size_t data_length,
                                                                          std::size_t limit) {
    // Shared by every operation family, so it logs under the families' common module.
    constexpr std::string_view log_target = "kestrion_provider::orvo::session::common";
    // A length equal to the limit is accepted.
    if (data_length > limit) {
        KLOG_ERROR("Data length {} for operation is larger than expected {}", data_length, limit);
        return std::unexpected(CommonDataError(CommonDataError::Variant::DataLenRange));
    }
    return {};
}

bool is_ed25519_curve(std::span<const std::uint8_t> ec_params) {
    static constexpr std::array<std::uint8_t, 5> ed25519{0x06, 0x03, 0x2B, 0x65, 0x70};
    // The four-iterator form of equal also compares lengths, so a shorter input or one with
    // trailing bytes does not match.
    return std::equal(ec_params.begin(), ec_params.end(), ed25519.begin(), ed25519.end());
}

// ---------------------------------------------------------------- Hash

struct Hash::State {
    // Running digest state. finish() works on a copy of it, so it stays open for further updates.
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx;
    std::size_t length = 0;
};

// The special members are defined here because the unique_ptr needs the complete State type to
// destroy it. A moved-from Hash holds a null state, so update(), finish() and length() must not be
// called on it.
Hash::Hash(std::unique_ptr<State> state) : state_(std::move(state)) {}
Hash::Hash(Hash&&) noexcept = default;
Hash& Hash::operator=(Hash&&) noexcept = default;
Hash::~Hash() = default;

// Maps the mechanism to an OpenSSL digest name, fetches it from the given context and starts the
// digest, so the returned object is ready for update().
Hash Hash::create(DigestMechanism mechanism, OSSL_LIB_CTX* context) {
    const char* name = "SHA1";
    switch (mechanism) {
        case DigestMechanism::DigestSha224:
            name = "SHA224";
            break;
        case DigestMechanism::DigestSha256:
            name = "SHA256";
            break;
        case DigestMechanism::DigestSha384:
            name = "SHA384";
            break;
        case DigestMechanism::DigestSha512:
            name = "SHA512";
            break;
        default:
            break;  // SHA-1, also for a raw value from outside the enumeration
    }
    // The fetched EVP_MD is released when this function returns. The digest context keeps its own
    // reference, so later updates stay valid.
    std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(context, name, nullptr));
    auto state = std::make_unique<State>();
    state->ctx.reset(EVP_MD_CTX_new());
    if (!md || !state->ctx || EVP_DigestInit_ex2(state->ctx.get(), md.get(), nullptr) != 1) {
        throw kestrion_core::KestrionPanic("digest context could not be initialised");
    }
    state->length = static_cast<std::size_t>(EVP_MD_get_size(md.get()));
    return Hash(std::move(state));
}

void Hash::update(std::span<const std::uint8_t> bytes) {
    // An empty span may carry a null data pointer, and adding no bytes leaves the digest
    // unchanged.
    if (!bytes.empty()) {
        EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
    }
}

// Finalises a copy of the context, which is why it can be const. Calling it twice gives the same
// digest, and update() may continue afterwards from the same running state.
Bytes Hash::finish() const {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> copy(EVP_MD_CTX_new());
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest.data(), &length) != 1) {
        throw kestrion_core::KestrionPanic("digest finalisation failed");
    }
    // The buffer starts at the largest size OpenSSL can produce and is cut to the real one, such
    // as 32 bytes for SHA256.
    digest.resize(length);
    return digest;
}

std::size_t Hash::length() const noexcept {
    return state_->length;
}

// ---------------------------------------------------------------- passwords

std::expected<void, kestrion_core::user_credential::CredentialError> validate_password(
    const kestrion_secret_alloc::SecretString& password) {
    using kestrion_core::user_credential::CredentialError;
    // Emptiness is tested first so that it gets its own length error. Beyond that, only a colon is
    // rejected.
    if (password.view().empty()) {
        return std::unexpected(CredentialError(CredentialError::Variant::InvalidPasswordLength));
    }
    if (password.view().find(':') != std::string_view::npos) {
        return std::unexpected(CredentialError(CredentialError::Variant::InvalidPassword));
    }
    return {};
}

std::expected<std::array<std::uint8_t, 16>, errors::EncryptPasswordError> draw_iv(
    OSSL_LIB_CTX* context) {
    std::array<std::uint8_t, 16> iv{};
    // Only a return of 1 means the buffer was filled. Anything else becomes an error, so a zeroed
    // or partly filled IV is not handed back.
    if (RAND_bytes_ex(context, iv.data(), iv.size(), 0) != 1) {
        return std::unexpected(
            errors::EncryptPasswordError(errors::EncryptPasswordError::Variant::InvalidKeyIv));
    }
    return iv;
}

// Returns the 16-byte IV followed by the AES-256-CBC encryption of password, handle and
// initialization value, padded to a whole block. The caller supplies the IV, and CBC needs a
// fresh, unpredictable one for each encryption.
std::expected<Bytes, errors::EncryptPasswordError> encrypt_password_inner(
    const kestrion_secret_alloc::SecretString& password, std::uint32_t handle,
    std::uint32_t initialization_value, const std::array<std::uint8_t, 16>& iv,
    std::span<const std::uint8_t> key, OSSL_LIB_CTX* context) {
    using errors::EncryptPasswordError;
    KLOG_TRACE("length of PEK: {}", key.size());
    const auto pw = password.view();
    // The extra 24 bytes cover the two 4-byte integers and at most 16 bytes of padding, so the
    // reserved capacity is enough for the whole plaintext.
    kestrion_secret_alloc::SecretVec plaintext =
        kestrion_secret_alloc::SecretVec::with_capacity(pw.size() + 24);
    plaintext.append({reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()});
    put_u32_be(plaintext, handle);
    put_u32_be(plaintext, initialization_value);
    // A 10-byte password makes 18 bytes with the integers, so 14 are added to reach 32. An 8-byte
    // one makes exactly 16 and gains a full extra block.
    const std::size_t padding = 16 - (plaintext.size() % 16);
    const std::size_t unpadded = plaintext.size();
    plaintext.resize(unpadded + padding);
    std::fill(plaintext.data() + unpadded, plaintext.data() + plaintext.size(),
              static_cast<std::uint8_t>(padding));

    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(
        EVP_CIPHER_fetch(context, "AES-256-CBC", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    // The key length is tested before the init call because OpenSSL receives only a pointer and
    // would read 32 bytes whatever the span holds.
    if (key.size() != 32 || !cipher || !ctx ||
        EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), nullptr) != 1) {
        return std::unexpected(EncryptPasswordError(EncryptPasswordError::Variant::InvalidKeyIv));
    }
    // The plaintext is already padded by hand. Left on, OpenSSL's own padding would add another
    // 16-byte block.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(iv.begin(), iv.end());
    // Leaves room for the IV, the ciphertext and one spare block for the final call. The resize at
    // the end trims this to the bytes actually written.
    out.resize(16 + plaintext.size() + 16);
    int written = 0;
    int final_written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data() + 16, &written, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + 16 + written, &final_written) != 1) {
        return std::unexpected(EncryptPasswordError(EncryptPasswordError::Variant::Encryption));
    }
    out.resize(16 + static_cast<std::size_t>(written + final_written));
    return out;
}

// ---------------------------------------------------------------- crypto-user lookups

std::expected<void, errors::GenerateKeyShareUsersError> check_crypto_users_exist_on_all_connections(
    const std::vector<CryptoUserRecord>& users, const std::vector<std::string>& names) {
    // Holds pointers into the users argument, which outlives the map. If a username occurs twice
    // among crypto users, the later record wins.
    std::map<std::string, const CryptoUserRecord*> crypto_users;
    for (const auto& user : users) {
        if (user.is_crypto_user) {
            crypto_users[user.username] = &user;
        }
    }
    for (const auto& name : names) {
        const auto found = crypto_users.find(name);
        if (found == crypto_users.end()) {
            return std::unexpected(errors::GenerateKeyShareUsersError::does_not_exist(name));
        }
        if (found->second->not_synchronized) {
            return std::unexpected(errors::GenerateKeyShareUsersError(
                errors::GenerateKeyShareUsersError::Variant::CryptoUsersNotSynchronized));
        }
    }
    return {};
}

// Returns the ids in the order of the requested names, so a name given twice yields its id twice.
// One unresolved name makes the whole call fail.
std::expected<std::vector<std::uint16_t>, errors::GenerateKeyShareUsersError>
get_user_ids_for_crypto_users(const std::vector<orvo_marshaling::user::UserInfo>& users,
                              const std::vector<std::string>& names) {
    std::map<std::string, std::uint16_t, std::less<>> ids;
    for (const auto& user : users) {
        // The range test protects the narrowing cast, which would turn 0x10001 into 1, another
        // user's possible id. A user with a larger id is treated as not found.
        if (user.user_type == orvo_api_sys::UserType::CN_CRYPTO_USER && user.user_id <= 0xFFFF) {
            ids[std::string(user.username.view())] = static_cast<std::uint16_t>(user.user_id);
        }
    }
    // Missing names are gathered, not returned at once, so the log lists them all although the
    // error carries only the first.
    std::vector<std::string> missing;
    std::vector<std::uint16_t> result;
    for (const auto& name : names) {
        const auto found = ids.find(name);
        if (found == ids.end()) {
            missing.push_back(name);
        } else {
            result.push_back(found->second);
        }
    }
    if (!missing.empty()) {
        std::vector<std::string> quoted;
        quoted.reserve(missing.size());
        for (const auto& name : missing) quoted.push_back(kestrion_core::debug_quoted(name));
        KLOG_INFO("The following usernames did not have a corresponding crypto user: {}",
                  kestrion_core::debug_list(quoted));
        return std::unexpected(errors::GenerateKeyShareUsersError::does_not_exist(missing.front()));
    }
    return result;
}

}  // namespace provider_orvo::session::utils
