// Writing request documents and reading response documents. The reader builds a document with
// nlohmann's SAX interface so that a repeated key is seen (and refused where the key is known)
// instead of being silently overwritten.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <server_ext_model/model.hpp>

#include <limits>

namespace crvnx_tolvar_ext_model {
namespace {

using json = nlohmann::ordered_json;
using attributes::CertificateCategory;
using attributes::CertificateType;
using attributes::ObjectClass;
using get_client_data::Feature;

template <class T>
using Result = std::expected<T, CodecError>;

CodecError error(std::string text) {
    return CodecError{std::move(text)};
}

// Compared only with payloads that had to be held because they came before their tag, in
// read_attribute and read_body. It is inclusive: a sum of exactly 127 passes and 128 is refused.
constexpr std::size_t kMaxDepth = 127;
// A repeated key is stored under this prefix (bytes that valid JSON text cannot hold), so the
// record readers can refuse duplicates of the keys they know.
constexpr std::string_view kDuplicatePrefix =
    "\xFF"
    "dup\xFF";

// ---------------------------------------------------------------- writing

json attribute_to_json(const Attribute& attribute) {
    using attributes::AttributeType;
    json out = json::object();
    out["type"] = std::string(attributes::name(attribute.type));
    // An Unknown type is written as {"type": ...} alone, with no "value" key. read_attribute
    // accepts the same short form for a type it reads as Unknown.
    if (attribute.type == AttributeType::Unknown) {
        return out;
    }
    // The JSON form is chosen by the alternative that attribute.value holds, not by
    // attribute.type. The two are not checked against each other here, so whoever builds the
    // Attribute must keep them in step.
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out["value"] = nullptr;
            } else if constexpr (std::is_same_v<T, Bytes>) {
                // JSON strings must be valid UTF-8, so raw bytes travel as base64 text.
                // read_attribute_value reverses this for the byte-valued types.
                out["value"] = util::base64::encode(value);
            } else if constexpr (std::is_same_v<T, CertificateCategory>) {
                // The enumerations are written as names. Whatever is not the one named category
                // becomes "Unknown", and the two branches below follow the same pattern.
                out["value"] =
                    value == CertificateCategory::Unspecified ? "Unspecified" : "Unknown";
            } else if constexpr (std::is_same_v<T, CertificateType>) {
                out["value"] = value == CertificateType::X509PublicKeyCertificate
                                   ? "X509PublicKeyCertificate"
                                   : "Unknown";
            } else if constexpr (std::is_same_v<T, ObjectClass>) {
                out["value"] = value == ObjectClass::Certificate ? "Certificate" : "Unknown";
            } else {
                // The remaining alternatives are the ones nlohmann converts by itself, such as
                // bool, integer and text. An alternative added to the variant that needs its own
                // spelling must get a branch above, or it lands here.
                out["value"] = value;
            }
        },
        attribute.value);
    return out;
}

json attribute_list(const std::vector<Attribute>& list) {
    json out = json::array();
    for (const auto& attribute : list) out.push_back(attribute_to_json(attribute));
    return out;
}

// An absent text becomes an explicit null, so the key stays in the document. Both arms are wrapped
// in json because the conditional operator needs one common type.
json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Builds {"operation": ..., "parameters": ...}. ordered_json keeps insertion order, and the
// branches set "operation" before "parameters" is added at the end, so the tag comes first in the
// text and a reader knows the operation before it meets the parameters.
json body_to_json(const RequestBody& body) {
    json out = json::object();
    std::visit(
        [&](const auto& request) {
            using T = std::decay_t<decltype(request)>;
            json parameters = json::object();
            if constexpr (std::is_same_v<T, CreateObjectRequest>) {
                out["operation"] = "CreateObject";
                parameters["attributes"] = attribute_list(request.attributes);
            } else if constexpr (std::is_same_v<T, DestroyObjectRequest>) {
                out["operation"] = "DestroyObject";
                parameters["object_id"] = request.object_id;
            } else if constexpr (std::is_same_v<T, FindObjectsRequest>) {
                out["operation"] = "FindObjects";
                parameters["template"] = attribute_list(request.template_);
                parameters["start_token"] = optional_text(request.start_token);
                parameters["max_items"] =
                    request.max_items ? json(*request.max_items) : json(nullptr);
            } else if constexpr (std::is_same_v<T, GetAttributeValuesRequest>) {
                out["operation"] = "GetAttributeValues";
                parameters["object_id"] = request.object_id;
                json types = json::array();
                for (auto type : request.attributes) {
                    // Types are sent by the same names that attribute_to_json puts under "type",
                    // so both places depend on attributes::name.
                    types.push_back(std::string(attributes::name(type)));
                }
                parameters["attributes"] = std::move(types);
            } else if constexpr (std::is_same_v<T, GetAllAttributeValuesRequest>) {
                out["operation"] = "GetAllAttributeValues";
                parameters["object_id"] = request.object_id;
            } else if constexpr (std::is_same_v<T, SetAttributeValuesRequest>) {
                out["operation"] = "SetAttributeValues";
                parameters["object_id"] = request.object_id;
                parameters["attributes"] = attribute_list(request.attributes);
            } else if constexpr (std::is_same_v<T, GetClientDataRequest>) {
                out["operation"] = "GetClientData";
                // This operation takes no arguments, and its parameters are sent as null, not as
                // an empty object.
                parameters = nullptr;
            } else {
                out["operation"] = "Unknown";
                // Leaves only the lambda, so body_to_json still returns a document. It then holds
                // "operation" and no "parameters" key.
                return;
            }
            out["parameters"] = std::move(parameters);
        },
        body);
    return out;
}

