/* The baseline for the start-up benchmark: the least a program can do to show
 * the relay's page, one GTK window holding one WebKitGTK view with a web
 * context of its own, sized like the side panel. It prints "loaded" on
 * standard output once the first document has finished loading, then idles
 * like the real program does until it is told to end.
 *
 *   bare_webview URL [DATA_DIR]
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static gboolean reported = FALSE;

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || reported) return;
  reported = TRUE;
  printf("loaded %s\n", webkit_web_view_get_uri(view));
  fflush(stdout);
}

static gboolean on_signal(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s URL [DATA_DIR]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);

  const char *data_dir = argc > 2 ? argv[2] : g_get_tmp_dir();
  gchar *cache = g_build_filename(data_dir, "cache", NULL);
  WebKitWebsiteDataManager *data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache, NULL);
  WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_free(cache);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 900);
  GtkWidget *view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);

  g_unix_signal_add(SIGTERM, on_signal, NULL);
  g_unix_signal_add(SIGINT, on_signal, NULL);
  gtk_main();
  g_object_unref(context);
  return 0;
}
