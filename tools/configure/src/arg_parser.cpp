/*
 * Parses the words of a command line against a table of options, and renders help and usage text
 * from the same table. parse builds one Parser per command; it walks the words from left to right,
 * collects and checks each option's values, and tests conflicts and requirements once the words
 * are read. A subcommand hands the remaining words to a fresh parse call, and its result hangs off
 * the outer Matches. Nothing is printed here: help and errors alike come back as an Exit with a
 * code and a text for the caller to act on.
 */
#include <setwright/arg_parser.hpp>

#include <algorithm>
#include <cctype>

namespace setwright::arg_parser {
namespace {

constexpr std::string_view kMoreInformation = "\nFor more information, try '--help'.\n";

// Decodes each sequence to its code point and checks the result as well as the byte pattern. The
// bytes E2 82 AC give length 3 and code 0x20AC, which passes; C0 80 gives code 0, below the
// minimum of 0x80 for two bytes, and is refused. An empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned min = 0;
        unsigned code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text, before the loop below would read past
        // it.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses overlong forms, values above the last code point and the surrogate range, none
        // of which UTF-8 allows.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// A separate word beginning with a hyphen is always an option, never a value.
bool looks_like_option(const std::string& word) {
    // A lone hyphen is not an option, so it can be a value. A longer value that begins with a
    // hyphen has to be attached, as in --log-file=-x.
    return word.size() > 1 && word[0] == '-';
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

bool has_visible_subcommands(const Command& command) {
    return std::any_of(command.subcommands.begin(), command.subcommands.end(),
                       [](const Command& sub) { return !sub.hidden; });
}

// Names only the options that are required under some condition; the rest are covered by
// [OPTIONS]. Subcommands add a second line, even when all of them are hidden.
std::string usage_line(const Command& command, std::string_view path) {
    std::string usage = "Usage: " + std::string(path) + " [OPTIONS]";
    for (const Arg& arg : command.args) {
        if (arg.required_unless_any) usage += " " + arg.usage_form();
    }
    if (!command.subcommands.empty()) {
        usage += "\n       " + std::string(path) + " <COMMAND>";
    }
    return usage;
}

// Callers switch the usage line off for errors about a single value, where the message already
// shows the form of the option.
Exit usage_error(const Command& command, std::string_view path, const std::string& message,
                 bool with_usage = true) {
    std::string text = "error: " + message + "\n";
    if (with_usage) text += "\n" + usage_line(command, path) + "\n";
    text += kMoreInformation;
    return Exit{2, std::move(text), true};
}

std::string possible_values_note(const Arg& arg) {
    return "  [possible values: " + join(arg.possible_values, ", ") + "]";
}

// Holds the state of one pass over one command's words. run moves matches_ out when it succeeds,
// so a Parser serves for a single run.
class Parser {
  public:
    Parser(const Command& command, std::string_view path) : command_(command), path_(path) {}

    std::variant<Matches, Exit> run(const std::vector<std::string>& words) {
        // Help shown because nothing was typed counts as a usage error and gives code 2, whereas
        // help that was asked for gives 0.
        if (words.empty() && command_.help_on_no_arguments) {
            return Exit{2, render_help(command_, path_), true};
        }
        // Records the options this command knows, given or not, so that later readers can tell an
        // option the flavour lacks from one that was not used.
        for (const Arg& arg : command_.args) matches_.defined.insert(arg.id);
        bool option_seen = false;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            // Positional words are not supported, so a word after -- is unexpected, while a
            // trailing -- is accepted and ends the loop.
            if (word == "--") {
                if (i + 1 < words.size()) return unexpected(words[i + 1]);
                break;
            }
            std::optional<std::string> inline_value;
            const Arg* arg = nullptr;
            if (word.starts_with("--") && word.size() > 2) {
                const auto equals = word.find('=');
                // For --region=eu the equals sign is at index 8, so the name is the 6 characters
                // from index 2. Only the first equals sign splits, which keeps a value such as
                // CKM_AES_KEY_WRAP=NO_PADDING whole.
                const std::string name =
                    word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
                if (equals != std::string::npos) inline_value = word.substr(equals + 1);
                // With a value attached, as in --help=x, this is not a request for help and goes
                // on to the lookup.
                if (name == "help" && !inline_value) return help();
                arg = find_long(name);
                if (arg == nullptr) return unexpected(word.substr(0, equals));
            } else if (looks_like_option(word)) {
                const char name = word[1];
                std::string rest = word.substr(2);
                if (name == 'h' && rest.empty()) return help();
                arg = find_short(name);
                if (arg == nullptr) return unexpected(word.substr(0, 2));
                if (!rest.empty()) inline_value = rest.starts_with('=') ? rest.substr(1) : rest;
            } else {
                // A subcommand is recognised only before the first option. After that, a plain
                // word that no option took is an error, even if it names a subcommand.
                if (!option_seen) {
                    if (auto sub = subcommand(word, words, i)) return std::move(*sub);
                }
                return unexpected(word);
            }
            option_seen = true;
            // An option may appear once, so several values go after one occurrence: -a x y works,
            // -a x -a y fails.
            if (matches_.values.contains(arg->id)) {
                return usage_error(
                    command_, path_,
                    "the argument '" + arg->usage_form() + "' cannot be used multiple times");
            }
            // Receives i by reference and moves it past the words it uses, so the loop resumes at
            // the next unread word.
            auto values = take_values(*arg, inline_value, words, i);
            if (auto* failure = std::get_if<Exit>(&values)) return std::move(*failure);
            // A flag stores an empty list; the key itself marks it as given.
            matches_.values[arg->id] = std::move(std::get<std::vector<std::string>>(values));
            // These pointers lead into command_.args, which must not change while the parser runs.
            // They stay in the order typed.
            given_.push_back(arg);
        }
        // Has to wait until the words are read, because a requirement may be met by an option that
        // comes later.
        if (auto failure = check_relations()) return std::move(*failure);
        return std::move(matches_);
    }

  private:
    // Skips options without a long name; otherwise --=x, whose name is empty, would match the
    // first of them.
    const Arg* find_long(std::string_view name) const {
        for (const Arg& arg : command_.args)
            if (!arg.long_name.empty() && arg.long_name == name) return &arg;
        return nullptr;
    }
    const Arg* find_short(char name) const {
        for (const Arg& arg : command_.args)
            if (arg.short_name == name) return &arg;
        return nullptr;
    }

    Exit help() const { return Exit{0, render_help(command_, path_), false}; }
    Exit unexpected(const std::string& word) const {
        return usage_error(command_, path_, "unexpected argument '" + word + "' found");
    }

    // Returns nothing when the word names no subcommand, so that run can report it as unexpected.
    // Otherwise the outcome is final: the remaining words belong to the subcommand and the outer
    // loop does not go on.
    std::optional<std::variant<Matches, Exit>> subcommand(const std::string& word,
                                                          const std::vector<std::string>& words,
                                                          std::size_t index) {
        const std::vector<std::string> rest(words.begin() + static_cast<long>(index) + 1,
                                            words.end());
        // Built in for commands that have subcommands. It follows the names after it one level at
        // a time, so help add-cluster renders that command's help and help alone renders this
        // one's.
        if (word == "help" && !command_.subcommands.empty()) {
            const Command* target = &command_;
            std::string path(path_);
            for (const std::string& name : rest) {
                const auto found =
                    std::find_if(target->subcommands.begin(), target->subcommands.end(),
                                 [&](const Command& sub) { return sub.name == name; });
                if (found == target->subcommands.end()) {
                    return usage_error(command_, path_, "unrecognized subcommand '" + name + "'");
                }
                target = &*found;
                path += " " + name;
            }
            return Exit{0, render_help(*target, path), false};
        }
        // Names must match exactly. Hidden subcommands are accepted too, since hiding affects only
        // the help text.
        for (const Command& sub : command_.subcommands) {
            if (sub.name != word) continue;
            // The temporary path string lives until parse returns. That is long enough, because
            // the inner Parser keeps a view of it and does not outlive the call.
            auto parsed = parse(sub, rest, std::string(path_) + " " + sub.name);
            if (auto* failure = std::get_if<Exit>(&parsed)) return std::move(*failure);
            matches_.subcommand_name = sub.name;
            matches_.subcommand = std::make_shared<Matches>(std::move(std::get<Matches>(parsed)));
            // The top-level requirements are waived once a subcommand is given.
            return std::move(matches_);
        }
        return std::nullopt;
    }

    std::variant<std::vector<std::string>, Exit> take_values(
        const Arg& arg, std::optional<std::string> inline_value,
        const std::vector<std::string>& words, std::size_t& i) const {
        std::vector<std::string> values;
        switch (arg.kind) {
            case Arg::Kind::Flag:
                if (inline_value) {
                    return usage_error(command_, path_,
                                       "unexpected value '" + *inline_value + "' for '" +
                                           arg.display_name() + "' found; no more were expected");
                }
                return values;
            // An attached empty value, as in --region=, counts as one value, so the check for a
            // missing value below lets it through.
            case Arg::Kind::Single:
                if (inline_value) {
                    values.push_back(*inline_value);
                } else if (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
                    values.push_back(words[++i]);
                }
                break;
            case Arg::Kind::Multi:
                if (inline_value) values.push_back(*inline_value);
                // Takes each word up to the next option, so a subcommand name typed after the
                // option becomes a value as well.
                while (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
                    values.push_back(words[++i]);
                }
                break;
            // Limits the words to two first and the comma-separated parts to two afterwards.
            // A=B,C=D is one word with two parts and passes; followed by E=F it gives three parts,
            // and the error names E=F.
            case Arg::Kind::UpToTwoCommaSeparated: {
                std::vector<std::string> raw;
                if (inline_value) raw.push_back(*inline_value);
                while (raw.size() < 2 && i + 1 < words.size() && !looks_like_option(words[i + 1])) {
                    raw.push_back(words[++i]);
                }
                for (const std::string& word : raw) {
                    std::size_t start = 0;
                    for (;;) {
                        const auto comma = word.find(',', start);
                        // On the last part comma is npos, and the oversized length makes substr
                        // take the rest of the word.
                        values.push_back(word.substr(start, comma - start));
                        if (comma == std::string::npos) break;
                        start = comma + 1;
                    }
                }
                if (values.size() > 2) {
                    return usage_error(command_, path_,
                                       "unexpected value '" + values[2] + "' for '" +
                                           arg.usage_form() + "' found; no more were expected");
                }
                break;
            }
        }
        // Flags have returned already, so an empty list means that the option ended the line or
        // was followed by another option.
        if (values.empty()) {
            std::string message =
                "a value is required for '" + arg.usage_form() + "' but none was supplied";
            if (!arg.possible_values.empty()) message += "\n" + possible_values_note(arg);
            return usage_error(command_, path_, message, false);
        }
        for (std::string& value : values) {
            if (!arg.possible_values.empty() &&
                std::find(arg.possible_values.begin(), arg.possible_values.end(), value) ==
                    arg.possible_values.end()) {
                return usage_error(command_, path_,
                                   "invalid value '" + value + "' for '" + arg.usage_form() +
                                       "'\n" + possible_values_note(arg),
                                   false);
            }
            // Only options with a validator have their encoding checked; the others keep their
            // bytes as typed.
            if (arg.validator) {
                if (!valid_utf8(value)) {
                    return usage_error(command_, path_,
                                       "invalid UTF-8 was detected in one or more arguments",
                                       false);
                }
                Validated checked = arg.validator(value);
                if (!checked.value) {
                    return usage_error(command_, path_,
                                       "invalid value '" + value + "' for '" + arg.usage_form() +
                                           "': " + checked.reason,
                                       false);
                }
                // The validator may rewrite the value: the timeout +007 is stored as 7.
                value = std::move(*checked.value);
            }
        }
        return values;
    }

    std::optional<Exit> check_relations() const {
        for (std::size_t a = 0; a < given_.size(); ++a) {
            for (std::size_t b = 0; b < given_.size(); ++b) {
                if (a == b) continue;
                // A conflict declared by either option counts, so a pair needs it on one side
                // only. The outer loop follows the typed order, so the message names the earlier
                // option first.
                const auto& declared = given_[a]->conflicts_with;
                const auto& reverse = given_[b]->conflicts_with;
                if (std::find(declared.begin(), declared.end(), given_[b]->id) != declared.end() ||
                    std::find(reverse.begin(), reverse.end(), given_[a]->id) != reverse.end()) {
                    return usage_error(command_, path_,
                                       "the argument '" + given_[a]->usage_form() +
                                           "' cannot be used with '" + given_[b]->usage_form() +
                                           "'");
                }
            }
        }
        std::vector<std::string> missing;
        for (const Arg& arg : command_.args) {
            if (!arg.required_unless_any || matches_.is_present(arg.id)) continue;
            const auto& unless = *arg.required_unless_any;
            // One of the listed options is enough to lift the requirement.
            if (std::none_of(unless.begin(), unless.end(),
                             [&](const std::string& id) { return matches_.is_present(id); })) {
                missing.push_back(arg.usage_form());
            }
        }
        for (const Arg* arg : given_) {
            for (const std::string& id : arg->requires_) {
                // A required id that the command does not define is ignored. Searching missing
                // avoids repeats: for add-cluster --region r, the loop above has already listed
                // cluster-id, so it is not added again.
                const Arg* needed = command_.find(id);
                if (needed != nullptr && !matches_.is_present(id) &&
                    std::find(missing.begin(), missing.end(), needed->usage_form()) ==
                        missing.end()) {
                    missing.push_back(needed->usage_form());
                }
            }
        }
        if (missing.empty()) return std::nullopt;
        std::string message = "the following required arguments were not provided:";
        for (const std::string& form : missing) message += "\n  " + form;
        return usage_error(command_, path_, message);
    }

    const Command& command_;
    std::string_view path_;
    Matches matches_;
    std::vector<const Arg*> given_;
};

}  // namespace

std::string Arg::display_name() const {
    return long_name.empty() ? std::string("-") + short_name : "--" + long_name;
}

// Builds the form shown in help and errors, such as -a <HSM ENI IP>... for an option with several
// values. Without a value name the id in capitals stands in, and a name that already has its
// bracket is not wrapped again.
std::string Arg::usage_form() const {
    std::string form = display_name();
    if (kind == Kind::Flag) return form;
    std::string name = value_name;
    if (name.empty()) {
        name = id;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    if (!name.starts_with('<')) name = "<" + name + ">";
    form += " " + name;
    if (kind != Kind::Single) form += "...";
    return form;
}

// The pointer is good only while the command's options stay unchanged.
const Arg* Command::find(std::string_view id) const {
    for (const Arg& arg : args)
        if (arg.id == id) return &arg;
    return nullptr;
}

// Gives nothing both when the option is absent and when it is a flag; only a test for presence
// tells these apart.
std::optional<std::string> Matches::one(std::string_view id) const {
    const auto found = values.find(std::string(id));
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second.front();
}

// Null means not given, while a given flag yields an empty list. The list belongs to this Matches
// and must not be used after it is gone.
const std::vector<std::string>* Matches::many(std::string_view id) const {
    const auto found = values.find(std::string(id));
    return found == values.end() ? nullptr : &found->second;
}

std::variant<Matches, Exit> parse(const Command& command, const std::vector<std::string>& words,
                                  std::string_view path) {
    return Parser(command, path).run(words);
}

// Leaves hidden entries out of the text, though the parser still accepts them.
std::string render_help(const Command& command, std::string_view path) {
    std::string text = command.about + "\n\n" + usage_line(command, path) + "\n";
    auto rows = [](const std::vector<std::pair<std::string, std::string>>& items) {
        // The width is worked out per section. Being the longest left part, it keeps the
        // subtraction below from going under zero, and the smallest gap is two spaces.
        std::size_t width = 0;
        for (const auto& [left, right] : items) width = std::max(width, left.size());
        std::string out;
        for (const auto& [left, right] : items) {
            out += "  " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
        }
        return out;
    };
    if (has_visible_subcommands(command) || !command.subcommands.empty()) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const Command& sub : command.subcommands) {
            if (!sub.hidden) items.emplace_back(sub.name, sub.about);
        }
        // Added by hand, because the parser handles this word itself and it has no entry in
        // subcommands.
        items.emplace_back("help", "Print this message or the help of the given subcommand(s)");
        text += "\nCommands:\n" + rows(items);
    }
    std::vector<std::pair<std::string, std::string>> items;
    for (const Arg& arg : command.args) {
        if (arg.hidden) continue;
        // Options with a long name are indented by four, the width of "-h, ", so that they line up
        // with --help. Those with only a letter start at the edge.
        std::string left = arg.short_name != 0 && arg.long_name.empty() ? arg.usage_form()
                                                                        : "    " + arg.usage_form();
        std::string right = arg.help;
        if (!arg.possible_values.empty())
            right += " [possible values: " + join(arg.possible_values, ", ") + "]";
        items.emplace_back(std::move(left), std::move(right));
    }
    items.emplace_back("-h, --help", "Print help");
    text += "\nOptions:\n" + rows(items);
    return text;
}

}  // namespace setwright::arg_parser
