#pragma once
// The 事前設定 screen. Its button sits in the main window's top row, right after
// "ヘルプ"; the button's command calls open_setting_popup with the main window.
//
// The user picks a workbook, sees the top left of its first sheet, chooses which of
// the first six rows holds the column headers, types the column of each calendar
// field, and "決定" saves header_row, header_mapping and header_names.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QPointer>
#include <QPointF>
#include <QString>
#include <QWidget>

#include "core/config.hpp"
#include "core/sheet_table.hpp"

class QCheckBox;
class QComboBox;
class QFrame;
class QGraphicsRectItem;
class QGraphicsScene;
class QGraphicsTextItem;
class QGraphicsView;
class QLabel;
class QLineEdit;
class QPushButton;

namespace mirukare::app {

// Builds and shows the settings screen, owned by main_window; returns once it is built.
void open_setting_popup(QWidget* main_window);

// One field of the form: its label and its key in header_mapping.
struct FormField {
    const char* label;
    const char* key;
    bool required;
};
// Screen order: the required group, then the optional group.
inline constexpr std::array<FormField, 6> FORM_FIELDS{{
    {"タイトル", "title", true},
    {"開始日", "start_date", true},
    {"終了日", "end_date", true},
    {"開始時刻", "start_time", false},
    {"終了時刻", "end_time", false},
    {"内容", "body", false},
}};
// The order in which header_mapping is written; category has no entry and stays empty.
inline constexpr std::array<const char*, 7> MAPPING_KEYS{
    "title", "start_date", "end_date", "body", "start_time", "end_time", "category"};

// A cell or header text as the screen shows and saves it: NFKC, line feeds and tabs
// removed, white space trimmed at both ends.
std::string clean_cell_text(const std::string& text);
// Whether a header-row name is a usable column name; date_header is the column's
// date-header mark from the sheet table.
bool is_valid_header(const std::string& h, bool date_header);
// The usable names of a table read at the header row, cleaned, "ID" first when absent.
std::vector<std::string> usable_header_names(const core::SheetTable& table);
// The text of the "保存" box for what was saved.
std::string confirmation_text(int header_row, const core::Settings& mapping);
// The saved header row, or 2.
int initial_header_row(const core::Settings& settings);
// The texts of a sheet row that can name a column (cleaned; no dates or numbers), each once.
std::vector<std::string> header_choices(const std::vector<core::Cell>& cells);
// Which of these rows (1-based) looks like the header row: of the rows whose cells are
// mostly texts, the one holding the most of `names`, else the first. None when no row does.
std::optional<int> guess_header_row(const std::vector<std::vector<core::Cell>>& rows,
                                    const std::vector<std::string>& names);
// The header row the screen starts with. Without a saved one, the guessed one (else 2).
// The saved one stands unless another row holds the saved column names and it does not.
int choose_header_row(const core::Settings& settings, const std::vector<std::vector<core::Cell>>& rows);
// "label：name" for each filled field of the mapping whose name is not in header_names.
std::vector<std::string> names_missing_from_header(const core::Settings& mapping,
                                                   const std::vector<std::string>& header_names);

// The look a row button is given by select_row.
struct RowButtonLook {
    QColor background;
    QColor text;
    bool sunken = false;
};

// Asks for the workbook; empty text when the user cancels.
using FileChooser = std::function<std::string(QWidget* owner)>;

class SettingScreen : public QWidget {
public:
    static constexpr int COL_COUNT = 13;
    static constexpr int COL_WIDTH = 100;
    static constexpr int ROW_COUNT = 6;
    static constexpr int ROW_HEIGHT = 32;
    static constexpr int CANVAS_WIDTH = COL_COUNT * COL_WIDTH;
    static constexpr int CANVAS_HEIGHT = ROW_HEIGHT + ROW_COUNT * ROW_HEIGHT;
    static constexpr int IMAGE_FRAME_WIDTH = 400;
    static constexpr int IMAGE_FRAME_HEIGHT = 350;
    static constexpr int MAX_IMAGE_HEIGHT = 350;
    static constexpr int TEXT_WRAP_WIDTH = 90;

