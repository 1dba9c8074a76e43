/*
 * Speaks the simulator's wire protocol from the client side, in two layers of TLS. The outer layer
 * runs over loopback TCP and carries messages of a 56-byte header and a payload; the inner one has
 * no socket, and its records travel through memory buffers inside those payloads. A client holds a
 * management and a cryptographic link, each with its own inner session, and connect must run first
 * because it fills the facts and session handles that later requests use. A command is then built
 * as a block, sealed, sent, and its reply opened on the same inner session. Outer header fields
 * are little-endian, inner headers and command blocks big-endian.
 */
#include "sim_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim_test {

// Bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned before its shift, because
// a promoted int would shift a value of 0x80 or more into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return le32(p) | (std::uint64_t{le32(p + 4)} << 32);
}
// The same four bytes read the other way: 12 34 56 78 gives 0x12345678.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}
void set_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = v & 0xFF;
    p[1] = v >> 8;
}
void set_le32(std::uint8_t* p, std::uint32_t v) {
    // Takes the lowest byte first: shifts of 0, 8, 16 and 24 bits.
    for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}
void set_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}
void set_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = v >> 8;
    p[1] = v & 0xFF;
}
void set_be32(std::uint8_t* p, std::uint32_t v) {
    // Takes the highest byte first: shifts of 24, 16, 8 and 0 bits.
    for (int i = 0; i < 4; ++i) p[i] = (v >> (24 - 8 * i)) & 0xFF;
}
void set_be64(std::uint8_t* p, std::uint64_t v) {
    set_be32(p, static_cast<std::uint32_t>(v >> 32));
    set_be32(p + 4, static_cast<std::uint32_t>(v));
}

// A file that cannot be opened yields empty Bytes, not an exception.
Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Fills in only the type and the 16-bit payload length; other header bytes are up to the caller,
// and send assigns the id. The length is stored before the payload is moved away.
Msg Msg::plain(std::uint8_t type, Bytes payload) {
    Msg m;
    m.h[48] = type;
    set_le16(&m.h[16], static_cast<std::uint16_t>(payload.size()));
    m.payload = std::move(payload);
    return m;
}

// Does not throw when the connection or handshake fails: ssl_ stays null, after which send_raw
// throws and recv returns nothing. Tests can therefore probe refused connections, for example with
// `client_cert` false.
RawLink::RawLink(std::uint16_t port, const std::filesystem::path& dir, bool client_cert) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx_.get(), (dir / "ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (client_cert) {
        SSL_CTX_use_certificate_file(ctx_.get(), (dir / "client.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_.get(), (dir / "client.key").c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // Sends small requests at once instead of holding them back to be merged with later data.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), fd_);
    // The first call sends the name in the handshake, the second makes verification demand it in
    // the server certificate; the loopback address plays no part in that check.
    SSL_set_tlsext_host_name(ssl.get(), "Kestrion");
    SSL_set1_host(ssl.get(), "Kestrion");
    // Only a finished handshake is kept. Under TLS 1.3 the client finishes first, so a server's
    // refusal of the client certificate may show only at a later read.
    if (SSL_connect(ssl.get()) == 1) ssl_ = std::move(ssl);
    // The OpenSSL error queue belongs to the thread, and leftovers would mislead a later
    // SSL_get_error on another connection.
    ERR_clear_error();
}

// SSL_set_fd does not hand over the socket, so it is closed here, after the SSL object that uses
// it is gone.
RawLink::~RawLink() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
}

// Keeps an id the caller has set and replaces zero with the next number of this link. The message
// is taken by value, so the caller learns the assigned id only from the return value.
std::uint64_t RawLink::send(Msg m) {
    std::uint64_t id = m.id();
    if (id == 0) {
        id = next_id_++;
        set_le64(&m.h[32], id);
    }
    Bytes bytes(m.h.begin(), m.h.end());
    bytes.insert(bytes.end(), m.payload.begin(), m.payload.end());
    send_raw(bytes);
    return id;
}

// Writes the bytes as they are, with no framing or checks, so a test can also send partial or
// malformed messages.
void RawLink::send_raw(const Bytes& bytes) {
    if (!ssl_) throw std::runtime_error("link not connected");
    if (SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) <= 0)
        throw std::runtime_error("write failed");
}

