// Weighting, choice and cluster-information parsing and file writing, without a network.
#include <provider_orvo/cluster/cluster_info.hpp>
#include <provider_orvo/cluster/load_balancer.hpp>
#include <provider_orvo/hsm_connection/hsm_connection.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

using provider_orvo::common::cluster_info::ClusterInfo;
using provider_orvo::common::cluster_info::HsmInfo;
using provider_orvo::connection::load_balancer::pick_heaviest;
using provider_orvo::connection::load_balancer::pick_heaviest_preferring_healthy;
using provider_orvo::connection::weighting::DefaultWeightProvider;

// A weight is the sum of two parts of at most 100 here. The first candidate gets 80 for 2 of 10
// pending and 80 for 8 successes in 10, so 160; the second gets 20 plus 100 for having no data, so
// 120; the third gets 100 plus 25 for 1 success in 4, so 125.
TEST(Weighting, WorkedExampleChoosesTheFirstCandidate) {
    const DefaultWeightProvider provider(100, 0);
    struct Case {
        std::uint64_t pending, successes, errors, weight;
    };
    // Pending 2, 8 and 0 of 10; data points 8/2, none, 1/3.
    const std::array<Case, 3> cases{{{2, 8, 2, 160}, {8, 0, 0, 120}, {0, 1, 3, 125}}};
    std::vector<std::uint64_t> weights;
    for (const auto& c : cases) {
        const std::uint64_t weight = provider.pending_factor(10, c.pending) +
                                     provider.success_ratio_factor(c.successes, c.errors);
        EXPECT_EQ(weight, c.weight);
        weights.push_back(weight);
    }
    std::mt19937_64 generator(7);
    // With a single largest weight the random generator must have no influence, so repeated draws
    // all give index 0.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(pick_heaviest(weights, generator), 0u);
}

// A total of 0 cannot be divided by and gives the full 100, as does a connection without data
// points. The lower end is reached with 0 successes in 4, and with a pending count of 5 against a
// total of 3, where an unsigned 3 - 5 would be huge.
TEST(Weighting, FactorEdges) {
    const DefaultWeightProvider provider(100, 0);
    EXPECT_EQ(provider.pending_factor(0, 0), 100u);  // nothing pending anywhere
    EXPECT_EQ(provider.pending_factor(3, 5), 0u);    // more than the total: no wrap-around
    EXPECT_EQ(provider.success_ratio_factor(0, 0), 100u);
    EXPECT_EQ(provider.success_ratio_factor(0, 4), 0u);
}

TEST(Weighting, TiesAreDecidedUniformlyAndNoneForEmpty) {
    std::mt19937_64 generator(42);
    const std::vector<std::uint64_t> weights{200, 200, 10};
    std::array<int, 3> counts{};
    // Each of the two equal weights should win about 2000 of the 4000 draws, with a standard
    // deviation near 32, so the limit of 1600 fails only for a clearly uneven choice. The result
    // may be dereferenced because the list is not empty.
    for (int i = 0; i < 4000; ++i) ++counts[*pick_heaviest(weights, generator)];
    EXPECT_EQ(counts[2], 0);
    EXPECT_GT(counts[0], 1600);
    EXPECT_GT(counts[1], 1600);
    // An empty list has no index to name, so the result is an empty optional rather than 0.
    EXPECT_FALSE(pick_heaviest(std::vector<std::uint64_t>{}, generator).has_value());
}

// All weights are 0, so only the flags can single out index 1. A plain tie among three would miss
// it almost surely within 200 draws.
TEST(Weighting, HealthyZeroWeightBeatsAConnectionWhoseUserIsNotLoggedIn) {
    std::mt19937_64 generator(1);
    const std::vector<std::uint64_t> weights{0, 0, 0};
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(pick_heaviest_preferring_healthy(weights, {false, true, false}, generator), 1u);
    }
    // With no healthy candidate the plain choice still returns one.
    EXPECT_TRUE(pick_heaviest_preferring_healthy(weights, {false, false, false}, generator));
}

// Builds the 24 bytes in front of the records: version at offset 0, record count at 4, the rest
// zero. Both are signed so that tests can send negative values.
std::array<std::uint8_t, 24> header(std::int32_t version, std::int32_t count) {
    std::array<std::uint8_t, 24> h{};
    std::memcpy(h.data(), &version, 4);  // little-endian host
    std::memcpy(h.data() + 4, &count, 4);
    return h;
}

