/*
 * Builds the cluster model from the tokens of a JSON reply and prints the model types in debug
 * form. A reader checks the opening of its object, then object_members hands it one key at a time,
 * and the reader picks the helper that stores the value in a field. Lists and nested objects go
 * back through the same readers, all pulling from one TokenStream, so each must consume exactly
 * its own value or the next one starts in the wrong place. A ReadResult is an error, an absent
 * value for JSON null, or a value; an error anywhere ends the whole read.
 */
#include "qelvo_sdk_kestrionv2/types.hpp"

#include <array>
#include <functional>

#include "qelvo_sdk_kestrionv2/json_read.hpp"

namespace qelvo_sdk_kestrionv2::types {

namespace de = qelvo_vennic_json::deserialize;
using de::Token;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::quote;

// Keeps the received text along with the index of the table row that equals it, case included.
// Text without a row leaves index_ empty and is no error, so a value added by the service later
// still reads.
ModelEnum::ModelEnum(std::span<const EnumCase> cases, std::string_view text)
    : cases_(cases), text_(text) {
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].text == text) index_ = i;
}

// "DEGRADED" prints as Degraded, while "active", which no table lists in lower case, prints as
// Unknown(UnknownVariantValue("active")).
std::string ModelEnum::debug() const {
    if (index_) return std::string(cases_[*index_].name);
    return "Unknown(UnknownVariantValue(" + quote(text_) + "))";
}

// Each row pairs the text on the wire with the name that debug() prints. The table is static
// because the returned span only points at it and ModelEnum holds on to that span after the call.
std::span<const EnumCase> ClusterState::cases() {
    static constexpr std::array<EnumCase, 11> table{{
        {"ACTIVE", "Active"},
        {"CREATE_IN_PROGRESS", "CreateInProgress"},
        {"DEGRADED", "Degraded"},
        {"DELETED", "Deleted"},
        {"DELETE_IN_PROGRESS", "DeleteInProgress"},
        {"INITIALIZED", "Initialized"},
        {"INITIALIZE_IN_PROGRESS", "InitializeInProgress"},
        {"MODIFY_IN_PROGRESS", "ModifyInProgress"},
        {"ROLLBACK_IN_PROGRESS", "RollbackInProgress"},
        {"UNINITIALIZED", "Uninitialized"},
        {"UPDATE_IN_PROGRESS", "UpdateInProgress"},
    }};
    return table;
}
// Kept apart from the cluster states because fewer apply: "INITIALIZED" has a row there but is an
// unknown value here.
std::span<const EnumCase> HsmState::cases() {
    static constexpr std::array<EnumCase, 5> table{{
        {"ACTIVE", "Active"},
        {"CREATE_IN_PROGRESS", "CreateInProgress"},
        {"DEGRADED", "Degraded"},
        {"DELETED", "Deleted"},
        {"DELETE_IN_PROGRESS", "DeleteInProgress"},
    }};
    return table;
}
std::span<const EnumCase> ClusterMode::cases() {
    static constexpr std::array<EnumCase, 2> table{{{"FIPS", "Fips"}, {"NON_FIPS", "NonFips"}}};
    return table;
}
std::span<const EnumCase> NetworkType::cases() {
    static constexpr std::array<EnumCase, 2> table{{{"DUALSTACK", "Dualstack"}, {"IPV4", "Ipv4"}}};
    return table;
}
std::span<const EnumCase> BackupPolicy::cases() {
    static constexpr std::array<EnumCase, 1> table{{{"DEFAULT", "Default"}}};
    return table;
}
std::span<const EnumCase> BackupRetentionType::cases() {
    static constexpr std::array<EnumCase, 1> table{{{"DAYS", "Days"}}};
    return table;
}

namespace {

// Prints an optional as None or Some(...). A string is quoted, so an empty one shows as Some("")
// and differs from None; another type must bring its own debug().
template <class T>
std::string opt(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, std::string>)
        return "Some(" + quote(*v) + ")";
    else
        return "Some(" + v->debug() + ")";
}

