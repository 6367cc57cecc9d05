#!/usr/bin/python3
"""Writes the sample schedule examples/schedule.xlsx and its settings examples/config.json.

Run with Debian's python (python3-openpyxl): /usr/bin/python3 tools/make_examples.py
The headers are those of the built-in mapping, so the sample also works without settings
beyond the header names and row.
"""
import datetime as dt
import io
import json
import os
import zipfile

from openpyxl import Workbook
from openpyxl.styles import Alignment, Font, PatternFill

HEADERS = ["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考"]
ROWS = [
    ("週次定例ミーティング", dt.date(2027, 1, 12), dt.date(2027, 1, 12), dt.time(10, 0), dt.time(11, 0), "第1会議室"),
    ("企画書 提出締切", dt.date(2027, 1, 15), dt.date(2027, 1, 15), None, None, "部長承認後に提出"),
    ("大阪出張", dt.date(2027, 1, 18), dt.date(2027, 1, 19), dt.time(9, 0), dt.time(18, 0), "新幹線 のぞみ 7:00 発"),
    ("顧客訪問（山田商事）", dt.date(2027, 1, 21), dt.date(2027, 1, 21), dt.time(14, 0), dt.time(15, 30), "持ち物: 見積書"),
    ("新人歓迎会", dt.date(2027, 1, 22), dt.date(2027, 1, 22), dt.time(18, 30), dt.time(20, 30), "駅前の居酒屋"),
    ("社内研修", dt.date(2027, 1, 27), dt.date(2027, 1, 27), dt.time(13, 0), dt.time(17, 0), ""),
]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = os.path.join(root, "examples")
    os.makedirs(out, exist_ok=True)

    wb = Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    head_fill = PatternFill("solid", fgColor="FFDDEBF7")
    for c, name in enumerate(HEADERS, start=1):
        cell = ws.cell(row=1, column=c, value=name)
        cell.font = Font(bold=True)
        cell.fill = head_fill
        cell.alignment = Alignment(horizontal="center")
    for r, row in enumerate(ROWS, start=2):
        for c, v in enumerate(row, start=1):
            if v in (None, ""):
                continue
            cell = ws.cell(row=r, column=c, value=v)
            if isinstance(v, dt.date):
                cell.number_format = "yyyy/mm/dd"
            elif isinstance(v, dt.time):
                cell.number_format = "hh:mm"
    for col, width in zip("ABCDEF", (24, 12, 12, 10, 10, 28)):
        ws.column_dimensions[col].width = width
    ws.freeze_panes = "A2"
    fixed = dt.datetime(2027, 1, 1)
    wb.properties.created = fixed
    wb.properties.modified = fixed
    path = os.path.join(out, "schedule.xlsx")
    wb.save(path)

    # Fixed entry times keep the file identical from one generation to the next.
    with zipfile.ZipFile(path) as z:
        entries = [(i.filename, z.read(i.filename)) for i in z.infolist()]
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2027, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    with open(path, "wb") as f:
        f.write(buf.getvalue())

    config = {
        "header_names": HEADERS,
        "header_row": 1,
        "header_mapping": {
            "title": "タスク",
            "start_date": "開始日",
            "end_date": "終了日",
            "body": "備考",
            "start_time": "開始時刻",
            "end_time": "終了時刻",
            "category": "",
        },
    }
    with open(os.path.join(out, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False, indent=2)
        f.write("\n")
    print("examples written to", out)


if __name__ == "__main__":
    main()
