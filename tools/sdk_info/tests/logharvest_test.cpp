// logharvest as support runs it: what it prints, its exit status, and the archive it leaves,
// listed with tar. The relocated build reads its configuration and release files from test
// directories; everything else is the shipped program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using kestrion_test_support::read_file;
using kestrion_test_support::run_program;
using kestrion_test_support::RunResult;
using kestrion_test_support::write_file;

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// not allowed.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Gives each test its own directory tree, with separate places for the configuration, logs,
// temporary files, release files and package tools. harvest() points the program at this tree, so
// a test sets up a situation by changing files under root_ and then checks the run's output and
// archive.
class LogharvestTest : public ::testing::Test {
  protected:
    // Builds the state in which every step succeeds: a Debian os-release, which leads to rpm, a
    // configuration that logs to a file, and an rpm stub. The log directory starts empty, so tests
    // add the logs they need.
    void SetUp() override {
        char pattern[] = "/tmp/logharvest-test-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // holds the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* dir : {"etc", "log", "tmp", "sys", "bin"})
            fs::create_directory(root_ + "/" + dir);
        config_ = root_ + "/etc/kestrion-openssl-provider.cfg";
        // The raw string is split so that the test's own directory can be put into log_file. The
        // program then looks for names containing "p.log" in root_/log.
        write_file(config_, R"({"clusters":[],"logging":{"log_type":"file","log_file":")" + root_ +
                                R"(/log/p.log","log_level":"info","log_interval":"daily"}})");
        write_file(root_ + "/sys/os-release",
                   "PRETTY_NAME=\"x\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
        write_file(root_ + "/sys/system-release", "Kestrion Linux release 9\n");
        // The stub prints its arguments, which lets a test see that rpm was called with -qi and
        // the package name. It exits with 1 to show that this status does not matter for rpm.
        tool("rpm", "echo \"package $2 is not installed ($1)\"; exit 1");
    }
    // Also called directly between cases. A second removal of the same tree does no harm, as
    // remove_all does not treat a missing path as an error.
    void TearDown() override { fs::remove_all(root_); }

    // A stand-in for a package tool on the search path.
    void tool(const std::string& name, const std::string& script) {
        const std::string path = root_ + "/bin/" + name;
        write_file(path, "#!/bin/sh\n" + script + "\n");
        ::chmod(path.c_str(), 0755);
    }

    // PATH holds only the test's bin directory, so no package tool of the host can answer. The
    // stubs get by with it because they name /bin/sh in full and use only commands built into the
    // shell.
    RunResult harvest(std::vector<std::string> args = {}) {
        return run_program(env("LOGHARVEST_RELOCATED"), args,
                           {{"TMPDIR", root_ + "/tmp"},
                            {"PATH", root_ + "/bin"},
                            {"LOGHARVEST_TEST_CONFIG_DIR", root_ + "/etc"},
                            {"LOGHARVEST_TEST_SYSTEM_ETC_DIR", root_ + "/sys"}});
    }

    // The archive a run reported, or an empty text.
    static std::string archive_of(const RunResult& run) {
        // The pattern takes the path up to the first white space, so it relies on a temporary path
        // without spaces.
        std::smatch match;
        static const std::regex line("Logs and config can be found at (\\S+)\n");
        return std::regex_search(run.out, match, line) ? match[1].str() : std::string();
    }

    // "mode name" per entry of `tar -tzvf`.
    static std::vector<std::string> listing(const std::string& archive) {
        // The fields are split at white space, so the sixth is the name only while names hold no
        // spaces. Owner, size and time are dropped, since they vary between runs and users.
        RunResult run = run_program("/bin/tar", {"-tzvf", archive});
        std::vector<std::string> entries;
        std::istringstream lines(run.out);
        for (std::string entry; std::getline(lines, entry);) {
            std::istringstream fields(entry);
            std::string mode, owner, size, date, time, name;
            fields >> mode >> owner >> size >> date >> time >> name;
            entries.push_back(mode + " " + name);
        }
        // Archive order follows the directory listing and is not fixed, so entries are sorted. "-"
        // sorts before "d", which puts regular files first and the directory's entry last.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // Unpacks the whole archive under root_/out and returns one file's contents. The output
    // directory is reused by later calls, so a test that compares two archives has to remove it in
    // between.
    std::string extracted(const std::string& archive, const std::string& name) {
        const std::string into = root_ + "/out";
        fs::create_directories(into);
        run_program("/bin/tar", {"-xzf", archive, "-C", into});
        return read_file(into + "/openssl-provider-data/" + name);
    }

    // Set anew by each SetUp, so paths must be built from it at the time of use.
    std::string root_;
    // The installed configuration file's path; tests rewrite it, remove it or put a link in its
    // place.
    std::string config_;
};

