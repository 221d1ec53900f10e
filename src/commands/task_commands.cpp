#include "commands/task_commands.h"

#include <utility>
#include <vector>

#include "database/database.h"

namespace {

using Arguments = std::vector<std::string>;

// The compact WorkerConfig text: keys in the given order, decimal values, no spaces.
std::string worker_config_text(const std::vector<std::pair<const char*, std::int32_t>>& entries) {
  std::string text = "{";
  for (const auto& [key, value] : entries) {
    if (text.size() > 1) text += ",";
    text += "\"" + std::string(key) + "\":" + std::to_string(value);
  }
  return text + "}";
}

Arguments command_line(const char* sub_command, const std::string& database_path) {
  return {sub_command, "--cdp-url", worker_endpoint, "--db-path", database_path};
}

Arguments with(Arguments arguments, std::initializer_list<std::string> more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

}  // namespace

TaskProfile collector_profile(const std::optional<std::string>& username) {
  return TaskProfile{
      .arguments =
          [username](const std::string& database_path) {
            Arguments arguments = command_line("collect", database_path);
            if (username && !username->empty()) arguments = with(std::move(arguments), {"--username", *username});
            return arguments;
          },
      .relays = {{"log", "collector-log"}, {"user", "user-collected", DatabaseWrite::insert_user}},
      .result_rule = ResultRule::boolean_success,
      .second_counter = "inserted",
      .result_event = "collector-result",
      .error_event = "collector-error",
      .complete_key = "collect_complete",
      .failed_key = "collect_failed",
      .text_set = TextSet::localized,
  };
}

TaskProfile checker_profile(std::int32_t months, std::int32_t delay_min, std::int32_t delay_max,
                            std::int32_t batch_size, std::int32_t rest_minutes) {
  std::string config = worker_config_text({{"months", months},
                                           {"delay_min", delay_min},
                                           {"delay_max", delay_max},
                                           {"batch_size", batch_size},
                                           {"rest_minutes", rest_minutes}});
  return TaskProfile{
      .arguments =
          [config](const std::string& database_path) {
            return with(command_line("check", database_path), {"--config", config});
          },
      .relays = {{"log", "checker-log"},
                 {"check", "user-checked", DatabaseWrite::update_user_check},
                 {"progress", "checker-progress"},
                 {"paused", "checker-paused"},
                 {"unfollow_confirm", "unfollow-confirm"}},
      .result_rule = ResultRule::boolean_success,
      .second_counter = "inserted",
      .result_event = "checker-result",
      .error_event = "checker-error",
      .complete_key = "check_complete",
      .failed_key = "check_failed",
      .text_set = TextSet::localized,
  };
}

TaskProfile recheck_inactive_profile(std::int32_t months, std::int32_t delay_min, std::int32_t delay_max) {
  std::string config = worker_config_text({{"months", months}, {"delay_min", delay_min}, {"delay_max", delay_max}});
  return TaskProfile{
      .arguments =
          [config](const std::string& database_path) {
            return with(command_line("recheck", database_path), {"--config", config});
          },
      // The worker stores recheck results itself.
      .relays = {{"log", "action-log"}, {"progress", "recheck-progress"}, {"check", "user-checked"}},
      .result_rule = ResultRule::boolean_success,
      .second_counter = "updated",
      .result_event = "recheck-result",
      .error_event = "action-error",
      .complete_key = "recheck_complete",
      .failed_key = "recheck_failed",
      .text_set = TextSet::english,
  };
}

TaskProfile unfollow_user_profile(const std::string& username) {
  return TaskProfile{
      .arguments =
          [username](const std::string& database_path) {
            return with(command_line("unfollow", database_path),
                        {"--username", username, "--delay-min", "1", "--delay-max", "2"});
          },
      .relays = {{"log", "action-log"}},
      .result_rule = ResultRule::result_type,
      .second_counter = std::nullopt,
      .result_event = "unfollow-result",
      .error_event = "action-error",
      .complete_key = "unfollow_complete",
      .failed_key = "unfollow_failed",
      .text_set = TextSet::localized,
  };
}

TaskProfile auto_unfollow_profile(std::int32_t delay_min, std::int32_t delay_max) {
  return TaskProfile{
      .arguments =
          [delay_min, delay_max](const std::string& database_path) {
            return with(command_line("unfollow", database_path),
                        {"--delay-min", std::to_string(delay_min), "--delay-max", std::to_string(delay_max)});
          },
      .relays = {{"log", "action-log"}},
      .result_rule = ResultRule::result_type,
      .second_counter = "unfollowed",
      .result_event = "unfollow-result",
      .error_event = "action-error",
      .complete_key = "auto_unfollow_complete",
      .failed_key = "auto_unfollow_failed",
      .text_set = TextSet::english,
  };
}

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