// Builds one record of 148 bytes: address from offset 0, port at 128, zone at 132, node at 136,
// enabled flag at 140. Bytes not written stay zero, which also ends a shorter address. The address
// may have at most 128 bytes, or it would run into the port.
std::vector<std::uint8_t> entry(std::string_view address, std::uint16_t port, std::int32_t zone,
                                std::int32_t node, std::uint8_t enabled) {
    std::vector<std::uint8_t> e(148, 0);
    std::memcpy(e.data(), address.data(), address.size());
    std::memcpy(e.data() + 128, &port, 2);
    std::memcpy(e.data() + 132, &zone, 4);
    std::memcpy(e.data() + 136, &node, 4);
    e[140] = enabled;
    return e;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The HSM that delivers the message is passed beside it and comes first in the result. Two records
// therefore give three HSMs, with the first record at index 1.
HsmInfo receiver() {
    return HsmInfo("127.0.0.1", 2000, 1u, 21u, true);
}

TEST(ClusterInfoMessage, ParsesReceiverFirstThenEntries) {
    auto payload = concat({entry("10.0.0.2", 2001, 2, 22, 1), entry("10.0.0.3", 2002, 1, 0, 0)});
    auto info = ClusterInfo::from_cluster_info_message(header(5, 2), payload, receiver());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->version, 5u);
    ASSERT_EQ(info->hsms.size(), 3u);
    EXPECT_EQ(info->hsms[0], receiver());
    EXPECT_EQ(info->hsms[1].address(), "10.0.0.2");
    EXPECT_EQ(info->hsms[1].port(), 2001);
    EXPECT_EQ(info->hsms[1].zone_id(), 2u);
    EXPECT_EQ(info->hsms[1].node_id(), 22u);
    EXPECT_EQ(info->hsms[2].node_id(), 0u);  // 0 is a valid identifier
    EXPECT_FALSE(info->hsms[2].enable());
}

TEST(ClusterInfoMessage, RefusesMalformedMessages) {
    const auto two = concat({entry("a", 1, 1, 1, 1), entry("b", 2, 1, 2, 1)});
    // Two records are 296 bytes; without the last byte 295 remain, which 148 does not divide.
    std::vector<std::uint8_t> short_payload(two.begin(), two.end() - 1);
    struct Case {
        std::array<std::uint8_t, 24> header;
        std::vector<std::uint8_t> payload;
        std::string message;
    };
    // The cases also pin the order of the checks. A count of -2 is refused as a number before it
    // is compared with the two records present, and when node and zone are both -1 the node is
    // reported, so it is converted first.
    const std::vector<Case> cases{
        {header(1, 2), short_payload,
         "Invalid ClusterInfo payload. Error: Cluster info payload was 295 bytes but should be a "
         "multiple of 148"},
        {header(1, 3), two, "When processing cluster info message, expected HSM count 3. found 2."},
        {header(-1, 2), two, "Invalid cluster version -1 found. Unable to convert to u32."},
        {header(1, -2), two, "Cannot convert HSM count -2 to usize"},
        {header(1, 1), entry("a", 1, -1, -1, 1),
         "Failed to create server info. Error: Error converting node_id -1 to u32."},
        {header(1, 1), entry("a", 1, -1, 3, 1),
         "Failed to create server info. Error: Error converting zone_id -1 to u32."},
    };
    for (const auto& c : cases) {
        auto info = ClusterInfo::from_cluster_info_message(c.header, c.payload, receiver());
        ASSERT_FALSE(info) << c.message;
        EXPECT_EQ(info.error().message(), c.message);
    }
}

TEST(ClusterInfoMessage, AddressTakesBytesBeforeTheFirstZeroOrAll128) {
    // The eight letters fill indexes 0 to 7, and index 8 stays zero as the terminator.
    auto e = entry("abcdefgh", 1, 1, 1, 1);
    e[9] = 'x';  // after the terminator: ignored
    auto info = ClusterInfo::from_cluster_info_message(header(1, 1), e, receiver());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hsms[1].address(), "abcdefgh");
    // An address of 128 characters leaves no room for a terminator. Reading must end at the
    // field's length, because the port begins with the next byte.
    auto full = entry(std::string(128, 'h'), 1, 1, 1, 1);
    info = ClusterInfo::from_cluster_info_message(header(1, 1), full, receiver());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->hsms[1].address().size(), 128u);
}

