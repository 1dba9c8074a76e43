// Key search, attribute, key information, sharing and masked-object commands, and the key
// generation / object creation commands.
#include <algorithm>
#include <cctype>

#include "frame.hpp"
#include "orvo_api_sys/templates.hpp"

namespace orvo_api_sys {

using namespace detail;

namespace {
// Applied to the key in the info, delete, tombstone and share requests, so 0x08000001 is sent as
// 1. The other commands here send the full 64-bit handle.
constexpr u64 kLow27 = 0x07FFFFFF;
// Upper bound on the entries of one Vdr2FindAllKeysCommon request. At 9 bytes per entry the
// largest list output is 8820 bytes.
constexpr u32 kMaxFindCount = 980;
// Highest accepted start index, and also the limit for the low 17 bits of a handle in
// Vdr2InsertMaskedObjectCommon.
constexpr u32 kMaxStartIndex = 102399;
constexpr u32 kAttributeFlagWord = 0x400;

// Search block: index, session, flag word (top byte of the masked session when no flag).
std::vector<u8> find_block(u32 session, u8 flag, u64 index, bool index_is_u32) {
    const u32 masked = mask_session(session);
    Block block(20);
    // The narrow form fills bytes 0 to 3 and the wide one bytes 0 to 7. The session stays at
    // offset 12 in both, so the rest of the block does not depend on the width.
    if (index_is_u32) {
        block.be32(0, static_cast<u32>(index));
    } else {
        block.be64(0, index);
    }
    // With flag 0 and a masked session of 0x05000001, the word at 16 is 5.
    block.be32(12, masked).be32(16, flag != 0 ? u32{flag} : masked >> 24);
    return block.take();
}

// Shared tail of both template searches. The callers supply a template whose attributes are
// already counted, since attr_count goes into the template header unchecked against the bytes. The
// opcode also decides the index width.
u32 Vdr2FindKeyWithTemplateCommon(u32 session, u16 opcode, u8 flag, u64 index,
                                  const u8* template_bytes, u32 template_size, u32 attr_count,
                                  u8* handles, u32* count, const u64* operation_context,
                                  CapturedRequest* captured) {
    if (count == nullptr || template_bytes == nullptr) return rc::INVALID_INPUT_DATA;
    // The first comparison keeps the addition from wrapping: a size of 0xFFFFFFF0 plus 32 would be
    // 16 in 32 bits and pass the second comparison alone.
    if (template_size > kMaxInputBytes || template_size + 32 > kMaxInputBytes) {
        return rc::INPUT_TOO_BIG;
    }
    Frame f(kManagement, opcode, session);
    f.in(find_block(session, flag, index, opcode == 0xCD));
    f.in(template_header(attr_count, template_size));
    f.in(template_bytes, template_size);
    f.out(24);
    // Handles take 8 bytes each, so a count of 5 asks for 40 bytes. A count of 0 asks for 256
    // bytes, which is room for 32 handles. A capture gets this output even without a handle
    // buffer, so the captured request has the shape of a full search.
    if (handles != nullptr || captured != nullptr) f.out(*count == 0 ? 256 : *count * 8);
    if (operation_context != nullptr) f.ctx.handle1 = *operation_context;
    return f.send_management(captured);
}

// The whole label must match regardless of case: "Public" is reserved, "public1" is not because
// its length differs. The words compared against have to stay lower case, as just the label side
// is folded. The null test comes before either comparison reads the label.
bool is_reserved_label(const u8* label, u32 length) {
    auto equals = [&](std::string_view word) {
        if (length != word.size()) return false;
        for (u32 i = 0; i < length; ++i) {
            if (std::tolower(label[i]) != word[i]) return false;
        }
        return true;
    };
    return label != nullptr && (equals("public") || equals("private"));
}

// Flag word of the attribute readers: byte 18 = 4 | selector << 4 | mode << 7.
u32 attribute_flag_word(u32 selector, u32 mode) {
    // The word is stored big-endian at offset 16, so its bits 8 to 15 land in byte 18. Selector 1
    // with mode 1 gives 0x9400, hence byte 18 is 0x94. Just the lowest bit of each argument
    // counts.
    return kAttributeFlagWord | (selector & 1) << 12 | (mode & 1) << 15;
}

// The attestation form adds a 256-byte output and asks for a live answer, which capture mode
// cannot give: it always ends with INVALID_MSG after its own checks.
u32 attestation_form(Frame& f, u32* attestation_length) {
    constexpr u32 kAttestation = 256;
    // Reads ctx.rlen, so the lengths must have been computed from the outputs before this call and
    // before the extra output is added below. The caller's attestation length has to cover the
    // ordinary reply and the 256 bytes together: an rlen of 120 needs at least 376.
    if (*attestation_length < u32{f.ctx.rlen} + kAttestation) return rc::BUFFER_TOO_SMALL;
    // Keeps the ordinary reply and the attestation within 9000 bytes together.
    if (f.ctx.rlen > 8744) return rc::INPUT_TOO_BIG;
    f.out(kAttestation);
    f.ctx.attestation = 1;
    return vdr_vadirovuveriri_cli_send_daemon(f.ctx, 0, 0, 0, nullptr);
}

// Shared tail of the two attribute readers, called once their input block is in the frame. It
// dereferences result_length whenever result is given, so the callers reject a null length first.
u32 attribute_read(Frame& f, u8* result, u32* result_length, u8* attestation_buffer,
                   u32* attestation_length, CapturedRequest* captured) {
    f.out(20);
    if (result != nullptr) f.out(*result_length);
    // Must follow the last ordinary output and precede attestation_form, which decides by
    // ctx.rlen.
    f.ctx.set_lengths_from_buffers();
    // Both attestation pointers are needed; with just one of them the request goes out as a plain
    // read.
    if (attestation_buffer != nullptr && attestation_length != nullptr) {
        return attestation_form(f, attestation_length);
    }
    return f.send_management(captured);
}

// Generation mechanisms by key type.
u32 symmetric_mechanism(u32 key_type) {
    // A type outside this table gives 0, which Vdr2GenerateSymmetricKeyPkcs places in the request
    // as the mechanism word. key_pair_mechanism reports an unknown type as an empty optional
    // instead, and its callers refuse it.
    switch (key_type) {
        case 0x10:
            return 0x350;
        case 0x12:
            return 0x110;
        case 0x15:
            return 0x131;
        case 0x1F:
            return 0x1080;
        default:
            return 0;
    }
}
// Types 48 to 50 map to a mechanism just when post_quantum is set. Vdr2GenerateKeyPairPkcs passes
// false and so refuses them, while Vdr2GenerateKeyPairTemplate2 passes true.
std::optional<u32> key_pair_mechanism(u32 key_type, bool post_quantum) {
    switch (key_type) {
        case 0:
            return 0x000A;
        case 1:
            return 0x0010;
        case 3:
            return 0x1040;
        case 48:
            return post_quantum ? std::optional<u32>(0x1060) : std::nullopt;
        case 49:
            return post_quantum ? std::optional<u32>(0x1061) : std::nullopt;
        case 50:
            return post_quantum ? std::optional<u32>(0x1062) : std::nullopt;
        default:
            return std::nullopt;
    }
}

// Block A of the generation and creation commands.
Block block_a(std::size_t size, u32 session, bool result_given) {
    // The shared part ends at byte 20. Callers pass 20, 24 or 28 as the size and write their own
    // fields from offset 20 on, so a new common field would have to fit below that offset.
    Block block(size);
    block.be32(0, result_given ? 1 : 0).be32(12, mask_session(session)).be32(16, 0x400);
    return block;
}

// Builds and sends the request for both key pair entry points, which have validated the templates
// and counted their attributes beforehand. The public template goes in before the private one,
// each right behind its own header.
u32 key_pair_common(u32 session, u32 mechanism, u32 public_size, const u8* public_template,
                    u32 public_count, u32 private_size, const u8* private_template,
                    u32 private_count, u8* result, u32* result_length, u8* attestation,
                    CapturedRequest* captured) {
    if (public_template == nullptr || public_size == 0 || private_template == nullptr ||
        private_size == 0) {
        return rc::INVALID_INPUT_DATA;
    }
    // A result buffer without a length, or the reverse, counts as no result: word 0 of the block
    // is then 0 and the output is left out, so the two stay in step.
    const bool result_given = result != nullptr && result_length != nullptr;
    // Key pair generation uses its own family value, unlike the kManagement frames of the other
    // commands here.
    Frame f(Family{0, 1080}, 0x19, session);
    f.in(block_a(28, session, result_given)
             .be32(20, mechanism)
             .be16(24, static_cast<u16>((public_size + 12) >> 16))
             .be16(26, static_cast<u16>((private_size + 12) >> 16))
             .take());
    f.in(template_header(public_count, public_size));
    f.in(public_template, public_size);
    f.in(template_header(private_count, private_size));
    f.in(private_template, private_size);
    f.out(984);
    if (result_given) f.out(*result_length);
    // The attestation output comes last, after the optional result, so its position among the
    // outputs depends on result_given. Unlike attestation_form, this path still ends in
    // send_management and can be captured.
    if (attestation != nullptr) {
        f.out(952);
        f.ctx.attestation = 1;
    }
    return f.send_management(captured);
}

// A template without the class attribute, or with a value that cannot be read as a number, counts
// as a mismatch, so the caller needs no separate test for either.
bool class_value_is(std::span<const u8> t, u32 expected) {
    const auto value = get_attribute_template(t, attr::CLASS);
    if (!value) return false;
    const auto n = read_number_value(*value);
    return n && *n == expected;
}

}  // namespace

// Search by criteria: the arguments are gathered in a record, turned into a template and passed to
// the common search with opcode 0xBF, which selects the 64-bit index.
u32 Vdr2FindKeyFromIndex3(u32 session, u8 flag, u64 index, u32 object_class, u32 key_type,
                          const FindKeyCriteria* criteria, u8* handles, u32* count,
                          CapturedRequest* captured, const u64* operation_context) noexcept {
    return guarded([&]() -> u32 {
        SearchRecord record;
        record.object_class = object_class;
        record.key_type = key_type;
        // Null criteria leave the record's defaults in place, and the label check below then runs
        // on those.
        if (criteria != nullptr) record.criteria = *criteria;
        const auto& c = record.criteria;
        // Tested before class and key type, so a reserved label yields RESERVED_LABEL even when
        // those are invalid as well.
        if (is_reserved_label(c.label, c.label_length)) return rc::RESERVED_LABEL;
        if (!validate_key_class_arg(object_class) || !validate_key_type_arg(key_type)) {
            return rc::INVALID_INPUT_DATA;
        }
        u32 attr_count = 0;
        // The template must outlive the call below, which gets a raw pointer into it.
        // CreateTemplate also supplies the attribute count for the template header.
        const auto search_template = CreateTemplate(record, &attr_count);
        if (!search_template) return rc::TEMPLATE_SETUP_FAILED;
        return Vdr2FindKeyWithTemplateCommon(session, 0xBF, flag, index, search_template->data(),
                                             static_cast<u32>(search_template->size()), attr_count,
                                             handles, count, operation_context, captured);
    });
}

// Search with a template that the caller has already encoded. Opcode 0xCD makes the common search
// write the index as 32 bits.
u32 Vdr2FindKeyFromIndexAsCountPkcs(u32 session, u8 flag, u32 index, u32 template_size,
                                    const u8* template_bytes, u8* handles, u32* count,
                                    const u64* operation_context,
                                    CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        u32 attr_count = 0;
        // Besides checking the template under the search rules, this fills attr_count, so it has
        // to run before the common search even for templates known to be valid.
        if (validateTemplateFromUser2(template_size, template_bytes, &attr_count,
                                      check_mode::SEARCH) != 0) {
            return rc::INVALID_INPUT_DATA;
        }
        return Vdr2FindKeyWithTemplateCommon(session, 0xCD, flag, index, template_bytes,
                                             template_size, attr_count, handles, count,
                                             operation_context, captured);
    });
}

