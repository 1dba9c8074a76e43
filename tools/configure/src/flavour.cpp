/*
 * Works out which flavour of the tool is running from the name of its executable, and derives the
 * path of the configuration file from it. The path is built from the install prefix and the file
 * name, which in turn comes from the application name. With the default prefix, setwright-jce
 * leads to /opt/kestrion/etc/kestrion-jce.cfg. Each value is computed on first use and kept in a
 * static, so the returned references stay valid while the program runs.
 */
#include <setwright/flavour.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#ifndef KESTRION_INSTALL_PREFIX
// Applies only when the build does not define the prefix itself.
#define KESTRION_INSTALL_PREFIX "/opt/kestrion"
#endif

namespace setwright::flavour {
namespace {

// The lead byte gives the length of a sequence, and each byte after it must have the form
// 10xxxxxx. For C3 A9, C3 gives length 2 and A9 passes the mask test.
bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80             ? 1
                                   : (c & 0xE0) == 0xC0 ? 2
                                   : (c & 0xF0) == 0xE0 ? 3
                                   : (c & 0xF8) == 0xF0 ? 4
                                                        : 0;
        // The length check comes before the inner loop, so a sequence cut off at the end is
        // refused without reading past the text.
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::string find_app_name() {
    std::error_code error;
    // The file actually executed: a link to the tool under another name gives the tool's name.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    std::string stem = error ? std::string() : executable.stem().string();
    if (stem.empty() || !valid_utf8(stem)) {
        std::fputs("Error retrieving executable file name.\n", stderr);
        std::exit(70);
    }
    return stem;
}

}  // namespace

const std::string& install_prefix() {
    static const std::string prefix = KESTRION_INSTALL_PREFIX;
    return prefix;
}

const std::string& app_name() {
    static const std::string name = find_app_name();
    return name;
}

// Replaces every occurrence. The search resumes behind the inserted text, and a name without a
// match comes back unchanged.
std::string config_file_name_for(const std::string& app_name) {
    std::string name = app_name;
    constexpr std::string_view from = "setwright";
    constexpr std::string_view to = "kestrion";
    for (std::size_t at = name.find(from); at != std::string::npos;
         at = name.find(from, at + to.size())) {
        name.replace(at, from.size(), to);
    }
    return name;
}

const std::string& config_file_name() {
    static const std::string name = config_file_name_for(app_name());
    return name;
}

const std::string& config_file_path() {
    static const std::string path = install_prefix() + "/etc/" + config_file_name() + ".cfg";
    return path;
}

}  // namespace setwright::flavour
