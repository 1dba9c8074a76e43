/*
 * Keeps certificate objects in memory as lists of typed attributes and answers JSON operations
 * that create, destroy, search, read and change them. A request enters through handle(), which
 * takes the store's lock and passes the parameters to the method for that operation. Attribute
 * lists for creating, searching and changing go through read_attributes(), which yields either
 * checked attributes or a finished error body, so nothing is stored from a list with a bad entry.
 * Failures of these checks come back as ordinary response bodies with an "Error" operation.
 * Identifiers are handed out in ascending order, and paging through search results relies on that
 * order.
 */
#include "cert_store.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <variant>

namespace kestrion_hsm_sim {

using nlohmann::json;

namespace {

// Text and Name are both checked only as JSON strings; Bytes travels as a base64 string.
enum class ValueKind { Boolean, Date, Text, Bytes, Name };

struct TypeRow {
    std::string_view name;
    ValueKind kind;
};

// The array size must follow the number of rows: too small fails to compile, too large leaves rows
// with an empty name that an empty type would match.
constexpr std::array<TypeRow, 19> attribute_types{{
    {"CertificateCategory", ValueKind::Name},
    {"CertificateType", ValueKind::Name},
    {"CheckValue", ValueKind::Bytes},
    {"Copyable", ValueKind::Boolean},
    {"Destroyable", ValueKind::Boolean},
    {"EndDate", ValueKind::Date},
    {"Id", ValueKind::Bytes},
    {"Issuer", ValueKind::Bytes},
    {"Label", ValueKind::Text},
    {"Modifiable", ValueKind::Boolean},
    {"ObjectClass", ValueKind::Name},
    {"Private", ValueKind::Boolean},
    {"PublicKeyInfo", ValueKind::Bytes},
    {"SerialNumber", ValueKind::Bytes},
    {"StartDate", ValueKind::Date},
    {"Subject", ValueKind::Bytes},
    {"Token", ValueKind::Boolean},
    {"Trusted", ValueKind::Boolean},
    {"Value", ValueKind::Bytes},
}};

std::optional<ValueKind> kind_of(std::string_view type) {
    for (const auto& row : attribute_types)
        if (row.name == type) return row.kind;
    return std::nullopt;
}

// Canonical standard base64: padded, no foreign characters, unused low bits zero.
bool canonical_base64(std::string_view text) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // Padding exists only in text of at least four characters, so body is not empty when its last
    // character is read below. Empty text passes as zero bytes.
    std::string_view body = text.substr(0, text.size() - pad);
    for (char c : body)
        if (alphabet.find(c) == std::string_view::npos) return false;
    if (pad == 0) return true;
    // With one "=", three characters carry 18 bits for two bytes, leaving 2 unused; with two, 12
    // bits carry one byte, leaving 4. "QQ==" passes because Q is 16 and its low four bits are
    // zero, while "QR==" fails because R is 17.
    std::size_t last = alphabet.find(body.back());
    return pad == 1 ? (last & 0x03) == 0 : (last & 0x0F) == 0;
}

bool value_fits(ValueKind kind, const json& v) {
    switch (kind) {
        case ValueKind::Boolean:
            return v.is_boolean();
        case ValueKind::Date:
            // Negative integers pass, while fractions and numbers written as strings do not.
            return v.is_number_integer();
        case ValueKind::Text:
        case ValueKind::Name:
            return v.is_string();
        case ValueKind::Bytes:
            return v.is_string() && canonical_base64(v.get_ref<const std::string&>());
    }
    return false;
}

// The kind is either a plain string or an object that maps the error name to the attribute types
// concerned.
json error_body(json kind) {
    return json{{"operation", "Error"}, {"result", {{"kind", std::move(kind)}}}};
}

json ok_body(const std::string& operation, json result) {
    return json{{"operation", operation}, {"result", std::move(result)}};
}

using Attributes = std::vector<std::pair<std::string, json>>;

// A list of attribute objects as the client writes them, checked: an unknown type or a value of
// the wrong shape is "InvalidAttributeValue", a type given twice "DuplicateAttribute" (both
// naming the types), anything that is not a list of attribute objects "MalformedInput".
std::variant<Attributes, json> read_attributes(const json& list) {
    if (!list.is_array()) return error_body("MalformedInput");
    Attributes out;
    std::vector<std::string> invalid, duplicate;
    // A structural fault ends the scan at once, while bad values and duplicates are collected so
    // that one answer can name them all.
    for (const json& a : list) {
        if (!a.is_object() || !a.contains("type") || !a["type"].is_string())
            return error_body("MalformedInput");
        std::string type = a["type"];
        auto kind = kind_of(type);
        // The order of the tests matters: kind is dereferenced only once known, and "value" is
        // read only once present, since operator[] on a const object needs an existing key.
        if (!kind || !a.contains("value") || !value_fits(*kind, a["value"]) ||
            (type == "ObjectClass" && a["value"] != "Certificate")) {
            invalid.push_back(kind ? type : "Unknown");
            continue;
        }
        // Only accepted entries count as seen, so a type whose first value was invalid and whose
        // second is valid is reported as invalid, not as duplicate.
        bool seen = std::any_of(out.begin(), out.end(),
                                [&type](const auto& entry) { return entry.first == type; });
        if (seen) {
            if (std::find(duplicate.begin(), duplicate.end(), type) == duplicate.end())
                duplicate.push_back(type);
            continue;
        }
        out.emplace_back(type, a["value"]);
    }
    // Duplicates take precedence: a list with Label twice and one unknown type reports only
    // DuplicateAttribute with ["Label"].
    if (!duplicate.empty()) return error_body(json{{"DuplicateAttribute", duplicate}});
    if (!invalid.empty()) return error_body(json{{"InvalidAttributeValue", invalid}});
    return out;
}

// Gives nothing for an absent, negative or non-integer identifier alike, and the callers answer
// each of these with "MissingParameter".
std::optional<std::uint64_t> object_id(const json& p) {
    if (!p.is_object() || !p.contains("object_id") || !p["object_id"].is_number_unsigned())
        return std::nullopt;
    return p["object_id"].get<std::uint64_t>();
}

json attribute_json(const std::pair<std::string, json>& a) {
    return json{{"type", a.first}, {"value", a.second}};
}

}  // namespace

