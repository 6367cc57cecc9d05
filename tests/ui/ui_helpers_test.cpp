/*
 * Tests the dialog, message and progress helpers and the Qt port against real widgets on the
 * offscreen screen that the test main sets up. Modal boxes and file dialogs are answered by
 * callbacks queued with answer_modal before the call that opens them, so the queueing must come
 * first. Each callback records what the widget showed into a shared_ptr, which the test reads
 * after the call returns. Windows that are not modal are driven directly, through child widgets
 * found by object name and through clicks sent to the native window. Geometry checks rely on the
 * single 1920 × 1080 screen, and the chooser tests write settings into a temporary config file.
 */
#include "ui/ui_helpers.hpp"

#include <fstream>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QDialog>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWindow>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "tests/ui/qt_test_util.hpp"
#include "ui/qt_port.hpp"
#include "ui/translation.hpp"

namespace mirukare::ui {
namespace {

using mirukare::testing::answer_box;
using mirukare::testing::answer_modal;
using mirukare::testing::wait_until;

// What a file dialog offered, and the answer to give it.
struct DialogSeen {
    QString title;
    QStringList filters;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
};

// Queues an answer for the next file dialog: it records title, filters and mode, then rejects if
// choose is empty, or else types choose into the name field and accepts. Call it before the
// chooser, whose modal run lets the queued poll find the dialog.
std::shared_ptr<DialogSeen> answer_file_dialog(const QString& choose) {
    auto seen = std::make_shared<DialogSeen>();
    answer_modal([seen, choose](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(d, nullptr);
        seen->title = d->windowTitle();
        seen->filters = d->nameFilters();
        seen->mode = d->fileMode();
        // An empty choice stands for Cancel, and the choosers are then expected to return an empty
        // string.
        if (choose.isEmpty()) {
            d->reject();
        } else {
            // Typed as a user would; selectFile() does not reach the widget dialog here.
            auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(edit, nullptr);
            edit->setText(choose);
            static_cast<QDialog*>(d)->accept();  // public through the base
        }
    }, "QFileDialog");
    return seen;
}

// The choosers remember the last workbook in the settings: a file of the test's own.
struct ConfigInTempDir {
    QTemporaryDir dir;
    // Points the settings at a file inside this object's own temporary directory.
    ConfigInTempDir() { core::set_config_file(dir.filePath(QStringLiteral("config.json")).toStdString()); }
    // Runs before the member dir is destroyed, because members go after the destructor body, so
    // the settings path is reset while the directory still exists.
    ~ConfigInTempDir() { core::set_config_file({}); }
};

TEST(Choosers, TitlesFilterAndAnswers) {
    ConfigInTempDir config;
    QTemporaryDir dir;
    // A non-ASCII file name checks that the chosen path survives the trip through QString and
    // std::string unchanged.
    const QString book = dir.filePath(QStringLiteral("予定.xlsx"));
    std::ofstream(book.toStdString()) << "x";
    struct Case {
        std::string (*fn)(QWidget*);
        const char* title;
    };
    const Case cases[] = {
        {&select_setting_file,
         "Excelフォーマットの事前設定を行います 同期に使用するExcelファイルを選択してください"},
        {&select_file_E_to_C, "calendar に転記する Excelファイルを選択してください"},
        {&select_file_C_to_E, "カレンダーの予定を取り込む Excelファイルを選択してください"},
    };
    // Each chooser runs twice: once answered with the workbook, expecting its path back, and once
    // cancelled, expecting an empty string but the same title.
    for (const Case& c : cases) {
        auto seen = answer_file_dialog(book);
        EXPECT_EQ(c.fn(nullptr), book.toStdString());
        EXPECT_EQ(seen->title, QString::fromUtf8(c.title));
        // All three choosers offer the same single filter and accept only a file that exists.
        EXPECT_EQ(seen->filters, QStringList{QStringLiteral("Excelファイル (*.xlsx *.xlsm)")});
        EXPECT_EQ(seen->mode, QFileDialog::ExistingFile);

        auto cancelled = answer_file_dialog({});
        EXPECT_EQ(c.fn(nullptr), "");
        EXPECT_EQ(cancelled->title, QString::fromUtf8(c.title));
    }
}

TEST(Choosers, PathComesBackTrimmed) {
    ConfigInTempDir config;
    QTemporaryDir dir;
    // The real file name ends in two spaces; the chooser is expected to return the path without
    // them.
    const QString odd = dir.filePath(QStringLiteral("book.xlsx  "));
    std::ofstream(odd.toStdString()) << "x";
    answer_file_dialog(odd);
    EXPECT_EQ(select_excel(nullptr), dir.filePath(QStringLiteral("book.xlsx")).toStdString());
}

TEST(Choosers, StartBesideTheLastWorkbookAndKeepOtherSettings) {
    ConfigInTempDir config;
    // A setting unrelated to the workbook, so the test can check that remembering the workbook
    // rewrites no other key.
    core::save_all(core::Settings::parse(R"({"header_row": 4})"));
    QTemporaryDir dir;
    const QString book = dir.filePath(QStringLiteral("予定.xlsx"));
    std::ofstream(book.toStdString()) << "x";

    // Nothing remembered yet: no folder of ours.
    auto first = std::make_shared<QString>();
    // Records the folder the dialog opens in while no workbook is remembered, then picks the
    // workbook.
    answer_modal([first, book](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        *first = d->directory().absolutePath();
        d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(book);
        static_cast<QDialog*>(d)->accept();
    }, "QFileDialog");
    EXPECT_EQ(select_file_C_to_E(nullptr), book.toStdString());
    // With nothing remembered, the dialog must not already be in the temporary folder.
    EXPECT_NE(*first, dir.path());
    const core::Settings saved = core::load_all();
    EXPECT_EQ(saved.value("header_row", 0), 4) << "other keys stay";
    EXPECT_EQ(core::get_last_workbook(), book.toStdString());

    struct Case {
        std::string (*fn)(QWidget*);
        bool preselects;
    };
    // After the first choice, both other choosers are expected to open in the workbook's folder,
    // and only select_setting_file also preselects the file. Each is cancelled, so the remembered
    // workbook must stay as it was.
    for (const Case c : {Case{&select_file_E_to_C, false}, Case{&select_setting_file, true}}) {
        auto seen = std::make_shared<std::pair<QString, QStringList>>();
        answer_modal([seen](QWidget* w) {
            auto* d = qobject_cast<QFileDialog*>(w);
            *seen = {d->directory().absolutePath(), d->selectedFiles()};
            d->reject();
        }, "QFileDialog");
        EXPECT_EQ(c.fn(nullptr), "");
        EXPECT_EQ(seen->first, dir.path());
        if (c.preselects) {
            EXPECT_EQ(seen->second, QStringList{book});
        }
        EXPECT_EQ(core::get_last_workbook(), book.toStdString()) << "a cancel forgets nothing";
    }
}

TEST(Progress, UpdateAndMaximum) {
    QProgressBar pb;
    QLabel label;
    // start_progress is expected to put the bar into its busy state, which QProgressBar shows when
    // the maximum is 0.
    start_progress(&pb);
    EXPECT_EQ(pb.maximum(), 0);  // moving
    set_progress_max(&pb, 10);
    EXPECT_EQ(pb.maximum(), 10);
    update_progress(&pb, &label, 3, "同期中 3/10");
    EXPECT_EQ(pb.value(), 3);
    EXPECT_EQ(label.text(), QStringLiteral("同期中 3/10"));
    // A run without items must not turn the bar back into a busy indicator.
    set_progress_max(&pb, 0);
    EXPECT_GT(pb.maximum(), 0);
    // Stopping the animation leaves a bar that a run has taken over alone.
    set_progress_max(&pb, 10);
    update_progress(&pb, &label, 4, "x");
    stop_progress(&pb);
    // The value set before stop_progress must survive it: 4, not reset.
    EXPECT_EQ(pb.value(), 4);
}

// Each final message shows its box with the given text, then hides the main window and has it
// deleted later. The QPointer turns null once that deletion runs inside wait_until.
TEST(FinalMessages, BoxThenMainWindowGoes) {
    struct Case {
        void (*fn)(QWidget*, const std::string&);
        const char* title;
        QMessageBox::Icon icon;
    };
    for (const Case& c : {Case{&show_complete, "完了", QMessageBox::Information},
                          Case{&show_error, "エラー", QMessageBox::Critical}}) {
        // A QPointer lets the test see the deletion without touching a freed widget.
        QPointer<QWidget> main = new QWidget;
        main->show();
        auto seen = answer_box();
        c.fn(main, "完了\n新規:2\n更新:1");
        EXPECT_TRUE(seen->seen);
        EXPECT_EQ(seen->title, QString::fromUtf8(c.title));
        EXPECT_EQ(seen->text, QStringLiteral("完了\n新規:2\n更新:1"));
        EXPECT_EQ(seen->icon, c.icon);
        // Reads through the guard, so a window that is already deleted counts as not visible.
        EXPECT_FALSE(main.isNull() ? false : main->isVisible());
        EXPECT_TRUE(wait_until([&] { return main.isNull(); }));

        // With the window already gone the box still shows and nothing breaks.
        auto again = answer_box();
        c.fn(nullptr, "x");
        EXPECT_TRUE(again->seen);
    }
}

TEST(Questions, DifferenceQuestionNamesItsAnswersAsItsTextDoes) {
    auto yes = answer_box(QMessageBox::Yes);
    // Clicking はい gives true; the box's title and icon are checked on that same pass.
    EXPECT_TRUE(remind_diff(nullptr, "どうしますか？\nはい: マーク\nいいえ: 何もしない"));
    EXPECT_EQ(yes->title, QStringLiteral("差分連絡"));
    EXPECT_EQ(yes->icon, QMessageBox::Question);
    auto no = answer_box(QMessageBox::No);
    EXPECT_FALSE(remind_diff(nullptr, "?"));
    EXPECT_TRUE(no->seen);

    // This pass presses Return without choosing a button, so the default button decides: いいえ,
    // hence false.
    auto texts = std::make_shared<QStringList>();
    answer_modal([texts](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        *texts << box->button(QMessageBox::Yes)->text() << box->button(QMessageBox::No)->text();
        // Enter takes the harmless いいえ, and so does Escape.
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::No));
        QTest::keyClick(box, Qt::Key_Return);
    }, "QMessageBox");
    EXPECT_FALSE(remind_diff(nullptr, "?"));
    EXPECT_EQ(*texts, (QStringList{QStringLiteral("はい"), QStringLiteral("いいえ")}));
}

