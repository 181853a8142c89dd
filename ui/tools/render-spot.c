// Renders the background's light spot (a glowing disc blurred by 48 px) into a PNG with WebKitGTK, so
// that the page can show it as a plain image instead of blurring it on every repaint.
// Build and run: gcc render-spot.c -o /tmp/render-spot $(pkg-config --cflags --libs webkit2gtk-4.1)
//                xvfb-run -a /tmp/render-spot ../static/light-spot.png
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#define SIZE 512  // the blurred glow fades out 251 px from the centre

// The colours are the theme's primary 200, 400, 500 and tertiary 500 (src/app.css): render again when they change.

static const char* page =
    "<!doctype html><html><body style=\"margin:0;width:512px;height:512px;overflow:hidden;background:transparent\">"
    "<div style=\"position:absolute;left:256px;top:256px;width:160px;height:160px;transform:translate(-50%,-50%);"
    "filter:blur(48px);opacity:0.7;"
    "background:radial-gradient(circle,oklch(73.29% .12 8.7),oklch(60.23% .19 14.66) 30%,"
    "oklch(55.66% .21 19.69) 60%,oklch(78.34% .01 25.22) 90%);"
    "box-shadow:0 0 60px oklch(60.23% .19 14.66),0 0 120px oklch(55.66% .21 19.69)\"></div></body></html>";

static const char* out;

static void done(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!surface) g_error("snapshot failed: %s", error->message);
  if (cairo_surface_write_to_png(surface, out) != CAIRO_STATUS_SUCCESS) g_error("cannot write %s", out);
  cairo_surface_destroy(surface);
  gtk_main_quit();
}

static gboolean snap(gpointer view) {
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               NULL, done, NULL);
  return G_SOURCE_REMOVE;
}

static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(500, snap, view);
}

int main(int argc, char** argv) {
  if (argc != 2) g_error("usage: render-spot OUT.png");
  out = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), SIZE, SIZE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
