// Reading every attribute of a key (merged over the cluster, or from one HSM) and setting one
// attribute on every HSM that holds the key.
#include <orvo_marshaling/attribute/get_all_attributes.hpp>
#include <orvo_marshaling/attribute/set_attribute.hpp>

#include <unordered_map>

#include "../../cluster/join_all.hpp"
#include "../object_services_common.hpp"

namespace provider_orvo::session::object_services {

using namespace detail;
using kestrion_core::Bytes;
using kestrion_core::Role;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::ReadAttribute;

namespace {

// Functions that log bind this or set_target to a local named log_target, so reading and setting
// show up under separate names in the log.
constexpr std::string_view all_target =
    "kestrion_provider::orvo::session::attribute::get_all_attributes";
constexpr std::string_view set_target =
    "kestrion_provider::orvo::session::attribute::set_attribute";

namespace wire_all = orvo_marshaling::attribute::get_all_attributes;
namespace wire_set = orvo_marshaling::attribute::set_attribute;
using KV = CommonKeyUsageError::Variant;
using DV = CommonDeviceError::Variant;
using PV = CommonProviderError::Variant;
using AV = kestrion_core::CommonAttributeError::Variant;
using E = GetObjectAttributesError;

// Size asked for on the first attempt, before an HSM has named the size it needs.
constexpr std::uint32_t kDefaultAttributeBuffer = 4500;
// Only counts together with FV::InvalidLength. The read loops also build an error from this pair
// themselves when the second attempt is still too small, so that it gets the same message as one
// sent by the firmware.
constexpr std::uint32_t kResultSize = 0xB7;  // RET_RESULT_SIZE

// ---------------------------------------------------------------- reading

E map_firmware_error_to_get_object_attributes_error(const FirmwareError& error) {
    // Cases that break instead of returning land on the internal error at the end, as does a
    // variant with no case of its own, so no firmware error is dropped.
    switch (error.variant()) {
        case FV::FunctionFailed:
            return provider<E>(PV::FunctionFailed);
        case FV::DeviceFailure:
            return device<E>(DV::DeviceError);
        case FV::InvalidLength:
            // An InvalidLength with a different code says nothing about the response buffer, so it
            // is left to become an internal error.
            if (error.code() == kResultSize) {
                return E(E::Variant::UnexpectedError,
                         {kestrion_core::text_field("Invalid response buffer length")});
            }
            break;
        case FV::UserNotLoggedIn:
            return E(E::Variant::UserNotLoggedIn);
        case FV::InvalidObject:
        case FV::InvalidKey:
            return key_usage<E>(KV::KeyHandleInvalid);
        case FV::KeyNotFound:
            // The helper may decline by returning an empty optional; the error then goes on to the
            // internal fallback with its details intact.
            if (auto usage = key_not_found_usage(error, KV::KeyHandleInvalid))
                return key_usage<E>(*usage);
            break;
        default:
            break;
    }
    return internal<E>(error);
}

// Converts the firmware error, logs it and feeds the converted form into the connection's metrics,
// then hands back a plain E that callers wrap in std::unexpected. The error is taken by reference
// into a coroutine, so the call must be awaited in the same expression: a temporary passed here
// lives until that expression ends, but no longer.
boost::asio::awaitable<E> map_process_response_error(const FirmwareError& error,
                                                     ConnectionPtr connection) {
    constexpr std::string_view log_target = all_target;
    auto converted = map_firmware_error_to_get_object_attributes_error(error);
    KLOG_ERROR("Received error on connection {}:{}", connection->debug(), converted.message());
    co_await update_connection_metrics_from_kestrion_inner_error(converted, connection);
    co_return converted;
}

// Used for failures to list connections as well as failures to look up the key handle. KeyNotFound
// is built up front and passed along as the key error that connection_choice can pick.
E attributes_connection_choice(const GetHsmConnectionError& error) {
    return connection_choice(error, key_usage<E>(KV::KeyNotFound));
}

// Shared by the cluster read and the single-HSM read, so both start from the same default size. An
// empty size means that no HSM has answered yet; a value is the size that an earlier answer asked
// for.
std::expected<HsmRequest, E> build_all_request(std::uint32_t session_handle, std::uint64_t handle,
                                               std::optional<std::uint32_t> size) {
    constexpr std::string_view log_target = all_target;
    if (!size) {
        KLOG_TRACE(
            "Generating a get all attributes request packet with default buffer size to send "
            "over e2e");
    }
    auto request = wire_all::create_request(session_handle, handle, true,
                                            size.value_or(kDefaultAttributeBuffer));
    // A request that cannot be built is reported as an internal error, with no finer mapping like
    // the one the setting path has.
    if (!request) return std::unexpected(internal<E>(std::move(request.error())));
    return std::move(*request);
}

// One round trip: build, send, parse. A buffer that is too small is not an error at this level: it
// comes back as a successful RequiredBufferSize alternative, and the caller decides whether to ask
// again.
boost::asio::awaitable<std::expected<wire_all::GetAllAttributesResponse, E>>
get_all_key_attributes_inner(ConnectionPtr connection, std::uint32_t session_handle,
                             std::uint64_t handle, std::optional<std::uint32_t> size) {
    constexpr std::string_view log_target = all_target;
    auto request = build_all_request(session_handle, handle, size);
    if (!request) co_return std::unexpected(std::move(request.error()));
    KLOG_TRACE("Sending get all attributes request over e2e");
    // A failure to send goes through the common mapping, while a failure found in the reply goes
    // through map_process_response_error, which also logs it and updates the metrics.
    auto response = co_await connection->send_to_cryptographic_e2e(std::move(*request));
    if (!response)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
    KLOG_TRACE("Processing get all attributes response");
    auto parsed = wire_all::process_response(std::move(*response));
    if (!parsed)
        co_return std::unexpected(co_await map_process_response_error(parsed.error(), connection));
    co_return std::move(*parsed);
}

// One HSM's attributes, asking once more with the size it names when the buffer was too small.
boost::asio::awaitable<std::expected<std::vector<ReadAttribute>, E>>
get_all_key_attributes_for_connection(ConnectionPtr connection, std::uint64_t handle) {
    constexpr std::string_view log_target = all_target;
    // Fetched once and reused for both attempts, since both go to the same connection.
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(session_handle.error())));
    std::optional<std::uint32_t> size;
    // The first pass sends no size and so asks for 4500. If the HSM answers that it needs 6000,
    // the second pass asks for 6000. If that is refused as well, the loop ends and the error below
    // is returned, which keeps an HSM that keeps raising its demand from holding the caller
    // forever.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto answer =
            co_await get_all_key_attributes_inner(connection, *session_handle, handle, size);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (auto* data = std::get_if<wire_all::KeyAttributeData>(&*answer))
            co_return std::move(data->attributes);
        KLOG_TRACE("Attribute buffer size was insufficent for all attributes");
        // Relies on the response having just these two alternatives; with a third one, std::get
        // would throw here.
        size = std::get<wire_all::RequiredBufferSize>(*answer).size;
    }
    // Built locally because the HSM sent a size, not an error. Going through the same helper gives
    // the usual message and also logs and counts the failure against this connection.
    co_return std::unexpected(co_await map_process_response_error(
        FirmwareError(FV::InvalidLength, kResultSize), connection));
}

