/*
 * Builds the lines of the two notice windows as styled text, so each front end only has to draw
 * them. The mapping error puts the problems between a fixed lead line and a fixed checklist. The
 * mismatch text gives one block for each mismatched column.
 */
#include "processes/window_texts.hpp"

namespace mirukare::processes {

std::vector<StyledText> mapping_error_lines(const std::vector<std::string>& problems) {
    std::vector<StyledText> out;
    out.push_back({"以下のマッピングに問題があります:", TextStyle::Plain});
    // Empty entries stand for the blank lines between the sections, since the mapping window takes
    // one entry per line.
    out.push_back({"", TextStyle::Plain});
    for (const auto& p : problems) out.push_back({p, TextStyle::Plain});
    out.push_back({"", TextStyle::Plain});
    out.push_back({"以下2点を事前設定画面で確認してください", TextStyle::Plain});
    out.push_back({"・ Excelの列名称が正しく登録されているか", TextStyle::Main});
    out.push_back({"   (予定のタイトル、開始日、終了日の列名登録は入力必須です)", TextStyle::Small});
    out.push_back({"   (登録した名称がExcelの列名と異なっているとエラーになります)", TextStyle::Small});
    out.push_back({"   (登録した名称がExcelの列に存在しない場合にもエラーになります)", TextStyle::Small});
    out.push_back({"・ Excelのヘッダー行が正しく設定されているか", TextStyle::Main});
    out.push_back({"   (登録した行がExcelの行番号と異なっているとエラーになります)", TextStyle::Small});
    return out;
}

std::vector<StyledText> mismatch_window_text(const std::vector<core::Mismatch>& mismatches) {
    std::vector<StyledText> out;
    out.push_back({"事前登録されているキーワードとExcelの列名が一致しません。\n", TextStyle::Normal});
    out.push_back({"このままだとExcelに登録されません。\n同期が必要な場合は、設定画面で修正してください。\n\n",
                   TextStyle::Warn});
    for (const auto& m : mismatches) {
        std::string t = "対象項目：" + m.label + "\n" + "事前設定：" + m.cfg + "\n";
        // An empty suggestion is written out as the word for none rather than as an empty
        // candidate line.
        t += m.suggestion.empty() ? std::string("Excel候補：なし\n") : "Excel候補：" + m.suggestion + "\n";
        // The extra line feed leaves a blank line between one column's block and the next.
        t += "\n";
        out.push_back({std::move(t), TextStyle::Normal});
    }
    return out;
}

}  // namespace mirukare::processes
