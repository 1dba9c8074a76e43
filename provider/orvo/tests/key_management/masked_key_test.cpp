// The coverage rule a crypto user's masked-key export applies to what the HSMs report.
#include <provider_orvo/session/key_management/masked_key.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using kestrion_core::objects::ReadAttribute;
using kestrion_core::objects::attributes::Kind;
using kestrion_core::session::key_info::ClusterKeyInfo;
using provider_orvo::session::key_info::ClusterAttribute;
using provider_orvo::session::key_management::masked_key::check_key_coverage_as_crypto_user;

// The baseline that passes: zero in each mark, both quorum flags set and presence known to be
// consistent. The cases below spoil one of these at a time.
ClusterKeyInfo covered_everywhere() {
    ClusterKeyInfo info;
    info.entries = {{7, 0}};
    info.owners = {{"alice", 0}};
    info.shared_users = {{"bob", 0}};
    info.manage_key_quorum_value_set = true;
    info.use_key_quorum_value_set = true;
    info.consistent = true;
    return info;
}

// Two attributes, so that a case can spoil the second and show that the check looks past the
// first.
std::vector<ClusterAttribute> agreeing_attributes() {
    return {ClusterAttribute{ReadAttribute(Kind::Label, std::string("k")), true},
            ClusterAttribute{ReadAttribute(Kind::Sign, true), true}};
}

TEST(MaskedKeyCoverage, AKeyIsCoveredOnlyWhenEveryHsmReportsTheSame) {
    EXPECT_TRUE(check_key_coverage_as_crypto_user(covered_everywhere(), agreeing_attributes()));

    struct Case {
        const char* what;
        // Changes one fact in place; the arguments are fresh copies made for that case.
        std::function<void(ClusterKeyInfo&, std::vector<ClusterAttribute>&)> spoil;
    };
    // `consistent` has three states: true, false and unknown. Unknown must be refused like false,
    // since a key whose presence could not be established is not known to be covered. For
    // identifiers, owners and shared users, a mark of 1 in place of 0 is enough to refuse.
    const Case cases[] = {
        {"manage-key quorum values differ",
         [](auto& info, auto&) { info.manage_key_quorum_value_set = false; }},
        {"use-key quorum values differ",
         [](auto& info, auto&) { info.use_key_quorum_value_set = false; }},
        {"found on fewer HSMs", [](auto& info, auto&) { info.consistent = false; }},
        {"presence unknown", [](auto& info, auto&) { info.consistent.reset(); }},
        {"an identifier on some HSMs", [](auto& info, auto&) { info.entries[0].second = 1; }},
        {"an owner on some HSMs", [](auto& info, auto&) { info.owners[0].mark = 1; }},
        {"a shared user on some HSMs", [](auto& info, auto&) { info.shared_users[0].mark = 1; }},
        {"an attribute differs", [](auto&, auto& attributes) { attributes[1].consistent = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both values are rebuilt for each case, so a change made by an earlier case cannot be
        // what causes the refusal.
        auto info = covered_everywhere();
        auto attributes = agreeing_attributes();
        c.spoil(info, attributes);
        auto covered = check_key_coverage_as_crypto_user(info, attributes);
        ASSERT_FALSE(covered);
        // The same message is expected whatever differs; the trace label tells which case failed.
        EXPECT_EQ(covered.error().message(),
                  "The selected key is not synchronized throughout the cluster");
    }
}

}  // namespace
