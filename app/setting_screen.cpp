/*
 * Lets the user pick which of the first preview rows of a workbook is the header row and which
 * column name feeds each calendar field, then stores that choice in the settings.
 * open_setting_screen builds the window and calls start, which asks for a file, reads the sheet
 * and only then builds the upper section (row buttons and preview canvas) and the lower section
 * (form combos, check boxes, sample picture). Picking a row, by button or by a click on the
 * canvas, moves the highlight band, restyles the buttons and refills every form combo with that
 * row's names. save_header_mapping rereads the header row, merges the form into the stored
 * settings and closes the window; any other close asks first if edits would be lost.
 */
#include "app/setting_screen.hpp"

#include <cmath>
#include <exception>
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QVBoxLayout>

#include "core/column_match.hpp"
#include "core/paths.hpp"
#include "ui/fonts.hpp"
#include "ui/lanczos.hpp"
#include "ui/resources.hpp"
#include "ui/ui_helpers.hpp"
#include "workbook/sheet_reader.hpp"
#include "core/diagnostics.hpp"

namespace mirukare::app {

namespace {

// Shared by the preview's grid lines and the separator drawn under the preview.
const QColor GRID_COLOUR(0xcc, 0xcc, 0xcc);
const QColor HEADER_BAND_FILL(0xf0, 0xf0, 0xf0);
const QColor HIGHLIGHT_FILL(0xcc, 0xe6, 0xff);
const QColor SELECTED_BUTTON(0x4d, 0xa3, 0xff);
const QColor IMAGE_FRAME_BG(0xf8, 0xf8, 0xf8);
// Resolved through ui::resource_path on every redraw; when the file is absent, the frame shows a
// text instead.
const char* const SAMPLE_PICTURE = "help_images/skedule_image.png";

// Stacking on the preview: grid and letters, then the selected-row band, then the texts.
constexpr qreal BAND_Z = 1;
// Above BAND_Z, so the highlight band added later sits under the cell texts instead of hiding
// them.
constexpr qreal TEXT_Z = 2;
// Each row button also gets 3 px of spacing above and below in its column.
constexpr int ROW_BUTTON_HEIGHT = 26;
// Two wrapped lines take 30 px.
constexpr qreal CELL_LINE_HEIGHT = 15;

// The label has no parent until a layout places it, and from then on it belongs to the widget that
// layout manages.
QLabel* label(const QString& text, const QFont& font) {
    auto* l = new QLabel(text);
    l->setFont(font);
    return l;
}

// Changes only the WindowText role, on a copy of the widget's own palette.
void set_fg(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, colour);
    w->setPalette(p);
}

// Without autoFillBackground, the Window colour would not be painted, and the parent's background
// would show through.
void set_bg(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, colour);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// Space above and below a widget in a column, as the Tk packer gives it.
void add_v(QVBoxLayout* column, QWidget* w, int above, int below,
           Qt::Alignment align = Qt::AlignHCenter) {
    // The spacing goes into the column, so it is kept even when the widget is hidden.
    column->addSpacing(above);
    column->addWidget(w, 0, align);
    column->addSpacing(below);
}

// Used for the FORM_FIELDS labels, which are UTF-8 literals.
QString qs(const char* utf8) { return QString::fromUtf8(utf8); }

// Returns empty text when "header_mapping" is missing or not an object, or when the key is missing
// or null; a non-string value is shown as its JSON text, so the number 3 becomes "3".
std::string mapping_value(const core::Settings& settings, const char* key) {
    const auto m = settings.find("header_mapping");
    if (m == settings.end() || !m->is_object()) return {};
    const auto it = m->find(key);
    if (it == m->end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// The preview area: clicks go to the screen, in scene coordinates.
class PreviewCanvas : public QGraphicsView {
public:
    // The screen is kept as a plain pointer, because the canvas lives inside the screen's own
    // widget tree.
    PreviewCanvas(QGraphicsScene* scene, SettingScreen* screen)
        : QGraphicsView(scene), screen_(screen) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // The scene is as large as the view, with no scroll bars and a top-left alignment, so a
        // scene point equals the pixel clicked.
        screen_->on_canvas_click(mapToScene(event->position().toPoint()), event->button());
        // The event is accepted and the base press handling never runs, so no item is selected or
        // dragged.
        event->accept();
    }

private:
    SettingScreen* screen_;
};

}  // namespace

// Sets up only the window itself and an empty root layout; the content is built in start, once a
// workbook has been read.
SettingScreen::SettingScreen(QWidget* main_window)
    : QWidget(main_window, Qt::Window), main_window_(main_window) {
    // A close that is accepted deletes the screen, which is why start and save_header_mapping
    // check a QPointer after each modal step.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Excel設定画面"));
    const QString icon = ui::to_qstring(ui::icon_path());
    if (QFileInfo::exists(icon)) {
        setWindowIcon(QIcon(icon));
    } else {
        core::diag("[WARN] アイコンがありません: " + ui::to_utf8(icon));
    }
    // 1500 × 950 where the screen has room; on a smaller screen the sections scroll
    // and "決定" stays pinned at the bottom, so every control can be reached.
    setFixedSize(ui::fit_to_screen(this, QSize(1500, 950)));
    // Left empty here; start appends the scrolling sections and the save button.
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
}

// Returns false, with the screen closed, when the chooser is cancelled or the read fails; it also
// returns false when the main window went away during the chooser. The widgets are only built
// after a successful read.
bool SettingScreen::start(const FileChooser& choose) {
    QPointer<SettingScreen> self = this;
    // The chooser runs its own event loop, so anything may happen to the windows before it
    // returns.
    const std::string path = choose(main_window_);
    // The main window may have gone while the chooser was open, taking the screen along.
    if (!self) return false;
    // An empty path means the chooser was cancelled.
    if (path.empty()) {
        close();
        return false;
    }
    try {
        // No header row is passed here, unlike the save, which passes the chosen row.
        preview_ = workbook::read_sheet_table(core::path_from_utf8(path), std::nullopt);
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Excel読み込み失敗\nもしExcelを開いている場合には、閉じて再度実行してください\n\n") +
                   ui::to_qstring(std::string(e.what())));
        // show_error is modal too, so the screen is checked again before it is closed.
        if (self) close();
        return false;
    }
    // Set only after a successful read; save_header_mapping rereads this same path.
    file_path_ = path;

