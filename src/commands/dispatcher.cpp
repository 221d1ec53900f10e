/*
 * Routes a named command with JSON arguments to its handler and delivers the outcome through a
 * Responder. invoke_handler looks the name up in a static table. A synchronous entry decodes its
 * arguments by key, calls the command function and turns its expected result into a JSON reply or
 * error text, all inside answer_catching. A task entry is handed to the dispatcher's AsyncRuntime
 * and answers by itself later. parse_command_args and the ArgumentReaders produce the error texts
 * the page sees, in one fixed wording.
 */
#include "commands/dispatcher.h"

#include <limits>
#include <type_traits>
#include <unordered_map>

#include "commands/browser_control.h"
#include "commands/control_file_commands.h"
#include "commands/data_commands.h"
#include "commands/json_nesting.h"
#include "commands/task_invocations.h"
#include "commands/task_runner.h"
#include "lang/lang.h"

namespace {

// Never throws on a text that is not UTF-8: the error must still reach the page.
std::string shown(const nlohmann::json& value) {
  // The replace handler writes U+FFFD in place of invalid bytes; indent -1 gives one compact line,
  // and false leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a JSON value is, in the words of a decoding error.
std::string found_description(const nlohmann::json& value) {
  // Scalars quote their value, so the integer 5 reads as integer `5` and a string keeps its JSON
  // quotes; arrays and objects are named without their content.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + shown(value) + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + shown(value) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + shown(value) + "`";
    case nlohmann::json::value_t::string:
      return "string " + shown(value);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Any other kind, such as a binary or discarded value, shares one wording.
    default:
      return "unsupported value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  // Example: null where a boolean is wanted gives "invalid type: null, expected a boolean".
  return "invalid type: " + found_description(value) + ", expected " + std::string(expected);
}

template <typename Integer>
std::expected<Integer, std::string> read_integer(const nlohmann::json& value, std::string_view expected) {
  // Floats are a type error even when whole, so 3.0 is not read as 3.
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, expected));
  // Unsigned values are compared as uint64 against the maximum only, since they cannot fall below
  // a minimum; signed ones are checked at both ends as int64. Example for int32: 3000000000 is
  // above 2147483647 and fails, while -5 passes.
  bool fits = value.is_number_unsigned()
                  ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())
                  : value.get<std::int64_t>() >= std::numeric_limits<Integer>::min() &&
                        value.get<std::int64_t>() <= std::numeric_limits<Integer>::max();
  // A value of the right kind but out of range is reported as an invalid value, apart from type
  // errors.
  if (!fits)
    return std::unexpected("invalid value: " + found_description(value) + ", expected " + std::string(expected));
  // The cast keeps the value, since it was just checked to fit.
  return value.is_number_unsigned() ? static_cast<Integer>(value.get<std::uint64_t>())
                                    : static_cast<Integer>(value.get<std::int64_t>());
}

template <typename T>
CommandReply to_reply(std::expected<T, std::string> outcome) {
  // The error text is passed on unchanged.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    // A command with no result answers JSON null.
    return nlohmann::ordered_json(nullptr);
  } else {
    return nlohmann::ordered_json(std::move(*outcome));
  }
}

// Overload resolution prefers this one for optional results, so an absent value becomes null and a
// present one its own JSON.
template <typename T>
CommandReply to_reply(std::expected<std::optional<T>, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(std::move(**outcome));
}

template <typename... Arguments, typename Body>
CommandReply decode_and_run(const nlohmann::json& args, std::string_view command,
                            const std::array<std::string_view, sizeof...(Arguments)>& keys, Body body) {
  // Each argument is decoded under the key at its position in keys, whose length the template ties
  // to the argument count; a decoding failure ends the command before body runs.
  auto decoded = decode_arguments<Arguments...>(args, command, keys);
  if (!decoded) return std::unexpected(decoded.error());
  // The decoded values reach body as separate arguments, and its expected result becomes the
  // reply.
  return to_reply(std::apply(body, std::move(*decoded)));
}

using SyncCommand = CommandReply (*)(Dispatcher&, std::string_view command, const nlohmann::json& args);
using TaskInvocation = void (*)(Dispatcher&, const nlohmann::json& args, const Responder& respond);

// Each table entry sets exactly one of the two: sync runs on the caller's thread, task is spawned
// on the runtime.
struct Command {
  SyncCommand sync = nullptr;
  TaskInvocation task = nullptr;
};

using Json = nlohmann::json;
using std::int32_t;
using std::int64_t;
using std::optional;
using std::string;

