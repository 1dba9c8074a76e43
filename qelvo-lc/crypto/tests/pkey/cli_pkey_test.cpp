// The openssl command line as the other side for RSA and EC keys: its key files parse here,
// our key files load there, and what is signed or encrypted on one side checks out on the other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../pkey_test_util.hpp"
#include "../test_util.hpp"
#include "qelvo_lc/rsa.hpp"

namespace qelvo_lc {
namespace {

using testing::Bytes;
using testing::CtxPtr;
using testing::marshal;
using testing::parse;
using testing::PkeyPtr;

// Each test gets a directory of its own, and everything the two sides exchange (keys, messages,
// signatures, secrets) passes through files in it, because the command line takes its input by
// path.
class OpensslCliKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qelvo-pkey-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // The shell runs the command with its output discarded, and exit status 0 alone counts as
    // success. A command that could not start also gives false, so an expected failure means
    // something only after the same command has succeeded.
    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    // A file that cannot be opened reads as an empty vector, so an output openssl failed to write
    // shows up as a failed parse or comparison.
    static Bytes read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const std::string& file, const Bytes& data) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // a later openssl command opens the file.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    std::string dir_;
};

// Signs in one step and returns an empty vector on failure. Padding 0 leaves the RSA options
// alone; any other value also fixes the salt at 32 bytes, which the rsa_pss_saltlen:32 of the dgst
// command has to match.
Bytes digest_sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, int padding) {
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    EVP_PKEY_CTX* pctx = nullptr;
    Bytes sig(EVP_PKEY_size(key));
    std::size_t len = sig.size();
    // pctx is null until the init call fills it in, so the options come after that call and before
    // signing. Collecting the result in ok lets the cleanup below run on failure too.
    const bool ok = EVP_DigestSignInit(&ctx, &pctx, md, nullptr, key) &&
                    (padding == 0 || (EVP_PKEY_CTX_set_rsa_padding(pctx, padding) &&
                                      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32))) &&
                    EVP_DigestSign(&ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_cleanup(&ctx);
    sig.resize(ok ? len : 0);
    return sig;
}

TEST_F(OpensslCliKeys, RsaKeyFromOpensslSignsAndDecryptsForIt) {
    ASSERT_TRUE(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                    path("key.pem")));
    // Its DER output is the RSAPrivateKey; the PKCS#8 form comes from pkcs8.
    ASSERT_TRUE(run("openssl pkcs8 -topk8 -nocrypt -in " + path("key.pem") + " -outform DER -out " +
                    path("key.der")));
    ASSERT_TRUE(run("openssl pkey -inform DER -in " + path("key.der") + " -pubout -out " +
                    path("pub.pem")));
    const PkeyPtr key = parse(EVP_parse_private_key, read(path("key.der")));
    ASSERT_TRUE(key);
    const Bytes msg = testing::bytes("signed here with PSS, checked by openssl dgst");
    write(path("msg"), msg);
    write(path("sig"), digest_sign(key.get(), EVP_sha256(), msg, RSA_PKCS1_PSS_PADDING));
    const std::string verify =
        "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt "
        "rsa_pss_saltlen:32 -verify " +
        path("pub.pem") + " -signature " + path("sig") + " " + path("msg");
    EXPECT_TRUE(run(verify));
    write(path("msg"), testing::bytes("another message"));
    // The same command and signature with the message file overwritten: the success just before
    // makes this failure attributable to the changed message.
    EXPECT_FALSE(run(verify));

    // OAEP with SHA-256 to the key's public half, opened by openssl pkeyutl.
    const PkeyPtr pub = parse(EVP_parse_public_key, marshal(EVP_marshal_public_key, key.get()));
    // pub went through SubjectPublicKeyInfo, so it holds no private half and encryption has to
    // work from the public key alone.
    CtxPtr ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_encrypt_init(ctx.get()));
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_padding_mode", "oaep"), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_oaep_md", "sha256"), 1);
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_mgf1_md", "sha256"), 1);
    // A 2048-bit modulus gives a ciphertext of 2048 / 8 = 256 bytes. OAEP with SHA-256 leaves 256
    // - 2 * 32 - 2 = 190 of them for the message, more than it needs.
    Bytes ct(256);
    std::size_t len = ct.size();
    ASSERT_TRUE(EVP_PKEY_encrypt(ctx.get(), ct.data(), &len, msg.data(), msg.size()));
    write(path("ct"), ct);
    ASSERT_TRUE(run("openssl pkeyutl -decrypt -keyform DER -inkey " + path("key.der") +
                    " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt "
                    "rsa_mgf1_md:sha256 -in " +
                    path("ct") + " -out " + path("plain")));
    // The comparison uses msg in memory, since the msg file now holds the other text.
    EXPECT_EQ(read(path("plain")), msg);
}

TEST_F(OpensslCliKeys, EcKeyFromHereSignsThereAndAgrees) {
    CtxPtr gen(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    ASSERT_TRUE(EVP_PKEY_keygen_init(gen.get()));
    ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(gen.get(), "ec_paramgen_curve", "P-384"), 1);
    EVP_PKEY* raw = nullptr;
    ASSERT_TRUE(EVP_PKEY_keygen(gen.get(), &raw));
    // The generated key is handed over through a raw pointer; from here ours owns it and frees it.
    const PkeyPtr ours(raw);
    write(path("ours.der"), marshal(EVP_marshal_private_key, ours.get()));
    write(path("ours_pub.der"), marshal(EVP_marshal_public_key, ours.get()));

    // openssl signs with our key file; the signature verifies here.
    const Bytes msg = testing::bytes("signed by openssl with a key made here");
    write(path("msg"), msg);
    ASSERT_TRUE(run("openssl dgst -sha384 -keyform DER -sign " + path("ours.der") + " -out " +
                    path("sig") + " " + path("msg")));
    const Bytes sig = read(path("sig"));
    EVP_MD_CTX md;
    EVP_MD_CTX_init(&md);
    // The private key object serves for verification as well, through its public half.
    ASSERT_TRUE(EVP_DigestVerifyInit(&md, nullptr, EVP_sha384(), nullptr, ours.get()));
    EXPECT_EQ(EVP_DigestVerify(&md, sig.data(), sig.size(), msg.data(), msg.size()), 1);
    EVP_MD_CTX_cleanup(&md);

    // ECDH with a key openssl made: both sides reach the same secret.
    ASSERT_TRUE(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " +
                    path("theirs.pem")));
    ASSERT_TRUE(run("openssl pkey -in " + path("theirs.pem") + " -pubout -outform DER -out " +
                    path("theirs_pub.der")));
    ASSERT_TRUE(run("openssl pkeyutl -derive -inkey " + path("theirs.pem") +
                    " -peerform DER -peerkey " + path("ours_pub.der") + " -out " + path("secret")));
    const PkeyPtr peer = parse(EVP_parse_public_key, read(path("theirs_pub.der")));
    ASSERT_TRUE(peer);
    CtxPtr ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
    ASSERT_TRUE(EVP_PKEY_derive_init(ctx.get()) && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()));
    // The P-384 secret is the x coordinate of the shared point at full width, 384 / 8 = 48 bytes,
    // leading zeros included.
    Bytes secret(48);
    std::size_t len = secret.size();
    ASSERT_TRUE(EVP_PKEY_derive(ctx.get(), secret.data(), &len));
    EXPECT_EQ(secret, read(path("secret")));
}

}  // namespace
}  // namespace qelvo_lc
