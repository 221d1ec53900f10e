/*
 * Connects each of the five task commands to the dispatcher. run_task decodes the typed arguments
 * by key, in the given order. It then calls the task body with the dispatcher's database, worker
 * slot and event sink, followed by the decoded values, and converts the SearchResult to JSON
 * through its to_json. All of it runs inside answer_catching, so respond gets exactly one reply:
 * the result, the decode error, the task's error text, or the text of an exception that escaped.
 */
#include "commands/task_invocations.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "commands/task_commands.h"

namespace {

// Decodes the keys in order, then runs the body with the locked database, the worker slot,
// the event sink and the decoded values.
template <typename... Arguments, typename Body>
void run_task(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond, const char* command,
              const std::array<std::string_view, sizeof...(Arguments)>& keys, Body body) {
  // respond is called only after the body returns, that is, after the whole worker run; an
  // exception from decoding or the body still yields the one reply.
  respond(answer_catching(command, [&]() -> CommandReply {
    auto decoded = decode_arguments<Arguments...>(args, command, keys);
    // A rejected argument returns here, before the body runs, so no worker is started.
    if (!decoded) return std::unexpected(decoded.error());
    auto result = std::apply(
        [&](auto&&... values) {
          // The decoded values follow the state arguments in the order of Arguments, so each
          // body's parameters must match the key order given by its invocation.
          return body(dispatcher.state.db, dispatcher.state.workers, dispatcher.events, values...);
        },
        *decoded);
    if (!result) return std::unexpected(result.error());
    return nlohmann::ordered_json(*result);
  }));
}

}  // namespace

void invoke_run_collector(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond) {
  // A missing or null username decodes to an empty optional, which the collector profile treats
  // like an empty name.
  run_task<std::optional<std::string>>(dispatcher, args, respond, "run_collector", {"username"}, run_collector);
}

void invoke_run_checker(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond) {
  // The page sends camelCase keys such as delayMin, while the worker config text uses delay_min;
  // the mapping is purely by position.
  run_task<std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t>(
      dispatcher, args, respond, "run_checker", {"months", "delayMin", "delayMax", "batchSize", "restMinutes"},
      run_checker);
}

void invoke_run_recheck_inactive(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond) {
  run_task<std::int32_t, std::int32_t, std::int32_t>(dispatcher, args, respond, "run_recheck_inactive",
                                                     {"months", "delayMin", "delayMax"}, run_recheck_inactive);
}

void invoke_unfollow_user(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond) {
  run_task<std::string>(dispatcher, args, respond, "unfollow_user", {"username"}, unfollow_user);
}

void invoke_run_auto_unfollow(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond) {
  run_task<std::int32_t, std::int32_t>(dispatcher, args, respond, "run_auto_unfollow", {"delayMin", "delayMax"},
                                       run_auto_unfollow);
}
