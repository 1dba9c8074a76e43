/*
 * Turns numeric return codes into enum values, names and readable messages. Four name tables are
 * expanded from list macros; the conversion functions accept a number only if its table has a row
 * for it, and debug_name reads the name back from the same rows. Message lookup is separate:
 * Vdr2ResultAsString first asks whether the code has a text at all, then tries the fixed wordings,
 * then a table of texts built from the names on first use. The lookups are linear scans, so where
 * a code occurs twice the earlier row wins.
 */
#include "orvo_api_sys/return_codes.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace orvo_api_sys {
namespace {

// The list macros apply this to their entries; it puts the value first to match NamedCode and
// turns the identifier into its string. The trailing comma separates the array elements, so one
// list yields a whole table and a new entry in the list needs no edit here.
#define ORVO_ROW(name, value) NamedCode{value, #name},
constexpr NamedCode kHsmRows[] = {ORVO_HSM_RETURN_VALUES(ORVO_ROW)};
constexpr NamedCode kGeneralRows[] = {ORVO_GENERAL_ERROR_TYPES(ORVO_ROW)};
constexpr NamedCode kClusterRows[] = {ORVO_CLUSTER_ERROR_CODES(ORVO_ROW)};
constexpr NamedCode kTransportRows[] = {ORVO_TRANSPORT_ERROR_TYPES(ORVO_ROW)};
#undef ORVO_ROW

// Returns a pointer into the table the span refers to, or null when no row has the code. With
// duplicate codes the first row is returned, so the order of the list macros decides the name.
const NamedCode* find_row(std::span<const NamedCode> rows, std::uint32_t code) noexcept {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [code](const NamedCode& row) { return row.code == code; });
    return it == rows.end() ? nullptr : &*it;
}

