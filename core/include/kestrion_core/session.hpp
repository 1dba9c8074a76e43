// The composite session interface: everything the provider can ask of a cluster once a session
// is open. The provider holds it as std::shared_ptr<Session> and may pass it wherever one
// capability is expected.
//
// Calling convention: asynchronous operations return Pending<T, E>; an implementation keeps
// itself alive for the whole operation (its own shared pointer taken inside the coroutine), so a
// caller need not hold the session beyond starting the call. Keys travel as shared pointers.
#pragma once

#include "kestrion_core/session/attribute.hpp"
#include "kestrion_core/session/crypto.hpp"
#include "kestrion_core/session/derive.hpp"
#include "kestrion_core/session/key_management.hpp"
#include "kestrion_core/session/quorum.hpp"
#include "kestrion_core/session/session_services.hpp"
#include "kestrion_core/session/user.hpp"
#include "kestrion_core/session/wrap.hpp"

namespace kestrion_core::session {

// The capabilities in their slot order.
class Session
    : public virtual aes_cbc::AesCbc,
      public virtual aes_ctr::AesCtr,
      public virtual aes_ecb::AesEcb,
      public virtual aes_gcm::AesGcm,
      public virtual aes_wrap_unwrap::AesWrapUnwrap,
      public virtual authentication::Authentication,
      public virtual cmac::CmacSignVerify,
      public virtual certificate::CertificateOperations,
      public virtual attribute::CreateGetAttributesBuilder,
      public virtual symmetric_key_management::CreateSymmetricKeyBuilder,
      public virtual delete_object::DeleteObject,
      public virtual des3_ecb::Des3Ecb,
      public virtual des3_dukpt::Des3Dukpt,
      public virtual digest::Digest,
      public virtual des3_cbc::Des3Cbc,
      public virtual ecdh_key_derivation::EcdhDeriveKeyBuilder,
      public virtual ec_point_multiplication::EcPointMultiplication,
      public virtual ecdsa::sign_verify::EcdsaSignVerify,
      public virtual eddsa::sign_verify::EddsaSignVerify,
      public virtual masked_object::ExtractMaskedKey,
      public virtual user_management::ExtractMaskedUser,
      public virtual find::FindKeys,
      public virtual find::FindObjects,
      public virtual get_all_attributes::GetAllAttributes,
      public virtual generate_csr::GenerateCSR,
      public virtual key_pair_management::GenerateKeyPairBuilder,
      public virtual session_info::GetSessionInfo,
      public virtual hmac::HmacSignVerify,
      public virtual masked_object::InsertMaskedKey,
      public virtual user_management::InsertMaskedUser,
      public virtual key_import::ImportKeyBuilder,
      public virtual object_import::ImportObject,
      public virtual key_export::KeyExport,
      public virtual key_utility::KeyUtility,
      public virtual mldsa::sign_verify::MlDsaSignVerify,
      public virtual mtls::MtlsConfiguration,
      public virtual key_info::KeyInformation,
      public virtual key_share::KeyShare,
      public virtual quorum::QuorumTokenSign,
      public virtual random::RandomGeneration,
      public virtual rsa_aes::wrap_unwrap::RsaAesWrapUnwrap,
      public virtual rsa_no_padding::sign_verify::RsaNoPaddingSignVerify,
      public virtual rsa_no_padding::encrypt_decrypt::RsaNoPaddingEncryptDecrypt,
      public virtual rsa_pkcs::sign_recover_verify_recover::RsaPkcsSignRecoverVerifyRecover,
      public virtual reference_file::ReferenceFile,
      public virtual rsa_pkcs::sign_verify::RsaPkcsSignVerify,
      public virtual rsa_pkcs::encrypt_decrypt::RsaPkcsEncryptDecrypt,
      public virtual rsa_pkcs_oaep::wrap_unwrap::RsaPkcsOaepWrapUnwrap,
      public virtual rsa_pkcs::wrap_unwrap::RsaPkcsWrapUnwrap,
      public virtual rsa_pkcs_oaep::encrypt_decrypt::RsaPkcsOaepEncryptDecrypt,
      public virtual session_destruction::SessionDestruction,
      public virtual attribute::SetAttributes,
      public virtual policy::PolicyManagement,
      public virtual sp800_108_key_derivation::Sp800_108DeriveKeyBuilder,
      public virtual user_management::UserManagement,
      public virtual wrap_key::WrapKey,
      public virtual rsa_pkcs_pss::RsaPkcsPssSignVerify,
      public virtual unwrap_key::UnwrapKey {
  public:
    // The session's kind and state (ReadOnly or ReadWrite).
    virtual std::string debug() const = 0;
    // Whether an HSM can serve the session now, answered at once without sending anything: false
    // once no connection of its cluster is up; true while one is, or while that cannot be told
    // without waiting.
    virtual bool has_hsm_access_now() const = 0;
};

using session_destruction::CloseSessionError;
using session_info::SessionType;

}  // namespace kestrion_core::session

namespace kestrion_core {
using session::Session;
}
