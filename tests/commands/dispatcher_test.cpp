/*
 * Tests the dispatcher's contract: name lookup, argument decoding with its exact error texts,
 * writes that run and calls that are refused, the set of known names, and what a fault inside a
 * command does to the lock it held. The fixture seeds three users and one running check task, so
 * each case is judged by which rows came back; summary shrinks a user list to its names. A second
 * group checks parse_command_args, which turns raw argument text into JSON before any command sees
 * it.
 */
#include <gtest/gtest.h>

#include <string>

#include "command_fixture.h"

namespace {

// Users are shown by name only, so a case says which rows a call selected.
std::string summary(const CommandReply& reply) {
  // Errors keep the same prefix answer_text uses. Only a non-empty array whose first element is an
  // object with username becomes a list of names, so an empty result still prints [] and every
  // other value prints as JSON.
  if (!reply) return "error: " + reply.error();
  if (reply->is_array() && !reply->empty() && reply->front().is_object() && reply->front().contains("username")) {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& user : *reply) names.push_back(user["username"]);
    return names.dump();
  }
  return reply->dump();
}

class DispatcherTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // Seed: alice has 10 followers and is inactive, bob has 200 and is active, carol has 50 and is
    // inactive. The check task row gets id 1, at index 4 of 9.
    add_user("alice", 10, true);
    add_user("bob", 200, false);
    add_user("carol", 50, true);
    execute_sql(
        "INSERT INTO tasks (task_type, status, current_index, total_count, created_at, updated_at) "
        "VALUES ('check', 'running', 4, 9, 'c', 'u')");
  }
};

// expected is compared with summary's text, so a case can name users or give an exact error.
struct Case {
  const char* name;
  const char* command;
  const char* args;
  std::string expected;
};

