// The connect sequence of one HSM, the end-to-end send path, session authorisation and the
// keep-alive sender of a built link.
#include <provider_orvo/hsm_connection/hsm_connection_internal.hpp>

#include <kestrion_provider_common/server_connection/server_connection.hpp>
#include <kestrion_sdk_common/channel.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/task_logging.hpp>
#include <kestrion_sdk_common/timer_settings.hpp>
#include <orvo_marshaling/admin/hsm_info.hpp>
#include <orvo_marshaling/common/request_buffers.hpp>
#include <orvo_marshaling/e2e_channel/e2e_channel.hpp>
#include <orvo_marshaling/keep_alive/keep_alive.hpp>

#include <array>
#include <cstring>

namespace provider_orvo::hsm_connection::hsm_connection_internal {
namespace {
constexpr std::string_view log_target =
    "kestrion_provider::orvo::hsm_connection::hsm_connection_internal";

// Session handles carry the issuing device in their two high bits.
constexpr std::uint32_t kSessionHandleMask = 0x3FFFFFFF;

// Moves a concrete error onto the heap behind the common error pointer, so that failures of
// different types can travel through one channel.
template <class E>
kestrion_core::SharedInnerError shared(E error) {
    return std::make_shared<E>(std::move(error));
}

// Puts four bytes together, lowest first: 01 02 00 00 gives 1 + 2 * 256 = 513. Each byte is
// widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit. There is no bounds check, so offset + 4 must fit within the span.
std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Applies to each request of the connect sequence separately, not to the sequence as a whole.
std::chrono::nanoseconds connect_request_timeout() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        kestrion_sdk_common::timer_settings().connect_request_timeout);
}

using error::from_request_error;
using HV = HsmConnectionError::Variant;

}  // namespace

// ----- server properties ----------------------------------------------------------------------

std::uint32_t ServerProperties::node_id() const noexcept {
    // The accessors here read fixed offsets of one raw block: partition name at 0 to 15, node id
    // at 16, zone id at 20, key at 24 to 55, pairing value at 56 to 63. The block must hold at
    // least 64 bytes, and a change to one offset must not make the fields overlap.
    return read_le32(management_server_info, 16);
}
std::uint32_t ServerProperties::zone_id() const noexcept {
    return read_le32(management_server_info, 20);
}
std::uint64_t ServerProperties::link_pairing_value() const noexcept {
    // Low word at 56, high word at 60. If they read 1 and 2, the result is 0x0000000200000001. The
    // high word is widened to 64 bits first, because shifting a 32-bit value by 32 is undefined.
    return static_cast<std::uint64_t>(read_le32(management_server_info, 56)) |
           static_cast<std::uint64_t>(read_le32(management_server_info, 60)) << 32;
}
std::span<const std::uint8_t> ServerProperties::partition_name() const noexcept {
    // All 16 bytes, with nothing trimmed. The span points into this object, so the
    // ServerProperties must outlive it.
    return std::span<const std::uint8_t>(management_server_info).first(16);
}
std::span<const std::uint8_t, 32> ServerProperties::password_encryption_key() const noexcept {
    // Offset and length are template arguments, which gives the span its fixed size of 32 in the
    // type. It also points into this object and must not outlive it.
    return std::span<const std::uint8_t>(management_server_info).subspan<24, 32>();
}