const std::unordered_map<std::string, Command>& commands() {
  // The table is built once, on first use; the captureless lambdas convert to SyncCommand
  // pointers, and the keys they decode are the camelCase names the page sends.
  static const std::unordered_map<std::string, Command> table = {
      {"get_users", {[](Dispatcher& d, std::string_view name, const Json& args) {
         return decode_and_run<int32_t, int32_t>(args, name, {"page", "pageSize"}, [&](int32_t page, int32_t size) {
           return get_users(d.state, page, size);
         });
       }}},
      {"get_user_count",
       {[](Dispatcher& d, std::string_view, const Json&) { return to_reply(get_user_count(d.state)); }}},
      {"get_unchecked_count",
       {[](Dispatcher& d, std::string_view, const Json&) { return to_reply(get_unchecked_count(d.state)); }}},
      {"get_users_filtered", {[](Dispatcher& d, std::string_view name, const Json& args) {
         // UserFilter is built in the order of the keys: username, the two flags, then the
         // follower bounds.
         return decode_and_run<optional<string>, optional<bool>, optional<bool>, optional<int64_t>, optional<int64_t>,
                               int32_t, int32_t>(
             args, name, {"username", "isInactive", "unfollowed", "minFollowers", "maxFollowers", "page", "pageSize"},
             [&](auto username, auto is_inactive, auto unfollowed, auto min_followers, auto max_followers, int32_t page,
                 int32_t size) {
               UserFilter filter{std::move(username), is_inactive, unfollowed, min_followers, max_followers};
               return get_users_filtered(d.state, std::move(filter), page, size);
             });
       }}},
      {"get_user_count_filtered", {[](Dispatcher& d, std::string_view name, const Json& args) {
         // The same filter keys as get_users_filtered without paging, so a page and its count can
         // be asked for with one filter.
         return decode_and_run<optional<string>, optional<bool>, optional<bool>, optional<int64_t>, optional<int64_t>>(
             args, name, {"username", "isInactive", "unfollowed", "minFollowers", "maxFollowers"},
             [&](auto username, auto is_inactive, auto unfollowed, auto min_followers, auto max_followers) {
               UserFilter filter{std::move(username), is_inactive, unfollowed, min_followers, max_followers};
               return get_user_count_filtered(d.state, std::move(filter));
             });
       }}},
      {"set_user_inactive", {[](Dispatcher& d, std::string_view name, const Json& args) {
         return decode_and_run<string, bool>(args, name, {"username", "isInactive"},
                                             [&](const string& username, bool is_inactive) {
                                               return set_user_inactive(d.state, username, is_inactive);
                                             });
       }}},
      {"set_user_unfollowed", {[](Dispatcher& d, std::string_view name, const Json& args) {
         return decode_and_run<string, bool>(args, name, {"username", "unfollowed"},
                                             [&](const string& username, bool unfollowed) {
                                               return set_user_unfollowed(d.state, username, unfollowed);
                                             });
       }}},
      {"get_unfollow_history", {[](Dispatcher& d, std::string_view name, const Json& args) {
         return decode_and_run<int32_t, int32_t>(args, name, {"page", "pageSize"}, [&](int32_t page, int32_t size) {
           return get_unfollow_history(d.state, page, size);
         });
       }}},
      {"get_config", {[](Dispatcher& d, std::string_view name, const Json& args) {
         return decode_and_run<string>(args, name, {"key"},
                                       [&](const string& key) { return get_config(d.state, key); });
       }}},
      {"set_config", {[](Dispatcher& d, std::string_view name, const Json& args) {
         return decode_and_run<string, string>(
             args, name, {"key", "value"},
             [&](const string& key, const string& value) { return set_config(d.state, key, value); });
       }}},
      {"get_all_configs",
       {[](Dispatcher& d, std::string_view, const Json&) { return to_reply(get_all_configs(d.state)); }}},
      {"get_task_progress", {[](Dispatcher& d, std::string_view name, const Json& args) {
         return decode_and_run<string>(args, name, {"taskType"},
                                       [&](const string& task_type) { return get_task_progress(d.state, task_type); });
       }}},
      {"pause_task", {[](Dispatcher& d, std::string_view name, const Json& args) {
         return decode_and_run<int64_t>(args, name, {"taskId"}, [&](int64_t id) { return pause_task(d.state, id); });
       }}},
      {"resume_task", {[](Dispatcher& d, std::string_view name, const Json& args) {
         return decode_and_run<int64_t>(args, name, {"taskId"}, [&](int64_t id) { return resume_task(d.state, id); });
       }}},
      {"set_language", {[](Dispatcher&, std::string_view name, const Json& args) {
         // Needs no shared state, so the dispatcher argument goes unused.
         return decode_and_run<string>(args, name, {"langCode"}, [](const string& code) { return set_language(code); });
       }}},
      {"get_current_language", {[](Dispatcher&, std::string_view, const Json&) -> CommandReply {
         // Answers the current code directly, with no error path of its own; a throw would still
         // be caught by answer_catching.
         return nlohmann::ordered_json(get_current_language());
       }}},
      {"start_chrome", {[](Dispatcher& d, std::string_view, const Json&) {
         // This runs on the calling thread under the chrome lock; when the port is closed, the
         // reply waits at least the two-second pause in start_browser.
         return to_reply(start_chrome(d.state, d.chrome_candidates));
       }}},
      {"stop_chrome", {[](Dispatcher& d, std::string_view, const Json&) { return to_reply(stop_chrome(d.state)); }}},
      {"is_chrome_running",
       {[](Dispatcher& d, std::string_view, const Json&) { return to_reply(is_chrome_running(d.state)); }}},
      {"is_chrome_installed", {[](Dispatcher& d, std::string_view, const Json&) -> CommandReply {
         // Checks only the dispatcher's candidate paths and takes no lock.
         return nlohmann::ordered_json(is_chrome_installed(d.chrome_candidates));
       }}},
      {"get_running_task", {[](Dispatcher& d, std::string_view, const Json&) -> CommandReply {
         // No run under way gives null.
         auto run = d.state.workers.under_way();
         return run ? run_json(*run) : nlohmann::ordered_json(nullptr);
       }}},
      {"stop_collector", {[](Dispatcher&, std::string_view, const Json&) { return to_reply(stop_collector()); }}},
      {"pause_checker", {[](Dispatcher&, std::string_view, const Json&) { return to_reply(pause_checker()); }}},
      {"resume_checker", {[](Dispatcher&, std::string_view, const Json&) { return to_reply(resume_checker()); }}},
      {"stop_checker", {[](Dispatcher&, std::string_view, const Json&) { return to_reply(stop_checker()); }}},
      {"confirm_unfollow", {[](Dispatcher&, std::string_view name, const Json& args) {
         // The username is required on the wire but the confirmation file does not carry it.
         return decode_and_run<string>(args, name, {"username"}, [](const string&) { return confirm_unfollow(); });
       }}},
      {"skip_unfollow", {[](Dispatcher&, std::string_view, const Json&) { return to_reply(skip_unfollow()); }}},
      {"run_collector", {.task = invoke_run_collector}},
      {"run_checker", {.task = invoke_run_checker}},
      {"run_recheck_inactive", {.task = invoke_run_recheck_inactive}},
      {"unfollow_user", {.task = invoke_unfollow_user}},
      {"run_auto_unfollow", {.task = invoke_run_auto_unfollow}},
  };
  return table;
}

}  // namespace

