// Provider parameters and the TLS-GROUP capability. Nothing here touches the facade: these
// answer before initialisation and after teardown alike.
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "entry.hpp"
#include "kestrion_openssl_provider/default_provider.hpp"
#include "kestrion_openssl_provider/facade.hpp"
#include "kestrion_openssl_provider/provider_functions.hpp"

namespace kestrion_openssl_provider::provider_params {
namespace {
// Answers OpenSSL's questions about the provider itself: which parameters can be read, their
// values, and which TLS groups it can serve. The three C functions at the end pass through the
// entry wrappers into the code above them. A capability request is checked, upper-cased and
// matched against one name. The fixed group table is then announced row by row through the
// caller's callback, followed outside standalone mode by the software provider's further EC
// groups. An announcement that does not return 1 ends the walk over the fixed table. The tables
// are constant, so no call here changes state for the next.
constexpr std::string_view log_target = "kestrion_openssl_provider";

// OSSL_PARAM_set_utf8_ptr hands out the address and not a copy, so these texts must stay in static
// storage: callers may read them long after get_params has returned.
constexpr const char* provider_name = "QELVO Kestrion OpenSSL Provider";
constexpr const char* provider_version = "5.17.0";
// Repeats the name and the version as literal text, so a version change has to be made here as
// well as in provider_version.
constexpr const char* provider_build_info = "QELVO Kestrion OpenSSL Provider 5.17.0";

// Describes names and types only, which is why data is null and the sizes are 0. The address is
// returned to OpenSSL, so the array must outlive the call, and the null key ends it. A parameter
// added here also needs a branch in get_params.
const OSSL_PARAM gettable_params[] = {
    {OSSL_PROV_PARAM_NAME, OSSL_PARAM_UTF8_PTR, nullptr, 0, OSSL_PARAM_UNMODIFIED},
    {OSSL_PROV_PARAM_VERSION, OSSL_PARAM_UTF8_PTR, nullptr, 0, OSSL_PARAM_UNMODIFIED},
    {OSSL_PROV_PARAM_BUILDINFO, OSSL_PARAM_UTF8_PTR, nullptr, 0, OSSL_PARAM_UNMODIFIED},
    {OSSL_PROV_PARAM_STATUS, OSSL_PARAM_INTEGER, nullptr, 0, OSSL_PARAM_UNMODIFIED},
    {nullptr, 0, nullptr, 0, 0}};

// OpenSSL's list of TLS groups, code points 1 to 25: id, security bits, max TLS, max DTLS.
struct GroupEntry {
    unsigned int id;
    unsigned int security_bits;
    // 0x0303 is TLS 1.2, and 0 sets no upper limit, which leaves the group open to TLS 1.3.
    int max_tls;
    // DTLS versions count downwards: 0xFEFD is DTLS 1.2 and is newer than 0xFEFF, DTLS 1.0. A
    // plain numeric comparison with min_dtls would therefore read the wrong way round.
    int max_dtls;
};
// Rows are reached by position, and position n holds id n + 1. Inserting, removing or sorting rows
// would silently shift the indices stored in tls_groups.
constexpr GroupEntry tls_group_list[25] = {{1, 80, 0x0303, 0xFEFD},
                                           {2, 80, 0x0303, 0xFEFD},
                                           {3, 80, 0x0303, 0xFEFD},
                                           {4, 80, 0x0303, 0xFEFD},
                                           {5, 80, 0x0303, 0xFEFD},
                                           {6, 80, 0x0303, 0xFEFD},
                                           {7, 80, 0x0303, 0xFEFD},
                                           {8, 80, 0x0303, 0xFEFD},
                                           {9, 112, 0x0303, 0xFEFD},
                                           {10, 112, 0x0303, 0xFEFD},
                                           {11, 112, 0x0303, 0xFEFD},
                                           {12, 112, 0x0303, 0xFEFD},
                                           {13, 128, 0x0303, 0xFEFD},
                                           {14, 128, 0x0303, 0xFEFD},
                                           {15, 80, 0x0303, 0xFEFD},
                                           {16, 80, 0x0303, 0xFEFD},
                                           {17, 80, 0x0303, 0xFEFD},
                                           {18, 80, 0x0303, 0xFEFD},
                                           {19, 80, 0x0303, 0xFEFD},
                                           {20, 112, 0x0303, 0xFEFD},
                                           {21, 112, 0x0303, 0xFEFD},
                                           {22, 128, 0x0303, 0xFEFD},
                                           {23, 128, 0, 0},
                                           {24, 192, 0, 0},
                                           {25, 256, 0, 0}};

struct TlsGroupRow {
    // The name offered to libssl. The internal name below is the one by which the curve is known
    // to the key management of the given algorithm.
    const char* name;
    const char* internal_name;
    const char* algorithm;
    // An index into tls_group_list, not a code point. Index 22 gives {23, 128, 0, 0}; writing the
    // id 23 here instead would announce secp384r1's id 24.
    std::size_t entry;
};
// Each curve stands twice, under its SEC name and its NIST name, because a group may be configured
// by either. Both rows share an entry, so id and strength cannot differ between them.
constexpr TlsGroupRow tls_groups[] = {
    {"secp256r1", "prime256v1", "EC", 22}, {"P-256", "prime256v1", "EC", 22},
    {"secp384r1", "secp384r1", "EC", 23},  {"P-384", "secp384r1", "EC", 23},
    {"secp521r1", "secp521r1", "EC", 24},  {"P-521", "secp521r1", "EC", 24}};
// Lower bounds shared by all rows: TLS 1.0 and, below, DTLS 1.0.
constexpr int min_tls = 0x0301;
constexpr int min_dtls = 0xFEFF;

// Fills only what the caller asked for. A failed write ends the call with 0, but parameters
// written before it keep their new values. provctx is only tested for null, since no value depends
// on it.
int get_params(void* provctx, OSSL_PARAM* params) {
    if (provctx == nullptr || params == nullptr) return 0;
    struct Setter {
        const char* key;
        const char* text;
        const char* error;
    };
    const Setter strings[] = {
        {OSSL_PROV_PARAM_NAME, provider_name, "Failed to get provider name parameter"},
        {OSSL_PROV_PARAM_VERSION, provider_version, "Failed to get provider version parameter"},
        {OSSL_PROV_PARAM_BUILDINFO, provider_build_info,
         "Failed to get provider build info parameter"},
    };
    for (const auto& s : strings) {
        // A null result from the lookup means the key was not requested, which is no error. Only a
        // parameter that is present and refuses the value, for instance because of its type,
        // counts as a failure.
        if (OSSL_PARAM* p = OSSL_PARAM_locate(params, s.key);
            p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, s.text)) {
            KLOG_ERROR("{}", s.error);
            return 0;
        }
    }
    // Status is worked out on each call: 0 while startup_refusal() reports a refusal, otherwise 1.
    // It is an integer, so it cannot join the text loop above.
    if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
        p != nullptr && !OSSL_PARAM_set_int(p, facade::OpensslFacade::startup_refusal() ? 0 : 1)) {
        KLOG_ERROR("{}", "Failed to get provider status parameter");
        return 0;
    }
    return 1;
}

