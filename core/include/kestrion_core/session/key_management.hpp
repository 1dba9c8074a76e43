// Key and object management capabilities of a session, and their errors.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrion_core/common_errors.hpp"
#include "kestrion_core/objects/attributes.hpp"
#include "kestrion_core/objects/key.hpp"
#include "kestrion_core/pending.hpp"
#include "kestrion_core/session/attribute.hpp"
#include "kestrion_core/session/quorum.hpp"

namespace kestrion_core::session {

using objects::attributes::Attribute;
using objects::attributes::AttributeKind;

namespace find {

// The objects a search found, handed out front to back; the caller owns them.
template <class T>
class ObjectIterator {
  public:
    // A default-constructed iterator holds nothing, so its first next() returns nullopt. It can
    // stand for a search without results.
    ObjectIterator() = default;
    // Takes the deque by value and moves it in, so a caller that passes an rvalue hands its
    // objects over without copying them. It is explicit so that a plain deque does not silently
    // turn into an iterator.
    explicit ObjectIterator(std::deque<T> items) : items_(std::move(items)) {}
    // Hands over the next object and removes it from the queue, so a second pass finds nothing.
    // With items A and B, the calls return A, then B, then nullopt, and nullopt again on every
    // later call until items() is used to add more.
    std::optional<T> next() {
        // This check has to come first, because front() and pop_front() on an empty deque are
        // undefined behaviour.
        if (items_.empty()) {
            return std::nullopt;
        }
        // The object is moved out before pop_front(), which destroys the element in the deque. In
        // the other order the reference from front() would dangle.
        T front = std::move(items_.front());
        items_.pop_front();
        return front;
    }
    // Counts the objects still waiting, not those the search found: after one next() on three
    // items it returns 2.
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    // Gives direct access to the live queue, not a copy. Removing, adding or reordering elements
    // here changes what next(), size() and empty() report, and the reference must not outlive the
    // iterator.
    std::deque<T>& items() noexcept { return items_; }

  private:
    // The objects not yet handed out; the front element is the one next() returns.
    std::deque<T> items_;
};

using KeyIterator = ObjectIterator<objects::BoxedKey>;
using CertificateIterator = ObjectIterator<objects::BoxedCertificate>;

// clang-format off
KESTRION_TABLE_ERROR(FindKeysError, Attribute, InternalError, TooManyKeysFound, KeyReferenceParsing,
                     UnexpectedError, Authentication, Device, Provider, Session) {
public:
    using TableError::TableError;
    // The rows follow the order of the variants in the macro line above and repeat their names, so
    // a new variant needs its row at the same position. Rows marked Answer::Inner have an empty
    // message text, while the others bring their own, with {} for each field.
    static constexpr ErrorRow table[] = {
        {"Attribute", "", Answer::Inner, Answer::Inner},
        {"InternalError", "", Answer::Inner, Answer::Inner},
        {"TooManyKeysFound", "Expected to find utmost 18446744073709551615 keys. Found {} keys", Answer::Yes, Answer::No},
        {"KeyReferenceParsing", "Unable to parse key reference Attribute. Reason: {}", Answer::No, Answer::No},
        {"UnexpectedError", "{}", Answer::Yes, Answer::No},
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
    };
    // Fills the single {} of the TooManyKeysFound row with the number found. The limit in that
    // message, 18446744073709551615, is the largest 64-bit unsigned value and is written out in
    // the text, so it is not a field to pass.
    static FindKeysError too_many_keys_found(std::uint64_t found) {
        return FindKeysError(Variant::TooManyKeysFound, {number_field(found)});
    }
};

// Getting a search builder has its own error type, separate from FindKeysError, so a failure
// before the search starts can be told from a failure of the search itself.
KESTRION_TABLE_ERROR(FindKeysBuilderError, InternalError) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "", Answer::Inner, Answer::Inner},
    };
};

