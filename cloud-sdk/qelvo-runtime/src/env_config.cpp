/*
 * Finds, reads, parses and merges the config and credentials files, then answers setting lookups
 * that layer environment variables over the selected profile. Control runs in two stages: load()
 * resolves the entries to file text plus a profile name, and EnvConfigSections::parse() turns that
 * text into raw sections and folds them together with merge_in(). Files are handled in list order,
 * and later values replace earlier ones. A malformed line aborts with a line number, while a
 * well-formed section or key with an unacceptable name is logged and dropped.
 * EnvConfigValue::load() then queries the merged result.
 */
#include "qelvo_runtime/env_config.hpp"

#include <algorithm>
#include <cstring>

namespace qelvo_runtime::env_config {

using qelvo_vennic_types::debug;
using qelvo_vennic_types::DebugStruct;
using qelvo_vennic_types::Level;
using qelvo_vennic_types::quote;

namespace {

constexpr const char* kNormalize = "qelvo_runtime::env_config::normalize";
constexpr const char* kSource = "qelvo_runtime::env_config::source";
constexpr const char* kFsUtil = "qelvo_runtime::fs_util";
constexpr const char* kProperty = "qelvo_runtime::env_config::property";
constexpr const char* kValue = "qelvo_runtime::env_config::value";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Returns a view into the caller's buffer, so the result must not outlive it. Only space and tab
// are removed; a carriage return or a Unicode space stays.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t trailing_unicode_ws(std::string_view s) {
    // The result is a byte count, not a character count, so callers can pass it straight to
    // remove_suffix: 1 for ASCII white space, 2 or 3 for the UTF-8 sequences below. The test on
    // bytes relies on valid UTF-8, where a matching tail is a whole character.
    if (s.empty()) return 0;
    unsigned char last = static_cast<unsigned char>(s.back());
    if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
    static constexpr std::string_view multi[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto m : multi)
        if (s.ends_with(m)) return m.size();
    return 0;
}

// Mirror of trailing_unicode_ws that reuses its table: it takes the first 2 and then 3 bytes and
// accepts them only if the whole prefix is one white-space character. For "a b" the 2-byte prefix
// "a " gives 1, not 2, so it is not mistaken for leading white space.
std::size_t leading_unicode_ws(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char first = static_cast<unsigned char>(s.front());
    if (first == ' ' || (first >= 0x09 && first <= 0x0D)) return 1;
    for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n)
        if (trailing_unicode_ws(s.substr(0, n)) == n) return n;
    return 0;
}

// Each loop ends when the helper returns 0, which it also does for an empty view, so input made up
// entirely of white space shrinks to empty without underflow.
std::string_view trim_unicode_ws(std::string_view s) {
    while (std::size_t n = leading_unicode_ws(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_unicode_ws(s)) s.remove_suffix(n);
    return s;
}

bool is_comment_char(char c) {
    return c == '#' || c == ';';
}

// Lowers A to Z by hand, so the result does not depend on the C locale and multi-byte UTF-8
// characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Cuts a trailing comment and trims blanks. Property lines pass true, so "a = b #c" becomes "a =
// b" but "a = b#c" keeps its text. Section headers pass false, so the first '#' or ';' anywhere
// ends the line.
std::string_view prepare_line(std::string_view line, bool comments_need_whitespace) {
    line = trim_blanks(line);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!is_comment_char(line[i])) continue;
        // A marker at index 0 has nothing before it and so does not count as a comment here. The
        // scan goes on after a rejected marker, so in "a=x#y #z" the first '#' is kept and the
        // second one cuts.
        if (comments_need_whitespace && (i == 0 || trailing_unicode_ws(line.substr(0, i)) == 0))
            continue;
        line = line.substr(0, i);
        break;
    }
    return trim_blanks(line);
}

// Carries no position, because parse_property_line sees just one line; into_error adds the wording
// and the location.
enum class PropertyError { MissingEquals, MissingName };

// Splits at the first '=', so "Url = a=b" gives the name "url" and the value "a=b". An empty value
// is accepted, and parse_profile_file treats it as the start of a sub-property block; an empty
// name is an error.
std::expected<std::pair<std::string, std::string>, PropertyError> parse_property_line(
    std::string_view line) {
    auto prepared = prepare_line(line, true);
    auto eq = prepared.find('=');
    if (eq == std::string_view::npos) return std::unexpected(PropertyError::MissingEquals);
    auto name = trim_blanks(prepared.substr(0, eq));
    auto value = trim_blanks(prepared.substr(eq + 1));
    if (name.empty()) return std::unexpected(PropertyError::MissingName);
    // Names are lowered here and again in SectionInner::get and insert, which makes lookups ignore
    // ASCII case. Values keep their case.
    return std::pair{ascii_lower(name), std::string(value)};
}

