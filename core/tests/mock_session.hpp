// GoogleMock doubles of the session and of the builders its default bodies drive. The method
// lists follow the interfaces; the signatures are taken from the interfaces themselves.
#pragma once

#include <gmock/gmock.h>

#include <tuple>

#include "kestrion_core/connection.hpp"
#include "kestrion_core/session.hpp"

namespace kestrion_core::testing {

// Declared without a body on purpose of the two specializations below: a member pointer that fits
// neither of them hits an incomplete type and stops the build at the mock that named it. That
// covers ref-qualified methods and, since C++17 made it part of the type, noexcept ones. An
// interface method that gains such a qualifier needs a further specialization here.
template <class T>
struct MethodSignature;
// Pattern matching on the pointer type does the work. A method declared as R f(X, Y&) gives Ret =
// R and Args = std::tuple<X, Y&>. The class C is deduced and then dropped, so it does not matter
// which base interface declares the method. The tuple serves as a type list and no object of it is
// built, so references and move-only types are fine in it.
template <class C, class R, class... A>
struct MethodSignature<R (C::*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
};
// A const method has a different pointer type, which the specialization above does not match;
// without this one, the entries for debug, session_type and configuration would not compile. The
// const itself is not passed on through Ret or Args, so the mock entry has to repeat it in its own
// qualifier list.
template <class C, class R, class... A>
struct MethodSignature<R (C::*)(A...) const> {
    using Ret = R;
    using Args = std::tuple<A...>;
};
// The method pointer is a template value and auto deduces its type. This needs a name with one
// meaning: once an interface overloads a method, the address of that name has no single type and
// the entries using it stop compiling until a cast picks one overload.
template <auto M>
using MockRet = typename MethodSignature<decltype(M)>::Ret;
template <auto M, std::size_t I>
using MockArg = std::tuple_element_t<I, typename MethodSignature<decltype(M)>::Args>;

// Every operation of the composite session.
class MockSession : public session::Session {
  public:
    // The signature aliases supply types alone, so const is spelled out in the last argument.
    // Leave it out and the generated method no longer matches the virtual one, which override
    // turns into a compile error instead of a second, unrelated method.
    MOCK_METHOD((MockRet<&::kestrion_core::session::Session::debug>), debug, (), (const, override));
    // The return type is written out as bool rather than taken from the interface. If the
    // interface changes it, this line does not follow along as the entries built on MockRet do;
    // the override check then fails here and the type has to be edited by hand.
    MOCK_METHOD(bool, has_hsm_access_now, (), (const, override));
    // Each parameter type sits in its own parentheses because MOCK_METHOD is a macro: the comma
    // between the method pointer and the index would otherwise split one type into two macro
    // arguments. GoogleMock strips the parentheses again. Indices 0 and 1 mean two parameters.
    // When the interface changes a parameter's type, the entry follows by itself; when it adds or
    // removes a parameter, an index line has to be added or removed.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_encrypt>),
                aes_cbc_encrypt,
                ((MockArg<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_encrypt, 0>),
                 (MockArg<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_encrypt, 1>)),
                (override));
    // Counted apart from aes_cbc_encrypt: an expectation on one is not met by a call to the other.
    // PKCS #7 padding adds at least one byte, so 16 bytes of plaintext become 32 bytes of
    // ciphertext, while 15 become 16. The mock pads nothing, so an action that stands in for the
    // cipher has to return data of the matching length itself.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_pkcs7_encrypt>),
                aes_cbc_pkcs7_encrypt,
                ((MockArg<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_pkcs7_encrypt, 0>),
                 (MockArg<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_pkcs7_encrypt, 1>)),
                (override));
    // A call that has no action set gets a default-built value when the return type can be default
    // constructed, and fails at run time when it cannot. Code that looks inside the result
    // therefore needs an explicit action, or it works on an empty answer.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_decrypt>),
                aes_cbc_decrypt,
                ((MockArg<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_decrypt, 0>),
                 (MockArg<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_decrypt, 1>)),
                (override));
    // Removing the padding takes off 1 to 16 bytes, so a 32-byte ciphertext stands for 16 to 31
    // bytes of plaintext. Bad padding is not detected here; a test of that path has to return the
    // error from its action.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_pkcs7_decrypt>),
                aes_cbc_pkcs7_decrypt,
                ((MockArg<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_pkcs7_decrypt, 0>),
                 (MockArg<&::kestrion_core::session::aes_cbc::AesCbc::aes_cbc_pkcs7_decrypt, 1>)),
                (override));
    // The pointer is broken after a scope operator just to fit the line width; it is still one
    // qualified name, given once for the return type and once per parameter. All of these copies
    // have to name the same method. The call hands out a builder, so a test that wants to observe
    // the unwrap itself must return a builder double here and set the later expectations on that
    // object.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_cbc::AesCbc::
                             create_aes_cbc_no_padding_unwrap_key_builder>),
                create_aes_cbc_no_padding_unwrap_key_builder,
                ((MockArg<&::kestrion_core::session::aes_cbc::AesCbc::
                              create_aes_cbc_no_padding_unwrap_key_builder,
                          0>),
                 (MockArg<&::kestrion_core::session::aes_cbc::AesCbc::
                              create_aes_cbc_no_padding_unwrap_key_builder,
                          1>),
                 (MockArg<&::kestrion_core::session::aes_cbc::AesCbc::
                              create_aes_cbc_no_padding_unwrap_key_builder,
                          2>)),
                (override));
    // Counter mode turns the cipher into a stream, so output and input have the same length and
    // there is no padded variant beside it. A five-byte input should get a five-byte answer from
    // an action that imitates it.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_ctr::AesCtr::aes_ctr_encrypt>),
                aes_ctr_encrypt,
                ((MockArg<&::kestrion_core::session::aes_ctr::AesCtr::aes_ctr_encrypt, 0>),
                 (MockArg<&::kestrion_core::session::aes_ctr::AesCtr::aes_ctr_encrypt, 1>)),
                (override));
    // In counter mode decrypting is the same operation as encrypting, but the two methods are
    // mocked separately. A round-trip test needs an action on both, since nothing passed to the
    // encrypt mock is remembered for this one.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_ctr::AesCtr::aes_ctr_decrypt>),
                aes_ctr_decrypt,
                ((MockArg<&::kestrion_core::session::aes_ctr::AesCtr::aes_ctr_decrypt, 0>),
                 (MockArg<&::kestrion_core::session::aes_ctr::AesCtr::aes_ctr_decrypt, 1>)),
                (override));
    // ECB takes no initialisation vector, which fits the single parameter here against two for
    // CBC. The inner parentheses are needed even for one parameter, because the comma in front of
    // the index is still there: the outer pair encloses the list, the inner pair the type.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_ecb::AesEcb::aes_ecb_encrypt>),
                aes_ecb_encrypt,
                ((MockArg<&::kestrion_core::session::aes_ecb::AesEcb::aes_ecb_encrypt, 0>)),
                (override));
    // Takes the same number of arguments as the unpadded form, so a test that calls the wrong one
    // of the two still compiles. An expectation on this name catches the mix-up, because the call
    // is then reported as missing.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_ecb::AesEcb::aes_ecb_pkcs7_encrypt>),
                aes_ecb_pkcs7_encrypt,
                ((MockArg<&::kestrion_core::session::aes_ecb::AesEcb::aes_ecb_pkcs7_encrypt, 0>)),
                (override));
    // Unpadded ECB works on whole 16-byte blocks, so real input of 20 bytes would be refused. The
    // mock accepts whatever it is given; a test for that refusal has to script it.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_ecb::AesEcb::aes_ecb_decrypt>),
                aes_ecb_decrypt,
                ((MockArg<&::kestrion_core::session::aes_ecb::AesEcb::aes_ecb_decrypt, 0>)),
                (override));
    // An action that returns plaintext should give it without the padding, since callers of this
    // variant do not strip anything themselves if they follow the PKCS #7 contract.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_ecb::AesEcb::aes_ecb_pkcs7_decrypt>),
                aes_ecb_pkcs7_decrypt,
                ((MockArg<&::kestrion_core::session::aes_ecb::AesEcb::aes_ecb_pkcs7_decrypt, 0>)),
                (override));
    // Four parameters, indices 0 to 3. Were the interface to gain a fifth, this entry would still
    // generate a four-parameter method and override would reject it, so the mistake shows at build
    // time and not as a call that slips past the mock.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_gcm::AesGcm::encrypt_aes_gcm>),
                encrypt_aes_gcm,
                ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::encrypt_aes_gcm, 0>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::encrypt_aes_gcm, 1>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::encrypt_aes_gcm, 2>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::encrypt_aes_gcm, 3>)),
                (override));
    // Mocking cuts the link between a check and its operation: the mocked encrypt_aes_gcm does not
    // call this method. Code that calls both needs an action for both. In this class each GCM
    // validate method takes one parameter fewer than the operation it is named after, here three
    // against four.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::aes_gcm::AesGcm::validate_encrypt_aes_gcm>),
        validate_encrypt_aes_gcm,
        ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::validate_encrypt_aes_gcm, 0>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::validate_encrypt_aes_gcm, 1>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::validate_encrypt_aes_gcm, 2>)),
        (override));
    // Two parameters, against three for encrypt_kestrion_aes_gcm. The lone index on its own line
    // is wrapping for width and still belongs to the MockArg above it.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::aes_gcm::AesGcm::validate_encrypt_kestrion_aes_gcm>),
        validate_encrypt_kestrion_aes_gcm,
        ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::validate_encrypt_kestrion_aes_gcm,
                  0>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::validate_encrypt_kestrion_aes_gcm,
                  1>)),
        (override));
    // One parameter fewer than encrypt_aes_gcm. An expectation with explicit matchers needs
    // exactly as many as there are parameters, so a matcher list copied from the four-parameter
    // form does not compile here.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::aes_gcm::AesGcm::encrypt_kestrion_aes_gcm>),
        encrypt_kestrion_aes_gcm,
        ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::encrypt_kestrion_aes_gcm, 0>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::encrypt_kestrion_aes_gcm, 1>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::encrypt_kestrion_aes_gcm, 2>)),
        (override));
    // An expectation that this check fails does not stop decrypt_aes_gcm from being called on the
    // mock. To prove that code under test gives up after a failed check, expect the decrypt method
    // with Times(0).
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::aes_gcm::AesGcm::validate_decrypt_aes_gcm>),
        validate_decrypt_aes_gcm,
        ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::validate_decrypt_aes_gcm, 0>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::validate_decrypt_aes_gcm, 1>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::validate_decrypt_aes_gcm, 2>)),
        (override));
    // Kept apart from validate_decrypt_aes_gcm, which takes three parameters. A test that stubs
    // the wrong one sees the unstubbed method answer with a default value or fail at run time.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::aes_gcm::AesGcm::validate_decrypt_kestrion_aes_gcm>),
        validate_decrypt_kestrion_aes_gcm,
        ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::validate_decrypt_kestrion_aes_gcm,
                  0>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::validate_decrypt_kestrion_aes_gcm,
                  1>)),
        (override));
    // Real GCM decryption checks the authentication tag and gives out no plaintext when it
    // differs. The mock compares nothing, so a tag mismatch exists in a test only as the error
    // that its action returns. Changing a byte of the ciphertext has no effect by itself.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_gcm::AesGcm::decrypt_aes_gcm>),
                decrypt_aes_gcm,
                ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::decrypt_aes_gcm, 0>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::decrypt_aes_gcm, 1>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::decrypt_aes_gcm, 2>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::decrypt_aes_gcm, 3>)),
                (override));
    // Three parameters, the same count as its encrypt counterpart. To pair the two in a round
    // trip, let the encrypt action save what it was given and the action here return it; the mock
    // carries nothing over from one to the other.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::aes_gcm::AesGcm::decrypt_kestrion_aes_gcm>),
        decrypt_kestrion_aes_gcm,
        ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::decrypt_kestrion_aes_gcm, 0>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::decrypt_kestrion_aes_gcm, 1>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::decrypt_kestrion_aes_gcm, 2>)),
        (override));
    // Produces the context object, not a wrapped key. A test that goes on to wrap has to return a
    // context that the next step accepts; where the return type cannot be default constructed, a
    // call without an action already fails at this point.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::aes_gcm::AesGcm::create_aes_gcm_wrap_key_context>),
        create_aes_gcm_wrap_key_context,
        ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::create_aes_gcm_wrap_key_context, 0>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::create_aes_gcm_wrap_key_context, 1>)),
        (override));
    // Seven parameters, the longest list in this class. An expectation can leave out the argument
    // list altogether, as in EXPECT_CALL(session, wrap_key_aes_gcm), to accept any arguments. That
    // short form works because the name is not overloaded here; it is the easier choice when the
    // arguments do not matter, as seven matchers would have to be revised whenever the interface
    // changes.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_gcm::AesGcm::wrap_key_aes_gcm>),
                wrap_key_aes_gcm,
                ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::wrap_key_aes_gcm, 0>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::wrap_key_aes_gcm, 1>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::wrap_key_aes_gcm, 2>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::wrap_key_aes_gcm, 3>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::wrap_key_aes_gcm, 4>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::wrap_key_aes_gcm, 5>),
                 (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::wrap_key_aes_gcm, 6>)),
                (override));
    // MockAesGcmUnwrapKeyBuilder further down doubles the AES GCM unwrap builder interface.
    // Expectations on this method cover just the request for a builder; the key data and the
    // attributes are seen by the builder's own mock methods.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::aes_gcm::AesGcm::create_aes_gcm_unwrap_key_builder>),
        create_aes_gcm_unwrap_key_builder,
        ((MockArg<&::kestrion_core::session::aes_gcm::AesGcm::create_aes_gcm_unwrap_key_builder,
                  0>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::create_aes_gcm_unwrap_key_builder,
                  1>),
         (MockArg<&::kestrion_core::session::aes_gcm::AesGcm::create_aes_gcm_unwrap_key_builder,
                  2>)),
        (override));
    // The three AES key wrap contexts have the same shape, one parameter each, and differ by
    // padding scheme alone. The name of the method called is therefore what tells a test which
    // scheme the code under test chose.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                             create_aes_no_padding_wrap_key_context>),
                create_aes_no_padding_wrap_key_context,
                ((MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_no_padding_wrap_key_context,
                          0>)),
                (override));
    // When a test is about the choice of padding, expecting this one call is not enough on a
    // NiceMock, which lets the other two pass in silence. A StrictMock turns any call without an
    // expectation into a failure.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                             create_aes_pkcs5_padding_wrap_key_context>),
                create_aes_pkcs5_padding_wrap_key_context,
                ((MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_pkcs5_padding_wrap_key_context,
                          0>)),
                (override));
    // The wrap contexts take one argument while the matching unwrap builder methods below take
    // three, so argument captures cannot be shared between the two directions.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                             create_aes_zero_padding_wrap_key_context>),
                create_aes_zero_padding_wrap_key_context,
                ((MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_zero_padding_wrap_key_context,
                          0>)),
                (override));
    // Of the parameters, the types are known through the interface but their meaning is not
    // visible in this list. Use the interface's declaration to decide which matcher goes where,
    // since two parameters of the same type can be swapped in an expectation without a compile
    // error.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                             create_aes_no_padding_unwrap_key_builder>),
                create_aes_no_padding_unwrap_key_builder,
                ((MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_no_padding_unwrap_key_builder,
                          0>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_no_padding_unwrap_key_builder,
                          1>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_no_padding_unwrap_key_builder,
                          2>)),
                (override));
    // Take care when copying one of these neighbouring entries: if two methods have identical
    // signatures, a pointer left over from the copied method still compiles, and the types drift
    // apart only when one of the interfaces changes. The return type, the name and each MockArg
    // should all mention the same method.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                             create_aes_pkcs5_padding_unwrap_key_builder>),
                create_aes_pkcs5_padding_unwrap_key_builder,
                ((MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_pkcs5_padding_unwrap_key_builder,
                          0>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_pkcs5_padding_unwrap_key_builder,
                          1>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_pkcs5_padding_unwrap_key_builder,
                          2>)),
                (override));
    // A builder returned from here is consumed step by step by the caller. If its type is
    // move-only, a stored value can be handed out one time; for repeated calls the action has to
    // create a new builder on each call.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                             create_aes_zero_padding_unwrap_key_builder>),
                create_aes_zero_padding_unwrap_key_builder,
                ((MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_zero_padding_unwrap_key_builder,
                          0>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_zero_padding_unwrap_key_builder,
                          1>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::AesWrapUnwrap::
                              create_aes_zero_padding_unwrap_key_builder,
                          2>)),
                (override));
    // The session double has no login state. After a mocked login, last_logged_in_username and
    // last_logged_in_role still answer from their own actions, and other operations do not start
    // or stop working. A test about login state has to script each of these answers.
    MOCK_METHOD((MockRet<&::kestrion_core::session::authentication::Authentication::login>), login,
                ((MockArg<&::kestrion_core::session::authentication::Authentication::login, 0>)),
                (override));
    // Two parameters against one for login. The second is passed through to the action as it is;
    // no second factor is asked for or checked, so success and failure are both chosen by the
    // test.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::authentication::Authentication::login_with_mfa>),
        login_with_mfa,
        ((MockArg<&::kestrion_core::session::authentication::Authentication::login_with_mfa, 0>),
         (MockArg<&::kestrion_core::session::authentication::Authentication::login_with_mfa, 1>)),
        (override));
    // Same parameter count as login, under its own name. Stubbing login does not cover code that
    // goes through this method, so a test has to know which of the two its subject calls.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::authentication::Authentication::login_get_any_error>),
        login_get_any_error,
        ((MockArg<&::kestrion_core::session::authentication::Authentication::login_get_any_error,
                  0>)),
        (override));
    // The fourth login form, combining the MFA parameters with the get_any_error name. All four
    // are independent mocks, which lets a test allow one form and forbid the other three.
    MOCK_METHOD((MockRet<&::kestrion_core::session::authentication::Authentication::
                             login_with_mfa_get_any_error>),
                login_with_mfa_get_any_error,
                ((MockArg<&::kestrion_core::session::authentication::Authentication::
                              login_with_mfa_get_any_error,
                          0>),
                 (MockArg<&::kestrion_core::session::authentication::Authentication::
                              login_with_mfa_get_any_error,
                          1>)),
                (override));
    // A method without parameters needs no MockArg and gets an empty list. If the interface later
    // adds a parameter, override rejects this entry. Logging out changes nothing else in the
    // double, as no state is shared with the login mocks.
    MOCK_METHOD((MockRet<&::kestrion_core::session::authentication::Authentication::logout>),
                logout, (), (override));
    // Not const in the interface although it reads like a getter, so const must stay out of the
    // qualifier list. It also means that the expectation has to be set on a non-const mock, and
    // code holding a const session cannot call it.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::authentication::Authentication::last_logged_in_username>),
        last_logged_in_username, (), (override));
    // Unrelated to the username mock as far as GoogleMock is concerned. Code that reads both needs
    // two matching actions, or it sees a user name paired with a default role value.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::authentication::Authentication::last_logged_in_role>),
        last_logged_in_role, (), (override));
    // One parameter, whereas hmac_sign takes two, so the two MAC families cannot share an
    // expectation helper that spells out matchers.
    MOCK_METHOD((MockRet<&::kestrion_core::session::cmac::CmacSignVerify::cmac_sign>), cmac_sign,
                ((MockArg<&::kestrion_core::session::cmac::CmacSignVerify::cmac_sign, 0>)),
                (override));
    // No tag is computed or compared. The outcome of a verification is whatever the action
    // returns, so a test of the rejection path should return the failure instead of passing a
    // wrong tag and waiting for the mock to notice.
    MOCK_METHOD((MockRet<&::kestrion_core::session::cmac::CmacSignVerify::cmac_verify>),
                cmac_verify,
                ((MockArg<&::kestrion_core::session::cmac::CmacSignVerify::cmac_verify, 0>)),
                (override));
    // The certificate methods share no store: a certificate made here is not found by
    // find_certificates and need not exist for destroy_certificate. A test that walks through the
    // whole life of a certificate can keep its own container and let the actions of the three
    // methods work on it.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::certificate::CertificateOperations::create_certificate>),
        create_certificate,
        ((MockArg<&::kestrion_core::session::certificate::CertificateOperations::create_certificate,
                  0>)),
        (override));
    // An empty result and a failed search are different answers for most callers. With no action
    // set, the default value of the return type is used if it has one, so a test should state
    // which of the two it means.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::certificate::CertificateOperations::find_certificates>),
        find_certificates,
        ((MockArg<&::kestrion_core::session::certificate::CertificateOperations::find_certificates,
                  0>)),
        (override));
    // To prove that something is destroyed after it was found, put both expectations in one
    // InSequence scope. Without it GoogleMock accepts the calls in either order.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::certificate::CertificateOperations::destroy_certificate>),
        destroy_certificate,
        ((MockArg<
            &::kestrion_core::session::certificate::CertificateOperations::destroy_certificate,
            0>)),
        (override));
    // Takes one argument more than get_all_certificate_attribute_values. An action that builds its
    // answer from the second argument is more robust than a fixed one when the code under test
    // asks several times.
    MOCK_METHOD((MockRet<&::kestrion_core::session::certificate::CertificateOperations::
                             get_certificate_attribute_values>),
                get_certificate_attribute_values,
                ((MockArg<&::kestrion_core::session::certificate::CertificateOperations::
                              get_certificate_attribute_values,
                          0>),
                 (MockArg<&::kestrion_core::session::certificate::CertificateOperations::
                              get_certificate_attribute_values,
                          1>)),
                (override));
    // Independent of the selective form above: stubbing one leaves the other with its default
    // behaviour.
    MOCK_METHOD((MockRet<&::kestrion_core::session::certificate::CertificateOperations::
                             get_all_certificate_attribute_values>),
                get_all_certificate_attribute_values,
                ((MockArg<&::kestrion_core::session::certificate::CertificateOperations::
                              get_all_certificate_attribute_values,
                          0>)),
                (override));
    // Setting an attribute does not alter what the two getters return. A test that reads a value
    // back would be checking its own action, so it is more telling to match on the arguments given
    // here.
    MOCK_METHOD((MockRet<&::kestrion_core::session::certificate::CertificateOperations::
                             set_certificate_attribute>),
                set_certificate_attribute,
                ((MockArg<&::kestrion_core::session::certificate::CertificateOperations::
                              set_certificate_attribute,
                          0>),
                 (MockArg<&::kestrion_core::session::certificate::CertificateOperations::
                              set_certificate_attribute,
                          1>)),
                (override));
    // Found in the attribute namespace but in a different interface from the key attribute setters
    // near the end of the class. The builder it hands out answers the queries, so an expectation
    // here shows that a collection was started and not that attributes were read.
    MOCK_METHOD((MockRet<&::kestrion_core::session::attribute::CreateGetAttributesBuilder::
                             build_get_attribute_collection_builder>),
                build_get_attribute_collection_builder,
                ((MockArg<&::kestrion_core::session::attribute::CreateGetAttributesBuilder::
                              build_get_attribute_collection_builder,
                          0>)),
                (override));
    // The three symmetric key creators each take one argument and give back a builder. The call is
    // recorded as soon as the method is invoked, even if the code under test never finishes with
    // the builder. A test that cares about the finished key needs expectations on the returned
    // object too.
    MOCK_METHOD((MockRet<&::kestrion_core::session::symmetric_key_management::
                             CreateSymmetricKeyBuilder::create_des3_key_builder>),
                create_des3_key_builder,
                ((MockArg<&::kestrion_core::session::symmetric_key_management::
                              CreateSymmetricKeyBuilder::create_des3_key_builder,
                          0>)),
                (override));
    // Return types are taken from each method separately, so the three creators may differ in
    // them. An action written for the DES3 builder is not sure to fit here.
    MOCK_METHOD((MockRet<&::kestrion_core::session::symmetric_key_management::
                             CreateSymmetricKeyBuilder::create_aes_key_builder>),
                create_aes_key_builder,
                ((MockArg<&::kestrion_core::session::symmetric_key_management::
                              CreateSymmetricKeyBuilder::create_aes_key_builder,
                          0>)),
                (override));
    // Generic secrets have a creator of their own and are not reached through the AES one. A test
    // that loops over key kinds needs three EXPECT_CALL lines, since the macro works on one method
    // name at a time.
    MOCK_METHOD((MockRet<&::kestrion_core::session::symmetric_key_management::
                             CreateSymmetricKeyBuilder::create_generic_secret_key_builder>),
                create_generic_secret_key_builder,
                ((MockArg<&::kestrion_core::session::symmetric_key_management::
                              CreateSymmetricKeyBuilder::create_generic_secret_key_builder,
                          0>)),
                (override));
    // Deleting is recorded and nothing more: later calls that use the same key still succeed on
    // the mock. To check that a key is not used after its deletion, order the calls with
    // InSequence.
    MOCK_METHOD((MockRet<&::kestrion_core::session::delete_object::DeleteObject::delete_key>),
                delete_key,
                ((MockArg<&::kestrion_core::session::delete_object::DeleteObject::delete_key, 0>)),
                (override));
    // Triple DES has blocks of 8 bytes, not the 16 of AES, so test data copied from the AES cases
    // may have a length that passes in both or in this one alone: 24 bytes are three whole blocks
    // here but one and a half there.
    MOCK_METHOD((MockRet<&::kestrion_core::session::des3_ecb::Des3Ecb::des3_ecb_encrypt>),
                des3_ecb_encrypt,
                ((MockArg<&::kestrion_core::session::des3_ecb::Des3Ecb::des3_ecb_encrypt, 0>)),
                (override));
    // With 8-byte blocks, PKCS #7 turns 8 bytes of input into 16 and 7 bytes into 8. A scripted
    // answer that follows the AES sizes would not look like real output of this cipher.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::des3_ecb::Des3Ecb::des3_ecb_pkcs7_encrypt>),
        des3_ecb_pkcs7_encrypt,
        ((MockArg<&::kestrion_core::session::des3_ecb::Des3Ecb::des3_ecb_pkcs7_encrypt, 0>)),
        (override));
    // Same single-parameter form as the encrypting side. Mixing up the direction therefore
    // compiles, and it is the expectation on the name that reveals it.
    MOCK_METHOD((MockRet<&::kestrion_core::session::des3_ecb::Des3Ecb::des3_ecb_decrypt>),
                des3_ecb_decrypt,
                ((MockArg<&::kestrion_core::session::des3_ecb::Des3Ecb::des3_ecb_decrypt, 0>)),
                (override));
    // Removing the padding takes off 1 to 8 bytes, so a 16-byte ciphertext corresponds to 8 to 15
    // bytes of plaintext.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::des3_ecb::Des3Ecb::des3_ecb_pkcs7_decrypt>),
        des3_ecb_pkcs7_decrypt,
        ((MockArg<&::kestrion_core::session::des3_ecb::Des3Ecb::des3_ecb_pkcs7_decrypt, 0>)),
        (override));
    // The session side of hashing is this one call. What follows happens on the returned value,
    // which the mock neither builds nor feeds, so a test of actual digests needs an action that
    // returns a working object.
    MOCK_METHOD((MockRet<&::kestrion_core::session::digest::Digest::create_digest>), create_digest,
                ((MockArg<&::kestrion_core::session::digest::Digest::create_digest, 0>)),
                (override));
    // A CBC initialisation vector is one block long, which makes it 8 bytes for triple DES and 16
    // for AES. Fixtures are thus not interchangeable between this method and aes_cbc_encrypt, even
    // though both take two parameters.
    MOCK_METHOD((MockRet<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_encrypt>),
                des3_cbc_encrypt,
                ((MockArg<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_encrypt, 0>),
                 (MockArg<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_encrypt, 1>)),
                (override));
    // Padding and chaining stay inside the real operation and leave no trace in the parameter
    // list, so the method name alone says that padding was wanted.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_pkcs7_encrypt>),
        des3_cbc_pkcs7_encrypt,
        ((MockArg<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_pkcs7_encrypt, 0>),
         (MockArg<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_pkcs7_encrypt, 1>)),
        (override));
    // CBC decryption with a wrong vector damages the first block and reports no error in the real
    // cipher. On the mock it has no effect at all, so match on the argument itself if the vector
    // matters to the test.
    MOCK_METHOD((MockRet<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_decrypt>),
                des3_cbc_decrypt,
                ((MockArg<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_decrypt, 0>),
                 (MockArg<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_decrypt, 1>)),
                (override));
    // An action for the failure case returns the error directly. Handing over badly padded bytes
    // does nothing, because the mock does not inspect them.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_pkcs7_decrypt>),
        des3_cbc_pkcs7_decrypt,
        ((MockArg<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_pkcs7_decrypt, 0>),
         (MockArg<&::kestrion_core::session::des3_cbc::Des3Cbc::des3_cbc_pkcs7_decrypt, 1>)),
        (override));
    // The ECDH creators take no parameters, so an expectation here cannot say anything about the
    // inputs of the derivation. Those reach the returned builder, and it is there that a test has
    // to look for them.
    MOCK_METHOD((MockRet<&::kestrion_core::session::ecdh_key_derivation::EcdhDeriveKeyBuilder::
                             ecdh_derive_aes_key_builder>),
                ecdh_derive_aes_key_builder, (), (override));
    // The three targets of the derivation, AES, generic secret and DES3, are separate methods
    // without arguments. The name is the only thing that tells them apart in a failure message.
    MOCK_METHOD((MockRet<&::kestrion_core::session::ecdh_key_derivation::EcdhDeriveKeyBuilder::
                             ecdh_derive_generic_secret_key_builder>),
                ecdh_derive_generic_secret_key_builder, (), (override));
    // The SP800-108 creators further down follow the same pattern of three methods without
    // parameters, so helpers can be written alike for both, though the method pointers name
    // different interfaces.
    MOCK_METHOD((MockRet<&::kestrion_core::session::ecdh_key_derivation::EcdhDeriveKeyBuilder::
                             ecdh_derive_des3_key_builder>),
                ecdh_derive_des3_key_builder, (), (override));
    // One operation with two parameters. The mock does no curve arithmetic and so cannot notice an
    // invalid point; a test for that case returns the error from its action.
    MOCK_METHOD((MockRet<&::kestrion_core::session::ec_point_multiplication::EcPointMultiplication::
                             ec_point_multiply>),
                ec_point_multiply,
                ((MockArg<&::kestrion_core::session::ec_point_multiplication::
                              EcPointMultiplication::ec_point_multiply,
                          0>),
                 (MockArg<&::kestrion_core::session::ec_point_multiplication::
                              EcPointMultiplication::ec_point_multiply,
                          1>)),
                (override));
    // In the ECDSA group signing takes one parameter more than verifying: two against one without
    // a digest, three against two with one. The extra parameter has to be allowed for when one
    // matcher list is adapted to the other.
    MOCK_METHOD((MockRet<&::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::
                             ecdsa_sign_with_no_digest>),
                ecdsa_sign_with_no_digest,
                ((MockArg<&::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::
                              ecdsa_sign_with_no_digest,
                          0>),
                 (MockArg<&::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::
                              ecdsa_sign_with_no_digest,
                          1>)),
                (override));
    // The digest variant adds one parameter to the form above. Each long pointer is repeated for
    // indices 0, 1 and 2; the position in the list, and not the index, decides the order of the
    // generated parameters, so the indices have to stay ascending. Swapping two of them breaks the
    // override unless both types happen to be equal.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::
                     ecdsa_sign_with_digest>),
        ecdsa_sign_with_digest,
        ((MockArg<
             &::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::ecdsa_sign_with_digest,
             0>),
         (MockArg<
             &::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::ecdsa_sign_with_digest,
             1>),
         (MockArg<
             &::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::ecdsa_sign_with_digest,
             2>)),
        (override));
    // Verification is not tied to signing: a signature returned by the sign mock is not recognised
    // here. The test decides the verdict through the action.
    MOCK_METHOD((MockRet<&::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::
                             ecdsa_verify_with_no_digest>),
                ecdsa_verify_with_no_digest,
                ((MockArg<&::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::
                              ecdsa_verify_with_no_digest,
                          0>)),
                (override));
    // Two parameters, so an expectation written for the form without a digest does not fit. A
    // subject that changes from one form to the other shows up as an unexpected call.
    MOCK_METHOD((MockRet<&::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::
                             ecdsa_verify_with_digest>),
                ecdsa_verify_with_digest,
                ((MockArg<&::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::
                              ecdsa_verify_with_digest,
                          0>),
                 (MockArg<&::kestrion_core::session::ecdsa::sign_verify::EcdsaSignVerify::
                              ecdsa_verify_with_digest,
                          1>)),
                (override));
    // The EdDSA group repeats the ECDSA shapes under its own interface and adds a pure signing
    // form. Since the interfaces are separate, a change to the ECDSA signatures has no influence
    // on these entries.
    MOCK_METHOD((MockRet<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::
                             eddsa_sign_with_no_digest>),
                eddsa_sign_with_no_digest,
                ((MockArg<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::
                              eddsa_sign_with_no_digest,
                          0>),
                 (MockArg<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::
                              eddsa_sign_with_no_digest,
                          1>)),
                (override));
    // Three parameters, one more than both other EdDSA signing forms. A matcher list therefore
    // fits the pure and the no-digest form alike, but not this one.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::
                     eddsa_sign_with_digest>),
        eddsa_sign_with_digest,
        ((MockArg<
             &::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::eddsa_sign_with_digest,
             0>),
         (MockArg<
             &::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::eddsa_sign_with_digest,
             1>),
         (MockArg<
             &::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::eddsa_sign_with_digest,
             2>)),
        (override));
    // Has the same parameter count as eddsa_sign_with_no_digest. The difference lies in the
    // scheme: pure EdDSA takes the message itself, whereas the prehashed kind signs a digest of
    // it. With equal counts the compiler may not catch a wrong choice, so expect the exact method.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::eddsa_sign_pure>),
        eddsa_sign_pure,
        ((MockArg<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::eddsa_sign_pure,
                  0>),
         (MockArg<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::eddsa_sign_pure,
                  1>)),
        (override));
    // One parameter, so whatever the check needs travels together in it. A matcher on the whole
    // value requires that type to be comparable; otherwise match on its fields or use an action
    // that inspects it.
    MOCK_METHOD((MockRet<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::
                             eddsa_verify_with_no_digest>),
                eddsa_verify_with_no_digest,
                ((MockArg<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::
                              eddsa_verify_with_no_digest,
                          0>)),
                (override));
    // As in the ECDSA group, the digest form takes one parameter more than the plain verification.
    MOCK_METHOD((MockRet<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::
                             eddsa_verify_with_digest>),
                eddsa_verify_with_digest,
                ((MockArg<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::
                              eddsa_verify_with_digest,
                          0>),
                 (MockArg<&::kestrion_core::session::eddsa::sign_verify::EddsaSignVerify::
                              eddsa_verify_with_digest,
                          1>)),
                (override));
    // Extracting comes from ExtractMaskedKey and inserting, further down, from InsertMaskedKey,
    // two interfaces with two parameters each. Nothing links them in the double: to simulate a
    // transfer, let this action produce a value and match insert_masked_key on that same value.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::masked_object::ExtractMaskedKey::extract_masked_key>),
        extract_masked_key,
        ((MockArg<&::kestrion_core::session::masked_object::ExtractMaskedKey::extract_masked_key,
                  0>),
         (MockArg<&::kestrion_core::session::masked_object::ExtractMaskedKey::extract_masked_key,
                  1>)),
        (override));
    // Two parameters here but one in insert_masked_user, unlike the masked key pair, which has two
    // on both sides.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::user_management::ExtractMaskedUser::extract_masked_user>),
        extract_masked_user,
        ((MockArg<
             &::kestrion_core::session::user_management::ExtractMaskedUser::extract_masked_user,
             0>),
         (MockArg<
             &::kestrion_core::session::user_management::ExtractMaskedUser::extract_masked_user,
             1>)),
        (override));
    // MockFindKeysBuilder below is the double for the builder interface in the same namespace. Set
    // up its expectations before returning it from here, because GoogleMock does not support
    // adding expectations after calls on the mock have begun.
    MOCK_METHOD((MockRet<&::kestrion_core::session::find::FindKeys::create_find_keys_builder>),
                create_find_keys_builder, (), (override));
    // Being mocked, this method hides a body that the interface may supply. To run such a body,
    // call it with a qualified name, as in session.FindKeys::find_key_by_reference; virtual calls
    // made inside it still arrive at this mock, so the builder can be supplied through
    // create_find_keys_builder.
    MOCK_METHOD((MockRet<&::kestrion_core::session::find::FindKeys::find_key_by_reference>),
                find_key_by_reference,
                ((MockArg<&::kestrion_core::session::find::FindKeys::find_key_by_reference, 0>)),
                (override));
    // A second lookup with two parameters, mocked on its own. If the code under test tries one
    // lookup and then the other, both need an action, and the first one should return the answer
    // that makes it go on.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::find::FindKeys::find_key_by_private_number>),
        find_key_by_private_number,
        ((MockArg<&::kestrion_core::session::find::FindKeys::find_key_by_private_number, 0>),
         (MockArg<&::kestrion_core::session::find::FindKeys::find_key_by_private_number, 1>)),
        (override));
    // Reads all attributes in one call, in contrast to the builder from
    // build_get_attribute_collection_builder. The two ways have separate mocks, so a test has to
    // stub the one that its subject really uses.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::get_all_attributes::GetAllAttributes::get_all_attributes>),
        get_all_attributes,
        ((MockArg<
            &::kestrion_core::session::get_all_attributes::GetAllAttributes::get_all_attributes,
            0>)),
        (override));
    // Same parameter count as get_all_attributes, with its own return type taken from the
    // interface. The mock gives no hint of how the two differ in behaviour; a test must not expect
    // one to fall back to the other.
    MOCK_METHOD((MockRet<&::kestrion_core::session::get_all_attributes::GetAllAttributes::
                             get_all_attributes_weak>),
                get_all_attributes_weak,
                ((MockArg<&::kestrion_core::session::get_all_attributes::GetAllAttributes::
                              get_all_attributes_weak,
                          0>)),
                (override));
    // One parameter for each of the three key pair creators. The generated pair comes out of the
    // builder and not out of this call, so returning success here does not yet give the caller any
    // keys.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_pair_management::GenerateKeyPairBuilder::
                             generate_rsa_key_pair_builder>),
                generate_rsa_key_pair_builder,
                ((MockArg<&::kestrion_core::session::key_pair_management::GenerateKeyPairBuilder::
                              generate_rsa_key_pair_builder,
                          0>)),
                (override));
    // A matcher on the single argument is the place to check which curve or similar setting was
    // asked for, provided that the argument's type carries it. The mock itself accepts any value.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_pair_management::GenerateKeyPairBuilder::
                             generate_ec_key_pair_builder>),
                generate_ec_key_pair_builder,
                ((MockArg<&::kestrion_core::session::key_pair_management::GenerateKeyPairBuilder::
                              generate_ec_key_pair_builder,
                          0>)),
                (override));
    // Separate from the signing entries for ML-DSA further down, which live in another interface.
    // A test that generates and then signs has to provide the key between the two steps itself.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_pair_management::GenerateKeyPairBuilder::
                             generate_mldsa_key_pair_builder>),
                generate_mldsa_key_pair_builder,
                ((MockArg<&::kestrion_core::session::key_pair_management::GenerateKeyPairBuilder::
                              generate_mldsa_key_pair_builder,
                          0>)),
                (override));
    // Not const, while session_type in the same interface is. A helper that takes the session by
    // const reference can call the latter but not this one.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::session_info::GetSessionInfo::get_session_info>),
        get_session_info, (), (override));
    // Both qualifiers are needed: this is one of the methods that depend on the const
    // specialization at the top. An unconfigured mock returns the default value of the type if
    // there is one, which can send the code under test down a branch that the test did not intend.
    MOCK_METHOD((MockRet<&::kestrion_core::session::session_info::GetSessionInfo::session_type>),
                session_type, (), (const, override));
    // Signing and verifying both take two parameters here, unlike the ECDSA, EdDSA and ML-DSA
    // groups, where verifying takes one fewer.
    MOCK_METHOD((MockRet<&::kestrion_core::session::hmac::HmacSignVerify::hmac_sign>), hmac_sign,
                ((MockArg<&::kestrion_core::session::hmac::HmacSignVerify::hmac_sign, 0>),
                 (MockArg<&::kestrion_core::session::hmac::HmacSignVerify::hmac_sign, 1>)),
                (override));
    // Comparing the code is left to the action. For a test that accepts one value and rejects the
    // rest, set a general expectation first and the specific one after it, as GoogleMock tries the
    // newest matching expectation first.
    MOCK_METHOD((MockRet<&::kestrion_core::session::hmac::HmacSignVerify::hmac_verify>),
                hmac_verify,
                ((MockArg<&::kestrion_core::session::hmac::HmacSignVerify::hmac_verify, 0>),
                 (MockArg<&::kestrion_core::session::hmac::HmacSignVerify::hmac_verify, 1>)),
                (override));
    // The value arrives as the caller passes it and is not unmasked or checked. Matching the
    // argument against the value returned by the extract_masked_key action proves that it was
    // handed on unchanged.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::masked_object::InsertMaskedKey::insert_masked_key>),
        insert_masked_key,
        ((MockArg<&::kestrion_core::session::masked_object::InsertMaskedKey::insert_masked_key, 0>),
         (MockArg<&::kestrion_core::session::masked_object::InsertMaskedKey::insert_masked_key,
                  1>)),
        (override));
    // Takes a single argument. No user is added to what list_users reports, so a test that lists
    // users afterwards has to script that answer too.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::user_management::InsertMaskedUser::insert_masked_user>),
        insert_masked_user,
        ((MockArg<&::kestrion_core::session::user_management::InsertMaskedUser::insert_masked_user,
                  0>)),
        (override));
    // The seven import creators take no parameters and differ in the kind of key.
    // MockKeyImportBuilder below doubles KeyImportBuilder from the same namespace. The key
    // material is not seen here, so matching on it has to happen at the builder.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_import::ImportKeyBuilder::
                             create_import_aes_key_builder>),
                create_import_aes_key_builder, (), (override));
    // Called triple_des here and des3 in the key creation and cipher entries. The names have to
    // follow the interfaces, as override compares them, so they cannot be made uniform in this
    // class alone.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_import::ImportKeyBuilder::
                             create_import_triple_des_key_builder>),
                create_import_triple_des_key_builder, (), (override));
    // If the code under test imports several keys, a single WillOnce answers just the first
    // request. Add one WillOnce per import or use an action that makes a fresh builder on each
    // call.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_import::ImportKeyBuilder::
                             create_import_generic_secret_key_builder>),
                create_import_generic_secret_key_builder, (), (override));
    // Private and public halves have separate creators. Expecting this one together with Times(0)
    // on the public one shows that a private key was not imported by the wrong route.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_import::ImportKeyBuilder::
                             create_import_rsa_private_key_builder>),
                create_import_rsa_private_key_builder, (), (override));
    // Returns its own Ret, read from the interface, so it need not equal that of the private
    // counterpart even where the builder interface is shared.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_import::ImportKeyBuilder::
                             create_import_rsa_public_key_builder>),
                create_import_rsa_public_key_builder, (), (override));
    // The same split into private and public as for RSA, again without parameters. A parameterised
    // test can pick the right one with a switch, but each branch needs its own EXPECT_CALL.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_import::ImportKeyBuilder::
                             create_import_ec_private_key_builder>),
                create_import_ec_private_key_builder, (), (override));
    // The last of the import creators. An eighth one added to the interface as a pure virtual
    // would leave MockSession abstract, and tests that create it would stop compiling until an
    // entry is added here.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_import::ImportKeyBuilder::
                             create_import_ec_public_key_builder>),
                create_import_ec_public_key_builder, (), (override));
    // Hands out what the action returns; whether a key may leave the module is not judged here.
    // Tests of a refused export have to return the refusal.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::key_export::KeyExport::extract_private_key_bytes>),
        extract_private_key_bytes,
        ((MockArg<&::kestrion_core::session::key_export::KeyExport::extract_private_key_bytes, 0>)),
        (override));
    // Takes one parameter like the form without the suffix, so the format shows in the method and
    // its return type and not in an additional argument.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::key_export::KeyExport::extract_private_key_bytes_format>),
        extract_private_key_bytes_format,
        ((MockArg<
            &::kestrion_core::session::key_export::KeyExport::extract_private_key_bytes_format,
            0>)),
        (override));
    // One parameter, as for the private key methods above. Use clearly different bytes in the
    // actions for private and public data, so that a mix-up in the code under test shows in the
    // result.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::key_export::KeyExport::extract_public_key_bytes>),
        extract_public_key_bytes,
        ((MockArg<&::kestrion_core::session::key_export::KeyExport::extract_public_key_bytes, 0>)),
        (override));
    // Records the request without changing the key. A later attribute query on the same mock still
    // gives its scripted answer, so a test that expects a changed property must script that as
    // well.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_utility::KeyUtility::persist_key>),
                persist_key,
                ((MockArg<&::kestrion_core::session::key_utility::KeyUtility::persist_key, 0>)),
                (override));
    // The pure form takes the message, the external mu form below a value computed from it in
    // advance. Both have two parameters, so the name is what separates them in an expectation.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::mldsa::sign_verify::MlDsaSignVerify::mldsa_sign_pure>),
        mldsa_sign_pure,
        ((MockArg<&::kestrion_core::session::mldsa::sign_verify::MlDsaSignVerify::mldsa_sign_pure,
                  0>),
         (MockArg<&::kestrion_core::session::mldsa::sign_verify::MlDsaSignVerify::mldsa_sign_pure,
                  1>)),
        (override));
    // One parameter against two for signing, which holds for both ML-DSA forms in this class.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::mldsa::sign_verify::MlDsaSignVerify::mldsa_verify_pure>),
        mldsa_verify_pure,
        ((MockArg<&::kestrion_core::session::mldsa::sign_verify::MlDsaSignVerify::mldsa_verify_pure,
                  0>)),
        (override));
    // In ML-DSA mu is a 64-byte hash bound to the public key and the message. The mock does not
    // check the length, so an action or a matcher has to if the test is meant to show that the
    // message itself was not passed by mistake.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::mldsa::sign_verify::MlDsaSignVerify::
                     mldsa_sign_external_mu>),
        mldsa_sign_external_mu,
        ((MockArg<
             &::kestrion_core::session::mldsa::sign_verify::MlDsaSignVerify::mldsa_sign_external_mu,
             0>),
         (MockArg<
             &::kestrion_core::session::mldsa::sign_verify::MlDsaSignVerify::mldsa_sign_external_mu,
             1>)),
        (override));
    // Mirrors mldsa_verify_pure in its single parameter. Stub the verifying form that belongs to
    // the signing form used, since neither falls back to the other.
    MOCK_METHOD((MockRet<&::kestrion_core::session::mldsa::sign_verify::MlDsaSignVerify::
                             mldsa_verify_external_mu>),
                mldsa_verify_external_mu,
                ((MockArg<&::kestrion_core::session::mldsa::sign_verify::MlDsaSignVerify::
                              mldsa_verify_external_mu,
                          0>)),
                (override));
    // Registering and deregistering take two parameters each and have separate mocks. Neither
    // influences list_mtls_trust_anchors; the list is whatever its own action returns.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::mtls::MtlsConfiguration::register_mtls_trust_anchor>),
        register_mtls_trust_anchor,
        ((MockArg<&::kestrion_core::session::mtls::MtlsConfiguration::register_mtls_trust_anchor,
                  0>),
         (MockArg<&::kestrion_core::session::mtls::MtlsConfiguration::register_mtls_trust_anchor,
                  1>)),
        (override));
    // Removing an anchor that was not registered is no error for the double. Such a case has to be
    // written into the action, for example by looking the argument up in a container owned by the
    // test.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::mtls::MtlsConfiguration::deregister_mtls_trust_anchor>),
        deregister_mtls_trust_anchor,
        ((MockArg<&::kestrion_core::session::mtls::MtlsConfiguration::deregister_mtls_trust_anchor,
                  0>),
         (MockArg<&::kestrion_core::session::mtls::MtlsConfiguration::deregister_mtls_trust_anchor,
                  1>)),
        (override));
    // Without parameters, so successive answers can be told apart only by order: chained WillOnce
    // actions give the list before a change and then the list after it.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::mtls::MtlsConfiguration::list_mtls_trust_anchors>),
        list_mtls_trust_anchors, (), (override));
    // Two parameters for reading and three for setting. A value that was set is not read back here
    // by itself.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::mtls::MtlsConfiguration::get_mtls_enforcement>),
        get_mtls_enforcement,
        ((MockArg<&::kestrion_core::session::mtls::MtlsConfiguration::get_mtls_enforcement, 0>),
         (MockArg<&::kestrion_core::session::mtls::MtlsConfiguration::get_mtls_enforcement, 1>)),
        (override));
    // The additional parameter compared with the getter is at the end of the list as far as the
    // count tells; rely on the interface for its meaning before matching on a position.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::mtls::MtlsConfiguration::set_mtls_enforcement>),
        set_mtls_enforcement,
        ((MockArg<&::kestrion_core::session::mtls::MtlsConfiguration::set_mtls_enforcement, 0>),
         (MockArg<&::kestrion_core::session::mtls::MtlsConfiguration::set_mtls_enforcement, 1>),
         (MockArg<&::kestrion_core::session::mtls::MtlsConfiguration::set_mtls_enforcement, 2>)),
        (override));
    // One parameter and one recorded call, however many keys are asked about. Asking for each key
    // in its own call would show up as several calls, which an expectation with Times(1) catches.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_info::KeyInformation::get_keys_info>),
                get_keys_info,
                ((MockArg<&::kestrion_core::session::key_info::KeyInformation::get_keys_info, 0>)),
                (override));
    // Five parameters, indices 0 to 4. When just one of them matters, give that one a matcher and
    // use the wildcard for the others, so that the test does not break over values it is not
    // about.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_share::KeyShare::share_key>), share_key,
                ((MockArg<&::kestrion_core::session::key_share::KeyShare::share_key, 0>),
                 (MockArg<&::kestrion_core::session::key_share::KeyShare::share_key, 1>),
                 (MockArg<&::kestrion_core::session::key_share::KeyShare::share_key, 2>),
                 (MockArg<&::kestrion_core::session::key_share::KeyShare::share_key, 3>),
                 (MockArg<&::kestrion_core::session::key_share::KeyShare::share_key, 4>)),
                (override));
    // The quorum entries belong to one interface but keep no common state. Registering a key is no
    // precondition for the token methods on this mock, so a required order has to be expressed
    // through InSequence.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::quorum::QuorumTokenSign::register_public_key>),
        register_public_key,
        ((MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::register_public_key, 0>),
         (MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::register_public_key, 1>)),
        (override));
    // Unaffected by generate_quorum_token and delete_tokens: the answer comes from its own action
    // even right after a token was generated or deleted.
    MOCK_METHOD((MockRet<&::kestrion_core::session::quorum::QuorumTokenSign::list_tokens>),
                list_tokens, (), (override));
    // A set_quorum_value call does not change what is listed. Chain two answers with WillOnce if
    // the code under test reads the values, changes one and reads them again.
    MOCK_METHOD((MockRet<&::kestrion_core::session::quorum::QuorumTokenSign::list_quorum_values>),
                list_quorum_values, (), (override));
    // Three parameters, while the list method takes none. Range checks on the value are absent
    // from the mock, so an out-of-range test scripts the error itself.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::quorum::QuorumTokenSign::set_quorum_value>),
        set_quorum_value,
        ((MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::set_quorum_value, 0>),
         (MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::set_quorum_value, 1>),
         (MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::set_quorum_value, 2>)),
        (override));
    // Approving works on any argument, also on a token that no mock has handed out. Match on the
    // value returned by the generate action to show that the right token was approved.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::quorum::QuorumTokenSign::approve_quorum_token>),
        approve_quorum_token,
        ((MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::approve_quorum_token, 0>)),
        (override));
    // Two parameters. If the token carries a time or a random part in real use, a fixed value from
    // the action is what makes the test repeatable.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::quorum::QuorumTokenSign::generate_quorum_token>),
        generate_quorum_token,
        ((MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::generate_quorum_token, 0>),
         (MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::generate_quorum_token, 1>)),
        (override));
    // Two parameters, against one for approving. Deleting a token does not make a later approval
    // of it fail on this mock.
    MOCK_METHOD((MockRet<&::kestrion_core::session::quorum::QuorumTokenSign::delete_tokens>),
                delete_tokens,
                ((MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::delete_tokens, 0>),
                 (MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::delete_tokens, 1>)),
                (override));
    // Nothing expires in the double. A test for an expired token returns the resulting error from
    // the approving or listing method instead of waiting.
    MOCK_METHOD((MockRet<&::kestrion_core::session::quorum::QuorumTokenSign::set_timeout>),
                set_timeout,
                ((MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::set_timeout, 0>),
                 (MockArg<&::kestrion_core::session::quorum::QuorumTokenSign::set_timeout, 1>)),
                (override));
    // Like list_quorum_values, it answers independently of the setter it belongs with, here
    // set_timeout.
    MOCK_METHOD((MockRet<&::kestrion_core::session::quorum::QuorumTokenSign::list_timeouts>),
                list_timeouts, (), (override));
    // The output is not random: it is the same on each call if the action returns a fixed value.
    // That is useful for repeatable tests, but code that draws until it gets a new or acceptable
    // value would loop, so give such code a sequence of different answers with the right length.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::random::RandomGeneration::generate_random>),
        generate_random,
        ((MockArg<&::kestrion_core::session::random::RandomGeneration::generate_random, 0>)),
        (override));
    // Three parameters, where the AES key wrap contexts take one and the RSA PKCS context none.
    // The counts follow from the interface of each mechanism, so no common matcher list fits all
    // context creators.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_aes::wrap_unwrap::RsaAesWrapUnwrap::
                             create_rsa_aes_wrap_key_context>),
                create_rsa_aes_wrap_key_context,
                ((MockArg<&::kestrion_core::session::rsa_aes::wrap_unwrap::RsaAesWrapUnwrap::
                              create_rsa_aes_wrap_key_context,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_aes::wrap_unwrap::RsaAesWrapUnwrap::
                              create_rsa_aes_wrap_key_context,
                          1>),
                 (MockArg<&::kestrion_core::session::rsa_aes::wrap_unwrap::RsaAesWrapUnwrap::
                              create_rsa_aes_wrap_key_context,
                          2>)),
                (override));
    // Also three parameters, like the other unwrap builder creators in this class. Equal counts do
    // not mean equal types, since each list is read from its own method.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_aes::wrap_unwrap::RsaAesWrapUnwrap::
                             create_rsa_aes_unwrap_key_builder>),
                create_rsa_aes_unwrap_key_builder,
                ((MockArg<&::kestrion_core::session::rsa_aes::wrap_unwrap::RsaAesWrapUnwrap::
                              create_rsa_aes_unwrap_key_builder,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_aes::wrap_unwrap::RsaAesWrapUnwrap::
                              create_rsa_aes_unwrap_key_builder,
                          1>),
                 (MockArg<&::kestrion_core::session::rsa_aes::wrap_unwrap::RsaAesWrapUnwrap::
                              create_rsa_aes_unwrap_key_builder,
                          2>)),
                (override));
    // Raw RSA adds no padding, so real input is a number below the modulus: for a 2048-bit key at
    // most 256 bytes. The mock enforces no such limit.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_no_padding::sign_verify::
                             RsaNoPaddingSignVerify::rsa_no_padding_sign>),
                rsa_no_padding_sign,
                ((MockArg<&::kestrion_core::session::rsa_no_padding::sign_verify::
                              RsaNoPaddingSignVerify::rsa_no_padding_sign,
                          0>)),
                (override));
    // The checked form has one parameter more than the plain one, the same relation as for the
    // public key encryption below. The mocked plain form does not pass through this one, so expect
    // the form that the code under test calls directly.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_no_padding::sign_verify::
                             RsaNoPaddingSignVerify::rsa_no_padding_sign_checked>),
                rsa_no_padding_sign_checked,
                ((MockArg<&::kestrion_core::session::rsa_no_padding::sign_verify::
                              RsaNoPaddingSignVerify::rsa_no_padding_sign_checked,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_no_padding::sign_verify::
                              RsaNoPaddingSignVerify::rsa_no_padding_sign_checked,
                          1>)),
                (override));
    // There is one verifying form beside the two signing forms. It takes a single parameter and
    // decides nothing by itself.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_no_padding::sign_verify::
                             RsaNoPaddingSignVerify::rsa_no_padding_verify>),
                rsa_no_padding_verify,
                ((MockArg<&::kestrion_core::session::rsa_no_padding::sign_verify::
                              RsaNoPaddingSignVerify::rsa_no_padding_verify,
                          0>)),
                (override));
    // Without padding, equal input gives equal output in real RSA. A fixed answer for a fixed
    // argument is therefore a faithful imitation here, which would not be so for the padded
    // encryptions below.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_no_padding::encrypt_decrypt::
                             RsaNoPaddingEncryptDecrypt::rsa_no_padding_public_key_encrypt>),
                rsa_no_padding_public_key_encrypt,
                ((MockArg<&::kestrion_core::session::rsa_no_padding::encrypt_decrypt::
                              RsaNoPaddingEncryptDecrypt::rsa_no_padding_public_key_encrypt,
                          0>)),
                (override));
    // Wrapped in a different style from its neighbours because of the long name; the content is
    // the usual one of a return type, a name, two parameters and override.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::rsa_no_padding::encrypt_decrypt::
                     RsaNoPaddingEncryptDecrypt::rsa_no_padding_public_key_encrypt_checked>),
        rsa_no_padding_public_key_encrypt_checked,
        ((MockArg<&::kestrion_core::session::rsa_no_padding::encrypt_decrypt::
                      RsaNoPaddingEncryptDecrypt::rsa_no_padding_public_key_encrypt_checked,
                  0>),
         (MockArg<&::kestrion_core::session::rsa_no_padding::encrypt_decrypt::
                      RsaNoPaddingEncryptDecrypt::rsa_no_padding_public_key_encrypt_checked,
                  1>)),
        (override));
    // Decryption has no checked form in this class, so one expectation covers the raw private key
    // operation.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_no_padding::encrypt_decrypt::
                             RsaNoPaddingEncryptDecrypt::rsa_no_padding_private_key_decrypt>),
                rsa_no_padding_private_key_decrypt,
                ((MockArg<&::kestrion_core::session::rsa_no_padding::encrypt_decrypt::
                              RsaNoPaddingEncryptDecrypt::rsa_no_padding_private_key_decrypt,
                          0>)),
                (override));
    // The interface sits in a nested trait_definition namespace, and the pointer has to give the
    // full path. In signing with recovery the verifier gets the data back out of the signature.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::rsa_pkcs::sign_recover_verify_recover::
                     trait_definition::RsaPkcsSignRecoverVerifyRecover::rsa_pkcs_sign_recover>),
        rsa_pkcs_sign_recover,
        ((MockArg<&::kestrion_core::session::rsa_pkcs::sign_recover_verify_recover::
                      trait_definition::RsaPkcsSignRecoverVerifyRecover::rsa_pkcs_sign_recover,
                  0>)),
        (override));
    // Should return the recovered data, and not merely a verdict, if the return type allows it. To
    // imitate a round trip, have the action give back what was passed to rsa_pkcs_sign_recover.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::rsa_pkcs::sign_recover_verify_recover::
                     trait_definition::RsaPkcsSignRecoverVerifyRecover::rsa_pkcs_verify_recover>),
        rsa_pkcs_verify_recover,
        ((MockArg<&::kestrion_core::session::rsa_pkcs::sign_recover_verify_recover::
                      trait_definition::RsaPkcsSignRecoverVerifyRecover::rsa_pkcs_verify_recover,
                  0>)),
        (override));
    // Stands between the RSA entries but belongs to an interface of its own. The order of the
    // entries has no effect on the generated class, so new ones can go wherever they are easiest
    // to find.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::reference_file::ReferenceFile::get_reference_file>),
        get_reference_file,
        ((MockArg<&::kestrion_core::session::reference_file::ReferenceFile::get_reference_file, 0>),
         (MockArg<&::kestrion_core::session::reference_file::ReferenceFile::get_reference_file,
                  1>)),
        (override));
    // Three parameters for signing and two for verifying. PKCS #1 v1.5 signatures are
    // deterministic, so a fixed answer for the same input agrees with real behaviour.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::rsa_pkcs::sign_verify::RsaPkcsSignVerify::rsa_pkcs_sign>),
        rsa_pkcs_sign,
        ((MockArg<
             &::kestrion_core::session::rsa_pkcs::sign_verify::RsaPkcsSignVerify::rsa_pkcs_sign,
             0>),
         (MockArg<
             &::kestrion_core::session::rsa_pkcs::sign_verify::RsaPkcsSignVerify::rsa_pkcs_sign,
             1>),
         (MockArg<
             &::kestrion_core::session::rsa_pkcs::sign_verify::RsaPkcsSignVerify::rsa_pkcs_sign,
             2>)),
        (override));
    // One parameter fewer than rsa_pkcs_sign. A verdict for a damaged signature must come from the
    // action, as no bytes are examined.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::rsa_pkcs::sign_verify::RsaPkcsSignVerify::rsa_pkcs_verify>),
        rsa_pkcs_verify,
        ((MockArg<
             &::kestrion_core::session::rsa_pkcs::sign_verify::RsaPkcsSignVerify::rsa_pkcs_verify,
             0>),
         (MockArg<
             &::kestrion_core::session::rsa_pkcs::sign_verify::RsaPkcsSignVerify::rsa_pkcs_verify,
             1>)),
        (override));
    // PKCS #1 v1.5 encryption needs 11 bytes of room: with a 2048-bit key the modulus has 256
    // bytes and the plaintext at most 245. A test of the length limit has to return the error at
    // 246 bytes itself, because the mock takes any length.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs::encrypt_decrypt::
                             RsaPkcsEncryptDecrypt::rsa_pkcs_encrypt>),
                rsa_pkcs_encrypt,
                ((MockArg<&::kestrion_core::session::rsa_pkcs::encrypt_decrypt::
                              RsaPkcsEncryptDecrypt::rsa_pkcs_encrypt,
                          0>)),
                (override));
    // One parameter, as for encrypting. Scripted plaintext should be shorter than the modulus by
    // at least those 11 bytes to stay plausible.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs::encrypt_decrypt::
                             RsaPkcsEncryptDecrypt::rsa_pkcs_decrypt>),
                rsa_pkcs_decrypt,
                ((MockArg<&::kestrion_core::session::rsa_pkcs::encrypt_decrypt::
                              RsaPkcsEncryptDecrypt::rsa_pkcs_decrypt,
                          0>)),
                (override));
    // The name says pcks while its unwrap counterpart says pkcs. Both must stay as the interface
    // spells them, because the method pointer and override look them up by name; search for both
    // spellings when working on the OAEP wrap path.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs_oaep::wrap_unwrap::
                             RsaPkcsOaepWrapUnwrap::create_rsa_pcks_oaep_wrap_context>),
                create_rsa_pcks_oaep_wrap_context,
                ((MockArg<&::kestrion_core::session::rsa_pkcs_oaep::wrap_unwrap::
                              RsaPkcsOaepWrapUnwrap::create_rsa_pcks_oaep_wrap_context,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_oaep::wrap_unwrap::
                              RsaPkcsOaepWrapUnwrap::create_rsa_pcks_oaep_wrap_context,
                          1>)),
                (override));
    // Three parameters against two for the wrap context, so the unwrap side again needs more input
    // than the wrap side.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs_oaep::wrap_unwrap::
                             RsaPkcsOaepWrapUnwrap::create_rsa_pkcs_oaep_unwrap_key_builder>),
                create_rsa_pkcs_oaep_unwrap_key_builder,
                ((MockArg<&::kestrion_core::session::rsa_pkcs_oaep::wrap_unwrap::
                              RsaPkcsOaepWrapUnwrap::create_rsa_pkcs_oaep_unwrap_key_builder,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_oaep::wrap_unwrap::
                              RsaPkcsOaepWrapUnwrap::create_rsa_pkcs_oaep_unwrap_key_builder,
                          1>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_oaep::wrap_unwrap::
                              RsaPkcsOaepWrapUnwrap::create_rsa_pkcs_oaep_unwrap_key_builder,
                          2>)),
                (override));
    // No parameters at all, unlike the OAEP and RSA-AES contexts. An expectation can check that
    // the context was requested and how often, but nothing else.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs::wrap_unwrap::RsaPkcsWrapUnwrap::
                             create_rsa_pkcs_wrap_key_context>),
                create_rsa_pkcs_wrap_key_context, (), (override));
    // Takes three parameters although the matching wrap context takes none. What the test wants to
    // see of the key to unwrap has to be looked for in these arguments or at the builder that is
    // returned.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs::wrap_unwrap::RsaPkcsWrapUnwrap::
                             create_rsa_pkcs_unwrap_key_builder>),
                create_rsa_pkcs_unwrap_key_builder,
                ((MockArg<&::kestrion_core::session::rsa_pkcs::wrap_unwrap::RsaPkcsWrapUnwrap::
                              create_rsa_pkcs_unwrap_key_builder,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs::wrap_unwrap::RsaPkcsWrapUnwrap::
                              create_rsa_pkcs_unwrap_key_builder,
                          1>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs::wrap_unwrap::RsaPkcsWrapUnwrap::
                              create_rsa_pkcs_unwrap_key_builder,
                          2>)),
                (override));
    // OAEP leaves room for the modulus size less two digests and two bytes: with 2048 bits and
    // SHA-256 that is 256 - 64 - 2 = 190 bytes. It is also randomised, so real output differs
    // between equal calls, while a scripted answer stays the same.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs_oaep::encrypt_decrypt::
                             trait_definition::RsaPkcsOaepEncryptDecrypt::rsa_pkcs_oaep_encrypt>),
                rsa_pkcs_oaep_encrypt,
                ((MockArg<&::kestrion_core::session::rsa_pkcs_oaep::encrypt_decrypt::
                              trait_definition::RsaPkcsOaepEncryptDecrypt::rsa_pkcs_oaep_encrypt,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_oaep::encrypt_decrypt::
                              trait_definition::RsaPkcsOaepEncryptDecrypt::rsa_pkcs_oaep_encrypt,
                          1>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_oaep::encrypt_decrypt::
                              trait_definition::RsaPkcsOaepEncryptDecrypt::rsa_pkcs_oaep_encrypt,
                          2>)),
                (override));
    // The same count of three parameters as for encrypting. A mismatch of digests between the two
    // directions fails in real use but goes unnoticed here unless the arguments are matched.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs_oaep::encrypt_decrypt::
                             trait_definition::RsaPkcsOaepEncryptDecrypt::rsa_pkcs_oaep_decrypt>),
                rsa_pkcs_oaep_decrypt,
                ((MockArg<&::kestrion_core::session::rsa_pkcs_oaep::encrypt_decrypt::
                              trait_definition::RsaPkcsOaepEncryptDecrypt::rsa_pkcs_oaep_decrypt,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_oaep::encrypt_decrypt::
                              trait_definition::RsaPkcsOaepEncryptDecrypt::rsa_pkcs_oaep_decrypt,
                          1>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_oaep::encrypt_decrypt::
                              trait_definition::RsaPkcsOaepEncryptDecrypt::rsa_pkcs_oaep_decrypt,
                          2>)),
                (override));
    // Closing does not end the life of the double: later calls on it are still answered. To show
    // that nothing is used after closing, place this expectation last in an InSequence scope.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::session_destruction::SessionDestruction::close_session>),
        close_session, (), (override));
    // Takes two parameters, against three for the by_reference form. Neither calls the other once
    // mocked.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::attribute::SetAttributes::set_key_attribute>),
        set_key_attribute,
        ((MockArg<&::kestrion_core::session::attribute::SetAttributes::set_key_attribute, 0>),
         (MockArg<&::kestrion_core::session::attribute::SetAttributes::set_key_attribute, 1>)),
        (override));
    // The additional third parameter makes an action for set_key_attribute unusable here without
    // change. If the interface supplies a body that finds the key and then sets the attribute, a
    // qualified call runs it against the mocked lookup and setter.
    MOCK_METHOD(
        (MockRet<
            &::kestrion_core::session::attribute::SetAttributes::set_key_attribute_by_reference>),
        set_key_attribute_by_reference,
        ((MockArg<
             &::kestrion_core::session::attribute::SetAttributes::set_key_attribute_by_reference,
             0>),
         (MockArg<
             &::kestrion_core::session::attribute::SetAttributes::set_key_attribute_by_reference,
             1>),
         (MockArg<
             &::kestrion_core::session::attribute::SetAttributes::set_key_attribute_by_reference,
             2>)),
        (override));
    // Three parameters, one more than get_policy. The value is recorded as an argument and not
    // kept, so a read after a write needs its own scripted answer.
    MOCK_METHOD((MockRet<&::kestrion_core::session::policy::PolicyManagement::set_policy>),
                set_policy,
                ((MockArg<&::kestrion_core::session::policy::PolicyManagement::set_policy, 0>),
                 (MockArg<&::kestrion_core::session::policy::PolicyManagement::set_policy, 1>),
                 (MockArg<&::kestrion_core::session::policy::PolicyManagement::set_policy, 2>)),
                (override));
    // When the code under test compares the policy before and after a change, use two WillOnce
    // actions; with a single repeated answer the change would seem to have had no effect.
    MOCK_METHOD((MockRet<&::kestrion_core::session::policy::PolicyManagement::get_policy>),
                get_policy,
                ((MockArg<&::kestrion_core::session::policy::PolicyManagement::get_policy, 0>),
                 (MockArg<&::kestrion_core::session::policy::PolicyManagement::get_policy, 1>)),
                (override));
    // Requests for derivation builders are counted here, not derived keys. If the returned builder
    // is dropped by the caller without use, this expectation is still met.
    MOCK_METHOD((MockRet<&::kestrion_core::session::sp800_108_key_derivation::
                             Sp800_108DeriveKeyBuilder::sp800_108_derive_aes_key_builder>),
                sp800_108_derive_aes_key_builder, (), (override));
    // The interface name is broken at another place than in the two neighbouring entries, for
    // width alone; all three point into the same interface.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::sp800_108_key_derivation::Sp800_108DeriveKeyBuilder::
                     sp800_108_derive_generic_secret_key_builder>),
        sp800_108_derive_generic_secret_key_builder, (), (override));
    // Since no argument can be matched, Times and the order of calls are what an expectation on
    // this method can express.
    MOCK_METHOD((MockRet<&::kestrion_core::session::sp800_108_key_derivation::
                             Sp800_108DeriveKeyBuilder::sp800_108_derive_des3_key_builder>),
                sp800_108_derive_des3_key_builder, (), (override));
    // Four parameters. Existing user names are not tracked, so a second call with the same
    // arguments gets the next scripted answer and no duplicate error by itself.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::user_management::UserManagement::create_user>),
        create_user,
        ((MockArg<&::kestrion_core::session::user_management::UserManagement::create_user, 0>),
         (MockArg<&::kestrion_core::session::user_management::UserManagement::create_user, 1>),
         (MockArg<&::kestrion_core::session::user_management::UserManagement::create_user, 2>),
         (MockArg<&::kestrion_core::session::user_management::UserManagement::create_user, 3>)),
        (override));
    // Six parameters, indices 0 to 5, two more than create_user. With this many positions it is
    // worth capturing the arguments in an action and checking them by name in the test, because
    // equal types next to each other can be swapped without a compile error.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::user_management::UserManagement::modify_user>),
        modify_user,
        ((MockArg<&::kestrion_core::session::user_management::UserManagement::modify_user, 0>),
         (MockArg<&::kestrion_core::session::user_management::UserManagement::modify_user, 1>),
         (MockArg<&::kestrion_core::session::user_management::UserManagement::modify_user, 2>),
         (MockArg<&::kestrion_core::session::user_management::UserManagement::modify_user, 3>),
         (MockArg<&::kestrion_core::session::user_management::UserManagement::modify_user, 4>),
         (MockArg<&::kestrion_core::session::user_management::UserManagement::modify_user, 5>)),
        (override));
    // Three parameters. Whether the user exists is not checked; a test for an unknown user returns
    // that error.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::user_management::UserManagement::delete_user>),
        delete_user,
        ((MockArg<&::kestrion_core::session::user_management::UserManagement::delete_user, 0>),
         (MockArg<&::kestrion_core::session::user_management::UserManagement::delete_user, 1>),
         (MockArg<&::kestrion_core::session::user_management::UserManagement::delete_user, 2>)),
        (override));
    // Not connected with the create, modify and delete mocks. A test that wants a consistent
    // picture can let all four actions share one container.
    MOCK_METHOD((MockRet<&::kestrion_core::session::user_management::UserManagement::list_users>),
                list_users, (), (override));
    // Called once in the life of a real cluster at most in ordinary use, but repeatable without
    // complaint here. Use Times(1) if a second activation would be a mistake of the code under
    // test.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::user_management::UserManagement::activate_cluster>),
        activate_cluster,
        ((MockArg<&::kestrion_core::session::user_management::UserManagement::activate_cluster,
                  0>)),
        (override));
    // The wrap_key methods wrap in a single call and come from WrapKey, separate from the context
    // creators above. Stubbing the contexts does not serve code that uses these methods, as the
    // mock replaces their bodies as well.
    MOCK_METHOD((MockRet<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_no_pad>),
                wrap_key_aes_no_pad,
                ((MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_no_pad, 0>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_no_pad, 1>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_no_pad, 2>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_no_pad, 3>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_no_pad, 4>)),
                (override));
    // The three AES padding variants take five parameters each, so a matcher list can be reused
    // between them as far as the types agree.
    MOCK_METHOD((MockRet<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_zero_pad>),
                wrap_key_aes_zero_pad,
                ((MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_zero_pad, 0>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_zero_pad, 1>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_zero_pad, 2>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_zero_pad, 3>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_zero_pad, 4>)),
                (override));
    // Because the parameter counts are the same in all three variants, calling the wrong padding
    // compiles quietly. Naming the method in the expectation, with Times(0) on the other two where
    // it matters, makes the choice testable.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_pkcs5_pad>),
        wrap_key_aes_pkcs5_pad,
        ((MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_pkcs5_pad, 0>),
         (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_pkcs5_pad, 1>),
         (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_pkcs5_pad, 2>),
         (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_pkcs5_pad, 3>),
         (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_aes_pkcs5_pad, 4>)),
        (override));
    // Five parameters like the AES variants, while the OAEP form has six and the PKCS form four.
    // Equal counts again do not promise equal types.
    MOCK_METHOD((MockRet<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_aes>),
                wrap_key_rsa_aes,
                ((MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_aes, 0>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_aes, 1>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_aes, 2>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_aes, 3>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_aes, 4>)),
                (override));
    // Six parameters, the longest list among the wrap_key methods apart from wrap_key_aes_gcm,
    // which belongs to the GCM interface and has seven.
    MOCK_METHOD((MockRet<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_oaep>),
                wrap_key_rsa_oaep,
                ((MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_oaep, 0>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_oaep, 1>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_oaep, 2>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_oaep, 3>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_oaep, 4>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_oaep, 5>)),
                (override));
    // Four parameters, the shortest list of the group. An expectation adapted from the OAEP form
    // has to lose two matchers.
    MOCK_METHOD((MockRet<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_pkcs_pad>),
                wrap_key_rsa_pkcs_pad,
                ((MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_pkcs_pad, 0>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_pkcs_pad, 1>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_pkcs_pad, 2>),
                 (MockArg<&::kestrion_core::session::wrap_key::WrapKey::wrap_key_rsa_pkcs_pad, 3>)),
                (override));
    // The PSS methods do not follow the ECDSA pattern: signing takes four parameters with or
    // without a digest, and verifying takes three in both cases. The digest choice therefore
    // cannot be recognised by the number of arguments.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                             rsa_pkcs_pss_sign_with_no_digest>),
                rsa_pkcs_pss_sign_with_no_digest,
                ((MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_sign_with_no_digest,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_sign_with_no_digest,
                          1>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_sign_with_no_digest,
                          2>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_sign_with_no_digest,
                          3>)),
                (override));
    // PSS uses a random salt, so signatures of the same message differ in real use. A test should
    // not derive from a fixed scripted signature that equal messages give equal signatures.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                             rsa_pkcs_pss_verify_with_no_digest>),
                rsa_pkcs_pss_verify_with_no_digest,
                ((MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_verify_with_no_digest,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_verify_with_no_digest,
                          1>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_verify_with_no_digest,
                          2>)),
                (override));
    // Four parameters, as in the no_digest form. Real PSS needs room for the digest, the salt and
    // two more bytes; the mock does not check this, so a salt that is too long passes unless the
    // argument is matched.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                             rsa_pkcs_pss_sign_with_digest>),
                rsa_pkcs_pss_sign_with_digest,
                ((MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_sign_with_digest,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_sign_with_digest,
                          1>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_sign_with_digest,
                          2>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_sign_with_digest,
                          3>)),
                (override));
    // A salt length that differs between signing and verifying makes real verification fail, but
    // not this mock. Matching the arguments on both sides is the way to test that they agree.
    MOCK_METHOD((MockRet<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                             rsa_pkcs_pss_verify_with_digest>),
                rsa_pkcs_pss_verify_with_digest,
                ((MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_verify_with_digest,
                          0>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_verify_with_digest,
                          1>),
                 (MockArg<&::kestrion_core::session::rsa_pkcs_pss::RsaPkcsPssSignVerify::
                              rsa_pkcs_pss_verify_with_digest,
                          2>)),
                (override));
};

