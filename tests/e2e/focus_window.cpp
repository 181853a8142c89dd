// A small window that takes the input focus from every other window on the X display, as a player's
// click on another program would. Prints "focused" once it holds the focus. Reads lines on standard
// input: "back" hands the focus to the window under the pointer (the pointer is first moved to the given
// point, default the screen's centre) and exits; end of input exits as well.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer) {
  static bool told = false;
  if (!told) {
    told = true;
    std::puts("focused");
    std::fflush(stdout);
  }
  return FALSE;
}

gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  // Without a window manager GDK sets the X input focus itself (the window is viewable now).
  gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
  return FALSE;
}

struct Back {
  int x = -1, y = -1;
};

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* back = static_cast<Back*>(data);
  gchar* line = nullptr;
  GIOStatus status = g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr);
  bool leave = status != G_IO_STATUS_NORMAL;
  if (!leave && std::strncmp(line, "back", 4) == 0) {
    Display* display = gdk_x11_get_default_xdisplay();
    Window root = DefaultRootWindow(display);
    int x = back->x >= 0 ? back->x : DisplayWidth(display, DefaultScreen(display)) / 2;
    int y = back->y >= 0 ? back->y : DisplayHeight(display, DefaultScreen(display)) / 2;
    XWarpPointer(display, None, root, 0, 0, 0, 0, x, y);
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    leave = true;
  }
  g_free(line);
  if (leave) gtk_main_quit();
  return leave ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Back back;
  if (argc == 3) {
    back.x = std::atoi(argv[1]);
    back.y = std::atoi(argv[2]);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "focus window");
  gtk_window_set_default_size(GTK_WINDOW(window), 32, 32);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &back);
  gtk_widget_show_all(window);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
