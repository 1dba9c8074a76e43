// The session's services that are not cryptographic operations: reading all attributes of a key,
// setting an attribute, key information, sharing and deleting keys, random bytes, the hash of one
// key, and certificate objects in the servers' certificate store.
#pragma once

#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_core/session.hpp>
#include <provider_orvo/session/session.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace provider_orvo::session::object_services {

namespace ks = kestrion_core::session;
using kestrion_core::objects::KeyRef;
using ks::attribute::GetObjectAttributesError;
using ks::attribute::SetKeyAttributesError;
using ks::delete_object::DeleteObjectError;
using ks::get_all_attributes::ClusterAttribute;
using ks::key_info::ClusterKeyInfo;
using ks::key_info::GetKeyInfoError;
using ks::key_share::ShareKeyError;
using ks::key_share::ShareOperation;
using ks::random::RandomGenerationError;

// A change that some HSMs of the cluster took and others refused. The HSMs that took it keep it;
// every step is safe to repeat, so sending the same change again finishes it.
class PartialClusterFailure final : public kestrion_core::KestrionInnerError {
  public:
    struct Failure {
        std::string hsm;  // address:port
        kestrion_core::SharedInnerError error;
    };
    PartialClusterFailure(std::string operation, std::size_t succeeded, std::size_t total,
                          std::vector<Failure> failures)
        : operation_(std::move(operation)),
          succeeded_(succeeded),
          total_(total),
          failures_(std::move(failures)) {}
    const std::vector<Failure>& failures() const noexcept { return failures_; }
    // "<operation> succeeded on S of N HSMs and failed on <hsm>: <reason>; ..."
    std::string message() const override;
    std::string debug() const override;
    // With the HSM when any failure is; retryable when every failure is.
    bool error_cause() const override;
    bool retryable() const override;

  private:
    std::string operation_;
    std::size_t succeeded_;
    std::size_t total_;
    std::vector<Failure> failures_;
};

// ---- attributes

// Every attribute of the key from every HSM at once, merged: consistent when every HSM that
// answered reported the same value. HSMs that fail are left out while one answers.
Pending<std::vector<ClusterAttribute>, GetObjectAttributesError> get_all_key_attributes(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key);
// Every attribute of the key from one HSM holding it, in the HSM's order.
Pending<std::vector<kestrion_core::objects::ReadAttribute>, GetObjectAttributesError>
get_all_key_attributes_weak(std::shared_ptr<RirazuSessionInternal> session, HsmKey key);

// Makes a key persistent; setting Token to true is this.
using PersistKey = std::function<Pending<void, ks::key_utility::PersistKeyError>(KeyRef key)>;

// One attribute on every HSM holding the key (the one HSM of a session key).
Pending<void, SetKeyAttributesError> set_key_attribute(std::shared_ptr<RirazuSession> session,
                                                       KeyRef key,
                                                       kestrion_core::objects::Attribute attribute,
                                                       PersistKey persist);
// One attribute of the key named by its 8-byte reference, on every HSM; the approval, when
// given, is approved first and its tokens deleted after the change.
Pending<void, SetKeyAttributesError> set_key_attribute_by_reference(
    std::shared_ptr<RirazuSession> session, kestrion_core::Bytes reference,
    kestrion_core::objects::Attribute attribute, ks::quorum::OptionalApproval approval);

// ---- keys

// One record per key, in key order, merged over every HSM (crypto users only).
Pending<std::vector<ClusterKeyInfo>, GetKeyInfoError> get_keys_info(
    std::shared_ptr<RirazuSession> session, std::vector<KeyRef> keys);
Pending<void, ShareKeyError> share_key(std::shared_ptr<RirazuSession> session, KeyRef key,
                                       std::string user_name, kestrion_core::Role role,
                                       ShareOperation operation,
                                       ks::quorum::OptionalApproval approval);
// A session key on its HSM; a persistent key tombstoned on every HSM.
Pending<void, DeleteObjectError> delete_key(std::shared_ptr<RirazuSessionInternal> session,
                                            KeyRef key);

// The clean-up of one session key when its session closes: deleted on its HSM unless every
// holder has dropped it. A failure is only logged. The key's handle; none for a key already gone.
boost::asio::awaitable<std::optional<std::uint64_t>> clean_up_ephemeral_key(
    std::shared_ptr<RirazuSessionInternal> session, std::weak_ptr<EphemeralHsmKey> key);

// At most this many bytes per call.
inline constexpr std::size_t kMaxRandomBytes = 8856;
Pending<kestrion_core::Bytes, RandomGenerationError> generate_random(
    std::shared_ptr<RirazuSessionInternal> session, std::size_t length);

// clang-format off
KESTRION_TABLE_ERROR(GetSingleKeyHashError, Authentication, KeyUsage, Device, Provider, InternalError) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"Authentication", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"KeyUsage", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Device", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Provider", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"InternalError", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

// The 32-byte hash one HSM computes over the key, asked on `connection` with its cryptographic
// session handle; no other HSM is tried.
Pending<std::array<std::uint8_t, 32>, GetSingleKeyHashError> get_single_key_hash(
    const kestrion_core::objects::Key& key, ConnectionPtr connection, std::uint32_t session_handle);

// ---- certificate objects (the servers' certificate store)

namespace cert = ks::certificate;
Pending<kestrion_core::objects::BoxedCertificate, cert::CreateCertificateError> create_certificate(
    std::shared_ptr<RirazuSessionInternal> session,
    std::vector<kestrion_core::objects::Attribute> attributes);
Pending<ks::find::CertificateIterator, cert::FindCertificatesError> find_certificates(
    std::shared_ptr<RirazuSessionInternal> session,
    std::vector<kestrion_core::objects::Attribute> attributes);
Pending<void, cert::DestroyCertificateError> destroy_certificate(
    std::shared_ptr<RirazuSessionInternal> session,
    kestrion_core::objects::BoxedCertificate certificate);
Pending<std::vector<kestrion_core::objects::AttributeValue>, cert::GetCertificateAttributesError>
get_certificate_attribute_values(std::shared_ptr<RirazuSessionInternal> session,
                                 kestrion_core::objects::CertificateRef certificate,
                                 std::vector<kestrion_core::objects::AttributeKind> kinds);
Pending<std::vector<kestrion_core::objects::AttributeValue>, cert::GetAllCertificateAttributesError>
get_all_certificate_attribute_values(std::shared_ptr<RirazuSessionInternal> session,
                                     kestrion_core::objects::CertificateRef certificate);
Pending<void, cert::SetCertificateAttributesError> set_certificate_attribute(
    std::shared_ptr<RirazuSessionInternal> session,
    kestrion_core::objects::CertificateRef certificate,
    std::vector<kestrion_core::objects::Attribute> attributes);

}  // namespace provider_orvo::session::object_services