namespace server_properties {
namespace {
constexpr std::string_view log_target =
    "kestrion_provider::orvo::hsm_connection::server_properties";
}  // namespace

boost::asio::awaitable<std::expected<orvo_api_sys::ComponentVersion, ServerHandshakeError>>
perform_version_handshake_with_server(std::shared_ptr<ServerConnection> link) {
    using orvo_marshaling::server_handshake::ServerVersionInfoCommandBuilder;
    using V = ServerHandshakeError::Variant;
    // Building, sending and parsing report the same variant, ServerVersionExchange, so an error
    // names the phase of the handshake and carries the exact cause inside. The other handshake
    // steps follow this pattern with variants of their own.
    auto request = ServerVersionInfoCommandBuilder::create_daemon_version_packet(
        kDaemonVersionMajor, kDaemonVersionMinor);
    if (!request)
        co_return std::unexpected(ServerHandshakeError(V::ServerVersionExchange, request.error()));
    KLOG_TRACE("Successfully created server version request. {}", request->debug());
    auto response = co_await link->send(std::move(*request), connect_request_timeout());
    if (!response)
        co_return std::unexpected(ServerHandshakeError(V::ServerVersionExchange, response.error()));
    KLOG_TRACE("Successfully requested server version.");
    auto version =
        orvo_marshaling::server_handshake::process_component_version_response(std::move(*response));
    if (!version)
        co_return std::unexpected(ServerHandshakeError(V::ServerVersionExchange, version.error()));
    KLOG_INFO(
        "Version handshake with server succeeded. Received version: ComponentVersion {{ major: {}, "
        "minor: {} }}",
        version->major, version->minor);
    // handshake checks only that this step succeeded; the version numbers themselves end up in the
    // log.
    co_return *version;
}

boost::asio::awaitable<std::expected<ManagementServerInfo, ServerHandshakeError>>
exchange_information_with_management_connection_server(std::shared_ptr<ServerConnection> link) {
    using orvo_marshaling::server_handshake::ManagementConnectionServerInfo;
    using V = ServerHandshakeError::Variant;
    auto request = ManagementConnectionServerInfo::create_request();
    if (!request)
        co_return std::unexpected(ServerHandshakeError(V::ServerInfoExchange, request.error()));
    KLOG_TRACE("Successfully created management connection server info request.");
    auto response = co_await link->send(std::move(*request), connect_request_timeout());
    if (!response)
        co_return std::unexpected(ServerHandshakeError(V::ServerInfoExchange, response.error()));
    KLOG_TRACE("Successfully received management connection server info response.");
    auto info = ManagementConnectionServerInfo::process_response(std::move(*response));
    if (!info) co_return std::unexpected(ServerHandshakeError(V::ServerInfoExchange, info.error()));
    // The returned block becomes management_server_info, from which the node id, zone id,
    // partition name and pairing value are later read.
    co_return *info;
}

boost::asio::awaitable<std::expected<InitializationProps, ServerHandshakeError>>
initialize_app_on_hsm(std::shared_ptr<ServerConnection> link) {
    using orvo_marshaling::app_initialize::ApplInitializeCommand;
    using V = ServerHandshakeError::Variant;
    auto request = ApplInitializeCommand::create_initialize_request();
    if (!request)
        co_return std::unexpected(ServerHandshakeError(V::AppInitialization, request.error()));
    KLOG_TRACE("Sending initialize request to HSM.");
    auto response = co_await link->send(std::move(*request), connect_request_timeout());
    if (!response)
        co_return std::unexpected(ServerHandshakeError(V::AppInitialization, response.error()));
    KLOG_TRACE("Received response for initialize request from HSM.");
    // The initialization value in this answer goes into the set-up of both end-to-end channels, so
    // this step has to come before either of them is created.
    auto props = InitializationProps::from_hsm_response(std::move(*response));
    if (!props)
        co_return std::unexpected(ServerHandshakeError(V::AppInitialization, props.error()));
    co_return *props;
}

}  // namespace server_properties

std::expected<void, ServerHandshakeError> send_sdk_version_to_server(ServerConnection& link,
                                                                     const SdkVersion& version) {
    namespace log_scope = server_properties;
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::hsm_connection::server_properties";
    using V = ServerHandshakeError::Variant;
    auto request =
        orvo_marshaling::server_handshake::QelvoClientVersionInfo::create_request(version);
    if (!request) return std::unexpected(ServerHandshakeError(V::QelvoVersion, request.error()));
    KLOG_TRACE("Successfully created QELVO version request. {}", request->debug());
    // No answer is awaited, so an error here means that the message could not be handed to the
    // link, not that the server disliked the version. Even so, handshake treats it as fatal.
    auto sent = link.send_no_response(std::move(*request));
    if (!sent) {
        return std::unexpected(ServerHandshakeError(
            V::QelvoVersion,
            kestrion_provider_common::dispatcher::dispatcher_error::to_request_error(
                sent.error())));
    }
    KLOG_TRACE("Successfully sent the QELVO version request.");
    return {};
}

boost::asio::awaitable<std::expected<ServerProperties, ServerHandshakeError>>
ServerProperties::handshake(std::shared_ptr<ServerConnection> management, SdkVersion sdk_version) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::hsm_connection::server_properties";
    // The steps run strictly one after another on the management link: version, SDK version,
    // server information, application initialization. The first failure ends the handshake, and
    // the properties are returned only when both data blocks are complete.
    auto version = co_await server_properties::perform_version_handshake_with_server(management);
    if (!version) co_return std::unexpected(version.error());
    KLOG_TRACE("Server version exchange succeeded");
    if (auto sent = send_sdk_version_to_server(*management, sdk_version); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto info = co_await server_properties::exchange_information_with_management_connection_server(
        management);
    if (!info) co_return std::unexpected(info.error());
    KLOG_TRACE("Server information exchange succeeded");
    auto props = co_await server_properties::initialize_app_on_hsm(management);
    if (!props) co_return std::unexpected(props.error());
    KLOG_TRACE("Application initialization with server succeeded");
    co_return ServerProperties{*info, *props};
}

