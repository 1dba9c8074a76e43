// The inner TLS session of the end-to-end channel (D1: OpenSSL runs the handshake over memory
// BIOs; the records are sealed and opened by our own AEAD layer under explicit numbers).
#include <kestrion_provider_common/e2e_encryption/e2e_encryption.hpp>

#include <kestrion_provider_common/server_connection/server_connection.hpp>
#include <kestrion_sdk_common/loaded_files.hpp>
#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/private_library_context.hpp>
#include <openssl_sys_binding/tls_record.hpp>
#include <orvo_marshaling/common/request_errors.hpp>

#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>

namespace kestrion_provider_common::e2e_encryption {
namespace {
constexpr std::string_view log_target = "kestrion_provider_common::e2e_encryption";
using openssl_sys_binding::BioPtr;
using openssl_sys_binding::EvpPkeyPtr;
using openssl_sys_binding::SslCtxPtr;
using openssl_sys_binding::SslPtr;
using openssl_sys_binding::X509Ptr;
namespace tls_record = openssl_sys_binding::tls_record;

// In OpenSSL's cipher-list syntax "+" demands both properties and ":" joins alternatives, so every
// suite here pairs an ephemeral key exchange with an AEAD cipher. A CBC suite added to the list
// could be agreed in the handshake, yet its records are not of the form that the record layer
// seals.
constexpr const char* kAeadSuites = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM";

// Empties the calling thread's OpenSSL error queue, oldest entry first, into one text joined by
// commas. The queue is gone afterwards, so a caller that needs the text twice has to keep it, as
// step() does, and a look at the queue with ERR_peek_last_error must come first, as in build().
std::string error_stack() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        // This form cuts an entry that is longer than the buffer and still ends it with a zero
        // byte, so the append below stays in bounds.
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += ", ";
        text += buffer;
    }
    return text.empty() ? std::string("no error on the stack") : text;
}

EstablishE2eError internal(std::string cause) {
    return EstablishE2eError(EstablishE2eError::Kind::Internal, std::move(cause));
}

// The PEM reader calls this when the key is encrypted and a passphrase is needed. Returning -1
// makes the read fail; without a callback OpenSSL's default one would prompt on the terminal and
// could block the host process.
int refuse_encrypted_key(char*, int, int, void*) {
    KLOG_ERROR("Fail to read the pem file. Reason: pem file is encrypted");
    return -1;
}

// OpenSSL passes only the store context, so the session is looked up in its ex data and the flag
// in the session's app data, where build() put its address. This gives each session its own flag
// without a global.
int verify_trampoline(int preverified, X509_STORE_CTX* context) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // A missing session or a cleared app data pointer, as finish() leaves it, counts as flag off,
    // the stricter setting.
    const bool* flag = ssl != nullptr ? static_cast<const bool*>(SSL_get_app_data(ssl)) : nullptr;
    return certificate_verification_callback(preverified == 1, context, flag != nullptr && *flag)
               ? 1
               : 0;
}

// Puts the client's certificate, its chain and its key into the context. The key goes last because
// OpenSSL compares it with the certificate already set, so a key that belongs to another
// certificate fails here and not during the handshake.
std::expected<void, EstablishE2eError> configure_connector_for_client_auth(
    SSL_CTX* ctx,
    const connection_mgmt::authentication_data::E2EClientAuthenticationData& identity) {
    BioPtr certs(BIO_new_mem_buf(identity.certificate.data(),
                                 static_cast<int>(identity.certificate.size())));
    bool first = true;
    while (X509Ptr cert =
               openssl_sys_binding::read_pem_certificate(certs.get(), tls_library_context())) {
        // The order in the PEM text decides: the first certificate is the client's own, the later
        // ones are sent as its chain. With an intermediate in first place the key would not match
        // it.
        if (first) {
            if (SSL_CTX_use_certificate(ctx, cert.get()) != 1)
                return std::unexpected(internal(error_stack()));
            KLOG_TRACE("Client certificate for mTLS is added successfully.");
            first = false;
        } else {
            // The add1 form takes a reference of its own, so `cert` may release its reference at
            // the end of each round. The add0 form would take over the caller's and lead to a
            // double free.
            if (SSL_CTX_add1_chain_cert(ctx, cert.get()) != 1)
                return std::unexpected(internal(error_stack()));
            KLOG_TRACE("Extra client certificate chain for mTLS is added successfully.");
        }
    }
    ERR_clear_error();  // the end of the PEM sequence
    const auto key_text = identity.private_key.view();
    // The BIO reads the key text in place without copying it, so the storage behind key_text has
    // to stay alive until the key is parsed.
    BioPtr key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey_ex(key_bio.get(), nullptr, refuse_encrypted_key, nullptr,
                                              tls_library_context(), nullptr));
    if (!key) return std::unexpected(internal(error_stack()));
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        return std::unexpected(internal(error_stack()));
    KLOG_TRACE("Client private key for mTLS is added successfully.");
    return {};
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

