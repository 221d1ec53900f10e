/*
 * Builds the TaskProfile for each of the five worker tasks and runs it. Each profile factory
 * captures its command's arguments by value in an `arguments` lambda that, given the database
 * path, produces the worker's argument list: a sub-command, the fixed debugging endpoint, the
 * database path, then flags for that task. The profile also pairs worker report lines with page
 * events (some with a database write), names the result and error events, and names the complete
 * and failed text keys. Each run_* function builds its profile and hands it, with the database,
 * worker slot and event sink, to run_worker_task, returning that result unchanged.
 */
#include "commands/task_commands.h"

#include <utility>
#include <vector>

#include "common/protocol.h"
#include "database/database.h"

namespace {

using Arguments = std::vector<std::string>;
namespace report_line = protocol::line;
namespace page_event = protocol::event;
namespace report_key = protocol::key;

// The compact WorkerConfig text: keys in the given order, decimal values, no spaces.
std::string worker_config_text(const std::vector<std::pair<const char*, std::int32_t>>& entries) {
  // Example: {{"months", 6}, {"delay_min", 3}} yields {"months":6,"delay_min":3}. Keys are copied
  // verbatim without escaping, so they must be plain names; to_string gives a negative value its
  // leading minus.
  std::string text = "{";
  for (const auto& [key, value] : entries) {
    // A size above 1 means an entry already follows the opening brace, so commas go only between
    // entries; an empty list gives "{}".
    if (text.size() > 1) text += ",";
    text += "\"" + std::string(key) + "\":" + std::to_string(value);
  }
  return text + "}";
}

Arguments command_line(const char* sub_command, const std::string& database_path) {
  return {sub_command, "--cdp-url", kWorkerEndpoint, "--db-path", database_path};
}

// The vector is taken by value and returned extended, so a caller can pass a temporary or a moved
// list and chain the result.
Arguments with(Arguments arguments, std::initializer_list<std::string> more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

}  // namespace

// The username is captured by value because the lambda is stored in the profile and may run after
// the caller's argument is gone.
TaskProfile collector_profile(const std::optional<std::string>& username) {
  return TaskProfile{
      .command = "run_collector",
      .arguments =
          [username](const std::string& database_path) {
            Arguments arguments = command_line("collect", database_path);
            // An absent username and an empty one are treated alike: neither adds the --username
            // flag.
            if (username && !username->empty()) arguments = with(std::move(arguments), {"--username", *username});
            return arguments;
          },
      .relays = {{report_line::kLog, page_event::kCollectorLog},
                 {report_line::kUser, page_event::kUserCollected, DatabaseWrite::insert_user}},
      .result_rule = ResultRule::boolean_success,
      .second_counter = report_key::kInserted,
      .result_event = page_event::kCollectorResult,
      .error_event = page_event::kCollectorError,
      .complete_key = "collect_complete",
      .failed_key = "collect_failed",
      .text_set = TextSet::localized,
  };
}

// The five numbers are turned into config text once, when the profile is built. Example: 6, 5, 10,
// 20, 30 gives {"months":6,"delay_min":5,"delay_max":10,"batch_size":20,"rest_minutes":30}. Its
// check relay also names DatabaseWrite::update_user_check.
TaskProfile checker_profile(std::int32_t months, std::int32_t delay_min, std::int32_t delay_max,
                            std::int32_t batch_size, std::int32_t rest_minutes) {
  std::string config = worker_config_text({{"months", months},
                                           {"delay_min", delay_min},
                                           {"delay_max", delay_max},
                                           {"batch_size", batch_size},
                                           {"rest_minutes", rest_minutes}});
  return TaskProfile{
      .command = "run_checker",
      .arguments =
          [config](const std::string& database_path) {
            // "--config" and the JSON text are two separate elements after the common prefix, so
            // the text needs no quoting of its own.
            return with(command_line("check", database_path), {"--config", config});
          },
      .relays = {{report_line::kLog, page_event::kCheckerLog},
                 {report_line::kCheck, page_event::kUserChecked, DatabaseWrite::update_user_check},
                 {report_line::kProgress, page_event::kCheckerProgress},
                 {report_line::kPaused, page_event::kCheckerPaused},
                 {report_line::kUnfollowConfirm, page_event::kUnfollowConfirm}},
      .result_rule = ResultRule::boolean_success,
      .second_counter = report_key::kInserted,
      .result_event = page_event::kCheckerResult,
      .error_event = page_event::kCheckerError,
      .complete_key = "check_complete",
      .failed_key = "check_failed",
      .text_set = TextSet::localized,
  };
}

// Only three keys go into this config; batch_size and rest_minutes are not sent. Unlike the
// checker profile, the check relay here names no DatabaseWrite. The second counter is read under
// the updated key, and the English text set is used.
TaskProfile recheck_inactive_profile(std::int32_t months, std::int32_t delay_min, std::int32_t delay_max) {
  std::string config = worker_config_text({{"months", months}, {"delay_min", delay_min}, {"delay_max", delay_max}});
  return TaskProfile{
      .command = "run_recheck_inactive",
      .arguments =
          [config](const std::string& database_path) {
            return with(command_line("recheck", database_path), {"--config", config});
          },
      // The worker stores recheck results itself.
      .relays = {{report_line::kLog, page_event::kActionLog},
                 {report_line::kProgress, page_event::kRecheckProgress},
                 {report_line::kCheck, page_event::kUserChecked}},
      .result_rule = ResultRule::boolean_success,
      .second_counter = report_key::kUpdated,
      .result_event = page_event::kRecheckResult,
      .error_event = page_event::kActionError,
      .complete_key = "recheck_complete",
      .failed_key = "recheck_failed",
      .text_set = TextSet::english,
  };
}

// The delay bounds are fixed at "1" and "2" rather than taken from the caller. With no second
// counter, only the result_type rule shapes the result.
TaskProfile unfollow_user_profile(const std::string& username) {
  return TaskProfile{
      .command = "unfollow_user",
      .arguments =
          [username](const std::string& database_path) {
            return with(command_line("unfollow", database_path),
                        {"--username", username, "--delay-min", "1", "--delay-max", "2"});
          },
      .relays = {{report_line::kLog, page_event::kActionLog}},
      .result_rule = ResultRule::result_type,
      .second_counter = std::nullopt,
      .result_event = page_event::kUnfollowResult,
      .error_event = page_event::kActionError,
      .complete_key = "unfollow_complete",
      .failed_key = "unfollow_failed",
      .text_set = TextSet::localized,
  };
}

// Uses the same "unfollow" sub-command as unfollow_user, but without --username, and with the
// caller's delays converted by to_string. Example: 3 and 8 append {"--delay-min", "3",
// "--delay-max", "8"}. Nothing here checks that the minimum is at most the maximum.
TaskProfile auto_unfollow_profile(std::int32_t delay_min, std::int32_t delay_max) {
  return TaskProfile{
      .command = "run_auto_unfollow",
      .arguments =
          [delay_min, delay_max](const std::string& database_path) {
            return with(command_line("unfollow", database_path),
                        {"--delay-min", std::to_string(delay_min), "--delay-max", std::to_string(delay_max)});
          },
      .relays = {{report_line::kLog, page_event::kActionLog}},
      .result_rule = ResultRule::result_type,
      .second_counter = report_key::kUnfollowed,
      .result_event = page_event::kUnfollowResult,
      .error_event = page_event::kActionError,
      .complete_key = "auto_unfollow_complete",
      .failed_key = "auto_unfollow_failed",
      .text_set = TextSet::english,
  };
}

// Like the four bodies below, this builds the profile from its arguments and returns
// run_worker_task's SearchResult or error text unchanged. The calling thread stays in this call
// for the whole worker run.
std::expected<SearchResult, std::string> run_collector(Guarded<Database>& db, WorkerSlot& workers,
                                                       const EventSink& events,
                                                       const std::optional<std::string>& username) {
  return run_worker_task(db, workers, events, collector_profile(username));
}

std::expected<SearchResult, std::string> run_checker(Guarded<Database>& db, WorkerSlot& workers,
                                                     const EventSink& events, std::int32_t months,
                                                     std::int32_t delay_min, std::int32_t delay_max,
                                                     std::int32_t batch_size, std::int32_t rest_minutes) {
  return run_worker_task(db, workers, events, checker_profile(months, delay_min, delay_max, batch_size, rest_minutes));
}

std::expected<SearchResult, std::string> run_recheck_inactive(Guarded<Database>& db, WorkerSlot& workers,
                                                              const EventSink& events, std::int32_t months,
                                                              std::int32_t delay_min, std::int32_t delay_max) {
  return run_worker_task(db, workers, events, recheck_inactive_profile(months, delay_min, delay_max));
}

std::expected<SearchResult, std::string> unfollow_user(Guarded<Database>& db, WorkerSlot& workers,
                                                       const EventSink& events, const std::string& username) {
  return run_worker_task(db, workers, events, unfollow_user_profile(username));
}

std::expected<SearchResult, std::string> run_auto_unfollow(Guarded<Database>& db, WorkerSlot& workers,
                                                           const EventSink& events, std::int32_t delay_min,
                                                           std::int32_t delay_max) {
  return run_worker_task(db, workers, events, auto_unfollow_profile(delay_min, delay_max));
}