// Requests a list of up to *count entries from start_index on. It needs no template: the filter
// takes the word at offset 16 that holds the flag in find_block.
u32 Vdr2FindAllKeysCommon(u32 session, u16 opcode, u32 start_index, u16 filter, u32* count,
                          const void* record, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (record != nullptr) return rc::RET_INVALID_INPUT;
        // The count is lowered in place right after this check, so a caller that passed 2000 finds
        // 980 there whatever the send returns.
        if (count == nullptr || start_index > kMaxStartIndex) return rc::INVALID_INPUT_DATA;
        *count = std::min(*count, kMaxFindCount);
        Frame f(kManagement, opcode, session);
        f.in(
            Block(20).be32(0, start_index).be32(12, mask_session(session)).be32(16, filter).take());
        f.out(24);
        // 100 entries ask for 900 bytes. With a count of 0 the 24-byte output is the sole one.
        if (*count != 0) f.out(9 * *count);
        // Has to come after the last output, because param2 below is a copy of the rlen computed
        // here. The params are filled by hand since this command ends in send rather than
        // send_management.
        f.ctx.set_lengths_from_buffers();
        f.ctx.param1 = opcode;
        f.ctx.param2 = f.ctx.rlen;
        return f.send(captured);
    });
}

// Reads one attribute of a key, or sends the variant without a value buffer when result is null.
// Block layout and flag word match Vdr2GetAllAttributesCommon, with the attribute number added at
// offset 32.
u32 Vdr2GetAttributeCommon(u32 session, u64 key, u32 attribute, u32 selector, u8* result,
                           u32* result_length, u8* attestation_buffer, u32* attestation_length,
                           CapturedRequest* captured, u32 mode) noexcept {
    return guarded([&]() -> u32 {
        // A mode above 1 is refused because attribute_flag_word keeps a single bit of it: 2 would
        // silently be sent as 0.
        if (result_length == nullptr || mode > 1) return rc::INVALID_INPUT_DATA;
        Frame f(kManagement, result != nullptr ? 0x13 : 0x14, session);
        f.in(Block(40)
                 .be32(12, mask_session(session))
                 .be32(16, attribute_flag_word(selector, mode))
                 .be64(24, key)
                 .be32(32, attribute)
                 .take());
        f.ctx.handle2 = key;
        return attribute_read(f, result, result_length, attestation_buffer, attestation_length,
                              captured);
    });
}

