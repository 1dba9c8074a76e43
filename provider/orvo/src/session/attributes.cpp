/*
 * Reads attributes of an HSM key by collecting the wanted kinds first and then asking the HSM for
 * them one at a time. The factory accepts only a key of this provider's own type and hands a copy
 * to the builder, which queues kinds until fetch walks the queue. The result has one entry per
 * queued kind, in queue order, unless an error not tied to a single kind ends the whole fetch.
 */
#include <provider_orvo/session/attributes.hpp>
#include <provider_orvo/session/session.hpp>

#include <vector>

#include "ec/ec_support.hpp"

namespace provider_orvo::session {

namespace {

namespace ga = kestrion_core::session::attribute::get_attribute::get_attributes;
using kestrion_core::objects::attributes::Attribute;
using kestrion_core::session::attribute::GetObjectAttributesError;
using kestrion_core::session::attribute::add_attribute::AddAttributeError;
using kestrion_core::session::add_sub_template::AddSubTemplateError;

class GetAttributes final : public ga::GetAttributesBuilder {
  public:
    GetAttributes(std::shared_ptr<RirazuSessionInternal> session, HsmKey key)
        : session_(std::move(session)), key_(std::move(key)) {}

    std::expected<void, AddAttributeError> add_attribute(Attribute attribute) override {
        kinds_.push_back(std::move(attribute));
        return {};
    }
    std::expected<kestrion_core::session::attribute::add_attribute::AddAttribute*,
                  AddSubTemplateError>
    add_sub_template(kestrion_core::objects::SubTemplateAttribute kind) override {
        return std::unexpected(AddSubTemplateError(AddSubTemplateError::Variant::NotAllowed, kind));
    }
    kestrion_core::Pending<std::vector<ga::AttributeResult>, GetObjectAttributesError> fetch()
        override {
        // The coroutine gets its own copies of the session pointer, key and list, so it does not
        // depend on the builder staying alive while suspended, and a second fetch asks for the
        // same kinds again.
        return read_all(session_, key_, kinds_);
    }

  private:
    // One request per kind; a kind the HSM does not hold is that entry's error, a failure of the
    // HSM or the link is the whole fetch's.
    static kestrion_core::Pending<std::vector<ga::AttributeResult>, GetObjectAttributesError>
    read_all(std::shared_ptr<RirazuSessionInternal> session, HsmKey key,
             std::vector<Attribute> kinds) {
        std::vector<ga::AttributeResult> results;
        for (auto& kind : kinds) {
            auto value = co_await ec::support::read_attribute(session, key, key.handle(), kind);
            if (value) {
                results.emplace_back(std::move(*value));
                continue;
            }
            // These two variants count against this kind only: if the second of three kinds gives
            // KeyUsage, the result is value, AttributeInvalid, value.
            if (value.error().variant() == GetObjectAttributesError::Variant::UnexpectedError ||
                value.error().variant() == GetObjectAttributesError::Variant::KeyUsage) {
                results.emplace_back(
                    std::unexpected(ga::GetAttributeError(ga::GetAttributeError::Variant::AttributeInvalid)));
                continue;
            }
            // Values already read are dropped here, so the caller never sees a partial list.
            co_return std::unexpected(std::move(value.error()));
        }
        co_return results;
    }

    std::shared_ptr<RirazuSessionInternal> session_;
    HsmKey key_;
    std::vector<Attribute> kinds_;
};

}  // namespace

std::expected<std::unique_ptr<ga::GetAttributesBuilder>, ga::CreateGetAttributesBuilderError>
make_get_attributes_builder(std::shared_ptr<RirazuSessionInternal> session,
                            kestrion_core::objects::KeyRef key) {
    // A null key and a key that is not an HsmKey take the same path and both answer
    // UnsupportedObject.
    const auto* hsm = key ? key->as<HsmKey>() : nullptr;
    if (hsm == nullptr) {
        return std::unexpected(
            ga::CreateGetAttributesBuilderError(ga::CreateGetAttributesBuilderError::Variant::UnsupportedObject));
    }
    return std::make_unique<GetAttributes>(std::move(session), *hsm);
}

}  // namespace provider_orvo::session