// ---------------------------------------------------------------- reading: document

class DocumentBuilder : public nlohmann::json_sax<json> {
  public:
    // The finished document. It is filled from the first value event on, so after a failed parse
    // it may hold a partial tree; decode_response reads it only when the parse succeeded.
    json root;

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    // The SAX interface hands over the text as a mutable reference, so it can be moved into the
    // tree without a copy.
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // The container is put in its final place while still empty, and the stack keeps its
        // address there. Later events fill it in place, so end_object and end_array have nothing
        // to do but pop.
        stack_.push_back(add_container(json::object()));
        return true;
    }
    bool key(string_t& text) override {
        // The parser reports keys only inside an open object, so the stack is not empty here and
        // its top is that object.
        json& object = *stack_.back();
        std::string stored = text;
        // With "type" given three times, the first is stored as "type", the second as the prefix
        // plus "type", and the third as that same text with one more 0xFF byte at the end. No
        // earlier value is overwritten, and is_duplicate_of recognises both repeats.
        if (object.contains(stored)) {
            // Keep every repeat distinct; the first marker is what the readers look for.
            stored = std::string(kDuplicatePrefix) + text;
            while (object.contains(stored)) stored += '\xFF';
        }
        // Indexing inserts a null member and yields its address; the value event that follows
        // overwrites it through place(). The address holds only until another key is inserted,
        // which may move the object's storage, and by then member_ is set anew.
        member_ = &object[stored];
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        stack_.push_back(add_container(json::array()));
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // Returning false ends the parse and makes sax_parse return false. The text is kept
        // because decode_response fetches it through error_text() afterwards.
        error_ = fmt::format("{} at position {}", ex.what(), position);
        return false;
    }
    const std::string& error_text() const { return error_; }

  private:
    template <class V>
    bool add(V&& value) {
        place(json(std::forward<V>(value)));
        return true;
    }
    // Shares place() with the scalars but passes the address on, which start_object and
    // start_array need for the stack.
    json* add_container(json value) { return place(std::move(value)); }
    // Puts a value where the document currently stands and returns its address there. With nothing
    // open it becomes the root, inside an array it is appended, and inside an object it fills the
    // slot that key() prepared. For {"a":[1]} the object goes to root, the array to the slot of
    // "a", and 1 to the end of that array.
    json* place(json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    // The containers still open, outermost first. The pointers stay valid because only the
    // innermost container grows: a parent gets its next element or key after the child has been
    // popped, so a reallocation in the parent cannot move a container that is still on the stack.
    std::vector<json*> stack_;
    // The slot for the value of the latest key. It is used only when the top of the stack is an
    // object, where a key event comes before the value event.
    json* member_ = nullptr;
    std::string error_;
};

// ---------------------------------------------------------------- reading: values

