#include "kestrion_openssl_provider/keymgmt_binding.hpp"

#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <kestrion_core/session.hpp>
#include <kestrion_sdk_common/event_loop.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/get_attributes.hpp>
#include <provider_orvo/session/key_management/key_reference.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "kestrion_openssl_provider/facade.hpp"
#include "kestrion_openssl_provider/keymgmt_delegation.hpp"

namespace kestrion_openssl_provider::key_management {

const BoundFamily rsa_family{KeymgmtAlgorithm::Rsa, kestrion_core::objects::KeyType::Rsa, "d",
                             "RSA", "kestrion_openssl_provider::key_management::rsa"};
const BoundFamily rsa_pss_family{KeymgmtAlgorithm::RsaPss, kestrion_core::objects::KeyType::Rsa,
                                 "d", "RSA-PSS",
                                 "kestrion_openssl_provider::key_management::rsa_pss"};
const BoundFamily ec_family{KeymgmtAlgorithm::Ec, kestrion_core::objects::KeyType::Ec, "priv", "EC",
                            "kestrion_openssl_provider::key_management::ec"};
const BoundFamily ed25519_family{KeymgmtAlgorithm::Ed25519, kestrion_core::objects::KeyType::Ec,
                                 "priv", "ED25519",
                                 "kestrion_openssl_provider::key_management::ed25519"};

namespace {
namespace event_loop = kestrion_sdk_common::event_loop;
namespace deleg = context::delegation::operations::bound_keymgmt;
using facade::objects::KeymgmtKeyDataInner;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::KeyRef;
using kestrion_core::objects::attributes::Kind;
using Bytes = std::vector<std::uint8_t>;

struct BnFree {
    void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

KeyDataError key_data_error(std::string variant, std::string text, std::string payload = {}) {
    return KeyDataError(std::move(variant), std::move(text), std::move(payload));
}

// The number `name` of `params` as a BIGNUM (the parameter must be an unsigned integer).
std::expected<BnPtr, KeyDataError> read_bignum(const OSSL_PARAM params[], std::string_view name) {
    const OSSL_PARAM* entry = OSSL_PARAM_locate_const(params, std::string(name).c_str());
    if (entry == nullptr) {
        return std::unexpected(
            key_data_error("MissingParameter", fmt::format("Parameter ({}) not found", name)));
    }
    BIGNUM* bn = nullptr;
    if (OSSL_PARAM_get_BN(entry, &bn) != 1 || bn == nullptr) {
        BN_free(bn);
        return std::unexpected(
            key_data_error("BignumExtractionFailed", "Failed to extract BIGNUM from OSSL_PARAM"));
    }
    return BnPtr(bn);
}

Bytes to_bytes(const BIGNUM& bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(&bn)));
    if (!out.empty()) BN_bn2bin(&bn, out.data());
    return out;
}

enum class Outcome { Bound, Software };
struct Resolution {
    Outcome outcome;
    KeyRef key;
    std::string reason;  // why the private number is no key reference
};

// The variant of a lookup that could not ask the HSMs: the module has no HSM access (yet).
constexpr std::string_view no_hsm_access = "NoHsmAccess";
// The variant of a lookup or public key read that failed for a cause that can heal (HSMs out of
// reach, a key on too few connected HSMs for now): the key is bound at a later use.
constexpr std::string_view unavailable_for_now = "HsmKeyUnavailableForNow";

bool heals_later(const KeyDataError& error) {
    return error.variant() == no_hsm_access || error.variant() == unavailable_for_now;
}

// A key reference repeats its pattern before and after the handle; a software private number
// holds those four bytes twice only by a chance far below one in 10^15.
bool carries_reference_pattern(std::span<const std::uint8_t> number) {
    namespace kr = provider_orvo::session::key_management::key_reference;
    const std::uint8_t pattern[] = {static_cast<std::uint8_t>(kr::KEY_REFERENCE_PATTERN),
                                    static_cast<std::uint8_t>(kr::KEY_REFERENCE_PATTERN >> 8),
                                    static_cast<std::uint8_t>(kr::KEY_REFERENCE_PATTERN >> 16),
                                    static_cast<std::uint8_t>(kr::KEY_REFERENCE_PATTERN >> 24)};
    int seen = 0;
    for (auto at = number.begin(); at != number.end(); ++at) {
        at = std::search(at, number.end(), std::begin(pattern), std::end(pattern));
        if (at == number.end()) break;
        if (++seen == 2) return true;
    }
    return false;
}

// Reads the private number and asks the session for the key it names. Whether the number is a
// key reference at all is decided here, before any HSM is asked, so that the answer is the same
// while the module has no HSM access.
std::expected<Resolution, KeyDataError> find_hsm_key(const BoundFamily& family, Handle handle,
                                                     const OSSL_PARAM params[]) {
    const std::string_view log_target = family.log_target;
    KLOG_TRACE("Extracting {} key, handle: {}", family.word, handle);
    auto number = private_number(family, params);
    if (!number) return std::unexpected(std::move(number.error()));
    KLOG_TRACE("Key reference extracted, length: {} bytes", number->size());
    namespace kr = provider_orvo::session::key_management::key_reference;
    if (auto parsed = kr::extract_key_handle_from_key_reference(*number, family.key_type);
        !parsed) {
        // A damaged reference is still no private key: handed to software it would sign with
        // the reference as if it were one.
        if (carries_reference_pattern(*number)) {
            return std::unexpected(key_data_error(
                "DamagedKeyReference", fmt::format("the private key is a damaged key reference: {}",
                                                   parsed.error().message())));
        }
        // An ordinary private key. The HSMs would only parse the same number the same way, so
        // they are not asked: a software key must not wait on them, fail while they are out of
        // reach, or log their lookup failures.
        return Resolution{Outcome::Software, nullptr, parsed.error().message()};
    }
    // Kept while the HSMs are asked: a fork of the host waits for it, and one under way makes
    // this wait for the restart rather than fail.
    auto session = facade::OpensslFacade::lease_session();
    if (!session) {
        return std::unexpected(key_data_error(
            std::string(no_hsm_access),
            facade::OpensslFacade::startup_refusal().value_or("the module has no HSM access")));
    }
    const auto length = number->size();
    KLOG_TRACE("Finding HSM key by private number, length: {} bytes", length);
    auto found = event_loop::block_on(
        session->session()->find_key_by_private_number(std::move(*number), family.key_type));
    if (!found) {
        KLOG_ERROR("Runtime not initialized");
        return std::unexpected(key_data_error("RuntimeNotInitialized", "Runtime not initialized"));
    }
    if (!*found) {
        const auto& error = found->error();
        if (error.variant() ==
            kestrion_core::session::find::FindKeysError::Variant::KeyReferenceParsing) {
            const auto& fields = error.fields();
            return Resolution{Outcome::Software, nullptr,
                              fields.empty() ? error.message() : fields.front().display};
        }
        return std::unexpected(key_data_error(
            std::string(error.retryable() ? unavailable_for_now : "HsmKeyLookupFailed"),
            error.message(), error.debug()));
    }
    if (!found->value()) {
        return std::unexpected(key_data_error("HsmKeyNotFound", "Key not found in HSM"));
    }
    KLOG_TRACE("HSM key found successfully");
    KLOG_INFO("Successfully extracted {} key reference.", family.word);
    return Resolution{Outcome::Bound, KeyRef(std::move(*found->value())), {}};
}

// One public attribute of the HSM key.
std::expected<Attribute, KeyDataError> read_public_attribute(
    const std::shared_ptr<kestrion_core::session::Session>& session, const KeyRef& key,
    Attribute wanted) {
    // The bridge needs a default-constructible result.
    using Read =
        std::optional<std::expected<Attribute, kestrion_utils::get_attributes::GetAttributesError>>;
    auto read = event_loop::block_on([](std::shared_ptr<kestrion_core::session::Session> s,
                                        KeyRef k, Attribute w) -> boost::asio::awaitable<Read> {
        co_return co_await kestrion_utils::get_attributes::get_attributes(
            std::move(s), std::move(k), std::move(w));
    }(session, key, std::move(wanted)));
    if (!read || !*read) {
        return std::unexpected(key_data_error("RuntimeNotInitialized", "Runtime not initialized"));
    }
    if (!**read) {
        const auto& error = (*read)->error();
        return std::unexpected(key_data_error(
            std::string(error.retryable() ? unavailable_for_now : "PublicKeyUnavailable"),
            fmt::format("Failed to read the HSM key's public key: {}", error.message()),
            error.debug()));
    }
    return std::move(***read);
}

BnPtr bignum_of(const Attribute& attribute) {
    const auto* value = attribute.get<kestrion_core::BigEndianUnsignedBigInteger>();
    if (value == nullptr) return nullptr;
    const auto bytes = value->bytes();
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// The point inside a DER OCTET STRING, when the bytes can be one (HSMs give the point wrapped or
// bare; a bare point may look like a wrapped one, so callers try both).
std::optional<std::span<const std::uint8_t>> unwrapped_point(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 3 || bytes[0] != 0x04) return std::nullopt;
    std::size_t header = 2;
    std::size_t length = bytes[1];
    if (length == 0x81) {
        length = bytes[2];
        header = 3;
    } else if (length >= 0x80) {
        return std::nullopt;
    }
    if (header + length != bytes.size() || length == 0) return std::nullopt;
    return bytes.subspan(header);
}

// The 32-byte Ed25519 public key an HSM key's point holds: bare, in a DER OCTET STRING, or as
// the SubjectPublicKeyInfo (RFC 8410) that the attribute fetch makes of it.
std::optional<std::span<const std::uint8_t>> ed25519_public_key(
    std::span<const std::uint8_t> bytes) {
    constexpr std::size_t size = 32;
    static constexpr std::uint8_t spki_head[] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
    if (bytes.size() == size) return bytes;
    if (bytes.size() == sizeof spki_head + size &&
        std::equal(std::begin(spki_head), std::end(spki_head), bytes.begin())) {
        return bytes.subspan(sizeof spki_head);
    }
    if (const auto inner = unwrapped_point(bytes); inner && inner->size() == size) return inner;
    return std::nullopt;
}

using EcPointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;

// The HSM's point on `group`: wrapped first, then bare.
EcPointPtr decode_hsm_point(const EC_GROUP* group, std::span<const std::uint8_t> bytes) {
    EcPointPtr point(EC_POINT_new(group), EC_POINT_free);
    if (!point) return point;
    if (const auto inner = unwrapped_point(bytes);
        inner &&
        EC_POINT_oct2point(group, point.get(), inner->data(), inner->size(), nullptr) == 1) {
        return point;
    }
    if (EC_POINT_oct2point(group, point.get(), bytes.data(), bytes.size(), nullptr) == 1) {
        return point;
    }
    return EcPointPtr(nullptr, EC_POINT_free);
}

// The public parameters handed to the software key data for a bound key: every entry but the
// private components, plus the HSM key's public key where the material has none.
class PublicParams {
  public:
    explicit PublicParams(const OSSL_PARAM params[]) {
        for (const OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p) {
            if (!is_private_parameter(p->key)) entries_.push_back(*p);
        }
    }
    bool has(std::string_view name) const {
        for (const auto& p : entries_) {
            if (name == p.key) return true;
        }
        return false;
    }
    // Replaces the entry `name`, if any.
    void set_octets(const char* name, std::span<const std::uint8_t> bytes) {
        std::erase_if(entries_,
                      [&](const OSSL_PARAM& p) { return std::string_view(p.key) == name; });
        add_octets(name, bytes);
    }
    void add_octets(const char* name, std::span<const std::uint8_t> bytes) {
        extra_.emplace_back(bytes.begin(), bytes.end());
        entries_.push_back(
            OSSL_PARAM_construct_octet_string(name, extra_.back().data(), extra_.back().size()));
    }
    void add_bignum(const char* name, const BIGNUM& bn) {
        // OSSL_PARAM unsigned integers are native-endian.
        Bytes native(static_cast<std::size_t>(BN_num_bytes(&bn)) + 1, 0);
        BN_bn2nativepad(&bn, native.data(), static_cast<int>(native.size()));
        extra_.push_back(std::move(native));
        entries_.push_back(
            OSSL_PARAM_construct_BN(name, extra_.back().data(), extra_.back().size()));
    }
    const OSSL_PARAM* terminated() {
        list_ = entries_;
        list_.push_back(OSSL_PARAM_construct_end());
        return list_.data();
    }