// Joins the elements with ", " inside brackets; an empty vector gives "[]".
template <class T>
std::string list(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i].debug();
    return out + "]";
}

using Err = std::unexpected<DeserializeError>;

// False for a missing token and for a read error as well as for another kind. Callers therefore
// test for the read error first, or it would be reported as an unexpected token and its cause
// lost.
bool is(const de::TokenResult& t, Token::Kind k) {
    return t && *t && (*t)->kind == k;
}

// Reads the members of one object whose opening the caller checked; `member` returns false for
// a key it does not know, whose value is then skipped.
std::expected<void, DeserializeError> object_members(
    TokenStream& tokens,
    const std::function<std::expected<bool, DeserializeError>(const std::string&)>& member) {
    // Each turn starts at a key or at the closing brace. That holds only if `member` has consumed
    // the whole value whenever it returns true, and nothing of it when it returns false.
    for (;;) {
        auto t = tokens.next();
        if (t && !*t) return Err(std::move(t->error()));
        if (is(t, Token::Kind::EndObject)) return {};
        // The end of the stream also lands here, since `is` is false without a token; a cut-off
        // object thus fails instead of looping.
        if (!is(t, Token::Kind::ObjectKey)) return Err(json_read::unexpected_in_object(t));
        auto key = json_read::key_text(**t);
        if (!key) return Err(std::move(key.error()));
        auto known = member(*key);
        if (!known) return Err(std::move(known.error()));
        // Without the skip, the next turn would meet the unknown key's value where it expects a
        // key. Nested values go as a whole, such as {"a":[1,{"b":2}]}.
        if (!*known)
            if (auto s = de::skip_value(tokens); !s) return Err(std::move(s.error()));
    }
}

// Stores the next value, which must be a string or null. The assignment is unconditional: when a
// key is repeated the later value wins, and a later null clears the field. The true it returns
// tells object_members that the value has been consumed, so a reader can return this call
// directly.
std::expected<bool, DeserializeError> text(TokenStream& tokens, std::optional<std::string>& field) {
    auto v = json_read::string_or_null(tokens.next());
    if (!v) return Err(std::move(v.error()));
    field = std::move(*v);
    return true;
}

template <class E>
std::expected<bool, DeserializeError> enumeration(TokenStream& tokens, std::optional<E>& field) {
    std::optional<std::string> t;
    if (auto r = text(tokens, t); !r) return r;
    // Clears first so that a null after an earlier value empties the field, as it does for plain
    // text; the emplace below runs only for a string.
    field.reset();
    if (t) field.emplace(E::from(*t));
    return true;
}

// Reads a number of seconds since the Unix epoch, or null. Fractions and negative numbers are
// accepted: -1.5 is held as second -2 plus half a second.
std::expected<bool, DeserializeError> timestamp(TokenStream& tokens,
                                                std::optional<DateTime>& field) {
    auto v = de::expect_timestamp_or_null(tokens.next(),
                                          qelvo_vennic_types::DateTimeFormat::EpochSeconds);
    if (!v) return Err(std::move(v.error()));
    field = *v;
    return true;
}

// Runs `read` for a value with a reader of its own. The reader's absent result is assigned too, so
// null empties the field, and its error travels up unchanged.
template <class T, class F>
std::expected<bool, DeserializeError> nested(TokenStream& tokens, std::optional<T>& field, F read) {
    auto v = read(tokens);
    if (!v) return Err(std::move(v.error()));
    field = std::move(*v);
    return true;
}

// The list reader: null is absent; null elements are dropped.
template <class T, class F>
ReadResult<std::vector<T>> read_list(TokenStream& tokens, F element) {
    auto t = tokens.next();
    if (t && !*t) return Err(std::move(t->error()));
    if (is(t, Token::Kind::ValueNull)) return std::nullopt;
    if (!is(t, Token::Kind::StartArray))
        return Err(DeserializeError::custom("expected start array or null"));
    std::vector<T> out;
    for (;;) {
        // Peeks because a token that does not close the array is the first token of an element,
        // and `element` must read that one itself. If the input ends inside the array, `element`
        // finds no token and fails, which ends the loop.
        if (is(tokens.peek(), Token::Kind::EndArray)) {
            tokens.next();
            return out;
        }
        auto e = element(tokens);
        if (!e) return Err(std::move(e.error()));
        // An absent element is a JSON null, so [null,{}] read as clusters gives one cluster and
        // not two.
        if (*e) out.push_back(std::move(**e));
    }
}