EnvConfigParseError into_error(PropertyError kind, std::string_view context,
                               const Location& location) {
    std::string message;
    // Here the context opens the sentence, so its first letter is raised: "sub-property" gives
    // "Sub-property did not have a name". In the other message it comes last and keeps its lower
    // case.
    if (kind == PropertyError::MissingName) {
        std::string ctx(context);
        if (!ctx.empty() && ctx[0] >= 'a' && ctx[0] <= 'z') ctx[0] = static_cast<char>(ctx[0] - 32);
        message = ctx + " did not have a name";
    } else {
        message = "Expected an '=' sign defining a " + std::string(context);
    }
    return EnvConfigParseError(location, std::move(message));
}

// Accepts ASCII letters, digits and the listed punctuation. Blanks are not in the set, so a
// section suffix that still holds a space after splitting, such as "my dev", is rejected.
bool valid_identifier(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("_-/.%@:+", c) != nullptr;
    });
}

}  // namespace

// ---- files and errors ----------------------------------------------------------------------

std::string_view kind_name(EnvConfigFileKind k) {
    return k == EnvConfigFileKind::Config ? "Config" : "Credentials";
}

std::string_view override_variable(EnvConfigFileKind k) {
    return k == EnvConfigFileKind::Config ? "QELVO_CONFIG_FILE" : "QELVO_SHARED_CREDENTIALS_FILE";
}

std::string_view default_path(EnvConfigFileKind k) {
    return k == EnvConfigFileKind::Config ? "~/.qelvo/config" : "~/.qelvo/credentials";
}

// Works for whichever alternative is held because the generic lambda needs every type in the
// variant to have a kind member; an alternative added without one will not compile.
EnvConfigFileKind EnvConfigFile::kind() const {
    return std::visit([](const auto& e) { return e.kind; }, entry);
}

std::string EnvConfigFile::debug() const {
    if (auto* d = std::get_if<Default>(&entry))
        return "Default(" + std::string(kind_name(d->kind)) + ")";
    if (auto* p = std::get_if<FilePath>(&entry))
        return DebugStruct("FilePath")
            .field("kind", std::string(kind_name(p->kind)))
            .field("path", quote(p->path))
            .finish();
    // In-memory contents may hold keys.
    return DebugStruct("FileContents")
        .field("kind", std::string(kind_name(kind())))
        .field("contents", quote("** redacted **"))
        .finish();
}

// The order matters: credentials come second, and merging overwrites, so a key set for the same
// profile in both files takes its value from the credentials file.
EnvConfigFiles EnvConfigFiles::default_files() {
    return {{EnvConfigFile{EnvConfigFile::Default{EnvConfigFileKind::Config}},
             EnvConfigFile{EnvConfigFile::Default{EnvConfigFileKind::Credentials}}}};
}

std::string EnvConfigFiles::debug() const {
    std::string out = "EnvConfigFiles { files: [";
    for (std::size_t i = 0; i < files.size(); ++i) out += (i ? ", " : "") + files[i].debug();
    return out + "] }";
}

std::string Location::debug() const {
    return DebugStruct("Location")
        .field("line_number", std::to_string(line_number))
        .field("path", quote(path))
        .finish();
}

// Produces two lines, with the message indented by two spaces under the path and line number. The
// path is empty when the contents came from memory, since parse_profile_file then has no path to
// record.
std::string EnvConfigParseError::display() const {
    return "error parsing " + location_.path + " on line " + std::to_string(location_.line_number) +
           ":\n  " + message_;
}

std::string EnvConfigParseError::debug() const {
    return DebugStruct("EnvConfigParseError")
        .field("location", location_.debug())
        .field("message", quote(message_))
        .finish();
}

std::string IoError::debug() const {
    return DebugStruct("Os")
        .field("code", std::to_string(ec_.value()))
        .field("message", quote(ec_.message()))
        .finish();
}

// An error holds either a path with a cause or a parse error. The other methods test parse_ first
// and otherwise rely on cause_ being set, so a new factory must fill one of the two.
EnvConfigFileLoadError EnvConfigFileLoadError::could_not_read_file(std::string path,
                                                                   std::error_code cause) {
    EnvConfigFileLoadError e;
    e.path_ = std::move(path);
    e.cause_ = std::make_shared<IoError>(cause);
    return e;
}