// The runtime starts max(task_threads, 1) threads at once, here in the constructor.
Dispatcher::Dispatcher(AppState& state, EventSink events, std::vector<std::filesystem::path> chrome_candidates,
                       std::size_t task_threads)
    : state(state), events(std::move(events)), chrome_candidates(std::move(chrome_candidates)), runtime(task_threads) {}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  // Example: ("get_users", "page", "invalid type: null, expected a 32-bit integer") gives "invalid
  // args `page` for command `get_users`: invalid type: null, expected a 32-bit integer".
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::expected<std::int32_t, std::string> ArgumentReaders::int32(const nlohmann::json& value) {
  // Example: 2147483648 fails here as an invalid value but passes int64.
  return read_integer<std::int32_t>(value, "a 32-bit integer");
}

std::expected<std::int64_t, std::string> ArgumentReaders::int64(const nlohmann::json& value) {
  return read_integer<std::int64_t>(value, "a 64-bit integer");
}

std::expected<bool, std::string> ArgumentReaders::boolean(const nlohmann::json& value) {
  // There is no coercion: 0, 1 and "true" are all type errors.
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::string, std::string> ArgumentReaders::text(const nlohmann::json& value) {
  // Numbers are not turned into text: 42 gives "invalid type: integer `42`, expected a string".
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<nlohmann::json, std::string> parse_command_args(const std::string& command,
                                                              const std::string& args_json) {
  // The depth is checked on the raw text first, so input nested too deep never reaches the
  // recursive parser.
  if (nested_deeper_than(args_json))
    return std::unexpected("invalid args for command " + command + ": nested deeper than " +
                           std::to_string(kMaxJsonNesting) + " levels");
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded()) return std::unexpected("invalid args for command " + command + ": not JSON");
  return args;
}

// Any exception becomes error text: one whose what() is "x", thrown from get_users, gives "command
// get_users failed: x", while an exception not derived from std::exception loses its reason.
CommandReply answer_catching(std::string_view command, const std::function<CommandReply()>& run) {
  try {
    return run();
  } catch (const std::exception& fault) {
    return std::unexpected("command " + std::string(command) + " failed: " + fault.what());
  } catch (...) {
    return std::unexpected("command " + std::string(command) + " failed");
  }
}

void invoke_handler(Dispatcher& dispatcher, const std::string& command, const nlohmann::json& args, Responder respond) {
  auto found = commands().find(command);
  // An unknown name still gets an answer, once, as an error.
  if (found == commands().end()) {
    respond(std::unexpected("command " + command + " not found"));
    return;
  }
  // The invocation runs on a pool thread outside answer_catching, so it must not throw; args are
  // copied and the responder moved into the task, while the dispatcher is held by reference and
  // must outlive the task.
  if (auto invocation = found->second.task) {
    // Nothing of the task is kept: it answers through the responder when its worker ends.
    dispatcher.runtime.spawn(
        [&dispatcher, invocation, args, respond = std::move(respond)] { invocation(dispatcher, args, respond); });
    return;
  }
  auto sync = found->second.sync;
  // The sync handler runs on the calling thread, and respond is called exactly once with its reply
  // or the caught error.
  respond(answer_catching(command, [&] { return sync(dispatcher, command, args); }));
}