// The lock covers the whole operation, and the methods called here rely on it without locking. The
// mutex is not recursive, so they must not call back into handle().
json CertStore::handle(const std::string& operation, const json& parameters) {
    std::lock_guard lock(mutex_);
    if (operation == "CreateObject") return create(parameters);
    if (operation == "DestroyObject") return destroy(parameters);
    if (operation == "FindObjects") return find(parameters);
    if (operation == "GetAttributeValues") return get_values(parameters);
    if (operation == "GetAllAttributeValues") return get_all(parameters);
    if (operation == "SetAttributeValues") return set_values(parameters);
    return error_body("InvalidAction");
}

json CertStore::create(const json& p) {
    if (!p.is_object() || !p.contains("attributes")) return error_body("MissingParameter");
    auto read = read_attributes(p["attributes"]);
    if (auto* error = std::get_if<json>(&read)) return *error;
    // Checked after the attributes, so a bad list is reported as such even when the store is full.
    if (objects_.size() >= max_objects) return error_body("MaxObjectsReached");
    // The counter only moves up, so destroying an object does not free its identifier for a later
    // one.
    std::uint64_t id = next_id_++;
    objects_[id] = std::move(std::get<Attributes>(read));
    return ok_body("CreateObject", json{{"object_id", id}});
}

json CertStore::destroy(const json& p) {
    auto id = object_id(p);
    if (!id) return error_body("MissingParameter");
    if (!objects_.erase(*id)) return error_body("ObjectNotFound");
    return ok_body("DestroyObject", nullptr);
}

