// Key lookup by reference and handle, and the availability rule every persistent key obeys.
#include <provider_orvo/session/key_management/key_lookup.hpp>
#include <provider_orvo/session/key_management/key_reference.hpp>
#include <provider_orvo/session/key_management/synchronize_cluster.hpp>

#include <kestrion_sdk_common/channel.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/task_logging.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/find/find_all_keys.hpp>
#include <orvo_marshaling/find/find_objects.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "../../cluster/join_all.hpp"

namespace provider_orvo::session::cluster_view {

// One availability refresh per persistent key handle at a time; every key object with that
// handle follows the one refresh that is running.
struct KeyAvailabilityRegistry {
    // Guards pending, replicating and being_deleted together. It is a plain std::mutex, so the
    // code here takes it only in stretches without a co_await: a coroutine that suspended while
    // holding it could resume on another thread or block the threads that run the other tasks.
    std::mutex mutex;
    // An entry lives from subscribe_update, which adds it along with the task that probes, until a
    // follow_update for that handle sees the channel close. The stored receiver is not awaited
    // itself; subscribers get copies of it.
    std::unordered_map<std::uint64_t,
                       kestrion_sdk_common::WatchChannel<std::vector<std::uint32_t>>::Receiver>
        pending;  // guarded by mutex
    // Handles whose copy into HSMs that lack them is running; guarded by mutex.
    std::set<std::uint64_t> replicating;
    // Handles an HSM holds tombstoned: their deletion is under way and they are never copied
    // again (handles are not reused); guarded by mutex.
    std::set<std::uint64_t> being_deleted;
};

// Creates the registry on first use, under sessions_mutex_, so that concurrent first callers share
// one. The method sits here because make_shared needs the complete type, which is defined just
// above. The shared_ptr lets background refreshes and copies keep the registry alive for as long
// as they run.
std::shared_ptr<KeyAvailabilityRegistry> SessionCluster::key_availability_registry() {
    std::lock_guard guard(sessions_mutex_);
    if (!key_availability_registry_) {
        key_availability_registry_ = std::make_shared<KeyAvailabilityRegistry>();
    }
    return key_availability_registry_;
}

}  // namespace provider_orvo::session::cluster_view

namespace provider_orvo::session::key_management {

namespace {

using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_core::number_field;
using kestrion_core::plain_field;
using kestrion_marshaling_common::errors::FirmwareError;
using NodeList = std::vector<std::uint32_t>;
using NodeChannel = kestrion_sdk_common::WatchChannel<NodeList>;

namespace find_objects = orvo_marshaling::find::find_objects;

// These strings serve as log targets. A function that logs binds one of them to a local named
// log_target, which the KLOG macros pick up by name, so a new function with a KLOG call needs such
// a local too.
constexpr std::string_view find_target =
    "kestrion_provider::orvo::session::key_management::find::find_key_builder_impl";
constexpr std::string_view by_handle_target =
    "kestrion_provider::orvo::session::key_management::find::find_key_by_hsm_handle";
constexpr std::string_view availability_target =
    "kestrion_provider::orvo::session::key_management::key_availability_handler";
constexpr std::string_view availability_impl_target =
    "kestrion_provider::orvo::session::key_management::key_availability_handler::"
    "availability_handler_impl";

FindKeysError disconnected() {
    return FindKeysError(CommonDeviceError(CommonDeviceError::Variant::Disconnected));
}

// Reduces every connection failure to Disconnected. The original message is logged here because
// the returned error no longer carries it.
FindKeysError from_get_hsm_connection_error(const GetHsmConnectionError& error) {
    constexpr std::string_view log_target = find_target;
    KLOG_ERROR("{}", error.message());
    return disconnected();
}

FindKeysError unexpected_error(std::string text) {
    return FindKeysError(FindKeysError::Variant::UnexpectedError, {plain_field(std::move(text))});
}

// Device and provider errors keep their own type, and TooManyKeysFound keeps its fields. The rest,
// KeyNotFound included, is wrapped whole inside an InternalError. lookup_on_every_hsm depends on
// that wrapping: it unwraps the FindSingleKeyError again to tell "key missing" from a real
// failure.
FindKeysError from_find_single_key_error(FindSingleKeyError error) {
    using V = FindSingleKeyError::Variant;
    switch (error.variant()) {
        case V::Device:
            if (const auto* device = error.embedded<CommonDeviceError>())
                return FindKeysError(*device);
            // A Device error without an embedded CommonDeviceError leaves the switch and is
            // wrapped as InternalError below, so no variant is lost.
            break;
        case V::Provider:
            if (const auto* provider = error.embedded<CommonProviderError>()) {
                return FindKeysError(*provider);
            }
            break;
        case V::TooManyKeysFound:
            return FindKeysError(FindKeysError::Variant::TooManyKeysFound, error.fields());
        default:
            break;
    }
    return FindKeysError(FindKeysError::Variant::InternalError,
                         std::make_shared<FindSingleKeyError>(std::move(error)));
}

// The handle a per-HSM lookup asks for.
std::expected<std::uint64_t, FindKeysError> resolve_reference(const LookupReference& reference,
                                                              std::optional<KeyType> key_type) {
    // A handle must be exactly eight bytes; longer and shorter input are told apart only by the
    // message text. The length is checked before the loop because with a ninth byte the shifts
    // would push the first one out of the 64-bit value and yield a different handle.
    if (reference.kind == LookupReference::Kind::Handle) {
        if (reference.bytes.size() > 8) {
            return std::unexpected(FindKeysError(FindKeysError::Variant::KeyReferenceParsing,
                                                 {plain_field("Key handle is of invalid length")}));
        }
        if (reference.bytes.size() < 8) {
            return std::unexpected(FindKeysError(FindKeysError::Variant::KeyReferenceParsing,
                                                 {plain_field("Invalid key handle")}));
        }
        // The bytes are read most significant first: 00 00 00 00 00 00 01 02 gives 0x0102, which
        // is 258.
        std::uint64_t handle = 0;
        for (auto byte : reference.bytes) handle = (handle << 8) | byte;
        return handle;
    }
    // The other kind of reference can be decoded only together with the key type, so a missing
    // type is refused before the decoder runs. The handle lookups in find_key_by_reference pass no
    // type and do not reach this point.
    if (!key_type) {
        return std::unexpected(unexpected_error(
            "UX000: KeyType is a required Attribute for finding with KeyReference, but one was not "
            "provided"));
    }
    auto handle = key_reference::extract_key_handle_from_key_reference(reference.bytes, *key_type);
    if (!handle) return std::unexpected(key_reference::to_find_keys_error(handle.error()));
    return *handle;
}

// Looks one key up on one HSM. There are three outcomes to keep apart: a key, an empty optional
// when the HSM's reply did not contain the handle, and an error. An HSM that reports the key as
// missing through an error code ends up in the third group, as an InternalError holding
// KeyNotFound.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>>
get_key_by_key_reference_for_hsm_connection(ConnectionPtr connection, LookupReference reference,
                                            std::optional<KeyType> key_type) {
    constexpr std::string_view log_target = find_target;
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle) {
        co_return std::unexpected(
            errors::map_common_errors<FindKeysError>(std::move(session_handle.error())));
    }
    auto handle = resolve_reference(reference, key_type);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    KLOG_DEBUG("Key handle is {}", *handle);
    auto found = co_await find_key_by_hsm_handle(*handle, connection, *session_handle);
    if (!found) co_return std::unexpected(from_find_single_key_error(std::move(found.error())));
    if (!*found) {
        KLOG_WARN("Key with handle {} not found on {}", *handle, connection->debug());
        co_return std::optional<HsmKey>();
    }
    // A lookup by reference yields persistent keys only. An ephemeral key under the same handle is
    // turned into an UnexpectedError instead of being handed on.
    if ((*found)->ephemeral()) {
        co_return std::unexpected(unexpected_error(
            "UX000: Ephemeral key is not expected because we cannot build it without HSM "
            "Connection"));
    }
    KLOG_DEBUG("Key with handle {} found on {}", *handle, connection->debug());
    co_return std::move(*found);
}

// Adds the name of the HSM to the log and passes the result on unchanged. It has to happen here,
// since after the fan-out the caller has only a list of results with no connection attached to
// them.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>>
get_keys_inner_for_hsm_connection_and_key_reference(ConnectionPtr connection,
                                                    LookupReference reference,
                                                    std::optional<KeyType> key_type) {
    constexpr std::string_view log_target = find_target;
    auto result = co_await get_key_by_key_reference_for_hsm_connection(
        connection, std::move(reference), key_type);
    if (!result) {
        KLOG_WARN("Failed to fetch objects from HSM {}. Internal Error: {}", connection->display(),
                  result.error().message());
    }
    co_return result;
}

boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>>
get_key_by_reference_as_admin(std::shared_ptr<RirazuSessionInternal> session,
                              std::vector<std::uint8_t> reference);

// The key object for a handle that `connection` answered with.
std::expected<HsmKey, object::key::HsmKeyBuilderError> build_found_key(
    std::uint64_t handle, const ConnectionPtr& connection) {
    // The key gets the connection through weak_hsm_connection(), and building can fail with
    // HsmConnectionDisconnected, which append_keys treats separately. For a persistent key the
    // answering node is recorded at once, so a key that was just found starts with at least that
    // node when the connection knows its id.
    object::key::HsmKeyBuilder builder;
    builder.key_handle(handle).hsm_connection(connection->weak_hsm_connection());
    auto key = builder.build();
    if (!key) return key;
    // The connection's own node, also for views of the connection that are not HsmConnections.
    if (auto persistent = key->persistent()) {
        if (auto node = connection->get_node_id()) persistent->add_available_node(*node);
    }
    return key;
}

}  // namespace