EnvConfigFileLoadError EnvConfigFileLoadError::parse_error(EnvConfigParseError p) {
    EnvConfigFileLoadError e;
    e.parse_ = std::move(p);
    return e;
}

// The parse branch leaves out the details on purpose of layering: the path, line and message are
// reached through source().
std::string EnvConfigFileLoadError::display() const {
    if (parse_) return "could not parse profile file";
    return "could not read file `" + path_ + "`";
}

std::string EnvConfigFileLoadError::debug() const {
    if (parse_) return "ParseError(" + parse_->debug() + ")";
    return "CouldNotReadFile(" +
           DebugStruct("CouldNotReadConfigFile")
               .field("path", quote(path_))
               .field("cause", cause_->debug())
               .finish() +
           ")";
}

// Returns a pointer to something this error owns, so it is valid only while the error is alive and
// unmoved.
const DynError* EnvConfigFileLoadError::source() const {
    if (parse_) return &*parse_;
    return cause_.get();
}

// ---- parser --------------------------------------------------------------------------------

std::expected<RawProfileSet, EnvConfigParseError> parse_profile_file(const File& file) {
    // Sections are keyed by the raw text between the brackets; splitting and validating the names
    // is left to merge_in. The section and property variables hold the current position, and
    // sub_property_block tells whether indented lines must themselves be name=value pairs.
    RawProfileSet out;
    Location location{0, file.path.value_or("")};
    std::optional<std::string> section;  // none: before any section
    std::optional<std::string> property;
    bool sub_property_block = false;

    std::string_view text = file.contents;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text.substr(start);  // a final carriage return stays part of the line
            start = text.size();
        } else {
            line = text.substr(start, nl - start);
            // Removes one carriage return, so CRLF files parse the same as LF files. Without this,
            // a header line would end in '\r' rather than ']' and be refused.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = nl + 1;
        }
        // Counted before the skips below, so blank and comment lines count too and reported
        // numbers start at 1.
        ++location.line_number;

        // Blank lines leave the current property open, so a continuation may follow one. This test
        // also guarantees that line is not empty for the front() calls below.
        if (trim_blanks(line).empty()) continue;
        // Applies to a marker in the first column only. An indented '#' line goes on to the
        // continuation branch and is handled as part of the property.
        if (is_comment_char(line.front())) continue;
        if (line.front() == '[') {
            // Text after a comment marker is cut before the bracket check, so "[default] ; note"
            // is read as "[default]". The cut ignores brackets, so "[a#b]" becomes "[a" and fails.
            auto prepared = prepare_line(line, false);
            if (prepared.size() < 2 || prepared.back() != ']')
                return std::unexpected(
                    EnvConfigParseError(location, "Profile definition must end with ']'"));
            std::string name(prepared.substr(1, prepared.size() - 2));
            // Records the section even if no property follows, and leaves it untouched if the same
            // header appeared earlier in the file, so repeated sections accumulate.
            out.try_emplace(name);
            section = std::move(name);
            // Without this reset, an indented line directly after a header would be appended to a
            // property name left over from the previous section.
            property.reset();
            sub_property_block = false;
            continue;
        }
        if (!section)
            return std::unexpected(EnvConfigParseError(location, "Expected a profile definition"));
        // A leading space or tab marks a continuation of the last property, so this test has to
        // come before the line is tried as a new property.
        if (is_blank(line.front())) {
            if (!property)
                return std::unexpected(EnvConfigParseError(
                    location, "Expected a property definition, found continuation"));
            auto trimmed = trim_blanks(line);
            if (sub_property_block) {
                // Parsed just to reject malformed lines early, with a line number; the result is
                // dropped and the text itself is stored, to be split later by
                // parse_sub_properties.
                auto sub = parse_property_line(trimmed);
                if (!sub) return std::unexpected(into_error(sub.error(), "sub-property", location));
            }
            // Continuations are joined with newlines. For "s3 =" followed by indented "a = 1" and
            // "b = 2" the stored value is "\na = 1\nb = 2"; the leading newline comes from the
            // empty starting value.
            auto& value = out[*section][*property];
            value += '\n';
            value += trimmed;
            continue;
        }
        auto prop = parse_property_line(line);
        if (!prop) return std::unexpected(into_error(prop.error(), "property", location));
        // Must be read before the value is moved out on the next line. A value that is empty once
        // its comment is cut, as in "s3 = # note", also opens a block.
        sub_property_block = prop->second.empty();
        // Assignment replaces any earlier value, so within a section the last definition of a name
        // wins. The name is copied into the map here and moved into property afterwards.
        out[*section][prop->first] = std::move(prop->second);
        property = std::move(prop->first);
    }
    return out;
}

