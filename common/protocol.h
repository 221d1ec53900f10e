#pragma once

#include <chrono>
#include <string_view>

// What corvane and brantel say to each other: the control files in the data folder, the
// report lines on the worker's standard output, and the events corvane passes on to the page.
namespace protocol {

// Control files, beside the database. The collector stops as soon as its file exists; the
// check reads the word inside its files, so a file holding anything else does nothing.
inline constexpr std::string_view kCollectorStopFile = ".collector_stop";
inline constexpr std::string_view kCheckerStopFile = ".checker_stop";
inline constexpr std::string_view kCheckerPauseFile = ".checker_pause";
inline constexpr std::string_view kCheckerConfirmFile = ".checker_confirm";

inline constexpr std::string_view kStopWord = "stop";
inline constexpr std::string_view kPauseWord = "pause";
inline constexpr std::string_view kConfirmUnfollowWord = "unfollow";
inline constexpr std::string_view kConfirmSkipWord = "skip";

// Set in the worker's environment by the desktop program, which then gives the worker a standard input it
// holds open and never writes: the end of that input means the program is gone, and the worker stops as on
// SIGTERM. A worker run from a shell has no such variable and ignores its standard input.
inline constexpr std::string_view kWatchParentVariable = "BRANTEL_WATCH_PARENT";
inline constexpr std::string_view kWatchParentValue = "stdin";

// How long the worker goes on offering an unfollow already made on the site to a database that another program
// holds. A closing desktop program gives its worker longer than this to finish the account in hand.
inline constexpr std::chrono::seconds kUnfollowMarkingBudget{60};
// How long the worker waits for X's answer to the unfollow its click sent, before the marking.
inline constexpr std::chrono::seconds kUnfollowAnswerBound{30};
// How long one statement of the worker waits for a database that another program holds.
inline constexpr std::chrono::seconds kWorkerStatementBusyWait{5};

// Report lines: a JSON object per line, told apart by its "type".
namespace line {
inline constexpr std::string_view kTypeKey = "type";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kProgress = "progress";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kCheck = "check";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kError = "error";
// A check's request that the page confirm an unfollow; no worker run prints it today.
inline constexpr std::string_view kUnfollowConfirm = "unfollow_confirm";
}  // namespace line

// Keys of the report lines' fields.
namespace key {
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kLevel = "level";
inline constexpr std::string_view kTime = "time";
inline constexpr std::string_view kUsername = "username";
inline constexpr std::string_view kDisplayName = "display_name";
inline constexpr std::string_view kAvatarUrl = "avatar_url";
inline constexpr std::string_view kCurrent = "current";
inline constexpr std::string_view kTotal = "total";
inline constexpr std::string_view kFollowersCount = "followers_count";
inline constexpr std::string_view kFollowingCount = "following_count";
inline constexpr std::string_view kLastPostAt = "last_post_at";
inline constexpr std::string_view kLastReplyAt = "last_reply_at";
inline constexpr std::string_view kIsInactive = "is_inactive";
inline constexpr std::string_view kIsSuspended = "is_suspended";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kInserted = "inserted";
inline constexpr std::string_view kUpdated = "updated";
inline constexpr std::string_view kUnfollowed = "unfollowed";
}  // namespace key

// Events corvane sends to every window of the page.
namespace event {
inline constexpr std::string_view kCollectorLog = "collector-log";
inline constexpr std::string_view kCollectorResult = "collector-result";
inline constexpr std::string_view kCollectorError = "collector-error";
inline constexpr std::string_view kUserCollected = "user-collected";
inline constexpr std::string_view kCheckerLog = "checker-log";
inline constexpr std::string_view kCheckerProgress = "checker-progress";
inline constexpr std::string_view kCheckerPaused = "checker-paused";
inline constexpr std::string_view kCheckerResult = "checker-result";
inline constexpr std::string_view kCheckerError = "checker-error";
inline constexpr std::string_view kUserChecked = "user-checked";
inline constexpr std::string_view kRecheckProgress = "recheck-progress";
inline constexpr std::string_view kRecheckResult = "recheck-result";
inline constexpr std::string_view kActionLog = "action-log";
inline constexpr std::string_view kActionError = "action-error";
inline constexpr std::string_view kUnfollowResult = "unfollow-result";
inline constexpr std::string_view kUnfollowConfirm = "unfollow-confirm";
}  // namespace event

}  // namespace protocol