// Two firmware codes count as "no such key" here. InvalidKey is deliberately left to the caller:
// find_key_by_hsm_handle accepts it as missing as well, but it is not part of this general test.
bool is_key_missing(const FirmwareError& error) {
    using V = FirmwareError::Variant;
    return error.variant() == V::KeyNotFound || error.variant() == V::InvalidObject;
}

// Asks one HSM whether it holds one handle. "Not there" comes back in two forms, the error
// KeyNotFound when the firmware reports a code for it and an empty optional when the reply simply
// does not list the handle. A caller that must know whether the key is missing has to test both,
// as trigger_persistent_key_find does.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindSingleKeyError>>
find_key_by_hsm_handle(std::uint64_t handle, ConnectionPtr connection,
                       std::uint32_t session_handle) {
    constexpr std::string_view log_target = by_handle_target;
    using V = FindSingleKeyError::Variant;
    auto request = find_objects::create_find_key_by_handle_request(session_handle, handle);
    if (!request) {
        co_return std::unexpected(FindSingleKeyError(V::Internal, std::move(request.error())));
    }
    KLOG_TRACE("Request generated to find key: {} on {}", handle, connection->display());
    auto reply = co_await connection->send_to_cryptographic_e2e(std::move(*request));
    if (!reply) {
        co_return std::unexpected(
            errors::map_common_errors<FindSingleKeyError>(std::move(reply.error())));
    }
    KLOG_TRACE("Response received to find key by handle");
    // The limit of 1 matches the request, which names a single handle.
    auto handles = find_objects::process_find_objects_response(std::move(*reply), 1);
    if (!handles) {
        if (is_key_missing(handles.error()) ||
            handles.error().variant() == FirmwareError::Variant::InvalidKey) {
            co_return std::unexpected(FindSingleKeyError(V::KeyNotFound));
        }
        co_return std::unexpected(FindSingleKeyError(V::Internal, std::move(handles.error())));
    }
    // An answer counts only if it is exactly the handle that was asked for. An empty list, or one
    // with a different handle, is treated as not found, so a key object is not built for the wrong
    // key.
    if (handles->size() != 1 || handles->front() != handle) co_return std::optional<HsmKey>();
    auto key = build_found_key(handle, connection);
    if (!key) co_return std::unexpected(FindSingleKeyError(V::Internal, std::move(key.error())));
    co_return std::optional<HsmKey>(std::move(*key));
}

namespace {
// The lookup over the healthy connections; `answered` receives how many of them answered.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>> lookup_on_every_hsm(
    std::shared_ptr<RirazuSessionInternal> session, LookupReference reference,
    std::optional<KeyType> key_type, std::size_t& answered);
}  // namespace

// Drops the count of answering HSMs, so an empty result from here means "not on the HSMs that
// answered". find_key_by_private_number is the variant that also checks whether all of them did.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>>
get_key_by_reference_as_crypto_user(std::shared_ptr<RirazuSessionInternal> session,
                                    LookupReference reference, std::optional<KeyType> key_type) {
    std::size_t answered = 0;
    co_return co_await lookup_on_every_hsm(std::move(session), std::move(reference), key_type,
                                           answered);
}

