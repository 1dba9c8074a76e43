// The reads of one HSM-resident key behind the attribute fetch: one ordinary attribute, the EC
// curve (which the HSM reports as an OpenSSL NID in ModulusBits) and the EC point (exported with
// the public key, never read as an attribute). Each ends in a value, an entry that only concerns
// that attribute, or a failure of the whole fetch.
#pragma once

#include <provider_orvo/session/session.hpp>

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/session/attribute.hpp>
#include <openssl_sys_binding/ec_key_curve_id.hpp>
#include <orvo_marshaling/attribute/get_attribute.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

namespace provider_orvo::session::attribute {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::objects::Attribute;
using kestrion_core::session::attribute::GetObjectAttributesError;
using kestrion_core::session::attribute::get_attribute::get_attributes::GetAttributeErrorResponse;
using openssl_sys_binding::ec_key_curve_id::CurveId;

// clang-format off
// One get-attribute request to one HSM.
KESTRION_TABLE_ERROR(GetAttributeRequestError, AttributeTypeSensitive, AttributeTypeInvalid,
                     DataBufferTooLarge, DataBufferTooSmall, InvalidObject, Device, Provider,
                     KeyUsage, Authentication) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"AttributeTypeSensitive", "The attribute you're attempting to retrieve is sensitive and can not be retrieved.", Answer::Yes, Answer::Yes},
        {"AttributeTypeInvalid", "The attribute type specified is invalid.", Answer::Yes, Answer::Yes},
        {"DataBufferTooLarge", "Could not convert data_buffer length to u16", Answer::Yes, Answer::Yes},
        {"DataBufferTooSmall", "Data buffer provided is too small", Answer::Yes, Answer::Yes},
        {"InvalidObject", "The provided object is not valid for this HSM", Answer::No, Answer::No},
        {"Device", "", Answer::Yes, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"Authentication", "", Answer::No, Answer::No},
    };
    // Logged at ERROR; no HSM holding the key is an invalid handle.
    static GetAttributeRequestError from_get_hsm_connection_error(GetHsmConnectionError error);
};

// Why an EC key's curve could not be told from its ModulusBits value.
KESTRION_TABLE_ERROR(GetEcCurveError, CurveIdInvalid, NidInvalid, IncorrectAttributeResponse) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"CurveIdInvalid", "The curve id from HSM, {}, is not valid.", Answer::Yes, Answer::No},
        {"NidInvalid", "Nid {} could not be converted to CurveId.", Answer::Yes, Answer::No},
        {"IncorrectAttributeResponse", "The HSM returned the wrong attribute.", Answer::Yes, Answer::Yes},
    };
};

// Why a key's security level could not be told from its ModulusBits value.
KESTRION_TABLE_ERROR(GetSecurityLevelError, SecurityLevelInvalid, IncorrectAttributeResponse) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"SecurityLevelInvalid", "The security level from HSM, {}, is not valid.", Answer::Yes, Answer::No},
        {"IncorrectAttributeResponse", "The HSM returned the wrong attribute.", Answer::Yes, Answer::Yes},
    };
};
// clang-format on

// A value or the entry that reports why this one attribute was not read.
template <class T>
using Entry = std::expected<T, GetAttributeErrorResponse>;
// Outer error: the whole fetch fails.
template <class T>
using ReadOutcome = std::expected<Entry<T>, GetObjectAttributesError>;

GetObjectAttributesError to_get_object_attributes_error(const GetAttributeRequestError& error);
GetAttributeRequestError from_create_request_error(
    orvo_marshaling::attribute::get_attribute::CreateGetAttributeRequestError error);
// The HSM's firmware errors that concern the key or the attribute are logged at ERROR.
GetAttributeRequestError from_response_error(
    orvo_marshaling::attribute::get_attribute::GetAttributeResponseError error);
// An error entry of kind `kind` holding `inner`, read directly.
GetAttributeErrorResponse internal_entry(kestrion_core::objects::attributes::Kind kind,
                                         kestrion_core::SharedInnerError inner);

// The HSM's bytes as a value of the requested kind; a copy error is that kind's Internal entry.
Entry<Attribute> build_response_from(kestrion_core::Bytes bytes, const Attribute& requested);

// One attribute from one HSM holding the key, with the session's retry policy.
boost::asio::awaitable<ReadOutcome<Attribute>> get_attribute(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, Attribute attribute);
// The curve from ModulusBits; an entry names ModulusBits when that read failed, else EcParams.
boost::asio::awaitable<ReadOutcome<CurveId>> get_ec_curve(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key);
// The exported public point in DER (an OCTET STRING; Ed25519: the SubjectPublicKeyInfo), checked
// against the key's curve.
boost::asio::awaitable<ReadOutcome<Attribute>> get_ec_point(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key);
// What the exported bytes become for `curve`: the EcPoint value, or the entry saying why not.
Entry<Attribute> ec_point_from_export(CurveId curve, kestrion_core::Bytes exported);

}  // namespace provider_orvo::session::attribute