std::string EstablishE2eError::message() const {
    switch (kind_) {
        case Kind::CertFile:
            return "Unable to process cert file: " + path_ + ". Error: " + cause_;
        case Kind::MinTlsVersion:
            // The version is printed as OpenSSL's number: TLS1_2_VERSION is 0x0303, so a failure
            // in build() reads "SslVersion(771)".
            return fmt::format("Unable to set Minimum Tls version: SslVersion({}). Error: {}",
                               version_, cause_);
        case Kind::MaxTlsVersion:
            return fmt::format("Unable to set Maximum Tls version: SslVersion({}). Error: {}",
                               version_, cause_);
        case Kind::Internal:
            return "Unable to establish E2E. Error: " + cause_;
        case Kind::InvalidFutureState:
            return "Invalid future state found when negotiating E2E";
    }
    return {};
}

std::string EstablishE2eError::debug() const {
    // Indexed by the value of Kind, so the names have to follow the order of the enum.
    static constexpr const char* names[] = {"CertFile", "MinTlsVersion", "MaxTlsVersion",
                                            "Internal", "InvalidFutureState"};
    return std::string(names[static_cast<int>(kind_)]) + "(" + message() + ")";
}

std::string SetSequenceNumberError::message() const {
    if (kind_ == Kind::AlreadyProcessed) {
        return fmt::format("Sequence number {} has already been processed.", sequence_);
    }
    // TooFarAhead and BehindWindow share this text. Which side was missed, and by which bound,
    // shows in debug() alone.
    return fmt::format("Sequence number {} is outside of window.", sequence_);
}

std::string SetSequenceNumberError::debug() const {
    switch (kind_) {
        case Kind::TooFarAhead:
            return fmt::format("TooFarAhead({}, {})", sequence_, bound_);
        case Kind::BehindWindow:
            return fmt::format("BehindWindow({}, {})", sequence_, bound_);
        case Kind::AlreadyProcessed:
            return fmt::format("AlreadyProcessed({})", sequence_);
    }
    return {};
}

namespace {
// One row per kind. `text` is a format string for the kinds that message() formats and is returned
// as it stands for the others; `cause` and `retryable` are the answers of error_cause() and
// retryable() where no inner error decides.
struct E2eRow {
    const char* name;
    const char* text;
    bool cause;
    bool retryable;
};
// The row number is the value of E2eEncryptionError::Kind. The number of placeholders in a text
// must also fit the arguments in message(): too few arguments make fmt throw while an error is
// being reported.
constexpr E2eRow e2e_rows[] = {
    {"InvalidCACertPath", "Invalid Certificate Authority file location: {}.", false, false},
    {"CACertProcessingFailed", "CA certificate processing failed with TLS library.", false, false},
    {"InvalidTlsVersion", "Invalid cipherset used for e2e handshake. Error: {}", true, false},
    {"InvalidStatusRequestType", "Client failed to set request type.", true, false},
    {"HostVerificationFailed", "Failed to setup a callback for host verification for E2E.", true,
     false},
    {"ServerConnection", "{}", true, true},
    {"HandshakeStepRequestFailed", "E2E handshake step. Request type failed: {}. Reason: {}", true,
     true},
    {"HandshakeStepResponseFailed", "E2E handshake step. Response type failed: {}. Reason: {}",
     true, true},
    {"NegotiateFailed", "TLS negotiation failed. Internal error: {}.", true, true},
    {"E2eIoServerStreamReadFailed", "Failed to read from the server stream.", true, true},
    {"E2eInitializeFailed", "Failed to initialize E2E with the HSM.", true, true},
    {"E2eInitializeResponseFailed", "Failed to process initialize response from the HSM.", true,
     true},
    {"EncryptFailed", "Failed to encrypt using E2e session keys.", true, true},
    {"EncryptFormattingFailed", "Failed to format encrypted request.", true, true},
    {"DecryptFailed", "Failed to decrypt using e2e.", true, true},
    {"E2eResponseHeaderFailed", "E2E response header processing failed.", true, true},
    {"E2eResponseLengthExceeded", "E2E response received with length larger than allowed maximum.",
     true, true},
    {"E2eResponseFormattingFailed", "E2E response payload processing failed.", true, false},
    {"Disconnected", "E2E connection to the HSM is disconnected. Error: {}", true, false},
    {"ServerResponseError", "Received error from the server. Error: {}", true, true},
};
}  // namespace