namespace {
// Asks the connected HSMs in parallel and merges what they say into one key. `answered` is only
// incremented, so the caller sets it to zero first, and as it is a reference held by a coroutine,
// the variable must outlive the co_await. Both callers await the call directly with a local of
// their own.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>> lookup_on_every_hsm(
    std::shared_ptr<RirazuSessionInternal> session, LookupReference reference,
    std::optional<KeyType> key_type, std::size_t& answered) {
    constexpr std::string_view log_target = find_target;
    auto connections = co_await session->get_hsm_connections();
    if (!connections) co_return std::unexpected(from_get_hsm_connection_error(connections.error()));
    // Besides reporting the lack of HSMs, this guarantees at least one result below. When no
    // lookup succeeds, `failures` therefore has a first element to return.
    if (connections->empty()) co_return std::unexpected(disconnected());

    std::vector<boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>>>
        lookups;
    for (const auto& connection : *connections) {
        lookups.push_back(
            get_keys_inner_for_hsm_connection_and_key_reference(connection, reference, key_type));
    }
    auto results = co_await cluster_detail::join_all(std::move(lookups));

    std::vector<FindKeysError> failures;
    std::optional<HsmKey> found;
    bool any_success = false;
    for (auto& result : results) {
        if (!result) {
            // An HSM that answers "key missing" answered too.
            const auto* single = result.error().embedded<FindSingleKeyError>();
            // Such a result raises `answered` but is still kept as a failure and does not set
            // any_success. With three HSMs where one replies with an empty list, one with
            // KeyNotFound and one is unreachable, `answered` is 2 and the result is an empty
            // optional. If all three reply KeyNotFound, `answered` is 3 but the first error is
            // returned.
            if (single != nullptr && single->variant() == FindSingleKeyError::Variant::KeyNotFound)
                ++answered;
            failures.push_back(std::move(result.error()));
            continue;
        }
        any_success = true;
        ++answered;
        if (!*result) continue;
        // The first key in connection order becomes the result, and later HSMs only contribute
        // their nodes to it. A key found on nodes 1 and 4 thus comes back as one object that knows
        // both, which lets the availability check pass without a new probe.
        if (!found) {
            found = std::move(*result);
        } else if (auto mine = found->persistent(); mine && (*result)->persistent()) {
            // Every HSM that answered with the key counts towards its availability.
            for (auto node : (*result)->persistent()->available_nodes())
                mine->add_available_node(node);
        }
    }
    // One successful answer is enough, even one that says "not found"; the failures of other HSMs
    // are then only warned about.
    if (any_success) {
        for (std::size_t i = 0; i < failures.size(); ++i) {
            KLOG_WARN("Find keys partial failure {} of {}: {}", i + 1, failures.size(),
                      failures[i].message());
        }
        co_return found;
    }
    for (std::size_t i = 0; i < failures.size(); ++i) {
        KLOG_ERROR("Find keys error {} of {}: {}", i + 1, failures.size(), failures[i].message());
    }
    co_return std::unexpected(std::move(failures.front()));
}
}  // namespace

boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>>
find_key_by_private_number(std::shared_ptr<RirazuSessionInternal> session,
                           std::vector<std::uint8_t> private_number, KeyType key_type) {
    constexpr std::string_view log_target = find_target;
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    LookupReference reference{LookupReference::Kind::KeyReference, std::move(private_number)};
    std::size_t answered = 0;
    // Goes past the crypto user wrapper straight to the fan-out because the number of HSMs that
    // answered is needed to judge an empty result.
    auto found = co_await lookup_on_every_hsm(session, std::move(reference), key_type, answered);
    // An error and a key that was found are both final. Only the empty result needs the comparison
    // with the size of the cluster.
    if (!found || *found) co_return found;
    // Not on the HSMs that answered. Final only when every HSM of the cluster answered: a key
    // file whose key lives on HSMs that are down must bind once they are back.
    auto cluster = session->provider_connection_arc();
    // Without the cluster there is nothing to compare the count with, so the plain "not found" is
    // returned.
    if (!cluster) co_return found;
    const std::size_t known = (co_await (*cluster)->all_connections()).size();
    // The two numbers are taken at different moments, hence >= and not ==. The test also ensures
    // that known - answered below is positive and cannot wrap, as both are unsigned. With 3 known
    // HSMs and 2 answers, the error carries the fields 1 and 3.
    if (answered >= known) co_return found;
    KLOG_WARN("Key not found on the {} HSM(s) that answered; {} of {} HSMs did not answer",
              answered, known - answered, known);
    co_return std::unexpected(
        FindKeysError(FindKeysError::Variant::InternalError,
                      std::make_shared<KeyLookupIncomplete>(
                          KeyLookupIncomplete::Variant::NotOnAnsweringHsms,
                          std::vector<kestrion_core::ErrorField>{number_field(known - answered),
                                                                 number_field(known)})));
}

// The type of the user who logged in last picks the route. Type 1 searches by the handle on the
// HSMs; 0, 4 and 5 are refused, 4 and 5 with the login error wrapped in an InternalError; the
// remaining values list all keys as an admin and compare references. The same bytes are thus read
// as a number on the first route and compared byte by byte on the last.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>> find_key_by_reference(
    std::shared_ptr<RirazuSession> session, std::vector<std::uint8_t> reference) {
    const std::uint32_t user_type = co_await session->last_logged_in_user_type();
    LookupReference lookup{LookupReference::Kind::Handle, std::move(reference)};
    std::optional<KeyType> no_type;
    switch (user_type) {
        case 0:
            co_return std::unexpected(FindKeysError(
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn)));
        case 1: {
            auto found = co_await get_key_by_reference_as_crypto_user(session->internal(),
                                                                      std::move(lookup), no_type);
            co_return found;
        }
        case 4:
        case 5:
            co_return std::unexpected(FindKeysError(
                FindKeysError::Variant::InternalError,
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn)));
        default:
            break;
    }
    auto found =
        co_await get_key_by_reference_as_admin(session->internal(), std::move(lookup.bytes));
    co_return found;
}

// ---------------------------------------------------------------- search by template

