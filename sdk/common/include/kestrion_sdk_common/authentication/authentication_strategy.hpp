// A "user:password" credential (from the environment or already read) as the session's
// credential source. Header-only: the session
// interfaces live in the core library, which itself sits above this one.
#pragma once

#include <kestrion_core/session/user.hpp>
#include <memory>
#include <utility>

#include "kestrion_sdk_common/authentication/pin_based_authentication.hpp"

namespace kestrion_sdk_common::authentication {

// `Source` is PinBasedAuthentication or EnvVariablePinBasedAuthentication.
template <typename Source>
class PinSourceAuthenticationStrategy final
    : public kestrion_core::authentication_strategy::AuthenticationStrategy {
  public:
    using ConversionError =
        kestrion_core::authentication_strategy::AuthenticationMechanismConversionError;

    explicit PinSourceAuthenticationStrategy(Source source) : source_(std::move(source)) {}

    kestrion_core::Pending<kestrion_core::user_pin::UserPin, ConversionError> to_user_pin()
        override {
        WholePin pin = source_.to_user_pin();
        return ready(kestrion_core::user_pin::UserPin{pin.role, std::move(pin.pin)});
    }

    kestrion_core::Pending<kestrion_core::user_credential::UserCredential, ConversionError>
    to_user_credential() override {
        SplitCredential split = source_.to_user_credential();
        return ready(kestrion_core::user_credential::UserCredential{
            split.role, std::move(split.username), std::move(split.password)});
    }

  private:
    // The answer is known at once; the pending result owns it and nothing of this object.
    template <typename T>
    static kestrion_core::Pending<T, ConversionError> ready(T value) {
        co_return std::move(value);
    }

    Source source_;
};

using EnvVariablePinAuthenticationStrategy =
    PinSourceAuthenticationStrategy<EnvVariablePinBasedAuthentication>;
using PinAuthenticationStrategy = PinSourceAuthenticationStrategy<PinBasedAuthentication>;

}  // namespace kestrion_sdk_common::authentication
