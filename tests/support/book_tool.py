#!/usr/bin/python3
"""Independent look into workbooks and calendar files for the run tests (openpyxl, icalendar).

  cells FILE [SHEET]          every non-empty cell: ref, value, number format, fill (tab-separated)
  parts A B                   zip entries that differ between two packages, one per line
  delete_row FILE SHEET ROW   removes one sheet row (openpyxl rewrites the file)
  set FILE SHEET CELL TEXT    writes one text cell (openpyxl rewrites the file)
  schedule FILE N [ids]       a sheet with headers in row 1 and N dated rows (with IDs id-01...)
  ics DIR                     SUMMARY, DTSTART, DTEND (raw) and TZID flags of every .ics in DIR
"""
import datetime as dt
import os
import sys
import zipfile


def show(v):
    if v is None:
        return ""
    if isinstance(v, dt.datetime):
        return v.strftime("%Y-%m-%d %H:%M:%S")
    if isinstance(v, (dt.date, dt.time)):
        return v.isoformat()
    return str(v).replace("\n", "\\n").replace("\t", "\\t")


def cells(path, sheet=None):
    from openpyxl import load_workbook
    wb = load_workbook(path, keep_vba=path.endswith(".xlsm"))
    ws = wb[sheet] if sheet else wb.worksheets[0]
    for row in ws.iter_rows():
        for c in row:
            if c.value is None:
                continue
            fill = c.fill.fgColor.rgb if c.fill is not None and c.fill.fill_type == "solid" else ""
            print(f"{c.coordinate}\t{show(c.value)}\t{c.number_format}\t{fill}")
    # fills of empty cells count too (delete flags colour columns 1 to 5)
    for row in ws.iter_rows():
        for c in row:
            if c.value is None and c.fill is not None and c.fill.fill_type == "solid":
                print(f"{c.coordinate}\t\t{c.number_format}\t{c.fill.fgColor.rgb}")


def parts(a, b):
    with zipfile.ZipFile(a) as za, zipfile.ZipFile(b) as zb:
        na, nb = set(za.namelist()), set(zb.namelist())
        for n in sorted(na | nb):
            if n not in na or n not in nb or za.read(n) != zb.read(n):
                print(n)


def delete_row(path, sheet, row):
    from openpyxl import load_workbook
    wb = load_workbook(path)
    wb[sheet].delete_rows(int(row))
    wb.save(path)


def set_cell(path, sheet, ref, text):
    from openpyxl import load_workbook
    wb = load_workbook(path)
    wb[sheet][ref] = text
    wb.save(path)


def schedule(path, n, with_ids=False):
    from openpyxl import Workbook
    wb = Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws.append(["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考", "ID"])
    for i in range(1, int(n) + 1):
        d = dt.date(2025, 6, 1) + dt.timedelta(days=i)
        ws.append([f"件名{i:02d}", d, d, None, None, None, f"id-{i:02d}" if with_ids else None])
        ws.cell(row=i + 1, column=2).number_format = "yyyy/mm/dd"
        ws.cell(row=i + 1, column=3).number_format = "yyyy/mm/dd"
    wb.save(path)


def ics(directory):
    import icalendar
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".ics"):
            continue
        with open(os.path.join(directory, name), "rb") as f:
            cal = icalendar.Calendar.from_ical(f.read())
        for ev in cal.walk("VEVENT"):
            start, end = ev.get("DTSTART"), ev.get("DTEND")
            zoned = any(p is not None and "TZID" in p.params for p in (start, end))
            print("\t".join([str(ev.get("SUMMARY", "")),
                             start.to_ical().decode() if start is not None else "",
                             end.to_ical().decode() if end is not None else "",
                             "zoned" if zoned else "floating"]))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "cells":
        cells(*args)
    elif cmd == "parts":
        parts(*args)
    elif cmd == "delete_row":
        delete_row(*args)
    elif cmd == "set":
        set_cell(*args)
    elif cmd == "schedule":
        schedule(args[0], args[1], len(args) > 2 and args[2] == "ids")
    elif cmd == "ics":
        ics(*args)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