// ---- sections ------------------------------------------------------------------------------

std::string Property::debug() const {
    return DebugStruct("Property").field("key", quote(key)).field("value", quote(value)).finish();
}

// The returned view points into the stored value, so it becomes invalid once the section is
// destroyed or the property is replaced.
std::optional<std::string_view> SectionInner::get(std::string_view name) const {
    auto it = properties_.find(ascii_lower(name));
    if (it == properties_.end()) return std::nullopt;
    return std::string_view(it->second.value);
}

void SectionInner::insert(std::string_view name, Property property) {
    properties_.insert_or_assign(ascii_lower(name), std::move(property));
}

// The qualified call is needed because inside a member function the plain name debug finds this
// member and hides the free function.
std::string SectionInner::debug() const {
    return DebugStruct("SectionInner")
        .field("name", quote(name_))
        .field("properties", qelvo_vennic_types::debug(properties_))
        .finish();
}

// Consumes the builder: the parts are moved out, so it is not meant to be used again. The first
// missing required part, in the order tested, is reported; the sub-property name may be absent.
std::expected<PropertiesKey, std::string> PropertiesKey::Builder::build() && {
    if (!section_key_) return std::unexpected("A section_key is required");
    if (!section_name_) return std::unexpected("A section_name is required");
    if (!property_name_) return std::unexpected("A property_name is required");
    return PropertiesKey{std::move(*section_key_), std::move(*section_name_),
                         std::move(*property_name_), std::move(sub_property_name_)};
}

std::string PropertiesKey::display() const {
    std::string out = "[" + section_key + " " + section_name + "]." + property_name;
    if (sub_property_name) out += "." + *sub_property_name;
    return out;
}

std::string PropertiesKey::debug() const {
    return DebugStruct("PropertiesKey")
        .field("section_key", quote(section_key))
        .field("section_name", quote(section_name))
        .field("property_name", quote(property_name))
        .field("sub_property_name", qelvo_vennic_types::debug(sub_property_name))
        .finish();
}

const std::string* Properties::get(const PropertiesKey& key) const {
    auto it = inner_.find(key);
    return it == inner_.end() ? nullptr : &it->second;
}

// Looks the key up first instead of assigning directly, so that a replacement can be traced with
// both values. The last insert wins.
void Properties::insert(PropertiesKey key, std::string value) {
    auto it = inner_.find(key);
    if (it != inner_.end()) {
        VENNIC_LOG(Level::Trace, kProperty,
                   "overwriting " + key.display() + ": was " + it->second + ", now " + value);
        it->second = std::move(value);
        return;
    }
    inner_.emplace(std::move(key), std::move(value));
}

std::string Properties::debug() const {
    return "Properties { inner: " + qelvo_vennic_types::debug(inner_) + " }";
}

// Stops at the first file that fails to parse and returns no partial result. Files are merged in
// the order given, which is what gives later files precedence.
std::expected<EnvConfigSections, EnvConfigParseError> EnvConfigSections::parse(LoadedFiles loaded) {
    EnvConfigSections out;
    out.selected_profile_ = std::move(loaded.profile_name);
    for (auto& file : loaded.files) {
        auto raw = parse_profile_file(file);
        if (!raw) return std::unexpected(std::move(raw.error()));
        merge_in(out, std::move(*raw), file.kind);
    }
    return out;
}

// A selected profile that does not exist looks the same as a missing key: both give nullopt.
std::optional<std::string_view> EnvConfigSections::get(std::string_view key) const {
    auto* p = get_profile(selected_profile_);
    return p ? p->get(key) : std::nullopt;
}

const Profile* EnvConfigSections::get_profile(std::string_view name) const {
    auto it = profiles_.find(std::string(name));
    return it == profiles_.end() ? nullptr : &it->second;
}

const SsoSession* EnvConfigSections::sso_session(std::string_view name) const {
    auto it = sso_sessions_.find(std::string(name));
    return it == sso_sessions_.end() ? nullptr : &it->second;
}

std::string EnvConfigSections::debug() const {
    return DebugStruct("EnvConfigSections")
        .field("profiles", qelvo_vennic_types::debug(profiles_))
        .field("selected_profile", quote(selected_profile_))
        .field("sso_sessions", qelvo_vennic_types::debug(sso_sessions_))
        .field("other_sections", other_sections_.debug())
        .finish();
}

// ---- merging -------------------------------------------------------------------------------