    // Above the main window, as its own window, yet never above other programs.
    show();
    raise();
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
    // The frame is known now; the screen's room is measured again with it.
    setFixedSize(ui::fit_to_screen(this, QSize(1500, 950)));

    // Loaded once and used both for the starting header row and for the form's initial values.
    const core::Settings settings = core::load_all();
    // Must be set before build_upper, whose select_row call styles the buttons and the label from
    // it.
    header_row_var_ = choose_header_row(settings, preview_.first_rows(ROW_COUNT));

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // build_upper's select_row offers header names while entries_ holds no combos yet, so nothing
    // is filled there; the call after layout does it.
    column->addWidget(build_upper());
    // The lower section takes all spare height inside the scroll area.
    column->addWidget(build_lower(settings), 1);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sections"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so a horizontal scroll appears only below the
    // content's minimum width.
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);

    save_button_ = new QPushButton(QStringLiteral("決定"));
    ui::press_on_enter(save_button_);
    save_button_->setFont(ui::FONT_L());
    save_button_->setFixedWidth(ui::button_width(save_button_->font(), 20));
    connect(save_button_, &QPushButton::clicked, this, [this] { save_header_mapping(); });
    // This is the QVBoxLayout the constructor made.
    auto* root = static_cast<QVBoxLayout*>(layout());
    root->addWidget(scroll, 1);
    add_v(root, save_button_, 20, 20);
    scroll->show();
    save_button_->show();
    // The layout is settled before update_image_to_frame, so the image frame's contents rect has
    // its final size when the picture is scaled.
    layout()->activate();
    update_image_to_frame();
    // Fills the combos now that they exist, keeping the saved texts as typed values.
    offer_header_names(header_row_var_);
    // Snapshot taken after the fill, so has_unsaved_changes compares against what the user first
    // saw; settled_ is set last, so closing before this point asks nothing.
    opened_row_ = header_row_var_;
    for (std::size_t i = 0; i < entries_.size(); ++i) opened_texts_[i] = entries_[i]->currentText();
    settled_ = true;
    return true;
}