TEST_F(DispatcherTest, AnswersEachCallWithItsValueOrTheExactErrorText) {
  // Keys are decoded in the order the command declares them, and the first failing key is named.
  // For example, {} names page, and get_users_filtered reports unfollowed before it looks at a bad
  // page. A null counts as present for a required integer but as no condition for an optional
  // filter. Arguments that are not an object act like an empty object. Extra keys, and keys that
  // differ only in case, are ignored.
  const Case cases[] = {
      {"unknown name", "get_user", "{}", "error: command get_user not found"},
      {"names are case-sensitive", "Get_users", R"({"page":1,"pageSize":10})", "error: command Get_users not found"},
      {"empty name", "", "{}", "error: command  not found"},
      {"paged users", "get_users", R"({"page":1,"pageSize":2})", R"(["alice","bob"])"},
      {"second page", "get_users", R"({"page":2,"pageSize":2})", R"(["carol"])"},
      {"missing pageSize", "get_users", R"({"page":1})",
       "error: invalid args `pageSize` for command `get_users`: command get_users missing required key pageSize"},
      {"both missing names the first key", "get_users", "{}",
       "error: invalid args `page` for command `get_users`: command get_users missing required key page"},
      {"page as text", "get_users", R"({"page":"1","pageSize":10})",
       "error: invalid args `page` for command `get_users`: invalid type: string \"1\", expected a 32-bit integer"},
      {"page with a fraction", "get_users", R"({"page":1.0,"pageSize":10})",
       "error: invalid args `page` for command `get_users`: invalid type: floating point `1.0`, expected a 32-bit "
       "integer"},
      {"page above 32 bits", "get_users", R"({"page":2147483648,"pageSize":10})",
       "error: invalid args `page` for command `get_users`: invalid value: integer `2147483648`, expected a 32-bit "
       "integer"},
      {"page below 32 bits", "get_users", R"({"page":-2147483649,"pageSize":10})",
       "error: invalid args `page` for command `get_users`: invalid value: integer `-2147483649`, expected a 32-bit "
       "integer"},
      {"smallest 32-bit page", "get_users", R"({"page":-2147483648,"pageSize":0})", "[]"},
      {"page null is not absent", "get_users", R"({"page":null,"pageSize":10})",
       "error: invalid args `page` for command `get_users`: invalid type: null, expected a 32-bit integer"},
      {"arguments not an object", "get_users", "[1,10]",
       "error: invalid args `page` for command `get_users`: command get_users missing required key page"},
      {"extra keys are ignored", "get_users", R"({"page":1,"pageSize":1,"sort":"name","Page":7})", R"(["alice"])"},
      {"isInactive null is no condition", "get_users_filtered", R"({"isInactive":null,"page":1,"pageSize":10})",
       R"(["alice","bob","carol"])"},
      {"isInactive missing is no condition", "get_users_filtered", R"({"page":1,"pageSize":10})",
       R"(["alice","bob","carol"])"},
      {"isInactive true", "get_users_filtered", R"({"isInactive":true,"page":1,"pageSize":10})",
       R"(["alice","carol"])"},
      {"isInactive as text", "get_users_filtered", R"({"isInactive":"yes","page":1,"pageSize":10})",
       "error: invalid args `isInactive` for command `get_users_filtered`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"minFollowers with a fraction", "get_users_filtered", R"({"minFollowers":1.5,"page":1,"pageSize":10})",
       "error: invalid args `minFollowers` for command `get_users_filtered`: invalid type: floating point `1.5`, "
       "expected a 64-bit integer"},
      {"negative minFollowers", "get_users_filtered", R"({"minFollowers":-5,"page":1,"pageSize":10})",
       R"(["alice","bob","carol"])"},
      {"follower bounds", "get_users_filtered", R"({"minFollowers":20,"maxFollowers":200,"page":1,"pageSize":10})",
       R"(["bob","carol"])"},
      {"filter decoded before the page", "get_users_filtered", R"({"unfollowed":0,"page":"x"})",
       "error: invalid args `unfollowed` for command `get_users_filtered`: invalid type: integer `0`, expected a "
       "boolean"},
      {"username fragment", "get_user_count_filtered", R"({"username":"ar"})", "1"},
      {"empty username is no condition", "get_user_count_filtered", R"({"username":""})", "3"},
      {"username not a text", "get_user_count_filtered", R"({"username":5})",
       "error: invalid args `username` for command `get_user_count_filtered`: invalid type: integer `5`, expected a "
       "string"},
      {"isInactive 1 refused", "set_user_inactive", R"({"username":"bob","isInactive":1})",
       "error: invalid args `isInactive` for command `set_user_inactive`: invalid type: integer `1`, expected a "
       "boolean"},
      {"taskId above 32 bits is fine", "pause_task", R"({"taskId":2147483648})", "null"},
      {"taskId above 64 bits", "pause_task", R"({"taskId":9223372036854775808})",
       "error: invalid args `taskId` for command `pause_task`: invalid value: integer `9223372036854775808`, expected "
       "a 64-bit integer"},
      {"counts", "get_user_count", "{}", "3"},
      {"counts without an argument object", "get_user_count", "null", "3"},
      {"unchecked count", "get_unchecked_count", "{}", "0"},
      {"config", "get_config", R"({"key":"unfollow_mode"})", R"("manual")"},
      {"config key missing", "get_config", "{}",
       "error: invalid args `key` for command `get_config`: command get_config missing required key key"},
      {"task progress", "get_task_progress", R"({"taskType":"check"})",
       R"({"task_id":1,"task_type":"check","status":"running","current_index":4,"total_count":9})"},
      {"no task row", "get_task_progress", R"({"taskType":"collect"})", "null"},
      {"history page", "get_unfollow_history", R"({"page":1,"pageSize":20})", R"({"logs":[],"total":0})"},
      {"confirm needs a username", "confirm_unfollow", "{}",
       "error: invalid args `username` for command `confirm_unfollow`: command confirm_unfollow missing required key "
       "username"},
      {"chrome not installed", "is_chrome_installed", "{}", "false"},
      {"language code not a text", "set_language", R"({"langCode":["en-US"]})",
       "error: invalid args `langCode` for command `set_language`: invalid type: sequence, expected a string"},
  };
  // Integers must fit their exact width. Page accepts -2147483648 but refuses 2147483648 and
  // -2147483649, while taskId takes 2147483648 and refuses 9223372036854775808. Numbers with a
  // fraction are refused even as 1.0, and booleans refuse 0, 1 and text. Follower bounds include
  // both ends: 20..200 keeps bob (200) and carol (50) and drops alice (10). The fragment ar
  // matches only carol.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(call(c.command, nlohmann::json::parse(c.args))), c.expected);
  }
}

TEST_F(DispatcherTest, WritesRunAndRejectedCallsChangeNothing) {
  // The text "true" is refused before anything runs, so bob is still the only active user. The
  // real boolean then makes him inactive and empties the active list.
  EXPECT_EQ(summary(call("set_user_inactive", {{"username", "bob"}, {"isInactive", "true"}})).substr(0, 6), "error:");
  EXPECT_EQ(summary(call("get_users_filtered", {{"isInactive", false}, {"page", 1}, {"pageSize", 10}})), R"(["bob"])");

  EXPECT_EQ(summary(call("set_user_inactive", {{"username", "bob"}, {"isInactive", true}})), "null");
  EXPECT_EQ(summary(call("get_users_filtered", {{"isInactive", false}, {"page", 1}, {"pageSize", 10}})), "[]");

  // set_config refuses a number and stores nothing, so the key still reads as empty; the same
  // value given as text "6" is stored and read back.
  EXPECT_EQ(summary(call("set_config", {{"key", "check_months"}, {"value", 6}})).substr(0, 6), "error:");
  EXPECT_EQ(summary(call("get_config", {{"key", "check_months"}})), R"("")");
  EXPECT_EQ(summary(call("set_config", {{"key", "check_months"}, {"value", "6"}})), "null");
  EXPECT_EQ(summary(call("get_config", {{"key", "check_months"}})), R"("6")");

  EXPECT_EQ(summary(call("pause_task", {{"taskId", 1}})), "null");
  // Pausing sets current_index from 4 to 0. Resuming keeps it at 0 and only switches the status
  // back to running.
  EXPECT_EQ(summary(call("get_task_progress", {{"taskType", "check"}})),
            R"({"task_id":1,"task_type":"check","status":"paused","current_index":0,"total_count":9})");
  EXPECT_EQ(summary(call("resume_task", {{"taskId", 1}})), "null");
  EXPECT_EQ(summary(call("get_task_progress", {{"taskType", "check"}})),
            R"({"task_id":1,"task_type":"check","status":"running","current_index":0,"total_count":9})");
}

