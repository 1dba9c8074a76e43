/*
 * Carries out the RSA, ECDSA and Ed25519 signature calls on records that OpenSSL knows only as
 * handles. An initialiser decides whether the software provider or the HSM does the work and
 * stores that choice in the record; the later calls get no key and read the choice back, so they
 * need an initialiser first. On the HSM path the message is hashed here and only the digest is
 * sent, except for Ed25519, which sends the message. Verification is passed to the software
 * provider. One mutex guards a record's state and another its software context, and no function
 * here holds both at once.
 */
#include "signature_operations.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_sdk_common/thread_kept.hpp>

#include <array>
#include <cstring>
#include <span>

#include "kestrion_openssl_provider/delegation_frame.hpp"
#include "kestrion_openssl_provider/facade.hpp"
#include "kestrion_openssl_provider/keymgmt_binding.hpp"
#include "kestrion_openssl_provider/keymgmt_delegation.hpp"
#include "kestrion_openssl_provider/signature_hsm.hpp"

namespace kestrion_openssl_provider::signature {

// Serves the texts of refused state changes. The switch has no default, so a compiler that warns
// about enum switches can point out a new enumerator; the return after it covers a value outside
// the enum.
std::string_view operation_name(Operation value) noexcept {
    switch (value) {
        case Operation::Unset:
            return "Unset";
        case Operation::Sign:
            return "Sign";
        case Operation::Verify:
            return "Verify";
    }
    return "Unset";
}

// Same shape as operation_name. begin_sign puts two of these names into its message when a context
// set up for one mode is asked for the other.
std::string_view digest_mode_name(DigestMode value) noexcept {
    switch (value) {
        case DigestMode::Unset:
            return "Unset";
        case DigestMode::DigestSign:
            return "DigestSign";
        case DigestMode::PreDigested:
            return "PreDigested";
    }
    return "Unset";
}

// `delegate` may be null: newctx passes null and native_locked makes the software context at its
// first use, while dupctx passes the copy it has just made. The provider context is held weakly,
// so a record never keeps the provider alive.
SignatureContextData::SignatureContextData(std::weak_ptr<KestrionProviderContext> provider_context,
                                           Family family, void* delegate)
    : provider_context_(std::move(provider_context)), family_(family), delegate_(delegate) {}

// Releases the software context with the software provider's own freectx, as only that provider
// knows its layout. The function is looked up through the provider context, so once the weak
// pointer has expired the destructor can do no more than log.
SignatureContextData::~SignatureContextData() {
    constexpr std::string_view log_target =
        "kestrion_openssl_provider::facade::objects::signature_context";
    // Destructors are noexcept by default: anything thrown by the lookup, the logging or the lock
    // must stop here, or the process would terminate.
    try {
        const auto algorithm = context::delegation::algorithms::Algorithm(this->algorithm());
        const auto owner = provider_context_.lock();
        if (!owner) {
            KLOG_DEBUG("Provider context already dropped during {} Signature context cleanup",
                       algorithm.as_str());
            return;
        }
        auto* free_function = owner->default_provider().find_algorithm_function(
            algorithm, OSSL_FUNC_SIGNATURE_FREECTX);
        if (free_function == nullptr) {
            KLOG_ERROR("Signature freectx function not found for algorithm {} during cleanup",
                       algorithm.as_str());
            return;
        }
        // A context that only ever worked on the HSM path has no software context, so there is
        // nothing to free.
        if (delegate_ == nullptr) return;
        std::lock_guard lock(delegate_mutex_);
        reinterpret_cast<OSSL_FUNC_signature_freectx_fn*>(free_function)(delegate_);
    } catch (...) {
    }
}

// Turns the weak reference into an owning one. The caller keeps the returned pointer for as long
// as it uses the provider; when the provider context is already gone it gets an error and not a
// dangling pointer.
std::expected<std::shared_ptr<KestrionProviderContext>, ObjectManagerError>
SignatureContextData::get_kestrion_provider_context() const {
    auto owner = provider_context_.lock();
    if (!owner) return std::unexpected(ObjectManagerError::provider_context_dropped());
    return owner;
}

}  // namespace kestrion_openssl_provider::signature

