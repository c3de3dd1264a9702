/*
 * Shows the desktop's file or folder chooser on the main thread and reports the outcome through a
 * callback. run_chooser() posts the work, creates the native chooser and connects a response
 * handler. The handler collects the local paths of the chosen files, frees the chooser, then calls
 * the callback. choose_folder() wraps its callback to reduce the list to a single path.
 */
#include "shell/file_chooser.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "shell/dispatch.hpp"

namespace velmor::shell {
namespace {

using Done = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

void run_chooser(GtkFileChooserAction action, bool multiple, Done done) {
  // If post() refuses because the main loop has ended, the chooser never opens and done is never
  // called.
  post([action, multiple, done = std::move(done)]() mutable {
    // GtkFileChooserNative talks to the desktop portal when there is one.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    // The callback moves to the heap so it can travel as the signal's data pointer.
    auto* held = new Done(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK((+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       // The handler owns the callback from here on, so it is freed after the
                       // first response.
                       std::unique_ptr<Done> callback(static_cast<Done*>(data));
                       std::optional<std::vector<std::filesystem::path>> chosen;
                       // Any response other than accept, such as cancel or close, leaves the
                       // result empty.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         chosen.emplace();
                         GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                         for (GSList* item = files; item != nullptr; item = item->next) {
                           gchar* path = g_file_get_path(G_FILE(item->data));
                           // Files with no local path are skipped, so an accepted choice can still
                           // yield an empty list.
                           if (path) chosen->emplace_back(path);
                           g_free(path);
                         }
                         g_slist_free_full(files, g_object_unref);
                       }
                       // Drops the reference taken at creation once the response has been read.
                       g_object_unref(dialog);
                       (*callback)(std::move(chosen));
                     })),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace

void choose_files(bool multiple, Done done) {
  run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, multiple, std::move(done));
}

void choose_folder(std::function<void(std::optional<std::filesystem::path>)> done) {
  run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false,
              [done = std::move(done)](std::optional<std::vector<std::filesystem::path>> chosen) {
                // An accepted choice that produced no local path is reported like a cancel.
                if (!chosen || chosen->empty()) {
                  done(std::nullopt);
                } else {
                  // Only the first path is passed on; the folder chooser was opened without
                  // multiple selection.
                  done(chosen->front());
                }
              });
}

}  // namespace velmor::shell