  private:
    std::vector<OSSL_PARAM> entries_;
    std::vector<OSSL_PARAM> list_;
    std::deque<Bytes> extra_;
};

std::string_view key_type_word(kestrion_core::objects::KeyType type) {
    using kestrion_core::objects::KeyType;
    return type == KeyType::Rsa ? "RSA" : type == KeyType::Ec ? "EC" : display_name(type);
}

// A public key that cannot be read may belong to a key of another type than the key file's (an
// EC key file naming an RSA key): then that is the reason, not the failed read. Asked only after
// a failure, so binding costs nothing more.
KeyDataError public_read_failure(const BoundFamily& family,
                                 const std::shared_ptr<kestrion_core::session::Session>& session,
                                 const KeyRef& key, KeyDataError failure) {
    auto type = read_public_attribute(
        session, key, Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Rsa));
    const auto* found = type ? type->get<kestrion_core::objects::KeyType>() : nullptr;
    if (found == nullptr || *found == family.key_type) return failure;
    std::uint64_t handle = 0;
    for (const std::uint8_t byte : key->key_reference()) handle = handle << 8 | byte;
    return key_data_error("PublicKeyMismatch",
                          fmt::format("HSM key {} is an {} key, not an {} key as the key file is",
                                      handle, key_type_word(*found), family.word),
                          key->debug());
}

