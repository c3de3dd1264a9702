/* The baseline for the evaluation benchmark: one GTK window holding one
 * WebKitGTK view, which loads URL and then evaluates each EXPRESSION REPEATS
 * times, one at a time, straight through the engine: from the call to the
 * value's JSON text in hand, as a host reads a script's value. It prints
 * "<index> <ms> <JSON length>" per evaluation, then "done".
 *
 *   direct_eval URL REPEATS EXPRESSION...
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static char **expressions;
static int count, repeats, index_, round_;
static gint64 started;

static void next(WebKitWebView *view);

static void on_value(GObject *source, GAsyncResult *result, gpointer data) {
  (void)data;
  GError *error = NULL;
  JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  long length = -1;
  if (value != NULL) {
    char *json = jsc_value_to_json(value, 0);
    length = json ? (long)strlen(json) : 0;
    g_free(json);
    g_object_unref(value);
  } else {
    g_error_free(error);
  }
  printf("%d %.1f %ld\n", index_, (double)(g_get_monotonic_time() - started) / 1000.0, length);
  fflush(stdout);
  if (++round_ == repeats) {
    round_ = 0;
    ++index_;
  }
  next(WEBKIT_WEB_VIEW(source));
}

static void next(WebKitWebView *view) {
  if (index_ == count) {
    printf("done\n");
    fflush(stdout);
    gtk_main_quit();
    return;
  }
  started = g_get_monotonic_time();
  webkit_web_view_evaluate_javascript(view, expressions[index_], -1, NULL, NULL, NULL, on_value, NULL);
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  static gboolean begun = FALSE;
  if (event != WEBKIT_LOAD_FINISHED || begun) return;
  begun = TRUE;
  next(view);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s URL REPEATS EXPRESSION...\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  repeats = atoi(argv[2]);
  if (repeats < 1) repeats = 1;
  expressions = argv + 3;
  count = argc - 3;

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 900);
  WebKitWebContext *context = webkit_web_context_new_ephemeral();
  GtkWidget *view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