// Merge slot for one attribute kind: the first value seen, and how many matching values the
// replies held, that first one included.
struct AttributeData {
    ReadAttribute attribute;
    std::size_t count = 0;
};

// ---------------------------------------------------------------- setting

SetKeyAttributesError map_firmware_error_to_set_attributes_error(const FirmwareError& error,
                                                                 const Attribute& attribute) {
    using S = SetKeyAttributesError;
    // Built once so that each attribute error below names the attribute being set.
    const kestrion_core::ErrorAttribute named(attribute);
    auto attribute_error = [&](AV variant) {
        return S(kestrion_core::CommonAttributeError::with_attribute(variant, named));
    };
    switch (error.variant()) {
        // A missing officer login is reported as a lack of permission on the key, unlike
        // UserNotLoggedIn below, which is reported as not being logged in.
        case FV::OfficerNotLoggedIn:
            return key_usage<S>(KV::InadequateKeyPermissions);
        case FV::FunctionFailed:
            return provider<S>(PV::FunctionFailed);
        case FV::DeviceFailure:
            return device<S>(DV::DeviceError);
        case FV::BadArguments:
            // Only this code blames the attribute's value; BadArguments with another code becomes
            // an internal error.
            if (error.code() == 289) return attribute_error(AV::InvalidAttributeValue);
            break;
        case FV::UserNotLoggedIn:
            return not_logged_in<S>();
        case FV::InvalidObject:
        case FV::InvalidKey:
            return key_usage<S>(KV::KeyHandleInvalid);
        case FV::KeyNotFound:
            if (auto usage = key_not_found_usage(error, KV::KeyHandleInvalid))
                return key_usage<S>(*usage);
            break;
        // A key size complaint is reported like an unknown attribute type: the attribute itself is
        // refused, not its value.
        case FV::KeySize:
        case FV::AttributeTypeInvalid:
            return attribute_error(AV::InvalidAttribute);
        case FV::AttributeValueInvalid:
        case FV::InvalidInputData:
            return attribute_error(AV::InvalidAttributeValue);
        case FV::AttributeReadOnly:
            return attribute_error(AV::AttributeReadOnly);
        default:
            break;
    }
    return internal<S>(error);
}