TEST(Questions, ASeriesQuestionCountsOffersAnswersForAllAndALeaveThatStops) {
    using processes::SeriesAnswer;
    // Title, text, then position 3 of 12. The box text is expected to put "3 / 12" and a blank
    // line before the question.
    const processes::SeriesQuestion q{"追加確認", "Excelに書き込みますか？", 3, 12};
    struct Case {
        QMessageBox::StandardButton button;  // NoButton: Escape; Ok: Enter
        SeriesAnswer answer;
    };
    // Each button maps to its own answer. Escape and 中止 both stop, and Enter falls to the default
    // button, which gives No.
    for (const Case& c : {Case{QMessageBox::Yes, SeriesAnswer::Yes}, Case{QMessageBox::No, SeriesAnswer::No},
                          Case{QMessageBox::YesToAll, SeriesAnswer::YesToAll},
                          Case{QMessageBox::NoToAll, SeriesAnswer::NoToAll}, Case{QMessageBox::Abort, SeriesAnswer::Stop},
                          Case{QMessageBox::NoButton, SeriesAnswer::Stop}, Case{QMessageBox::Ok, SeriesAnswer::No}}) {
        auto seen = std::make_shared<std::pair<QString, QStringList>>();
        answer_modal([seen, c](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            seen->first = box->windowTitle() + QLatin1Char('|') + box->text();
            // Texts of all five buttons, with an empty entry for any the box lacks, so a missing
            // button shows up as a mismatch in the list.
            for (auto b : {QMessageBox::Yes, QMessageBox::No, QMessageBox::YesToAll, QMessageBox::NoToAll,
                           QMessageBox::Abort})
                seen->second << (box->button(b) ? box->button(b)->text() : QString());
            if (c.button == QMessageBox::NoButton) QTest::keyClick(box, Qt::Key_Escape);
            else if (c.button == QMessageBox::Ok) QTest::keyClick(box, Qt::Key_Return);
            else box->button(c.button)->click();
        }, "QMessageBox");
        EXPECT_EQ(ask_series(nullptr, q), c.answer) << c.button;
        EXPECT_EQ(seen->first, QStringLiteral("追加確認|3 / 12\n\nExcelに書き込みますか？"));
        EXPECT_EQ(seen->second, (QStringList{QStringLiteral("はい"), QStringLiteral("いいえ"), QStringLiteral("すべてはい"),
                                             QStringLiteral("すべていいえ"), QStringLiteral("中止")}));
    }
}

