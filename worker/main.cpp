/*
 * Parses the command line into exactly one of four tasks, checks that task's inputs, and hands it
 * a claimed browser session. Each sub-command binds an options struct through its setup function.
 * An option given before the sub-command is caught before parsing, and any parse problem prints a
 * usage line and exits with status 2. A chosen task runs under run_guarded. Failures found before
 * the task's work are logged and told as a failed result line with exit status 0. Only unusable
 * --config text and uncaught exceptions give status 1.
 */
#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <expected>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account_store.h"
#include "auto_unfollow.h"
#include "browser_session.h"
#include "checker.h"
#include "collector.h"
#include "output.h"
#include "parent_watch.h"
#include "recheck_inactive.h"
#include "report.h"
#include "settings.h"
#include "stop_request.h"

namespace {

// Exit status for a command-line problem, kept apart from kFailureStatus so a caller can tell bad
// arguments from a failed run.
constexpr int kUsageErrorStatus = 2;
// Returned for --config text that is not a usable JSON object and for any exception that escapes a
// task.
constexpr int kFailureStatus = 1;
constexpr const char* kDefaultEndpoint = "http://127.0.0.1:9222";

// The options every sub-command shares; add_common_options binds them, and --db-path is required
// on each.
struct CommonOptions {
  std::string cdp_url = kDefaultEndpoint;
  std::string db_path;
};

struct CollectOptions {
  CommonOptions common;
  std::string username;
};

struct CheckOptions {
  CommonOptions common;
  // An empty JSON object, which parse_worker_config accepts.
  std::string config = "{}";
  bool resume = false;
};

struct RecheckOptions {
  CommonOptions common;
  std::string config = "{}";
};

struct UnfollowOptions {
  CommonOptions common;
  std::string username;
  // Kept as text so kDecimalInteger can validate it; run_unfollow converts it only after parsing
  // has accepted it.
  std::string delay_min = "5";
  std::string delay_max = "10";
};

// Accepts one optional leading '+', then what std::from_chars reads in base 10, which allows a
// '-'. It rejects empty text, trailing characters and values beyond int64. For example, "+7" gives
// 7, "010" gives 10, and "0x10" stops at 'x', so it is rejected. A lone "+" and " 5" are rejected
// too.
std::optional<std::int64_t> parse_decimal(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  std::int64_t value = 0;
  const auto [rest, error] = std::from_chars(begin, end, value, 10);
  if (begin == end || error != std::errc() || rest != end) return std::nullopt;
  return value;
}

// The parser's own integer reading would take "010" as octal and "0x10" as hex.
const CLI::Validator kDecimalInteger(
    [](std::string& text) { return parse_decimal(text) ? std::string() : "invalid int value: '" + text + "'"; }, "");

void add_common_options(CLI::App& command, CommonOptions& options) {
  command.add_option("--cdp-url", options.cdp_url, "Chrome CDP URL")->capture_default_str();
  command.add_option("--db-path", options.db_path, "SQLite database path")->required();
}

// The group puts every sub-command under one heading in the help text.
CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description) {
  CLI::App* command = app.add_subcommand(name, description);
  command->group("Available commands");
  return command;
}

// How a task tells a failure that ends it before its work: its failure log line, then its result line.
struct TaskFailure {
  const char* log_prefix;
  // For a leveled task the failure line is logged at "error"; otherwise it is logged with no
  // level.
  bool leveled;  // the collect and check tasks' log lines carry a level
  // The counter named in the result line, reported as zero.
  report::Counter counter;
};

constexpr TaskFailure kCollectFailure{"Collection failed: ", true, report::Counter::inserted};
constexpr TaskFailure kCheckFailure{"Check failed: ", true, report::Counter::inserted};
constexpr TaskFailure kRecheckFailure{"Recheck failed: ", false, report::Counter::updated};
constexpr TaskFailure kUnfollowFailure{"Auto unfollow failed: ", false, report::Counter::unfollowed};

// Logs the prefixed message, then emits a failed result with zero counts. It returns 0, so the
// process exits successfully and the failure travels only in the result line. For example, a claim
// failure "m" in collect logs "Collection failed: m" at level error.
int fail_before_work(const TaskFailure& task, const std::string& message) {
  const std::string line = task.log_prefix + message;
  report::log(line, task.leveled ? std::optional<std::string_view>("error") : std::nullopt);
  report::emit_result(false, 0, task.counter, 0, message);
  return 0;
}

// The handle of --username; none when the option is absent or empty.
std::expected<std::optional<std::string>, std::string> handle_or_none(const std::string& username) {
  // A non-empty name goes through browser_session::given_handle, whose error string becomes the
  // task's failure.
  if (username.empty()) return std::nullopt;
  return browser_session::given_handle(username);
}

// Text that is not a JSON object is a usage problem; a number beyond the range of a double is valid JSON
// that no task can use, so it becomes the task's failure.
struct ConfigError {
  bool usable_json;
  std::string text;
};

