// The record layer against OpenSSL's own record layer: both ends of one TLS 1.2 session run in
// this process over memory BIOs; one end is handed to our layer after the handshake, the other
// keeps using SSL_read/SSL_write.
#include <openssl_sys_binding/tls_record.hpp>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace openssl_sys_binding::tls_record {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Credentials {
    EvpPkeyPtr key;
    X509Ptr certificate;
};

// The key and certificate are made on the first call and shared by every later handshake in the
// process, which saves a key generation for each test.
const Credentials& server_credentials() {
    static const Credentials credentials = [] {
        Credentials made;
        made.key.reset(EVP_EC_gen("P-256"));
        made.certificate.reset(X509_new());
        X509* cert = made.certificate.get();
        // The version field counts from zero, so 2 means X.509 version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Starting a minute in the past keeps the certificate valid from the moment it is made.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, made.key.get());
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("hsm"), -1, -1, 0);
        // Subject and issuer are the same name, which makes it self-signed. Signing has to come
        // last, because the signature covers all the fields set above.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, made.key.get(), EVP_sha256());
        return made;
    }();
    return credentials;
}

// Moves everything `from` has written into the read side of `to`.
void pump(SSL* from, SSL* to) {
    BIO* out = SSL_get_wbio(from);
    BIO* in = SSL_get_rbio(to);
    std::array<char, 4096> buffer{};
    int n = 0;
    // BIO_read gives zero or less once the memory BIO is empty, and that ends the loop.
    while ((n = BIO_read(out, buffer.data(), static_cast<int>(buffer.size()))) > 0) {
        BIO_write(in, buffer.data(), n);
    }
}

// Takes the bytes `ssl` has written without delivering them to the other end, so that a test can
// look at them, change them or reorder them first.
Bytes drain(SSL* ssl) {
    Bytes bytes;
    BIO* out = SSL_get_wbio(ssl);
    std::array<std::uint8_t, 4096> buffer{};
    int n = 0;
    while ((n = BIO_read(out, buffer.data(), static_cast<int>(buffer.size()))) > 0) {
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    }
    return bytes;
}

// Cuts a byte stream at the TLS record headers: one type byte, two version bytes and a two-byte
// length, most significant byte first. Length bytes 0x01 0x2C give 300, so that record takes 305
// bytes and the next one starts right behind it. Each returned record keeps its header.
std::vector<Bytes> split_records(const Bytes& stream) {
    std::vector<Bytes> records;
    std::size_t offset = 0;
    while (offset + 5 <= stream.size()) {
        std::size_t length = (std::size_t{stream[offset + 3]} << 8) | stream[offset + 4];
        records.emplace_back(stream.begin() + offset, stream.begin() + offset + 5 + length);
        offset += 5 + length;
    }
    // Leftover bytes too few for a header would leave the offset short of the end.
    EXPECT_EQ(offset, stream.size());
    return records;
}

// The sequence word whose bytes, in memory order, are `n` most significant byte first.
std::uint64_t memory_word(std::uint64_t n) {
    // On a little-endian machine 1 becomes 0x0100000000000000, which lies in memory as seven zero
    // bytes followed by 01, the order in which TLS authenticates the number.
    return std::endian::native == std::endian::little ? std::byteswap(n) : n;
}