SectionPair SectionPair::parse(std::string_view raw) {
    // Splits at the first blank: "profile dev" gives the prefix "profile" and the suffix "dev",
    // while "default" gives just a suffix. Extra blanks between the two are trimmed, so "profile
    // dev" names the same section.
    raw = trim_blanks(raw);
    auto blank = raw.find_first_of(" \t");
    if (blank == std::string_view::npos) return {std::nullopt, std::string(trim_unicode_ws(raw))};
    return {std::string(trim_unicode_ws(raw.substr(0, blank))),
            std::string(trim_unicode_ws(raw.substr(blank + 1)))};
}

// Returns the pair unchanged or a text saying why the section is ignored. The rules are opposite
// for the two kinds: config needs a prefix except for [default], while credentials take bare names
// and refuse every prefix.
std::expected<SectionPair, std::string> SectionPair::valid_for(SectionPair pair,
                                                               EnvConfigFileKind kind) {
    const auto& s = pair.suffix;
    if (kind == EnvConfigFileKind::Config) {
        if (pair.prefix) {
            if (valid_identifier(s)) return pair;
            return std::unexpected("section [" + *pair.prefix + " " + s + "] ignored; `" + s +
                                   "` is not a valid identifier");
        }
        if (s == "default") return pair;
        return std::unexpected("profile [" + s +
                               "] ignored; sections in the QELVO config file (other than "
                               "[default]) must have a prefix i.e. [profile my-profile]");
    }
    if (pair.prefix) {
        if (*pair.prefix == "profile")
            return std::unexpected("profile `" + s +
                                   "` ignored because credential profiles must NOT begin with "
                                   "`profile`");
        return std::unexpected("section [" + *pair.prefix + " " + s +
                               "] ignored; config must be in the QELVO config file rather than "
                               "the credentials file");
    }
    if (valid_identifier(s)) return pair;
    return std::unexpected("profile [" + s + "] ignored because `" + s +
                           "` is not a valid identifier");
}

namespace {

// Moves the values out of raw, so the caller must not read them afterwards. An invalid key is
// skipped with a warning and the rest of the section is still merged. Existing properties in
// target are overwritten.
void merge_into_base(SectionInner& target, std::map<std::string, std::string>& raw) {
    for (auto& [key, value] : raw) {
        if (!valid_identifier(key)) {
            VENNIC_LOG(Level::Warn, kNormalize,
                       "key ignored because `" + key + "` was not a valid identifier",
                       {{"profile", target.name()}, {"key", quote(key)}});
            continue;
        }
        target.insert(key, Property{key, std::move(value)});
    }
}

std::vector<std::pair<std::string, std::string>> parse_sub_properties(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // The bound is <= because start is set to size() + 1 to end the loop; the text after the last
    // newline is still handled. For "\na = 1" the pieces are "", which is skipped, and "a = 1".
    while (start <= value.size()) {
        auto nl = value.find('\n', start);
        auto piece = value.substr(start, nl == std::string_view::npos ? value.npos : nl - start);
        start = nl == std::string_view::npos ? value.size() + 1 : nl + 1;
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            VENNIC_LOG(
                Level::Warn, kNormalize,
                "`" + std::string(piece) + "` ignored because it is not a valid sub-property");
            continue;
        }
        out.emplace_back(std::string(trim_blanks(piece.substr(0, eq))),
                         std::string(trim_blanks(piece.substr(eq + 1))));
    }
    return out;
}

}  // namespace