SetKeyAttributesError map_set_attribute_request_error_to_set_attributes_error(
    wire_set::RequestError error, const Attribute& attribute) {
    using S = SetKeyAttributesError;
    using RV = wire_set::RequestError::Variant;
    // Handles failures found while building the request, before anything is sent to the HSM. A
    // variant not listed is blamed on the attribute's value, so a new variant that means something
    // else needs its own case.
    switch (error.variant()) {
        case RV::UnsupportedAttribute:
            // The error carries the unknown marker here, not the attribute that was passed in.
            return S(kestrion_core::CommonAttributeError::with_attribute(
                AV::InvalidAttribute, kestrion_core::ErrorAttribute::unknown()));
        case RV::InternalError:
        case RV::ObjectClassConversionError:
            return internal<S>(std::move(error));
        default:
            return S(kestrion_core::CommonAttributeError::with_attribute(
                AV::InvalidAttributeValue, kestrion_core::ErrorAttribute(attribute)));
    }
}

// Failures are returned inside the step instead of ending the whole operation, so one HSM's error
// does not hide the outcome on the others. Unlike reading, this uses the management session handle
// and the management channel; the two belong together.
boost::asio::awaitable<StepResult<SetKeyAttributesError>> set_attribute_for_connection(
    ConnectionPtr connection, std::uint64_t handle, Attribute attribute) {
    constexpr std::string_view log_target = set_target;
    using S = SetKeyAttributesError;
    // Starts out as a success labelled with the connection; each failure path overwrites only the
    // result.
    StepResult<S> step{connection->display(), {}};
    auto session_handle = co_await connection->get_hsm_management_session_handle();
    if (!session_handle) {
        step.result =
            std::unexpected(errors::map_common_errors<S>(std::move(session_handle.error())));
        co_return step;
    }
    KLOG_TRACE("Generating a set attribute request packet for connection {}", connection->debug());
    // The attribute is passed without a move because both error mappings further down still need
    // it.
    auto request = wire_set::create_request(*session_handle, handle, attribute);
    if (!request) {
        step.result = std::unexpected(map_set_attribute_request_error_to_set_attributes_error(
            std::move(request.error()), attribute));
        co_return step;
    }
    KLOG_TRACE("Sending set attribute request over e2e");
    auto response = co_await connection->send_to_management_e2e(std::move(*request));
    if (!response) {
        step.result = std::unexpected(errors::map_common_errors<S>(std::move(response.error())));
        co_return step;
    }
    KLOG_TRACE("Processing set attribute response");
    auto parsed = wire_set::process_response(*response);
    if (!parsed) {
        auto error = map_firmware_error_to_set_attributes_error(parsed.error(), attribute);
        KLOG_ERROR("Received error on connection {}:{}", connection->debug(), error.message());
        // Only errors the HSM itself reported are logged and counted here; building and sending
        // failures return earlier.
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        step.result = std::unexpected(std::move(error));
    }
    co_return step;
}

// Starts the same change for each connection and waits for them together. Each coroutine takes its
// own copy of the attribute and the connection pointer, so none depends on the vector or on
// another step.
boost::asio::awaitable<std::vector<StepResult<SetKeyAttributesError>>> set_on_every_connection(
    std::vector<ConnectionPtr> connections, std::uint64_t handle, Attribute attribute) {
    std::vector<boost::asio::awaitable<StepResult<SetKeyAttributesError>>> steps;
    // Calling the coroutine only creates it; a Boost.Asio awaitable does not run until it is
    // awaited, which join_all takes care of.
    for (const auto& connection : connections)
        steps.push_back(set_attribute_for_connection(connection, handle, attribute));
    co_return co_await cluster_detail::join_all(std::move(steps));
}

