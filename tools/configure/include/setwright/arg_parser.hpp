// A small command-line parser with the behaviour the tool's users know: options of three kinds,
// hidden options and subcommands, fixed value lists, validators with a reason, conflicts and
// requirements, generated help; usage errors print "error: ..." and exit with 2.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace setwright::arg_parser {

// Returns the value to keep, or the reason the value is refused.
struct Validated {
    std::optional<std::string> value;
    std::string reason;
};
using Validator = std::function<Validated(const std::string&)>;

struct Arg {
    enum class Kind { Flag, Single, Multi, UpToTwoCommaSeparated };

    std::string id;
    char short_name = 0;    // 'a' for -a; 0 when the option has only a long name
    std::string long_name;  // without dashes; empty when the option has only a short name
    Kind kind = Kind::Flag;
    std::string value_name;  // shown in usage; the id in upper case when empty
    std::vector<std::string> possible_values;
    Validator validator;
    std::string help;
    bool hidden = false;
    std::vector<std::string> conflicts_with;
    std::vector<std::string> requires_;
    // Required unless one of these ids is given.
    std::optional<std::vector<std::string>> required_unless_any;

    // "--name" or "-a", as messages name the option.
    std::string display_name() const;
    // The option and its value placeholder, as in "--log-type <LOG TYPE>".
    std::string usage_form() const;
};

struct Command {
    std::string name;
    std::string about;
    bool hidden = false;
    bool help_on_no_arguments = false;
    std::vector<Arg> args;
    std::vector<Command> subcommands;

    Arg& add(Arg arg) { return args.emplace_back(std::move(arg)); }
    const Arg* find(std::string_view id) const;
};

struct Matches {
    // Values per id of every option given (a flag has no values).
    std::map<std::string, std::vector<std::string>> values;
    std::set<std::string> defined;
    std::optional<std::string> subcommand_name;
    std::shared_ptr<Matches> subcommand;

    bool is_defined(std::string_view id) const { return defined.contains(std::string(id)); }
    bool is_present(std::string_view id) const { return values.contains(std::string(id)); }
    // The first value, when given.
    std::optional<std::string> one(std::string_view id) const;
    const std::vector<std::string>* many(std::string_view id) const;
};

// What parsing ends with when it does not give matches: a text for standard output or error and
// the exit status (0 for help, 2 for usage errors).
struct Exit {
    int status;
    std::string text;
    bool to_stderr;
};

// Parses the words after the program name.
std::variant<Matches, Exit> parse(const Command& command, const std::vector<std::string>& words,
                                  std::string_view path);

std::string render_help(const Command& command, std::string_view path);

}  // namespace setwright::arg_parser
