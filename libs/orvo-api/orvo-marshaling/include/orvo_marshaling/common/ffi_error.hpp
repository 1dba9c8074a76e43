// The conversion most request families make of a builder failure: logged, then a builder's own
// return code kept in the family's FfiUnhandledRc (eight upper-case hex digits) and any other
// failure boxed in the family's internal variant.
#pragma once

#include <fmt/format.h>
#include <kestrion_core/error_table.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/common/request_errors.hpp>

#include <string_view>

namespace orvo_marshaling::common {

template <class E>
E ffi_error_into(std::string_view log_target, HsmRequestFfiError error,
                 typename E::Variant internal_variant, bool log = true) {
    if (log) {
        KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    }
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
        return E(E::Variant::FfiUnhandledRc,
                 {kestrion_core::plain_field(fmt::format("{:08X}", error.code()))});
    }
    return E(internal_variant, std::move(error));
}

}  // namespace orvo_marshaling::common
