// What the tool learns from its own file name: its flavour, its default configuration file and
// its default template.
#pragma once

#include <string>

namespace setwright::flavour {

// The installation prefix the default paths live under (/opt/kestrion unless built otherwise).
const std::string& install_prefix();

// The file stem of the running executable (links resolved). Exits with a message when it cannot
// be found.
const std::string& app_name();
// app_name() with every "setwright" replaced by "kestrion".
const std::string& config_file_name();
// <prefix>/etc/<config_file_name()>.cfg
const std::string& config_file_path();

std::string config_file_name_for(const std::string& app_name);

}  // namespace setwright::flavour
