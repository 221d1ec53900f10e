/*
 * Builds the shared state, moving the opened database under its lock.
 */
#include "commands/app_state.h"

#include <utility>

AppState::AppState(Database database) : db(std::move(database)) {}
