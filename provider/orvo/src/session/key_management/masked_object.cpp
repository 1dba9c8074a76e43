// Masked key extraction (0xF0) and insertion (0xF1) on one HSM.
#include <provider_orvo/session/errors.hpp>
#include <provider_orvo/session/key_management/masked_object.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/insert_masked_object/insert_masked_object.hpp>
#include <orvo_marshaling/object_extraction/object_extraction.hpp>

namespace provider_orvo::session::key_management::masked_object {

namespace {

namespace extraction = orvo_marshaling::object_extraction;
namespace insertion = orvo_marshaling::insert_masked_object;
using kestrion_marshaling_common::errors::FirmwareError;

constexpr std::string_view extract_target =
    "kestrion_provider::orvo::session::key_management::extract_masked_object::extract_masked_"
    "object_impl";
constexpr std::string_view insert_target =
    "kestrion_provider::orvo::session::key_management::insert_masked_object::insert_masked_"
    "object_impl";

// The HSM's debug form, HSM { IP: "...", Port: ... }, for both kinds of connection.
std::string hsm_of(const cluster_view::SessionConnection& connection) {
    return connection.hsm_info_debug();
}
// The two connection types expose their HSM description differently. These overloads hide that
// difference, so the templates below can be written once for both.
std::string hsm_of(const HsmConnection& connection) {
    return connection.hsm_info().debug();
}

// Works for both connection types, which only need send_to_cryptographic_e2e and a matching hsm_of
// overload. The connection is held by shared pointer, so it outlives each suspension. The session
// handle must have come from the same connection.
template <class Connection>
boost::asio::awaitable<std::expected<MaskedObject, ExtractMaskedObjectError>> extract_on(
    std::shared_ptr<Connection> connection, std::uint32_t session_handle,
    std::uint64_t key_handle) {
    constexpr std::string_view log_target = extract_target;
    using V = ExtractMaskedObjectError::Variant;
    KLOG_TRACE("Extracting masked object for key {} on {} with session handle {}", key_handle,
               hsm_of(*connection), session_handle);
    auto request =
        extraction::create_extract_masked_object_request(session_handle, key_handle, false);
    // A request that can't be built ends here with the builder's error kept inside, and nothing
    // has been sent.
    if (!request) {
        co_return std::unexpected(ExtractMaskedObjectError(V::Inner, std::move(request.error())));
    }
    KLOG_TRACE("Generated extract masked key object request for key handle {}", key_handle);
    KLOG_TRACE("Extracting masked key");
    auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request));
    if (!response) {
        // Transport errors go through the common mapping, so they can surface as variants other
        // than Inner. The insertion below keeps them as Inner.
        co_return std::unexpected(
            errors::map_common_errors<ExtractMaskedObjectError>(std::move(response.error())));
    }
    KLOG_TRACE("Processing extract masked key response");
    auto object = extraction::process_hsm_response_to_extract_masked_object(std::move(*response));
    if (!object) {
        // The bad length gets its own variant, because callers report it separately. All other
        // processing errors are carried inside Inner.
        if (object.error().variant() ==
            extraction::ProcessExtractMaskedObjectResponseError::Variant::InvalidObjectLen) {
            co_return std::unexpected(ExtractMaskedObjectError(V::InvalidMaskedObjectLength));
        }
        co_return std::unexpected(ExtractMaskedObjectError(V::Inner, std::move(object.error())));
    }
    KLOG_TRACE("Mask object extraction successful for key_handle {}", key_handle);
    // The object is moved out of the local result, which avoids copying the masked bytes.
    co_return std::move(*object);
}