// Refuses what does not fit in 32 bits instead of cutting it down: -1 and 0x100000000 both give
// nullopt, while 0xFFFFFFFF passes. Without the check, 0x100000000 would become 0 and match the
// wrong row.
std::optional<std::uint32_t> exact_u32(std::int64_t value) noexcept {
    if (value < 0 || value > 0xFFFFFFFFLL) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Codes that have a message of their own; every other code gets kUnknownCodeText.
struct CodeRange {
    // Both ends belong to the range, so a single code is written with the same number twice, as in
    // {0x22, 0x22}.
    std::uint32_t first;
    std::uint32_t last;
};
// This list, not the name tables, decides whether a code may have a message. 0xE2 falls between
// 0x80-0xE1 and 0xE3-0xF9, so it gets kUnknownCodeText even if a name table has a row for it. A
// text added for a new code has no effect until a range here covers that code.
constexpr CodeRange kOwnTextRanges[] = {
    {0x0U, 0x3U},
    {0x6U, 0xAU},
    {0xCU, 0x10U},
    {0x12U, 0x13U},
    {0x18U, 0x1BU},
    {0x22U, 0x22U},
    {0x24U, 0x24U},
    {0x28U, 0x28U},
    {0x2DU, 0x2DU},
    {0x2FU, 0x2FU},
    {0x3CU, 0x3CU},
    {0x40U, 0x42U},
    {0x80U, 0xE1U},
    {0xE3U, 0xF9U},
    {0xFBU, 0xFBU},
    {0xFFU, 0xFFU},
    {0x101U, 0x111U},
    {0x118U, 0x129U},
    {0x12CU, 0x12DU},
    {0x130U, 0x135U},
    {0x137U, 0x137U},
    {0x141U, 0x142U},
    {0x146U, 0x146U},
    {0x201U, 0x204U},
    {0x206U, 0x206U},
    {0x208U, 0x20BU},
    {0x20DU, 0x20DU},
    {0x20FU, 0x20FU},
    {0x214U, 0x219U},
    {0x21BU, 0x21BU},
    {0x21DU, 0x223U},
    {0x226U, 0x22EU},
    {0x230U, 0x231U},
    {0x258U, 0x279U},
    {0x3E8U, 0x3F4U},
    {0x5DCU, 0x5E0U},
    {0x5E2U, 0x5E6U},
    {0x5EAU, 0x5EBU},
    {0x7D0U, 0x7D1U},
    {0x20000000U, 0x20000010U},
    {0x30000080U, 0x30000083U},
    {0x30000085U, 0x30000088U},
    {0x3000008AU, 0x3000008BU},
    {0x40000040U, 0x4000004DU},
    {0x4000004FU, 0x40000051U},
    {0x40000053U, 0x40000059U},
    {0x4000005BU, 0x4000005EU},
    {0x40000080U, 0x4000008CU},
    {0x40000100U, 0x40000118U},
    {0x40000180U, 0x4000018BU},
    {0x40000200U, 0x40000224U},
    {0x40000227U, 0x40000236U},
    {0x40000238U, 0x40000239U},
    {0x44000080U, 0x44000088U},
    {0x44000201U, 0x44000203U},
    {0x44000205U, 0x44000205U},
    {0x4400020AU, 0x4400020FU},
    {0x44400080U, 0x4440008AU},
    {0x44400105U, 0x44400106U},
    {0x44400108U, 0x44400111U},
    {0x44400113U, 0x44400113U},
    {0x44400119U, 0x44400119U},
    {0xFFFFFF92U, 0xFFFFFF92U},
    {0xFFFFFFF0U, 0xFFFFFFF0U},
    {0xFFFFFFF3U, 0xFFFFFFF4U},
};

// The ranges are tested one by one, so their order does not affect the answer.
bool has_own_text(std::uint32_t code) noexcept {
    return std::any_of(std::begin(kOwnTextRanges), std::end(kOwnTextRanges),
                       [code](const CodeRange& r) { return code >= r.first && code <= r.last; });
}

struct CodeText {
    std::uint32_t code;
    std::string_view text;
};

// Messages with their exact wording. Codes with a text of their own that are not listed here
// get a text formed by their range's rule (see derived_text).
constexpr CodeText kTexts[] = {
    {0x0, "HSM Return: SUCCESS"},
    {0x12, "CSP Error: ERR_SIGNATURE_MISMATCH"},
    {0x13, "CSP Error: ERR_SIGNATURE_MISMATCH"},
    {0x1A, "CSP Error: ERR_SIGNATURE_MISMATCH"},
    {0x40, "CSP Error: ERR_SIGNATURE_MISMATCH"},
    {0x22, "CSP Error: ERR_CSP_BAD_MAC"},
    {0x80, "HSM Error: Unclassified Error"},
    {0x81, "HSM Error: Invalid input data/params"},
    {0x86, "HSM Error: Invalid configuration in the file"},
    {0x8B, "HSM Error: Invalid session handle passed in the command"},
    {0x90, "HSM Error: Invalid session handle passed in the command"},
    {0x99, "HSM Error: RET_TOO_MANY_RECORDS"},
    {0xA3, "HSM Error: RET_USER_LOGIN_FAILURE"},
    {0xA8, "HSM Error: Key not found or Invalid key handle is passed to this operation"},
    {0xAC, "HSM Error: Operation Failed. Invalid inputs passed"},
    {0xAD, "HSM Error: Operation Failed. Invalid inputs passed"},
    {0xB7, "HSM Error: Response buffer size is small, allocate more"},
    {0xC6, "HSM Error: Key Access is denied"},
    {0xD0, "HSM Error: Key doesn't exist"},
    {0xDE, "HSM Error: No Users to Restore."},
    {0x11B, "HSM ERROR: Key cannot be used for unWrapping"},
    {0x11D, "HSM ERROR: Key cannot be used for Wrapping"},
    {0x12C, "HSM ERROR: Tag Mismatch"},
    {0x146, "HSM ERROR: Requested for 0 bytes DRBG random generation"},
    {0x214, "RET_CERT_KEY_ROTATION_POLICY_DISABLED"},
    {0x220, "HSM Error: File open Failed"},
    {0x221, "HSM Error: File read/write access Failed"},
    {0x229, "HSM ERROR: Incompatible version"},
    {0x7D0, "HSM ERROR: Third party library error."},
    {0x7D1, "HSM ERROR: Failure in external library used by third party software."},
    {0x20000000, "ERR_MEMORY_ALLOC_FAILED"},
    {0x2000000D, "ERR_SECURE_INIT_INCOMPLETE (Driver has not come to operational stage yet)"},
    {0x20000010, "ERR_SETUP_SCATTER_GATHER"},
    {0x30000081, "HSM CLUSTER ERROR: Cluster operation not completed"},
    {0x30000086, "HSM CLUSTER ERROR: Key has not been synced across all nodes"},
    {0x3000008A,
     "VADIROVUVERIRI: Key create was not successful on minimum required number of nodes"},
    {0x3000008B, "VADIROVUVERIRI: Key create failed and corresponding cleanup was not successful"},
    {0x40000040, "VADIROVUVERIRI: Daemon socket connection error\n"},
    {0x40000048, "VADIROVUVERIRI: Invalid Operation\n"},
    {0x4000004A, "VADIROVUVERIRI: No Memory: malloc failed\n"},
    {0x4000004B, "VADIROVUVERIRI: Invalid MSG: Message is not valid\n"},
    {0x40000053, "VADIROVUVERIRI: HSM is busy. Please retry operation"},
    {0x40000080, "ERR_REQUEST_PENDING"},
    {0x40000089, "ERR_INVALID_USER_INPUT"},
    {0x4000008A, "ERR_INVALID_REQUEST_ID"},
    {0x4000008B, "Failed to setup object template"},
    {0x4000008C, "Failed to get object template from an object"},
    {0x40000100, "Driver is not yet ready"},
    {0x40000101, "Failed to allocate the memory"},
    {0x40000102, "Invalid arguments are passed"},
    {0x40000110, "ERR_OPERATION_NOT_SUPPORTED)"},
    {0x40000117, "ERR_MAX_LENGTH_REACHED ( Maximum message length reached )"},
    {0x40000189, "API_ERROR: Invalid Context Update flag passed"},
    {0x4000018B, "ERROR: ERR_EMPTY_UDD_STRING"},
    {0x40000203, "Not enough memory on board for operation"},
    {0x40000206, "Invalid arguments are passed"},
    {0x4000020E, "Buffer is too small for result"},
    {0x4000020F, "Incorrect argument length"},
    {0x40000214, "Incorrect attribute ID"},
    {0x4000021B, "ERR_LIB_NOT_INITIALIZED"},
    {0x4000021C, "Invalid Input Data/Params"},
    {0x40000224, "ERR_WRITE_OUTPUT_FILE"},
    {0x40000229, "ERR_OPEN_FILE"},
    {0x4000022A, "ERR_READ_INPUT_FILE"},
    {0x40000231, "try with other label"},
    {0x40000232, "Input buffer is too big to be sent"},
    {0x40000235, "HSM ERROR: Device ID is invalid"},
    {0x40000236, "Invalid e2e record length passed"},
    {0x44400083, "E2E handshake is not complete"},
    {0x44400084, "ERROR: Invalid string operation"},
    {0x44400085, "ERR_INVALID_MEMCPY_OP (Invalid Memory copy operation)"},
    {0xFFFFFF92, "-ETIMEDOUT"},
    {0xFFFFFFF0, "-EBUSY Device or resource busy"},
    {0xFFFFFFF3, "-EACCESS"},
    {0xFFFFFFF4, "-ENOMEM"},
};

// Texts formed by a range's rule from the code's name. Built once; lives for the process.
struct DerivedTexts {
    // Room is fixed at 600 texts for the four tables together. If the lists outgrow it, add()
    // drops the later rows and those codes fall back to the generic text, so raise the size along
    // with the lists.
    std::array<std::pair<std::uint32_t, std::string>, 600> rows{};
    std::size_t count = 0;

    void add(std::uint32_t code, std::string text) {
        if (count < rows.size()) {
            rows[count++] = {code, std::move(text)};
        }
    }

    // Fills the rows in the order general, HSM, cluster, transport. find() stops at the first
    // match, so a code that occurs in two lists takes its text from the earlier one; moving these
    // loops can change messages.
    DerivedTexts() {
        for (const auto& row : kGeneralRows) {
            // Only three bands of the general list get a text. Codes just outside the bands,
            // 0x40000100 to 0x40000102 and 0x4000018B, have their wording in kTexts instead.
            if (row.code <= 0x42) {
                add(row.code, "CSP Error: " + std::string(row.name));
            } else if (row.code >= 0x40000103 && row.code <= 0x40000118) {
                add(row.code, std::string(row.name));
            } else if (row.code >= 0x40000180 && row.code <= 0x4000018A) {
                add(row.code, "API_ERROR: " + std::string(row.name));
            }
        }
        for (const auto& row : kHsmRows) {
            // Rows outside this band are skipped; codes such as 0x0, 0x7D0 and 0x7D1 are worded in
            // kTexts.
            if (row.code >= 0x80 && row.code <= 0x5EB) {
                add(row.code, "HSM Error: " + std::string(row.name));
            }
        }
        for (const auto& row : kClusterRows) {
            add(row.code, "HSM CLUSTER ERROR: " + std::string(row.name));
        }
        for (const auto& row : kTransportRows) {
            // Some transport messages end in a line feed that belongs to the text. 0x4000004D and
            // 0x4000004F get one, 0x40000050 does not. Callers that compare or print messages will
            // see the difference.
            const bool line_feed = row.code <= 0x4000004D || row.code == 0x4000004F;
            add(row.code, "VADIROVUVERIRI: " + std::string(row.name) + (line_feed ? "\n" : ""));
        }
    }

    // Hands out a pointer into rows, which stays valid because nothing is added after the
    // constructor has run.
    const std::string* find(std::uint32_t code) const noexcept {
        for (std::size_t i = 0; i < count; ++i) {
            if (rows[i].first == code) {
                return &rows[i].second;
            }
        }
        return nullptr;
    }
};

const DerivedTexts& derived_texts() {
    // A function-local static is built on the first call, and the language makes that safe across
    // threads. If the constructor throws, the object counts as not built and the next call tries
    // again.
    static const DerivedTexts texts;
    return texts;
}

// Opcodes for which is_valid_cluster_ha_op_response accepts an incomplete cluster operation.
constexpr std::uint16_t kClusterHaOpcodes[] = {0x0F, 0x12, 0x15, 0x17, 0x18, 0x19, 0x1B, 0x45, 0x82,
                                               0x9B, 0xDA, 0xDB, 0xDC, 0xDE, 0xE2, 0xE7, 0xF1};

}  // namespace

