// User management and quorum (M of N) commands.
#include "frame.hpp"

namespace orvo_api_sys {

using namespace detail;

namespace {
// Bits combined into the flags word at offset 8 of the user block, telling which optional parts go
// with the command.
constexpr u32 kFlagBlock512 = 0x40000000;
constexpr u32 kFlagTemplate = 0x00000001;
constexpr u32 kFlagDisplayName = 0x00000040;
constexpr u32 kFlagQuorumKey = 0x00000010;

// The 64-byte user block that opens every user command.
std::vector<u8> user_block(u32 flags, u32 session, u32 user_type, const char* name, u32 name_length,
                           u32 secret_length) {
    // Numbers are written big-endian at fixed offsets. The name field spans bytes 28 to 59, and
    // copying at most 31 characters keeps the name out of its last byte. The length at 24 is the
    // caller's, not the capped one, so callers have to refuse longer names first.
    return Block(64)
        .be32(8, flags)
        .be32(12, mask_session(session))
        .be32(20, user_type)
        .be32(24, name_length)
        .copy(28, name, std::min<u32>(name_length, 31))
        .be32(60, secret_length)
        .take();
}

std::vector<u8> display_name_block(const char* name, u32 length) {
    // The length takes the first 4 bytes, leaving 80 for the name. Callers run display_name_ok
    // first, which limits the name to 15 characters.
    return Block(84).be32(0, length).copy(4, name, length).take();
}

// A display name, when given, has 1..15 characters and no NUL inside its length.
bool display_name_ok(const char* name, u32 length) {
    // Null means that no display name was given, so the length is not looked at.
    if (name == nullptr) return true;
    return length >= 1 && length <= 15 && bounded_strlen(name, 16) == length;
}

// Accepts ASCII letters, digits and underscore through explicit ranges, so the result does not
// depend on the locale. A length of 0 passes.
bool user_name_characters_ok(const char* name, u32 length) {
    for (u32 i = 0; i < length; ++i) {
        const char c = name[i];
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The 512-byte block goes before the 256-byte one, and a null pointer adds nothing. Callers use
// this after the secret, so the order of inputs stays user block, secret, optional blocks.
void optional_blocks(Frame& f, const u8* block512, const u8* block256) {
    if (block512 != nullptr) f.in(block512, 512);
    if (block256 != nullptr) f.in(block256, 256);
}

// Only the 512-byte block has a flag here; a 256-byte block is added to the frame without one.
u32 user_flags(const u8* block512, bool with_template, const char* display_name) {
    return (block512 != nullptr ? kFlagBlock512 : 0) | (with_template ? kFlagTemplate : 0) |
           (display_name != nullptr ? kFlagDisplayName : 0);
}

}  // namespace

u32 Vdr2CreateUser2(u32 session, u32 user_type, const char* user_name, u32 user_name_length,
                    const u8* password, u32 password_length, const u8* block512, const u8* block256,
                    CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // The name may have 0 to 31 characters. The length is limited before the name is scanned,
        // and the scan must then find exactly that many characters before a NUL.
        if (user_name == nullptr || user_name_length > 31) return rc::INVALID_INPUT_DATA;
        if (password == nullptr) return rc::INVALID_INPUT_DATA;
        if (bounded_strlen(user_name, 32) != user_name_length) return rc::INVALID_INPUT_DATA;
        // Bad characters get RET_INVALID_INPUT, unlike the pointer and length errors above. The
        // password change and key registration below make no such character check.
        if (!user_name_characters_ok(user_name, user_name_length)) return rc::RET_INVALID_INPUT;
        Frame f(kManagement, 0x03, session);
        f.in(user_block(user_flags(block512, false, nullptr), session, user_type, user_name,
                        user_name_length, password_length));
        // The password pointer is required even when its length is 0, but an empty password adds
        // no input to the frame.
        if (password_length != 0) f.in(password, password_length);
        optional_blocks(f, block512, block256);
        // Tested once the optional blocks are in, because they count towards the limit too.
        if (f.ctx.total_in() > kMaxInputBytes) return rc::INPUT_TOO_BIG;
        f.out(16);
        return f.send_management(captured);
    });
}

u32 Vdr2ChangeUserPswd2(u32 session, u32 user_type, const char* user_name, u32 user_name_length,
                        const u8* password, u32 password_length, const u8* block512,
                        const u8* block256, CapturedRequest* captured, u8 /*flag*/) noexcept {
    return guarded([&]() -> u32 {
        if (password_length == 0 || user_name == nullptr) return rc::INVALID_INPUT_DATA;
        if (password == nullptr) return rc::INVALID_INPUT_DATA;
        if (bounded_strlen(user_name, 32) != user_name_length) return rc::INVALID_INPUT_DATA;
        // Reached only when the first 32 bytes hold no NUL and the caller also gave 32 as the
        // length; any other mismatch has already returned INVALID_INPUT_DATA. A 32-character name
        // would not fit user_block, which copies 31.
        if (user_name_length == 32) return rc::INVALID_STRING_OPERATION;
        // The same command code, 0x09, also serves Vdr2RegisterMofNKey2. The flags in the user
        // block differ: this call never sets kFlagQuorumKey.
        Frame f(kManagement, 0x09, session);
        f.in(user_block(user_flags(block512, false, nullptr), session, user_type, user_name,
                        user_name_length, password_length));
        f.in(password, password_length);
        optional_blocks(f, block512, block256);
        if (f.ctx.total_in() > kMaxInputBytes) return rc::INPUT_TOO_BIG;
        f.out(16);
        return f.send_management(captured);
    });
}

u32 Vdr2RegisterMofNKey2(u32 session, u32 user_type, const char* user_name, u32 user_name_length,
                         const u8* key_data, u32 key_data_length, const u8* block512,
                         const u8* block256, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (key_data == nullptr || key_data_length == 0 || user_name == nullptr ||
            user_name_length == 0) {
            return rc::INVALID_INPUT_DATA;
        }
        if (bounded_strlen(user_name, 32) != user_name_length) return rc::INVALID_INPUT_DATA;
        if (user_name_length == 32) return rc::INVALID_STRING_OPERATION;
        Frame f(kManagement, 0x09, session);
        // The key data takes the place the password has in Vdr2ChangeUserPswd2: its length goes to
        // offset 60 and its bytes follow as the next input.
        f.in(user_block(kFlagQuorumKey, session, user_type, user_name, user_name_length,
                        key_data_length));
        f.in(key_data, key_data_length);
        optional_blocks(f, block512, block256);
        f.out(16);
        return f.send_management(captured);
    });
}