// Compares the material's public key with the HSM key's and fills in what the material lacks.
std::expected<void, KeyDataError> check_public_key(
    const BoundFamily& family, const std::shared_ptr<kestrion_core::session::Session>& session,
    const KeyRef& key, const OSSL_PARAM params[], PublicParams& public_params) {
    const auto mismatch = [&] {
        return key_data_error(
            "PublicKeyMismatch",
            fmt::format("The public key in the {} key material does not match the public key of "
                        "HSM key {}",
                        family.word, key->debug()));
    };
    if (family.key_type == kestrion_core::objects::KeyType::Rsa) {
        auto modulus = read_public_attribute(
            session, key, Attribute(Kind::Modulus, kestrion_core::BigEndianUnsignedBigInteger{}));
        if (!modulus) {
            return std::unexpected(
                public_read_failure(family, session, key, std::move(modulus.error())));
        }
        auto exponent = read_public_attribute(
            session, key,
            Attribute(Kind::PublicExponent, kestrion_core::BigEndianUnsignedBigInteger{}));
        if (!exponent) return std::unexpected(std::move(exponent.error()));
        const auto hsm_n = bignum_of(*modulus);
        const auto hsm_e = bignum_of(*exponent);
        if (!hsm_n || !hsm_e) {
            return std::unexpected(key_data_error(
                "PublicKeyUnavailable", "The HSM key's public key has an unexpected form"));
        }
        for (const auto& [name, hsm_value] : {std::pair{OSSL_PKEY_PARAM_RSA_N, hsm_n.get()},
                                              std::pair{OSSL_PKEY_PARAM_RSA_E, hsm_e.get()}}) {
            if (OSSL_PARAM_locate_const(params, name) == nullptr) {
                public_params.add_bignum(name, *hsm_value);
                continue;
            }
            auto given = read_bignum(params, name);
            if (!given) return std::unexpected(std::move(given.error()));
            if (BN_cmp(given->get(), hsm_value) != 0) return std::unexpected(mismatch());
        }
        return {};
    }

    auto point = read_public_attribute(session, key, Attribute(Kind::EcPoint, Bytes{}));
    if (!point) {
        return std::unexpected(public_read_failure(family, session, key, std::move(point.error())));
    }
    const auto* raw = point->get<Bytes>();
    if (family.algorithm == KeymgmtAlgorithm::Ed25519) {
        auto hsm_public = raw == nullptr ? std::nullopt : ed25519_public_key(*raw);
        if (!hsm_public) {
            return std::unexpected(key_data_error(
                "PublicKeyUnavailable", "The HSM key's public key has an unexpected form"));
        }
        // OpenSSL derives an Ed25519 key's public half from its private key, which here is the
        // key reference: the material carries no public key of its own to compare, so the HSM
        // key's is the key's.
        public_params.set_octets(OSSL_PKEY_PARAM_PUB_KEY, *hsm_public);
        return {};
    }
    char group_name[80] = {};
    char* group_ptr = group_name;
    const OSSL_PARAM* group = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> ec_group(nullptr, EC_GROUP_free);
    if (group != nullptr &&
        OSSL_PARAM_get_utf8_string(group, &group_ptr, sizeof(group_name)) == 1) {
        ec_group.reset(EC_GROUP_new_by_curve_name(OBJ_txt2nid(group_name)));
    }
    if (!ec_group) {
        return std::unexpected(key_data_error(
            "UnsupportedGroup", "EC key material without a named curve cannot be bound"));
    }
    auto hsm_point = raw == nullptr ? EcPointPtr(nullptr, EC_POINT_free)
                                    : decode_hsm_point(ec_group.get(), *raw);
    if (!hsm_point) {
        return std::unexpected(key_data_error("PublicKeyUnavailable",
                                              "The HSM key's public key has an unexpected form"));
    }
    const OSSL_PARAM* given = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
    if (given == nullptr) {
        Bytes encoded(EC_POINT_point2oct(ec_group.get(), hsm_point.get(),
                                         POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
        EC_POINT_point2oct(ec_group.get(), hsm_point.get(), POINT_CONVERSION_UNCOMPRESSED,
                           encoded.data(), encoded.size(), nullptr);
        public_params.add_octets(OSSL_PKEY_PARAM_PUB_KEY, encoded);
        return {};
    }
    const void* given_bytes = nullptr;
    std::size_t given_size = 0;
    EcPointPtr given_point(EC_POINT_new(ec_group.get()), EC_POINT_free);
    // Points compare as points: one side may be compressed.
    if (OSSL_PARAM_get_octet_string_ptr(given, &given_bytes, &given_size) != 1 || !given_point ||
        EC_POINT_oct2point(ec_group.get(), given_point.get(),
                           static_cast<const unsigned char*>(given_bytes), given_size,
                           nullptr) != 1 ||
        EC_POINT_cmp(ec_group.get(), given_point.get(), hsm_point.get(), nullptr) != 0) {
        return std::unexpected(mismatch());
    }
    return {};
}

// The software key data's own answer to "bits".
std::optional<std::uint32_t> native_bits(const BoundFamily& family, Handle key) {
    int bits = 0;
    OSSL_PARAM query[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_BITS, &bits),
                          OSSL_PARAM_construct_end()};
    auto got = deleg::keymgmt_get_params(Algorithm(family.algorithm), key, query);
    if (!got || *got == 0 || bits <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(bits);
}

std::shared_ptr<KeymgmtKeyDataInner> key_data_or_log(std::string_view log_target, Handle key) {
    auto data = deleg::key_data(key);
    if (!data) {
        KLOG_ERROR("Failed to get keydata object: {}", data.error().debug());
        return nullptr;
    }
    return std::move(*data);
}

constexpr int public_selection =
    OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS;

// Why an HSM key was found but not bound: `hold` keeps the key, refused with the reason; without
// it the import fails.
struct BindFailure {
    std::string reason;
    bool hold = true;
    bool heals = false;  // tried again at the key's next use
};

// Binds the key data to the HSM key that was found: the public key must be the HSM key's own
// before anything is stored; the software key data then holds the public parts only.
std::expected<int, BindFailure> bind_found(const BoundFamily& family, Handle key,
                                           KeymgmtKeyDataInner& data, const KeyRef& hsm_key,
                                           const OSSL_PARAM params[]) {
    const std::string_view log_target = family.log_target;
    auto session = facade::OpensslFacade::lease_session();
    if (!session) {
        return std::unexpected(BindFailure{fmt::format(
            "the {} key of this key file could not be bound to an HSM key: {}", family.word,
            facade::OpensslFacade::startup_refusal().value_or("the module has no HSM access"))});
    }
    PublicParams public_params(params);
    auto checked = check_public_key(family, session->session(), hsm_key, params, public_params);
    session.reset();
    if (!checked && heals_later(checked.error())) {
        KLOG_WARN("The {} key of this key file waits to be bound: {}", family.word,
                  checked.error().message());
        return std::unexpected(BindFailure{
            fmt::format("the {} key of this key file could not be bound to an HSM key: {}",
                        family.word, checked.error().message()),
            true, true});
    }
    if (!checked) {
        KLOG_ERROR("Refusing to bind the imported {} key: {}", family.word,
                   checked.error().message());
        return std::unexpected(
            BindFailure{fmt::format("refused to bind the {} key of this key file: {}", family.word,
                                    checked.error().message())});
    }
    auto imported = deleg::native_import(data, public_selection, public_params.terminated());
    if (!imported || *imported == 0) {
        KLOG_ERROR("Failed to import the public {} key of the HSM key", family.word);
        return std::unexpected(BindFailure{
            fmt::format("the public {} key of the HSM key could not be imported", family.word),
            false});
    }
    data.set_hsm_key(hsm_key);
    if (auto decided = data.set_maybe_should_delegate(false); !decided) {
        KLOG_ERROR("Failed to resolve HSM key during import: {}", decided.error().debug());
        return std::unexpected(BindFailure{decided.error().message(), false});
    }
    const auto bits = native_bits(family, key);
    if (!bits) {
        KLOG_ERROR("Failed to extract {} key size", family.word);
        return std::unexpected(
            BindFailure{fmt::format("the size of the {} key is unknown", family.word), false});
    }
    data.set_key_size_bits(*bits);
    return *imported;
}

// What a later binding needs of the key file: its public parameters and the key reference, and
// no other private value (an RSA key file may carry factors).
std::shared_ptr<PendingBinding> pending_binding(const BoundFamily& family, Handle key,
                                                const OSSL_PARAM params[]) {
    PublicParams kept(params);
    std::vector<OSSL_PARAM> list;
    for (const OSSL_PARAM* p = kept.terminated(); p->key != nullptr; ++p) list.push_back(*p);
    if (const OSSL_PARAM* reference =
            OSSL_PARAM_locate_const(params, std::string(family.private_name).c_str())) {
        list.push_back(*reference);
    }
    list.push_back(OSSL_PARAM_construct_end());
    auto pending = std::make_shared<PendingBinding>();
    pending->family = &family;
    pending->key = key;
    pending->params = OSSL_PARAM_dup(list.data());
    return pending;
}
}  // namespace

std::expected<std::vector<std::uint8_t>, KeyDataError> private_number(const BoundFamily& family,
                                                                      const OSSL_PARAM params[]) {
    const std::string_view log_target = family.log_target;
    if (params == nullptr) {
        KLOG_ERROR("OSSL_PARAM array is null");
        return std::unexpected(key_data_error("NullParameters", "OSSL_PARAM array is null"));
    }
    if (const OSSL_PARAM* raw = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
        family.algorithm == KeymgmtAlgorithm::Ed25519 && raw != nullptr) {
        // An Ed25519 private key is a byte string, written as the key reference is.
        const void* bytes = nullptr;
        std::size_t size = 0;
        if (OSSL_PARAM_get_octet_string_ptr(raw, &bytes, &size) != 1) {
            KLOG_ERROR("{} private key ({}) unreadable", family.word, family.private_name);
            return std::unexpected(key_data_error("OctetStringExtractionFailed",
                                                  "Failed to extract octets from OSSL_PARAM"));
        }
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        return std::vector<std::uint8_t>(first, first + size);
    }
    auto number = read_bignum(params, family.private_name);
    if (!number) {
        KLOG_ERROR("{} private number ({}) not found in OSSL_PARAM or unreadable", family.word,
                   family.private_name);
        return std::unexpected(std::move(number.error()));
    }
    auto bytes = to_bytes(**number);
    KLOG_TRACE("Private Key reference extracted successfully, length: {} bytes", bytes.size());
    return bytes;
}

bool is_private_parameter(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 4> exact = {OSSL_PKEY_PARAM_RSA_D,
                                                              OSSL_PKEY_PARAM_PRIV_KEY, "dp", "dq"};
    static constexpr std::array<std::string_view, 3> prefixes = {"rsa-factor", "rsa-exponent",
                                                                 "rsa-coefficient"};
    for (const auto e : exact) {
        if (name == e) return true;
    }
    for (const auto p : prefixes) {
        if (name.starts_with(p)) return true;
    }
    return false;
}

int import_bound_family(const BoundFamily& family, Handle key, int selection,
                        const OSSL_PARAM params[]) {
    const std::string_view log_target = family.log_target;
    auto data = key_data_or_log(log_target, key);
    if (!data) return 0;
    if (auto provider_context = data->get_kestrion_provider_context(); !provider_context) {
        KLOG_ERROR("Failed to get provider context: {}", provider_context.error().debug());
        return 0;
    }
    const bool standalone = facade::OpensslFacade::enable_standalone_mode();
    const bool has_private =
        params != nullptr &&
        OSSL_PARAM_locate_const(params, std::string(family.private_name).c_str()) != nullptr;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0 || !has_private) {
        // A public key or parameters (a certificate's key, a peer's key, a key being built):
        // a software key, served by the software provider.
        if (data->maybe_should_delegate() == false) {
            KLOG_ERROR("The {} key is bound to an HSM key: its public part cannot be replaced",
                       family.word);
            return 0;
        }
        auto imported = deleg::native_import(*data, selection, params);
        if (!imported || *imported == 0) {
            KLOG_ERROR("Failed to import {} key", family.word);
            return 0;
        }
        (void)data->set_maybe_should_delegate(true);
        return *imported;
    }

    // A key reference that cannot be bound (its key is on no HSM, the cluster cannot be asked,
    // the file's public key is not the HSM key's, the reference is damaged) is still taken,
    // holding only the file's public key and the reason: refused here, OpenSSL would hand the
    // file to the software provider, which takes the reference for a private key and signs with
    // it as if nothing were wrong. Every signature with the key fails with the reason instead.
    const auto hold_refused = [&](std::string reason) -> int {
        PublicParams file_public(params);
        auto imported = deleg::native_import(*data, public_selection, file_public.terminated());
        if (!imported || *imported == 0) {
            KLOG_ERROR("Failed to import the public {} key of the key file", family.word);
            return 0;
        }
        if (auto decided = data->set_maybe_should_delegate(false); !decided) {
            KLOG_ERROR("Failed to resolve HSM key during import: {}", decided.error().debug());
            return 0;
        }
        if (const auto bits = native_bits(family, key)) data->set_key_size_bits(*bits);
        data->set_refusal(std::move(reason));
        return standalone ? *imported : 1;
    };
    const auto unbound = [&](const KeyDataError& error) {
        return fmt::format("the {} key of this key file could not be bound to an HSM key: {}",
                           family.word, error.message());
    };

    auto resolution = find_hsm_key(family, key, params);
    if (!resolution) {
        if (heals_later(resolution.error())) {
            // Bound at its first use once the HSMs serve: a host that loaded its keys during an
            // outage signs without a restart when they return.
            KLOG_WARN("The {} key of this key file waits for HSM access: {}", family.word,
                      resolution.error().message());
            const int held = hold_refused(unbound(resolution.error()));
            if (held != 0) data->set_pending_binding(pending_binding(family, key, params));
            return held;
        }
        KLOG_ERROR("Failed to resolve HSM key during import: {}", resolution.error().debug());
        return hold_refused(unbound(resolution.error()));
    }
    if (resolution->outcome == Outcome::Software) {
        if (auto decided = data->set_maybe_should_delegate(true); !decided) {
            KLOG_ERROR("Failed to resolve HSM key during import: {}", decided.error().debug());
            return 0;
        }
        if (!standalone) {
            // With the software provider beside this one an ordinary private key is its
            // business, as it would be without this provider: an everyday answer for every
            // software key, not a failure.
            KLOG_DEBUG("{} key holds no key reference ({}); served by the software provider",
                       family.word, resolution->reason);
        } else {
            KLOG_WARN(
                "Key not found in the Kestrion Cluster. Falling back to internal software "
                "provider. Key reference parsing failed with: {}",
                resolution->reason);
        }
        // Alone, this provider takes a software key only with ephemeral software keys.
        if (standalone && !facade::OpensslFacade::enable_ephemeral_software_keys()) {
            KLOG_ERROR("Software key import blocked.");
            return 0;
        }
        if (standalone) {
            KLOG_WARN("Keymgmt import proceeding for {} with ephemeral software keys",
                      keymgmt_names(family.algorithm));
        }
        auto imported = deleg::native_import(*data, selection, params);
        if (!imported || *imported == 0) {
            KLOG_ERROR("Failed to import {} key", family.word);
            return 0;
        }
        return *imported;
    }

    auto bound = bind_found(family, key, *data, resolution->key, params);
    if (!bound) {
        if (!bound.error().hold) return 0;
        const bool heals = bound.error().heals;
        const int held = hold_refused(std::move(bound.error().reason));
        if (held != 0 && heals) data->set_pending_binding(pending_binding(family, key, params));
        return held;
    }
    return standalone ? *bound : 1;
}

