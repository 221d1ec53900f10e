#include "shell/web_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "platform/signals.h"
#include "shell/app_icon.h"
#include "shell/context_menu.h"
#include "shell/embedded_assets.h"
#include "shell/page_deliveries.h"
#include "shell/url_opening.h"

namespace shell {

namespace {

constexpr const char* kScheme = "corvane";
constexpr const char* kPageOrigin = "corvane://localhost/";
constexpr const char* kStartPage = "corvane://localhost/index.html";
constexpr const char* kMessageHandler = "corvane";
// Test runs set this to let WebKitWebDriver drive the window; off otherwise.
constexpr const char* kAutomationVariable = "CORVANE_AUTOMATION";

CommandHandler command_handler;
CloseHandler close_handler;
std::vector<WebKitWebView*> web_views;  // main thread only
GtkWidget* main_window = nullptr;       // main thread only

// Where other starts ask for our window, until a close stops it; main thread only.
platform::PresentRequests* present_listener = nullptr;
guint present_source = 0;

bool automation_requested() {
  const char* value = std::getenv(kAutomationVariable);
  return value && std::strcmp(value, "1") == 0;
}

// Runs fn on the main loop: at once when already there, else queued.
void on_main_thread(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Events reach the page in batches, one script evaluation each, in their order: at most
// kEventBatchSize events, at most one batch per kEventBatchInterval. A worker printing hundreds
// of lines a second would otherwise queue an evaluation for each, and the page runs queued
// evaluations back to back, ahead of its painting and of the bridge's replies: the window
// showed no frame while lines came. Batches of this size leave the page time to draw between
// them and still take some 5000 events a second.
constexpr gint64 kEventBatchIntervalUs = 25'000;
constexpr std::size_t kEventBatchSize = 128;

// An answer waiting for its turn: the events sent before it go first.
struct PendingAnswer {
  WebKitScriptMessageReply* message_reply;  // our reference, taken on the main thread
  WebKitWebView* view;
  std::expected<std::string, std::string> value;
};

std::mutex deliveries_lock;
PageDeliveries<PendingAnswer> deliveries;  // guarded by deliveries_lock
gint64 last_event_batch_us = 0;            // main thread only

void schedule_delivery();

void evaluate(WebKitWebView* view, const std::string& script, GAsyncReadyCallback done, gpointer data) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, done, data);
}

void send_answer(WebKitScriptMessageReply* message_reply, JSCContext* context,
                 const std::expected<std::string, std::string>& value) {
  if (!value) {
    webkit_script_message_reply_return_error_message(message_reply, value.error().c_str());
    return;
  }
  JSCValue* text = jsc_value_new_string(context, value->c_str());
  webkit_script_message_reply_return_value(message_reply, text);
  g_object_unref(text);
}

// The page has run every event before the answer. Its value is made in the context of this
// evaluation's result, the one the engine reads it in now: a context kept since the message came
// may be one the engine dropped after a quiet spell, and its release tore down a script engine.
void answer_in_turn(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingAnswer> answer(static_cast<PendingAnswer*>(data));
  GError* error = nullptr;
  JSCValue* evaluated = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (evaluated) {
    send_answer(answer->message_reply, jsc_value_get_context(evaluated), answer->value);
    g_object_unref(evaluated);
  } else {
    // The page that asked has gone (a reload); the engine answers it nothing on release.
    g_error_free(error);
  }
  webkit_script_message_reply_unref(answer->message_reply);
  schedule_delivery();
}

void deliver_step() {
  DeliveryStep<PendingAnswer> step;
  {
    std::lock_guard lock(deliveries_lock);
    step = take_delivery_step(deliveries, kEventBatchSize);
  }
  if (step.events > 0) last_event_batch_us = g_get_monotonic_time();
  for (auto* view : web_views) {
    if (step.answer && view == step.answer->view) continue;
    if (step.events > 0) evaluate(view, step.script, nullptr, nullptr);
  }
  if (step.answer) {
    WebKitWebView* view = step.answer->view;
    evaluate(view, step.script + "void 0;", answer_in_turn, new PendingAnswer(std::move(*step.answer)));
    return;
  }
  if (step.more) schedule_delivery();
}

// On the main thread, while a delivery is scheduled: an answer goes at once, events keep their spacing.
void schedule_delivery() {
  bool answer_next = false;
  {
    std::lock_guard lock(deliveries_lock);
    answer_next = answer_is_next(deliveries);
  }
  const gint64 wait_us = answer_next ? 0 : last_event_batch_us + kEventBatchIntervalUs - g_get_monotonic_time();
  if (wait_us <= 0) {
    deliver_step();
    return;
  }
  g_timeout_add(
      static_cast<guint>(wait_us / 1000 + 1),
      [](gpointer) -> gboolean {
        deliver_step();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Callable from any thread.
void deliver_in_order(std::variant<std::string, PendingAnswer> item) {
  bool schedule = false;
  {
    std::lock_guard lock(deliveries_lock);
    schedule = add_delivery(deliveries, std::move(item));
  }
  if (schedule) on_main_thread(schedule_delivery);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  auto file = load_page_file(webkit_uri_scheme_request_get_path(request));
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* body = g_bytes_new(file->body.data(), file->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

// Answers one page message, once, in its turn behind the events sent before the answer.
Reply reply_to(WebKitScriptMessageReply* message_reply, WebKitWebView* view) {
  webkit_script_message_reply_ref(message_reply);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [message_reply, view, answered](std::expected<std::string, std::string> answer) {
    if (answered->exchange(true)) return;
    deliver_in_order(PendingAnswer{message_reply, view, std::move(answer)});
  };
}

bool is_embedded_page(const char* uri) { return uri && g_str_has_prefix(uri, kPageOrigin); }

gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* message_reply,
                         gpointer view) {
  Reply reply = reply_to(message_reply, WEBKIT_WEB_VIEW(view));
  // The engine names no sender, only what the view shows: the bridge serves the embedded page alone.
  if (!is_embedded_page(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view)))) {
    reply(std::unexpected(std::string("the bridge answers only the embedded page")));
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    reply(std::unexpected(std::string("malformed message")));
    return TRUE;
  }
  std::string kind = string_property(message, "kind");
  if (kind == "invoke") {
    command_handler(string_property(message, "name"), string_property(message, "args"), reply);
  } else if (kind == "open-url") {
    auto opened = open_url(string_property(message, "url"));
    reply(opened ? std::expected<std::string, std::string>("null")
                 : std::expected<std::string, std::string>(std::unexpected(opened.error())));
  } else {
    reply(std::unexpected("unknown message kind: " + kind));
  }
  return TRUE;
}

// Links that target a new window open in the user's browser, never in ours. Nothing but the
// embedded page is loaded, in the window or in a frame, since whatever is loaded can reach the
// bridge: an address the user followed opens in the user's browser instead, one that a script
// or a frame asked for nowhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && is_embedded_page(uri)) return FALSE;
  if (uri && (new_window || webkit_navigation_action_is_user_gesture(action))) (void)open_url(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

MenuEntry menu_entry(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return MenuEntry::separator;
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return MenuEntry::editing;
    default:
      return MenuEntry::other;
  }
}

// The engine's menu is a browser's: Back, Forward, Stop, Reload, links and frames. Ours keeps
// what edits, as in any text field; a reload would wipe the page and lose sight of a run under
// way. The page shows its own menu wherever it has something to copy; no menu is left where
// nothing edits.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<WebKitContextMenuItem*> items;
  std::vector<MenuEntry> entries;
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(node->data));
    entries.push_back(menu_entry(items.back()));
  }
  for (std::size_t index : menu_entries_to_drop(entries)) webkit_context_menu_remove(menu, items[index]);
  return webkit_context_menu_get_n_items(menu) == 0;
}