std::string describe(const json& value) {
    // Scalars are shown with their value, while containers are named by kind only, which keeps a
    // large payload out of the error text. The integer cases read the value by its stored
    // signedness, so large unsigned numbers are not shown as negative.
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case json::value_t::string:
            return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// For example, the string abc where a number is needed gives: invalid type: string "abc", expected
// u64.
CodecError invalid_type(const json& value, std::string_view expected) {
    return error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

bool is_duplicate_of(std::string_view key, std::string_view name) {
    // The size test comes first so that the substr calls start inside the key. The last condition
    // allows only the 0xFF bytes that key() adds for further repeats. The prefix is 5 bytes long,
    // so for the name "type" that check starts at byte 9: a repeated "types" has an "s" there and
    // is not taken for a repeat of "type".
    return key.size() >= kDuplicatePrefix.size() + name.size() &&
           key.substr(0, kDuplicatePrefix.size()) == kDuplicatePrefix &&
           key.substr(kDuplicatePrefix.size(), name.size()) == name &&
           key.find_first_not_of('\xFF', kDuplicatePrefix.size() + name.size()) ==
               std::string_view::npos;
}

// Nesting depth of a value, counted without recursion.
std::size_t depth_of(const json& value) {
    // A scalar has depth 0, [] has depth 1 and {"a":[1]} has depth 2. The number stored with a
    // pending node is how many containers inside value enclose it, so a container adds one to that
    // for itself.
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        // This test is also what ends the loop. Iterating over a scalar in nlohmann visits the
        // scalar itself once, so without the test a number would be pushed again without end.
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

Result<std::uint64_t> read_u64(const json& value) {
    // nlohmann's parser stores an integer without a minus sign as unsigned, a negative one as
    // signed, and one too large for 64 bits as floating point. So 5 passes, while -1, 5.0 and
    // 18446744073709551616 are refused.
    if (!value.is_number_unsigned()) return std::unexpected(invalid_type(value, "u64"));
    return value.get<std::uint64_t>();
}

Result<std::int64_t> read_i64(const json& value) {
    // is_number_integer() is also true for unsigned values, so they are excluded here and go
    // through the range test below. Without that, 9223372036854775808 would be converted to a
    // negative number.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    return std::unexpected(invalid_type(value, "i64"));
}

Result<std::string> read_string(const json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

// The fields of a record, from an object (any key order, unknown keys skipped, known keys once)
// or from an array holding the values in declaration order.
struct FieldSpec {
    std::string_view name;
    // Matters for the object form only, where a missing optional field leaves a null pointer. The
    // array form must have an element for optional fields too.
    bool required;
};

// Returns one pointer per spec, in the order of specs and not of the document, so callers pick
// fields by index. The pointers lead into value, which must outlive them and stay unmodified.
Result<std::vector<const json*>> record_fields(const json& value, std::string_view shape,
                                               std::initializer_list<FieldSpec> specs) {
    std::vector<const json*> fields(specs.size(), nullptr);
    if (value.is_array()) {
        // The length must match exactly because position is the only link between element and
        // field. For FindObjectsResponse, [[7], null] is accepted and [[7]] is refused, although
        // next_token is optional in the object form.
        if (value.size() != specs.size()) {
            return std::unexpected(
                error(fmt::format("invalid length {}, expected {} with {} element{}", value.size(),
                                  shape, specs.size(), specs.size() == 1 ? "" : "s")));
        }
        for (std::size_t i = 0; i < specs.size(); ++i) fields[i] = &value[i];
        return fields;
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, shape));
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const json& member = it.value();
        std::size_t i = 0;
        for (const auto& spec : specs) {
            // The plain spelling of a key occurs at most once, since DocumentBuilder renames
            // repeats. A known field is therefore set once, and its repeat reaches the branch
            // below. A key that matches no spec, repeated or not, falls through and is ignored.
            if (key == spec.name) {
                fields[i] = &member;
            } else if (is_duplicate_of(key, spec.name)) {
                return std::unexpected(error(fmt::format("duplicate field `{}`", spec.name)));
            }
            ++i;
        }
    }
    std::size_t i = 0;
    for (const auto& spec : specs) {
        // A null pointer means that the key was absent. A key given with JSON null has a non-null
        // pointer and passes here, so the reader of that field decides whether null is acceptable.
        if (spec.required && fields[i] == nullptr) {
            return std::unexpected(error(fmt::format("missing field `{}`", spec.name)));
        }
        ++i;
    }
    return fields;
}

// An externally tagged enumeration value: "Name", or {"Name": payload}. The payload pointer is
// null for the string form.
struct Tagged {
    std::string name;
    // Points into the document that was read, so a Tagged must not outlive it.
    const json* payload = nullptr;
};

Result<Tagged> read_tagged(const json& value, std::string_view shape) {
    if (value.is_string()) return Tagged{value.get<std::string>(), nullptr};
    // Exactly one member is required. A repeated key also fails here, because DocumentBuilder
    // keeps the repeat as a second member: {"A":null,"A":null} has size 2.
    if (value.is_object() && value.size() == 1) {
        const auto it = value.begin();
        return Tagged{it.key(), &it.value()};
    }
    return std::unexpected(invalid_type(value, shape));
}

// A payload-less value: the string form, or the object form with null.
Result<std::string> read_unit_tag(const json& value, std::string_view shape) {
    auto tagged = read_tagged(value, shape);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    // Two different nulls are told apart: a null pointer means the plain string form, while
    // is_null() means the object form with a JSON null. "Token" and {"Token":null} both give
    // "Token", and {"Token":1} is an error.
    if (tagged->payload != nullptr && !tagged->payload->is_null()) {
        return std::unexpected(invalid_type(*tagged->payload, "unit variant"));
    }
    return std::move(tagged->name);
}

Result<AttributeType> read_attribute_type(const json& value) {
    auto tag = read_unit_tag(value, "variant identifier");
    if (!tag) return std::unexpected(std::move(tag.error()));
    return attributes::attribute_type_from_name(*tag);
}

// Order and repeated types are kept as they came. The first bad element fails the whole list, so a
// caller does not get a partial one.
Result<std::vector<AttributeType>> read_attribute_types(const json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<AttributeType> types;
    for (const auto& element : value) {
        auto type = read_attribute_type(element);
        if (!type) return std::unexpected(std::move(type.error()));
        types.push_back(*type);
    }
    return types;
}

// Only a wrong shape is an error. A well-formed name other than first_name gives the unknown
// value, so a new name from the server does not make the whole response unreadable.
template <class E>
Result<E> read_two_valued(const json& value, std::string_view first_name, E first, E unknown) {
    auto tag = read_unit_tag(value, "variant identifier");
    if (!tag) return std::unexpected(std::move(tag.error()));
    return *tag == first_name ? first : unknown;
}

// The type alone decides which JSON form is accepted and which alternative of AttributeData comes
// back. The cases must stay the counterpart of what attribute_to_json writes, for example base64
// text for the byte-valued types.
Result<attributes::AttributeData> read_attribute_value(AttributeType type, const json& value) {
    using T = AttributeType;
    switch (type) {
        case T::Copyable:
        case T::Destroyable:
        case T::Modifiable:
        case T::Private:
        case T::Token:
        case T::Trusted:
            if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
            return value.get<bool>();
        case T::StartDate:
        case T::EndDate: {
            // Negative numbers are accepted, while a fraction or a value above the int64 maximum
            // is refused by read_i64.
            auto seconds = read_i64(value);
            if (!seconds) return std::unexpected(std::move(seconds.error()));
            return *seconds;
        }
        case T::Label: {
            auto text = read_string(value);
            if (!text) return std::unexpected(std::move(text.error()));
            return std::move(*text);
        }
        case T::CheckValue:
        case T::Id:
        case T::Issuer:
        case T::PublicKeyInfo:
        case T::SerialNumber:
        case T::Subject:
        case T::Value: {
            // get_ref below throws if the value is not a string, so the kind is tested first. A
            // wrong kind and bad base64 text give the same message.
            if (!value.is_string()) return std::unexpected(error("Invalid base64 encoding"));
            auto bytes = util::base64::decode(value.get_ref<const std::string&>());
            if (!bytes) return std::unexpected(error("Invalid base64 encoding"));
            return std::move(*bytes);
        }
        case T::CertificateCategory: {
            auto v = read_two_valued(value, "Unspecified", CertificateCategory::Unspecified,
                                     CertificateCategory::Unknown);
            if (!v) return std::unexpected(std::move(v.error()));
            return *v;
        }
        case T::CertificateType: {
            auto v = read_two_valued(value, "X509PublicKeyCertificate",
                                     CertificateType::X509PublicKeyCertificate,
                                     CertificateType::Unknown);
            if (!v) return std::unexpected(std::move(v.error()));
            return *v;
        }
        case T::ObjectClass: {
            auto v = read_two_valued(value, "Certificate", ObjectClass::Certificate,
                                     ObjectClass::Unknown);
            if (!v) return std::unexpected(std::move(v.error()));
            return *v;
        }
        case T::Unknown:
            // The value of an Unknown type is dropped without being looked at, whatever its shape.
            return std::monostate{};
    }
    return std::monostate{};
}

// depth is the number of containers around value in the whole document. Coming from
// decode_response it is 5 here: the root, the body, the result, the attribute list and the
// {"Some": ...} object. It matters only when the value precedes the type.
Result<Attribute> read_attribute(const json& value, std::size_t depth) {
    constexpr std::string_view shape = "adjacently tagged enum Attribute";
    if (value.is_array()) {
        // In the array form the type comes first by position, so nothing has to be held and the
        // depth test is not needed.
        if (value.size() != 2) {
            return std::unexpected(
                error(fmt::format("invalid length {}, expected {}", value.size(), shape)));
        }
        auto type = read_attribute_type(value[0]);
        if (!type) return std::unexpected(std::move(type.error()));
        auto data = read_attribute_value(*type, value[1]);
        if (!data) return std::unexpected(std::move(data.error()));
        return Attribute{*type, std::move(*data)};
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, shape));
    std::optional<AttributeType> type;
    // Set when "value" comes before "type". It cannot be decoded yet, because its expected form
    // depends on the type, so its address is kept until the type is known.
    const json* held = nullptr;
    std::optional<attributes::AttributeData> data;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const json& member = it.value();
        if (key == "type") {
            auto read = read_attribute_type(member);
            if (!read) return std::unexpected(std::move(read.error()));
            type = *read;
            // The value was seen first and can now be decoded. For an Unknown type the depth test
            // is skipped, since such a value is dropped unread. At depth 5, a held value nested
            // 122 levels passes and one nested 123 levels is refused.
            if (held != nullptr) {
                if (*type != AttributeType::Unknown && depth + depth_of(*held) > kMaxDepth) {
                    return std::unexpected(error("recursion limit exceeded"));
                }
                auto decoded = read_attribute_value(*type, *held);
                if (!decoded) return std::unexpected(std::move(decoded.error()));
                data = std::move(*decoded);
            }
        } else if (key == "value") {
            if (type) {
                auto decoded = read_attribute_value(*type, member);
                if (!decoded) return std::unexpected(std::move(decoded.error()));
                data = std::move(*decoded);
            } else {
                held = &member;
            }
        } else if (is_duplicate_of(key, "type") || is_duplicate_of(key, "value")) {
            return std::unexpected(error(fmt::format(
                "duplicate field `{}`", is_duplicate_of(key, "type") ? "type" : "value")));
        }
    }
    if (!type) return std::unexpected(error("missing field `type`"));
    if (!data) {
        // Only an Unknown type may come without a value. For the others, leaving the value out is
        // an error and not the same as null.
        if (*type != AttributeType::Unknown) return std::unexpected(error("missing field `value`"));
        data = std::monostate{};
    }
    if (*type == AttributeType::Unknown) data = std::monostate{};
    return Attribute{*type, std::move(*data)};
}