TEST_F(DispatcherTest, AnArgumentThatIsNotUtf8IsStillDescribed) {
  // A page string holding the byte 0xff is not valid UTF-8, yet the error still quotes it, with
  // the replacement character in place of the bad byte.
  EXPECT_EQ(answer_text(call("get_users", {{"page", std::string("a\xff")}, {"pageSize", 1}})),
            "error: invalid args `page` for command `get_users`: invalid type: string \"a\xEF\xBF\xBD\", expected a "
            "32-bit integer");
}

TEST_F(DispatcherTest, KnowsExactlyTheThirtyOneCommands) {
  // start_chrome would run the real kill command; the browser suite covers it with a stub.
  const char* names[] = {"get_users",
                         "get_user_count",
                         "get_unchecked_count",
                         "get_users_filtered",
                         "get_user_count_filtered",
                         "set_user_inactive",
                         "set_user_unfollowed",
                         "get_unfollow_history",
                         "get_config",
                         "set_config",
                         "get_all_configs",
                         "get_task_progress",
                         "pause_task",
                         "resume_task",
                         "set_language",
                         "get_current_language",
                         "stop_chrome",
                         "is_chrome_running",
                         "is_chrome_installed",
                         "stop_collector",
                         "pause_checker",
                         "resume_checker",
                         "stop_checker",
                         "confirm_unfollow",
                         "skip_unfollow",
                         "run_collector",
                         "run_checker",
                         "run_recheck_inactive",
                         "unfollow_user",
                         "run_auto_unfollow"};
  // With empty arguments many of these answer an argument error, which still passes: only the
  // not-found text fails a case.
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ReplyBox box;
    // A ReplyBox is used rather than call because task commands may answer later from a worker
    // thread. wait gives nullopt if nothing arrives within 60 seconds.
    invoke_handler(*dispatcher, name, nlohmann::json::object(), box.responder());
    auto reply = box.wait();
    ASSERT_TRUE(reply);
    EXPECT_NE(answer_text(*reply), "error: command " + std::string(name) + " not found");
  }
}

TEST_F(DispatcherTest, AFaultInsideACommandIsAnsweredAndPoisonsTheLockItHeld) {
  // answer_catching runs the body and turns a thrown exception into an error that names the
  // command. Because the guard on state->db was held when the throw happened, it leaves that lock
  // poisoned.
  auto reply = answer_catching("get_user_count", [&]() -> CommandReply {
    auto db = state->db.lock();
    throw std::runtime_error("disk vanished");
  });
  EXPECT_EQ(answer_text(reply), "error: command get_user_count failed: disk vanished");
  // The next real call that needs the database fails with the poisoned-lock text.
  // get_current_language, which does not take that lock, still answers en-US.
  EXPECT_EQ(answer_text(call("get_user_count")), "error: poisoned lock: another task failed inside");
  EXPECT_EQ(answer_text(call("get_current_language")), R"("en-US")");
}

}  // namespace

namespace {

// nested(n) wraps n-1 bracket pairs in an object, so the depth counting the outer object is n. For
// example, nested(3) is {"a":[[]]}.
std::string nested(std::size_t levels) {
  return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(ParseCommandArgsTest, RefusesTextThatIsNotJsonOrNestedTooDeep) {
  const std::string too_deep = "invalid args for command get_users: nested deeper than 128 levels";
  struct ArgsCase {
    const char* name;
    std::string text;
    std::optional<std::string> error;
  };
  // 128 levels pass, while 129 and 100000 get the same fixed text. The last case starts its string
  // with an escaped quote and then holds 300 brackets; it passes, so brackets inside a string,
  // even after \", do not count as depth.
  const ArgsCase cases[] = {
      {"an object", R"({"page":1})", std::nullopt},
      {"not JSON", "{page", "invalid args for command get_users: not JSON"},
      {"128 levels", nested(128), std::nullopt},
      {"129 levels", nested(129), too_deep},
      {"100000 levels", nested(100000), too_deep},
      {"brackets inside a text are no nesting", R"({"a":"\")" + std::string(300, '[') + R"("})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = parse_command_args("get_users", c.text);
    if (c.error)
      EXPECT_EQ(args, std::unexpected(*c.error));
    else
      EXPECT_TRUE(args.has_value()) << args.error();
  }
}

}  // namespace
