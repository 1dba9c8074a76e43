/*
 * Defines a small tag value naming one framework feature, with a printable name for it. Its Storer
 * is the appending kind, so recording a second feature in a configuration bag adds to the first
 * instead of replacing it.
 */
#pragma once
// Framework features an operation used (the retry mode in use, for example), appended to its
// configuration bag by the components that use them so that the client can report them.

#include <array>
#include <string>
#include <string_view>

#include "qelvo_vennic_types/config_bag.hpp"

namespace qelvo_vennic_runtime_api::client {

struct VennicSdkFeature {
    static constexpr std::string_view type_name =
        "qelvo_vennic_runtime::client::sdk_feature::VennicSdkFeature";
    using Storer = qelvo_vennic_types::StoreAppend<VennicSdkFeature>;

    // The values double as indexes into the table in debug(), so a new feature needs its name at
    // the same position there.
    enum class Kind : int {
        Waiter,
        Paginator,
        GzipRequestCompression,
        ProtocolRpcV2Cbor,
        RetryModeStandard,
        RetryModeAdaptive,
        FlexibleChecksumsReqCrc32,
        FlexibleChecksumsReqCrc32c,
        FlexibleChecksumsReqCrc64,
        FlexibleChecksumsReqSha1,
        FlexibleChecksumsReqSha256,
        FlexibleChecksumsReqWhenSupported,
        FlexibleChecksumsReqWhenRequired,
        FlexibleChecksumsResWhenSupported,
        FlexibleChecksumsResWhenRequired,
    };
    Kind kind;

    std::string debug() const {
        // The fixed size of 15 matches the enumerators. A surplus name fails to compile, but a
        // missing one would leave an empty string at the end.
        static constexpr std::array<std::string_view, 15> names = {
            "Waiter",
            "Paginator",
            "GzipRequestCompression",
            "ProtocolRpcV2Cbor",
            "RetryModeStandard",
            "RetryModeAdaptive",
            "FlexibleChecksumsReqCrc32",
            "FlexibleChecksumsReqCrc32c",
            "FlexibleChecksumsReqCrc64",
            "FlexibleChecksumsReqSha1",
            "FlexibleChecksumsReqSha256",
            "FlexibleChecksumsReqWhenSupported",
            "FlexibleChecksumsReqWhenRequired",
            "FlexibleChecksumsResWhenSupported",
            "FlexibleChecksumsResWhenRequired"};
        // For example, RetryModeAdaptive is the sixth enumerator, value 5, and reads the sixth
        // name.
        return std::string(names[static_cast<int>(kind)]);
    }
};

}  // namespace qelvo_vennic_runtime_api::client
