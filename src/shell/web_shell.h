#pragma once

#include <expected>
#include <functional>
#include <string>

#include "platform/single_instance.h"

namespace shell {

// The answer to one invocation: the JSON text of the value, or the error text.
using Reply = std::function<void(std::expected<std::string, std::string>)>;

// Called on the main thread for every invocation from the page; it must call
// reply exactly once, from any thread, now or later. The answer reaches the page after every
// event sent before the call.
using CommandHandler = std::function<void(const std::string& name, const std::string& args_json, Reply reply)>;

// Called on the main thread once the window has gone away on close, before the process ends.
using CloseHandler = std::function<void()>;

// Creates the window "main" showing the embedded page and runs the event loop. Closing the
// window, or SIGTERM, SIGINT or SIGHUP (the latter two unless ignored when we started), stops taking
// present requests, hides the window at once, runs on_close, and ends the process with status 0; until
// then each request that present_requests takes shows the window and brings it forward
// (present_requests may be null). The function returns only when the shell cannot start, with the reason.
std::string run_shell(CommandHandler handler, CloseHandler on_close, platform::PresentRequests* present_requests);

// Delivers an event to every window's page, in the order of the calls and of the replies; callable
// from any thread. Events reach the page in small batches, one script evaluation each, spaced so
// that it can draw between them.
void emit_event(const std::string& name, const std::string& payload_json);

}  // namespace shell