std::string E2eEncryptionError::message() const {
    const E2eRow& row = e2e_rows[static_cast<int>(kind_)];
    switch (kind_) {
        case Kind::InvalidTlsVersion:
        case Kind::ServerConnection:
        case Kind::ServerResponseError:
            // The text comes from the table at run time, so fmt's compile-time check has to be
            // bypassed with fmt::runtime. A missing inner error prints as an empty string.
            return fmt::format(fmt::runtime(row.text), inner_ ? inner_->message() : std::string());
        case Kind::HandshakeStepRequestFailed:
        case Kind::HandshakeStepResponseFailed:
            // message_type_ is an 8-bit integer that fmt prints as a number, not as a character:
            // type 3 with text "x" gives "Request type failed: 3. Reason: x".
            return fmt::format(fmt::runtime(row.text), message_type_, text_);
        case Kind::InvalidCACertPath:
        case Kind::NegotiateFailed:
        case Kind::Disconnected:
            return fmt::format(fmt::runtime(row.text), text_);
        default:
            // No formatting happens here, so braces in such a row would appear literally. A kind
            // that gains a placeholder needs a case above.
            return row.text;
    }
}

std::string E2eEncryptionError::debug() const {
    const E2eRow& row = e2e_rows[static_cast<int>(kind_)];
    using orvo_marshaling::common::quoted_text;
    switch (kind_) {
        case Kind::InvalidTlsVersion:
        case Kind::ServerConnection:
        case Kind::ServerResponseError:
            return fmt::format("{}({})", row.name, inner_ ? inner_->debug() : std::string());
        case Kind::HandshakeStepRequestFailed:
        case Kind::HandshakeStepResponseFailed:
            return fmt::format("{}({}, {})", row.name, message_type_, quoted_text(text_));
        case Kind::InvalidCACertPath:
        case Kind::NegotiateFailed:
        case Kind::Disconnected:
            return fmt::format("{}({})", row.name, quoted_text(text_));
        default:
            return row.name;
    }
}

bool E2eEncryptionError::error_cause() const {
    // For these two kinds the verdict belongs to the wrapped error: a RequestError or
    // FirmwareError knows better than the table whether it counts. InvalidTlsVersion also has an
    // inner error but keeps its row, and a null inner error falls back to the row too.
    if ((kind_ == Kind::ServerConnection || kind_ == Kind::ServerResponseError) && inner_) {
        return inner_->error_cause();
    }
    return e2e_rows[static_cast<int>(kind_)].cause;
}

bool E2eEncryptionError::retryable() const {
    // The same delegation as in error_cause(); the two conditions have to stay alike, or one error
    // would be judged by two different sources.
    if ((kind_ == Kind::ServerConnection || kind_ == Kind::ServerResponseError) && inner_) {
        return inner_->retryable();
    }
    return e2e_rows[static_cast<int>(kind_)].retryable;
}

E2eEncryptionError from_establish_e2e_error(EstablishE2eError error) {
    switch (error.kind()) {
        case EstablishE2eError::Kind::CertFile:
            // Only the path is carried on, the cause is not. The verdict changes as well:
            // EstablishE2eError reports error_cause() true, the InvalidCACertPath row false.
            return E2eEncryptionError(E2eEncryptionError::Kind::InvalidCACertPath, error.path());
        case EstablishE2eError::Kind::MinTlsVersion:
        case EstablishE2eError::Kind::MaxTlsVersion:
            return E2eEncryptionError::invalid_tls_version(std::move(error));
        case EstablishE2eError::Kind::Internal:
            // Takes the bare cause and not message(), since the NegotiateFailed text puts its own
            // introduction in front.
            return E2eEncryptionError(E2eEncryptionError::Kind::NegotiateFailed, error.cause());
        case EstablishE2eError::Kind::InvalidFutureState:
            break;
    }
    return E2eEncryptionError(E2eEncryptionError::Kind::NegotiateFailed,
                              "Invalid future state found when negotiating E2E");
}