namespace kestrion_openssl_provider::signature::operations {
namespace {
constexpr std::string_view log_target = "kestrion_openssl_provider::signature::functions";
// The longest message one HSM Ed25519 signature takes.
constexpr std::size_t kMaxEd25519Message = 16000;

namespace keymgmt = context::delegation::operations::bound_keymgmt;
using context::delegation::algorithms::Algorithm;
using context::delegation::operations::common::call_delegation_function_typed;
using context::error::DelegationError;
using facade::objects::KeymgmtKeyDataInner;
using Context = std::shared_ptr<SignatureContextData>;

// The void pointers OpenSSL holds for contexts and keys are handles in disguise, made by
// keymgmt::to_pointer. They are turned back here and looked up in the object manager, and must
// never be dereferenced.
Handle handle_of(const void* pointer) {
    return keymgmt::to_handle(pointer);
}

// Only RSA has a record type of its own; ECDSA and Ed25519 share the other one. The result is a
// shared pointer, so a record found here stays alive until the call ends, even if another thread
// frees the handle meanwhile.
std::expected<Context, ObjectManagerError> lookup(Family family, const void* ctx) {
    auto manager = facade::OpensslFacade::object_manager();
    if (!manager) return std::unexpected(ObjectManagerError::facade_get_object(manager.error()));
    if (family == Family::Rsa) {
        auto found = (*manager)->get<RsaSignatureVerifyContextData>(handle_of(ctx));
        if (!found) return std::unexpected(std::move(found.error()));
        return Context(std::move(*found));
    }
    auto found = (*manager)->get<EcdsaSignVerifyContextData>(handle_of(ctx));
    if (!found) return std::unexpected(std::move(found.error()));
    return Context(std::move(*found));
}

// A new record of the family's own type (its object-manager kind), owning `delegate`.
// Memory for records, which OpenSSL makes and frees with every EVP_DigestSignInit: a block freed
// on a thread serves that thread's next record (a few kept per thread and type).
template <class T>
struct RecordAllocator {
    using value_type = T;
    // std::allocate_shared does not allocate the record type itself: it rebinds the allocator,
    // through the converting constructor below, to an internal type that holds the reference
    // counts and the record together. T in allocate and deallocate is that type.
    RecordAllocator() = default;
    template <class U>
    RecordAllocator(const RecordAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    // Records are still made and freed after the thread's destructors (a host's exit handler
    // signs on the exiting thread once its thread_locals have gone): from then on a record's
    // memory comes from and goes back to the heap at once.
    struct Kept {
        // Bounds what a thread holds back for one T. If it frees nine blocks in a row, the first
        // eight are kept and the ninth goes to the heap.
        static constexpr std::size_t kMax = 8;
        // Used as a stack: only the first `count` entries are valid, and the block freed last is
        // reused first.
        void* blocks[kMax] = {};
        std::size_t count = 0;
        // Only raw memory is left to release, because the records in these blocks were destroyed
        // before deallocate received them.
        ~Kept() {
            for (std::size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
        }
    };
    // Kept is nested in the template, so each T has its own list and a block taken from it always
    // has room for exactly one T. Null means the thread's list is gone, and both callers then fall
    // through to the heap.
    static Kept* kept() noexcept { return kestrion_sdk_common::ThreadKept<Kept, Kept>::get(); }
    // Reuse is limited to single objects, since that is the size of the kept blocks. The count is
    // lowered before it is used as index: with three blocks kept, blocks[2] is handed out and
    // count becomes 2.
    T* allocate(std::size_t n) {
        Kept* k = kept();
        if (n == 1 && k != nullptr && k->count > 0) return static_cast<T*>(k->blocks[--k->count]);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    // The block joins the list of the thread that frees it, which need not be the one that
    // allocated it. That works because each block originally came from the global operator new,
    // whichever list it has passed through.
    void deallocate(T* p, std::size_t n) noexcept {
        Kept* k = kept();
        if (n == 1 && k != nullptr && k->count < Kept::kMax) {
            k->blocks[k->count++] = p;
            return;
        }
        ::operator delete(p);
    }
    // The allocator has no state, so memory obtained through one copy may be returned through
    // another, which is what equality means for allocators.
    template <class U>
    bool operator==(const RecordAllocator<U>&) const noexcept {
        return true;
    }
};

// This split by family must match the ones in lookup and register_record. If they differed, a
// handle would be registered under one kind and searched for under another.
Context make_record(Family family, std::weak_ptr<KestrionProviderContext> owner, void* delegate) {
    if (family == Family::Rsa) {
        return std::allocate_shared<RsaSignatureVerifyContextData>(
            RecordAllocator<RsaSignatureVerifyContextData>{}, std::move(owner), family, delegate);
    }
    return std::allocate_shared<EcdsaSignVerifyContextData>(
        RecordAllocator<EcdsaSignVerifyContextData>{}, std::move(owner), family, delegate);
}

std::expected<Handle, ObjectManagerError> register_record(Context record) {
    auto manager = facade::OpensslFacade::object_manager();
    if (!manager) return std::unexpected(ObjectManagerError::facade_get_object(manager.error()));
    const auto kind = record->family() == Family::Rsa ? ObjectKind::RsaSignatureVerifyContext
                                                      : ObjectKind::EcdsaSignVerifyContext;
    // Read before the record is moved into the object below; after the move the pointer is empty.
    const auto name = Algorithm(record->algorithm()).as_str();
    return (*manager)->add(object_manager::Object{kind, std::move(record), name});
}

// The record's software context, made at its first use; called with the delegate lock held.
std::expected<void*, DelegationError> native_locked(const SignatureContextData& record,
                                                    const KestrionProviderContext& owner) {
    // The lock the caller holds matters here: without it two threads could both see null, both
    // make a context, and one of the two would be lost.
    if (record.delegate() != nullptr) return record.delegate();
    auto made = call_delegation_function_typed<OSSL_FUNC_signature_newctx_fn>(
        Algorithm(record.algorithm()), "signature_newctx", OSSL_FUNC_SIGNATURE_NEWCTX, owner,
        [&](OSSL_FUNC_signature_newctx_fn* fn) { return fn(owner.delegate_ptr(), nullptr); });
    if (!made) return std::unexpected(std::move(made.error()));
    // The call itself went through but the software provider answered null. That is turned into an
    // error here, with OpenSSL's error queue as the reason, so callers never receive a null
    // context as a success.
    if (*made == nullptr) {
        return std::unexpected(DelegationError::operation_failed(
            "OpenSSL signature/verify context error: " + context::error::openssl_error_stack()));
    }
    // From this point the record owns the context and its destructor frees it.
    record.adopt_delegate(*made);
    return *made;
}

// Calls the software provider's function `id` on the record's own software context.
template <typename Fn, typename Body>
auto forward(const SignatureContextData& record, std::string_view function_name, int id,
             Body&& body)
    -> std::expected<std::invoke_result_t<Body, Fn*, void*>, DelegationError> {
    // The provider context is pinned for the whole call, then the delegate lock is taken, the
    // software context is made if needed, and `body` gets it together with the function found for
    // `id`. The lock stays held during the call, so two threads cannot use one software context at
    // the same time. What `body` returns is passed on as it is, even when it means failure; only
    // trouble in the steps around it becomes a DelegationError.
    auto owner = record.get_kestrion_provider_context();
    if (!owner) return std::unexpected(DelegationError::object_manager(owner.error()));
    std::lock_guard lock(record.delegate_mutex());
    auto native = native_locked(record, **owner);
    if (!native) return std::unexpected(std::move(native.error()));
    return call_delegation_function_typed<Fn>(Algorithm(record.algorithm()), function_name, id,
                                              **owner, [&](Fn* fn) { return body(fn, *native); });
}

// The same with a key handle replaced by the key's software key data.
template <typename Fn, typename Body>
auto forward_with_key(const SignatureContextData& record, std::string_view function_name, int id,
                      void* key, Body&& body)
    -> std::expected<std::invoke_result_t<Body, Fn*, void*, void*>, DelegationError> {
    if (key == nullptr) {
        // A re-initialisation: the software provider keeps the key its context already has.
        return forward<Fn>(record, function_name, id,
                           [&](Fn* fn, void* native_ctx) { return body(fn, native_ctx, nullptr); });
    }
    // Looked up before forward is entered, so an unknown key handle fails without making a
    // software context.
    auto data = keymgmt::key_data(handle_of(key));
    if (!data) return std::unexpected(std::move(data.error()));
    return forward<Fn>(record, function_name, id, [&](Fn* fn, void* native_ctx) {
        // Taken while forward already holds the delegate lock. Code that needs both locks must
        // take them in this order, or two threads could wait for each other. It is held until `fn`
        // returns, because `fn` reads the key data it protects.
        std::lock_guard key_lock((*data)->native_mutex());
        return body(fn, native_ctx, (*data)->native());
    });
}

// Folds two kinds of failure into OpenSSL's int: an error on the way to the software provider is
// logged and becomes 0, while the provider's own result, whatever its value, is returned
// unchanged. `separator` only shapes the log line.
int delegation_result(Call call, std::expected<int, DelegationError> result,
                      std::string_view separator = " failed: ") {
    if (!result) {
        KLOG_ERROR("{}{}{}", call.name, separator, result.error().message());
        return 0;
    }
    return *result;
}

// The key data's decision, copied into the record (the two initialisers).
std::optional<bool> should_delegate_from_key(Call call, const Context& record, void* key) {
    // The decision belongs to the key, but sign, update and final receive no key. Copying it into
    // the record makes them follow the same route as the initialiser.
    auto data = keymgmt::key_data(handle_of(key));
    if (!data) {
        KLOG_ERROR("{} should_delegate failed. Error: {}", call.name, data.error().message());
        return std::nullopt;
    }
    // A key that has not decided yet is an error. Neither route is taken as a default, since the
    // other one might be the only place where the key exists.
    const auto decided = (*data)->maybe_should_delegate();
    if (!decided) {
        KLOG_ERROR("{} should_delegate failed. Error: should_delegate is not set", call.name);
        return std::nullopt;
    }
    // Held only for this write. The initialisers take the same mutex again later for the rest of
    // their work.
    std::lock_guard lock(record->mutex);
    record->state.should_delegate = *decided;
    return *decided;
}

// An empty answer means the context was never initialised: the value is written by
// should_delegate_from_key and by mark_verify, and dupctx copies it. The lock is released on
// return, so the caller may go on to forward or lock the state again.
std::optional<bool> should_delegate_from_record(Call call, const Context& record) {
    std::lock_guard lock(record->mutex);
    if (!record->state.should_delegate) {
        KLOG_ERROR("{} failed to get should_delegate. Err: should_delegate is not set", call.name);
        return std::nullopt;
    }
    return *record->state.should_delegate;
}

void trace_choice(Call call, std::string_view operation, const void* ctx, bool delegate) {
    KLOG_TRACE("{} performing {} using object: {} with internal provider usage set to: {}",
               call.name, operation, handle_of(ctx), delegate);
}

// The shared first step of the signing calls and get_ctx_params. The error value is 0 because
// failure is the only thing left to tell the caller; the reason has been logged here.
std::expected<Context, int> record_or_log(Call call, const void* ctx) {
    if (ctx == nullptr) {
        KLOG_ERROR("{}: context pointer is null", call.name);
        return std::unexpected(0);
    }
    auto record = lookup(call.family, ctx);
    if (!record) {
        KLOG_ERROR("Failed to get context object: {}", record.error().message());
        return std::unexpected(0);
    }
    return std::move(*record);
}

// The key of an HSM-path initialisation: same provider context as the record, bound to the HSM.
std::expected<std::shared_ptr<KeymgmtKeyDataInner>, std::string> bound_key(const Context& record,
                                                                           void* key) {
    // The checks run from the cheapest doubt to the most specific one, and each gives its own
    // text, which the initialisers put in their log. No state of the record is changed, so a
    // refused key leaves a context as usable as it was.
    auto data = keymgmt::key_data(handle_of(key));
    if (!data) return std::unexpected(data.error().message());
    auto mine = record->get_kestrion_provider_context();
    if (!mine) return std::unexpected(mine.error().message());
    auto theirs = (*data)->get_kestrion_provider_context();
    if (!theirs) return std::unexpected(theirs.error().message());
    // Compares the identity of the two provider contexts. A process can load the provider more
    // than once, and a key made under one load must not be used with a signature context of the
    // other.
    if (mine->get() != theirs->get()) {
        return std::unexpected(std::string("Provided key does not belong to this provider"));
    }
    // A value here is the reason why the key cannot be used at this moment; an empty result lets
    // the remaining checks go on.
    if (auto refused = key_management::refusal_now(**data)) {
        return std::unexpected(std::move(*refused));
    }
    if (!(*data)->get_hsm_key())
        return std::unexpected(std::string("HSM key not found in keydata"));
    // signature_size needs the bits for RSA and ECDSA at every size check, so a key without them
    // is turned away at initialisation and not in the middle of a signature.
    if (!(*data)->get_key_size_bits()) {
        return std::unexpected(std::string("Key size in bits not set"));
    }
    return std::move(*data);
}

// The bound key given to an initialisation; null for a re-initialisation without a key.
std::expected<std::shared_ptr<KeymgmtKeyDataInner>, std::string> given_key(const Context& record,
                                                                           void* key) {
    // The empty pointer is a success, not an error. Callers test it with `if (*given)`, and
    // signing_key falls back to the key stored in the state.
    if (key == nullptr) return std::shared_ptr<KeymgmtKeyDataInner>{};
    return bound_key(record, key);
}

// Collects an RSA-PSS key's restrictions from its exported parameters.
int collect_pss_rules(const OSSL_PARAM params[], void* argument) {
    // Runs as the callback of the key export. `argument` points to the `rules` variable of
    // pss_rules_of, which outlives the export call. The reason for a failure is stored there, as
    // the returned 0 can only tell the exporter to stop.
    auto& out = *static_cast<std::expected<PssKeyRules, std::string>*>(argument);
    const auto digest_of = [&](const char* name, std::optional<DigestMechanism>& into) {
        const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, name);
        // A parameter that is absent is no restriction: `into` stays empty and the check counts as
        // passed.
        if (p == nullptr) return true;
        const char* text = nullptr;
        if (OSSL_PARAM_get_utf8_string_ptr(p, &text) != 1 || text == nullptr) {
            out = std::unexpected(fmt::format("the RSA-PSS key's {} cannot be read", name));
            return false;
        }
        // An unknown digest name is an error and is not skipped, since skipping it would make a
        // restricted key look unrestricted.
        into = parse_digest_name(text);
        if (!into) {
            out = std::unexpected(
                fmt::format("the RSA-PSS key's {} {} is not supported", name, text));
            return false;
        }
        return true;
    };
    // The order of the three conditions matters. Once `out` holds an error it has no value to
    // reach into, and the short-circuit stops before `out->mgf1_digest` is touched after a failure
    // of the first digest.
    if (!out || !digest_of(OSSL_PKEY_PARAM_RSA_DIGEST, out->digest) ||
        !digest_of(OSSL_PKEY_PARAM_RSA_MGF1_DIGEST, out->mgf1_digest)) {
        return 0;
    }
    // Without the parameter, min_salt keeps the value PssKeyRules starts with. A salt length that
    // is present but not readable as an int ends the export.
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_PSS_SALTLEN);
        p != nullptr && OSSL_PARAM_get_int(p, &out->min_salt) != 1) {
        out = std::unexpected(std::string("the RSA-PSS key's salt length cannot be read"));
        return 0;
    }
    return 1;
}

// The rules of the key an initialisation is given: none for a key that is not RSA-PSS. An
// RSA-PSS key carries its restrictions in its parameters, as OpenSSL's own RSA-PSS keys do.
std::expected<std::optional<PssKeyRules>, std::string> pss_rules_of(
    const std::shared_ptr<KeymgmtKeyDataInner>& given, void* key) {
    // `given` is empty on a re-initialisation without a key. The rules in the state then stay in
    // force, because the initialisers call take_key_rules only when a key was given.
    if (!given || given->algorithm() != facade::objects::KeymgmtAlgorithm::RsaPss) {
        return std::optional<PssKeyRules>{};
    }
    std::expected<PssKeyRules, std::string> rules = PssKeyRules{};
    // Asks only for the parameters outside the key material, which is where the digests and the
    // salt length of an RSA-PSS key are. The export calls collect_pss_rules before it returns, so
    // `rules` can be read straight afterwards.
    auto exported =
        keymgmt::keymgmt_export(Algorithm(given->algorithm()), handle_of(key),
                                OSSL_KEYMGMT_SELECT_OTHER_PARAMETERS, collect_pss_rules, &rules);
    // The callback's reason is looked at first: a refusal there also makes the export fail, and
    // the general message below would hide the exact cause.
    if (!rules) return std::unexpected(std::move(rules.error()));
    if (!exported || *exported == 0) {
        return std::unexpected(std::string("the RSA-PSS key's parameters cannot be read"));
    }
    return std::optional<PssKeyRules>(*rules);
}

// A new key's defaults: an RSA-PSS key signs with PSS and, where restricted, with its digests
// and its minimum salt; a key that is not RSA-PSS starts from OpenSSL's defaults again.
void take_key_rules(SignatureState& state, std::optional<PssKeyRules> rules) {
    if (!rules) {
        // Clears only what an earlier RSA-PSS key left behind. If there was none, a padding mode
        // or salt length set before this initialisation stays in force. The message digest is not
        // touched in either case.
        if (state.pss_rules) {
            state.pad_mode.reset();
            state.mgf1_digest.reset();
            state.salt_length.reset();
            state.pss_rules.reset();
        }
        return;
    }
    state.pad_mode = PadMode::Pss;
    // The message digest is replaced only if the key names one. The MGF1 digest and the salt
    // length are always replaced, with nothing if the key has none, so no setting of an earlier
    // key can mix with the new rules.
    if (rules->digest) state.digest = rules->digest;
    state.mgf1_digest = rules->mgf1_digest;
    // With a minimum of 32, the context starts with a salt of 32 bytes; set_ctx_params_locked then
    // accepts 48 but refuses 20. With a minimum of 0 the length stays unset, and sign_on_hsm goes
    // on with -1.
    if (rules->min_salt > 0) {
        state.salt_length = rules->min_salt;
    } else {
        state.salt_length.reset();
    }
    state.pss_rules = rules;
}

// What begin_sign needs to know about a key, in one shape whether it comes from a key just given
// or from the state of an earlier initialisation.
struct SigningKey {
    kestrion_core::objects::KeyRef hsm_key;
    std::optional<std::uint32_t> key_size_bits;
};

// The key an initialisation signs with: the one given, or the one the context already has.
// OpenSSL re-initialises a context with no key (EVP_DigestSignInit on a context that signed
// before, a BIO_reset of a signing digest BIO): the operation then starts over with its key.
std::expected<SigningKey, std::string> signing_key(
    SignatureState& state, const std::shared_ptr<KeymgmtKeyDataInner>& given) {
    // A given key is returned without resetting anything, so begin_sign accepts it only on a
    // context where no operation has begun.
    if (given) return SigningKey{given->get_hsm_key(), given->get_key_size_bits()};
    if (!state.hsm_key) return std::unexpected(std::string("keydata pointer is null"));
    // Returning to Unset is what lets begin_sign pass again. Dropping the hash keeps the bytes of
    // an unfinished message out of the next signature, and with a fresh hash to come the earlier
    // failure no longer counts. Digest, padding, MGF1 digest and salt length are kept, so the
    // context signs on with the same settings.
    state.operation = Operation::Unset;
    state.digest_mode = DigestMode::Unset;
    state.message_hash.reset();
    state.digest_locked = false;
    state.failed = false;
    return SigningKey{state.hsm_key, state.key_size_bits};
}

std::expected<void, std::string> begin_sign(SignatureState& state, DigestMode mode,
                                            kestrion_core::objects::KeyRef hsm_key,
                                            std::optional<std::uint32_t> key_size_bits) {
    // An operation can begin only from Unset. A context that is already signing or verifying is
    // refused; the way back for a signing one is signing_key's reset.
    if (state.operation != Operation::Unset) {
        return std::unexpected(ObjectManagerError::invalid_transition(
                                   operation_name(state.operation), operation_name(Operation::Sign))
                                   .message());
    }
    // Unset accepts either mode, and the same mode again is fine. A change between DigestSign and
    // PreDigested is refused, since one hashes a message and the other expects a finished digest.
    if (state.digest_mode != DigestMode::Unset && state.digest_mode != mode) {
        return std::unexpected(ObjectManagerError::invalid_transition_digest_op(
                                   digest_mode_name(state.digest_mode), digest_mode_name(mode))
                                   .message());
    }
    // Written only after both checks, so a refusal leaves the state as it was.
    state.operation = Operation::Sign;
    state.digest_mode = mode;
    state.hsm_key = std::move(hsm_key);
    state.key_size_bits = key_size_bits;
    return {};
}

// The private library context's digest, for hashing the message here.
std::expected<EvpMdCtxPtr, std::string> new_message_hash(const SignatureContextData& record,
                                                         DigestMechanism digest) {
    // Needs only the record's provider context and none of its state, which is why
    // digest_sign_init can call it before taking the state lock.
    auto owner = record.get_kestrion_provider_context();
    if (!owner) return std::unexpected(owner.error().message());
    const EVP_MD* md =
        (*owner)->default_provider().digest(static_cast<std::size_t>(digest), digest_name(digest));
    // The hash context is borrowed from the provider and finish_hash gives it back after use.
    // Until then this pointer owns it, so an early return does not leak it.
    EvpMdCtxPtr hash((*owner)->default_provider().take_hash_context());
    if (md == nullptr || !hash || EVP_DigestInit_ex2(hash.get(), md, nullptr) != 1) {
        return std::unexpected("Failed to start the message digest: " +
                               context::error::openssl_error_stack());
    }
    return hash;
}

// The HSM's signature over a digest (or raw PKCS#1 input), written into `out`: its length there.
hsm::SignIntoResult sign_on_hsm(Family family, const SignatureState& state,
                                std::span<const std::uint8_t> input, bool is_digest,
                                std::span<std::uint8_t> out) {
    // The caller holds the state lock, and it stays held for the whole HSM call. ECDSA needs no
    // settings beyond the key: the digest is signed as it is given.
    if (family == Family::Ecdsa) return hsm::ecdsa_into(state.hsm_key, input, out);
    // An unset mode means PKCS#1 v1.5, the same default that get_ctx_params_locked reports.
    const PadMode pad = state.pad_mode.value_or(PadMode::Pkcs1v15);
    if (pad == PadMode::Pss) {
        // PSS cannot work without a known digest: it fixes the salt computation and is named to
        // the HSM, unlike PKCS#1 v1.5, which can sign bare bytes.
        if (!state.digest) return std::unexpected(std::string("Digest mechanism not set"));
        // The HSM call below takes a single hash for both roles, so two different digests cannot
        // be expressed.
        if (state.mgf1_digest && *state.mgf1_digest != *state.digest) {
            return std::unexpected(std::string("MGF1 digest must match message digest"));
        }
        // Turns the setting into a number of bytes, which depends on the digest and the key size.
        // An unset length goes in as -1, exactly as in get_ctx_params_locked, so the
        // AlgorithmIdentifier names the salt that is really used.
        auto salt = compute_pss_salt_length(state.salt_length.value_or(-1), *state.digest,
                                            state.key_size_bits.value_or(0));
        if (!salt) return std::unexpected(std::move(salt.error()));
        // A negative setting passes set_ctx_params_locked and gets its size only now. If a stored
        // -1 computes to 32 bytes and the key demands 48, this is the place that refuses it.
        if (state.pss_rules && *salt < static_cast<std::size_t>(state.pss_rules->min_salt)) {
            return std::unexpected(
                fmt::format("PSS salt length {} is below the RSA-PSS key's minimum of {}", *salt,
                            state.pss_rules->min_salt));
        }
        return hsm::rsa_pss_into(state.hsm_key, *salt, hash_algorithm(*state.digest), input, out);
    }
    if (pad != PadMode::Pkcs1v15) return std::unexpected(std::string("Padding mode not supported"));
    // PSS settings combined with PKCS#1 v1.5 are refused at signing time and not when they are
    // set, because the padding mode may still change in between. Ignoring them would give a
    // signature other than the one asked for.
    if (state.mgf1_digest) {
        return std::unexpected(std::string("MGF1 digest can only be set for PSS padding mode"));
    }
    if (state.salt_length) {
        return std::unexpected(std::string("PSS salt length can only be set for PSS padding mode"));
    }
    // PKCS#1 v1.5 signs a DigestInfo, the digest with its algorithm in front, and it is built here
    // before the HSM is called. For SHA-256 the 32 digest bytes become 51. The array has room for
    // the longest prefix and the longest digest, and only the used part is sent.
    if (is_digest && state.digest) {
        std::array<std::uint8_t, kMaxDigestInfo + EVP_MAX_MD_SIZE> info{};
        auto length = digest_info_into(*state.digest, input, info);
        if (!length) return std::unexpected(std::string("Invalid digest length"));
        return hsm::rsa_pkcs1_into(state.hsm_key, std::span(info).first(*length), out);
    }
    // With no digest set there is no algorithm to name, so the caller's bytes go to the HSM as
    // they are.
    return hsm::rsa_pkcs1_into(state.hsm_key, input, out);
}

// Copies a signature out; 1 or 0.
int deliver(Call call, const Bytes& signature, unsigned char* sig, std::size_t* siglen,
            std::size_t sigsize) {
    // Serves Ed25519, whose signature arrives as its own byte buffer; the other families have
    // theirs written straight into the caller's buffer. The size is checked against the real
    // signature before the copy, and siglen is written only on success.
    if (signature.size() > sigsize) {
        KLOG_ERROR("{}: failed to write signature: buffer of {} bytes for {}", call.name, sigsize,
                   signature.size());
        return 0;
    }
    std::memcpy(sig, signature.data(), signature.size());
    *siglen = signature.size();
    KLOG_TRACE("kestrion_sign_final: successfully updated signature response with length of {}",
               signature.size());
    return 1;
}

// The size check before anything is signed: a too-small buffer leaves the operation as it was.
std::expected<std::size_t, int> checked_size(Call call, const SignatureState& state,
                                             unsigned char* sig, std::size_t sigsize) {
    // Needs only the state, not the HSM, so a size query costs no request. Callers run it before
    // they finish the hash, and a caller whose buffer was too small can try again with a larger
    // one.
    auto size = signature_size(call.family, state);
    if (!size) {
        KLOG_ERROR("{}: {}", call.name, size.error());
        return std::unexpected(0);
    }
    // With a null sig the call is a size query and sigsize means nothing. For ECDSA the size is an
    // upper limit, so a buffer must hold the longest possible signature even if the real one turns
    // out shorter.
    if (sig != nullptr && sigsize < *size) {
        KLOG_ERROR("kestrion_sign_final: buffer too small: need {}, have {}", *size, sigsize);
        return std::unexpected(0);
    }
    return *size;
}

// set_ctx_params' first checks: which keys the HSM path takes.
bool known_keys_only(Call call, const OSSL_PARAM params[]) {
    // Walks the list to its end marker and refuses it as a whole at the first unknown key, before
    // anything is stored. The initialisers skip this check: there, RSA and ECDSA ignore keys they
    // do not know. For Ed25519 every key is unknown.
    for (const OSSL_PARAM* p = params; p->key != nullptr; ++p) {
        const std::string_view key = p->key;
        const bool known =
            (call.family != Family::Ed25519 && key == OSSL_SIGNATURE_PARAM_DIGEST) ||
            (call.family == Family::Rsa &&
             (key == OSSL_SIGNATURE_PARAM_PAD_MODE || key == OSSL_SIGNATURE_PARAM_MGF1_DIGEST ||
              key == OSSL_SIGNATURE_PARAM_PSS_SALTLEN));
        if (!known) {
            KLOG_ERROR("set_ctx_params: unsupported parameter '{}'", key);
            return false;
        }
    }
    return true;
}

// `display` is the name used in the error text. The type is checked first, so a parameter of
// another type gets a message of its own and not a general failure to read it.
std::expected<std::string, std::string> utf8_param(const OSSL_PARAM& p, std::string_view display) {
    if (p.data_type != OSSL_PARAM_UTF8_STRING) {
        return std::unexpected(fmt::format("{} parameter has wrong type", display));
    }
    // Handing over a non-null `out` makes OpenSSL copy into this buffer and not allocate one. The
    // text needs room for its terminator, so 255 characters fit and longer ones fail.
    char buffer[256] = {};
    char* out = buffer;
    if (OSSL_PARAM_get_utf8_string(&p, &out, sizeof(buffer)) != 1) {
        return std::unexpected(fmt::format("failed to extract {} parameter", display));
    }
    return std::string(buffer);
}

// The salt length is listed as text, as OpenSSL's own RSA signature lists it: "-sigopt
// rsa_pss_saltlen:digest" (or max, auto) is turned into a parameter of the listed type. Numbers
// arrive as text or as integers and are taken either way.
constexpr OSSL_PARAM rsa_settable[] = {
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0), OSSL_PARAM_END};
// Tells OpenSSL what may be set. A key added to one of these lists must also be accepted by
// known_keys_only and handled in set_ctx_params_locked.
constexpr OSSL_PARAM ecdsa_settable[] = {
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0), OSSL_PARAM_END};
// The algorithm identifier is derived from the other settings, so it can be read here but is
// missing from rsa_settable.
constexpr OSSL_PARAM rsa_gettable[] = {
    OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
    OSSL_PARAM_END};
