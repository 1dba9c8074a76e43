// The session's attribute-fetch builder: chosen attributes of one key and whole wrap or unwrap
// templates, read one after another from HSMs that hold the key. Secret parts are refused here,
// and the attributes the HSM reports in other forms (EC parameters and security level in
// ModulusBits, the EC point through the public key export) are read that way.
#include <provider_orvo/session/attributes.hpp>
#include <provider_orvo/session/session.hpp>

#include <orvo_marshaling/attribute/attribute.hpp>
#include <orvo_marshaling/attribute/get_attribute.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <vector>

#include "../../cluster/join_all.hpp"
#include "../object_services_common.hpp"
#include "get_attribute.hpp"

namespace provider_orvo::session {

namespace {

constexpr std::string_view log_target = "kestrion_provider::orvo::session::attribute";

namespace ga = kestrion_core::session::attribute::get_attribute::get_attributes;
namespace wire = orvo_marshaling::attribute::get_attribute;
using namespace attribute;
using namespace object_services::detail;
using kestrion_core::Bytes;
using kestrion_core::objects::SubTemplateAttribute;
using kestrion_core::objects::attributes::Attribute;
using kestrion_core::objects::attributes::Kind;
using kestrion_core::session::add_sub_template::AddSubTemplateError;
using kestrion_core::session::attribute::GetObjectAttributesError;
using kestrion_core::session::attribute::add_attribute::AddAttribute;
using kestrion_core::session::attribute::add_attribute::AddAttributeError;
using Results = std::vector<ga::AttributeResult>;

constexpr std::uint32_t kTemplateBufferSize = 8192;

bool is_secret_part(Kind kind) {
    switch (kind) {
        case Kind::Value:
        case Kind::Coefficient:
        case Kind::Exponent1:
        case Kind::Exponent2:
        case Kind::Prime1:
        case Kind::Prime2:
        case Kind::PrivateExponent:
            return true;
        default:
            return false;
    }
}

template <class Error>
ga::GetAttributeErrorResponse entry_of(Kind kind, Error&& error) {
    return internal_entry(kind,
                          std::make_shared<std::remove_cvref_t<Error>>(std::forward<Error>(error)));
}

ga::AttributeResult to_result(Entry<Attribute> entry) {
    if (!entry) return std::unexpected(std::move(entry.error()));
    return ga::GetAttributeResponse(std::move(*entry));
}

class SubTemplate final : public AddAttribute {
  public:
    explicit SubTemplate(SubTemplateAttribute kind) : kind_(kind) {}
    std::expected<void, AddAttributeError> add_attribute(Attribute attribute) override {
        attributes_.push_back(std::move(attribute));
        return {};
    }
    SubTemplateAttribute kind() const noexcept { return kind_; }

