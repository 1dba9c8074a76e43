// Files the simulator writes into its cluster directory.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrion_hsm_sim {

// Writes `content` to `path` through a new temporary file that is renamed into place, so a
// reader never sees half a file. The temporary file is created with O_EXCL and O_NOFOLLOW in
// its final mode (0600 for secrets, 0644 otherwise): a secret is never readable by others, not
// even for a moment, and a link planted at the temporary name is not followed.
bool write_file(const std::filesystem::path& path, std::string_view content, bool secret);

}  // namespace kestrion_hsm_sim