// Covers a run in which nothing fails, from the printed lines to the archive's bytes, and then a
// second run over the first one's archive.
TEST_F(LogharvestTest, CollectsEverythingIntoAPrivateArchive) {
    write_file(root_ + "/log/p.log", "active\n");
    // Links are followed: a rotated log kept elsewhere, and a configuration file that is a link.
    write_file(root_ + "/rotated", "rotated\n");
    // The link's name contains "p.log", so it is chosen by name, while its contents come from
    // outside the log directory.
    fs::create_symlink(root_ + "/rotated", root_ + "/log/p.log.2024-05-01");
    fs::rename(config_, root_ + "/real.cfg");
    fs::create_symlink(root_ + "/real.cfg", config_);
    write_file(root_ + "/log/old-p.log", "older\n");
    // Does not contain "p.log" and so must be absent from the list of entries below.
    write_file(root_ + "/log/q.log", "other program\n");
    // Matches by name but is a directory. If it were not skipped, copying it would fail as not
    // being a regular file, and run.err would not be empty.
    fs::create_directory(root_ + "/log/p.log.d");

    RunResult run = harvest();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string archive = archive_of(run);
    ASSERT_FALSE(archive.empty()) << run.out;
    EXPECT_EQ(run.out,
              "Collecting os info\nCollecting config files\nCollecting log files\n"
              "Collecting openssl-provider info\nLogs and config can be found at " +
                  archive + "\n");
    // In TMPDIR, named after the kind; the working directory is gone.
    EXPECT_EQ(archive, root_ + "/tmp/openssl-provider-data.tar.gz");
    EXPECT_FALSE(fs::exists(root_ + "/tmp/openssl-provider-data"));
    // The archive is the only entry left, so neither the working directory nor a temporary archive
    // remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/tmp"), fs::directory_iterator()), 1);
    struct stat info {};
    ASSERT_EQ(::stat(archive.c_str(), &info), 0);
    // The mode comes from the private temporary file that was renamed to this path, not from the
    // umask.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // gzip header: no name, comment or extra field, modification time 0.
    const std::string bytes = read_file(archive);
    // A gzip header without optional fields takes 10 bytes, so the positions read below all exist.
    ASSERT_GT(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(bytes[3], 0) << "flags";
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "modification time";

    std::vector<std::string> entries = listing(archive);
    // The directory's mode is the umask's; the collected files are private.
    ASSERT_FALSE(entries.empty());
    // The directory is last after sorting. Only its type and name are compared, because its
    // permission bits depend on the umask of whoever runs the test.
    EXPECT_TRUE(entries.back().starts_with("d") &&
                entries.back().ends_with(" openssl-provider-data/"))
        << entries.back();
    entries.pop_back();
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "-rw------- openssl-provider-data/kestrion-openssl-provider.cfg",
                           "-rw------- openssl-provider-data/old-p.log",
                           "-rw------- openssl-provider-data/openssl-providerPackageInfo.txt",
                           "-rw------- openssl-provider-data/osInfo.txt",
                           "-rw------- openssl-provider-data/p.log",
                           "-rw------- openssl-provider-data/p.log.2024-05-01",
                       }));
    utsname names{};
    ::uname(&names);
    // The last line ends in two newlines: one from the release file itself and one added by the
    // program.
    EXPECT_EQ(extracted(archive, "osInfo.txt"),
              std::string("Platform: linux-") + names.release +
                  "\nVersion: Linux 12 Debian GNU/Linux\nSystem Release: Kestrion Linux release "
                  "9\n\n");
    // The copy has the contents of the link's target, so the link was followed and not stored as a
    // link.
    EXPECT_EQ(extracted(archive, "kestrion-openssl-provider.cfg"), read_file(root_ + "/real.cfg"));
    EXPECT_EQ(extracted(archive, "p.log.2024-05-01"), "rotated\n");
    // rpm's report is taken whatever its exit status.
    EXPECT_EQ(extracted(archive, "openssl-providerPackageInfo.txt"),
              "package kestrion-openssl-provider is not installed (-qi)\n");

    // A second run replaces the first run's archive.
    write_file(root_ + "/log/p.log", "active, later\n");
    // This run can only start because the first one removed its working directory.
    RunResult again = harvest();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(archive_of(again), archive);
    // Without this, a p.log unpacked from the first archive could still be there and hide a failed
    // extraction.
    fs::remove_all(root_ + "/out");
    EXPECT_EQ(extracted(archive, "p.log"), "active, later\n");
    ::stat(archive.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The working directory has a fixed name: one left behind stops the next run before anything is
// collected. An archive path that is a symbolic link is never written through; the collection
// stays in the working directory.
TEST_F(LogharvestTest, LeftoversAtTheFixedPaths) {
    const std::string work = root_ + "/tmp/openssl-provider-data";
    const std::string archive = work + ".tar.gz";
    // The target does not exist, so writing through the link would create it, which the check on
    // "elsewhere" would show.
    fs::create_symlink(root_ + "/elsewhere", archive);
    RunResult run = harvest();
    // A failed archive still gives status 0; the message on standard error is what tells the user.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "Collecting os info\nCollecting config files\nCollecting log files\n"
              "Collecting openssl-provider info\n");
    EXPECT_EQ(run.err, "Failed to archive output directory, " + work +
                           ", skipping. Too many levels of symbolic links\n");
    EXPECT_TRUE(fs::is_symlink(archive));
    EXPECT_FALSE(fs::exists(root_ + "/elsewhere"));
    EXPECT_TRUE(fs::exists(work + "/osInfo.txt"));
    // The two entries are the link and the working directory that was kept.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/tmp"), fs::directory_iterator()), 2)
        << "no temporary archive is left";

    // With the link gone, the working directory left by the first run is the only obstacle, so the
    // refusal below has to come from it.
    fs::remove(archive);
    run = harvest();
    EXPECT_EQ(run.status, 1);
    // The refusal happens before the first progress line, so standard output stays empty.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Output directory " + work + " already exists.\n");
    EXPECT_FALSE(fs::exists(archive));

    // A link at the working directory's path counts as something there.
    fs::remove_all(work);
    // The link leads to an existing directory, so collected files would land in the log directory
    // if the program accepted it. No log was written in this test, so the count of 0 below shows
    // that nothing did.
    fs::create_symlink(root_ + "/log", work);
    run = harvest();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Output directory " + work + " already exists.\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/log"), fs::directory_iterator()), 0);

    // A path that is not UTF-8: the new directory stays and stops the next run.
    const std::string odd = root_ + "/tmp\xff";
    fs::create_directory(odd);
    // No release directory is given because the run ends before any collector starts.
    run = run_program(env("LOGHARVEST_RELOCATED"), {},
                      {{"TMPDIR", odd}, {"LOGHARVEST_TEST_CONFIG_DIR", root_ + "/etc"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to create output directory due to conversion issues.\n");
    EXPECT_TRUE(fs::is_directory(odd + "/openssl-provider-data"));
}

// Each failed step prints its line and the collection goes on.
TEST_F(LogharvestTest, FailedStepsAreSkippedWithTheirReason) {
    // One way to break the normal state, with the exact text expected on standard error.
    struct Case {
        std::string name;
        // Runs after SetUp. The lambdas read root_ and config_ when called, so they act on the
        // current case's tree even though the list is built before any case starts.
        std::function<void()> prepare;
        std::string err;
        std::vector<std::string> missing;  // entries the archive does not hold
    };
    // The expected texts are built once, ahead of all cases, and so contain no path under root_. A
    // single missing input can cost two steps: both the configuration and log steps need the
    // configuration file, and both the system and package steps need the release files.
    const std::vector<Case> cases = {
        {"dangling link among the logs",
         [&] { fs::create_symlink(root_ + "/gone", root_ + "/log/p.log"); },
         "Failed to get openssl-provider logs, skipping. No such file or directory\n",
         {"p.log"}},
        {"logging to the terminal",
         [&] {
             // This configuration is valid but has no log_file. Only the log step fails; the
             // configuration itself is still copied, so nothing is listed as missing.
             write_file(config_,
                        R"({"clusters":[],"logging":{"log_type":"term","log_level":"info"}})");
         },
         "Failed to get openssl-provider logs, skipping. Failed to read log location from config\n",
         {}},
        {"no configuration file",
         [&] { fs::remove(config_); },
         "Failed to get openssl-provider config files, skipping. No such file or directory\n"
         "Failed to get openssl-provider logs, skipping. No such file or directory\n",
         {"kestrion-openssl-provider.cfg"}},
        {"log directory missing",
         [&] { fs::remove_all(root_ + "/log"); },
         "Failed to get openssl-provider logs, skipping. No such file or directory\n",
         {}},
        {"Ubuntu without the package",
         [&] {
             // The version text becomes "Linux 22.04 Ubuntu", which switches the program from rpm
             // to dpkg-query.
             write_file(root_ + "/sys/os-release", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n");
             // The stub's own message goes to standard error, which the program discards, so only
             // the program's line may appear in run.err.
             tool("dpkg-query", "echo \"dpkg-query: package '$2' is not installed\" >&2; exit 1");
         },
         "Failed to get openssl-provider package details, skipping. dpkg-query failed for package: "
         "kestrion-openssl-provider\n",
         {"openssl-providerPackageInfo.txt"}},
        {"no package tool",
         [&] { fs::remove(root_ + "/bin/rpm"); },
         "Failed to get openssl-provider package details, skipping. No such file or directory\n",
         {"openssl-providerPackageInfo.txt"}},
        {"no release files",
         [&] { fs::remove(root_ + "/sys/os-release"); },
         "Failed to get os info, skipping. Failed to retrieve os version\n"
         "Failed to get openssl-provider package details, skipping. Failed to retrieve os "
         "version\n",
         {"osInfo.txt", "openssl-providerPackageInfo.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an untouched tree, as the one before has removed or replaced files.
        // After the last case, the fixture's own TearDown removes the tree that is current then.
        TearDown();
        SetUp();
        // Its name contains "p.log", so the log step has a file to copy in the cases that do not
        // break it.
        write_file(root_ + "/log/p.log.1", "one\n");
        c.prepare();
        RunResult run = harvest();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, c.err);
        const std::string archive = archive_of(run);
        ASSERT_FALSE(archive.empty()) << run.out;
        const auto entries = listing(archive);
        // These three have fixed names and are checked both ways: each must be in the archive
        // unless the case lists it as missing. This shows that one failed step does not take the
        // others' files with it.
        for (const std::string& name :
             {std::string("osInfo.txt"), std::string("kestrion-openssl-provider.cfg"),
              std::string("openssl-providerPackageInfo.txt")}) {
            const bool listed =
                std::find(entries.begin(), entries.end(),
                          "-rw------- openssl-provider-data/" + name) != entries.end();
            const bool expected_missing =
                std::find(c.missing.begin(), c.missing.end(), name) != c.missing.end();
            EXPECT_EQ(listed, !expected_missing) << name;
        }
        // Also covers names outside the three above, such as p.log behind the dangling link.
        for (const std::string& name : c.missing) {
            EXPECT_EQ(std::find(entries.begin(), entries.end(),
                                "-rw------- openssl-provider-data/" + name),
                      entries.end())
                << name;
        }
    }

    // Without /etc/system-release the description has two lines.
    TearDown();
    // Starts from a fresh tree so that the last case's missing release files do not affect this
    // run.
    SetUp();
    fs::remove(root_ + "/sys/system-release");
    RunResult run = harvest();
    EXPECT_EQ(extracted(archive_of(run), "osInfo.txt").find("System Release"), std::string::npos);
}

// Uses the program as shipped, which takes no test directories, so what it finds depends on the
// machine. The checks are limited to what holds on any host without an installation.
TEST_F(LogharvestTest, CommandLine) {
    const std::string shipped = env("LOGHARVEST");
    RunResult run = run_program(shipped, {"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Collects Kestrion SDK logs and config files"), std::string::npos);
    run = run_program(shipped, {"now"}, {{"TMPDIR", root_ + "/tmp"}});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("error: unexpected argument 'now' found"), std::string::npos);
    // The wrong word is refused before the working directory is made.
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "nothing is collected";

    // The shipped program reads the installation's configuration directory.
    const std::string installed =
        env("KESTRION_INSTALL_PREFIX") + "/etc/kestrion-openssl-provider.cfg";
    // An installed configuration would be collected, and the failure expected below would not
    // appear. The checks above have already run by then.
    if (fs::exists(installed)) GTEST_SKIP() << "an installation is present";
    run = run_program(shipped, {}, {{"TMPDIR", root_ + "/tmp"}});
    EXPECT_EQ(run.status, 0);
    // Searches for this one message only, since the host's release files and package tools may add
    // others.
    EXPECT_NE(run.err.find("Failed to get openssl-provider config files, skipping. No such file or "
                           "directory\n"),
              std::string::npos);
    // Even without a configuration or logs, an archive is still made and reported.
    EXPECT_FALSE(archive_of(run).empty());

    // A temporary directory where nothing can be made: exit 1.
    run = run_program(shipped, {}, {{"TMPDIR", root_ + "/no-such-dir"}});
    // mkdir creates only the last component, so a missing parent directory makes it fail.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Failed to create output directory " + root_ +
                  "/no-such-dir/openssl-provider-data due to: No such file or directory.\n");
}

}  // namespace
