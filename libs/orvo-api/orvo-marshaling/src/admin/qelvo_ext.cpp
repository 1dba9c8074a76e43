/*
 * Wraps JSON bytes into an extension request carrying a fixed opcode and message type, and turns
 * the reply into raw payload bytes or a firmware error taken from its header status.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_marshaling/admin/qelvo_ext.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <server_ext_model/model.hpp>

namespace orvo_marshaling::qelvo_ext {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::qelvo_ext";
}

std::expected<common::HsmRequest, common::HsmRequestCreationError> create_ext_request(
    std::vector<std::uint8_t> json) {
    common::zoz_msg_fixed header{};
    header.opcode = kExtensionOpcode;
    header.msg_type = kExtensionMsgType;
    return common::HsmRequest::new_(
        header, {},
        crvnx_tolvar_ext_model::api_versioning::serialize_with_api_version(std::move(json)));
}

std::expected<std::vector<std::uint8_t>, admin::FirmwareError> process_orvo_ext_response(
    common::HsmResponse response, std::string_view operation) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(status.error());
    }
    KLOG_TRACE("HSM returned RET_OK response code for {}.", operation);
    // The explicit move matters because a member of a parameter is not moved implicitly on return,
    // so the payload would be copied. It is handed over unparsed.
    return std::move(response.payload);
}

}  // namespace orvo_marshaling::qelvo_ext
