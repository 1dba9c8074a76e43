// The key object behind every key handle, seen from delegation: one type for the whole provider,
// so a handle made by the key management resolves to the same object in every operation that
// takes a key (an object manager lookup casts by kind; two types under one kind would not mix).
#pragma once

#include "kestrion_openssl_provider/keymgmt_key_data.hpp"

namespace kestrion_openssl_provider::keymgmt {
using KeymgmtKeyDataInner = facade::objects::KeymgmtKeyDataInner;
using KeymgmtGenContextData = facade::objects::KeymgmtGenContextData;
}  // namespace kestrion_openssl_provider::keymgmt
