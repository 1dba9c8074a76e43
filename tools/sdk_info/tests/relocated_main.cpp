// logharvest for tests: the same collector, reading its configuration and release files from
// directories named by the environment instead of the installation's.
#include <cstdlib>
#include <string>
#include <vector>

#include <sdk_info/sdk_info.hpp>

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    sdk_info::Locations locations{.config_dir = std::getenv("LOGHARVEST_TEST_CONFIG_DIR")};
    if (const char* etc = std::getenv("LOGHARVEST_TEST_SYSTEM_ETC_DIR")) {
        locations.system_etc_dir = etc;
    }
    return sdk_info::create_sdk_info(sdk_info::kOpensslProvider, words, locations);
}