constexpr OSSL_PARAM ecdsa_gettable[] = {
    OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0), OSSL_PARAM_END};
// Ed25519 has nothing to set and only its AlgorithmIdentifier to tell.
constexpr OSSL_PARAM ed25519_settable[] = {OSSL_PARAM_END};
constexpr OSSL_PARAM ed25519_gettable[] = {
    OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0), OSSL_PARAM_END};
// The AlgorithmIdentifier of RFC 8410: the Ed25519 OID, no parameters.
constexpr std::uint8_t ed25519_algorithm_id[] = {0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};
// The length is the same for every Ed25519 key, so signature_size can answer without a key size.
constexpr std::size_t ed25519_signature_size = 64;
}  // namespace

// Begins the error lines of digest_sign_init. A value outside the enum falls back to RSA, as in
// the two list functions below.
std::string_view family_word(Family family) noexcept {
    switch (family) {
        case Family::Rsa:
            return "RSA";
        case Family::Ecdsa:
            return "ECDSA";
        case Family::Ed25519:
            return "Ed25519";
    }
    return "RSA";
}

// The lists are constants with static storage, so OpenSSL may keep the returned pointer and nobody
// frees it.
const OSSL_PARAM* settable_list(Family family) noexcept {
    switch (family) {
        case Family::Rsa:
            return rsa_settable;
        case Family::Ecdsa:
            return ecdsa_settable;
        case Family::Ed25519:
            return ed25519_settable;
    }
    return rsa_settable;
}
// The counterpart for reading; the same rules apply to the returned pointer.
const OSSL_PARAM* gettable_list(Family family) noexcept {
    switch (family) {
        case Family::Rsa:
            return rsa_gettable;
        case Family::Ecdsa:
            return ecdsa_gettable;
        case Family::Ed25519:
            return ed25519_gettable;
    }
    return rsa_gettable;
}

