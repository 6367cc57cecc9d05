/*
 * Turns each failure Cause into the Japanese sentence the user reads. When a detail is given, it
 * is appended in full-width parentheses.
 */
#include "workbook/errors.hpp"

namespace mirukare::workbook {

std::string cause_text(Cause cause, const std::string& detail) {
    // An empty detail gives the bare sentence; otherwise the result is "sentence（detail）".
    auto with = [&](const char* text) {
        return detail.empty() ? std::string(text) : std::string(text) + "（" + detail + "）";
    };
    switch (cause) {
        case Cause::FileMissing: return with("ファイルが見つかりません");
        case Cause::NotRegular: return with("通常のファイルではないため開けません");
        case Cause::AccessDenied: return with("ファイルにアクセスする権限がありません");
        case Cause::Locked: return with("ファイルが他のプログラム（Excel など）で使用中です");
        case Cause::NotZip:
            return with("Excel ブック（.xlsx / .xlsm）ではありません。古い形式（.xls）や別の種類のファイルは読み込めません");
        case Cause::Encrypted:
            return with("パスワードで保護されたブックか、古い形式（.xls）のファイルです。"
                        "パスワードを解除して .xlsx 形式で保存し直してください");
        case Cause::Truncated: return with("ブックのファイルが途中で切れているか壊れています");
        case Cause::Corrupt: return with("ブックの中身が壊れています");
        case Cause::PartTooLarge: return with("ブックの中に大きすぎるデータがあるため読み込めません");
        case Cause::DuplicatePart: return with("ブックが壊れています。同じ名前の部品が二つあります");
        case Cause::BadText: return with("ブックが壊れています。UTF-8 として正しくない文字があります");
        case Cause::Doctype: return with("ブックに許可されていない XML の宣言（DOCTYPE）が含まれています");
        case Cause::MissingPart: return with("ブックに必要な部分がありません");
        case Cause::NoWorksheet: return with("ブックにワークシートがありません");
        case Cause::HeaderBelowData: return with("見出し行がシートのデータより下にあります");
        case Cause::NoFreeColumn:
            return with("シートの最後の列（XFD 列）まで使われているため、列を追加できません。右端の使っていない列を削除してください");
        case Cause::Io: return with("ファイルの読み書き中にエラーが発生しました");
    }
    // Each enumerator has its own case above, so only a value outside the enumeration reaches this
    // line, and it is shown as the detail alone.
    return detail;
}

}  // namespace mirukare::workbook