// Repeatable test data: byte i is seed + 7 * i, modulo 256. message(3, 1) is 1, 8, 15. Different
// seeds differ from the first byte on, so mixed-up records cannot compare equal.
Bytes message(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// Holds both ends of one connection together with their contexts. Raw SSL pointers taken from it
// are good only while it lives.
struct Session {
    SslCtxPtr client_ctx;
    SslCtxPtr server_ctx;
    SslPtr client;
    SslPtr server;
};

// Runs a complete handshake in memory and returns both ends ready for application data. With the
// default maximum the version is pinned to TLS 1.2; passing TLS1_3_VERSION lets both ends settle
// on 1.3, since they pick the highest version they share.
Session handshake(const std::string& ciphers, int max_version = TLS1_2_VERSION) {
    Session s;
    s.server_ctx.reset(SSL_CTX_new(TLS_server_method()));
    s.client_ctx.reset(SSL_CTX_new(TLS_client_method()));
    for (SSL_CTX* ctx : {s.server_ctx.get(), s.client_ctx.get()}) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, max_version);
        // This list governs suites up to TLS 1.2 only. TLS 1.3 suites are configured separately,
        // so a 1.3 handshake still succeeds whatever is named here.
        EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, ciphers.c_str()), 1);
    }
    SSL_CTX_use_certificate(s.server_ctx.get(), server_credentials().certificate.get());
    SSL_CTX_use_PrivateKey(s.server_ctx.get(), server_credentials().key.get());
    s.client.reset(SSL_new(s.client_ctx.get()));
    s.server.reset(SSL_new(s.server_ctx.get()));
    // SSL_set_bio takes ownership of both BIOs, which is why nothing here frees them. The first is
    // the read side, the second the write side.
    SSL_set_bio(s.client.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(s.server.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(s.client.get());
    SSL_set_accept_state(s.server.get());
    // Each call advances its end until it needs bytes from the other, so the two take turns with a
    // pump after each. The bound of 20 rounds turns a handshake that cannot finish into a failed
    // expectation below instead of an endless loop.
    for (int round = 0; round < 20; ++round) {
        SSL_do_handshake(s.client.get());
        pump(s.client.get(), s.server.get());
        SSL_do_handshake(s.server.get());
        pump(s.server.get(), s.client.get());
        if (SSL_is_init_finished(s.client.get()) && SSL_is_init_finished(s.server.get())) {
            break;
        }
    }
    EXPECT_TRUE(SSL_is_init_finished(s.client.get()));
    EXPECT_TRUE(SSL_is_init_finished(s.server.get()));
    return s;
}

// One test parameter: the suite by its OpenSSL name, the value our layer should report for it, and
// which end our layer takes over.
struct Case {
    const char* cipher;
    AeadSuite suite;
    bool ours_is_server;
};

std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.cipher;
    // Test names may hold only letters, digits and underscores, so the dashes have to go. The
    // suffix keeps names unique, because each cipher appears once for either role.
    std::replace(name.begin(), name.end(), '-', '_');
    return name + (info.param.ours_is_server ? "_server" : "_client");
}

// Every test gets a fresh session, so counters and keys never carry over from one test to another.
// ours_ and peer_ point into session_ and must not outlive it.
class RecordLayerInterop : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        session_ = handshake(GetParam().cipher);
        ours_ = GetParam().ours_is_server ? session_.server.get() : session_.client.get();
        peer_ = GetParam().ours_is_server ? session_.client.get() : session_.server.get();
        // The handshake must be complete by now, as the layer takes over the keys it agreed on. A
        // fatal failure here keeps the test body from running with a null layer_.
        ASSERT_TRUE(install_record_layer(ours_).has_value());
        layer_ = attached_record_layer(ours_);
        ASSERT_NE(layer_, nullptr);
    }

    // Records the OpenSSL peer writes for `messages`, in order (sequence numbers 1, 2, ...).
    std::vector<Bytes> peer_writes(const std::vector<Bytes>& messages) {
        for (const auto& m : messages) {
            // Each message is expected to become exactly one record, which lets the tests match
            // records[i] with messages[i].
            EXPECT_EQ(SSL_write(peer_, m.data(), static_cast<int>(m.size())),
                      static_cast<int>(m.size()));
        }
        return split_records(drain(peer_));
    }

    // Hands one record to the OpenSSL end and returns what it decrypts, or nothing if it refuses.
    // The empty result stands for refusal, so tests send at least one byte of plaintext.
    Bytes peer_reads(const Bytes& record) {
        BIO_write(SSL_get_rbio(peer_), record.data(), static_cast<int>(record.size()));
        Bytes buffer(max_plaintext_length);
        int n = SSL_read(peer_, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) {
            // Entries left in the thread's error queue could be mistaken for the failure of a
            // later OpenSSL call.
            ERR_clear_error();
            return {};
        }
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    Session session_;
    SSL* ours_ = nullptr;
    SSL* peer_ = nullptr;
    AeadRecordLayer* layer_ = nullptr;
};