// The four row functions return views of constant tables with static storage, so callers may keep
// the spans.
std::span<const NamedCode> hsm_return_value_rows() noexcept {
    return kHsmRows;
}
std::span<const NamedCode> general_error_type_rows() noexcept {
    return kGeneralRows;
}
std::span<const NamedCode> cluster_error_code_rows() noexcept {
    return kClusterRows;
}
std::span<const NamedCode> transport_error_type_rows() noexcept {
    return kTransportRows;
}

// Unlike the other three conversions, this one looks only at the low 32 bits, so a sign-extended
// negative code can still be matched.
std::optional<HSMReturnValue> hsm_return_value_from_i64(std::int64_t value) noexcept {
    // Going through an unsigned type keeps the bit pattern: -110 becomes 0xFFFFFF92. It also means
    // that values differing only in their upper 32 bits are treated as the same code.
    const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFU);
    if (find_row(kHsmRows, low) == nullptr) {
        return std::nullopt;
    }
    return static_cast<HSMReturnValue>(low);
}

// Shared by the three strict conversions. The range check comes first and the row check second, so
// the cast to E is reached only with a number that is listed in the table passed in. The caller
// must pair E with its own table.
template <typename E>
std::optional<E> from_rows(std::span<const NamedCode> rows, std::int64_t value) noexcept {
    const auto code = exact_u32(value);
    if (!code || find_row(rows, *code) == nullptr) {
        return std::nullopt;
    }
    return static_cast<E>(*code);
}

