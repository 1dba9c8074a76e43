// Copying a user between the HSMs of a cluster in masked form: extraction checks that the user
// is the same on every HSM and takes it from one; insertion puts it into every HSM, one after the
// other, and counts an HSM that already holds exactly this user as a success.
#pragma once

#include <kestrion_core/session/user.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/admin/user.hpp>
#include <orvo_marshaling/object_extraction/object_extraction.hpp>
#include <provider_orvo/session/session.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace provider_orvo::session::masked_user {

using kestrion_core::session::user_management::ExtractMaskedUserError;
using kestrion_core::session::user_management::InsertMaskedUserError;

// What extraction gives and insertion consumes: the cluster's record of the user when it was
// extracted, the HSM's blob (opaque here) and the user's id, which insertion keeps.
struct MaskedUser {
    ClusterUser user;
    std::vector<std::uint8_t> masked_object;
    std::uint32_t user_id = 0;
};

// Names are compared byte for byte with the cluster listing's.
Pending<MaskedUser, ExtractMaskedUserError> extract_masked_user(
    std::shared_ptr<RirazuSession> session, std::string username, Role role);
Pending<void, InsertMaskedUserError> insert_masked_user(std::shared_ptr<RirazuSession> session,
                                                        MaskedUser masked_user);

// The HSM's record agrees with the exported user in name, role, coverage, the count limit of 5,
// MFA and quorum key.
bool is_user_and_user_info_consistent(const ClusterUser& user, const UserInfo& record);

ExtractMaskedUserError process_extract_masked_object_response_error_to_extract_masked_user_error(
    orvo_marshaling::object_extraction::ProcessExtractMaskedObjectResponseError error);
InsertMaskedUserError map_firmware_error_to_insert_masked_user_error(
    const kestrion_marshaling_common::errors::FirmwareError& error);

// The capability interfaces' form of a masked user, and back.
kestrion_core::objects::object::UserObject to_user_object(MaskedUser masked_user);
MaskedUser from_user_object(kestrion_core::objects::object::UserObject object);

// The two operations in the capability interfaces' terms.
Pending<kestrion_core::objects::object::UserObject, ExtractMaskedUserError>
extract_masked_user_object(std::shared_ptr<RirazuSession> session, std::string username, Role role);
Pending<void, InsertMaskedUserError> insert_masked_user_object(
    std::shared_ptr<RirazuSession> session, kestrion_core::objects::object::UserObject object);

}  // namespace provider_orvo::session::masked_user
