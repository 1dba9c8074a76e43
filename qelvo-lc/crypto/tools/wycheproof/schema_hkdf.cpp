// hkdf_test_schema_v1: HKDF (extract and expand) over SHA-1/SHA-2.
#include "qelvo_lc/hmac.hpp"
#include "qelvo_lc/mem.hpp"
#include "runner.hpp"

namespace qelvo_wycheproof {
namespace {

// The digest is named by the file's algorithm field, so one lookup serves all its groups. Null
// makes run_hkdf skip the whole file.
const qelvo_lc::EVP_MD* hkdf_digest(const std::string& algorithm) {
    using namespace qelvo_lc;
    static const struct {
        const char* name;
        const EVP_MD* (*md)();
    } table[] = {{"HKDF-SHA-1", EVP_sha1},
                 {"HKDF-SHA-224", EVP_sha224},
                 {"HKDF-SHA-256", EVP_sha256},
                 {"HKDF-SHA-384", EVP_sha384},
                 {"HKDF-SHA-512", EVP_sha512}};
    for (const auto& row : table)
        if (algorithm == row.name) return row.md();
    return nullptr;
}

void run_hkdf(const json& root, Reporter& reporter) {
    const std::string algorithm = root.at("algorithm");
    const qelvo_lc::EVP_MD* md = hkdf_digest(algorithm);
    if (md == nullptr) {
        reporter.skip_file(root, algorithm);
        return;
    }
    for (const auto& group : root.at("testGroups")) {
        for (const auto& test : group.at("tests")) {
            const Bytes ikm = hex(test.at("ikm")), salt = hex(test.at("salt")),
                        info = hex(test.at("info")), okm = hex(test.at("okm"));
            // The requested length sizes the buffer and is passed on unchanged, so an excessive
            // request reaches HKDF itself. Expand can give at most 255 hash blocks: 5100 bytes
            // with SHA-1, 8160 with SHA-256.
            const std::size_t size = test.at("size").get<std::size_t>();
            Bytes out(size);
            const bool derived =
                qelvo_lc::HKDF(out.data(), size, md, ikm.data(), ikm.size(), salt.data(),
                               salt.size(), info.data(), info.size()) == 1;
            // Success is required as well as equal bytes, since after a failed derivation out
            // holds nothing meaningful to compare with okm.
            reporter.check(test, derived && out == okm);
        }
    }
}

}  // namespace
}  // namespace qelvo_wycheproof

QELVO_WYCHEPROOF_SCHEMA("hkdf_test_schema_v1.json", qelvo_wycheproof::run_hkdf);