u32 Vdr2DeleteUserCommon(u32 session, u32 user_type, const char* user_name, u8 user_name_length,
                         const char* display_name, u8 display_name_length,
                         CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (user_name == nullptr || bounded_strlen(user_name, 32) != user_name_length) {
            return rc::INVALID_INPUT_DATA;
        }
        // The display name is judged before the 32-character user name, so when both are wrong the
        // caller sees INVALID_INPUT_DATA.
        if (!display_name_ok(display_name, display_name_length)) return rc::INVALID_INPUT_DATA;
        if (user_name_length == 32) return rc::INVALID_STRING_OPERATION;
        Frame f(kManagement, 0xA1, session);
        // The flag and the display name block below depend on the same null test and must stay in
        // step, or the flags would not match the inputs sent. The secret length is 0 because a
        // deletion carries no secret.
        f.in(user_block(display_name != nullptr ? kFlagDisplayName : 0, session, user_type,
                        user_name, user_name_length, 0));
        if (display_name != nullptr) f.in(display_name_block(display_name, display_name_length));
        f.out(16);
        return f.send_management(captured);
    });
}

u32 Vdr2ListUsersCommon(u32 session, u32 start_index, u8* buffer, u32* count,
                        CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (count == nullptr || start_index > 1024) return rc::INVALID_INPUT_DATA;
        // On entry count holds the number of records wanted. The limit of 200 keeps the record
        // output at 200 * 44 = 8800 bytes or less.
        if (*count > 200) return rc::INVALID_INPUT_DATA;
        Frame f(kManagement, 0xFD, session);
        f.in(Block(28)
                 .be32(12, mask_session(session))
                 .be32(20, start_index)
                 .be32(24, *count)
                 .take());
        f.out(24);
        // Each record takes 44 bytes, so buffer must have room for 44 times the count. With a null
        // buffer only the 24-byte output is requested.
        if (buffer != nullptr) f.out(44 * *count);
        return f.send_management(captured);
    });
}

u32 Vdr2GetToken2(u32 session, u16 service, u64 handle, const char* service_name, u8* token,
                  u32* token_length, u32 word, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (token_length == nullptr || service_name == nullptr || token == nullptr) {
            return rc::INVALID_INPUT_DATA;
        }
        const std::size_t name_length = bounded_strlen(service_name, 32);
        // The scan covers 32 bytes, so a result of 32 means no NUL was found. At most 31
        // characters go to offset 56, which stays inside the 104-byte block.
        if (name_length > 31) return rc::INVALID_STRING_OPERATION;
        Frame f(kManagement, 0xDA, session);
        f.in(Block(104)
                 .be32(8, word)
                 .be16(26, service)
                 .be64(32, handle)
                 .copy(56, service_name, name_length)
                 .take());
        f.out(16);
        // The caller's value in token_length sets how many token bytes are requested, so it must
        // be filled in before the call.
        f.out(*token_length);
        // The handle is sent at offset 32 of the block and is also recorded in the frame's
        // context.
        f.ctx.handle2 = handle;
        return f.send_management(captured);
    });
}

