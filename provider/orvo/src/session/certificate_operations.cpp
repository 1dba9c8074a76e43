// Certificate objects in the certificate store of the HSM servers: each operation is one store
// request inside a server extension message, sent to the server of one HSM on that connection's
// cryptographic link (outside the end-to-end channel). Nothing here retries or fans out.
#include <cert_store_marshaling/cert_store.hpp>
#include <orvo_marshaling/admin/qelvo_ext.hpp>
#include <provider_orvo/cluster/rirazu_connection.hpp>

#include "object_services_common.hpp"

namespace provider_orvo::session::object_services {

using namespace detail;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::AttributeKind;
using kestrion_core::objects::AttributeValue;
using kestrion_core::objects::BoxedCertificate;
using kestrion_core::objects::CertificateRef;

namespace {

constexpr std::string_view log_target = "kestrion_provider::orvo::session::certificate_operations";
namespace store = cert_store_marshaling;
namespace ext = orvo_marshaling::qelvo_ext;

// The three names of an operation: with the option off, with the feature missing, and in the
// reply check's trace line.
struct Names {
    const char* option_off;
    const char* feature_missing;
    const char* reply;
};
constexpr Names kCreate{"Create Certificate", "create certificate", "create certificate"};
constexpr Names kFind{"Find Certificates", "find certificate", "Find Certificates"};
constexpr Names kDestroy{"Destroy Certificate", "destroy certificate", "destroy certificate"};
constexpr Names kGet{"Get Certificate Attribute Values", "get certificate attribute values",
                     "get certificate attribute values"};
// Shares its first name with kGet, so both reads give the same error text when the storage option
// is off; the other two names tell them apart.
constexpr Names kGetAll{"Get Certificate Attribute Values", "get all certificate attribute values",
                        "GetAllAttributeValues"};
constexpr Names kSet{"Set Attribute", "set certificate attribute", "set certificate attributes"};

// Bounds the paging loop in find_certificates, which would otherwise run on for as long as a
// server kept answering with a next token.
constexpr std::size_t kMaxFindRequests = 100000;

// The gates of every operation and the connection choice. `error_name`: the error type's name in
// the connection-choice log line (none: no line).
template <class E>
boost::asio::awaitable<std::expected<ConnectionPtr, E>> choose_connection(
    const std::shared_ptr<RirazuSessionInternal>& session, const Names& names, bool writes,
    const char* error_name) {
    // Tested before the cluster is even looked up, so a write in a read-only session gets the
    // read-only error whatever the storage option or feature says. Reads pass `writes` as false
    // and skip this gate.
    if (writes && session->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<E>());
    auto cluster = session->provider_connection_arc();
    if (!cluster) co_return std::unexpected(internal<E>(std::move(cluster.error())));
    // The option is tested before the feature: with both missing, the caller gets the `option_off`
    // text. Both gates come before the wait for a connection, so a refused operation never asks
    // the session for one.
    if (!(*cluster)->certificate_storage()) {
        co_return std::unexpected(
            E(CommonProviderError::operation_not_implemented(names.option_off)));
    }
    // The feature set is looked up by its raw byte value, hence the cast from the enum.
    if (!(*cluster)->allowed_features().contains(
            static_cast<std::uint8_t>(connection::client_data::Feature::CertificateOperations))) {
        co_return std::unexpected(
            E(CommonProviderError::operation_not_implemented(names.feature_missing)));
    }
    // The connection picked here serves the whole operation: callers keep it and pass it to each
    // exchange, and do not come back for another one if a send fails.
    auto connection = co_await session->get_hsm_connection();
    if (!connection) {
        if (error_name != nullptr) KLOG_ERROR("{}: {}", error_name, connection.error().message());
        co_return std::unexpected(
            connection_choice(connection.error(), internal<E>(connection.error())));
    }
    co_return std::move(*connection);
}

// Sends one store request to the connection's server; the reply's JSON or the operation's error.
template <class E>
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, E>> exchange(
    ConnectionPtr connection, std::vector<std::uint8_t> json, const Names& names,
    std::string failure_line) {
    // Wraps the store's JSON in the server extension message; a failure at this point is an
    // internal error, since nothing has been sent yet.
    auto request = ext::create_ext_request(std::move(json));
    if (!request) co_return std::unexpected(internal<E>(std::move(request.error())));
    // The connection gives out only a weak reference to its link. If the link is gone, the
    // operation ends as Disconnected without sending; if not, the locked pointer keeps it alive
    // across the wait below.
    auto hsm = connection->weak_hsm_connection().lock();
    if (!hsm) {
        KLOG_ERROR("{}", failure_line);
        co_return std::unexpected(device<E>(CommonDeviceError::Variant::Disconnected));
    }
    auto response = co_await hsm->send_to_cryptographic_server(std::move(*request));
    if (!response) {
        KLOG_ERROR("{}", failure_line);
        // Failures of the send itself go through the common mapping, unlike a bad reply envelope,
        // which is sorted out separately below.
        co_return std::unexpected(errors::map_common_errors<E>(std::move(response.error())));
    }
    // Only the extension envelope is opened here. What the store says inside the JSON is left to
    // the `process_response` of the calling operation, so success here does not yet mean that the
    // store carried out the request.
    auto payload = ext::process_orvo_ext_response(std::move(*response), names.reply);
    if (!payload) {
        // Throttling keeps its own device error so that a caller can tell a busy server from a
        // broken exchange; every other envelope failure becomes an internal error.
        if (payload.error().variant() == FV::Throttled)
            co_return std::unexpected(device<E>(CommonDeviceError::Variant::Throttled));
        co_return std::unexpected(internal<E>(std::move(payload.error())));
    }
    co_return std::move(*payload);
}

}  // namespace

// Shows the pattern the other operations follow: pass the gates and get a connection, build the
// store's JSON, exchange it, parse the reply. An error at any step ends the call, and since the
// gates come first, their errors win over those of a bad attribute list.
Pending<BoxedCertificate, cert::CreateCertificateError> create_certificate(
    std::shared_ptr<RirazuSessionInternal> session, std::vector<Attribute> attributes) {
    using E = cert::CreateCertificateError;
    auto connection = co_await choose_connection<E>(session, kCreate, true, nullptr);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto json = store::create_object::create_request(std::move(attributes));
    if (!json) co_return std::unexpected(std::move(json.error()));
    auto reply = co_await exchange<E>(
        *connection, std::move(json->json), kCreate,
        "Create certificate object operation failed due to connection error on " +
            (*connection)->display());
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return store::create_object::process_response(*reply);
}

// Gathers every page before it returns, so the iterator walks a finished list and sends no
// requests of its own. An error on a later page fails the whole search and drops the certificates
// found so far.
Pending<ks::find::CertificateIterator, cert::FindCertificatesError> find_certificates(
    std::shared_ptr<RirazuSessionInternal> session, std::vector<Attribute> attributes) {
    using E = cert::FindCertificatesError;
    auto connection = co_await choose_connection<E>(session, kFind, false, "FindCertificatesError");
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    std::deque<BoxedCertificate> found;
    std::optional<std::string> token;
    for (std::size_t request = 0; request < kMaxFindRequests; ++request) {
        // The attributes are passed without a move because each page repeats the same template;
        // only the token changes, and it is empty for the first request.
        auto json = store::find::create_request(attributes, token, std::nullopt);
        // Two layers of result: the outer one carries a real error, while an empty inner one ends
        // the search normally.
        if (!json) co_return std::unexpected(std::move(json.error()));
        // A template the store cannot hold matches nothing.
        if (!*json) break;
        // Each page goes to the connection chosen before the loop, so a token returns to the
        // server that issued it.
        auto reply = co_await exchange<E>(
            *connection, std::move((*json)->json), kFind,
            "Failed to retrieve certificates from connection " + (*connection)->display());
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        auto page = store::find::process_response(*reply);
        if (!page) co_return std::unexpected(std::move(page.error()));
        for (auto& certificate : page->certificates) found.push_back(std::move(certificate));
        // The missing token ends the search, not an empty page. Pages of 50, 50 and 10
        // certificates, with a token on the first two, take three requests and give 110
        // certificates.
        if (!page->next_token) break;
        token = std::move(page->next_token);
    }
    co_return ks::find::CertificateIterator(std::move(found));
}

Pending<void, cert::DestroyCertificateError> destroy_certificate(
    std::shared_ptr<RirazuSessionInternal> session, BoxedCertificate certificate) {
    using E = cert::DestroyCertificateError;
    auto connection =
        co_await choose_connection<E>(session, kDestroy, true, "DestroyCertificateError");
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // The text is taken now because the certificate is moved into the request below, while both
    // the failure line and the success line still need it. A null certificate is logged as "none"
    // and is not refused here but passed on to the request builder.
    const std::string handle = certificate ? certificate->debug() : std::string("none");
    KLOG_TRACE("Found Connection to trigger deletion");
    KLOG_TRACE("Generating a destroy certificate request packet");
    auto json = store::destroy_object::create_request(std::move(certificate));
    if (!json) co_return std::unexpected(std::move(json.error()));
    KLOG_TRACE("Sending destroy certificate request");
    auto reply = co_await exchange<E>(*connection, std::move(json->json), kDestroy,
                                      "Failed to delete certificate with handle: " + handle);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    KLOG_TRACE("Processing delete certificate response");
    auto done = store::destroy_object::process_response(*reply);
    // The store's own refusal is returned as it stands, so the success line below is logged only
    // once the reply has been parsed as a success.
    if (!done) co_return done;
    KLOG_INFO("Successfully deleted certificate handle: {}", handle);
    co_return std::expected<void, E>{};
}

Pending<std::vector<AttributeValue>, cert::GetCertificateAttributesError>
get_certificate_attribute_values(std::shared_ptr<RirazuSessionInternal> session,
                                 CertificateRef certificate, std::vector<AttributeKind> kinds) {
    using E = cert::GetCertificateAttributesError;
    auto connection =
        co_await choose_connection<E>(session, kGet, false, "GetCertificateAttributesError");
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    KLOG_TRACE("Found Connection to use to retrieve attribute values");
    // Checked after the gates, so a closed gate is reported before a null certificate. The check
    // has to stay ahead of the dereferences below.
    if (!certificate)
        co_return std::unexpected(internal<E>(
            store::CertificateStoreError(store::CertificateStoreError::Kind::NotAStoreHandle)));
    const std::string handle = certificate->debug();
    KLOG_TRACE("Generating a get attribute values request packet");
    // Counted before `kinds` is moved into the request builder; the comparison below depends on
    // it.
    const std::size_t requested = kinds.size();
    auto built = store::get_attribute_values::create_request(*certificate, std::move(kinds));
    if (!built) co_return std::unexpected(std::move(built.error()));
    // These names refer into `built`, which therefore has to outlive their use.
    auto& [json, unsupported] = *built;
    std::vector<AttributeValue> values;
    // A request goes out only if at least one kind can be asked for. With three kinds and one
    // unsupported, 1 differs from 3 and the store is asked; with all three unsupported, or with no
    // kinds at all, the counts match and nothing is sent.
    if (unsupported.size() != requested) {
        KLOG_TRACE("Sending get certificate attribute values request");
        auto reply = co_await exchange<E>(
            *connection, std::move(json.json), kGet,
            "Failed to retrieve attribute values of certificate with handle: " + handle);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        KLOG_TRACE("Processing get certificate attribute values response");
        auto parsed = store::get_attribute_values::process_response(*reply);
        if (!parsed) co_return std::unexpected(std::move(parsed.error()));
        values = std::move(*parsed);
    } else {
        KLOG_TRACE("No certificate attributes have been requested.");
    }
    // Unsupported kinds are reported as Invalid entries after the store's values, not as an error.
    // Asking for A, X, B with X unsupported puts X last, so callers should match results by kind
    // and not by position.
    for (auto kind : unsupported)
        values.emplace_back(kestrion_core::objects::attributes::Invalid{kind});
    co_return values;
}

Pending<std::vector<AttributeValue>, cert::GetAllCertificateAttributesError>
get_all_certificate_attribute_values(std::shared_ptr<RirazuSessionInternal> session,
                                     CertificateRef certificate) {
    using E = cert::GetAllCertificateAttributesError;
    auto connection =
        co_await choose_connection<E>(session, kGetAll, false, "GetAllCertificateAttributesError");
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    KLOG_TRACE("Found connection to retrieve attribute values");
    if (!certificate)
        co_return std::unexpected(internal<E>(
            store::CertificateStoreError(store::CertificateStoreError::Kind::NotAStoreHandle)));
    // Takes no list of kinds, so unlike the selective read there is nothing to sort out as
    // unsupported: a request is always sent and the parsed reply is the whole answer.
    auto json = store::get_all_attribute_values::create_request(*certificate);
    if (!json) co_return std::unexpected(std::move(json.error()));
    KLOG_TRACE("Sending get all certificate attribute values request");
    auto reply = co_await exchange<E>(
        *connection, std::move(json->json), kGetAll,
        "Failed to retrieve attribute values of certificate: " + certificate->debug());
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    KLOG_TRACE("Processing get all certificate attribute values response");
    co_return store::get_all_attribute_values::process_response(*reply);
}

Pending<void, cert::SetCertificateAttributesError> set_certificate_attribute(
    std::shared_ptr<RirazuSessionInternal> session, CertificateRef certificate,
    std::vector<Attribute> attributes) {
    using E = cert::SetCertificateAttributesError;
    // Passes `writes` as true, so a read-only session is turned away before the certificate or the
    // attributes are looked at.
    auto connection =
        co_await choose_connection<E>(session, kSet, true, "SetCertificateAttributesError");
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    if (!certificate)
        co_return std::unexpected(internal<E>(
            store::CertificateStoreError(store::CertificateStoreError::Kind::NotAStoreHandle)));
    // All attributes travel in one request, so there is one reply and one result for the whole
    // list. The certificate is only dereferenced, not moved, which leaves it usable for the
    // failure line below.
    auto json = store::set_attributes::create_request(*certificate, std::move(attributes));
    if (!json) co_return std::unexpected(std::move(json.error()));
    KLOG_TRACE("Sending set certificate attributes request");
    auto reply = co_await exchange<E>(
        *connection, std::move(json->json), kSet,
        "Failed to set attributes for certificate with handle: " + certificate->debug());
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    KLOG_TRACE("Processing set certificate attributes response");
    co_return store::set_attributes::process_response(*reply);
}

}  // namespace provider_orvo::session::object_services
