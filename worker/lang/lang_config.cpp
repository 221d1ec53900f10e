/*
 * Loads the worker's language settings from a JSON file and answers lookups from them: labels with
 * a username filled in, limited-account notices, user messages, and counts written with unit
 * suffixes. init_config picks the file once, either beside the database or in a folder under the
 * home folder seeded from a default file next to the executable. Each public getter calls
 * load_config, which rereads that file through read_config and falls back to the default file,
 * then to the built-in configuration. language_entry picks the entry by the requested code, then
 * defaultLanguage, then en-US. parse_count matches a number before a unit by hand over decoded
 * code points, so digits of any script count.
 */
#include "lang/lang_config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>

#include "output.h"
#include "unicode.h"

namespace lang {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "lang_config.json";
constexpr std::string_view kLimitedNotice = "This account has been temporarily limited";
constexpr std::string_view kNotSignedIn = "Not signed in to X in this browser: sign in, then run again";

// The language file init_config chose; set once per run.
std::optional<fs::path> config_file_in_use;

// Gives the standard text of an errno value followed by the code, so failures read alike whether
// they came from status checks or from a failed open.
std::string system_error_text(int code) {
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Reports every failure as text instead of throwing. When status itself fails, as for a missing
// file, both checks are skipped and the failed open reports errno.
std::expected<Config, std::string> read_json_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::is_directory(status)) return std::unexpected(system_error_text(EISDIR));
  // Opening a pipe or a device could wait for a writer that never comes.
  if (!error && !fs::is_regular_file(status)) return std::unexpected("not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(system_error_text(errno));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(system_error_text(errno));
  // A file that begins with these bytes is refused with its own message rather than handed to the
  // parser.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("the file begins with a UTF-8 byte-order mark");
  try {
    Config config = Config::parse(text);
    // Lookups need an object; anything else is as unusable as a file that does not parse.
    if (!config.is_object()) return std::unexpected("the file does not hold a JSON object");
    return config;
  } catch (const Config::exception& e) {
    return std::unexpected(e.what());
  }
}

// Yields null both for a value that is not an object and for a missing key, so the helpers below
// can be chained on any value without checks.
const Config* member(const Config& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const Config& object, std::string_view key) {
  const Config* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const Config* object_member(const Config& object, std::string_view key) {
  const Config* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// An unset or empty HOME falls back to the working folder; if that fails too, the result is an
// empty path and the file becomes relative.
fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  std::error_code error;
  return fs::current_path(error);
}

// The search resumes past the inserted text, so a replacement that contains `from` is not replaced
// again; "Unfollow @{username}" with "bob" gives "Unfollow @bob".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- count parsing: a hand-written form of the search (\d+\.?\d*)\s*UNIT, digits of any script ----

using CodePoints = std::u32string;

// next_code_point advances pos itself, so each pass consumes one code point.
CodePoints decode(std::string_view text) {
  CodePoints out;
  for (std::size_t pos = 0; pos < text.size();) out += unicode::next_code_point(text, pos);
  return out;
}

CodePoints trimmed(const CodePoints& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && unicode::is_space(text[begin])) ++begin;
  while (end > begin && unicode::is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool is_digit(char32_t c) { return unicode::decimal_digit_value(c).has_value(); }

std::size_t digit_run_end(const CodePoints& text, std::size_t pos) {
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos;
}

std::size_t space_run_end(const CodePoints& text, std::size_t pos) {
  while (pos < text.size() && unicode::is_space(text[pos])) ++pos;
  return pos;
}

char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Only ASCII letters fold case. The size subtraction relies on pos never exceeding the text's
// length, which every caller keeps.
bool unit_at(const CodePoints& text, std::size_t pos, const CodePoints& unit, bool ignore_case) {
  if (text.size() - pos < unit.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const char32_t a = text[pos + i];
    const char32_t b = unit[i];
    if (a != b && !(ignore_case && ascii_lower(a) == ascii_lower(b))) return false;
  }
  return true;
}

// The range holds digits of any script and at most one point; each digit is rewritten as ASCII so
// from_chars can read it. On overflow, a non-zero whole part gives infinity and anything else,
// such as a fraction with hundreds of leading zeros, gives 0.
double number_value(const CodePoints& text, std::size_t begin, std::size_t end) {
  std::string ascii;
  bool whole_part_non_zero = false;
  bool in_whole_part = true;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] == '.') {
      ascii += '.';
      in_whole_part = false;
      continue;
    }
    const int digit = *unicode::decimal_digit_value(text[i]);
    whole_part_non_zero = whole_part_non_zero || (in_whole_part && digit != 0);
    ascii += static_cast<char>('0' + digit);
  }
  double value = 0;
  const auto [rest, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  (void)rest;
  if (error == std::errc::result_out_of_range) {
    return whole_part_non_zero ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

// True when the unit begins at the end of the white space from `from`, or at any point of that space, which
// is the order in which a backtracking search gives the space back.
bool unit_after_space(const CodePoints& text, std::size_t from, const CodePoints& unit, bool ignore_case) {
  // Walks back from the end of the space run to `from` itself; the loop stops at `from`, so the
  // unsigned position never wraps.
  for (std::size_t pos = space_run_end(text, from);; --pos) {
    if (unit_at(text, pos, unit, ignore_case)) return true;
    if (pos == from) return false;
  }
}

// The last place in [first, last) where the unit begins.
std::optional<std::size_t> last_unit_in(const CodePoints& text, std::size_t first, std::size_t last,
                                        const CodePoints& unit, bool ignore_case) {
  // Scanning backward returns the latest start first, as a greedy search does when it gives back
  // one character at a time.
  for (std::size_t pos = last; pos > first; --pos) {
    if (unit_at(text, pos - 1, unit, ignore_case)) return pos - 1;
  }
  return std::nullopt;
}

// Where the number part ends for a match that starts at `start`, taking the choices in the order of a
// backtracking search: the whole digits with the point and all fraction digits, then ever fewer fraction
// digits, then the whole digits alone, then ever fewer whole digits. Giving back digits can only help a unit
// that begins with a digit, so each step is one scan instead of a nested search.
std::optional<std::size_t> number_end_at(const CodePoints& text, std::size_t start, const CodePoints& unit,
                                         bool ignore_case) {
  // Worked case: in "12.5K" with unit "K", whole_end is 2, fraction_end is 4 and the unit sits at
  // 4, so the number is "12.5". In "12.5" with unit "5", no unit follows position 4, but
  // last_unit_in finds "5" at 3, so the number is "12." and its value is 12.
  const std::size_t whole_end = digit_run_end(text, start);
  if (whole_end < text.size() && text[whole_end] == '.') {
    const std::size_t fraction_end = digit_run_end(text, whole_end + 1);
    if (unit_after_space(text, fraction_end, unit, ignore_case)) return fraction_end;
    if (auto end = last_unit_in(text, whole_end + 1, fraction_end, unit, ignore_case)) return end;
  }
  if (unit_after_space(text, whole_end, unit, ignore_case)) return whole_end;
  // Starting at start + 1 keeps at least one whole digit, as the pattern's \d+ requires.
  return last_unit_in(text, start + 1, whole_end, unit, ignore_case);
}

// A start inside a run of digits has the same choices as the run's first digit, or fewer: only run starts
// are tried, which keeps the search linear in the text.
std::optional<double> find_number_before_unit(const CodePoints& text, const CodePoints& unit, bool ignore_case) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    // Skips every position that is not the first digit of a run.
    if (!is_digit(text[start]) || (start > 0 && is_digit(text[start - 1]))) continue;
    if (const auto end = number_end_at(text, start, unit, ignore_case)) return number_value(text, start, *end);
  }
  return std::nullopt;
}

// NaN, which infinity times a zero multiplier produces, counts as 0. Values at or beyond 2^63,
// which a double holds exactly, saturate instead of overflowing the cast.
std::int64_t truncate_to_count(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(value)) return 0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Fallback reading: skips to the first digit or comma, then reads that run and drops its commas,
// so "1,234 posts" gives 1234 and "1.5" gives 1. No digits gives 0, and a value past the int64
// range saturates.
std::int64_t first_digits_and_commas(const CodePoints& text) {
  std::size_t pos = 0;
  while (pos < text.size() && !is_digit(text[pos]) && text[pos] != ',') ++pos;
  std::int64_t value = 0;
  for (; pos < text.size() && (is_digit(text[pos]) || text[pos] == ','); ++pos) {
    if (text[pos] == ',') continue;
    const int digit = *unicode::decimal_digit_value(text[pos]);
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      return std::numeric_limits<std::int64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// The configuration used when no file can be read; message also consults it so that keys absent
// from older files still have text.
Config builtin_config() {
  return Config{
      {"currentLanguage", "en-US"},
      {"defaultLanguage", "en-US"},
      {"languages",
       {{"en-US",
         {{"ariaLabels",
           {{"subscribe", "Subscribe to @{username}"},
            {"unfollow", "Unfollow @{username}"},
            {"following", "Following @{username}"}}},
          {"suspendedText", Config::array({kLimitedNotice})},
          {"numberUnits", {{"K", 1000}, {"M", 1000000}}},
          {"messages", {{kNotSignedInMessage, kNotSignedIn}}}}}}},
  };
}

// An empty path when the link cannot be read; read_config and prepare_home_config_file treat that
// as having no default file.
fs::path default_config_file() {
  std::error_code error;
  // Windows: GetModuleFileNameW
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return executable.parent_path() / "lang" / "config.json";
}

// Errors from exists are ignored, so an unreachable file counts as absent. Only a file that exists
// but fails to read or parse is reported.
Config read_config(const fs::path& config_file, const fs::path& default_file) {
  std::error_code error;
  if (!config_file.empty() && fs::exists(config_file, error)) {
    auto config = read_json_file(config_file);
    if (config) return std::move(*config);
    output::write_plain_line("[Config] Failed to load " + config_file.string() + ": " + config.error());
  }
  if (!default_file.empty() && fs::exists(default_file, error)) {
    auto config = read_json_file(default_file);
    if (config) return std::move(*config);
  }
  return builtin_config();
}

// An existing file is never overwritten. When the copy fails the path is still returned, and
// read_config then falls back to the default file.
fs::path prepare_home_config_file(const fs::path& home, const fs::path& default_file) {
  const fs::path folder = home / ".brantel";
  const fs::path file = folder / kFileName;
  std::error_code error;
  fs::create_directories(folder, error);
  if (fs::exists(file, error) || default_file.empty() || !fs::exists(default_file, error)) return file;
  if (!fs::copy_file(default_file, file, error)) {
    output::write_plain_line("[Config] Failed to extract config: " + system_error_text(error.value()));
    return file;
  }
  output::write_plain_line("[Config] Extracted default config to: " + file.string());
  output::write_plain_line("[Config] You can edit this file to customize language settings");
  return file;
}

std::string current_language(const Config& config) {
  if (auto code = string_member(config, "currentLanguage")) return *code;
  if (auto code = string_member(config, "defaultLanguage")) return *code;
  return "en-US";
}

// An empty object, returned when no candidate or no "languages" object exists, makes every lookup
// on the entry come back empty.
Config language_entry(const Config& config, std::string_view lang) {
  const std::string code = lang.empty() ? current_language(config) : std::string(lang);
  const Config* languages = object_member(config, "languages");
  if (languages == nullptr) return Config::object();
  const std::string default_code = string_member(config, "defaultLanguage").value_or("en-US");
  for (const std::string& candidate : {code, default_code, std::string("en-US")}) {
    if (const Config* entry = object_member(*languages, candidate)) return *entry;
  }
  return Config::object();
}

std::string aria_label(const Config& config, std::string_view key, std::string_view username, std::string_view lang) {
  const auto template_in = [&](const Config& entry) {
    const Config* labels = object_member(entry, "ariaLabels");
    return labels == nullptr ? std::string() : string_member(*labels, key).value_or("");
  };
  std::string label = template_in(language_entry(config, lang));
  // A label missing in the chosen entry is taken from the en-US entry; when both lack it the
  // result is empty.
  if (label.empty()) label = template_in(language_entry(config, "en-US"));
  return replace_all(std::move(label), "{username}", username);
}

std::vector<std::string> suspended_texts(const Config& config, std::string_view lang) {
  const Config entry = language_entry(config, lang);
  const Config* texts = member(entry, "suspendedText");
  // Only a missing or non-array member gives the built-in notice; an array without strings yields
  // an empty list.
  if (texts == nullptr || !texts->is_array()) return {std::string(kLimitedNotice)};
  std::vector<std::string> result;
  for (const Config& text : *texts) {
    if (text.is_string()) result.push_back(text.get<std::string>());
  }
  return result;
}

std::string message(const Config& config, std::string_view key, std::string_view lang) {
  const auto text_in = [&](const Config& entry) {
    const Config* messages = object_member(entry, "messages");
    return messages == nullptr ? std::string() : string_member(*messages, key).value_or("");
  };
  // A file written before a message existed still gets its text.
  for (const Config& entry :
       {language_entry(config, lang), language_entry(config, "en-US"), language_entry(builtin_config(), "en-US")}) {
    if (std::string text = text_in(entry); !text.empty()) return text;
  }
  // With no text anywhere, the key itself is shown to the user.
  return std::string(key);
}

// File units are tried case-sensitively in the order the file lists them, and the first unit that
// matches anywhere wins, not the earliest match in the text. With the built-in units, "1.2K" gives
// 1.2 × 1000 = 1200.
std::int64_t parse_count(const Config& config, std::string_view text, std::string_view lang) {
  const CodePoints chars = trimmed(decode(text));
  const Config entry = language_entry(config, lang);
  if (const Config* units = object_member(entry, "numberUnits")) {
    for (const auto& [unit, multiplier] : units->items()) {
      // Units whose multiplier is not a number are skipped.
      if (!multiplier.is_number()) continue;
      if (auto number = find_number_before_unit(chars, decode(unit), false)) {
        return truncate_to_count(*number * multiplier.get<double>());
      }
    }
  }
  // These letters ignore ASCII case, so "1.5m", which the file's "M" misses, still gives 1500000.
  constexpr std::pair<char32_t, double> kCommonUnits[] = {{'K', 1e3}, {'M', 1e6}, {'B', 1e9}};
  for (const auto& [letter, multiplier] : kCommonUnits) {
    if (auto number = find_number_before_unit(chars, CodePoints(1, letter), true)) {
      return truncate_to_count(*number * multiplier);
    }
  }
  return first_digits_and_commas(chars);
}

// A path beside the database is only recorded: the file is neither created nor seeded, and
// read_config falls back while it is absent.
void init_config(const std::string& db_path) {
  if (!db_path.empty()) {
    config_file_in_use = fs::path(db_path).parent_path() / kFileName;
  } else {
    config_file_in_use = prepare_home_config_file(home_folder(), default_config_file());
  }
}

Config load_config() {
  // A getter called before init_config settles on the file under the home folder.
  if (!config_file_in_use) init_config("");
  return read_config(*config_file_in_use, default_config_file());
}

// Each getter reloads the file, so one lookup costs one read and parse.
std::string get_current_language() { return current_language(load_config()); }

Config get_language_config(std::string_view lang) { return language_entry(load_config(), lang); }

std::string get_aria_label(std::string_view key, std::string_view username, std::string_view lang) {
  return aria_label(load_config(), key, username, lang);
}

std::string get_subscribe_aria_label(std::string_view username, std::string_view lang) {
  return get_aria_label("subscribe", username, lang);
}

std::string get_unfollow_aria_label(std::string_view username, std::string_view lang) {
  return get_aria_label("unfollow", username, lang);
}

std::string get_following_aria_label(std::string_view username, std::string_view lang) {
  return get_aria_label("following", username, lang);
}

std::vector<std::string> get_suspended_texts(std::string_view lang) { return suspended_texts(load_config(), lang); }

std::string get_message(std::string_view key, std::string_view lang) { return message(load_config(), key, lang); }

std::int64_t parse_count_number(std::string_view text, std::string_view lang) {
  return parse_count(load_config(), text, lang);
}

}  // namespace lang