u32 Vdr2GetAllAttributesCommon(u32 session, u64 key, u32 selector, u8* result, u32* result_length,
                               u8* attestation_buffer, u32* attestation_length, u32 mode,
                               CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (result_length == nullptr || mode > 1) return rc::INVALID_INPUT_DATA;
        // A given result buffer selects 0x22 and a null one 0x21. attribute_read tests the same
        // pointer for the value output, so opcode and outputs agree.
        Frame f(kManagement, result != nullptr ? 0x22 : 0x21, session);
        f.in(Block(32)
                 .be32(12, mask_session(session))
                 .be32(16, attribute_flag_word(selector, mode))
                 .be64(24, key)
                 .take());
        f.ctx.handle2 = key;
        return attribute_read(f, result, result_length, attestation_buffer, attestation_length,
                              captured);
    });
}

u32 Vdr2SetAttribute(u32 session, u64 key, u32 attribute, const u8* value, u32 value_length,
                     CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // 40 is the 32-byte and the 8-byte block below. The sum is made in 64 bits, so a
        // value_length near the 32-bit maximum cannot wrap and pass.
        if (u64{40} + value_length > kMaxInputBytes) return rc::INPUT_TOO_BIG;
        Frame f(kManagement, 0x15, session);
        f.in_block(32).be32(12, mask_session(session)).be64(24, key);
        f.in_block(8).be32(0, attribute).be32(4, value_length);
        // An empty value adds no input of its own; the length word of 0 in the block before it is
        // then all that is sent about the value.
        if (value != nullptr && value_length != 0) f.in(value, value_length);
        f.out(16);
        f.ctx.handle2 = key;
        return f.send_management(captured);
    });
}

