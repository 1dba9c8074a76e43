/*
 * Checks how NetworkData translates a host name and port under each translation type. A single
 * table-driven test looks up both halves for every case, passing 2223 as the default port, and
 * expects them to succeed or fail together. Passthrough keeps the name and default port, Strict
 * fails for a name without an entry, and Loose falls back to the untranslated values.
 */
#include <kestrion_utils/network_data.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace {

using kestrion_config::network_data::NetworkAddress;
using kestrion_config::network_data::NetworkData;
using kestrion_config::network_data::TranslationType;

// The entries cover both halves set, port only and host only. A half that is absent falls back
// separately: "hsm-port" keeps its own name with port 7100, while "hsm-host" becomes "proxy-h"
// with the default port.
NetworkData::Table sample_table() {
    return {
        {"hsm-a", NetworkAddress{"proxy-a", 7000}},
        {"hsm-port", NetworkAddress{std::nullopt, 7100}},  // written ":7100"
        {"hsm-host", NetworkAddress{"proxy-h", std::nullopt}},
    };
}

TEST(NetworkDataTest, LookupsPerTranslationType) {
    struct Case {
        const char* name;
        NetworkData table;
        std::string hostname;
        std::optional<std::string> host;  // nothing: AddressNotFound
        // Not compared when host is empty, so the 0 in those rows has no meaning.
        std::uint16_t port;
    };
    // A Strict map without a table acts like an empty one: even "hsm-a" is not found.
    const std::array cases{
        Case{"default", NetworkData(), "hsm-a", "hsm-a", 2223},
        Case{"passthrough ignores entries",
             NetworkData(TranslationType::Passthrough, sample_table()), "hsm-a", "hsm-a", 2223},
        Case{"strict entry", NetworkData(TranslationType::Strict, sample_table()), "hsm-a",
             "proxy-a", 7000},
        Case{"strict port only", NetworkData(TranslationType::Strict, sample_table()), "hsm-port",
             "hsm-port", 7100},
        Case{"strict host only", NetworkData(TranslationType::Strict, sample_table()), "hsm-host",
             "proxy-h", 2223},
        Case{"strict missing", NetworkData(TranslationType::Strict, sample_table()), "hsm-b",
             std::nullopt, 0},
        Case{"strict is case-sensitive", NetworkData(TranslationType::Strict, sample_table()),
             "HSM-A", std::nullopt, 0},
        Case{"loose entry", NetworkData(TranslationType::Loose, sample_table()), "hsm-a", "proxy-a",
             7000},
        Case{"loose missing", NetworkData(TranslationType::Loose, sample_table()), "hsm-b", "hsm-b",
             2223},
        Case{"strict without table", NetworkData(TranslationType::Strict, std::nullopt), "hsm-a",
             std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = c.table.lookup_hostname(c.hostname);
        auto port = c.table.lookup_port(c.hostname, 2223);
        if (c.host) {
            ASSERT_TRUE(host);
            ASSERT_TRUE(port);
            EXPECT_EQ(*host, *c.host);
            EXPECT_EQ(*port, c.port);
        } else {
            // Both lookups must give the same message, which quotes the name as it was asked for,
            // "HSM-A" included.
            ASSERT_FALSE(host);
            ASSERT_FALSE(port);
            const std::string expected =
                "Address not found in translation map: " + c.hostname + ".";
            EXPECT_EQ(host.error().message(), expected);
            EXPECT_EQ(port.error().message(), expected);
        }
    }
    // A default-constructed object needs no configuration: it passes names through and has an
    // empty table.
    EXPECT_EQ(NetworkData().translation_type(), TranslationType::Passthrough);
    EXPECT_TRUE(NetworkData().table().empty());
}

}  // namespace