SetKeyAttributesError set_connection_choice(const GetHsmConnectionError& error) {
    return connection_choice(error, key_usage<SetKeyAttributesError>(KV::KeyNotFound));
}

// The embedded pointer is null when the error is of another family, so it must be tested before
// the variant is read. The by-reference path uses this both to count and to excuse HSMs that lack
// the key.
bool is_key_handle_invalid(const SetKeyAttributesError& error) {
    const auto* usage = error.embedded<CommonKeyUsageError>();
    return usage != nullptr && usage->variant() == KV::KeyHandleInvalid;
}

}  // namespace

// Asks each connection at once and merges the replies by attribute kind. HSMs that fail are left
// out as long as one answers, so a partial outage still gives a result, and agreement is judged
// among those that answered.
Pending<std::vector<ClusterAttribute>, GetObjectAttributesError> get_all_key_attributes(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    constexpr std::string_view log_target = all_target;
    auto connections = co_await session->get_hsm_connections();
    if (!connections) co_return std::unexpected(attributes_connection_choice(connections.error()));
    auto handle = co_await key_management::get_hsm_handle(session, key);
    if (!handle) co_return std::unexpected(attributes_connection_choice(handle.error()));
    // The lookup can succeed and still hold no handle; this is reported as an availability failure
    // for the key, apart from a lookup that failed.
    if (!*handle) co_return std::unexpected(availability_failed<E>(key));
    KLOG_TRACE("Getting all attributes for key handle {}", **handle);
    std::vector<boost::asio::awaitable<std::expected<std::vector<ReadAttribute>, E>>> steps;
    for (const auto& connection : *connections)
        steps.push_back(get_all_key_attributes_for_connection(connection, **handle));
    auto results = co_await cluster_detail::join_all(std::move(steps));
    std::vector<ClusterAttribute> merged;
    std::size_t answered = 0;
    std::optional<E> first_failure;
    // Insertion order keeps the answer stable for one set of replies.
    std::vector<kestrion_core::objects::attributes::Kind> order;
    std::unordered_map<int, AttributeData> map;
    for (auto& result : results) {
        if (!result) {
            // Only the first failure is kept, for the case where no HSM answers.
            if (!first_failure) first_failure = std::move(result.error());
            continue;
        }
        ++answered;
        for (auto& attribute : *result) {
            // The kind is read before the attribute is moved into the map; the order list below
            // also takes it before that move.
            const int kind = static_cast<int>(attribute.kind());
            auto found = map.find(kind);
            if (found == map.end()) {
                order.push_back(attribute.kind());
                // The first value seen becomes the reference. Later values of the same kind only
                // raise the count if they are equal; a differing value is dropped.
                map.emplace(kind, AttributeData{std::move(attribute), 1});
            } else if (found->second.attribute == attribute) {
                ++found->second.count;
            }
        }
    }
    // With no results at all there is no failure to return either, so the optional is tested
    // before it is read, and the merged list stays empty.
    if (answered == 0 && first_failure) co_return std::unexpected(std::move(*first_failure));
    for (const auto kind : order) {
        auto& data = map.at(static_cast<int>(kind));
        // The flag is true when the HSMs that answered agree. With three HSMs, one failing and two
        // giving the same label, count is 2 and answered is 2, so it is true. If the two labels
        // differ, count stays 1, the flag is false and the first label is returned. A kind that
        // only one of the two reports is flagged false in the same way.
        merged.push_back({data.count >= answered, std::move(data.attribute)});
    }
    co_return merged;
}

