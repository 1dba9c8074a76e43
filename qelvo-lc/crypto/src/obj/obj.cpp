/*
 * Maps object identifiers and their short and long names to numeric NIDs and back. The objects sit
 * in one table where NID n has slot n - 1, and separate index arrays list NIDs sorted by encoding,
 * short name or long name. Each lookup by content is a binary search over one index, so that index
 * must be sorted exactly as its comparison orders the entries.
 */
#include "qelvo_lc/obj.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace qelvo_lc {

namespace {

#include "obj/obj_dat.inc"

constexpr int kMaxNid = 998;

const ASN1_OBJECT* object_at(uint16_t nid) {
    // The index tables only ever hold NIDs of the table; anything else is corruption.
    if (nid < 1 || nid > kMaxNid) std::abort();
    return &kObjects[nid - 1];
}

template <typename Compare, std::size_t N>
int bisect(const uint16_t (&index)[N], Compare compare) {
    // The candidates are the half-open range from low to high, so an empty range means no match.
    std::size_t low = 0, high = N;
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        const int c = compare(object_at(index[middle]));
        if (c < 0)
            high = middle;
        else if (c > 0)
            low = middle + 1;
        else
            return object_at(index[middle])->nid;
    }
    return NID_undef;
}

}  // namespace

// Orders by length first and by bytes only for equal lengths, so this is not plain dictionary
// order: a 3-byte encoding sorts before any 5-byte one.
int OBJ_cmp(const ASN1_OBJECT* a, const ASN1_OBJECT* b) {
    if (a->der_length < b->der_length) return -1;
    if (a->der_length > b->der_length) return 1;
    if (a->der_length == 0) return 0;
    return std::memcmp(a->der_bytes, b->der_bytes, static_cast<std::size_t>(a->der_length));
}

int OBJ_obj2nid(const ASN1_OBJECT* object) {
    if (object == nullptr) return NID_undef;
    if (object->nid != NID_undef) return object->nid;
    return bisect(kNIDsInOIDOrder, [&](const ASN1_OBJECT* o) { return OBJ_cmp(object, o); });
}

int OBJ_cbs2nid(const CBS* contents) {
    if (CBS_len(contents) > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return NID_undef;
    // The stack object borrows the caller's bytes for the search only. Its zeroed nid makes
    // OBJ_obj2nid search by contents instead of returning early.
    ASN1_OBJECT object{};
    object.der_length = static_cast<int>(CBS_len(contents));
    object.der_bytes = CBS_data(contents);
    return OBJ_obj2nid(&object);
}

int OBJ_sn2nid(const char* short_name) {
    return bisect(kNIDsInShortNameOrder,
                  [&](const ASN1_OBJECT* o) { return std::strcmp(short_name, o->short_name); });
}

int OBJ_ln2nid(const char* long_name) {
    return bisect(kNIDsInLongNameOrder,
                  [&](const ASN1_OBJECT* o) { return std::strcmp(long_name, o->long_name); });
}

const ASN1_OBJECT* OBJ_nid2obj(int nid) {
    // A slot inside the range may be unused, which its NID_undef marks.
    if (nid < 1 || nid > kMaxNid || kObjects[nid - 1].nid == NID_undef) return nullptr;
    return &kObjects[nid - 1];
}

}  // namespace qelvo_lc
