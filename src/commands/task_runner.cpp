/*
 * Runs one worker process for a task and turns its output into the command's outcome.
 * run_worker_task locates the worker, run_worker claims the WorkerSlot, and run_claimed starts the
 * process, reads standard output through LineReader while a StderrDrain thread collects standard
 * error. Each output line that parses as a JSON object goes to dispatch: a line matching a relay
 * rule is sent as an event, after a database write when the rule asks for one, and other lines may
 * become the pending result. Once output ends, stderr lines become error events, the worker is
 * waited on, and the result line, the exit code or the gathered errors decide the outcome.
 */
#include "commands/task_runner.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/json_nesting.h"
#include "commands/worker_lookup.h"
#include "common/protocol.h"
#include "common/utf8.h"
#include "database/database.h"
#include "lang/lang.h"

namespace {

using Json = nlohmann::ordered_json;
namespace report_key = protocol::key;
namespace report_line = protocol::line;

// The description of a line that is not UTF-8; it has no system error code.
constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

// The order of these values indexes kTexts in failure_text, so both must list their cases in the
// same order.
enum class Failure { stdout_missing, stderr_missing, read_error, wait_failed };

std::string failure_text(TextSet text_set, Failure failure) {
  struct Texts {
    const char* key;
    const char* english;
  };
  // Entry i pairs the language-file key with the fixed English text for Failure value i.
  static constexpr Texts kTexts[] = {
      {"stdout_error", "Failed to get stdout"},
      {"stderr_error", "Failed to get stderr"},
      {"read_error", "Read output error"},
      {"wait_failed", "Wait process failed"},
  };
  const Texts& chosen = kTexts[static_cast<int>(failure)];
  return text_set == TextSet::localized ? get_backend_message(chosen.key) : std::string(chosen.english);
}

// Fixed in both text sets, whatever the current language.
std::string start_failed_text(TextSet text_set, const std::string& error) {
  return format_with_detail(text_set == TextSet::localized ? "执行失败" : "Failed to execute", error);
}

// Gives 0 when the key is absent, holds a float, string or other non-integer, or holds an unsigned
// value above INT64_MAX; e.g. 18446744073709551615 gives 0 while -5 gives -5.
std::int64_t integer_value(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return 0;
  // Non-negative integers may be stored unsigned, so they are range-checked before narrowing to
  // int64.
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

std::string text_value(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Unlike text_value, an absent or non-string field gives nullopt, so the database can be told
// there is no value rather than an empty one.
std::optional<std::string> optional_text_value(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only a real boolean true counts; the string "true", a number or a missing key all give false.
bool boolean_value(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The first rule whose type equals the line's string type field wins; the returned pointer points
// into profile.relays and lives as long as the profile.
const RelayRule* matching_rule(const TaskProfile& profile, const Json& object) {
  auto type = object.find(report_line::kTypeKey);
  if (type == object.end() || !type->is_string()) return nullptr;
  const auto& type_text = type->get_ref<const std::string&>();
  for (const auto& rule : profile.relays)
    if (rule.type == type_text) return &rule;
  return nullptr;
}

// Under boolean_success any line with a boolean success field is a result, whatever its type;
// under result_type only a line of the result type counts, and a missing success then reads as
// false.
std::optional<SearchResult> result_of_line(const TaskProfile& profile, const Json& object) {
  std::int64_t second = profile.second_counter ? integer_value(object, *profile.second_counter) : 0;
  switch (profile.result_rule) {
    case ResultRule::boolean_success: {
      auto success = object.find(report_key::kSuccess);
      if (success == object.end() || !success->is_boolean()) return std::nullopt;
      return SearchResult{success->get<bool>(), integer_value(object, report_key::kCount), second,
                          text_value(object, report_key::kMessage)};
    }
    case ResultRule::result_type: {
      auto type = object.find(report_line::kTypeKey);
      if (type == object.end() || !type->is_string() || type->get_ref<const std::string&>() != report_line::kResult)
        return std::nullopt;
      // A task without a second counter reads no count either.
      std::int64_t count = profile.second_counter ? integer_value(object, report_key::kCount) : 0;
      return SearchResult{boolean_value(object, report_key::kSuccess), count, second,
                          text_value(object, report_key::kMessage)};
    }
  }
  // Reached only for a ResultRule value outside the two handled cases.
  return std::nullopt;
}

// The write of a relayed line and its event, under the database lock held until the event
// is sent. An error ends the run.
std::expected<void, std::string> relay_with_write(const RelayRule& rule, const Json& object, Guarded<Database>& db,
                                                  const EventSink& events) {
  // A line without a string username is neither written nor relayed, and the run goes on.
  auto username = object.find(report_key::kUsername);
  if (username == object.end() || !username->is_string()) return {};
  auto database = db.lock();
  // A lock that cannot be taken returns its error, which ends the run.
  if (!database) return std::unexpected(database.error());
  const auto& name = username->get_ref<const std::string&>();
  // Missing counts are written as 0, missing flags as false and missing texts as absent.
  DbResult<void> written =
      rule.write == DatabaseWrite::insert_user
          ? (*database)->insert_user(name, optional_text_value(object, report_key::kDisplayName),
                                     optional_text_value(object, report_key::kAvatarUrl))
          : (*database)->update_user_check(name, integer_value(object, report_key::kFollowersCount),
                                           integer_value(object, report_key::kFollowingCount),
                                           optional_text_value(object, report_key::kLastPostAt),
                                           optional_text_value(object, report_key::kLastReplyAt),
                                           boolean_value(object, report_key::kIsInactive),
                                           boolean_value(object, report_key::kIsSuspended));
  // A failed write sends no event and its error ends the run.
  if (!written) return std::unexpected(written.error());
  (void)events(std::string(rule.event), object);
  return {};
}

// errors collects read failures, invalid UTF-8 lines and stderr lines; they only shape the failure
// detail when no result line came and the worker exited non-zero.
struct RunState {
  std::vector<std::string> errors;
  std::optional<SearchResult> pending_result;
};

std::expected<void, std::string> dispatch(const Json& object, const TaskProfile& profile, Guarded<Database>& db,
                                          const EventSink& events, RunState& state) {
  // Relay rules are checked first, so a line whose type matches a rule is never taken as a result,
  // even with a boolean success field.
  if (const RelayRule* rule = matching_rule(profile, object)) {
    // Only the database write can fail; a relay that only sends an event never ends the run.
    if (rule->write != DatabaseWrite::none) return relay_with_write(*rule, object, db, events);
    (void)events(std::string(rule->event), object);
    return {};
  }
  if (auto result = result_of_line(profile, object)) {
    // Each result line replaces the previous one, so the last result line decides the outcome.
    state.pending_result = std::move(*result);
    (void)events(std::string(profile.result_event), object);
  }
  return {};
}

// Handles one standard-output line; an error ends the run.
std::expected<void, std::string> handle_output_line(const std::string& line, const TaskProfile& profile,
                                                    Guarded<Database>& db, const EventSink& events, RunState& state) {
  // Checked before parsing, so the parser sees only valid text; the bad line is kept as a read
  // error and the run goes on.
  if (!utf8::is_valid(line)) {
    state.errors.push_back(format_with_detail(failure_text(profile.text_set, Failure::read_error), kInvalidUtf8Text));
    return {};
  }
  // Empty lines, plain text not starting with '{' and lines nesting too deeply are skipped without
  // an error.
  if (line.empty() || line.front() != '{' || nested_deeper_than(line)) return {};
  // With exceptions off, malformed JSON yields a discarded value instead of throwing, and that
  // line is skipped.
  Json object = Json::parse(line, nullptr, false);
  if (object.is_discarded()) return {};
  return dispatch(object, profile, db, events, state);
}

// Reads standard error on its own thread so the worker never blocks on a full pipe while we
// read standard output. Going out of scope stops the reading and closes the pipe.
class StderrDrain {
 public:
  // The thread starts in the body, after pipe_ and lines_ are built, so collect sees both ready; a
  // failure to start a thread throws std::system_error to the caller.
  explicit StderrDrain(platform::ReadPipe pipe) : pipe_(std::move(pipe)) {
    thread_ = std::thread([this] { collect(); });
  }
  StderrDrain(const StderrDrain&) = delete;
  StderrDrain& operator=(const StderrDrain&) = delete;
  // The thread is joinable only if finish never ran; interrupting the pipe unblocks a pending read
  // so the join can return.
  ~StderrDrain() {
    if (!thread_.joinable()) return;
    pipe_.interrupt();
    thread_.join();
  }

  // Waits for the end of standard error: its non-empty UTF-8 lines, in order.
  std::vector<std::string> finish() {
    // Joining an already joined thread throws, so finish is called at most once.
    thread_.join();
    // Until the join only the reading thread touches lines_, so taking it afterwards needs no
    // lock.
    return std::move(lines_);
  }

 private:
  // Read errors, empty lines and non-UTF-8 lines are dropped; the loop ends at end of stream,
  // which LineReader also reports after kMaxFailedReads failed reads in a row.
  void collect() {
    LineReader reader(pipe_);
    while (auto line = reader.next()) {
      if (!*line || (*line)->empty() || !utf8::is_valid(**line)) continue;
      lines_.push_back(std::move(**line));
    }
  }

  platform::ReadPipe pipe_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace

std::string format_with_detail(const std::string& text, const std::string& detail) { return text + ": " + detail; }

// The lambda keeps a reference, so the pipe must outlive the reader.
LineReader::LineReader(platform::ReadPipe& pipe)
    : LineReader([&pipe](std::span<char> buffer) { return pipe.read(buffer); }) {}

// The buffer is allocated once; start_ and end_ mark its unconsumed bytes.
LineReader::LineReader(ReadFunction read) : read_(std::move(read)), buffer_(kBufferSize) {}

// Scans buffered bytes for a line feed; without one it keeps them in line and refills the buffer,
// so a 20000-byte line is built over three reads of 8192 bytes.
std::optional<std::expected<std::string, std::string>> LineReader::next() {
  std::string line;
  bool partial = false;
  for (;;) {
    const char* begin = buffer_.data() + start_;
    const char* stop = buffer_.data() + end_;
    const void* newline = std::memchr(begin, '\n', static_cast<std::size_t>(stop - begin));
    if (newline) {
      const char* line_end = static_cast<const char*>(newline);
      // start_ moves past the line feed, so the next call resumes at the following byte.
      start_ += static_cast<std::size_t>(line_end - begin) + 1;
      // This line feed closes a line broken by a failed read; that line is dropped and the search
      // goes on.
      if (discarding_) {
        discarding_ = false;
        line.clear();
        partial = false;
        continue;
      }
      line.append(begin, line_end);
      // Only one carriage return goes: "a\r\r\n" gives "a\r".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // partial records that bytes without a line feed arrived, so a last unterminated line is still
    // returned.
    if (begin != stop) partial = true;
    if (!discarding_) line.append(begin, stop);
    start_ = end_ = 0;
    if (ended_) {
      // For a stream "a\nb", the second call returns "b" at end of stream and the third finds
      // nothing left and returns nullopt.
      if (partial && !discarding_) return line;
      return std::nullopt;
    }
    auto count = read_(std::span<char>(buffer_));
    if (!count) {
      // Only consecutive failures count; the eighth in a row marks the stream ended, so the
      // caller's loop stops.
      if (++failed_reads_ >= kMaxFailedReads) ended_ = true;
      // The line the failure fell into is lost, up to its line feed.
      discarding_ = discarding_ || partial;
      // The bytes gathered in the local line are lost; the next call skips on to the following
      // line feed.
      return std::unexpected(count.error());
    }
    failed_reads_ = 0;
    // A read of 0 bytes marks the end of the stream.
    if (*count == 0)
      ended_ = true;
    else
      end_ = *count;
  }
}

// Every language other than "zh-CN" gets the English text.
std::string run_under_way_text() {
  // Not one of the language file's keys, so that every existing file still loads unchanged.
  return get_current_language() == "zh-CN" ? "另一个任务正在运行，请等它结束或停止后再开始。"
                                           : "Another task is running. Wait for it to end, or stop it, first.";
}

namespace {

// The worker gets an input that ends when we are gone, however we went, and is told to watch it.
// Signals meant for us (a terminal's Ctrl-C) stay ours: we end the worker as on close.
platform::ChildOptions worker_options() {
  return {.streams = platform::ChildStreams::piped,
          .watched_input = true,
          .environment = {{std::string(protocol::kWatchParentVariable), std::string(protocol::kWatchParentValue)}},
          .own_process_group = true};
}

// The worker is asked to end at its next account boundary and killed when it has not ended within
// the grace period; then it is collected.
void end_worker(platform::ChildProcess& child, WorkerSlot::Claim& claim) {
  (void)platform::end_process(*child.handle(), claim.grace());
  (void)child.wait();
}

// The run that holds the slot, from the start of its worker to its outcome.
RunOutcome run_claimed(const std::filesystem::path& worker, const std::string& database_path, Guarded<Database>& db,
                       WorkerSlot::Claim& claim, const EventSink& events, const TaskProfile& profile) {
  auto child = platform::start_process(worker, profile.arguments(database_path), worker_options());
  if (!child) return std::unexpected(start_failed_text(profile.text_set, child.error()));
  // Tracked right after the start, so WorkerSlot::end_running on close can end this worker before
  // any output is read.
  claim.track(child->handle());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  // Either pipe missing ends and collects the worker before returning; the text names stdout when
  // it is missing, otherwise stderr.
  if (!out || !err) {
    end_worker(*child, claim);
    return std::unexpected(failure_text(profile.text_set, out ? Failure::stderr_missing : Failure::stdout_missing));
  }

  // Optional so a thread that cannot start leaves no drain behind; std::thread reports that with
  // std::system_error.
  std::optional<StderrDrain> drain;
  try {
    drain.emplace(std::move(*err));
  } catch (const std::system_error&) {
    // Standard output is closed before the worker is ended, so it is not left writing to a pipe no
    // one reads.
    out.reset();
    end_worker(*child, claim);
    return std::unexpected(failure_text(profile.text_set, Failure::stderr_missing));
  }

  RunState state;
  LineReader reader(*out);
  while (auto line = reader.next()) {
    if (!*line) {
      // A read error becomes part of the failure detail and reading goes on.
      state.errors.push_back(format_with_detail(failure_text(profile.text_set, Failure::read_error), line->error()));
      continue;
    }
    auto handled = handle_output_line(**line, profile, db, events, state);
    if (!handled) {
      // Unread, the worker would go on clicking unseen; with its pipes closed it also stops.
      out.reset();
      // Destroying the drain interrupts and joins its thread before the worker is ended.
      drain.reset();
      end_worker(*child, claim);
      return std::unexpected(handled.error());
    }
  }
  out.reset();

  // Each stderr line is sent as an error event and kept for the detail, in the order it came.
  for (auto& line : drain->finish()) {
    (void)events(std::string(profile.error_event),
                 Json{{report_line::kTypeKey, report_line::kError}, {report_key::kMessage, line}});
    state.errors.push_back(std::move(line));
  }

  // A failed wait ends the run with an error even when a result line came.
  auto exit_code = child->wait();
  if (!exit_code) {
    return std::unexpected(format_with_detail(failure_text(profile.text_set, Failure::wait_failed), exit_code.error()));
  }
  // A result line decides the outcome even when the worker exited non-zero.
  if (state.pending_result) return std::move(*state.pending_result);
  // Without a result line, exit code 0 is a success with zero counts and the complete message.
  if (*exit_code == 0) return SearchResult{true, 0, 0, get_backend_message(profile.complete_key)};
  std::string failed = get_backend_message(profile.failed_key);
  // With no errors gathered, the failed text serves as its own detail, giving "F: F" for a failed
  // text F.
  if (state.errors.empty()) return std::unexpected(format_with_detail(failed, failed));
  // Errors are joined by newlines: stdout read errors in the order they came, then stderr lines.
  std::string detail = state.errors.front();
  for (std::size_t i = 1; i < state.errors.size(); ++i) detail += "\n" + state.errors[i];
  return std::unexpected(format_with_detail(failed, detail));
}

}  // namespace

RunOutcome run_worker(const std::filesystem::path& worker, const std::string& database_path, Guarded<Database>& db,
                      WorkerSlot& workers, const EventSink& events, const TaskProfile& profile, const RunEnd& ended) {
  // A claim fails both while another run holds the slot and once the program is closing; both get
  // the same refusal text.
  auto claim = workers.claim(profile.command);
  if (!claim) return std::unexpected(run_under_way_text());
  // The run is copied because resetting the claim destroys the one it owns.
  const WorkerSlot::Run run = claim->run();
  auto outcome = run_claimed(worker, database_path, db, *claim, events, profile);
  // Free first: a page that asks for the run under way once it heard of this end hears of no run
  // or of a later one.
  claim.reset();
  // ended receives the same outcome that is returned, after the slot is free.
  if (ended) ended(run, outcome);
  return outcome;
}

Json run_json(const WorkerSlot::Run& run) { return Json{{"id", run.id}, {"command", run.command}}; }

Json task_ended_payload(const WorkerSlot::Run& run, const RunOutcome& outcome) {
  Json payload = run_json(run);
  // The payload holds exactly one of result or error, after the id and command.
  if (outcome)
    payload["result"] = *outcome;
  else
    payload["error"] = outcome.error();
  return payload;
}

RunOutcome run_worker_task(Guarded<Database>& db, WorkerSlot& workers, const EventSink& events,
                           const TaskProfile& profile) {
  auto worker = find_worker_executable();
  // A missing worker is refused before the slot is claimed, so no task-ended event is sent for it.
  if (!worker) return std::unexpected(worker_not_found_message());
  // events is captured by reference; the callback runs inside run_worker while the caller's sink
  // is still alive.
  return run_worker(*worker, worker_database_path(), db, workers, events, profile,
                    [&events](const WorkerSlot::Run& run, const RunOutcome& outcome) {
                      (void)events(std::string(kTaskEndedEvent), task_ended_payload(run, outcome));
                    });
}
