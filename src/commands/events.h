#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Sends one event (a name and a JSON payload) to every window of the page. Task runs call it
// from their own threads, so an implementation must be safe to call from any thread. A failed
// send is reported as a value; callers may ignore it.
using EventSink =
    std::function<std::expected<void, std::string>(const std::string& name, const nlohmann::ordered_json& payload)>;

// The end of every run that held the worker slot, sent once the slot is free again.
inline constexpr std::string_view kTaskEndedEvent = "task-ended";