u32 Vdr2GetKeyInfoCommon(u32 session, u64 key, u32* user_count, u32* shared_count, u32* first_flags,
                         u32* second_flags, u32 word, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // The four outputs are written together on success, so none of them may be null.
        if (user_count == nullptr || shared_count == nullptr || first_flags == nullptr ||
            second_flags == nullptr) {
            return rc::INVALID_INPUT_DATA;
        }
        Frame f(kManagement, 0x10, session);
        f.in_block(32).be32(8, word).be32(12, mask_session(session)).be64(24, key & kLow27);
        f.out(72);
        // The context keeps the full handle, whereas the block above carries its low 27 bits.
        f.ctx.handle2 = key;
        const u32 code = f.send_management(captured, 1);
        // No reply field is decoded: success sets the four outputs to 0, and a failure code leaves
        // them unchanged.
        if (code == 0) {
            *user_count = *shared_count = *first_flags = *second_flags = 0;
        }
        return code;
    });
}

u32 Vdr2DeleteKeyCommon(u32 session, u64 key, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        Frame f(kManagement, 0x11, session);
        // The mask drops the upper bits of the handle, so two handles that differ just there name
        // the same key in this request.
        f.in_block(32).be32(12, mask_session(session)).be64(24, key & kLow27);
        f.out(16);
        f.ctx.handle2 = key;
        return f.send_management(captured, 1);
    });
}

