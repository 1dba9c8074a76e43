/*
 * Exports key material from an HSM: private key bytes, the format those bytes would have, and
 * public key bytes. The three entry points start by resolving a Target, which fixes the key
 * handle, one HSM and that HSM's session handle. A private key then leaves in two commands, a wrap
 * followed by an unwrap whose reply goes to secret memory. The format query stops after the wrap,
 * using it as a test of whether the key can be exported, and then reads the key type. A public key
 * needs a single command.
 */
#include <provider_orvo/session/key_export/key_export.hpp>

#include <provider_orvo/hsm_connection/hsm_connection.hpp>

#include "../operation_family.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/get_attributes.hpp>
#include <orvo_marshaling/export_public_key/export_public_key.hpp>
#include <orvo_marshaling/key_mgmt/export.hpp>

namespace provider_orvo::session::key_export {

namespace {

using namespace crypto_support;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::attributes::Attribute;
using kestrion_core::objects::attributes::Kind;
using kestrion_secret_alloc::SecretVec;
using HV = HsmConnectionError::Variant;
namespace export_wire = orvo_marshaling::key_mgmt::export_;
namespace public_wire = orvo_marshaling::export_public_key;

constexpr std::string_view export_target = "kestrion_provider::orvo::session::key_export::export";
constexpr std::string_view errors_target = "kestrion_provider::orvo::session::key_export::errors";

// These three variants all mean there is no usable logged-in link, so callers see them as one
// condition, a disconnected device.
bool connection_lost(const HsmConnectionError& error) {
    return error.variant() == HV::ConnectingInProgress || error.variant() == HV::Disconnected ||
           error.variant() == HV::Login;
}

// E must be constructible from both a CommonDeviceError and a CommonProviderError. The text is
// used only in the log line of a lost connection; on the other path the original error travels
// inside the internal error and nothing is logged here.
template <class E>
E hsm_connection_error(HsmConnectionError error, std::string_view text) {
    static constexpr std::string_view log_target = errors_target;
    if (connection_lost(error)) {
        KLOG_ERROR("{}{}", text, error.message());
        return E(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
    }
    return E(CommonProviderError::internal_error(std::move(error)));
}

// Only the refusal of an unextractable key gets its own variant, since it is a property of the key
// and not a failure. For example, UnextractableKey becomes KeyUnextractable, while DeviceFailure
// ends up wrapped in an internal error.
RawKeyExportError from_firmware_error(FirmwareError error) {
    static constexpr std::string_view log_target = errors_target;
    if (error.variant() == FirmwareError::Variant::UnextractableKey) {
        KLOG_INFO("Key does not have the extractable attribute set to true");
        return RawKeyExportError(RawKeyExportError::Variant::KeyUnextractable);
    }
    return RawKeyExportError(CommonProviderError::internal_error(std::move(error)));
}

// The key's handle under the availability rule, the HSM chosen for it and that HSM's session
// handle; every command of one export goes to that one HSM.
struct Target {
    std::uint64_t key_handle = 0;
    ConnectionPtr connection;
    std::uint32_t session_handle = 0;
};

// Runs in a fixed order: the key check yields the HSM key and its handle, that key selects the
// connection, and the connection supplies the session handle. A failure at one step ends the
// export before any export command is sent.
template <class E>
boost::asio::awaitable<std::expected<Target, E>> target_for(
    std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key) {
    static constexpr std::string_view log_target = export_target;
    auto opened =
        co_await operation_family::open_with_key_check<E>(session, std::move(key), {}, log_target);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // The choice is made by key and not at random, because the commands that follow address the
    // key by its handle on the chosen HSM.
    auto connection = co_await session->get_hsm_connection_for_key(opened->key);
    if (!connection)
        co_return std::unexpected(from_connection_error<E>(connection.error(), log_target, ""));
    auto session_handle = co_await (*connection)->get_hsm_cryptographic_session_handle();
    // Whatever the cause, a missing session handle is reported as a disconnection; the cause
    // itself is kept only in the log.
    if (!session_handle) {
        KLOG_ERROR("{}", session_handle.error().message());
        co_return std::unexpected(E(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    }
    co_return Target{*opened->handle, std::move(*connection), *session_handle};
}

// The wrap of the key under the import key, the first command of an export.
template <class E>
boost::asio::awaitable<std::expected<HsmResponse, E>> send_wrap_for_export(const Target& target,
                                                                           std::string_view text) {
    auto request = export_wire::create_wrap_private_key_for_export_request(target.session_handle,
                                                                           target.key_handle);
    if (!request)
        co_return std::unexpected(
            E(CommonProviderError::internal_error(std::move(request.error()))));
    auto sent = co_await target.connection->send_to_cryptographic_e2e(std::move(*request));
    if (!sent) co_return std::unexpected(hsm_connection_error<E>(std::move(sent.error()), text));
    co_return std::move(*sent);
}

}  // namespace

// On success the optional holds a value; a key that may not leave the HSM is reported as the
// KeyUnextractable error and not as an empty optional.
kestrion_core::Pending<std::optional<SecretVec>, RawKeyExportError> extract_private_key_bytes(
    std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key) {
    using E = RawKeyExportError;
    auto target = co_await target_for<E>(std::move(session), std::move(key));
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto wrap_reply =
        co_await send_wrap_for_export<E>(*target, "Failed to send wrap request to HSM. ");
    if (!wrap_reply) co_return std::unexpected(std::move(wrap_reply.error()));
    auto wrapped = export_wire::process_wrap_private_key_for_export_response(*wrap_reply);
    // The wrap is where the HSM refuses an unextractable key, so its reply goes through the
    // firmware mapping. A refusal of the later unwrap is an internal error instead.
    if (!wrapped) co_return std::unexpected(from_firmware_error(std::move(wrapped.error())));
    auto request = export_wire::UnwrapPrivateKeyForExport::create_request(std::move(*wrapped),
                                                                          target->session_handle);
    if (!request)
        co_return std::unexpected(
            E(CommonProviderError::internal_error(std::move(request.error()))));
    // The plain key comes back only into secret memory, from the HSM that wrapped it.
    auto hsm = target->connection->weak_hsm_connection().lock();
    // A null pointer means the connection object has gone since the wrap, which is reported as a
    // disconnection. Holding the locked pointer in this coroutine keeps the connection alive while
    // the send below is awaited.
    if (!hsm)
        co_return std::unexpected(E(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    auto sent = co_await hsm->secret_send_to_cryptographic_e2e(std::move(*request));
    if (!sent)
        co_return std::unexpected(hsm_connection_error<E>(
            std::move(sent.error()), "Failed to send unwrap request to HSM. "));
    auto plain = export_wire::process_unwrap_private_key_for_export_response(std::move(*sent));
    if (!plain)
        co_return std::unexpected(E(CommonProviderError::internal_error(std::move(plain.error()))));
    std::optional<SecretVec> out(std::move(*plain));
    co_return out;
}

kestrion_core::Pending<std::optional<RawKeyExportFormat>, RawKeyExportFormatError>
extract_private_key_bytes_format(
    std::shared_ptr<ks::attribute::CreateGetAttributesBuilder> attributes,
    std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key) {
    using E = RawKeyExportFormatError;
    // The key is copied here, not moved, because the attribute read further down needs it again.
    auto target = co_await target_for<E>(std::move(session), key);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto reply = co_await send_wrap_for_export<E>(
        *target, "Failed to send unwrap request to HSM for key format. ");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Any refusal of the wrap means the key cannot leave this HSM: no format, no error.
    if (!export_wire::process_wrap_private_key_for_export_response(*reply))
        co_return std::optional<RawKeyExportFormat>();
    // The Aes value only completes the attribute that names the kind to read; the decision below
    // rests on the value that comes back.
    auto read = co_await kestrion_utils::get_attributes::get_attributes(
        std::move(attributes), std::move(key), Attribute(Kind::KeyType, KeyType::Aes));
    if (!read) co_return std::unexpected(E(CommonProviderError::internal_error(read.error())));
    const auto* type = read->get<KeyType>();
    // Both the kind and the stored type are checked before the pointer is used, so an answer of
    // another kind becomes UnexpectedAttribute with its display text.
    if (read->kind() != Kind::KeyType || type == nullptr)
        co_return std::unexpected(
            E(E::Variant::UnexpectedAttribute, {kestrion_core::plain_field(read->display())}));
    // Ec and Rsa keys are reported as Encoded and other key types as Raw, so an Aes key gives Raw.
    co_return std::optional<RawKeyExportFormat>(*type == KeyType::Ec || *type == KeyType::Rsa
                                                    ? RawKeyExportFormat::Encoded
                                                    : RawKeyExportFormat::Raw);
}

kestrion_core::Pending<kestrion_core::Bytes, RawKeyExportError> extract_public_key_bytes(
    std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key) {
    using E = RawKeyExportError;
    auto target = co_await target_for<E>(std::move(session), std::move(key));
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto request =
        public_wire::create_export_public_key_request(target->key_handle, target->session_handle);
    if (!request)
        co_return std::unexpected(
            E(CommonProviderError::internal_error(std::move(request.error()))));
    auto sent = co_await target->connection->send_to_cryptographic_e2e(std::move(*request));
    if (!sent)
        co_return std::unexpected(hsm_connection_error<E>(
            std::move(sent.error()), "Failed to send export_public_key request to HSM. "));
    // Refusals are not told apart here: a firmware error in the reply becomes an internal error,
    // without the KeyUnextractable case of the private key path.
    auto bytes = public_wire::process_export_public_key_response(std::move(*sent));
    if (!bytes)
        co_return std::unexpected(E(CommonProviderError::internal_error(std::move(bytes.error()))));
    co_return std::move(*bytes);
}

}  // namespace provider_orvo::session::key_export
