// The session's quorum operations: approving and deleting tokens, reading the cluster's M value,
// and the capability operations that fan the per-HSM steps out over every HSM of the cluster.
// Each fan-out runs its steps concurrently within the calling operation, waits for all of them
// and reports the first failure in connection order; nothing an HSM applied is rolled back.
#include <provider_orvo/object/key/hsm_key.hpp>
#include <provider_orvo/session/errors.hpp>
#include <provider_orvo/session/quorum/quorum.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/rsa_public_key.hpp>

#include <algorithm>

#include "../../cluster/join_all.hpp"
#include "../common_error_forms.hpp"

namespace provider_orvo::session {

namespace {
// Found by name at the KLOG calls in this file, which pass no target. The nested quorum namespace
// sees it too, since it lies inside provider_orvo::session.
constexpr std::string_view log_target = "kestrion_provider::orvo::session::quorum";

using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_core::CommonSessionError;
using orvo_api_sys::Service;
namespace kq = kestrion_core::session::quorum;
namespace q = provider_orvo::session::quorum;

// Every service whose remembered approval a successful deletion forgets, in that order.
constexpr Service kForgottenOnDelete[] = {Service::SERVICE_USER_MGMT, Service::SERVICE_MISC_CO,
                                          Service::SERVICE_SET_PARTITION_DATA,
                                          Service::SERVICE_USE_KEY, Service::SERVICE_MANAGE_KEY};

using common_error_forms::read_only;

// The signatures as the HSM's approval records; the first one that cannot be converted ends
// the approval before any HSM is asked.
std::expected<std::vector<orvo_api_sys::mofn_approval>, ApproveQuorumTokenError> approval_records(
    const std::vector<kq::QuorumSignature>& signatures) {
    using V = ApproveQuorumTokenError::Variant;
    using Kind = orvo_api_sys::MofnApprovalError::Kind;
    // Converts in input order and stops at the first bad signature, so the error describes that
    // one alone and no partial list is returned.
    std::vector<orvo_api_sys::mofn_approval> records;
    records.reserve(signatures.size());
    for (const auto& signature : signatures) {
        auto record = orvo_api_sys::mofn_approval::try_from_quorum_signature(
            signature.role, signature.username, signature.signature);
        if (record) {
            records.push_back(*record);
            continue;
        }
        // The length errors carry the length that was received, followed by 31 for usernames or
        // 256 for signatures, so that the message can show both numbers.
        switch (record.error().kind()) {
            case Kind::InvalidRole:
                return std::unexpected(ApproveQuorumTokenError(
                    V::InvalidRole, {kestrion_core::plain_field(signature.role.display())}));
            case Kind::InvalidUsernameLength:
                return std::unexpected(
                    ApproveQuorumTokenError(V::InvalidUsernameLength,
                                            {kestrion_core::number_field(signature.username.size()),
                                             kestrion_core::number_field(31)}));
            case Kind::NullInUsername:
                return std::unexpected(ApproveQuorumTokenError(V::NullInUsername));
            case Kind::InvalidSignatureLength:
                return std::unexpected(ApproveQuorumTokenError(
                    V::InvalidSignatureLength,
                    {kestrion_core::number_field(signature.signature.size()),
                     kestrion_core::number_field(256)}));
        }
    }
    return records;
}

}  // namespace

// ---------------------------------------------------------------- session bodies

Pending<void, ApproveQuorumTokenError> RirazuSession::approve_quorum_token(
    Bytes token, std::vector<kq::QuorumSignature> signatures) {
    using V = ApproveQuorumTokenError::Variant;
    // Presents one token with its signatures to each HSM and remembers it on success. The checks
    // before the fan-out run from login to session type, connections and signature conversion, and
    // the first that fails decides the error. The local copy of internal_ is used throughout, also
    // after the suspensions.
    auto keep = internal_;
    if (!co_await last_logged_in_username())
        co_return std::unexpected(ApproveQuorumTokenError(V::NotLoggedIn));
    if (keep->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<ApproveQuorumTokenError>());
    auto connections = co_await keep->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(errors::from_get_hsm_connection_error<ApproveQuorumTokenError>(
            std::move(connections.error())));
    // Built from copies, because token and signatures are still read below. The whole pair is
    // needed at the end, either to be remembered or to be compared with what was remembered
    // earlier.
    kq::QuorumApproval approval{token, signatures};
    auto records = approval_records(signatures);
    if (!records) co_return std::unexpected(std::move(records.error()));

    // The awaitables start only inside join_all. The token and records they are given are locals
    // of this coroutine, which stay alive until all steps have finished.
    std::vector<boost::asio::awaitable<std::expected<void, ApproveQuorumTokenError>>> steps;
    for (const auto& connection : *connections)
        steps.push_back(q::approve_quorum_token_on_hsm(connection, token, *records));
    auto approved =
        cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    // The service is read from the token itself, as the caller does not name one. It is the slot
    // for storing the approval on success and for looking it up on failure, so it is worked out
    // before the two paths part.
    const auto service = q::token_service(token);
    if (approved) {
        // The HSMs hold the approval either way; only a readable token can be remembered.
        if (!service)
            co_return std::unexpected(ApproveQuorumTokenError(V::InvalidQuorumAuthorization));
        keep->set_last_approved_token(static_cast<std::uint8_t>(*service), std::move(approval));
        co_return std::expected<void, ApproveQuorumTokenError>{};
    }
    // An approval this session already had accepted may be refused on a second presentation.
    if (service) {
        // The failure is turned into success only if the approval remembered for this service
        // equals the one just presented, signatures included. The same token with other signatures
        // does not match and returns the HSMs' error. An unreadable token has no slot to look in
        // and also ends in that error.
        const auto remembered = keep->get_last_approved_token(static_cast<std::uint8_t>(*service));
        if (remembered && *remembered == approval)
            co_return std::expected<void, ApproveQuorumTokenError>{};
    }
    co_return std::unexpected(std::move(approved.error()));
}

Pending<void, DeleteTokensError> RirazuSession::delete_quorum_tokens(
    std::optional<Bytes> token, std::optional<bool> delete_all) {
    // The caller's way to delete tokens, by token or by the delete_all choice. Remembered
    // approvals are dropped only after every HSM has succeeded; on a failure they all stay, even
    // though some HSMs may already have deleted their tokens.
    auto keep = internal_;
    auto deleted = co_await delete_tokens_on_every_hsm(std::move(token), delete_all);
    if (!deleted) co_return deleted;
    for (const auto service : kForgottenOnDelete)
        keep->clear_last_approved_token(static_cast<std::uint8_t>(service));
    co_return std::expected<void, DeleteTokensError>{};
}

Pending<void, DeleteTokensError> RirazuSession::delete_consumed_quorum_tokens(
    kq::QuorumApproval approval) {
    // For an approval that has been used up. Unlike delete_quorum_tokens it leaves other services'
    // approvals alone and touches only the slot of this token's service. If the token names no
    // readable service, the HSMs' deletion still counts as success and nothing is cleared.
    auto keep = internal_;
    // The token is copied into the call rather than moved, because approval is read again below to
    // find the slot and to make the conditional clear.
    auto deleted = co_await delete_tokens_on_every_hsm(approval.token, std::nullopt);
    if (!deleted) co_return deleted;
    if (const auto service = q::token_service(approval.token))
        keep->clear_last_approved_token_if(static_cast<std::uint8_t>(*service), approval);
    co_return std::expected<void, DeleteTokensError>{};
}

Pending<void, DeleteTokensError> RirazuSession::delete_tokens_on_every_hsm(
    std::optional<Bytes> token, std::optional<bool> delete_all) {
    using V = DeleteTokensError::Variant;
    // Shared by the two deletions above, and does not touch remembered approvals; each caller
    // decides which ones its success makes obsolete.
    auto keep = internal_;
    const std::uint32_t user_type = co_await last_logged_in_user_type();
    if (user_type == 0) co_return std::unexpected(DeleteTokensError(V::NotLoggedIn));
    // Comparing the optional with true matches only a set value of true. A user of type 1 may
    // therefore pass false or leave it unset, but is refused when asking to delete everything.
    if (user_type == 1 && delete_all == true)
        co_return std::unexpected(DeleteTokensError(V::AdminNotLoggedIn));
    if (keep->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<DeleteTokensError>());
    auto connections = co_await keep->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            DeleteTokensError(CommonProviderError::internal_error(std::move(connections.error()))));
    // The token and the choice are passed to each step as they are, unset values included, so
    // their combination is judged in the per-HSM step and not here.
    std::vector<boost::asio::awaitable<std::expected<void, DeleteTokensError>>> steps;
    for (const auto& connection : *connections)
        steps.push_back(q::delete_tokens_on_hsm(connection, token, delete_all));
    co_return cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
}

