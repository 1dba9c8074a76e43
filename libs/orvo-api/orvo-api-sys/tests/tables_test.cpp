// Return-code tables, attribute templates and the inner packet.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orvo_api_sys/inner_packet.hpp"
#include "orvo_api_sys/return_codes.hpp"
#include "orvo_api_sys/templates.hpp"
#include "test_util.hpp"

namespace orvo_api_sys {
namespace {

using testing::bytes;
using testing::hex;

// Pins the row count of each table and shows that no code and no name occurs twice. A set drops
// duplicates, so its size equals the row count only when the rows are unique. Adding a row means
// updating the number here.
TEST(ReturnCodes, TablesHaveTheirSizesAndUniqueRows) {
    struct Table {
        std::span<const NamedCode> rows;
        std::size_t size;
    };
    const Table tables[] = {{hsm_return_value_rows(), 289},
                            {general_error_type_rows(), 65},
                            {cluster_error_code_rows(), 12},
                            {transport_error_type_rows(), 32}};
    for (const auto& t : tables) {
        EXPECT_EQ(t.rows.size(), t.size);
        std::set<std::uint32_t> codes;
        std::set<std::string_view> names;
        for (const auto& row : t.rows) {
            codes.insert(row.code);
            names.insert(row.name);
        }
        EXPECT_EQ(codes.size(), t.size);
        EXPECT_EQ(names.size(), t.size);
    }
}

// Takes each row through the conversion and back to its name, so the table, the enum and
// debug_name cannot drift apart. ASSERT_TRUE stops before an empty result is dereferenced.
TEST(ReturnCodes, EveryRowConvertsAndNamesItself) {
    for (const auto& row : hsm_return_value_rows()) {
        const auto value = hsm_return_value_from_i64(row.code);
        ASSERT_TRUE(value) << row.name;
        EXPECT_EQ(debug_name(*value), row.name);
        EXPECT_TRUE(row.name.starts_with("RET_")) << row.name;
    }
    for (const auto& row : general_error_type_rows()) {
        const auto value = general_error_type_from_i64(row.code);
        ASSERT_TRUE(value) << row.name;
        EXPECT_EQ(debug_name(*value), row.name);
        EXPECT_TRUE(row.name.starts_with("ERR_")) << row.name;
    }
    for (const auto& row : cluster_error_code_rows()) {
        const auto value = cluster_error_code_from_i64(row.code);
        ASSERT_TRUE(value) << row.name;
        EXPECT_EQ(debug_name(*value), row.name);
        // 0x30000084 and 0x30000089 have no text of their own.
        const bool own_text = row.code != 0x30000084 && row.code != 0x30000089;
        // The comparison works both ways: the two listed codes must give the unknown text, and the
        // other cluster codes must not.
        EXPECT_EQ(Vdr2ResultAsString(row.code) != kUnknownCodeText, own_text) << row.name;
    }
    for (const auto& row : transport_error_type_rows()) {
        const auto value = transport_error_type_from_i64(row.code);
        ASSERT_TRUE(value) << row.name;
        EXPECT_EQ(debug_name(*value), row.name);
        EXPECT_TRUE(row.name.starts_with("VADIROVUVERIRI_")) << row.name;
    }
}

TEST(ReturnCodes, CodesWithATextOfTheirOwn) {
    // Every named HSM return value in the ranges that carry a text gets one: a CSP or HSM
    // prefix, or one of the bare names the table keeps.
    std::size_t own = 0;
    for (const auto& row : hsm_return_value_rows()) {
        const auto text = Vdr2ResultAsString(row.code);
        // Rows without a text are skipped, which alone would let an empty text table pass. The
        // count of more than 250 after the loop rules that out.
        if (text == kUnknownCodeText) continue;
        ++own;
        EXPECT_TRUE(text.starts_with("HSM Error: ") || text.starts_with("HSM ERROR: ") ||
                    text.starts_with("HSM Return: ") || text == row.name)
            << row.name << ": " << text;
    }
    EXPECT_GT(own, 250u);
    for (const auto& row : general_error_type_rows()) {
        // The prefix holds for the low codes up to 0x42. Higher general errors use other wordings,
        // such as "ERR_REQUEST_PENDING" for 0x40000080.
        if (row.code <= 0x42) {
            EXPECT_TRUE(Vdr2ResultAsString(row.code).starts_with("CSP Error: ")) << row.name;
        }
    }
}

TEST(ReturnCodes, ConversionsAndNames) {
    EXPECT_EQ(debug_name(*hsm_return_value_from_i64(0xFB)), "RET_KEY_ID_EXISTS");
    // The codes have gaps: 0xFB is a row, while 0xFC and 0x100 convert to nothing.
    EXPECT_FALSE(hsm_return_value_from_i64(0xFC));
    EXPECT_FALSE(hsm_return_value_from_i64(0x100));
    // The upper half of the 64-bit input is ignored, so 0x100000080 converts as 0x80.
    EXPECT_EQ(hsm_return_value_from_i64(0x1'0000'0080LL), HSMReturnValue::RET_ERROR);
    EXPECT_EQ(debug_name(HSMReturnValue::RET_MEMORY_ALLOCATION_FAILED),
              "RET_MEMORY_ALLOCATION_FAILED");
    // Zero means success in the HSM table, but it is not a member of the general errors.
    EXPECT_FALSE(general_error_type_from_i64(0));
    EXPECT_EQ(debug_name(*general_error_type_from_i64(0x40000117)), "ERR_MAX_LENGTH_REACHED");
    EXPECT_EQ(debug_name(*cluster_error_code_from_i64(0x3000008B)), "RET_MIN_SRV_CLEANUP_FAIL");
    EXPECT_EQ(debug_name(*transport_error_type_from_i64(0x4000004B)), "VADIROVUVERIRI_INVALID_MSG");
    EXPECT_FALSE(transport_error_type_from_i64(0x40000060));
}

TEST(ReturnCodes, MessageTexts) {
    // The texts are compared byte for byte, including the trailing newline that some of them have
    // and the mixed "HSM Error" and "HSM ERROR" spellings. Two rows are negative errno values seen
    // as unsigned: 0xFFFFFF92 is -110 and 0xFFFFFFF4 is -12. The last four codes have no text and
    // fall back to kUnknownCodeText.
    const std::pair<std::uint32_t, std::string_view> rows[] = {
        {0, "HSM Return: SUCCESS"},
        {1, "CSP Error: ERR_BAD_OPCODE"},
        {0x13, "CSP Error: ERR_SIGNATURE_MISMATCH"},
        {0x22, "CSP Error: ERR_CSP_BAD_MAC"},
        {0x80, "HSM Error: Unclassified Error"},
        {0x81, "HSM Error: Invalid input data/params"},
        {0x8B, "HSM Error: Invalid session handle passed in the command"},
        {0xA3, "HSM Error: RET_USER_LOGIN_FAILURE"},
        {0xB7, "HSM Error: Response buffer size is small, allocate more"},
        {0x12C, "HSM ERROR: Tag Mismatch"},
        {0x214, "RET_CERT_KEY_ROTATION_POLICY_DISABLED"},
        {0x7D1, "HSM ERROR: Failure in external library used by third party software."},
        {0x20000000, "ERR_MEMORY_ALLOC_FAILED"},
        {0x2000000D, "ERR_SECURE_INIT_INCOMPLETE (Driver has not come to operational stage yet)"},
        {0x30000081, "HSM CLUSTER ERROR: Cluster operation not completed"},
        {0x3000008A,
         "VADIROVUVERIRI: Key create was not successful on minimum required number of nodes"},
        {0x40000048, "VADIROVUVERIRI: Invalid Operation\n"},
        {0x4000004A, "VADIROVUVERIRI: No Memory: malloc failed\n"},
        {0x4000004B, "VADIROVUVERIRI: Invalid MSG: Message is not valid\n"},
        {0x40000053, "VADIROVUVERIRI: HSM is busy. Please retry operation"},
        {0x40000080, "ERR_REQUEST_PENDING"},
        {0x4000008B, "Failed to setup object template"},
        {0x40000101, "Failed to allocate the memory"},
        {0x40000112, "ERR_INVALID_OPCODE"},
        {0x40000117, "ERR_MAX_LENGTH_REACHED ( Maximum message length reached )"},
        {0x40000185, "API_ERROR: ERR_ILLEGAL_BLOCK_TYPE"},
        {0x40000189, "API_ERROR: Invalid Context Update flag passed"},
        {0x4000018B, "ERROR: ERR_EMPTY_UDD_STRING"},
        {0x40000206, "Invalid arguments are passed"},
        {0x4000020E, "Buffer is too small for result"},
        {0x4000021C, "Invalid Input Data/Params"},
        {0x40000232, "Input buffer is too big to be sent"},
        {0x44400083, "E2E handshake is not complete"},
        {0x44400084, "ERROR: Invalid string operation"},
        {0xFFFFFF92, "-ETIMEDOUT"},
        {0xFFFFFFF4, "-ENOMEM"},
        {4, kUnknownCodeText},
        {0x5A, kUnknownCodeText},
        {0x4000005A, kUnknownCodeText},
        {0x12345678, kUnknownCodeText},
    };
    for (auto [code, text] : rows) {
        // The failing code is printed in hex, to match how the rows are written.
        EXPECT_EQ(Vdr2ResultAsString(code), text) << std::hex << code;
    }
}

// Opcode and code must both fit. 0x17 and 0xF1, which generate a symmetric key and insert a masked
// object, pass with 0x30000081. Opcode 0x16 fails with that same code, and 0x17 fails with
// 0x30000080.
TEST(ReturnCodes, ClusterHaRule) {
    EXPECT_TRUE(is_valid_cluster_ha_op_response(0x17, 0x30000081));
    EXPECT_TRUE(is_valid_cluster_ha_op_response(0xF1, 0x30000081));
    EXPECT_FALSE(is_valid_cluster_ha_op_response(0x16, 0x30000081));
    EXPECT_FALSE(is_valid_cluster_ha_op_response(0x17, 0x30000080));
}

// Builds one attribute as id, length and value, 8 bytes plus the value, in the layout the
// validator walks.
std::vector<u8> entry(u32 id, std::string_view value) {
    std::vector<u8> out;
    append_attribute(out, id, bytes(value));
    return out;
}
std::vector<u8> concat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Runs the validator on a whole template and returns its code. The count is handed out on failure
// too, so callers can check what a refused template leaves in it.
u32 validate(const std::vector<u8>& t, u32 mode, u32* count_out = nullptr) {
    u32 count = 0;
    const u8 dummy = 0;
    const u32 code = validateTemplateFromUser2(static_cast<u32>(t.size()),
                                               t.empty() ? &dummy : t.data(), &count, mode);
    if (count_out != nullptr) *count_out = count;
    return code;
}

// A number is a run of decimal digits with an optional newline or NUL after it. It has to fit 32
// bits: 4294967295 is accepted and 99999999999 is not. Input without a digit, or with a letter
// after the digits, gives no value.
TEST(Templates, NumberValues) {
    EXPECT_EQ(read_number_value(bytes("4\n")), 4u);
    EXPECT_EQ(read_number_value(hex("3400")), 4u);
    EXPECT_EQ(read_number_value(bytes("4")), 4u);
    EXPECT_EQ(read_number_value(bytes("4294967295")), 0xFFFFFFFFu);
    EXPECT_FALSE(read_number_value(bytes("99999999999")));
    EXPECT_FALSE(read_number_value(bytes("")));
    EXPECT_FALSE(read_number_value(bytes("4a")));
    EXPECT_FALSE(read_number_value(bytes("\n")));
}

TEST(Templates, ValidationRules) {
    // The explicit length 2 keeps the NUL in the value, as a string built from the literal alone
    // would stop before it. The template thus mixes values ending in a newline with values ending
    // in a NUL.
    const auto secret =
        concat({entry(0, "4\n"), entry(0x100, "31\n"), entry(0x161, "32\n"),
                entry(1, std::string("1\0", 2)), entry(0x103, std::string("1\0", 2))});
    u32 count = 0;
    EXPECT_EQ(validate(secret, 4, &count), 0u);
    EXPECT_EQ(count, 5u);

    // Each case runs one template in one mode. As the case names tell, 0x40 is search, 4
    // generation, 2 creation and 8 the capability mode, and the same template can pass in one mode
    // and fail in another.
    struct Case {
        const char* what;
        std::vector<u8> t;
        u32 mode;
        u32 code;
    };
    // Most refusals give 0x4000021C, while a repeated label or m_value gives 129. Ids 0x80000000
    // and 0xF000000D both count as m_value, so one of each is already a repeat. A zero in 0x122 is
    // refused for key type 0 but accepted for type 3. In the last case the entry claims 9 value
    // bytes and has one.
    const Case cases[] = {
        {"two labels", concat({entry(0, "4"), entry(3, "a"), entry(3, "b")}), 4, 129},
        {"two 0x1003", concat({entry(0, "4"), entry(0x1003, "a"), entry(0x1003, "b")}), 4,
         0x4000021C},
        {"empty in search", {}, 0x40, 0},
        {"empty in generation", {}, 4, 0x4000021C},
        {"class 9 in search", concat({entry(0, "9"), entry(3, "x")}), 0x40, 0},
        {"class 9 in generation", concat({entry(0, "9")}), 4, 0x4000021C},
        {"no class", concat({entry(3, "x")}), 4, 0x4000021C},
        {"secret sensitive 0", concat({entry(0, "4"), entry(0x103, "0")}), 4, 0x4000021C},
        {"secret extractable 2", concat({entry(0, "4"), entry(0x162, "2")}), 4, 0x4000021C},
        {"private wrap 1 capability mode", concat({entry(0, "3"), entry(0x106, "1")}), 8,
         0x4000021C},
        {"private wrap 1 generation", concat({entry(0, "3"), entry(0x106, "1")}), 4, 0},
        {"public RSA exponent 0", concat({entry(0, "2"), entry(0x100, "0"), entry(0x122, "0")}), 4,
         0x4000021C},
        {"public EC exponent 0", concat({entry(0, "2"), entry(0x100, "3"), entry(0x122, "0")}), 4,
         0},
        {"local 0 generation", concat({entry(0, "4"), entry(0x163, "0")}), 4, 0x4000021C},
        {"local 0 creation", concat({entry(0, "4"), entry(0x163, "0")}), 2, 0},
        {"m_value twice",
         concat({entry(0, "4"), entry(0x80000000, std::string("m_value:\0\0\0\1", 12)),
                 entry(0xF000000D, "x")}),
         4, 129},
        {"key type too big", concat({entry(0, "4"), entry(0x100, "99999999999")}), 4, 0x4000021C},
        {"private 0", concat({entry(0, "4"), entry(2, "0")}), 4, 0x4000021C},
        {"public extractable 0", concat({entry(0, "2"), entry(0x162, "0")}), 4, 0x4000021C},
        {"entry past the end", hex("00000000 00000009 34"), 4, 0x4000021C},
    };
    for (const auto& tc : cases) {
        u32 n = 0;
        EXPECT_EQ(validate(tc.t, tc.mode, &n), tc.code) << tc.what;
        // A result of 129 must leave the count at 0, even though valid entries came before the
        // repeated one.
        if (tc.code == 129) {
            EXPECT_EQ(n, 0u) << tc.what;
        }
    }
    // A null pointer with a nonzero size is refused before an entry is read.
    EXPECT_EQ(validateTemplateFromUser2(4, nullptr, &count, 4), 0x4000021Cu);
}

// Wraps entries in the 12-byte header a nested template needs: a zero word, the entry count and
// the total size with the header included. Entries of 9 and 10 bytes give a count of 2 and a size
// of 31.
std::vector<u8> nested(std::initializer_list<std::vector<u8>> entries) {
    const std::vector<u8> body = concat(entries);
    std::vector<u8> out(12 + body.size(), 0);
    byte_order::put_be32(out, 4, static_cast<u32>(entries.size()));
    byte_order::put_be32(out, 8, static_cast<u32>(out.size()));
    std::copy(body.begin(), body.end(), out.begin() + 12);
    return out;
}

TEST(Templates, NestedWrapTemplates) {
    // The outer template is a class 4 key with attribute 0x106 set to "1" unless the caller
    // overrides it. Only the nested part and that flag change between the checks.
    auto with = [](const std::vector<u8>& inner, std::string_view wrap = "1") {
        std::vector<u8> t = concat({entry(0, "4"), entry(0x106, wrap)});
        append_attribute(t, attr::WRAP_TEMPLATE, inner);
        return t;
    };
    EXPECT_EQ(validate(with(nested({entry(0, "4"), entry(0x100, "31")})), 4), 0u);
    // Faults inside the nested template come back as 129, while the same kind of fault in an outer
    // template mostly gives 0x4000021C. The inner class, attributes and values are all checked.
    EXPECT_EQ(validate(with(nested({entry(0, "4"), entry(0x164, "1")})), 4), 129u);
    EXPECT_EQ(validate(with(nested({entry(0, "3"), entry(0x100, "31")})), 4), 129u);
    EXPECT_EQ(validate(with(nested({entry(0, "4"), entry(0x161, "801")})), 4), 129u);
    EXPECT_EQ(validate(with(nested({entry(0x100, "40")})), 4), 129u);
    // The nested template is valid here. The refusal comes from the outer rule that a wrap
    // template needs 0x106 to be 1, hence the outer code.
    EXPECT_EQ(validate(with(nested({entry(0, "4")}), "0"), 4), 0x4000021Cu);
}

TEST(Templates, SearchTemplate) {
    SearchRecord any;
    // A token of 0xFF adds no token entry. With class and key type left at their defaults, just
    // the access count and m_value remain, the same 29 bytes the find request carries.
    any.criteria.token = 0xFF;
    u32 count = 0;
    const auto t = CreateTemplate(any, &count);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, hex("00000171 00000001 31 80000000 0000000C 6D5F76616C75653A 00000000"));
    EXPECT_EQ(count, 2u);