u32 Vdr2ApproveToken3(u32 session, const u8* approval_record, u16 token_count, const u8* tokens,
                      u16 approval_count, const u8* approvals, u8* results,
                      CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (approvals == nullptr || results == nullptr || tokens == nullptr) {
            return rc::RET_INVALID_INPUT;
        }
        constexpr u32 kTokenSize = 80;
        constexpr u32 kApprovalSize = 289;
        Block block(112);
        // The word at offset 8 depends on whether an approval record is present: 2 with one, 3
        // without. The record fills bytes 24 to 103, ending right where token_count begins.
        block.be32(8, approval_record != nullptr ? 2 : 3).be32(12, mask_session(session));
        if (approval_record != nullptr) block.copy(24, approval_record, 80);
        block.be16(104, token_count).be16(106, approval_count);
        Frame f(kManagement, 0xDB, session);
        f.in(block.take());
        // Both arrays are sized from their counts alone, so the caller must supply 80 bytes per
        // token and 289 per approval. Three approvals mean 867 bytes in and 12 bytes of results
        // out. With 16-bit counts, these products fit in 32 bits.
        f.in(tokens, kTokenSize * token_count);
        f.in(approvals, kApprovalSize * approval_count);
        f.out(24);
        f.out(4u * approval_count);
        return f.send_management(captured);
    });
}

u32 Vdr2ListTokens4(u32 session, u32 selector, u8* buffer, u32* length, u8* out,
                    CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (length == nullptr || out == nullptr) return rc::RET_INVALID_INPUT;
        Frame f(kManagement, 0xDC, session);
        f.in_block(24).be32(12, mask_session(session)).be32(20, selector);
        f.out(20);
        // When a request is being captured the list output is included even without a buffer, so
        // the captured frame still has it. Its size is the value in length on entry.
        if (buffer != nullptr || captured != nullptr) f.out(*length);
        return f.send_management(captured);
    });
}

u32 Vdr2DeleteToken2(u32 session, const u8* token, u32 token_length, u32 mode,
                     CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (mode != 0 && mode != 2 && mode != 4 && mode != 8) return rc::RET_INVALID_INPUT;
        Frame f(kManagement, 0xDE, session);
        // The token length is little-endian, unlike the mode next to it and the numbers in the
        // other commands here. It is written even when token is null.
        f.in_block(20).be32(8, mode).le32(16, token_length);
        // Four zero bytes go in as an input of their own between the 20-byte block and the token,
        // and are sent even without a token.
        f.in(std::vector<u8>(4, 0));
        if (token != nullptr) f.in(token, token_length);
        // The token's handle sits at bytes 8..15; a shorter token carries none.
        if (mode == 8 && token != nullptr && token_length >= 16) {
            // The span covers 16 bytes of the token, so the length test above has to come first.
            // Other modes leave handle2 as it was.
            f.ctx.handle2 = byte_order::get_be<u64>(std::span<const u8>(token, 16), 8);
        }
        f.out(16);
        return f.send_management(captured);
    });
}

u32 Vdr2GetTokenTimeout2(u32 session, u32* first_out, u32* second_out,
                         CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (first_out == nullptr || second_out == nullptr) return rc::RET_INVALID_INPUT;
        Frame f(kManagement, 0xE0, session);
        // The 1 at offset 8 makes this the reading form of command 0xE0; Vdr2SetTokenTimeout2
        // sends the same code and block size with 3 there.
        f.in_block(28).be32(8, 1);
        f.out(24);
        return f.send_management(captured);
    });
}

u32 Vdr2SetTokenTimeout2(u32 session, i32 first_value, i32 second_value, u32 flags,
                         CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // Bit 4 of the flags covers the first value and bit 8 the second. A negative value is
        // refused only if its bit is set; otherwise it is sent in two's complement, so -1 goes out
        // as 0xFFFFFFFF.
        if (((flags & 4) != 0 && first_value < 0) || ((flags & 8) != 0 && second_value < 0)) {
            return rc::RET_INVALID_INPUT;
        }
        Frame f(kManagement, 0xE0, session);
        f.in(Block(28)
                 .be32(8, 3)
                 .be32(16, flags)
                 .be32(20, static_cast<u32>(first_value))
                 .be32(24, static_cast<u32>(second_value))
                 .take());
        f.out(24);
        return f.send_management(captured);
    });
}

u32 Vdr2GetMValue(u32 session, u32 service, u8* /*result*/, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        Frame f(kManagement, 0xA3, session);
        f.in_block(20).be32(16, service);
        f.out(16);
        return f.send_management(captured);
    });
}

u32 Vdr2SetMValue(u32 session, u32 service, u8 m_value, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        Frame f(kManagement, 0xA4, session);
        // Same 20-byte layout as in Vdr2GetMValue, with the new value added at offset 0. It is
        // widened to 32 bits, so 2 is sent as the bytes 0, 0, 0, 2.
        f.in_block(20).be32(0, m_value).be32(16, service);
        f.out(16);
        return f.send_management(captured);
    });
}

}  // namespace orvo_api_sys
