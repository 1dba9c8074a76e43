// Certificate store messages: the server keeps certificates in a store of its own and manages
// them through extension operations. Each operation has a pure request builder (core values in,
// an encoded request and its identifier out) and a pure reply reader.
#pragma once

#include <kestrion_core/objects/attributes.hpp>
#include <kestrion_core/objects/key.hpp>
#include <kestrion_core/session/key_management.hpp>
#include <server_ext_model/model.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cert_store_marshaling {

namespace model = crvnx_tolvar_ext_model;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::AttributeKind;
using kestrion_core::objects::AttributeValue;
using kestrion_core::objects::BoxedCertificate;
using kestrion_core::objects::Certificate;
using model::EncodedRequest;
namespace certificate_errors = kestrion_core::session::certificate;

// The handle of one stored certificate: the big-endian bytes of its 64-bit object identifier.
class ExternalCertificate final
    : public kestrion_core::objects::hashable::HashableBy<ExternalCertificate, Certificate> {
  public:
    explicit ExternalCertificate(std::array<std::uint8_t, 8> reference) : reference_(reference) {}
    static ExternalCertificate from_object_id(std::uint64_t object_id);

    std::uint64_t object_id() const noexcept;
    std::span<const std::uint8_t> object_reference() const override { return reference_; }
    std::unique_ptr<Certificate> clone_box() const override {
        return std::make_unique<ExternalCertificate>(reference_);
    }
    // "0x" and the 16 lower-case hexadecimal digits of the reference.
    std::string debug() const override;
    void hash_into(kestrion_core::objects::Hasher& hasher) const;
    friend bool operator==(const ExternalCertificate& a, const ExternalCertificate& b) {
        return a.reference_ == b.reference_;
    }

  private:
    std::array<std::uint8_t, 8> reference_;
};

// Why a certificate request or reply fails where the operation errors have no form of their
// own: the certificate is unknown to the store (reasons 1 and 3), the handle is not one of the
// store's (2), or the server refused a parameter of an attribute read. It travels inside the
// operation error's Provider(InternalError) form.
class CertificateStoreError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        ObjectNotFound = 1,
        NotAStoreHandle = 2,
        ObjectNotFoundOnDestroy = 3,
        InvalidParameter = 4
    };
    explicit CertificateStoreError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override { return false; }
    bool retryable() const override { return false; }

  private:
    Kind kind_;
};

}  // namespace cert_store_marshaling

namespace cert_store_marshaling::util {

// The model attribute of a core attribute, or none when the model cannot express it.
std::optional<model::Attribute> core_to_model_attribute(Attribute attribute);
std::optional<model::AttributeType> kind_to_model_attribute_type(AttributeKind kind) noexcept;
AttributeKind model_attribute_type_to_kind(model::AttributeType type) noexcept;
AttributeValue model_attribute_value_to_core_attribute_value(model::MaybeAttribute value);

}  // namespace cert_store_marshaling::util

namespace cert_store_marshaling::create_object {
using Error = certificate_errors::CreateCertificateError;
std::expected<EncodedRequest, Error> create_request(std::vector<Attribute> attributes);
std::expected<BoxedCertificate, Error> process_response(std::span<const std::uint8_t> payload);
}  // namespace cert_store_marshaling::create_object

namespace cert_store_marshaling::destroy_object {
using Error = certificate_errors::DestroyCertificateError;
std::expected<EncodedRequest, Error> create_request(BoxedCertificate certificate);
std::expected<void, Error> process_response(std::span<const std::uint8_t> payload);
}  // namespace cert_store_marshaling::destroy_object

namespace cert_store_marshaling::find {
using Error = certificate_errors::FindCertificatesError;
inline constexpr std::uint64_t kMaxItems = 2147483647;

struct FindPage {
    std::vector<BoxedCertificate> certificates;
    std::optional<std::string> next_token;
};

// None: the template names an attribute the store cannot hold, so nothing can match and no
// request is sent.
std::expected<std::optional<EncodedRequest>, Error> create_request(
    std::vector<Attribute> template_, std::optional<std::string> start_token,
    std::optional<std::uint64_t> max_items);
std::expected<FindPage, Error> process_response(std::span<const std::uint8_t> payload);
}  // namespace cert_store_marshaling::find

namespace cert_store_marshaling::get_attribute_values {
using Error = certificate_errors::GetCertificateAttributesError;
// The request, and the kinds the store has no attribute type for (not asked).
std::expected<std::pair<EncodedRequest, std::vector<AttributeKind>>, Error> create_request(
    const Certificate& certificate, std::vector<AttributeKind> kinds);
std::expected<std::vector<AttributeValue>, Error> process_response(
    std::span<const std::uint8_t> payload);
}  // namespace cert_store_marshaling::get_attribute_values

namespace cert_store_marshaling::get_all_attribute_values {
using Error = certificate_errors::GetAllCertificateAttributesError;
std::expected<EncodedRequest, Error> create_request(const Certificate& certificate);
std::expected<std::vector<AttributeValue>, Error> process_response(
    std::span<const std::uint8_t> payload);
}  // namespace cert_store_marshaling::get_all_attribute_values

namespace cert_store_marshaling::set_attributes {
using Error = certificate_errors::SetCertificateAttributesError;
std::expected<EncodedRequest, Error> create_request(const Certificate& certificate,
                                                    std::vector<Attribute> attributes);
std::expected<void, Error> process_response(std::span<const std::uint8_t> payload);
}  // namespace cert_store_marshaling::set_attributes
