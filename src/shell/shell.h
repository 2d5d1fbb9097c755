// The desktop shell as the rest of the program sees it: the main window, the tray, dialogs, the opener,
// events to the front end and the event loop. `gtk/` shows a real window; `headless/` serves the driver.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "shell/ipc.h"

namespace quilvane {

/// The label of the one window the application creates.
inline constexpr std::string_view kMainWindowLabel = "main";
/// The code given to `Shell::exit` to have the program started anew once the event loop has ended.
inline constexpr int kRestartExitCode = 2147483647;

/// One entry of the tray menu. An entry with children is a submenu; one without id and label a separator.
struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  /// Shown with a check mark when set.
  std::optional<bool> checked;
  std::vector<TrayMenuItem> children;

  bool is_separator() const { return id.empty() && label.empty() && children.empty(); }
  static TrayMenuItem separator() { return {}; }
};

struct TrayMenu {
  std::string tooltip;
  std::vector<TrayMenuItem> items;
};

/// What the shell reports to the application. Every hook runs on the main thread.
struct ShellHooks {
  /// The event loop is running; an error ends the program.
  std::function<Result<>()> setup;
  /// A call from the front end. Answers false when no command has the name; the shell then answers the call.
  std::function<bool(IpcInvocation)> ipc;
  /// The user asked to close a window. The window stays open; the hook decides what happens.
  std::function<void(std::string_view window_label)> close_requested;
  /// Something asked to end the program: the user's Quit, a signal, end of input. No code: no window is left.
  std::function<void(std::optional<int> code)> exit_requested;
  /// A page finished loading in a window.
  std::function<void(std::string_view window_label, std::string_view url)> page_loaded;
  /// A second launch handed over its arguments and ended.
  std::function<void(std::vector<std::string> args)> second_instance;
  /// A tray menu entry was chosen.
  std::function<void(std::string_view item_id)> tray_item_chosen;
  /// The tray icon itself was clicked.
  std::function<void()> tray_clicked;
  /// The tray's menu is about to show (a StatusNotifier host reports no hover, only this).
  std::function<void()> tray_menu_opened;
};

class Shell {
 public:
  virtual ~Shell() = default;

  /// Runs the event loop on the calling thread, which becomes the main thread, until `exit`.
  virtual int run(ShellHooks hooks) = 0;
  /// Ends the event loop; `run` answers `code`. Any thread.
  virtual void exit(int code) = 0;
  /// The program's own arguments, without its name: a deep link that started it is among them.
  virtual std::vector<std::string> launch_arguments() const { return {}; }
  /// Runs `job` on the main thread. Any thread.
  virtual void post_main(Job job) = 0;
  virtual bool on_main_thread() const = 0;

  /// Sends an event to the front end of every window. Any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // The main window. Any thread; the work is done on the main thread.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void set_skip_taskbar(bool skip) = 0;
  /// Frees the web view and its window (lightweight mode); `create_main_window` makes them again, or says
  /// why it cannot.
  virtual void destroy_main_window() = 0;
  virtual Result<> create_main_window() = 0;
  virtual bool main_window_exists() const = 0;
  /// Stores the main window's size, position and maximised state for the next time it is made.
  virtual void save_window_state() {}

  /// Replaces the tray menu without waiting for it to be shown. Any thread.
  virtual void set_tray_menu(TrayMenu menu) = 0;
  /// Whether a tray icon is shown at all (a desktop without a tray host has none, nor one taken down).
  virtual bool has_tray() const = 0;
  /// Takes the tray icon down for the rest of the run, before the program ends or hands over to a new
  /// version. Any thread; done when it returns.
  virtual void remove_tray_icon() = 0;
  /// Stops being the running instance: a copy of the program started from now on becomes it, rather than
  /// handing its arguments over. Done when it returns; any thread.
  virtual void release_single_instance() = 0;

  enum class Choice { Retry, Exit };
  /// A blocking message box with Retry and Exit; for start-up failures.
  virtual Choice ask_retry_or_exit(std::string_view title, std::string_view message) = 0;

  /// Opens a URL with the user's default handler.
  virtual Result<> open_url(std::string_view url) = 0;
  /// Opens a local folder in the user's file manager.
  virtual Result<> open_folder(const std::filesystem::path& folder) = 0;

  /// What the folder picker answered: a local path, or a URL for a place that has none.
  struct ChosenFolder {
    std::string text;
    bool is_url = false;
  };
  using FolderPicked = std::function<void(Result<std::optional<ChosenFolder>, std::string>)>;
  /// Shows the desktop's folder picker, starting in `start` when given, without waiting for it. `done` gets
  /// the choice, nothing when the user cancelled, or why no picker could be shown; on any thread.
  virtual void pick_folder(std::optional<std::string> start, FolderPicked done) = 0;

  /// A file dialog: to open an existing file or to name one to save, showing the files of one filter.
  struct FileDialog {
    enum class Kind { Open, Save };
    Kind kind = Kind::Open;
    std::string filter_name;
    std::vector<std::string> extensions;  ///< Without dots.
    std::optional<std::string> suggested_name;
    /// The dialog's title, in the window's language ("Choose a skill archive").
    std::optional<std::string> title;
  };
  using FileChosen = std::function<void(std::optional<std::string> path)>;
  /// Shows the desktop's file dialog without waiting for it. `done` gets the chosen path, or nothing when the
  /// user cancelled or no dialog could be shown; on any thread.
  virtual void choose_file(FileDialog dialog, FileChosen done) = 0;

  enum class Theme { System, Light, Dark };
  /// The window's light or dark look; `System` follows the desktop's setting again.
  virtual Result<> set_window_theme(Theme theme) = 0;
  /// Replaces the clipboard's text.
  virtual Result<> copy_to_clipboard(std::string_view text) = 0;
};

}  // namespace quilvane