TEST(MessageBoxes, WideEnoughForTheirTitle) {
    // A short title and a long one; for the long one the box must grow to at least title_width of
    // its title.
    for (const char* title : {"完了", "Excelフォーマットの事前設定の確認をしてください"}) {
        auto width = std::make_shared<int>(0);
        answer_modal([width](QWidget* w) {
            *width = w->width();
            w->close();
        }, "QMessageBox");
        show_message_box(nullptr, title, "更新:1", core::MessageKind::Info);
        EXPECT_GE(*width, title_width(QString::fromUtf8(title))) << title;
    }
}

TEST(MessageBoxes, KindGivesIcon) {
    struct Case {
        core::MessageKind kind;
        QMessageBox::Icon icon;
    };
    for (const Case& c : {Case{core::MessageKind::Info, QMessageBox::Information},
                          Case{core::MessageKind::Warning, QMessageBox::Warning},
                          Case{core::MessageKind::Error, QMessageBox::Critical}}) {
        auto seen = answer_box();
        show_message_box(nullptr, "設定エラー", "ヘッダー設定がされていません", c.kind);
        EXPECT_EQ(seen->title, QStringLiteral("設定エラー"));
        EXPECT_EQ(seen->text, QStringLiteral("ヘッダー設定がされていません"));
        EXPECT_EQ(seen->icon, c.icon);
    }
}

