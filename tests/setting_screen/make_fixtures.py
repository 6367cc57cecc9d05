#!/usr/bin/python3
"""Writes the small workbooks of the settings screen's tests into the given directory.

Run by the tests themselves (Debian's python with python3-openpyxl):
    /usr/bin/python3 make_fixtures.py OUT_DIR
"""
import datetime
import os
import sys

from openpyxl import Workbook


def preview(path):
    # Four rows and five columns: the rest of the 6 x 13 preview stays blank.
    wb = Workbook()
    ws = wb.active
    ws.title = "予定"
    ws["A1"] = "予定表"
    ws.append(["タスク", "開始日", "終了日", "Ａ\u3000\n", "備\t考"])
    ws.append(["会議", datetime.datetime(2024, 4, 1, 9, 30), datetime.date(2024, 4, 2), 5, "  余白  "])
    ws.append(["とても長いタイトルの予定なので折り返して表示されます", None, None, None, "ｶﾀｶﾅ"])
    # A second sheet, active when saved, that the preview must not show.
    other = wb.create_sheet("別シート")
    other["A1"] = "見えてはいけない"
    wb.active = 1
    wb.save(path)


def headers(path):
    # Row 2 holds every kind of header cell that the screen has to judge.
    wb = Workbook()
    ws = wb.active
    ws["A1"] = "2024年度 予定"
    header = [
        "ＩＤ",                          # A: full-width, cleaned to ID
        None,                            # B: empty, Unnamed: 1
        datetime.datetime(2024, 4, 1),   # C: a date cell
        2024,                            # D: digits only
        "12/31",                         # E: month/day
        "2024/1/5",                      # F: year/month/day
        "2/29",                          # G: no date in a common year
        "会議 メモ",                     # H
        1.5,                             # I
        " 件名\u3000",                   # J: blanks around
        "開始\n日",                      # K: line feed inside
        "2024-05-01 00:00:00",           # L: text that merely reads like a date-time
        "4/31",                          # M: no such day
        "2023/2/29",                     # N: no such day
        "13/1",                          # O: no such month
        "０１/０５",                     # P: full-width month/day
    ]
    for col, value in enumerate(header, start=1):
        if value is not None:
            ws.cell(row=2, column=col, value=value)
    for row in (3, 4):
        for col in range(1, len(header) + 1):
            ws.cell(row=row, column=col, value=f"r{row}c{col}")
    wb.save(path)


def row8(path):
    # A title block above a header in row 8.
    wb = Workbook()
    ws = wb.active
    ws["A1"] = "月間予定"
    ws["A3"] = "作成者: 総務"
    for col, name in enumerate(["件名", "開始日", "終了日"], start=1):
        ws.cell(row=8, column=col, value=name)
    for col, value in enumerate(["打合せ", "2024-05-01", "2024-05-01"], start=1):
        ws.cell(row=9, column=col, value=value)
    wb.save(path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    preview(os.path.join(out, "preview.xlsx"))
    headers(os.path.join(out, "headers.xlsx"))
    row8(os.path.join(out, "row8.xlsx"))


if __name__ == "__main__":
    main()
