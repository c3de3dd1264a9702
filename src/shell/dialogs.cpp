#include "shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "shell/dispatch.hpp"

namespace velmor::shell {
namespace {

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info:
      return GTK_MESSAGE_INFO;
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

GtkWidget* make_dialog(GtkMessageType type, GtkButtonsType buttons, const std::string& title, const std::string& text) {
  // "%s" keeps relay-supplied text from being read as a format string, and the
  // plain (non-markup) constructor keeps it from being read as markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

}  // namespace

void GtkDialogs::message(DialogKind kind, std::string title, std::string text) {
  post([kind, title = std::move(title), text = std::move(text)] {
    GtkWidget* dialog = make_dialog(message_type(kind), GTK_BUTTONS_OK, title, text);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
  });
}

std::future<bool> GtkDialogs::ask(std::string title, std::string text, std::string accept_label,
                                  std::string reject_label) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  post([promise, title = std::move(title), text = std::move(text), accept_label = std::move(accept_label),
        reject_label = std::move(reject_label)] {
    // A question of the information kind: both questions it asks (an update, keeping
    // the machine awake) are offers, not warnings.
    GtkWidget* dialog = make_dialog(GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, title, text);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), reject_label.c_str(), GTK_RESPONSE_REJECT, accept_label.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    auto* slot = new std::shared_ptr<std::promise<bool>>(promise);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          auto* held = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
          if (*held) {
            (*held)->set_value(response == GTK_RESPONSE_ACCEPT);
            held->reset();
          }
          gtk_widget_destroy(GTK_WIDGET(self));
        }),
        slot,
        +[](gpointer data, GClosure*) {
          auto* held = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
          // Destroyed without an answer: closing counts as the second button.
          if (*held) (*held)->set_value(false);
          delete held;
        },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
  return future;
}

}  // namespace velmor::shell