u32 Vdr2TombstoneKeyCommon(u32 session, u64 key, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // Same block and output as Vdr2DeleteKeyCommon under another opcode, but ctx.handle2 is
        // not set for this command.
        Frame f(kManagement, 0x2D, session);
        f.in_block(32).be32(12, mask_session(session)).be64(24, key & kLow27);
        f.out(16);
        return f.send_management(captured, 1);
    });
}

u32 Vdr2ShareKeyCommon(u32 session, u64 key, u32 flag, const u32* sessions, u8 session_count,
                       const u16* users, u8 user_count, CapturedRequest* captured,
                       const u8* user_records) noexcept {
    return guarded([&]() -> u32 {
        // At least one session or user must be named, and at most 8 of each, so the list built
        // below stays short: 41 bytes for eight sessions, 265 for eight user records.
        if (user_count > 8 || session_count > 8 || (user_count == 0 && session_count == 0)) {
            return rc::INVALID_INPUT_DATA;
        }
        // Users come either as 16-bit numbers or as 32-byte records. Exactly one of the two
        // pointers must be set when user_count is not 0; with a count of 0 both are ignored.
        if (user_count != 0 && ((users == nullptr && user_records == nullptr) ||
                                (users != nullptr && user_records != nullptr))) {
            return rc::INVALID_INPUT_DATA;
        }
        if (session_count != 0 && sessions == nullptr) return rc::INVALID_INPUT_DATA;
        std::vector<u8> list;
        if (session_count != 0) {
            // Each section opens with a tag filled up to 8 bytes with zeros, then a count byte,
            // then the entries. Two sessions and one numbered user give 9 + 8 + 9 + 2 = 28 bytes.
            list = {'s', 'e', 's', 's', 'n', 's', ':', 0, session_count};
            for (u8 i = 0; i < session_count; ++i) {
                // Grows the list first and then writes into its last four bytes, since put_be32
                // needs the space to exist. The user loop does the same with two.
                list.resize(list.size() + 4);
                byte_order::put_be32(list, list.size() - 4, mask_session(sessions[i]));
            }
        }
        if (user_count != 0 && users != nullptr) {
            const u8 head[] = {'u', 's', 'e', 'r', 's', ':', 0, 0, user_count};
            list.insert(list.end(), std::begin(head), std::end(head));
            for (u8 i = 0; i < user_count; ++i) {
                list.resize(list.size() + 2);
                byte_order::put_be16(list, list.size() - 2, users[i]);
            }
        } else if (user_count != 0) {
            // The record form has its own tag, which tells its 32-byte entries apart from the
            // 2-byte numbers of the other form. Three records add 9 + 96 = 105 bytes.
            const u8 head[] = {'u', 's', 'e', 'r', 'n', 's', ':', 0, user_count};
            list.insert(list.end(), std::begin(head), std::end(head));
            list.insert(list.end(), user_records, user_records + 32u * user_count);
        }
        Frame f(kManagement, 0x12, session);
        f.in(
            Block(32).be32(12, mask_session(session)).be32(16, flag).be64(24, key & kLow27).take());
        // The list is moved into the frame, so it must not be used after this. Sessions precede
        // users in it when both are given.
        f.in(std::move(list));
        f.out(16);
        f.ctx.handle2 = key;
        return f.send_management(captured, 1);
    });
}