boost::asio::awaitable<std::expected<void, ServerHandshakeError>>
ServerProperties::cryptographic_connection_handshake(
    ServerProperties properties, std::shared_ptr<ServerConnection> cryptographic) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::hsm_connection::server_properties";
    using orvo_marshaling::server_handshake::CryptographicConnectionServerInfo;
    using V = ServerHandshakeError::Variant;
    // The pairing value came from the management link's handshake and is sent here on the second
    // connection, which ties the two together. The management handshake must therefore have
    // finished first.
    auto request =
        CryptographicConnectionServerInfo::create_request(properties.link_pairing_value());
    if (!request)
        co_return std::unexpected(ServerHandshakeError(V::ServerInfoExchange, request.error()));
    KLOG_TRACE("Successfully created cryptographic connection server info request.");
    auto response = co_await cryptographic->send(std::move(*request), connect_request_timeout());
    if (!response)
        co_return std::unexpected(ServerHandshakeError(V::ServerInfoExchange, response.error()));
    KLOG_TRACE("Successfully received cryptographic connection server info response.");
    // Only whether the answer is valid matters; no data from it is kept.
    auto checked = CryptographicConnectionServerInfo::process_response(std::move(*response));
    if (!checked)
        co_return std::unexpected(ServerHandshakeError(V::ServerInfoExchange, checked.error()));
    co_return std::expected<void, ServerHandshakeError>{};
}

// ----- end-to-end send path -------------------------------------------------------------------

bool has_zoz_server_error(const orvo_api_sys::zoz_msg_fixed& header) {
    // Decides whether an exchange is counted as an error or a success in the metrics. The response
    // is processed further in both cases, so the answer here does not change what the caller
    // receives.
    const std::uint32_t s = header.status;
    // These three statuses count as no error. 183 and 187 are also the gaps left in the ranges
    // below, so without this test they would be logged as unknown.
    if (s == 0 || s == 183 || s == 187) return false;
    // Statuses outside the list, such as 540 between 539 and 541, are unknown: they cause a
    // warning and count as no error. A new status has to be added here to be counted.
    const bool known = (s >= 128 && s <= 182) || (s >= 184 && s <= 186) || (s >= 188 && s <= 251) ||
                       s == 255 || (s >= 257 && s <= 273) || (s >= 280 && s <= 297) ||
                       (s >= 300 && s <= 311) || (s >= 320 && s <= 326) || (s >= 512 && s <= 539) ||
                       (s >= 541 && s <= 561) || (s >= 600 && s <= 633) ||
                       (s >= 1000 && s <= 1012) || (s >= 1500 && s <= 1510) || s == 1514 ||
                       s == 1515 || s == 0xFFFF0000u || s == 0xFFFF0001u;
    if (!known) {
        KLOG_WARN("Failed to match {} to an HSMReturnValue. Failing open.", s);
        return false;
    }
    // A known error status is not enough; the message type must be one of three as well. Status
    // 200 with type 87 gives true, status 200 with type 90 gives false.
    return header.msg_type == 86 || header.msg_type == 87 || header.msg_type == 88;
}

namespace {

// Encrypts the request, sends it on the server link, counts the outcome and decrypts the answer.
// The request is taken by reference and used after suspension, so the awaiting caller must keep it
// alive until the exchange ends, as the callers do by holding the prepared packet in their own
// frame.
template <class Response>
boost::asio::awaitable<std::expected<Response, HsmConnectionError>> exchange_e2e(
    std::chrono::nanoseconds timeout, const orvo_marshaling::common::HsmRequestT& request,
    orvo_marshaling::e2e_channel::FragmentLengths fragments, ConnectionWrapper link,
    std::shared_ptr<HsmConnectionMetrics> metrics) {
    auto outer = co_await link.e2e->create_e2e_request(request, fragments);
    // A failure to encrypt or to send returns before the counters are reached, so it adds neither
    // a success nor an error.
    if (!outer) co_return std::unexpected(outer.error());
    KLOG_TRACE("Successfully encrypted e2e request.");
    auto response = co_await link.link->send(std::move(*outer), timeout);
    if (!response) co_return std::unexpected(from_request_error(response.error()));
    KLOG_TRACE("Received response for e2e request from HSM.");
    // Looks at the outer header while the response is still whole; it is moved into the decryption
    // afterwards.
    if (has_zoz_server_error(response->header)) {
        co_await metrics->add_error();
    } else {
        co_await metrics->add_success();
    }
    if constexpr (std::is_same_v<Response, HsmResponse>) {
        co_return co_await link.e2e->process_e2e_response(std::move(*response));
    } else {
        co_return co_await link.e2e->process_e2e_secret_response(std::move(*response));
    }
}

}  // namespace

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_to_e2e(
    std::chrono::nanoseconds timeout, const orvo_marshaling::common::HsmRequestT& request,
    orvo_marshaling::e2e_channel::FragmentLengths fragments, ConnectionWrapper link,
    std::shared_ptr<HsmConnectionMetrics> metrics) {
    // Hands back the awaitable of exchange_e2e without waiting, so request must stay valid until
    // the caller has finished awaiting it.
    return exchange_e2e<HsmResponse>(timeout, request, fragments, std::move(link),
                                     std::move(metrics));
}

