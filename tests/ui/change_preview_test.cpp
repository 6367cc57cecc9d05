/*
 * Tests the preview dialog that ChangePreview builds from a ChangePlan. A sample transfer plan
 * with every group filled is shown, and the tests check the tree's text and check boxes, keyboard
 * and mouse answers, Enter and Escape, the modal path through show_change_preview, and the
 * dialog's size on a small screen. Answers come back from the dialog in two ways: store_answers
 * writes them into a copy of the plan, and show_change_preview writes them into the caller's plan
 * only when 実行 is pressed. Helpers flatten the tree into indented lines and find rows by how their
 * text starts.
 */
#include "ui/change_preview.hpp"

#include <functional>
#include <optional>

#include <QPushButton>
#include <QScrollBar>
#include <QTreeWidget>
#include <QWidget>
#include <gtest/gtest.h>

#include "tests/ui/qt_test_util.hpp"
#include "ui/resources.hpp"

namespace mirukare::ui {
namespace {

using core::SyncField;
using core::SyncRun;
using mirukare::testing::answer_modal;
using processes::ChangePlan;
using processes::PlanEntry;

// The id comes from the title, so "定例" gets "id-定例", and the fixed time lets the expected lines
// end in "2027-01-12 10:00"; in each field value the expectations show the third string before the
// arrow and the second after it.
PlanEntry entry(const std::string& title, std::vector<processes::FieldValues> fields = {}) {
    PlanEntry e;
    e.id = "id-" + title;
    e.title = title;
    e.when = "2027-01-12 10:00";
    e.fields = std::move(fields);
    return e;
}

// Every group gets entries so the first test can see all of them; set_safe_answers leaves
// deletions unchecked and conflicts on Skip, and other_workbook = 3 produces the "3 件" note line.
ChangePlan transfer_plan() {
    ChangePlan plan;
    plan.run = SyncRun::Transfer;
    plan.additions = {entry("新しい会議")};
    plan.updates = {entry("定例", {{SyncField::Start, "2027-01-12 11:00", "2027-01-12 10:00"}})};
    plan.deletions = {entry("消えた予定", {{SyncField::Title, "", "消えた予定（変更）"}}), entry("古い予定")};
    plan.conflicts = {entry("打合せ", {{SyncField::Title, "打合せA", "打合せB"}}), entry("研修")};
    plan.left = {entry("面談", {{SyncField::End, "2027-01-12 11:00", "2027-01-12 12:00"}})};
    plan.other_workbook = 3;
    processes::set_safe_answers(plan);
    return plan;
}

// Every line of the tree, depth-first, as shown.
QStringList lines(QTreeWidget* tree) {
    // Each level indents by two spaces, so a field line under an entry under a group starts with
    // four, as the expected strings do.
    QStringList out;
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int depth) {
        out << QString(depth * 2, ' ') + item->text(0);
        for (int i = 0; i < item->childCount(); ++i) walk(item->child(i), depth + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) walk(tree->topLevelItem(i), 0);
    return out;
}

QTreeWidgetItem* find_item(QTreeWidget* tree, const QString& text) {
    // Rows carry the time after the title, hence MatchStartsWith; the first of findItems' matches
    // is returned, so a prefix such as "打合せ" must not start an earlier row.
    const auto found = tree->findItems(text, Qt::MatchStartsWith | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
}

// One press and release of the key, sent to that widget.
void press(QWidget* w, Qt::Key key) { QTest::keyClick(w, key); }

TEST(ChangePreview, ShowsEveryGroupWithTheSafeAnswers) {
    ChangePlan plan = transfer_plan();
    ChangePreview dialog(plan, nullptr);
    // Each expected block is searched as a substring of the joined lines, so a header, its rows
    // and their field lines must appear together in exactly this order.
    const QString all = lines(dialog.tree()).join('\n');
    const char* expected[] = {
        "新しく作る予定 (1 件)\n  新しい会議  2027-01-12 10:00",
        "更新する予定 (1 件)\n  定例  2027-01-12 10:00\n    開始: 「2027-01-12 10:00」 → 「2027-01-12 11:00」",
        "Excel にない予定（チェックした予定を削除します） (2 件)\n  消えた予定  2027-01-12 10:00  ※カレンダーで変更あり\n"
        "    前回の同期の後にカレンダーで変更されています: 件名\n  古い予定",
        "  打合せ  2027-01-12 10:00\n    件名: Excel 「打合せA」 ／ カレンダー 「打合せB」\n    Excel の内容にする\n"
        "    カレンダーの内容にする\n    スキップ（今回は変更しない）",
        "カレンダーの方が新しいため変更しない予定（次の取り込みで Excel に反映されます） (1 件)\n  面談",
        "別のブックから作られた予定 3 件は削除の対象にしていません",
    };
    for (const char* e : expected) EXPECT_TRUE(all.contains(QString::fromUtf8(e))) << e << "\n--- in ---\n" << all.toStdString();

    // New appointments of a transfer are made without asking: no box.
    auto* made = find_item(dialog.tree(), QString::fromUtf8("新しい会議"));
    // No check state at all, not merely Unchecked.
    EXPECT_FALSE(made->data(0, Qt::CheckStateRole).isValid());
    EXPECT_FALSE(made->flags() & Qt::ItemIsUserCheckable);
    EXPECT_EQ(find_item(dialog.tree(), QString::fromUtf8("古い予定"))->checkState(0), Qt::Unchecked);
    // This matches the first conflict's skip row, which the safe answers tick.
    EXPECT_EQ(find_item(dialog.tree(), QString::fromUtf8("スキップ"))->checkState(0), Qt::Checked);
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("変更の確認"));

    ChangePlan after = plan;
    // The answers go into a copy, so plan stays as it was built and the default answers must
    // survive the round trip unchanged.
    dialog.store_answers(after);
    EXPECT_FALSE(after.deletions[0].checked || after.deletions[1].checked);
    EXPECT_EQ(after.conflicts[0].choice, core::ConflictChoice::Skip);
}

TEST(ChangePreview, ImportRowsToAddAreTickedAndMarksAreNot) {
    ChangePlan plan;
    plan.run = SyncRun::Import;
    plan.additions = {entry("カレンダーだけの予定"), entry("もう一つ")};
    plan.delete_candidates = {entry("消えた行")};
    processes::set_safe_answers(plan);
    ChangePreview dialog(plan, nullptr);
    // In an import the additions group is headed "Excel にない予定"; both of its rows start ticked, so
    // the header shows Checked rather than PartiallyChecked.
    auto* header = find_item(dialog.tree(), QString::fromUtf8("Excel にない予定"));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->checkState(0), Qt::Checked);
    EXPECT_EQ(find_item(dialog.tree(), QString::fromUtf8("もう一つ"))->checkState(0), Qt::Checked);
    EXPECT_EQ(find_item(dialog.tree(), QString::fromUtf8("消えた行"))->checkState(0), Qt::Unchecked);
    // Updates are empty here, and a group with no entries gets no header.
    EXPECT_EQ(find_item(dialog.tree(), QString::fromUtf8("更新する行")), nullptr) << "no empty group";
}

// Space ticks the current item; a group's own box ticks or clears all of it; a conflict
// takes exactly one answer.
TEST(ChangePreview, TheKeyboardTicksItemsGroupsAndConflictAnswers) {
    ChangePlan plan = transfer_plan();
    ChangePreview dialog(plan, nullptr);
    dialog.show();
    QTreeWidget* tree = dialog.tree();
    // Key clicks go to the tree's current item only while the tree holds focus.
    tree->setFocus();

    auto* old_one = find_item(tree, QString::fromUtf8("古い予定"));
    tree->setCurrentItem(old_one);
    press(tree, Qt::Key_Space);
    EXPECT_EQ(old_one->checkState(0), Qt::Checked);
    auto* group = old_one->parent();
    // One of the two deletions ticked leaves the group part-checked.
    EXPECT_EQ(group->checkState(0), Qt::PartiallyChecked);

    tree->setCurrentItem(group);
    // Space on a part-checked group ticks all of its rows; the next space clears them all.
    press(tree, Qt::Key_Space);
    EXPECT_EQ(group->checkState(0), Qt::Checked);
    EXPECT_EQ(group->child(0)->checkState(0), Qt::Checked);
    press(tree, Qt::Key_Space);
    EXPECT_EQ(group->child(0)->checkState(0), Qt::Unchecked);
    EXPECT_EQ(old_one->checkState(0), Qt::Unchecked);
    tree->setCurrentItem(old_one);
    // Ticks 古い予定 again so that store_answers at the end sees deletions[1] checked.
    press(tree, Qt::Key_Space);

    auto* conflict = find_item(tree, QString::fromUtf8("打合せ"));
    // Under a conflict, child 0 is the field line and children 1 to 3 are the Excel, calendar and
    // skip answers.
    auto* calendar_side = conflict->child(2);
    auto* skip = conflict->child(3);
    ASSERT_EQ(calendar_side->text(0), QString::fromUtf8("カレンダーの内容にする"));
    tree->setCurrentItem(calendar_side);
    press(tree, Qt::Key_Space);
    EXPECT_EQ(calendar_side->checkState(0), Qt::Checked);
    EXPECT_EQ(skip->checkState(0), Qt::Unchecked);
    press(tree, Qt::Key_Space);  // the answer that is on stays on
    EXPECT_EQ(calendar_side->checkState(0), Qt::Checked);
    // A click on the text chooses too; the second conflict keeps its own answer.
    const QRect excel_row = tree->visualItemRect(conflict->child(1));
    // Clicks the centre of the row, away from its box, so the test shows the row's text chooses
    // the answer too.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, excel_row.center());
    EXPECT_EQ(conflict->child(1)->checkState(0), Qt::Checked);
    EXPECT_EQ(calendar_side->checkState(0), Qt::Unchecked);

    ChangePlan after = plan;
    dialog.store_answers(after);
    EXPECT_FALSE(after.deletions[0].checked);
    EXPECT_TRUE(after.deletions[1].checked);
    EXPECT_EQ(after.conflicts[0].choice, core::ConflictChoice::Sheet);
    // 研修 was never touched and keeps the Skip it started with.
    EXPECT_EQ(after.conflicts[1].choice, core::ConflictChoice::Skip);
}

TEST(ChangePreview, EnterRunsOnlyFromTheRunButtonAndEscapeCancels) {
    struct Case {
        const char* name;
        std::function<QWidget*(ChangePreview&)> focus;
        Qt::Key key;
        // The rows say Enter accepts only on 実行, Enter elsewhere leaves the dialog open, and
        // Escape rejects from any focus.
        std::optional<int> result;  // none: still open
    };
    const Case cases[] = {
        {"Enter in the list", [](ChangePreview& d) -> QWidget* { return d.tree(); }, Qt::Key_Return, std::nullopt},
        {"Enter on a check box item", [](ChangePreview& d) -> QWidget* {
             d.tree()->setCurrentItem(find_item(d.tree(), QString::fromUtf8("古い予定")));
             return d.tree();
         }, Qt::Key_Enter, std::nullopt},
        {"Enter on キャンセル", [](ChangePreview& d) -> QWidget* { return d.cancel_button(); }, Qt::Key_Return,
         QDialog::Rejected},
        {"Enter on 実行", [](ChangePreview& d) -> QWidget* { return d.run_button(); }, Qt::Key_Return, QDialog::Accepted},
        {"Escape in the list", [](ChangePreview& d) -> QWidget* { return d.tree(); }, Qt::Key_Escape, QDialog::Rejected},
        {"Escape on 実行", [](ChangePreview& d) -> QWidget* { return d.run_button(); }, Qt::Key_Escape,
         QDialog::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangePlan plan = transfer_plan();
        ChangePreview dialog(plan, nullptr);
        std::optional<int> result;
        // finished carries the result for both accept and reject, so result stays empty only while
        // the dialog is still open.
        QObject::connect(&dialog, &QDialog::finished, [&](int r) { result = r; });
        dialog.show();
        QWidget* target = c.focus(dialog);
        target->setFocus();
        // Showing the window and moving focus both go through the window system; the wait ends as
        // soon as the target has focus or the dialog is not the active window.
        ASSERT_TRUE(mirukare::testing::wait_until([&] { return target->hasFocus() || !dialog.isActiveWindow(); }));
        press(target, c.key);
        EXPECT_EQ(result, c.result);
    }
}

// The modal call: 実行 hands the answers back, キャンセル leaves the plan as it was.
TEST(ChangePreview, ShownModallyAboveItsOwner) {
    QWidget main_window;
    main_window.resize(600, 650);
    main_window.show();
    for (bool run : {true, false}) {
        SCOPED_TRACE(run ? "実行" : "キャンセル");
        ChangePlan plan = transfer_plan();
        QWidget* seen_parent = nullptr;
        // The callback runs on the modal dialog once it appears: it records the parent, ticks 古い予定
        // and presses the chosen button.
        answer_modal([&](QWidget* w) {
            auto* d = dynamic_cast<ChangePreview*>(w);
            ASSERT_NE(d, nullptr);
            seen_parent = d->parentWidget();
            auto* item = find_item(d->tree(), QString::fromUtf8("古い予定"));
            item->setCheckState(0, Qt::Checked);
            (run ? d->run_button() : d->cancel_button())->click();
        });
        EXPECT_EQ(show_change_preview(&main_window, plan), run);
        EXPECT_EQ(seen_parent, &main_window);
        // deletions[1] is 古い予定: checked after 実行, and still false after キャンセル, as set_safe_answers
        // left it.
        EXPECT_EQ(plan.deletions[1].checked, run);
    }
}

// A laptop's 1366 × 768 screen holds the window with its frame and task bar, and the list
// scrolls instead of growing.
TEST(ChangePreview, FitsASmallLaptopScreenAndScrolls) {
    ChangePlan plan = transfer_plan();
    // 300 more updates make the list far taller than any screen.
    for (int i = 0; i < 300; ++i) plan.updates.push_back(entry("予定" + std::to_string(i), {{SyncField::Title, "a", "b"}}));
    ChangePreview dialog(plan, nullptr);
    dialog.show();
    // 1350 × 680: 16 pixels for the frame's width, and 48 plus 40 for the frame and the task bar.
    const QSize laptop(1366 - 16, 768 - 48 - 40);  // frame and task bar
    EXPECT_LE(dialog.width(), laptop.width());
    EXPECT_LE(dialog.height(), laptop.height());
    EXPECT_LE(dialog.minimumSizeHint().height(), laptop.height());
    // The scroll range is only set once the layout has run, so the test waits for it.
    EXPECT_TRUE(mirukare::testing::wait_until([&] { return dialog.tree()->verticalScrollBar()->maximum() > 0; }));
}

}  // namespace
}  // namespace mirukare::ui