// Fills exactly n bytes, or returns false on a timeout, a close or an error. The timeout covers
// each wait, not the whole read, so data arriving in pieces can take longer in total.
bool RawLink::read_exact(std::uint8_t* p, std::size_t n, int timeout_ms) {
    while (n > 0) {
        // Bytes already decrypted sit inside OpenSSL and do not make the socket readable, so
        // polling while some are pending could time out with data at hand.
        if (SSL_pending(ssl_.get()) == 0) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
        }
        int r = SSL_read(ssl_.get(), p, static_cast<int>(n));
        if (r <= 0) {
            int err = SSL_get_error(ssl_.get(), r);
            ERR_clear_error();
            // What arrived held no application data, such as a session ticket, so wait again.
            if (err == SSL_ERROR_WANT_READ) continue;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Reads the fixed header first, since it tells how many payload bytes follow. An unconnected link,
// a timeout and a close all give the same empty result.
std::optional<Msg> RawLink::recv(int timeout_ms) {
    if (!ssl_) return std::nullopt;
    Msg m;
    if (!read_exact(m.h.data(), 56, timeout_ms)) return std::nullopt;
    m.payload.resize(m.in_len());
    if (!m.payload.empty() && !read_exact(m.payload.data(), m.payload.size(), timeout_ms))
        return std::nullopt;
    return m;
}

// Takes the next message on the link as the answer without comparing ids, so no other reply may be
// outstanding when it is called.
Msg RawLink::call(Msg m) {
    send(std::move(m));
    // A reply that must come: the limit only ends a hung test, and a key generation on a loaded
    // machine can take longer than the usual read limit.
    auto reply = recv(60000);
    if (!reply) throw std::runtime_error("no reply");
    return *reply;
}

// Collects whatever arrives until the link has been quiet for timeout_ms or has ended; the wait
// starts anew after each chunk.
Bytes RawLink::drain(int timeout_ms) {
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
        if (SSL_pending(ssl_.get()) == 0) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, timeout_ms) <= 0) return out;
        }
        int r = SSL_read(ssl_.get(), buf, sizeof buf);
        if (r <= 0) {
            int err = SSL_get_error(ssl_.get(), r);
            ERR_clear_error();
            if (err == SSL_ERROR_WANT_READ) continue;
            return out;
        }
        out.insert(out.end(), buf, buf + r);
    }
}

// Discards incoming data and returns true once the peer closes or the connection fails, false if
// the link stays open and silent for timeout_ms.
bool RawLink::closes(int timeout_ms) {
    std::uint8_t buf[4096];
    for (;;) {
        if (SSL_pending(ssl_.get()) == 0) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
        }
        int r = SSL_read(ssl_.get(), buf, sizeof buf);
        if (r <= 0) {
            int err = SSL_get_error(ssl_.get(), r);
            ERR_clear_error();
            if (err == SSL_ERROR_WANT_READ) continue;
            return true;
        }
    }
}

E2eClient::E2eClient(const std::filesystem::path& hsm_ca_file, const char* ciphers,
                     bool offer_tls13) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    // This list governs TLS 1.2 and older; TLS 1.3 suites are configured separately and stay at
    // their defaults.
    if (ciphers) SSL_CTX_set_cipher_list(ctx_.get(), ciphers);
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    if (!offer_tls13) SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx_.get(), hsm_ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // The SSL object now owns both buffers and frees them with itself; rbio_ and wbio_ are
    // borrowed pointers and must not be freed here.
    SSL_set_bio(ssl_.get(), rbio_, wbio_);
    // SSL_do_handshake needs the client role set beforehand, as no SSL_connect call sets it.
    SSL_set_connect_state(ssl_.get());
}

