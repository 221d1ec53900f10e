/*
 * Runs the worker program as a separate process and checks its command line: help text, usage
 * errors, config and value checks, the language file lookup and each sub-command's task. The
 * program writes report lines to standard output as JSON objects, one per line, which report_lines
 * parses so the tests can inspect log, progress and result entries. Most runs point the task at an
 * endpoint where nothing listens, so a task reaches the browser step and fails there quickly. The
 * last two tests start a headless Chromium to see behaviour that needs a live browser.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "database/database.h"
#include "temp_dir.h"

namespace {

using testing_support::BackgroundProcess;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_file;

// Nothing listens on port 1, so a task that gets this far fails at once and says where it tried.
const std::string kRefusedEndpoint = "http://127.0.0.1:1";

// Every run is bounded at 60 seconds, so a task that hangs fails its test instead of stalling the
// suite.
RunResult run_worker(const std::vector<std::string>& argv) {
  testing_support::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  return testing_support::run_program(argv, options);
}

// Prepends the program path BRANTEL_EXE, so tests pass only the arguments that follow it.
RunResult brantel(const std::vector<std::string>& args) {
  std::vector<std::string> argv{BRANTEL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_worker(argv);
}

// Only lines starting with { count as report lines; help text and the language-file failure line
// are skipped. A line that starts with { but is not valid JSON makes parse throw, which fails the
// test.
std::vector<nlohmann::json> report_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    if (line.starts_with("{")) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// Keeps the message text of log entries in their order; progress and result entries are dropped.
std::vector<std::string> log_messages(const std::string& out) {
  std::vector<std::string> messages;
  for (const auto& line : report_lines(out)) {
    if (line["type"] == "log") messages.push_back(line["message"]);
  }
  return messages;
}

// A whole-string match, not a substring search.
bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Each fragment found after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& fragments) {
  // Searching from the end of the previous match makes this a check of order: with fragments a
  // then b, the text "b a b" passes, with a found at 2 and b at 4, while "b a" fails because no b
  // follows index 3.
  std::size_t from = 0;
  for (const std::string& fragment : fragments) {
    const std::size_t at = text.find(fragment, from);
    // An ASSERT in a void helper returns only from the helper, so later fragments go unchecked
    // once one is missing, but the calling test is still marked failed.
    ASSERT_NE(at, std::string::npos) << "\"" << fragment << "\" missing or out of order in:\n" << text;
    from = at + fragment.size();
  }
}

// No arguments must print exactly the --help text to standard output, with status 0 and no report
// lines; the fragments require the sub-commands in this order, each followed by its description.
TEST(BrantelCommandLine, WithoutArgumentsPrintsTheFullHelp) {
  const RunResult bare = brantel({});
  const RunResult help = brantel({"--help"});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.err, "");
  EXPECT_EQ(bare.out, help.out);
  EXPECT_TRUE(report_lines(bare.out).empty());
  expect_in_order(bare.out, {"Corvane", "Available commands", "collect", "Collect following list", "check",
                             "Detect inactive accounts", "recheck", "inactiveRecheck", "unfollow", "Autounfollow"});
}

// in_order holds each sub-command's options with their descriptions in the order they must appear,
// and absent holds options of other sub-commands that must not appear. The unfollow row puts
// --help after other options, so help is still honoured there.
TEST(BrantelCommandLine, EachSubCommandHelpListsItsOwnOptionsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> in_order;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {{"collect", "--help"},
       {"Collect following list", "--cdp-url", "Chrome CDP URL", "--db-path", "SQLite database path", "--username",
        "Target username"},
       {"--config", "--resume", "--delay-min"}},
      {{"check", "-h"},
       {"Detect inactive accounts", "--cdp-url", "Chrome CDP URL", "--db-path", "SQLite database path", "--config",
        "JSON config string", "--resume", "Resume from last progress"},
       {"--username", "--delay-min"}},
      {{"recheck", "--help"},
       {"inactiveRecheck", "--cdp-url", "Chrome CDP URL", "--db-path", "SQLite database path", "--config",
        "JSON config string"},
       {"--username", "--resume", "--delay-min"}},
      {{"unfollow", "--db-path", "unused.db", "--help"},
       {"Autounfollow", "--cdp-url", "Chrome CDP URL", "--db-path", "SQLite database path", "--username",
        "Only unfollow one username", "--delay-min", "Min delay seconds", "--delay-max", "Max delay seconds"},
       {"--config", "--resume"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult result = brantel(c.args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    expect_in_order(result.out, c.in_order);
    for (const std::string& option : c.absent) EXPECT_EQ(result.out.find(option), std::string::npos) << option;
  }
}

// A usage error prints a usage text naming the offending option or word to standard error, prints
// nothing to standard output and ends with status 2. Only a sub-command option placed before the
// sub-command gets the hint that it belongs after it; --version before collect is rejected without
// that hint.
TEST(BrantelCommandLine, UsageErrorsEndWithStatusTwoBeforeAnyTask) {
  TempDir dir;
  const std::string db = (dir / "brantel.db").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* named_in_message;
    bool blames_the_order = false;
  };
  const Case cases[] = {
      {"--db-path before the sub-command", {"--db-path", db, "collect"}, "--db-path", true},
      {"joined value before the sub-command", {"--cdp-url=http://127.0.0.1:1", "check"}, "--cdp-url", true},
      {"option of no sub-command before one", {"--version", "collect", "--db-path", db}, "--version"},
      {"unknown sub-command", {"harvest", "--db-path", db}, "harvest"},
      {"missing --db-path", {"collect", "--cdp-url", kRefusedEndpoint}, "--db-path"},
      {"missing option value", {"check", "--db-path"}, "--db-path"},
      {"letters as --delay-min", {"unfollow", "--db-path", db, "--delay-min", "abc"}, "--delay-min"},
      {"hexadecimal --delay-max", {"unfollow", "--db-path", db, "--delay-max", "0x10"}, "--delay-max"},
      {"option of another sub-command", {"check", "--db-path", db, "--username", "bob"}, "--username"},
      {"second sub-command", {"collect", "--db-path", db, "check"}, "check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = brantel(c.args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Usage: brantel"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.named_in_message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("belongs after the sub-command") != std::string::npos, c.blames_the_order) << result.err;
  }
  // All rows share one database path, so a single check after the loop shows that none of them
  // created the file.
  EXPECT_FALSE(std::filesystem::exists(db)) << "a task ran";
}

// A --config that fails to parse, or parses to something other than an object, ends the run with
// status 1, an error on standard error and no report line; an array and a bare number are valid
// JSON yet still rejected.
TEST(BrantelCommandLine, ConfigThatIsNotAJsonObjectEndsWithStatusOneBeforeAnyLine) {
  TempDir dir;
  const std::string db = (dir / "brantel.db").string();
  struct Case {
    const char* command;
    const char* config;
    const char* message;
  };
  const Case cases[] = {
      {"check", "{", "--config is not valid JSON"},
      {"recheck", "{", "--config is not valid JSON"},
      {"check", "[1, 2]", "--config must be a JSON object"},
      {"recheck", "6", "--config must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.config);
    // The refused endpoint is passed as well, so a run that got past the config check would write
    // report lines and fail the empty-output expectation.
    const RunResult result = brantel({c.command, "--db-path", db, "--cdp-url", kRefusedEndpoint, "--config", c.config});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

// Bad values are caught inside the task, not by the parser: the run still exits 0 with exactly a
// failure log and a result with success false and zero counts. The check row with delay_min 20
// reports delay_max 10, the default used when the config gives none, so 20 > 10 fails. Collect and
// check log lines carry a level, while recheck and unfollow ones do not.
TEST(BrantelCommandLine, UnusableValuesFailTheTaskBeforeItTouchesTheBrowser) {
  TempDir dir;
  const std::string db = (dir / "brantel.db").string();
  struct Case {
    std::vector<std::string> args;
    const char* failure_prefix;
    const char* counter;
    bool log_has_level;
    const char* message;
  };
  const Case cases[] = {
      {{"unfollow", "--delay-min", "3", "--delay-max", "1"},
       "Auto unfollow failed: ",
       "unfollowed",
       false,
       "Invalid delay range (delay_min 3, delay_max 1): delay_min is greater than delay_max"},
      {{"check", "--config", R"({"delay_min": 20})"},
       "Check failed: ",
       "inserted",
       true,
       "Invalid delay range (delay_min 20, delay_max 10): delay_min is greater than delay_max"},
      {{"check", "--config", R"({"delay_min": -2, "delay_max": 3})"},
       "Check failed: ",
       "inserted",
       true,
       "Invalid delay range (delay_min -2, delay_max 3): a delay cannot be negative"},
      {{"recheck", "--config", R"({"delay_min": 4, "delay_max": 3})"},
       "Recheck failed: ",
       "updated",
       false,
       "Invalid delay range (delay_min 4, delay_max 3): delay_min is greater than delay_max"},
      {{"check", "--config", R"({"months": 1e400})"},
       "Check failed: ",
       "inserted",
       true,
       "Invalid config: number overflow parsing '1e400'"},
      {{"recheck", "--config", R"({"delay_max": -1e999})"},
       "Recheck failed: ",
       "updated",
       false,
       "Invalid config: number overflow parsing '-1e999'"},
      {{"collect", "--username", "me!"},
       "Collection failed: ",
       "inserted",
       true,
       "Invalid username \"me!\": an X username is 1 to 15 letters, digits or underscores"},
      {{"unfollow", "--username", " @ bob"},
       "Auto unfollow failed: ",
       "unfollowed",
       false,
       "Invalid username \" @ bob\": an X username is 1 to 15 letters, digits or underscores"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // args.at(2) is the value after the first option, such as 3 or the config text, which tells
    // rows of one sub-command apart.
    SCOPED_TRACE(args.front() + " " + args.at(2));
    // --db-path and --cdp-url go after the row's own options, and so after the sub-command, where
    // the parser accepts them.
    args.insert(args.end(), {"--db-path", db, "--cdp-url", kRefusedEndpoint});
    const RunResult result = brantel(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto lines = report_lines(result.out);
    // ASSERT stops the row before lines[1] is indexed when the count differs.
    ASSERT_EQ(lines.size(), 2u) << result.out << result.err;
    EXPECT_EQ(lines[0]["type"], "log");
    EXPECT_EQ(lines[0]["message"], c.failure_prefix + std::string(c.message));
    EXPECT_EQ(lines[0].contains("level"), c.log_has_level);
    EXPECT_EQ(lines[1]["type"], "result");
    EXPECT_EQ(lines[1]["success"], false);
    EXPECT_EQ(lines[1]["count"], 0);
    // c.counter is the sub-command's own count field, inserted, updated or unfollowed, which must
    // be zero beside the shared count.
    EXPECT_EQ(lines[1][c.counter], 0);
    EXPECT_EQ(lines[1]["message"], c.message);
  }
}

// The build must place lang/config.json beside the program with contents identical to the source
// copy under worker/lang.
TEST(BrantelCommandLine, ShipsItsDefaultLanguageFileBesideTheProgram) {
  const std::filesystem::path shipped = std::filesystem::path(BRANTEL_EXE).parent_path() / "lang" / "config.json";
  ASSERT_TRUE(std::filesystem::is_regular_file(shipped)) << shipped;
  EXPECT_EQ(read_file(shipped), read_file(CORVANE_SOURCE_DIR "/worker/lang/config.json"));
}

// A copy of brantel whose own default file names a language of its own, so the log tells which file answered.
TEST(BrantelCommandLine, LanguageFileBesideTheDatabaseElseTheDefaultFileBesideTheProgram) {
  TempDir install;
  const auto program = install / "brantel";
  // The copy sits alone in its own folder, so the default file it finds beside itself is the one
  // written next, not the one shipped in the build folder.
  std::filesystem::copy_file(BRANTEL_EXE, program);
  write_file(install / "lang" / "config.json", R"({"currentLanguage": "from-default"})");
  struct Case {
    const char* name;
    std::optional<std::string> data_folder_file;
    const char* language;
    bool failure_line;
  };
  const Case cases[] = {
      {"no file in the data folder", std::nullopt, "from-default", false},
      {"file in the data folder", R"({"currentLanguage": "from-data-folder"})", "from-data-folder", false},
      {"broken file in the data folder", "{", "from-default", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    // lang_config.json is written to the folder that also holds the database; the broken row
    // expects a fallback to the default language plus a failure line.
    if (c.data_folder_file) write_file(data / "lang_config.json", *c.data_folder_file);
    const RunResult result = run_worker(
        {program.string(), "check", "--db-path", (data / "brantel.db").string(), "--cdp-url", kRefusedEndpoint});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(log_messages(result.out), std::string("Current language: ") + c.language)) << result.out;
    const std::string failure = "[Config] Failed to load " + (data / "lang_config.json").string() + ": ";
    // The failure line is plain text at the very start of standard output and names the full path
    // of the data-folder file; it is absent when that file is missing or valid.
    EXPECT_EQ(result.out.starts_with(failure), c.failure_line) << result.out;
  }
}

TEST(BrantelCommandLine, EachSubCommandRunsItsTaskAgainstTheGivenEndpoint) {
  TempDir dir;
  const std::string db = (dir / "brantel.db").string();
  struct Case {
    std::vector<std::string> args;
    const char* counter;
    bool log_has_level;
  };
  const Case cases[] = {
      {{"collect", "--username", "bob"}, "inserted", true},
      {{"check"}, "inserted", true},
      {{"check", "--config", R"({"months": 3, "delay_min": 1, "delay_max": 2})"}, "inserted", true},
      {{"recheck"}, "updated", false},
      {{"unfollow", "--delay-min", "1", "--delay-max", "2"}, "unfollowed", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Rows holding only a sub-command, such as check and recheck, have no second argument, so the
    // trace uses an empty string instead of reading past the end.
    SCOPED_TRACE(args.front() + " " + (args.size() > 1 ? args[1] : ""));
    args.insert(args.end(), {"--db-path", db, "--cdp-url", kRefusedEndpoint});
    const RunResult result = brantel(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto lines = report_lines(result.out);
    ASSERT_FALSE(lines.empty()) << result.out;
    const nlohmann::json& last = lines.back();
    EXPECT_EQ(last["type"], "result");
    EXPECT_EQ(last["success"], false);
    EXPECT_TRUE(last.contains(c.counter)) << last;
    EXPECT_NE(last["message"].get<std::string>().find("127.0.0.1:1"), std::string::npos) << last;
    EXPECT_EQ(lines.front().contains("level"), c.log_has_level) << lines.front();
  }
}

// A headless Chromium on a free debugging port, with every host name failing to resolve.
class HeadlessChromium {
 public:
  // profile_ is declared before process_, so it is built first and its path exists when the
  // argument list is made, and process_ is destroyed before the profile folder goes. Port 0 makes
  // the browser pick a free debugging port and write it to DevToolsActivePort in the profile.
  HeadlessChromium()
      : process_({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--host-resolver-rules=MAP * ~NOTFOUND", "--remote-debugging-port=0",
                  "--user-data-dir=" + (profile_ / "profile").string(), "about:blank"}) {}

  // Empty when the browser did not come up within the bound.
  std::string endpoint() {
    // Polls every 50 ms for up to 30 seconds and stops early if the browser exits; a file without
    // a newline yet is treated as still being written and read again on the next pass, and the
    // text before the first newline is the port.
    const auto port_file = profile_ / "profile" / "DevToolsActivePort";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && process_.running()) {
      if (std::filesystem::exists(port_file)) {
        const std::string text = read_file(port_file);
        const auto line_end = text.find('\n');
        if (line_end != std::string::npos) return "http://127.0.0.1:" + text.substr(0, line_end);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

 private:
  TempDir profile_;
  BackgroundProcess process_;
};

// An empty --username must behave like an absent one and fall back to the open tab, while a given
// name is logged as the target user.
TEST(BrantelCommandLineWithBrowser, EmptyUsernameCountsAsNone) {
  HeadlessChromium browser;
  const std::string endpoint = browser.endpoint();
  ASSERT_FALSE(endpoint.empty()) << "Chromium did not start";
  TempDir dir;
  const std::string db = (dir / "brantel.db").string();
  struct Case {
    const char* name;
    std::vector<std::string> username_args;
    const char* expected_log;
  };
  // The open tab shows about:blank, so without a handle there is none to read from its address.
  const Case cases[] = {
      {"absent", {}, "Cannot determine username, please enter your X username in the input field"},
      {"empty", {"--username", ""}, "Cannot determine username, please enter your X username in the input field"},
      {"given", {"--username", "bob"}, "Target user: @bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"collect", "--db-path", db, "--cdp-url", endpoint};
    args.insert(args.end(), c.username_args.begin(), c.username_args.end());
    const RunResult result = brantel(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(contains(log_messages(result.out), c.expected_log)) << result.out;
  }
}

// A saved checker_progress is honoured only with --resume: the first progress line's current must
// be 4 then and 0 otherwise, and only that run logs the resume text, where the saved 4 appears as
// 5 users.
TEST(BrantelCommandLineWithBrowser, ResumeStartsFromTheSavedProgress) {
  HeadlessChromium browser;
  const std::string endpoint = browser.endpoint();
  ASSERT_FALSE(endpoint.empty()) << "Chromium did not start";
  struct Case {
    const char* name;
    bool resume;
    std::optional<std::string> saved;
    std::int64_t first_current;
  };
  const Case cases[] = {
      {"no --resume ignores saved progress", false, "4", 0},
      {"--resume without saved progress", true, std::nullopt, 0},
      {"--resume with saved progress", true, "4", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = (dir / "brantel.db").string();
    {
      auto database = Database::open(db);
      ASSERT_TRUE(database) << database.error();
      if (c.saved) {
        ASSERT_TRUE(database->set_config("checker_progress", *c.saved));
      }
    }
    std::vector<std::string> args{"check", "--db-path", db, "--cdp-url", endpoint};
    if (c.resume) args.push_back("--resume");
    const RunResult result = brantel(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto lines = report_lines(result.out);
    // Only the first progress line is examined, because its current is where the check starts.
    const auto progress =
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l["type"] == "progress"; });
    ASSERT_NE(progress, lines.end()) << result.out;
    EXPECT_EQ((*progress)["current"], c.first_current);
    EXPECT_EQ(contains(log_messages(result.out), "From 5 users, resume checking..."), c.first_current == 4);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["message"], "Check complete") << "defaults of an absent --config serve the run";
  }
}

}  // namespace