QWidget* SettingScreen::build_upper() {
    auto* upper = new QWidget;
    auto* column = new QVBoxLayout(upper);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    add_v(column,
          label(QStringLiteral("1、使用するExcelのヘッダーとなる行番号を左のボタンで選択してください"),
                ui::FONT_LL()),
          10, 10);
    add_v(column, label(QStringLiteral("Excelプレビュー画面（最初のシート前提）"), ui::FONT_M()), 5,
          0);
    column->addSpacing(10);
    column->addWidget(build_preview_row());
    column->addSpacing(10);

    // Left blank because select_row writes the text; it needs this label, the row buttons and the
    // scene, all made just above.
    header_row_label_ = label(QString(), ui::FONT_LL());
    add_v(column, header_row_label_, 5, 5);
    select_row(header_row_var_);

    // A 2 px grey line, inset 40 px on each side by its box's margins.
    auto* separator = new QFrame;
    separator->setFixedHeight(2);
    set_bg(separator, GRID_COLOUR);
    auto* sep_box = new QWidget;
    auto* sep_layout = new QVBoxLayout(sep_box);
    sep_layout->setContentsMargins(40, 10, 40, 10);
    sep_layout->addWidget(separator);
    column->addWidget(sep_box);

    auto* heading2 = new QWidget;
    auto* heading2_row = new QHBoxLayout(heading2);
    heading2_row->setContentsMargins(0, 0, 0, 0);
    heading2_row->setSpacing(0);
    heading2_row->addSpacing(10);
    heading2_row->addWidget(label(QStringLiteral("2、Excel ↔ カレンダー関連付け設定"), ui::FONT_LL()));
    heading2_row->addSpacing(20);
    heading2_row->addWidget(label(
        QStringLiteral("カレンダーの項目をExcelのどの列の値に入力するか、入力欄に記載してください"),
        ui::FONT_S()));
    heading2_row->addSpacing(10);
    add_v(column, heading2, 10, 5);
    return upper;
}

// Row buttons on the left, the canvas on the right, and equal stretches around both keep the pair
// centred.
QWidget* SettingScreen::build_preview_row() {
    auto* row = new QWidget;
    auto* centring = new QHBoxLayout(row);
    centring->setContentsMargins(0, 0, 0, 0);
    centring->setSpacing(0);
    centring->addStretch(1);

    auto* buttons = new QWidget;
    auto* button_column = new QVBoxLayout(buttons);
    button_column->setContentsMargins(5, 35, 5, 0);
    button_column->setSpacing(0);
    // Buttons are numbered from 1; row_buttons_ holds button i at index i - 1.
    for (int i = 1; i <= ROW_COUNT; ++i) {
        auto* b = new QPushButton(QStringLiteral("%1 行目").arg(i));
        ui::press_on_enter(b);
        b->setFixedSize(ui::button_width(b->font(), 10), ROW_BUTTON_HEIGHT);
        // i is captured by value, so each button selects its own row.
        connect(b, &QPushButton::clicked, this, [this, i] { select_row(i); });
        button_column->addSpacing(3);
        button_column->addWidget(b);
        button_column->addSpacing(3);
        row_buttons_[static_cast<std::size_t>(i - 1)] = b;
    }
    button_column->addStretch(1);
    centring->addWidget(buttons, 0, Qt::AlignTop);

    // Parented to the screen, so the scene and its items are deleted along with it.
    scene_ = new QGraphicsScene(this);
    // One pixel more than the grid, so its right and bottom lines are drawn too.
    scene_->setSceneRect(0, 0, CANVAS_WIDTH + 1, CANVAS_HEIGHT + 1);
    canvas_ = new PreviewCanvas(scene_, this);
    canvas_->setFixedSize(CANVAS_WIDTH + 1, CANVAS_HEIGHT + 1);
    canvas_->setFrameShape(QFrame::NoFrame);
    // Keeps keyboard focus on the form instead of the preview.
    canvas_->setFocusPolicy(Qt::NoFocus);
    canvas_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    canvas_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Places scene point (0, 0) at the view's top-left pixel, which the click mapping relies on.
    canvas_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    canvas_->setBackgroundBrush(Qt::white);
    centring->addSpacing(10);
    centring->addWidget(canvas_, 0, Qt::AlignTop);
    centring->addSpacing(10);
    centring->addStretch(1);

    // The grid is drawn once; draw_table deletes its own earlier items, so it can be redrawn on
    // its own.
    draw_grid();
    draw_table();
    return row;
}

