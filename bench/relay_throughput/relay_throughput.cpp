// relay_throughput [LINES]: a fake worker prints LINES (20000) "user" lines that run_worker
// relays with the collect profile, each one written with Database::insert_user under the lock
// and sent to a sink that serializes its payload as the page's events are; against the same
// inserts in a plain loop on a database of the same kind. Both run in this one process.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/task_commands.h"
#include "commands/task_runner.h"
#include "database/database.h"

namespace fs = std::filesystem;

namespace {

std::string username(int i) { return "user_" + std::to_string(i); }

// mkdtemp replaces the XXXXXX in place, so the buffer holds the created folder's name. On failure
// the program exits with 1.
fs::path make_work_folder() {
  std::string pattern = (fs::temp_directory_path() / "corvane-relay-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// The worker's own text form: ", " and ": " between members.
void write_user_lines(const fs::path& path, int lines) {
  std::ofstream out(path);
  for (int i = 0; i < lines; ++i)
    out << "{\"type\": \"user\", \"username\": \"" << username(i)
        << "\", \"display_name\": null, \"avatar_url\": \"https://pbs.example/profile_images/" << i
        << "/photo_normal.jpg\", \"time\": \"2026-12-16T09:30:00.123456\"}\n";
  // The closing result line carries count = lines, which relayed_lines_per_second checks against
  // run_worker's result.
  out << "{\"type\": \"result\", \"success\": true, \"count\": " << lines << ", \"inserted\": " << lines
      << ", \"message\": \"Collection complete\", \"time\": \"2026-12-16T09:31:00\"}\n";
}

fs::path write_fake_worker(const fs::path& folder, const fs::path& lines) {
  fs::path script = folder / "fake_worker.sh";
  // The fake worker only streams the prepared file, so the relay time is spent on parsing,
  // inserting and sending.
  std::ofstream(script) << "#!/bin/sh\nexec cat '" << lines.string() << "'\n";
  // owner_all gives the owner execute permission, so the script can be run directly.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

Database open_or_exit(const fs::path& path) {
  auto database = Database::open(path.string());
  if (!database) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), database.error().c_str());
    std::exit(1);
  }
  return std::move(*database);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double relayed_lines_per_second(const fs::path& folder, int lines) {
  fs::path output = folder / "user_lines.jsonl";
  write_user_lines(output, lines);
  fs::path worker = write_fake_worker(folder, output);
  fs::path database_path = folder / "relay.db";
  Guarded<Database> db{open_or_exit(database_path)};
  WorkerSlot workers;
  std::size_t payload_bytes = 0;
  // Serializes every payload with dump, as the page's events are, and counts the bytes so that
  // work is not optimized away. It always reports success, so the sink never stops the relay.
  EventSink sink = [&](const std::string& name, const nlohmann::ordered_json& payload) {
    payload_bytes += name.size() + payload.dump().size();
    return std::expected<void, std::string>{};
  };
  auto start = std::chrono::steady_clock::now();
  // The timed span includes starting the worker process.
  auto result = run_worker(worker, database_path.string(), db, workers, sink, collector_profile(std::nullopt));
  double elapsed = seconds_since(start);
  if (!result || result->count != lines) {
    std::fprintf(stderr, "relay run failed: %s\n", result ? result->message.c_str() : result.error().c_str());
    std::exit(1);
  }
  // The stored row count is read under the lock and must equal lines, or the run exits.
  auto stored = (*db.lock())->get_user_count();
  if (!stored || *stored != lines) {
    std::fprintf(stderr, "relay run stored %lld rows\n", static_cast<long long>(stored.value_or(-1)));
    std::exit(1);
  }
  std::printf("relay: %d lines in %.3f s (%zu payload bytes sent)\n", lines, elapsed, payload_bytes);
  return lines / elapsed;
}

double plain_inserts_per_second(const fs::path& folder, int lines) {
  // A separate file in the new folder, so the plain loop also starts from an empty database.
  Database database = open_or_exit(folder / "plain.db");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < lines; ++i) {
    auto avatar = "https://pbs.example/profile_images/" + std::to_string(i) + "/photo_normal.jpg";
    if (auto inserted = database.insert_user(username(i), std::nullopt, avatar); !inserted) {
      std::fprintf(stderr, "insert failed: %s\n", inserted.error().c_str());
      std::exit(1);
    }
  }
  double elapsed = seconds_since(start);
  std::printf("plain loop: %d inserts in %.3f s\n", lines, elapsed);
  return lines / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (lines <= 0) {
    std::fprintf(stderr, "usage: relay_throughput [LINES]\n");
    return 2;
  }
  fs::path folder = make_work_folder();
  double plain = plain_inserts_per_second(folder, lines);
  double relayed = relayed_lines_per_second(folder, lines);
  std::printf("plain insert_user loop: %.0f lines/s\n", plain);
  std::printf("run_worker relay:       %.0f lines/s\n", relayed);
  // A ratio at or above 0.8 meets the goal; below it the relay is more than 20% slower than plain
  // inserts.
  std::printf("ratio relay/plain:      %.3f (goal >= 0.8)\n", relayed / plain);
  fs::remove_all(folder);
  return 0;
}
