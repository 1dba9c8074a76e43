/*
 * Builds the request that reads all attributes of a key from the HSM and turns the reply into
 * typed attribute data. process_response tells a size reply from a full one, then runs a single
 * cursor through build_attribute once per record, so a record must consume just its own bytes. The
 * meaning of records 0x120 and 0x121 depends on the key type, which may come in a later record, so
 * both values wait in OrvoKeyAttributeData until the loop ends. key_attribute_data_from then turns
 * them into RSA, ML-DSA or EC attributes. Records with an unknown id are counted instead of
 * failing the reply.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <kestrion_sdk_common/logging.hpp>
#include <kestrion_utils/conversion.hpp>
#include <openssl_sys_binding/ec_public_key_encoding.hpp>
#include <openssl_sys_binding/ed_key_encoding.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/header.hpp>
#include <orvo_marshaling/attribute/attribute.hpp>
#include <orvo_marshaling/attribute/get_all_attributes.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/util/verify.hpp>

namespace orvo_marshaling::attribute::get_all_attributes {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::attribute::get_all_attributes";
namespace attrs = kestrion_core::objects::attributes;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using kestrion_utils::conversion::ConversionError;
using kestrion_utils::conversion::ReadCursor;
template <typename T>
using Result = kestrion_utils::conversion::ConversionResult<T>;

// One parsed record: an attribute, a value kept for the key-type step, or an ignored record.
struct Parsed {
    // A successful build_attribute sets exactly one of these four members, and process_response
    // tests each of them in turn to decide where the record goes.
    std::optional<ReadAttribute> attribute;
    std::optional<std::uint32_t> modulus_bits;
    std::optional<attrs::Bytes> modulus;
    bool ignored = false;
};

// Collects the whole reply before the key-type step. The two modulus members stay out of the
// attribute list because their final kind is not known while records are still being read.
struct OrvoKeyAttributeData {
    std::vector<ReadAttribute> attributes;
    std::optional<std::optional<KeyType>> key_type;  // outer: a record was seen
    std::optional<std::uint32_t> modulus_bits;
    std::optional<attrs::Bytes> modulus;
    std::uint32_t ignored = 0;
};

// Copies the bytes out of the cursor, so the caller gets a value it owns and can move into an
// attribute. Fewer than n remaining bytes give the cursor's error.
Result<attrs::Bytes> read_attribute_value(ReadCursor& cursor, std::size_t n) {
    auto bytes = cursor.take(n);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    return attrs::Bytes(bytes->begin(), bytes->end());
}

Result<std::uint8_t> read_flag_byte(ReadCursor& cursor) {
    return cursor.read_u8();
}

// Lists the ids whose value is one byte that must be 0 or 1. The ids 0x109 and 0x10B are flags too
// but also accept 0xFF, so build_attribute handles them separately.
bool is_boolean_id(std::uint32_t id) {
    switch (id) {
        case 0x1:
        case 0x2:
        case 0x86:
        case 0x103:
        case 0x104:
        case 0x105:
        case 0x106:
        case 0x107:
        case 0x108:
        case 0x10A:
        case 0x10C:
        case 0x162:
        case 0x163:
        case 0x164:
        case 0x165:
        case 0x170:
        case 0x172:
        case 0x210:
            return true;
        default:
            return false;
    }
}

// A sub-template inside a get-all reply; none when it names an unknown id (then the record is
// ignored as a whole).
Result<std::optional<kestrion_core::objects::attributes::ReadAttributeTemplate>>
read_subtemplate_value(std::span<const std::uint8_t> value) {
    ReadCursor cursor(value);
    auto head = cursor.take(kSubTemplateHeaderSize);
    if (!head) {
        return std::unexpected(std::move(head.error()));
    }
    // The member count is the big-endian word at offset 4 of the header, so the header size must
    // be at least 8 for this read.
    const auto count =
        kestrion_utils::conversion::load_be<std::uint32_t>(head->subspan(4).first<4>());
    attrs::ReadAttributeTemplate members;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto id = cursor.read_u32_be();
        // If the id read fails, its error is moved into length, so the single check below covers
        // both reads and *id is valid after it.
        auto length = id ? cursor.read_u32_be() : std::move(id);
        if (!length) {
            return std::unexpected(std::move(length.error()));
        }
        // The value is consumed before the id is looked up, which leaves the cursor at the next
        // member even when this one is skipped.
        auto bytes = cursor.take(*length);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        const auto kind = get_attribute_from_id(*id);
        // An unknown id drops the whole template: the empty optional makes build_attribute mark
        // the record as ignored. A known id with a bad value is milder, since only that member is
        // skipped and the rest are kept.
        if (!kind) {
            KLOG_WARN("Invalid attribute type in sub-template: {}", *id);
            return std::optional<attrs::ReadAttributeTemplate>{};
        }
        auto attribute = build_attribute_with_value(*kind, *bytes);
        if (!attribute) {
            KLOG_WARN("Invalid attribute value in sub-template for attribute type: {}", *id);
            continue;
        }
        members.emplace_back(*attribute);
    }
    // Leftover bytes are logged and do not fail the parse, while running out of bytes inside a
    // member does.
    if (cursor.remaining() != 0) {
        KLOG_WARN("Unrecognized value in sub-template.");
    }
    return std::optional<attrs::ReadAttributeTemplate>(std::move(members));
}

// Reads one record: a big-endian id, a big-endian length, then the value. Ids with a fixed width
// are handled first and take one or four bytes by their own rule; the remaining ids, unknown ones
// included, take as many bytes as the length says.
Result<Parsed> build_attribute(ReadCursor& cursor) {
    auto id_read = cursor.read_u32_be();
    auto length_read = id_read ? cursor.read_u32_be() : std::move(id_read);
    if (!length_read) {
        return std::unexpected(std::move(length_read.error()));
    }
    const std::uint32_t id = *id_read;
    const std::uint32_t length = *length_read;
    Parsed parsed;
    // Turns one byte into a boolean attribute. 1 is true and 0 is false; 0xFF counts as false if
    // ff_is_false is set and is otherwise a conversion error, as is any other value. For 0x109, a
    // byte of 0xFF gives false and a byte of 2 fails.
    const auto flag = [&](attrs::Kind kind, bool ff_is_false) -> Result<Parsed> {
        auto byte = read_flag_byte(cursor);
        if (!byte) {
            return std::unexpected(std::move(byte.error()));
        }
        if (*byte > 1 && !(ff_is_false && *byte == 0xFF)) {
            return std::unexpected(ConversionError::int_conversion_error());
        }
        parsed.attribute.emplace(kind, attrs::ReadAttributeData(*byte == 1));
        return parsed;
    };
    if (is_boolean_id(id)) {
        // The dereference relies on kind_from_read_id knowing every id in is_boolean_id, so an id
        // added there needs a mapping as well.
        return flag(*attrs::kind_from_read_id(id), false);
    }
    switch (id) {
        case 0x109:
            return flag(attrs::Kind::SignRecover, true);
        case 0x10B:
            return flag(attrs::Kind::VerifyRecover, true);
        case 0x0: {
            auto byte = cursor.read_u8();
            if (!byte) {
                return std::unexpected(std::move(byte.error()));
            }
            // Only 2, 3 and 4 are mapped to a class. Another number is logged and the attribute is
            // still added, holding an empty optional, so the reply as a whole goes on.
            std::optional<ObjectClass> cls;
            if (*byte >= 2 && *byte <= 4) {
                cls = kestrion_core::objects::object_class::from_hsm_number(*byte);
            } else {
                KLOG_ERROR("Unexpected object class value: {}", *byte);
            }
            parsed.attribute.emplace(attrs::Kind::ObjectClass, attrs::ReadAttributeData(cls));
            return parsed;
        }
        case 0x100: {
            auto byte = cursor.read_u8();
            if (!byte) {
                return std::unexpected(std::move(byte.error()));
            }
            // An unrecognised number leaves the optional empty but still adds the attribute.
            // process_response then records that a key type was seen without a usable value.
            const auto key_type = kestrion_core::objects::key_type::from_hsm_number(*byte);
            if (!key_type) {
                KLOG_ERROR("Unexpected key type value: {}", *byte);
            }
            parsed.attribute.emplace(attrs::Kind::KeyType, attrs::ReadAttributeData(key_type));
            return parsed;
        }
        // Both ids carry a plain one-byte number, so unlike the flags the full range 0 to 255 is
        // accepted.
        case 0xF000000D:
        case 0xF000000F: {
            auto byte = cursor.read_u8();
            if (!byte) {
                return std::unexpected(std::move(byte.error()));
            }
            parsed.attribute.emplace(*attrs::kind_from_read_id(id),
                                     attrs::ReadAttributeData(*byte));
            return parsed;
        }
        case 0x121:
        case 0x161: {
            auto number = cursor.read_u32_be();
            if (!number) {
                return std::unexpected(std::move(number.error()));
            }
            // 0x121 holds a bit count, a curve choice or a security level depending on the key
            // type, so it is set aside instead of becoming an attribute here.
            if (id == 0x121) {
                parsed.modulus_bits = *number;
            } else {
                parsed.attribute.emplace(attrs::Kind::Size,
                                         attrs::ReadAttributeData(std::uint64_t{*number}));
            }
            return parsed;
        }
        default:
            break;
    }
    // From here on the value is taken by its stated length. This moves the cursor past an id that
    // is not known too, so the next record starts in the right place.
    auto value = read_attribute_value(cursor, length);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    switch (id) {
        // Trailing zero padding is removed before the UTF-8 check, so the bytes 61 62 00 00 give
        // the label "ab". A label that is not valid UTF-8 fails the whole reply.
        case 0x3: {
            const auto kept =
                kestrion_utils::conversion::slice_from_bytes_remove_trailing_zeros(*value);
            if (!kestrion_utils::conversion::is_valid_utf8(kept)) {
                return std::unexpected(ConversionError::invalid_utf8());
            }
            parsed.attribute.emplace(attrs::Kind::Label, attrs::ReadAttributeData(std::string(
                                                             kept.begin(), kept.end())));
            return parsed;
        }
        // Trimmed like the label but kept as raw bytes, since an id need not be text.
        case 0x102: {
            const auto kept =
                kestrion_utils::conversion::slice_from_bytes_remove_trailing_zeros(*value);
            parsed.attribute.emplace(
                attrs::Kind::Id, attrs::ReadAttributeData(attrs::Bytes(kept.begin(), kept.end())));
            return parsed;
        }
        case 0x173:
            parsed.attribute.emplace(attrs::Kind::CheckValue,
                                     attrs::ReadAttributeData(std::move(*value)));
            return parsed;
        // Kept as raw bytes because an EC key carries its public point here, while an RSA key
        // carries a big integer.
        case 0x120:
            parsed.modulus = std::move(*value);
            return parsed;
        case 0x122:
        case 0x123:
        case 0x124:
        case 0x125:
        case 0x126:
        case 0x127:
        case 0x128:
            parsed.attribute.emplace(
                *attrs::kind_from_read_id(id),
                attrs::ReadAttributeData(kestrion_core::BigEndianUnsignedBigInteger(*value)));
            return parsed;
        case kWrapTemplateAttributeId:
        case kUnwrapTemplateAttributeId: {
            auto members = read_subtemplate_value(*value);
            if (!members) {
                return std::unexpected(std::move(members.error()));
            }
            // The outer result reports a template that is cut short, which fails the reply; the
            // inner optional reports an unknown member id, which only ignores this record.
            if (!*members) {
                parsed.ignored = true;
                return parsed;
            }
            parsed.attribute.emplace(*attrs::kind_from_read_id(id),
                                     attrs::ReadAttributeData(std::move(**members)));
            return parsed;
        }
        default:
            KLOG_DEBUG("Unsupported attribute value found. Type: {}, Value: {}", id,
                       fmt::format("{}", *value));
            parsed.ignored = true;
            return parsed;
    }
}

// The EC point as the rest of the system holds it: the uncompressed point in DER (NIST curves),
// the SubjectPublicKeyInfo (Ed25519).
Result<attrs::Bytes> ec_point_value(CurveId curve, attrs::Bytes point) {
    namespace ed = openssl_sys_binding::ed_key_encoding;
    namespace ecpk = openssl_sys_binding::ec_public_key_encoding;
    // The encoding helpers fail with different error types, so this generic lambda boxes whichever
    // one it gets into a single ConversionError variant.
    const auto boxed = [](auto error) {
        return std::unexpected(
            ConversionError::unexpected_value(std::make_unique<decltype(error)>(std::move(error))));
    };
    if (curve == CurveId::Ed25519) {
        // The check asks whether the point is still raw. InputNotUnencoded therefore means it
        // needs no work and is returned unchanged; other errors are passed on.
        if (auto raw = ed::Ed25519Key::is_unencoded(point); !raw) {
            if (raw.error().variant() == ed::Ed25519KeyInitError::Variant::InputNotUnencoded) {
                KLOG_TRACE("Point already DER encoded");
                return point;
            }
            return boxed(std::move(raw.error()));
        }
        KLOG_TRACE("DER encoding Point");
        auto key = ed::Ed25519Key::try_from_point(point);
        if (!key) {
            return boxed(std::move(key.error()));
        }
        auto der = std::move(*key).to_der_encoded();
        if (!der) {
            return boxed(std::move(der.error()));
        }
        KLOG_TRACE("Successfully DER encoded ec point value.");
        return std::move(*der);
    }
    auto checked = ecpk::DerEncodedEcPoint::is_der_encoded_ec_point(curve, point);
    if (checked) {
        KLOG_TRACE("EC Point already DER encoded");
        return point;
    }
    // Only "not DER encoded" leads on to the encoding step. Any other failed check is an error, so
    // a bad point is not wrapped as if it were raw.
    if (checked.error().variant() !=
        ecpk::CheckDerEncodedEcPointError::Variant::InputNotDerEncoded) {
        return boxed(std::move(checked.error()));
    }
    return der_encode_ec_point(curve, std::move(point));
}

// The key-type step: the RSA attributes become what the key type means by them.
Result<KeyAttributeData> key_attribute_data_from(OrvoKeyAttributeData data) {
    KeyAttributeData out{std::move(data.attributes), data.ignored};
    // Flattens the two optionals: no key-type record and an unrecognised key type both become an
    // empty value and end in the last branch.
    const std::optional<KeyType> key_type = data.key_type ? *data.key_type : std::nullopt;
    if (key_type == KeyType::Rsa) {
        if (data.modulus) {
            out.attributes.emplace_back(
                attrs::Kind::Modulus,
                attrs::ReadAttributeData(
                    kestrion_core::BigEndianUnsignedBigInteger(*data.modulus)));
        }
        if (data.modulus_bits) {
            out.attributes.emplace_back(attrs::Kind::ModulusBits,
                                        attrs::ReadAttributeData(*data.modulus_bits));
        }
    } else if (key_type == KeyType::MlDsa) {
        // For this key type the number is the security level, which is stored in one byte. A value
        // above 255 is rejected so that the cast cannot cut it: 256 would otherwise become 0.
        if (data.modulus_bits) {
            if (*data.modulus_bits > 0xFF) {
                return std::unexpected(ConversionError::int_conversion_error());
            }
            out.attributes.emplace_back(
                attrs::Kind::SecurityLevel,
                attrs::ReadAttributeData(static_cast<std::uint8_t>(*data.modulus_bits)));
        }
    } else if (key_type == KeyType::Ec) {
        // The curve comes from this number and the point can only be checked or encoded once the
        // curve is known, so the point is handled inside this branch.
        if (data.modulus_bits) {
            auto curve = ec_curve_id_from_modulus_bits(*data.modulus_bits);
            if (!curve) {
                return std::unexpected(std::move(curve.error()));
            }
            out.attributes.emplace_back(attrs::Kind::EcParams,
                                        attrs::ReadAttributeData(curve_oid(*curve)));
            if (data.modulus) {
                auto point = ec_point_value(*curve, std::move(*data.modulus));
                if (!point) {
                    return std::unexpected(std::move(point.error()));
                }
                out.attributes.emplace_back(attrs::Kind::EcPoint,
                                            attrs::ReadAttributeData(std::move(*point)));
            }
        }
    } else {
        // With no key type that gives them a meaning, the held values count as unsupported. If
        // both were present the count grows by 2, on top of the records already ignored.
        out.unsupported_attribute_count += (data.modulus ? 1 : 0) + (data.modulus_bits ? 1 : 0);
    }
    return out;
}

}  // namespace

std::expected<HsmRequest, RequestError> create_request(std::uint32_t session_handle,
                                                       std::uint64_t key_handle, bool with_buffer,
                                                       std::uint32_t buffer_size) {
    KLOG_TRACE("Creating get all attributes request packet");
    // The sum is done in 64 bits so that a size near the 32-bit limit does not wrap: 0xFFFFFFFF +
    // 12 would become 11. A buffer_size of 100 gives room for 112 bytes.
    const std::uint64_t room = with_buffer ? std::uint64_t{buffer_size} + 12 : 0;
    std::vector<std::uint8_t> buffer(room, 0);
    // The length passed on is 32 bits wide, so it is capped and never exceeds the allocated
    // buffer. Without a buffer it is 0 and goes with a null pointer.
    std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, UINT32_MAX));
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2GetAllAttributesCommon(session_handle, key_handle, 0,
                                                        with_buffer ? buffer.data() : nullptr,
                                                        &length, nullptr, nullptr, 0, captured);
    });
    if (!request) {
        return std::unexpected(
            RequestError(RequestError::Variant::Message, std::move(request.error())));
    }
    return std::move(*request);
}

// Returns either the required buffer size or the converted attributes. The opcode is checked
// first, then the InvalidLength status, which carries a size, and only then are other failed
// statuses returned as errors.
std::expected<GetAllAttributesResponse, FirmwareError> process_response(HsmResponse response) {
    const auto status = errors::from_u32_to_firmware_error(response.header.status);
    if (response.header.opcode != kGetAllAttributesReplyOpcode &&
        response.header.opcode != kGetAllAttributesSizeReplyOpcode) {
        KLOG_ERROR("Unexpected opcode in response. Expected: {},  Received: {}", "\"33 or 34\"",
                   response.header.opcode);
        return std::unexpected(FirmwareError(FirmwareError::Variant::HsmResponseProcessing));
    }
    ReadCursor cursor(response.payload);
    if (!status && status.error().variant() == FirmwareError::Variant::InvalidLength) {
        auto header = orvo_api_sys::ResponseHeader::read(cursor);
        auto size = header ? cursor.read_u32_be() : std::unexpected(std::move(header.error()));
        if (!size) {
            return std::unexpected(FirmwareError::from_conversion_error(std::move(size.error())));
        }
        auto verified = util::verify_l3_header(*header, "Get all attributes size");
        // InvalidLength is the expected outcome in a size reply, so it is let through here and
        // only other header errors are returned.
        if (!verified && verified.error().variant() != FirmwareError::Variant::InvalidLength) {
            return std::unexpected(std::move(verified.error()));
        }
        return RequiredBufferSize{*size};
    }
    if (!status) {
        return std::unexpected(status.error());
    }
    auto header = orvo_api_sys::ResponseHeader::read(cursor);
    if (!header) {
        return std::unexpected(FirmwareError::from_conversion_error(std::move(header.error())));
    }
    auto fixed = cursor.take(16);
    if (!fixed) {
        return std::unexpected(FirmwareError::from_conversion_error(std::move(fixed.error())));
    }
    // The count sits at offset 8 of the 16 fixed bytes that follow the response header; the
    // records start right after them.
    const auto count =
        kestrion_utils::conversion::load_be<std::uint32_t>(fixed->subspan(8).first<4>());
    OrvoKeyAttributeData data;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto parsed = build_attribute(cursor);
        if (!parsed) {
            return std::unexpected(FirmwareError::from_conversion_error(std::move(parsed.error())));
        }
        if (parsed->ignored) {
            ++data.ignored;
        }
        // If a reply repeats 0x121 or 0x120, the later value replaces the earlier one.
        if (parsed->modulus_bits) {
            data.modulus_bits = parsed->modulus_bits;
        }
        if (parsed->modulus) {
            data.modulus = std::move(parsed->modulus);
        }
        if (parsed->attribute) {
            // The key-type attribute is recognised by the type of the data it holds. Its value is
            // copied for the later step and the attribute itself still goes into the list.
            if (const auto* kt = std::get_if<std::optional<KeyType>>(&parsed->attribute->data())) {
                data.key_type = *kt;
            }
            data.attributes.push_back(std::move(*parsed->attribute));
        }
    }
    // This must wait until the loop has ended, because the key type may follow the modulus
    // records.
    auto converted = key_attribute_data_from(std::move(data));
    if (!converted) {
        return std::unexpected(FirmwareError::from_conversion_error(std::move(converted.error())));
    }
    // The header is verified after the records are converted, so a conversion error is reported in
    // preference to a header error.
    if (auto verified = util::verify_l3_header(*header, "Get all attributes"); !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    return std::move(*converted);
}

}  // namespace orvo_marshaling::attribute::get_all_attributes
