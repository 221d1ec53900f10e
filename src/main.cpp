#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "database/app_data_dir.h"
#include "database/database.h"
#include "lang/lang.h"
#include "platform/signals.h"
#include "shell/web_shell.h"

namespace {

std::expected<void, std::string> send_to_page(const std::string& name, const nlohmann::ordered_json& payload) {
  // Texts from the site may hold broken UTF-8; the page gets a replacement character, never nothing.
  shell::emit_event(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

shell::CommandHandler page_commands(Dispatcher& dispatcher) {
  return [&dispatcher](const std::string& name, const std::string& args_json, shell::Reply reply) {
    auto args = parse_command_args(name, args_json);
    if (!args) {
      reply(std::unexpected(args.error()));
      return;
    }
    invoke_handler(dispatcher, name, *args, [reply = std::move(reply)](CommandReply answer) {
      if (answer)
        reply(answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      else
        reply(std::unexpected(answer.error()));
    });
  };
}

}  // namespace

int main() {
  platform::ignore_broken_pipes();
  load_language_config();
  const std::string database_path = (app_data_dir() / "brantel.db").string();
  auto database = Database::open(database_path);
  if (!database) {
    std::cerr << get_backend_message("db_error") << ": " << database.error() << std::endl;
    return 1;
  }
  AppState state(std::move(*database));
  Dispatcher dispatcher(state, send_to_page);
  // Closing ends the running worker first: left alone it would click on unseen, or die between
  // an unfollow and its record.
  const std::string failure = shell::run_shell(page_commands(dispatcher), [&state] { state.workers.end_running(); });
  std::cerr << "Corvane failed to run: " << failure << std::endl;
  return 1;
}