// Authorises one session by a command on the management channel. new_ calls it first for the
// management session itself, then for the cryptographic one, which is also authorised over the
// management channel and not over its own.
boost::asio::awaitable<std::expected<void, HsmConnectionError>> perform_session_authorization(
    ConnectionWrapper management, std::shared_ptr<HsmConnectionMetrics> metrics,
    std::uint32_t session_handle) {
    using orvo_marshaling::authorize_session::AuthorizeSessionCommandBuilder;
    // The first handle names the session that carries the command, the second the one to
    // authorise. For the management session both are the same.
    AuthorizeSessionCommandBuilder builder{management.e2e->e2e_session_handle(), session_handle};
    auto request = builder.create_authorize_request();
    if (!request) {
        co_return std::unexpected(
            HsmConnectionError(HV::AuthorizeSessionRequestFailed, request.error()));
    }
    KLOG_TRACE("Sending authorize request to HSM.");
    auto prepared = orvo_marshaling::e2e_channel::prepare_packet_data_wrapper(*request);
    if (!prepared) {
        co_return std::unexpected(
            HsmConnectionError(HV::E2eRequestProcessingError, std::move(prepared.error())));
    }
    KLOG_TRACE("Successfully formatted e2e request.");
    auto response = co_await send_to_e2e(connect_request_timeout(), prepared->request,
                                         prepared->fragments, management, metrics);
    // A failed exchange and a refusal in the response both become AuthorizeSessionFailed, with the
    // cause inside; failures before the send have variants of their own.
    if (!response) {
        co_return std::unexpected(HsmConnectionError(HV::AuthorizeSessionFailed, response.error()));
    }
    KLOG_TRACE("Received authorize session response from the HSM using e2e.");
    auto checked = AuthorizeSessionCommandBuilder::process_authorize_response(std::move(*response));
    if (!checked) {
        co_return std::unexpected(HsmConnectionError(HV::AuthorizeSessionFailed, checked.error()));
    }
    KLOG_TRACE("Authorization command succeeded on HSM.");
    co_return std::expected<void, HsmConnectionError>{};
}

namespace {

// The two values that new_ needs from the partition record; the rest of the record is not kept.
struct PartitionValues {
    std::uint64_t partition_value;
    std::uint8_t fips_state;
};

boost::asio::awaitable<std::expected<PartitionValues, HsmConnectionError>> get_partition_info(
    ConnectionWrapper management, std::shared_ptr<HsmConnectionMetrics> metrics,
    ServerProperties properties, std::uint32_t session_handle) {
    namespace gpi = orvo_marshaling::get_partition_info;
    KLOG_TRACE("Creating GetPartitionInfo request");
    // partition_name returns a view into properties. The parameter is taken by value and lives in
    // this coroutine's frame, so the view stays valid while the request is built.
    auto request =
        gpi::create_get_partition_info_request(session_handle, properties.partition_name());
    if (!request)
        co_return std::unexpected(HsmConnectionError(HV::InitializationError, request.error()));
    KLOG_TRACE("Invoking GetPartitionInfo on HSM");
    auto prepared = orvo_marshaling::e2e_channel::prepare_packet_data_wrapper(*request);
    if (!prepared) {
        co_return std::unexpected(
            HsmConnectionError(HV::E2eRequestProcessingError, std::move(prepared.error())));
    }
    KLOG_TRACE("Successfully formatted e2e request.");
    // Increment and decrement enclose the exchange with no return in between; the result is
    // checked after the decrement. Keep it so, or a failed request would stay counted as pending.
    metrics->increment_pending_requests();
    auto response = co_await send_to_e2e(connect_request_timeout(), prepared->request,
                                         prepared->fragments, management, metrics);
    metrics->decrement_pending_requests();
    if (!response) co_return std::unexpected(response.error());
    KLOG_TRACE("Processing GetPartitionInfo response");
    auto record = gpi::process_get_partition_info_response(std::move(*response));
    if (!record)
        co_return std::unexpected(HsmConnectionError(HV::InitializationError, record.error()));
    co_return PartitionValues{gpi::partition_value(*record), gpi::fips_state(*record)};
}

}  // namespace

