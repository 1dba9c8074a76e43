#pragma once
// The environment and the file system as the cloud client's configuration sees them: the real
// ones, or fixed ones that tests put in place.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qelvo_types::os_shim_internal {

/// Process environment, or a fixed map. Copies share the map.
class Env {
  public:
    /// The real process environment.
    static Env real();
    static Env from_map(std::map<std::string, std::string> vars);
    /// The value (an empty value is a value); unset or not UTF-8 gives nothing.
    std::optional<std::string> get(std::string_view name) const;
    bool is_real() const { return !vars_; }

  private:
    std::shared_ptr<const std::map<std::string, std::string>> vars_;
};

/// The real file system, the real one with one prefix re-rooted elsewhere, or files in memory.
class Fs {
  public:
    static Fs real();
    /// Paths under `test_prefix` are read from under `real_root`; other paths are "not found".
    static Fs rerooted(std::string test_prefix, std::string real_root);
    static Fs from_map(std::map<std::string, std::string> files);

    /// The whole file; a missing file, or one outside the map or the prefix, is
    /// std::errc::no_such_file_or_directory.
    std::expected<std::string, std::error_code> read_to_end(const std::string& path) const;
    /// Creates or truncates the file (no directories are made).
    std::expected<void, std::error_code> write(const std::string& path,
                                               std::string_view bytes) const;

    /// Replaces the file whole: written 0600 beside it and renamed over it, so a reader never
    /// sees half a file and the secret inside is never readable by others.
    std::expected<void, std::error_code> replace_private(const std::string& path,
                                                         std::string_view bytes) const;

  private:
    enum class Kind { Real, Rerooted, Memory };
    struct State {
        Kind kind = Kind::Real;
        std::string prefix;
        std::string root;
        std::map<std::string, std::string> files;
    };
    std::optional<std::string> map_path(const std::string& path) const;
    std::shared_ptr<State> state_;
};

}  // namespace qelvo_types::os_shim_internal
