/*
 * Builds the launcher's window and the bridge between its web page and native code. A frameless
 * GTK window holds a WebKit view that loads the embedded page from the launcher's own scheme, with
 * a Content-Security-Policy header on each file; navigation policy keeps the view on that origin
 * and sends link clicks that ask for a new window to the system opener. The page's calls arrive as
 * JSON strings on the "tessary" message handler: on_message checks and parses them, and handle
 * dispatches them to window actions, dialogs, openers, a fetch thread or the command handler.
 * Every call is answered once through a Reply, and Events turns emitted events into scripts. Both
 * go through post_to_main, whose queue runs work on the GTK main thread in posting order;
 * live_view lets other threads find out whether the view still exists. The expected order is to
 * construct the Shell, set the command handler, call show to build, then run.
 */
#include "tessary/shell/shell.hpp"

#include <epoxy/gl.h>  // before any other OpenGL header

#include "bridge_js.hpp"
#include "platform/opener.hpp"
#include "pursewarden/log.hpp"
#include "tessary/shell/chooser.hpp"
#include "tessary/shell/fetch.hpp"
#include "tessary/shell/log_file.hpp"
#include "tessary/shell/rendering.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tessary::shell {

namespace {

using nlohmann::json;

auto shell_log() { return pursewarden::log::get("tessary_shell"); }

// Compact JSON without ASCII escaping. Invalid UTF-8 is replaced instead of throwing, so page text
// or log text can always be serialised.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Work for the main thread, run in posting order.
struct MainQueue {
  // Guards items and scheduled, which any thread may touch.
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  // True while an idle source is pending, so a burst of posts adds only one source.
  bool scheduled = false;
  // Lets post_to_main tell that it is being called from inside a drained item. Such a post is
  // queued instead of draining again, which would reorder or recurse.
  bool draining = false;  // main thread only

  // Swaps the queue out under the lock and runs the batch unlocked, so items may post more work.
  // scheduled is cleared first, so those posts schedule a fresh idle source that runs after this
  // batch. Returning G_SOURCE_REMOVE makes each source run once.
  static gboolean drain(gpointer data) {
    auto* q = static_cast<MainQueue*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(q->mutex);
      batch.swap(q->items);
      q->scheduled = false;
    }
    q->draining = true;
    for (auto& fn : batch) fn();
    q->draining = false;
    return G_SOURCE_REMOVE;
  }
};

MainQueue& main_queue() {
  static auto* q = new MainQueue;  // outlives every thread that may still post at exit
  return *q;
}

// One call of the page, answered exactly once on the main thread.
class Reply {
 public:
  // Takes its own references on the reply and the JS context. The posted answer releases them, so
  // they stay valid even after this object is gone.
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The safety net for calls nobody answered. It fires when the last shared_ptr goes, for example
  // when a command handler drops its resolver without resolving. After an earlier answer it does
  // nothing.
  ~Reply() { answer(false, "\"The call ended without an answer\""); }

  void answer(bool ok, std::string value_json) {
    // The first answer wins, from whichever thread. Later resolves, rejects and the destructor's
    // answer are ignored.
    if (answered_.exchange(true)) return;
    // value_json must already be JSON text. For example, ok with "5" gives {"ok":true,"value":5},
    // and a rejection with "\"no\"" gives {"ok":false,"error":"no"}.
    std::string envelope = std::string("{\"ok\":") + (ok ? "true,\"value\":" : "false,\"error\":") + value_json + "}";
    // WebKit must be called on the main thread, so the envelope is posted. The lambda captures
    // copies of the raw pointers and the command flag, not this, so the Reply may be destroyed
    // before it runs.
    post_to_main([reply = reply_, context = context_, envelope = std::move(envelope), command = command_] {
      JSCValue* v = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
#ifdef TESSARY_TEST_HOOKS
      // The window benchmark's mark: the page's first command has been answered.
      static bool first = true;
      // Only "invoke" calls set command, so log, focus and window calls do not count as the first
      // command.
      if (command && first) {
        first = false;
        if (const char* path = std::getenv("TESSARY_TEST_READY_FILE")) std::ofstream(path) << "ready\n";
      }
#else
      (void)command;
#endif
    });
  }
  // Must come before the answer, because answer copies command_ when it posts. It is set on the
  // main thread in handle, before the command handler can pass the call to another thread.
  void mark_command() { command_ = true; }
  void resolve(const json& value) { answer(true, dump(value)); }
  // The text is encoded as a JSON string, so the page receives an error string.
  void reject(const std::string& text) { answer(false, dump(json(text))); }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
  bool command_ = false;
};

