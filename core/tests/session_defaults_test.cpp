// The default bodies of the capability interfaces, driven against a GoogleMock session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mock_session.hpp"
#include "test_support.hpp"

namespace {

using namespace kestrion_core;
using namespace kestrion_core::session;
using namespace kestrion_core::testing;
using objects::KeyType;
using objects::ObjectClass;
using objects::attributes::Attribute;
using objects::attributes::Kind;
using ::testing::_;
using ::testing::ByMove;
using ::testing::Return;
using ::testing::StrictMock;

using AddAttributeError = attribute::add_attribute::AddAttributeError;

// Each helper returns one attribute of a fixed kind, so a template in a test reads as a short
// list.
Attribute object_class(ObjectClass value) {
    return Attribute(Kind::ObjectClass, value);
}
Attribute key_type(KeyType value) {
    return Attribute(Kind::KeyType, value);
}
Attribute label(std::string text) {
    return Attribute(Kind::Label, std::move(text));
}

// Each call makes a new FakeKey, so two calls with one handle give two separate objects.
objects::KeyRef key(std::uint64_t handle) {
    return std::make_shared<FakeKey>(handle);
}

// The name ends up inside the message, as in "The following operation is not implemented: Find
// Objects." The find_objects cases use it to build the refusals of their two halves.
CommonProviderError not_implemented(std::string name) {
    return CommonProviderError::operation_not_implemented(std::move(name));
}

// ---------------------------------------------------------------------------------------------
// Templates

// A builder that records what it accepts and refuses what it is told to.
class RecordingBuilder : public attribute::add_attribute::AddAttribute {
  public:
    // Refuses by kind, first for the configured read-only kind and then for a kind already held. A
    // refused attribute is not stored, so `added` lists exactly what was accepted, in order.
    std::expected<void, AddAttributeError> add_attribute(Attribute attribute) override {
        // An unset `read_only` refuses nothing; the test for a value has to come before the
        // dereference.
        if (read_only && attribute.kind() == *read_only) {
            return std::unexpected(AddAttributeError::attribute_read_only(std::move(attribute)));
        }
        // The comparison is on the kind alone, so Token(false) after Token(true) is a duplicate
        // although the values differ.
        for (const auto& held : added) {
            if (held.kind() == attribute.kind()) {
                return std::unexpected(AddAttributeError::duplicate_attribute());
            }
        }
        // The move comes last because the checks above still need the attribute.
        added.push_back(std::move(attribute));
        return {};
    }
    // A single kind to refuse, or nothing. Tests set it before handing the builder over.
    std::optional<Kind> read_only;
    // Accepted attributes in arrival order, which lets tests check how far a template got before a
    // refusal.
    std::vector<Attribute> added;
};

// add_attribute_if_not_set turns a duplicate refusal into success and leaves the held value alone.
// Token(true) goes in, Token(false) reports success, and the builder still holds one entry,
// Token(true).
TEST(AddAttributeIfNotSet, DuplicateKeepsWhatIsThere) {
    RecordingBuilder builder;
    ASSERT_TRUE(builder.add_attribute(Attribute(Kind::Token, true)));
    EXPECT_TRUE(builder.add_attribute_if_not_set(Attribute(Kind::Token, false)));
    ASSERT_EQ(builder.added.size(), 1u);
    EXPECT_EQ(builder.added[0], Attribute(Kind::Token, true));
    // A kind not yet held takes the normal path and is stored, so the size goes from 1 to 2. This
    // shows that the success above does not come from ignoring every call.
    EXPECT_TRUE(builder.add_attribute_if_not_set(Attribute(Kind::Sign, true)));
    EXPECT_EQ(builder.added.size(), 2u);
}

// A duplicate is the refusal that is swallowed; a read-only one has to reach the caller with its
// text intact. Local(true) appears in full here, unlike the private exponent in the next test.
TEST(AddAttributeIfNotSet, OtherRefusalsAreReturned) {
    RecordingBuilder builder;
    builder.read_only = Kind::Local;
    const auto result = builder.add_attribute_if_not_set(Attribute(Kind::Local, true));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Attribute Local(true) can not be set by the user.");
}

TEST(AddAttributeErrors, SecretValuesNeverReachTheText) {
    const auto error = AddAttributeError::attribute_read_only(
        Attribute(Kind::PrivateExponent, BigEndianUnsignedBigInteger(Bytes{0x12, 0x34})));
    EXPECT_EQ(error.message(), "Attribute PrivateExponent(<redacted>) can not be set by the user.");
    // The byte 0x12 is 18 in decimal, so a debug text that listed the bytes in decimal would
    // contain "18" and fail here.
    EXPECT_EQ(error.debug().find("18"), std::string::npos);
    // The converted error names the kind and leaves out the value altogether, so there is nothing
    // left to redact.
    const auto converted = attribute::add_attribute::to_common_attribute_error(error);
    EXPECT_EQ(converted.message(), "Read only attribute (PrivateExponent) cannot be set");

    // With no reason given, the message still carries the "Reason: " prefix and ends in a space.
    // The exact comparison pins that trailing space.
    const auto invalid = AddAttributeError::invalid_attribute_value(label("x"), ErrorString());
    EXPECT_EQ(invalid.message(), "Invalid value for attribute Label. Reason: ");
    // The conversion also drops the reason, so the common error is less detailed than the one it
    // came from.
    EXPECT_EQ(attribute::add_attribute::to_common_attribute_error(invalid).message(),
              "Attribute Value for (Label) is invalid");
    EXPECT_EQ(
        AddAttributeError::invalid_attribute_value(label("x"), ErrorString("too long")).message(),
        "Invalid value for attribute Label. Reason: too long");
}

// Attributes are added in list order with no rollback. The label is accepted, Local is refused,
// and Token is not added, so the builder is left with one entry and must not be taken as unchanged
// after a failure.
TEST(AddAttributesToBuilder, StopsAtTheFirstRefusal) {
    RecordingBuilder builder;
    builder.read_only = Kind::Local;
    const auto result = objects::attributes::add_attributes_to_builder(
        {label("a"), Attribute(Kind::Local, true), Attribute(Kind::Token, true)}, builder);
    ASSERT_FALSE(result);
    // The builder's own error type has been converted to the common attribute error by the time it
    // is returned.
    EXPECT_EQ(result.error().variant(), CommonAttributeError::Variant::AttributeReadOnly);
    ASSERT_EQ(builder.added.size(), 1u);
    EXPECT_EQ(builder.added[0], label("a"));

    // An empty template is a success that leaves the builder untouched.
    RecordingBuilder empty;
    EXPECT_TRUE(objects::attributes::add_attributes_to_builder({}, empty));
    EXPECT_TRUE(empty.added.empty());
}

// ---------------------------------------------------------------------------------------------
// Finding keys and objects

TEST(FindKeysDefault, FillsTheBuilderAndReturnsItsSearch) {
    // A StrictMock fails the test on any call without an expectation, so the expectations below
    // are the complete list of mocked calls the default body may make.
    StrictMock<MockSession> session;
    auto builder = std::make_unique<StrictMock<MockFindKeysBuilder>>();
    // The raw pointer is taken before ownership moves into the session's action. It is how the
    // test sets expectations on the builder afterwards, and this must be done before find_keys
    // runs and consumes the builder.
    auto* raw = builder.get();
    // The result holds a move-only builder, so it needs ByMove, and such an action can answer just
    // one call.
    EXPECT_CALL(session, create_find_keys_builder()).WillOnce(Return(ByMove(std::move(builder))));
    EXPECT_CALL(*raw, add_attribute(label("k")))
        .WillOnce(Return(std::expected<void, AddAttributeError>{}));
    EXPECT_CALL(*raw, build_find_keys_stream()).WillOnce([] {
        std::deque<objects::BoxedKey> keys;
        keys.push_back(std::make_unique<FakeKey>(7));
        return ready<find::KeyIterator, find::FindKeysError>(find::KeyIterator(std::move(keys)));
    });
    auto found = run(session.find_keys({label("k")}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);
}

// Three labels are offered, the first is accepted and the second refused. Two WillOnce answers
// allow exactly two calls, so offering the third would fail, and so would build_find_keys_stream,
// which has no expectation.
TEST(FindKeysDefault, RefusedAttributeEndsTheSearch) {
    StrictMock<MockSession> session;
    auto builder = std::make_unique<StrictMock<MockFindKeysBuilder>>();
    auto* raw = builder.get();
    EXPECT_CALL(session, create_find_keys_builder()).WillOnce(Return(ByMove(std::move(builder))));
    EXPECT_CALL(*raw, add_attribute(_))
        .WillOnce(Return(std::expected<void, AddAttributeError>{}))
        .WillOnce(Return(std::unexpected(AddAttributeError::duplicate_attribute())));
    auto found = run(session.find_keys({label("a"), label("b"), label("c")}));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().variant(), find::FindKeysError::Variant::Attribute);
    EXPECT_EQ(found.error().message(), "Duplicate attribute is provided");
}

// When no builder can be made, the device error passes through two conversions, from builder error
// to find error. Its message and its retryable flag must both survive, since a caller may decide
// on a retry from them.
TEST(FindKeysDefault, BuilderFailureTravelsAsInternalError) {
    StrictMock<MockSession> session;
    EXPECT_CALL(session, create_find_keys_builder())
        .WillOnce(Return(ByMove(std::unexpected(find::FindKeysBuilderError(
            find::FindKeysBuilderError::Variant::InternalError,
            CommonDeviceError(CommonDeviceError::Variant::Throttled))))));
    // An empty template still asks for a builder; it does not short-circuit to an empty result.
    auto found = run(session.find_keys({}));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().variant(), find::FindKeysError::Variant::InternalError);
    EXPECT_EQ(found.error().message(), "The device has throttled the request.");
    EXPECT_TRUE(found.error().retryable());
}