// Mirrors the extraction, but every failure becomes Inner with its cause embedded. The handle and
// tombstone tests at the end of the file look into that cause, so wrapping it differently would
// blind them.
template <class Connection>
boost::asio::awaitable<std::expected<void, InsertMaskedObjectError>> insert_on(
    std::shared_ptr<Connection> connection, MaskedObject masked_object, std::uint64_t key_handle,
    std::uint32_t session_handle) {
    constexpr std::string_view log_target = insert_target;
    using V = InsertMaskedObjectError::Variant;
    KLOG_TRACE("Preparing insert masked object {} request", key_handle);
    // The size is passed along with the bytes, so the two must always describe the same buffer.
    auto request = insertion::create_insert_masked_object_request(
        session_handle, key_handle, masked_object, masked_object.size(), false);
    if (!request) {
        co_return std::unexpected(InsertMaskedObjectError(V::Inner, std::move(request.error())));
    }
    KLOG_TRACE("Dispatching insert masked object request to {}", hsm_of(*connection));
    auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request));
    if (!response) {
        co_return std::unexpected(InsertMaskedObjectError(V::Inner, std::move(response.error())));
    }
    KLOG_TRACE("Processing Insert Masked Object Response");
    auto status = insertion::process_hsm_response_to_insert_masked_object(*response);
    if (!status) {
        // This is where a refusal by the HSM enters the error. Its firmware status, with variant
        // and code, stays readable through embedded().
        co_return std::unexpected(InsertMaskedObjectError(V::Inner, std::move(status.error())));
    }
    co_return std::expected<void, InsertMaskedObjectError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<MaskedObject, ExtractMaskedObjectError>>
MaskedObjectExtractor::extract_masked_key_object(ConnectionPtr connection,
                                                 std::uint32_t session_handle,
                                                 std::uint64_t key_handle) const {
    // Not a coroutine itself: it hands back the awaitable of extract_on, which owns its arguments
    // by value. Nothing refers to the extractor, so the object may be gone before the result is
    // awaited.
    return extract_on(std::move(connection), session_handle, key_handle);
}

boost::asio::awaitable<std::expected<void, InsertMaskedObjectError>>
MaskedObjectInserter::insert_masked_object(MaskedObject masked_object, std::uint64_t key_handle,
                                           ConnectionPtr connection,
                                           std::uint32_t session_handle) const {
    // The argument order differs between the two functions, so the integer arguments need care:
    // the key handle has 64 bits and the session handle 32, and a swap would convert without an
    // error.
    return insert_on(std::move(connection), std::move(masked_object), key_handle, session_handle);
}

boost::asio::awaitable<std::expected<MaskedObject, ExtractMaskedObjectError>>
extract_masked_key_object_internal(std::shared_ptr<HsmConnection> connection,
                                   std::uint32_t session_handle, std::uint64_t key_handle) {
    // The same steps as the extractor's method, here for a bare HsmConnection and not the
    // session's connection pointer.
    return extract_on(std::move(connection), session_handle, key_handle);
}

boost::asio::awaitable<std::expected<void, InsertMaskedObjectError>> insert_masked_object_internal(
    std::shared_ptr<HsmConnection> connection, MaskedObject masked_object, std::uint64_t key_handle,
    std::uint32_t session_handle) {
    return insert_on(std::move(connection), std::move(masked_object), key_handle, session_handle);
}

namespace {
// All three conditions have to hold: the cause is a firmware error, its variant is InvalidObject,
// and its raw code matches. An error from building the request or from the transport gives a null
// status and so answers false.
bool refused_with(const InsertMaskedObjectError& error, std::uint32_t code) {
    const auto* status = error.embedded<FirmwareError>();
    return status != nullptr && status->variant() == FirmwareError::Variant::InvalidObject &&
           status->code() == code;
}
}  // namespace

// Lets a caller tell a handle conflict from other refusals that share the InvalidObject variant.
// Only the code separates this case from the tombstone below.
bool is_handle_taken(const InsertMaskedObjectError& error) {
    // RET_INVALID_OBJ_HANDLE: the handle names another object on that HSM.
    constexpr std::uint32_t kInvalidObjectHandle = 0xA8;
    return refused_with(error, kInvalidObjectHandle);
}

// Both predicates answer false for an error of any other origin, so a caller can ask them in
// either order.
bool is_tombstoned(const InsertMaskedObjectError& error) {
    constexpr std::uint32_t kTombstoned = 0x103;  // RET_TOMBSTONED
    return refused_with(error, kTombstoned);
}

}  // namespace provider_orvo::session::key_management::masked_object
