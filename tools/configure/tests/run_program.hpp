// Runs a built program the way a user does and captures what it prints.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrion_test_support {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args` (argv[0] is the program path), the current environment plus `env`
// (a value of "\x01" removes the variable), in `directory` when not empty.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& directory = {});

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace kestrion_test_support
