// The peer of the window benchmark: a WebKitGTK window with nothing of corvane but
// its embedded page, served the same way. Prints "loaded <ms>" at the load event.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

#include "shell/embedded_assets.h"

namespace {

// Set during static initialization, before main runs, so the reported time includes GTK setup and
// window creation.
const auto started = std::chrono::steady_clock::now();

void serve(WebKitURISchemeRequest* request, gpointer) {
  auto file = shell::load_page_file(webkit_uri_scheme_request_get_path(request));
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* body = g_bytes_new(file->body.data(), file->body.size());
  // The memory stream takes its own reference to the bytes, so releasing body here leaves the data
  // alive.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  // WebKit holds the stream while it reads, so the reference taken here is dropped right after.
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->body.size()), file->content_type.c_str());
  g_object_unref(stream);
}

// Ignores every load stage but the finish. fflush makes the line reach a reading parent at once
// through a pipe.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("loaded %lld\n", static_cast<long long>(elapsed.count()));
  std::fflush(stdout);
}

}  // namespace

int main() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "corvane", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Registered as secure and CORS-enabled, so the page served under this scheme loads like one
  // served over HTTPS.
  webkit_security_manager_register_uri_scheme_as_secure(security, "corvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "corvane");
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Closing the window ends gtk_main, so main returns 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "corvane://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