namespace {

using kestrion_core::CommonAttributeError;
using kestrion_core::CommonSessionError;
using kestrion_core::ErrorAttribute;
using kestrion_core::objects::attributes::Attribute;
using kestrion_core::objects::attributes::AttributeKind;
using kestrion_core::session::find::KeyIterator;
namespace find_all_keys = orvo_marshaling::find::find_all_keys;
namespace ks_attribute = kestrion_core::session::attribute::add_attribute;
namespace ks_sub_template = kestrion_core::session::add_sub_template;
using SubTemplates = orvo_marshaling::key_mgmt::template_::SubTemplates;

// Attributes of one kind each, in the order added: the builder's template and its nested ones.
class QueryTemplate final : public ks_attribute::AddAttribute {
  public:
    // Compares kinds only, so adding the same kind twice is refused even when both values are
    // equal. The template is left unchanged in that case.
    std::expected<void, ks_attribute::AddAttributeError> add_attribute(
        Attribute attribute) override {
        for (const auto& held : attributes_) {
            if (held.kind() == attribute.kind()) {
                return std::unexpected(ks_attribute::AddAttributeError::duplicate_attribute());
            }
        }
        attributes_.push_back(std::move(attribute));
        return {};
    }
    // Moves the list out instead of copying it, which makes the template good for one build.
    std::vector<Attribute> take() { return std::move(attributes_); }

  private:
    std::vector<Attribute> attributes_;
};

// The three variants that blame the caller's template become a CommonAttributeError with the same
// fields. Anything else is internal and is wrapped whole.
FindKeysError from_create_find_objects_request_error(
    find_objects::CreateFindObjectsRequestError error) {
    constexpr std::string_view log_target = find_target;
    using V = find_objects::CreateFindObjectsRequestError::Variant;
    switch (error.variant()) {
        case V::UnsupportedAttribute:
        case V::InvalidAttribute:
        case V::InvalidSubTemplate: {
            KLOG_ERROR("{}", error.message());
            const auto variant = error.variant() == V::UnsupportedAttribute
                                     ? CommonAttributeError::Variant::Unsupported
                                 : error.variant() == V::InvalidAttribute
                                     ? CommonAttributeError::Variant::InvalidAttribute
                                     : CommonAttributeError::Variant::InvalidSubTemplate;
            return FindKeysError(CommonAttributeError(variant, error.fields()));
        }
        default:
            return FindKeysError(FindKeysError::Variant::InternalError, std::move(error));
    }
}

// Certificate-only kinds and the secret value: no key can match a template holding them.
bool matches_no_key(const Attribute& attribute) {
    switch (attribute.attribute_kind()) {
        case AttributeKind::CertificateType:
        case AttributeKind::CertificateCategory:
        case AttributeKind::Copyable:
        case AttributeKind::StartDate:
        case AttributeKind::EndDate:
        case AttributeKind::Issuer:
        case AttributeKind::PublicKeyInfo:
        case AttributeKind::SerialNumber:
        case AttributeKind::Subject:
        case AttributeKind::Value:
            return true;
        case AttributeKind::ObjectClass: {
            const auto* object_class = attribute.get<kestrion_core::objects::ObjectClass>();
            return object_class &&
                   *object_class == kestrion_core::objects::ObjectClass::Certificate;
        }
        default:
            return false;
    }
}

// One page of handles, logged, as key objects of this connection.
std::expected<void, FindKeysError> append_keys(const std::vector<std::uint64_t>& handles,
                                               const ConnectionPtr& connection,
                                               std::vector<HsmKey>& keys);

// Pages through the matches on one HSM. The number of keys collected so far is the index at which
// the next page starts, which works because append_keys adds one key per handle or fails. If the
// page size were 50 and 120 keys matched, the requests would use indexes 0, 50 and 100, and the
// third reply with 20 handles would end the loop.
boost::asio::awaitable<std::expected<std::vector<HsmKey>, FindKeysError>>
get_keys_for_hsm_connection_as_crypto_user(std::uint32_t session_handle,
                                           std::vector<Attribute> attributes,
                                           SubTemplates sub_templates, ConnectionPtr connection) {
    constexpr std::string_view log_target = find_target;
    std::vector<HsmKey> keys;
    for (;;) {
        // The search index is a 32-bit field. Without this test a count of 4294967296 would be
        // cast to 0 and the search would start over from the first key.
        if (keys.size() > std::numeric_limits<std::uint32_t>::max()) {
            co_return std::unexpected(FindKeysError::too_many_keys_found(keys.size()));
        }
        const auto search_index = static_cast<std::uint32_t>(keys.size());
        KLOG_DEBUG("Creating request to find objects. Session Handle: {}, Search Index: {}",
                   session_handle, search_index);
        // The template is passed by name and not moved, since each further page needs it again.
        // The second half of the returned pair is the page size, used both as the limit for the
        // reply and as the test for the last page.
        auto request = find_objects::create_find_objects_from_index_request(
            session_handle, search_index, attributes, sub_templates, std::nullopt);
        if (!request) {
            co_return std::unexpected(
                from_create_find_objects_request_error(std::move(request.error())));
        }
        KLOG_DEBUG("Querying HSM {} for objects", connection->display());
        auto reply = co_await connection->send_to_cryptographic_e2e(std::move(request->first));
        if (!reply) {
            co_return std::unexpected(
                errors::map_common_errors<FindKeysError>(std::move(reply.error())));
        }
        KLOG_DEBUG("Processing find objects response from HSM {}", connection->display());
        const std::size_t page = request->second;
        auto handles = find_objects::process_find_objects_response(std::move(*reply), page);
        if (!handles) {
            // The firmware code says that some value was bad but not which attribute it belonged
            // to, so the caller gets an InvalidAttributeValue with an unknown attribute.
            if (handles.error().variant() == FirmwareError::Variant::AttributeValueInvalid) {
                co_return std::unexpected(FindKeysError(CommonAttributeError::with_attribute(
                    CommonAttributeError::Variant::InvalidAttributeValue,
                    ErrorAttribute::unknown())));
            }
            co_return std::unexpected(
                FindKeysError(FindKeysError::Variant::InternalError, std::move(handles.error())));
        }
        if (auto appended = append_keys(*handles, connection, keys); !appended) {
            co_return std::unexpected(std::move(appended.error()));
        }
        // A short page is the end of the list. When the number of matches is an exact multiple of
        // the page size, one more request is sent, and its empty reply ends the loop.
        if (handles->size() < page) co_return keys;
    }
}

// Fetches the session handle of this one connection, runs the paged search with it and logs a
// failure together with the HSM's name, which the merged results no longer contain.
boost::asio::awaitable<std::expected<std::vector<HsmKey>, FindKeysError>>
get_keys_inner_for_hsm_connection_as_crypto_user(ConnectionPtr connection,
                                                 std::vector<Attribute> attributes,
                                                 SubTemplates sub_templates) {
    constexpr std::string_view log_target = find_target;
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle) {
        co_return std::unexpected(
            errors::map_common_errors<FindKeysError>(std::move(session_handle.error())));
    }
    auto keys = co_await get_keys_for_hsm_connection_as_crypto_user(
        *session_handle, std::move(attributes), std::move(sub_templates), connection);
    if (!keys) {
        KLOG_WARN("Failed to fetch objects from HSM {}. Internal Error: {}", connection->display(),
                  keys.error().message());
    }
    co_return keys;
}

