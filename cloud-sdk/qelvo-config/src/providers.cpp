/*
 * Finds regions, credentials and access tokens by asking a list of sources in order. Each chain
 * copies its provider list into a coroutine and awaits one provider at a time. The region chain
 * moves on when a provider has no region, while the credential and token chains move on only after
 * a NotLoaded error and stop at a different one. The credential process provider runs a shell
 * command under a time limit, collects its output and hands it to the JSON parser. ProviderConfig
 * supplies the environment and the profile that the default chains draw on.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qelvo_config/providers.hpp"
#include "qelvo_config/web_identity.hpp"
#include "qelvo_vennic_types/date_time.hpp"

// Handed to posix_spawnp, so a credential command sees the environment of this process, not the
// Env held by a ProviderConfig.
extern char** environ;

namespace qelvo_config {

using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::Level;
using qelvo_vennic_types::quote;
namespace asio = boost::asio;

namespace {

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool blank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    // Blank input must return early, since substr would throw for a start of npos. For "  ab " the
    // first kept index is 2 and the last is 3, giving a length of 2.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

CredentialsError provider_text(std::string message) {
    return CredentialsError::provider_error(std::move(message));
}

}  // namespace

// ---- regions -------------------------------------------------------------------------------

RegionFuture EnvironmentVariableRegionProvider::region() const {
    // The specific variable wins over the default one, which is read only when the first is
    // absent.
    if (auto r = env_.get("QELVO_REGION")) return RegionFuture::ready(Region(*r));
    if (auto r = env_.get("QELVO_DEFAULT_REGION")) return RegionFuture::ready(Region(*r));
    return RegionFuture::ready(std::nullopt);
}

// Starts at the selected profile and follows source_profile links until one has a region. If "a"
// has no region but names "b", and "b" has one, the region of "b" is returned. A region in a
// nearer profile hides those further along.
std::optional<Region> resolve_profile_chain_for_region(const EnvConfigSections& sections) {
    if (sections.profiles().empty()) return std::nullopt;
    std::string current = sections.selected_profile();
    // Names already looked at. With "a" pointing to "b" and "b" back to "a", the third step finds
    // "a" here and stops; without the list the loop would not end.
    std::vector<std::string> visited;
    for (;;) {
        const auto* profile = sections.get_profile(current);
        // A missing profile or a loop ends the search quietly.
        if (!profile || std::find(visited.begin(), visited.end(), current) != visited.end())
            return std::nullopt;
        visited.push_back(current);
        if (auto region = profile->get("region")) return Region(std::string(*region));
        auto source = profile->get("source_profile");
        // A profile that names itself as its source has nothing further to offer, so the search
        // ends just as it does without a source.
        if (!source || *source == current) return std::nullopt;
        current = std::string(*source);
    }
}

RegionFuture ProfileFileRegionProvider::region() const {
    // May read the profile files on the calling thread if no config sharing the cell has done so
    // yet. A failed load counts as no region, which lets a chain go on to its next provider.
    const auto* p = config_.profile();
    return RegionFuture::ready(p ? resolve_profile_chain_for_region(*p) : std::nullopt);
}

RegionProviderChain RegionProviderChain::first_try(std::shared_ptr<const ProvideRegion> p) {
    RegionProviderChain c;
    c.providers_.push_back(std::move(p));
    return c;
}

// Callable only on an rvalue: it adds to the temporary and moves it out, so a chain is built in
// one expression and the order of calls is the order of lookup.
RegionProviderChain RegionProviderChain::or_else(std::shared_ptr<const ProvideRegion> p) && {
    providers_.push_back(std::move(p));
    return std::move(*this);
}

// The order is the precedence: environment variables, then the profile files, then the Hostmeta
// provider, which is asked only when the other two have no region.
RegionProviderChain RegionProviderChain::default_chain(const ProviderConfig& config) {
    return first_try(std::make_shared<EnvironmentVariableRegionProvider>(config.env()))
        .or_else(std::make_shared<ProfileFileRegionProvider>(config))
        .or_else(std::make_shared<HostmetaRegionProvider>(config));
}

RegionFuture RegionProviderChain::region() const {
    // The coroutine takes the list as a parameter, not as a capture. Parameters are moved into the
    // coroutine's frame, while captures would die with the temporary lambda. The copied shared
    // pointers also keep the providers alive if the chain is destroyed before the future is done.
    auto providers = providers_;
    return RegionFuture::later([](std::vector<std::shared_ptr<const ProvideRegion>> ps)
                                   -> asio::awaitable<std::optional<Region>> {
        for (const auto& p : ps)
            if (auto r = co_await p->region().get()) co_return r;
        co_return std::nullopt;
    }(std::move(providers)));
}

// ---- environment credentials -----------------------------------------------------------------

ProvideCredentialsFuture EnvironmentVariableCredentialsProvider::provide_credentials() const {
    auto access = env_.get("QELVO_ACCESS_KEY_ID");
    if (!access || blank(*access))
        return ProvideCredentialsFuture::ready(
            std::unexpected(CredentialsError::not_loaded("environment variable not set")));
    auto secret = env_.get("QELVO_SECRET_ACCESS_KEY");
    // A blank value is treated like a missing one here as well, so the shorter name is consulted
    // in both cases.
    if (!secret || blank(*secret)) secret = env_.get("SECRET_ACCESS_KEY");
    if (!secret || blank(*secret))
        return ProvideCredentialsFuture::ready(
            std::unexpected(CredentialsError::not_loaded("environment variable not set")));
    auto token = env_.get("QELVO_SESSION_TOKEN");
    std::optional<std::string> session;
    // A blank token counts as no session token, so it is not passed on as an empty one.
    if (token && !blank(*token)) session = trim(*token);
    return ProvideCredentialsFuture::ready(
        Credentials(*access, *secret, std::move(session), std::nullopt, "EnvironmentVariable"));
}

// ---- the credentials document ----------------------------------------------------------------

std::string InvalidJsonCredentials::display() const {
    switch (kind_) {
        case Kind::JsonError:
            return "invalid JSON in response: " + detail_;
        case Kind::MissingField:
            return "Expected field `" + field_ + "` in response but it was missing";
        case Kind::InvalidField:
            return "Invalid field in response: `" + field_ + "`. " + detail_;
        case Kind::Other:
            break;
    }
    return detail_;
}

std::string InvalidJsonCredentials::debug() const {
    // Indexed by kind_, so the order must match the declaration of Kind.
    static constexpr const char* names[] = {"JsonError", "MissingField", "InvalidField", "Other"};
    // Shows the field name when there is one and otherwise the detail text, so an InvalidField
    // error prints its field but not its reason.
    return std::string(names[static_cast<int>(kind_)]) + "(" +
           quote(field_.empty() ? detail_ : field_) + ")";
}

namespace {

// Members matched without regard to ASCII case; the last occurrence wins.
std::expected<nlohmann::json, InvalidJsonCredentials> parse_object(std::string_view text) {
    // The false argument turns exceptions off; malformed text comes back as a discarded value
    // instead. Valid JSON that isn't an object, such as "[]" or "3", is turned away below with the
    // same error.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded())
        return std::unexpected(
            InvalidJsonCredentials(InvalidJsonCredentials::Kind::JsonError, "",
                                   "expected a JSON document starting with `{`"));
    if (!j.is_object())
        return std::unexpected(
            InvalidJsonCredentials(InvalidJsonCredentials::Kind::JsonError, "",
                                   "expected a JSON document starting with `{`"));
    return j;
}

std::optional<std::string> member_string(const nlohmann::json& j, std::string_view name) {
    std::optional<std::string> out;
    // Only string values count. A member holding null or a number is skipped as if absent, so
    // callers report it as missing, and it doesn't replace a string found earlier under another
    // casing.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (lower(it.key()) == lower(std::string(name)) && it->is_string())
            out = it->get<std::string>();
    return out;
}

}  // namespace

// Parses a document whose four credential members are all required, expiry included. A well-formed
// error reply is returned as a value of the result, not as a parse error, so the caller can tell a
// refusal from an unreadable document.
std::expected<JsonCredentials, InvalidJsonCredentials> parse_json_credentials(
    std::string_view text) {
    auto j = parse_object(text);
    if (!j) return std::unexpected(std::move(j.error()));
    auto code = member_string(*j, "Code");
    // Checked before the credential members, because an error reply need not have them and would
    // otherwise be reported as a missing field. A document without Code is treated as a success.
    if (code && *code != "Success")
        return JsonCredentials{JsonCredentials::ErrorReply{
            *code, member_string(*j, "Message").value_or("no message")}};
    // The checks below run in a fixed order, so a document that lacks several members is reported
    // by the first one missing.
    auto missing = [](const char* f) {
        return std::unexpected(
            InvalidJsonCredentials(InvalidJsonCredentials::Kind::MissingField, f, ""));
    };
    auto akid = member_string(*j, "AccessKeyId");
    if (!akid) return missing("AccessKeyId");
    auto secret = member_string(*j, "SecretAccessKey");
    if (!secret) return missing("SecretAccessKey");
    auto token = member_string(*j, "Token");
    if (!token) return missing("Token");
    auto expiration = member_string(*j, "Expiration");
    if (!expiration) return missing("Expiration");
    auto dt = qelvo_vennic_types::DateTime::from_str(
        *expiration, qelvo_vennic_types::DateTimeFormat::Rfc3339Utc);
    if (!dt)
        return std::unexpected(InvalidJsonCredentials(InvalidJsonCredentials::Kind::InvalidField,
                                                      "Expiration", dt.error().display()));
    // A date can be well formed and still fail the conversion to the system clock, so this second
    // step has its own check under the same field name.
    auto st = dt->to_system_time();
    if (!st)
        return std::unexpected(InvalidJsonCredentials(InvalidJsonCredentials::Kind::InvalidField,
                                                      "Expiration", st.error().display()));
    return JsonCredentials{JsonCredentials::Refreshable{*akid, *secret, *token, *st}};
}

// Differs from parse_json_credentials in three ways: a numeric Version is required, the session
// token is read from SessionToken and may be absent, and so may the expiry.
std::expected<Credentials, InvalidJsonCredentials> parse_credential_process_json_credentials(
    std::string_view text) {
    auto j = parse_object(text);
    if (!j) return std::unexpected(std::move(j.error()));
    std::optional<nlohmann::json> version;
    for (auto it = j->begin(); it != j->end(); ++it)
        if (lower(it.key()) == "version" && it->is_number()) version = *it;
    if (!version)
        return std::unexpected(
            InvalidJsonCredentials(InvalidJsonCredentials::Kind::MissingField, "Version", ""));
    // Read as a double so that 1 and 1.0 are both accepted. A value of 1.5 is rejected as not
    // being an integer, and 2 as an unknown version.
    double v = version->get<double>();
    if (v != static_cast<double>(static_cast<std::int64_t>(v)) || v > 2147483647.0 ||
        v < -2147483648.0)
        return std::unexpected(InvalidJsonCredentials(InvalidJsonCredentials::Kind::InvalidField,
                                                      "Version",
                                                      "the value is not a 32-bit integer"));
    if (static_cast<std::int64_t>(v) != 1)
        return std::unexpected(InvalidJsonCredentials(
            InvalidJsonCredentials::Kind::InvalidField, "version",
            "unknown version number: " + std::to_string(static_cast<std::int64_t>(v))));
    auto akid = member_string(*j, "AccessKeyId");
    if (!akid)
        return std::unexpected(
            InvalidJsonCredentials(InvalidJsonCredentials::Kind::MissingField, "AccessKeyId", ""));
    auto secret = member_string(*j, "SecretAccessKey");
    if (!secret)
        return std::unexpected(InvalidJsonCredentials(InvalidJsonCredentials::Kind::MissingField,
                                                      "SecretAccessKey", ""));
    std::optional<std::chrono::system_clock::time_point> expiry;
    // A missing expiry is allowed and leaves the credentials without one, but an expiry that is
    // present and can't be parsed fails the whole document instead of being ignored.
    if (auto e = member_string(*j, "Expiration")) {
        auto dt = qelvo_vennic_types::rfc3339::parse(*e, true);
        // If parsing failed, st is filled with a stand-by error just to give the expression a
        // value; the message below then uses the error of dt.
        auto st = dt ? dt->to_system_time()
                     : std::unexpected(qelvo_vennic_types::ConversionError("invalid date-time"));
        if (!dt || !st)
            return std::unexpected(
                InvalidJsonCredentials(InvalidJsonCredentials::Kind::InvalidField, "Expiration",
                                       dt ? st.error().display() : dt.error().display()));
        expiry = *st;
    } else {
        VENNIC_LOG(Level::Debug, "qelvo_config::credential_process",
                   "no expiration provided for credentials provider credentials. these credentials "
                   "will never be refreshed.");
    }
    return Credentials(*akid, *secret, member_string(*j, "SessionToken"), expiry,
                       "CredentialProcess");
}

// ---- credential process ----------------------------------------------------------------------

std::string SensitiveCommand::display() const {
    std::string_view s = command_;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t ws = 0;
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            // ws is the byte length of the whitespace found at i, and zero means none. Besides
            // ASCII, it covers the UTF-8 forms of Unicode whitespace, so an argument set off by a
            // no-break space is hidden too.
            ws = 1;
        } else if (c >= 0xC2) {
            static constexpr std::string_view multi[] = {
                "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
            for (auto m : multi)
                if (s.substr(i).starts_with(m)) ws = m.size();
            // Covers the run of spaces U+2000 to U+200A, which differ only in their third byte,
            // 0x80 to 0x8A. The size check keeps that byte within the string.
            if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() &&
                static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
                static_cast<unsigned char>(s[i + 2]) <= 0x8A)
                ws = 3;
        }
        if (ws) return std::string(s.substr(0, i)) + " ** arguments redacted **";
    }
    return command_;
}

CredentialProcessProvider::CredentialProcessProvider(std::string command, Duration time_limit)
    : command_(std::move(command)), time_limit_(time_limit) {}

namespace {

// Standard error is used only in the failure message, so a short piece of it is enough.
constexpr std::size_t kStderrLimit = 4096;

// status is the raw value from waitpid and has to be read through WIFEXITED and its companions; it
// is not the exit code itself.
struct ChildResult {
    std::string out, err;
    int status = 0;
};

// Kills and reaps the child unless it was reaped already, so no path leaves a process behind
// (a time limit, a caller that gave up, an exception).
struct Child {
    // A value of -1 means there is nothing to stop. Code that reaps the child must reset it,
    // because the system may give a reaped process id to another process.
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Reads until end of file or an error and keeps at most limit bytes. It goes on reading after that
// and drops the rest, because a child writing to a full pipe would block and never exit.
asio::awaitable<void> drain(asio::posix::stream_descriptor& d, std::string& into,
                            std::size_t limit) {
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        // End of file arrives as an error code. Redirecting it into ec lets this reader finish
        // normally; an exception would cancel the reader of the other pipe, which runs alongside
        // it.
        std::size_t n = co_await d.async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // With a limit of 4096, 4000 bytes held and 200 just read, 96 are kept, and nothing from
        // later reads.
        std::size_t keep = into.size() < limit ? std::min(n, limit - into.size()) : 0;
        into.append(buf, keep);
    }
}

// Runs the command through the shell, gathers both output streams, then reaps the child. One
// deadline covers the whole run, and a string error means that the run itself failed. A command
// that ends with a non-zero status is still a normal result for the caller to judge.
asio::awaitable<std::expected<ChildResult, std::string>> run_child(std::string command,
                                                                   Duration limit) {
    using namespace asio::experimental::awaitable_operators;
    int out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of other processes started meanwhile. One of those
    // holding a write end would keep the reader from seeing end of file. The dup2 actions below
    // give the child copies on 1 and 2 that do survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) co_return std::unexpected(std::string(std::strerror(errno)));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        co_return std::unexpected(std::string(std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // argv takes pointers to mutable characters, so the fixed words live in strings too. The
    // command is passed as one argument, leaving the splitting, quoting and expansion to the
    // shell.
    std::string sh = "sh", dash_c = "-c";
    char* argv[] = {sh.data(), dash_c.data(), command.data(), nullptr};
    // A group of its own, so that stopping it also stops what the command started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child's own process id the group id, which is what lets Child signal the
    // group with the negated id.
    posix_spawnattr_setpgroup(&attr, 0);
    Child child;
    int rc = ::posix_spawnp(&child.pid, "sh", &actions, &attr, argv, environ);
    // Once the child is started, the parent must also close its own copies of the write ends.
    // While it held one open, the reads below would not reach end of file even after the child had
    // exited.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    auto ex = co_await asio::this_coro::executor;
    // The descriptors take ownership of the read ends and close them on every return from here on.
    // That is why the result of the spawn is examined only after this line.
    asio::posix::stream_descriptor sout(ex, out[0]), serr(ex, err[0]);
    if (rc != 0) {
        // A failed spawn leaves the id unspecified, so it is reset before the destructor of Child
        // could send a signal to it.
        child.pid = -1;
        co_return std::unexpected(std::string(std::strerror(rc)));
    }
    ChildResult result;
    // Started before the reads, so the time spent on output counts against the same limit as the
    // wait for the exit.
    asio::steady_timer timer(ex, limit);
    // Both pipes are read at the same time: if one were drained first, a child filling the other
    // would block and neither side would move on. Up to 16777216 bytes (16 << 20) of standard
    // output are kept.
    auto reads =
        drain(sout, result.out, std::size_t(16) << 20) && drain(serr, result.err, kStderrLimit);
    // Whichever side finishes first cancels the other, and index 1 means the timer won. A
    // background process that inherited the pipes holds them open, so a command that leaves one
    // running can reach the limit although the shell has ended.
    auto first = co_await (std::move(reads) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1)
        co_return std::unexpected("the process did not finish within " +
                                  qelvo_vennic_types::duration_debug(limit) + " and was stopped");
    // Both pipes are closed; the child is exiting (or closed them and lingers): wait for it
    // within what is left of the limit.
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 at once while the child still runs; a blocking wait would hold up the
        // executor's thread and the other work on it.
        pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            child.pid = -1;
            result.status = status;
            co_return result;
        }
        // The wait itself failed, so there is no child left to reap here, and resetting the id
        // stops the destructor from signalling it.
        if (r < 0) {
            child.pid = -1;
            co_return std::unexpected(std::string(std::strerror(errno)));
        }
        // The timer's wait was cancelled when the reads finished, but its expiry still holds the
        // original deadline.
        if (timer.expiry() <= asio::steady_timer::clock_type::now())
            co_return std::unexpected("the process did not finish within " +
                                      qelvo_vennic_types::duration_debug(limit) +
                                      " and was stopped");
        // Pauses without blocking the thread, so an exit is noticed within about 5 ms while other
        // coroutines keep running.
        asio::steady_timer tick(ex, std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
    }
}

bool valid_utf8(std::string_view s) {
    return qelvo_runtime::env_config::file_contents_to_string("", std::string(s)).size() ==
           s.size();
}

}  // namespace

// Runs the command and turns its output into credentials. A failed start, a timeout, a bad exit,
// undecodable output and an unreadable document each become a provider error with its own wording.
// Command and limit are passed as coroutine parameters, so the provider may be gone before the
// future completes.
ProvideCredentialsFuture CredentialProcessProvider::provide_credentials() const {
    return ProvideCredentialsFuture::later([](SensitiveCommand command, Duration limit)
                                               -> asio::awaitable<CredentialsResult> {
        VENNIC_LOG(Level::Debug, "qelvo_config::credential_process",
                   "loading credentials from external process", {{"command", command.display()}});
        auto ran = co_await run_child(command.unredacted(), limit);
        if (!ran)
            co_return std::unexpected(provider_text(
                "Error retrieving credentials from external process: " + ran.error()));
        // A normal exit with code 2 gives "exit status: 2", while a child killed by signal 9 gives
        // "signal: 9".
        std::string status_text = WIFEXITED(ran->status)
                                      ? "exit status: " + std::to_string(WEXITSTATUS(ran->status))
                                      : "signal: " + std::to_string(WTERMSIG(ran->status));
        VENNIC_LOG(Level::Trace, "qelvo_config::credential_process",
                   "executed command (unredacted)",
                   {{"command", command.debug()}, {"status", status_text}});
        // Output counts only after a normal exit with code 0. A child ended by a signal has no
        // exit code, so WIFEXITED has to be tested first.
        if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
            std::string err = valid_utf8(ran->err) ? ran->err : "could not decode stderr as UTF-8";
            co_return std::unexpected(
                provider_text("Error retrieving credentials: external process exited with code " +
                              status_text + ". Stderr: " + err));
        }
        if (!valid_utf8(ran->out))
            co_return std::unexpected(provider_text(
                "Error retrieving credentials from external process: could not decode output as "
                "UTF-8: invalid utf-8 sequence"));
        auto creds = parse_credential_process_json_credentials(ran->out);
        // The raw text holds the secret key, so it is wiped right after parsing and before the
        // result is examined, which covers the failure path too.
        qelvo_credential_types::wipe(ran->out);
        if (!creds)
            co_return std::unexpected(provider_text(
                "Error retrieving credentials from external process, could not parse response: " +
                creds.error().display()));
        co_return std::move(*creds);
    }(command_, time_limit_));
}

// ---- chains ----------------------------------------------------------------------------------

CredentialsProviderChain CredentialsProviderChain::first_try(
    std::string name, std::shared_ptr<const ProvideCredentials> p) {
    CredentialsProviderChain c;
    c.providers_.emplace_back(std::move(name), std::move(p));
    return c;
}

CredentialsProviderChain CredentialsProviderChain::or_else(
    std::string name, std::shared_ptr<const ProvideCredentials> p) && {
    providers_.emplace_back(std::move(name), std::move(p));
    return std::move(*this);
}

std::string CredentialsProviderChain::debug() const {
    std::vector<std::string> names;
    for (auto& [n, _] : providers_) names.push_back(n);
    return DebugStruct("CredentialsProviderChain")
        .field("providers", qelvo_vennic_types::debug(names))
        .finish();
}

// Returns the first success. NotLoaded means that a source isn't set up, so the next one is asked,
// while a different error ends the search: a source that is set up but broken is reported instead
// of being hidden by later credentials. A chain that runs out of providers reports NotLoaded
// itself, so it can be nested in another chain.
ProvideCredentialsFuture CredentialsProviderChain::provide_credentials() const {
    auto providers = providers_;
    return ProvideCredentialsFuture::later(
        [](decltype(providers) ps) -> asio::awaitable<CredentialsResult> {
            for (const auto& [name, p] : ps) {
                auto r = co_await p->provide_credentials().get();
                if (r) {
                    VENNIC_LOG(Level::Debug, "qelvo_config::meta::credentials::chain",
                               "loaded credentials", {{"provider", name}});
                    co_return r;
                }
                if (r.error().kind() == qelvo_credential_types::ProviderErrorKind::NotLoaded) {
                    VENNIC_LOG(Level::Debug, "qelvo_config::meta::credentials::chain",
                               "provider in chain did not provide credentials",
                               {{"provider", name},
                                {"context", qelvo_vennic_types::display_error_context(r.error())}});
                    continue;
                }
                VENNIC_LOG(Level::Warn, "qelvo_config::meta::credentials::chain",
                           "provider failed to provide credentials",
                           {{"provider", name},
                            {"error", qelvo_vennic_types::display_error_context(r.error())}});
                co_return r;
            }
            co_return std::unexpected(
                CredentialsError::not_loaded("no providers in chain provided credentials"));
        }(std::move(providers)));
}

// Returns at once, without awaiting anything: the providers are asked in chain order for
// credentials they can offer immediately, and the first to have some wins.
std::optional<Credentials> CredentialsProviderChain::fallback_on_interrupt() const {
    for (const auto& [_, p] : providers_)
        if (auto c = p->fallback_on_interrupt()) return c;
    return std::nullopt;
}

// The order is the precedence. Keys in the environment win over the profile, then come the web
// identity token and the container, with instance metadata last. Changing the order changes which
// identity a program gets when several sources are set up.
std::shared_ptr<CredentialsProviderChain> default_credentials_chain(const ProviderConfig& config) {
    return std::make_shared<CredentialsProviderChain>(
        CredentialsProviderChain::first_try(
            "Environment", std::make_shared<EnvironmentVariableCredentialsProvider>(config.env()))
            .or_else("Profile", std::make_shared<ProfileFileCredentialsProvider>(config))
            .or_else("WebIdentityToken",
                     std::make_shared<WebIdentityTokenCredentialsProvider>(
                         WebIdentityTokenCredentialsProvider::builder().configure(config).build()))
            .or_else("ContvexContainer", std::make_shared<ContvexCredentialsProvider>(config))
            .or_else("CompvexInstanceMetadata",
                     std::make_shared<HostmetaCredentialsProvider>(config)));
}

TokenProviderChain TokenProviderChain::first_try(std::string name,
                                                 std::shared_ptr<const ProvideToken> p) {
    TokenProviderChain c;
    c.providers_.emplace_back(std::move(name), std::move(p));
    return c;
}

TokenProviderChain TokenProviderChain::or_else(std::string name,
                                               std::shared_ptr<const ProvideToken> p) && {
    providers_.emplace_back(std::move(name), std::move(p));
    return std::move(*this);
}

std::string TokenProviderChain::debug() const {
    std::vector<std::string> names;
    for (auto& [n, _] : providers_) names.push_back(n);
    return DebugStruct("TokenProviderChain")
        .field("providers", qelvo_vennic_types::debug(names))
        .finish();
}

// Follows the same rules as the credentials chain: NotLoaded moves on, a different error is
// returned at once, and an exhausted chain reports NotLoaded. The list is copied here too, so the
// future doesn't depend on the chain staying alive.
ProvideTokenFuture TokenProviderChain::provide_token() const {
    auto providers = providers_;
    return ProvideTokenFuture::later(
        [](decltype(providers) ps) -> asio::awaitable<qelvo_credential_types::TokenResult> {
            for (const auto& [name, p] : ps) {
                auto pending = p->provide_token();
                auto r = co_await pending.get();
                if (r) {
                    VENNIC_LOG(Level::Debug, "qelvo_config::meta::token", "loaded access token",
                               {{"provider", name}});
                    co_return r;
                }
                if (r.error().kind() == qelvo_credential_types::ProviderErrorKind::NotLoaded) {
                    VENNIC_LOG(Level::Debug, "qelvo_config::meta::token",
                               "provider in chain did not provide an access token",
                               {{"provider", name},
                                {"context", qelvo_vennic_types::display_error_context(r.error())}});
                    continue;
                }
                VENNIC_LOG(Level::Warn, "qelvo_config::meta::token",
                           "provider failed to provide an access token",
                           {{"provider", name},
                            {"error", qelvo_vennic_types::display_error_context(r.error())}});
                co_return r;
            }
            co_return std::unexpected(
                TokenError::not_loaded("no providers in chain provided tokens"));
        }(std::move(providers)));
}

// The profile is the only source, yet it is still wrapped in a chain, so callers get the chain's
// logging and its error when no token is loaded.
std::shared_ptr<TokenProviderChain> default_token_chain(const ProviderConfig& config) {
    return std::make_shared<TokenProviderChain>(TokenProviderChain::first_try(
        "Profile", std::make_shared<ProfileFileTokenProvider>(config)));
}

}  // namespace qelvo_config