u32 Vdr2GetPartnSingleKeyHandleHash(u32 session, u64 key, u32 hash_type, u8* result,
                                    CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        constexpr u64 kHashVersion = 0;
        // Runs before the pointer check, so a session that masks to 0 gives ERR_INVALID_COMMAND
        // even with a null result.
        if (mask_session(session) == 0) return rc::ERR_INVALID_COMMAND;
        if (result == nullptr) return rc::INVALID_INPUT_DATA;
        if (!is_valid_hash_version(kHashVersion)) return rc::INVALID_INPUT_DATA;
        Frame f(kManagement, 0x34, session);
        // The 64-bit version is split over bytes 0 to 7, high half first. The hash type is sent as
        // one byte at 32, while the size of the second output below is derived from the full
        // value.
        f.in(Block(40)
                 .be32(0, static_cast<u32>(kHashVersion >> 32))
                 .be32(4, static_cast<u32>(kHashVersion))
                 .be32(12, mask_session(session))
                 .be64(24, key)
                 .byte(32, static_cast<u8>(hash_type))
                 .take());
        f.out(16);
        f.out(hash_digest_size(hash_type));
        f.ctx.handle2 = key;
        return f.send_management(captured);
    });
}

u32 Vdr2ExportPublicKey2(u32 session, u64 key, u8* result, u32* result_length,
                         CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (result_length == nullptr) return rc::INVALID_INPUT_DATA;
        Frame f(kManagement, 0x1F, session);
        f.in_block(32).be32(12, mask_session(session)).be64(24, key);
        f.out(16);
        // Without a result buffer just the 16-byte output is requested. With one, two more follow:
        // the caller's length and a single byte.
        if (result != nullptr) {
            f.out(*result_length);
            f.out(1);
        }
        f.ctx.handle2 = key;
        return f.send_management(captured);
    });
}