// Returns the attributes as one HSM reports them, with no comparison across the cluster and so no
// agreement flag. It follows the same two-attempt scheme as the cluster read, but leaves the
// choice of connection to the session.
Pending<std::vector<ReadAttribute>, GetObjectAttributesError> get_all_key_attributes_weak(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    constexpr std::string_view log_target = all_target;
    auto handle = co_await key_management::get_hsm_handle(session, key);
    if (!handle) co_return std::unexpected(attributes_connection_choice(handle.error()));
    if (!*handle) co_return std::unexpected(availability_failed<E>(key));
    KLOG_TRACE("Getting all attributes for key handle {}", **handle);
    std::optional<std::uint32_t> size;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The session handle belongs to a connection, so the request can only be built once a
        // connection has been chosen. The builder is made anew on each pass to capture the current
        // size. Captures live in the closure, not in the coroutine frame, so the closure must
        // outlive the awaitable it returns.
        auto builder =
            [handle = **handle, size](
                ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
            auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
            if (!session_handle)
                co_return std::unexpected(
                    errors::map_common_errors<E>(std::move(session_handle.error())));
            co_return build_all_request(*session_handle, handle, size);
        };
        auto sent = co_await session->send_to_any_connection_with_key_crypto_session<E>(
            key, std::move(builder));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        KLOG_TRACE("Processing get all attributes response");
        // The pair holds the raw reply and the connection that gave it; the connection is needed
        // if the reply turns out to be an error, so that the right metrics are updated.
        auto parsed = wire_all::process_response(std::move(sent->first));
        if (!parsed)
            co_return std::unexpected(
                co_await map_process_response_error(parsed.error(), sent->second));
        if (auto* data = std::get_if<wire_all::KeyAttributeData>(&*parsed))
            co_return std::move(data->attributes);
        KLOG_TRACE("Attribute buffer size was insufficent for all attributes");
        size = std::get<wire_all::RequiredBufferSize>(*parsed).size;
    }
    // The connection went out of scope with the loop, so the error is mapped directly, without the
    // log line and metrics update of the cluster read.
    co_return std::unexpected(map_firmware_error_to_get_object_attributes_error(
        FirmwareError(FV::InvalidLength, kResultSize)));
}

// Checks run from the cheapest to those that need the cluster, and nothing is sent to an HSM to
// change the attribute until the role, session type and handle have been settled. The change then
// goes to one connection or to all of them, depending on the kind of key.
Pending<void, SetKeyAttributesError> set_key_attribute(std::shared_ptr<RirazuSession> session,
                                                       KeyRef key, Attribute attribute,
                                                       PersistKey persist) {
    constexpr std::string_view log_target = set_target;
    using S = SetKeyAttributesError;
    // Setting Token to true is handed over to the persist callback and ends here, with no
    // attribute request from this function. Setting it to false, or a value that is not a bool,
    // carries on along the ordinary path.
    if (attribute.kind() == kestrion_core::objects::attributes::Kind::Token) {
        if (const auto* token = attribute.get<bool>(); token && *token) {
            auto persisted = co_await persist(key);
            if (!persisted)
                co_return std::unexpected(S(S::Variant::PersistKey, std::move(persisted.error())));
            co_return std::expected<void, S>{};
        }
    }
    auto hsm = hsm_key_of<S>(key);
    if (!hsm) co_return std::unexpected(std::move(hsm.error()));
    auto internal_session = session->internal();
    auto role = co_await session->last_logged_in_role();
    // An empty role means nobody is logged in. Roles other than these two get the same answer, and
    // this comes before the read-only test, so a session failing both is reported as not logged
    // in.
    if (!role ||
        (role->variant() != Role::Variant::Admin && role->variant() != Role::Variant::CryptoUser))
        co_return std::unexpected(not_logged_in<S>());
    if (internal_session->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<S>());
    auto handle = co_await key_management::get_hsm_handle(internal_session, *hsm);
    if (!handle) co_return std::unexpected(set_connection_choice(handle.error()));
    if (!*handle) co_return std::unexpected(availability_failed<S>(*hsm));
    KLOG_TRACE("Setting attributes for key handle {}", **handle);
    std::vector<ConnectionPtr> connections;
    // An ephemeral key is changed through the one connection the session gives for it; other keys
    // are changed on each HSM connection.
    if (auto ephemeral = hsm->ephemeral()) {
        auto connection =
            co_await internal_session->get_hsm_connection_for_ephemeral_key(ephemeral);
        if (!connection) co_return std::unexpected(set_connection_choice(connection.error()));
        connections.push_back(std::move(*connection));
    } else {
        auto all = co_await internal_session->get_hsm_connections();
        if (!all) co_return std::unexpected(set_connection_choice(all.error()));
        connections = std::move(*all);
    }
    auto results =
        co_await set_on_every_connection(std::move(connections), **handle, std::move(attribute));
    // No error is excused here, unlike in the by-reference variant: an HSM that does not know the
    // handle counts as a failure.
    co_return fold_change<S>("Setting the attribute", std::move(results),
                             [](const S&) { return false; });
}