// RSA signatures are as long as the modulus, rounded up to whole bytes: 2048 bits give (2048 + 7)
// / 8 = 256, and 2049 bits give 257. The ECDSA result is a maximum, because the length of a DER
// signature varies with its two numbers.
std::expected<std::size_t, std::string> signature_size(Family family, const SignatureState& state) {
    if (family == Family::Ed25519) return ed25519_signature_size;
    if (!state.key_size_bits) return std::unexpected(std::string("Key size in bits not set"));
    if (family == Family::Rsa) return (static_cast<std::size_t>(*state.key_size_bits) + 7) / 8;
    return ecdsa_max_signature_size(*state.key_size_bits);
}

// The caller holds the state lock. Each setting is checked against the key's RSA-PSS rules and the
// settings already present, and stored as soon as it passes; if a later one in the same list is
// refused, the earlier ones stay set. The order is fixed by the code, digest first, whatever the
// order in the list.
std::expected<void, std::string> set_ctx_params_locked(Family family, SignatureState& state,
                                                       const OSSL_PARAM params[]) {
    // A null list and a list with only its end marker both succeed. This comes before the Ed25519
    // refusal, so that an Ed25519 initialisation without parameters works.
    if (params == nullptr || params->key == nullptr) return {};
    if (family == Family::Ed25519) {
        return std::unexpected(fmt::format("unsupported parameter '{}'", params->key));
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST)) {
        auto name = utf8_param(*p, "digest");
        if (!name) return std::unexpected(std::move(name.error()));
        KLOG_TRACE("set_ctx_params: digest = '{}'", *name);
        const auto digest = parse_digest_name(*name);
        if (!digest) {
            KLOG_ERROR("set_ctx_params: unsupported digest '{}'", *name);
            return std::unexpected(fmt::format("unsupported digest '{}'", *name));
        }
        // A digest restriction in the key outranks the caller's wish. This is checked before the
        // lock on a running digest, so the message names the key as the cause.
        if (family == Family::Rsa && state.pss_rules && state.pss_rules->digest &&
            *state.pss_rules->digest != *digest) {
            return std::unexpected(
                fmt::format("digest {} is not allowed by the RSA-PSS key, which signs with {}",
                            *name, digest_name(*state.pss_rules->digest)));
        }
        // Once a digest-sign hashes, its digest is fixed; a one-shot sign takes any digest.
        if (state.digest_locked && state.digest != digest) {
            return std::unexpected(fmt::format(
                "Failed to set digest_mech to: Some({}). Existing digest_mech: {}.",
                kestrion_core::session::digest::debug_name(*digest),
                state.digest ? fmt::format("Some({})", kestrion_core::session::digest::debug_name(
                                                           *state.digest))
                             : std::string("None")));
        }
        // One half of the rule that the message digest and the MGF1 digest are equal once both are
        // set. With MGF1 on SHA-256, a message digest of SHA-384 is refused here; the MGF1 branch
        // further down guards the other direction.
        if (family == Family::Rsa && state.mgf1_digest && *state.mgf1_digest != *digest) {
            KLOG_ERROR(
                "Digest mechanism must match MGF1 digest. MGF1 digest: {}, Digest mechanism: {}. "
                "Kestrion requires these to be the same.",
                kestrion_core::session::digest::debug_name(*state.mgf1_digest),
                kestrion_core::session::digest::debug_name(*digest));
            return std::unexpected(std::string(
                "Failed to set digest mechanism: Internal error: Digest mechanism must match "
                "MGF1 digest"));
        }
        state.digest = *digest;
    }
    // Padding, MGF1 and salt exist only for RSA. If an ECDSA initialiser gets such parameters they
    // are passed over here without an error.
    if (family == Family::Ecdsa) return {};

    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) {
        std::optional<PadMode> mode;
        // OpenSSL callers give the padding mode either as a number or as a name. Both are mapped
        // to the same PadMode, and a value without a mapping is an error in both forms.
        if (p->data_type == OSSL_PARAM_INTEGER) {
            int value = 0;
            if (OSSL_PARAM_get_int(p, &value) != 1) {
                return std::unexpected(std::string("failed to extract pad_mode integer"));
            }
            mode = pad_mode_from_int(value);
            if (!mode) {
                KLOG_ERROR("set_ctx_params: unsupported pad mode integer {}", value);
                return std::unexpected(fmt::format("unsupported pad mode integer {}", value));
            }
        } else if (p->data_type == OSSL_PARAM_UTF8_STRING) {
            auto text = utf8_param(*p, "pad_mode");
            if (!text) return std::unexpected(std::move(text.error()));
            mode = parse_pad_mode(*text);
            if (!mode) {
                KLOG_INFO("parse_pad_mode: unsupported pad mode '{}'", *text);
                KLOG_ERROR("set_ctx_params: unsupported pad mode string '{}'", *text);
                return std::unexpected(fmt::format("unsupported pad mode string '{}'", *text));
            }
        } else {
            return std::unexpected(std::string("pad_mode parameter has invalid type"));
        }
        // `mode` always has a value here, because each branch above returns when it finds none.
        // For an RSA-PSS key, choosing PSS again is harmless and anything else is refused.
        if (state.pss_rules && *mode != PadMode::Pss) {
            return std::unexpected(std::string("an RSA-PSS key signs with PSS padding only"));
        }
        state.pad_mode = *mode;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST)) {
        auto name = utf8_param(*p, "mgf1_digest");
        if (!name) return std::unexpected(std::move(name.error()));
        const auto digest = parse_digest_name(*name);
        if (!digest) {
            KLOG_ERROR("set_ctx_params: unsupported mgf1_digest '{}'", *name);
            return std::unexpected(fmt::format("unsupported mgf1_digest '{}'", *name));
        }
        // The key may restrict the MGF1 digest separately from the message digest, so this rule
        // has its own check.
        if (state.pss_rules && state.pss_rules->mgf1_digest &&
            *state.pss_rules->mgf1_digest != *digest) {
            return std::unexpected(
                fmt::format("MGF1 digest {} is not allowed by the RSA-PSS key, which uses {}",
                            *name, digest_name(*state.pss_rules->mgf1_digest)));
        }
        // The other half of the equality rule. If no message digest is set yet, the MGF1 digest is
        // stored and the digest that comes later is compared with it.
        if (state.digest && *state.digest != *digest) {
            KLOG_ERROR(
                "MGF1 digest must match message digest. Message digest: {}, MGF1 digest: {}. "
                "Kestrion requires these to be the same.",
                kestrion_core::session::digest::debug_name(*state.digest),
                kestrion_core::session::digest::debug_name(*digest));
            return std::unexpected(std::string(
                "Failed to set MGF1 digest: Internal error: MGF1 digest must match message "
                "digest"));
        }
        state.mgf1_digest = *digest;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) {
        int value = 0;
        if (p->data_type == OSSL_PARAM_INTEGER) {
            if (OSSL_PARAM_get_int(p, &value) != 1) {
                return std::unexpected(std::string("failed to extract pss_saltlen integer"));
            }
        } else if (p->data_type == OSSL_PARAM_UTF8_STRING) {
            auto text = utf8_param(*p, "pss_saltlen");
            if (!text) return std::unexpected(std::move(text.error()));
            value = parse_salt_length(*text);
        } else {
            return std::unexpected(std::string("pss_saltlen parameter has invalid type"));
        }
        // Only a real length can be compared with the minimum at this point. Negative values are
        // settings whose size depends on the digest and the key; they are stored, and sign_on_hsm
        // checks the computed size.
        if (state.pss_rules && value >= 0 && value < state.pss_rules->min_salt) {
            return std::unexpected(
                fmt::format("PSS salt length {} is below the RSA-PSS key's minimum of {}", value,
                            state.pss_rules->min_salt));
        }
        state.salt_length = value;
    }
    return {};
}