// The successes of a fan-out, with its failures logged; the first failure when none succeeded.
template <class T>
std::expected<std::vector<T>, FindKeysError> split_results(
    std::vector<std::expected<T, FindKeysError>> results) {
    constexpr std::string_view log_target = find_target;
    std::vector<T> successes;
    std::vector<FindKeysError> failures;
    for (auto& result : results) {
        if (result) {
            successes.push_back(std::move(*result));
        } else {
            failures.push_back(std::move(result.error()));
        }
    }
    if (successes.empty() && !failures.empty()) {
        for (std::size_t i = 0; i < failures.size(); ++i) {
            KLOG_ERROR("Find keys error {} of {}: {}", i + 1, failures.size(),
                       failures[i].message());
        }
        return std::unexpected(std::move(failures.front()));
    }
    for (std::size_t i = 0; i < failures.size(); ++i) {
        KLOG_WARN("Find keys partial failure {} of {}: {}", i + 1, failures.size(),
                  failures[i].message());
    }
    return successes;
}

// Starts the unfiltered listing on all the given connections at once. It returns one result per
// connection and leaves the handling of failures to split_results.
boost::asio::awaitable<std::vector<std::expected<std::vector<HsmKey>, FindKeysError>>>
get_keys_for_all_connections_as_admin(std::vector<ConnectionPtr> connections) {
    std::vector<boost::asio::awaitable<std::expected<std::vector<HsmKey>, FindKeysError>>> searches;
    for (const auto& connection : connections) {
        searches.push_back(get_keys_for_hsm_connection_as_admin(connection));
    }
    co_return co_await cluster_detail::join_all(std::move(searches));
}

// Runs the whole search before it returns, so the iterator walks a finished list and sends nothing
// itself. The parameters are taken by value, which keeps them valid across suspensions even if the
// builder is gone by then.
boost::asio::awaitable<std::expected<KeyIterator, FindKeysError>> build_find_keys_stream_inner(
    std::weak_ptr<RirazuSession> weak_session, std::vector<Attribute> attributes,
    SubTemplates sub_templates) {
    constexpr std::string_view log_target = find_target;
    auto session = weak_session.lock();
    if (!session) {
        co_return std::unexpected(
            FindKeysError(CommonSessionError(CommonSessionError::Variant::SessionClosed)));
    }
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections) co_return std::unexpected(from_get_hsm_connection_error(connections.error()));
    if (connections->empty()) co_return std::unexpected(disconnected());

    std::vector<std::expected<std::vector<HsmKey>, FindKeysError>> results;
    const std::uint32_t user_type = co_await session->last_logged_in_user_type();
    switch (user_type) {
        // A missing user type is not an error here, unlike in find_key_by_reference: the search
        // continues as for a crypto user and leaves it to the HSMs to accept or refuse it.
        case 0:
            KLOG_WARN(
                "Client does not have last_logged_in_user_type, defaulting to CN_CRYPTO_USER");
            [[fallthrough]];
        case 1: {
            // One such attribute is enough, because a key has to match the template as a whole.
            for (const auto& attribute : attributes) {
                if (matches_no_key(attribute)) co_return KeyIterator();
            }
            KLOG_TRACE("Getting keys by Attributes as a crypto user");
            std::vector<boost::asio::awaitable<std::expected<std::vector<HsmKey>, FindKeysError>>>
                searches;
            for (const auto& connection : *connections) {
                searches.push_back(get_keys_inner_for_hsm_connection_as_crypto_user(
                    connection, attributes, sub_templates));
            }
            results = co_await cluster_detail::join_all(std::move(searches));
            break;
        }
        case 2:
        case 3:
        case 6:
            // The admin listing has no way to pass a filter, so attributes are refused with a role
            // error. Ignoring them would return keys that the caller did not ask for.
            if (!attributes.empty()) {
                co_return std::unexpected(
                    FindKeysError(CommonAuthenticationError::incorrect_user_role(
                        kestrion_core::Role::admin(), "find key with attributes",
                        {kestrion_core::Role::crypto_user()})));
            }
            KLOG_TRACE("Getting keys as an admin");
            results = co_await get_keys_for_all_connections_as_admin(std::move(*connections));
            break;
        default:
            co_return std::unexpected(FindKeysError(
                FindKeysError::Variant::InternalError,
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn)));
    }
    // Each HSM lists its own copy of a key. After the failures are sorted out,
    // merge_keys_by_handle folds these copies together, so a persistent key held by three HSMs is
    // returned once.
    auto per_hsm = split_results(std::move(results));
    if (!per_hsm) co_return std::unexpected(std::move(per_hsm.error()));
    std::deque<kestrion_core::objects::BoxedKey> boxed;
    for (auto& key : merge_keys_by_handle(std::move(*per_hsm))) {
        boxed.push_back(std::make_unique<HsmKey>(std::move(key)));
    }
    co_return KeyIterator(std::move(boxed));
}

// The find-keys builder in query mode: one attribute per kind, at most one nested template per
// kind (asking for a kind again gives the same nested template).
class FindKeysBuilderImpl final : public kestrion_core::session::find::FindKeysBuilder {
  public:
    // Holds the session weakly, so a builder that is kept around does not keep the session open.
    // If the session has ended by the time of the build, the search reports SessionClosed.
    explicit FindKeysBuilderImpl(std::weak_ptr<RirazuSession> session)
        : session_(std::move(session)) {}