// A closing program shows no window any more: another start waits for it to end instead.
void stop_presenting() {
  if (present_source) g_source_remove(present_source);
  present_source = 0;
  if (present_listener) present_listener->stop();
}

// The window goes first, so the user is not kept looking at it while the close handler ends
// the runs; a started Chrome is left alone.
void close_program(GtkWidget* window) {
  static bool closing = false;
  if (closing) return;
  closing = true;
  stop_presenting();
  if (window) gtk_widget_hide(window);
  gdk_display_flush(gdk_display_get_default());
  if (close_handler) close_handler();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

gboolean on_window_delete(GtkWidget* window, GdkEvent*, gpointer) {
  close_program(window);
  return TRUE;
}

void on_window_destroyed(GtkWidget*, gpointer) { close_program(nullptr); }

// The web view asks to be closed when a driver closes the window.
void on_view_close(WebKitWebView* view, gpointer) { close_program(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

// Being asked to stop is closing the window: the running worker is ended the same way. A hang-up
// or interrupt that was ignored when we started was asked for, and stays ignored.
// Windows: WM_QUERYENDSESSION and WM_ENDSESSION at the session's end, SetConsoleCtrlHandler.
void close_on_stop_signals(GtkWidget* window) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (signal != SIGTERM && platform::is_ignored(signal)) continue;
    g_unix_signal_add(
        signal,
        [](gpointer shown) -> gboolean {
          close_program(GTK_WIDGET(shown));
          return G_SOURCE_REMOVE;
        },
        window);
  }
}

// Another start on our data folder wants a window: ours, shown and in front.
void present_on_request(platform::PresentRequests* present_requests) {
  present_listener = present_requests;
  present_source = g_unix_fd_add(
      present_requests->fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer requests) -> gboolean {
        if (static_cast<platform::PresentRequests*>(requests)->take()) gtk_window_present(GTK_WINDOW(main_window));
        return G_SOURCE_CONTINUE;
      },
      present_requests);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Corvane");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), view);
}