TEST_P(RecordLayerInterop, NegotiatedSuiteAndCountersStartAtOne) {
    EXPECT_EQ(layer_->suite(), GetParam().suite);
    // Number 0 was used up in each direction by the encrypted Finished message of the handshake.
    EXPECT_EQ(SSL_get_write_sequence_number(ours_), 1u);
    EXPECT_EQ(layer_->read_sequence_number(), 1u);
}

TEST_P(RecordLayerInterop, OpenSslReadsWhatWeSeal) {
    for (std::size_t length :
         {std::size_t{1}, std::size_t{100}, std::size_t{1500}, max_plaintext_length}) {
        Bytes plaintext = message(length, static_cast<std::uint8_t>(length));
        std::uint64_t sequence = SSL_get_write_sequence_number(ours_);
        auto record = layer_->seal(plaintext);
        ASSERT_TRUE(record.has_value()) << record.error().message();
        // Each suite adds a 16-byte tag, and in TLS 1.2 the GCM suites also send 8 bytes of
        // explicit nonce. A 100-byte plaintext thus makes a record of 5 + 100 + 24 = 129 bytes
        // with GCM and 121 with ChaCha20-Poly1305.
        const std::size_t overhead = GetParam().suite == AeadSuite::ChaCha20Poly1305 ? 16 : 24;
        EXPECT_EQ(record->size(), 5 + length + overhead);
        EXPECT_EQ(SSL_get_write_sequence_number(ours_), sequence + 1);
        EXPECT_EQ(peer_reads(*record), plaintext);
    }
}

TEST_P(RecordLayerInterop, OpenSslRefusesOurRecordsOutOfOrder) {
    // The first record is sealed only to use up number 1 and is never delivered. The peer still
    // expects 1, and as the number is part of what the tag covers, the record sealed under 2 fails
    // its check.
    auto first = layer_->seal(message(10, 1));
    auto second = layer_->seal(message(10, 2));
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(peer_reads(*second).empty());
}

TEST_P(RecordLayerInterop, WeOpenOpenSslRecordsInOrder) {
    std::vector<Bytes> messages{message(1, 1), message(700, 2), message(max_plaintext_length, 3)};
    auto records = peer_writes(messages);
    ASSERT_EQ(records.size(), messages.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Every other record opened straight into secret memory: the same bytes, the same count.
        if (i % 2 == 1) {
            auto secret = layer_->open_secret(records[i]);
            ASSERT_TRUE(secret.has_value()) << secret.error().message();
            EXPECT_EQ(Bytes(secret->span().begin(), secret->span().end()), messages[i]);
            continue;
        }
        auto plaintext = layer_->open(records[i]);
        ASSERT_TRUE(plaintext.has_value()) << plaintext.error().message();
        EXPECT_EQ(*plaintext, messages[i]);
    }
    // Both ways of opening advance the same counter, so three records take it from 1 to 4.
    EXPECT_EQ(layer_->read_sequence_number(), 1 + records.size());
}

TEST_P(RecordLayerInterop, WeOpenOpenSslRecordsShuffled) {
    std::vector<Bytes> messages;
    for (std::uint8_t i = 0; i < 40; ++i) {
        messages.push_back(message(20 + i, i));
    }
    auto records = peer_writes(messages);
    ASSERT_EQ(records.size(), messages.size());
    std::vector<std::size_t> order(records.size());
    std::iota(order.begin(), order.end(), 0);
    // The fixed seed repeats the same order on every run, so a failure can be reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(4711));
    for (std::size_t index : order) {
        // The record at index 0 was written under number 1, because the handshake used number 0.
        const std::uint64_t sequence = index + 1;
        // The layer cannot tell the number from the record, so the caller sets it before each open
        // that is out of turn.
        SSL_set_read_sequence_number(ours_, memory_word(sequence));
        auto plaintext = layer_->open(records[index]);
        ASSERT_TRUE(plaintext.has_value()) << "record " << sequence;
        EXPECT_EQ(*plaintext, messages[index]);
        // Opening counts on from the number just set, not from the highest one seen.
        EXPECT_EQ(layer_->read_sequence_number(), sequence + 1);
    }
}