std::optional<std::string> refusal_now(facade::objects::KeymgmtKeyDataInner& data) {
    auto pending = data.pending_binding();
    if (!pending) return data.refusal();
    std::lock_guard lock(pending->mutex);
    if (!data.pending_binding()) return data.refusal();  // bound by another thread meanwhile
    const BoundFamily& family = *pending->family;
    const std::string_view log_target = family.log_target;
    auto resolution = find_hsm_key(family, pending->key, pending->params);
    if (!resolution) {
        if (heals_later(resolution.error())) {
            return fmt::format("the {} key of this key file could not be bound to an HSM key: {}",
                               family.word, resolution.error().message());
        }
        data.set_refusal(
            fmt::format("the {} key of this key file could not be bound to an HSM key: {}",
                        family.word, resolution.error().message()));
    } else if (resolution->outcome == Outcome::Bound) {
        auto bound = bind_found(family, pending->key, data, resolution->key, pending->params);
        if (bound) {
            KLOG_INFO("Bound the {} key of a key file loaded before HSM access", family.word);
            data.clear_refusal();
        } else if (bound.error().heals) {
            return std::move(bound.error().reason);
        } else {
            data.set_refusal(std::move(bound.error().reason));
        }
    }
    data.set_pending_binding(nullptr);
    return data.refusal();
}