// libssl keeps a group only from the provider whose key management it fetches for the group's
// algorithm. Preferred in normal mode, this module's EC key management takes every EC group
// away from the software provider, so the EC groups of the software provider beyond the table
// above are announced here too, as it announces them: otherwise a TLS 1.2 peer cannot use a
// certificate or a key exchange on them (P-224, secp256k1, the brainpool curves), software keys
// included. Their keys are generated and exchanged by the software provider as before.
struct SoftwareGroups {
    // The capability interface passes a single void* through, so the caller's callback and its
    // argument travel together in this struct.
    OSSL_CALLBACK* callback;
    void* callback_argument;
};

// Keeps a group from being announced twice. The comparison is exact and case-sensitive: "P-256" is
// found, "secp224r1" is not and goes on to the caller.
bool in_own_table(std::string_view name) {
    return std::any_of(std::begin(tls_groups), std::end(tls_groups),
                       [&](const TlsGroupRow& row) { return name == row.name; });
}

// Runs once per group that the software provider lists. Returning 1 for a group that is not wanted
// means "go on"; returning 0 there would cut the listing short and lose the groups behind it.
int forward_software_group(const OSSL_PARAM params[], void* argument) {
    const auto* target = static_cast<const SoftwareGroups*>(argument);
    const char* name = nullptr;
    const char* algorithm = nullptr;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_NAME);
    if (p == nullptr || !OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 1;
    p = OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_ALG);
    if (p == nullptr || !OSSL_PARAM_get_utf8_string_ptr(p, &algorithm)) return 1;
    // Groups of other algorithms, such as X25519, are dropped here because this module takes over
    // only the EC ones.
    if (std::string_view(algorithm) != "EC" || in_own_table(name)) return 1;
    // The parameters go on untouched, so id, strength and version limits are those the software
    // provider states.
    const int r = target->callback(params, target->callback_argument);
    KLOG_DEBUG("TLS-GROUP capability callback result: {} for {}", r, name);
    if (r != 1) KLOG_ERROR("Error processing TLS-GROUP capability: {} for group: {}", r, name);
    return r;
}

int software_group_capability(OSSL_CALLBACK* callback, void* callback_argument) {
    using context::delegation::default_provider::DefaultProvider;
    auto software = DefaultProvider::query_instance();
    if (!software) {
        // The table above still stands; only the further EC groups are missing.
        KLOG_WARN("The software provider's TLS groups are not announced: {}",
                  software.error().message());
        // Reports success because the caller has already accepted the fixed table; returning 0
        // would turn a partial answer into a failed one.
        return 1;
    }
    // May live on the stack, as the callback runs only while the call below is in progress.
    SoftwareGroups target{callback, callback_argument};
    return OSSL_PROVIDER_get_capabilities((*software)->provider(), "TLS-GROUP",
                                          forward_software_group, &target);
}

}  // namespace