TEST_P(RecordLayerInterop, BadRecordsFailAndLayerStaysUsable) {
    auto records = peer_writes({message(64, 1), message(64, 2)});
    ASSERT_EQ(records.size(), 2u);
    const Bytes& record = records[1];  // written under sequence number 2

    // Wrong sequence numbers, including the right number in the wrong byte order.
    for (std::uint64_t word : {memory_word(1), memory_word(3), std::uint64_t{2}}) {
        // On a little-endian machine the plain 2 lies in memory as 02 followed by seven zeros,
        // which the layer takes as a huge number.
        SSL_set_read_sequence_number(ours_, word);
        auto opened = layer_->open(record);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind(), RecordLayerErrorKind::BadRecordMac);
    }

    // A cut tag, with the length field fixed so that only the tag is wrong.
    Bytes cut(record.begin(), record.end() - 1);
    // The payload is 64 bytes plus 24 or 16 of overhead, so the low length byte is 88 or 80 and
    // can drop by one without a borrow from the high byte.
    cut[4] = static_cast<std::uint8_t>(cut[4] - 1);
    // The loop above left a wrong number in place. From here on it stays at 2, because a failed
    // open does not advance it.
    SSL_set_read_sequence_number(ours_, memory_word(2));
    auto opened = layer_->open(cut);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), RecordLayerErrorKind::BadRecordMac);

    // A flipped ciphertext bit, and a cut record whose length field no longer matches.
    Bytes flipped = record;
    // The tag is the last 16 bytes, so the twentieth from the end lies in the ciphertext just
    // before it.
    flipped[flipped.size() - 20] ^= 0x01;
    EXPECT_EQ(layer_->open(flipped).error().kind(), RecordLayerErrorKind::BadRecordMac);
    EXPECT_EQ(layer_->open_secret(flipped).error().kind(), RecordLayerErrorKind::BadRecordMac);
    Bytes truncated(record.begin(), record.end() - 1);
    EXPECT_EQ(layer_->open(truncated).error().kind(), RecordLayerErrorKind::MalformedRecord);
    EXPECT_EQ(layer_->open_secret(truncated).error().kind(), RecordLayerErrorKind::MalformedRecord);

    // The same record under another session's keys.
    Session other = handshake(GetParam().cipher);
    SSL* other_ours = GetParam().ours_is_server ? other.server.get() : other.client.get();
    ASSERT_TRUE(install_record_layer(other_ours).has_value());
    SSL_set_read_sequence_number(other_ours, memory_word(2));
    EXPECT_EQ(attached_record_layer(other_ours)->open(record).error().kind(),
              RecordLayerErrorKind::BadRecordMac);

    // None of that disturbed the layer: both records still open, and writing still works.
    EXPECT_EQ(layer_->read_sequence_number(), 2u);
    auto second = layer_->open(record);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, message(64, 2));
    // Opening the second record moved the counter on to 3, so it has to go back to 1 for the
    // first.
    SSL_set_read_sequence_number(ours_, memory_word(1));
    EXPECT_EQ(layer_->open(records[0]).value(), message(64, 1));
    auto reply = layer_->seal(message(5, 9));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(peer_reads(*reply), message(5, 9));
}

TEST_P(RecordLayerInterop, RejectsRecordsThatAreNotApplicationData) {
    auto records = peer_writes({message(8, 1)});
    Bytes alert = records.at(0);
    // Only the type byte changes. The expected error names the type rather than the tag, and the
    // unchanged record opening afterwards shows that the refusal did not use up its number.
    alert[0] = static_cast<std::uint8_t>(RecordType::ALERT);
    EXPECT_EQ(layer_->open(alert).error().kind(), RecordLayerErrorKind::UnexpectedRecordType);
    EXPECT_EQ(layer_->open(records[0]).value(), message(8, 1));
}

