#include <chrono>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "commands/worker_slot.h"
#include "database/app_data_dir.h"
#include "database/database.h"
#include "lang/lang.h"
#include "platform/signals.h"
#include "platform/single_instance.h"
#include "shell/message_dialog.h"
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

// Long enough to be read, short enough that a start nobody watches ends by itself.
constexpr std::chrono::seconds kNoticeLimit{10};

// Not one of the language file's keys, so that every existing file still loads unchanged.
std::string already_running_text() {
  return get_current_language() == "zh-CN" ? "Corvane 已在运行。" : "Corvane is already running.";
}

std::string closing_text() {
  return get_current_language() == "zh-CN" ? "Corvane 正在关闭，结束后将重新打开窗口。"
                                           : "Corvane is closing. Its window opens again once it has ended.";
}

// A second start on a data folder shows the first one's window instead of its own.
int tell_it_runs() {
  const std::string text = already_running_text();
  std::cerr << text << std::endl;
  shell::show_message(text, kNoticeLimit);
  return 0;
}

// A wait shorter than this goes unmentioned.
constexpr std::chrono::seconds kMoment{1};

// The holder of the folder shows its window when it goes on running; one that is closing leaves the
// folder to this start once it has ended, within the longest close.
std::expected<platform::FolderLock, platform::FolderLockError> take_over_from_the_holder(
    const std::filesystem::path& data_folder) {
  const auto deadline = std::chrono::steady_clock::now() + WorkerSlot::kLongestClose;
  if (platform::ask_to_present(data_folder, deadline))
    return std::unexpected(platform::FolderLockError{true, "shown by the running one"});
  auto taken = std::async(std::launch::async, [&] { return platform::wait_for_data_folder(data_folder, deadline); });
  auto ready = [&taken](std::chrono::milliseconds within) {
    return taken.wait_for(within) == std::future_status::ready;
  };
  if (!ready(kMoment)) {
    const std::string text = closing_text();
    std::cerr << text << std::endl;
    shell::show_message_until(text, [&ready] { return ready(std::chrono::milliseconds(0)); });
  }
  return taken.get();
}

// Where another start asks us for our window; a lock that failed for any other reason than another
// holder leaves the program running unguarded rather than not at all.
std::optional<platform::PresentRequests> present_requests_for(
    const std::expected<platform::FolderLock, platform::FolderLockError>& folder_lock,
    const std::filesystem::path& data_folder) {
  if (!folder_lock) {
    std::cerr << "Corvane cannot make sure that it runs only once on its data folder: " << folder_lock.error().text
              << std::endl;
    return std::nullopt;
  }
  auto requests = platform::listen_for_present_requests(data_folder);
  if (requests) return std::move(*requests);
  std::cerr << "Corvane cannot hear other starts asking for its window: " << requests.error() << std::endl;
  return std::nullopt;
}

}  // namespace

int main() {
  platform::ignore_broken_pipes();
  load_language_config();
  const auto data_folder = app_data_dir();
  // Held for the program's life; taken before the database or a window exists.
  auto folder_lock = platform::lock_data_folder(data_folder);
  if (!folder_lock && folder_lock.error().held_elsewhere) folder_lock = take_over_from_the_holder(data_folder);
  if (!folder_lock && folder_lock.error().held_elsewhere) return tell_it_runs();
  auto present_requests = present_requests_for(folder_lock, data_folder);

  const std::string database_path = (data_folder / "brantel.db").string();
  auto database = Database::open(database_path);
  if (!database) {
    std::cerr << get_backend_message("db_error") << ": " << database.error() << std::endl;
    return 1;
  }
  AppState state(std::move(*database));
  Dispatcher dispatcher(state, send_to_page);
  // Closing ends the running worker first: left alone it would click on unseen, or die between
  // an unfollow and its record.
  const std::string failure = shell::run_shell(
      page_commands(dispatcher), [&state] { state.workers.end_running(); },
      present_requests ? &*present_requests : nullptr);
  std::cerr << "Corvane failed to run: " << failure << std::endl;
  return 1;
}
