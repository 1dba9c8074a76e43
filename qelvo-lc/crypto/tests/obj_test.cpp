/*
 * Checks the object table in every direction it can be searched: from numeric identifier to row,
 * and from short name, long name or encoded bytes back to the number. Fixed examples pin known
 * answers and misses, then loops over 1..998 take each row from OBJ_nid2obj and feed its own
 * fields to the reverse lookups. A last pass compares rows with OpenSSL through the oracle
 * helpers, which convert between bytes and dotted text. The tests share no mutable state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ossl_oracle.hpp"
#include "qelvo_lc/obj.hpp"
#include "test_util.hpp"

namespace qelvo_lc {
namespace {

using testing::from_hex;

// Takes the contents bytes of an identifier in hex, without tag and length. The decoded buffer
// must outlive the CBS, which refers to it. An unknown or empty identifier gives 0.
int cbs2nid(const char* hex) {
    const auto der = from_hex(hex);
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    const int nid = OBJ_cbs2nid(&cbs);
    EXPECT_EQ(CBS_len(&cbs), der.size());  // nothing consumed
    return nid;
}

TEST(ObjectTable, IdentifierLookups) {
    struct Case {
        const char* der;
        int nid;
    } cases[] = {
        {"2a864886f70d010101", 6},
        {"55080101", 19},
        {"608648016503040312", 995},
        {"2a864886f70d010163", 0},
        {"2a864886f70d0101", 186},
        {"", 0},
        {"2a8648ce3d030107", 415},
        {"2b8104000a", 714},
        {"2b656e", 948},
        {"608648016503040201", 672},
        {"2a864886f70d01010a", 912},
        {"2a8648ce3d0201", 408},
    };
    // Matching is on the whole identifier: 2a864886f70d0101 is a row of its own although longer
    // rows begin with it, and changing the last byte to 63 gives 0.
    for (const auto& c : cases) EXPECT_EQ(cbs2nid(c.der), c.nid) << c.der;
    // 379 and 676 share 1.3; the search lands on 676.
    EXPECT_EQ(cbs2nid("2b"), 676);
}

TEST(ObjectTable, NameLookups) {
    EXPECT_EQ(OBJ_sn2nid("prime256v1"), 415);
    EXPECT_EQ(OBJ_sn2nid("secp384r1"), 715);
    EXPECT_EQ(OBJ_sn2nid("SHA256"), 672);
    // Short and long names are separate, case-sensitive indexes, so "sha256" is found just as a
    // long name.
    EXPECT_EQ(OBJ_sn2nid("sha256"), 0);
    EXPECT_EQ(OBJ_ln2nid("sha256"), 672);
    EXPECT_EQ(OBJ_sn2nid("HKDF"), 969);
    EXPECT_EQ(OBJ_ln2nid("rsaEncryption"), 6);
    EXPECT_EQ(OBJ_sn2nid("no such object"), 0);
    // Every object answers to its own names and identifier.
    for (int nid = 1; nid <= 998; ++nid) {
        const ASN1_OBJECT* o = OBJ_nid2obj(nid);
        // Numbers without a row are gaps in the range, not failures.
        if (o == nullptr) continue;
        EXPECT_EQ(OBJ_sn2nid(o->short_name), nid);
        EXPECT_EQ(OBJ_ln2nid(o->long_name), nid);
        if (o->der_length != 0 && nid != 379 && nid != 676) {
            ASN1_OBJECT copy = *o;
            // A nonzero nid would be returned directly; clearing it forces the search by bytes.
            copy.nid = 0;
            EXPECT_EQ(OBJ_obj2nid(&copy), nid);
        }
    }
    for (int absent : {102, 118, 959}) EXPECT_EQ(OBJ_nid2obj(absent), nullptr);
}

// Every row against OpenSSL's encoder and, where OpenSSL registers the same short name, against
// its identifier: the identifier's text encodes back to the same bytes and the bytes find the
// row again; names are unique across the table.
TEST(ObjectTable, EveryRowRoundTripsAndAgreesWithOpenSsl) {
    std::set<std::string> short_names, long_names;
    int objects = 0, with_identifier = 0;
    for (int nid = 1; nid <= 998; ++nid) {
        const ASN1_OBJECT* o = OBJ_nid2obj(nid);
        if (o == nullptr) continue;
        ++objects;
        ASSERT_NE(o->short_name, nullptr);
        ASSERT_NE(o->long_name, nullptr);
        // insert reports false for a name already seen, which exposes duplicates.
        EXPECT_TRUE(short_names.insert(o->short_name).second) << o->short_name;
        EXPECT_TRUE(long_names.insert(o->long_name).second) << o->long_name;
        // Stays empty for a row without an identifier, so the later comparison then expects
        // OpenSSL to have none either.
        std::string text;
        if (o->der_length != 0) {
            ++with_identifier;
            EXPECT_LE(o->der_length, 11) << nid;
            const std::span<const uint8_t> der(o->der_bytes,
                                               static_cast<std::size_t>(o->der_length));
            text = oracle::oid_text(der);
            ASSERT_FALSE(text.empty()) << nid << " " << o->short_name << " is not valid DER";
            EXPECT_EQ(oracle::oid_contents(text), std::vector<uint8_t>(der.begin(), der.end()))
                << text;
            CBS cbs;
            CBS_init(&cbs, der.data(), der.size());
            EXPECT_EQ(OBJ_cbs2nid(&cbs), nid == 379 ? 676 : nid) << text;
        }
        const oracle::KnownObject known = oracle::known_object(o->short_name);
        if (known.found) {
            EXPECT_EQ(known.oid, text) << nid << " " << o->short_name;
            EXPECT_EQ(known.long_name, o->long_name) << nid << " " << o->short_name;
        }
    }
    // Exact totals catch a lost or added row: 11 of the 998 numbers are gaps, and 85 rows carry no
    // identifier.
    EXPECT_EQ(objects, 987);
    EXPECT_EQ(with_identifier, 902);
}

TEST(ObjectTable, OwnNidWinsAndOrdering) {
    ASN1_OBJECT object{};
    object.nid = 42;
    EXPECT_EQ(OBJ_obj2nid(&object), 42);
    EXPECT_EQ(OBJ_obj2nid(nullptr), 0);
    const ASN1_OBJECT* short_oid = OBJ_nid2obj(19);  // 4 bytes
    const ASN1_OBJECT* long_oid = OBJ_nid2obj(6);    // 9 bytes
    // Length is compared before content: the shorter identifier starts with 0x55 and the longer
    // with 0x2a, so plain byte order would give the opposite result.
    EXPECT_LT(OBJ_cmp(short_oid, long_oid), 0);
    EXPECT_GT(OBJ_cmp(long_oid, short_oid), 0);
    EXPECT_EQ(OBJ_cmp(long_oid, long_oid), 0);
}

}  // namespace
}  // namespace qelvo_lc