TEST_P(RecordLayerInterop, RefusesPlaintextLongerThanOneRecord) {
    auto sealed = layer_->seal(Bytes(max_plaintext_length + 1));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().kind(), RecordLayerErrorKind::PlaintextTooLong);
    EXPECT_FALSE(sealed.error().error_cause());
    // The refusal must not consume a number. A gap would make the peer reject every record that
    // follows.
    EXPECT_EQ(SSL_get_write_sequence_number(ours_), 1u);
}

// Each suite runs with our layer on either side, because client and server write under different
// keys and a mix-up of directions would show in one role or the other.
INSTANTIATE_TEST_SUITE_P(
    Suites, RecordLayerInterop,
    testing::Values(Case{"ECDHE-ECDSA-AES128-GCM-SHA256", AeadSuite::Aes128Gcm, false},
                    Case{"ECDHE-ECDSA-AES256-GCM-SHA384", AeadSuite::Aes256Gcm, false},
                    Case{"ECDHE-ECDSA-CHACHA20-POLY1305", AeadSuite::ChaCha20Poly1305, false},
                    Case{"ECDHE-ECDSA-AES128-GCM-SHA256", AeadSuite::Aes128Gcm, true},
                    Case{"ECDHE-ECDSA-AES256-GCM-SHA384", AeadSuite::Aes256Gcm, true},
                    Case{"ECDHE-ECDSA-CHACHA20-POLY1305", AeadSuite::ChaCha20Poly1305, true}),
    case_name);

TEST(RecordLayerSetup, TheChannelsCipherListNegotiatesAnAeadSuite) {
    // The server certificate holds an EC key, so out of this list only suites authenticated by
    // ECDSA can be chosen.
    Session s = handshake("ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM");
    EXPECT_TRUE(install_record_layer(s.client.get()).has_value());
}

TEST(RecordLayerSetup, RefusesSessionsItCannotServe) {
    // This suite uses CBC with an HMAC, not an AEAD. The handshake itself succeeds, so the refusal
    // comes from from_session.
    Session cbc = handshake("ECDHE-ECDSA-AES128-SHA256");
    auto refused = AeadRecordLayer::from_session(cbc.client.get());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), RecordLayerErrorKind::UnsupportedCipherSuite);

    Session tls13 = handshake("ECDHE-ECDSA-AES128-GCM-SHA256", TLS1_3_VERSION);
    refused = AeadRecordLayer::from_session(tls13.client.get());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), RecordLayerErrorKind::NotTls12);
}

TEST(RecordLayerSetup, SequenceCallsWithoutALayerAreABrokenInvariant) {
    Session s = handshake("ECDHE-ECDSA-AES128-GCM-SHA256");
    // The session is fully negotiated but install_record_layer was never called, so there is no
    // layer to hold the numbers.
    EXPECT_THROW(SSL_set_read_sequence_number(s.client.get(), 1), kestrion_core::KestrionPanic);
    EXPECT_THROW(SSL_get_write_sequence_number(s.client.get()), kestrion_core::KestrionPanic);
    // EXPECT_THROW checks the type alone, so the same call is repeated to look at the text.
    try {
        SSL_set_read_sequence_number(s.client.get(), 1);
    } catch (const kestrion_core::KestrionPanic& panic) {
        EXPECT_STREQ(panic.what(), "Invalid SSL connection pointer or state");
    }
}

TEST(RecordType, NamesAndWireValues) {
    EXPECT_EQ(fmt::format("{}", RecordType::APPLICATION_DATA), "APPLICATION_DATA");
    EXPECT_EQ(fmt::format("{}", RecordType::CHANGE_CIPHER_SPEC), "CHANGE_CIPHER_SPEC");
    EXPECT_EQ(fmt::format("{}", RecordType::ALERT), "ALERT");
    EXPECT_EQ(fmt::format("{}", RecordType::HANDSHAKE), "HANDSHAKE");
    // These values travel as the first byte of a record, so they must match the protocol.
    EXPECT_EQ(static_cast<int>(RecordType::CHANGE_CIPHER_SPEC), 20);
    EXPECT_EQ(static_cast<int>(RecordType::APPLICATION_DATA), 23);
}

}  // namespace
}  // namespace openssl_sys_binding::tls_record