// Row 0 is the header band with the column letters; COL_COUNT + 1 vertical lines and the
// horizontal lines from y = ROW_HEIGHT down close every cell, and the band rectangle gives the top
// edge.
void SettingScreen::draw_grid() {
    const QPen grid(GRID_COLOUR);
    scene_->addRect(0, 0, CANVAS_WIDTH, ROW_HEIGHT, grid, HEADER_BAND_FILL);
    QFont letter_font(QApplication::font().family(), 10, QFont::Bold);
    for (int c = 0; c < COL_COUNT; ++c) {
        auto* letter = scene_->addSimpleText(QString(QChar(u'A' + c)), letter_font);
        const QPointF centre(COL_WIDTH * c + COL_WIDTH / 2.0, ROW_HEIGHT / 2.0);
        // Moving the text by its own bounding centre puts the middle of the letter, not its
        // corner, on the cell centre.
        letter->setPos(centre - letter->boundingRect().center());
    }
    for (int c = 0; c <= COL_COUNT; ++c)
        scene_->addLine(COL_WIDTH * c, 0, COL_WIDTH * c, CANVAS_HEIGHT, grid);
    for (int r = 1; r <= ROW_COUNT + 1; ++r)
        scene_->addLine(0, ROW_HEIGHT * r, CANVAS_WIDTH, ROW_HEIGHT * r, grid);
}

// Deleting a clip item takes its text child along and removes both from the scene.
void SettingScreen::draw_table() {
    for (auto& row : cell_text_ids_)
        for (auto*& item : row) {
            delete item;
            item = nullptr;
        }
    // A sheet with fewer rows, a short row or a missing cell leaves the cell empty.
    const auto rows = preview_.first_rows(ROW_COUNT);
    const QFont font = ui::meiryo(9);
    for (int r = 0; r < ROW_COUNT; ++r) {
        for (int c = 0; c < COL_COUNT; ++c) {
            QString shown;
            if (static_cast<std::size_t>(r) < rows.size()) {
                const auto& cells = rows[static_cast<std::size_t>(r)];
                if (static_cast<std::size_t>(c) < cells.size() && cells[static_cast<std::size_t>(c)])
                    shown = ui::to_qstring(clean_cell_text(*cells[static_cast<std::size_t>(c)]));
            }
            // The cell clips its text, so a long text never spills into its neighbours.
            const QRectF cell(COL_WIDTH * c, ROW_HEIGHT * (r + 1), COL_WIDTH, ROW_HEIGHT);
            // Drawn in scene row r + 1, because row 0 is the letter band.
            auto* clip = new QGraphicsRectItem(cell);
            clip->setPen(Qt::NoPen);
            clip->setFlag(QGraphicsItem::ItemClipsChildrenToShape);
            clip->setZValue(TEXT_Z);
            auto* text = new QGraphicsTextItem(clip);
            text->setFont(font);
            text->document()->setDocumentMargin(0);
            QTextOption option = text->document()->defaultTextOption();
            option.setAlignment(Qt::AlignHCenter);
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            text->document()->setDefaultTextOption(option);
            text->setTextWidth(TEXT_WRAP_WIDTH);
            text->setPlainText(shown);
            // Tight lines, so that a text wrapped once still fits the 32 px row.
            QTextCursor all(text->document());
            all.select(QTextCursor::Document);
            QTextBlockFormat lines;
            lines.setLineHeight(CELL_LINE_HEIGHT, QTextBlockFormat::FixedHeight);
            all.mergeBlockFormat(lines);
            // Centred in the cell; a text taller than the row shows its first lines.
            const qreal h = text->boundingRect().height();
            // A single 15 px line in a 32 px row starts at the row centre minus 7.5; a three-line
            // text of 45 px starts at the cell top, and the clip cuts off the third line.
            const qreal top = h <= ROW_HEIGHT ? cell.center().y() - h / 2 : cell.top();
            // The wrap width is centred on the cell's middle, so centred lines sit in the middle
            // of the cell.
            text->setPos(cell.center().x() - TEXT_WRAP_WIDTH / 2.0, top);
            scene_->addItem(clip);
            // The clip is stored, not the text; cell_text reaches the text as the clip's first
            // child.
            cell_text_ids_[r][c] = clip;
        }
    }
}

// Returns empty text for a cell that has not been drawn, or whose first child is not a text item.
QString SettingScreen::cell_text(int r, int c) const {
    const QGraphicsRectItem* clip = cell_text_ids_.at(static_cast<std::size_t>(r)).at(static_cast<std::size_t>(c));
    if (clip == nullptr || clip->childItems().isEmpty()) return {};
    const auto* text = qgraphicsitem_cast<const QGraphicsTextItem*>(clip->childItems().front());
    return text != nullptr ? text->toPlainText() : QString();
}

