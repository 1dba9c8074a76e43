// logharvest: collects the provider's configuration and logs for support.
#include <string>
#include <vector>

#include <sdk_info/sdk_info.hpp>

#ifndef KESTRION_INSTALL_PREFIX
#define KESTRION_INSTALL_PREFIX "/opt/kestrion"
#endif

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    return sdk_info::create_sdk_info(sdk_info::kOpensslProvider, words,
                                     {.config_dir = KESTRION_INSTALL_PREFIX "/etc"});
}