// Empties the outgoing buffer; reading an empty memory buffer returns a value below 1, which ends
// the loop.
Bytes E2eClient::take_output() {
    Bytes out;
    char buf[16384];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

void E2eClient::feed(const Bytes& bytes) {
    BIO_write(rbio_, bytes.data(), static_cast<int>(bytes.size()));
}

// Advances the handshake with the bytes fed so far: true when complete, false when it needs more
// from the peer. Either way there may be output waiting for take_output.
bool E2eClient::step() {
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) return true;
    int err = SSL_get_error(ssl_.get(), r);
    if (err != SSL_ERROR_WANT_READ) throw std::runtime_error("end-to-end handshake failed");
    return false;
}

// Returns the encrypted record and its running number. The plaintext must fit in one TLS record,
// at most 16384 bytes, because the count rises by one per call and e2e_request strips a single
// record header.
std::pair<Bytes, std::uint64_t> E2eClient::seal(const Bytes& plain) {
    if (SSL_write(ssl_.get(), plain.data(), static_cast<int>(plain.size())) <= 0)
        throw std::runtime_error("seal failed");
    // Braced initialisers are evaluated left to right, so the record is taken out before the
    // number advances.
    return {take_output(), write_seq_++};
}

// Expects a whole record including its 5-byte header. Decrypted data is never longer than the
// record, so a buffer of that size is enough.
std::optional<Bytes> E2eClient::open(const Bytes& record) {
    feed(record);
    Bytes out(record.size());
    int n = SSL_read(ssl_.get(), out.data(), static_cast<int>(out.size()));
    if (n <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string E2eClient::cipher() const {
    return SSL_get_cipher_name(ssl_.get());
}

std::string E2eClient::version() const {
    return SSL_get_version(ssl_.get());
}

// Members are initialised in the order the class declares them, so dir_ has to come after the four
// that read `dir`, as it moves from it.
HsmClient::HsmClient(std::uint16_t port, std::filesystem::path dir)
    : mgmt(port, dir),
      crypto(port, dir),
      mgmt_e2e(dir / "hsm_ca.pem"),
      crypto_e2e(dir / "hsm_ca.pem"),
      dir_(std::move(dir)) {}

// Runs the opening exchange on the management link: version, report, partition information,
// application initialisation. It gathers what later steps need: app_value for open_e2e, pairing
// for the cryptographic link, password_key and binding_value for encrypt_password.
ServerFacts HsmClient::management_handshake() {
    ServerFacts f;
    Msg version = mgmt.call(Msg::plain(10, Bytes{2, 9}));
    if (version.type() != 10 || version.payload.size() != 2)
        throw std::runtime_error("bad version reply");
    f.version = {version.payload[0], version.payload[1]};

    Bytes report(164, 0);
    set_le32(&report[0], 0x0F00D1E0);
    set_le32(&report[4], 0);
    set_le32(&report[8], 1);
    report[16] = 10;
    std::memcpy(&report[32], "linux:test", 10);
    // Uses send, not call, as no answer is read for this message; a reply to it would be taken for
    // the answer to the next request.
    mgmt.send(Msg::plain(0xAA, report));

    Msg info_req = Msg::plain(0xF4, Bytes(48, 0));
    info_req.h[53] = 1;
    Msg info = mgmt.call(info_req);
    if (info.status() != 0 || info.payload.size() < 64) throw std::runtime_error("bad F4 reply");
    // The name field is 16 bytes and need not end in a zero, so the length is bounded.
    f.partition.assign(reinterpret_cast<const char*>(info.payload.data()),
                       strnlen(reinterpret_cast<const char*>(info.payload.data()), 16));
    f.node_id = le32(&info.payload[16]);
    f.zone_id = le32(&info.payload[20]);
    std::memcpy(f.password_key.data(), &info.payload[24], 32);
    f.pairing = le64(&info.payload[56]);

    // Application initialisation as the vendor builder lays it out: 40-byte extended header,
    // one input and one output descriptor, 32 input bytes.
    Msg init;
    init.h[48] = 0x56;
    set_le16(&init.h[20], 0x92);
    set_le16(&init.h[18], 20);
    // A zero id lets send assign the next one.
    set_le64(&init.h[32], 0);
    // 84 bytes: the header fills 0 to 39, the two 6-byte descriptors start at 40 and 46, and the
    // input starts at 52.
    Bytes body(40 + 12 + 32, 0);
    body[1] = 1;
    body[2] = 1;
    set_le16(&body[4], 32);
    set_le16(&body[6], 20);
    set_le16(&body[8], 32);
    set_le16(&body[10], 20);
    set_le32(&body[20], 120);
    body[40] = 0;
    set_le16(&body[44], 32);
    body[46] = 1;
    set_le16(&body[48], 20);
    set_le16(&body[50], 20);
    // The name goes in the second half of the 32 input bytes, at 68; its limit of 16 characters
    // ends exactly at the body's end, 84.
    std::memcpy(&body[52 + 16], f.partition.data(), f.partition.size());
    set_le16(&init.h[16], static_cast<std::uint16_t>(body.size()));
    init.payload = body;
    Msg reply = mgmt.call(init);
    if (reply.status() != 0 || reply.payload.size() != 20 || be32(&reply.payload[0]) != 0)
        throw std::runtime_error("bad application initialisation reply");
    f.binding_value = be32(&reply.payload[4]);
    f.app_value = be32(&reply.payload[16]);
    // Stored only after every reply has passed its check, so a failed handshake leaves the earlier
    // facts in place.
    facts = f;
    return f;
}

// Opens an inner session over `link` and returns its full 32-bit handle. Needs facts.app_value, so
// management_handshake must have run. Message 75 is answered by 74 with the handle, then the TLS
// handshake travels as 67 answered by 68 and 69 answered by 71.
std::uint32_t HsmClient::open_e2e(RawLink& link, E2eClient& e2e, std::uint8_t flag) {
    Bytes init(8, 0);
    set_le32(&init[0], facts.app_value);
    init[4] = flag;
    Msg m = Msg::plain(75, init);
    m.h[52] = 1;
    Msg reply = link.call(m);
    if (reply.type() != 74 || reply.status() != 0 || reply.payload.size() < 4)
        throw std::runtime_error("bad end-to-end initialisation reply");
    std::uint32_t handle = le32(reply.payload.data());
    // Nothing has been fed yet, so this only produces the ClientHello, which the first round of
    // the loop takes out and sends.
    e2e.step();
    for (std::uint8_t type : {std::uint8_t{67}, std::uint8_t{69}}) {
        Msg step = Msg::plain(type, e2e.take_output());
        step.h[52] = 1;
        Msg answer = link.call(step);
        if (answer.status() != 0 || answer.type() != (type == 67 ? 68 : 71))
            throw std::runtime_error("bad handshake step reply");
        e2e.feed(answer.payload);
        bool done = e2e.step();
        // A full TLS 1.2 handshake has two client flights, so it must be complete once the answer
        // to the second has been fed in.
        if (type == 69 && !done) throw std::runtime_error("handshake not complete");
    }
    return handle;
}

// Builds an inner header and data, seals them and wraps the record in an outer message without
// sending it. `sequence`, if not null, receives the record number; `words` replaces the two header
// values at 42 and 44, which otherwise repeat the data size and `rlen`.
Msg HsmClient::e2e_request(E2eClient& e2e, std::uint32_t session, std::uint16_t opcode,
                           const Bytes& data, std::uint16_t rlen, std::uint64_t* sequence,
                           std::uint16_t cls,
                           std::optional<std::pair<std::uint16_t, std::uint16_t>> words) {
    // Drops the top two bits of the handle: 0xC0000005 becomes 5.
    std::uint32_t masked = session & 0x3FFFFFFF;
    std::array<std::uint8_t, 56> head{};
    // 8872 data bytes after the 56-byte header end at 8928, where a second fragment would start.
    std::size_t first = std::min<std::size_t>(data.size(), 8872);
    set_be32(&head[16], 0xFFFFFFFF);
    set_be16(&head[22], static_cast<std::uint16_t>(first));
    set_be32(&head[32], masked);
    set_be16(&head[36], cls);
    set_be16(&head[38], rlen);
    set_be16(&head[40], opcode);
    set_be16(&head[42], words ? words->first : static_cast<std::uint16_t>(data.size()));
    set_be16(&head[44], words ? words->second : rlen);
    set_be16(&head[46], static_cast<std::uint16_t>(data.size()));
    Bytes inner(head.begin(), head.end());
    inner.insert(inner.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first));
    // With 9000 data bytes, 8872 go in the first fragment and 128 in the second: its header takes
    // 8928 to 8959, its length sits at 8950, and its data runs from 8960 to 9087.
    if (data.size() > first) {
        // Second fragment: the first 32 header bytes again, marked and sized, at 8928.
        inner.resize(8928);
        inner.insert(inner.end(), head.begin(), head.begin() + 32);
        inner[8928 + 20] = 1;
        set_be16(&inner[8928 + 22], static_cast<std::uint16_t>(data.size() - first));
        inner.insert(inner.end(), data.begin() + static_cast<std::ptrdiff_t>(first), data.end());
    }
    // Sealing advances the inner TLS state, so requests must reach the peer in the order they were
    // built.
    auto [record, seq] = e2e.seal(inner);
    if (sequence) *sequence = seq;
    Msg m;
    m.h[48] = 0x56;
    set_le32(&m.h[8], masked);
    set_le16(&m.h[20], opcode);
    m.h[51] = 1;
    m.h[52] = 2;
    // The 5-byte TLS record header is not sent; the length here and the number in the 28-byte
    // prefix stand in its place.
    std::uint32_t body_len = static_cast<std::uint32_t>(record.size() - 5);
    m.payload.assign(28, 0);
    set_be64(&m.payload[0], seq);
    set_le32(&m.payload[16], body_len);
    // Room for the reply: the data, the 56-byte inner header and 24 bytes more, so an `rlen` of
    // 100 gives 180.
    set_le32(&m.payload[20], rlen + 56u + 24u);
    m.payload.insert(m.payload.end(), record.begin() + 5, record.end());
    set_le16(&m.h[16], static_cast<std::uint16_t>(m.payload.size()));
    return m;
}

// Undoes the wrapping of a reply. An outer error, or a reply not marked as end-to-end, returns
// early with only the outer status set and leaves the inner session untouched; a record that fails
// to decrypt throws.
E2eReply HsmClient::open_reply(E2eClient& e2e, const Msg& reply) {
    E2eReply r;
    r.outer_status = reply.status();
    if (r.outer_status != 0 || reply.e2e() != 2 || reply.payload.size() < 8) return r;
    // The record body comes first and its 8-byte sequence number last.
    std::size_t n = reply.payload.size() - 8;
    r.sequence = be64(&reply.payload[n]);
    // Rebuilds the record header that TLS expects: application data, version 1.2, then the length.
    // A body of 300 bytes gets length bytes 1 and 44.
    Bytes record{23, 3, 3, 0, 0};
    set_be16(&record[3], static_cast<std::uint16_t>(n));
    record.insert(record.end(), reply.payload.begin(), reply.payload.begin() + n);
    auto plain = e2e.open(record);
    if (!plain || plain->size() < 56) throw std::runtime_error("reply did not open");
    r.code = be32(&(*plain)[24]);
    std::size_t first = (static_cast<std::size_t>((*plain)[22]) << 8) | (*plain)[23];
    r.data.assign(plain->begin() + 56, plain->begin() + 56 + std::min(first, plain->size() - 56));
    // Same layout as in e2e_request: the second fragment's header starts at 8928, so its length is
    // at 8950 and its data at 8960.
    if (plain->size() > 8960) {
        std::size_t second = (static_cast<std::size_t>((*plain)[8950]) << 8) | (*plain)[8951];
        r.data.insert(r.data.end(), plain->begin() + 8960, plain->begin() + 8960 + second);
    }
    return r;
}

// Runs one command on the management session. Request and reply must go through the same
// E2eClient, since each side's record counter advances with every message.
E2eReply HsmClient::command(std::uint16_t opcode, const Bytes& data, std::uint16_t rlen,
                            std::uint16_t cls) {
    Msg reply = mgmt.call(e2e_request(mgmt_e2e, mgmt_session, opcode, data, rlen, nullptr, cls));
    return open_reply(mgmt_e2e, reply);
}

// Like command, but on the cryptographic link and session, with the two parameters placed in the
// header words at 42 and 44.
E2eReply HsmClient::crypto_command(std::uint16_t opcode, std::uint16_t param1, std::uint16_t param2,
                                   const Bytes& data, std::uint16_t rlen, std::uint16_t cls) {
    Msg reply = crypto.call(e2e_request(crypto_e2e, crypto_session, opcode, data, rlen, nullptr,
                                        cls, std::pair{param1, param2}));
    return open_reply(crypto_e2e, reply);
}

// The order is fixed: the handshake supplies the facts, the management session carries both
// authorisations, and the cryptographic session can be authorised only once its handle is known.
// Any refusal throws.
void HsmClient::connect() {
    management_handshake();
    mgmt_session = open_e2e(mgmt, mgmt_e2e, 1);
    Bytes block(24, 0);
    // The session that carries the command goes in masked at 12, the handle being authorised goes
    // in whole at 20.
    set_be32(&block[12], mgmt_session & 0x3FFFFFFF);
    set_be32(&block[20], mgmt_session);
    if (command(0xDD, block).code != 0) throw std::runtime_error("management authorisation");
    Msg pairing = Msg::plain(0xF5, Bytes(48, 0));
    // The pairing value learnt on the management link is presented on the cryptographic one, ahead
    // of that link's own session.
    set_le64(pairing.payload.data(), facts.pairing);
    pairing.h[53] = 1;
    if (crypto.call(pairing).status() != 0) throw std::runtime_error("cryptographic info");
    crypto_session = open_e2e(crypto, crypto_e2e, 0);
    // Only the handle to authorise changes; the command still travels on the management session,
    // so the field at 12 stays.
    set_be32(&block[20], crypto_session);
    if (command(0xDD, block).code != 0) throw std::runtime_error("cryptographic authorisation");
}

// Encrypts password, handle and binding value, the latter two as 4 big-endian bytes each, with
// AES-256-CBC under the key from the handshake. The result is the 16-byte IV followed by the
// ciphertext, and it fits only the session whose handle went in.
Bytes HsmClient::encrypt_password(const std::string& password, std::uint32_t handle,
                                  std::uint32_t binding) const {
    Bytes plain(password.begin(), password.end());
    plain.resize(plain.size() + 8);
    set_be32(&plain[password.size()], handle);
    set_be32(&plain[password.size() + 4], binding);
    // Always adds 1 to 16 bytes: a 5-character password makes 13 bytes and gets 3, while an
    // 8-character one makes 16 and gets a full block of 16, for 48 bytes of output with the IV.
    std::uint8_t pad = static_cast<std::uint8_t>(16 - plain.size() % 16);
    plain.insert(plain.end(), pad, pad);
    Bytes out(16 + plain.size());
    // The random IV is written at the front of the output, and the cipher is initialised from
    // there.
    RAND_bytes(out.data(), 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, facts.password_key.data(), out.data());
    // The padding is already in place, so OpenSSL must not add its own; with whole blocks
    // EncryptUpdate then emits everything and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data() + 16, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Lays out the 64-byte block shared by the user commands: session at 12, type at 20, name length
// at 24, name from 28, secret length at 60. The secret itself is appended by the caller.
Bytes HsmClient::user_block(std::uint32_t type, const std::string& name, std::uint32_t secret_len,
                            std::uint32_t session) const {
    Bytes b(64, 0);
    set_be32(&b[12], session & 0x3FFFFFFF);
    set_be32(&b[20], type);
    set_be32(&b[24], static_cast<std::uint32_t>(name.size()));
    // Copying at most 31 bytes leaves the last byte of the name field, at 59, zero.
    std::memcpy(&b[28], name.data(), std::min<std::size_t>(name.size(), 31));
    set_be32(&b[60], secret_len);
    return b;
}

// Returns the command's result code, 0 on success. The password is encrypted for the management
// session, so connect must have run.
std::uint32_t HsmClient::login(std::uint32_t type, const std::string& name,
                               const std::string& password) {
    Bytes ct = encrypt_password(password, mgmt_session, facts.binding_value);
    Bytes data = user_block(type, name, static_cast<std::uint32_t>(ct.size()), mgmt_session);
    data[8] = 0x10;
    data[11] = 0x10;
    data.insert(data.end(), ct.begin(), ct.end());
    // A login has a fixed size of 549 bytes, whatever the password length; the rest is zeros, and
    // the field at 60 tells the real ciphertext length.
    data.resize(64 + 484 + 1, 0);
    return command(0x0D, data).code;
}

std::uint32_t HsmClient::logout() {
    Bytes block(20, 0);
    set_be32(&block[12], mgmt_session & 0x3FFFFFFF);
    return command(0x0E, block).code;
}

// Same block and encrypted password as login, but the data ends right after the ciphertext,
// without padding.
std::uint32_t HsmClient::create_user(std::uint32_t type, const std::string& name,
                                     const std::string& password) {
    Bytes ct = encrypt_password(password, mgmt_session, facts.binding_value);
    Bytes data = user_block(type, name, static_cast<std::uint32_t>(ct.size()), mgmt_session);
    data.insert(data.end(), ct.begin(), ct.end());
    return command(0x03, data).code;
}

// Addresses users of type 1 only, and a secret length of 0 says that no ciphertext follows.
std::uint32_t HsmClient::delete_user(const std::string& name) {
    return command(0xA1, user_block(1, name, 0, mgmt_session)).code;
}

// Also limited to type 1; the block names the user and the new password follows it, encrypted for
// the current session.
std::uint32_t HsmClient::change_password(const std::string& name, const std::string& password) {
    Bytes ct = encrypt_password(password, mgmt_session, facts.binding_value);
    Bytes data = user_block(1, name, static_cast<std::uint32_t>(ct.size()), mgmt_session);
    data.insert(data.end(), ct.begin(), ct.end());
    return command(0x09, data).code;
}

Bytes key_block(std::size_t size, std::uint32_t session, std::uint64_t key,
                std::uint32_t attribute) {
    // Every key block holds at least the key field.
    Bytes b(std::max<std::size_t>(size, 32), 0);
    set_be32(&b[12], session & 0x3FFFFFFF);
    b[18] = 4;
    set_be64(&b[24], key);
    // The attribute takes bytes 32 to 35 and is written only if the caller asked for 40 bytes or
    // more; with a smaller size it is silently left out.
    if (size >= 40) set_be32(&b[32], attribute);
    return b;
}

}  // namespace sim_test