// Takes a 0-based data row; nullopt or an index outside 0..ROW_COUNT-1 removes the band and draws
// none.
void SettingScreen::highlight_selected_row(std::optional<int> row_index) {
    delete highlight_rect_id_;
    highlight_rect_id_ = nullptr;
    if (!row_index || *row_index < 0 || *row_index >= ROW_COUNT) return;
    // Offset by one row to skip the letter band.
    highlight_rect_id_ = scene_->addRect(0, ROW_HEIGHT * (*row_index + 1), CANVAS_WIDTH, ROW_HEIGHT,
                                         Qt::NoPen, HIGHLIGHT_FILL);
    highlight_rect_id_->setZValue(BAND_Z);
    for (auto& row : cell_text_ids_)
        for (auto* item : row)
            if (item != nullptr) item->setZValue(TEXT_Z);
}

// Records the look in row_looks_ at index i - 1 and restyles the button; the border takes the
// background colour, inset when sunken and outset otherwise.
void SettingScreen::set_row_look(int i, const RowButtonLook& look) {
    QPushButton* b = row_button(i);
    row_looks_[static_cast<std::size_t>(i - 1)] = look;
    const QString bg = look.background.name();
    b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; "
                                    "border: 2px %3 %1; }"
                                    "QPushButton:pressed { border-style: inset; }")
                         .arg(bg, look.text.name(),
                              look.sunken ? QStringLiteral("inset") : QStringLiteral("outset")));
}

// r is 1-based; the label, band, buttons and combo lists all follow the new row, in that order.
void SettingScreen::select_row(int r) {
    header_row_var_ = r;
    header_row_label_->setText(QStringLiteral("✔ 選択中：ヘッダー行 → %1 行目").arg(r));
    set_fg(header_row_label_, Qt::blue);
    highlight_selected_row(r - 1);
    // "SystemButtonFace": the face colour of standard buttons.
    const QColor face = palette().color(QPalette::Button);
    for (int i = 1; i <= ROW_COUNT; ++i) {
        if (i == r)
            set_row_look(i, {SELECTED_BUTTON, Qt::white, true});
        else
            set_row_look(i, {face, Qt::black, false});
    }
    offer_header_names(r);
}

// Does nothing when r is below 1; for a sheet with fewer than r rows, first_rows returns fewer
// rows, so the combos get an empty list but keep their text.
void SettingScreen::offer_header_names(int r) {
    if (r < 1) return;
    const auto rows = preview_.first_rows(static_cast<std::size_t>(r));
    const std::vector<std::string> names =
        rows.size() == static_cast<std::size_t>(r) ? header_choices(rows.back()) : std::vector<std::string>{};
    QStringList items;
    for (const auto& n : names) items << ui::to_qstring(n);
    for (QComboBox* combo : entries_) {
        if (combo == nullptr) continue;
        // The list changes; what is typed in the field stays.
        const QString typed = combo->currentText();
        // Keeps clear and addItems from emitting change signals while the list is swapped; the
        // blocker lifts at the end of each loop pass.
        const QSignalBlocker quiet(combo);
        combo->clear();
        combo->addItems(items);
        // No list entry is selected, so the typed text put back next is not replaced by the first
        // name.
        combo->setCurrentIndex(-1);
        combo->setEditText(typed);
    }
}

void SettingScreen::on_canvas_click(QPointF pos, Qt::MouseButton button) {
    if (button != Qt::LeftButton) return;
    if (pos.y() < ROW_HEIGHT) return;
    // With 32 px rows, a click at y = 75 gives floor((75 - 32) / 32) = 1, which selects row 2;
    // clicks in the letter band were returned from above.
    const int row = static_cast<int>(std::floor((pos.y() - ROW_HEIGHT) / ROW_HEIGHT));
    if (row >= 0 && row < ROW_COUNT) select_row(row + 1);
}