TEST(ClusterInfoFile, GroupsByZoneSortedKeysAndWritesDisabledHsms) {
    // The two HSMs of zone 1 are not neighbours in the list, so grouping has to gather them.
    // Inside the zone the list order is kept: h1 at 0, then h3 with node 23 at 1.
    ClusterInfo info{7,
                     {HsmInfo("h1", 10, 1u, 21u, true), HsmInfo("h2", 11, 2u, 22u, false),
                      HsmInfo("h3", 12, 1u, 23u, true)}};
    auto text = info.to_json_text();
    ASSERT_TRUE(text);
    EXPECT_NE(text->back(), '\n');
    auto doc = nlohmann::json::parse(*text);
    EXPECT_EQ(doc["version"], 7);
    const auto& zones = doc["servers"]["zones"];
    ASSERT_EQ(zones.size(), 2u);
    // The zones are told apart by their identifier, so the test does not depend on the order in
    // which they are written.
    for (const auto& zone : zones) {
        if (zone["Zoneid"] == 1) {
            ASSERT_EQ(zone["server_list"].size(), 2u);
            EXPECT_EQ(zone["server_list"][0]["hostname"], "h1");
            EXPECT_EQ(zone["server_list"][1]["nodeid"], 23);
        } else {
            EXPECT_EQ(zone["server_list"][0]["enabled"], "no");
            EXPECT_EQ(zone["server_list"][0]["port"], 11);
        }
    }
    // The order is looked for in the text, because nlohmann's default object sorts its keys and a
    // parsed document would hide how they were written.
    EXPECT_LT(text->find("\"enabled\""), text->find("\"hostname\""));

    // Grouping needs a zone, so one HSM without it fails the whole text instead of being left out.
    ClusterInfo missing{1, {HsmInfo("h", 1, std::nullopt, 3u, true)}};
    ASSERT_FALSE(missing.to_json_text());
    EXPECT_EQ(missing.to_json_text().error().message(), "HSM does not have zone id set yet.");
}

TEST(ClusterInfoFile, AtomicWriteReplacesAndReportsUnwritablePaths) {
    auto dir = std::filesystem::temp_directory_path() / "kestrion-cluster-info-test";
    // Leftovers of an earlier run would spoil the count of directory entries further down.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "cluster.json").string();
    ASSERT_TRUE(provider_orvo::common::cluster_info::write_file_atomically(path, "first"));
    ASSERT_TRUE(provider_orvo::common::cluster_info::write_file_atomically(path, "second"));
    std::ifstream in(path);
    std::stringstream read;
    read << in.rdbuf();
    EXPECT_EQ(read.str(), "second");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    // The directory `missing` is not created, neither here nor by the write, so the call has to
    // fail.
    auto failed = provider_orvo::common::cluster_info::write_file_atomically(
        (dir / "missing" / "x.json").string(), "x");
    ASSERT_FALSE(failed);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with". The reason that follows comes from the system and is left open.
    EXPECT_EQ(failed.error().message().rfind(
                  "Failed to save to " + (dir / "missing" / "x.json").string() + " due to: ", 0),
              0u);
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {
// A connection's node identifier is its descriptor's; none while the HSM has not reported one.
TEST(NodeId, PerConnectionLookup) {
    using provider_orvo::hsm_connection::hsm_connection_impl::HsmConnection;
    // The connection is built but not connected. The lookup needs only its descriptor, so the
    // other settings can stay null or empty.
    auto connection_with = [](std::optional<std::uint32_t> node) {
        HsmConnection::Settings settings{nullptr,
                                         nullptr,
                                         {},
                                         nullptr,
                                         HsmInfo("127.0.0.1", 2225, std::nullopt, node, true),
                                         std::chrono::seconds(1),
                                         nullptr,
                                         false,
                                         nullptr,
                                         false};
        return HsmConnection::new_(std::move(settings));
    };
    namespace logging = kestrion_sdk_common::logging;
    // The process number in the name keeps test programs that run at the same time from writing to
    // one file.
    const auto log =
        std::filesystem::temp_directory_path() / ("node_id_" + std::to_string(::getpid()) + ".log");
    logging::LogDestination destination;
    destination.kind = logging::LogDestination::Kind::File;
    destination.level = logging::Level::Warn;
    destination.file = log;
    // Logging must be running before the lookups below, since the warning they may write is part
    // of what is tested.
    ASSERT_TRUE(logging::initialize_logging(destination));
    EXPECT_EQ(provider_orvo::common::node_id::node_id_of(*connection_with(21)), 21u);
    EXPECT_EQ(provider_orvo::common::node_id::node_id_of(*connection_with(std::nullopt)),
              std::nullopt);
    // Logging is ended before the file is read, so that the search covers the whole log.
    logging::finalize_logging();
    std::ifstream in(log);
    std::stringstream lines;
    lines << in.rdbuf();
    // Only the connection that knows no node identifier is reported, by its descriptor.
    const std::string text = lines.str();
    const auto warning = text.find("CC003: Unable to retrieve node ID from connection: ");
    ASSERT_NE(warning, std::string::npos) << text;
    // The descriptor is recognised by its port 2225. The search one character further on then
    // finds no second CC003, so the lookup that returned 21 wrote no warning.
    EXPECT_NE(text.find("2225", warning), std::string::npos) << text;
    EXPECT_EQ(text.find("CC003", warning + 1), std::string::npos) << text;
    std::filesystem::remove(log);
}
}  // namespace