// The caller holds the state lock. Only the parameters the caller put into its list are answered;
// one whose value is not known yet, such as the digest before it is set, is left as it was and the
// call still succeeds.
std::expected<void, std::string> get_ctx_params_locked(Family family, const SignatureState& state,
                                                       OSSL_PARAM params[]) {
    if (params == nullptr) return {};
    if (family == Family::Ed25519) {
        if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
            p != nullptr && OSSL_PARAM_set_octet_string(p, ed25519_algorithm_id,
                                                        sizeof ed25519_algorithm_id) != 1) {
            return std::unexpected(std::string("algorithm-id does not fit"));
        }
        return {};
    }
    const PadMode pad = state.pad_mode.value_or(PadMode::Pkcs1v15);
    // The salt the HSM is asked for, which the AlgorithmIdentifier must name.
    std::optional<std::size_t> salt;
    // Computed once and used for both the identifier and the salt length. A failure is not
    // reported here, because it matters only if the caller asked for the identifier.
    if (family == Family::Rsa && pad == PadMode::Pss && state.digest) {
        auto computed = compute_pss_salt_length(state.salt_length.value_or(-1), *state.digest,
                                                state.key_size_bits.value_or(0));
        if (computed) salt = *computed;
    }
    if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
        p != nullptr && state.digest) {
        Bytes id;
        if (family == Family::Ecdsa) {
            id = ecdsa_algorithm_id(*state.digest);
        } else if (pad == PadMode::Pss) {
            // The identifier has to state the salt length, so without one the request fails. A
            // guess would describe a signature that does not match.
            if (!salt) return std::unexpected(std::string("PSS salt length cannot be computed"));
            id = rsa_pss_algorithm_id(*state.digest, state.mgf1_digest.value_or(*state.digest),
                                      *salt);
        } else {
            // PKCS#1 v1.5 has neither MGF1 nor salt, so the digest alone determines the
            // identifier.
            id = rsa_pkcs1_algorithm_id(*state.digest);
        }
        if (OSSL_PARAM_set_octet_string(p, id.data(), id.size()) != 1) {
            return std::unexpected(std::string("algorithm-id does not fit"));
        }
    }
    if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST);
        p != nullptr && state.digest) {
        if (OSSL_PARAM_set_utf8_string(p, std::string(digest_name(*state.digest)).c_str()) != 1) {
            return std::unexpected(std::string("digest does not fit"));
        }
    }
    if (family == Family::Ecdsa) return {};
    // Answered even when no padding mode was ever set; the caller then sees the default that
    // signing would use.
    if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE)) {
        // The caller's buffer type selects the form of the answer, number or name. A buffer that
        // is too small makes the set function fail.
        const bool set =
            p->data_type == OSSL_PARAM_INTEGER
                ? OSSL_PARAM_set_int(p, pad_mode_to_int(pad)) == 1
                : OSSL_PARAM_set_utf8_string(p, std::string(pad_mode_name(pad)).c_str()) == 1;
        if (!set) return std::unexpected(std::string("pad-mode does not fit"));
    }
    // An unset MGF1 digest follows the message digest, as in the algorithm identifier above. If
    // both are unset, nothing is written.
    const auto mgf1 = state.mgf1_digest ? state.mgf1_digest : state.digest;
    if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST);
        p != nullptr && mgf1) {
        if (OSSL_PARAM_set_utf8_string(p, std::string(digest_name(*mgf1)).c_str()) != 1) {
            return std::unexpected(std::string("mgf1-digest does not fit"));
        }
    }
    if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN)) {
        // Prefers the computed byte count; without PSS, without a digest or after a failed
        // computation it falls back to the raw setting, and to -1 if there is none.
        const int value = salt ? static_cast<int>(*salt) : state.salt_length.value_or(-1);
        const bool set = p->data_type == OSSL_PARAM_INTEGER
                             ? OSSL_PARAM_set_int(p, value) == 1
                             : OSSL_PARAM_set_utf8_string(p, salt_length_text(value).c_str()) == 1;
        if (!set) return std::unexpected(std::string("saltlen does not fit"));
    }
    return {};
}

// `provctx` is a handle as well. The new record gets only a weak reference to the provider context
// behind it and starts with no operation, no key and no software context. The handle returned is
// what OpenSSL passes back as `ctx` in each later call.
void* newctx(Call call, void* provctx) {
    auto manager = facade::OpensslFacade::object_manager();
    if (!manager) {
        KLOG_ERROR("{} failed: {}", call.name, manager.error().message());
        return nullptr;
    }
    auto owner = (*manager)->get<KestrionProviderContext>(handle_of(provctx));
    if (!owner) {
        KLOG_ERROR("{} failed: Object manager operation failed: {}", call.name,
                   owner.error().message());
        return nullptr;
    }
    // The software provider's context is made when a call first needs it.
    auto handle = register_record(make_record(call.family, *owner, nullptr));
    if (!handle) {
        KLOG_ERROR("{} failed: {}", call.name, handle.error().message());
        return nullptr;
    }
    // Ed25519 contexts appear under the ECDSA name in this line, because they use that record
    // type.
    KLOG_TRACE("Created new {} object with handle: {}",
               call.family == Family::Rsa ? "RsaSignatureVerifyContext" : "EcdsaSignVerifyContext",
               *handle);
    return keymgmt::to_pointer(*handle);
}

// Gives up the handle, not necessarily the record: a call that is still running holds its own
// shared pointer, and the record's destructor, which frees the software context, runs when the
// last owner lets go.
void freectx(Call call, void* ctx) {
    if (ctx == nullptr) {
        KLOG_INFO("{}: null context", call.name);
        return;
    }
    KLOG_TRACE("{} is invoked with handle: {}", call.name, handle_of(ctx));
    if (auto freed = context::delegation::operations::common::free_handle(handle_of(ctx)); !freed) {
        KLOG_ERROR("{} failed: {}", call.name, freed.error().debug());
    }
}

// Copies both halves of a context, the software context if there is one and the HSM-side state.
// Source and copy can then go on separately, for example to sign two messages that begin the same
// way.
void* dupctx(Call call, void* ctx) {
    auto source = lookup(call.family, ctx);
    if (!source) {
        KLOG_ERROR("{}: failed to fetch original context. Error: {}", call.name,
                   source.error().message());
        return nullptr;
    }
    const auto& record = **source;
    bool has_native = false;
    {
        // Looked up in a scope of its own, because forward takes this lock again below.
        std::lock_guard lock(record.delegate_mutex());
        has_native = record.delegate() != nullptr;
    }
    void* duplicate = nullptr;
    // Without this test, forward would make a software context for the source only to copy an
    // empty one.
    if (has_native) {
        auto native = forward<OSSL_FUNC_signature_dupctx_fn>(
            record, "signature_dupctx", OSSL_FUNC_SIGNATURE_DUPCTX,
            [](OSSL_FUNC_signature_dupctx_fn* fn, void* native_ctx) { return fn(native_ctx); });
        if (!native || *native == nullptr) {
            KLOG_ERROR("{} failed: {}", call.name,
                       native ? std::string("the software provider made no copy")
                              : native.error().message());
            return nullptr;
        }
        // Not owned by anything until make_record takes it below, so no step that can return early
        // may come in between.
        duplicate = *native;
    }
    // From here the copy owns the duplicate: any failure drops the copy, which frees it.
    Context copy = make_record(call.family, record.provider_context(), duplicate);
    {
        // Locks the source only. The copy is still unregistered, so no other thread can reach it.
        // A new field in SignatureState has to be added to this list, or copies would silently
        // lose it.
        std::lock_guard lock(record.mutex);
        const auto& from = record.state;
        auto& to = copy->state;
        to.operation = from.operation;
        to.digest_mode = from.digest_mode;
        to.should_delegate = from.should_delegate;
        to.pad_mode = from.pad_mode;
        to.digest = from.digest;
        to.mgf1_digest = from.mgf1_digest;
        to.salt_length = from.salt_length;
        to.key_size_bits = from.key_size_bits;
        // The copy refers to the same HSM key, so it can sign without being initialised again.
        to.hsm_key = from.hsm_key;
        to.pss_rules = from.pss_rules;
        to.digest_locked = from.digest_locked;
        to.failed = from.failed;
        // A running hash is duplicated with all the bytes it has taken in so far: after an update
        // with "ab", both contexts continue from "ab". Sharing one hash would mix the data of the
        // two.
        if (from.message_hash) {
            to.message_hash.reset(EVP_MD_CTX_new());
            if (!to.message_hash ||
                EVP_MD_CTX_copy_ex(to.message_hash.get(), from.message_hash.get()) != 1) {
                KLOG_ERROR(
                    "{}: failed to create context. Error: the message digest cannot be "
                    "copied",
                    call.name);
                return nullptr;
            }
        }
    }
    // Registered only when complete, so no handle to a half-filled record can exist.
    auto handle = register_record(std::move(copy));
    if (!handle) {
        KLOG_ERROR("{}: failed to create context. Error: {}", call.name, handle.error().message());
        return nullptr;
    }
    return keymgmt::to_pointer(*handle);
}

namespace {
// The common start of the two initialisers: the record and the key's delegation decision (null
// record after a logged failure).
std::pair<Context, bool> begin_init(Call call, std::string_view operation, void* ctx, void* key) {
    // An empty pair has a null record, which both initialisers test first; the bool has no meaning
    // then.
    if (ctx == nullptr) {
        KLOG_ERROR("{}: context pointer is null", call.name);
        return {};
    }
    auto record = lookup(call.family, ctx);
    if (!record) {
        KLOG_ERROR("{} should_delegate failed. Error: {}", call.name, record.error().message());
        return {};
    }
    // Without a key the call can only continue an earlier initialisation, and a missing decision
    // shows that there was none. The lock ends with this block, since should_delegate_from_record
    // takes it again.
    if (key == nullptr) {
        std::lock_guard lock((*record)->mutex);
        if (!(*record)->state.should_delegate) {
            KLOG_ERROR("{}: keydata pointer is null", call.name);
            return {};
        }
    }
    // A new key always brings its own decision and overwrites the stored one, so a context can
    // change route with its key.
    const auto delegate = key == nullptr ? should_delegate_from_record(call, *record)
                                         : should_delegate_from_key(call, *record, key);
    if (!delegate) return {};
    trace_choice(call, operation, ctx, *delegate);
    return {std::move(*record), *delegate};
}

// One HSM signature over `input`, written into the caller's buffer.
int sign_and_deliver(Call call, const SignatureState& state, std::span<const std::uint8_t> input,
                     unsigned char* sig, std::size_t* siglen, std::size_t sigsize) {
    // The span carries the buffer's size down to the copy, and the fixed `true` says the input is
    // a digest, so PKCS#1 v1.5 wraps it if a digest is set. The caller has already made sure that
    // sig and siglen are not null.
    auto signature = sign_on_hsm(call.family, state, input, true, std::span(sig, sigsize));
    if (!signature) {
        KLOG_ERROR("{}: Failed to receive response from HSM: response: {}", call.name,
                   signature.error());
        return 0;
    }
    *siglen = *signature;
    KLOG_TRACE("kestrion_sign_final: successfully updated signature response with length of {}",
               *signature);
    return 1;
}
}  // namespace

// Prepares signing of a digest the caller computed. On the software route the whole job,
// parameters included, is handed over; on the HSM route key, rules and parameters are gathered in
// the record and no request is sent yet.
int sign_init(Call call, void* ctx, void* key, const OSSL_PARAM params[]) {
    auto [record, delegate] = begin_init(call, "sign_init", ctx, key);
    if (!record) return 0;
    if (delegate) {
        return delegation_result(
            call,
            forward_with_key<OSSL_FUNC_signature_sign_init_fn>(
                *record, "signature_sign_init", OSSL_FUNC_SIGNATURE_SIGN_INIT, key,
                [&](OSSL_FUNC_signature_sign_init_fn* fn, void* native_ctx, void* native_key) {
                    return fn(native_ctx, native_key, params);
                }),
            " delegation failed: ");
    }
    auto given = given_key(record, key);
    if (!given) {
        KLOG_ERROR("{} failed: {}", call.name, given.error());
        return 0;
    }
    // Reads the key's parameters before the state lock is taken, so the export does not run under
    // it.
    auto rules = pss_rules_of(*given, key);
    if (!rules) {
        KLOG_ERROR("{} failed: {}", call.name, rules.error());
        return 0;
    }
    // Held to the end, so another thread sees the context either before or after the
    // initialisation and never in between.
    std::lock_guard lock(record->mutex);
    auto& state = record->state;
    auto chosen = signing_key(state, *given);
    if (!chosen) {
        KLOG_ERROR("{} failed: {}", call.name, chosen.error());
        return 0;
    }
    // Comes before the parameters, as they have to be judged against the new key's rules and may
    // replace its defaults. On a re-initialisation the old rules are kept.
    if (*given) take_key_rules(state, std::move(*rules));
    if (auto applied = set_ctx_params_locked(call.family, state, params); !applied) {
        KLOG_ERROR("{} failed: Parameter extraction failed: {}", call.name, applied.error());
        return 0;
    }
    // Comes last, so that a refused parameter leaves no operation begun. PreDigested records that
    // the caller will hand in a finished digest.
    if (auto begun = begin_sign(state, DigestMode::PreDigested, std::move(chosen->hsm_key),
                                chosen->key_size_bits);
        !begun) {
        KLOG_ERROR("{} failed: Transition failed. Err: {}", call.name, begun.error());
        return 0;
    }
    return 1;
}

