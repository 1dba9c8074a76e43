// The built-in object table: NIDs with their short names, long names and identifiers.
#pragma once

#include <cstdint>

#include "qelvo_lc/bytestring.hpp"

namespace qelvo_lc {

struct ASN1_OBJECT {
    const char* short_name;
    const char* long_name;
    int nid;
    int der_length;
    const uint8_t* der_bytes;  // contents octets, without tag and length
    int flags;
};

inline constexpr int NID_undef = 0;

int OBJ_cmp(const ASN1_OBJECT* a, const ASN1_OBJECT* b);
int OBJ_obj2nid(const ASN1_OBJECT* object);
int OBJ_cbs2nid(const CBS* contents);
int OBJ_sn2nid(const char* short_name);
int OBJ_ln2nid(const char* long_name);
// The record of a NID, or null; for callers that need its names or identifier.
const ASN1_OBJECT* OBJ_nid2obj(int nid);

}  // namespace qelvo_lc