// ----- the connect sequence -------------------------------------------------------------------

HsmConnectionInternal::HsmConnectionInternal(HsmInfo hsm_info,
                                             std::shared_ptr<HsmConnectionMetrics> metrics,
                                             ServerProperties server_properties,
                                             ConnectionWrapper management,
                                             std::optional<ConnectionWrapper> cryptographic,
                                             std::uint64_t partition_value, std::uint8_t fips_state)
    : hsm_info_(std::move(hsm_info)),
      metrics_(std::move(metrics)),
      server_properties_(server_properties),
      management_(std::move(management)),
      cryptographic_(std::move(cryptographic)),
      partition_value_(partition_value),
      fips_state_(fips_state) {}

// Builds a complete link or returns the first error. The management channel comes up first,
// because the cryptographic one needs its pairing value, its initialization value and its session
// for the authorisation. On an early return the local pointers release what was built so far;
// nothing is stored in an HsmConnection until this has succeeded.
boost::asio::awaitable<std::expected<std::shared_ptr<HsmConnectionInternal>, HsmConnectionError>>
HsmConnectionInternal::new_(LinkSettings settings) {
    // Done before a connection is opened, so unusable authentication data fails without network
    // traffic.
    auto checked = check_authentication_data(*settings.authentication_data);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto credentials = std::move(*checked);
    // One channel collects the out-of-band messages of both server connections: each gets a
    // sender, and the single receiver goes to the task started below.
    auto [oob_sender, oob_receiver] = kestrion_sdk_common::UnboundedChannel<HsmResponse>::create();
    auto metrics = std::make_shared<HsmConnectionMetrics>();

    auto management_link =
        co_await ServerConnection::new_(56, credentials, settings.network_data, settings.hsm_info,
                                        oob_sender, settings.reconnect_signal);
    if (!management_link)
        co_return std::unexpected(error::from_creation_error(management_link.error()));

    auto properties = co_await ServerProperties::handshake(*management_link, settings.sdk_version);
    if (!properties)
        co_return std::unexpected(error::from_server_handshake_error(properties.error()));
    // Used again for the cryptographic channel further down: both channels belong to the one
    // application initialised on the management link.
    const std::uint32_t application_value = properties->initialization_props.initialization_value;

    auto management_e2e = co_await RirazuE2eConnection::new_(
        *management_link, credentials, application_value, e2e_encryption::kManagementLinkKind);
    if (!management_e2e) co_return std::unexpected(management_e2e.error());
    // Pairs the encrypted session with the server link it was created on. The two must stay
    // together, since packets sealed by one session are sent on its own link.
    ConnectionWrapper management{*management_e2e, *management_link};

    // The management session has to be authorised before it can carry the commands that follow:
    // the authorisation of the cryptographic session and the partition query.
    if (auto authorised = co_await perform_session_authorization(
            management, metrics, management.e2e->e2e_session_handle());
        !authorised) {
        co_return std::unexpected(authorised.error());
    }

    // The claim decides whether a reader task is started for this link. The receiver is moved into
    // it, so there is at most one reader.
    if ((*management_link)->claim_out_of_band_task()) {
        kestrion_sdk_common::task_logging::create_child_task_on_cluster(
            out_of_band::handle_oob_response(std::move(oob_receiver), settings.hsm_info,
                                             settings.cluster_message_handler));
    }

    // Stays empty in one-link mode. Health check, keep-alive and mark_disconnected each test for
    // that before they touch the second link.
    std::optional<ConnectionWrapper> cryptographic;
    if (!settings.one_link) {
        // The last use of oob_sender, so it is moved: this frame then keeps no sender of its own
        // that would hold the channel open.
        auto crypto_link = co_await ServerConnection::new_(56, credentials, settings.network_data,
                                                           settings.hsm_info, std::move(oob_sender),
                                                           settings.reconnect_signal);
        if (!crypto_link)
            co_return std::unexpected(error::from_creation_error(crypto_link.error()));
        // The plain handshake pairs the connection first; the end-to-end session is then created
        // on top of it and gets its own handle, which is authorised next.
        if (auto handshake = co_await ServerProperties::cryptographic_connection_handshake(
                *properties, *crypto_link);
            !handshake) {
            co_return std::unexpected(error::from_server_handshake_error(handshake.error()));
        }
        auto crypto_e2e = co_await RirazuE2eConnection::new_(
            *crypto_link, credentials, application_value, e2e_encryption::kCryptographicLinkKind);
        if (!crypto_e2e) co_return std::unexpected(crypto_e2e.error());
        cryptographic = ConnectionWrapper{*crypto_e2e, *crypto_link};
        if (auto authorised = co_await perform_session_authorization(
                management, metrics, cryptographic->e2e->e2e_session_handle());
            !authorised) {
            co_return std::unexpected(authorised.error());
        }
    }

    // Uses the authorised management session. The result goes into the constructor, so a link
    // whose partition can't be read is not handed out at all.
    auto partition = co_await get_partition_info(management, metrics, *properties,
                                                 management.e2e->e2e_session_handle());
    if (!partition) co_return std::unexpected(partition.error());

    co_return std::make_shared<HsmConnectionInternal>(
        settings.hsm_info, std::move(metrics), *properties, std::move(management),
        std::move(cryptographic), partition->partition_value, partition->fips_state);
}