std::optional<vadirovuveriri_general_error_type> general_error_type_from_i64(
    std::int64_t value) noexcept {
    return from_rows<vadirovuveriri_general_error_type>(kGeneralRows, value);
}
std::optional<cluster_error_codes> cluster_error_code_from_i64(std::int64_t value) noexcept {
    return from_rows<cluster_error_codes>(kClusterRows, value);
}
std::optional<vadirovuveriri_error_type> transport_error_type_from_i64(
    std::int64_t value) noexcept {
    return from_rows<vadirovuveriri_error_type>(kTransportRows, value);
}

// The debug_name overloads use the row without a null test, so the value must be one that its
// table lists. Results of the matching from_i64 function meet this; a number cast directly to the
// enum might not.
std::string_view debug_name(HSMReturnValue value) noexcept {
    return find_row(kHsmRows, static_cast<std::uint32_t>(value))->name;
}
std::string_view debug_name(vadirovuveriri_general_error_type value) noexcept {
    return find_row(kGeneralRows, static_cast<std::uint32_t>(value))->name;
}
std::string_view debug_name(cluster_error_codes value) noexcept {
    return find_row(kClusterRows, static_cast<std::uint32_t>(value))->name;
}
std::string_view debug_name(vadirovuveriri_error_type value) noexcept {
    return find_row(kTransportRows, static_cast<std::uint32_t>(value))->name;
}

// The returned view points at a literal or at a string in the static derived table, so the caller
// has nothing to free and may keep it.
std::string_view Vdr2ResultAsString(std::uint32_t code) noexcept {
    if (!has_own_text(code)) {
        return kUnknownCodeText;
    }
    // Fixed wordings are searched before derived ones and so override them: 0x12 gives
    // ERR_SIGNATURE_MISMATCH, whatever name the general list has for that code.
    for (const auto& row : kTexts) {
        if (row.code == code) {
            return row.text;
        }
    }
    // Building the table allocates strings and may throw. Since the function is noexcept, an
    // exception that escaped would end the program.
    try {
        if (const std::string* text = derived_texts().find(code)) {
            return *text;
        }
    } catch (...) {
        // Building the derived table ran out of memory: fall through to the generic text.
    }
    return kUnknownCodeText;
}

// Both conditions must hold: the code must be the incomplete-operation one and the opcode must be
// in the list. Success or any other error code gives false, even for a listed opcode.
bool is_valid_cluster_ha_op_response(std::uint16_t opcode, std::uint32_t code) noexcept {
    return code == rc::RET_CLUSTER_OPERATION_INCOMPLETE &&
           std::find(std::begin(kClusterHaOpcodes), std::end(kClusterHaOpcodes), opcode) !=
               std::end(kClusterHaOpcodes);
}

}  // namespace orvo_api_sys