// Takes the raw handle as the key's reference, so there is no lookup that could tell whether the
// key exists; that only shows in the HSMs' replies.
Pending<void, SetKeyAttributesError> set_key_attribute_by_reference(
    std::shared_ptr<RirazuSession> session, Bytes reference, Attribute attribute,
    ks::quorum::OptionalApproval approval) {
    constexpr std::string_view log_target = set_target;
    using S = SetKeyAttributesError;
    // The length must match the 64-bit handle exactly: a shorter reference would give a different
    // handle, and a longer one would push its leading bytes out.
    if (reference.size() != 8) co_return std::unexpected(key_usage<S>(KV::KeyHandleInvalid));
    std::uint64_t handle = 0;
    // The first byte is the most significant. The bytes 00 00 00 00 00 02 00 05 give 0x20005,
    // which has bit 17 set and is therefore treated as tolerant below.
    for (auto byte : reference) handle = (handle << 8) | byte;
    auto internal_session = session->internal();
    // Approval has to come before the change is sent. The token and signatures are read without
    // moving them because the approval is used again for the clean-up at the end.
    if (approval) {
        auto approved =
            co_await session->approve_quorum_token(approval->token, approval->signatures);
        if (!approved)
            co_return std::unexpected(
                S(S::Variant::ApproveQuorumToken, std::move(approved.error())));
    }
    if (internal_session->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<S>());
    KLOG_TRACE("Setting attributes for key with reference: {}", handle);
    auto connections = co_await internal_session->get_hsm_connections();
    if (!connections) co_return std::unexpected(set_connection_choice(connections.error()));
    // Taken now because the vector is moved away in the next statement.
    const std::size_t total = connections->size();
    auto results =
        co_await set_on_every_connection(std::move(*connections), handle, std::move(attribute));
    // A handle with bit 17 names a key that some HSMs may not hold: those HSMs are passed over.
    const bool tolerant = (handle & 0x20000) != 0;
    // Counted before the results are moved into fold_change.
    std::size_t missing = 0;
    for (const auto& step : results)
        if (!step.result && is_key_handle_invalid(step.result.error())) ++missing;
    // If all HSMs lack the key, excusing each of them would leave no error to report, so this case
    // is caught first. For handle 0x20005 on three HSMs, two invalid-handle replies are passed
    // over, while three give KeyHandleInvalid. An empty connection list also matches, since both
    // counts are then zero.
    if (tolerant && missing == total) co_return std::unexpected(key_usage<S>(KV::KeyHandleInvalid));
    // The excuse covers only the invalid-handle error and only for tolerant handles; for other
    // handles one such reply is a failure like the rest.
    auto folded = fold_change<S>(
        "Setting the attribute", std::move(results),
        [tolerant](const S& error) { return tolerant && is_key_handle_invalid(error); });
    if (!folded) co_return folded;
    // Reached only after the change succeeded, and run whether or not an approval was passed in.
    // After a failed change the remembered token is left as it was.
    internal_session->clear_last_approved_token(
        static_cast<std::uint8_t>(orvo_api_sys::Service::SERVICE_MANAGE_KEY));
    if (approval) {
        auto deleted = co_await session->delete_consumed_quorum_tokens(std::move(*approval));
        // The attribute has already been changed at this point, so DeleteTokens means the clean-up
        // failed, not that the change was refused.
        if (!deleted)
            co_return std::unexpected(S(S::Variant::DeleteTokens, std::move(deleted.error())));
    }
    co_return std::expected<void, S>{};
}

}  // namespace provider_orvo::session::object_services

namespace provider_orvo::session::errors {
// Gives the shared conversion rule the same mapping as the calls above. The helper sits in an
// unnamed namespace, so this definition must stay in the same source file as it.
kestrion_core::session::attribute::get_attribute::GetObjectAttributesError
GetHsmConnectionErrorRule<kestrion_core::session::attribute::get_attribute::
                              GetObjectAttributesError>::convert(GetHsmConnectionError error) {
    return object_services::attributes_connection_choice(error);
}
}  // namespace provider_orvo::session::errors
