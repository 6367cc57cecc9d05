#!/usr/bin/python3
"""After the desktop program's transfer and import under Wine: the workbook has an ID
for every row, the automation object holds one appointment per row in the default
calendar (subject, start, and the ID in the body), and the rows keep what the sample
had.
    check_desktop_run.py ORIGINAL.xlsx RESULT.xlsx APPOINTMENTS.txt"""
import re
import sys

import openpyxl

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def rows(path):
    sheet = openpyxl.load_workbook(path).worksheets[0]
    header = [c.value for c in sheet[1]]
    return header, [dict(zip(header, r)) for r in sheet.iter_rows(min_row=2, values_only=True)
                    if any(v is not None for v in r)]


def main():
    problems = []
    _, before = rows(sys.argv[1])
    header, after = rows(sys.argv[2])
    appointments = []
    with open(sys.argv[3], encoding="utf-8") as f:
        for line in f:
            folder, subject, start, end, body = line.rstrip("\n").split("\t")
            appointments.append((folder, subject, start, end, body))

    if "ID" not in header:
        problems.append(f"no ID column: {header}")
    if len(after) != len(before):
        problems.append(f"{len(before)} rows became {len(after)}")
    ids = [r.get("ID") for r in after]
    if len(set(ids)) != len(ids) or not all(isinstance(i, str) and UUID.match(i) for i in ids):
        problems.append(f"IDs: {ids}")
    for old, new in zip(before, after):
        for key in ("タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考"):
            if old.get(key) != new.get(key):
                problems.append(f"{old['タスク']}: {key} {old.get(key)!r} -> {new.get(key)!r}")
    if any(a[0] != "予定表" for a in appointments):
        problems.append(f"appointments outside the default calendar: {appointments}")
    if len(appointments) != len(after):
        problems.append(f"{len(appointments)} appointments for {len(after)} rows")
    for row in after:
        mine = [a for a in appointments if f"ID:{row.get('ID')}" in a[4]]
        if len(mine) != 1:
            problems.append(f"{row['タスク']}: {len(mine)} appointments with its ID")
            continue
        _, subject, start, _, _ = mine[0]
        if subject != row["タスク"] or not start.startswith(row["開始日"].strftime("%Y-%m-%d")):
            problems.append(f"{row['タスク']}: appointment {subject} at {start}")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