  private:
    SubTemplateAttribute kind_;
    // Select nothing: the whole template is read.
    std::vector<Attribute> attributes_;
};

// The security level that the HSM reports in ModulusBits.
boost::asio::awaitable<ReadOutcome<Attribute>> get_security_level(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    auto modulus_bits = Attribute::number(Kind::ModulusBits, 0);
    auto read = co_await get_attribute(std::move(session), std::move(key), std::move(modulus_bits));
    if (!read || !*read) co_return read;
    const auto* value = (*read)->get<std::uint32_t>();
    if ((*read)->kind() != Kind::ModulusBits || value == nullptr) {
        co_return Entry<Attribute>(std::unexpected(entry_of(
            Kind::SecurityLevel,
            GetSecurityLevelError(GetSecurityLevelError::Variant::IncorrectAttributeResponse))));
    }
    if (*value > 255) {
        co_return Entry<Attribute>(std::unexpected(
            entry_of(Kind::SecurityLevel,
                     GetSecurityLevelError(GetSecurityLevelError::Variant::SecurityLevelInvalid,
                                           {kestrion_core::number_field(*value)}))));
    }
    co_return Entry<Attribute>(Attribute::number(Kind::SecurityLevel, *value));
}

boost::asio::awaitable<ReadOutcome<Attribute>> get_ec_params(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    auto curve = co_await get_ec_curve(std::move(session), std::move(key));
    if (!curve) co_return std::unexpected(std::move(curve.error()));
    if (!*curve) co_return Entry<Attribute>(std::unexpected(std::move(curve->error())));
    co_return Entry<Attribute>(
        Attribute(Kind::EcParams, orvo_marshaling::attribute::curve_oid(**curve)));
}

boost::asio::awaitable<std::optional<ReadOutcome<Attribute>>> optional_of(
    boost::asio::awaitable<ReadOutcome<Attribute>> read) {
    co_return co_await std::move(read);
}

// Modulus bits mean something only for RSA keys; the key type and the value are asked together.
boost::asio::awaitable<ReadOutcome<Attribute>> get_modulus_bits(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    // Joined results must be default-constructible.
    std::vector<boost::asio::awaitable<std::optional<ReadOutcome<Attribute>>>> reads;
    reads.push_back(optional_of(get_attribute(
        session, key, Attribute(Kind::KeyType, kestrion_core::objects::KeyType::Rsa))));
    reads.push_back(
        optional_of(get_attribute(session, key, Attribute::number(Kind::ModulusBits, 0))));
    auto both = co_await cluster_detail::join_all(std::move(reads));
    auto& type = *both[0];
    if (!type) co_return std::unexpected(std::move(type.error()));
    if (!*type) {
        auto reason = std::move(type->error());
        reason.kind = Kind::ModulusBits;
        co_return Entry<Attribute>(std::unexpected(std::move(reason)));
    }
    const auto* key_type = (*type)->get<kestrion_core::objects::KeyType>();
    if (key_type != nullptr && *key_type == kestrion_core::objects::KeyType::Rsa)
        co_return std::move(*both[1]);
    co_return Entry<Attribute>(std::unexpected(ga::GetAttributeErrorResponse{
        ga::GetAttributeError(ga::GetAttributeError::Variant::AttributeInvalid), Kind::ModulusBits,
        std::nullopt}));
}

boost::asio::awaitable<ReadOutcome<Attribute>> read_one(
    const std::shared_ptr<RirazuSessionInternal>& session, const HsmKey& key,
    const Attribute& attribute) {
    const Kind kind = attribute.kind();
    if (is_secret_part(kind)) {
        co_return Entry<Attribute>(std::unexpected(ga::GetAttributeErrorResponse{
            ga::GetAttributeError(ga::GetAttributeError::Variant::AttributeSensitive), kind,
            std::nullopt}));
    }
    switch (kind) {
        case Kind::SecurityLevel:
            co_return co_await get_security_level(session, key);
        case Kind::EcParams:
            co_return co_await get_ec_params(session, key);
        case Kind::EcPoint:
            co_return co_await get_ec_point(session, key);
        case Kind::ModulusBits:
            co_return co_await get_modulus_bits(session, key);
        default:
            co_return co_await get_attribute(session, key, attribute);
    }
}

boost::asio::awaitable<std::expected<HsmRequest, GetAttributeRequestError>>
create_get_attribute_request_for_template_for_connection(ConnectionPtr connection,
                                                         std::uint64_t handle,
                                                         SubTemplateAttribute kind) {
    using R = GetAttributeRequestError;
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle)
        co_return std::unexpected(errors::map_common_errors<R>(std::move(session_handle.error())));
    KLOG_TRACE("Generating a request packet to send over e2e for sub template");
    auto request = wire::create_get_attribute_request_for_template(
        *session_handle, handle, kind == SubTemplateAttribute::WrapTemplate, kTemplateBufferSize);
    if (!request) co_return std::unexpected(from_create_request_error(std::move(request.error())));
    co_return std::move(*request);
}

// Every attribute of one nested template; any failure fails the whole fetch.
boost::asio::awaitable<std::expected<Results, GetObjectAttributesError>> get_sub_template_from_hsm(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key, SubTemplateAttribute kind) {
    using R = GetAttributeRequestError;
    auto handle = co_await key_management::get_hsm_handle(session, key);
    if (!handle)
        co_return std::unexpected(to_get_object_attributes_error(
            R::from_get_hsm_connection_error(std::move(handle.error()))));
    if (!*handle)
        co_return std::unexpected(to_get_object_attributes_error(availability_failed<R>(key)));
    KLOG_TRACE("HSM key handle is {}", **handle);
    auto builder = [handle = **handle, kind](ConnectionPtr connection) {
        return create_get_attribute_request_for_template_for_connection(std::move(connection),
                                                                        handle, kind);
    };
    auto sent = co_await session->send_to_any_connection_with_key_crypto_session<R>(
        key, std::move(builder));
    if (!sent) co_return std::unexpected(to_get_object_attributes_error(sent.error()));
    auto bytes = wire::process_get_attribute_response(std::move(sent->first));
    if (!bytes) {
        co_await update_connection_metrics_from_kestrion_inner_error(bytes.error(), sent->second);
        co_return std::unexpected(
            to_get_object_attributes_error(from_response_error(std::move(bytes.error()))));
    }
    auto entries = wire::build_template_from(*bytes);
    if (!entries) {
        co_return std::unexpected(GetObjectAttributesError(
            GetObjectAttributesError::Variant::Internal, std::move(entries.error())));
    }
    Results results;
    for (auto& entry : *entries) {
        if (entry) {
            results.emplace_back(ga::GetAttributeResponse(std::move(*entry), kind));
            continue;
        }
        if (entry.error().kind() !=
            orvo_marshaling::attribute::CopyAttributeError::Kind::UnsupportedAttribute) {
            co_return std::unexpected(GetObjectAttributesError(
                GetObjectAttributesError::Variant::Internal, std::move(entry.error())));
        }
        results.emplace_back(std::unexpected(ga::GetAttributeErrorResponse{
            ga::GetAttributeError(ga::GetAttributeError::Variant::AttributeInvalid),
            entry.error().unsupported_kind(), kind}));
    }
    co_return results;
}

class GetAttributes final : public ga::GetAttributesBuilder {
  public:
    GetAttributes(std::shared_ptr<RirazuSessionInternal> session, HsmKey key)
        : session_(std::move(session)), key_(std::move(key)) {}