namespace {
// The output length and the data of a one-shot signature: both present (no data only when empty).
bool sign_arguments_present(Call call, const std::size_t* siglen, const unsigned char* tbs,
                            std::size_t tbslen) {
    if (siglen == nullptr) {
        KLOG_ERROR("{}: siglen pointer is null", call.name);
        return false;
    }
    // A null pointer with length 0 is an empty message and is let through; sign has a further
    // check of its own, since an empty digest cannot be signed.
    if (tbs == nullptr && tbslen != 0) {
        KLOG_ERROR("{}: tbs pointer is null", call.name);
        return false;
    }
    return true;
}
}  // namespace

// Signs a finished digest in one step. A null sig asks only for the size, and the usual pair of
// calls, first size and then signature, runs through here twice.
int sign(Call call, void* ctx, unsigned char* sig, std::size_t* siglen, std::size_t sigsize,
         const unsigned char* tbs, std::size_t tbslen) {
    auto record = record_or_log(call, ctx);
    if (!record) return 0;
    if (!sign_arguments_present(call, siglen, tbs, tbslen)) return 0;
    const auto delegate = should_delegate_from_record(call, *record);
    if (!delegate) return 0;
    trace_choice(call, "sign", ctx, *delegate);
    if (*delegate) {
        return delegation_result(call, forward<OSSL_FUNC_signature_sign_fn>(
                                           **record, "signature_sign", OSSL_FUNC_SIGNATURE_SIGN,
                                           [&](OSSL_FUNC_signature_sign_fn* fn, void* native_ctx) {
                                               return fn(native_ctx, sig, siglen, sigsize, tbs,
                                                         tbslen);
                                           }));
    }
    std::lock_guard lock((*record)->mutex);
    auto& state = (*record)->state;
    // A context set up by digest_sign_init hashes for itself. Taking a ready digest in that state
    // would bypass its running hash.
    if (state.digest_mode == DigestMode::DigestSign) {
        KLOG_ERROR("Failed to update the digest state. Error: {}",
                   ObjectManagerError::invalid_transition_digest_op("DigestSign", "PreDigested")
                       .message());
        return 0;
    }
    // Catches a call without sign_init, and one on a context that was set up to verify.
    if (state.operation != Operation::Sign || !state.hsm_key) {
        KLOG_ERROR("{}: Sign streams not initialized", call.name);
        return 0;
    }
    state.digest_mode = DigestMode::PreDigested;
    // Done before the input is looked at, so a size query needs no valid digest.
    auto size = checked_size(call, state, sig, sigsize);
    if (!size) return 0;
    if (sig == nullptr) {
        *siglen = *size;
        KLOG_TRACE("{} calculated length: {}", call.name, *size);
        return 1;
    }
    // Only a null pointer with length 0 gets this far. It is allowed for the size query above but
    // gives nothing to sign.
    if (tbs == nullptr) {
        KLOG_ERROR("RSA sign error: InvalidDigestLength {{ expected: 0, actual: 0 }}");
        return 0;
    }
    // Catches a digest of the wrong kind before it reaches the HSM: with SHA-256 set, 20 bytes are
    // refused and 32 pass. With no digest set there is no expected length and the check is
    // skipped.
    if (state.digest && tbslen != digest_length(*state.digest)) {
        KLOG_ERROR("{}: Invalid digest length: expected={}, actual={}", call.name,
                   digest_length(*state.digest), tbslen);
        return 0;
    }
    return sign_and_deliver(call, state, std::span(tbs, tbslen), sig, siglen, sigsize);
}

// Starts signing a message that is hashed here. All that can fail without the state, the digest
// name, key, rules and hash, is prepared before the state lock; until then only the delegation
// decision has been written to the record.
int digest_sign_init(Call call, void* ctx, const char* mdname, void* key,
                     const OSSL_PARAM params[]) {
    auto [record, delegate] = begin_init(call, "digest_sign_init", ctx, key);
    if (!record) return 0;
    if (delegate) {
        return delegation_result(
            call,
            forward_with_key<OSSL_FUNC_signature_digest_sign_init_fn>(
                *record, "signature_digest_sign_init", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, key,
                [&](OSSL_FUNC_signature_digest_sign_init_fn* fn, void* native_ctx,
                    void* native_key) { return fn(native_ctx, mdname, native_key, params); }),
            " delegation failed: ");
    }
    // Logs the reason and supplies the 0 to return, so each check below stays a single line.
    const auto fail = [&](std::string_view what) {
        KLOG_ERROR("{} digest sign init error: {}", family_word(call.family), what);
        return 0;
    };
    // Null and the empty string both count as no name.
    const bool named = mdname != nullptr && *mdname != '\0';
    if (call.family == Family::Ed25519) {
        // Ed25519 hashes inside the signature: there is no digest to choose.
        if (named)
            return fail(fmt::format("Ed25519 signs the message itself, not a {} digest", mdname));
    } else if (!named) {
        return fail("Digest mechanism is not provided for signing with digest.");
    }
    // An empty digest from here on can only mean Ed25519, because the other families have returned
    // if there was no name, and an unknown name returns in the next line.
    const auto digest = named ? parse_digest_name(mdname) : std::nullopt;
    if (named && !digest) return fail(fmt::format("Unsupported digest algorithm: {}", mdname));
    auto given = given_key(record, key);
    if (!given) return fail(given.error());
    auto rules = pss_rules_of(*given, key);
    if (!rules) return fail(rules.error());
    EvpMdCtxPtr hash;
    // The hash is built in a local variable and moved into the state in the last steps, so a
    // failure in between drops it and the state never holds a hash for a rejected initialisation.
    if (digest) {
        auto started = new_message_hash(*record, *digest);
        if (!started) return fail(started.error());
        hash = std::move(*started);
    }

    std::lock_guard lock(record->mutex);
    auto& state = record->state;
    auto chosen = signing_key(state, *given);
    if (!chosen) return fail(chosen.error());
    // A re-initialisation without a key has had its lock lifted by signing_key, so this concerns a
    // new key on a context that is already hashing with another digest.
    if (state.digest_locked && state.digest != digest) {
        return fail("Failed to set digest_mech: the digest of this operation is fixed");
    }
    if (auto begun = begin_sign(state, DigestMode::DigestSign, std::move(chosen->hsm_key),
                                chosen->key_size_bits);
        !begun) {
        return fail(begun.error());
    }
    // After begin_sign and before the parameters: the padding, digest and salt defaults of an
    // RSA-PSS key must be in place when the parameters are checked against them.
    if (*given) take_key_rules(state, std::move(*rules));
    // The parameters first, then the digest named by the call, as OpenSSL's own signatures take
    // them: the named digest is the one that hashes, so it is also the one the signature names.
    if (auto applied = set_ctx_params_locked(call.family, state, params); !applied) {
        return fail(applied.error());
    }
    // This is the end for Ed25519. It has nothing to hash, so message_hash stays empty and
    // sign_whole_message does not look at it.
    if (!digest) return 1;
    // The digest named by the call does not pass through set_ctx_params_locked, so the key's
    // restriction has to be applied to it here as well.
    if (state.pss_rules && state.pss_rules->digest && *state.pss_rules->digest != *digest) {
        return fail(fmt::format("digest {} is not allowed by the RSA-PSS key, which signs with {}",
                                digest_name(*digest), digest_name(*state.pss_rules->digest)));
    }
    // For the same reason the equality with the MGF1 digest is tested again, now against a value
    // that may come from the key or from the parameters just applied.
    if (call.family == Family::Rsa && state.mgf1_digest && *state.mgf1_digest != *digest) {
        return fail("Internal error: Digest mechanism must match MGF1 digest");
    }
    // The digest, its lock and the running hash are set together. From here on
    // set_ctx_params_locked refuses any other digest, because the signature would then name a
    // digest that did not hash the message.
    state.digest = digest;
    state.digest_locked = true;
    state.message_hash = std::move(hash);
    return 1;
}

namespace {
// The record of an HSM digest-sign, locked by the caller.
bool ready_for_digest_sign(Call call, SignatureState& state) {
    // A context prepared with sign_init expects a finished digest and has no hash to feed, so it
    // gets a message of its own.
    if (state.digest_mode == DigestMode::PreDigested) {
        KLOG_ERROR("Failed to update the digest state. Error: {}",
                   ObjectManagerError::invalid_transition_digest_op("PreDigested", "DigestSign")
                       .message());
        return false;
    }
    // An empty message_hash means either that digest_sign_init never ran or that the signature has
    // already been made: finish_hash takes the hash away, so one initialisation gives one
    // signature. `failed` marks a hash that lost data.
    if (state.failed || !state.message_hash || !state.hsm_key) {
        KLOG_ERROR("{}: Sign streams not initialized", call.name);
        return false;
    }
    return true;
}

// The message digest into `digest`: its length there.
std::expected<std::size_t, std::string> finish_hash(
    const SignatureContextData& record, SignatureState& state,
    std::array<std::uint8_t, EVP_MAX_MD_SIZE>& digest) {
    unsigned int length = 0;
    // Ends the running hash. The result is kept and examined only after the context has been
    // handed back, so that a failure does not lose the context.
    const int done = EVP_DigestFinal_ex(state.message_hash.get(), digest.data(), &length);
    // The context goes back to the provider for the next message.
    if (auto owner = record.get_kestrion_provider_context()) {
        (*owner)->default_provider().give_back_hash_context(state.message_hash.release());
    } else {
        // With the provider gone there is nowhere to give the context back, so it is freed here.
        // Either way message_hash is empty afterwards.
        state.message_hash.reset();
    }
    if (done != 1) {
        return std::unexpected("Failed to finish the message digest: " +
                               context::error::openssl_error_stack());
    }
    return length;
}

// The end of a digest-sign: the message digest, signed once.
int sign_message_digest(Call call, const SignatureContextData& record, SignatureState& state,
                        unsigned char* sig, std::size_t* siglen, std::size_t sigsize) {
    // Sized for the longest digest OpenSSL has. Only the first `length` bytes are signed, for
    // example 32 of the 64 with SHA-256; the rest are zeros that must not reach the HSM.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    auto length = finish_hash(record, state, digest);
    if (!length) {
        KLOG_ERROR("{}: {}", call.name, length.error());
        return 0;
    }
    return sign_and_deliver(call, state, std::span(digest).first(*length), sig, siglen, sigsize);
}

// Ed25519's one-shot signature: the HSM signs the whole message, so it must fit one request.
int sign_whole_message(Call call, const SignatureState& state, unsigned char* sig,
                       std::size_t* siglen, std::size_t sigsize, const unsigned char* tbs,
                       std::size_t tbslen) {
    // Stands in for ready_for_digest_sign, which would always fail here because Ed25519 has no
    // running hash. The state is const: nothing is used up, and the same context can sign another
    // message.
    if (state.operation != Operation::Sign || state.digest_mode != DigestMode::DigestSign ||
        !state.hsm_key) {
        KLOG_ERROR("{}: Sign streams not initialized", call.name);
        return 0;
    }
    // The size query is answered before the length of the message is looked at, so it succeeds
    // even for a message too long to sign.
    auto size = checked_size(call, state, sig, sigsize);
    if (!size) return 0;
    if (sig == nullptr) {
        *siglen = *size;
        return 1;
    }
    // The limit itself is allowed: 16000 bytes are signed and 16001 are refused before any request
    // is made.
    if (tbslen > kMaxEd25519Message) {
        KLOG_ERROR("{}: a message of {} bytes is longer than the {} bytes one HSM signature takes",
                   call.name, tbslen, kMaxEd25519Message);
        return 0;
    }
    // The message is copied, as the call takes ownership of its input.
    auto signature = hsm::ed25519(state.hsm_key, Bytes(tbs, tbs + tbslen));
    if (!signature) {
        KLOG_ERROR("{}: Failed to receive response from HSM: response: {}", call.name,
                   signature.error());
        return 0;
    }
    return deliver(call, *signature, sig, siglen, sigsize);
}
}  // namespace