// Wraps a missing required field as the source of a read error, so the printed chain starts with
// "Response was invalid" and goes on to name the field.
DeserializeError invalid(qelvo_vennic_types::BuildError e) {
    return DeserializeError::custom_source("Response was invalid",
                                           qelvo_vennic_types::box_error(std::move(e)));
}

// Reads one tag, of which both parts are required. They are gathered in optionals because Tag
// itself holds plain strings, which could not tell a missing part from an empty one.
ReadResult<Tag> de_tag(TokenStream& tokens) {
    auto start = json_read::start_object_or_null(tokens.next());
    if (!start) return Err(std::move(start.error()));
    if (!*start) return std::nullopt;
    std::optional<std::string> key, value;
    auto r =
        object_members(tokens, [&](const std::string& k) -> std::expected<bool, DeserializeError> {
            if (k == "Key") return text(tokens, key);
            if (k == "Value") return text(tokens, value);
            return false;
        });
    if (!r) return Err(std::move(r.error()));
    // An explicit null counts as missing, while "" is accepted. The key is tested first, so {}
    // complains about the key alone.
    if (!key)
        return Err(invalid(qelvo_vennic_types::BuildError::missing_field(
            "key", "key was not specified but it is required when building Tag")));
    if (!value)
        return Err(invalid(qelvo_vennic_types::BuildError::missing_field(
            "value", "value was not specified but it is required when building Tag")));
    return Tag{std::move(*key), std::move(*value)};
}

}  // namespace

// The id is quoted without Some(...) because it is the one required field; the others go through
// opt.
std::string Hsm::debug() const {
    return DebugStruct("Hsm")
        .field("availability_zone", opt(availability_zone))
        .field("cluster_id", opt(cluster_id))
        .field("subnet_id", opt(subnet_id))
        .field("eni_id", opt(eni_id))
        .field("eni_ip", opt(eni_ip))
        .field("eni_ipv6", opt(eni_ipv6))
        .field("hsm_id", quote(hsm_id))
        .field("hsm_type", opt(hsm_type))
        .field("state", opt(state))
        .field("state_message", opt(state_message))
        .finish();
}

std::string Certificates::debug() const {
    return DebugStruct("Certificates")
        .field("cluster_csr", opt(cluster_csr))
        .field("hsm_certificate", opt(hsm_certificate))
        .field("qelvo_hardware_certificate", opt(qelvo_hardware_certificate))
        .field("manufacturer_hardware_certificate", opt(manufacturer_hardware_certificate))
        .field("cluster_certificate", opt(cluster_certificate))
        .finish();
}

std::string BackupRetentionPolicy::debug() const {
    return DebugStruct("BackupRetentionPolicy")
        .field("type", opt(type))
        .field("value", opt(value))
        .finish();
}

std::string Tag::debug() const {
    return DebugStruct("Tag").field("key", quote(key)).field("value", quote(value)).finish();
}

