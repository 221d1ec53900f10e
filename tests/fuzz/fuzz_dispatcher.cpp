// The command dispatcher, fed one call per line: a command name, a space and its arguments as
// JSON (a line whose rest is not JSON passes that text as a JSON string). Every call must be
// answered exactly once before a synchronous command returns, and no lock may be left
// poisoned. The commands that start a worker or Chrome, end Chrome or probe its debugging
// port are left out: they reach beyond this process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "database/database.h"
#include "fuzz_support.h"
#include "lang/lang.h"

namespace {

const std::set<std::string, std::less<>> left_out = {"run_collector", "run_checker",       "run_recheck_inactive",
                                                     "unfollow_user", "run_auto_unfollow", "start_chrome",
                                                     "stop_chrome",   "is_chrome_running"};

// Both live for the whole process, as in the desktop program.
AppState* state = nullptr;
Dispatcher* dispatcher = nullptr;

// Every per-user folder and file (the data folder with its control files, the language file)
// goes into the scratch folder.
void point_user_folders_at_scratch() {
  const std::string folder = fuzzing::scratch_folder().string();
  for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "LOCALAPPDATA", "APPDATA"})
    setenv(variable, folder.c_str(), 1);
}

void call(std::string_view line) {
  std::size_t space = line.find(' ');
  std::string name(line.substr(0, space));
  if (left_out.contains(name)) return;
  std::string rest(space == std::string_view::npos ? std::string_view() : line.substr(space + 1));
  nlohmann::json args = nlohmann::json::parse(rest, nullptr, false);
  if (args.is_discarded()) args = rest;

  int answers = 0;
  invoke_handler(*dispatcher, name, args, [&](CommandReply reply) {
    ++answers;
    if (!reply) {
      (void)nlohmann::json(reply.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      (void)reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  });
  if (answers != 1) fuzzing::fail("%s was answered %d times", name.c_str(), answers);
  if (state->db.is_poisoned()) fuzzing::fail("%s left the database lock poisoned", name.c_str());
  if (state->chrome.is_poisoned()) fuzzing::fail("%s left the Chrome lock poisoned", name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::silence_standard_output();
  point_user_folders_at_scratch();
  load_language_config(CORVANE_SOURCE_DIR "/src/lang/config.json");
  auto database = Database::open((fuzzing::scratch_folder() / "brantel.db").string());
  if (!database) fuzzing::fail("cannot open the database: %s", database.error().c_str());
  state = new AppState(std::move(*database));
  EventSink no_page = [](const std::string&, const nlohmann::ordered_json&) -> std::expected<void, std::string> {
    return {};
  };
  dispatcher = new Dispatcher(*state, no_page, {}, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view calls(reinterpret_cast<const char*>(data), size);
  while (!calls.empty()) {
    std::size_t newline = calls.find('\n');
    call(calls.substr(0, newline));
    if (newline == std::string_view::npos) break;
    calls.remove_prefix(newline + 1);
  }
  return 0;
}