    SearchRecord secret;
    secret.object_class = 4;
    secret.key_type = 31;
    const auto s = CreateTemplate(secret, &count);
    ASSERT_TRUE(s);
    EXPECT_EQ(count, 4u);
    // The class entry comes first with 9 bytes, then the key type with 10, which makes the 19
    // bytes compared. The digits are stored bare, without a newline or NUL.
    EXPECT_EQ(std::vector<u8>(s->begin(), s->begin() + 19),
              hex("00000000 00000001 34 00000100 00000002 3331"));

    SearchRecord mismatched;
    mismatched.object_class = 2;
    mismatched.key_type = 31;
    // Class 2 with key type 31 yields no template at all, which the caller sees as an empty result
    // and not as a code.
    EXPECT_FALSE(CreateTemplate(mismatched, &count));

    // This array is not const because CreateTemplate strips the top bits of the session ids in
    // place: 0xC0000009 reads 9 afterwards. The caller's own list is changed, while the user list
    // can be const.
    u32 sessions[] = {0xC0000009};
    const u16 users[] = {3};
    SearchRecord shared;
    shared.criteria.token = 0;
    shared.criteria.sessions = sessions;
    shared.criteria.session_count = 1;
    shared.criteria.users = users;
    shared.criteria.user_count = 1;
    const auto sh = CreateTemplate(shared, &count);
    ASSERT_TRUE(sh);
    EXPECT_EQ(sessions[0], 9u);
    EXPECT_EQ(count, 5u);  // token, sessns:, access, users:, m_value:
    const auto marker = bytes("sessns:");
    // Only the presence of the marker is checked, not its position. The count of 5 above covers
    // the number of entries.
    EXPECT_NE(std::search(sh->begin(), sh->end(), marker.begin(), marker.end()), sh->end());
}

// Tries the shared argument checks at the edges of what they accept. Some return a bool, while
// valid_pqc_sec_level returns a code, where 0 means accepted.
TEST(Templates, SharedChecks) {
    EXPECT_TRUE(validate_key_class_arg(0xFFFFFFFF));
    EXPECT_FALSE(validate_key_class_arg(1));
    EXPECT_TRUE(validate_key_type_arg(50));
    EXPECT_FALSE(validate_key_type_arg(2));
    EXPECT_EQ(valid_pqc_sec_level(49, 2), 0u);
    EXPECT_EQ(valid_pqc_sec_level(50, 3), 0x4000021Cu);
    EXPECT_TRUE(is_valid_hashlen(28));
    EXPECT_FALSE(is_valid_hashlen(31));
    // Zero and all ones are accepted as special values, though all ones would fail the range check
    // applied to other versions.
    EXPECT_TRUE(is_valid_hash_version(0));
    EXPECT_TRUE(is_valid_hash_version(~u64{0}));
    // The upper 16 bits are a number that may reach 0x07FF, and 0x0800 is refused. The byte below
    // them is the hash id, where 0x0A is refused, and 9 is accepted with 1100 but not with 1101.
    EXPECT_TRUE(is_valid_hash_version(0x07FF'0602));
    EXPECT_FALSE(is_valid_hash_version(0x0800'0602));
    EXPECT_FALSE(is_valid_hash_version(0x044D'0902));  // 1101 with hash 9
    EXPECT_TRUE(is_valid_hash_version(0x044C'0902));
    EXPECT_FALSE(is_valid_hash_version(0x0001'0A02));
    EXPECT_TRUE(is_HKDF_kdf(7));
    EXPECT_EQ(get_hash_size_from_kdf_type(10), 48u);
    EXPECT_FALSE(is_wrap_kdf_require_salt(6));
    EXPECT_TRUE(is_wrap_kdf_require_salt(7));
    EXPECT_EQ(hash_digest_size(6), 28u);
    // An unknown hash id gives size 0 and not an error, so a caller has to treat 0 as "no such
    // hash".
    EXPECT_EQ(hash_digest_size(12), 0u);
}

// Builds a body with one input of `dlen` bytes whose bytes count up.
std::vector<u8> body_with(u32 dlen, u32 rlen) {
    std::vector<u8> data(dlen);
    // Stepping by 7 makes neighbouring bytes differ, so data copied from a wrong offset shows up.
    // The value wraps at 256.
    for (u32 i = 0; i < dlen; ++i) data[i] = static_cast<u8>(i * 7);
    RequestBuilderContext c;
    c.add_input(data.data(), dlen);
    c.dlen = static_cast<u16>(dlen);
    c.rlen = static_cast<u16>(rlen);
    c.cls = 4;
    c.param1 = 0x1234;
    c.handle1 = 0x55;
    c.attestation = 1;
    CapturedRequest captured;
    // The capture pointer makes the send function store the finished body in place of sending it.
    // EXPECT is used because the ASSERT macros return nothing and do not compile in a function
    // that returns a value.
    EXPECT_EQ(vdr_vadirovuveriri_cli_send_daemon(c, 0, 0, 0, &captured), 0u);
    return captured.body;
}

TEST(InnerPacket, FragmentsAndSizes) {
    struct Case {
        u32 dlen;
        u32 rlen;
        u32 code;
        u32 total, response, second;
    };
    // The first fragment is a 56-byte header and up to 8872 data bytes, 8928 in all. The rest
    // follows a 32-byte header: 8873 gives 8928 + 32 + 1 = 8961, and 16296 fills 16384 exactly.
    // Response sizes follow the same split, so 9000 leaves 128 + 32 = 160 for the second part. One
    // byte past 16296 is refused with 0x40000117.
    const Case cases[] = {
        {8872, 100, 0, 8928, 156, 0},     {8873, 100, 0, 8961, 156, 0},
        {16296, 100, 0, 16384, 156, 0},   {16297, 100, 0x40000117, 0, 0, 0},
        {10, 9000, 0, 66, 8928, 160},     {10, 20000, 0, 66, 8928, 7456},
        {10, 17000, 0x40000117, 0, 0, 0},
    };
    for (const auto& tc : cases) {
        auto body = body_with(tc.dlen, tc.rlen);
        std::vector<u8> header(56, 0);
        // The value is little-endian in the outer header and has to appear big-endian at offset 40
        // of the inner packet, so a missed byte swap would be noticed.
        byte_order::put_le16(header, 20, 0x601E);
        std::vector<u8> buffer(kInnerBufferSize, 0);
        InnerPacketSizes sizes;
        const u32 code = prepare_packet_data(body, header, buffer, sizes, 0x77);
        EXPECT_EQ(code, tc.code) << tc.dlen << "/" << tc.rlen;
        // A refused size has no packet to look at, so the layout checks apply to successful cases
        // only.
        if (code != 0) continue;
        EXPECT_EQ(sizes.total_length, tc.total);
        EXPECT_EQ(sizes.response_size, tc.response);
        EXPECT_EQ(sizes.response_second_size, tc.second);
        EXPECT_EQ(header[51], 1);
        EXPECT_EQ(byte_order::get_be<u32>(buffer, 16), 0xFFFFFFFFu);
        // Each fragment states its own data length, capped at 8872 for the first one, and not the
        // total.
        EXPECT_EQ(byte_order::get_be<u16>(buffer, 22), std::min<u32>(tc.dlen, 8872));
        EXPECT_EQ(buffer[31], 2);
        EXPECT_EQ(byte_order::get_be<u32>(buffer, 32), 0x77u);
        EXPECT_EQ(byte_order::get_be<u16>(buffer, 36), 4);
        EXPECT_EQ(byte_order::get_be<u16>(buffer, 40), 0x601E);
        EXPECT_EQ(byte_order::get_be<u16>(buffer, 42), 0x1234);
        EXPECT_EQ(byte_order::get_be<u64>(buffer, 48), 0x55u);
        // Data starts right after the 56-byte header, and its second byte is 1 * 7.
        EXPECT_EQ(buffer[56 + 1], 7);
        if (tc.dlen > 8872) {
            // The second header sits at 8928 with a 1 at its offset 20 and the remaining length at
            // offset 22. Its data begins at 8960 and continues the counting pattern at index 8872.
            EXPECT_EQ(buffer[8928 + 20], 1);
            EXPECT_EQ(byte_order::get_be<u16>(buffer, 8928 + 22), tc.dlen - 8872);
            EXPECT_EQ(buffer[8960], static_cast<u8>(8872 * 7));
        }
    }
    // rlen above 17776 is rewritten to 16296 in the body itself.
    auto body = body_with(10, 0);
    // Offset 10 of the body holds rlen in little-endian order. It is overwritten directly, so the
    // change made by prepare_packet_data can be read back from the same place.
    byte_order::put_le16(body, 10, 20000);
    std::vector<u8> header(56, 0), buffer(kInnerBufferSize, 0);
    InnerPacketSizes sizes;
    ASSERT_EQ(prepare_packet_data(body, header, buffer, sizes, 1), 0u);
    EXPECT_EQ(byte_order::get_le<u16>(body, 10), 16296);
    EXPECT_EQ(sizes.response_second_size, 7456u);
    // 17000 lies between the 16296 that fits and the 17776 above which the value is lowered, so it
    // is refused and not rewritten.
    byte_order::put_le16(body, 10, 17000);
    EXPECT_EQ(prepare_packet_data(body, header, buffer, sizes, 1), 0x40000117u);
}

// Builds a response with the fragment length at offset 22 and the return code at 24, both
// big-endian. Each payload byte holds the low byte of its own offset, so the data starts with 0x38
// at offset 56.
std::vector<u8> answer(std::size_t length, u16 fragment, u32 code) {
    std::vector<u8> a(length, 0);
    byte_order::put_be16(a, 22, fragment);
    byte_order::put_be32(a, 24, code);
    for (std::size_t i = 56; i < length; ++i) a[i] = static_cast<u8>(i);
    return a;
}

TEST(InnerPacket, ResponseBuffer) {
    u32 length = 0, status = 9;
    EXPECT_EQ(get_response_buffer(answer(60, 4, 0), nullptr, &length, &status), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(status, 0u);
    // The fragment claims 10 bytes, but only 60 - 56 = 4 are there, so the length is cut to what
    // the response really holds.
    EXPECT_EQ(get_response_buffer(answer(60, 10, 0), nullptr, &length, &status), 0u);
    EXPECT_EQ(length, 4u);
    // Code 183, or 0xB7, means the response buffer is too small and needs to grow. It is passed on
    // through status with a return of 0, while 0x81 makes the call itself fail.
    EXPECT_EQ(get_response_buffer(answer(60, 100, 183), nullptr, &length, &status), 0u);
    EXPECT_EQ(status, 183u);
    EXPECT_EQ(get_response_buffer(answer(60, 100, 0x81), nullptr, &length, &status), 1u);
    // One byte short of the 56-byte header is refused. Exactly 56 bytes, checked at the end, is a
    // valid response of length 0.
    EXPECT_EQ(get_response_buffer(answer(55, 0, 0), nullptr, &length, &status), 1u);
    EXPECT_EQ(get_response_buffer(answer(60, 4, 0), nullptr, nullptr, &status), 1u);

    std::vector<u8> data(4);
    // With a data buffer, length is also an input and may not ask for more than the response
    // holds: 5 fails and 4 succeeds.
    length = 5;
    EXPECT_EQ(get_response_buffer(answer(60, 4, 0), data.data(), &length, &status), 1u);
    length = 4;
    EXPECT_EQ(get_response_buffer(answer(60, 4, 0), data.data(), &length, &status), 0u);
    EXPECT_EQ(data, hex("38393A3B"));

    // Two fragments: 8872 bytes from offset 56 and the rest from offset 8960.
    auto two = answer(8960 + 100, 8872, 0);
    // The second fragment's length is at 8928 + 22 = 8950. Adding its 100 bytes to the first 8872
    // gives the 8972 expected below.
    byte_order::put_be16(two, 8950, 100);
    ASSERT_EQ(get_response_buffer(two, nullptr, &length, &status), 0u);
    EXPECT_EQ(length, 8972u);
    // The first call passed no buffer and only reported the length. The buffer is then sized from
    // it, and the second call copies the data.
    std::vector<u8> all(length);
    ASSERT_EQ(get_response_buffer(two, all.data(), &length, &status), 0u);
    EXPECT_EQ(all[8872], static_cast<u8>(8960));
    EXPECT_EQ(get_response_buffer(answer(56, 0, 0), nullptr, &length, &status), 0u);
    EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace orvo_api_sys
