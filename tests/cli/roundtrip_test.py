#!/usr/bin/python3
"""Round trips through mirukare-cli: sheets of the shapes users keep, transfers and imports
alternating against a calendar store in a temporary directory, and one checker that compares
every cell (value, kind, number format, fill) with openpyxl.

  roundtrip_test.py CLI CORPUS_DIR
"""
import datetime as dt
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import warnings
import zipfile

import openpyxl
from openpyxl.styles import PatternFill
from openpyxl.worksheet.table import Table

warnings.simplefilter("ignore")
CLI, CORPUS = sys.argv[1], sys.argv[2]
HEADERS = ["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考", "ID"]
CAL = "予定表"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def settings(header_row=1, no_times=False, extra=None, names=None):
    m = {"title": "タスク", "start_date": "開始日", "end_date": "終了日", "body": "備考",
         "start_time": "" if no_times else "開始時刻", "end_time": "" if no_times else "終了時刻"}
    m.update(extra or {})
    s = {"header_names": names or [v for v in m.values() if v], "header_mapping": m}
    if header_row:
        s["header_row"] = header_row
    return s


def d(y, m, day, h=0, mi=0):
    return dt.datetime(y, m, day, h, mi)


# ---- the shapes ----------------------------------------------------------------------

def groups(ws):
    """Blank rows between groups, a row without a date yet, time cells, numbers, a memo
    with the symbols the transfer replaces, a date-time in the date column, a date in its
    own number format, a delete flag on the first data row's neighbour."""
    ws.append(HEADERS + ["担当", "件数"])
    ws.append(["定例会議", d(2025, 5, 1), d(2025, 5, 1), dt.time(10, 0), dt.time(11, 30),
               "10:00→11:00 ※要確認", None, "田中", 3])
    ws.append(["出張", d(2025, 5, 2, 9, 30), d(2025, 5, 3, 18, 0), None, None, "新幹線", None, "佐藤", 1.5])
    ws.append([])
    ws.append(["未定の件", "未定", None, None, None, None, None, "田中", None])
    ws.append(["月次報告", d(2025, 5, 20), d(2025, 5, 20), None, None, None, None, None, 2])
    ws.append([123, d(2025, 5, 21), d(2025, 5, 21), dt.time(9, 0), dt.time(9, 45), None, None, None, None])
    for r in (2, 6, 7):
        ws.cell(r, 2).number_format = "mmmm d yyyy"
        ws.cell(r, 3).number_format = "yyyy/mm/dd"
    ws.cell(3, 2).number_format = ws.cell(3, 3).number_format = "yyyy/mm/dd hh:mm"
    for r in (2, 7):
        ws.cell(r, 4).number_format = ws.cell(r, 5).number_format = "h:mm"


def padded_ids(ws):
    """IDs with blanks around them, of blanks only, and a row copied with its ID."""
    ws.append(HEADERS)
    ws.append(["会議A", d(2025, 6, 1), d(2025, 6, 1), "10:00", "11:00", None, "  id-a  "])
    ws.append(["会議B", d(2025, 6, 2), d(2025, 6, 2), "13:00", "14:00", None, "   "])
    ws.append(["会議Aの写し", d(2025, 6, 3), d(2025, 6, 3), "10:00", "11:00", None, "id-a"])
    for r in range(2, 5):
        ws.cell(r, 2).number_format = ws.cell(r, 3).number_format = "yyyy/mm/dd"


def title_block(ws):
    """A title above the headers, read by the transfer at its default header row."""
    ws.append(["5月の予定"])
    ws.append(HEADERS)
    ws.append(["会議", d(2025, 5, 7), d(2025, 5, 7), "10:00", "11:00", None, None])
    ws.append(["面談", d(2025, 5, 8), d(2025, 5, 8), "15:00", "15:30", None, None])


def no_times(ws):
    """Start and end hold date-times and no time column is mapped."""
    ws.append(["タスク", "開始日", "終了日", "備考", "ID"])
    ws.append(["研修", d(2025, 7, 1, 9, 30), d(2025, 7, 1, 18, 0), None, None])
    ws.append(["休日", d(2025, 7, 2), d(2025, 7, 2), None, None])
    for r in (2, 3):
        ws.cell(r, 2).number_format = ws.cell(r, 3).number_format = "yyyy/mm/dd hh:mm"


