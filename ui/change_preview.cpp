/*
 * Shows a ChangePlan as a modal tree: additions, updates, deletions, delete candidates, conflicts
 * and entries left alone, each under a bold header with its count. Asked additions, deletions and
 * delete candidates are CheckGroups whose header box both follows and drives its children's ticks.
 * Each conflict gets three checkable rows, painted as radio buttons by ChoiceDelegate and kept
 * exclusive by choose. The updating_ flag stops the dialog's own check-state changes from
 * re-entering on_item_changed. Nothing reaches the plan until show_change_preview sees the dialog
 * accepted and calls store_answers, which maps rows back to entries by position.
 */
#include "ui/change_preview.hpp"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ui/resources.hpp"
#include "ui/ui_helpers.hpp"

namespace mirukare::ui {

namespace {

using processes::ChangePlan;
using processes::FieldValues;
using processes::PlanEntry;

// Marks the three answers of a conflict: drawn as radio buttons, one of them checked.
constexpr int CHOICE_ROLE = Qt::UserRole + 1;

// This order fixes what a conflict's three rows mean: index k in a Choices array, the CHOICE_ROLE
// data and store_answers all refer to CHOICES[k].
constexpr std::array<core::ConflictChoice, 3> CHOICES{core::ConflictChoice::Sheet, core::ConflictChoice::Calendar,
                                                       core::ConflictChoice::Skip};

// Paints the check box of a conflict's answer as a radio button: one answer per conflict.
class ChoiceDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The base paint draws the row with its square check box. Only choice rows then get a
        // radio button drawn over the indicator's rect.
        QStyledItemDelegate::paint(painter, option, index);
        if (!index.data(CHOICE_ROLE).isValid()) return;
        QStyleOptionViewItem o = option;
        initStyleOption(&o, index);
        const QWidget* w = o.widget;
        QStyle* style = w != nullptr ? w->style() : QApplication::style();
        const QRect check = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &o, w);
        const bool selected = (o.state & QStyle::State_Selected) != 0;
        // Filling the indicator rect with the row's background hides the square box drawn by the
        // base paint.
        painter->fillRect(check, o.palette.brush(selected ? QPalette::Highlight : QPalette::Base));
        QStyleOptionButton radio;
        radio.rect = check;
        radio.palette = o.palette;
        // The radio is on only when the item is Checked; Unchecked and PartiallyChecked both draw
        // it off.
        radio.state = QStyle::State_Enabled | (o.checkState == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
        style->drawPrimitive(QStyle::PE_IndicatorRadioButton, &radio, painter, w);
    }
};

QTreeWidgetItem* add_item(QTreeWidgetItem* parent, const std::string& text, const QString& tip = {}) {
    auto* item = new QTreeWidgetItem(parent, QStringList{to_qstring(text)});
    // Rows are selectable but neither editable nor checkable; set_checkable adds the check flag
    // where a row needs one.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    if (!tip.isEmpty()) item->setToolTip(0, tip);
    return item;
}

// The full values of a field, where its line in the list may be shortened.
QString full_values(const FieldValues& f) {
    // The tooltip holds the field label and both versions in full, one per line.
    return to_qstring(std::string(processes::field_label(f.field)) + "\nExcel: " + f.sheet + "\nカレンダー: " +
                      f.calendar);
}

QTreeWidgetItem* add_group(QTreeWidget* tree, const std::string& title, std::size_t count) {
    // For example, a title with 3 entries reads "title (3 件)".
    auto* header = new QTreeWidgetItem(tree, QStringList{to_qstring(title + " (" + std::to_string(count) + " 件)")});
    QFont bold = header->font(0);
    bold.setBold(true);
    header->setFont(0, bold);
    header->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return header;
}

void set_checkable(QTreeWidgetItem* item, bool checked) {
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

}  // namespace

