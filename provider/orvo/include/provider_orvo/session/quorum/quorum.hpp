// Quorum (M of N) services of the session: the per-HSM steps for tokens, M values and token
// timeouts, the folds over their answers, and the capability operations that fan the steps out
// over every HSM of the cluster. The session's own approval, deletion and M-value bodies are
// members of RirazuSession (session.hpp); they are defined beside these.
#pragma once

#include <kestrion_core/session/quorum.hpp>
#include <kestrion_core/session/user.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/admin/quorum.hpp>
#include <provider_orvo/session/cluster_view.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace provider_orvo::session {
class RirazuSession;
}

namespace provider_orvo::session::quorum {

namespace kq = kestrion_core::session::quorum;
using cluster_view::ConnectionPtr;
using kestrion_core::Bytes;
using kestrion_core::Pending;
using kestrion_marshaling_common::errors::FirmwareError;
using kq::ApproveQuorumTokenError;
using kq::DeleteTokensError;
using kq::GenerateTokenError;
using kq::ListQuorumValuesError;
using kq::ListTokensError;
using kq::ListTokenTimeoutsError;
using kq::SetQuorumValueError;
using kq::SetTokenTimeoutError;
using orvo_api_sys::Service;
using orvo_marshaling::quorum::TokenRecord;
using orvo_marshaling::quorum::get_token_timeout::GetTokenTimeoutResponse;
using orvo_marshaling::quorum::list_tokens::TokenInfo;

// ---------------------------------------------------------------- services

// The caller's service codes 0-4 name the HSM services 3, 4, 7, 5 and 6.
std::optional<Service> service_for_code(std::uint8_t code) noexcept;
// The caller's code of an HSM service, when it has one.
std::optional<std::uint8_t> code_for_service(Service service) noexcept;
bool is_key_service(Service service) noexcept;
// "SERVICE_USER_MGMT" and so on.
std::string service_name(Service service);

// ---------------------------------------------------------------- token records

// The first 80-byte record of `tokens` whose node id (bytes 4-7) is `node_id`; a trailing part
// shorter than a record is never looked at.
std::optional<TokenRecord> search_token_for_server(std::uint32_t node_id,
                                                   std::span<const std::uint8_t> tokens);
// The service named by the first record of a token byte string, if it can be read.
std::optional<Service> token_service(std::span<const std::uint8_t> tokens);

// ---------------------------------------------------------------- firmware error mappings

ListTokensError map_firmware_error_to_list_tokens_error(const FirmwareError& error);
GenerateTokenError map_firmware_error_to_generate_token_error(const FirmwareError& error);
ApproveQuorumTokenError map_firmware_error_to_approve_quorum_token_error(
    const FirmwareError& error);
DeleteTokensError map_firmware_error_to_delete_tokens_error(const FirmwareError& error);
SetQuorumValueError map_firmware_error_to_set_quorum_value_error(const FirmwareError& error);
SetTokenTimeoutError map_firmware_error_to_set_timeout_error(const FirmwareError& error);
ListTokenTimeoutsError map_firmware_error_to_list_timeouts_error(const FirmwareError& error);
ListQuorumValuesError map_firmware_error_to_list_quorum_values_error(const FirmwareError& error);

// The approve answer of one HSM: enough approvals, or why not.
std::expected<void, ApproveQuorumTokenError> judge_approval(
    const orvo_marshaling::quorum::approve_token::ApprovalResult& result);

// ---------------------------------------------------------------- per-HSM steps

// Every page of one HSM's tokens (at most 35 requests of 30 entries).
Pending<std::vector<TokenInfo>, ListTokensError> list_tokens_on_hsm(ConnectionPtr connection);
Pending<TokenRecord, GenerateTokenError> generate_token(ConnectionPtr connection, Service service,
                                                        orvo_api_sys::Username username,
                                                        std::uint64_t key_handle);
// `token`: the token records of the whole cluster; `approvals`: 289-byte approval records.
Pending<void, ApproveQuorumTokenError> approve_quorum_token_on_hsm(
    ConnectionPtr connection, Bytes token, std::vector<orvo_api_sys::mofn_approval> approvals);
// `token`: when given, this HSM's own record of it is deleted (no record: none is named).
Pending<void, DeleteTokensError> delete_tokens_on_hsm(ConnectionPtr connection,
                                                      std::optional<Bytes> token,
                                                      std::optional<bool> delete_all);
Pending<void, SetTokenTimeoutError> set_timeout_on_hsm(ConnectionPtr connection,
                                                       std::chrono::nanoseconds timeout,
                                                       bool first);
Pending<GetTokenTimeoutResponse, ListTokenTimeoutsError> list_timeout_on_hsm(
    ConnectionPtr connection);
Pending<void, SetQuorumValueError> set_quorum_value_on_hsm(ConnectionPtr connection,
                                                           Service service, std::uint8_t m_value);
Pending<std::uint8_t, ListQuorumValuesError> list_quorum_value_on_hsm(ConnectionPtr connection,
                                                                      Service service);
// The M value every connection reports for `service`: the first failure in connection order,
// Device(Disconnected) for no connection, Inconsistent when two HSMs differ.
Pending<std::uint8_t, ListQuorumValuesError> get_m_value_all_connections(
    std::vector<ConnectionPtr> connections, Service service);

// ---------------------------------------------------------------- folds

// One token as listed over the cluster, merged by (creator, key handle, service).
struct TokenKey {
    std::string username;
    std::uint64_t key_handle = 0;
    std::uint16_t service = 0;
    auto operator<=>(const TokenKey&) const = default;
};
struct MergedToken {
    std::optional<std::set<std::string>> approvers;  // absent once two HSMs disagreed
    std::map<std::uint32_t, std::uint32_t> node_counts;
    std::optional<std::uint64_t> time;
    std::uint32_t seen = 0;
    bool differs = false;
    std::uint16_t first_value = 0;
};
void fold_tokens(std::map<TokenKey, MergedToken>& merged, const TokenInfo& token);
// The listed tokens of the merged map; `answering`: the number of HSMs that answered.
std::vector<kq::Token> listed_tokens(const std::map<TokenKey, MergedToken>& merged,
                                     std::size_t answering);

// ---------------------------------------------------------------- capability operations

Pending<void, kestrion_core::session::user_management::ModifyUserError> register_public_key(
    std::shared_ptr<RirazuSession> session, std::string public_key,
    kq::SignedQuorumToken signed_token);
Pending<std::vector<kq::Token>, ListTokensError> list_tokens(
    std::shared_ptr<RirazuSession> session);
// The M values of the caller's codes 0, 1 and 2; the last is absent when the cluster lacks the
// mutual-TLS configuration feature.
Pending<std::vector<std::optional<std::uint8_t>>, ListQuorumValuesError> list_quorum_values(
    std::shared_ptr<RirazuSession> session);
Pending<void, SetQuorumValueError> set_quorum_value(std::shared_ptr<RirazuSession> session,
                                                    std::uint8_t service_code, std::uint8_t m_value,
                                                    kq::OptionalApproval approval);
Pending<Bytes, GenerateTokenError> generate_quorum_token(
    std::shared_ptr<RirazuSession> session, std::uint8_t service_code,
    std::optional<kestrion_core::objects::KeyRef> key);
// `selector`: 1 every token, 0 not every token, 2 no selection.
Pending<void, DeleteTokensError> delete_tokens(std::shared_ptr<RirazuSession> session,
                                               std::uint8_t selector, std::optional<Bytes> token);
// `kind`: 1 the first timeout, 0 the second.
Pending<void, SetTokenTimeoutError> set_timeout(std::shared_ptr<RirazuSession> session,
                                                kq::TokenTimeout timeout, std::uint8_t kind);
Pending<kq::TokenTimeouts, ListTokenTimeoutsError> list_timeouts(
    std::shared_ptr<RirazuSession> session);

}  // namespace provider_orvo::session::quorum
