/*
 * Maps a region name to a partition's DNS suffixes, feature flags and implicit global region. The
 * table is JSON, built in or read from a file named by an environment variable;
 * default_partition_resolver parses it once per log target and keeps the result. Nested readers
 * share one TokenStream, so each must consume exactly its own value before the next runs.
 * Malformed input yields a DeserializeError, a partition without required data a FatalTableError,
 * and the default loader ends the process on either. resolve_partition then searches the parsed
 * table and reports a miss through a DiagnosticCollector.
 */
#include "qelvo_sdk_kestrionv2/endpoint_lib.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "qelvo_sdk_kestrionv2/json_read.hpp"

namespace qelvo_sdk_kestrionv2::endpoint_lib {

namespace de = qelvo_vennic_json::deserialize;
using de::Token;
using de::TokenStream;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;

namespace {

// The cloud's partitions: ids, region patterns, suffixes and the regions each one lists.
constexpr std::string_view kBuiltin = R"json(
{"partitions":[{"id":"qelvo","outputs":{"dnsSuffix":"api.qelvo.example","dualStackDnsSuffix":"api.qelvo-dual.example","implicitGlobalRegion":"xy-east-1","name":"qelvo","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^(xy|xw|yq|zv|kq)\\-\\w+\\-\\d+$","regions":{"xy-east-1":{"description":"Xy East 1"},"xy-east-2":{"description":"Xy East 2"},"xy-west-1":{"description":"Xy West 1"},"xy-west-2":{"description":"Xy West 2"},"xy-north-1":{"description":"Xy North 1"},"xy-south-1":{"description":"Xy South 1"},"xy-central-1":{"description":"Xy Central 1"},"xw-east-1":{"description":"Xw East 1"},"xw-west-1":{"description":"Xw West 1"},"xw-central-1":{"description":"Xw Central 1"},"xw-south-1":{"description":"Xw South 1"},"yq-north-1":{"description":"Yq North 1"},"yq-north-2":{"description":"Yq North 2"},"yq-south-1":{"description":"Yq South 1"},"yq-south-2":{"description":"Yq South 2"},"yq-east-1":{"description":"Yq East 1"},"yq-west-1":{"description":"Yq West 1"},"yq-central-1":{"description":"Yq Central 1"},"yq-central-2":{"description":"Yq Central 2"},"zv-east-1":{"description":"Zv East 1"},"zv-west-1":{"description":"Zv West 1"},"zv-north-1":{"description":"Zv North 1"},"zv-south-1":{"description":"Zv South 1"},"zv-northeast-1":{"description":"Zv Northeast 1"},"zv-southeast-1":{"description":"Zv Southeast 1"},"zv-central-1":{"description":"Zv Central 1"},"zv-central-2":{"description":"Zv Central 2"},"kq-east-1":{"description":"Kq East 1"},"kq-west-1":{"description":"Kq West 1"},"kq-central-1":{"description":"Kq Central 1"},"kq-south-1":{"description":"Kq South 1"},"kq-north-1":{"description":"Kq North 1"},"qelvo-global":{"description":"qelvo-global region"}}},{"id":"qelvo-cn","outputs":{"dnsSuffix":"api.qelvo.example.cn","dualStackDnsSuffix":"api.qelvo-dual.example.cn","implicitGlobalRegion":"cn-north-1","name":"qelvo-cn","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^cn\\-\\w+\\-\\d+$","regions":{"cn-north-1":{"description":"Cn North 1"},"cn-northwest-1":{"description":"Cn Northwest 1"},"qelvo-cn-global":{"description":"qelvo-cn-global region"}}},{"id":"qelvo-us-gov","outputs":{"dnsSuffix":"api.qelvo.example","dualStackDnsSuffix":"api.qelvo-dual.example","implicitGlobalRegion":"us-gov-west-1","name":"qelvo-us-gov","supportsDualStack":true,"supportsFIPS":true},"regionRegex":"^us\\-gov\\-\\w+\\-\\d+$","regions":{"us-gov-west-1":{"description":"Us Gov West 1"},"us-gov-east-1":{"description":"Us Gov East 1"},"qelvo-us-gov-global":{"description":"qelvo-us-gov-global region"}}},{"id":"qelvo-iso","outputs":{"dnsSuffix":"c2s.qelvo.example","dualStackDnsSuffix":"c2s.qelvo.example","implicitGlobalRegion":"us-iso-east-1","name":"qelvo-iso","supportsDualStack":false,"supportsFIPS":true},"regionRegex":"^us\\-iso\\-\\w+\\-\\d+$","regions":{"us-iso-east-1":{"description":"Us Iso East 1"},"us-iso-west-1":{"description":"Us Iso West 1"},"qelvo-iso-global":{"description":"qelvo-iso-global region"}}},{"id":"qelvo-iso-b","outputs":{"dnsSuffix":"sc2s.qelvo.example","dualStackDnsSuffix":"sc2s.qelvo.example","implicitGlobalRegion":"us-isob-east-1","name":"qelvo-iso-b","supportsDualStack":false,"supportsFIPS":true},"regionRegex":"^us\\-isob\\-\\w+\\-\\d+$","regions":{"us-isob-east-1":{"description":"Us Isob East 1"},"qelvo-iso-b-global":{"description":"qelvo-iso-b-global region"}}},{"id":"qelvo-iso-e","outputs":{"dnsSuffix":"cloud.qelvo-iso-e.example","dualStackDnsSuffix":"cloud.qelvo-iso-e.example","implicitGlobalRegion":"eu-isoe-west-1","name":"qelvo-iso-e","supportsDualStack":false,"supportsFIPS":true},"regionRegex":"^eu\\-isoe\\-\\w+\\-\\d+$","regions":{"eu-isoe-west-1":{"description":"Eu Isoe West 1"}}},{"id":"qelvo-iso-f","outputs":{"dnsSuffix":"csp.qelvo-iso-f.example","dualStackDnsSuffix":"csp.qelvo-iso-f.example","implicitGlobalRegion":"us-isof-south-1","name":"qelvo-iso-f","supportsDualStack":false,"supportsFIPS":true},"regionRegex":"^us\\-isof\\-\\w+\\-\\d+$","regions":{"us-isof-south-1":{"description":"Us Isof South 1"},"us-isof-east-1":{"description":"Us Isof East 1"},"qelvo-iso-f-global":{"description":"qelvo-iso-f-global region"}}}],"version":"1.1"})json";

// An unset field prints as None, which keeps it distinct from one set to false or to empty text.
// The bool case is split off at compile time because quote works on text.
template <class T>
std::string opt_debug(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, bool>)
        return std::string("Some(") + (*v ? "true" : "false") + ")";
    else
        return "Some(" + quote(*v) + ")";
}

using ReadError = std::variant<DeserializeError, FatalTableError>;
// ReadError keeps two failures apart: DeserializeError for JSON that cannot be read as expected,
// FatalTableError for a partition that was read to its end but lacks a required field. The loader
// words its exit message by which one it gets.
template <class T>
using Read = std::expected<T, ReadError>;

std::unexpected<ReadError> fail(std::string message) {
    return std::unexpected(ReadError(DeserializeError::custom(std::move(message))));
}
std::unexpected<ReadError> fail(DeserializeError e) {
    return std::unexpected(ReadError(std::move(e)));
}

// JSON null gives an empty optional, not an error. A tokenizer error is passed on first, so the
// generic text covers only a token of another kind or the end of input.
Read<std::optional<bool>> bool_or_null(de::TokenResult t) {
    if (t && !*t) return fail(std::move(t->error()));
    if (t && (*t)->kind == Token::Kind::ValueNull) return std::optional<bool>();
    if (t && (*t)->kind == Token::Kind::ValueBool) return std::optional<bool>((*t)->boolean);
    return fail("expected ValueBool or ValueNull");
}

// False for the end of input and for a tokenizer error as well as for a different kind, so a
// caller that wants to keep the tokenizer's error must test for it separately.
bool is(const de::TokenResult& t, Token::Kind k) {
    return t && *t && (*t)->kind == k;
}

Read<void> expect_start(de::TokenResult t, Token::Kind k, const char* text) {
    if (t && !*t) return fail(std::move(t->error()));
    if (!is(t, k)) return fail(text);
    return {};
}

// Calls `member(key)` for each member of the object whose start was consumed.
template <class F>
Read<void> members(TokenStream& tokens, F&& member) {
    // The callback has to consume the whole value after its key, by reading or skipping it;
    // otherwise the next token here would belong to that value. Repeated keys are not filtered, so
    // a callback that assigns on each call keeps the last one.
    for (;;) {
        auto t = tokens.next();
        if (is(t, Token::Kind::EndObject)) return {};
        if (!is(t, Token::Kind::ObjectKey)) {
            if (t && !*t) return fail(std::move(t->error()));
            return fail(json_read::unexpected_in_object(t));
        }
        auto key = json_read::key_text(**t);
        if (!key) return fail(std::move(key.error()));
        if (auto r = member(*key); !r) return r;
    }
}

Read<void> skip(TokenStream& tokens) {
    if (auto r = de::skip_value(tokens); !r) return fail(std::move(r.error()));
    return {};
}

// The outer layer carries a read error and the inner optional carries JSON null, so null means
// unset, not failed.
Read<std::optional<std::string>> text_of(TokenStream& tokens) {
    auto s = json_read::string_or_null(tokens.next());
    if (!s) return fail(std::move(s.error()));
    return std::move(*s);
}

// Serves both a partition's outputs and the entries under regions; only deser_partition decides
// which fields are required, and only for outputs. The built-in entry for xy-east-1 holds just a
// description, which is skipped, so its override has no field set and the partition's values
// apply.
Read<PartitionOutputOverride> deser_outputs(TokenStream& tokens) {
    if (auto r = expect_start(tokens.next(), Token::Kind::StartObject, "expected start object"); !r)
        return std::unexpected(std::move(r.error()));
    PartitionOutputOverride out;
    auto r = members(tokens, [&](const std::string& key) -> Read<void> {
        // Points at the destination of a text key, or stays null so that the flag keys are tried
        // next. A null in the JSON clears a field that an earlier duplicate had set.
        std::optional<std::string>* text =
            key == "name"                   ? &out.name
            : key == "dnsSuffix"            ? &out.dns_suffix
            : key == "dualStackDnsSuffix"   ? &out.dual_stack_dns_suffix
            : key == "implicitGlobalRegion" ? &out.implicit_global_region
                                            : nullptr;
        if (text) {
            auto v = text_of(tokens);
            if (!v) return std::unexpected(std::move(v.error()));
            *text = std::move(*v);
            return {};
        }
        std::optional<bool>* flag = key == "supportsFIPS"        ? &out.supports_fips
                                    : key == "supportsDualStack" ? &out.supports_dual_stack
                                                                 : nullptr;
        if (flag) {
            auto v = bool_or_null(tokens.next());
            if (!v) return std::unexpected(std::move(v.error()));
            *flag = *v;
            return {};
        }
        return skip(tokens);
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

// Members may come in any order, so they are gathered in optionals and checked for completeness
// only after the closing brace. A repeated key replaces the earlier value.
Read<PartitionMetadata> deser_partition(TokenStream& tokens) {
    if (auto r = expect_start(tokens.next(), Token::Kind::StartObject, "expected start object"); !r)
        return std::unexpected(std::move(r.error()));
    std::optional<std::string> id, regex_text;
    std::shared_ptr<const std::regex> regex;
    std::map<std::string, PartitionOutputOverride> regions;
    std::optional<PartitionOutputOverride> outputs;
    auto r = members(tokens, [&](const std::string& key) -> Read<void> {
        if (key == "id") {
            auto v = text_of(tokens);
            if (!v) return std::unexpected(std::move(v.error()));
            id = std::move(*v);
        } else if (key == "regionRegex") {
            auto v = text_of(tokens);
            if (!v) return std::unexpected(std::move(v.error()));
            regex_text = std::move(*v);
            // Dropped before the new text is looked at, so a pattern followed by a duplicate
            // regionRegex of null counts as missing instead of leaving the old pattern active. A
            // set regex therefore implies a set regex_text, which the dereference in the final
            // return relies on.
            regex.reset();
            if (regex_text) {
                // std::regex throws on a bad pattern, and the catch turns that into an ordinary
                // read error, so no exception for it leaves the parser.
                try {
                    regex = std::make_shared<const std::regex>(*regex_text);
                } catch (const std::regex_error&) {
                    return fail("invalid regex");
                }
            }
        } else if (key == "regions") {
            if (auto s =
                    expect_start(tokens.next(), Token::Kind::StartObject, "expected start object");
                !s)
                return s;
            // Filled apart and moved over whole, so a second regions object replaces the first
            // instead of merging with it. A region name repeated within one object keeps its last
            // entry.
            std::map<std::string, PartitionOutputOverride> fresh;
            auto m = members(tokens, [&](const std::string& region) -> Read<void> {
                auto o = deser_outputs(tokens);
                if (!o) return std::unexpected(std::move(o.error()));
                fresh[region] = std::move(*o);
                return {};
            });
            if (!m) return m;
            regions = std::move(fresh);
        } else if (key == "outputs") {
            auto o = deser_outputs(tokens);
            if (!o) return std::unexpected(std::move(o.error()));
            outputs = std::move(*o);
        } else {
            return skip(tokens);
        }
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    auto fatal = [](std::string m, std::optional<std::string> cause = std::nullopt) {
        return std::unexpected(ReadError(FatalTableError{std::move(m), std::move(cause)}));
    };
    if (!id) return fatal("id must be defined");
    if (!regex) return fatal("region regex must be defined");
    if (!outputs) return fatal("outputs must be defined");
    const auto& o = *outputs;
    // Stops at the first absent field, so one cause is reported even if several are missing. With
    // none missing, the dereferences below are valid.
    const char* missing = !o.name                     ? "missing name"
                          : !o.dns_suffix             ? "missing dnsSuffix"
                          : !o.dual_stack_dns_suffix  ? "missing dual_stackDnsSuffix"
                          : !o.supports_fips          ? "missing supports fips"
                          : !o.supports_dual_stack    ? "missing supportsDualstack"
                          : !o.implicit_global_region ? "missing implicitGlobalRegion"
                                                      : nullptr;
    if (missing) return fatal("missing fields on outputs", quote(missing));
    return PartitionMetadata{
        *id, *regex_text, std::move(regex), std::move(regions),
        PartitionOutput{*o.name, *o.dns_suffix, *o.dual_stack_dns_suffix, *o.supports_fips,
                        *o.supports_dual_stack, *o.implicit_global_region}};
}

}  // namespace

std::string PartitionOutput::debug() const {
    return DebugStruct("PartitionOutput")
        .field("name", quote(name))
        .field("dns_suffix", quote(dns_suffix))
        .field("dual_stack_dns_suffix", quote(dual_stack_dns_suffix))
        .field("supports_fips", supports_fips ? "true" : "false")
        .field("supports_dual_stack", supports_dual_stack ? "true" : "false")
        .field("implicit_global_region", quote(implicit_global_region))
        .finish();
}

std::string PartitionOutputOverride::debug() const {
    return DebugStruct("PartitionOutputOverride")
        .field("name", opt_debug(name))
        .field("dns_suffix", opt_debug(dns_suffix))
        .field("dual_stack_dns_suffix", opt_debug(dual_stack_dns_suffix))
        .field("supports_fips", opt_debug(supports_fips))
        .field("supports_dual_stack", opt_debug(supports_dual_stack))
        .field("implicit_global_region", opt_debug(implicit_global_region))
        .finish();
}

// Regions print in map order, sorted by name, whatever their order in the document. The pattern
// comes from region_regex_text because a std::regex cannot give its source text back.
std::string PartitionMetadata::debug() const {
    std::string r = "{";
    bool first = true;
    for (const auto& [k, v] : regions) {
        r += (first ? "" : ", ") + quote(k) + ": " + v.debug();
        first = false;
    }
    r += "}";
    return DebugStruct("PartitionMetadata")
        .field("id", quote(id))
        .field("region_regex", "Regex(" + quote(region_regex_text) + ")")
        .field("regions", r)
        .field("outputs", outputs.debug())
        .finish();
}

std::string PartitionResolver::debug() const {
    std::string list = "[";
    for (std::size_t i = 0; i < partitions_.size(); ++i)
        list += (i ? ", " : "") + partitions_[i].debug();
    return DebugStruct("PartitionResolver").field("partitions", list + "]").finish();
}

// Holds one error at a time: a later report replaces an earlier one that was not taken.
void DiagnosticCollector::report_error(std::string message) {
    last_ = qelvo_vennic_types::box_message(std::move(message));
}

qelvo_vennic_types::BoxError DiagnosticCollector::take_last_error() {
    return std::move(last_);
}

// Returns a complete table or none: everything is built in locals and moved into out only after
// the closing brace, the check for trailing input and the check that partitions was seen. Other
// top-level keys, such as version, are skipped. An empty partitions array is accepted and gives a
// resolver that matches nothing.
std::expected<PartitionResolver, std::variant<DeserializeError, FatalTableError>>
PartitionResolver::new_from_json(std::string_view document) {
    TokenStream tokens(document);
    if (auto r = de::expect_start_object(tokens.next()); !r) return fail(std::move(r.error()));
    std::optional<std::vector<PartitionMetadata>> partitions;
    auto r = members(tokens, [&](const std::string& key) -> Read<void> {
        if (key != "partitions") return skip(tokens);
        if (auto s = expect_start(tokens.next(), Token::Kind::StartArray, "expected start array");
            !s)
            return s;
        std::vector<PartitionMetadata> list;
        for (;;) {
            // Peeks because deser_partition consumes the opening brace itself and would fail if it
            // were already taken. Input that ends inside the array is reported as a missing start
            // object.
            const auto& ahead = tokens.peek();
            if (!ahead) return fail("expected start object");
            if (!*ahead) return fail(ahead->error());
            if ((*ahead)->kind == Token::Kind::EndArray) {
                tokens.next();
                break;
            }
            auto p = deser_partition(tokens);
            if (!p) return std::unexpected(std::move(p.error()));
            list.push_back(std::move(*p));
        }
        partitions = std::move(list);
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto e = json_read::expect_end(tokens); !e) return fail(std::move(e.error()));
    if (!partitions) return fail("did not find partitions array");
    PartitionResolver out;
    out.partitions_ = std::move(*partitions);
    return out;
}

// Tries three steps, each over the whole table before the next: a region listed by name, then a
// region pattern, then the partition with id qelvo. With the built-in table, xy-east-1 is found by
// name, xy-east-9 is unlisted but matches the first pattern, and eu-west-1 matches no pattern and
// gets the qelvo outputs. The first hit in table order wins. The result holds views into this
// resolver's strings, so it must not outlive the resolver.
std::optional<ResolvedPartition> PartitionResolver::resolve_partition(
    std::string_view region, DiagnosticCollector& collector) const {
    auto plain = [](const PartitionOutput& o) {
        return ResolvedPartition{o.name,          o.dns_suffix,          o.dual_stack_dns_suffix,
                                 o.supports_fips, o.supports_dual_stack, o.implicit_global_region};
    };
    for (const auto& p : partitions_) {
        auto it = p.regions.find(std::string(region));
        if (it == p.regions.end()) continue;
        const auto& o = it->second;
        const auto& base = p.outputs;
        // The region's own value wins over the partition's. Both come in by reference because the
        // returned view points into the chosen string, and a copy would be gone on return.
        auto pick = [](const std::optional<std::string>& v, const std::string& d) {
            return v ? std::string_view(*v) : std::string_view(d);
        };
        // value_or asks whether a flag is set, not whether it is true, so a region can switch off
        // a feature that its partition supports.
        return ResolvedPartition{pick(o.name, base.name),
                                 pick(o.dns_suffix, base.dns_suffix),
                                 pick(o.dual_stack_dns_suffix, base.dual_stack_dns_suffix),
                                 o.supports_fips.value_or(base.supports_fips),
                                 o.supports_dual_stack.value_or(base.supports_dual_stack),
                                 pick(o.implicit_global_region, base.implicit_global_region)};
    }
    for (const auto& p : partitions_) {
        // regex_search also accepts a match inside the text, so it is the ^ and $ in a pattern
        // that make it cover the whole name. The built-in patterns have both.
        std::string text(region);
        if (std::regex_search(text, *p.region_regex)) return plain(p.outputs);
    }
    for (const auto& p : partitions_)
        if (p.id == "qelvo") return plain(p.outputs);
    collector.report_error("no QELVO partition!");
    return std::nullopt;
}

// The raw literal begins with a line break before its first brace, which the first loop drops.
// Only the view shrinks and no text is copied; it stays valid for the whole run because it points
// into a string literal.
std::string_view builtin_partitions_document() {
    auto doc = kBuiltin;
    while (!doc.empty() && (doc.front() == '\n')) doc.remove_prefix(1);
    while (!doc.empty() && (doc.back() == '\n')) doc.remove_suffix(1);
    return doc;
}

const PartitionResolver& default_partition_resolver(std::string_view log_target) {
    // Each client module loads its own table at its own first use.
    static std::mutex mu;
    // Callers keep references into this map. They stay valid as other targets are added, because
    // std::map does not move its nodes on insertion and no entry is erased here. The transparent
    // comparison lets find take the string_view directly.
    static std::map<std::string, PartitionResolver, std::less<>> tables;
    // Held during loading too, so two threads asking for the same target cannot both parse; the
    // second waits and finds the entry.
    std::lock_guard lock(mu);
    if (auto it = tables.find(log_target); it != tables.end()) return it->second;
    std::optional<PartitionResolver> table;
    {
        // std::exit does not return, which is why the code after a stop call can go on as if the
        // step had succeeded and dereference read.
        auto stop = [](const std::string& message) {
            std::cerr << message << std::endl;
            std::exit(70);
        };
        std::string text;
        // Consulted only when a target has no table yet, so later changes do not affect targets
        // already loaded. A variable that is set but empty still counts as a path and fails to
        // open.
        const char* custom = std::getenv("VENNIC_CLIENT_SDK_CUSTOM_PARTITION");
        if (custom) {
            VENNIC_LOG(qelvo_vennic_types::Level::Debug, std::string(log_target),
                       std::string("loading custom partitions located at ") + custom);
            std::ifstream in(custom, std::ios::binary);
            std::stringstream ss;
            // Inserting a buffer that yields no characters sets failbit on ss, so an empty file is
            // reported as unreadable before the parser sees it.
            if (in) ss << in.rdbuf();
            if (!in || !ss)
                stop("should be able to read a custom partition JSON: cannot read " +
                     quote(custom));
            text = ss.str();
        } else {
            VENNIC_LOG(qelvo_vennic_types::Level::Debug, std::string(log_target),
                       "loading default partitions");
            text = std::string(builtin_partitions_document());
        }
        auto read = PartitionResolver::new_from_json(text);
        if (!read) {
            if (auto* de = std::get_if<DeserializeError>(&read.error()))
                stop("valid JSON: " + de->debug());
            stop(std::get<FatalTableError>(read.error()).display());
        }
        table = std::move(*read);
    }
    return tables.emplace(std::string(log_target), std::move(*table)).first->second;
}

}  // namespace qelvo_sdk_kestrionv2::endpoint_lib