void merge_in(EnvConfigSections& sections, RawProfileSet raw, EnvConfigFileKind kind) {
    // Holds pointers into raw, so raw must not gain or lose sections while kept is in use.
    std::vector<std::pair<SectionPair, std::map<std::string, std::string>*>> kept;
    for (auto& [name, props] : raw) {
        auto pair = SectionPair::valid_for(SectionPair::parse(name), kind);
        if (!pair) {
            VENNIC_LOG(Level::Warn, kNormalize, pair.error());
            continue;
        }
        kept.emplace_back(std::move(*pair), &props);
    }
    // Found in a separate pass before any merging, so that [profile default] beats [default]
    // whichever comes first. Just the sections of this one file are compared, so a [default] in
    // the credentials file is still merged.
    bool prefixed_default = std::any_of(kept.begin(), kept.end(), [](const auto& k) {
        return k.first.prefix == "profile" && k.first.suffix == "default";
    });
    for (auto& [pair, props] : kept) {
        if (prefixed_default && !pair.prefix && pair.suffix == "default") {
            VENNIC_LOG(Level::Warn, kNormalize,
                       "profile `[default]` ignored because `[profile default]` was found which "
                       "takes priority");
            continue;
        }
        if (!pair.prefix || *pair.prefix == "profile") {
            // try_emplace keeps a profile created by an earlier file, so its properties are added
            // to or overwritten one by one instead of being replaced as a whole.
            auto it = sections.profiles_.try_emplace(pair.suffix, pair.suffix).first;
            merge_into_base(it->second, *props);
            continue;
        }
        if (*pair.prefix == "sso-session") {
            auto it = sections.sso_sessions_.try_emplace(pair.suffix, pair.suffix).first;
            merge_into_base(it->second, *props);
            continue;
        }
        // Sections with other prefixes are stored flat, one entry per sub-property. "[services
        // dev]" with "s3 =" and an indented "url = x" becomes services, dev, s3, url with the
        // value "x". A plain "s3 = x" has no '=' in its value and is skipped with a warning.
        for (auto& [group, value] : *props) {
            if (!valid_identifier(group)) {
                VENNIC_LOG(Level::Warn, kNormalize,
                           "`[" + *pair.prefix + " " + pair.suffix + "]." + group +
                               "` ignored because `" + group + "` was not a valid identifier");
                continue;
            }
            for (auto& [sub_key, sub_value] : parse_sub_properties(value)) {
                auto key = PropertiesKey::builder()
                               .section_key(*pair.prefix)
                               .section_name(pair.suffix)
                               .property_name(group)
                               .sub_property_name(sub_key)
                               .build();
                if (key) sections.other_sections_.insert(std::move(*key), std::move(sub_value));
            }
        }
    }
}

// ---- locating and loading ------------------------------------------------------------------

std::optional<std::string> home_dir(const Env& env, Os os) {
    if (auto home = env.get("HOME")) {
        VENNIC_LOG(Level::Debug, kFsUtil, "loaded home directory", {{"src", "HOME"}});
        return home;
    }
    if (os != Os::Windows) return std::nullopt;
    if (auto profile = env.get("USERPROFILE")) {
        VENNIC_LOG(Level::Debug, kFsUtil, "loaded home directory", {{"src", "USERPROFILE"}});
        return profile;
    }
    auto drive = env.get("HOMEDRIVE");
    auto path = env.get("HOMEPATH");
    VENNIC_LOG(Level::Debug, kFsUtil, "loaded home directory", {{"src", "HOMEDRIVE/HOMEPATH"}});
    if (drive && path) return *drive + *path;
    return std::nullopt;
}

// Expands "~" only when it is the whole first component: with home "/home/me", "~/.qelvo/config"
// becomes "/home/me/.qelvo/config", while "~bob/x" and "/a/~" come back unchanged.
std::string expand_home(std::string_view path, bool is_default_path,
                        const std::optional<std::string>& home) {
    std::vector<std::string_view> parts;
    bool leading_slash = !path.empty() && path.front() == '/';
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        start = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
        // Empty pieces from doubled slashes and "." pieces after the first component are dropped,
        // but this shows only in expanded paths, since other paths are returned as they were
        // given.
        if (part.empty() || (part == "." && !parts.empty())) continue;
        parts.push_back(part);
    }
    if (leading_slash || parts.empty() || parts.front() != "~") return std::string(path);
    std::string base;
    if (home) {
        VENNIC_LOG(Level::Debug, kSource, "performing home directory substitution",
                   {{"home", *home}, {"path", std::string(path)}});
        base = *home;
    } else {
        base = "~";
        // With no home directory the path keeps its "~". The warning is limited to paths the user
        // chose, so a system without a home directory does not warn about the defaults.
        if (!is_default_path)
            VENNIC_LOG(Level::Warn, kSource, "",
                       {{"HOME_EXPANSION_FAILURE_WARNING",
                         "home directory expansion was requested (via `~` character) for the "
                         "profile config file path, but no home directory could be determined"}});
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // Avoids a doubled slash when home already ends in one, for instance "/".
        if (!base.empty() && base.back() != '/') base += '/';
        base += parts[i];
    }
    return base;
}