// Stands in one level above the session: code that starts from a connection gets its session
// through open_session, so a test can return a session double there and script the rest on that
// object. The device and configuration answers are independent of each other and of any session
// opened.
class MockConnection : public connection::Connection {
  public:
    MOCK_METHOD((MockRet<&::kestrion_core::connection::Connection::debug>), debug, (),
                (const, override));
    // The place where connection and session doubles meet. The session's expectations should be
    // set before it is handed over, and if ownership moves into the code under test, a raw pointer
    // taken beforehand is valid only as long as that code keeps the session alive.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::connection::session_creation::SessionCreation::open_session>),
        open_session,
        ((MockArg<&::kestrion_core::connection::session_creation::SessionCreation::open_session,
                  0>)),
        (override));
    // Const in the interface, so const is repeated here. If the return type is a reference,
    // GoogleMock has no value of its own to return, and the test has to supply an object that
    // outlives the calls.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::connection::configuration::Configuration::configuration>),
        configuration, (), (const, override));
    // Not const, and not linked to the other device methods: an absent device does not make
    // get_device_info fail. A test of a missing device scripts each method that its subject may
    // call.
    MOCK_METHOD((MockRet<&::kestrion_core::connection::device::Device::is_device_present>),
                is_device_present, (), (override));
    // One answer per call. Code that polls until this turns positive needs a chain of answers that
    // ends with a positive one, or it keeps polling.
    MOCK_METHOD((MockRet<&::kestrion_core::connection::device::Device::key_availability_reachable>),
                key_availability_reachable, (), (override));
    MOCK_METHOD((MockRet<&::kestrion_core::connection::device::Device::get_device_info>),
                get_device_info, (), (override));
    // Separate from get_device_info. Where code compares the two, the scripted answers have to
    // agree with each other.
    MOCK_METHOD((MockRet<&::kestrion_core::connection::device::Device::get_all_device_info>),
                get_all_device_info, (), (override));
    // An answer left at its default may be an empty set of operations, which code can take to mean
    // that nothing is supported. Set it explicitly whenever the subject looks at it.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::connection::device::Device::get_supported_operation_types>),
        get_supported_operation_types, (), (override));
};