// One row for each combination of the two halves of find_objects, where a flag makes that half
// answer "not implemented".
struct FindObjectsCase {
    // Becomes the suffix of the generated test name, so GoogleTest requires it to be unique and
    // made of letters, digits and underscores.
    const char* name;
    bool keys_not_implemented;
    bool certificates_not_implemented;
};

class FindObjectsDefault : public ::testing::TestWithParam<FindObjectsCase> {};

// find_objects joins a key search and a certificate search. One unimplemented half counts as an
// empty result, so the search fails only when both are unimplemented.
TEST_P(FindObjectsDefault, NotImplementedSidesCountAsEmpty) {
    const auto& c = GetParam();
    using KeysResult = std::expected<find::KeyIterator, find::FindKeysError>;
    using CertsResult =
        std::expected<find::CertificateIterator, certificate::FindCertificatesError>;

    // find_keys stubbed through an override: the default body is tested above.
    class StubbedKeys : public StrictMock<MockSession> {
      public:
        // Defaults to an empty search and is replaced below when the case asks for a refusal.
        KeysResult keys_result = find::KeyIterator();
        // The coroutine reads the member through `this`, so the object has to outlive the pending
        // result. It also moves the value out, which makes the stub good for one call.
        Pending<find::KeyIterator, find::FindKeysError> find_keys(std::vector<Attribute>) override {
            co_return std::move(keys_result);
        }
    } stubbed;
    if (c.keys_not_implemented) {
        stubbed.keys_result = std::unexpected(find::FindKeysError(not_implemented("Find Keys")));
    }
    // The expectation holds in all four cases: the certificate half is asked even when the key
    // half is not implemented.
    EXPECT_CALL(stubbed, find_certificates(_)).WillOnce([&](std::vector<Attribute>) {
        if (c.certificates_not_implemented) {
            return ready<find::CertificateIterator, certificate::FindCertificatesError>(
                std::unexpected(certificate::FindCertificatesError(not_implemented("Find Certs"))));
        }
        return ready<find::CertificateIterator, certificate::FindCertificatesError>(
            CertsResult(find::CertificateIterator()));
    });
    auto found = run(stubbed.find_objects({label("x")}));
    // The combined error names Find Objects, not the "Find Keys" or "Find Certs" given by the
    // halves, and carries neither of them as its cause.
    if (c.keys_not_implemented && c.certificates_not_implemented) {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(),
                  "The following operation is not implemented: Find Objects.");
        EXPECT_FALSE(found.error().error_cause());
    } else {
        EXPECT_TRUE(found);
    }
}