ChangePreview::ChangePreview(const ChangePlan& plan, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromUtf8(PREVIEW_TITLE));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setModal(true);

    const bool transfer = plan.run == core::SyncRun::Transfer;
    auto* intro = new QLabel(QString::fromUtf8(
        transfer ? "Excel の予定をカレンダーに転記します。内容を確かめて「実行」を押してください。"
                 : "カレンダーの予定を Excel に取り込みます。内容を確かめて「実行」を押してください。"));
    intro->setWordWrap(true);
    std::string summary;
    // Joins the summary lines with a full-width separator, which is left out before the first
    // line.
    for (const auto& line : processes::plan_summary_lines(plan)) summary += (summary.empty() ? "" : "　／　") + line;
    auto* counts = new QLabel(to_qstring(summary));
    counts->setObjectName(QStringLiteral("summary"));
    counts->setWordWrap(true);
    auto* hint = new QLabel(QString::fromUtf8(
        "チェックを付けた項目だけを行います（スペースキーで切り替え）。競合は項目ごとに選んでください。"));
    hint->setWordWrap(true);

    tree_ = new QTreeWidget;
    tree_->setObjectName(QStringLiteral("plan"));
    tree_->setColumnCount(1);
    tree_->header()->hide();
    tree_->setUniformRowHeights(true);
    // The delegate is parented to the tree and lives as long as it does.
    tree_->setItemDelegate(new ChoiceDelegate(tree_));
    tree_->setAccessibleName(QString::fromUtf8("変更の一覧"));

    run_ = new QPushButton(QString::fromUtf8("実行"));
    cancel_ = new QPushButton(QString::fromUtf8("キャンセル"));
    run_->setObjectName(QStringLiteral("run"));
    cancel_->setObjectName(QStringLiteral("cancel"));
    // No default button: Enter is handled in keyPressEvent.
    for (QPushButton* b : {run_, cancel_}) {
        // With neither button default nor auto-default, QDialog has no button to press on Enter,
        // so keyPressEvent alone decides.
        b->setAutoDefault(false);
        b->setDefault(false);
        // Both buttons take the width of the longer label plus 32 pixels, so they are the same
        // size.
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance(QStringLiteral("キャンセル")) + 32);
    }
    connect(run_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(run_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(counts);
    layout->addWidget(hint);
    layout->addWidget(tree_, 1);
    layout->addLayout(buttons);

    fill(plan);
    // fill has to run first, since the groups and choices_ it builds decide this. The hint shows
    // only when there is something to tick or choose.
    hint->setVisible(!additions_.items.empty() || !deletions_.items.empty() || !marks_.items.empty() ||
                     !choices_.empty());
    // These connections are made after fill, so the check states set while building the tree
    // trigger no handler.
    connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) { on_item_changed(item); });
    // A click anywhere on a choice row selects that answer, not only a click on its indicator.
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item, int) { choose(item); });

    setMinimumSize(480, 360);
    resize(fit_to_screen(this, QSize(900, 660)));
    tree_->setFocus();
    // Starting on the first row lets the keyboard work in the list at once.
    if (tree_->topLevelItemCount() > 0) tree_->setCurrentItem(tree_->topLevelItem(0));
}