E2eEncryptionError from_set_sequence_number_error(const SetSequenceNumberError& error) {
    if (error.kind() == SetSequenceNumberError::Kind::AlreadyProcessed) {
        // A number seen twice ends in Disconnected, which is not retryable. For number 5 the text
        // closes with "Sequence number 5 has already been processed."
        return E2eEncryptionError(
            E2eEncryptionError::Kind::Disconnected,
            "Unordered sequence number handling failed. Error: " + error.message());
    }
    // DecryptFailed has no field for a reason, so the log line is the only place where the refused
    // number remains.
    KLOG_ERROR("{}", error.message());
    return E2eEncryptionError(E2eEncryptionError::Kind::DecryptFailed);
}

// ---------------------------------------------------------------------------------------------
// Window and record streams

std::expected<void, SetSequenceNumberError> ReplayWindow::admit(std::uint64_t n) {
    using Kind = SetSequenceNumberError::Kind;
    // The upper limit is checked first and is exclusive. With base 1 the limit is 1025: 1024 is
    // admitted, 1025 is refused. It keeps a single far-off number from pushing the window past all
    // replies still on their way.
    if (n >= base_ + max_ahead)
        return std::unexpected(SetSequenceNumberError(Kind::TooFarAhead, n, base_ + max_ahead));
    if (n < base_) return std::unexpected(SetSequenceNumberError(Kind::BehindWindow, n, base_));
    if (n - base_ < window_size) {
        // Inside the window a number owns the slot n % 128. No two of the 128 tracked numbers
        // share a slot, so a set slot means this very number was admitted before.
        if (slots_[n % window_size])
            return std::unexpected(SetSequenceNumberError(Kind::AlreadyProcessed, n));
    } else {
        // Slides just far enough that n becomes the last tracked number. With base 1 and n = 130
        // the new base is 3, and the window covers 3 to 130.
        const std::uint64_t new_base = n - (window_size - 1);
        if (new_base < base_ + window_size) {
            // Frees only the slots of the numbers that drop out, because the new numbers at the
            // top reuse them. In the example slots 1 and 2 are cleared, and slot 2 is then taken
            // by 130 (130 % 128 = 2). Left set, they would make unseen numbers look processed.
            for (std::uint64_t s = base_; s < new_base; ++s) slots_[s % window_size] = false;
        } else {
            // The jump leaves no overlap between the old window and the new one, so every slot is
            // stale. From base 1 this starts at n = 256, where the new base is 129.
            slots_.fill(false);
        }
        base_ = new_base;
    }
    slots_[n % window_size] = true;
    return {};
}

std::uint64_t E2eConnectionInner::get_write_sequence_number() const {
    // The layer is dereferenced unchecked, so the session must already carry one. finish()
    // installs it before it hands the session over, and encrypt_into() tests for it before calling
    // this.
    const std::uint64_t n = tls_record::attached_record_layer(ssl_.get())->write_sequence_number();
    KLOG_TRACE("Received write sequence number as: {}", n);
    return n;
}

void E2eConnectionInner::set_next_read_sequence_number(std::uint64_t n) {
    KLOG_TRACE("Setting sequence number to {}", n);
    tls_record::attached_record_layer(ssl_.get())->set_read_sequence_number(n);
}

std::expected<void, SetSequenceNumberError>
E2eConnectionInner::set_next_read_sequence_number_checked(std::uint64_t n) {
    {
        // The lock covers the window and the set of arrivals, which the link's reader also changes
        // through admit_on_arrival(). It does not cover the record layer.
        std::lock_guard lock(replies_->mutex);
        // A number found here passed the window when it arrived, so the window is not asked again;
        // erasing it uses up that one permission. Say 5 arrived and later 200, which moved the
        // base to 73: opening 5 still works once, and a second attempt meets the window and is
        // refused as BehindWindow.
        if (replies_->arrived.erase(n) == 0) {
            if (auto admitted = replies_->window.admit(n); !admitted) return admitted;
        }
    }
    // Setting the number and opening the record are two steps on shared state outside the lock.
    // Two decrypt() calls on one session must therefore not overlap, or a record would be opened
    // under the other's number.
    set_next_read_sequence_number(n);
    return {};
}

void E2eConnectionInner::admit_on_arrival(std::uint64_t n) {
    std::lock_guard lock(replies_->mutex);
    // A refused number is not remembered: opening it later meets the window again and gets
    // the same refusal.
    if (!replies_->window.admit(n)) return;
    replies_->arrived.insert(n);
    // Replies whose callers never open them would otherwise pile up. The 4097th entry pushes out
    // the lowest number, which by then lies far behind the 128-number window, so opening that
    // reply later ends in BehindWindow.
    if (replies_->arrived.size() > Replies::arrived_limit) {
        replies_->arrived.erase(replies_->arrived.begin());
    }
}

