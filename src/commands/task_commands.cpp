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
  TaskProfile profile;
  profile.arguments = [username](const std::string& database_path) {
    Arguments arguments = command_line("collect", database_path);
    if (username && !username->empty()) arguments = with(std::move(arguments), {"--username", *username});
    return arguments;
  };
  profile.relays = {{"log", "collector-log"}, {"user", "user-collected", DatabaseWrite::insert_user}};
  profile.result_rule = ResultRule::boolean_success;
  profile.second_counter = "inserted";
  profile.result_event = "collector-result";
  profile.error_event = "collector-error";
  profile.complete_key = "collect_complete";
  profile.failed_key = "collect_failed";
  profile.text_set = TextSet::localized;
  return profile;
}

TaskProfile checker_profile(std::int32_t months, std::int32_t delay_min, std::int32_t delay_max,
                            std::int32_t batch_size, std::int32_t rest_minutes) {
  std::string config = worker_config_text({{"months", months},
                                           {"delay_min", delay_min},
                                           {"delay_max", delay_max},
                                           {"batch_size", batch_size},
                                           {"rest_minutes", rest_minutes}});
  TaskProfile profile;
  profile.arguments = [config](const std::string& database_path) {
    return with(command_line("check", database_path), {"--config", config});
  };
  profile.relays = {{"log", "checker-log"},
                    {"check", "user-checked", DatabaseWrite::update_user_check},
                    {"progress", "checker-progress"},
                    {"paused", "checker-paused"},
                    {"unfollow_confirm", "unfollow-confirm"}};
  profile.result_rule = ResultRule::boolean_success;
  profile.second_counter = "inserted";
  profile.result_event = "checker-result";
  profile.error_event = "checker-error";
  profile.complete_key = "check_complete";
  profile.failed_key = "check_failed";
  profile.text_set = TextSet::localized;
  return profile;
}

TaskProfile recheck_inactive_profile(std::int32_t months, std::int32_t delay_min, std::int32_t delay_max) {
  std::string config = worker_config_text({{"months", months}, {"delay_min", delay_min}, {"delay_max", delay_max}});
  TaskProfile profile;
  profile.arguments = [config](const std::string& database_path) {
    return with(command_line("recheck", database_path), {"--config", config});
  };
  // The worker stores recheck results itself.
  profile.relays = {{"log", "action-log"}, {"progress", "recheck-progress"}, {"check", "user-checked"}};
  profile.result_rule = ResultRule::boolean_success;
  profile.second_counter = "updated";
  profile.result_event = "recheck-result";
  profile.error_event = "action-error";
  profile.complete_key = "recheck_complete";
  profile.failed_key = "recheck_failed";
  profile.text_set = TextSet::english;
  return profile;
}

TaskProfile unfollow_user_profile(const std::string& username) {
  TaskProfile profile;
  profile.arguments = [username](const std::string& database_path) {
    return with(command_line("unfollow", database_path),
                {"--username", username, "--delay-min", "1", "--delay-max", "2"});
  };
  profile.relays = {{"log", "action-log"}};
  profile.result_rule = ResultRule::result_type;
  profile.second_counter = std::nullopt;
  profile.result_event = "unfollow-result";
  profile.error_event = "action-error";
  profile.complete_key = "unfollow_complete";
  profile.failed_key = "unfollow_failed";
  profile.text_set = TextSet::localized;
  return profile;
}

TaskProfile auto_unfollow_profile(std::int32_t delay_min, std::int32_t delay_max) {
  TaskProfile profile;
  profile.arguments = [delay_min, delay_max](const std::string& database_path) {
    return with(command_line("unfollow", database_path),
                {"--delay-min", std::to_string(delay_min), "--delay-max", std::to_string(delay_max)});
  };
  profile.relays = {{"log", "action-log"}};
  profile.result_rule = ResultRule::result_type;
  profile.second_counter = "unfollowed";
  profile.result_event = "unfollow-result";
  profile.error_event = "action-error";
  profile.complete_key = "auto_unfollow_complete";
  profile.failed_key = "auto_unfollow_failed";
  profile.text_set = TextSet::english;
  return profile;
}

std::expected<SearchResult, std::string> run_collector(Guarded<Database>& db, const EventSink& events,
                                                       const std::optional<std::string>& username) {
  return run_worker_task(db, events, collector_profile(username));
}

std::expected<SearchResult, std::string> run_checker(Guarded<Database>& db, const EventSink& events,
                                                     std::int32_t months, std::int32_t delay_min,
                                                     std::int32_t delay_max, std::int32_t batch_size,
                                                     std::int32_t rest_minutes) {
  return run_worker_task(db, events, checker_profile(months, delay_min, delay_max, batch_size, rest_minutes));
}

std::expected<SearchResult, std::string> run_recheck_inactive(Guarded<Database>& db, const EventSink& events,
                                                              std::int32_t months, std::int32_t delay_min,
                                                              std::int32_t delay_max) {
  return run_worker_task(db, events, recheck_inactive_profile(months, delay_min, delay_max));
}

std::expected<SearchResult, std::string> unfollow_user(Guarded<Database>& db, const EventSink& events,
                                                       const std::string& username) {
  return run_worker_task(db, events, unfollow_user_profile(username));
}

std::expected<SearchResult, std::string> run_auto_unfollow(Guarded<Database>& db, const EventSink& events,
                                                           std::int32_t delay_min, std::int32_t delay_max) {
  return run_worker_task(db, events, auto_unfollow_profile(delay_min, delay_max));
}