KESTRION_TABLE_ERROR(FindObjectsError, Attribute, Authentication, InternalError, Device, Provider, Session) {
public:
    using TableError::TableError;
    // No row here has a message text of its own. Errors that fit none of the other categories have
    // to go through InternalError, as the conversions further down do.
    static constexpr ErrorRow table[] = {
        {"Attribute", "", Answer::Inner, Answer::Inner},
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"InternalError", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

}  // namespace find

namespace certificate {

// clang-format off
KESTRION_TABLE_ERROR(FindCertificatesError, Attribute, Device, Provider, Session, Server) {
public:
    using TableError::TableError;
    // Server is the one row with its own text and field. The other four are plain categories.
    static constexpr ErrorRow table[] = {
        {"Attribute", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"Server", "Server side certificate error, type: {}", Answer::No, Answer::No},
    };
    // Builds the Server variant. The kind is moved into the one field that fills the {} of its
    // row.
    static FindCertificatesError server(std::string kind) {
        return FindCertificatesError(Variant::Server, {text_field(std::move(kind))});
    }
    // Server shows its one named field: Server { kind: "..." }.
    std::string debug() const override;
};

// Stamps out error classes that share one set of variants and rows but stay distinct types, so
// each certificate operation below can name its own error in its Pending result. A change to the
// variant list must be made in the rows too, and it reaches all five classes at once. The
// definition ends without a semicolon, which each use supplies.
#define KESTRION_CERTIFICATE_ERROR(Name)                                          \
    KESTRION_TABLE_ERROR(Name, Attribute, Device, Provider, Session, Authentication) { \
    public:                                                                       \
        using TableError::TableError;                                             \
        static constexpr ErrorRow table[] = {                                     \
            {"Attribute", "", Answer::Inner, Answer::Inner},                      \
            {"Device", "", Answer::Inner, Answer::Inner},                         \
            {"Provider", "", Answer::Inner, Answer::Inner},                       \
            {"Session", "", Answer::Inner, Answer::Inner},                        \
            {"Authentication", "", Answer::Inner, Answer::Inner},                 \
        };                                                                        \
    }
KESTRION_CERTIFICATE_ERROR(CreateCertificateError);
KESTRION_CERTIFICATE_ERROR(DestroyCertificateError);
KESTRION_CERTIFICATE_ERROR(GetCertificateAttributesError);
KESTRION_CERTIFICATE_ERROR(GetAllCertificateAttributesError);
KESTRION_CERTIFICATE_ERROR(SetCertificateAttributesError);
#undef KESTRION_CERTIFICATE_ERROR
// clang-format on

// Certificate objects of the server's certificate store.
class CertificateOperations {
  public:
    // Virtual, so that an implementation can be destroyed through a pointer to this interface.
    virtual ~CertificateOperations() = default;
    virtual Pending<objects::BoxedCertificate, CreateCertificateError> create_certificate(
        std::vector<Attribute> attributes) = 0;
    virtual Pending<find::CertificateIterator, FindCertificatesError> find_certificates(
        std::vector<Attribute> attributes) = 0;
    // Takes the boxed certificate by value, so the caller gives up its handle with the call. The
    // attribute methods below take a CertificateRef instead and leave the caller's handle in
    // place.
    virtual Pending<void, DestroyCertificateError> destroy_certificate(
        objects::BoxedCertificate certificate) = 0;
    // The store's values in its order, then one Invalid entry per requested kind that
    // certificates do not have, in request order.
    virtual Pending<std::vector<objects::AttributeValue>, GetCertificateAttributesError>
    get_certificate_attribute_values(objects::CertificateRef certificate,
                                     std::vector<AttributeKind> kinds) = 0;
    // There is no list of kinds to pass here, in contrast to get_certificate_attribute_values,
    // where the caller chooses them.
    virtual Pending<std::vector<objects::AttributeValue>, GetAllCertificateAttributesError>
    get_all_certificate_attribute_values(objects::CertificateRef certificate) = 0;
    // Takes a whole list of attributes despite the singular name, so several can be changed in one
    // call.
    virtual Pending<void, SetCertificateAttributesError> set_certificate_attribute(
        objects::CertificateRef certificate, std::vector<Attribute> attributes) = 0;
};

}  // namespace certificate

namespace find {

// Conversions into FindObjectsError: category variants keep their payload; the family's own
// variants travel whole as InternalError.
FindObjectsError to_find_objects_error(FindKeysError error);
// Attribute, Device, Provider and Session have a counterpart of the same name in FindObjectsError.
// Server has none, so it is the variant that ends up whole inside InternalError.
FindObjectsError to_find_objects_error(certificate::FindCertificatesError error);

// Collects search criteria through its two bases and then starts the search. The bases are virtual
// so that a class implementing several builder interfaces holds one shared AddAttribute and one
// shared AddSubTemplate, not one per interface.
class FindKeysBuilder : public virtual attribute::add_attribute::AddAttribute,
                        public virtual add_sub_template::AddSubTemplate {
  public:
    // Consumes the builder (kept alive by the caller until completion).
    virtual Pending<KeyIterator, FindKeysError> build_find_keys_stream() = 0;
};

// Key searches of a session. An implementation must supply the builder factory and the two
// single-key lookups; find_keys then works on top of the factory unless it is overridden.
class FindKeys {
  public:
    virtual ~FindKeys() = default;
    // Returns at once with a builder or an error, not with a Pending. The caller owns the builder
    // and has to keep it until the search started from it has completed.
    virtual std::expected<std::unique_ptr<FindKeysBuilder>, FindKeysBuilderError>
    create_find_keys_builder() = 0;
    // Default: a search builder filled with the attributes, then its search.
    virtual Pending<KeyIterator, FindKeysError> find_keys(std::vector<Attribute> attributes);
    // There are three outcomes to handle: a key, an empty optional, or a FindKeysError. A
    // successful result must therefore still be checked before it is dereferenced.
    virtual Pending<std::optional<objects::BoxedKey>, FindKeysError> find_key_by_reference(
        Bytes reference) = 0;
    // `private_number` is the private component as OpenSSL holds it, carrying a key reference.
    virtual Pending<std::optional<objects::BoxedKey>, FindKeysError> find_key_by_private_number(
        Bytes private_number, objects::KeyType key_type) = 0;
};

// Searches keys and certificates with one attribute list and returns both iterators as a pair,
// keys first. Since it derives from CertificateOperations, which itself uses
// find::CertificateIterator, the find namespace is split: the iterators come before the
// certificate namespace and this class after it. The virtual bases let a session also implement
// ImportObject with a single CertificateOperations.
class FindObjects : public virtual FindKeys, public virtual certificate::CertificateOperations {
  public:
    // Default: keys, then certificates; a side that is not implemented counts as empty.
    virtual Pending<std::pair<KeyIterator, CertificateIterator>, FindObjectsError> find_objects(
        std::vector<Attribute> attributes);
};

}  // namespace find

namespace key_import {

// clang-format off
KESTRION_TABLE_ERROR(KeyCreationError, KeyAvailabilityNotMet) {
public:
    // This message takes two fields, the key first and the required number of HSMs second.
    static constexpr ErrorRow table[] = {
        {"KeyAvailabilityNotMet", "Key {} does not meet the availability requirements - The key must be available on at least {} HSMs during creation.", Answer::Yes, Answer::Yes},
    };
    // TableError's constructors are not brought in here, unlike in the neighbouring error classes,
    // so the error is built from both values together. The order of the fields must match the
    // text: with required = 2, the second {} receives the 2 and the message asks for at least 2
    // HSMs.
    KeyCreationError(std::string key, std::uint64_t required)
        : TableError(Variant::KeyAvailabilityNotMet, {text_field(std::move(key)), number_field(required)}) {}
};

KESTRION_TABLE_ERROR(KeyImportError, Attribute, Authentication, Device, Provider, Session,
                     KeyCreation, Internal, ReadOnlyConnection) {
public:
    using TableError::TableError;
    // KeyCreation is a category row like Device or Session, so the availability message stays in
    // KeyCreationError and is not repeated here. ReadOnlyConnection has its own fixed text and
    // takes no field.
    static constexpr ErrorRow table[] = {
        {"Attribute", "", Answer::Inner, Answer::Inner},
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"KeyCreation", "", Answer::Inner, Answer::Inner},
        {"Internal", "", Answer::Inner, Answer::Inner},
        {"ReadOnlyConnection", "The requested action could not be performed because connection is in ReadOnly mode", Answer::No, Answer::No},
    };
};

// Covers the failure to obtain an import builder. Errors of the import itself are reported as
// KeyImportError.
KESTRION_TABLE_ERROR(KeyImportBuilderError, Provider) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Provider", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

class KeyImportBuilder : public virtual attribute::add_attribute::AddAttribute,
                         public virtual add_sub_template::AddSubTemplate {
  public:
    // Consumes the builder (kept alive by the caller until completion).
    virtual Pending<objects::SharedKey, KeyImportError> import() = 0;
};

using ImportBuilderResult = std::expected<std::unique_ptr<KeyImportBuilder>, KeyImportBuilderError>;

// Offers one factory per kind of key that can be imported, plus import_key, which chooses among
// them from the attributes. The symmetric kinds have one factory each, while RSA and EC have two,
// because private and public keys are separate object classes. An EC public key, for example,
// belongs to create_import_ec_public_key_builder.
class ImportKeyBuilder {
  public:
    virtual ~ImportKeyBuilder() = default;
    // Default: picks the builder by class and key type, adds every attribute, imports.
    virtual Pending<objects::SharedKey, KeyImportError> import_key(
        std::vector<Attribute> attributes);
    // Like the other factories below, this returns the builder or the error directly. The builder
    // belongs to the caller, and letting its unique_ptr go out of scope while import() is still
    // pending would destroy it too early.
    virtual ImportBuilderResult create_import_aes_key_builder() = 0;
    virtual ImportBuilderResult create_import_triple_des_key_builder() = 0;
    virtual ImportBuilderResult create_import_generic_secret_key_builder() = 0;
    virtual ImportBuilderResult create_import_rsa_private_key_builder() = 0;
    virtual ImportBuilderResult create_import_rsa_public_key_builder() = 0;
    virtual ImportBuilderResult create_import_ec_private_key_builder() = 0;
    virtual ImportBuilderResult create_import_ec_public_key_builder() = 0;
};

}  // namespace key_import