Result<MaybeAttribute> read_maybe_attribute(const json& value, std::size_t depth) {
    // The plain string form that read_tagged allows is refused here, because both variants carry a
    // payload.
    if (!value.is_object() || value.size() != 1) {
        return std::unexpected(invalid_type(value, "enum MaybeAttribute"));
    }
    const auto first = value.begin();
    const std::string& key = first.key();
    const json& payload = first.value();
    if (key == "Some") {
        auto attribute = read_attribute(payload, depth + 1);
        if (!attribute) return std::unexpected(std::move(attribute.error()));
        return MaybeAttribute(std::move(*attribute));
    }
    if (key == "None") {
        auto type = read_attribute_type(payload);
        if (!type) return std::unexpected(std::move(type.error()));
        // "None" still says which attribute it stands for: {"None":"Label"} gives a MaybeAttribute
        // that holds the type and no data.
        return MaybeAttribute(*type);
    }
    return std::unexpected(
        error(fmt::format("unknown variant `{}`, expected `Some` or `None`", key)));
}

// The list is all or nothing: one unreadable element fails it. Elements lie one container deeper
// than the list, hence depth + 1.
Result<std::vector<MaybeAttribute>> read_maybe_attributes(const json& value, std::size_t depth) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<MaybeAttribute> list;
    for (const auto& element : value) {
        auto read = read_maybe_attribute(element, depth + 1);
        if (!read) return std::unexpected(std::move(read.error()));
        list.push_back(std::move(*read));
    }
    return list;
}