u32 Vdr2ExtractMaskedObjectCommon(u32 session, u16 opcode, u64 key, u8 selector, u8* result,
                                  u32* result_length, CapturedRequest* captured, u32 context_mode,
                                  const void* context, const void* context_record, u32 form,
                                  u32 reserved) noexcept {
    return guarded([&]() -> u32 {
        // The checks run from the most general to the most specific, so a nonzero reserved value
        // decides the code even if the pointers are wrong too.
        if (reserved != 0) return rc::RET_INVALID_INPUT;
        // Mode 1 demands both context pointers, though neither is placed in the request.
        if (context_mode == 1 && (context == nullptr || context_record == nullptr)) {
            return rc::INVALID_INPUT_DATA;
        }
        // A capture may omit the result and its length, because it needs just the request; a real
        // send needs both.
        if (captured == nullptr && (result == nullptr || result_length == nullptr)) {
            return rc::INVALID_INPUT_DATA;
        }
        Frame f(kManagement, opcode, session);
        f.in(Block(40)
                 .be32(12, mask_session(session))
                 .byte(16, selector)
                 .byte(20, form == 2 ? 1 : 0)
                 .be64(24, key)
                 .take());
        f.out(20);
        // The length is used even when result is null, so a capture can choose its output size.
        // Otherwise 8172 applies, which makes 8192 with the 20 bytes above.
        if (result_length != nullptr) {
            f.out(*result_length);
        } else {
            // Room for the largest object a single request can bring back.
            f.out(8172);
        }
        f.ctx.handle2 = key;
        return f.send_management(captured);
    });
}

u32 Vdr2InsertMaskedObjectCommon(u32 session, u16 opcode, const u64* handle, const u8* object,
                                 u32 object_length, u32 force, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // An object is 8 bytes plus a multiple of 16, so 8, 24 and 40 pass and 32 does not.
        // Lengths from 1 to 7 wrap in the subtraction, but leave a remainder of 9 to 15 and are
        // refused as well.
        if (object_length == 0 || (object_length - 8) % 16 != 0 || object == nullptr ||
            handle == nullptr) {
            return rc::INVALID_INPUT_DATA;
        }
        if (object_length > kMaxInputBytes) return rc::INPUT_TOO_BIG;
        // A handle of 0 skips this check. For others the low 17 bits must not exceed 102399, so
        // 0x18FFF passes and 0x19000 fails. Opcode 0x82 with a nonzero force lifts the limit.
        if (*handle != 0 &&
            !((opcode == 0x82 && force != 0) || (*handle & 0x1FFFF) <= kMaxStartIndex)) {
            return rc::INVALID_INPUT_DATA;
        }
        // 36 is the 32-byte block plus the 4-byte length word sent ahead of the object, so an
        // object that fits by itself can still be refused here.
        if (u64{36} + object_length > kMaxInputBytes) return rc::INPUT_TOO_BIG;
        Block block(32);
        block.be32(12, mask_session(session)).be32(16, force);
        if (*handle != 0) block.be64(24, *handle);
        Frame f(kManagement, opcode, session);
        f.in(block.take());
        f.in_be32(object_length);
        f.in(object, object_length);
        f.out(24);
        return f.send_management(captured);
    });
}

u32 Vdr2GenerateSymmetricKeyPkcs(u32 session, u32 key_type, u32 template_size,
                                 const u8* template_bytes, u8* result, u32* result_length,
                                 CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        u32 attr_count = 0;
        if (validateTemplateFromUser2(template_size, template_bytes, &attr_count,
                                      check_mode::KEY_GENERATION) != 0) {
            return rc::INVALID_INPUT_DATA;
        }
        // Pointer and size are tested after validation, so a null or empty template is refused
        // even if the validator accepts it.
        if (template_bytes == nullptr || template_size == 0) return rc::INVALID_INPUT_DATA;
        const bool result_given = result != nullptr && result_length != nullptr;
        Frame f(kManagement, 0x17, session);
        // The 24-byte form of the block, with the mechanism in its last word. It is looked up from
        // the argument; the key type is not read from the template here.
        f.in(block_a(24, session, result_given).be32(20, symmetric_mechanism(key_type)).take());
        f.in(template_header(attr_count, template_size));
        f.in(template_bytes, template_size);
        f.out(24);
        if (result_given) f.out(*result_length);
        return f.send_management(captured);
    });
}

