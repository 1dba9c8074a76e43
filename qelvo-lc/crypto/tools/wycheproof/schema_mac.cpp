// mac_test_schema_v1: HMAC over the digests the library's HMAC accepts.
#include <cstring>

#include "qelvo_lc/hmac.hpp"
#include "qelvo_lc/mem.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

// Names are matched exactly, so the truncated SHA-512 variants are separate rows with their own
// digests, not SHA-512 output cut short. Null makes run_mac skip the file.
const qelvo_lc::EVP_MD* hmac_digest(const std::string& algorithm) {
    using namespace qelvo_lc;
    static const struct {
        const char* name;
        const EVP_MD* (*md)();
    } table[] = {{"HMACSHA1", EVP_sha1},
                 {"HMACSHA224", EVP_sha224},
                 {"HMACSHA256", EVP_sha256},
                 {"HMACSHA384", EVP_sha384},
                 {"HMACSHA512", EVP_sha512},
                 {"HMACSHA512/224", EVP_sha512_224},
                 {"HMACSHA512/256", EVP_sha512_256},
                 {"HMACMD5", EVP_md5}};
    for (const auto& row : table)
        if (algorithm == row.name) return row.md();
    return nullptr;
}

void run_mac(const json& root, Reporter& reporter) {
    const std::string algorithm = root.at("algorithm");
    const qelvo_lc::EVP_MD* md = hmac_digest(algorithm);
    if (md == nullptr) {
        reporter.skip_file(root, algorithm + " (no HMAC for this digest)");
        return;
    }
    for (const auto& group : root.at("testGroups")) {
        // tagSize is in bits: 128 becomes 16 bytes. It applies to the whole group, and each test's
        // tag must have this length.
        const std::size_t tag_bytes = group.at("tagSize").get<std::size_t>() / 8;
        for (const auto& test : group.at("tests")) {
            const Bytes key = hex(test.at("key")), msg = hex(test.at("msg")),
                        tag = hex(test.at("tag"));
            // 64 bytes holds the longest MAC in the table, HMAC-SHA-512. len receives the real
            // length, for example 28 for SHA-512/224, and the tag length is checked against it
            // before the comparison, so bytes of out that HMAC did not write are not read.
            uint8_t out[64];
            unsigned len = 0;
            const bool computed = qelvo_lc::HMAC(md, key.data(), key.size(), msg.data(), msg.size(),
                                                 out, &len) != nullptr;
            // Truncated tags compare on their prefix; a tag of another length never matches.
            const bool accepted = computed && tag.size() == tag_bytes && tag_bytes <= len &&
                                  qelvo_lc::CRYPTO_memcmp(out, tag.data(), tag.size()) == 0;
            reporter.check(test, accepted);
        }
    }
}

}  // namespace
}  // namespace qelvo_wycheproof

QELVO_WYCHEPROOF_SCHEMA("mac_test_schema_v1.json", qelvo_wycheproof::run_mac);
