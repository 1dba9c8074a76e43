// Files the module needs again long after its start (the credentials and CA files of its HSM
// links) are kept in memory once read. A host that drops its privileges after loading
// the module (nginx workers switch to their own user) reconnects and restarts with what was loaded
// while it could still read them, and so does a forked child. Contents are kept in secret memory
// (one of them is a private key) and wiped when forgotten.
#pragma once

#include <kestrion_sdk_common/regular_file.hpp>
#include <kestrion_secret_alloc/secret_string.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace kestrion_sdk_common::loaded_files {

// The whole regular file (checked as read_regular_file does), read again at every call so renewed
// files are used; when it cannot be read any more, the copy loaded by an earlier call. A failed
// read is not kept: the next call tries the file again.
std::expected<kestrion_secret_alloc::SecretString, regular_file::ReadFileError> read(
    const std::filesystem::path& path);

// The entries of the directory `path` in listing order, listed again at every call, or the earlier
// listing when it can no longer be listed; nullopt when `path` is not a directory (a file, or
// nothing that can be examined) and was never listed.
std::optional<std::expected<std::vector<std::filesystem::path>, std::error_code>> directory_entries(
    const std::filesystem::path& path);

// Everything loaded is wiped: a fresh start of the module reads the files again.
void forget();

}  // namespace kestrion_sdk_common::loaded_files