std::expected<void, E2eEncryptionError> tls_packet_should_contain_application_data(
    std::uint8_t type) {
    // Used in both directions on the first byte of a record, the content type in the TLS record
    // header. An alert, type 21, thus becomes Disconnected, with the type number in the text.
    if (type == static_cast<std::uint8_t>(tls_record::RecordType::APPLICATION_DATA)) return {};
    KLOG_ERROR("Found non application record during encryption.");
    return std::unexpected(E2eEncryptionError(
        E2eEncryptionError::Kind::Disconnected,
        fmt::format(
            "Expected application data record: APPLICATION_DATA, Instead found record of type: {}.",
            type)));
}

std::expected<std::pair<std::vector<std::uint8_t>, std::uint64_t>, E2eEncryptionError>
E2eConnectionInner::encrypt(std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> record;
    auto n = encrypt_into(plaintext, record);
    if (!n) return std::unexpected(std::move(n.error()));
    return std::pair{std::move(record), *n};
}

std::expected<std::uint64_t, E2eEncryptionError> E2eConnectionInner::encrypt_into(
    std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& record) {
    auto* layer = tls_record::attached_record_layer(ssl_.get());
    // An empty packet is refused before a number is read or anything is sealed, so the refusal
    // costs no sequence number.
    if (layer == nullptr || plaintext.empty()) {
        return std::unexpected(E2eEncryptionError(E2eEncryptionError::Kind::EncryptFailed));
    }
    // Read before sealing, because it names the next record to be written; after seal_into() it
    // would no longer be the number of this one. The peer needs exactly this value to open the
    // record, so nothing else may seal on the session in between.
    const std::uint64_t n = get_write_sequence_number();
    if (auto sealed = layer->seal_into(plaintext, record); !sealed) {
        KLOG_TRACE("Failed to read tls packet: {} {}", sealed.error().debug(),
                   sealed.error().message());
        return std::unexpected(E2eEncryptionError(E2eEncryptionError::Kind::EncryptFailed));
    }
    // Relies on a successful seal having left a whole record in the buffer, whose byte 0 is the
    // type.
    if (auto checked = tls_packet_should_contain_application_data(record[0]); !checked) {
        return std::unexpected(checked.error());
    }
    return n;
}

std::expected<kestrion_secret_alloc::SecretVec, E2eEncryptionError> E2eConnectionInner::decrypt(
    std::span<const std::uint8_t> record, std::uint64_t n) {
    // Also guards the access to record[0] just below.
    if (record.empty())
        return std::unexpected(E2eEncryptionError(E2eEncryptionError::Kind::DecryptFailed));
    // The type is checked before the number is admitted, so an alert or handshake record leaves
    // the window untouched. It also yields Disconnected, which is not retryable, where a failed
    // opening yields the retryable DecryptFailed.
    if (auto checked = tls_packet_should_contain_application_data(record[0]); !checked) {
        return std::unexpected(checked.error());
    }
    auto* layer = tls_record::attached_record_layer(ssl_.get());
    if (layer == nullptr)
        return std::unexpected(E2eEncryptionError(E2eEncryptionError::Kind::DecryptFailed));
    // The number is admitted before the record is opened: a record that then fails to open
    // keeps its number spent.
    if (auto admitted = set_next_read_sequence_number_checked(n); !admitted) {
        return std::unexpected(from_set_sequence_number_error(admitted.error()));
    }
    // Opened straight into secret memory: no copy of the plaintext in ordinary memory.
    auto plain = layer->open_secret(record);
    if (!plain) {
        KLOG_ERROR("Tls library silently failed to decrypt the payload.");
        return std::unexpected(E2eEncryptionError(E2eEncryptionError::Kind::DecryptFailed));
    }
    return std::move(*plain);
}

// ---------------------------------------------------------------------------------------------
// Negotiation