// Doubles the builder behind key searches: criteria come in through add_attribute and
// add_sub_template, and build_find_keys_stream ends the chain. Expectations are checked when the
// mock is destroyed, so a builder handed to the code under test has to be released before the test
// ends, or unmet expectations are not reported as such.
class MockFindKeysBuilder : public session::find::FindKeysBuilder {
  public:
    // Takes no parameters, so the criteria are visible only in the earlier calls. To show that
    // they were set before the search began, put those calls and this one into one sequence.
    MOCK_METHOD((MockRet<&::kestrion_core::session::find::FindKeysBuilder::build_find_keys_stream>),
                build_find_keys_stream, (), (override));
    // The method comes from the AddAttribute interface, shared by the five builder doubles here,
    // and so the pointer names that interface and not the builder. A search with several criteria
    // calls it several times; use WillRepeatedly or one expectation per attribute.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::attribute::add_attribute::AddAttribute::add_attribute>),
        add_attribute,
        ((MockArg<&::kestrion_core::session::attribute::add_attribute::AddAttribute::add_attribute,
                  0>)),
        (override));
    // Like add_attribute, inherited from a small interface of its own. A change to that interface
    // reaches all the builder doubles in this header at once, through the pointers.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::add_sub_template::AddSubTemplate::add_sub_template>),
        add_sub_template,
        ((MockArg<&::kestrion_core::session::add_sub_template::AddSubTemplate::add_sub_template,
                  0>)),
        (override));
};

