// The desktop program's reading of worker output. The bytes are read through the line reader
// in random chunks with injected read failures and must give the lines of a plain split of
// the stream, less those a failure fell into; then a worker that prints them is run under
// one of the five task profiles, and every relayed user must be in the database.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/task_commands.h"
#include "commands/task_runner.h"
#include "database/database.h"
#include "fuzz_support.h"

namespace {

using Json = nlohmann::ordered_json;

// A pipe in this many reads gives up for good.
constexpr std::size_t give_up_rate = 64;

struct Read {
  std::size_t position;  // bytes handed out before this read
  bool failed;
};

struct ExpectedOutput {
  std::vector<std::string> lines;
  std::size_t errors = 0;
};

// Where the stream ends for the reader: its size, or the position of the read that made
// the reader give up after too many failures in a row.
std::size_t end_of_reading(const std::vector<Read>& reads, std::size_t stream_size) {
  int failed_in_row = 0;
  for (const Read& read : reads) {
    failed_in_row = read.failed ? failed_in_row + 1 : 0;
    if (failed_in_row == LineReader::kMaxFailedReads) return read.position;
  }
  return stream_size;
}

bool failure_inside(const std::vector<Read>& reads, std::size_t begin, std::size_t end) {
  return std::ranges::any_of(reads, [&](const Read& r) { return r.failed && r.position > begin && r.position <= end; });
}

// The plain split: a line feed ends a line and takes one carriage return before it along;
// a line that a failed read fell into is lost.
ExpectedOutput expected_output(std::string_view stream, const std::vector<Read>& reads) {
  ExpectedOutput expected;
  expected.errors = static_cast<std::size_t>(std::ranges::count_if(reads, [](const Read& r) { return r.failed; }));
  std::size_t end = end_of_reading(reads, stream.size());
  std::size_t begin = 0;
  while (begin < end) {
    std::size_t newline = stream.find('\n', begin);
    if (newline == std::string_view::npos || newline >= end) {
      // A reader that gave up did so with a failed read at `end`, inside this line.
      if (!failure_inside(reads, begin, end)) expected.lines.emplace_back(stream.substr(begin, end - begin));
      break;
    }
    if (!failure_inside(reads, begin, newline)) {
      std::string_view line = stream.substr(begin, newline - begin);
      if (line.ends_with('\r')) line.remove_suffix(1);
      expected.lines.emplace_back(line);
    }
    begin = newline + 1;
  }
  return expected;
}

void check_line_reader(std::string_view stream, std::uint32_t seed) {
  std::minstd_rand random(seed);
  bool gives_up = random() % give_up_rate == 0;
  std::size_t give_up_at = stream.empty() ? 0 : random() % stream.size();
  std::size_t position = 0;
  std::vector<Read> reads;
  LineReader reader([&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    if ((gives_up && position >= give_up_at) || random() % 5 == 0) {
      reads.push_back({position, true});
      return std::unexpected(std::string("injected failure"));
    }
    std::size_t wanted = random() % 4 == 0 ? random() % (2 * LineReader::kBufferSize) : random() % 16;
    std::size_t count = std::min({wanted + 1, buffer.size(), stream.size() - position});
    std::memcpy(buffer.data(), stream.data() + position, count);
    reads.push_back({position, false});
    position += count;
    return count;
  });

  std::vector<std::string> lines;
  std::size_t errors = 0;
  while (auto next = reader.next()) {
    if (*next)
      lines.push_back(std::move(**next));
    else
      ++errors;
    if (lines.size() + errors > 4 * stream.size() + 4 * LineReader::kMaxFailedReads + 4)
      fuzzing::fail("the line reader does not come to an end");
  }
  ExpectedOutput expected = expected_output(stream, reads);
  if (errors != expected.errors)
    fuzzing::fail("%zu read errors reported for %zu failed reads", errors, expected.errors);
  if (lines.size() != expected.lines.size())
    fuzzing::fail("the line reader gave %zu lines where a plain split gives %zu", lines.size(), expected.lines.size());
  auto [got, wanted] = std::ranges::mismatch(lines, expected.lines);
  if (got != lines.end())
    fuzzing::fail("line %zu is %zu bytes where a plain split gives %zu", static_cast<std::size_t>(got - lines.begin()),
                  got->size(), wanted->size());
}

struct RecordedEvent {
  std::string name;
  Json payload;
};

std::set<std::string> stored_usernames(Guarded<Database>& db) {
  auto database = db.lock();
  if (!database) fuzzing::fail("the database lock is poisoned after a run");
  auto users = (*database)->get_users(1, -1);
  if (!users) fuzzing::fail("cannot list the users: %s", users.error().c_str());
  std::set<std::string> names;
  for (const UserRow& user : *users) names.insert(user.username);
  return names;
}

void check_profile(TaskProfile profile, const std::string& output_file, std::size_t line_count) {
  auto database = Database::open(":memory:");
  if (!database) fuzzing::fail("cannot open a database: %s", database.error().c_str());
  Guarded<Database> db(std::move(*database));
  std::vector<RecordedEvent> events;
  EventSink sink = [&](const std::string& name, const Json& payload) -> std::expected<void, std::string> {
    events.push_back({name, payload});
    return {};
  };
  profile.arguments = [&](const std::string&) { return std::vector<std::string>{output_file}; };

  WorkerSlot workers;
  auto result = run_worker("/bin/cat", ":memory:", db, workers, sink, profile);
  if (!result) fuzzing::fail("a worker that ends well failed the run: %s", result.error().c_str());
  if (events.size() > line_count) fuzzing::fail("%zu events from %zu lines", events.size(), line_count);

  std::set<std::string> stored = stored_usernames(db);
  for (const RelayRule& rule : profile.relays) {
    if (rule.write != DatabaseWrite::insert_user) continue;
    for (const RecordedEvent& event : events) {
      if (event.name != rule.event) continue;
      auto username = event.payload.find("username");
      if (username == event.payload.end() || !username->is_string())
        fuzzing::fail("a user was relayed without a username");
      if (!stored.contains(username->get<std::string>())) fuzzing::fail("a relayed user is not in the database");
    }
  }
  auto last_result = std::ranges::find_if(events.rbegin(), events.rend(),
                                          [&](const RecordedEvent& e) { return e.name == profile.result_event; });
  if (last_result != events.rend()) {
    auto message = last_result->payload.find("message");
    std::string expected =
        message != last_result->payload.end() && message->is_string() ? message->get<std::string>() : "";
    if (result->message != expected) fuzzing::fail("the run's result is not its last result line");
  }
}

std::uint32_t fnv1a(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 16777619u;
  return hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  const std::uint32_t seed = fnv1a(stream);
  check_line_reader(stream, seed);

  // Starting a process costs far more than the rest, so each input goes to one profile.
  const TaskProfile profiles[] = {collector_profile(std::nullopt), checker_profile(6, 1, 2, 10, 1),
                                  recheck_inactive_profile(6, 1, 2), unfollow_user_profile("someone"),
                                  auto_unfollow_profile(1, 2)};
  const auto output_file = fuzzing::scratch_folder() / "worker-output";
  fuzzing::write_file(output_file, stream.data(), stream.size());
  std::size_t line_count = static_cast<std::size_t>(std::ranges::count(stream, '\n')) + 1;
  check_profile(profiles[seed % std::size(profiles)], output_file.string(), line_count);
  return 0;
}