// Hands a command handler access to the call. The handler supplies JSON text that is passed on
// unchanged, and the shared Reply keeps the call answerable from any thread for as long as the
// resolver lives.
class ShellResolver final : public CommandResolver {
 public:
  explicit ShellResolver(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  void resolve(std::string json_text) override { reply_->answer(true, std::move(json_text)); }
  void reject(std::string json_text) override { reply_->answer(false, std::move(json_text)); }

 private:
  std::shared_ptr<Reply> reply_;
};

// Null-safe, because WebKit may report no URI.
bool is_own_document(const char* uri) { return uri && is_page_uri(uri); }

// The OpenGL renderer that GDK gets on the display, or nothing when it can make no context there.
// It asks on a window of its own that is never shown: GDK paints a window that has had an OpenGL
// context with OpenGL from then on.
std::optional<std::string> gl_renderer() {
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The probe is realised but never shown. It only needs a GdkWindow to create the context on.
  gtk_widget_realize(probe);
  GError* error = nullptr;
  GdkGLContext* gl = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
  std::optional<std::string> name;
  if (gl && gdk_gl_context_realize(gl, &error)) {
    gdk_gl_context_make_current(gl);
    if (const GLubyte* text = glGetString(GL_RENDERER)) name = reinterpret_cast<const char*>(text);
    gdk_gl_context_clear_current();
  }
  // The error may come from creating or from realising the context. Either way it is logged and
  // the renderer stays empty.
  if (error) {
    shell_log()->info("No OpenGL for the window: {}", error->message);
    g_error_free(error);
  }
  // The context and the probe are released on every path.
  if (gl) g_object_unref(gl);
  gtk_widget_destroy(probe);
  return name;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  auto& q = main_queue();
  // On the main thread (a sync command's answer): what is pending goes first, then this, at once.
  if (!q.draining && g_main_context_is_owner(g_main_context_default())) {
    // The queue is drained first, so work posted earlier from other threads still runs before fn.
    MainQueue::drain(&q);
    fn();
    return;
  }
  // Off the main thread, or from inside a drain, fn is appended; only the first post after a drain
  // adds an idle source.
  std::lock_guard lock(q.mutex);
  q.items.push_back(std::move(fn));
  if (!q.scheduled) {
    q.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, &q, nullptr);
  }
}

struct Shell::Impl {
  ShellOptions options;
  // Serves the page embedded in the launcher. serve resolves request paths against it.
  PageStore store{embedded_page()};
  CommandHandler commands;
  // The window and view are used on the main thread only. The destroy handler sets view to null,
  // after which on_message rejects calls and on_focus does nothing.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Shared with Events so that other threads read a null view once the window is destroyed. It is
  // stored in build just before the page loads.
  std::shared_ptr<std::atomic<WebKitWebView*>> live_view = std::make_shared<std::atomic<WebKitWebView*>>(nullptr);

  class Events final : public AppHandle {
   public:
    explicit Events(std::shared_ptr<std::atomic<WebKitWebView*>> view) : view_(std::move(view)) {}
    // The event and the payload are both encoded as JSON strings, so the page receives the payload
    // as text. For example, emit("progress", "{\"a\":1}") runs __TESSARY_DELIVER__("progress",
    // "{\"a\":1}"). The guard makes the script a no-op before the bridge has defined the function.
    pursewarden::Result<void, std::string> emit(std::string_view event, const std::string& payload) override {
      std::string script = "window.__TESSARY_DELIVER__ && window.__TESSARY_DELIVER__(" + dump(json(event)) + ", " +
                           dump(json(payload)) + ")";
      post_to_main([view = view_, script = std::move(script)] {
        // A script that runs while no view is live is dropped without notice.
        if (auto* v = view->load()) webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr,
                                                                        nullptr, nullptr, nullptr);
      });
      // Reports success at once; whether the page received the event is not known here.
      return {};
    }