// Adds a piece of the message. On the HSM route nothing is sent: the bytes only go into the local
// hash, so the length of the message and the number of pieces do not matter to the HSM.
int digest_sign_update(Call call, void* ctx, const unsigned char* data, std::size_t datalen) {
    auto record = record_or_log(call, ctx);
    if (!record) return 0;
    // A null pointer is fine for an empty piece, which changes nothing.
    if (data == nullptr && datalen != 0) {
        KLOG_ERROR("{}: data pointer is null", call.name);
        return 0;
    }
    const auto delegate = should_delegate_from_record(call, *record);
    if (!delegate) return 0;
    trace_choice(call, "digest_sign_update", ctx, *delegate);
    if (*delegate) {
        return delegation_result(
            call,
            forward<OSSL_FUNC_signature_digest_sign_update_fn>(
                **record, "signature_digest_sign_update", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE,
                [&](OSSL_FUNC_signature_digest_sign_update_fn* fn, void* native_ctx) {
                    return fn(native_ctx, data, datalen);
                }));
    }
    std::lock_guard lock((*record)->mutex);
    auto& state = (*record)->state;
    if (!ready_for_digest_sign(call, state)) return 0;
    KLOG_TRACE("kestrion_sign_update: processing data of length: {}", datalen);
    // Empty pieces skip the hash altogether, so a null pointer never reaches EVP_DigestUpdate.
    if (datalen != 0 && EVP_DigestUpdate(state.message_hash.get(), data, datalen) != 1) {
        // The digest lost this chunk: nothing signed afterwards could be right.
        state.failed = true;
        KLOG_ERROR("Failed to process message of length: {}. Err: {}", datalen,
                   context::error::openssl_error_stack());
        return 0;
    }
    return 1;
}

// Ends the message and signs. With a null sig it only reports the size and leaves the hash
// running, so the second call with a buffer still has the whole message.
int digest_sign_final(Call call, void* ctx, unsigned char* sig, std::size_t* siglen,
                      std::size_t sigsize) {
    auto record = record_or_log(call, ctx);
    if (!record) return 0;
    if (siglen == nullptr) {
        KLOG_ERROR("{}: siglen pointer is null", call.name);
        return 0;
    }
    const auto delegate = should_delegate_from_record(call, *record);
    if (!delegate) return 0;
    trace_choice(call, "digest_sign_final", ctx, *delegate);
    if (*delegate) {
        return delegation_result(
            call,
            forward<OSSL_FUNC_signature_digest_sign_final_fn>(
                **record, "signature_digest_sign_final", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL,
                [&](OSSL_FUNC_signature_digest_sign_final_fn* fn, void* native_ctx) {
                    return fn(native_ctx, sig, siglen, sigsize);
                }));
    }
    std::lock_guard lock((*record)->mutex);
    auto& state = (*record)->state;
    if (!ready_for_digest_sign(call, state)) return 0;
    // Must stay ahead of sign_message_digest, which uses up the hash: after that, a caller with a
    // short buffer could not repeat the call.
    auto size = checked_size(call, state, sig, sigsize);
    if (!size) return 0;
    if (sig == nullptr) {
        *siglen = *size;
        KLOG_TRACE("{} calculated length: {}", call.name, *size);
        return 1;
    }
    return sign_message_digest(call, **record, state, sig, siglen, sigsize);
}

// Hashes and signs in one call. Which steps that takes depends on the route and the family:
// Ed25519 has a direct path on both routes, while RSA and ECDSA are put together from an update
// and a final.
int digest_sign(Call call, void* ctx, unsigned char* sig, std::size_t* siglen, std::size_t sigsize,
                const unsigned char* tbs, std::size_t tbslen) {
    auto record = record_or_log(call, ctx);
    if (!record) return 0;
    if (!sign_arguments_present(call, siglen, tbs, tbslen)) return 0;
    const auto delegate = should_delegate_from_record(call, *record);
    if (!delegate) return 0;
    trace_choice(call, "digest_sign", ctx, *delegate);
    if (*delegate) {
        // The software provider has a one-shot function for Ed25519, so the arguments can be
        // passed through as they are, size query included.
        if (call.family == Family::Ed25519) {
            return delegation_result(
                call, forward<OSSL_FUNC_signature_digest_sign_fn>(
                          **record, "signature_digest_sign", OSSL_FUNC_SIGNATURE_DIGEST_SIGN,
                          [&](OSSL_FUNC_signature_digest_sign_fn* fn, void* native_ctx) {
                              return fn(native_ctx, sig, siglen, sigsize, tbs, tbslen);
                          }));
        }
        // The software provider's RSA and ECDSA have no one-shot digest-sign: the steps OpenSSL
        // takes for them, an update once the signature is wanted, then the final step.
        if (sig != nullptr &&
            delegation_result(
                call, forward<OSSL_FUNC_signature_digest_sign_update_fn>(
                          **record, "signature_digest_sign_update",
                          OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE,
                          [&](OSSL_FUNC_signature_digest_sign_update_fn* fn, void* native_ctx) {
                              return fn(native_ctx, tbs, tbslen);
                          })) != 1) {
            // Any result but 1 ends the call, as a final step after a failed update would sign an
            // incomplete message.
            return 0;
        }
        // With a null sig the update above was skipped, so this is a pure size query. Had the
        // message been fed in both calls, "abc" would have been hashed as "abcabc".
        return delegation_result(
            call,
            forward<OSSL_FUNC_signature_digest_sign_final_fn>(
                **record, "signature_digest_sign_final", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL,
                [&](OSSL_FUNC_signature_digest_sign_final_fn* fn, void* native_ctx) {
                    return fn(native_ctx, sig, siglen, sigsize);
                }));
    }
    std::lock_guard lock((*record)->mutex);
    auto& state = (*record)->state;
    if (call.family == Family::Ed25519)
        return sign_whole_message(call, state, sig, siglen, sigsize, tbs, tbslen);
    // Applies to RSA and ECDSA. The hash may already contain pieces from earlier updates; `tbs` is
    // then added behind them.
    if (!ready_for_digest_sign(call, state)) return 0;
    auto size = checked_size(call, state, sig, sigsize);
    if (!size) return 0;
    // Returns before the message is hashed. The caller passes the same message again with the
    // buffer, and it must go into the hash only once.
    if (sig == nullptr) {
        *siglen = *size;
        return 1;
    }
    // Treated like digest_sign_update: a failed update leaves the hash incomplete, and the mark
    // stops later calls from signing it.
    if (tbslen != 0 && EVP_DigestUpdate(state.message_hash.get(), tbs, tbslen) != 1) {
        state.failed = true;
        KLOG_ERROR("Failed to process message of length: {}. Err: {}", tbslen,
                   context::error::openssl_error_stack());
        return 0;
    }
    return sign_message_digest(call, **record, state, sig, siglen, sigsize);
}

// Sends parameters to whichever side will do the work. They may arrive before an initialisation as
// well as after it, so the route is not always known yet.
int set_ctx_params(Call call, void* ctx, const OSSL_PARAM params[]) {
    KLOG_TRACE("{} called", call.name);
    if (ctx == nullptr) {
        KLOG_ERROR("set_ctx_params: NULL context pointer");
        return 0;
    }
    // OpenSSL treats a null list as nothing to do, and this check also protects the loop in
    // known_keys_only, which reads the first entry without a test.
    if (params == nullptr) {
        KLOG_TRACE("set_ctx_params: NULL params pointer, returning SUCCESS");
        return 1;
    }
    auto record = lookup(call.family, ctx);
    if (!record) {
        KLOG_ERROR("set_ctx_params: failed to get context: {}", record.error().debug());
        return 0;
    }
    std::optional<bool> delegate;
    bool verifying = false;
    {
        // Both values are read under one lock so that they fit together. The lock is then
        // released, because forward must not be called with it.
        std::lock_guard lock((*record)->mutex);
        delegate = (*record)->state.should_delegate;
        verifying = (*record)->state.operation == Operation::Verify;
    }
    const bool standalone = facade::OpensslFacade::enable_standalone_mode();
    // Verification always runs in the software provider, whatever the mode.
    if (verifying) delegate.reset();
    // Three cases go to the software provider: the key's decision, a verification, and an
    // undecided context in standalone mode. An undecided context otherwise keeps the parameters in
    // its record for the initialisation to come, where an RSA-PSS key's defaults may still replace
    // them.
    if (delegate == true || verifying || (!delegate && standalone)) {
        return delegation_result(
            call,
            forward<OSSL_FUNC_signature_set_ctx_params_fn>(
                **record, "signature_set_ctx_params", OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS,
                [&](OSSL_FUNC_signature_set_ctx_params_fn* fn, void* native_ctx) {
                    return fn(native_ctx, params);
                }),
            " delegation failed: ");
    }
    // Only for the HSM route; the software provider judges its own parameters.
    if (!known_keys_only(call, params)) return 0;
    std::lock_guard lock((*record)->mutex);
    if (auto applied = set_ctx_params_locked(call.family, (*record)->state, params); !applied) {
        KLOG_ERROR("set_ctx_params: {}", applied.error());
        return 0;
    }
    return 1;
}