    std::expected<void, ks_attribute::AddAttributeError> add_attribute(
        Attribute attribute) override {
        return attributes_.add_attribute(std::move(attribute));
    }
    std::expected<ks_attribute::AddAttribute*, ks_sub_template::AddSubTemplateError>
    add_sub_template(kestrion_core::objects::SubTemplateAttribute kind) override {
        // operator[] creates the nested template on first use and finds it again later. std::map
        // does not move its elements, so the pointer stays valid while other kinds are added; it
        // belongs to the builder and ends with it.
        return &sub_templates_[kind];
    }
    kestrion_core::Pending<KeyIterator, FindKeysError> build_find_keys_stream() override {
        SubTemplates nested;
        // Moves the contents of the nested templates into the form the request needs. A nested
        // template that was asked for but not filled is still passed on, as an empty entry of its
        // kind.
        for (auto& [kind, sub_template] : sub_templates_) nested.emplace(kind, sub_template.take());
        return build_find_keys_stream_inner(session_, attributes_.take(), std::move(nested));
    }

  private:
    std::weak_ptr<RirazuSession> session_;
    QueryTemplate attributes_;
    std::map<kestrion_core::objects::SubTemplateAttribute, QueryTemplate> sub_templates_;
};

// The officer route of find_key_by_reference: the first key, HSM by HSM, whose own reference is
// `reference`.
boost::asio::awaitable<std::expected<std::optional<HsmKey>, FindKeysError>>
get_key_by_reference_as_admin(std::shared_ptr<RirazuSessionInternal> session,
                              std::vector<std::uint8_t> reference) {
    auto connections = co_await session->get_hsm_connections();
    if (!connections) co_return std::unexpected(from_get_hsm_connection_error(connections.error()));
    if (connections->empty()) co_return std::unexpected(disconnected());
    auto per_hsm =
        split_results(co_await get_keys_for_all_connections_as_admin(std::move(*connections)));
    if (!per_hsm) co_return std::unexpected(std::move(per_hsm.error()));
    for (auto& keys : *per_hsm) {
        for (auto& key : keys) {
            const auto own = key.key_reference();
            // The form of std::equal with four iterators also compares the lengths, so a reference
            // that is merely the beginning of the key's own does not match.
            if (std::equal(own.begin(), own.end(), reference.begin(), reference.end())) {
                co_return std::optional<HsmKey>(std::move(key));
            }
        }
    }
    co_return std::optional<HsmKey>();
}

// Stops at the first handle that cannot be turned into a key. The keys added before it stay in
// `keys`, but both callers return the error and drop the list.
std::expected<void, FindKeysError> append_keys(const std::vector<std::uint64_t>& handles,
                                               const ConnectionPtr& connection,
                                               std::vector<HsmKey>& keys) {
    constexpr std::string_view log_target = find_target;
    KLOG_DEBUG("Key Handles [{}] fetched from HSM {}", fmt::join(handles, ", "),
               connection->display());
    for (auto handle : handles) {
        auto key = build_found_key(handle, connection);
        if (!key) {
            // A connection lost while the keys are being built is reported as a DeviceError; other
            // builder errors are internal.
            if (key.error().variant() ==
                object::key::HsmKeyBuilderError::Variant::HsmConnectionDisconnected) {
                KLOG_ERROR("{}", key.error().message());
                return std::unexpected(
                    FindKeysError(CommonDeviceError(CommonDeviceError::Variant::DeviceError)));
            }
            return std::unexpected(
                FindKeysError(FindKeysError::Variant::InternalError, std::move(key.error())));
        }
        keys.push_back(std::move(*key));
    }
    return {};
}

}  // namespace

std::unique_ptr<kestrion_core::session::find::FindKeysBuilder> create_find_keys_builder(
    std::shared_ptr<RirazuSession> session) {
    return std::make_unique<FindKeysBuilderImpl>(session);
}

// Lists all keys of one HSM page by page, with the number of keys so far as the next start index,
// like the crypto user search. It takes no template, and the page size is a constant instead of a
// part of the request.
boost::asio::awaitable<std::expected<std::vector<HsmKey>, FindKeysError>>
get_keys_for_hsm_connection_as_admin(ConnectionPtr connection) {
    constexpr std::string_view log_target = find_target;
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle) {
        co_return std::unexpected(
            errors::map_common_errors<FindKeysError>(std::move(session_handle.error())));
    }
    std::vector<HsmKey> keys;
    for (;;) {
        const auto search_index = static_cast<std::uint32_t>(keys.size());
        KLOG_DEBUG("Creating request to find all keys. Session Handle: {}, Search Index: {}",
                   *session_handle, search_index);
        auto request = find_all_keys::create_find_all_keys_request(*session_handle, search_index);
        if (!request) {
            co_return std::unexpected(
                FindKeysError(FindKeysError::Variant::InternalError, std::move(request.error())));
        }
        KLOG_DEBUG("Querying HSM {} for all keys", connection->display());
        auto reply = co_await connection->send_to_cryptographic_e2e(std::move(*request));
        if (!reply) {
            co_return std::unexpected(
                errors::map_common_errors<FindKeysError>(std::move(reply.error())));
        }
        KLOG_DEBUG("Processing find all keys response from HSM {}", connection->display());
        auto handles = find_all_keys::process_find_all_keys_response(std::move(*reply));
        if (!handles) {
            co_return std::unexpected(
                FindKeysError(FindKeysError::Variant::InternalError, std::move(handles.error())));
        }
        if (auto appended = append_keys(*handles, connection, keys); !appended) {
            co_return std::unexpected(std::move(appended.error()));
        }
        if (handles->size() < find_all_keys::kFindAllKeysPage) co_return keys;
    }
}

// Turns one list per HSM into one key per handle. If handle 7 is listed by nodes 1 and 2 and
// handle 3 by node 2, the result is 3 with node 2, then 7 with nodes 1 and 2. The order follows
// from std::map, which sorts by handle, so it does not depend on which HSM came first.
std::vector<HsmKey> merge_keys_by_handle(std::vector<std::vector<HsmKey>> per_hsm) {
    constexpr std::string_view log_target = find_target;
    std::map<std::uint64_t, HsmKey> merged;
    for (auto& keys : per_hsm) {
        for (auto& key : keys) {
            // try_emplace copies the key only when the handle is new. Otherwise the first one
            // stays and the current one just hands over its nodes.
            auto [held, inserted] = merged.try_emplace(key.handle(), key);
            if (inserted) continue;
            auto mine = held->second.persistent();
            auto theirs = key.persistent();
            if (mine && theirs) {
                for (auto node : theirs->available_nodes()) mine->add_available_node(node);
            } else if (static_cast<bool>(mine) != static_cast<bool>(theirs)) {
                KLOG_WARN(
                    "Key handle {} was found to correspond to both ephemeral and persistent keys",
                    key.handle());
            }
        }
    }
    std::vector<HsmKey> out;
    out.reserve(merged.size());
    for (auto& [handle, key] : merged) out.push_back(std::move(key));
    return out;
}