   private:
    std::shared_ptr<std::atomic<WebKitWebView*>> view_;
  };
  std::shared_ptr<Events> events = std::make_shared<Events>(live_view);

  // Hands a URI to the system's default handler (GIO), never to a command line.
  std::string open_uri(const std::string& uri) {
    if (!options.opener_log.empty()) {
      // Test builds append the URI as a line and report success without opening anything.
      std::ofstream(options.opener_log, std::ios::app) << uri << "\n";
      return {};
    }
    // An empty string means success. Otherwise it is the opener's error text.
    return platform::system_opener().open_uri(uri).value_or("");
  }

  std::string open_path(const std::string& path) {
    // g_filename_to_uri accepts only absolute paths, so a relative path comes back as "invalid
    // path".
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return "invalid path: " + path;
    std::string result = open_uri(uri);
    g_free(uri);
    return result;
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    // Only URIs of the page's own scheme are resolved. An unknown path, or a file whose contents
    // cannot be produced, ends as a not-found error.
    const PageFile* file = is_page_uri(uri) ? self->store.resolve(webkit_uri_scheme_request_get_path(request)) : nullptr;
    std::optional<std::string> body = file ? PageStore::contents(*file) : std::nullopt;
    if (!body) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", std::string(uri).c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto size = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    // The MIME type and the CSP both come from the resolved file. The CSP joins the configured
    // hosts with the file's script hashes.
    webkit_uri_scheme_response_set_content_type(response, std::string(file->mime).c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy(self->options.hosts, file->script_hashes).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Response decisions are left to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // The URI may be null; is_own_document and the checks below allow for that.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only the page's own origin is loaded; the page stays where any other navigation would lead.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_document(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // No second window and no other origin: a link click to a web, mail or phone address that asked
    // for a new window goes to the system's opener instead.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && uri &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        open_url_allowed(uri)) {
      if (auto err = self->open_uri(uri); !err.empty()) shell_log()->warn("Failed to open {}: {}", uri_for_log(uri), err);
    } else {
      // Anything else, including navigation to another origin, is only logged.
      shell_log()->warn("Refused navigation to {}", uri ? uri_for_log(uri) : "(none)");
    }
    // Ignored in both branches, so no second window is created and the view never leaves the page.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The Reply is created before any check, so every path, including early rejections, answers
    // exactly once.
    auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(message));
    // Calls are accepted only while the view shows the launcher's own document, and only as
    // strings.
    if (!self->view || !is_own_document(webkit_web_view_get_uri(self->view)) || !jsc_value_is_string(message)) {
      answer->reject("not allowed");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(message);
    // Parsing without exceptions returns a discarded value for invalid text. That is not an
    // object, so it is rejected as malformed.
    json call = json::parse(text, nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("op") || !call["op"].is_string()) {
      answer->reject("malformed call");
      return TRUE;
    }
    // Every call ends with an answer or a rejection; nothing thrown leaves this GTK handler.
    try {
      // The shared Reply may be passed on to a resolver, a dialog or a thread. Whoever holds it
      // last answers it, or its destructor does.
      self->handle(call["op"].get<std::string>(), call, answer);
    } catch (const json::exception& e) {
      answer->reject(std::string("malformed call: ") + e.what());
    } catch (const std::exception& e) {
      // Reading "op" again is fine here, because it was checked to be a string above.
      answer->reject(call["op"].get<std::string>() + " failed: " + e.what());
    } catch (...) {
      answer->reject(call["op"].get<std::string>() + " failed");
    }
    return TRUE;
  }

  void handle(const std::string& op, const json& call, const std::shared_ptr<Reply>& answer) {
    // at() and get() throw json exceptions for a missing key or a wrong type, which on_message
    // reports as "malformed call".
    auto text = [&](const char* key) { return call.at(key).get<std::string>(); };
    if (op == "invoke") {
      answer->mark_command();
      std::string name = text("cmd");
      // The command handler may keep the resolver and answer later from any thread. If it returns
      // false, the command is rejected here, and the later rejection attempts are ignored.
      bool handled = commands && commands(name, text("args"), std::make_unique<ShellResolver>(answer));
      if (!handled) answer->reject("Command " + name + " not found");
    } else if (op == "log") {
      // The page's level arrives as an integer, and the line goes to the page log file.
      write_page_line(page_log_line(call.at("level").get<int>(), text("message"), text("location")));
      answer->resolve(nullptr);
    } else if (op == "minimize") {
      gtk_window_iconify(GTK_WINDOW(window));
      answer->resolve(nullptr);
    } else if (op == "close") {
      // The answer goes first: from this main-thread handler post_to_main delivers it at once, so
      // the page receives it before the window closes.
      answer->resolve(nullptr);
      gtk_window_close(GTK_WINDOW(window));
    } else if (op == "is_focused") {
      // The gboolean is converted so that the page receives true or false rather than 1 or 0.
      answer->resolve(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window))));
    } else if (op == "start_dragging") {
      start_dragging();
      answer->resolve(nullptr);
    } else if (op == "dialog_open") {
      folder_dialog(call, answer);
    } else if (op == "message" || op == "confirm") {
      message_dialog(op == "confirm", text("text"), answer);
    } else if (op == "open_file" || op == "open_path" || op == "open_url") {
      std::string target = text(op == "open_url" ? "url" : "path");
      // Opening a path: the page holds both grants, the user's folders and ".exe" files.
      bool allowed = op == "open_file"  ? open_file_allowed(target)
                     : op == "open_path" ? open_path_allowed(target, options.paths) || open_file_allowed(target)
                                         : open_url_allowed(target);
      // Returning here skips the open; the reject call is itself the return value.
      if (!allowed) return answer->reject("Not allowed to open " + target);
      std::string error = op == "open_url" ? open_uri(target) : open_path(target);
      if (error.empty()) answer->resolve(nullptr);
      else answer->reject(error);
    } else if (op == "fetch") {
      // A thread that cannot start throws here, and the call is rejected (on_message).
      std::thread([hosts = options.hosts, url = text("url"), method = text("method"), answer] {
        try {
          auto r = page_fetch(url, method, hosts);
          // The response has already been serialised, so it goes into the envelope as is.
          if (auto* ok = std::get_if<FetchResponse>(&r)) answer->answer(true, fetch_response_json(*ok));
          else answer->reject(std::get<std::string>(r));
        } catch (const std::exception& e) {
          answer->reject(std::string("fetch failed: ") + e.what());
        } catch (...) {
          answer->reject("fetch failed");
        }
      }).detach();
    } else {
      answer->reject("unknown operation " + op);
    }
  }

  void start_dragging() {
    GdkWindow* gdk = gtk_widget_get_window(window);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    gint x = 0, y = 0;
    // Pointer coordinates are read from the default seat and passed as the drag's starting point
    // with button 1.
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
  }

  // Heap state for a dialog's response handler. The closure's destroy notify deletes it when the
  // dialog is destroyed, which releases the Reply.
  struct DialogCall {
    std::shared_ptr<Reply> answer;
    bool confirm = false;
  };

  void folder_dialog(const json& call, const std::shared_ptr<Reply>& answer) {
    // value() uses the default when the key is absent, but throws on a wrong type, which is
    // reported as malformed.
    bool directory = call.value("directory", false);
    std::string title = call.value("title", std::string());
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.empty() ? nullptr : title.c_str(), GTK_WINDOW(window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), call.value("multiple", false));
    // A dialog of the launcher's window, centred on it and smaller than the screen's work area.
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    // At the location's folder, or its nearest existing parent, else the home folder.
    const std::filesystem::path home = options.paths.home.empty() ? g_get_home_dir() : options.paths.home;
    // The page's defaultPath may be empty or may not exist; chooser_start_folder picks the folder
    // to start in.
    const std::string start = chooser_start_folder(call.value("defaultPath", std::string()), home).string();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                            auto* c = static_cast<DialogCall*>(data);
                            json result = nullptr;
                            // Cancel or closing the dialog answers null. With "multiple" the page
                            // gets an array such as ["/a","/b"]; otherwise it gets the first name,
                            // "/a".
                            if (response == GTK_RESPONSE_ACCEPT) {
                              GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                              json list = json::array();
                              for (GSList* f = files; f; f = f->next) list.push_back(static_cast<char*>(f->data));
                              g_slist_free_full(files, g_free);
                              if (gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d))) result = list;
                              else if (!list.empty()) result = list[0];
                            }
                            c->answer->resolve(result);
                            gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          new DialogCall{answer}, +[](gpointer data, GClosure*) { delete static_cast<DialogCall*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
    // The chooser sizes itself when shown (from its font, or the size it was left at): made to fit
    // the work area and centred on the launcher's window.
    place_dialog(GTK_WINDOW(dialog), 880, 560);
  }

  // Centres and sizes the dialog from the launcher window's position and size and the monitor's
  // work area, using the rectangle dialog_rect computes.
  void place_dialog(GtkWindow* dialog, int width, int height) {
    Rect parent;
    gtk_window_get_position(GTK_WINDOW(window), &parent.x, &parent.y);
    gtk_window_get_size(GTK_WINDOW(window), &parent.width, &parent.height);
    // Used when the window has no GdkWindow or no monitor is found: the work area is then taken as
    // the window's size at the origin.
    GdkRectangle work{0, 0, parent.width, parent.height};
    if (GdkWindow* gdk = gtk_widget_get_window(window)) {
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk))
        gdk_monitor_get_workarea(monitor, &work);
    }
    const Rect r = dialog_rect(parent, width, height, {work.x, work.y, work.width, work.height}, 40);
    gtk_window_resize(dialog, r.width, r.height);
    gtk_window_move(dialog, r.x, r.y);
  }

  void message_dialog(bool confirm, const std::string& text, const std::shared_ptr<Reply>& answer) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL,
                                               confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tessary Launcher");
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                            auto* c = static_cast<DialogCall*>(data);
                            // Only OK confirms; Cancel or closing the dialog answers false. A
                            // plain message always answers null.
                            if (c->confirm) c->answer->resolve(response == GTK_RESPONSE_OK);
                            else c->answer->resolve(nullptr);
                            gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          new DialogCall{answer, confirm},
                          +[](gpointer data, GClosure*) { delete static_cast<DialogCall*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* script = event->in ? "window.__TESSARY_FOCUS__ && window.__TESSARY_FOCUS__(true)"
                                   : "window.__TESSARY_FOCUS__ && window.__TESSARY_FOCUS__(false)";
    if (self->view) webkit_web_view_evaluate_javascript(self->view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Returns FALSE so GTK's own focus handling still runs after the page is told.
    return FALSE;
  }

#ifdef TESSARY_TEST_HOOKS
  void set_version(WebKitApplicationInfo* info) const {
    unsigned major = 0, minor = 0, micro = 0;
    // Missing or unreadable parts stay 0; for example, "1.4" becomes 1.4.0.
    std::sscanf(options.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
  }
#endif

  // The order matters. The scheme and its security flags are registered before the view can load.
  // The bridge script and message handler are set on the content manager before the view is
  // created. live_view is stored before the page load starts.
  void build() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, page_scheme, &Impl::serve, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string source = bridge_js;
    // bridge_js must contain the placeholder; otherwise find returns npos and replace throws
    // std::out_of_range.
    auto at = source.find("__TESSARY_SETTINGS__");
    source.replace(at, std::string_view("__TESSARY_SETTINGS__").size(),
                   dump(json{{"contentBaseUrl", options.content_base_url},
                             {"gameWebUrl", options.hosts.game_web_origin},
                             {"launcherVersion", options.version}}));
    // Injected into the top frame at document start, so the bridge and its settings exist before
    // any of the page's own scripts run.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The signal's detail must match the handler name registered on the next line.
    g_signal_connect(content, "script-message-with-reply-received::tessary", G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tessary", nullptr);

#ifdef TESSARY_TEST_HOOKS
    if (options.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "tessary-launcher");
                         static_cast<Impl*>(data)->set_version(info);
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                                            // The automation session drives the launcher's
                                            // existing view instead of getting a new one.
                                            return static_cast<Impl*>(d)->view;
                                          }),
                                          data);
                       }),
                       this);
    }
