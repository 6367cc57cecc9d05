// Makes the thirteen guide pictures and the sample sheet picture from the program's
// own screens: each screen is opened offscreen with the sample data of
// guide_scenario, grabbed, and laid out on a page with numbered marks and captions.
//
//   mirukare_make_guide EXAMPLES_DIR OUT_DIR     (OUT_DIR: resources/help_images)
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QThread>

#include "app/calendar_dialog.hpp"
#include "app/main_window.hpp"
#include "app/setting_screen.hpp"
#include "core/config.hpp"
#include "processes/logic_outlook.hpp"
#include "tools/resources/guide_draw.hpp"
#include "tools/resources/guide_scenario.hpp"
#include "ui/resources.hpp"
#include "ui/translation.hpp"
#include "ui/ui_helpers.hpp"
#include "ui/ui_thread.hpp"
#include "ui/widgets.hpp"

namespace fs = std::filesystem;
using namespace mirukare;
using tools::Page;
using tools::Shot;

namespace {

const QRect CONTENT(110, 205, 1380, 725);

// Keeps the event loop running for the whole ms, even when nothing is pending, in slices of at
// most 20 ms with 5 ms sleeps between them. This gives layouts, repaints and file-dialog listings
// time to settle before a grab.
void pump(int ms) {
    QDeadlineTimer until(ms);
    while (!until.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// Checks pred before each event pass, so a condition that already holds returns true at once
// without pumping. After ms milliseconds (10 s by default) it gives up and returns false.
bool wait_for(const std::function<bool()>& pred, int ms = 10000) {
    QDeadlineTimer until(ms);
    while (!pred()) {
        if (until.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// A widget must be shown and painted before grab() gives its real look, hence the show and the 150
// ms pump. The image has the device pixel ratio of the offscreen screen.
QImage grab(QWidget* w) {
    w->show();
    pump(150);
    return w->grab().toImage();
}

// A framed window shot; marks are given in the window's own coordinates.
Shot window_shot(QWidget* w) { return tools::framed(grab(w), w->windowTitle()); }

// Where a child's point lands in the framed shot of its window.
QPointF at(QWidget* window, QWidget* child, QPointF in_child) {
    // mapTo turns the child point into window coordinates, rounding fractions through toPoint (a
    // half-height of 10.5 becomes 11). The fixed (1, 34) then moves it into the framed shot, past
    // the frame that tools::framed adds around the grab.
    return QPointF(child->mapTo(window, in_child.toPoint())) + QPointF(1, 34);
}
// Marks sit beside what they point at, so the text there stays readable.
QPointF left_of(QWidget* window, QWidget* child, double gap = 24) {
    // For a 100 × 30 child with the default gap, the point is (-24, 15) in the child: 24 px left
    // of its vertical middle, then carried into the framed shot by at().
    return at(window, child, QPointF(-gap, child->height() / 2.0));
}
QPointF right_of(QWidget* window, QWidget* child, double gap = 24) {
    // Same as left_of, mirrored. A 100 × 30 child gives (124, 15) in the child, 24 px beyond its
    // right edge.
    return at(window, child, QPointF(child->width() + gap, child->height() / 2.0));
}
QPointF below(QWidget* window, QWidget* child, double gap = 20) {
    // The point sits horizontally in the child's middle, gap px under its bottom edge.
    return at(window, child, QPointF(child->width() / 2.0, child->height() + gap));
}
QPointF above(QWidget* window, QWidget* child, double gap = 20) {
    // A negative y puts the mark gap px above the child's top edge, centred on its width.
    return at(window, child, QPointF(child->width() / 2.0, -gap));
}

// A standard box, as ui_helpers shows it, owned by parent; mark n goes left of the
// first button.
Shot box_shot(QWidget* parent, QMessageBox::Icon icon, const std::string& title,
              const std::string& text, QMessageBox::StandardButtons buttons, int mark = 0) {
    // The box lives on the stack and is only shown and grabbed, never run with exec(), so building
    // a shot never waits for a click.
    QMessageBox box(icon, ui::to_qstring(title), ui::to_qstring(text), buttons, parent);
    ui::fit_box_to_title(box);
    // The questions' harmless answer is their default, and their answers are named as in the program.
    if (buttons.testFlag(QMessageBox::No)) {
        box.setDefaultButton(QMessageBox::No);
        box.button(QMessageBox::Yes)->setText(QStringLiteral("はい"));
        box.button(QMessageBox::No)->setText(QStringLiteral("いいえ"));
    }
    Shot shot = window_shot(&box);
    if (mark != 0) {
        // The mark goes beside Yes when the box has one, otherwise beside Ok. If that button is
        // missing, the shot is returned without the mark.
        const auto first = buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
        if (QAbstractButton* b = box.button(first)) shot.mark(mark, left_of(&box, b));
    }
    return shot;
}

Shot question(QWidget* parent, const tools::Box& b, int mark = 0) {
    // Only kind "series" gets the counter-and-five-answers box. Any other kind, including a
    // placeholder from find_box, falls back to a plain Yes/No question.
    if (b.kind != "series")
        return box_shot(parent, QMessageBox::Question, b.title, b.text, QMessageBox::Yes | QMessageBox::No,
                        mark);
    // A question of a series, with its counter and its five answers, as ui_helpers asks it.
    QMessageBox box(parent);
    // position and total come from the scenario's recorded box, so the counter in the picture
    // matches what the sample run asked.
    ui::fill_series_box(box, {b.title, b.text, b.position, b.total});
    ui::fit_box_to_title(box);
    Shot shot = window_shot(&box);
    if (mark != 0)
        if (QAbstractButton* yes = box.button(QMessageBox::Yes)) shot.mark(mark, left_of(&box, yes));
    return shot;
}

Shot information(QWidget* parent, const tools::Box& b, int mark = 0) {
    // Kind "error" picks the Critical icon. Every other kind, including "info", shows the
    // Information icon with a single Ok button.
    return box_shot(parent, b.kind == "error" ? QMessageBox::Critical : QMessageBox::Information, b.title,
                    b.text, QMessageBox::Ok, mark);
}

// A linear search where the first box with the exact title wins. On a miss it warns and returns an
// "info" box with that title and empty text, so the page is still drawn instead of the tool
// stopping.
tools::Box find_box(const std::vector<tools::Box>& boxes, const std::string& title) {
    for (const auto& b : boxes)
        if (b.title == title) return b;
    std::cout << "[WARN] ガイド: 見つからない画面: " << title << std::endl;
    return {"info", title, "", {}};
}

QString page_path(const QString& out, int n) {
    // The page number is padded to two digits with zeros: n = 1 gives "_01.png" and n = 13 gives
    // "_13.png", so the files sort in page order.
    return QDir(out).filePath(QStringLiteral("v1.3.6.2_%1.png").arg(n, 2, 10, QLatin1Char('0')));
}

}  // namespace

// The pages are drawn from screens at 200 %: one offscreen screen of 1920 × 1080 page
// pixels (3840 × 2160 device pixels), so every grab has twice the pixels a page shows.
void use_scaled_offscreen_screen() {
    // Writes a configuration for Qt's offscreen platform into the temp directory and points
    // QT_QPA_PLATFORM at it. Qt reads that variable when the application object is built, so this
    // must run first. If the file cannot be opened it returns silently, and the tool runs on
    // whatever platform is already set.
    const QString config = QDir(QDir::tempPath()).filePath(QStringLiteral("mirukare-guide-screen.json"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    f.write(R"({"screens": [{"name": "guide", "x": 0, "y": 0, "width": 3840, "height": 2160,
                 "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 2}]})");
    f.close();
    // The "offscreen:configfile=" form hands the JSON path to the offscreen plugin as a platform
    // argument.
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
}

int main(int argc, char** argv) {
    // Must come before QApplication, which picks the platform in its constructor.
    use_scaled_offscreen_screen();
    QApplication app(argc, argv);
    // Closing the settings screen, the calendar popup and the mapping error window on the way must
    // not make the application quit while later pages still need the main window.
    QApplication::setQuitOnLastWindowClosed(false);
    // Checked only after QApplication exists, and arguments after the second are ignored.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s EXAMPLES_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    // Installed before any widget is made, so the standard dialog and button texts in the shots
    // are translated.
    ui::install_qt_translation();
    const fs::path examples = argv[1];
    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);
    // Resources are looked up beside the output folder: for OUT_DIR resources/help_images this is
    // resources.
    ui::set_resource_dir(fs::path(argv[2]).parent_path());

    // Runs the sample transfers in a temp folder and keeps the sheets, progress texts and message
    // boxes that the pages below redraw.
    tools::Scenario s = tools::run_scenario(examples, fs::temp_directory_path() / "mirukare-guide");

    // The sample picture of the settings screen: the example sheet under a title row.
    const QImage sample = tools::render_sheet(s.before, {232, 128, 128, 104, 104, 176},
                                              QStringLiteral("2027年1月 スケジュール"), 19, 2);
    sample.save(QDir(out).filePath(QStringLiteral("skedule_image.png")));

    // The main window with the sample calendars, as the user first sees it.
    app::MainWindow* main = app::create_ui();
    // Without a main window no page can be drawn, so the tool ends with 1.
    if (main == nullptr) return 1;
    main->show();
    // The result is not checked: after the 10 s timeout the shots go ahead with whatever calendars
    // have loaded. The 200 ms pump lets the final status repaint.
    wait_for([&] { return main->calendar_combo->count() >= 3 && ui::live_workers() == 0; });
    pump(200);

    // 1. The main window.
    {
        // Each mark call returns the shot, so marks chain. Their numbers match the order of the
        // captions below.
        Shot shot = window_shot(main);
        shot.mark(1, below(main, main->help_button))
            .mark(2, below(main, main->setting_button))
            .mark(3, below(main, main->calendar_button))
            .mark(4, right_of(main, main->tz_combo))
            .mark(5, right_of(main, main->calendar_combo))
            .mark(6, left_of(main, main->pb))
            .mark(7, at(main, main->export_button, {30, 30}))
            .mark(8, at(main, main->import_button, {30, 30}));
        Page page(1, QStringLiteral("メイン画面"),
                  QStringLiteral("ミルカレは Excel の予定表と Outlook のカレンダーを双方向に同期します"));
        page.place(shot, QRect(110, 205, 700, 725));
        // captions returns a y position, and the tip is put 6 px below it but no lower than 800,
        // so its 120 px box ends by 920. For example, y = 700 places the tip at 706, and y = 900
        // places it at 800.
        const int y = page.captions(
            QRect(860, 215, 630, 600),
            {QStringLiteral("ヘルプ：この使い方ガイドを開きます"),
             QStringLiteral("事前設定：同期する Excel の見出し行と列を登録します（3〜6ページ）"),
             QStringLiteral("カレンダー作成：新しいカレンダーを追加します（12ページ）"),
             QStringLiteral("タイムゾーン：表示のみです"),
             QStringLiteral("カレンダー選択：転記先・取込元のカレンダーを選びます"),
             QStringLiteral("進捗と状態：読込中... → 準備完了、実行中は件数を表示します"),
             QStringLiteral("Excel → Outlook：ブックの予定をカレンダーへ転記します（7〜8ページ）"),
             QStringLiteral("Outlook → Excel：カレンダーの予定をブックへ取り込みます（9〜11ページ）")});
        page.tip(QRect(860, std::min(y + 6, 800), 630, 120),
                 QStringLiteral("はじめては「事前設定」→「カレンダー選択」→「Excel → Outlook」の順に進めます。"));
        page.save(page_path(out, 1));
    }

    // 2. Choosing a calendar.
    {
        // The main window is grabbed before the popup opens, so the combo shows closed. The open
        // list is grabbed on its own and joined at the combo's bottom-left corner.
        Shot shot = window_shot(main);
        main->calendar_combo->showPopup();
        pump(200);
        // The drop-down list lives in its own top-level window, so that window is grabbed rather
        // than the view alone.
        QWidget* popup = main->calendar_combo->view()->window();
        Shot list{popup->grab().toImage(), {}};
        // The mark sits 26 px right of the list's right edge, at half its height. The int() casts
        // drop any fraction of the image size.
        list.mark(2, QPointF(int(list.width()) + 26, int(list.height()) * 0.5));
        const QPointF under_combo = at(main, main->calendar_combo, {0, double(main->calendar_combo->height())});
        main->calendar_combo->hidePopup();
        // Mark 1 is drawn 90 px left of label1's centre, on the status text.
        shot.mark(1, at(main, main->label1, {main->label1->width() / 2.0 - 90, main->label1->height() / 2.0}))
            .mark(3, below(main, main->calendar_button));
        Shot both = tools::combined(shot, list, under_combo.toPoint());
        Page page(2, QStringLiteral("カレンダーを選ぶ"),
                  QStringLiteral("転記・取り込みは、ここで選んだカレンダーに対して行います"));
        page.place(both, QRect(110, 205, 760, 725));
        page.captions(QRect(900, 230, 590, 600),
                      {QStringLiteral("起動すると Outlook のカレンダー一覧を読み込みます。読み込み中は「読込中...」、"
                                      "終わると「準備完了」と表示されます"),
                       QStringLiteral("一覧から使うカレンダーを選びます。既定の予定表の下にあるカレンダーは"
                                      "「予定表 / 名前」と表示されます"),
                       QStringLiteral("選んだカレンダーは覚えておき、次に起動したときも選ばれています。"
                                      "一覧に無いカレンダーは「カレンダー作成」で作れます（12ページ）")});
        page.save(page_path(out, 2));
    }

    // 3. 事前設定: choosing the workbook.
    {
        Shot shot = window_shot(main);
        shot.mark(1, below(main, main->setting_button));
        // The non-native dialog is a plain Qt widget tree. That lets it be drawn offscreen and
        // lets its "fileNameEdit" child be found by name.
        QFileDialog dialog(main,
                           QStringLiteral("Excelフォーマットの事前設定を行います 同期に使用するExcelファイルを選択してください"),
                           ui::to_qstring(s.workbook.parent_path()), QString::fromUtf8(ui::EXCEL_FILTER));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.resize(860, 520);
        dialog.show();
        // The 600 ms pump gives the dialog time to list the folder before a file is selected. The
        // name is then written straight into the edit too, so it shows even if the selection did
        // not take.
        pump(600);
        dialog.selectFile(ui::to_qstring(s.workbook.filename()));
        // Each lookup is guarded, and when a child is not found the matching mark is simply left
        // off.
        if (auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            edit->setText(ui::to_qstring(s.workbook.filename()));
        pump(300);
        Shot chooser = window_shot(&dialog);
        if (auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            chooser.mark(2, at(&dialog, edit, {edit->width() - 30.0, edit->height() / 2.0}));
        if (auto* buttons = dialog.findChild<QDialogButtonBox*>())
            if (QPushButton* open = buttons->button(QDialogButtonBox::Open)) chooser.mark(3, above(&dialog, open, 16));
        Page page(3, QStringLiteral("事前設定 ① 同期するブックを選ぶ"),
                  QStringLiteral("最初に一度、ブックのどの行・どの列に予定があるかを登録します"));
        // place returns where the shot landed on the page. The arrow between the two shots is
        // drawn from those returned rectangles, not from fixed positions.
        const QRect m = page.place(shot, QRect(110, 215, 430, 500));
        const QRect d = page.place(chooser, QRect(600, 215, 890, 560));
        page.arrow(QPointF(m.right() + 8, m.top() + 40), QPointF(d.left() - 8, d.top() + 80));
        page.captions(QRect(600, 800, 890, 130),
                      {QStringLiteral("メイン画面の「事前設定」を押します"),
                       QStringLiteral("同期に使う Excel ファイル（.xlsx / .xlsm）を選びます。最初のシートが対象です"),
                       QStringLiteral("開くと事前設定画面が表示されます")});
        page.save(page_path(out, 3));
    }

    // 4–6. The settings screen with the example workbook.
    {
        const std::string book = tools::utf8(s.workbook);
        // The callback returns the example workbook instead of asking for one, so the settings
        // screen opens without a dialog. A null screen ends the tool with 1.
        app::SettingScreen* screen =
            app::open_setting_screen(main, [book](QWidget*) { return book; });
        if (screen == nullptr) {
            std::cout << "[ERROR] 事前設定画面を開けません" << std::endl;
            return 1;
        }
        // Row 1 is chosen explicitly so the preview and the label show a selected header row in
        // the shot.
        screen->select_row(1);
        pump(300);
        Shot whole = window_shot(screen);
        const QPointF row_button = left_of(screen, screen->row_button(1));
        const QPointF canvas_row = at(screen, screen->canvas(), {1150, 32 + 16});
        QLabel* selected = screen->header_row_label();
        const QPointF label = at(screen, selected, {selected->width() / 2.0 - 260, selected->height() / 2.0});
        // The split runs 14 px under the header-row label. The single grab is cut there: the part
        // above goes to page 4 and the part below to page 5.
        const int split = static_cast<int>(at(screen, selected, {0, double(selected->height())}).y()) + 14;

        Shot upper = tools::cropped(whole, QRect(0, 0, int(whole.width()), split));
        upper.mark(1, row_button).mark(2, canvas_row).mark(3, label);
        Page p4(4, QStringLiteral("事前設定 ② 見出し（ヘッダー）行を選ぶ"),
                QStringLiteral("プレビューはブックの最初のシートの左上（6行 × 13列）です"));
        p4.place(upper, QRect(110, 205, 1380, 470));
        p4.captions(QRect(110, 700, 1380, 230),
                    {QStringLiteral("列名が書かれている行の番号ボタンを押します。開いたときは、列名の並んだ行が選ばれています"),
                     QStringLiteral("プレビューの行をクリックしても選べます。選んだ行は水色になります"),
                     QStringLiteral("選択中の行番号がここに表示されます")});
        p4.save(page_path(out, 4));

        // Each mark beside what its caption names: the two groups, a drop-down, the picture.
        QLabel* required = nullptr;
        QLabel* optional = nullptr;
        // The two group headings are found by exact text. If a text appeared twice, the last one
        // found would be used.
        for (QLabel* l : screen->findChildren<QLabel*>()) {
            if (l->text() == QStringLiteral("設定必須")) required = l;
            if (l->text() == QStringLiteral("設定任意")) optional = l;
        }
        if (required == nullptr || optional == nullptr) {
            std::cout << "[ERROR] 事前設定画面の見出しが見つかりません" << std::endl;
            return 1;
        }
        // The lower crop starts at split − 10, overlapping the upper one by 10 px, so points
        // measured on the whole shot move up by that much. With split = 400 the crop starts at
        // 390, and a point at y 450 lands at 60.
        const QPointF shift(0, split - 10);
        const QPointF required_mark = left_of(screen, required) - shift;
        const QPointF optional_mark = left_of(screen, optional) - shift;
        const QPointF drop_down = right_of(screen, screen->field("title")) - shift;
        const QPointF picture = left_of(screen, screen->image_frame()) - shift;
        // save is not shifted here because it is used on page 6, against a different crop.
        const QPointF save = right_of(screen, screen->save_button());
        Shot lower = tools::cropped(whole, QRect(0, split - 10, int(whole.width()), int(whole.height()) - split + 10));
        lower.mark(1, required_mark).mark(2, optional_mark).mark(3, drop_down).mark(4, picture);
        Page p5(5, QStringLiteral("事前設定 ③ カレンダーの項目と Excel の列を結び付ける"),
                QStringLiteral("各項目の入力欄に、その値が入っている Excel の列名（見出しの文字）を書きます"));
        p5.place(lower, QRect(110, 205, 1380, 500));
        p5.captions(QRect(110, 725, 1380, 210),
                    {QStringLiteral("設定必須：タイトル・開始日・終了日の列名は必ず入力します"),
                     QStringLiteral("設定任意：開始時刻・終了時刻・内容は、ブックに列がある場合だけ入力します"),
                     QStringLiteral("入力欄の ▼ から、選んだ見出し行の列名を選べます（直接入力もできます）"),
                     QStringLiteral("右の見本は、見出し行と列の並びの一例です")});
        p5.save(page_path(out, 5));

        // "決定": the confirmation of what is saved.
        core::Settings mapping = core::load_all().value("header_mapping", core::Settings::object());
        Shot saved = box_shot(screen, QMessageBox::Information, "保存", app::confirmation_text(1, mapping),
                              QMessageBox::Ok, 2);
        // Page 6 shows the bottom 230 px of the screen, so the save mark moves up by cut. With a
        // 1400 px shot, cut is 1170.
        const int cut = int(whole.height()) - 230;
        Shot bottom = tools::cropped(whole, QRect(0, cut, int(whole.width()), 230));
        bottom.mark(1, save - QPointF(0, cut));
        Page p6(6, QStringLiteral("事前設定 ④ 「決定」で保存する"),
                QStringLiteral("保存した内容は、次の転記・取り込みから使われます"));
        const QRect b = p6.place(bottom, QRect(110, 205, 1380, 230));
        const QRect c = p6.place(saved, QRect(110, 470, 640, 460), 1.5);
        p6.arrow(QPointF(b.center().x(), b.bottom() + 6), QPointF(c.right() + 20, c.top() + 60));
        p6.captions(QRect(800, 480, 690, 400),
                    {QStringLiteral("入力が済んだら「決定」を押します"),
                     QStringLiteral("保存した内容が表示されます。OK で事前設定画面が閉じます")});
        p6.tip(QRect(800, 700, 690, 120),
               QStringLiteral("見出し行や列名を変えたときは、もう一度「事前設定」を行ってください。"));
        p6.save(page_path(out, 6));
        // The screen is closed and events pumped so that it is gone before the main window is
        // grabbed again.
        screen->close();
        pump(100);
    }

    // 7. Excel → Outlook: the button and the workbook.
    {
        // The calendar is set by name and the export button is painted with its hover background,
        // so the shot looks as if the pointer is on it. It is repainted normally once both shots
        // are taken.
        main->set_calendar_var("予定表 / 会議");
        main->export_button->draw_button(ui::RoundButton::HOVER_BG, 0);
        Shot shot = window_shot(main);
        shot.mark(1, right_of(main, main->calendar_combo))
            .mark(2, at(main, main->export_button, {30, 30}));
        QFileDialog dialog(main, QStringLiteral("calendar に転記する Excelファイルを選択してください"),
                           ui::to_qstring(s.workbook.parent_path()), QString::fromUtf8(ui::EXCEL_FILTER));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.resize(860, 520);
        dialog.show();
        pump(600);
        if (auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            edit->setText(ui::to_qstring(s.workbook.filename()));
        pump(200);
        Shot chooser = window_shot(&dialog);
        if (auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            chooser.mark(3, at(&dialog, edit, {edit->width() - 30.0, edit->height() / 2.0}));
        main->export_button->draw_button(ui::RoundButton::NORMAL_BG, 0);
        Page page(7, QStringLiteral("Excel → Outlook ① 転記を始める"),
                  QStringLiteral("ブックの各行が、選んだカレンダーの予定になります"));
        const QRect m = page.place(shot, QRect(110, 215, 470, 560));
        const QRect d = page.place(chooser, QRect(630, 215, 860, 540));
        page.arrow(QPointF(m.right() + 6, m.bottom() - 90), QPointF(d.left() - 6, d.top() + 120));
        page.captions(QRect(630, 780, 860, 150),
                      {QStringLiteral("転記先のカレンダーを選びます"),
                       QStringLiteral("左の大きなボタン「Excel → Outlook」を押します"),
                       QStringLiteral("転記するブックを選んで開きます")});
        page.save(page_path(out, 7));
    }

    // 8. Excel → Outlook: progress, the deletion question and the end.
    {
        const std::string last = s.progress.empty() ? std::string("同期中 6/6") : s.progress.back();
        // The bar is set to 3 of 6 only for this picture, and it is put back to the ready text at
        // the end of the page.
        ui::set_progress_max(main->pb, 6);
        ui::update_progress(main->pb, main->label1, 3, "同期中 3/6");
        Shot progress = window_shot(main);
        progress.mark(1, left_of(main, main->pb));
        // The crop keeps the band from 24 px above the progress bar down to 12 px below label1.
        const int top = static_cast<int>(at(main, main->pb, {0, -24}).y());
        const int bottom = static_cast<int>(at(main, main->label1, {0, double(main->label1->height() + 12)}).y());
        progress = tools::cropped(progress, QRect(0, top, int(progress.width()), bottom - top));
        // The deletion question comes from the second transfer, where rows have gone from the
        // workbook. Its position and total fill %1 and %2 in the caption.
        const tools::Box deletion = find_box(s.second_transfer, "削除確認");
        Shot ask = question(main, deletion, 2);
        // The end box comes from the first transfer, whose counts are the new events.
        Shot done = information(main, find_box(s.first_transfer, "完了"), 3);
        Page page(8, QStringLiteral("Excel → Outlook ② 進み具合・削除の確認・完了"),
                  QStringLiteral("ID の付いた行は予定を更新し、ID の無い行は新しい予定になります"));
        page.place(progress, QRect(110, 205, 600, 150));
        page.place(ask, QRect(110, 385, 600, 320), 1.4);
        page.place(done, QRect(110, 725, 600, 205), 1.4);
        page.captions(QRect(760, 215, 730, 600),
                      {QStringLiteral("1 件ごとに「同期中 件数/全体」が進みます"),
                       QStringLiteral("ブックから消えた行の予定は、1 件ずつ削除するか確認します（「%1 / %2」は全体の何件目か）。"
                                      "「はい」で削除、「いいえ」で残します。「すべてはい」「すべていいえ」は残りにも同じ答え、"
                                      "「中止」はそこで止めます")
                           .arg(deletion.position)
                           .arg(deletion.total),
                       QStringLiteral("新規と更新の件数が表示されます。OK でメイン画面が閉じます。"
                                      "次の実行はもう一度起動してください")});
        page.tip(QRect(760, 760, 730, 150),
                 QStringLiteral("新しい行には ID が付き、ブックの「ID」列に書き込まれます。ID の列は消さないでください。"));
        page.save(page_path(out, 8));
        // Restores the ready state so later shots of the main window show no progress.
        ui::update_progress(main->pb, main->label1, 0, app::READY_TEXT);
    }

    // 9. Outlook → Excel: new rows.
    {
        // Same hover trick as page 7, this time on the import button, reset right after the grab.
        main->import_button->draw_button(ui::RoundButton::HOVER_BG, 0);
        Shot shot = window_shot(main);
        shot.mark(1, at(main, main->import_button, {30, 30}));
        main->import_button->draw_button(ui::RoundButton::NORMAL_BG, 0);
        Shot ask = question(main, find_box(s.import, "追加確認"), 2);
        Page page(9, QStringLiteral("Outlook → Excel ① 取り込みを始める"),
                  QStringLiteral("カレンダーで変えた内容が、同じ ID の行に書き戻されます"));
        const QRect m = page.place(shot, QRect(110, 215, 470, 560));
        const QRect q = page.place(ask, QRect(640, 215, 850, 380), 1.4);
        page.arrow(QPointF(m.right() + 6, m.bottom() - 90), QPointF(q.left() - 6, q.center().y()));
        page.captions(QRect(640, 630, 850, 300),
                      {QStringLiteral("右の大きなボタン「Outlook → Excel」を押し、ブックを選びます"),
                       QStringLiteral("ブックに無い予定は 1 件ずつ確認します。「はい」でブックの最後の行の下"
                                      "（または ID の無い空き行）に追加します。「すべてはい」「すべていいえ」は残りにも同じ答え、"
                                      "「中止」ならブックは変更しません")});
        page.save(page_path(out, 9));
    }

    // 10. Outlook → Excel: the delete candidates and the end.
    {
        // The difference question gets mark 1 and the end box gets mark 2, in caption order.
        Shot ask = question(main, find_box(s.import, "差分連絡"), 1);
        Shot done = information(main, find_box(s.import, "完了"), 2);
        Page page(10, QStringLiteral("Outlook → Excel ② 削除候補の確認と完了"),
                  QStringLiteral("カレンダーから消えた予定の行は、まとめて「削除候補」にできます"));
        page.place(ask, QRect(110, 215, 700, 420), 1.4);
        page.place(done, QRect(110, 680, 700, 250), 1.4);
        page.captions(QRect(860, 230, 630, 500),
                      {QStringLiteral("「はい」で、該当する行に「削除候補」の印を付けて色を付けます。"
                                      "「いいえ」なら何もしません"),
                       QStringLiteral("書き換えた行（更新）、追加した行（新規追加）、変わらなかった行（変更なし）、"
                                      "削除候補の件数が表示されます。OK でメイン画面が閉じます")});
        page.tip(QRect(860, 620, 630, 150),
                 QStringLiteral("行は自動では消しません。印を見て、不要な行はご自身で削除してください。"));
        page.save(page_path(out, 10));
    }

    // 11. The workbook after the import.
    {
        // One width per drawn column. Columns past the ninth have no width here and get no mark.
        const std::vector<int> widths = {230, 118, 118, 96, 96, 190, 150, 110, 110};
        const QImage sheet = tools::render_sheet(s.after_import, widths, {}, 17);
        Shot shot{sheet, {}};
        // The left edge of column c is the sheet's inner offset 17·2 + 8 = 42 plus the widths of
        // the columns before it. For c = 2 that gives 42 + 230 + 118 = 390.
        const auto x_of = [&](std::size_t c) {
            int x = 17 * 2 + 8;
            for (std::size_t i = 0; i < c && i < widths.size(); ++i) x += widths[i];
            return x;
        };
        const auto flag = s.after_import.column_index("削除候補");
        const auto id = s.after_import.column_index("ID");
        const int row_h = 34;
        for (std::size_t i = 0; i < s.after_import.size(); ++i) {
            // Rows are 34 px high, and row i's mark sits at 34·(i + 2.5): 85 for the first data
            // row and 119 for the second. x = −28 puts it left of the picture.
            const double y = row_h * (i + 2.5);
            // Every row flagged "削除候補" gets mark 2, so several marks 2 can appear. The last row,
            // where the added event is, gets mark 3.
            if (flag && s.after_import.at(i, *flag).value_or("") == "削除候補") shot.mark(2, QPointF(-28, y));
            if (i + 1 == s.after_import.size()) shot.mark(3, QPointF(-28, y));
        }
        // Mark 1 sits 26 px above the centre of the ID column. It is only drawn when that column
        // exists and has a width.
        if (id && *id < widths.size()) shot.mark(1, QPointF(x_of(*id) + widths[*id] / 2.0, -26));
        Page page(11, QStringLiteral("取り込み後のブック"),
                  QStringLiteral("取り込みで書き換わるのは、予定の列と ID・削除候補の列だけです"));
        page.place(shot, QRect(160, 235, 1330, 400));
        page.captions(QRect(110, 660, 1380, 270),
                      {QStringLiteral("ID：ミルカレが予定と行を結び付ける番号です。変更・削除しないでください"),
                       QStringLiteral("削除候補：カレンダーから消えた予定の行です。A〜E 列が薄い赤になります"),
                       QStringLiteral("追加した予定は、1 行目のデータ行と同じ書式・数式で書き込まれます")});
        page.save(page_path(out, 11));
    }

    // 12. Creating a calendar.
    {
        // The popup's name field is found by its object name and filled, then the popup is
        // grabbed. Every button labelled OK gets mark 2 under it.
        QWidget* dialog = app::open_folder_popup(main);
        auto* entry = dialog->findChild<QLineEdit*>(QStringLiteral("name"));
        entry->setText(QStringLiteral("プロジェクトB"));
        Shot popup = window_shot(dialog);
        popup.mark(1, right_of(dialog, entry));
        for (auto* b : dialog->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("OK")) popup.mark(2, below(dialog, b));
        // The popup is closed before the calendar is created, so it does not show in the main
        // window shot.
        dialog->close();
        std::string title, text;
        // The callback records the title and text of the message the creation would show, and
        // box_shot redraws that box. The returned name is used when present, otherwise the typed
        // name.
        const auto created = processes::create_calendar_logic(
            "プロジェクトB", [&](const std::string& t, const std::string& m) {
                title = t;
                text = m;
            });
        Shot info = box_shot(main, QMessageBox::Information, title, text, QMessageBox::Ok);
        std::vector<std::string> names = main->calendar_values();
        // find_or_append keeps the list free of a second entry with the same calendar and returns
        // the entry to select.
        const std::string entry_name = app::find_or_append_calendar_entry(names, created.value_or("プロジェクトB"));
        main->set_calendar_values(names);
        main->set_calendar_var(entry_name);
        Shot selected = window_shot(main);
        // Only the top 250 px of the main window are kept, the part with the calendar row.
        selected = tools::cropped(selected, QRect(0, 0, int(selected.width()), 250));
        selected.mark(3, right_of(main, main->calendar_combo));
        Page page(12, QStringLiteral("カレンダー作成"),
                  QStringLiteral("既定の予定表の下に新しいカレンダーを作り、メイン画面で選びます"));
        page.place(popup, QRect(110, 215, 520, 300), 1.4);
        page.place(info, QRect(110, 560, 520, 300), 1.4);
        page.place(selected, QRect(700, 215, 790, 330));
        page.captions(QRect(700, 600, 790, 330),
                      {QStringLiteral("メイン画面の「カレンダー作成」を押し、名前を入力します"),
                       QStringLiteral("OK を押すと作成され、結果が表示されます。同じ名前があるときは"
                                      "「既に存在します」と表示され、それが選ばれます"),
                       QStringLiteral("作ったカレンダーが選ばれた状態になります")});
        page.save(page_path(out, 12));
    }

    // 13. Common errors.
    {
        // The text is built in the program's own wording, with the sample workbook path at the
        // end.
        const std::string locked =
            "Excel または OneDrive によりファイルがロックされています。\n\nExcel を閉じるか、"
            "同期が完了してから再度実行してください。\n\n" +
            tools::utf8(s.workbook);
        Shot lock = box_shot(main, QMessageBox::Critical, "ファイルが使用中です", locked, QMessageBox::Ok);
        // These marks sit 28 px left of each box, 50 px from its top, next to the title rather
        // than a button.
        lock.mark(1, QPointF(-28, 50));
        // The mapping error window uses the recorded lines of the scenario's mapping box. It is
        // grabbed and then closed.
        QWidget* mapping = ui::show_mapping_error(main, find_box(s.mapping_errors, "マッピングエラー").lines);
        Shot map = window_shot(mapping);
        map.mark(2, QPointF(-28, 50));
        mapping->close();
        // Passed with no mark, so the mark is set by hand to line up with the other two boxes.
        Shot columns = information(main, find_box(s.column_errors, "エラー"));
        columns.mark(3, QPointF(-28, 50));
        Page page(13, QStringLiteral("よくあるエラーと対処"),
                  QStringLiteral("エラーが出たら、表示された内容を確認して、もう一度実行してください"));
        page.place(lock, QRect(150, 205, 560, 240), 1.3);
        page.place(map, QRect(150, 470, 560, 300), 1.3);
        page.place(columns, QRect(800, 205, 690, 300), 1.3);
        page.captions(QRect(760, 540, 730, 390),
                      {QStringLiteral("ファイルが使用中：Excel でブックを開いたまま、または OneDrive の同期中です。"
                                      "Excel を閉じてから実行し直してください"),
                       QStringLiteral("マッピングエラー：事前設定の列名がブックの見出しと合っていません。"
                                      "事前設定で列名と見出し行を確かめてください"),
                       QStringLiteral("列が見つかりません：取り込みで必須の列（タイトル・開始日・終了日）が"
                                      "見つかりません。メッセージの設定値と Excel 列を見比べ、事前設定をやり直してください")});
        page.save(page_path(out, 13));
    }

    std::cout << "guide written to " << out.toStdString() << std::endl;
    // Workers of the main window may still be running; the tool ends like the program.
    std::fflush(nullptr);
    // _Exit ends the process at once, without destructors or atexit handlers, so nothing waits for
    // the workers. It does not flush stdio either, which is why the flush comes first.
    std::_Exit(0);
}