QWidget* SettingScreen::build_lower(const core::Settings& settings) {
    auto* lower = new QWidget;
    auto* columns = new QHBoxLayout(lower);
    columns->setContentsMargins(40, 20, 40, 20);
    columns->setSpacing(0);

    // Left: the form, centred both ways.
    auto* left = new QWidget;
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 20, 0);
    auto* form = new QWidget;
    auto* form_column = new QVBoxLayout(form);
    form_column->setContentsMargins(0, 0, 0, 0);
    form_column->setSpacing(0);

    auto* required = label(QStringLiteral("設定必須"), ui::FONT_L());
    set_fg(required, Qt::red);
    form_column->addWidget(required, 0, Qt::AlignLeft);
    form_column->addSpacing(8);

    // The default size, in the Japanese face: a Latin default face would leave the
    // Japanese texts to a fallback whose taller glyphs sit off-centre in the entries.
    QFont plain = font();
    plain.setFamilies(ui::meiryo_families());
    // entries_[i] always pairs with FORM_FIELDS[i].
    for (std::size_t i = 0; i < FORM_FIELDS.size(); ++i) {
        const FormField& field = FORM_FIELDS[i];
        // The "設定任意" heading goes before each optional field that follows a required one, or
        // before the first field if it is optional; for required, required, optional, optional, it
        // appears once, before the third.
        if (!field.required && (i == 0 || FORM_FIELDS[i - 1].required)) {
            auto* heading = new QWidget;
            auto* heading_row = new QHBoxLayout(heading);
            heading_row->setContentsMargins(0, 0, 0, 0);
            heading_row->setSpacing(0);
            auto* optional = label(QStringLiteral("設定任意"), ui::FONT_L());
            set_fg(optional, QColor(0x87, 0xce, 0xeb));  // skyblue
            heading_row->addWidget(optional);
            heading_row->addSpacing(10);
            heading_row->addStretch(1);
            heading_row->addWidget(label(QStringLiteral("(Excelに項目無ければ不要)"), ui::FONT_S()));
            form_column->addSpacing(12);
            form_column->addWidget(heading);
            form_column->addSpacing(6);
        }
        auto* row = new QWidget;
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 4, 0, 4);
        row_layout->setSpacing(0);
        auto* name = label(qs(field.label), plain);
        // A fixed 10-character width lines the entries up in one column.
        name->setFixedWidth(ui::chars_width(plain, 10));
        name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        // Typed as before, or picked from the header row's names.
        auto* entry = new QComboBox;
        entry->setEditable(true);
        // Enter does not add the typed text to the drop-down list.
        entry->setInsertPolicy(QComboBox::NoInsert);
        entry->setFont(plain);
        // Starts from the saved mapping; offer_header_names later keeps this text as the typed
        // value.
        entry->setEditText(ui::to_qstring(mapping_value(settings, field.key)));
        entry->lineEdit()->setPlaceholderText(field.required ? QStringLiteral("列名（必須）")
                                                              : QStringLiteral("列名（任意）"));
        // Thirty characters plus the frame, the padding and the drop-down arrow.
        entry->setFixedWidth(ui::chars_width(plain, 30) + 36);
        row_layout->addWidget(name);
        row_layout->addSpacing(5);
        row_layout->addWidget(entry);
        row_layout->addSpacing(5);
        form_column->addWidget(row);
        entries_[i] = entry;
    }
    // Settings saved before the choice existed keep date-only rows as they were; settings
    // this screen makes new start with the choice on.
    all_day_box_ = new QCheckBox(QStringLiteral("日付だけの行は終日の予定にする"));
    all_day_box_->setFont(plain);
    const bool decided = settings.contains(core::ALL_DAY_KEY) || settings.contains("header_mapping");
    all_day_box_->setChecked(decided ? core::all_day_for_date_only(settings) : true);
    form_column->addSpacing(12);
    form_column->addWidget(all_day_box_);
    preview_box_ = new QCheckBox(QStringLiteral("実行の前に変更内容を確認する"));
    preview_box_->setFont(plain);
    // A value this screen cannot read is shown as the default; saving replaces it.
    preview_box_->setChecked([&] {
        try {
            return core::preview_changes(settings);
        } catch (const core::SettingsError&) {
            return true;
        }
    }());
    form_column->addWidget(preview_box_);
    left_layout->addWidget(form, 0, Qt::AlignCenter);

    // Right: the sample picture in a frame of fixed size.
    auto* right = new QWidget;
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(20, 0, 0, 0);
    image_frame_ = new QFrame;
    image_frame_->setFixedSize(IMAGE_FRAME_WIDTH, IMAGE_FRAME_HEIGHT);
    image_frame_->setFrameStyle(QFrame::Box | QFrame::Plain);
    image_frame_->setLineWidth(1);
    set_bg(image_frame_, IMAGE_FRAME_BG);
    set_fg(image_frame_, Qt::black);
    auto* frame_layout = new QVBoxLayout(image_frame_);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    picture_ = new QLabel;
    picture_->setAlignment(Qt::AlignCenter);
    // The pixmap's size cannot grow the fixed frame.
    picture_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    set_bg(picture_, IMAGE_FRAME_BG);
    frame_layout->addWidget(picture_);
    // Resizes and moves of the frame rescale the picture through eventFilter.
    image_frame_->installEventFilter(this);
    right_layout->addWidget(image_frame_, 0, Qt::AlignTop | Qt::AlignHCenter);

    columns->addWidget(left, 1);
    columns->addWidget(right, 1);
    return lower;
}

