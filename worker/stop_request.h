#pragma once

#include <chrono>

// A request to end the run at the next account boundary: SIGTERM (the desktop program closing its window),
// standard output gone (nobody left to report to) or the desktop program gone. The account in hand is finished
// and stored first, so that nothing is left clicked on the site but missing from the database.
namespace stop_request {

// Makes SIGTERM set the request instead of ending the process.
void install();
// Also called by the report writers when a line cannot be written.
void request();
bool requested();

// Waits for the duration, or less once a stop is requested; false when the wait was cut short. For waits with no
// account in hand, so that a stopped run ends at once instead of sitting out a delay or a rest.
bool pause_unless_stopped(std::chrono::milliseconds duration);

}  // namespace stop_request