bool HsmConnectionInternal::is_healthy() const noexcept {
    // A missing management link means unhealthy, while a missing cryptographic wrapper is normal
    // in one-link mode. With two links, losing either one makes the whole connection unhealthy,
    // and reconnect_if_not_reconnecting then replaces both.
    if (!management_.link || !management_.link->is_healthy()) return false;
    return !cryptographic_ || (cryptographic_->link && cryptographic_->link->is_healthy());
}

namespace {

// Common path for ordinary and secret requests. Channel, metrics and request are owned by this
// coroutine's frame, so an exchange under way does not depend on the HsmConnectionInternal it was
// started from.
template <class Request>
boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>> send_on_channel(
    ConnectionWrapper channel, std::shared_ptr<HsmConnectionMetrics> metrics,
    std::unique_ptr<Request> request, std::chrono::nanoseconds timeout) {
    // Compares the low 30 bits only: 0x80000005 and 0x40000005 both reduce to 5 and match, whereas
    // 0x80000006 is rejected. A request made for another session, such as one from before a
    // reconnect, is stopped here before anything is sent.
    if ((request->session_handle() & kSessionHandleMask) !=
        (channel.e2e->e2e_session_handle() & kSessionHandleMask)) {
        co_return std::unexpected(HsmConnectionError(HV::E2eSessionHandleMismatch));
    }
    if constexpr (std::is_same_v<Request, HsmRequest>) {
        auto prepared = orvo_marshaling::e2e_channel::prepare_packet_data_wrapper(*request);
        if (!prepared) {
            co_return std::unexpected(
                HsmConnectionError(HV::E2eRequestProcessingError, std::move(prepared.error())));
        }
        KLOG_TRACE("Successfully formatted e2e request.");
        metrics->increment_pending_requests();
        // The packet is passed by reference; prepared lives in this frame until the exchange has
        // finished, which keeps that reference valid.
        auto result = co_await send_to_e2e(timeout, prepared->request, prepared->fragments,
                                           std::move(channel), metrics);
        metrics->decrement_pending_requests();
        co_return result;
    } else {
        // Differs from the branch above only in how the packet is prepared: the secret request is
        // written into a secret buffer. From the exchange on, both take the same path.
        auto prepared =
            orvo_marshaling::e2e_channel::prepare_packet_data_wrapper_into_secret_vec(*request);
        if (!prepared) {
            co_return std::unexpected(
                HsmConnectionError(HV::E2eRequestProcessingError, std::move(prepared.error())));
        }
        KLOG_TRACE("Successfully formatted e2e request.");
        metrics->increment_pending_requests();
        auto result = co_await send_to_e2e(timeout, prepared->request, prepared->fragments,
                                           std::move(channel), metrics);
        metrics->decrement_pending_requests();
        co_return result;
    }
}

}  // namespace

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnectionInternal::send_to_management_e2e(HsmRequest request,
                                              std::chrono::nanoseconds timeout) {
    // The channel and metrics are copied into the coroutine at the call, so the returned awaitable
    // holds no reference to this object.
    return send_on_channel(management_, metrics_, std::make_unique<HsmRequest>(std::move(request)),
                           timeout);
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnectionInternal::send_to_cryptographic_e2e(HsmRequest request,
                                                 std::chrono::nanoseconds timeout) {
    return send_on_channel(cryptographic(), metrics_,
                           std::make_unique<HsmRequest>(std::move(request)), timeout);
}

// The counterpart of send_on_channel for callers outside a coroutine: the same handle check,
// preparation, counting and decryption, but through the _now functions and without co_await.
// Changes to one path usually belong in the other too.
std::expected<HsmResponse, HsmConnectionError> HsmConnectionInternal::send_to_cryptographic_e2e_now(
    HsmRequest request, std::chrono::nanoseconds timeout) {
    const ConnectionWrapper& channel = cryptographic();
    if ((request.session_handle() & kSessionHandleMask) !=
        (channel.e2e->e2e_session_handle() & kSessionHandleMask)) {
        return std::unexpected(HsmConnectionError(HV::E2eSessionHandleMismatch));
    }
    // Must come before the payload is given away, since it reads the request. The buffer is
    // returned even when preparing failed, which is why the error check follows after it.
    auto prepared = orvo_marshaling::e2e_channel::prepare_packet_data_wrapper(request);
    // The request is in the inner packet: its buffer serves the thread's next one.
    orvo_marshaling::common::request_buffers::give_payload(request);
    if (!prepared) {
        return std::unexpected(
            HsmConnectionError(HV::E2eRequestProcessingError, std::move(prepared.error())));
    }
    KLOG_TRACE("Successfully formatted e2e request.");
    metrics_->increment_pending_requests();
    // The lambda gathers the early returns: whichever step fails, control comes back here and
    // reaches the one decrement below, so the pending count stays balanced.
    auto result = [&]() -> std::expected<HsmResponse, HsmConnectionError> {
        // Sealing reads the inner packet, so its payload may be given away only after this line.
        // As with the request, that happens before the error check.
        auto outer = channel.e2e->create_e2e_request_now(prepared->request, prepared->fragments);
        // The inner packet is sealed: its buffer serves the thread's next one.
        orvo_marshaling::common::request_buffers::give_payload(prepared->request);
        if (!outer) return std::unexpected(outer.error());
        KLOG_TRACE("Successfully encrypted e2e request.");
        auto response = channel.link->send_now(std::move(*outer), timeout);
        if (!response) return std::unexpected(from_request_error(response.error()));
        KLOG_TRACE("Received response for e2e request from HSM.");
        // Checked before the response is moved into decryption, as in exchange_e2e; a failed send
        // has returned already and is not counted.
        if (has_zoz_server_error(response->header)) {
            metrics_->add_error_now();
        } else {
            metrics_->add_success_now();
        }
        return channel.e2e->process_e2e_response_now(std::move(*response));
    }();
    metrics_->decrement_pending_requests();
    return result;
}

boost::asio::awaitable<
    std::expected<orvo_marshaling::common::SecretHsmResponse, HsmConnectionError>>
HsmConnectionInternal::send_to_cryptographic_e2e_for_secure_response(
    HsmRequest request, std::chrono::nanoseconds timeout) {
    // The copies are made when the coroutine starts running, not at the call, so the object must
    // still exist when the awaitable is first awaited. one_exchange ensures this by holding the
    // link for the whole wait.
    ConnectionWrapper channel = cryptographic();
    auto metrics = metrics_;
    if ((request.session_handle() & kSessionHandleMask) !=
        (channel.e2e->e2e_session_handle() & kSessionHandleMask)) {
        co_return std::unexpected(HsmConnectionError(HV::E2eSessionHandleMismatch));
    }
    auto prepared = orvo_marshaling::e2e_channel::prepare_packet_data_wrapper(request);
    if (!prepared) {
        co_return std::unexpected(
            HsmConnectionError(HV::E2eRequestProcessingError, std::move(prepared.error())));
    }
    KLOG_TRACE("Successfully formatted e2e request.");
    metrics->increment_pending_requests();
    // Calls exchange_e2e directly because send_to_e2e is fixed to the ordinary response type. The
    // template argument selects decryption into a SecretHsmResponse.
    auto result = co_await exchange_e2e<orvo_marshaling::common::SecretHsmResponse>(
        timeout, prepared->request, prepared->fragments, std::move(channel), metrics);
    metrics->decrement_pending_requests();
    co_return result;
}

boost::asio::awaitable<std::expected<HsmResponse, HsmConnectionError>>
HsmConnectionInternal::send_secret_request_to_cryptographic_e2e(SecretHsmRequest request,
                                                                std::chrono::nanoseconds timeout) {
    // Only the request is secret here; the answer comes back as an ordinary HsmResponse.
    return send_on_channel(cryptographic(), metrics_,
                           std::make_unique<SecretHsmRequest>(std::move(request)), timeout);
}

namespace {

// One keep-alive exchange on one server link. A failed send is the link's failure as a connection
// error (a lost link logs its reason), so the worker and its callers see what went wrong.
boost::asio::awaitable<std::expected<void, kestrion_core::SharedInnerError>> keepalive_on(
    std::shared_ptr<ServerConnection> link, std::shared_ptr<HsmConnectionMetrics> metrics,
    std::string hsm) {
    // Keep-alives have a time limit of their own, separate from those for connecting and for
    // client requests.
    auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        kestrion_sdk_common::timer_settings().keep_alive_request_timeout);
    KLOG_TRACE("Sending keep alive to server {}", hsm);
    // Goes straight to the server link without end-to-end wrapping, so it tests the connection and
    // not the encrypted session.
    auto response =
        co_await link->send(orvo_marshaling::keep_alive::create_keepalive_request(), timeout);
    if (!response) co_return std::unexpected(shared(from_request_error(response.error())));
    KLOG_TRACE("Received keep alive response from HSM {}", hsm);
    // An answer that arrives but is not valid fails the keep-alive and is counted as an error. A
    // failed send is not counted here, nor is a successful keep-alive.
    if (auto valid = orvo_marshaling::keep_alive::is_keepalive_response_valid(*response); !valid) {
        co_await metrics->add_error();
        co_return std::unexpected(shared(valid.error()));
    }
    co_return std::expected<void, kestrion_core::SharedInnerError>{};
}

// Runs one exchange and hands its outcome on: no error for success.
boost::asio::awaitable<void> answer_keepalive(
    boost::asio::awaitable<std::expected<void, kestrion_core::SharedInnerError>> exchange,
    kestrion_sdk_common::UnboundedSender<kestrion_core::SharedInnerError> answers) {
    // The result of the send below is ignored on purpose: after a first failure send_keepalive has
    // returned and its receiver may be gone, so a late answer has nowhere to go.
    auto result = co_await std::move(exchange);
    (void)answers.send(result ? nullptr : std::move(result.error()));
}

}  // namespace

