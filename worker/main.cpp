#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <expected>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auto_unfollow.h"
#include "checker.h"
#include "collector.h"
#include "recheck_inactive.h"
#include "report.h"

namespace {

constexpr int kUsageErrorStatus = 2;
constexpr int kFailureStatus = 1;
constexpr const char* kDefaultEndpoint = "http://127.0.0.1:9222";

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
  std::string delay_min = "5";
  std::string delay_max = "10";
};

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
    [](std::string& text) { return parse_decimal(text) ? std::string() : "invalid int value: '" + text + "'"; }, "INT");

void add_common_options(CLI::App& command, CommonOptions& options) {
  command.add_option("--cdp-url", options.cdp_url, "Chrome CDP URL")->capture_default_str();
  command.add_option("--db-path", options.db_path, "SQLite database path")->required();
}

CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description) {
  CLI::App* command = app.add_subcommand(name, description);
  command->group("Available commands");
  return command;
}

std::optional<std::string> handle_or_none(const std::string& username) {
  if (username.empty()) return std::nullopt;
  return username;
}

std::expected<nlohmann::json, std::string> parse_worker_config(const std::string& text) {
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected("--config is not valid JSON: " + std::string(e.what()));
  }
  if (!config.is_object()) {
    return std::unexpected("--config must be a JSON object, not " + std::string(config.type_name()));
  }
  return config;
}

int run_collect(const CollectOptions& options) {
  return run_collector(options.common.cdp_url, options.common.db_path, handle_or_none(options.username));
}

int run_check(const CheckOptions& options) {
  const auto config = parse_worker_config(options.config);
  if (!config) {
    std::cerr << "brantel check: error: " << config.error() << std::endl;
    return kFailureStatus;
  }
  const std::int64_t start_index = options.resume ? get_saved_progress(options.common.db_path) : 0;
  return run_checker(options.common.cdp_url, options.common.db_path, *config, start_index);
}

int run_recheck(const RecheckOptions& options) {
  const auto config = parse_worker_config(options.config);
  if (!config) {
    std::cerr << "brantel recheck: error: " << config.error() << std::endl;
    return kFailureStatus;
  }
  return run_recheck_inactive(options.common.cdp_url, options.common.db_path, *config);
}

int run_unfollow(const UnfollowOptions& options) {
  return run_auto_unfollow(options.common.cdp_url, options.common.db_path, *parse_decimal(options.delay_min),
                           *parse_decimal(options.delay_max), handle_or_none(options.username));
}

// Usage line of the command where parsing stopped, then the problem, as on a shell.
int report_usage_error(const CLI::App& app, const CLI::ParseError& error) {
  const CLI::App* context = &app;
  std::string name = app.get_name();
  for (const CLI::App* selected = &app; !selected->get_subcommands().empty();) {
    selected = selected->get_subcommands().front();
    context = selected;
    name += " " + selected->get_name();
  }
  std::cerr << CLI::Formatter().make_usage(context, name) << name << ": error: " << error.what() << std::endl;
  return kUsageErrorStatus;
}

template <typename Options>
int run_guarded(const char* command, int (*run)(const Options&), const Options& options) {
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
  report::ignore_broken_pipe();

  CLI::App app{"Corvane", "brantel"};
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.require_subcommand(0, 1);

  CollectOptions collect;
  CLI::App* collect_command = add_command(app, "collect", "Collect following list");
  add_common_options(*collect_command, collect.common);
  collect_command->add_option("--username", collect.username, "Target username");

  CheckOptions check;
  CLI::App* check_command = add_command(app, "check", "Detect inactive accounts");
  add_common_options(*check_command, check.common);
  check_command->add_option("--config", check.config, "JSON config string")->capture_default_str();
  check_command->add_flag("--resume", check.resume, "Resume from last progress");

  RecheckOptions recheck;
  CLI::App* recheck_command = add_command(app, "recheck", "inactiveRecheck");
  add_common_options(*recheck_command, recheck.common);
  recheck_command->add_option("--config", recheck.config, "JSON config string")->capture_default_str();

  UnfollowOptions unfollow;
  CLI::App* unfollow_command = add_command(app, "unfollow", "Autounfollow");
  add_common_options(*unfollow_command, unfollow.common);
  unfollow_command->add_option("--username", unfollow.username, "Only unfollow one username");
  unfollow_command->add_option("--delay-min", unfollow.delay_min, "Min delay seconds")
      ->check(kDecimalInteger)
      ->capture_default_str();
  unfollow_command->add_option("--delay-max", unfollow.delay_max, "Max delay seconds")
      ->check(kDecimalInteger)
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    return report_usage_error(app, error);
  }

  if (collect_command->parsed()) return run_guarded("collect", run_collect, collect);
  if (check_command->parsed()) return run_guarded("check", run_check, check);
  if (recheck_command->parsed()) return run_guarded("recheck", run_recheck, recheck);
  if (unfollow_command->parsed()) return run_guarded("unfollow", run_unfollow, unfollow);
  std::cout << app.help() << std::flush;
  return 0;
}