int tls_group_capability(OSSL_CALLBACK* callback, void* callback_argument) {
    KLOG_INFO("Processing TLS-GROUP capability");
    if (callback == nullptr) {
        KLOG_ERROR("TLS-GROUP capability callback is None");
        return 0;
    }
    for (const auto& row : tls_groups) {
        // OSSL_PARAM carries non-const data pointers, so each constant is copied into a local
        // first. The locals end with the iteration, so the callback must copy whatever it wants to
        // keep.
        std::string name = row.name;
        std::string internal_name = row.internal_name;
        std::string algorithm = row.algorithm;
        unsigned int id = tls_group_list[row.entry].id;
        unsigned int security_bits = tls_group_list[row.entry].security_bits;
        int min_tls_v = min_tls;
        int max_tls_v = tls_group_list[row.entry].max_tls;
        int min_dtls_v = min_dtls;
        int max_dtls_v = tls_group_list[row.entry].max_dtls;
        // Text sizes include the terminating zero: "secp256r1" is passed with size 10. That first
        // row goes out with id 23, 128 bits, minimum 0x0301 and maximum 0.
        const OSSL_PARAM params[] = {
            OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, name.data(), name.size() + 1),
            OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, internal_name.data(),
                                   internal_name.size() + 1),
            OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, algorithm.data(),
                                   algorithm.size() + 1),
            OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &id),
            OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &security_bits),
            OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls_v),
            OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls_v),
            OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &min_dtls_v),
            OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &max_dtls_v),
            OSSL_PARAM_END};
        const int r = callback(params, callback_argument);
        KLOG_DEBUG("TLS-GROUP capability callback result: {} for {}", r, row.name);
        // Stops at the first refusal and hands its value back; neither the remaining rows nor the
        // software groups are then offered.
        if (r != 1) {
            KLOG_ERROR("Error processing TLS-GROUP capability: {} for group: {}", r, row.name);
            return r;
        }
    }
    // Standalone mode serves the whole context alone and keeps to the table.
    if (facade::OpensslFacade::enable_standalone_mode()) return 1;
    // Comes after the table, so the module's own rows are announced first, and its result becomes
    // the result of the whole request.
    return software_group_capability(callback, callback_argument);
}

namespace {
// Walks from lead byte to lead byte, checking that each sequence has its continuation bytes. For
// 0xC3 0xA9 the lead shifted by 5 is 0x6, giving length 2, and 0xA9 shifted by 6 is 0x2, so it
// passes. Empty text passes too.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80           ? 1
                                   : (c >> 5) == 0x6  ? 2
                                   : (c >> 4) == 0xE  ? 3
                                   : (c >> 3) == 0x1E ? 4
                                                      : 0;
        // Length 0 marks a byte that cannot start a sequence, such as 0x80. The second test must
        // precede the loop below, which would otherwise read past the end: a lone 0xC3 gives 0 + 2
        // > 1 and is refused.
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        }
        i += length;
    }
    return true;
}

int get_capabilities(const char* capability, OSSL_CALLBACK* callback, void* callback_argument) {
    KLOG_INFO("Called kestrion_provider_get_capabilities");
    if (capability == nullptr) {
        KLOG_ERROR("Capability string is null");
        return 0;
    }
    std::string text = capability;
    // Runs before the name is logged, so only text that passed the check reaches the log line
    // below.
    if (!valid_utf8(text)) {
        KLOG_ERROR("Failed to convert capability string");
        return 0;
    }
    KLOG_INFO("Requested capability: {}", text);
    // Makes the match case-insensitive, so "tls-group" works as well. Only a to z are changed,
    // which leaves multi-byte characters intact and keeps the result independent of the locale.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    if (text == "TLS-GROUP") return tls_group_capability(callback, callback_argument);
    // An unknown capability yields 0 without an error line.
    return 0;
}
}  // namespace

}  // namespace kestrion_openssl_provider::provider_params

using namespace kestrion_openssl_provider;

// An exception leaving a noexcept function would end the process, so the body runs inside the
// entry wrapper, as in the two functions below.
extern "C" const OSSL_PARAM* kestrion_provider_gettable_params(void* /*provctx*/) noexcept {
    return entry::pointer_entry<const OSSL_PARAM>("kestrion_provider_gettable_params",
                                                  [] { return provider_params::gettable_params; });
}

extern "C" int kestrion_provider_get_params(void* provctx, OSSL_PARAM* params) noexcept {
    return entry::int_entry("kestrion_provider_get_params",
                            [&] { return provider_params::get_params(provctx, params); });
}

// The provider context is not used: the answer depends only on the capability name, the mode and
// the software provider.
extern "C" int kestrion_provider_get_capabilities(void* /*provctx*/, const char* capability,
                                                  OSSL_CALLBACK* callback,
                                                  void* callback_argument) noexcept {
    return entry::int_entry("kestrion_provider_get_capabilities", [&] {
        return provider_params::get_capabilities(capability, callback, callback_argument);
    });
}
