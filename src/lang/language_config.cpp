/*
 * Holds the table that ties each back-end message key to its BackendMessages member. The lookup
 * here, the reader and the writer all use that table. Also builds the built-in two-language
 * configuration, which write_default_language_config serializes when no usable file exists.
 */
#include "lang/language_config.h"

#include <fstream>
#include <system_error>

// The order of entries is the order the writer emits and the order a positional array is read in.
// A new BackendMessages member needs an entry here, and the count 22 must match the declaration.
constinit const BackendMessageKey kBackendMessageKeys[22] = {
    {"db_error", &BackendMessages::db_error},
    {"exec_failed", &BackendMessages::exec_failed},
    {"stdout_error", &BackendMessages::stdout_error},
    {"stderr_error", &BackendMessages::stderr_error},
    {"wait_failed", &BackendMessages::wait_failed},
    {"read_error", &BackendMessages::read_error},
    {"collect_complete", &BackendMessages::collect_complete},
    {"collect_failed", &BackendMessages::collect_failed},
    {"check_complete", &BackendMessages::check_complete},
    {"check_failed", &BackendMessages::check_failed},
    {"unfollow_complete", &BackendMessages::unfollow_complete},
    {"unfollow_failed", &BackendMessages::unfollow_failed},
    {"recheck_complete", &BackendMessages::recheck_complete},
    {"recheck_failed", &BackendMessages::recheck_failed},
    {"auto_unfollow_complete", &BackendMessages::auto_unfollow_complete},
    {"auto_unfollow_failed", &BackendMessages::auto_unfollow_failed},
    {"pause_file_write_error", &BackendMessages::pause_file_write_error},
    {"pause_file_delete_error", &BackendMessages::pause_file_delete_error},
    {"stop_file_write_error", &BackendMessages::stop_file_write_error},
    {"confirm_file_write_error", &BackendMessages::confirm_file_write_error},
    {"brantel_not_found", &BackendMessages::brantel_not_found},
    {"brantel_not_found_reinstall", &BackendMessages::brantel_not_found_reinstall},
};

// A linear scan with exact comparison. The returned pointer points into messages, so it is valid
// only while messages lives; get_backend_message copies the text while it holds the lock.
const std::string* find_backend_message(const BackendMessages& messages, std::string_view key) {
  for (const auto& [name, member] : kBackendMessageKeys)
    if (name == key) return &(messages.*member);
  return nullptr;
}

namespace {

BackendMessages chinese_backend_messages() {
  return {
      .db_error = "数据库错误",
      .exec_failed = "执行失败",
      .stdout_error = "无法获取stdout",
      .stderr_error = "无法获取stderr",
      .wait_failed = "等待进程失败",
      .read_error = "读取输出错误",
      .collect_complete = "采集完成",
      .collect_failed = "采集失败",
      .check_complete = "检测完成",
      .check_failed = "检测失败",
      .unfollow_complete = "取关完成",
      .unfollow_failed = "取关失败",
      .recheck_complete = "复测完成",
      .recheck_failed = "复测失败",
      .auto_unfollow_complete = "自动取关完成",
      .auto_unfollow_failed = "自动取关失败",
      .pause_file_write_error = "写入暂停文件失败",
      .pause_file_delete_error = "删除暂停文件失败",
      .stop_file_write_error = "写入停止文件失败",
      .confirm_file_write_error = "写入确认文件失败",
      .brantel_not_found = "未找到 brantel，请重新安装。",
      .brantel_not_found_reinstall = "未找到 brantel，请重新安装。",
  };
}

}  // namespace

LanguageConfig builtin_language_config() {
  // backend_messages is left defaulted, so the English texts come from the member initializers of
  // BackendMessages.
  LanguageEntry english{
      .name = "English",
      .aria_labels = {{"subscribe", "Subscribe to @{username}"},
                      {"unfollow", "Unfollow @{username}"},
                      {"following", "Following @{username}"}},
      .suspended_text = {"This account has been temporarily limited", "account has been temporarily limited"},
      .number_units = {{"K", 1000}, {"M", 1000000}, {"B", 1000000000}},
      .backend_messages = {},
  };
  // The aria labels follow the site's traditional-character texts, spacing included.
  LanguageEntry chinese{
      .name = "简体中文",
      .aria_labels = {{"subscribe", "訂閱 至 @{username}"},
                      {"unfollow", "取消跟隨 @{username}"},
                      {"following", "正在跟隨 @{username}"}},
      .suspended_text = {"此账户已被暂时限制", "账户已被暂时限制"},
      .number_units = {{"万", 10000}, {"亿", 100000000}},
      .backend_messages = chinese_backend_messages(),
  };
  // Both language fields are "en-US". Since languages is a std::map, files list "en-US" before
  // "zh-CN" in key order.
  return {.current_language = "en-US",
          .default_language = "en-US",
          .languages = {{"en-US", std::move(english)}, {"zh-CN", std::move(chinese)}}};
}

// Returns silently when path has no folder part, the folder cannot be made, or serialization
// fails. Callers learn the outcome only by checking for the file and reading it afterwards, as
// load_language_config does.
void write_default_language_config(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  if (folder.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return;
  auto text = language_config_to_json(builtin_language_config());
  if (!text) return;
  // trunc replaces any earlier content of path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << *text;
}
