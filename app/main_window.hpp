#pragma once
// The main window: the program's only long-lived window. It holds the calendar
// choice, the progress bar and status text that the runs drive, and the slots into
// which the features put their buttons.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QFrame>
#include <QPointer>
#include <QWidget>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace mirukare::ui {
class QtUiPort;
class RoundButton;
}  // namespace mirukare::ui

namespace mirukare::app {

// The status once the calendar list has arrived.
inline constexpr const char* READY_TEXT = "準備完了";

class MainWindow;

// What a worker keeps of the window: a guarded pointer, read on the user-interface
// thread only, so a late result finds the window gone instead of a dangling pointer.
struct WindowHandle {
    QPointer<MainWindow> window;
};

class MainWindow : public QWidget {
public:
    MainWindow();
    ~MainWindow() override;

    // Widgets the features use; they live as long as the window.
    QFrame* top_frame = nullptr;
    QComboBox* tz_combo = nullptr;
    QComboBox* calendar_combo = nullptr;
    QProgressBar* pb = nullptr;
    QLabel* label1 = nullptr;
    QLabel* calendar_error = nullptr;
    QFrame* btn_frame = nullptr;
    QPushButton* help_button = nullptr;
    QPushButton* setting_button = nullptr;
    QPushButton* calendar_button = nullptr;
    ui::RoundButton* export_button = nullptr;
    ui::RoundButton* import_button = nullptr;

    // The time-zone combo's text: the selected key, or the saved name when it is none.
    std::string tz_var() const;
    // The selected calendar's display name, or empty text.
    std::string calendar_var() const;
    // Selects the entry with this text; empty text (or a text not listed) clears it.
    void set_calendar_var(const std::string& name);
    std::vector<std::string> calendar_values() const;
    void set_calendar_values(const std::vector<std::string>& names);

    // Refreshes the calendar list in the background; returns at once.
    void load_calendars_ui(const std::optional<std::string>& select_name = std::nullopt,
                           int max_retries = 5, double retry_delay = 0.3);
    // One update of a listing, on the user-interface thread.
    void apply_calendar_update(const std::vector<std::string>& names,
                               const std::optional<std::string>& select_name);
    // A listing failed: the bar stops and the window says why.
    void apply_calendar_failure(const std::string& reason);

    // The two run commands.
    void on_start();
    void on_import();

    ui::QtUiPort& port() { return *port_; }
    std::shared_ptr<const WindowHandle> handle() const { return handle_; }

private:
    void build_rows();
    std::unique_ptr<ui::QtUiPort> port_;
    std::shared_ptr<WindowHandle> handle_;
};

// Builds the main window and starts the first calendar listing. On failure writes
// the error to the console, waits for Enter under "Enterで終了" and returns nullptr.
MainWindow* create_ui();

}  // namespace mirukare::app