// ---------------------------------------------------------------- availability

namespace {

// What one probe learnt: the HSM's node when it holds the key; `missing` when it answered that
// it does not.
struct Probe {
    // Node set means the key is there, `missing` set means the HSM said it is not, and neither
    // means that nothing was learnt, for instance because the connection failed. The third case
    // must stay separate, or an HSM that merely did not answer would be sent a copy.
    std::optional<std::uint32_t> node;
    bool missing = false;
};

// A key the cluster uses (known on enough HSMs) is copied in the background into the HSMs that
// answered that they lack it; one copy per handle runs at a time.
void start_replication(const std::shared_ptr<cluster_view::KeyAvailabilityRegistry>& registry,
                       std::vector<ConnectionPtr> connections,
                       std::shared_ptr<PersistentHsmKey> key, std::vector<ConnectionPtr> missing) {
    const std::uint64_t handle = object::key::handle_of(key->hsm_handle());
    {
        // Check and insert happen under one lock, so two refreshes that end at the same time
        // cannot both start a copy. The lock is released before the task is created, since the
        // task takes the same mutex when it ends.
        std::lock_guard guard(registry->mutex);
        if (registry->being_deleted.contains(handle)) return;
        if (!registry->replicating.insert(handle).second) return;
    }
    kestrion_sdk_common::task_logging::create_child_task_on_cluster(
        [](std::shared_ptr<cluster_view::KeyAvailabilityRegistry> registry,
           std::vector<ConnectionPtr> connections, std::shared_ptr<PersistentHsmKey> key,
           std::vector<ConnectionPtr> missing,
           std::uint64_t handle) -> boost::asio::awaitable<void> {
            const auto outcome = co_await synchronize_cluster::replicate_key_to_missing_hsms(
                std::move(connections), std::move(key), std::move(missing));
            // Both changes are made under one lock, so no other refresh can see the handle as
            // neither being copied nor being deleted. After a deletion was detected,
            // start_replication returns early for this handle.
            std::lock_guard guard(registry->mutex);
            registry->replicating.erase(handle);
            if (outcome == synchronize_cluster::ReplicationOutcome::KeyBeingDeleted) {
                registry->being_deleted.insert(handle);
            }
        }(registry, std::move(connections), std::move(key), std::move(missing), handle));
}

// Probes every HSM not yet known to hold the key, sends the resulting node list once and closes
// the channel. An HSM that answers that it does not hold the key leaves the key's node set, and
// receives a copy when the key is known on enough others.
boost::asio::awaitable<void> trigger_persistent_key_find(
    std::vector<ConnectionPtr> connections, std::shared_ptr<PersistentHsmKey> key,
    NodeChannel::Sender sender, std::shared_ptr<cluster_view::KeyAvailabilityRegistry> registry) {
    const std::uint64_t handle = object::key::handle_of(key->hsm_handle());
    std::vector<boost::asio::awaitable<Probe>> probes;
    for (const auto& connection : connections) {
        // Here too the lambda has no captures, because it is destroyed long before the probe
        // coroutine finishes.
        probes.push_back([](ConnectionPtr connection, std::shared_ptr<PersistentHsmKey> key,
                            std::uint64_t handle) -> boost::asio::awaitable<Probe> {
            constexpr std::string_view log_target = availability_impl_target;
            const auto node = connection->get_node_id();
            // Without a node id an answer could not be recorded, so no request is sent. The
            // connection counts neither as holding nor as lacking the key.
            if (!node) co_return Probe{};
            // HSMs already known to hold the key are not asked again, which limits the traffic of
            // a refresh to the open questions.
            if (key->is_available_on(*node)) co_return Probe{node, false};
            auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
            if (!session_handle) co_return Probe{};
            auto found = co_await find_key_by_hsm_handle(handle, connection, *session_handle);
            if (!found) {
                if (found.error().variant() == FindSingleKeyError::Variant::KeyNotFound) {
                    KLOG_DEBUG("Key {} not found in {}", handle, connection->display());
                    co_return Probe{std::nullopt, true};
                }
                KLOG_WARN("Unable to fetch key {} availability data from {}. Error: {}", handle,
                          connection->display(), found.error().message());
                co_return Probe{};
            }
            if (!*found) {
                KLOG_DEBUG("Key {} not found in {}", handle, connection->display());
                co_return Probe{std::nullopt, true};
            }
            co_return Probe{node, false};
        }(connection, key, handle));
    }
    auto probed = co_await cluster_detail::join_all(std::move(probes));
    std::vector<ConnectionPtr> missing;
    // Pairs result i with connection i, which relies on join_all keeping the order of the
    // coroutines it was given.
    for (std::size_t i = 0; i < probed.size(); ++i) {
        if (probed[i].node) key->add_available_node(*probed[i].node);
        if (probed[i].missing) missing.push_back(connections[i]);
    }
    auto nodes = key->available_nodes();
    // Sent before any copy is started, so followers wait for the probes but not for the
    // replication. The channel closes when this coroutine ends and destroys the sender, which ends
    // the loop in follow_update.
    sender.send(NodeList(nodes.begin(), nodes.end()));
    // The count includes nodes that were known before this refresh. Below the minimum, nothing is
    // copied, even if an HSM reported the key as missing.
    if (!missing.empty() && nodes.size() >= kMinimumKeyAvailability) {
        start_replication(registry, std::move(connections), std::move(key), std::move(missing));
    }
}

// Follows one refresh to its end, adding every node it reports to `key`; the last follower
// removes the registry entry.
boost::asio::awaitable<void> follow_update(
    NodeChannel::Receiver receiver, std::shared_ptr<PersistentHsmKey> key,
    std::shared_ptr<cluster_view::KeyAvailabilityRegistry> registry, std::uint64_t handle) {
    // Different key objects can share a handle, so each follower writes the reported nodes into
    // its own object. The loop ends when changed() reports the channel as closed.
    while (co_await receiver.changed()) {
        for (auto node : receiver.borrow()) key->add_available_node(node);
    }
    // Locked only after the loop, so the mutex is not held while waiting. Once the entry is gone,
    // the next subscriber starts a new refresh.
    std::lock_guard guard(registry->mutex);
    registry->pending.erase(handle);
}

// The receiver of the refresh running for the key's handle, starting one when none runs.
NodeChannel::Receiver subscribe_update(
    std::vector<ConnectionPtr> connections, std::shared_ptr<PersistentHsmKey> key,
    const std::shared_ptr<cluster_view::KeyAvailabilityRegistry>& registry, std::uint64_t handle) {
    // Held from the search to the insertion, so two callers that find no entry cannot both start a
    // refresh for the same handle.
    std::lock_guard guard(registry->mutex);
    auto found = registry->pending.find(handle);
    if (found == registry->pending.end()) {
        auto [sender, receiver] = NodeChannel::create(NodeList{});
        kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            trigger_persistent_key_find(std::move(connections), key, std::move(sender), registry));
        found = registry->pending.emplace(handle, std::move(receiver)).first;
    }
    return found->second;
}

}  // namespace

