// The provider's own dispatch functions, exported by name (OSSL_provider_init is declared by
// <openssl/core.h>).
#pragma once

#include <openssl/core.h>

extern "C" {
void kestrion_provider_teardown(void* provctx) noexcept;
const OSSL_PARAM* kestrion_provider_gettable_params(void* provctx) noexcept;
int kestrion_provider_get_params(void* provctx, OSSL_PARAM* params) noexcept;
const OSSL_ALGORITHM* kestrion_provider_query_operation(void* provctx, int operation_id,
                                                        int* no_cache) noexcept;
int kestrion_provider_get_capabilities(void* provctx, const char* capability,
                                       OSSL_CALLBACK* callback, void* callback_argument) noexcept;
}