// Has the same two collecting methods as the search builder but ends in import. The entry for
// import takes no arguments, so the key material and properties must have been given to the
// builder before.
class MockKeyImportBuilder : public session::key_import::KeyImportBuilder {
  public:
    // A failed import is scripted here, on the final step, and not on the session method that
    // created the builder. This separates a refusal to start from a refusal to import.
    MOCK_METHOD((MockRet<&::kestrion_core::session::key_import::KeyImportBuilder::import>), import,
                (), (override));
    // Not const and possibly called many times before import. If its return type is a reference,
    // there is no built-in default value, and the test has to set an action even when it does not
    // care about the call.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::attribute::add_attribute::AddAttribute::add_attribute>),
        add_attribute,
        ((MockArg<&::kestrion_core::session::attribute::add_attribute::AddAttribute::add_attribute,
                  0>)),
        (override));
    // Templates and single attributes are recorded by different methods. Code that switches from
    // one way to the other breaks expectations on the former, even when the resulting key would be
    // the same.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::add_sub_template::AddSubTemplate::add_sub_template>),
        add_sub_template,
        ((MockArg<&::kestrion_core::session::add_sub_template::AddSubTemplate::add_sub_template,
                  0>)),
        (override));
};

// Receives the whole input of the unwrap in its last call, six parameters, while attributes of the
// new key are collected beforehand. That is the reverse of the import builder, whose last call
// takes nothing.
class MockAesGcmUnwrapKeyBuilder
    : public session::aes_gcm::wrap_unwrap::builder::AesGcmUnwrapKeyBuilder {
  public:
    // Indices 0 to 5. A tag failure is something to return from the action, as the wrapped data is
    // not examined. Use the form without an argument list if a test is interested only in whether
    // the unwrap took place.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_gcm::wrap_unwrap::builder::
                             AesGcmUnwrapKeyBuilder::unwrap_key_aes_gcm>),
                unwrap_key_aes_gcm,
                ((MockArg<&::kestrion_core::session::aes_gcm::wrap_unwrap::builder::
                              AesGcmUnwrapKeyBuilder::unwrap_key_aes_gcm,
                          0>),
                 (MockArg<&::kestrion_core::session::aes_gcm::wrap_unwrap::builder::
                              AesGcmUnwrapKeyBuilder::unwrap_key_aes_gcm,
                          1>),
                 (MockArg<&::kestrion_core::session::aes_gcm::wrap_unwrap::builder::
                              AesGcmUnwrapKeyBuilder::unwrap_key_aes_gcm,
                          2>),
                 (MockArg<&::kestrion_core::session::aes_gcm::wrap_unwrap::builder::
                              AesGcmUnwrapKeyBuilder::unwrap_key_aes_gcm,
                          3>),
                 (MockArg<&::kestrion_core::session::aes_gcm::wrap_unwrap::builder::
                              AesGcmUnwrapKeyBuilder::unwrap_key_aes_gcm,
                          4>),
                 (MockArg<&::kestrion_core::session::aes_gcm::wrap_unwrap::builder::
                              AesGcmUnwrapKeyBuilder::unwrap_key_aes_gcm,
                          5>)),
                (override));
    // Attributes given here apply in real use to the key that the unwrap creates. The mock does
    // not pass them on to the result, so check them at this call.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::attribute::add_attribute::AddAttribute::add_attribute>),
        add_attribute,
        ((MockArg<&::kestrion_core::session::attribute::add_attribute::AddAttribute::add_attribute,
                  0>)),
        (override));
    // Needed as an entry of its own in each builder double, because the doubles derive from
    // different builder interfaces and have no common mock base.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::add_sub_template::AddSubTemplate::add_sub_template>),
        add_sub_template,
        ((MockArg<&::kestrion_core::session::add_sub_template::AddSubTemplate::add_sub_template,
                  0>)),
        (override));
};

