// The peer of the window benchmarks: a minimal WebKitGTK program that shows the same embedded page
// from the same scheme with the same page-side script, and answers every call with null. With
// TESSARY_TEST_READY_FILE set it writes "ready" there once it has answered the first command.
// With --static it shows a small page without scripts or animations instead, and writes "ready"
// once that page has loaded.
#include "bridge_js.hpp"
#include "tessary/shell/page.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <string>

using namespace tessary::shell;

namespace {

// Points at main's local PageStore before any request can arrive. That store lives until gtk_main
// returns.
PageStore* store;

constexpr const char* static_page =
    "<!doctype html><html><body style=\"margin:0;background:#0d0d0d;color:#ddd;font:16px sans-serif\">"
    "<h1 style=\"margin:24px\">Static page</h1><p style=\"margin:24px\">Nothing on this page moves.</p>"
    "</body></html>";

void write_ready() {
  if (const char* path = std::getenv("TESSARY_TEST_READY_FILE")) std::ofstream(path) << "ready\n";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const PageFile* file = store->resolve(webkit_uri_scheme_request_get_path(request));
  auto body = file ? PageStore::contents(*file) : std::nullopt;
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the body, so the stream does not depend on `body`, which ends with this
  // function. The references held here are dropped after finish has been called.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()), std::string(file->mime).c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Every message gets the same success reply before its text is looked at. Only the first one that
// is an invoke writes the ready file.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  // Static, so the ready file is written once per process.
  static bool answered = false;
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":true,\"value\":null}");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  gchar* text = jsc_value_to_string(message);
  // A substring test on the message text, not a JSON parse: any message that contains exactly the
  // bytes "op":"invoke" counts.
  bool invoke = std::string_view(text).find("\"op\":\"invoke\"") != std::string_view::npos;
  g_free(text);
  if (invoke && !answered) {
    answered = true;
    write_ready();
  }
  // TRUE tells WebKit that this handler took the message and gave the reply.
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  PageStore page(embedded_page());
  store = &page;
  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme is registered on the default context before the view is built with that context,
  // and it is marked secure on the same context.
  webkit_web_context_register_uri_scheme(context, "tessary", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "tessary");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string source = bridge_js;
  // The bridge script must contain the placeholder: a find that returns npos would make replace
  // throw. Here the placeholder becomes an empty settings object.
  source.replace(source.find("__TESSARY_SETTINGS__"), std::string_view("__TESSARY_SETTINGS__").size(), "{}");
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The handler is connected to the detailed signal for the name "tessary" before that name is
  // registered as a message handler with replies.
  g_signal_connect(content, "script-message-with-reply-received::tessary", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tessary", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // --static is recognized only as the first argument.
  if (argc > 1 && std::string_view(argv[1]) == "--static") {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       // Runs on every finished load of the static page, so each one rewrites the
                       // ready file.
                       if (event == WEBKIT_LOAD_FINISHED) write_ready();
                     }),
                     nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), static_page, nullptr);
  } else {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tessary://app/index.html");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