std::string Cluster::debug() const {
    std::string mapping = "None";
    // An absent mapping prints None and an empty one Some({}). Entries of a std::map come in key
    // order, so the text is the same for equal contents.
    if (subnet_mapping) {
        mapping = "Some({";
        bool first = true;
        for (const auto& [k, v] : *subnet_mapping) {
            mapping += (first ? "" : ", ") + quote(k) + ": " + quote(v);
            first = false;
        }
        mapping += "})";
    }
    // The password line prints one fixed text whether or not a password is set, so neither its
    // value nor its presence shows in the output. A new field with secret content needs the same
    // treatment, as opt would print it in full.
    return DebugStruct("Cluster")
        .field("backup_policy", opt(backup_policy))
        .field("backup_retention_policy", opt(backup_retention_policy))
        .field("cluster_id", opt(cluster_id))
        .field("create_timestamp", opt(create_timestamp))
        .field("hsms", hsms ? "Some(" + list(*hsms) + ")" : "None")
        .field("hsm_type", opt(hsm_type))
        .field("hsm_type_rollback_expiration", opt(hsm_type_rollback_expiration))
        .field("pre_co_password", quote("*** Sensitive Data Redacted ***"))
        .field("security_group", opt(security_group))
        .field("source_backup_id", opt(source_backup_id))
        .field("state", opt(state))
        .field("state_message", opt(state_message))
        .field("subnet_mapping", mapping)
        .field("vpc_id", opt(vpc_id))
        .field("network_type", opt(network_type))
        .field("certificates", opt(certificates))
        .field("tag_list", tag_list ? "Some(" + list(*tag_list) + ")" : "None")
        .field("mode", opt(mode))
        .finish();
}

// This list reader and the two below differ only in the element reader they pass on; null, bad
// openings and null elements are all handled in read_list.
ReadResult<std::vector<Cluster>> de_clusters(TokenStream& tokens) {
    return read_list<Cluster>(tokens, de_cluster);
}

ReadResult<std::vector<Hsm>> de_hsms(TokenStream& tokens) {
    return read_list<Hsm>(tokens, de_hsm);
}

ReadResult<std::vector<Tag>> de_tag_list(TokenStream& tokens) {
    return read_list<Tag>(tokens, de_tag);
}

// Reads one cluster, or absent for null. No field is required, so {} gives a Cluster with every
// field this reader fills left empty.
ReadResult<Cluster> de_cluster(TokenStream& tokens) {
    auto start = json_read::start_object_or_null(tokens.next());
    if (!start) return Err(std::move(start.error()));
    if (!*start) return std::nullopt;
    Cluster c;
    // The lambda writes straight into `c`, which is returned only after the closing brace was
    // reached; on an error the half-filled object is dropped. Keys are compared exactly, case
    // included.
    auto r =
        object_members(tokens, [&](const std::string& k) -> std::expected<bool, DeserializeError> {
            if (k == "BackupPolicy") return enumeration(tokens, c.backup_policy);
            if (k == "BackupRetentionPolicy")
                return nested(tokens, c.backup_retention_policy, de_backup_retention_policy);
            if (k == "ClusterId") return text(tokens, c.cluster_id);
            if (k == "CreateTimestamp") return timestamp(tokens, c.create_timestamp);
            if (k == "Hsms") return nested(tokens, c.hsms, de_hsms);
            if (k == "HsmType") return text(tokens, c.hsm_type);
            if (k == "HsmTypeRollbackExpiration")
                return timestamp(tokens, c.hsm_type_rollback_expiration);
            if (k == "PreCoPassword") return text(tokens, c.pre_co_password);
            if (k == "SecurityGroup") return text(tokens, c.security_group);
            if (k == "SourceBackupId") return text(tokens, c.source_backup_id);
            if (k == "State") return enumeration(tokens, c.state);
            if (k == "StateMessage") return text(tokens, c.state_message);
            if (k == "SubnetMapping")
                return nested(tokens, c.subnet_mapping, de_external_subnet_mapping);
            if (k == "VpcId") return text(tokens, c.vpc_id);
            if (k == "NetworkType") return enumeration(tokens, c.network_type);
            if (k == "Certificates") return nested(tokens, c.certificates, de_certificates);
            if (k == "TagList") return nested(tokens, c.tag_list, de_tag_list);
            if (k == "Mode") return enumeration(tokens, c.mode);
            // To add a field, put its branch above this line; a key that gets here has its value
            // skipped by object_members.
            return false;
        });
    if (!r) return Err(std::move(r.error()));
    return c;
}

