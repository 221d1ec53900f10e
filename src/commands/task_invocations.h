#pragma once

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"

// The five task commands as the runtime runs them: decode the arguments, run the task body
// for the whole worker run, and answer the call once. A rejected argument answers at once and
// starts no worker.
void invoke_run_collector(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond);
void invoke_run_checker(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond);
void invoke_run_recheck_inactive(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond);
void invoke_unfollow_user(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond);
void invoke_run_auto_unfollow(Dispatcher& dispatcher, const nlohmann::json& args, const Responder& respond);