    // An empty screen owned by main_window (which may be null); start() fills it.
    explicit SettingScreen(QWidget* main_window);

    // Asks for the workbook, reads the preview and builds the screen. False when the
    // screen closed again (choice cancelled or the workbook unreadable).
    bool start(const FileChooser& choose);

    void select_row(int r);
    void draw_table();
    void highlight_selected_row(std::optional<int> row_index);
    void on_canvas_click(QPointF pos, Qt::MouseButton button);
    void update_image_to_frame();
    void on_right_frame_config();
    void save_header_mapping();

    // State, for the main window's tools and the tests.
    const std::string& file_path() const { return file_path_; }
    int header_row_var() const { return header_row_var_; }
    QString cell_text(int r, int c) const;
    QGraphicsRectItem* cell_text_item(int r, int c) const { return cell_text_ids_[r][c]; }
    QGraphicsRectItem* highlight_rect() const { return highlight_rect_id_; }
    QGraphicsView* canvas() const { return canvas_; }
    QGraphicsScene* scene() const { return scene_; }
    QPushButton* row_button(int i) const { return row_buttons_[static_cast<std::size_t>(i - 1)]; }
    RowButtonLook row_button_look(int i) const { return row_looks_[static_cast<std::size_t>(i - 1)]; }
    QLabel* header_row_label() const { return header_row_label_; }
    // The typing field of a column field; its drop-down lists the header row's names.
    QLineEdit* entry(const std::string& key) const;
    QComboBox* field(const std::string& key) const;
    // Whether the row or a field differs from what the screen opened with.
    bool has_unsaved_changes() const;
    QFrame* image_frame() const { return image_frame_; }
    QLabel* picture_area() const { return picture_; }
    QPushButton* save_button() const { return save_button_; }
    QCheckBox* all_day_box() const { return all_day_box_; }
    QCheckBox* preview_box() const { return preview_box_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Escape closes the screen; closing asks first when there are unsaved changes.
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The drop-downs of the fields offer the names of header row r.
    void offer_header_names(int r);
    // Asks before saving names that the header row lacks; true to save.
    bool confirm_unknown_names(const core::Settings& mapping, const std::vector<std::string>& header_names);
    QWidget* build_upper();
    QWidget* build_lower(const core::Settings& settings);
    QWidget* build_preview_row();
    void draw_grid();
    void set_row_look(int i, const RowButtonLook& look);
    void show_error(const QString& text);

    QPointer<QWidget> main_window_;
    std::string file_path_;
    core::SheetTable preview_;
    int header_row_var_ = 2;

    QGraphicsScene* scene_ = nullptr;
    QGraphicsView* canvas_ = nullptr;
    std::array<std::array<QGraphicsRectItem*, COL_COUNT>, ROW_COUNT> cell_text_ids_{};
    QGraphicsRectItem* highlight_rect_id_ = nullptr;
    std::array<QPushButton*, ROW_COUNT> row_buttons_{};
    std::array<RowButtonLook, ROW_COUNT> row_looks_{};
    QLabel* header_row_label_ = nullptr;
    std::array<QComboBox*, FORM_FIELDS.size()> entries_{};
    // What the screen opened with, to tell unsaved changes; `settled_` once built and
    // again once saved.
    bool settled_ = false;
    int opened_row_ = 0;
    std::array<QString, FORM_FIELDS.size()> opened_texts_{};
    QFrame* image_frame_ = nullptr;
    QLabel* picture_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QCheckBox* all_day_box_ = nullptr;
    QCheckBox* preview_box_ = nullptr;
};

// open_setting_popup with the workbook chooser given (the real one when empty).
// Returns the screen, or nullptr when it closed again at once.
SettingScreen* open_setting_screen(QWidget* main_window, const FileChooser& choose = {});

}  // namespace mirukare::app