WebKitWebContext* make_web_context(bool automation) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_set_automation_allowed(context, automation);
  return context;
}

WebKitWebView* make_web_view(WebKitWebContext* context, bool automation) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, "is-controlled-by-automation", automation, nullptr));
  g_signal_connect(manager, "script-message-with-reply-received::corvane", G_CALLBACK(on_page_message), view);
  g_object_unref(manager);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // Composited, every frame redraws the whole window, which costs whole cores where GL is drawn in
  // software (no GPU, a virtual machine): the pulse of the status dot alone kept six busy, and a
  // log line came to the screen a tenth of a second late. Painted, a frame redraws what changed.
  // Automation keeps compositing: WebKitWebDriver's screenshot of a painted view that does not
  // change waits for ever; a driven run that wants the painted view sets
  // WEBKIT_DISABLE_COMPOSITING_MODE=1.
  if (!automation)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Dropped files would otherwise make the view navigate to them.
  gtk_drag_dest_unset(GTK_WIDGET(view));
  return view;
}

GtkWidget* make_main_window(WebKitWebView* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), "Corvane");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GdkGeometry geometry{};
  geometry.min_width = 1000;
  geometry.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkPixbuf* icon = make_app_icon();
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  return window;
}

}  // namespace

std::string run_shell(CommandHandler handler, CloseHandler on_close, platform::PresentRequests* present_requests) {
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
  command_handler = std::move(handler);
  close_handler = std::move(on_close);
  const bool automation = automation_requested();
  WebKitWebContext* context = make_web_context(automation);
  WebKitWebView* view = make_web_view(context, automation);
  if (automation) g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  web_views.push_back(view);
  GtkWidget* window = make_main_window(view);
  main_window = window;
  close_on_stop_signals(window);
  if (present_requests) present_on_request(present_requests);
  webkit_web_view_load_uri(view, kStartPage);
  gtk_widget_show_all(window);
  gtk_main();
  return "the event loop ended without the window being closed";
}

void emit_event(const std::string& name, const std::string& payload_json) {
  // Each event in a try of its own, so that one whose handler throws does not hold back the next.
  deliver_in_order("try{window.__corvaneEmit&&window.__corvaneEmit(" + nlohmann::json(name).dump() + "," +
                   payload_json + ");}catch(e){console.error(e);}\n");
}

}  // namespace shell