Result<ErrorKind> read_error_kind(const json& value) {
    using K = ErrorKind::Kind;
    static constexpr std::pair<std::string_view, K> kKinds[] = {
        {"InternalFailure", K::InternalFailure},
        {"InvalidAction", K::InvalidAction},
        {"InvalidParameterValue", K::InvalidParameterValue},
        {"InvalidVersion", K::InvalidVersion},
        {"DuplicateAttribute", K::DuplicateAttribute},
        {"InvalidAttributeValue", K::InvalidAttributeValue},
        {"MalformedInput", K::MalformedInput},
        {"MissingVersion", K::MissingVersion},
        {"MissingParameter", K::MissingParameter},
        {"ObjectNotFound", K::ObjectNotFound},
        {"ThroughputLimitExceeded", K::ThroughputLimitExceeded},
        {"MaxObjectsReached", K::MaxObjectsReached},
    };
    auto tagged = read_tagged(value, "enum ErrorKind");
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    // Stays Unknown when no name in the table matches, so an unfamiliar kind is not an error by
    // itself. It must then come without a payload or with null, as the check after the
    // list-carrying kinds applies to it too.
    K kind = K::Unknown;
    for (const auto& [name, k] : kKinds) {
        if (name == tagged->name) kind = k;
    }
    // These two kinds carry the attribute types concerned, as in
    // {"InvalidAttributeValue":["Label"]}. The bare string form is refused, because the list would
    // be missing; an empty list is accepted.
    if (kind == K::DuplicateAttribute || kind == K::InvalidAttributeValue) {
        if (tagged->payload == nullptr) {
            return std::unexpected(invalid_type(value, "newtype variant"));
        }
        auto types = read_attribute_types(*tagged->payload);
        if (!types) return std::unexpected(std::move(types.error()));
        return ErrorKind{kind, std::move(*types)};
    }
    if (tagged->payload != nullptr && !tagged->payload->is_null()) {
        return std::unexpected(invalid_type(*tagged->payload, "unit variant"));
    }
    return ErrorKind{kind, {}};
}