// Returns the handle once the key is known on enough HSMs, and an empty optional if it is not even
// after a refresh. It answers from what the key object already knows if it can, then starts or
// joins a refresh, and waits for it only when the known nodes do not suffice. An ephemeral key has
// no availability to check, so its handle is returned as it is.
boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, GetHsmConnectionError>>
get_hsm_handle(std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    constexpr std::string_view log_target = availability_impl_target;
    auto cluster = session->provider_connection_arc();
    if (!cluster) co_return std::unexpected(cluster.error());
    auto connections = co_await session->get_hsm_connections();
    if (!connections) co_return std::unexpected(connections.error());
    if (!key.persistent()) co_return std::optional<std::uint64_t>(key.handle());

    auto persistent = key.persistent();
    const std::uint64_t handle = key.handle();
    // A refresh probes only the HSMs not known to hold the key: with none of those it would
    // learn nothing, so the common case (the key known on every connected HSM) costs no task.
    const bool nothing_to_probe =
        std::ranges::all_of(*connections, [&persistent](const ConnectionPtr& connection) {
            // A connection without a node id is skipped, as the probe could learn nothing from it
            // either.
            const auto node = connection->get_node_id();
            return !node || persistent->is_available_on(*node);
        });
    // Both parts are needed. If one connected HSM is not known to hold the key, a refresh runs
    // even though the minimum is met, and this is also how an HSM that lacks the key gets its
    // copy. With the availability check disabled, the number of nodes does not matter.
    if (nothing_to_probe && ((*cluster)->disable_key_availability_check() ||
                             persistent->available_node_count() >= kMinimumKeyAvailability)) {
        co_return std::optional<std::uint64_t>(handle);
    }
    auto registry = (*cluster)->key_availability_registry();
    auto receiver = subscribe_update(*connections, persistent, registry, handle);
    // Followed in the background as well, because the function may return before the refresh is
    // done. The nodes it finds then still reach this key object for later calls.
    kestrion_sdk_common::task_logging::create_child_task_on_cluster(
        follow_update(receiver, persistent, registry, handle));

    // With no connected HSM known to hold the key, the handle could not be used anywhere, so the
    // refresh is awaited even when the availability check is disabled.
    if (RirazuSessionInternal::get_persistent_key_available_connections(*connections, *persistent)
            .empty()) {
        KLOG_INFO("Need to update available nodes on key {}", handle);
        co_await follow_update(receiver, persistent, registry, handle);
    }
    // Tested again because the wait above may have added nodes. If one connected HSM has the key
    // and the minimum is met, the caller goes on here while the refresh continues.
    if ((*cluster)->disable_key_availability_check() ||
        persistent->available_node_count() >= kMinimumKeyAvailability) {
        co_return std::optional<std::uint64_t>(handle);
    }
    KLOG_INFO("Updating Key {} availability information from all nodes", handle);
    co_await follow_update(receiver, persistent, registry, handle);
    KLOG_INFO("Key {}, Availability: {{{}}}", handle,
              fmt::join(persistent->available_nodes(), ", "));
    if (persistent->available_node_count() >= kMinimumKeyAvailability) {
        co_return std::optional<std::uint64_t>(handle);
    }
    co_return std::optional<std::uint64_t>();
}

// The fast path of get_hsm_handle without a coroutine or any traffic. Empty means only that no
// answer is ready without further work, not that the key is unavailable; ephemeral keys give empty
// as well. If `healthy` is empty, all_of is true and the node count or the disabled check alone
// decides.
std::optional<std::uint64_t> get_hsm_handle_now(const SessionCluster& cluster,
                                                const std::vector<ConnectionPtr>& healthy,
                                                const HsmKey& key) {
    const auto& persistent = key.persistent();
    if (!persistent) return std::nullopt;
    const bool nothing_to_probe =
        std::ranges::all_of(healthy, [&persistent](const ConnectionPtr& connection) {
            const auto node = connection->get_node_id();
            return !node || persistent->is_available_on(*node);
        });
    if (nothing_to_probe && (cluster.disable_key_availability_check() ||
                             persistent->available_node_count() >= kMinimumKeyAvailability)) {
        return key.handle();
    }
    return std::nullopt;
}

// Judges by the nodes recorded in the key object and asks no HSM, so the answer is as fresh as the
// last lookup or refresh. Ephemeral keys pass, as the minimum applies to persistent keys only.
bool is_key_availability_met(const HsmKey& key) {
    constexpr std::string_view log_target = availability_target;
    auto persistent = key.persistent();
    if (!persistent) return true;
    const auto count = persistent->available_node_count();
    if (count >= kMinimumKeyAvailability) return true;
    KLOG_DEBUG("Key({}) must be available on at least {} HSMs, but is actually on {} HSMs",
               key.handle(), kMinimumKeyAvailability, count);
    return false;
}

// Looks at the recorded node count alone. Unlike get_hsm_handle, it does not consult the setting
// that disables the availability check, so a key below the minimum gives an empty result
// regardless of it.
std::optional<std::uint64_t> get_hsm_handle_availability_checked(const PersistentHsmKey& key) {
    if (key.available_node_count() < kMinimumKeyAvailability) return std::nullopt;
    return object::key::handle_of(key.hsm_handle());
}

}  // namespace provider_orvo::session::key_management