#endif
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#ifdef TESSARY_TEST_HOOKS
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
#endif
    // The same dark colour as the window's CSS (13 is 0x0d), so no light background shows before
    // the page paints.
    GdkRGBA background{13 / 255.0, 13 / 255.0, 13 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::decide_policy), this);
    // A page's window.close() closes the GTK window, which ends the loop through the destroy
    // handler.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       gtk_window_close(GTK_WINDOW(static_cast<Impl*>(data)->window));
                     }),
                     this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tessary Launcher");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    // Frameless and fixed in size; the page moves the window through start_dragging.
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #0d0d0d; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Compositing with a software OpenGL renderer (or none) draws the whole window on the CPU for every
    // frame of an animation, several times what painting without compositing costs. With a GPU,
    // WebKit's own choice stays.
    auto renderer = gl_renderer();
    bool composite = composite_with_gl(renderer);
    // Without a suitable renderer, WebKit is told never to use hardware acceleration.
    if (!composite) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    shell_log()->info("OpenGL renderer {}: {}", renderer ? "\"" + *renderer + "\"" : std::string("none"),
                      composite ? "compositing" : "painting without compositing");
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&Impl::on_focus), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&Impl::on_focus), this);
    // After destroy, emitted events find no live view, page calls are rejected and focus changes
    // are not forwarded. gtk_main_quit makes run return.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->live_view->store(nullptr);
                       self->view = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    // Stored before the load starts, so events emitted from then on can reach the page.
    live_view->store(view);
    webkit_web_view_load_uri(view, (std::string(page_origin) + "/index.html").c_str());
    gtk_widget_show_all(window);
  }
};

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Asks GTK for its dark theme variant, which covers the dialogs as well.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

Shell::~Shell() = default;

AppHandlePtr Shell::app_handle() const { return impl_->events; }
void Shell::set_command_handler(CommandHandler handler) { impl_->commands = std::move(handler); }
// Builds the window on the calling thread, which must be the GTK main thread.
void Shell::show() { impl_->build(); }
void Shell::present() {
  // Does nothing before show has created the window.
  if (impl_->window) gtk_window_present(GTK_WINDOW(impl_->window));
}
// Blocks until the window's destroy handler quits the loop.
void Shell::run() { gtk_main(); }

}  // namespace tessary::shell