// The rows cover all four flag combinations; the last argument turns the row name into the test
// name.
INSTANTIATE_TEST_SUITE_P(Sides, FindObjectsDefault,
                         ::testing::Values(FindObjectsCase{"both", true, true},
                                           FindObjectsCase{"keys", true, false},
                                           FindObjectsCase{"certificates", false, true},
                                           FindObjectsCase{"neither", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only "not implemented" is treated as empty. A closed session in the key half fails the whole
// search although the certificate half succeeds. Here find_keys is the default body, so the error
// starts at its builder.
TEST(FindObjectsDefaultFailures, KeyFailureWinsOverFoundCertificates) {
    StrictMock<MockSession> session;
    EXPECT_CALL(session, create_find_keys_builder())
        .WillOnce(Return(ByMove(std::unexpected(find::FindKeysBuilderError(
            find::FindKeysBuilderError::Variant::InternalError,
            CommonSessionError(CommonSessionError::Variant::SessionClosed))))));
    // WillOnce makes this call mandatory, so the certificate search must run even though the key
    // search has failed.
    EXPECT_CALL(session, find_certificates(_)).WillOnce([](std::vector<Attribute>) {
        return ready<find::CertificateIterator, certificate::FindCertificatesError>(
            find::CertificateIterator());
    });
    auto found = run(session.find_objects({}));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().variant(), find::FindObjectsError::Variant::InternalError);
    EXPECT_EQ(found.error().message(),
              "The session was closed during the execution of the function.");
}

// A find error with a variant of its own is embedded as a whole in the InternalError variant.
// Callers can get the typed original back through embedded, and the message is still the
// original's.
TEST(FindObjectsConversion, OwnVariantsTravelWhole) {
    const auto converted = find::to_find_objects_error(find::FindKeysError(
        find::FindKeysError::Variant::KeyReferenceParsing, {text_field("bad")}));
    EXPECT_EQ(converted.variant(), find::FindObjectsError::Variant::InternalError);
    ASSERT_NE(converted.embedded<find::FindKeysError>(), nullptr);
    EXPECT_EQ(converted.message(), "Unable to parse key reference Attribute. Reason: bad");
    // The same holds for an error from the certificate side, which is embedded under its own type.
    const auto server =
        find::to_find_objects_error(certificate::FindCertificatesError::server("x"));
    EXPECT_NE(server.embedded<certificate::FindCertificatesError>(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Importing

struct ImportRefusal {
    const char* name;
    // Passed to import_key as it stands; the order matters where a case puts the key type before
    // the class.
    std::vector<Attribute> attributes;
    const char* message;
};

class ImportKeyRefusals : public ::testing::TestWithParam<ImportRefusal> {};

// No builder expectation is set, so the strict mock proves that a bad template is turned down
// before any create call reaches the session.
TEST_P(ImportKeyRefusals, NothingIsCreated) {
    StrictMock<MockSession> session;
    auto result = run(session.import_key(GetParam().attributes));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().variant(), key_import::KeyImportError::Variant::Attribute);
    EXPECT_EQ(result.error().message(), GetParam().message);
}

// A missing class or key type gives "Incomplete template", while a complete but unsupported pair
// gives "Invalid template". A lone Certificate class is therefore incomplete, and adding Rsa makes
// it invalid. The last case lists the key type first, showing that the two may come in either
// order.
INSTANTIATE_TEST_SUITE_P(
    Templates, ImportKeyRefusals,
    ::testing::Values(
        ImportRefusal{"no_class", {key_type(KeyType::Aes)}, "Incomplete template"},
        ImportRefusal{"certificate_without_type",
                      {object_class(ObjectClass::Certificate)},
                      "Incomplete template"},
        ImportRefusal{"certificate_with_type",
                      {object_class(ObjectClass::Certificate), key_type(KeyType::Rsa)},
                      "Invalid template"},
        ImportRefusal{"private_mldsa",
                      {object_class(ObjectClass::PrivateKey), key_type(KeyType::MlDsa)},
                      "Invalid template"},
        ImportRefusal{"secret_ec",
                      {key_type(KeyType::Ec), object_class(ObjectClass::SecretKey)},
                      "Invalid template"}),
    [](const auto& info) { return std::string(info.param.name); });

// The template names two classes. SecretKey comes first and, with Aes, selects the AES builder;
// the later PrivateKey does not change that choice.
TEST(ImportKeyDefault, FirstClassDecidesAndEveryAttributeIsAdded) {
    StrictMock<MockSession> session;
    auto builder = std::make_unique<StrictMock<MockKeyImportBuilder>>();
    auto* raw = builder.get();
    EXPECT_CALL(session, create_import_aes_key_builder())
        .WillOnce(Return(ByMove(std::move(builder))));
    std::vector<Attribute> added;
    // All three attributes must reach the builder, the second class included. Filtering out
    // duplicates is left to the builder, and this one accepts them.
    EXPECT_CALL(*raw, add_attribute(_)).Times(3).WillRepeatedly([&](Attribute a) {
        added.push_back(a);
        return std::expected<void, AddAttributeError>{};
    });
    EXPECT_CALL(*raw, import()).WillOnce([] {
        return ready<objects::SharedKey, key_import::KeyImportError>(std::make_shared<FakeKey>(9));
    });
    const std::vector<Attribute> attributes = {object_class(ObjectClass::SecretKey),
                                               key_type(KeyType::Aes),
                                               object_class(ObjectClass::PrivateKey)};
    auto result = run(session.import_key(attributes));
    ASSERT_TRUE(result);
    // Comparing whole vectors checks values and order as well as the count.
    EXPECT_EQ(added, attributes);
}

// A failure to create the builder is reported under the Provider variant with the underlying error
// kept as its cause, unlike template faults, which use the Attribute variant.
TEST(ImportKeyDefault, BuilderFailureIsTheProviderError) {
    StrictMock<MockSession> session;
    EXPECT_CALL(session, create_import_rsa_private_key_builder())
        .WillOnce(Return(ByMove(std::unexpected(key_import::KeyImportBuilderError(
            CommonProviderError(CommonProviderError::Variant::HostMemory))))));
    auto result =
        run(session.import_key({object_class(ObjectClass::PrivateKey), key_type(KeyType::Rsa)}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().variant(), key_import::KeyImportError::Variant::Provider);
    EXPECT_TRUE(result.error().error_cause());
}

// Covers three routes: no class, a certificate, and a key class. Each has its own error variant,
// so a caller can tell which stage failed.
TEST(ImportObjectDefault, DispatchesOnTheClass) {
    StrictMock<MockSession> session;
    // Without a class there is nothing to dispatch on, so this fails before any mocked call; none
    // is expected yet.
    auto missing = run(session.import_object({key_type(KeyType::Aes)}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().variant(),
              object_import::ImportObjectError::Variant::MissingObjectClass);

    // Set after the first call on purpose: a certificate creation during that call would have had
    // no expectation and failed.
    EXPECT_CALL(session, create_certificate(_)).WillOnce([](std::vector<Attribute>) {
        return ready<objects::BoxedCertificate, certificate::CreateCertificateError>(
            std::unexpected(certificate::CreateCertificateError(
                CommonDeviceError(CommonDeviceError::Variant::Disconnected))));
    });
    auto certificate = run(session.import_object({object_class(ObjectClass::Certificate)}));
    ASSERT_FALSE(certificate);
    EXPECT_EQ(certificate.error().variant(),
              object_import::ImportObjectError::Variant::CertificateCreation);
    EXPECT_TRUE(certificate.error().error_cause());

    // A key class goes on to the import_key default, which refuses the template for lack of a key
    // type. Its message comes through unchanged.
    auto key = run(session.import_object({object_class(ObjectClass::SecretKey)}));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().variant(), object_import::ImportObjectError::Variant::KeyImport);
    EXPECT_EQ(key.error().message(), "Incomplete template");
}

// ---------------------------------------------------------------------------------------------
// Defaults that always answer the same

TEST(FixedDefaults, NotImplementedOperations) {
    StrictMock<MockSession> session;
    auto csr = run(session.generate_csr(key(1), {}));
    ASSERT_FALSE(csr);
    EXPECT_EQ(csr.error().message(), "The following operation is not implemented: Generate CSR.");
    auto policies = run(session.list_policy());
    ASSERT_FALSE(policies);
    EXPECT_EQ(policies.error().message(),
              "The following operation is not implemented: List Policy.");
    EXPECT_FALSE(policies.error().error_cause());
    auto cbc = run(session.des3_cbc_dukpt_decrypt_for_bdk_ipek(key(1), Bytes(8), 1, Bytes(10), 2));
    ASSERT_FALSE(cbc);
    EXPECT_EQ(cbc.error().message(),
              "The following operation is not implemented: DES3 CBC DUKPT for BDK IPEK.");
    auto ecb = run(session.des3_ecb_dukpt_decrypt_for_bdk_ipek(key(1), 1, Bytes(10), 2));
    ASSERT_FALSE(ecb);
    EXPECT_EQ(ecb.error().message(),
              "The following operation is not implemented: DES3 ECB DUKPT for BDK IPEK.");
}

// The single-key form wraps its key in a one-element list and asks get_keys_info. An empty list in
// reply is a success there, but here it has to become an error, as there is no entry to return.
TEST(GetKeyInfoDefault, EmptyAnswerIsNoKeyFound) {
    StrictMock<MockSession> session;
    EXPECT_CALL(session, get_keys_info(_)).WillOnce([](std::vector<objects::KeyRef> keys) {
        // This check runs inside the mocked call and confirms that exactly one key was passed on.
        EXPECT_EQ(keys.size(), 1u);
        return ready<std::vector<key_info::ClusterKeyInfo>, key_info::GetKeyInfoError>(
            std::vector<key_info::ClusterKeyInfo>{});
    });
    auto info = run(session.get_key_info(key(3)));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "No matching key found.");
    EXPECT_TRUE(info.error().error_cause());
}

// ---------------------------------------------------------------------------------------------
// Wrapping and unwrapping

using WrapPair = std::pair<Bytes, Bytes>;

// The result is the IV followed by the wrapped bytes: 12 + 3 = 15, with the IV at index 0 and the
// first wrapped byte at index 12. The mock requires an absent IV argument, so the IV in the output
// is the one the call returned.
TEST(WrapKeyKestrionAesGcm, PutsTheIvInFront) {
    StrictMock<MockSession> session;
    EXPECT_CALL(session, wrap_key_aes_gcm(_, _, std::optional<Bytes>(), _, _, _, _))
        .WillOnce([](auto, auto, auto, auto, auto, auto, auto) {
            return ready<WrapPair, WrapKeyError>(WrapPair{Bytes(12, 0xAA), Bytes{1, 2, 3}});
        });
    auto wrapped = run(session.wrap_key(key(1), key(2), wrap_key::params::KestrionAesGcm{128, {}},
                                        std::nullopt, std::nullopt));
    ASSERT_TRUE(wrapped);
    // The wrap result is a variant; std::get throws if this mechanism ever yields the other
    // alternative.
    const auto& bytes = std::get<Bytes>(*wrapped);
    ASSERT_EQ(bytes.size(), 15u);
    EXPECT_EQ(bytes[0], 0xAA);
    EXPECT_EQ(bytes[12], 1);
}

// An 8-byte IV has to be an error. The unwrap side cuts at a fixed 12 bytes, so joining 8 + 1
// bytes would give a blob of 9 that it could not split.
TEST(WrapKeyKestrionAesGcm, OddIvLengthFails) {
    StrictMock<MockSession> session;
    EXPECT_CALL(session, wrap_key_aes_gcm(_, _, _, _, _, _, _))
        .WillOnce([](auto, auto, auto, auto, auto, auto, auto) {
            return ready<WrapPair, WrapKeyError>(WrapPair{Bytes(8, 0), Bytes{1}});
        });
    auto wrapped = run(session.wrap_key_kestrion_aes_gcm(key(1), key(2), {}, 128, {}, {}));
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), "The requested function could not be performed.");
}

TEST(WrapKeyDefault, DispatchesOnTheParameters) {
    StrictMock<MockSession> session;
    // The two hashes differ on purpose: if the dispatch swapped them, the matchers would not
    // accept the call.
    EXPECT_CALL(session, wrap_key_rsa_oaep(_, _, HashAlgorithm::Sha256, HashAlgorithm::Sha1, _, _))
        .WillOnce([](auto, auto, auto, auto, auto, auto) {
            return ready<Bytes, WrapKeyError>(Bytes{5});
        });
    auto wrapped = run(session.wrap_key(
        key(1), key(2), wrap_key::params::RsaOaep{HashAlgorithm::Sha256, HashAlgorithm::Sha1},
        std::nullopt, std::nullopt));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(std::get<Bytes>(*wrapped), Bytes{5});
}

// The first 12 bytes are the IV and the rest is the wrapped key. Eleven bytes are refused before
// the inner unwrap is called, which has no expectation at that point.
TEST(UnwrapKeyKestrionAesGcm, SplitsTheIvOff) {
    StrictMock<MockAesGcmUnwrapKeyBuilder> builder;
    auto short_input = run(builder.unwrap_key_kestrion_aes_gcm(key(1), Bytes(11), {}, 128, {}));
    ASSERT_FALSE(short_input);
    EXPECT_EQ(short_input.error().variant(), UnwrapKeyError::Variant::ArgumentsBad);

    // Exactly 12 bytes is the lower limit: all of them go to the IV and the wrapped key is empty.
    // The split accepts that and leaves judgement of an empty ciphertext to the inner call.
    EXPECT_CALL(builder, unwrap_key_aes_gcm(_, Bytes{}, Bytes(12, 7), _, _, _))
        .WillOnce([](auto, auto, auto, auto, auto, auto) {
            return ready<objects::SharedKey, UnwrapKeyError>(std::make_shared<FakeKey>(4));
        });
    EXPECT_TRUE(run(builder.unwrap_key_kestrion_aes_gcm(key(1), Bytes(12, 7), {}, 128, {})));
}

// A class alone is not enough, because the key type is also needed to choose a builder. The
// session has no expectations, so the refusal comes before one is created.
TEST(UnwrapKeyDefault, TemplateNeedsKeyTypeAndClass) {
    StrictMock<MockSession> session;
    auto result = run(session.unwrap_key(Bytes{1}, key(1), {object_class(ObjectClass::SecretKey)},
                                         unwrap_key::params::RsaPkcs{}, {}, {}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Incomplete template");
}

TEST(UnwrapKeyDefault, AesIvMustBeEightBytes) {
    StrictMock<MockSession> session;
    // Builds a builder for one attempt. With `expect_unwrap` false, the strict mock fails if the
    // unwrap is reached, which is how the wrong IV is shown to stop early.
    auto make_builder = [](std::optional<std::array<std::uint8_t, 8>> expected_iv,
                           bool expect_unwrap) {
        auto builder = std::make_unique<StrictMock<MockAesNoPaddingUnwrapKeyBuilder>>();
        // WillRepeatedly accepts any number of calls, including none, so the test does not depend
        // on whether attributes are added before or after the IV check.
        EXPECT_CALL(*builder, add_attribute(_))
            .WillRepeatedly(Return(std::expected<void, AddAttributeError>{}));
        if (expect_unwrap) {
            EXPECT_CALL(*builder, unwrap_key_aes_no_padding(_, _, expected_iv, _))
                .WillOnce([](auto, auto, auto, auto) {
                    return ready<objects::SharedKey, UnwrapKeyError>(std::make_shared<FakeKey>(5));
                });
        }
        return builder;
    };
    // Both builders are made here, up front, and handed out in order: the first to the call with
    // the bad IV, the second to the valid one. Both must be used, so the IV is checked after the
    // builder has been created.
    EXPECT_CALL(session,
                create_aes_no_padding_unwrap_key_builder(KeyType::Aes, ObjectClass::SecretKey, _))
        .WillOnce(Return(ByMove(make_builder(std::nullopt, false))))
        .WillOnce(Return(ByMove(make_builder(std::nullopt, true))));
    const std::vector<Attribute> template_ = {key_type(KeyType::Aes),
                                              object_class(ObjectClass::SecretKey)};
    // Sixteen bytes is a full AES block, but the unwrap takes the IV as an array of 8, so the
    // length has to match before it can be converted.
    auto wrong = run(session.unwrap_key(Bytes{1}, key(1), template_,
                                        unwrap_key::params::AesNoPadding{Bytes(16)}, {}, {}));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "IV for unwrap must be 8 bytes");
    // Leaving the IV out is valid and arrives at the builder as nullopt, not as an error or a
    // default value.
    EXPECT_TRUE(run(session.unwrap_key(Bytes{1}, key(1), template_,
                                       unwrap_key::params::AesNoPadding{}, {}, {})));
}

// The error text is made from the key type, class and mechanism, and must come through the
// conversion to the Provider variant unchanged. It has no cause, because the combination itself is
// the whole reason.
TEST(UnwrapKeyDefault, UnsupportedCombinationKeepsItsText) {
    StrictMock<MockSession> session;
    EXPECT_CALL(session, create_aes_zero_padding_unwrap_key_builder(_, _, _))
        .WillOnce(Return(ByMove(
            std::unexpected(unwrap_key::UnwrapKeyBuilderError::key_type_object_class_not_supported(
                KeyType::Rsa, ObjectClass::SecretKey, ErrorWrapUnwrapMechanism::AesZeroPad)))));
    auto result = run(session.unwrap_key(
        Bytes{1}, key(1), {key_type(KeyType::Rsa), object_class(ObjectClass::SecretKey)},
        unwrap_key::params::AesZeroPadding{}, {}, {}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().variant(), UnwrapKeyError::Variant::Provider);
    EXPECT_EQ(result.error().message(),
              "The combination of KeyType Rsa and ObjectClass SecretKey is not supported for AES "
              "zero padding Unwrap");
    EXPECT_FALSE(result.error().error_cause());
}

// Mostly a compile-time check: the implicit conversions work only while Session derives
// unambiguously from these interfaces. The converted pointers share ownership with the original,
// so any of them keeps the session alive.
TEST(SessionViews, ASessionIsEveryCapability) {
    auto session = std::make_shared<StrictMock<MockSession>>();
    std::shared_ptr<Session> held = session;
    std::shared_ptr<unwrap_key::UnwrapKey> as_unwrap = held;
    std::shared_ptr<find::FindObjects> as_find = held;
    EXPECT_EQ(static_cast<Session*>(session.get()), held.get());
    EXPECT_NE(as_unwrap, nullptr);
    EXPECT_NE(as_find, nullptr);
}

}  // namespace
