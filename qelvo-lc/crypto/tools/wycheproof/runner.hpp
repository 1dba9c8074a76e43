// qelvo-wycheproof: runs Wycheproof testvectors_v1 files against qelvo-lc. One schema per file
// schema_*.cpp, each registering its handler with QELVO_WYCHEPROOF_SCHEMA.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qelvo_wycheproof {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

Bytes hex(const json& value);  // a hex string field; throws on malformed input

class Reporter {
  public:
    // Records one test: `accepted` is whether the library accepted the input and produced the
    // expected output. Judged against the test's "result" (valid/invalid/acceptable).
    void check(const json& test, bool accepted);
    // A test the library cannot run yet; `what` names the algorithm or parameter.
    void skip(const json& test, const std::string& what);
    // Every test of the file skipped (schema not built).
    void skip_file(const json& root, const std::string& what);

    uint64_t tests = 0, passed = 0, failed = 0, skipped = 0;
    std::map<std::string, uint64_t> skip_reasons;
};

using SchemaFn = void (*)(const json& root, Reporter& reporter);
// `schema` is a schema file name ("mac_test_schema_v1.json") or, for one algorithm of a shared
// schema, "schema|algorithm" ("mac_test_schema_v1.json|AES-CMAC").
bool register_schema(const char* schema, SchemaFn fn);
const std::map<std::string, SchemaFn>& schemas();

}  // namespace qelvo_wycheproof

#define QELVO_WYCHEPROOF_SCHEMA_CAT2(a, b) a##b
#define QELVO_WYCHEPROOF_SCHEMA_CAT(a, b) QELVO_WYCHEPROOF_SCHEMA_CAT2(a, b)
#define QELVO_WYCHEPROOF_SCHEMA(schema, fn)                                          \
    static const bool QELVO_WYCHEPROOF_SCHEMA_CAT(qelvo_wycheproof_reg_, __LINE__) = \
        ::qelvo_wycheproof::register_schema(schema, fn)
