// The records of a cluster description as the management service answers them, and their
// readers over the JSON token stream.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qelvo_vennic_json/deserialize.hpp"
#include "qelvo_vennic_types/date_time.hpp"
#include "qelvo_vennic_types/error.hpp"

namespace qelvo_sdk_kestrionv2::types {

using qelvo_vennic_json::deserialize::DeserializeError;
using qelvo_vennic_json::deserialize::TokenStream;
using qelvo_vennic_types::DateTime;

// One listed value of an enumeration. Both members are views that own nothing, so the characters
// they point to must live as long as the table.
struct EnumCase {
    std::string_view text;
    std::string_view name;
};

/// A service enumeration: one of its listed values, or any other text kept as it came.
class ModelEnum {
  public:
    // Copies the text but keeps only a view of the case table, so the table must outlive the value
    // and its copies.
    ModelEnum(std::span<const EnumCase> cases, std::string_view text);
    /// The listed value's position, none for an unknown text.
    std::optional<std::size_t> index() const { return index_; }
    std::string_view as_str() const { return text_; }
    std::string debug() const;
    // Compares the text alone, neither table nor position. Two unknown values with the same text
    // are therefore equal, and so are values of two different enumerations that share a text.
    friend bool operator==(const ModelEnum& a, const ModelEnum& b) { return a.text_ == b.text_; }

  private:
    // A view, not a copy, of the table that the derived type's cases() returns.
    std::span<const EnumCase> cases_;
    std::string text_;
    std::optional<std::size_t> index_;
};

// Gives each enumeration its own type and its own cases() table while the behaviour stays in
// ModelEnum. The macro ends without a semicolon, so each use supplies it.
#define QELVO_SDK_KESTRIONV2_ENUM(Name)                                \
    struct Name : ModelEnum {                                          \
        static std::span<const EnumCase> cases();                      \
        static Name from(std::string_view text) { return Name(text); } \
        explicit Name(std::string_view t) : ModelEnum(cases(), t) {}   \
    }

QELVO_SDK_KESTRIONV2_ENUM(ClusterState);
QELVO_SDK_KESTRIONV2_ENUM(HsmState);
QELVO_SDK_KESTRIONV2_ENUM(ClusterMode);
QELVO_SDK_KESTRIONV2_ENUM(NetworkType);
QELVO_SDK_KESTRIONV2_ENUM(BackupPolicy);
QELVO_SDK_KESTRIONV2_ENUM(BackupRetentionType);
#undef QELVO_SDK_KESTRIONV2_ENUM

struct Hsm {
    std::optional<std::string> availability_zone;
    std::optional<std::string> cluster_id;
    std::optional<std::string> subnet_id;
    std::optional<std::string> eni_id;
    std::optional<std::string> eni_ip;
    std::optional<std::string> eni_ipv6;
    // The one field here that is not optional, so the type alone cannot tell a missing id from an
    // empty one.
    std::string hsm_id;
    std::optional<std::string> hsm_type;
    std::optional<HsmState> state;
    std::optional<std::string> state_message;
    std::string debug() const;
};

struct Certificates {
    std::optional<std::string> cluster_csr;
    std::optional<std::string> hsm_certificate;
    std::optional<std::string> qelvo_hardware_certificate;
    std::optional<std::string> manufacturer_hardware_certificate;
    std::optional<std::string> cluster_certificate;
    std::string debug() const;
};

struct BackupRetentionPolicy {
    std::optional<BackupRetentionType> type;
    std::optional<std::string> value;
    std::string debug() const;
};

struct Tag {
    std::string key;
    std::string value;
    std::string debug() const;
};

struct Cluster {
    std::optional<BackupPolicy> backup_policy;
    std::optional<BackupRetentionPolicy> backup_retention_policy;
    std::optional<std::string> cluster_id;
    std::optional<DateTime> create_timestamp;
    // The optional around the vector keeps an absent list apart from a list that is present but
    // empty.
    std::optional<std::vector<Hsm>> hsms;
    std::optional<std::string> hsm_type;
    std::optional<DateTime> hsm_type_rollback_expiration;
    std::optional<std::string> pre_co_password;
    std::optional<std::string> security_group;
    std::optional<std::string> source_backup_id;
    std::optional<ClusterState> state;
    std::optional<std::string> state_message;
    std::optional<std::map<std::string, std::string>> subnet_mapping;
    std::optional<std::string> vpc_id;
    std::optional<NetworkType> network_type;
    std::optional<Certificates> certificates;
    std::optional<std::vector<Tag>> tag_list;
    std::optional<ClusterMode> mode;
    /// The pre-crypto-officer password never shows.
    std::string debug() const;
};

// Carries two separate outcomes: the outer layer holds a parse failure, the inner one an absent
// value. Testing the result with ! catches only the failure; the inner optional can be moved
// straight into a record's field.
template <class T>
using ReadResult = std::expected<std::optional<T>, DeserializeError>;

// Like the readers below, takes its tokens from the caller's stream. It must stop right after its
// own value, because the caller's loop takes the next token as an object key or the end of the
// object.
ReadResult<std::vector<Cluster>> de_clusters(TokenStream& tokens);
ReadResult<Cluster> de_cluster(TokenStream& tokens);
ReadResult<std::vector<Hsm>> de_hsms(TokenStream& tokens);
ReadResult<Hsm> de_hsm(TokenStream& tokens);
ReadResult<Certificates> de_certificates(TokenStream& tokens);
ReadResult<BackupRetentionPolicy> de_backup_retention_policy(TokenStream& tokens);
ReadResult<std::map<std::string, std::string>> de_external_subnet_mapping(TokenStream& tokens);
ReadResult<std::vector<Tag>> de_tag_list(TokenStream& tokens);

}  // namespace qelvo_sdk_kestrionv2::types
