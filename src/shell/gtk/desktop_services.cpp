// What the shell asks of the desktop for the core: a dialog, a folder or file chooser, the opener, the theme
// and the clipboard.
#include <future>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "shell/gtk/shell_state.h"

namespace quilvane {

// Blocks the caller until the user or a signal answers, whichever thread it is on.
Shell::Choice GtkShell::ask_retry_or_exit(std::string_view title, std::string_view message) {
  const auto ask = [this, title = std::string(title), message = std::string(message)] {
    // The message goes through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(state_->window ? GTK_WINDOW(state_->window) : nullptr, GTK_DIALOG_MODAL,
                               GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Retry", GTK_RESPONSE_ACCEPT, "_Exit", GTK_RESPONSE_REJECT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // SIGTERM and SIGINT answer it Exit, as they quit the window: a start that cannot go on still ends when
    // told.
    const auto exit_on_signal = [](gpointer asked) -> gboolean {
      gtk_dialog_response(GTK_DIALOG(asked), GTK_RESPONSE_REJECT);
      // The source must stay installed, because it is removed by its id once the dialog has been
      // answered.
      return G_SOURCE_CONTINUE;
    };
    const guint on_term = g_unix_signal_add(SIGTERM, exit_on_signal, dialog);
    const guint on_int = g_unix_signal_add(SIGINT, exit_on_signal, dialog);
    // Runs a nested main loop, which is what lets the two signal sources fire while this call
    // waits.
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    // Both sources hold the bare dialog pointer, so they go before the dialog is destroyed.
    g_source_remove(on_term);
    g_source_remove(on_int);
    gtk_widget_destroy(dialog);
    // Closing the dialog without pressing a button counts as Exit as well.
    return answer == GTK_RESPONSE_ACCEPT ? Choice::Retry : Choice::Exit;
  };
  // On the main thread the dialog must run directly: a posted job could not start while this
  // thread waited for its answer.
  if (on_main_thread()) return ask();
  std::promise<Choice> answer;
  auto future = answer.get_future();
  // Capturing locals by reference works because `future.get()` keeps this frame alive until the
  // job has set the answer.
  post_main([&] { answer.set_value(ask()); });
  return future.get();
}

Result<> GtkShell::open_url(std::string_view url) { return State::open_with_default_handler(url); }

Result<> GtkShell::open_folder(const std::filesystem::path& folder) {
  GError* error = nullptr;
  // GLib accepts only an absolute path here; a relative one fails with an error. The returned
  // string is ours to free.
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (!uri) return fail_message("not a folder path: {}: {}", folder, gerror_text(error));
  // `error` is still null at this point, since the conversion succeeded, so it can be used again.
  // `gerror_text` frees it on either failure.
  const bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!opened) return fail_message("opening {} failed: {}", folder, gerror_text(error));
  return {};
}

// Returns at once; `done` runs later on the main loop. It receives an error when no chooser could
// be made, an empty value when the user cancels, and otherwise the folder.
void GtkShell::pick_folder(std::optional<std::string> start, FolderPicked done) {
  post_main([this, start = std::move(start), done = std::move(done)]() mutable {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("Choose a folder", state_->window ? GTK_WINDOW(state_->window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!chooser) return done(fail(std::string("GTK made no file chooser")));
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    // The plus turns the lambda into a plain function pointer, as a GTK signal needs. It can
    // capture nothing, so the callback travels in `data`.
    const auto responded = +[](GtkNativeDialog* dialog, gint response, gpointer data) {
      // Takes ownership of the callback allocated at the connect below, and frees it when the
      // handler returns.
      const std::unique_ptr<FolderPicked> done(static_cast<FolderPicked*>(data));
      std::optional<ChosenFolder> chosen;
      if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
          // A folder without a local path, such as one on a remote mount, is handed over as its
          // URI, with the flag set to true.
          if (char* path = g_file_get_path(file)) {
            chosen = ChosenFolder{path, false};
            g_free(path);
          } else if (char* uri = g_file_get_uri(file)) {
            chosen = ChosenFolder{uri, true};
            g_free(uri);
          }
          g_object_unref(file);
        }
      }
      // Drops the reference from the chooser's creation, which nothing else here releases. `done`
      // does not need the dialog any more.
      g_object_unref(dialog);
      (*done)(std::move(chosen));
    };
    // The callback moves to the heap because this job ends as soon as the dialog is shown, long
    // before the response.
    g_signal_connect(chooser, "response", G_CALLBACK(responded), new FolderPicked(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

// Works like `pick_folder`, but has no error to report: a chooser that could not be made looks
// like a cancelled one.
void GtkShell::choose_file(FileDialog dialog, FileChosen done) {
  post_main([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
    const bool save = dialog.kind == FileDialog::Kind::Save;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        dialog.title ? dialog.title->c_str() : nullptr, state_->window ? GTK_WINDOW(state_->window) : nullptr,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (!chooser) return done(std::nullopt);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
    for (const std::string& extension : dialog.extensions) {
      // An extension comes without its dot: `json` becomes the pattern `*.json`.
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    }
    // The chooser takes over the filter's floating reference, so the filter is not released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    if (save) {
      // The chooser itself asks before it answers with the name of an existing file.
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      if (dialog.suggested_name) {
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), dialog.suggested_name->c_str());
      }
    }
    const auto responded = +[](GtkNativeDialog* native, gint response, gpointer data) {
      const std::unique_ptr<FileChosen> done(static_cast<FileChosen*>(data));
      std::optional<std::string> chosen;
      if (response == GTK_RESPONSE_ACCEPT) {
        // Null for a file without a local path, which then reaches the caller as if nothing had
        // been chosen.
        if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
          chosen = path;
          g_free(path);
        }
      }
      g_object_unref(native);
      (*done)(std::move(chosen));
    };
    g_signal_connect(chooser, "response", G_CALLBACK(responded), new FileChosen(std::move(done)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

// Success means only that the change was posted; without GTK settings the job quietly does
// nothing.
Result<> GtkShell::set_window_theme(Theme theme) {
  post_main([theme] {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // The desktop's own choice, remembered the first time so that System can go back to it.
    static const gboolean desktop_prefers_dark = [settings] {
      // Must be read before the first write below, or it would remember a theme the application
      // itself had set.
      gboolean dark = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
      return dark;
    }();
    // On a desktop that prefers dark, System and Dark both give true; any other theme gives false.
    const gboolean dark = theme == Theme::System ? desktop_prefers_dark : theme == Theme::Dark;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  });
  return {};
}

Result<> GtkShell::copy_to_clipboard(std::string_view text) {
  // The text is copied because the caller's view may be gone by the time the job runs.
  post_main([copy = std::string(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return;
    gtk_clipboard_set_text(clipboard, copy.data(), static_cast<gint>(copy.size()));
    // Asks the desktop's clipboard manager to keep the text, so that it can outlive the program.
    gtk_clipboard_store(clipboard);
  });
  return {};
}

}  // namespace quilvane
