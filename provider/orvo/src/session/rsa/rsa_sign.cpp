#include <provider_orvo/session/key_management/key_lookup.hpp>
#include <provider_orvo/session/rsa/rsa_sign.hpp>
#include <provider_orvo/session/streaming.hpp>
#include <provider_orvo/session/utils.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/pkcs1_v15_encoding.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs.hpp>
#include <orvo_marshaling/rsa/rsa_pkcs_pss.hpp>

#include <mutex>

namespace provider_orvo::session::rsa {

namespace {

using kestrion_core::Bytes;
using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDataError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonProviderError;
using kestrion_core::session::SignStatus;
using kestrion_marshaling_common::errors::FirmwareError;
using FV = FirmwareError::Variant;
using kestrion_sdk_common::UnboundedChannel;

namespace wire_pkcs = orvo_marshaling::rsa::rsa_pkcs::sign_verify;
namespace wire_pss = orvo_marshaling::rsa::rsa_pkcs_pss::sign_verify;

constexpr std::string_view pkcs_target = "kestrion_provider::orvo::session::rsa_pkcs::sign_verify";
constexpr std::string_view pss_target = "kestrion_provider::orvo::session::rsa_pkcs_pss";

// clang-format off
KESTRION_TABLE_ERROR(CalculateInputLengthError, DataBufferTooLarge) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"DataBufferTooLarge", "Modulus length too small for the Rsa pkcs operation: {}.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// The modulus size assumed when the cluster does not check keys before use.
constexpr std::uint64_t kUncheckedModulusSize = 512;

// A firmware refusal as a family's error, by kind.
template <class E>
E from_firmware_error(FirmwareError error) {
    switch (error.variant()) {
        case FV::FunctionFailed:
            return E(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
        case FV::KeyNotPermitted:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyFunctionNotPermitted));
        case FV::DeviceFailure:
            return E(CommonDeviceError(CommonDeviceError::Variant::DeviceError));
        case FV::UserNotLoggedIn:
            return E(
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
        case FV::InvalidObject:
        case FV::InvalidKey:
        case FV::KeyNotFound:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
        case FV::InvalidKeyLength:
        case FV::KeySize:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeySizeRange));
        case FV::KeyTypeInconsistent:
            return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyTypeInconsistent));
        default:
            break;
    }
    if constexpr (requires { E::Variant::Data; }) {
        if (error.variant() == FV::InvalidLength) {
            return E(CommonDataError(CommonDataError::Variant::DataLenRange));
        }
        if (error.variant() == FV::InvalidInputData) {
            return E(CommonDataError(CommonDataError::Variant::DataInvalid));
        }
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

// A reply parser's error: its firmware refusal by kind, anything else as an internal error.
template <class E, class P>
E from_response_error(P error) {
    if (const auto* firmware = error.template embedded<FirmwareError>()) {
        return from_firmware_error<E>(*firmware);
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

template <class E>
E rsa_error_from_connection_error(const GetHsmConnectionError& error) {
    constexpr std::string_view log_target = pkcs_target;
    KLOG_ERROR("GetHsmConnectionError: {}", error.message());
    if (error.variant() == GetHsmConnectionError::Variant::NoMatchingHsmFound) {
        return E(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyHandleInvalid));
    }
    return E(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
}

template <class E>
std::expected<HsmKey, E> hsm_key_of(const KeyRef& key) {
    const auto* hsm = key ? key->as<HsmKey>() : nullptr;
    if (hsm == nullptr) {
        return std::unexpected(
            E(CommonKeyUsageError(CommonKeyUsageError::Variant::UnsupportedKeyType)));
    }
    return *hsm;
}

// The handle a request for `key` names, refusing a persistent key not yet known on enough HSMs.
template <class E>
boost::asio::awaitable<std::expected<std::uint64_t, E>> handle_for(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    auto handle = co_await key_management::get_hsm_handle(session, key);
    if (!handle) co_return std::unexpected(rsa_error_from_connection_error<E>(handle.error()));
    if (!*handle) {
        co_return std::unexpected(E(CommonKeyUsageError::key_availability_check_failed(
            std::to_string(key.handle()), key_management::kMinimumKeyAvailability)));
    }
    co_return **handle;
}

// One request naming `key`, built per attempt for the chosen connection's session handle, sent
// with the session's retries to an HSM holding the key; the reply read by `parse`.
template <class E, class T, class Build, class Parse>
boost::asio::awaitable<std::expected<T, E>> send_for_key(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Build build, Parse parse) {
    auto handle = co_await handle_for<E>(session, key);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    const std::uint64_t key_handle = *handle;
    auto per_attempt =
        [build, key_handle](
            ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
        auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!session_handle) {
            co_return std::unexpected(
                errors::map_common_errors<E>(std::move(session_handle.error())));
        }
        co_return build(*session_handle, key_handle);
    };
    auto sent = co_await session->send_to_any_connection_with_key_crypto_session<E>(
        key, std::move(per_attempt));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto parsed = parse(std::move(sent->first));
    if (!parsed) {
        co_await update_connection_metrics_from_kestrion_inner_error(parsed.error(), sent->second);
        co_return std::unexpected(std::move(parsed.error()));
    }
    co_return std::move(*parsed);
}

template <class E>
E from_validate_key_error(ValidateKeyError error) {
    if (error.variant() == ValidateKeyError::Variant::ArgumentsBad) {
        return E(E::Variant::ArgumentsBad);
    }
    if (error.shared_inner()) {
        if (const auto* e = error.embedded<CommonAuthenticationError>()) return E(*e);
        if (const auto* e = error.embedded<CommonDeviceError>()) return E(*e);
        if (const auto* e = error.embedded<CommonKeyUsageError>()) return E(*e);
        if (const auto* e = error.embedded<CommonProviderError>()) return E(*e);
        if (const auto* e = error.embedded<kestrion_core::CommonSessionError>()) return E(*e);
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

// The key's signature size: its checked modulus size when the cluster checks keys, 512 when it
// does not.
template <class E>
boost::asio::awaitable<std::expected<std::uint64_t, E>> modulus_size_for(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    auto cluster = session->provider_connection_arc();
    if (!cluster)
        co_return std::unexpected(E(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    if (!(*cluster)->validate_key_at_init()) co_return kUncheckedModulusSize;
    auto size = co_await validate_key_for_sign_with_retry(session, key);
    if (!size) co_return std::unexpected(from_validate_key_error<E>(std::move(size.error())));
    co_return *size;
}

utils::DigestMechanism hash_mechanism(DigestMechanism digest) {
    return static_cast<utils::DigestMechanism>(static_cast<std::uint8_t>(digest));
}
DigestMechanism digest_of(HashAlgorithm hash) {
    return static_cast<DigestMechanism>(static_cast<std::uint8_t>(hash));
}

// Expected signature length: nothing before the final step, then the modulus size. The form
// that buffers the data refuses input beyond what one request can carry.
template <class E>
class SignLengthCalculator final : public kestrion_core::GetExpectedOutputLength<E> {
  public:
    struct Buffer {
        std::mutex mutex;
        Bytes data;  // guarded by mutex
    };
    SignLengthCalculator(std::uint64_t modulus_size, std::optional<std::uint64_t> maximum_input,
                         std::shared_ptr<Buffer> buffer)
        : modulus_size_(modulus_size), maximum_input_(maximum_input), buffer_(std::move(buffer)) {}
    std::string debug() const override {
        return fmt::format("RsaSignExpectedLengthCalculator {{ private_key_modulus_size: {} }}",
                           modulus_size_);
    }
    Pending<std::uint64_t, E> get_expected_output_length(std::size_t input_length,
                                                         bool is_final) override {
        if (maximum_input_ && buffer_) {
            std::size_t buffered = 0;
            {
                std::lock_guard guard(buffer_->mutex);
                buffered = buffer_->data.size();
            }
            if (buffered + input_length > *maximum_input_) {
                co_return std::unexpected(
                    E(CommonDataError(CommonDataError::Variant::DataLenRange)));
            }
        }
        co_return is_final ? modulus_size_ : std::uint64_t{0};
    }

  private:
    std::uint64_t modulus_size_;
    std::optional<std::uint64_t> maximum_input_;
    std::shared_ptr<Buffer> buffer_;
};

// The collected input of one operation: raw bytes up to a limit, or a running hash.
template <class E>
struct SignInput {
    std::shared_ptr<typename SignLengthCalculator<E>::Buffer> buffer;
    std::shared_ptr<std::mutex> hash_mutex;
    std::shared_ptr<utils::Hash> hash;  // guarded by hash_mutex
    std::uint64_t limit = 0;

    std::expected<SignStatus<>, E> update(Bytes chunk) const {
        if (hash) {
            std::lock_guard guard(*hash_mutex);
            hash->update(chunk);
            return SignStatus<>(kestrion_core::session::sign_verify::InProgress{});
        }
        constexpr std::string_view log_target = "kestrion_provider::orvo::session::utils";
        std::lock_guard guard(buffer->mutex);
        if (buffer->data.size() + chunk.size() > limit) {
            KLOG_ERROR("Data length {} for this operation is larger than expected {}",
                       buffer->data.size() + chunk.size(), limit);
            return std::unexpected(E(CommonDataError(CommonDataError::Variant::DataLenRange)));
        }
        buffer->data.insert(buffer->data.end(), chunk.begin(), chunk.end());
        return SignStatus<>(kestrion_core::session::sign_verify::InProgress{});
    }
    // The digest, or the buffered bytes.
    Bytes take() const {
        if (hash) {
            std::lock_guard guard(*hash_mutex);
            return hash->finish();
        }
        std::lock_guard guard(buffer->mutex);
        return std::move(buffer->data);
    }
};

template <class E>
SignInput<E> make_input(std::optional<DigestMechanism> digest, std::uint64_t limit) {
    SignInput<E> input;
    input.buffer = std::make_shared<typename SignLengthCalculator<E>::Buffer>();
    input.limit = limit;
    if (digest) {
        input.hash_mutex = std::make_shared<std::mutex>();
        input.hash = std::make_shared<utils::Hash>(
            utils::Hash::create(hash_mechanism(*digest), utils::library_context()));
    }
    return input;
}

// Wires the streams of one signing operation: `final_step(bytes)` signs what was collected.
template <class E, class Final>
SignStreams<E> start_sign_task(SignInput<E> input, std::uint64_t modulus_size, Final final_step) {
    auto [input_sender, input_receiver] = UnboundedChannel<Bytes>::create();
    auto [output_sender, output_receiver] =
        UnboundedChannel<std::expected<SignStatus<>, E>>::create();
    auto update = [input](Bytes chunk) -> boost::asio::awaitable<std::expected<SignStatus<>, E>> {
        co_return input.update(std::move(chunk));
    };
    auto finish = [input, final_step]() -> boost::asio::awaitable<std::expected<SignStatus<>, E>> {
        auto signature = co_await final_step(input.take());
        if (!signature) co_return std::unexpected(std::move(signature.error()));
        co_return SignStatus<>(std::move(*signature));
    };
    utils::set_up_async_loop_task<Bytes, SignStatus<>, E>(
        std::move(input_receiver), std::move(output_sender), std::move(update), std::move(finish));
    std::optional<std::uint64_t> maximum;
    if (!input.hash) maximum = input.limit;
    return SignStreams<E>(
        std::move(input_sender), std::move(output_receiver),
        std::make_unique<SignLengthCalculator<E>>(modulus_size, maximum, input.buffer));
}

template <class E>
E refuse_quorum_approval() {
    return E(CommonProviderError::operation_not_implemented("quorum approval of a key's use"));
}

}  // namespace

boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>>
validate_key_for_sign_with_retry(std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    constexpr std::string_view log_target = pkcs_target;
    auto& memo = key.memo().signing_output_size;
    if (const auto known = memo.load(std::memory_order_relaxed); known != 0) co_return known;
    auto build = [](std::uint32_t session_handle,
                    std::uint64_t key_handle) -> std::expected<HsmRequest, ValidateKeyError> {
        auto request =
            wire_pkcs::PrivateKeyRsaPkcsSignInit::create_request(session_handle, key_handle);
        if (!request) {
            return std::unexpected(
                ValidateKeyError(CommonProviderError::internal_error(std::move(request.error()))));
        }
        return std::move(*request);
    };
    auto parse = [](HsmResponse response) -> std::expected<std::uint64_t, ValidateKeyError> {
        auto size = wire_pkcs::PrivateKeyRsaPkcsSignInit::process_response(std::move(response));
        if (!size) {
            if (const auto* firmware = size.error().embedded<FirmwareError>()) {
                KLOG_ERROR("Rsa pkcs operation received firmware error: {}", firmware->message());
            }
            return std::unexpected(from_response_error<ValidateKeyError>(std::move(size.error())));
        }
        return *size;
    };
    auto size = co_await send_for_key<ValidateKeyError, std::uint64_t>(
        session, key, std::move(build), std::move(parse));
    if (size) memo.store(*size, std::memory_order_relaxed);
    co_return size;
}

Pending<SignStreams<pkcs::RsaPkcsSignStreamError>, pkcs::OperationError> rsa_pkcs_sign(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
    std::optional<DigestMechanism> digest, OptionalApproval approval) {
    using E = pkcs::RsaPkcsSignStreamError;
    using OE = pkcs::OperationError;
    constexpr std::string_view log_target = pkcs_target;
    if (approval) co_return std::unexpected(refuse_quorum_approval<OE>());
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto modulus = co_await modulus_size_for<OE>(session, *hsm_key);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    KLOG_TRACE("Successfully retrieved the modulus size for sign operation.");
    const std::uint64_t modulus_size = *modulus;
    if (!digest && modulus_size < 11) {
        co_return std::unexpected(
            OE(OE::Variant::InternalError,
               CalculateInputLengthError(CalculateInputLengthError::Variant::DataBufferTooLarge,
                                         {kestrion_core::number_field(modulus_size)})));
    }
    auto input = make_input<E>(digest, digest ? modulus_size : modulus_size - 11);
    auto final_step = [session, key = *hsm_key, digest, modulus_size](
                          Bytes data) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        if (digest) {
            auto info = openssl_sys_binding::pkcs1_v15_encoding::DigestDataToDerEncoding::
                from_digest_data_to_der_encoding(std::move(data), *digest);
            if (!info)
                co_return std::unexpected(
                    E(CommonProviderError::internal_error(std::move(info.error()))));
            data = std::move(info->der);
            if (data.size() > modulus_size) {
                co_return std::unexpected(
                    E(CommonDataError(CommonDataError::Variant::DataLenRange)));
            }
        }
        auto build = [data, modulus_size](
                         std::uint32_t session_handle,
                         std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
            auto request = wire_pkcs::PrivateKeyRsaPkcsSign::create_sign_request(
                session_handle, key_handle, data, modulus_size);
            if (!request) {
                if (request.error().variant() ==
                    wire_pkcs::CreatePrivateKeyRsaPkcsSignRequestError::Variant::Internal) {
                    return std::unexpected(
                        E(CommonProviderError::internal_error(std::move(request.error()))));
                }
                return std::unexpected(E(CommonDataError(CommonDataError::Variant::DataLenRange)));
            }
            return std::move(*request);
        };
        auto parse = [](HsmResponse response) -> std::expected<Bytes, E> {
            constexpr std::string_view log_target = pkcs_target;
            auto signature =
                wire_pkcs::PrivateKeyRsaPkcsSign::process_response(std::move(response));
            if (!signature)
                return std::unexpected(from_response_error<E>(std::move(signature.error())));
            KLOG_TRACE("Successfully processed Rsa Pkcs sign response from HSM.");
            return std::move(*signature);
        };
        auto signed_data =
            co_await send_for_key<E, Bytes>(session, key, std::move(build), std::move(parse));
        co_return signed_data;
    };
    co_return start_sign_task<E>(std::move(input), modulus_size, std::move(final_step));
}

Pending<SignStreams<pss::RsaPkcsPssSignStreamError>, pss::OperationError> rsa_pkcs_pss_sign(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key, std::size_t salt_length,
    HashAlgorithm hash, OptionalApproval approval, bool with_digest) {
    using E = pss::RsaPkcsPssSignStreamError;
    using OE = pss::OperationError;
    constexpr std::string_view log_target = pss_target;
    if (approval) co_return std::unexpected(refuse_quorum_approval<OE>());
    auto hsm_key = hsm_key_of<OE>(key);
    if (!hsm_key) co_return std::unexpected(std::move(hsm_key.error()));
    auto modulus = co_await modulus_size_for<OE>(session, *hsm_key);
    if (!modulus) co_return std::unexpected(std::move(modulus.error()));
    const std::uint64_t modulus_size = *modulus;
    const DigestMechanism digest = digest_of(hash);
    const std::size_t digest_length =
        utils::Hash::create(hash_mechanism(digest), utils::library_context()).length();
    auto input = make_input<E>(with_digest ? std::optional(digest) : std::nullopt, digest_length);
    auto final_step = [session, key = *hsm_key, digest, digest_length, salt_length, modulus_size](
                          Bytes data) -> boost::asio::awaitable<std::expected<Bytes, E>> {
        if (data.size() != digest_length) {
            co_return std::unexpected(E(CommonDataError(CommonDataError::Variant::DataLenRange)));
        }
        auto build = [data, digest, salt_length, modulus_size](
                         std::uint32_t session_handle,
                         std::uint64_t key_handle) -> std::expected<HsmRequest, E> {
            auto request = wire_pss::PrivateKeyRsaPkcsPssSign::create_request(
                session_handle, key_handle, data, digest, salt_length, modulus_size);
            if (!request) {
                using V = wire_pss::CreatePrivateKeyRsaPkcsPssSignRequestError::Variant;
                switch (request.error().variant()) {
                    case V::SaltLengthTooLarge:
                        return std::unexpected(E(E::Variant::InvalidSaltLength,
                                                 {kestrion_core::number_field(salt_length)}));
                    case V::DataBufferTooLarge:
                    case V::ModulusSizeTooLarge:
                        return std::unexpected(
                            E(CommonDataError(CommonDataError::Variant::DataLenRange)));
                    default:
                        return std::unexpected(
                            E(CommonProviderError::internal_error(std::move(request.error()))));
                }
            }
            return std::move(*request);
        };
        auto parse = [](HsmResponse response) -> std::expected<Bytes, E> {
            constexpr std::string_view log_target = pss_target;
            auto signature =
                wire_pss::PrivateKeyRsaPkcsPssSign::process_response(std::move(response));
            if (!signature)
                return std::unexpected(from_response_error<E>(std::move(signature.error())));
            KLOG_TRACE("Successfully processed Rsa Pkcs Pss sign response from HSM.");
            return std::move(*signature);
        };
        auto signed_digest =
            co_await send_for_key<E, Bytes>(session, key, std::move(build), std::move(parse));
        co_return signed_digest;
    };
    (void)log_target;
    co_return start_sign_task<E>(std::move(input), modulus_size, std::move(final_step));
}

}  // namespace provider_orvo::session::rsa
