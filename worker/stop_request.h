#pragma once

// A request to end the run at the next account boundary: SIGTERM (the desktop program closing its window) or
// standard output gone (nobody left to report to). The account in hand is finished and stored first, so that
// nothing is left clicked on the site but missing from the database.
namespace stop_request {

// Makes SIGTERM set the request instead of ending the process.
void install();
// Also called by the report writers when a line cannot be written.
void request();
bool requested();

}  // namespace stop_request