// Lists what set_ctx_params would take for this context, following the same choice of route. A
// handle that is not known gives null.
const OSSL_PARAM* settable_ctx_params(Call call, void* ctx, void* provctx) {
    if (ctx == nullptr || provctx == nullptr) {
        // OpenSSL asks without a context to learn the algorithm's parameters.
        return settable_list(call.family);
    }
    auto record = lookup(call.family, ctx);
    if (!record) {
        KLOG_ERROR("settable_ctx_params failed: {}", record.error().debug());
        return nullptr;
    }
    std::optional<bool> delegate;
    {
        std::lock_guard lock((*record)->mutex);
        delegate = (*record)->state.should_delegate;
    }
    // Verification contexts come this way too, as mark_verify stores `true`. Without a decision
    // the mode decides, as in set_ctx_params.
    if (delegate == true || (!delegate && facade::OpensslFacade::enable_standalone_mode())) {
        auto owner = (*record)->get_kestrion_provider_context();
        if (!owner) return nullptr;
        // Called directly and not through forward, because this function needs the provider's own
        // context as a second argument. The lock and the making of the software context therefore
        // have to be repeated in the lambda.
        auto list = call_delegation_function_typed<OSSL_FUNC_signature_settable_ctx_params_fn>(
            Algorithm((*record)->algorithm()), "signature_settable_ctx_params",
            OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, **owner,
            [&](OSSL_FUNC_signature_settable_ctx_params_fn* fn) -> const OSSL_PARAM* {
                std::lock_guard lock((*record)->delegate_mutex());
                auto native = native_locked(**record, **owner);
                // If the software context cannot be made, the answer is null: no list, rather than
                // a list that may not fit.
                return native ? fn(*native, (*owner)->delegate_ptr()) : nullptr;
            });
        if (!list) {
            KLOG_ERROR("{} delegation failed: {}", call.name, list.error().message());
            return nullptr;
        }
        return *list;
    }
    KLOG_TRACE("settable_ctx_params: provider context verified");
    return settable_list(call.family);
}

// Reads from the side that holds the settings. A context without a decision is answered from the
// record, which may so far contain only defaults.
int get_ctx_params(Call call, void* ctx, OSSL_PARAM params[]) {
    auto record = record_or_log(call, ctx);
    if (!record) return 0;
    // A unique_lock, because the two branches need different lifetimes: the software route has to
    // let go early, the HSM route holds it while it reads the state.
    std::unique_lock lock((*record)->mutex);
    if ((*record)->state.should_delegate == true) {
        // Released before forward takes the delegate lock, which keeps the two locks from ever
        // being nested.
        lock.unlock();
        return delegation_result(
            call, forward<OSSL_FUNC_signature_get_ctx_params_fn>(
                      **record, "signature_get_ctx_params", OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS,
                      [&](OSSL_FUNC_signature_get_ctx_params_fn* fn, void* native_ctx) {
                          return fn(native_ctx, params);
                      }));
    }
    if (auto answered = get_ctx_params_locked(call.family, (*record)->state, params); !answered) {
        KLOG_ERROR("get_ctx_params: {}", answered.error());
        return 0;
    }
    return 1;
}

// Unlike settable_ctx_params, this one answers with the family's fixed list when the handle is
// unknown or no decision has been made. Only a context that works in the software provider is
// asked for its own list.
const OSSL_PARAM* gettable_ctx_params(Call call, void* ctx, void* /*provctx*/) {
    if (ctx != nullptr) {
        if (auto record = lookup(call.family, ctx)) {
            std::unique_lock lock((*record)->mutex);
            if ((*record)->state.should_delegate == true) {
                lock.unlock();
                auto owner = (*record)->get_kestrion_provider_context();
                if (!owner) return nullptr;
                auto list =
                    call_delegation_function_typed<OSSL_FUNC_signature_gettable_ctx_params_fn>(
                        Algorithm((*record)->algorithm()), "signature_gettable_ctx_params",
                        OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, **owner,
                        [&](OSSL_FUNC_signature_gettable_ctx_params_fn* fn) -> const OSSL_PARAM* {
                            std::lock_guard delegate_lock((*record)->delegate_mutex());
                            auto native = native_locked(**record, **owner);
                            return native ? fn(*native, (*owner)->delegate_ptr()) : nullptr;
                        });
                // An error on the way is not logged here; the caller just gets null.
                return list ? *list : nullptr;
            }
        }
    }
    return gettable_list(call.family);
}

namespace {
// Verification runs in the software provider; the record only remembers it is a verify context.
bool mark_verify(Call call, const void* ctx, Context& out) {
    // Called first by each verify initialiser. On success `out` holds the record and later calls
    // on this context go to the software provider; on failure `out` stays empty and the reason has
    // been logged.
    KLOG_TRACE("{}: received handle={}", call.name, handle_of(ctx));
    auto record = lookup(call.family, ctx);
    if (!record) {
        KLOG_ERROR("Failed to get context object: {}", record.error().debug());
        return false;
    }
    std::lock_guard lock((*record)->mutex);
    auto& state = (*record)->state;
    // A verification context may be initialised again (EVP_DigestVerifyInit on a used context).
    if (state.operation != Operation::Unset && state.operation != Operation::Verify) {
        // A signing context cannot become a verification context, so its running signature state
        // cannot be mixed with a verification.
        KLOG_ERROR("Set operation context failed. Err: {}",
                   ObjectManagerError::invalid_transition(operation_name(state.operation),
                                                          operation_name(Operation::Verify))
                       .message());
        return false;
    }
    state.operation = Operation::Verify;
    // Set without asking the key, even for a key whose signatures are made on the HSM.
    // set_ctx_params, get_ctx_params and the two list functions then follow the software context,
    // which holds the settings of the verification.
    state.should_delegate = true;
    // Only the pointer moves, not the record, so the mutex stays where it is. The caller's
    // variable keeps the record alive while the lock is released on return.
    out = std::move(*record);
    return true;
}

// The first step of the verify, update and final calls. It does not look at the operation in the
// state: whether the context is ready to verify is for the software provider to answer.
std::expected<Context, int> verify_record(Call call, const void* ctx) {
    KLOG_TRACE("{}: received handle={}", call.name, handle_of(ctx));
    auto record = lookup(call.family, ctx);
    if (!record) {
        KLOG_ERROR("{} failed: {}", call.name, record.error().message());
        return std::unexpected(0);
    }
    return std::move(*record);
}
}  // namespace

// The public half of the key has to be available as software key data, since forward_with_key
// passes that on. A null key keeps the one the software context already has.
int verify_init(Call call, void* ctx, void* key, const OSSL_PARAM params[]) {
    Context record;
    if (!mark_verify(call, ctx, record)) return 0;
    return delegation_result(
        call, forward_with_key<OSSL_FUNC_signature_verify_init_fn>(
                  *record, "signature_verify_init", OSSL_FUNC_SIGNATURE_VERIFY_INIT, key,
                  [&](OSSL_FUNC_signature_verify_init_fn* fn, void* native_ctx, void* native_key) {
                      return fn(native_ctx, native_key, params);
                  }));
}

// Returns the software provider's result unchanged. An error on the way there gives 0, which to
// the caller looks the same as a signature that does not match; the log tells the two apart.
int verify(Call call, void* ctx, const unsigned char* sig, std::size_t siglen,
           const unsigned char* tbs, std::size_t tbslen) {
    auto record = verify_record(call, ctx);
    if (!record) return 0;
    return delegation_result(call, forward<OSSL_FUNC_signature_verify_fn>(
                                       **record, "signature_verify", OSSL_FUNC_SIGNATURE_VERIFY,
                                       [&](OSSL_FUNC_signature_verify_fn* fn, void* native_ctx) {
                                           return fn(native_ctx, sig, siglen, tbs, tbslen);
                                       }));
}

// Prepares the recovery of the signed data from a signature. In the state it counts as a
// verification, so the same rules apply as for verify_init.
int verify_recover_init(Call call, void* ctx, void* key, const OSSL_PARAM params[]) {
    Context record;
    if (!mark_verify(call, ctx, record)) return 0;
    return delegation_result(
        call,
        forward_with_key<OSSL_FUNC_signature_verify_recover_init_fn>(
            *record, "signature_verify_recover_init", OSSL_FUNC_SIGNATURE_VERIFY_RECOVER_INIT, key,
            [&](OSSL_FUNC_signature_verify_recover_init_fn* fn, void* native_ctx,
                void* native_key) { return fn(native_ctx, native_key, params); }));
}

// A null `rout` and the in-and-out use of `routlen` are passed straight through, so size queries
// behave as the software provider defines them.
int verify_recover(Call call, void* ctx, unsigned char* rout, std::size_t* routlen,
                   std::size_t routsize, const unsigned char* sig, std::size_t siglen) {
    auto record = lookup(call.family, ctx);
    if (!record) {
        KLOG_ERROR("{} failed: {}", call.name, record.error().message());
        return 0;
    }
    return delegation_result(
        call, forward<OSSL_FUNC_signature_verify_recover_fn>(
                  **record, "signature_verify_recover", OSSL_FUNC_SIGNATURE_VERIFY_RECOVER,
                  [&](OSSL_FUNC_signature_verify_recover_fn* fn, void* native_ctx) {
                      return fn(native_ctx, rout, routlen, routsize, sig, siglen);
                  }));
}

// The digest name is passed on without a check here, so verification accepts the digests the
// software provider knows and is not limited to those parse_digest_name accepts for signing.
int digest_verify_init(Call call, void* ctx, const char* mdname, void* key,
                       const OSSL_PARAM params[]) {
    Context record;
    if (!mark_verify(call, ctx, record)) return 0;
    return delegation_result(
        call,
        forward_with_key<OSSL_FUNC_signature_digest_verify_init_fn>(
            *record, "signature_digest_verify_init", OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, key,
            [&](OSSL_FUNC_signature_digest_verify_init_fn* fn, void* native_ctx, void* native_key) {
                return fn(native_ctx, mdname, native_key, params);
            }));
}

// The running hash is inside the software context; the record's message_hash is used for signing
// only. The delegate lock in forward lines up updates that come from several threads.
int digest_verify_update(Call call, void* ctx, const unsigned char* data, std::size_t datalen) {
    auto record = verify_record(call, ctx);
    if (!record) return 0;
    return delegation_result(
        call,
        forward<OSSL_FUNC_signature_digest_verify_update_fn>(
            **record, "signature_digest_verify_update", OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE,
            [&](OSSL_FUNC_signature_digest_verify_update_fn* fn, void* native_ctx) {
                return fn(native_ctx, data, datalen);
            }));
}

// Compares the signature with the message fed in by the updates. The data must all have been
// passed before, as this call takes only the signature.
int digest_verify_final(Call call, void* ctx, const unsigned char* sig, std::size_t siglen) {
    auto record = verify_record(call, ctx);
    if (!record) return 0;
    return delegation_result(
        call,
        forward<OSSL_FUNC_signature_digest_verify_final_fn>(
            **record, "signature_digest_verify_final", OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL,
            [&](OSSL_FUNC_signature_digest_verify_final_fn* fn, void* native_ctx) {
                return fn(native_ctx, sig, siglen);
            }));
}

// Checks a signature over a complete message in one call, the form Ed25519 uses. There is no
// fallback to update and final as in digest_sign: the software provider must have this function
// for the record's algorithm, or the result is 0.
int digest_verify(Call call, void* ctx, const unsigned char* sig, std::size_t siglen,
                  const unsigned char* tbs, std::size_t tbslen) {
    auto record = verify_record(call, ctx);
    if (!record) return 0;
    return delegation_result(
        call, forward<OSSL_FUNC_signature_digest_verify_fn>(
                  **record, "signature_digest_verify", OSSL_FUNC_SIGNATURE_DIGEST_VERIFY,
                  [&](OSSL_FUNC_signature_digest_verify_fn* fn, void* native_ctx) {
                      return fn(native_ctx, sig, siglen, tbs, tbslen);
                  }));
}

}  // namespace kestrion_openssl_provider::signature::operations