json CertStore::find(const json& p) {
    if (!p.is_object() || !p.contains("template")) return error_body("MissingParameter");
    auto read = read_attributes(p["template"]);
    if (auto* error = std::get_if<json>(&read)) return *error;
    const Attributes& wanted = std::get<Attributes>(read);
    // The continuation token is the identifier the next page starts at, in decimal.
    std::uint64_t start = 0;
    if (p.contains("start_token") && !p["start_token"].is_null()) {
        if (!p["start_token"].is_string()) return error_body("InvalidParameterValue");
        const std::string& token = p["start_token"].get_ref<const std::string&>();
        // Digits are checked first because std::stoull by itself would also take leading blanks or
        // a sign and ignore trailing text.
        if (token.empty() || token.size() > 20 ||
            !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return error_body("InvalidParameterValue");
        start = std::stoull(token);
    }
    std::size_t page = default_page;
    if (p.contains("max_items") && !p["max_items"].is_null()) {
        // Zero must be refused: the page would count as full at the first match, giving no handles
        // and a token for that same object again and again.
        if (!p["max_items"].is_number_integer() || p["max_items"].get<std::int64_t>() <= 0)
            return error_body("InvalidParameterValue");
        page = static_cast<std::size_t>(p["max_items"].get<std::int64_t>());
    }
    json handles = json::array();
    json result = json::object();
    // Starting at the lower bound keeps a token usable after its object is destroyed, as the
    // search resumes at the next higher identifier.
    for (auto it = objects_.lower_bound(start); it != objects_.end(); ++it) {
        // Every wanted attribute must be present with an equal type and value; an empty template
        // therefore matches every object.
        bool match = std::all_of(wanted.begin(), wanted.end(), [&it](const auto& w) {
            return std::any_of(it->second.begin(), it->second.end(),
                               [&w](const auto& have) { return have == w; });
        });
        if (!match) continue;
        // The token is set only when a further match exists. With a page of 2 and matches 5, 7 and
        // 9, the answer holds 5 and 7 and the token "9"; with just 5 and 7 there is no token.
        if (handles.size() == page) {
            result["next_token"] = std::to_string(it->first);
            break;
        }
        handles.push_back(it->first);
    }
    result["object_handles"] = std::move(handles);
    return ok_body("FindObjects", std::move(result));
}

json CertStore::get_values(const json& p) {
    auto id = object_id(p);
    if (!id || !p.contains("attributes")) return error_body("MissingParameter");
    if (!p["attributes"].is_array()) return error_body("MalformedInput");
    auto it = objects_.find(*id);
    if (it == objects_.end()) return error_body("ObjectNotFound");
    json values = json::array();
    // The answer has one entry per requested type, in request order and with repeats kept. A type
    // the object lacks gives "None" with its name, or "Unknown" if the table has no such type,
    // rather than an error.
    for (const json& t : p["attributes"]) {
        if (!t.is_string()) return error_body("MalformedInput");
        std::string type = t;
        auto have = std::find_if(it->second.begin(), it->second.end(),
                                 [&type](const auto& a) { return a.first == type; });
        if (have != it->second.end())
            values.push_back(json{{"Some", attribute_json(*have)}});
        else
            values.push_back(json{{"None", kind_of(type) ? type : "Unknown"}});
    }
    return ok_body("GetAttributeValues", json{{"attributes", std::move(values)}});
}

json CertStore::get_all(const json& p) {
    auto id = object_id(p);
    if (!id) return error_body("MissingParameter");
    auto it = objects_.find(*id);
    if (it == objects_.end()) return error_body("ObjectNotFound");
    json values = json::array();
    for (const auto& a : it->second) values.push_back(json{{"Some", attribute_json(a)}});
    return ok_body("GetAllAttributeValues", json{{"attributes", std::move(values)}});
}

json CertStore::set_values(const json& p) {
    auto id = object_id(p);
    if (!id || !p.contains("attributes")) return error_body("MissingParameter");
    // The whole list is checked before the object is touched, so a single bad entry leaves every
    // attribute unchanged.
    auto read = read_attributes(p["attributes"]);
    if (auto* error = std::get_if<json>(&read)) return *error;
    auto it = objects_.find(*id);
    if (it == objects_.end()) return error_body("ObjectNotFound");
    // Merges into the object: a type it has gets the new value in place, a new type is appended,
    // and types not named stay as they are.
    for (auto& [type, value] : std::get<Attributes>(read)) {
        auto have = std::find_if(it->second.begin(), it->second.end(),
                                 [&type](const auto& a) { return a.first == type; });
        if (have != it->second.end())
            have->second = std::move(value);
        else
            it->second.emplace_back(type, std::move(value));
    }
    return ok_body("SetAttributeValues", nullptr);
}

}  // namespace kestrion_hsm_sim
