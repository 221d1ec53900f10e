/*
 * Adapts profile_reader to the check task. check_user_activity builds a Variant whose callbacks
 * log through report, test limitation with check_suspended_account, and tell each verdict, then
 * reads the profile with it. check_suspended_account matches the page's notice text against the
 * language's suspended texts.
 */
#include "profile_check.h"

#include <algorithm>

#include "lang/lang_config.h"

namespace checker {

std::expected<report::CheckResult, NotRead> check_user_activity(cdp::Tab& tab, const std::string& handle,
                                                                std::int64_t months, const std::string& language) {
  const profile_reader::Variant variant{
      .log = [](const std::string& message, std::string_view level) { report::log(message, level); },
      .is_limited = [&language](const cdp::Tab& page) { return check_suspended_account(page, language); },
      .months = months,
      .report_limited =
          [](const std::string& name) {
            report::log("User @" + name + " Account is suspended, skipping check", "warning");
          },
      .report_judged =
          [](const report::CheckResult& record) {
            // This logs, for example, "User alice: followers=10, following=3, inactive=True" at
            // level info.
            report::log("User " + record.username + ": followers=" + std::to_string(record.followers_count) +
                            ", following=" + std::to_string(record.following_count) +
                            ", inactive=" + (record.is_inactive ? "True" : "False"),
                        "info");
          },
  };
  return profile_reader::read_profile(tab, handle, variant);
}

bool check_suspended_account(const cdp::Tab& tab, const std::string& language) {
  const auto text = profile_reader::limited_notice_text(tab);
  // When the notice is absent or unreadable, the account counts as not limited and the profile is
  // read as usual.
  if (!text) return false;
  // An empty notice text in the language file would match every profile and skip them all as limited.
  const auto texts = lang::get_suspended_texts(language);
  return std::ranges::any_of(texts, [&](const std::string& notice_text) {
    return !notice_text.empty() && text->find(notice_text) != std::string::npos;
  });
}

}  // namespace checker