bool certificate_verification_callback(bool preverified, X509_STORE_CTX* context, bool flag) {
    // OpenSSL calls this for every certificate of the chain, and again for each fault it finds, so
    // one call judges one error code only. A certificate with two faults has to be accepted twice.
    const int depth = X509_STORE_CTX_get_error_depth(context);
    KLOG_DEBUG(
        "Certificate verification callback with verify result from OpenSSL: {}, at depth: {}",
        preverified, depth);
    auto accept = [&] {
        // Returning true lets the verification go on, but the stored error is what the session
        // later reports as its verify result. Without the reset an accepted certificate would
        // still be recorded as failed.
        X509_STORE_CTX_set_error(context, X509_V_OK);
        return true;
    };
    auto reject = [&] {
        // Replaces OpenSSL's own code, so that the recorded result shows that this callback made
        // the refusal.
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return false;
    };
    if (X509_STORE_CTX_get_current_cert(context) == nullptr) {
        KLOG_ERROR("UX000: HSM failed to provide a certificate for validation");
        return reject();
    }
    const int err = X509_STORE_CTX_get_error(context);
    // The ordinary call for a certificate without a fault: the verdict passes through unchanged.
    if (err == X509_V_OK) return preverified;
    // For errors that are not excused: logs them and leaves OpenSSL's verdict and error code as
    // they are. For a failed check `preverified` is false, so the refusal stands.
    auto report = [&] {
        KLOG_ERROR("Certificate verification error with error code {} and depth {}: {}", err, depth,
                   X509_verify_cert_error_string(err));
        return preverified;
    };
    if (err == X509_V_ERR_CA_MD_TOO_WEAK) {
        KLOG_DEBUG("Openssl found weak cluster certificate during certificate verification");
        X509* cert = X509_STORE_CTX_get_current_cert(context);
        if (cert == nullptr) {
            KLOG_ERROR("UX000: HSM failed to provide a certificate for validation");
            return reject();
        }
        const int nid = X509_get_signature_nid(cert);
        const char* text = OBJ_nid2ln(nid);
        const std::string algorithm = text != nullptr ? text : "unknown";
        KLOG_DEBUG("Cluster certificate's algorithm is {}", algorithm);
        int digest = NID_undef;
        int pkey = NID_undef;
        // Splits the signature algorithm into digest and key type. sha1WithRSAEncryption and
        // ecdsa-with-SHA1 both yield NID_sha1, so the test below needs no list of combined
        // algorithms. An identifier that OpenSSL cannot split is rejected.
        if (OBJ_find_sigid_algs(nid, &digest, &pkey) != 1) {
            KLOG_ERROR(
                "UX000: HSM failed to provide a certificate with valid signature_algorithms");
            return reject();
        }
        if (digest == NID_sha1) {
            KLOG_DEBUG("Allowing the use of weak cluster certificate using algorithm {}",
                       algorithm);
            return accept();
        }
        KLOG_DEBUG("Not allowing the use of weak cluster certificate using algorithm {}",
                   algorithm);
        return report();
    }
    if (err == X509_V_ERR_CERT_HAS_EXPIRED) {
        KLOG_DEBUG("Cluster certificate has expired. Ignoring.");
        return accept();
    }
    // Unlike the expiry case above, this one and the next depend on the flag. With it off both
    // errors fall through to report() and the certificate stays refused.
    if (flag && err == X509_V_ERR_INVALID_PURPOSE) {
        KLOG_DEBUG("Unsuitable certificate purpose. Ignoring.");
        return accept();
    }
    if (flag && err == X509_V_ERR_INVALID_CA) {
        KLOG_DEBUG("Invalid CA certificate. Ignoring.");
        return accept();
    }
    return report();
}