Result<Feature> read_feature(const json& value) {
    auto tag = read_unit_tag(value, "variant identifier");
    if (!tag) return std::unexpected(std::move(tag.error()));
    return get_client_data::feature_from_name(*tag);
}

// Two levels of failure meet here. The outer Result fails when the document is malformed, while an
// "Err" sent by the server is a properly read answer and comes back as a successful Result holding
// the inner error.
Result<GetClientDataResult> read_client_data_result(const json& value) {
    using get_client_data::GetClientDataResponseError;
    if (!value.is_object() || value.size() != 1) {
        return std::unexpected(invalid_type(value, "enum Result"));
    }
    const auto first = value.begin();
    const std::string& key = first.key();
    const json& payload = first.value();
    if (key == "Ok") {
        auto fields =
            record_fields(payload, "struct GetClientDataResponse", {{"allowed_features", true}});
        if (!fields) return std::unexpected(std::move(fields.error()));
        // The field is required, so record_fields has already refused a missing one and the
        // pointer is not null. The same holds for the other required fields read by index.
        const json& list = *(*fields)[0];
        if (!list.is_array()) return std::unexpected(invalid_type(list, "a sequence"));
        get_client_data::GetClientDataResponse response;
        for (const auto& element : list) {
            auto feature = read_feature(element);
            if (!feature) return std::unexpected(std::move(feature.error()));
            response.allowed_features.push_back(*feature);
        }
        return GetClientDataResult(std::move(response));
    }
    if (key == "Err") {
        auto tag = read_unit_tag(payload, "variant identifier");
        if (!tag) return std::unexpected(std::move(tag.error()));
        if (*tag != "ConfigFileNotFound") {
            return std::unexpected(
                error(fmt::format("unknown variant `{}`, expected `ConfigFileNotFound`", *tag)));
        }
        // std::unexpect builds the inner result in its error state. Returning std::unexpected
        // directly would instead address the outer Result, whose error is a CodecError.
        return GetClientDataResult(std::unexpect, GetClientDataResponseError::ConfigFileNotFound);
    }
    return std::unexpected(error(fmt::format("unknown variant `{}`, expected `Ok` or `Err`", key)));
}

enum class Operation : std::uint8_t {
    // Occurs only in responses; body_to_json does not write it.
    Error,
    CreateObject,
    DestroyObject,
    FindObjects,
    GetAttributeValues,
    GetAllAttributeValues,
    SetAttributeValues,
    GetClientData,
    Unknown
};

Result<Operation> read_operation(const json& value) {
    static constexpr std::pair<std::string_view, Operation> kOperations[] = {
        {"Error", Operation::Error},
        {"CreateObject", Operation::CreateObject},
        {"DestroyObject", Operation::DestroyObject},
        {"FindObjects", Operation::FindObjects},
        {"GetAttributeValues", Operation::GetAttributeValues},
        {"GetAllAttributeValues", Operation::GetAllAttributeValues},
        {"SetAttributeValues", Operation::SetAttributeValues},
        {"GetClientData", Operation::GetClientData},
    };
    auto tag = read_unit_tag(value, "variant identifier");
    if (!tag) return std::unexpected(std::move(tag.error()));
    for (const auto& [name, op] : kOperations) {
        if (name == *tag) return op;
    }
    // A name outside the table is not an error. read_body turns it into an UnknownResponse, with
    // or without a result.
    return Operation::Unknown;
}