namespace object_import {

// clang-format off
KESTRION_TABLE_ERROR(ImportObjectError, KeyImport, CertificateCreation, MissingObjectClass) {
public:
    using TableError::TableError;
    // The first two rows mirror the two paths of import_object, through import_key or through
    // create_certificate. MissingObjectClass covers an attribute list that names no class, since
    // the class decides which path to take.
    static constexpr ErrorRow table[] = {
        {"KeyImport", "", Answer::Inner, Answer::Inner},
        {"CertificateCreation", "", Answer::Inner, Answer::Inner},
        {"MissingObjectClass", "Attribute Object Class is missing for this operation.", Answer::No, Answer::No},
    };
};
// clang-format on

using ImportedObject = std::variant<objects::BoxedKey, objects::BoxedCertificate>;

// Joins the certificate and key import interfaces behind one call that accepts either kind of
// object. The result is a variant, so the caller has to check which alternative it holds. Both
// bases are virtual, so a class that also implements FindObjects still has one
// CertificateOperations.
class ImportObject : public virtual certificate::CertificateOperations,
                     public virtual key_import::ImportKeyBuilder {
  public:
    // Default: certificates through create_certificate, everything else through import_key.
    virtual Pending<ImportedObject, ImportObjectError> import_object(
        std::vector<Attribute> attributes);
};

}  // namespace object_import