// Linear search by key; an unknown key gives nullptr.
QComboBox* SettingScreen::field(const std::string& key) const {
    for (std::size_t i = 0; i < FORM_FIELDS.size(); ++i)
        if (key == FORM_FIELDS[i].key) return entries_[i];
    return nullptr;
}

QLineEdit* SettingScreen::entry(const std::string& key) const {
    QComboBox* combo = field(key);
    return combo != nullptr ? combo->lineEdit() : nullptr;
}

// False before start has finished and after a save; otherwise any change of row or of a combo's
// text counts. The combos are used without a null check, which holds because settled_ is only true
// once all of them exist.
bool SettingScreen::has_unsaved_changes() const {
    if (!settled_) return false;
    if (header_row_var_ != opened_row_) return true;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i]->currentText() != opened_texts_[i]) return true;
    return false;
}

void SettingScreen::keyPressEvent(QKeyEvent* event) {
    // Goes through close, so the unsaved-changes question still applies.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingScreen::closeEvent(QCloseEvent* event) {
    if (has_unsaved_changes()) {
        QMessageBox box(QMessageBox::Question, QStringLiteral("確認"),
                        QStringLiteral("保存していない変更があります。\n保存せずに閉じますか？"),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.button(QMessageBox::Yes)->setText(QStringLiteral("はい"));
        box.button(QMessageBox::No)->setText(QStringLiteral("いいえ"));
        // A stray Enter keeps what the user typed.
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        if (ui::exec_box(box) != QMessageBox::Yes) {
            // The close is refused and the screen stays open; accepting it deletes the screen
            // because of WA_DeleteOnClose.
            event->ignore();
            return;
        }
    }
    QWidget::closeEvent(event);
}

bool SettingScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == image_frame_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        on_right_frame_config();
    // The event is passed on unchanged, so the frame still handles it itself.
    return QWidget::eventFilter(watched, event);
}

void SettingScreen::on_right_frame_config() { update_image_to_frame(); }

// Reads the picture from disk on every call.
void SettingScreen::update_image_to_frame() {
    if (picture_ == nullptr) return;
    const std::filesystem::path path = ui::resource_path(SAMPLE_PICTURE);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        picture_->setFont(ui::FONT_M());
        picture_->setText(QStringLiteral("画像がありません"));
        return;
    }
    QImageReader reader(ui::to_qstring(path));
    const QImage img = reader.read();
    if (img.isNull() || img.width() <= 0 || img.height() <= 0) {
        core::diag("[WARN] 見本画像を読み込めません: " + ui::to_utf8(reader.errorString()));
        picture_->setFont(ui::FONT_M());
        picture_->setText(QStringLiteral("画像が読み込めません"));
        return;
    }
    // The area inside the frame's border, so the picture is never cut at its edges.
    const QRect area = image_frame_->contentsRect();
    // The contents rect is empty before the first layout, so the frame's fixed size stands in.
    const int w = area.width() > 0 ? area.width() : IMAGE_FRAME_WIDTH;
    const int h = area.height() > 0 ? area.height() : IMAGE_FRAME_HEIGHT;
    const double ratio = static_cast<double>(img.width()) / img.height();
    // For example, a 1200×600 image (ratio 2) in a 500×400 area, with a height cap of at least
    // 400, starts at 400 high and 800 wide; 800 exceeds 500, so it becomes 500×250.
    int new_h = std::min(h, MAX_IMAGE_HEIGHT);
    int new_w = std::max(1, static_cast<int>(std::floor(new_h * ratio)));
    if (new_w > w) {
        new_w = w;
        new_h = std::max(1, static_cast<int>(std::floor(new_w / ratio)));
    }
    picture_->setPixmap(ui::sharp_pixmap(img, QSize(new_w, new_h), devicePixelRatioF()));
}

// Before start has shown the screen, it is not visible, so the box sits over the main window.
void SettingScreen::show_error(const QString& text) {
    // Above the window in front: the screen while it shows, else the main window.
    QMessageBox box(QMessageBox::Critical, QStringLiteral("エラー"), text, QMessageBox::Ok,
                    ui::front_window(isVisible() ? this : main_window_.data()));
    ui::exec_box(box);
}

