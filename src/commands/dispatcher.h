#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "commands/app_state.h"
#include "commands/async_runtime.h"
#include "commands/events.h"

// One answer to one page call: the result value, or the error text the page is rejected with.
using CommandReply = std::expected<nlohmann::ordered_json, std::string>;
using Responder = std::function<void(CommandReply)>;

// Everything a command can reach. The runtime is last, so it stops (and waits for
// running tasks) before the rest goes away.
struct Dispatcher {
  Dispatcher(AppState& state, EventSink events, std::vector<std::filesystem::path> chrome_candidates = chrome_paths(),
             std::size_t task_threads = AsyncRuntime::default_thread_count());

  AppState& state;
  EventSink events;
  std::vector<std::filesystem::path> chrome_candidates;
  AsyncRuntime runtime;
};

// The arguments of one page call as the bridge hands them over, as JSON text: refused with the
// "invalid args" text when they are not JSON or are nested too deep to handle safely.
std::expected<nlohmann::json, std::string> parse_command_args(const std::string& command, const std::string& args_json);

// The shell's one command handler: `respond` is called exactly once, before this returns
// for a synchronous command, and from a runtime thread when a task command ends.
void invoke_handler(Dispatcher& dispatcher, const std::string& command, const nlohmann::json& args, Responder respond);

// A fault that escapes a command (an exception) becomes its error answer, so that the page is
// answered all the same; a lock it held is poisoned on the way out.
CommandReply answer_catching(std::string_view command, const std::function<CommandReply()>& run);

// Argument decoding shared by the synchronous commands and the task invocations. A
// missing key or a null is absent for an optional type and an error otherwise.
template <typename T>
struct ArgumentType;

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

template <typename T>
std::expected<T, std::string> decode_argument(const nlohmann::json& args, std::string_view command,
                                              std::string_view key) {
  auto found = args.find(std::string(key));
  bool present = found != args.end();
  if constexpr (ArgumentType<T>::kOptional) {
    if (!present || found->is_null()) return T{};
  } else if (!present) {
    return std::unexpected(invalid_args_text(
        command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  auto value = ArgumentType<T>::read(*found);
  if (!value) return std::unexpected(invalid_args_text(command, key, value.error()));
  return T(std::move(*value));
}

// Decodes the keys in order; the first failure stops it and the rest are not read.
template <typename... T, std::size_t... I>
std::expected<std::tuple<T...>, std::string> decode_arguments_in_order(
    const nlohmann::json& args, std::string_view command, const std::array<std::string_view, sizeof...(T)>& keys,
    std::index_sequence<I...>) {
  std::tuple<std::optional<T>...> decoded;
  std::string error;
  bool all_decoded = ([&] {
    auto value = decode_argument<T>(args, command, keys[I]);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    std::get<I>(decoded).emplace(std::move(*value));
    return true;
  }() && ...);
  if (!all_decoded) return std::unexpected(std::move(error));
  return std::tuple<T...>(std::move(*std::get<I>(decoded))...);
}

template <typename... T>
std::expected<std::tuple<T...>, std::string> decode_arguments(const nlohmann::json& args, std::string_view command,
                                                              const std::array<std::string_view, sizeof...(T)>& keys) {
  return decode_arguments_in_order<T...>(args, command, keys, std::index_sequence_for<T...>{});
}

struct ArgumentReaders {
  static std::expected<std::int32_t, std::string> int32(const nlohmann::json& value);
  static std::expected<std::int64_t, std::string> int64(const nlohmann::json& value);
  static std::expected<bool, std::string> boolean(const nlohmann::json& value);
  static std::expected<std::string, std::string> text(const nlohmann::json& value);
};

template <auto Reader>
struct RequiredArgument {
  static constexpr bool kOptional = false;
  static auto read(const nlohmann::json& value) { return Reader(value); }
};

template <>
struct ArgumentType<std::int32_t> : RequiredArgument<ArgumentReaders::int32> {};
template <>
struct ArgumentType<std::int64_t> : RequiredArgument<ArgumentReaders::int64> {};
template <>
struct ArgumentType<bool> : RequiredArgument<ArgumentReaders::boolean> {};
template <>
struct ArgumentType<std::string> : RequiredArgument<ArgumentReaders::text> {};
template <typename T>
struct ArgumentType<std::optional<T>> {
  static constexpr bool kOptional = true;
  static auto read(const nlohmann::json& value) { return ArgumentType<T>::read(value); }
};