// Reads one HSM, or absent for null. An HSM without an id is an error and is not dropped from its
// list: the error passes through read_list and the enclosing cluster and fails the whole reply.
ReadResult<Hsm> de_hsm(TokenStream& tokens) {
    auto start = json_read::start_object_or_null(tokens.next());
    if (!start) return Err(std::move(start.error()));
    if (!*start) return std::nullopt;
    Hsm h;
    // Held outside `h` because hsm_id is a plain string there, and a missing id would look like an
    // empty one.
    std::optional<std::string> id;
    auto r =
        object_members(tokens, [&](const std::string& k) -> std::expected<bool, DeserializeError> {
            if (k == "AvailabilityZone") return text(tokens, h.availability_zone);
            if (k == "ClusterId") return text(tokens, h.cluster_id);
            if (k == "SubnetId") return text(tokens, h.subnet_id);
            if (k == "EniId") return text(tokens, h.eni_id);
            if (k == "EniIp") return text(tokens, h.eni_ip);
            if (k == "EniIpV6") return text(tokens, h.eni_ipv6);
            if (k == "HsmId") return text(tokens, id);
            if (k == "HsmType") return text(tokens, h.hsm_type);
            if (k == "State") return enumeration(tokens, h.state);
            if (k == "StateMessage") return text(tokens, h.state_message);
            return false;
        });
    if (!r) return Err(std::move(r.error()));
    // Reached for a null id as well as for no id; an id of "" passes.
    if (!id)
        return Err(invalid(qelvo_vennic_types::BuildError::missing_field(
            "hsm_id", "hsm_id was not specified but it is required when building Hsm")));
    h.hsm_id = std::move(*id);
    return h;
}

// Reads the certificate texts as they come, with no look at their contents. All are optional, so
// {} is a present but empty Certificates, whereas null leaves the cluster's field absent.
ReadResult<Certificates> de_certificates(TokenStream& tokens) {
    auto start = json_read::start_object_or_null(tokens.next());
    if (!start) return Err(std::move(start.error()));
    if (!*start) return std::nullopt;
    Certificates c;
    auto r =
        object_members(tokens, [&](const std::string& k) -> std::expected<bool, DeserializeError> {
            if (k == "ClusterCsr") return text(tokens, c.cluster_csr);
            if (k == "HsmCertificate") return text(tokens, c.hsm_certificate);
            if (k == "QelvoHardwareCertificate") return text(tokens, c.qelvo_hardware_certificate);
            if (k == "ManufacturerHardwareCertificate")
                return text(tokens, c.manufacturer_hardware_certificate);
            if (k == "ClusterCertificate") return text(tokens, c.cluster_certificate);
            return false;
        });
    if (!r) return Err(std::move(r.error()));
    return c;
}

// The value stays text: "90" is stored as that string, while a bare 90 is refused by the string
// reader. An unlisted type is kept as unknown and is no error.
ReadResult<BackupRetentionPolicy> de_backup_retention_policy(TokenStream& tokens) {
    auto start = json_read::start_object_or_null(tokens.next());
    if (!start) return Err(std::move(start.error()));
    if (!*start) return std::nullopt;
    BackupRetentionPolicy p;
    auto r =
        object_members(tokens, [&](const std::string& k) -> std::expected<bool, DeserializeError> {
            if (k == "Type") return enumeration(tokens, p.type);
            if (k == "Value") return text(tokens, p.value);
            return false;
        });
    if (!r) return Err(std::move(r.error()));
    return p;
}

// Here the keys are data and not field names, so the lambda accepts every key and nothing is
// skipped.
ReadResult<std::map<std::string, std::string>> de_external_subnet_mapping(TokenStream& tokens) {
    auto start = json_read::start_object_or_null(tokens.next());
    if (!start) return Err(std::move(start.error()));
    if (!*start) return std::nullopt;
    std::map<std::string, std::string> out;
    auto r =
        object_members(tokens, [&](const std::string& k) -> std::expected<bool, DeserializeError> {
            std::optional<std::string> v;
            if (auto t = text(tokens, v); !t) return t;
            // A null value adds no entry, so {"a":null} gives a present, empty map. Unlike with
            // the struct fields, it does not undo an earlier entry either: {"a":"x","a":null}
            // keeps "x".
            if (v) out[k] = std::move(*v);
            return true;
        });
    if (!r) return Err(std::move(r.error()));
    return out;
}

}  // namespace qelvo_sdk_kestrionv2::types
