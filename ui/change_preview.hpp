#pragma once
// The change preview: what a run is about to do, grouped, with the per-item questions as
// check boxes and a choice per conflict, confirmed with 実行 or left with キャンセル.
#include <array>
#include <vector>

#include <QDialog>

#include "processes/change_plan.hpp"

class QKeyEvent;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace mirukare::ui {

inline constexpr const char* PREVIEW_TITLE = processes::PLAN_TITLE;

class ChangePreview : public QDialog {
public:
    // Shows the plan's answers as they stand (set_safe_answers gives the safe ones).
    ChangePreview(const processes::ChangePlan& plan, QWidget* parent);

    // Writes the ticks and conflict choices on screen into the plan.
    void store_answers(processes::ChangePlan& plan) const;

    QTreeWidget* tree() const { return tree_; }
    QPushButton* run_button() const { return run_; }
    QPushButton* cancel_button() const { return cancel_; }

protected:
    // Enter runs only from the 実行 button itself (and cancels from キャンセル); anywhere
    // else it does nothing, so a stray Enter in the list never starts the run.
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct CheckGroup {
        QTreeWidgetItem* header = nullptr;
        std::vector<QTreeWidgetItem*> items;
        std::size_t checked = 0;
    };
    using Choices = std::array<QTreeWidgetItem*, 3>;  // Excel, カレンダー, スキップ

    QTreeWidget* tree_ = nullptr;
    QPushButton* run_ = nullptr;
    QPushButton* cancel_ = nullptr;
    CheckGroup additions_, deletions_, marks_;
    std::vector<Choices> choices_;
    bool updating_ = false;  // the dialog itself is changing check states

    void fill(const processes::ChangePlan& plan);
    void add_check_group(CheckGroup& group, const char* title, const std::vector<processes::PlanEntry>& entries,
                         bool edited_notes);
    void on_item_changed(QTreeWidgetItem* item);
    void choose(QTreeWidgetItem* item);
    void sync_header(CheckGroup& group);
};

// Shows the plan modally above `parent` and waits. On 実行 the user's ticks and choices
// go into the plan and the result is true; キャンセル, Escape or closing the window
// leave the plan as it was and give false.
bool show_change_preview(QWidget* parent, processes::ChangePlan& plan);

}  // namespace mirukare::ui