// Four parameters in the final call against six for GCM and three for zero padding. Apart from
// that call, the three unwrap doubles are alike.
class MockAesNoPaddingUnwrapKeyBuilder
    : public session::aes_wrap_unwrap::no_padding::builder::AesNoPaddingUnwrapKeyBuilder {
  public:
    // Each parameter repeats the full path of the builder interface; the no_padding part is what
    // distinguishes it from the zero_padding namespace. Check that part first when an entry has
    // been copied from one double to the other.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_wrap_unwrap::no_padding::builder::
                             AesNoPaddingUnwrapKeyBuilder::unwrap_key_aes_no_padding>),
                unwrap_key_aes_no_padding,
                ((MockArg<&::kestrion_core::session::aes_wrap_unwrap::no_padding::builder::
                              AesNoPaddingUnwrapKeyBuilder::unwrap_key_aes_no_padding,
                          0>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::no_padding::builder::
                              AesNoPaddingUnwrapKeyBuilder::unwrap_key_aes_no_padding,
                          1>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::no_padding::builder::
                              AesNoPaddingUnwrapKeyBuilder::unwrap_key_aes_no_padding,
                          2>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::no_padding::builder::
                              AesNoPaddingUnwrapKeyBuilder::unwrap_key_aes_no_padding,
                          3>)),
                (override));
    // Calls made after the unwrap would come too late for a real key, but the mock accepts them in
    // any order. Use a sequence if the order matters to the test.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::attribute::add_attribute::AddAttribute::add_attribute>),
        add_attribute,
        ((MockArg<&::kestrion_core::session::attribute::add_attribute::AddAttribute::add_attribute,
                  0>)),
        (override));
    // One argument per call. Its type is read from AddSubTemplate, so a matcher written for
    // another builder double works here unchanged.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::add_sub_template::AddSubTemplate::add_sub_template>),
        add_sub_template,
        ((MockArg<&::kestrion_core::session::add_sub_template::AddSubTemplate::add_sub_template,
                  0>)),
        (override));
};