    std::expected<void, AddAttributeError> add_attribute(Attribute attribute) override {
        attributes_.push_back(std::move(attribute));
        return {};
    }
    std::expected<AddAttribute*, AddSubTemplateError> add_sub_template(
        SubTemplateAttribute kind) override {
        for (const auto& open : sub_templates_) {
            if (open->kind() == kind)
                return std::unexpected(
                    AddSubTemplateError(AddSubTemplateError::Variant::AlreadyAdded, kind));
        }
        sub_templates_.push_back(std::make_unique<SubTemplate>(kind));
        return sub_templates_.back().get();
    }
    kestrion_core::Pending<Results, GetObjectAttributesError> fetch() override {
        std::vector<SubTemplateAttribute> templates;
        for (const auto& open : sub_templates_) templates.push_back(open->kind());
        return fetch_inner(std::move(session_), std::move(key_), std::move(attributes_),
                           std::move(templates));
    }

  private:
    static kestrion_core::Pending<Results, GetObjectAttributesError> fetch_inner(
        std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
        std::vector<Attribute> attributes, std::vector<SubTemplateAttribute> templates) {
        Results results;
        results.reserve(attributes.size());
        for (const auto& attribute : attributes) {
            auto read = co_await read_one(session, key, attribute);
            if (!read) co_return std::unexpected(std::move(read.error()));
            results.push_back(to_result(std::move(*read)));
        }
        for (const auto kind : templates) {
            auto read = co_await get_sub_template_from_hsm(session, key, kind);
            if (!read) co_return std::unexpected(std::move(read.error()));
            for (auto& entry : *read) results.push_back(std::move(entry));
        }
        co_return results;
    }

    std::shared_ptr<RirazuSessionInternal> session_;
    HsmKey key_;
    std::vector<Attribute> attributes_;
    std::vector<std::unique_ptr<SubTemplate>> sub_templates_;
};

}  // namespace

std::expected<std::unique_ptr<ga::GetAttributesBuilder>, ga::CreateGetAttributesBuilderError>
make_get_attributes_builder(std::shared_ptr<RirazuSessionInternal> session,
                            kestrion_core::objects::KeyRef key) {
    const auto* hsm = key ? key->as<HsmKey>() : nullptr;
    if (hsm == nullptr) {
        return std::unexpected(ga::CreateGetAttributesBuilderError(
            ga::CreateGetAttributesBuilderError::Variant::InvalidObject));
    }
    return std::make_unique<GetAttributes>(std::move(session), *hsm);
}

}  // namespace provider_orvo::session
