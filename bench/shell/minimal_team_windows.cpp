// The smallest GTK + WebKitGTK program that opens a main window and N team
// windows on a service's pages: the baseline of the shell's reopen at start.
// Prints "opening MS" (Unix milliseconds) before the first window, "loaded"
// once every page has loaded, and then stays until it is killed.
//
// usage: minimal-team-windows SERVICE_URL N
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int pending = 0;

void open_window(const std::string& url) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED || --pending != 0) return;
                     std::printf("loaded\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  ++pending;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(window);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: minimal-team-windows SERVICE_URL N\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  std::string base = argv[1];
  int n = std::atoi(argv[2]);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::printf("opening %lld\n", static_cast<long long>(now.count()));
  std::fflush(stdout);
  open_window(base);
  for (int i = 2; i < n + 2; ++i) open_window(base + "?window=w" + std::to_string(i) + "&team=t" + std::to_string(i));
  gtk_main();
  return 0;
}
