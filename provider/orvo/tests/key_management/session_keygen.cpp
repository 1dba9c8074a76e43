// Makes a persistent key pair through the session (not the simulator's control socket) and
// writes its key files as a user would: the key reference file NAME.pem for OpenSSL and the
// public key NAME.pub.pem.
//
//   kestrion-session-keygen CLUSTER_DIR TYPE OUT_DIR/NAME
//
// TYPE: rsa2048, rsa3072, ec-p256, ec-p384, ec-p521, ec-secp256k1. Prints the private key's
// handle.
#include <provider_orvo/session/core_session.hpp>
#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_sdk_common/event_loop.hpp>

#include <cstdio>
#include <iostream>
#include <map>

#include "key_creation_support.hpp"

namespace {

using kestrion_core::Bytes;
using kestrion_core::objects::Attribute;
using kestrion_core::objects::attributes::Kind;
namespace ts = provider_orvo::test_support;

// Hands the login a user name and password as a crypto user credential. The PIN form is part of
// the interface and returns an empty UserPin.
class PinStrategy final : public kestrion_core::authentication_strategy::AuthenticationStrategy {
  public:
    using ConversionError =
        kestrion_core::authentication_strategy::AuthenticationMechanismConversionError;
    PinStrategy(std::string name, std::string password)
        : name_(std::move(name)), password_(std::move(password)) {}
    kestrion_core::Pending<kestrion_core::user_pin::UserPin, ConversionError> to_user_pin()
        override {
        co_return kestrion_core::user_pin::UserPin{};
    }
    kestrion_core::Pending<kestrion_core::user_credential::UserCredential, ConversionError>
    to_user_credential() override {
        kestrion_core::user_credential::UserCredential credential;
        credential.role = kestrion_core::Role::crypto_user();
        credential.username = name_;
        credential.password = kestrion_secret_alloc::SecretString(password_);
        co_return credential;
    }

  private:
    std::string name_;
    std::string password_;
};

// Returns the exit status, so that a caller can report and leave in one statement. The text goes
// to stderr, which keeps stdout for the handle.
int fail(const std::string& why) {
    std::cerr << "kestrion-session-keygen: " << why << "\n";
    return 1;
}

int make_key(const std::filesystem::path& dir, const std::string& type,
             const std::filesystem::path& out) {
    const std::map<std::string, Bytes> curves = {
        {"ec-p256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}},
        {"ec-p384", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}},
        {"ec-p521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}},
        {"ec-secp256k1", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}},
    };
    const std::map<std::string, std::uint32_t> rsa = {{"rsa2048", 2048}, {"rsa3072", 3072}};
    // Checked before the cluster is contacted. It also guarantees that the later rsa.at or
    // curves.at finds its entry: a type that is not in one map is in the other.
    if (!curves.contains(type) && !rsa.contains(type)) return fail("unknown key type " + type);

    auto cluster = ts::pool_of(dir);
    auto session = provider_orvo::session::RirazuSession::open(
        cluster, provider_orvo::session::SessionType::ReadWrite);
    auto core = provider_orvo::session::make_core_session(session);
    // The file holds NAME:PASSWORD. Trailing line ends are stripped first, because they would
    // otherwise become part of the password.
    std::string pin = ts::read_file(dir / "pin");
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
    // The split is at the first colon, so a password may contain colons itself: "alice:a:b" gives
    // the name "alice" and the password "a:b".
    const auto colon = pin.find(':');
    auto login = ts::run(
        core->login(std::make_shared<PinStrategy>(pin.substr(0, colon), pin.substr(colon + 1))));
    if (!login) return fail("login: " + login.error().message());

    auto builder = rsa.contains(type) ? core->generate_rsa_key_pair_builder(std::nullopt)
                                      : core->generate_ec_key_pair_builder(std::nullopt);
    if (!builder) return fail(builder.error().message());
    // The outer dereference unwraps the result and yields a plain pointer. The templates are
    // filled in through these pointers before generate() is called on the same builder.
    auto* public_template = *(*builder)->get_public_template();
    auto* private_template = *(*builder)->get_private_template();
    if (rsa.contains(type)) {
        (void)public_template->add_attribute(Attribute::number(Kind::ModulusBits, rsa.at(type)));
        (void)public_template->add_attribute(
            Attribute(Kind::PublicExponent, kestrion_core::BigEndianUnsignedBigInteger(65537u)));
    } else {
        (void)public_template->add_attribute(Attribute(Kind::EcParams, curves.at(type)));
    }
    // Persistent, so that the module's own sessions find it on the cluster.
    for (auto* half : {public_template, private_template}) {
        if (auto added = half->add_attribute(Attribute(Kind::Token, true)); !added)
            return fail(added.error().message());
    }
    (void)private_template->add_attribute(Attribute(Kind::Sign, true));
    (void)public_template->add_attribute(Attribute(Kind::Verify, true));
    // The pair comes back with the private key first and the public key second.
    auto pair = ts::run((*builder)->generate());
    if (!pair) return fail("generate: " + pair.error().message());

    auto public_key = ts::public_key_of(*core, pair->second);
    if (!public_key) return fail("the public key could not be read back");
    // The reference combines the private key's handle with the public key, which is why the public
    // key has to be read back first.
    auto reference = ts::reference_key_of(*core, pair->first, public_key.get());
    if (!reference) return fail("the key reference could not be built");
    // The flag selects the private form for the reference file and the public form for the other.
    if (!ts::write_pem(out.string() + ".pem", reference.get(), true) ||
        !ts::write_pem(out.string() + ".pub.pem", public_key.get(), false))
        return fail("cannot write the key files " + out.string());
    // The handle is the program's output on stdout, so a script can capture it. It is printed
    // after both files have been written.
    std::cout << pair->first->as<provider_orvo::session::HsmKey>()->handle() << "\n";
    (void)ts::run(core->logout());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: kestrion-session-keygen CLUSTER_DIR TYPE OUT_DIR/NAME");
    // The runtime has to be up before make_key, whose session calls run on it.
    if (!kestrion_sdk_common::event_loop::initialize_runtime()) return fail("no runtime");
    int code = 1;
    // Exceptions are turned into a failure code here so that finalize_runtime below still runs.
    // The pool and sessions are locals of make_key and are gone by then, on both the normal and
    // the throwing path.
    try {
        code = make_key(argv[1], argv[2], argv[3]);
    } catch (const std::exception& e) {
        code = fail(e.what());
    }
    kestrion_sdk_common::event_loop::finalize_runtime();
    return code;
}