int has_bound_family(const BoundFamily& family, Handle key, int selection) {
    const std::string_view log_target = family.log_target;
    // OpenSSL asks about a key it has no data for yet; it has nothing.
    if (key == 0) return 0;
    auto data = deleg::key_data(key);
    if (!data) {
        KLOG_ERROR("Failed to get object from object manager. Error: {}", data.error().message());
        return 0;
    }
    // A bound key's private half is on the HSM, not in the software key data; everything else
    // (and every part of a software key) is the software key data's.
    if ((*data)->maybe_should_delegate() == false &&
        (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        if (!(*data)->get_hsm_key()) {
            KLOG_TRACE("Private key component not found.");
            return 0;
        }
        KLOG_TRACE("Private key reference component found.");
        selection &= ~OSSL_KEYMGMT_SELECT_PRIVATE_KEY;
        if (selection == 0) return 1;
    }
    auto has = deleg::keymgmt_has(Algorithm(family.algorithm), key, selection);
    return has ? *has : 0;
}

int set_params_bound_family(const BoundFamily& family, Handle key, const OSSL_PARAM params[]) {
    const std::string_view log_target = family.log_target;
    auto data = key_data_or_log(log_target, key);
    if (!data) return 0;
    if (data->maybe_should_delegate() == false && params != nullptr) {
        // The public key of a bound key is the HSM key's: changing it would make signatures
        // that verify under no key.
        for (const OSSL_PARAM* p = params; p->key != nullptr; ++p) {
            const std::string_view name = p->key;
            if (is_private_parameter(name) || name == OSSL_PKEY_PARAM_PUB_KEY ||
                name == OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY) {
                KLOG_ERROR("Parameter '{}' cannot be set on a key bound to an HSM key", name);
                return 0;
            }
        }
    }
    auto set = deleg::keymgmt_set_params(Algorithm(family.algorithm), key, params);
    return set ? *set : 0;
}

int get_params_bound_family(const BoundFamily& family, Handle key, OSSL_PARAM params[]) {
    const std::string_view log_target = family.log_target;
    auto data = key_data_or_log(log_target, key);
    if (!data) return 0;
    if (data->maybe_should_delegate() == false && params != nullptr) {
        for (const OSSL_PARAM* p = params; p->key != nullptr; ++p) {
            if (is_private_parameter(p->key)) {
                KLOG_ERROR(
                    "Parameter '{}' is not allowed for HSM keys. Only public key components and "
                    "metadata are accessible.",
                    p->key);
                KLOG_ERROR(
                    "Failed to validate requested parameters for HSM key: Cannot retrieve "
                    "parameter '{}' for HSM keys. Private key components remain on HSM.",
                    p->key);
                return 0;
            }
        }
    }
    auto got = deleg::keymgmt_get_params(Algorithm(family.algorithm), key, params);
    return got ? *got : 0;
}

int validate_bound_family(const BoundFamily& family, Handle key, int selection, int check_type) {
    auto data = deleg::key_data(key);
    if (!data) return 0;
    if ((*data)->maybe_should_delegate() == false) return 1;
    auto valid = deleg::keymgmt_validate(Algorithm(family.algorithm), key, selection, check_type);
    return valid ? *valid : 0;
}

int export_bound_family(const BoundFamily& family, Handle key, int selection,
                        OSSL_CALLBACK* callback, void* callback_argument) {
    const std::string_view log_target = family.log_target;
    auto data = key_data_or_log(log_target, key);
    if (!data) return 0;
    if (data->get_hsm_key()) {
        // OpenSSL 3.0 exports with every selection bit set when it moves a key to another
        // provider: the public key and parameters go, the private half never does.
        selection &= ~OSSL_KEYMGMT_SELECT_PRIVATE_KEY;
        if ((selection & (OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_ALL_PARAMETERS)) ==
            0) {
            KLOG_ERROR("The private key of an HSM key cannot be exported");
            return 0;
        }
    }
    auto exported = deleg::keymgmt_export(Algorithm(family.algorithm), key, selection, callback,
                                          callback_argument);
    return exported ? *exported : 0;
}

std::expected<void*, context::error::DelegationError> load_bound_family(
    const BoundFamily& family, const void* reference, std::size_t reference_size) {
    const std::string_view log_target = family.log_target;
    const Algorithm algorithm(family.algorithm);
    auto loaded = deleg::keymgmt_load(algorithm, reference, reference_size);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return nullptr;
    // The software key holds the key file's private number; it lives only until it is bound.
    struct Drop {
        Handle handle;
        ~Drop() { (void)deleg::keymgmt_free(handle); }
    } software{**loaded};
    auto bound = deleg::keymgmt_new_beside(algorithm, software.handle);
    if (!bound) return std::unexpected(std::move(bound.error()));
    struct Import {
        const BoundFamily& family;
        Handle key;
        int result = 0;
    } import{family, *bound};
    constexpr auto import_into = [](const OSSL_PARAM params[], void* argument) -> int {
        auto& into = *static_cast<Import*>(argument);
        into.result = import_bound_family(into.family, into.key, OSSL_KEYMGMT_SELECT_ALL, params);
        return into.result;
    };
    auto exported = deleg::keymgmt_export(algorithm, software.handle, OSSL_KEYMGMT_SELECT_ALL,
                                          import_into, &import);
    if (!exported || *exported == 0 || import.result == 0) {
        (void)deleg::keymgmt_free(*bound);
        if (!exported) return std::unexpected(std::move(exported.error()));
        KLOG_ERROR("Failed to load the {} key of this key file", family.word);
        return nullptr;
    }
    return deleg::to_pointer(*bound);
}

const OSSL_PARAM* import_types_bound_family(const BoundFamily& family, int selection) {
    auto types = deleg::keymgmt_import_types(Algorithm(family.algorithm), selection);
    return types ? *types : nullptr;
}

}  // namespace kestrion_openssl_provider::key_management
