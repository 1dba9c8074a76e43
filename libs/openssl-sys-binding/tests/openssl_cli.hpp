// Runs the real `openssl` command line in a private temporary directory, so that tests compare
// against its outputs instead of against bytes copied from somewhere.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace openssl_sys_binding::testing_support {

using Bytes = std::vector<std::uint8_t>;

// Owns one fresh directory for as long as the object lives. Commands run inside it, and write and
// read resolve names against it, so a file left by one command can be named plainly in the next.
class OpensslCli {
  public:
    OpensslCli() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ossl-cli-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
        // final name is known only after the call.
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        directory_ = pattern;
    }
    ~OpensslCli() {
        // The error_code overload reports a failed cleanup instead of throwing, since an exception
        // leaving a destructor would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    // A copy would delete the directory while the other object still uses it.
    OpensslCli(const OpensslCli&) = delete;
    OpensslCli& operator=(const OpensslCli&) = delete;

    std::string path(const std::string& name) const { return (directory_ / name).string(); }

    // `openssl <arguments>` run in the directory; its standard output.
    Bytes run(const std::string& arguments) const {
        // Error text is dropped, so a failing command shows only through its exit status.
        const std::string command =
            "cd '" + directory_.string() + "' && openssl " + arguments + " 2>/dev/null";
        Bytes output;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return output;
        }
        std::uint8_t buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.insert(output.end(), buffer, buffer + n);
        }
        // pclose waits for the shell and returns its status. Because of the &&, a failed cd counts
        // as a failure too.
        const int status = ::pclose(pipe);
        EXPECT_EQ(status, 0) << command;
        return output;
    }

    std::string run_text(const std::string& arguments) const {
        Bytes bytes = run(arguments);
        return std::string(bytes.begin(), bytes.end());
    }

    void write(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    Bytes read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::filesystem::path directory_;
};

// Pairs hex digits, with high holding the first of a pair and -1 meaning none is pending. Other
// characters are skipped, even between two digits, and a last unpaired digit is dropped. For "ba",
// 11 * 16 + 10 gives 186.
inline Bytes from_hex(std::string_view hex) {
    Bytes bytes;
    int high = -1;
    for (char c : hex) {
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        if (value < 0) continue;
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + value));
            high = -1;
        }
    }
    return bytes;
}

inline Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace openssl_sys_binding::testing_support