// A result without fields: null; an empty object or array also when it came before the
// operation.
Result<void> read_unit_result(const json& value, std::string_view shape, bool held) {
    if (value.is_null()) return {};
    // The order of keys matters: {"result":{},"operation":"DestroyObject"} is accepted, while
    // {"operation":"DestroyObject","result":{}} is refused. With held false, only null passes.
    if (held && value.is_structured() && value.empty()) return {};
    return std::unexpected(invalid_type(value, shape));
}

// held says that the result came before the operation, and only the operations without result
// fields look at it. depth counts the containers around value and is used only for the attribute
// lists.
Result<ResponseBody> read_result(Operation op, const json& value, bool held, std::size_t depth) {
    switch (op) {
        case Operation::Error: {
            auto fields = record_fields(value, "struct ErrorResponse", {{"kind", true}});
            if (!fields) return std::unexpected(std::move(fields.error()));
            auto kind = read_error_kind(*(*fields)[0]);
            if (!kind) return std::unexpected(std::move(kind.error()));
            return ErrorResponse{std::move(*kind)};
        }
        case Operation::CreateObject: {
            auto fields =
                record_fields(value, "struct CreateObjectResponse", {{"object_id", true}});
            if (!fields) return std::unexpected(std::move(fields.error()));
            auto id = read_u64(*(*fields)[0]);
            if (!id) return std::unexpected(std::move(id.error()));
            return CreateObjectResponse{*id};
        }
        case Operation::DestroyObject: {
            auto unit = read_unit_result(value, "unit struct DestroyObjectResponse", held);
            if (!unit) return std::unexpected(std::move(unit.error()));
            return DestroyObjectResponse{};
        }
        case Operation::SetAttributeValues: {
            auto unit = read_unit_result(value, "unit struct SetAttributeValuesResponse", held);
            if (!unit) return std::unexpected(std::move(unit.error()));
            return SetAttributeValuesResponse{};
        }
        case Operation::FindObjects: {
            auto fields = record_fields(value, "struct FindObjectsResponse",
                                        {{"object_handles", true}, {"next_token", false}});
            if (!fields) return std::unexpected(std::move(fields.error()));
            const json& handles = *(*fields)[0];
            if (!handles.is_array()) return std::unexpected(invalid_type(handles, "a sequence"));
            FindObjectsResponse response;
            for (const auto& handle : handles) {
                auto id = read_u64(handle);
                if (!id) return std::unexpected(std::move(id.error()));
                response.object_handles.push_back(*id);
            }
            // A missing token and a null token both leave next_token unset. The pointer is tested
            // first because this field is optional and may be absent.
            if (const json* token = (*fields)[1]; token != nullptr && !token->is_null()) {
                auto text = read_string(*token);
                if (!text) return std::unexpected(std::move(text.error()));
                response.next_token = std::move(*text);
            }
            return response;
        }
        case Operation::GetAttributeValues:
        case Operation::GetAllAttributeValues: {
            // Both operations have the same result layout. They differ in the name used in error
            // texts and in the response type returned.
            const bool all = op == Operation::GetAllAttributeValues;
            auto fields = record_fields(
                value,
                all ? "struct GetAllAttributeValuesResponse" : "struct GetAttributeValuesResponse",
                {{"attributes", true}});
            if (!fields) return std::unexpected(std::move(fields.error()));
            auto list = read_maybe_attributes(*(*fields)[0], depth + 1);
            if (!list) return std::unexpected(std::move(list.error()));
            if (all) return GetAllAttributeValuesResponse{std::move(*list)};
            return GetAttributeValuesResponse{std::move(*list)};
        }
        case Operation::GetClientData: {
            auto result = read_client_data_result(value);
            if (!result) return std::unexpected(std::move(result.error()));
            return std::move(*result);
        }
        case Operation::Unknown:
            // The result of an unknown operation is ignored, whatever it holds.
            return UnknownResponse{};
    }
    return UnknownResponse{};
}