TEST(MappingErrorWindow, Placement) {
    // Top-left corner that centres the size on the screen: (1920 − 600) / 2 = 660 and (1080 − 300)
    // / 2 = 390. In the odd case (1366 − 601) / 2 = 382.5 is expected as 383, while (767 − 301) /
    // 2 = 233 is exact.
    EXPECT_EQ(centred_position({1920, 1080}, {600, 300}), QPoint(660, 390));
    EXPECT_EQ(centred_position({1366, 767}, {601, 301}), QPoint(383, 233));
}

// A shown main window whose one button counts clicks, used to tell whether a modal window blocks
// input to it.
struct MainWithButton {
    QWidget main;
    QPushButton* button = nullptr;
    int clicks = 0;
    MainWithButton() {
        main.resize(300, 200);
        auto* l = new QVBoxLayout(&main);
        button = new QPushButton(QStringLiteral("push"));
        l->addWidget(button);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
        main.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&main));
    }
    // Clicks through the native window at the button's centre, so the event goes where a user's
    // click would, and window modality can stop it.
    void click() {
        QTest::mouseClick(main.windowHandle(), Qt::LeftButton, {},
                          button->mapTo(&main, button->rect().center()));
    }
};

// Paragraphs of the text in document order, so index i matches line i of the expected text.
std::vector<QTextBlock> blocks(QTextEdit* text) {
    std::vector<QTextBlock> out;
    for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next()) out.push_back(b);
    return out;
}

TEST(MappingErrorWindow, OpensAtTheTopOfItsText) {
    MainWithButton m;
    std::vector<std::string> problems;
    // Twelve problems make the text taller than its box, which the scroll-bar check needs.
    for (int i = 1; i <= 12; ++i) problems.push_back("列" + std::to_string(i) + "（未設定）");
    QPointer<QWidget> win = show_mapping_error(&m.main, problems);
    ASSERT_TRUE(win);
    auto* text = win->findChild<QTextEdit*>(QStringLiteral("text"));
    ASSERT_NE(text, nullptr);
    // Lets the layout run so the scroll bar gets its range before it is read.
    QCoreApplication::processEvents();
    ASSERT_GT(text->verticalScrollBar()->maximum(), 0) << "the text must be longer than the box";
    EXPECT_EQ(text->verticalScrollBar()->value(), 0) << "the heading is in view";
    EXPECT_EQ(text->textCursor().position(), 0);
    win->close();
}