// Returns true without a dialog when every name is in the header row; otherwise returns true only
// for "保存する", and Enter or Escape choose "修正する".
bool SettingScreen::confirm_unknown_names(const core::Settings& mapping,
                                          const std::vector<std::string>& header_names) {
    const std::vector<std::string> missing = names_missing_from_header(mapping, header_names);
    if (missing.empty()) return true;
    std::string text = "次の列名は、Excel の " + std::to_string(header_row_var_) + " 行目（ヘッダー行）にありません:\n\n";
    for (const auto& line : missing) text += line + "\n";
    text += "\nこのままでは同期でその列が見つかりません。このまま保存しますか？";
    QMessageBox box(QMessageBox::Warning, QStringLiteral("列名の確認"), ui::to_qstring(text),
                    QMessageBox::Yes | QMessageBox::No, ui::front_window(this));
    box.button(QMessageBox::Yes)->setText(QStringLiteral("保存する"));
    box.button(QMessageBox::No)->setText(QStringLiteral("修正する"));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return ui::exec_box(box) == QMessageBox::Yes;
}

// Each failure returns with the screen open and the form unchanged; only a full save clears
// settled_ and closes.
void SettingScreen::save_header_mapping() {
    core::SheetTable header_table;
    try {
        // The zero-based index of the chosen 1-based row.
        header_table = workbook::read_sheet_table(
            core::path_from_utf8(file_path_), static_cast<std::size_t>(header_row_var_ - 1));
    } catch (const std::exception& e) {
        show_error(QStringLiteral("ヘッダー取得失敗\n") + ui::to_qstring(std::string(e.what())));
        return;
    }

    // A settings file that cannot be read is the user's to mend: saving over it would
    // lose every key it still holds, so nothing is saved (and no "保存" is claimed).
    if (auto problem = core::settings_problem()) {
        show_error(ui::to_qstring(*problem + "\n\n設定は保存していません。ファイルを直すか削除してから、もう一度保存してください。"));
        return;
    }
    core::Settings settings = core::load_all();
    core::Settings mapping = core::Settings::object();
    for (const char* key : MAPPING_KEYS) {
        const QLineEdit* e = entry(key);
        // A field that cannot be found is saved as empty text; the others are trimmed of
        // surrounding whitespace.
        mapping[key] = e != nullptr ? core::trim_ws(ui::to_utf8(e->text())) : std::string();
    }
    const std::vector<std::string> header_names = usable_header_names(header_table);
    // Choosing "修正する" returns before anything is written.
    if (!confirm_unknown_names(mapping, header_names)) return;
    // Keys the form does not own, such as a hand-written id column, stay as they were.
    const auto old = settings.find("header_mapping");
    if (old != settings.end() && old->is_object())
        for (const auto& [key, value] : old->items())
            if (!mapping.contains(key)) mapping[key] = value;

    settings["header_names"] = header_names;
    settings["header_row"] = header_row_var_;
    settings["header_mapping"] = mapping;
    settings[core::ALL_DAY_KEY] = all_day_box_->isChecked();
    settings[core::PREVIEW_CHANGES_KEY] = preview_box_->isChecked();
    if (!core::save_all(settings)) {
        // Saying "保存しました" now would be false; the screen keeps what was entered.
        show_error(ui::to_qstring("設定を保存できませんでした。\n\n設定ファイル: " +
                                  core::utf8_from_path(core::CONFIG_FILE()) +
                                  "\n\nフォルダーへの書き込み権限を確認してください。"));
        return;
    }
    // Cleared before the message box, so the close after it asks nothing.
    settled_ = false;  // saved: closing asks nothing

    // The message box is modal, so the screen may be gone by the time it returns.
    QPointer<SettingScreen> self = this;
    ui::show_message_box(this, "保存", confirmation_text(header_row_var_, mapping),
                         core::MessageKind::Info);
    if (self) close();
}

// Returns the screen, or nullptr when start returned false, in which case start has already closed
// it or it went away with the main window.
SettingScreen* open_setting_screen(QWidget* main_window, const FileChooser& choose) {
    auto* screen = new SettingScreen(main_window);
    ui::show_in_front(screen);
    // An empty chooser falls back to ui::select_setting_file.
    const FileChooser chooser = choose ? choose : FileChooser(ui::select_setting_file);
    return screen->start(chooser) ? screen : nullptr;
}

// The result is dropped; the screen manages itself until it closes.
void open_setting_popup(QWidget* main_window) { open_setting_screen(main_window); }

}  // namespace mirukare::app