boost::asio::awaitable<std::expected<void, kestrion_provider_common::keep_alive::KeepAliveError>>
HsmConnectionInternal::send_keepalive() {
    using kestrion_provider_common::keep_alive::KeepAliveError;
    // With a single link there is nothing to run side by side, so the exchange is awaited
    // directly, without tasks or channel.
    if (!cryptographic_) {
        auto single = co_await keepalive_on(management_.link, metrics_, hsm_info_.debug());
        if (!single) co_return std::unexpected(KeepAliveError(single.error()));
        co_return std::expected<void, KeepAliveError>{};
    }
    // Both links at once, each exchange a task of its own: the first failure ends the attempt
    // without waiting for the other link, whose exchange is abandoned and ends by itself.
    auto channel = kestrion_sdk_common::UnboundedChannel<kestrion_core::SharedInnerError>::create();
    auto receiver = std::move(channel.second);
    {
        // The tasks hold the only senders, so that the receiver learns if both are gone.
        auto answers = std::move(channel.first);
        // Each task gets copies of the link, the metrics and a sender, so it can finish even if
        // this object goes away after an early return.
        for (const auto* link : {&management_.link, &cryptographic_->link}) {
            (void)kestrion_sdk_common::task_logging::create_child_task_on_cluster(
                answer_keepalive(keepalive_on(*link, metrics_, hsm_info_.debug()), answers));
        }
    }
    // One answer per link, taken in order of arrival. If the first is null and the second an
    // error, the second pass fails the attempt; if the first is an error, the other is not waited
    // for. Two nulls mean success.
    for (int answered = 0; answered < 2; ++answered) {
        auto answer = co_await receiver.receive();
        // Both tasks gone without an answer (the runtime is stopping).
        if (!answer) {
            co_return std::unexpected(KeepAliveError(shared(HsmConnectionError::text(
                HV::ImplementationError, "Keep alive ended without an answer."))));
        }
        // Two levels: an empty optional, handled above, means that no answer came, while a null
        // pointer inside it means that the exchange succeeded.
        if (*answer) co_return std::unexpected(KeepAliveError(std::move(*answer)));
    }
    co_return std::expected<void, KeepAliveError>{};
}

// Ends the operations still waiting on both links with a disconnected error, so their callers
// don't sit out the timeout. connect_and_update_state calls it for a link that lost its claim. The
// link pointers themselves stay set.
void HsmConnectionInternal::mark_disconnected() {
    using kestrion_provider_common::dispatcher::dispatcher_error::DispatcherError;
    // The management link first, then the cryptographic one.
    if (management_.link) {
        management_.link->exit_all_active_operations(
            DispatcherError::disconnected("All pending messages cleared"));
    }
    // Both tests are needed: the wrapper is absent in one-link mode, and its link pointer is
    // checked just as for the management link.
    if (cryptographic_ && cryptographic_->link) {
        cryptographic_->link->exit_all_active_operations(
            DispatcherError::disconnected("All pending messages cleared"));
    }
}

}  // namespace provider_orvo::hsm_connection::hsm_connection_internal
