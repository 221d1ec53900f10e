/*
 * Declares the five task profiles, the five task command bodies that run them, and the worker
 * endpoint that every task's argument list begins with. Each body takes the shared database behind
 * its lock, the worker slot and the event sink, followed by the values of its own command.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "commands/events.h"
#include "commands/guarded.h"
#include "commands/search_result.h"
#include "commands/task_runner.h"

// A forward declaration is enough because Database appears here only inside Guarded<Database>&
// references.
class Database;

// The worker's debugging endpoint, the same as the worker's own default.
inline constexpr const char* kWorkerEndpoint = "http://127.0.0.1:9222";

// The five task profiles, each built from its command's arguments.
TaskProfile collector_profile(const std::optional<std::string>& username);
TaskProfile checker_profile(std::int32_t months, std::int32_t delay_min, std::int32_t delay_max,
                            std::int32_t batch_size, std::int32_t rest_minutes);
TaskProfile recheck_inactive_profile(std::int32_t months, std::int32_t delay_min, std::int32_t delay_max);
// The username is required here, unlike the optional one the collector takes.
TaskProfile unfollow_user_profile(const std::string& username);
TaskProfile auto_unfollow_profile(std::int32_t delay_min, std::int32_t delay_max);

// The bodies of the five task commands: each blocks its thread for the whole worker run.
std::expected<SearchResult, std::string> run_collector(Guarded<Database>& db, WorkerSlot& workers,
                                                       const EventSink& events,
                                                       const std::optional<std::string>& username);
// The parameters are positional: task_invocations decodes the keys months, delayMin, delayMax,
// batchSize and restMinutes in this same order, so reordering them here would silently swap
// values.
std::expected<SearchResult, std::string> run_checker(Guarded<Database>& db, WorkerSlot& workers,
                                                     const EventSink& events, std::int32_t months,
                                                     std::int32_t delay_min, std::int32_t delay_max,
                                                     std::int32_t batch_size, std::int32_t rest_minutes);
std::expected<SearchResult, std::string> run_recheck_inactive(Guarded<Database>& db, WorkerSlot& workers,
                                                              const EventSink& events, std::int32_t months,
                                                              std::int32_t delay_min, std::int32_t delay_max);
std::expected<SearchResult, std::string> unfollow_user(Guarded<Database>& db, WorkerSlot& workers,
                                                       const EventSink& events, const std::string& username);
std::expected<SearchResult, std::string> run_auto_unfollow(Guarded<Database>& db, WorkerSlot& workers,
                                                           const EventSink& events, std::int32_t delay_min,
                                                           std::int32_t delay_max);