void ChangePreview::fill(const ChangePlan& plan) {
    const core::SyncRun run = plan.run;
    // Each field's line under its item; a large plan opens with its items closed.
    constexpr std::size_t OPEN_UP_TO = 200;

    // When the plan asks about additions, each addition gets a check box, starting from its own
    // checked flag. Otherwise additions are only listed, and store_answers leaves their flags
    // untouched.
    if (plan.additions_asked()) {
        add_check_group(additions_, processes::group_title_additions(run), plan.additions, false);
    } else if (!plan.additions.empty()) {
        auto* header = add_group(tree_, processes::group_title_additions(run), plan.additions.size());
        for (const auto& e : plan.additions) add_item(header, processes::entry_heading(e));
        header->setExpanded(true);
    }

    if (!plan.updates.empty()) {
        auto* header = add_group(tree_, processes::group_title_updates(run), plan.updates.size());
        for (const auto& e : plan.updates) {
            auto* item = add_item(header, processes::entry_heading(e));
            for (const auto& f : e.fields) add_item(item, processes::change_text(run, f), full_values(f));
            // Entries start open unless the group has more than OPEN_UP_TO of them. For example,
            // with 201 updates every entry starts closed, while the header itself always opens.
            item->setExpanded(plan.updates.size() <= OPEN_UP_TO);
        }
        header->setExpanded(true);
    }

    // Only deletions carry notes on fields edited in the calendar. An empty list adds nothing and
    // leaves that group's header null.
    add_check_group(deletions_, processes::GROUP_DELETIONS, plan.deletions, true);
    add_check_group(marks_, processes::GROUP_DELETE_CANDIDATES, plan.delete_candidates, false);

    if (!plan.conflicts.empty()) {
        auto* header = add_group(tree_, processes::GROUP_CONFLICTS, plan.conflicts.size());
        for (const auto& e : plan.conflicts) {
            auto* item = add_item(header, processes::entry_heading(e));
            for (const auto& f : e.fields) add_item(item, processes::versions_text(f), full_values(f));
            // choice[k] is the row for CHOICES[k]; the row matching the entry's current choice
            // starts checked.
            Choices choice{};
            for (std::size_t k = 0; k < CHOICES.size(); ++k) {
                choice[k] = add_item(item, processes::conflict_choice_text(CHOICES[k]));
                choice[k]->setData(0, CHOICE_ROLE, static_cast<int>(k));
                set_checkable(choice[k], e.choice == CHOICES[k]);
            }
            // choices_ keeps the order of plan.conflicts, and store_answers relies on that order.
            choices_.push_back(choice);
            item->setExpanded(true);
        }
        header->setExpanded(true);
    }

    if (!plan.left.empty()) {
        auto* header = add_group(tree_, processes::group_title_left(run), plan.left.size());
        for (const auto& e : plan.left) {
            auto* item = add_item(header, processes::entry_heading(e));
            for (const auto& f : e.fields) add_item(item, processes::versions_text(f), full_values(f));
            item->setExpanded(plan.left.size() <= OPEN_UP_TO);
        }
        header->setExpanded(true);
    }

    if (plan.other_workbook > 0) {
        // A single note row, not a group, whose text comes from other_workbook_text with the
        // count.
        auto* note = new QTreeWidgetItem(tree_, QStringList{to_qstring(processes::other_workbook_text(plan.other_workbook))});
        note->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
}

void ChangePreview::add_check_group(CheckGroup& group, const char* title, const std::vector<PlanEntry>& entries,
                                    bool edited_notes) {
    // With no header, on_item_changed and store_answers find no rows for this group and skip it.
    if (entries.empty()) return;
    group.header = add_group(tree_, title, entries.size());
    // The header's box ticks or clears the whole group.
    group.header->setFlags(group.header->flags() | Qt::ItemIsUserCheckable);
    for (const auto& e : entries) {
        std::string text = processes::entry_heading(e);
        if (edited_notes && !e.fields.empty()) text += "  ※カレンダーで変更あり";
        auto* item = add_item(group.header, text);
        set_checkable(item, e.checked);
        // group.checked starts as the number of entries already ticked.
        if (e.checked) ++group.checked;
        if (edited_notes && !e.fields.empty()) {
            std::string which;
            for (const auto& f : e.fields) which += (which.empty() ? "" : "、") + std::string(processes::field_label(f.field));
            auto* note = add_item(item, std::string(processes::EDITED_IN_CALENDAR) + ": " + which);
            note->setForeground(0, QColor(0xb0, 0x00, 0x20));
            // The entry and its note are both drawn in dark red, and the entry is opened so the
            // note is visible.
            item->setForeground(0, QColor(0xb0, 0x00, 0x20));
            item->setExpanded(true);
        }
        // items follows entries one to one, and store_answers relies on that.
        group.items.push_back(item);
    }
    group.header->setExpanded(true);
    sync_header(group);
}

void ChangePreview::sync_header(CheckGroup& group) {
    // Raising updating_ keeps the header's own itemChanged from being taken as a user click. The
    // previous value is restored afterwards rather than simply cleared.
    const bool was = updating_;
    updating_ = true;
    // For example, with 4 items: 0 ticked gives an empty header, 4 gives a ticked one, and 2 gives
    // a partly ticked one.
    group.header->setCheckState(0, group.checked == 0                   ? Qt::Unchecked
                                   : group.checked == group.items.size() ? Qt::Checked
                                                                         : Qt::PartiallyChecked);
    updating_ = was;
}

void ChangePreview::on_item_changed(QTreeWidgetItem* item) {
    // Changes made by the dialog itself are ignored.
    if (updating_) return;
    for (CheckGroup* group : {&additions_, &deletions_, &marks_}) {
        if (group->header == nullptr) continue;
        if (item == group->header) {
            // Any state other than Unchecked counts as on and ticks every item in the group.
            const bool on = item->checkState(0) != Qt::Unchecked;
            updating_ = true;
            for (QTreeWidgetItem* i : group->items) i->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
            updating_ = false;
            // The count is set directly because the children's own itemChanged signals were
            // suppressed by updating_.
            group->checked = on ? group->items.size() : 0;
            sync_header(*group);
            return;
        }
        if (item->parent() == group->header) {
            // A child's toggle moves the count by one, and the header is then redrawn from the new
            // total.
            group->checked = item->checkState(0) == Qt::Checked ? group->checked + 1 : group->checked - 1;
            sync_header(*group);
            return;
        }
    }
    // A toggled choice row is handled like a click, so the three answers stay exclusive.
    if (item->data(0, CHOICE_ROLE).isValid()) choose(item);
}

// One answer per conflict: the one chosen is on, its siblings off; choosing the one that
// is on keeps it on.
void ChangePreview::choose(QTreeWidgetItem* item) {
    // Rows that are not choices, and changes made by the dialog itself, are ignored.
    if (item == nullptr || !item->data(0, CHOICE_ROLE).isValid() || updating_) return;
    // updating_ stops the setCheckState calls below from coming back through on_item_changed.
    updating_ = true;
    for (const auto& choice : choices_) {
        // Only the conflict that owns the chosen row is changed.
        if (std::find(choice.begin(), choice.end(), item) == choice.end()) continue;
        for (QTreeWidgetItem* c : choice) c->setCheckState(0, c == item ? Qt::Checked : Qt::Unchecked);
    }
    updating_ = false;
}

void ChangePreview::store_answers(ChangePlan& plan) const {
    const auto store = [](const CheckGroup& group, std::vector<PlanEntry>& entries) {
        // Rows and entries are matched by position, stopping at the shorter of the two lists.
        for (std::size_t i = 0; i < group.items.size() && i < entries.size(); ++i)
            entries[i].checked = group.items[i]->checkState(0) == Qt::Checked;
    };
    // Unasked additions were never made checkable, so their flags stay as they came.
    if (plan.additions_asked()) store(additions_, plan.additions);
    store(deletions_, plan.deletions);
    store(marks_, plan.delete_candidates);
    // A conflict takes the choice of its checked row. If no row is checked, its choice is left
    // unchanged.
    for (std::size_t i = 0; i < choices_.size() && i < plan.conflicts.size(); ++i)
        for (std::size_t k = 0; k < CHOICES.size(); ++k)
            if (choices_[i][k]->checkState(0) == Qt::Checked) plan.conflicts[i].choice = CHOICES[k];
}

void ChangePreview::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        QWidget* focus = focusWidget();
        if (focus == run_) accept();
        else if (focus == cancel_) reject();
        // Enter is consumed even when focus is elsewhere and nothing happens, so it never reaches
        // QDialog's default handling.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);  // Escape cancels
}

bool show_change_preview(QWidget* parent, ChangePlan& plan) {
    QWidget* owner = front_window(parent);
    // The dialog lives on the stack, so it still exists for store_answers after exec returns.
    ChangePreview dialog(plan, owner);
    centre_on(&dialog, owner);
    if (exec_in_front(dialog) != QDialog::Accepted) return false;
    // The plan is written only here, after acceptance.
    dialog.store_answers(plan);
    return true;
}

}  // namespace mirukare::ui
