// The worker's report lines: whatever texts and numbers go in, each writer puts out one line
// of pure ASCII that parses back to the same values under the keys of its type, in order.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "report.h"

namespace {

using Json = nlohmann::ordered_json;

// A member as it must read back; no value for a text that is not UTF-8, whose broken bytes
// are replaced, so only its being a string is checked.
struct Member {
  std::string key;
  // Absent means only the member's being a string is checked.
  std::optional<Json> value;
};

struct Line {
  std::vector<Member> members;
  // The error line carries no time key, so it is the only one built with false here.
  bool timed = true;
};

// Becomes the standard output descriptor once LLVMFuzzerInitialize has redirected it into a file.
int captured_output = -1;

std::optional<Json> text(const std::string& value) {
  try {
    (void)Json(value).dump();
    return Json(value);
  } catch (const Json::type_error&) {
    return std::nullopt;
  }
}

std::optional<Json> optional_text(const std::optional<std::string>& value) {
  // An absent text must read back as JSON null.
  return value ? text(*value) : std::optional<Json>(Json(nullptr));
}

std::optional<std::string> maybe_text(FuzzedDataProvider& input) {
  // One consumed bool decides absence; otherwise up to 64 bytes follow.
  if (input.ConsumeBool()) return std::nullopt;
  return input.ConsumeRandomLengthString(64);
}

// Calls one writer chosen by the input and says what its line must hold.
Line write_one(FuzzedDataProvider& input) {
  std::string message = input.ConsumeRandomLengthString(128);
  // Cases 3 and 4 both reach the progress or paused writer, so those two are chosen twice as
  // often.
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0: {
      std::string level = input.ConsumeRandomLengthString(16);
      report::log(message, level);
      return {{{"type", Json("log")}, {"message", text(message)}, {"level", text(level)}}};
    }
    case 1:
      report::log(message);
      // With no level given, the line must hold no level key, which the key count in check_line
      // enforces.
      return {{{"type", Json("log")}, {"message", text(message)}}};
    case 2: {
      std::optional<std::string> display_name = maybe_text(input);
      std::optional<std::string> avatar_url = maybe_text(input);
      report::emit_user(message, display_name, avatar_url);
      return {{{"type", Json("user")},
               {"username", text(message)},
               {"display_name", optional_text(display_name)},
               {"avatar_url", optional_text(avatar_url)}}};
    }
    case 3:
    case 4: {
      bool paused = input.ConsumeBool();
      auto current = input.ConsumeIntegral<std::int64_t>();
      auto total = input.ConsumeIntegral<std::int64_t>();
      if (!paused) {
        report::emit_progress(current, total);
        return {{{"type", Json("progress")}, {"current", Json(current)}, {"total", Json(total)}}};
      }
      report::emit_paused(current, total);
      // Whatever the counts, the paused line carries the fixed message "Check paused".
      return {{{"type", Json("paused")},
               {"current", Json(current)},
               {"total", Json(total)},
               {"message", Json("Check paused")}}};
    }
    case 5: {
      // A braced initializer evaluates left to right, so the input is consumed in field order:
      // username, followers_count, following_count, last_post_at, last_reply_at, is_inactive,
      // is_suspended.
      report::CheckResult result{message,
                                 input.ConsumeIntegral<std::int64_t>(),
                                 input.ConsumeIntegral<std::int64_t>(),
                                 maybe_text(input),
                                 maybe_text(input),
                                 input.ConsumeBool(),
                                 input.ConsumeBool()};
      report::emit_check(result);
      return {{{"type", Json("check")},
               {"username", text(result.username)},
               {"followers_count", Json(result.followers_count)},
               {"following_count", Json(result.following_count)},
               {"last_post_at", optional_text(result.last_post_at)},
               {"last_reply_at", optional_text(result.last_reply_at)},
               {"is_inactive", Json(result.is_inactive)},
               {"is_suspended", Json(result.is_suspended)}}};
    }
    case 6: {
      constexpr std::pair<report::Counter, const char*> counters[] = {{report::Counter::inserted, "inserted"},
                                                                      {report::Counter::updated, "updated"},
                                                                      {report::Counter::unfollowed, "unfollowed"}};
      // The chosen counter decides the key that follows count; for example, index 1 expects
      // "updated".
      const auto& [counter, counter_key] = counters[input.ConsumeIntegralInRange(0, 2)];
      bool success = input.ConsumeBool();
      auto count = input.ConsumeIntegral<std::int64_t>();
      auto counter_value = input.ConsumeIntegral<std::int64_t>();
      report::emit_result(success, count, counter, counter_value, message);
      return {{{"type", Json("result")},
               {"success", Json(success)},
               {"count", Json(count)},
               {counter_key, Json(counter_value)},
               {"message", text(message)}}};
    }
    default:
      report::emit_error(message);
      return {{{"type", Json("error")}, {"message", text(message)}}, false};
  }
}

