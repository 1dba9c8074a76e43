// A small, blocking raw client of the simulated cluster, written for the tests only: it lays
// out frames byte by byte from the protocol description, so the simulator's own codecs are
// checked against an independent reading of the layouts.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim_test {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t le32(const std::uint8_t* p);
std::uint64_t le64(const std::uint8_t* p);
std::uint32_t be32(const std::uint8_t* p);
std::uint64_t be64(const std::uint8_t* p);
void set_le16(std::uint8_t* p, std::uint16_t v);
void set_le32(std::uint8_t* p, std::uint32_t v);
void set_le64(std::uint8_t* p, std::uint64_t v);
void set_be16(std::uint8_t* p, std::uint16_t v);
void set_be32(std::uint8_t* p, std::uint32_t v);
void set_be64(std::uint8_t* p, std::uint64_t v);

struct Msg {
    std::array<std::uint8_t, 56> h{};
    Bytes payload;

    std::uint32_t status() const { return le32(&h[0]); }
    std::uint32_t session() const { return le32(&h[8]); }
    std::uint16_t in_len() const { return static_cast<std::uint16_t>(h[16] | (h[17] << 8)); }
    std::uint16_t opcode() const { return static_cast<std::uint16_t>(h[20] | (h[21] << 8)); }
    std::uint64_t id() const { return le64(&h[32]); }
    std::uint8_t type() const { return h[48]; }
    std::uint8_t e2e() const { return h[52]; }

    static Msg plain(std::uint8_t type, Bytes payload = {});
};

struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// One outer TLS link to one simulated HSM.
class RawLink {
  public:
    RawLink(std::uint16_t port, const std::filesystem::path& dir, bool client_cert = true);
    ~RawLink();
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    bool connected() const { return ssl_ != nullptr; }
    // Stamps a fresh request identifier unless one is set; returns it.
    std::uint64_t send(Msg m);
    void send_raw(const Bytes& bytes);
    // The next frame, or nothing on time-out or when the server closed the link.
    std::optional<Msg> recv(int timeout_ms = 5000);
    // Sends and waits for the reply.
    Msg call(Msg m);
    // True when the server closes the link within the time-out without sending a whole frame.
    bool closes(int timeout_ms = 3000);
    // The bytes that arrive before the server goes quiet or closes (for partial frames).
    Bytes drain(int timeout_ms);

  private:
    bool read_exact(std::uint8_t* p, std::size_t n, int timeout_ms);

    int fd_ = -1;
    std::unique_ptr<SSL_CTX, SslDeleter> ctx_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    std::uint64_t next_id_ = 1;
};

// The client end of the end-to-end TLS session, run by OpenSSL over memory buffers.
class E2eClient {
  public:
    explicit E2eClient(const std::filesystem::path& hsm_ca_file, const char* ciphers = nullptr,
                       bool offer_tls13 = false);
    std::string version() const;
    Bytes take_output();
    void feed(const Bytes& bytes);
    // Handshake progress: true once complete.
    bool step();
    // Seals one plaintext into one record; returns the record (5-byte header included) and its
    // sequence number.
    std::pair<Bytes, std::uint64_t> seal(const Bytes& plain);
    std::optional<Bytes> open(const Bytes& record);
    std::string cipher() const;

  private:
    std::unique_ptr<SSL_CTX, SslDeleter> ctx_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
    std::uint64_t write_seq_ = 1;
};

// What the management handshake learns.
struct ServerFacts {
    std::array<std::uint8_t, 2> version{};
    std::string partition;
    std::uint32_t node_id = 0;
    std::uint32_t zone_id = 0;
    std::array<std::uint8_t, 32> password_key{};
    std::uint64_t pairing = 0;
    std::uint32_t app_value = 0;
    std::uint32_t binding_value = 0;
};

// The reply to one end-to-end command.
struct E2eReply {
    std::uint32_t outer_status = 0;
    std::uint32_t code = 0;  // inner reply packet, bytes 24-27
    Bytes data;              // reply data: response header and command data
    std::uint64_t sequence = 0;
};

// A connected HSM as the provider sees it: management and cryptographic links with their
// end-to-end channels, authorised.
class HsmClient {
  public:
    HsmClient(std::uint16_t port, std::filesystem::path dir);

    ServerFacts management_handshake();
    std::uint32_t open_e2e(RawLink& link, E2eClient& e2e, std::uint8_t flag);
    // Full sequence: handshake, both channels, both authorisations.
    void connect();

    // An end-to-end request: outer frame plus inner packet for `opcode` with `data`.
    // `words` sets the two command words (param1, param2) in place of data length and rlen.
    Msg e2e_request(E2eClient& e2e, std::uint32_t session, std::uint16_t opcode, const Bytes& data,
                    std::uint16_t rlen, std::uint64_t* sequence = nullptr, std::uint16_t cls = 0,
                    std::optional<std::pair<std::uint16_t, std::uint16_t>> words = {});
    E2eReply open_reply(E2eClient& e2e, const Msg& reply);
    E2eReply command(std::uint16_t opcode, const Bytes& data, std::uint16_t rlen = 16,
                     std::uint16_t cls = 0);
    // A cryptographic command (class 4 unless given) on the cryptographic link.
    E2eReply crypto_command(std::uint16_t opcode, std::uint16_t param1, std::uint16_t param2,
                            const Bytes& data, std::uint16_t rlen, std::uint16_t cls = 4);

    Bytes encrypt_password(const std::string& password, std::uint32_t handle,
                           std::uint32_t binding) const;
    std::uint32_t login(std::uint32_t type, const std::string& name, const std::string& password);
    std::uint32_t logout();
    std::uint32_t create_user(std::uint32_t type, const std::string& name,
                              const std::string& password);
    std::uint32_t delete_user(const std::string& name);
    std::uint32_t change_password(const std::string& name, const std::string& password);
    Bytes user_block(std::uint32_t type, const std::string& name, std::uint32_t secret_len,
                     std::uint32_t session) const;

    RawLink mgmt;
    RawLink crypto;
    E2eClient mgmt_e2e;
    E2eClient crypto_e2e;
    ServerFacts facts;
    std::uint32_t mgmt_session = 0;
    std::uint32_t crypto_session = 0;

  private:
    std::filesystem::path dir_;
};

Bytes read_file(const std::filesystem::path& p);

}  // namespace sim_test