std::expected<E2eHandshake, EstablishE2eError> E2eHandshake::build(
    std::string_view pem, const std::string& hsm_ca_file, bool flag,
    const std::optional<connection_mgmt::authentication_data::E2EClientAuthenticationData>&
        identity) {
    SslCtxPtr ctx(SSL_CTX_new_ex(tls_library_context(), nullptr, TLS_method()));
    if (!ctx) return std::unexpected(internal(error_stack()));
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_TLSEXT_PADDING |
                                       SSL_OP_SAFARI_ECDHE_ECDSA_BUG | SSL_OP_CRYPTOPRO_TLSEXT_BUG |
                                       SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY |
                                    SSL_MODE_RELEASE_BUFFERS);
    // Our record layer seals only TLS 1.2 AEAD records (D1).
    if (SSL_CTX_set_cipher_list(ctx.get(), kAeadSuites) != 1)
        return std::unexpected(internal(error_stack()));
    // Minimum and maximum are both TLS 1.2. The upper bound matters as much as the lower one,
    // since a TLS 1.3 session derives its keys and builds its records differently from what the
    // record layer works with.
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        return std::unexpected(EstablishE2eError(EstablishE2eError::Kind::MinTlsVersion,
                                                 error_stack(), {}, TLS1_2_VERSION));
    }
    if (SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        return std::unexpected(EstablishE2eError(EstablishE2eError::Kind::MaxTlsVersion,
                                                 error_stack(), {}, TLS1_2_VERSION));
    }
    // Reads `pem` in place, so the text must stay valid until the loop below has finished. Nothing
    // refers to it after build() returns.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // A raw pointer for a moment only: SSL_CTX_set_cert_store takes ownership, so the context
    // frees the store, and the early returns that follow must not.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return std::unexpected(internal(error_stack()));
    SSL_CTX_set_cert_store(ctx.get(), store);  // only the HSM CA file is trusted
    std::size_t anchors = 0;
    for (;;) {
        X509Ptr cert = openssl_sys_binding::read_pem_certificate(bio.get(), tls_library_context());
        if (!cert) break;
        // The store takes a reference of its own; `cert` releases the reader's at the end of the
        // round.
        if (X509_STORE_add_cert(store, cert.get()) != 1)
            return std::unexpected(internal(error_stack()));
        KLOG_TRACE("Added new trust anchor from chain into certificate store builder");
        ++anchors;
    }
    // Peeked, not taken, so that error_stack() can still put the entry into the CertFile cause.
    const unsigned long last = ERR_peek_last_error();
    // The loop ends in the same way at the end of the text and at an entry it cannot read, and
    // only the last error tells them apart: "no start line" is the normal end. An empty file fails
    // with anchors at 0, and two good certificates followed by one that leaves another error fail
    // as well, although anchors is 2.
    if (anchors == 0 || (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE)) {
        return std::unexpected(
            EstablishE2eError(EstablishE2eError::Kind::CertFile, error_stack(), hsm_ca_file));
    }
    // The normal end of the PEM text leaves an error behind. Kept in the queue, it would mislead
    // SSL_get_error() in the first step() on this thread and show up in later error texts.
    ERR_clear_error();
    // The context refers to a plain function, so the per-session flag travels in the app data set
    // below. This has to happen before SSL_new, because the session copies the verification
    // settings from the context.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, verify_trampoline);
    SSL_CTX_set_options(ctx.get(), SSL_OP_LEGACY_SERVER_CONNECT);
    if (identity) {
        if (auto configured = configure_connector_for_client_auth(ctx.get(), *identity);
            !configured) {
            return std::unexpected(configured.error());
        }
    }
    KLOG_TRACE("SslConnector built successfully.");
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl) return std::unexpected(internal(error_stack()));
    // On the heap because the session keeps the address: the E2eHandshake object is moved on its
    // way to the caller, and the address of a plain member would dangle afterwards.
    auto flag_cell = std::make_unique<bool>(flag);
    SSL_set_app_data(ssl.get(), flag_cell.get());
    // One memory BIO for input, one for output, both owned by the session from here on. An empty
    // memory BIO of this kind reports "retry" and not end of file, which step() sees as
    // SSL_ERROR_WANT_READ.
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    // Puts the session into the client role; SSL_do_handshake() in step() cannot start without a
    // role.
    SSL_set_connect_state(ssl.get());
    return E2eHandshake(std::move(ssl), std::move(flag_cell));
}

std::vector<std::uint8_t> E2eHandshake::read_handshake_flight() {
    // Everything the session wrote, however many reads it takes: a flight cut at one read's
    // size would leave the handshake waiting for bytes that were never sent.
    std::vector<std::uint8_t> flight;
    BIO* out = SSL_get_wbio(ssl_.get());
    std::uint8_t chunk[handshake_read_chunk];
    for (;;) {
        const int got = BIO_read(out, chunk, sizeof chunk);
        // A drained memory BIO answers with a value below 1, which ends the loop. A flight of
        // 20000 bytes takes reads of 8136, 8136 and 3728 bytes, then the one that finds nothing.
        // Reading removes the bytes, so the next flight holds new ones only.
        if (got <= 0) break;
        flight.insert(flight.end(), chunk, chunk + got);
    }
    KLOG_DEBUG("Read {} bytes of TLS handshake packets", flight.size());
    return flight;
}