// nlohmann's out_of_range message starts with a bracketed exception id, which is cut at "] " so
// only the description follows "Invalid config: ". Valid JSON of another type, such as "[]", gives
// "--config must be a JSON object, not array".
std::expected<nlohmann::json, ConfigError> parse_worker_config(const std::string& text) {
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(ConfigError{false, "--config is not valid JSON: " + std::string(e.what())});
  } catch (const nlohmann::json::out_of_range& e) {
    const std::string what = e.what();
    return std::unexpected(ConfigError{true, "Invalid config: " + what.substr(what.find("] ") + 2)});
  }
  if (!config.is_object()) {
    return std::unexpected(
        ConfigError{false, "--config must be a JSON object, not " + std::string(config.type_name())});
  }
  return config;
}

int run_collect(const CollectOptions& options) {
  // The handle is checked before the browser is claimed, so a bad --username fails without
  // touching the browser.
  const auto handle = handle_or_none(options.username);
  if (!handle) return fail_before_work(kCollectFailure, handle.error());
  auto claimed = browser_session::claim(options.common.cdp_url);
  if (!claimed) return fail_before_work(kCollectFailure, claimed.error());
  return run_collector(std::move(*claimed), options.common.db_path, *handle);
}

// The --config object, its delay range checked. Otherwise the exit status of a run that ends here: an unusable
// text is told on standard error and the task is not started; the other problems are the task's failure.
std::expected<nlohmann::json, int> worker_config(const char* command, const std::string& text,
                                                 const TaskFailure& task) {
  auto config = parse_worker_config(text);
  // JSON that parses but carries an unusable number is told as the task's failure, so the run
  // exits 0.
  if (!config && config.error().usable_json) return std::unexpected(fail_before_work(task, config.error().text));
  if (!config) {
    // Printed as, for example, "brantel check: error: --config is not valid JSON: ...", followed
    // by status 1.
    std::cerr << "brantel " << command << ": error: " << config.error().text << std::endl;
    return std::unexpected(kFailureStatus);
  }
  // A range no delay can be drawn from would otherwise surface only after the first account has been worked.
  // A value that is not a whole number is left to the task, which tells it as its own failure.
  const settings::Settings defaults;
  const auto delay_min = settings::config_integer(*config, "delay_min", defaults.delay_min);
  const auto delay_max = settings::config_integer(*config, "delay_max", defaults.delay_max);
  // The range is checked only when both values read as integers.
  if (delay_min && delay_max) {
    if (const auto problem = settings::delay_range_problem(*delay_min, *delay_max)) {
      return std::unexpected(fail_before_work(task, *problem));
    }
  }
  return std::move(*config);
}

int run_check(const CheckOptions& options) {
  // The config is checked before the browser is claimed, so a bad config never takes the session.
  const auto config = worker_config("check", options.config, kCheckFailure);
  if (!config) return config.error();
  auto claimed = browser_session::claim(options.common.cdp_url);
  if (!claimed) return fail_before_work(kCheckFailure, claimed.error());
  // With --resume, the saved progress from the database is the first account index; otherwise the
  // run starts at 0.
  const std::int64_t start_index = options.resume ? account_store::saved_progress(options.common.db_path) : 0;
  return run_checker(std::move(*claimed), options.common.db_path, *config, start_index);
}

int run_recheck(const RecheckOptions& options) {
  const auto config = worker_config("recheck", options.config, kRecheckFailure);
  if (!config) return config.error();
  auto claimed = browser_session::claim(options.common.cdp_url);
  if (!claimed) return fail_before_work(kRecheckFailure, claimed.error());
  return run_recheck_inactive(std::move(*claimed), options.common.db_path, *config);
}

int run_unfollow(const UnfollowOptions& options) {
  // The dereference relies on kDecimalInteger having accepted any given value; the defaults "5"
  // and "10" parse as well.
  const std::int64_t delay_min = *parse_decimal(options.delay_min);
  const std::int64_t delay_max = *parse_decimal(options.delay_max);
  // The delay range is checked first, so a bad range fails before the handle check or the browser
  // claim.
  if (const auto problem = settings::delay_range_problem(delay_min, delay_max)) {
    return fail_before_work(kUnfollowFailure, *problem);
  }
  const auto handle = handle_or_none(options.username);
  if (!handle) return fail_before_work(kUnfollowFailure, handle.error());
  auto claimed = browser_session::claim(options.common.cdp_url);
  if (!claimed) return fail_before_work(kUnfollowFailure, claimed.error());
  return run_auto_unfollow(std::move(*claimed), options.common.db_path, delay_min, delay_max, *handle);
}

CLI::App* setup_collect(CLI::App& app, CollectOptions& options) {
  CLI::App* command = add_command(app, "collect", "Collect following list");
  add_common_options(*command, options.common);
  command->add_option("--username", options.username, "Target username");
  return command;
}

CLI::App* setup_check(CLI::App& app, CheckOptions& options) {
  CLI::App* command = add_command(app, "check", "Detect inactive accounts");
  add_common_options(*command, options.common);
  command->add_option("--config", options.config, "JSON config string")->capture_default_str();
  command->add_flag("--resume", options.resume, "Resume from last progress");
  return command;
}