// The smallest of the unwrap doubles. For a new builder, the same outline applies: derive from its
// interface, add the final call with one MockArg per parameter, and take the two collecting
// methods over as they are.
class MockAesZeroPaddingUnwrapKeyBuilder
    : public session::aes_wrap_unwrap::zero_padding::builder::AesZeroPaddingUnwrapKeyBuilder {
  public:
    // Three parameters, indices 0 to 2. Removing zero padding can shorten the data, so a scripted
    // result should state its length explicitly if the return type carries the unwrapped bytes.
    MOCK_METHOD((MockRet<&::kestrion_core::session::aes_wrap_unwrap::zero_padding::builder::
                             AesZeroPaddingUnwrapKeyBuilder::unwrap_key_aes_zero_padding>),
                unwrap_key_aes_zero_padding,
                ((MockArg<&::kestrion_core::session::aes_wrap_unwrap::zero_padding::builder::
                              AesZeroPaddingUnwrapKeyBuilder::unwrap_key_aes_zero_padding,
                          0>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::zero_padding::builder::
                              AesZeroPaddingUnwrapKeyBuilder::unwrap_key_aes_zero_padding,
                          1>),
                 (MockArg<&::kestrion_core::session::aes_wrap_unwrap::zero_padding::builder::
                              AesZeroPaddingUnwrapKeyBuilder::unwrap_key_aes_zero_padding,
                          2>)),
                (override));
    // An attribute that is refused has to be scripted where the refusal would appear, here or in
    // the final call, depending on what the return type can express.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::attribute::add_attribute::AddAttribute::add_attribute>),
        add_attribute,
        ((MockArg<&::kestrion_core::session::attribute::add_attribute::AddAttribute::add_attribute,
                  0>)),
        (override));
    // If the interface gained another pure virtual method without an entry being added, the class
    // would be abstract and creating it would be a compile error in the tests that use it.
    MOCK_METHOD(
        (MockRet<&::kestrion_core::session::add_sub_template::AddSubTemplate::add_sub_template>),
        add_sub_template,
        ((MockArg<&::kestrion_core::session::add_sub_template::AddSubTemplate::add_sub_template,
                  0>)),
        (override));
};

}  // namespace kestrion_core::testing