Result<ResponseBody> read_body(const json& value, std::size_t depth) {
    constexpr std::string_view shape = "adjacently tagged enum ResponseBody";
    if (value.is_array()) {
        if (value.size() != 2) {
            return std::unexpected(
                error(fmt::format("invalid length {}, expected {}", value.size(), shape)));
        }
        auto op = read_operation(value[0]);
        if (!op) return std::unexpected(std::move(op.error()));
        // The operation comes first by position, so held is false and an empty object is not
        // accepted in place of null.
        return read_result(*op, value[1], false, depth + 1);
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, shape));
    std::optional<Operation> op;
    // Set when "result" comes before "operation". The pointer stays valid because the document is
    // not changed while it is read.
    const json* held = nullptr;
    std::optional<ResponseBody> body;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        const json& member = it.value();
        if (key == "operation") {
            auto read = read_operation(member);
            if (!read) return std::unexpected(std::move(read.error()));
            op = *read;
            if (held != nullptr) {
                // The extra 1 is the body object itself. decode_response passes depth 1, so a held
                // result may nest 125 levels (1 + 1 + 125 = 127) and 126 is refused. Unlike in
                // read_attribute, the test also applies to an Unknown operation.
                if (depth + 1 + depth_of(*held) > kMaxDepth) {
                    return std::unexpected(error("recursion limit exceeded"));
                }
                auto result = read_result(*op, *held, true, depth + 1);
                if (!result) return std::unexpected(std::move(result.error()));
                body = std::move(*result);
            }
        } else if (key == "result") {
            if (op) {
                auto result = read_result(*op, member, false, depth + 1);
                if (!result) return std::unexpected(std::move(result.error()));
                body = std::move(*result);
            } else {
                held = &member;
            }
        } else if (is_duplicate_of(key, "operation") || is_duplicate_of(key, "result")) {
            return std::unexpected(
                error(fmt::format("duplicate field `{}`",
                                  is_duplicate_of(key, "operation") ? "operation" : "result")));
        }
    }
    if (!op) return std::unexpected(error("missing field `operation`"));
    if (!body) {
        // A result key may be missing only for an Unknown operation. Even the operations without
        // result fields need the key, with null as its value.
        if (*op != Operation::Unknown) return std::unexpected(error("missing field `result`"));
        body = UnknownResponse{};
    }
    return std::move(*body);
}

}  // namespace

std::expected<Bytes, CodecError> encode_request(const Request& request) {
    try {
        json document = json::object();
        document["request_id"] = optional_text(request.request_id);
        document["body"] = body_to_json(request.body);
        // dump() throws when a string is not valid UTF-8, for instance in a label or token. The
        // handler below turns that into a CodecError, so the caller sees a failed result and not
        // an exception.
        const std::string text = document.dump();
        return Bytes(text.begin(), text.end());
    } catch (const std::exception& e) {
        return std::unexpected(CodecError{e.what()});
    }
}

std::expected<EncodedRequest, CodecError> encode_new_request(RequestBody body) {
    Request request{new_request_id(), std::move(body)};
    auto encoded = encode_request(request);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    // The id was set just above, so the optional is not empty. It is moved out only after
    // encoding, which still needed it, and is returned with the bytes so the caller knows which id
    // the request carries.
    return EncodedRequest{std::move(*encoded), std::move(*request.request_id)};
}

// Parses the bytes into builder.root and then reads typed values from that tree. The readers pass
// pointers into the tree among themselves, so builder must live until the Response is built; the
// Response holds its own values.
std::expected<Response, CodecError> decode_response(std::span<const std::uint8_t> payload) {
    DocumentBuilder builder;
    // The final true makes the parser refuse anything but whitespace after the document, so two
    // documents in a row are an error.
    const bool parsed = json::sax_parse(payload.begin(), payload.end(), &builder,
                                        nlohmann::detail::input_format_t::json, true);
    if (!parsed) {
        return std::unexpected(error(builder.error_text()));
    }
    // Both fields are required, but the array form [request_id, body] works as well as the object
    // form. Other top-level keys are ignored.
    auto fields =
        record_fields(builder.root, "struct Response", {{"request_id", true}, {"body", true}});
    if (!fields) return std::unexpected(std::move(fields.error()));
    // A null id is refused here, although encode_request writes null for a request without one.
    auto id = read_string(*(*fields)[0]);
    if (!id) return std::unexpected(std::move(id.error()));
    // The 1 counts the root container around the body and is the starting point for the depth
    // values passed down from here.
    auto body = read_body(*(*fields)[1], 1);
    if (!body) return std::unexpected(std::move(body.error()));
    return Response{std::move(*id), std::move(*body)};
}

}  // namespace crvnx_tolvar_ext_model