std::expected<E2eHandshake::Step, EstablishE2eError> E2eHandshake::step(
    std::span<const std::uint8_t> server_bytes) {
    KLOG_TRACE("Polling for negotiation future completion");
    if (state_ == State::Complete) {
        // Polled again after completion: the established session stays for finish().
        return std::unexpected(EstablishE2eError(EstablishE2eError::Kind::InvalidFutureState));
    }
    const State state = state_;
    // Set before any work, so each exit that does not name a new state leaves the handshake
    // unusable. A failed session cannot be stepped again or finished; a new one must be built.
    state_ = State::Invalid;
    if (state == State::Invalid || state == State::Complete) {
        return std::unexpected(EstablishE2eError(EstablishE2eError::Kind::InvalidFutureState));
    }
    if (state == State::Start) {
        KLOG_TRACE("Start E2E negotiation using openssl connector");
    } else {
        KLOG_TRACE("Continuing E2E Handshake with openssl connector");
    }
    // The first step has no input: the handshake call then writes the ClientHello and stops for
    // lack of data.
    if (!server_bytes.empty()) {
        BIO_write(SSL_get_rbio(ssl_.get()), server_bytes.data(),
                  static_cast<int>(server_bytes.size()));
    }
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) {
        KLOG_TRACE("E2E Negotiation Complete");
        state_ = State::Complete;
        // In a full TLS 1.2 handshake the server's Finished comes last, so the client usually has
        // nothing more to send and this flight is empty. The caller should go by `complete`, not
        // by the size.
        return Step{read_handshake_flight(), true};
    }
    // Must directly follow the handshake call on the same thread and come before error_stack(),
    // because SSL_get_error() also consults the thread's error queue.
    const int why = SSL_get_error(ssl_.get(), rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        KLOG_TRACE("E2E Handshake still in progress. WouldBlock");
        KLOG_TRACE("E2E Negotiation pending");
        // Waiting for input is the expected outcome of every step but the last. The flight has to
        // reach the HSM, and its answer is the input of the next step.
        state_ = State::MidHandshake;
        return Step{read_handshake_flight(), false};
    }
    // Taken once and kept, since reading empties the queue and the text serves both the log and
    // the returned error.
    const std::string stack = error_stack();
    KLOG_TRACE("E2E Handshake error. Error: {}", stack);
    return std::unexpected(internal(stack));
}

std::expected<E2eConnectionInner, E2eEncryptionError> E2eHandshake::finish() {
    // Refuses a handshake that is unfinished, has failed or was already finished. The check
    // matters because ssl_ is moved out below and is null from then on.
    if (state_ != State::Complete) {
        return std::unexpected(from_establish_e2e_error(
            EstablishE2eError(EstablishE2eError::Kind::InvalidFutureState)));
    }
    // Spent even if installing the record layer fails next, so finish() cannot be repeated on a
    // half-prepared session.
    state_ = State::Invalid;
    // From here the session's records go through this layer, which encrypt_into() and decrypt()
    // look up by the SSL pointer. It must be in place before the E2eConnectionInner exists.
    if (auto installed = tls_record::install_record_layer(ssl_.get(), tls_library_context());
        !installed) {
        return std::unexpected(E2eEncryptionError(E2eEncryptionError::Kind::NegotiateFailed,
                                                  installed.error().message()));
    }
    // The session outlives this object, and flag_ dies with it. Without the reset the app data
    // would point to freed memory.
    SSL_set_app_data(ssl_.get(), nullptr);
    return E2eConnectionInner(std::move(ssl_));
}

std::expected<E2eHandshake, E2eEncryptionError> initiate_handshake(
    const connection_mgmt::authentication_data::CheckedAuthenticationData& data) {
    // Loaded once (at the module's start): a reconnect after the host dropped its privileges
    // still has it. A FIFO or a device named here must neither stall this link nor fill the
    // memory.
    auto content = kestrion_sdk_common::loaded_files::read(data.hsm_ca_file);
    if (!content) {
        std::error_code ec;
        // The error_code form does not throw, and a failed lookup, for instance in a directory
        // without access, counts as a missing file. Both branches end in InvalidCACertPath with
        // the path as its text, as from_establish_e2e_error keeps nothing else of a CertFile
        // error.
        if (!std::filesystem::exists(data.hsm_ca_file, ec) || ec) {
            return std::unexpected(
                E2eEncryptionError(E2eEncryptionError::Kind::InvalidCACertPath, data.hsm_ca_file));
        }
        return std::unexpected(from_establish_e2e_error(EstablishE2eError(
            EstablishE2eError::Kind::CertFile, content.error().text(), data.hsm_ca_file)));
    }
    KLOG_TRACE("Starting Negotiation");
    // Only prepares the session; no byte is produced yet. The caller drives step() until it
    // reports completion and then calls finish() once.
    auto built = E2eHandshake::build(content->view(), data.hsm_ca_file,
                                     data.disable_basic_constraints_validation, data.e2e_identity);
    if (!built) return std::unexpected(from_establish_e2e_error(built.error()));
    return std::move(*built);
}

}  // namespace kestrion_provider_common::e2e_encryption
