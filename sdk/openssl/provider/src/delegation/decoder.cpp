// Decoders forwarded to the software provider. The software provider's decoded objects reach
// OpenSSL through our own data callback, which wraps each object's reference with the provider
// context, so that this provider's key management can load it in the same private context.
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kestrion_openssl_provider/delegation.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::decoder {
namespace {
// Forwards OpenSSL decoder calls to the software provider and gets the decoded objects back into
// this provider. decoder_decode passes its own callback, kestrion_decoder_callback, in place of
// OpenSSL's. That callback hands each parameter array to deliver, which replaces the object
// reference with a WrappedObjectReference and then calls the real callback. keymgmt_load and
// decoder_export_object later unwrap that reference. Because an export can arrive while the same
// context is still decoding on the same thread, a thread-local list records running decodes and
// tells the export whether the lock is already held.
constexpr std::string_view log_target =
    "kestrion_openssl_provider::context::delegation::operations::decoder";

using common::ContextForwarder;
using operation_contexts::DecoderContextData;
using Decoder = ContextForwarder<DecoderContextData>;

// The decoder contexts whose decode runs on this thread: OpenSSL calls export_object on such a
// context from inside the data callback, while the decode holds the context's lock.
thread_local std::vector<const DecoderContextData*> decoding_here;

// Scope guard that keeps decoding_here in step with the running decode, also when the decode
// leaves early or throws. Copying is deleted because a second destructor would pop an entry that
// belongs to another decode.
struct DecodingHere {
    explicit DecodingHere(const DecoderContextData* context) { decoding_here.push_back(context); }
    ~DecodingHere() { decoding_here.pop_back(); }
    DecodingHere(const DecodingHere&) = delete;
    DecodingHere& operator=(const DecodingHere&) = delete;
};

// Searches the whole list and not just its last entry, since decodes can nest: if A's callback
// starts a decode on B, the list is {A, B}, and an export on A must still be found.
bool is_decoding_here(const DecoderContextData* context) {
    return std::find(decoding_here.begin(), decoding_here.end(), context) != decoding_here.end();
}

// Passes one decoded object on to OpenSSL's callback. An array that is null, empty or without a
// reference entry goes through unchanged; only one with a reference is copied and rewritten. With
// no callback to call, the result is 0, which stands for failure.
int deliver(const OSSL_PARAM params[], KestrionCallbackArgs& args) {
    KLOG_TRACE("kestrion_decoder_callback is invoked");
    if (args.data_callback == nullptr) return 0;
    if (params == nullptr || params[0].key == nullptr) {
        return args.data_callback(params, args.data_argument);
    }
    // Counts the entries before the null-key terminator. The copy below takes one more, so the
    // terminator comes along: three entries give a count of 3 and a vector of 4.
    std::size_t count = 0;
    while (params[count].key != nullptr) ++count;
    const auto* found = std::find_if(params, params + count, [](const OSSL_PARAM& p) {
        return std::strcmp(p.key, OSSL_OBJECT_PARAM_REFERENCE) == 0;
    });
    if (found == params + count) return args.data_callback(params, args.data_argument);

    // The software provider's array is its own: the rewritten one is a copy.
    std::vector<OSSL_PARAM> rewritten(params, params + count + 1);
    // The position found in the original array is reused as the index into the copy.
    OSSL_PARAM& reference = rewritten[static_cast<std::size_t>(found - params)];
    // The wrapper stores the address of this local shared_ptr, so both live only until the
    // callback returns. Whoever receives the reference must load or export the object inside the
    // callback and must not keep the pointer.
    const std::shared_ptr<object_manager::KestrionProviderContext> holder = args.provider_context;
    WrappedObjectReference wrapped{&holder, reference.data};
    reference.data = &wrapped;
    // The size has to change together with the data: keymgmt_load rejects any other size, and
    // decoder_export_object recognises a wrapped reference by it.
    reference.data_size = sizeof wrapped;
    return args.data_callback(rewritten.data(), args.data_argument);
}

}  // namespace

// Entry point called from C code, so no exception may leave it; one thrown in deliver, such as a
// failed vector allocation, becomes a 0 result. The argument must be the KestrionCallbackArgs set
// up by decoder_decode.
int kestrion_decoder_callback(const OSSL_PARAM params[], void* argument) noexcept {
    try {
        return deliver(params, *static_cast<KestrionCallbackArgs*>(argument));
    } catch (...) {
        return 0;
    }
}

Result<Handle> decoder_newctx(Algorithm a, Handle provctx) {
    return Decoder::create<OSSL_FUNC_decoder_newctx_fn>(a, "decoder_newctx",
                                                        OSSL_FUNC_DECODER_NEWCTX, provctx);
}

Result<int> decoder_set_ctx_params(Algorithm a, Handle ctx, Params params) {
    return Decoder::call<OSSL_FUNC_decoder_set_ctx_params_fn>(
        a, "decoder_set_ctx_params", OSSL_FUNC_DECODER_SET_CTX_PARAMS, ctx, params);
}

Result<Params> decoder_settable_ctx_params(Algorithm a, Handle provctx) {
    return common::call_on_provider<OSSL_FUNC_decoder_settable_ctx_params_fn>(
        a, "decoder_settable_ctx_params", OSSL_FUNC_DECODER_SETTABLE_CTX_PARAMS, provctx);
}

// Asked of the provider and not of a decoder context, so there is no context to resolve here.
Result<int> decoder_does_selection(Algorithm a, Handle provctx, int selection) {
    return common::call_on_provider<OSSL_FUNC_decoder_does_selection_fn>(
        a, "decoder_does_selection", OSSL_FUNC_DECODER_DOES_SELECTION, provctx, selection);
}

// Runs the decode with the context locked throughout, including the time spent in OpenSSL's
// callback. Handle and provider errors are returned before any lock is taken.
Result<int> decoder_decode(Algorithm a, Handle ctx, OSSL_CORE_BIO* in, int selection,
                           OSSL_CALLBACK* data_callback, void* data_argument,
                           OSSL_PASSPHRASE_CALLBACK* passphrase_callback,
                           void* passphrase_argument) {
    KLOG_TRACE("decoder_decode called for algorithm: {}", a.as_str());
    auto data = common::resolve<DecoderContextData>(ctx);
    if (!data) return std::unexpected(std::move(data.error()));
    auto provider_context = common::upgrade((*data)->owner());
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    // Lives on this stack frame, which is enough because the software provider calls back only
    // while the decode below is running. It carries the provider context that deliver puts into
    // each wrapper.
    KestrionCallbackArgs args{*provider_context, data_callback, data_argument};
    std::lock_guard lock((*data)->mutex());
    // Registered after the lock is taken, so the list never names a context this thread is still
    // waiting for. Destruction runs in reverse: the entry goes first, then the lock.
    DecodingHere decoding(data->get());
    return common::call_delegation_function_typed<OSSL_FUNC_decoder_decode_fn>(
        a, "decoder_decode", OSSL_FUNC_DECODER_DECODE, **provider_context,
        [&](OSSL_FUNC_decoder_decode_fn* fn) {
            return fn((*data)->native(), in, selection, kestrion_decoder_callback, &args,
                      passphrase_callback, passphrase_argument);
        });
}

Result<int> decoder_export_object(Algorithm a, Handle ctx, const void* reference,
                                  std::size_t reference_size, OSSL_CALLBACK* export_callback,
                                  void* export_argument) {
    // A reference of any other size, or a null one, is forwarded exactly as it came.
    if (reference != nullptr && reference_size == sizeof(WrappedObjectReference)) {
        // Another provider's key management imports what the software provider exports from its
        // own reference.
        reference = static_cast<const WrappedObjectReference*>(reference)->reference;
        // The inner reference is passed with the size of one pointer, the same size keymgmt_load
        // uses for it.
        reference_size = sizeof(void*);
    }
    auto data = common::resolve<DecoderContextData>(ctx);
    if (!data) return std::unexpected(std::move(data.error()));
    auto provider_context = common::upgrade((*data)->owner());
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    auto forward = [&] {
        return common::call_delegation_function_typed<OSSL_FUNC_decoder_export_object_fn>(
            a, "decoder_export_object", OSSL_FUNC_DECODER_EXPORT_OBJECT, **provider_context,
            [&](OSSL_FUNC_decoder_export_object_fn* fn) {
                return fn((*data)->native(), reference, reference_size, export_callback,
                          export_argument);
            });
    };
    // Inside the decode on this thread the context is already held (by this very thread).
    if (is_decoding_here(data->get())) return forward();
    // A thread that is not decoding on this context waits here until a decode running elsewhere
    // has finished.
    std::lock_guard lock((*data)->mutex());
    return forward();
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::decoder