std::string captured_text() {
  std::string out;
  char buffer[4096];
  off_t offset = 0;
  // pread reads from an explicit offset, so the whole file is read from its start whatever the
  // descriptor's position; the loop stops at end of file (0) or on an error (-1).
  for (ssize_t count; (count = pread(captured_output, buffer, sizeof buffer, offset)) > 0; offset += count)
    out.append(buffer, static_cast<std::size_t>(count));
  return out;
}

void check_line(const std::string& written, const Line& expected) {
  // There must be exactly one newline, and it must be the last byte.
  if (written.empty() || written.back() != '\n' || written.find('\n') != written.size() - 1)
    fuzzing::fail("not exactly one line: %s", written.c_str());
  for (unsigned char c : written)
    if (c >= 0x80) fuzzing::fail("a byte beyond ASCII in %s", written.c_str());
  // Without exceptions, a parse failure gives a discarded value, which is not an object.
  Json parsed = Json::parse(written, nullptr, false);
  if (!parsed.is_object()) fuzzing::fail("the line does not parse as an object: %s", written.c_str());

  // For example, a log with a level expects 3 members plus time, which is 4 keys.
  std::size_t key_count = expected.members.size() + (expected.timed ? 1 : 0);
  if (parsed.size() != key_count)
    fuzzing::fail("%zu keys where %zu belong: %s", parsed.size(), key_count, written.c_str());
  // ordered_json keeps keys in the order of the text, so walking it checks the writer's key order.
  auto member = parsed.begin();
  for (const Member& wanted : expected.members) {
    if (member.key() != wanted.key) fuzzing::fail("key %s where %s belongs", member.key().c_str(), wanted.key.c_str());
    if (wanted.value ? *member != *wanted.value : !member->is_string())
      fuzzing::fail("%s does not read back: %s", wanted.key.c_str(), written.c_str());
    ++member;
  }
  if (!expected.timed) return;
  // The stamp has no zone and an optional six-digit fraction, as in 2025-03-03T12:05:30.250007.
  // The key count already matched, so member is at the last key.
  static const std::regex time_stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
  if (member.key() != "time" || !member->is_string() || !std::regex_match(member->get<std::string>(), time_stamp))
    fuzzing::fail("no time stamp at the end: %s", written.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto path = fuzzing::scratch_folder() / "report-lines";
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // dup2 makes descriptor 1 the file, so standard output lands there; the original descriptor is
  // no longer needed.
  if (file < 0 || dup2(file, STDOUT_FILENO) < 0) fuzzing::fail("cannot capture standard output");
  close(file);
  captured_output = STDOUT_FILENO;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  while (input.remaining_bytes() > 0) {
    // Flushing first moves any buffered bytes into the file before it is cut, so they cannot turn
    // up in the next capture.
    std::fflush(stdout);
    // The file is opened without O_APPEND, so without the seek the next write would start at the
    // old offset and leave zero bytes in front of the line.
    if (ftruncate(captured_output, 0) != 0 || lseek(captured_output, 0, SEEK_SET) != 0)
      fuzzing::fail("cannot reset the captured output");
    // Each pass uses one writer, until the input is used up.
    Line expected = write_one(input);
    check_line(captured_text(), expected);
  }
  return 0;
}