TEST(MappingErrorWindow, TextStylesAndGeometry) {
    MainWithButton m;
    QPointer<QWidget> win = show_mapping_error(&m.main, {"title（未設定）", "body → 備考"});
    ASSERT_TRUE(win);
    EXPECT_EQ(win->windowTitle(), QStringLiteral("マッピングエラー"));
    // Fixed at 600 × 300: size, minimum and maximum are all equal.
    EXPECT_EQ(win->size(), QSize(600, 300));
    EXPECT_EQ(win->minimumSize(), QSize(600, 300));
    EXPECT_EQ(win->maximumSize(), QSize(600, 300));
    EXPECT_TRUE(win->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(win->windowModality(), Qt::ApplicationModal);
    // The centred position on the 1920 × 1080 test screen, as computed in Placement.
    EXPECT_EQ(win->pos(), QPoint(660, 390));

    auto* text = win->findChild<QTextEdit*>(QStringLiteral("text"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->lineWrapMode(), QTextEdit::WidgetWidth);
    const auto b = blocks(text);
    const std::vector<QString> want = {
        "以下のマッピングに問題があります:",
        "",
        "title（未設定）",
        "body → 備考",
        "",
        "以下2点を事前設定画面で確認してください",
        "・ Excelの列名称が正しく登録されているか",
        "   (予定のタイトル、開始日、終了日の列名登録は入力必須です)",
        "   (登録した名称がExcelの列名と異なっているとエラーになります)",
        "   (登録した名称がExcelの列に存在しない場合にもエラーになります)",
        "・ Excelのヘッダー行が正しく設定されているか",
        "   (登録した行がExcelの行番号と異なっているとエラーになります)",
    };
    ASSERT_EQ(b.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(b[i].text(), want[i]) << i;
        // An empty block has no fragment to read a format from.
        if (b[i].text().isEmpty()) continue;
        const QTextCharFormat f = b[i].begin().fragment().charFormat();
        // Only the two bullet lines, blocks 6 and 10, are red and bold. Every other non-empty line
        // is black and plain, and all use the same 10-point font family.
        const bool main_style = i == 6 || i == 10;
        EXPECT_EQ(f.foreground().color(), main_style ? QColor(Qt::red) : QColor(Qt::black)) << i;
        EXPECT_EQ(f.font().bold(), main_style) << i;
        EXPECT_EQ(f.font().pointSize(), 10) << i;
        EXPECT_EQ(f.font().families().value(0), QStringLiteral("Meiryo")) << i;
    }

    auto* ok = win->findChild<QPushButton*>(QStringLiteral("ok"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    // Focus may arrive only once the window is active, so the test waits for it.
    EXPECT_TRUE(wait_until([&] { return ok->hasFocus(); }));
    // The OK button sits below the text, not beside or over it.
    EXPECT_GT(ok->geometry().top(), text->geometry().bottom());

    ok->click();
    // Clicking OK is expected to close the window and have it deleted.
    EXPECT_TRUE(wait_until([&] { return win.isNull(); }));
}

TEST(MappingErrorWindow, GrabsInputAndClosesOnKeys) {
    // Return, Enter and Escape each close the window. A fresh main window for each key keeps the
    // click counts apart.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        MainWithButton m;
        QPointer<QWidget> win = show_mapping_error(&m.main, {"title（未設定）"});
        ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
        // The main window takes no input while the window is open.
        m.click();
        EXPECT_EQ(m.clicks, 0);
        // The key works wherever the focus is inside the window.
        auto* text = win->findChild<QTextEdit*>(QStringLiteral("text"));
        text->setFocus();
        // The key goes to the native window while the text edit, not the button, has focus.
        QTest::keyClick(win->windowHandle(), key);
        EXPECT_TRUE(wait_until([&] { return win.isNull(); })) << key;
        // Once the window is gone, the main window takes clicks again.
        m.click();
        EXPECT_EQ(m.clicks, 1);
    }
}

TEST(MismatchWindow, TextLookAndAnswers) {
    MainWithButton m;
    struct Case {
        const char* act;  // "ok", "stop", Escape
        bool go_on;
    };
    for (const Case& c : {Case{"ok", true}, Case{"stop", false}, Case{"escape", false}}) {
        auto checked = std::make_shared<bool>(false);
        // These checks run inside the open dialog, because show_mismatch_window blocks until the
        // dialog closes.
        answer_modal([&m, checked, c](QWidget* win) {
            EXPECT_EQ(win->windowTitle(), QStringLiteral("列名の不一致"));
            EXPECT_EQ(win->size(), QSize(520, 400));
            m.click();
            EXPECT_EQ(m.clicks, 0) << "the main window takes no input meanwhile";
            auto* text = win->findChild<QTextEdit*>(QStringLiteral("text"));
            ASSERT_NE(text, nullptr);
            EXPECT_TRUE(text->isReadOnly());
            // Each mismatch gives three lines and then a blank line; an empty Excel candidate is
            // shown as なし.
            EXPECT_EQ(text->toPlainText(),
                      QStringLiteral("事前登録されているキーワードとExcelの列名が一致しません。\n"
                                     "このままだとExcelに登録されません。\n"
                                     "同期が必要な場合は、設定画面で修正してください。\n\n"
                                     "対象項目：備考\n事前設定：備考\nExcel候補：備考欄\n\n"
                                     "対象項目：開始時刻\n事前設定：開始時間\nExcel候補：なし\n\n"));
            const auto b = blocks(text);
            const auto fmt = [&](int i) { return b[static_cast<std::size_t>(i)].begin().fragment().charFormat(); };
            EXPECT_EQ(fmt(0).foreground().color(), QColor(Qt::black));
            EXPECT_FALSE(fmt(0).font().bold());
            for (int warn : {1, 2}) {
                EXPECT_EQ(fmt(warn).foreground().color(), QColor(Qt::red));
                EXPECT_TRUE(fmt(warn).font().bold());
            }
            EXPECT_EQ(fmt(4).foreground().color(), QColor(Qt::black));
            *checked = true;
            if (std::string(c.act) == "escape") {
                QTest::keyClick(win, Qt::Key_Escape);
                return;
            }
            auto* button = win->findChild<QPushButton*>(QString::fromUtf8(c.act));
            ASSERT_NE(button, nullptr);
            // Enter presses the focused button: 中止 by keyboard stops.
            button->setFocus();
            QTest::keyClick(button, Qt::Key_Return);
        }, "QDialog");
        // Only the ok button answers true; stop by Enter and Escape both give false.
        EXPECT_EQ(show_mismatch_window(&m.main, {{"備考", "備考", "備考欄"}, {"開始時刻", "開始時間", ""}}), c.go_on)
            << c.act;
        EXPECT_TRUE(*checked);
    }
    // After the last dialog has closed, the main window must take input again.
    m.click();
    EXPECT_EQ(m.clicks, 1);
}

TEST(Translation, QtOwnTextsSpeakJapanese) {
    // Skipped when no Japanese Qt translation can be loaded; otherwise Qt's own button texts must
    // start with the Japanese words.
    if (!install_qt_translation()) GTEST_SKIP() << "Qt's Japanese translation is not installed";
    QMessageBox box(QMessageBox::Question, QStringLiteral("削除確認"), QStringLiteral("?"),
                    QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(box.button(QMessageBox::Yes)->text().startsWith(QStringLiteral("はい")));
    EXPECT_TRUE(box.button(QMessageBox::No)->text().startsWith(QStringLiteral("いいえ")));
}

TEST(QtPort, PostedCallsRunInOrderUntilTheWindowCloses) {
    QPointer<QWidget> main = new QWidget;
    auto* pb = new QProgressBar(main);
    auto* label = new QLabel(main);
    // The port wraps the main window, the bar and the label; posted calls are queued to the event
    // loop, not run at once.
    QtUiPort port(main, pb, label);
    std::vector<int> ran;
    port.post([&] { ran.push_back(1); });
    port.post([&] { port.set_progress_max(2); });
    port.post([&] { port.update_progress(1, "同期中 1/2"); });
    port.post([&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());  // only once the event loop gets control
    QCoreApplication::processEvents();
    // One processEvents runs all four calls in posting order, including the two that drive the
    // progress bar.
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(pb->maximum(), 2);
    EXPECT_EQ(pb->value(), 1);
    EXPECT_EQ(label->text(), QStringLiteral("同期中 1/2"));

    EXPECT_FALSE(port.main_window_closed());
    // show_complete opens its box, answered below, and closes the main window.
    port.post([&] { port.show_complete("完了\n新規:0\n更新:0"); });
    // A call queued behind the final message runs while its box is open, as any
    // modal box lets the event loop run.
    port.post([&] { ran.push_back(3); });
    auto seen = answer_box();
    // The box is answered only while the event loop runs, which wait_until provides.
    wait_until([&] { return seen->seen; });
    EXPECT_TRUE(port.main_window_closed());
    EXPECT_TRUE(wait_until([&] { return main.isNull(); }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    // Once the window is gone, nothing more runs.
    port.post([&] { ran.push_back(4); });
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace mirukare::ui
