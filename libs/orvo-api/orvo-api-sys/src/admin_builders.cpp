// Session set-up, partition, random and certificate commands.
#include "frame.hpp"

namespace orvo_api_sys {

using namespace detail;

namespace {
constexpr u32 kCertTypeTrustAnchor = 128;
constexpr u32 kLoginPasswordArea = 484;
constexpr u32 kLoginExtraBlock = 256;

// Each accepted value is a single bit, so a combination such as 6 is refused, as are 1 and 16. The
// trust anchor value 128 is missing here because the store command tests for it first and gives it
// different slot rules.
bool other_certificate_type(u32 type) {
    return type == 2 || type == 4 || type == 8 || type == 32 || type == 64;
}

// Certificate commands start with a 4-byte selector (8) and an 8-byte slot word pair.
void certificate_prefix(Frame& f, u32 slot, u32 tag) {
    f.in_be32(8);
    f.in_block(8).be32(0, slot).be32(4, tag);
}
}  // namespace

u32 Vdr2Initialize5(u32 flags, u32 /*mode*/, u32 context_mode, const char* partition_name,
                    CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // The library's init record carries a fixed nonce-length field of 4, accepted by its
        // own check (0 or 4..128).
        if (partition_name == nullptr) return rc::INVALID_INPUT_DATA;
        if (flags > 3) return rc::INVALID_DEVICE_ID;
        if (context_mode > 1) return rc::INVALID_INPUT_DATA;
        // The scan stops after 15 bytes, so a longer name is cut rather than refused. Copied to
        // offset 16, it ends at byte 30 at the latest and stays inside the 32-byte block.
        const std::size_t n = bounded_strlen(partition_name, 15);
        Frame f(kManagement, 0x92, 0);
        f.ctx.session = 0;
        f.in_block(32).copy(16, partition_name, n);
        f.out(20);
        return f.send_management(captured);
    });
}

// The masked session sits at offset 12 of the block, the same place that login, logout and
// partition info use.
u32 Vdr2AuthorizeSessionCommon(u32 session, u32 value, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        Frame f(kManagement, 0xDD, session);
        f.in_block(24).be32(12, mask_session(session)).be32(20, value);
        f.out(16);
        return f.send_management(captured);
    });
}

// The inputs are a 64-byte record, the password, the optional extra block, zero filler and one
// flag byte. They add up to 64 + 484 + 1 = 549 bytes whatever the password length is.
u32 Vdr2LoginHSMCommon(u32 session, u32 user_type, const char* user_name, u32 user_name_length,
                       const u8* password, u32 password_length, const u8* extra_block, u8 flag_byte,
                       const u16* limit, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (password == nullptr || user_name == nullptr) return rc::INVALID_INPUT_DATA;
        // The scan stops at 32, so a stated length above 32 can never match. Exactly 32 can match
        // and gets its own return code below, which leaves 31 as the longest name: copied to
        // offset 28 it ends before the length field at 60.
        if (bounded_strlen(user_name, 32) != user_name_length) return rc::INVALID_INPUT_DATA;
        if (limit != nullptr && *limit > 128) return rc::INVALID_INPUT_DATA;
        if (user_name_length == 32) return rc::INVALID_STRING_OPERATION;
        const u32 extra = extra_block != nullptr ? kLoginExtraBlock : 0;
        // The password (and the extra block) must fit the fixed password area; the original
        // send routine refuses the oversized request with INVALID_MSG.
        if (u64{password_length} + extra > kLoginPasswordArea) {
            return rc::VADIROVUVERIRI_INVALID_MSG;
        }
        // User type 4 goes out as type 1 in the record, so the byte at offset 8 is what sets it
        // apart from a type 1 login without an extra block.
        const bool extended = extra_block != nullptr || user_type == 4;
        Frame f(kManagement, 0x0D, session);
        f.in(Block(64)
                 .byte(8, extended ? 0x50 : 0x10)
                 .byte(11, 0x10)
                 .be32(12, mask_session(session))
                 .be32(20, user_type == 4 ? 1 : user_type)
                 .be32(24, user_name_length)
                 .copy(28, user_name, user_name_length)
                 .be32(60, password_length)
                 .take());
        // An empty password adds no input, so the number of inputs varies while the total size
        // does not.
        if (password_length != 0) f.in(password, password_length);
        if (extra_block != nullptr) f.in(extra_block, kLoginExtraBlock);
        // An 8-byte password without an extra block gets 476 zero bytes here. The filler keeps the
        // flag byte at offset 548 of the input data.
        f.in(std::vector<u8>(kLoginPasswordArea - password_length - extra, 0));
        f.in(std::vector<u8>{flag_byte});
        f.out(16);
        return f.send_management(captured);
    });
}

u32 Vdr2LogoutHSMCommon(u32 session, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        Frame f(kManagement, 0x0E, session);
        f.in_block(20).be32(12, mask_session(session));
        f.out(16);
        return f.send_management(captured);
    });
}

