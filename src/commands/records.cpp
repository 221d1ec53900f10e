/*
 * Turns database rows into the JSON forms the page reads. task_progress_from_row copies the five
 * progress fields of a task row into a TaskProgress. Each to_json overload rebuilds its target as
 * an ordered object, so the keys come out in the order they are assigned. Optional text fields go
 * through text_or_null, so an absent value still appears under its key, as a JSON null. The
 * HistoryResponse form nests the ActionLog form for each of its logs.
 */
#include "commands/records.h"

namespace {

// An empty optional gives null, while an engaged one holding "" gives the empty string, so the
// page can tell "unknown" from "blank".
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Only these five fields are carried over; any other column of the row is not part of the progress
// form.
TaskProgress task_progress_from_row(const TaskRow& row) {
  return TaskProgress{.task_id = row.id,
                      .task_type = row.task_type,
                      .status = row.status,
                      .current_index = row.current_index,
                      .total_count = row.total_count};
}

void to_json(nlohmann::ordered_json& json, const User& user) {
  // Assigning a fresh object first discards whatever the target held, so no stale keys survive and
  // insertion order is the key order.
  json = nlohmann::ordered_json::object();
  json["id"] = user.id;
  json["username"] = user.username;
  json["display_name"] = text_or_null(user.display_name);
  json["avatar_url"] = text_or_null(user.avatar_url);
  json["bio"] = text_or_null(user.bio);
  json["followers_count"] = user.followers_count;
  json["following_count"] = user.following_count;
  json["last_post_at"] = text_or_null(user.last_post_at);
  json["last_reply_at"] = text_or_null(user.last_reply_at);
  json["last_checked_at"] = text_or_null(user.last_checked_at);
  json["is_inactive"] = user.is_inactive;
  json["is_suspended"] = user.is_suspended;
  json["unfollowed"] = user.unfollowed;
  json["unfollowed_at"] = text_or_null(user.unfollowed_at);
  json["created_at"] = user.created_at;
  json["updated_at"] = user.updated_at;
}

void to_json(nlohmann::ordered_json& json, const ActionLog& log) {
  json = nlohmann::ordered_json::object();
  json["id"] = log.id;
  json["username"] = log.username;
  json["action_type"] = log.action_type;
  json["status"] = log.status;
  json["detail"] = text_or_null(log.detail);
  json["created_at"] = log.created_at;
}

void to_json(nlohmann::ordered_json& json, const HistoryResponse& history) {
  json = nlohmann::ordered_json::object();
  // Each log is written through the ActionLog overload, in vector order; total is copied as given
  // and is not derived from logs.size().
  json["logs"] = history.logs;
  json["total"] = history.total;
}

void to_json(nlohmann::ordered_json& json, const TaskProgress& progress) {
  json = nlohmann::ordered_json::object();
  json["task_id"] = progress.task_id;
  json["task_type"] = progress.task_type;
  json["status"] = progress.status;
  json["current_index"] = progress.current_index;
  json["total_count"] = progress.total_count;
}