u32 Vdr2GenerateKeyPairPkcs(u32 session, u32 key_type, u32 public_size, const u8* public_template,
                            u32 private_size, const u8* private_template, u8* result,
                            u32* result_length, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        u32 public_count = 0;
        u32 private_count = 0;
        // Both templates are checked under the key generation rules before the mechanism is looked
        // up, and each gets its own attribute count for its header.
        if (validateTemplateFromUser2(public_size, public_template, &public_count,
                                      check_mode::KEY_GENERATION) != 0 ||
            validateTemplateFromUser2(private_size, private_template, &private_count,
                                      check_mode::KEY_GENERATION) != 0) {
            return rc::INVALID_INPUT_DATA;
        }
        const auto mechanism = key_pair_mechanism(key_type, false);
        if (!mechanism) return rc::INVALID_INPUT_DATA;
        // The null is the attestation argument: this entry point never requests that output.
        return key_pair_common(session, *mechanism, public_size, public_template, public_count,
                               private_size, private_template, private_count, result, result_length,
                               nullptr, captured);
    });
}

// Key pair generation described by the templates alone. There is no result buffer, so word 0 of
// the block is 0, and the attestation output is the one optional part.
u32 Vdr2GenerateKeyPairTemplate2(u32 session, const u8* public_template, u32 public_size,
                                 const u8* private_template, u32 private_size, u8* attestation,
                                 CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (public_template == nullptr || private_template == nullptr) {
            return rc::INVALID_INPUT_DATA;
        }
        const std::span<const u8> pub(public_template, public_size);
        const std::span<const u8> priv(private_template, private_size);
        // Class 2 is required in the public template and 3 in the private one, so templates passed
        // in swapped order are refused before anything is built.
        if (!class_value_is(pub, 2) || !class_value_is(priv, 3)) return rc::INVALID_INPUT_DATA;
        u32 public_count = 0;
        u32 private_count = 0;
        if (validateTemplateFromUser2(public_size, public_template, &public_count,
                                      check_mode::KEY_GENERATION) != 0 ||
            validateTemplateFromUser2(private_size, private_template, &private_count,
                                      check_mode::KEY_GENERATION) != 0) {
            return rc::INVALID_INPUT_DATA;
        }
        const auto key_type_value = get_attribute_template(pub, attr::KEY_TYPE);
        // An absent or unreadable key type stays empty through both steps and ends as
        // INVALID_INPUT_DATA. The type is taken from the public template; the private one is not
        // compared with it here.
        const auto key_type = key_type_value ? read_number_value(*key_type_value) : std::nullopt;
        const auto mechanism = key_type ? key_pair_mechanism(*key_type, true) : std::nullopt;
        if (!mechanism) return rc::INVALID_INPUT_DATA;
        return key_pair_common(session, *mechanism, public_size, public_template, public_count,
                               private_size, private_template, private_count, nullptr, nullptr,
                               attestation, captured);
    });
}

u32 Vdr2CreatePublicKeyPkcs(u32 session, const u8* key_data, u32 key_data_length, u32 template_size,
                            const u8* template_bytes, u64* handle, u8* result, u32* result_length,
                            CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        u32 attr_count = 0;
        if (validateTemplateFromUser2(template_size, template_bytes, &attr_count,
                                      check_mode::PUBLIC_KEY_CREATION) != 0) {
            return rc::INVALID_INPUT_DATA;
        }
        // The handle pointer is required although this function does not write through it.
        if (template_bytes == nullptr || template_size == 0 || handle == nullptr) {
            return rc::INVALID_INPUT_DATA;
        }
        const bool result_given = result != nullptr && result_length != nullptr;
        Frame f(kManagement, 0x0F, session);
        // The 20-byte form of the block, without a mechanism word, as the key is supplied and not
        // generated.
        f.in(block_a(20, session, result_given).take());
        f.in(template_header(attr_count, template_size));
        f.in(template_bytes, template_size);
        // The length word goes in even when it is 0; the key bytes follow it as a separate input
        // if there are any.
        f.in_be32(key_data_length);
        if (key_data != nullptr && key_data_length != 0) f.in(key_data, key_data_length);
        f.out(24);
        if (result_given) f.out(*result_length);
        return f.send_management(captured);
    });
}

}  // namespace orvo_api_sys