def table(ws):
    """An Excel table over the list, with a memo column the import does not fill."""
    ws.append(HEADERS + ["メモ"])
    ws.append(["会議", d(2025, 8, 1), d(2025, 8, 1), dt.time(10), dt.time(11), None, None, "固定"])
    ws.append(["打合せ", d(2025, 8, 2), d(2025, 8, 2), dt.time(14), dt.time(15), None, None, None])
    for r in (2, 3):
        ws.cell(r, 4).number_format = ws.cell(r, 5).number_format = "hh:mm"
        ws.cell(r, 2).number_format = ws.cell(r, 3).number_format = "yyyy/mm/dd"
    ws.cell(2, 9).value = "=B2+1"
    ws.add_table(Table(displayName="予定", ref="A1:H3"))


def flagged_template(ws):
    """The first data row carries an earlier delete flag; a new row must not inherit it."""
    ws.append(HEADERS + ["削除候補"])
    ws.append(["古い予定", d(2025, 9, 1), d(2025, 9, 1), None, None, None, "gone-1", "削除候補"])
    ws.append(["会議", d(2025, 9, 2), d(2025, 9, 2), "10:00", "11:00", None, None, None])
    red = PatternFill("solid", fgColor="FFFFC7CE")
    for c in range(1, 6):
        ws.cell(2, c).fill = red


SHAPES = [
    # name, builder, settings, 1904, import runs (a title block is read by the transfer only)
    ("groups", groups, settings(), False, True),
    ("padded_ids", padded_ids, settings(), False, True),
    ("title_block", title_block, settings(header_row=None), False, False),
    ("no_times", no_times, settings(no_times=True), False, True),
    ("table", table, settings(), False, True),
    ("flagged_template", flagged_template, settings(), False, True),
    ("epoch_1904", groups, settings(), True, True),
]


# ---- the runs and the checker --------------------------------------------------------