CLI::App* setup_recheck(CLI::App& app, RecheckOptions& options) {
  CLI::App* command = add_command(app, "recheck", "inactiveRecheck");
  add_common_options(*command, options.common);
  command->add_option("--config", options.config, "JSON config string")->capture_default_str();
  return command;
}

void add_delay_option(CLI::App& command, const std::string& name, std::string& seconds, const std::string& help) {
  // "INT" names the value in the help. The validator rejects what parse_decimal rejects, so "010"
  // is refused only if it fails there and is never read as octal.
  command.add_option(name, seconds, help)->type_name("INT")->check(kDecimalInteger)->capture_default_str();
}

CLI::App* setup_unfollow(CLI::App& app, UnfollowOptions& options) {
  CLI::App* command = add_command(app, "unfollow", "Autounfollow");
  add_common_options(*command, options.common);
  command->add_option("--username", options.username, "Only unfollow one username");
  add_delay_option(*command, "--delay-min", options.delay_min, "Min delay seconds");
  add_delay_option(*command, "--delay-max", options.delay_max, "Max delay seconds");
  return command;
}

bool some_command_has_option(const CLI::App& app, const std::string& name) {
  // An empty filter returns every defined sub-command, whether or not it was given.
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_option_no_throw(name) != nullptr) return true;
  }
  return false;
}

// The parser would otherwise blame the sub-command for a missing --db-path that was given before it. An option
// that no sub-command has is left to the parser, which calls it unexpected.
std::optional<std::string> option_before_command(const CLI::App& app, int argc, char** argv) {
  // Only argv[1] is examined. For "brantel --db-path=a.db check", the name is "--db-path", which a
  // sub-command defines, so it is reported. A first argument that does not start with "-", such as
  // "check", is left to the parser.
  if (argc < 2) return std::nullopt;
  const std::string first = argv[1];
  if (first == "-h" || first == "--help" || !first.starts_with("-")) return std::nullopt;
  const std::string name = first.substr(0, first.find('='));
  if (!some_command_has_option(app, name)) return std::nullopt;
  return name;
}

// Usage line of the command where parsing stopped, then the problem, as on a shell.
void report_usage_error(const CLI::App& app, const std::string& problem) {
  const CLI::App* context = &app;
  std::string name = app.get_name();
  // After parsing, get_subcommands() lists the selected sub-commands, so the walk follows the
  // chain the command line chose. Before parsing it finds none, and the usage is the top-level
  // one, "brantel".
  for (const CLI::App* selected = &app; !selected->get_subcommands().empty();) {
    selected = selected->get_subcommands().front();
    context = selected;
    name += " " + selected->get_name();
  }
  // The output is the usage line, then, for example, "brantel check: error: <problem>".
  std::cerr << CLI::Formatter().make_usage(context, name) << name << ": error: " << problem << std::endl;
}

template <typename Options>
int run_guarded(const char* command, int (*run)(const Options&), const Options& options) {
  // The watch starts only when a task actually runs, never for help or usage errors.
  parent_watch::start_if_asked();
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "brantel " << command << ": unhandled error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "brantel " << command << ": unhandled error of unknown kind" << std::endl;
  }
  return kFailureStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // This comes first, so any write to a closed pipe, even help or usage text, fails as an error
  // instead of ending the process.
  output::ignore_broken_pipe();
  stop_request::install();

  CLI::App app{"Corvane", "brantel"};
  // A repeated option keeps its last value, so "--delay-min 3 --delay-min 4" gives 4.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Zero or one sub-command is allowed; with none, the help is printed below.
  app.require_subcommand(0, 1);

  // These structs must outlive app.parse, because the options write into their fields.
  CollectOptions collect;
  CheckOptions check;
  RecheckOptions recheck;
  UnfollowOptions unfollow;
  CLI::App* collect_command = setup_collect(app, collect);
  CLI::App* check_command = setup_check(app, check);
  CLI::App* recheck_command = setup_recheck(app, recheck);
  CLI::App* unfollow_command = setup_unfollow(app, unfollow);

  // This runs before app.parse, so the misplaced option is named instead of a missing --db-path
  // being blamed on the sub-command.
  if (const auto misplaced = option_before_command(app, argc, argv)) {
    report_usage_error(app, *misplaced + " belongs after the sub-command");
    return kUsageErrorStatus;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // app.exit prints the help and returns its status.
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    // Any other parse error prints the usage of the command where parsing stopped and returns
    // status 2.
    report_usage_error(app, error.what());
    return kUsageErrorStatus;
  }

  // At most one sub-command can be parsed, so at most one of these tests succeeds.
  if (collect_command->parsed()) return run_guarded("collect", run_collect, collect);
  if (check_command->parsed()) return run_guarded("check", run_check, check);
  if (recheck_command->parsed()) return run_guarded("recheck", run_recheck, recheck);
  if (unfollow_command->parsed()) return run_guarded("unfollow", run_unfollow, unfollow);
  // With no sub-command, the help goes to standard output and the exit status is 0.
  std::cout << app.help() << std::flush;
  return 0;
}
