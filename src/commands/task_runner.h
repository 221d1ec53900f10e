#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/events.h"
#include "commands/guarded.h"
#include "commands/search_result.h"
#include "commands/worker_slot.h"
#include "platform/process.h"

class Database;

// What a relayed line is written with before its event is sent.
enum class DatabaseWrite { none, insert_user, update_user_check };

// Both names are protocol constants, which outlive every profile.
struct RelayRule {
  std::string_view type;
  std::string_view event;
  DatabaseWrite write = DatabaseWrite::none;
};

// Which lines count as a run's result: any line whose "success" is a boolean, or lines of type "result".
enum class ResultRule { boolean_success, result_type };

// Which failure texts a run uses: looked up in the current language, or fixed English.
enum class TextSet { localized, english };

// The constants of one task command.
struct TaskProfile {
  // The page's command that starts the task, by which the run under way is known.
  std::string_view command;
  // The worker's command line after the program path, built from the database path.
  std::function<std::vector<std::string>(const std::string& database_path)> arguments;
  std::vector<RelayRule> relays;
  ResultRule result_rule = ResultRule::boolean_success;
  // The result-line key that fills SearchResult::inserted.
  std::optional<std::string_view> second_counter;
  std::string_view result_event;
  std::string_view error_event;
  std::string complete_key;
  std::string failed_key;
  TextSet text_set = TextSet::localized;
};

// text + ": " + detail, the form of every failure text that carries a detail.
std::string format_with_detail(const std::string& text, const std::string& detail);

using RunOutcome = std::expected<SearchResult, std::string>;

// Told of a run that held the slot once the slot is free again, with the run's outcome.
using RunEnd = std::function<void(const WorkerSlot::Run&, const RunOutcome&)>;

// One whole run of the worker for a task: locate it, start it, relay its lines, wait, and
// turn the end into the command's result. Blocks the calling thread for the run. Refused
// while another run holds the slot. The end of a run that held the slot is also sent as the
// task-ended event, for a page loaded since the run began: the command's answer goes to the
// page that started it.
RunOutcome run_worker_task(Guarded<Database>& db, WorkerSlot& workers, const EventSink& events,
                           const TaskProfile& profile);

// The run from the start of the process on, for a worker already located. A run that stops
// reading before the worker's output ends also ends the worker.
RunOutcome run_worker(const std::filesystem::path& worker, const std::string& database_path, Guarded<Database>& db,
                      WorkerSlot& workers, const EventSink& events, const TaskProfile& profile,
                      const RunEnd& ended = {});

// A run as the page knows it: its id and its command.
nlohmann::ordered_json run_json(const WorkerSlot::Run& run);

// The payload of the task-ended event: the run's id and command, then its result or its error text.
nlohmann::ordered_json task_ended_payload(const WorkerSlot::Run& run, const RunOutcome& outcome);

// The refusal of a run while another is under way, in the current language.
std::string run_under_way_text();

// Splits a pipe's bytes into lines: the line feed and one carriage return before it are
// removed, and a line longer than the read buffer comes whole.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  // A pipe that fails this many reads in a row is treated as ended.
  static constexpr int kMaxFailedReads = 8;

  // One read into the buffer: the bytes it gave (0 at the end of the stream) or the error text.
  using ReadFunction = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

  explicit LineReader(platform::ReadPipe& pipe);
  explicit LineReader(ReadFunction read);

  // The next line, a read error (the system error text), or absent at the end of the stream.
  std::optional<std::expected<std::string, std::string>> next();

 private:
  ReadFunction read_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  int failed_reads_ = 0;
  bool ended_ = false;
  // After a failed read inside a line, the rest of that line is dropped.
  bool discarding_ = false;
};