namespace key_info {

// clang-format off
KESTRION_TABLE_ERROR(GetKeyInfoError, NotImplemented, NotLoggedIn, CryptoUserNotLoggedIn,
                     NoKeyFound, NoKeyOwnerFound, SharedUserUnknown, KeyUsage, Device, Provider,
                     Session) {
public:
    using TableError::TableError;
    // NotLoggedIn and CryptoUserNotLoggedIn are kept apart: the first is for no login at all, the
    // second for the lack of a Crypto User login.
    static constexpr ErrorRow table[] = {
        {"NotImplemented", "Get Key Info is not implemented", Answer::Yes, Answer::No},
        {"NotLoggedIn", "User is not logged in", Answer::No, Answer::No},
        {"CryptoUserNotLoggedIn", "A Crypto User must be logged in to get key information.", Answer::No, Answer::No},
        {"NoKeyFound", "No matching key found.", Answer::Yes, Answer::No},
        {"NoKeyOwnerFound", "No key owner found.", Answer::Yes, Answer::No},
        {"SharedUserUnknown", "Key shared with unknown user.", Answer::Yes, Answer::No},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

// A user of a key with its mark.
struct KeyUser {
    std::string username;
    std::uint8_t mark = 0;
};

// One key across the HSMs of the cluster.
struct ClusterKeyInfo {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> entries;
    // Owners and shared users have the same element type, so the list a KeyUser stands in is what
    // tells its role.
    std::vector<KeyUser> owners;
    std::vector<KeyUser> shared_users;
    // Zero is also the default, so the number alone does not show whether a quorum was set. Read
    // it together with manage_key_quorum_value_set: 0 with false means no value, 0 with true means
    // a value of zero.
    std::uint8_t manage_key_quorum_value = 0;
    bool manage_key_quorum_value_set = false;
    // Follows the same rule as the manage quorum: it has meaning when use_key_quorum_value_set is
    // true. The two quorums are independent of each other.
    std::uint8_t use_key_quorum_value = 0;
    bool use_key_quorum_value_set = false;
    // Has three states: no value, false and true. Testing the optional itself asks whether there
    // is an answer, not whether the key is consistent, so an optional holding false still passes a
    // plain if.
    std::optional<bool> consistent;
};

class KeyInformation {
  public:
    virtual ~KeyInformation() = default;
    // The batch form is the one an implementation must supply; the single-key form below is built
    // on it. Both report failure for the call as a whole, as there is no error slot per key in the
    // result.
    virtual Pending<std::vector<ClusterKeyInfo>, GetKeyInfoError> get_keys_info(
        std::vector<objects::KeyRef> keys) = 0;
    // Default: get_keys_info for this one key.
    virtual Pending<ClusterKeyInfo, GetKeyInfoError> get_key_info(objects::KeyRef key);
};

}  // namespace key_info

namespace key_share {

// clang-format off
KESTRION_TABLE_ERROR(ShareKeyError, NotImplemented, NotLoggedIn, CryptoUserNotLoggedIn, InvalidRole,
                     UserDoesNotExist, CannotShareSessionKey, KeyAlreadyShared,
                     KeySharedWithMaxUsers, InvalidInput, KeyUsage, Device, Provider, Session,
                     Authentication, Approval, GetKeyInfo, TokenDeletion) {
public:
    using TableError::TableError;
    // Two rows have a slot for the operation, and they need different word forms: "share" fits "to
    // {} a key", while "shared" fits "already {} with the specified user". Passing the same word
    // to both would garble one of the messages.
    static constexpr ErrorRow table[] = {
        {"NotImplemented", "Share Key is not implemented", Answer::Yes, Answer::No},
        {"NotLoggedIn", "User is not logged in", Answer::No, Answer::No},
        {"CryptoUserNotLoggedIn", "A Crypto User must be logged in to {} a key.", Answer::No, Answer::No},
        {"InvalidRole", "Invalid Role: {}", Answer::No, Answer::No},
        {"UserDoesNotExist", "Specified user does not exist", Answer::No, Answer::No},
        {"CannotShareSessionKey", "Sharing a session key is not allowed", Answer::No, Answer::No},
        {"KeyAlreadyShared", "Key already {} with the specified user", Answer::No, Answer::No},
        {"KeySharedWithMaxUsers", "Key shared with the maximum number of Crypto Users", Answer::No, Answer::No},
        {"InvalidInput", "Invalid Input provided for the operation", Answer::No, Answer::No},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"Approval", "", Answer::Inner, Answer::Inner},
        {"GetKeyInfo", "", Answer::Inner, Answer::Inner},
        {"TokenDeletion", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

enum class ShareOperation : std::uint8_t { Share = 0, Unshare = 1 };

// Grants or withdraws another user's access to a key.
class KeyShare {
  public:
    virtual ~KeyShare() = default;
    // One method serves both directions, and operation selects between them. A success carries no
    // data, so a caller that needs the resulting list of users has to query the key information
    // again.
    virtual Pending<void, ShareKeyError> share_key(objects::KeyRef key, std::string user_name,
                                                   Role role, ShareOperation operation,
                                                   quorum::OptionalApproval approval) = 0;
};

}  // namespace key_share

namespace key_utility {

// clang-format off
KESTRION_TABLE_ERROR(PersistKeyError, Authentication, Device, KeyUsage, Provider, Session,
                     KeyAlreadyPersistent) {
public:
    using TableError::TableError;
    // KeyAlreadyPersistent has its own row, so callers can tell a key that needs no change from a
    // real failure. Its {} takes the key.
    static constexpr ErrorRow table[] = {
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"KeyAlreadyPersistent", "Key {} is already a persistent key on the HSM", Answer::No, Answer::No},
    };
};
// clang-format on

class KeyUtility {
  public:
    virtual ~KeyUtility() = default;
    // Takes a KeyRef and returns no new key object, so the caller goes on with the handle it
    // already has.
    virtual Pending<void, PersistKeyError> persist_key(objects::KeyRef key) = 0;
};

}  // namespace key_utility

namespace delete_object {

// clang-format off
KESTRION_TABLE_ERROR(DeleteObjectError, Authentication, Device, KeyUsage, Provider, Session) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

class DeleteObject {
  public:
    virtual ~DeleteObject() = default;
    // Takes a KeyRef, unlike destroy_certificate, which takes the boxed object. The caller's own
    // handle is therefore still there after a successful delete, although the key it names is
    // gone, and must not be used for further operations.
    virtual Pending<void, DeleteObjectError> delete_key(objects::KeyRef key) = 0;
};

}  // namespace delete_object

namespace reference_file {

// clang-format off
KESTRION_TABLE_ERROR(GetReferenceFileError, Attribute, GetAttributes, CreateGetAttributesBuilder,
                     GetAttribute, InvalidReference) {
public:
    using TableError::TableError;
    // The Attribute, GetAttributes, CreateGetAttributesBuilder and GetAttribute categories concern
    // reading attributes of the key, which fits the base class of ReferenceFile below.
    // InvalidReference is for the step after that, building the reference, and its {} takes the
    // reason.
    static constexpr ErrorRow table[] = {
        {"Attribute", "", Answer::Inner, Answer::Inner},
        {"GetAttributes", "", Answer::Inner, Answer::Inner},
        {"CreateGetAttributesBuilder", "", Answer::Inner, Answer::Inner},
        {"GetAttribute", "", Answer::Inner, Answer::Inner},
        {"InvalidReference", "Unable to build the key reference. Reason: {}", Answer::No, Answer::No},
    };
};
// clang-format on

class ReferenceFile : public virtual attribute::CreateGetAttributesBuilder {
  public:
    // The key reference of the key, `length` bytes long.
    virtual Pending<Bytes, GetReferenceFileError> get_reference_file(objects::KeyRef key,
                                                                     std::size_t length) = 0;
};

}  // namespace reference_file

namespace generate_csr {

// clang-format off
KESTRION_TABLE_ERROR(GenerateCSRError, Provider) {
public:
    using TableError::TableError;
    // Provider is the sole variant, so the default generate_csr also has to report its
    // OperationNotImplemented through it.
    static constexpr ErrorRow table[] = {
        {"Provider", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

// The input of a certificate signing request.
struct GenerateCSRInputParameters {
    // This and the following five strings are the usual parts of an X.509 subject name. They are
    // plain strings, not optionals, so a part left out and a part set to empty text look the same.
    std::string common_name;
    std::string organization;
    std::string organizational_unit;
    std::string locality;
    std::string state;
    // X.509 names expect a two-letter country code here, such as DE. The struct accepts text of
    // any length.
    std::string country;
    // Raw bytes, empty by default, with no check of their content in this struct.
    Bytes extensions;
};

// Has no pure virtual method, so a session can inherit it without writing any code and gets the
// failing default. Supporting signing requests means overriding generate_csr.
class GenerateCSR {
  public:
    virtual ~GenerateCSR() = default;
    // Default: fails at once with OperationNotImplemented("Generate CSR").
    virtual Pending<Bytes, GenerateCSRError> generate_csr(objects::KeyRef key,
                                                          GenerateCSRInputParameters parameters);
};

}  // namespace generate_csr

}  // namespace kestrion_core::session