// Reads the one M value the cluster holds for a management service. Key services are refused
// before any connection is fetched, as their quorum is not a cluster-wide value. The
// partition-data gate for policy changes relies on this read.
Pending<std::uint8_t, ListQuorumValuesError> RirazuSession::get_quorum_m_value(Service service) {
    auto keep = internal_;
    if (q::is_key_service(service))
        co_return std::unexpected(
            ListQuorumValuesError(ListQuorumValuesError::Variant::KeyQuorumNotSuported));
    auto connections = co_await keep->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(errors::from_get_hsm_connection_error<ListQuorumValuesError>(
            std::move(connections.error())));
    co_return co_await q::get_m_value_all_connections(std::move(*connections), service);
}

}  // namespace provider_orvo::session

namespace provider_orvo::session::quorum {

namespace {

using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_core::CommonSessionError;
using kestrion_core::Role;
using kestrion_core::session::user_management::ModifyUserError;

// Given to validate_feature wherever this file handles SERVICE_SET_PARTITION_DATA on behalf of
// list_quorum_values, set_quorum_value or generate_quorum_token. The other services are not
// subject to that check.
constexpr std::uint8_t kMtlsConfigurationFeature = 0;

}  // namespace

// ---------------------------------------------------------------- folds

void fold_tokens(std::map<TokenKey, MergedToken>& merged, const TokenInfo& info) {
    // Merges one HSM's view of a token into the entry for its username, key handle and service.
    // Call it once per listed token, across all HSMs; listed_tokens then turns the result into the
    // public form. Later sightings can only lower or unset the time, set the difference flag or
    // unset the approvers, never undo such a change.
    const auto& token = info.token;
    TokenKey key{std::string(token.username.view()), token.key_handle,
                 static_cast<std::uint16_t>(token.service)};
    // A set, so that two HSMs naming the same approvers in a different order compare equal.
    std::set<std::string> approvers;
    for (const auto& name : info.approvers) approvers.emplace(name.view());
    const std::uint64_t time = static_cast<std::uint64_t>(token.timeout.count());
    // try_emplace either creates the entry or finds the earlier one, and fresh tells which. The
    // key is moved from here on and must not be read again.
    auto [it, fresh] = merged.try_emplace(std::move(key));
    MergedToken& entry = it->second;
    if (fresh) {
        entry.approvers = std::move(approvers);
        entry.node_counts[token.node_id] = 1;
        entry.time = time;
        entry.seen = 1;
        // The first HSM's value is the one that is shown, and the later ones are only compared
        // with it.
        entry.first_value = info.approval_field;
        return;
    }
    ++entry.seen;
    // Counts how often each node id was seen under this key; a node id met for the first time
    // starts at zero and becomes 1.
    ++entry.node_counts[token.node_id];
    // Two different non-zero times keep the smaller: 120 and 90 give 90. If just one of them is
    // zero, as with 0 and 90, no common time exists and the field is unset. Once unset it stays
    // so, since the outer test needs a value, and a third HSM cannot fill it again.
    if (entry.time && *entry.time != time) {
        if (*entry.time != 0 && time != 0) {
            entry.time = std::min(*entry.time, time);
        } else {
            entry.time.reset();
        }
    }
    if (info.approval_field != entry.first_value) entry.differs = true;
    // An unset approvers field means the HSMs disagree, which is different from an empty set,
    // where they agree that nobody has approved.
    if (entry.approvers && *entry.approvers != approvers) entry.approvers.reset();
}

std::vector<kq::Token> listed_tokens(const std::map<TokenKey, MergedToken>& merged,
                                     std::size_t answering) {
    // Produces one public token per merged entry, in the order of the map's keys. The answering
    // count must be the number of HSM listings that were folded in, because it is the yardstick
    // for missing tokens.
    std::vector<kq::Token> tokens;
    tokens.reserve(merged.size());
    for (const auto& [key, entry] : merged) {
        kq::Token token;
        token.username = key.username;
        const auto service = orvo_api_sys::service_from(key.service);
        // Three forms are possible: a service with a public code gets the code, one without gets
        // its name minus the prefix, and a number that matches no service is written out as
        // digits.
        if (const auto code = service ? code_for_service(*service) : std::nullopt) {
            token.service = *code;
        } else {
            constexpr std::string_view prefix = "SERVICE_";
            std::string name = service ? service_name(*service) : std::to_string(key.service);
            if (name.starts_with(prefix)) name.erase(0, prefix.size());
            token.service = std::move(name);
        }
        if (service && is_key_service(*service)) {
            kq::KeyTokenDetails details;
            details.key_handle = key.key_handle;
            // The minimum starts from the first node's count and not from zero, which would win
            // every comparison. Counts of 3, 2 and 3 give 2; zero is kept for an entry without
            // nodes.
            details.minimum_node_count =
                entry.node_counts.empty() ? 0 : entry.node_counts.begin()->second;
            for (const auto& [node, count] : entry.node_counts)
                details.minimum_node_count = std::min(details.minimum_node_count, count);
            token.details = details;
        } else {
            kq::ManagementTokenDetails details;
            // Zero approvals can mean that nobody approved or that the HSMs disagree;
            // approvers_differ tells the two apart, so read them together.
            details.approvals =
                entry.approvers ? static_cast<std::uint32_t>(entry.approvers->size()) : 0;
            details.approvers_differ = !entry.approvers;
            details.time_seconds = entry.time;
            // Each fold of the same key adds one to seen. With three HSMs answering and a token
            // folded twice, 2 differs from 3 and the token is marked as missing somewhere.
            details.missing_on_some_hsms = entry.seen != answering;
            details.value = entry.first_value;
            details.value_differs = entry.differs;
            token.details = details;
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// ---------------------------------------------------------------- capability operations

Pending<void, ModifyUserError> register_public_key(std::shared_ptr<RirazuSession> session,
                                                   std::string public_key,
                                                   kq::SignedQuorumToken signed_token) {
    using V = ModifyUserError::Variant;
    // Registers the logged-in user's public key on each HSM, along with the signed token that goes
    // with it. The login, the stored credential and the session type are checked before
    // connections are fetched, and key and signature are checked before any HSM is sent a request.
    const auto username = co_await session->last_logged_in_username();
    if (!username) co_return std::unexpected(ModifyUserError(V::NotLoggedIn));
    const std::uint32_t user_type = co_await session->last_logged_in_user_type();
    if (user_type == 0) co_return std::unexpected(ModifyUserError(V::NotLoggedIn));
    {
        // The block limits how long the read lock on the stored credential is held. The guard is
        // released at its end, before the connections are fetched and the HSMs are contacted, so
        // slow network work does not hold up a writer of the credential.
        auto cluster = session->internal()->provider_connection_arc();
        if (!cluster) co_return std::unexpected(ModifyUserError(V::NotLoggedIn));
        auto& stored = (*cluster)->stored_credential();
        auto guard = co_await stored.lock.read();
        if (!stored.credential) co_return std::unexpected(ModifyUserError(V::NotLoggedIn));
        // A credential that already uses MFA ends the operation here, while the lock still
        // guarantees that the credential just tested is the one being read.
        if (stored.credential->mfa) co_return std::unexpected(ModifyUserError(V::MfaEnabled));
    }
    if (session->internal()->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<ModifyUserError>());
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            errors::from_get_hsm_connection_error<ModifyUserError>(std::move(connections.error())));
    auto key = openssl_sys_binding::rsa_public_key::RsaPublicKey::from_pem_key(
        std::vector<std::uint8_t>(public_key.begin(), public_key.end()));
    if (!key)
        co_return std::unexpected(ModifyUserError(
            V::Quorum, kq::QuorumError(kq::QuorumError::Variant::InvalidPublicKey)));
    // The length must be settled before the copy below, because std::copy writes as many bytes as
    // the source has and does not look at the size of the fixed block.
    if (signed_token.signature.size() != 256)
        co_return std::unexpected(ModifyUserError(
            V::Quorum, kq::QuorumError(kq::QuorumError::Variant::InvalidSignature)));
    orvo_marshaling::user::SignatureBlock signature{};
    std::copy(signed_token.signature.begin(), signed_token.signature.end(), signature.begin());
    const orvo_marshaling::user::PublicKey hsm_key{key->modulus, key->public_exponent};

    std::vector<boost::asio::awaitable<std::expected<void, ModifyUserError>>> steps;
    for (const auto& connection : *connections) {
        // The leading :: selects the per-HSM function in the session namespace. An unqualified
        // name would find this function in the quorum namespace first.
        steps.push_back(::provider_orvo::session::register_public_key(
            connection, *username, user_type, signed_token.token, hsm_key, signature));
    }
    co_return cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
}

Pending<std::vector<kq::Token>, ListTokensError> list_tokens(
    std::shared_ptr<RirazuSession> session) {
    // Collects each HSM's token listing, folds them into one map and returns the merged view. A
    // single failed listing fails the call, so a token flagged as missing on some HSMs was really
    // absent from an answer and not hidden by an HSM that did not reply.
    if (co_await session->last_logged_in_user_type() == 0)
        co_return std::unexpected(ListTokensError(ListTokensError::Variant::NotLoggedIn));
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(
            errors::from_get_hsm_connection_error<ListTokensError>(std::move(connections.error())));
    std::vector<boost::asio::awaitable<std::expected<std::vector<TokenInfo>, ListTokensError>>>
        steps;
    for (const auto& connection : *connections) steps.push_back(list_tokens_on_hsm(connection));
    auto listings =
        cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    if (!listings) co_return std::unexpected(std::move(listings.error()));
    std::map<TokenKey, MergedToken> merged;
    for (const auto& listing : *listings) {
        for (const auto& token : listing) fold_tokens(merged, token);
    }
    // Every listing counts as an answer, an empty one included. If one of two HSMs lists nothing,
    // the other's tokens are folded once, 1 differs from 2, and they are marked as missing.
    co_return listed_tokens(merged, listings->size());
}

Pending<std::vector<std::optional<std::uint8_t>>, ListQuorumValuesError> list_quorum_values(
    std::shared_ptr<RirazuSession> session) {
    // Returns the M values for user management, for SERVICE_MISC_CO and for the cluster service,
    // in that fixed order. The last may be unset where the feature is not available, so callers
    // must go by position and test the third.
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(errors::from_get_hsm_connection_error<ListQuorumValuesError>(
            std::move(connections.error())));
    std::vector<boost::asio::awaitable<std::expected<std::uint8_t, ListQuorumValuesError>>> reads;
    // Both reads take a copy of the connection list, because the cluster read below still needs it
    // and is the one that moves it away.
    reads.push_back(get_m_value_all_connections(*connections, Service::SERVICE_USER_MGMT));
    reads.push_back(get_m_value_all_connections(*connections, Service::SERVICE_MISC_CO));
    auto values = co_await cluster_detail::join_all(std::move(reads));

    // Starts as a successful result without a value. That is what remains when the feature check
    // fails with a Provider error, so such a cluster yields, for example, 2, 3 and no value
    // instead of an error.
    std::expected<std::optional<std::uint8_t>, ListQuorumValuesError> cluster = std::nullopt;
    auto feature = session->internal()->validate_feature<ListQuorumValuesError>(
        kMtlsConfigurationFeature, "list quorum values");
    if (feature) {
        auto value = co_await get_m_value_all_connections(std::move(*connections),
                                                          Service::SERVICE_SET_PARTITION_DATA);
        if (value) {
            cluster = *value;
        } else {
            cluster = std::unexpected(std::move(value.error()));
        }
    } else if (feature.error().variant() == ListQuorumValuesError::Variant::Provider) {
        KLOG_TRACE(
            "Remapping to OperationNotImplemented to None for list quorum values for cluster");
    } else {
        cluster = std::unexpected(std::move(feature.error()));
    }
    // Errors are reported in a fixed order that differs from the order of the values:
    // SERVICE_MISC_CO first, then user management, then the cluster service. The results are
    // dereferenced only after all three have been tested.
    if (!values[1]) co_return std::unexpected(std::move(values[1].error()));
    if (!values[0]) co_return std::unexpected(std::move(values[0].error()));
    if (!cluster) co_return std::unexpected(std::move(cluster.error()));
    co_return std::vector<std::optional<std::uint8_t>>{*values[0], *values[1], *cluster};
}

Pending<void, SetQuorumValueError> set_quorum_value(std::shared_ptr<RirazuSession> session,
                                                    std::uint8_t service_code, std::uint8_t m_value,
                                                    kq::OptionalApproval approval) {
    using V = SetQuorumValueError::Variant;
    // Sets a service's M value on each HSM. An unknown service code is refused before the login is
    // looked at, so it gives NotImplemented even without a login.
    const auto service = service_for_code(service_code);
    if (!service) co_return std::unexpected(SetQuorumValueError(V::NotImplemented));
    if (!co_await session->last_logged_in_username())
        co_return std::unexpected(SetQuorumValueError(V::AdminNotLoggedIn));
    // Types 2 and 3 are the administrators here; type 1, the crypto user, gets the same error as a
    // session without a login.
    if (const auto type = co_await session->last_logged_in_user_type(); type != 2 && type != 3)
        co_return std::unexpected(SetQuorumValueError(V::AdminNotLoggedIn));
    // The approval goes through the session's own approve_quorum_token, so it is remembered under
    // the service its token names, which need not be the one whose value is being set. Without an
    // approval nothing is checked here.
    if (approval) {
        auto approved = co_await session->approve_quorum_token(std::move(approval->token),
                                                               std::move(approval->signatures));
        if (!approved)
            co_return std::unexpected(
                SetQuorumValueError(V::Approval, std::move(approved.error())));
    }
    if (session->internal()->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<SetQuorumValueError>());
    if (is_key_service(*service)) co_return std::unexpected(SetQuorumValueError(V::NotImplemented));
    // Only the cluster service depends on the feature; its error is returned as it is, not
    // softened to an unset value as in list_quorum_values.
    if (*service == Service::SERVICE_SET_PARTITION_DATA) {
        if (auto allowed = session->internal()->validate_feature<SetQuorumValueError>(
                kMtlsConfigurationFeature, "set quorum value for cluster");
            !allowed) {
            co_return std::unexpected(std::move(allowed.error()));
        }
    }
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(errors::from_get_hsm_connection_error<SetQuorumValueError>(
            std::move(connections.error())));
    std::vector<boost::asio::awaitable<std::expected<void, SetQuorumValueError>>> steps;
    for (const auto& connection : *connections)
        steps.push_back(set_quorum_value_on_hsm(connection, *service, m_value));
    auto set = cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    if (!set) co_return std::unexpected(std::move(set.error()));
    // The approval used up by a change of M value is the one under SERVICE_MISC_CO, whichever
    // service was changed. It is cleared only after all HSMs have accepted the new value and stays
    // in place after a partial failure.
    session->internal()->clear_last_approved_token(
        static_cast<std::uint8_t>(Service::SERVICE_MISC_CO));
    co_return std::expected<void, SetQuorumValueError>{};
}

Pending<Bytes, GenerateTokenError> generate_quorum_token(
    std::shared_ptr<RirazuSession> session, std::uint8_t service_code,
    std::optional<kestrion_core::objects::KeyRef> key) {
    using V = GenerateTokenError::Variant;
    // Used both for a missing username and for a user type outside 1 to 3, so that the two cases
    // give the same error.
    const auto not_logged_in = [] {
        return GenerateTokenError(
            CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
    };
    const auto service = service_for_code(service_code);
    if (!service) co_return std::unexpected(GenerateTokenError(V::NotImplemented));
    const auto username = co_await session->last_logged_in_username();
    if (!username) co_return std::unexpected(not_logged_in());
    const std::uint32_t user_type = co_await session->last_logged_in_user_type();
    const bool key_service = is_key_service(*service);
    // The role must fit the kind of service: types 2 and 3 may create tokens for management
    // services only, type 1 for key services only. An administrator asking for a key token is told
    // that the crypto user role is needed, and the other way round.
    if (user_type == 2 || user_type == 3) {
        if (key_service) {
            co_return std::unexpected(
                GenerateTokenError(CommonAuthenticationError::incorrect_user_role(
                    Role::admin(), "generate token for key related services",
                    {Role::crypto_user()})));
        }
    } else if (user_type == 1) {
        if (!key_service) {
            co_return std::unexpected(
                GenerateTokenError(CommonAuthenticationError::incorrect_user_role(
                    Role::crypto_user(), "generate token for management services",
                    {Role::admin()})));
        }
    } else {
        co_return std::unexpected(not_logged_in());
    }
    if (session->internal()->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<GenerateTokenError>());
    if (*service == Service::SERVICE_SET_PARTITION_DATA) {
        if (auto allowed = session->internal()->validate_feature<GenerateTokenError>(
                kMtlsConfigurationFeature, "generate quorum token for cluster");
            !allowed) {
            co_return std::unexpected(std::move(allowed.error()));
        }
    }
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(errors::from_get_hsm_connection_error<GenerateTokenError>(
            std::move(connections.error())));
    // Stays 0 for management services, whose tokens are not bound to a key.
    std::uint64_t key_handle = 0;
    // Both layers are tested, the optional and the reference inside it, so an optional that holds
    // an empty reference counts as no key. For a management service that is accepted; for a key
    // service it is refused just below.
    if (key && *key && !key_service)
        co_return std::unexpected(GenerateTokenError(V::KeyProvidedForInvalidService));
    if (key_service) {
        if (!key || !*key)
            co_return std::unexpected(GenerateTokenError(V::KeyNotProvidedForKeyQuorumService));
        // The cast gives null for a key of another type, which has no HSM handle to put in the
        // token and is refused as unsupported.
        const auto* hsm_key = (*key)->as<provider_orvo::object::key::HsmKey>();
        if (hsm_key == nullptr) {
            co_return std::unexpected(GenerateTokenError(kestrion_core::CommonKeyUsageError(
                kestrion_core::CommonKeyUsageError::Variant::UnsupportedKeyType)));
        }
        key_handle = hsm_key->handle();
    }
    std::vector<boost::asio::awaitable<std::expected<TokenRecord, GenerateTokenError>>> steps;
    for (const auto& connection : *connections)
        steps.push_back(generate_token(connection, *service, *username, key_handle));
    auto records =
        cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    if (!records) co_return std::unexpected(std::move(records.error()));
    // The result is one buffer with the HSMs' records back to back and no separators, so a reader
    // splits it by kTokenRecordSize. Two HSMs give a reservation of twice that size.
    Bytes joined;
    joined.reserve(records->size() * orvo_marshaling::quorum::kTokenRecordSize);
    for (const auto& record : *records) joined.insert(joined.end(), record.begin(), record.end());
    co_return joined;
}

Pending<void, DeleteTokensError> delete_tokens(std::shared_ptr<RirazuSession> session,
                                               std::uint8_t selector, std::optional<Bytes> token) {
    // Selector 0 becomes false and 1 becomes true; any other number leaves the choice unset, which
    // the per-HSM step receives as such and which does not count as a request to delete
    // everything.
    std::optional<bool> delete_all;
    if (selector == 0) delete_all = false;
    if (selector == 1) delete_all = true;
    co_return co_await session->delete_quorum_tokens(std::move(token), delete_all);
}

Pending<void, SetTokenTimeoutError> set_timeout(std::shared_ptr<RirazuSession> session,
                                                kq::TokenTimeout timeout, std::uint8_t kind) {
    // Sends one of two timeouts to each HSM, with any non-zero kind choosing the second form by
    // passing true. After a partial failure the HSMs can hold different values, which
    // list_timeouts then reports as Inconsistent.
    if (session->internal()->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(read_only<SetTokenTimeoutError>());
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(errors::from_get_hsm_connection_error<SetTokenTimeoutError>(
            std::move(connections.error())));
    // Whole seconds are sent; a count beyond the clock's range is refused as too large.
    const auto seconds = std::min<std::uint64_t>(timeout.seconds, 9'000'000'000ull);
    // Adding seconds and nanoseconds gives a count in nanoseconds. At the cap, 9,000,000,000
    // seconds are 9.0e18 of them, just below the signed 64-bit limit of about 9.22e18; without the
    // cap a larger count would overflow in this conversion before it could be refused.
    const auto duration =
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(timeout.nanoseconds);
    std::vector<boost::asio::awaitable<std::expected<void, SetTokenTimeoutError>>> steps;
    for (const auto& connection : *connections)
        steps.push_back(set_timeout_on_hsm(connection, duration, kind != 0));
    co_return cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
}

Pending<kq::TokenTimeouts, ListTokenTimeoutsError> list_timeouts(
    std::shared_ptr<RirazuSession> session) {
    // Reads both timeouts from each HSM and returns them only if the whole cluster agrees. No
    // value is picked or averaged on a difference, because one answer has to hold for every HSM.
    auto connections = co_await session->internal()->get_hsm_connections();
    if (!connections)
        co_return std::unexpected(errors::from_get_hsm_connection_error<ListTokenTimeoutsError>(
            std::move(connections.error())));
    std::vector<
        boost::asio::awaitable<std::expected<GetTokenTimeoutResponse, ListTokenTimeoutsError>>>
        steps;
    for (const auto& connection : *connections) steps.push_back(list_timeout_on_hsm(connection));
    auto answers =
        cluster_detail::first_failure(co_await cluster_detail::join_all(std::move(steps)));
    if (!answers) co_return std::unexpected(std::move(answers.error()));
    // Needed before front() is used, which is undefined on an empty vector. No answers means no
    // HSM was reachable through the list, hence Disconnected.
    if (answers->empty())
        co_return std::unexpected(
            ListTokenTimeoutsError(CommonDeviceError(CommonDeviceError::Variant::Disconnected)));
    for (const auto& answer : *answers) {
        // Each answer is compared with the first, which is enough to prove them all equal; the
        // first is harmlessly compared with itself. Answers of 600, 600 and 300 seconds stop at
        // the third with Inconsistent.
        if (!(answer == answers->front()))
            co_return std::unexpected(
                ListTokenTimeoutsError(ListTokenTimeoutsError::Variant::Inconsistent));
    }
    co_return kq::TokenTimeouts{answers->front().first_timeout, answers->front().second_timeout};
}

}  // namespace provider_orvo::session::quorum
