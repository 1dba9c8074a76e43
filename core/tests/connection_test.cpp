/*
 * Checks values that a connection reports about itself, and the type rules of connections and
 * keys. The first tests compare operation lists, cluster names and version texts with fixed
 * results. The later ones use mock and fake objects to show that a connection can be held through
 * one of its interfaces and that key equality depends on the concrete type as well as the bytes.
 */
#include <gtest/gtest.h>

#include "kestrion_core/connection.hpp"
#include "mock_session.hpp"
#include "test_support.hpp"

namespace {

using namespace kestrion_core;
using kestrion_core::configuration::supported_operation_types;

TEST(SupportedOperationTypes, FlagsAppendTheirIdentifiers) {
    const auto none = supported_operation_types(false, false);
    // Identifiers start at 0, so 75 entries end at 74.
    ASSERT_EQ(none.size(), 75u);
    EXPECT_EQ(none.front(), 0);
    EXPECT_EQ(none.back(), 74);
    const auto first = supported_operation_types(true, false);
    ASSERT_EQ(first.size(), 78u);
    EXPECT_EQ(std::vector<std::uint8_t>(first.end() - 3, first.end()),
              (std::vector<std::uint8_t>{75, 76, 77}));
    const auto second = supported_operation_types(false, true);
    ASSERT_EQ(second.size(), 79u);
    // The second flag adds four identifiers from 78 on and leaves 75 to 77 out. Five entries are
    // compared so that the jump after 74 is covered too.
    EXPECT_EQ(std::vector<std::uint8_t>(second.end() - 5, second.end()),
              (std::vector<std::uint8_t>{74, 78, 79, 80, 81}));
    const auto both = supported_operation_types(true, true);
    ASSERT_EQ(both.size(), 82u);
    // With both flags there are 75 + 3 + 4 = 82 entries and no gap, so each identifier equals its
    // index.
    for (std::size_t i = 0; i < both.size(); ++i) {
        EXPECT_EQ(both[i], i);
    }
}

TEST(ClusterTypes, ExactTextsOnly) {
    EXPECT_EQ(cluster::cluster_type_from_text("orvo"), cluster::ClusterType::Orvo);
    EXPECT_EQ(cluster::cluster_type_from_text("pellux"), cluster::ClusterType::Pellux);
    // Other case, a trailing space, a shortened name and empty text are all refused, so matching
    // neither trims nor folds case.
    for (const char* text : {"ORVO", "orvo ", "pel", ""}) {
        EXPECT_FALSE(cluster::cluster_type_from_text(text)) << text;
    }
}

TEST(SdkVersions, DisplayAndFallback) {
    using connection::SdkType;
    using connection::SdkVersion;
    const auto version = SdkVersion::create_with_probe(SdkType::OpenSSLProvider,
                                                       [] { return std::string("Debian 12"); });
    EXPECT_EQ(version.os_version, "el10:Debian 12");
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(version.display().rfind("OpenSSLProvider:5.17.0-el10:", 0), 0u);
    EXPECT_EQ(version.build_id.size(), 71u);
    EXPECT_EQ(connection::component_code(version.sdk_type), 10);

    // The probe may return an optional as well as a string. An empty optional selects the fallback
    // text but keeps the prefix.
    const auto unknown = SdkVersion::create_with_probe(SdkType::OpenSSLProvider,
                                                       [] { return std::optional<std::string>(); });
    EXPECT_EQ(unknown.os_version, "el10:UNKNOWN_OS_VERSION");

    SdkVersion copy = version;
    EXPECT_EQ(copy, version);
    // Changing the copy must leave the first object as it was.
    copy.os_version += "x";
    EXPECT_NE(copy.os_version, version.os_version);
}

TEST(ConnectionMock, AConnectionIsItsInterfaces) {
    auto connection =
        std::make_shared<::testing::StrictMock<kestrion_core::testing::MockConnection>>();
    std::shared_ptr<Connection> held = connection;
    // This assignment compiles because a Connection pointer converts to a Device pointer, so the
    // interface relation is checked at compile time.
    std::shared_ptr<connection::device::Device> device = held;
    EXPECT_NE(device, nullptr);
}

// Another key type with the same identifying bytes.
class OtherKey final : public objects::hashable::HashableBy<OtherKey, objects::Key> {
  public:
    std::string debug() const override { return "OtherKey"; }
    std::span<const std::uint8_t> key_reference() const override { return bytes_; }
    std::unique_ptr<objects::Key> clone_box() const override {
        return std::make_unique<OtherKey>();
    }
    void hash_into(objects::Hasher& hasher) const { hasher.write_bytes(bytes_); }
    // Any two OtherKey objects are equal, so a false result from dyn_eq against a FakeKey has to
    // come from the type.
    friend bool operator==(const OtherKey&, const OtherKey&) { return true; }

  private:
    // Must match the key reference of FakeKey(1), which the equality test checks before it relies
    // on it.
    std::uint8_t bytes_[8] = {0, 0, 0, 0, 0, 0, 0, 1};
};

// Uses a new hasher per call, so earlier keys cannot influence the result and two hashes can be
// compared directly.
std::uint64_t hash_of(const objects::Key& key) {
    objects::hashable::FnvHasher hasher;
    key.dyn_hash(hasher);
    return hasher.finish();
}

TEST(KeyObjects, EqualityNeedsTheSameConcreteType) {
    const kestrion_core::testing::FakeKey key(1);
    const OtherKey other;
    // Establishes that the bytes agree. Without this, the two failed comparisons below could be
    // due to different bytes.
    EXPECT_TRUE(std::ranges::equal(key.key_reference(), other.key_reference()));
    EXPECT_FALSE(key.dyn_eq(other));
    EXPECT_FALSE(other.dyn_eq(key));

    const auto clone = key.clone_box();
    EXPECT_TRUE(key.dyn_eq(*clone));
    // Keys that compare equal must hash equally, or lookups in hashed containers would miss them.
    EXPECT_EQ(hash_of(key), hash_of(*clone));
    EXPECT_FALSE(key.dyn_eq(kestrion_core::testing::FakeKey(2)));
    EXPECT_NE(clone->as<kestrion_core::testing::FakeKey>(), nullptr);
    // A cast to the wrong concrete type gives null, so callers have to test the pointer.
    EXPECT_EQ(clone->as<OtherKey>(), nullptr);
}

}  // namespace