u32 Vdr2GetHSMInfoCommon(u32 session, CapturedRequest* captured, u32 kind, u16 cls,
                         u16 opcode) noexcept {
    return guarded([&]() -> u32 {
        if (captured == nullptr) return rc::INVALID_INPUT_DATA;
        Frame f(Family{cls, 120}, opcode, session);
        f.out(748);
        // Just the low two bits of the kind are sent, so 5 goes out as 1.
        f.ctx.param1 = static_cast<u16>(kind & 3);
        f.ctx.param2 = 748;
        return f.send(captured);
    });
}

u32 Vdr2GetPartitionInfoCommon(u32 session, const char* name, u32 name_length,
                               CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (captured == nullptr) return rc::INVALID_INPUT_DATA;
        if (name_length < 1 || name_length > 15) return rc::INVALID_INPUT_DATA;
        if (name == nullptr) return rc::INVALID_INPUT_DATA;
        // The given length is an upper limit for the scan, so a name with an earlier zero byte is
        // cut there. With at most 15 bytes from offset 20, the copy ends inside the 36-byte block.
        const std::size_t n = bounded_strlen(name, name_length);
        Frame f(kManagement, 0xA2, session);
        f.in_block(36).be32(12, mask_session(session)).copy(20, name, n);
        f.out(264);
        return f.send_management(captured);
    });
}

u32 GenerateFipsRandom(u32 session, u8* /*result*/, u16 length,
                       CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        Frame f(kRandom, 0x05, session);
        f.out(length);
        return f.send_management(captured);
    });
}

u32 Vdr2GetPolicySet(const PolicySetArgs* record, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (record == nullptr) return rc::INVALID_INPUT_DATA;
        Frame f(kManagement, 0x72, record->session);
        f.out(8);
        // The caller's buffer is optional. Without it the reply is described by the 8-byte output
        // alone.
        if (record->buffer != nullptr) f.out(record->buffer_size);
        // The lengths are summed from the buffers registered so far, so this must follow the last
        // output. With a 100-byte buffer, rlen and then param2 become 8 + 100 = 108.
        f.ctx.set_lengths_from_buffers();
        f.ctx.param2 = f.ctx.rlen;
        return f.send(captured);
    });
}

u32 Vdr2SetPolicy(const SetPolicyArgs* record, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (record == nullptr || record->policy == nullptr) return rc::INVALID_INPUT_DATA;
        const PolicyData& p = *record->policy;
        Frame f(kManagement, 0x71, record->session);
        f.in_block(72).be32(64, p.policy).be32(68, p.length);
        // The data travels as a second input, and its size is the length already written at offset
        // 68 of the block.
        f.in(p.data, p.length);
        return f.send(captured);
    });
}

u32 Vdr2StoreCert2(u32 session, u32 certificate_type, const u8* certificate, u32 certificate_length,
                   u32 slot, u32 tag, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        Frame f(kCertificates, 0x02, session);
        // A trust anchor needs slot 1 or 2 and a non-zero tag, and its prefix goes ahead of the
        // certificate. The other types carry no prefix, so they must come with slot and tag both
        // zero.
        if (certificate_type == kCertTypeTrustAnchor) {
            if ((slot != 1 && slot != 2) || tag == 0) return rc::RET_INVALID_INPUT;
            certificate_prefix(f, slot, tag);
        } else if (!other_certificate_type(certificate_type) || slot != 0 || tag != 0) {
            return rc::RET_INVALID_INPUT;
        }
        f.in(certificate, certificate_length);
        f.ctx.param2 = static_cast<u16>(certificate_type);
        return f.send(captured);
    });
}

u32 Vdr2GetCert2(u32 session, u32 certificate_type, u8* result, u32* result_length, u32 slot,
                 u32 selector, CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        if (certificate_type != kCertTypeTrustAnchor || (slot != 1 && slot != 2) || selector == 0) {
            return rc::RET_INVALID_INPUT;
        }
        // This check has to precede the read of the result length further down.
        if (result == nullptr || result_length == nullptr) return rc::INVALID_ARGUMENTS;
        Frame f(kCertificates, 0x04, session);
        certificate_prefix(f, slot, 0);
        f.out(4);
        f.out(4);
        // The caller's capacity is capped at 6980 bytes: 10000 becomes 6980, while 2000 stays
        // 2000.
        f.out(std::min<u32>(6980, *result_length));
        f.ctx.param2 = static_cast<u16>(certificate_type);
        return f.send(captured);
    });
}

u32 Vdr2RemoveCert(u32 session, u32 certificate_type, u32 slot,
                   CapturedRequest* captured) noexcept {
    return guarded([&]() -> u32 {
        // Removal works for trust anchors alone, and the slot picks which of the two is meant.
        if (certificate_type != kCertTypeTrustAnchor || (slot != 1 && slot != 2)) {
            return rc::RET_INVALID_INPUT;
        }
        Frame f(kCertificates, 0x09, session);
        certificate_prefix(f, slot, 0);
        f.ctx.param2 = static_cast<u16>(certificate_type);
        return f.send(captured);
    });
}

}  // namespace orvo_api_sys
