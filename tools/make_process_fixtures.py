#!/usr/bin/python3
"""Writes the small workbooks of the run tests into tests/fixtures/processes/.

Run with Debian's python (python3-openpyxl): /usr/bin/python3 tools/make_process_fixtures.py
Each workbook carries the same four schedule rows (one without a start date) under
the headers タスク 開始日 終了日 開始時刻 終了時刻 備考, in a different shape.
"""
import datetime as dt
import io
import os
import re
import sys
import zipfile

from openpyxl import Workbook
from openpyxl.styles import Font, PatternFill

HEADERS = ["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考"]
ROWS = [
    ("定例会議", dt.date(2025, 5, 1), dt.date(2025, 5, 1), dt.time(10, 0), dt.time(11, 30), "会議室A"),
    ("出張（大阪）", dt.date(2025, 5, 2), dt.date(2025, 5, 3), None, None, None),
    ("資料作成", None, None, None, None, "開始日未定"),
    ("顧客訪問", dt.date(2025, 5, 7), dt.date(2025, 5, 7), dt.time(14, 0), dt.time(15, 0), "持ち物: 名刺"),
]
FIXED = dt.datetime(2025, 1, 1)  # fixed timestamps keep the files byte-stable


def put_rows(ws, first_row, date_fmt="yyyy/mm/dd", time_fmt="hh:mm", extra=None, blank_after=None):
    """Writes the header row at first_row and the schedule rows below it."""
    names = HEADERS + [e[0] for e in (extra or [])]
    for c, name in enumerate(names, start=1):
        ws.cell(row=first_row, column=c, value=name).font = Font(bold=True)
    r = first_row + 1
    for i, row in enumerate(ROWS):
        for c, v in enumerate(row, start=1):
            if v is None:
                continue
            cell = ws.cell(row=r, column=c, value=v)
            if isinstance(v, dt.date):
                cell.number_format = date_fmt
            elif isinstance(v, dt.time):
                cell.number_format = time_fmt
        for k, (_, fn) in enumerate(extra or []):
            v = fn(r, i)
            if v is not None:
                ws.cell(row=r, column=len(HEADERS) + 1 + k, value=v)
        r += 1
        if blank_after is not None and i == blank_after:
            r += 1  # a blank sheet row between data rows
    return r


def save(wb, path):
    wb.properties.created = FIXED
    wb.properties.modified = FIXED
    wb.save(path)
    restamp(path)


def restamp(path, edit=None, add=None):
    """Rewrites the zip with fixed entry times; edit(name, bytes) may change a part."""
    with zipfile.ZipFile(path) as z:
        entries = [(i.filename, z.read(i.filename)) for i in z.infolist()]
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries + list(add or []):
            if edit:
                data = edit(name, data)
            info = zipfile.ZipInfo(name, date_time=(2025, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    with open(path, "wb") as f:
        f.write(buf.getvalue())


def headers_row1(out):
    wb = Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    put_rows(ws, 1, extra=[("担当", lambda r, i: ["佐藤", "鈴木", "高橋", "田中"][i])])
    save(wb, os.path.join(out, "headers_row1.xlsx"))


def headers_row4(out):
    wb = Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws["A1"] = "2025年5月 予定表"
    ws["A1"].font = Font(bold=True, size=14)
    ws.merge_cells("A1:F1")
    ws["A2"] = "部署: 営業部"
    put_rows(ws, 4, extra=[("ID", lambda r, i: None)], blank_after=1)
    save(wb, os.path.join(out, "headers_row4.xlsx"))


def fullwidth_id(out):
    wb = Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    put_rows(ws, 1, extra=[("ＩＤ", lambda r, i: None)])
    save(wb, os.path.join(out, "fullwidth_id.xlsx"))


def shared_formula(out):
    wb = Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    put_rows(ws, 1, extra=[("日数", lambda r, i: f"=C{r}-B{r}+1"), ("ID", lambda r, i: None)])
    path = os.path.join(out, "shared_formula.xlsx")
    save(wb, path)

    # openpyxl writes each formula on its own; Excel fills a column down as one shared
    # formula (a master cell and children that only point at it).
    def share(name, data):
        if name != "xl/worksheets/sheet1.xml":
            return data
        text = data.decode("utf-8")
        rows = sorted(int(m) for m in re.findall(r'<c r="G(\d+)"><f>', text))
        first, last = rows[0], rows[-1]

        def repl(m):
            r = int(m.group(1))
            if r == first:
                return f'<c r="G{r}"><f t="shared" ref="G{first}:G{last}" si="0">C{r}-B{r}+1</f><v></v></c>'
            return f'<c r="G{r}"><f t="shared" si="0"/><v></v></c>'

        text = re.sub(r'<c r="G(\d+)"><f>[^<]*</f><v\s*/?>(?:</v>)?</c>', repl, text)
        return text.replace("<v></v>", "").encode("utf-8")

    restamp(path, edit=share)


def japanese_dates(out):
    wb = Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    put_rows(ws, 1, date_fmt='yyyy"年"m"月"d"日"', time_fmt='h"時"mm"分"',
             extra=[("ID", lambda r, i: None)])
    save(wb, os.path.join(out, "japanese_dates.xlsx"))


def sheet_yotei(out):
    wb = Workbook()
    ws = wb.active
    ws.title = "予定"
    put_rows(ws, 1)
    memo = wb.create_sheet("メモ")
    memo["A1"] = "このシートは同期の対象外です"
    memo["A2"] = "ID"
    save(wb, os.path.join(out, "sheet_yotei.xlsx"))


VBA_BYTES = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(range(256)) * 8  # stands in for a macro project


def macro_xlsm(out):
    wb = Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    put_rows(ws, 1, extra=[("ID", lambda r, i: None)])
    path = os.path.join(out, "macro.xlsm")
    save(wb, path)

    def to_macro(name, data):
        if name == "[Content_Types].xml":
            text = data.decode("utf-8")
            text = text.replace("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
                                "application/vnd.ms-excel.sheet.macroEnabled.main+xml")
            text = text.replace("<Default Extension=\"xml\"",
                                "<Default Extension=\"bin\" ContentType=\"application/vnd.ms-office.vbaProject\"/>"
                                "<Default Extension=\"xml\"", 1)
            return text.encode("utf-8")
        if name == "xl/_rels/workbook.xml.rels":
            text = data.decode("utf-8")
            text = text.replace("</Relationships>",
                                "<Relationship Id=\"rIdVba\" "
                                "Type=\"http://schemas.microsoft.com/office/2006/relationships/vbaProject\" "
                                "Target=\"vbaProject.bin\"/></Relationships>")
            return text.encode("utf-8")
        return data

    restamp(path, edit=to_macro, add=[("xl/vbaProject.bin", VBA_BYTES)])


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "tests", "fixtures", "processes")
    os.makedirs(out, exist_ok=True)
    for make in (headers_row1, headers_row4, fullwidth_id, shared_formula, japanese_dates,
                 sheet_yotei, macro_xlsm):
        make(out)
    print("fixtures written to", out)


if __name__ == "__main__":
    main()