// Returns the bytes unchanged if they are valid UTF-8. Otherwise it warns and returns an empty
// string, so the file counts as having no sections and loading goes on.
std::string file_contents_to_string(std::string_view path, std::string bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length. 0xC0 and 0xC1 are left out because they could
        // only start overlong forms, and a stray continuation byte gives 0, which fails below.
        std::size_t n = c < 0x80                   ? 1
                        : (c >= 0xC2 && c <= 0xDF) ? 2
                        : (c >> 4) == 0xE          ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4
                                                   : 0;
        // The length check comes first so that the loop and the second-byte tests below never read
        // past the end when a sequence is cut off.
        bool ok = n != 0 && i + n <= bytes.size();
        for (std::size_t k = 1; ok && k < n; ++k)
            ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && n == 3) {
            auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            // Rejects overlong 3-byte forms after 0xE0 and the surrogates U+D800 to U+DFFF after
            // 0xED.
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && n == 4) {
            auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            // Rejects overlong 4-byte forms after 0xF0 and code points above U+10FFFF after 0xF4.
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (!ok) {
            VENNIC_LOG(Level::Warn, kSource, "config file did not contain utf-8 encoded data",
                       {{"path", std::string(path)},
                        {"error", "invalid utf-8 sequence from index " + std::to_string(i)}});
            return {};
        }
        i += n;
    }
    return bytes;
}

// How failures are treated depends on the entry. A default location that can't be read gives empty
// contents and a log message, an explicit FilePath gives an error, and in-memory contents need no
// reading and leave the path unset.
std::expected<File, EnvConfigFileLoadError> load_config_file(const EnvConfigFile& entry,
                                                             const std::optional<std::string>& home,
                                                             const Fs& fs, const Env& env) {
    File out{entry.kind(), std::nullopt, {}};
    if (auto* d = std::get_if<EnvConfigFile::Default>(&entry.entry)) {
        auto var = override_variable(d->kind);
        auto overridden = env.get(var);
        std::string path = overridden ? *overridden : std::string(default_path(d->kind));
        // Home expansion applies to default entries and their environment overrides; an explicit
        // FilePath further down is read exactly as given.
        std::string expanded = expand_home(path, !overridden, home);
        if (expanded != path)
            VENNIC_LOG(Level::Debug, kSource, "home directory expanded",
                       {{"before", path}, {"after", expanded}});
        auto bytes = fs.read_to_end(expanded);
        std::string data;
        if (!bytes) {
            // A missing file at the default location is normal and logged at debug level, but a
            // missing override is a warning. The test compares path text, so an override that
            // spells out the default path counts as the default.
            if (bytes.error() == std::errc::no_such_file_or_directory &&
                path == default_path(d->kind))
                VENNIC_LOG(Level::Debug, kSource, "config file not found", {{"path", path}});
            else if (bytes.error() == std::errc::no_such_file_or_directory)
                VENNIC_LOG(Level::Warn, kSource,
                           "config file overridden via environment variable not found",
                           {{"path", path}, {"env", std::string(var)}});
            else
                VENNIC_LOG(Level::Warn, kSource, "failed to read config file",
                           {{"path", path}, {"error", bytes.error().message()}});
        } else {
            data = std::move(*bytes);
        }
        out.contents = file_contents_to_string(expanded, std::move(data));
        // Set even when nothing was read. The empty contents then parse to no sections and no
        // error.
        out.path = expanded;
    } else if (auto* p = std::get_if<EnvConfigFile::FilePath>(&entry.entry)) {
        auto bytes = fs.read_to_end(p->path);
        if (!bytes)
            return std::unexpected(
                EnvConfigFileLoadError::could_not_read_file(p->path, bytes.error()));
        out.contents = file_contents_to_string(p->path, std::move(*bytes));
        out.path = p->path;
    } else {
        out.contents = std::get<EnvConfigFile::FileContents>(entry.entry).contents;
    }
    VENNIC_LOG(Level::Debug, kSource, "config file loaded",
               {{"path", qelvo_vennic_types::debug(out.path)},
                {"size", std::to_string(out.contents.size())}});
    return out;
}

// The home directory is looked up once and shared by the entries. The first entry that fails ends
// the load, so the caller gets either every file, in order, or an error.
std::expected<LoadedFiles, EnvConfigFileLoadError> load(const Env& env, const Fs& fs,
                                                        const EnvConfigFiles& files) {
    auto home = home_dir(env, os_real());
    LoadedFiles out;
    for (const auto& entry : files.files) {
        VENNIC_LOG(Level::Debug, kSource, "load_config_file", {{"file", entry.debug()}});
        auto file = load_config_file(entry, home, fs, env);
        if (!file) return std::unexpected(std::move(file.error()));
        out.files.push_back(std::move(*file));
    }
    // The profile name is not checked against the files here; if no such profile exists, later
    // lookups find nothing.
    out.profile_name = env.get("QELVO_PROFILE").value_or("default");
    return out;
}

// ---- layered setting lookup ----------------------------------------------------------------

std::string EnvConfigSource::Location::display() const {
    // An unset profile means the value came from the environment; the load function below relies
    // on this by leaving the location empty for variables.
    return profile ? "profile (`" + *profile + "`)" : "environment variable";
}

