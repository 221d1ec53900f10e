#pragma once

#include "commands/browser_control.h"
#include "commands/guarded.h"
#include "commands/worker_slot.h"
#include "database/database.h"

// The one shared state of the desktop program. The db and chrome locks are never held together;
// inside `chrome`, the process slot's lock comes after the controller's. `workers` is taken
// by the task runs only, without either of the other two.
struct AppState {
  explicit AppState(Database database);

  Guarded<Database> db;
  Guarded<ChromeController> chrome;
  WorkerSlot workers;
};
