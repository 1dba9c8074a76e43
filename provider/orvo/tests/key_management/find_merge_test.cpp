// Merging the keys that several HSMs answer a search with: one key per handle, the first seen
// kept, a persistent key learning every HSM it was found on.
#include <provider_orvo/session/key_management/key_lookup.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

using provider_orvo::object::key::EphemeralHsmKey;
using provider_orvo::object::key::HsmKey;
using provider_orvo::object::key::PersistentHsmKey;
using provider_orvo::session::key_management::merge_keys_by_handle;

// Each call allocates a new key object that knows just the one node, so two keys with equal
// handles are still distinct objects. The identity check below depends on that.
HsmKey persistent(std::uint64_t handle, std::uint32_t node) {
    return HsmKey(
        std::make_shared<PersistentHsmKey>(handle, std::nullopt, std::set<std::uint32_t>{node}));
}
// The weak pointer is empty: these keys serve for their handle and kind, with no connection behind
// them.
HsmKey ephemeral(std::uint64_t handle) {
    return HsmKey(std::make_shared<EphemeralHsmKey>(
        handle, std::weak_ptr<provider_orvo::object::key::HsmConnection>(), std::nullopt));
}

TEST(FindMerge, APersistentKeyFoundOnSeveralHsmsComesBackOnceWithEveryNode) {
    const auto first = persistent(0x410101, 21);
    // Each inner list is one HSM's answer. Four keys go in under two handles, so two come out.
    auto merged = merge_keys_by_handle({{first, persistent(0x410102, 21)},
                                        {persistent(0x410101, 22)},
                                        {persistent(0x410101, 23)}});
    ASSERT_EQ(merged.size(), 2u);
    // The order of the merged keys is not assumed; the size check above makes index 1 valid.
    const auto& key = merged[0].handle() == 0x410101 ? merged[0] : merged[1];
    EXPECT_EQ(key.persistent(), first.persistent());  // the first seen is kept
    EXPECT_EQ(key.persistent()->available_nodes(), (std::set<std::uint32_t>{21, 22, 23}));
}

TEST(FindMerge, AHandleSeenAsBothKindsKeepsTheKindSeenFirst) {
    // Both kinds get this same handle, session bit included, so only the order of the answers
    // differs between the two merges.
    const std::uint64_t handle = 0x420101 | provider_orvo::object::key::kSessionObjectBit;
    auto merged = merge_keys_by_handle({{ephemeral(handle)}, {persistent(handle, 22)}, {}});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged[0].ephemeral());
    merged = merge_keys_by_handle({{persistent(handle, 21)}, {ephemeral(handle)}});
    ASSERT_EQ(merged.size(), 1u);
    ASSERT_TRUE(merged[0].persistent());
    // The ephemeral duplicate adds no node.
    EXPECT_EQ(merged[0].persistent()->available_nodes(), (std::set<std::uint32_t>{21}));
}

}  // namespace