class Run:
    def __init__(self, tmp, name, conf):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        self.conf = os.path.join(self.dir, "config.json")
        self.store = os.path.join(self.dir, "store")
        with open(self.conf, "w", encoding="utf-8") as f:
            json.dump(conf, f, ensure_ascii=False)

    def cli(self, command, book, *options, must=True):
        p = subprocess.run([CLI, "--config", self.conf, "--store", self.store, command, book, "--calendar", CAL,
                            *options], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if must:
            check(p.returncode == 0, f"{book}: {command} {options} ended with {p.returncode}: {p.stdout}{p.stderr}")
        check("Sanitizer" not in p.stderr and "runtime error:" not in p.stderr,
              f"{book}: {command} {options}: {p.stderr}")
        return p.stdout

    def events(self):
        """ID -> (summary, start, end) of every appointment in the store."""
        folder = os.path.join(self.store, CAL)
        out = {}
        ids = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            text = re.sub(r"\r?\n[ \t]", "", open(os.path.join(folder, name), encoding="utf-8", newline="").read())
            eid = re.search(r"\]\\nID:([^\\\r\n]*)", text).group(1).strip()
            ids.append(eid)
            get = lambda k: (re.search(rf"^{k}[;:][^\r\n]*", text, re.M) or [""])[0]
            out[eid] = (get("SUMMARY"), get("DTSTART").split(":")[-1], get("DTEND").split(":")[-1])
        check(len(ids) == len(set(ids)), f"{self.dir}: two appointments share an ID: {sorted(ids)}")
        return out

    def edit_event(self, eid, pattern, repl):
        folder = os.path.join(self.store, CAL)
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            text = open(path, encoding="utf-8", newline="").read()
            if re.search(rf"\\nID:{re.escape(eid)}(\\n|\r|\n)", re.sub(r"\r?\n[ \t]", "", text)):
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(re.sub(pattern, repl, text, flags=re.M))
                return
        failures.append(f"no appointment {eid}")


def cells(book):
    """ref -> (value, kind, number format, fill) of every cell holding a value or a fill."""
    ws = openpyxl.load_workbook(book).worksheets[0]
    out = {}
    for row in ws.iter_rows():
        for c in row:
            fill = c.fill.fgColor.rgb if c.fill is not None and c.fill.fill_type == "solid" else None
            if c.value is None and fill is None:
                continue
            out[c.coordinate] = (c.value, type(c.value).__name__, c.number_format, fill)
    return out


def changed(before, after):
    return {ref for ref in set(before) | set(after) if before.get(ref) != after.get(ref)}


def col_of(ref):
    return re.match(r"[A-Z]+", ref).group(0)


def row_of(ref):
    return int(re.search(r"\d+", ref).group(0))


def header_col(snapshot, name, header_row):
    for ref, v in snapshot.items():
        if row_of(ref) == header_row and v[0] == name:
            return col_of(ref)
    return None


def same_bytes(a, b):
    return open(a, "rb").read() == open(b, "rb").read()


def shape_runs(tmp, name, build, conf, epoch_1904, imports):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    if epoch_1904:
        wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    build(ws)
    run = Run(tmp, name, conf)
    book = os.path.join(run.dir, "book.xlsx")
    wb.save(book)
    header_row = conf.get("header_row", 2)

    # A transfer changes only the ID column: its header and the cells of new IDs.
    s0 = cells(book)
    run.cli("export", book)
    s1 = cells(book)
    id_col = header_col(s1, "ID", header_row)
    check(id_col is not None, f"{name}: no ID header in row {header_row}")
    outside = {r for r in changed(s0, s1) if col_of(r) != id_col}
    check(not outside, f"{name}: the transfer changed cells outside the ID column: {sorted(outside)}")
    events = run.events()
    sheet_ids = [v[0].strip() for r, v in s1.items()
                 if col_of(r) == id_col and row_of(r) > header_row and isinstance(v[0], str) and v[0].strip()]
    check(len(sheet_ids) == len(set(sheet_ids)), f"{name}: two rows share an ID: {sorted(sheet_ids)}")
    check(set(events) <= set(sheet_ids), f"{name}: appointments without a row: {set(events) - set(sheet_ids)}")
    for ref, v in s1.items():
        # each row's ID names the appointment made from that row's title
        if col_of(ref) == id_col and row_of(ref) > header_row and isinstance(v[0], str) and v[0].strip() in events:
            title = s1.get(f"A{row_of(ref)}", (None,))[0]
            check(events[v[0].strip()][0] == f"SUMMARY:{title}", f"{name}: {ref} names {events[v[0].strip()][0]}")

    for turn in range(2):
        # However often the runs alternate, nothing changes and nothing duplicates.
        copy = book + ".before"
        shutil.copyfile(book, copy)
        if imports:
            run.cli("import", book, "--add", "no", "--mark", "no")
            check(same_bytes(book, copy), f"{name}: an import without calendar change rewrote the workbook "
                                          f"(turn {turn}): {sorted(changed(s1, cells(book)))}")
        run.cli("export", book)
        check(same_bytes(book, copy), f"{name}: a repeated transfer rewrote the workbook: "
                                      f"{sorted(changed(s1, cells(book)))}")
        check(run.events() == events, f"{name}: the appointments moved over round trips (turn {turn}): "
                                      f"{events} -> {run.events()}")
    if not imports:
        return

    # A change in the calendar comes back into exactly the cells that hold it, in their kind.
    first = min(events, key=lambda e: events[e][1])  # the earliest appointment
    row = next(row_of(r) for r, v in s1.items() if col_of(r) == id_col and isinstance(v[0], str)
               and v[0].strip() == first)
    run.edit_event(first, r"^SUMMARY:.*$", "SUMMARY:変更後の件名")
    run.edit_event(first, r"^(DTSTART[^:\r\n]*:\d{8}T)(\d\d)", lambda m: m.group(1) + "07")
    run.edit_event(first, r"^(DTEND[^:\r\n]*:\d{8}T)(\d\d)", lambda m: m.group(1) + "08")
    run.cli("import", book, "--add", "no", "--mark", "no")
    s2 = cells(book)
    diff = changed(s1, s2)
    check(diff and all(row_of(r) == row for r in diff), f"{name}: the import changed {sorted(diff)}, row {row} only")
    check(s2.get(f"A{row}", (None,))[0] == "変更後の件名", f"{name}: A{row} = {s2.get(f'A{row}')}")
    for ref in diff:
        if s1.get(ref, (None,))[0] is not None and ref in s2:
            check(s1[ref][1:] == s2[ref][1:], f"{name}: {ref} changed its kind or format: {s1[ref]} -> {s2[ref]}")
    after = run.events()
    run.cli("export", book)
    check(run.events() == after, f"{name}: the import's times did not survive the next transfer: "
                                 f"{after[first]} -> {run.events()[first]}")

    # A new appointment lands below the last used row, never on a row with content.
    event = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:new-1\r\n"
             "DTSTAMP:20250101T000000Z\r\nDTSTART:20251001T130000\r\nDTEND:20251001T143000\r\n"
             "SUMMARY:追加\r\nDESCRIPTION:[ManagedByApp]\\nID:new-1\\nメモ\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    with open(os.path.join(run.store, CAL, "new-1.ics"), "w", encoding="utf-8", newline="") as f:
        f.write(event)
    s3 = cells(book)
    last = max(row_of(r) for r, v in s3.items() if v[0] is not None)
    run.cli("import", book, "--add", "yes", "--mark", "yes")
    s4 = cells(book)
    diff = changed(s3, s4)
    added = {r for r in diff if row_of(r) == last + 1}
    flags = {r for r in diff if row_of(r) != last + 1}
    check(s4.get(f"A{last + 1}", (None,))[0] == "追加", f"{name}: the new appointment is not in row {last + 1}")
    check(s4.get(f"{id_col}{last + 1}", (None,))[0] == "new-1", f"{name}: the new row lacks its ID")
    check(not flags, f"{name}: adding a row changed {sorted(flags)}")
    check(all(v[3] is None and v[0] != "削除候補" for r, v in s4.items() if row_of(r) == last + 1),
          f"{name}: the new row came as a delete candidate: {sorted(added)}")
    if name == "table":
        t = openpyxl.load_workbook(book).worksheets[0].tables["予定"]
        check(t.ref == f"A1:H{last + 1}", f"table: the table did not take the appended row: {t.ref}")
        hdr = [c.value for c in openpyxl.load_workbook(book).worksheets[0][1]][:8]
        check(hdr == [c.name for c in t.tableColumns], f"table: header cells {hdr} differ from the columns")


def corpus_runs(tmp):
    """The no-change import over every corpus workbook whose first row names three columns."""
    ran = 0
    for name in sorted(os.listdir(CORPUS)):
        if not name.endswith((".xlsx", ".xlsm")):
            continue
        src = os.path.join(CORPUS, name)
        try:
            ws = openpyxl.load_workbook(src, read_only=True).worksheets[0]
            first = next(ws.iter_rows(min_row=1, max_row=1, values_only=True), ())
        except Exception:
            continue
        texts = [v.strip() for v in first if isinstance(v, str) and v.strip()]
        texts = [t for i, t in enumerate(texts) if t not in texts[:i]]
        if len(texts) < 3:
            continue
        conf = {"header_names": texts, "header_row": 1,
                "header_mapping": {"title": texts[0], "start_date": texts[1], "end_date": texts[2],
                                   "body": "", "start_time": "", "end_time": ""}}
        run = Run(tmp, "corpus-" + name, conf)
        book = os.path.join(run.dir, name)
        shutil.copyfile(src, book)
        run.cli("export", book, must=False)  # gives IDs where the columns allow it
        copy = book + ".before"
        shutil.copyfile(book, copy)
        run.cli("import", book, "--add", "no", "--mark", "no", must=False)
        check(same_bytes(book, copy), f"corpus {name}: an import without calendar change rewrote the workbook")
        ran += 1
    check(ran >= 5, f"only {ran} corpus workbooks have a usable first row")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for shape in SHAPES:
            try:
                shape_runs(tmp, *shape)
            except Exception as e:  # a broken shape must not hide the others
                failures.append(f"{shape[0]}: {type(e).__name__}: {e}")
        corpus_runs(tmp)
    for f in failures:
        print("FAIL:", f)
    print("OK" if not failures else f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
