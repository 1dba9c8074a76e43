/*
 * Runs each vector file named on the command line and reports the totals. main reads a file
 * through libarchive, parses it as JSON and looks up a handler by schema and algorithm in a
 * process-wide table. Handlers enter that table during static initialisation, so it is filled
 * before the first lookup. One Reporter is passed through the whole run, so counts and skip
 * reasons add up across files, and main turns them into the summary and the exit status.
 */
#include <archive.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "runner.hpp"

namespace qelvo_wycheproof {

namespace {

// Reads a file that may be gzip-compressed or plain.
std::string read_maybe_gzip(const char* path) {
    archive* a = archive_read_new();
    // The filters undo compression, and the raw format presents what is left as a single entry, so
    // plain JSON comes through unchanged.
    archive_read_support_filter_all(a);
    archive_read_support_format_raw(a);
    std::string out;
    archive_entry* entry;
    if (archive_read_open_filename(a, path, 1 << 16) != ARCHIVE_OK ||
        archive_read_next_header(a, &entry) != ARCHIVE_OK) {
        // The message belongs to the archive object, so it is copied into a string before the
        // object is freed.
        std::string why = archive_error_string(a) ? archive_error_string(a) : "unreadable";
        archive_read_free(a);
        throw std::runtime_error(why);
    }
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // archive_read_data returns 0 at the end of the data and a negative value on error, so a
    // truncated or corrupt stream throws instead of returning partial text.
    const bool ok = n == 0;
    archive_read_free(a);
    if (!ok) throw std::runtime_error("read error");
    return out;
}

}  // namespace

Bytes hex(const json& value) {
    // get_ref throws when the value is not a JSON string, so a wrongly typed field ends the file
    // just as bad digits do.
    const std::string& s = value.get_ref<const std::string&>();
    if (s.size() % 2 != 0) throw std::runtime_error("odd hex length");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::runtime_error("bad hex digit");
    };
    Bytes out(s.size() / 2);
    // The first digit of a pair is the high half: "4f" gives 4 << 4 | 15 = 0x4f.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
    return out;
}

void Reporter::check(const json& test, bool accepted) {
    ++tests;
    const std::string& result = test.at("result").get_ref<const std::string&>();
    bool ok;
    // Any result other than "valid" or "invalid", such as "acceptable", passes whichever way the
    // library decided.
    if (result == "valid")
        ok = accepted;
    else if (result == "invalid")
        ok = !accepted;
    else
        ok = true;
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::cerr << "FAIL tcId " << test.at("tcId") << " (" << result << ", "
                  << test.value("comment", "") << "): " << (accepted ? "accepted" : "rejected")
                  << "\n";
    }
}

// Skipped tests also count in `tests`, which keeps tests equal to passed + failed + skipped.
void Reporter::skip(const json&, const std::string& what) {
    ++tests;
    ++skipped;
    ++skip_reasons[what];
}

void Reporter::skip_file(const json& root, const std::string& what) {
    for (const auto& group : root.at("testGroups"))
        for (const auto& test : group.at("tests")) skip(test, what);
}

// The table is a function-local static because registrations run from static initialisers in
// several source files, whose relative order is not fixed. The first call creates it, whoever
// makes that call.
std::map<std::string, SchemaFn>& registry() {
    static std::map<std::string, SchemaFn> table;
    return table;
}
bool register_schema(const char* schema, SchemaFn fn) {
    // Registering the same name again replaces the earlier handler.
    registry()[schema] = fn;
    // The result exists so that a static variable can be initialised with the call, which is how
    // QELVO_WYCHEPROOF_SCHEMA gets it to run.
    return true;
}
const std::map<std::string, SchemaFn>& schemas() {
    return registry();
}

}  // namespace qelvo_wycheproof

int main(int argc, char** argv) {
    using namespace qelvo_wycheproof;
    if (argc < 2) {
        std::cerr << "usage: qelvo-wycheproof FILE.json[.gz]...\n";
        return 2;
    }
    Reporter reporter;
    bool broken = false;
    for (int i = 1; i < argc; ++i) {
        try {
            const json root = json::parse(read_maybe_gzip(argv[i]));
            const std::string schema = root.value("schema", "");
            // A handler for one algorithm of a shared schema wins over the schema's own.
            auto it = schemas().find(schema + "|" + root.value("algorithm", ""));
            if (it == schemas().end()) it = schemas().find(schema);
            if (it == schemas().end())
                reporter.skip_file(root,
                                   "schema " + schema + " (" + root.value("algorithm", "?") + ")");
            else
                it->second(root, reporter);
        } catch (const std::exception& e) {
            std::cerr << argv[i] << ": " << e.what() << "\n";
            // Tests counted before the exception stay in the totals and the remaining files still
            // run, but the exit status becomes 1.
            broken = true;
        }
    }
    for (const auto& [what, count] : reporter.skip_reasons)
        std::cerr << "skipped " << count << ": " << what << "\n";
    std::printf("tests %llu passed %llu failed %llu skipped %llu\n",
                static_cast<unsigned long long>(reporter.tests),
                static_cast<unsigned long long>(reporter.passed),
                static_cast<unsigned long long>(reporter.failed),
                static_cast<unsigned long long>(reporter.skipped));
    // Skipped tests alone leave the status at 0.
    return reporter.failed != 0 || broken ? 1 : 0;
}
