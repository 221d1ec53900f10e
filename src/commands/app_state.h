#pragma once

#include "commands/browser_control.h"
#include "commands/guarded.h"
#include "database/database.h"

// The one shared state of the desktop program. The two locks are never held together;
// inside `chrome`, the process slot's lock comes after the controller's.
struct AppState {
  explicit AppState(Database database);

  Guarded<Database> db;
  Guarded<ChromeController> chrome;
};