std::string EnvConfigSource::Scope::display() const {
    return service_id ? "service-specific (`" + *service_id + "`)" : "global";
}

std::string EnvConfigSource::display() const {
    return scope.display() + " " + location.display() + " key: `" + key + "`";
}

std::string EnvConfigSource::debug() const {
    std::string loc = location.profile
                          ? DebugStruct("Profile").field("name", quote(*location.profile)).finish()
                          : "Environment";
    std::string sc =
        scope.service_id
            ? DebugStruct("Service").field("service_id", quote(*scope.service_id)).finish()
            : "Global";
    return DebugStruct("EnvConfigSource")
        .field("key", quote(key))
        .field("location", loc)
        .field("scope", sc)
        .finish();
}

std::string Origin::debug() const {
    std::string inner = service_specific ? "Service" : "Shared";
    // For ProfileFile, control leaves the switch and reaches the final return. Unknown ignores
    // service_specific.
    switch (kind) {
        case Kind::Unknown:
            return "Origin { inner: Unknown }";
        case Kind::EnvironmentVariable:
            return "Origin { inner: EnvironmentVariable(" + inner + ") }";
        case Kind::ProfileFile:
            break;
    }
    return "Origin { inner: ProfileFile(" + inner + ") }";
}

std::string EnvConfigError::debug() const {
    return DebugStruct("EnvConfigError")
        .field("property_source", quote(property_source_))
        .field("err", err_->debug())
        .finish();
}

// Looks in the environment and the selected profile, trying the service-specific name before the
// general one in each. The source returned with the value records which of them matched.
std::optional<std::pair<std::string, EnvConfigSource>> EnvConfigValue::load(
    const Env& env, const EnvConfigSections* profiles) const {
    std::optional<std::pair<std::string, EnvConfigSource>> from_env, from_profile;
    if (environment_variable_) {
        if (service_id_) {
            std::string suffix = *service_id_;
            // Builds the variable suffix: the service id "my svc" with the variable FOO gives
            // FOO_MY_SVC. Characters other than a to z and space stay as they are.
            for (auto& c : suffix) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                if (c == ' ') c = '_';
            }
            std::string name = *environment_variable_ + "_" + suffix;
            if (auto v = env.get(name))
                from_env.emplace(*v, EnvConfigSource{name, {}, {service_id_}});
        }
        if (!from_env)
            if (auto v = env.get(*environment_variable_))
                from_env.emplace(*v, EnvConfigSource{*environment_variable_, {}, {}});
        VENNIC_LOG(Level::Trace, kValue,
                   from_env ? "found value for `" + *environment_variable_ + "`: " +
                                  quote(from_env->first) + " from " + from_env->second.display()
                            : "no value set for `" + *environment_variable_ + "`");
    }
    // A null profiles pointer is allowed and limits the lookup to the environment.
    if (profile_key_ && profiles) {
        const std::string& selected = profiles->selected_profile();
        if (service_id_) {
            // The profile's own "services" property names the [services ...] section to search.
            // With "services = dev", service id "My Svc" and key "url", the lookup is for
            // services, dev, my-svc, url.
            if (auto services = profiles->get("services")) {
                std::string property = *service_id_;
                for (auto& c : property) {
                    // Lower case is required for a match, because the parser lowers property
                    // names. Spaces become '-' here but '_' in variable names.
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                    if (c == ' ') c = '-';
                }
                auto key = PropertiesKey::builder()
                               .section_key("services")
                               .section_name(*services)
                               .property_name(property)
                               .sub_property_name(*profile_key_)
                               .build();
                if (key)
                    if (auto* v = profiles->other_sections().get(*key))
                        from_profile.emplace(
                            *v, EnvConfigSource{*profile_key_, {selected}, {service_id_}});
            }
        }
        // The general profile key is used when the profile names no services section or that
        // section lacks the key.
        if (!from_profile)
            if (auto v = profiles->get(*profile_key_))
                from_profile.emplace(std::string(*v),
                                     EnvConfigSource{*profile_key_, {selected}, {}});
        VENNIC_LOG(Level::Trace, kValue,
                   from_profile
                       ? "found value for `" + *profile_key_ + "`: " + quote(from_profile->first) +
                             " from " + from_profile->second.display()
                       : "no value set for `" + *profile_key_ + "`");
    }
    // The environment wins as a whole, so even a general variable beats a service-specific value
    // from the profile.
    return from_env ? from_env : from_profile;
}

}  // namespace qelvo_runtime::env_config
