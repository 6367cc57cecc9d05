#!/usr/bin/python3
"""Three actors over seeded random sequences: the user edits the workbook (openpyxl),
another program edits the calendar store's .ics files (python3-icalendar; sometimes it
drops the properties it does not know), and mirukare-cli transfers and imports in between.
A model keeps, per ID and field, the value both sides last agreed on; after every run the
cells and appointments are read back and checked:
- an edit the run's other side made since the last sync is still there, unless the run
  listed the ID's title among its conflicts and the policy chose the run's side;
- an edit only the run's own side made arrives on the other side;
- exactly the IDs changed on both sides, differently, are reported as conflicts, and the
  IDs with a field changed only on the other side are counted as left ("保留:N");
- an appointment without its sync information follows the run's side, as before;
- no ID has two appointments or two rows, nothing ends before it starts, and a run with
  nothing to carry rewrites neither the workbook nor any .ics file;
- after a last transfer, import and transfer the sides differ only where a conflict was
  skipped.

  never_revert_test.py CLI

NEVER_REVERT_SEEDS=1,2 and NEVER_REVERT_SHAPES=times pick some sequences, NEVER_REVERT_TRACE=1
prints every run's output; a failure names its shape, seed and steps.
"""
import datetime as dt
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import warnings

import icalendar
import openpyxl
from openpyxl.worksheet.table import Table

warnings.simplefilter("ignore")
CLI = sys.argv[1]
CAL = "予定表"
FIELDS = ("title", "start", "end")
POLICIES = ("skip", "skip", "sheet", "calendar")
SEEDS = (11, 23, 37, 51, 68)
STEPS = 16


def d(day, h=0, mi=0):
    return dt.datetime(2025, 5, day, h, mi)


# ---- the shapes: headers, rows (title, start, end), how dates and times are kept ----------

class Shape:
    def __init__(self, name, headers, split_times, table=False):
        self.name, self.headers, self.split_times, self.table = name, headers, split_times, table
        self.col = {h: i + 1 for i, h in enumerate(headers)}

    def settings(self):
        m = {"title": "タスク", "start_date": "開始日", "end_date": "終了日", "body": "備考",
             "start_time": "開始時刻" if self.split_times else "", "end_time": "終了時刻" if self.split_times else ""}
        return {"header_row": 1, "header_names": [v for v in m.values() if v], "header_mapping": m}

    def put(self, ws, r, title=None, start=None, end=None):
        """Writes the given values into row r as a user types them."""
        c = self.col
        if title is not None:
            ws.cell(r, c["タスク"]).value = title
        for when, date_h, time_h in ((start, "開始日", "開始時刻"), (end, "終了日", "終了時刻")):
            if when is None:
                continue
            if self.split_times:
                ws.cell(r, c[date_h]).value = dt.datetime.combine(when.date(), dt.time(0))
                ws.cell(r, c[date_h]).number_format = "yyyy/mm/dd"
                ws.cell(r, c[time_h]).value = when.time()
                ws.cell(r, c[time_h]).number_format = "h:mm"
            else:
                ws.cell(r, c[date_h]).value = when
                ws.cell(r, c[date_h]).number_format = "yyyy/mm/dd hh:mm"

    def read(self, ws, r):
        """(title, start, end) of row r as the sheet shows it."""
        c = self.col

        def when(date_h, time_h):
            v = ws.cell(r, c[date_h]).value
            if not isinstance(v, dt.datetime):
                return v
            if not self.split_times:
                return v.replace(second=0, microsecond=0)
            t = ws.cell(r, c[time_h]).value
            if isinstance(t, dt.datetime):
                t = t.time()
            return dt.datetime.combine(v.date(), t) if isinstance(t, dt.time) else (v, t)
        return (ws.cell(r, c["タスク"]).value, when("開始日", "開始時刻"), when("終了日", "終了時刻"))


TIMES = Shape("times", ["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考", "ID"], True)
NO_TIMES = Shape("no_times", ["タスク", "開始日", "終了日", "備考", "ID"], False)
TABLE = Shape("table", ["タスク", "開始日", "終了日", "開始時刻", "終了時刻", "備考", "ID", "メモ"], True, table=True)
SHAPES = (TIMES, NO_TIMES, TABLE)
START_ROWS = [("定例会議", d(1, 10), d(1, 11)), ("面談", d(2, 13), d(2, 14)),
              ("研修", d(7, 9, 30), d(7, 17)), ("月次報告", d(9, 16), d(9, 16, 45))]


def make_book(shape, path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws.append(shape.headers)
    for i, (title, start, end) in enumerate(START_ROWS, start=2):
        shape.put(ws, i, title, start, end)
    if shape.table:
        ws.cell(2, shape.col["メモ"]).value = "固定"
        ws.add_table(Table(displayName="予定", ref=f"A1:H{len(START_ROWS) + 1}"))
    wb.save(path)


# ---- reading both sides ---------------------------------------------------------------

def sheet_state(shape, book):
    """ID -> (title, start, end), and the rows still without an ID."""
    ws = openpyxl.load_workbook(book).worksheets[0]
    rows, no_id = {}, []
    for r in range(2, ws.max_row + 1):
        values = shape.read(ws, r)
        if values[0] is None:
            continue
        eid = ws.cell(r, shape.col["ID"]).value
        eid = str(eid).strip() if eid is not None else ""
        if not eid:
            no_id.append(values)
        elif eid in rows:
            raise AssertionError(f"two rows hold ID {eid}")
        else:
            rows[eid] = values
    return rows, no_id


def store_dir(run_dir):
    return os.path.join(run_dir, "store", CAL)


def ics_files(run_dir):
    folder = store_dir(run_dir)
    if not os.path.isdir(folder):
        return {}
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}


def event_of(raw):
    cal = icalendar.Calendar.from_ical(raw)
    events = cal.walk("VEVENT")
    assert len(events) == 1, "one appointment per file"
    return cal, events[0]


def event_id(ev):
    m = re.search(r"(?:^|\n)ID:([^\n]*)", str(ev.get("DESCRIPTION", "")))
    return m.group(1).strip() if m else None


def calendar_state(run_dir):
    """ID -> (title, start, end, has sync information), and the IDs held by two appointments."""
    out, twice = {}, []
    for raw in ics_files(run_dir).values():
        _, ev = event_of(raw)
        eid = event_id(ev)
        if eid in out:
            twice.append(eid)
        out[eid] = (str(ev.get("SUMMARY", "")), ev.decoded("DTSTART"), ev.decoded("DTEND"),
                    "X-MIRUKARE-SYNCED" in ev)
    return out, twice


# ---- the actors ---------------------------------------------------------------------------

class Sequence:
    def __init__(self, tmp, shape, seed):
        self.shape, self.seed, self.rng = shape, seed, random.Random(seed * 1000 + SHAPES.index(shape))
        self.dir = os.path.join(tmp, f"{shape.name}-{seed}")
        os.makedirs(self.dir)
        self.book = os.path.join(self.dir, "book.xlsx")
        self.conf = os.path.join(self.dir, "config.json")
        with open(self.conf, "w", encoding="utf-8") as f:
            json.dump(shape.settings(), f, ensure_ascii=False)
        make_book(shape, self.book)
        self.agreed = {}  # ID -> {field: value both sides last agreed on}; None: no sync information
        self.steps = []
        self.counter = 0
        self.failures = []
        self.last_conflicts = []

    def fail(self, what):
        self.failures.append(f"{self.shape.name} seed {self.seed}: {what}\n    steps: {'; '.join(self.steps)}")

    def label(self, side):
        self.counter += 1
        return f"{side}{self.counter}"

    def new_times(self, start, end):
        """Another start and end: moved by days, moved within the day, a new end or a new start."""
        kind = self.rng.choice(("days", "hours", "end", "start"))
        if kind == "days":
            delta = dt.timedelta(days=self.rng.choice((-2, -1, 1, 2, 3)))
            return start + delta, end + delta, f"moved {delta.days:+d}d"
        length = end - start
        if kind == "hours":
            hour = self.rng.choice([h for h in range(8, 17) if h != start.hour])
            new = start.replace(hour=hour, minute=self.rng.choice((0, 30)))
            return new, new + length, f"start {new:%H:%M}"
        minutes = self.rng.choice([m for m in (30, 60, 90, 150) if dt.timedelta(minutes=m) != length])
        if kind == "start":
            return end - dt.timedelta(minutes=minutes), end, f"start {minutes}m before the end"
        return start, start + dt.timedelta(minutes=minutes), f"end +{minutes}m"

    # The user, in the workbook: new values into row r, or a new row at r.
    def put_sheet(self, r, title=None, start=None, end=None):
        wb = openpyxl.load_workbook(self.book)
        ws = wb.worksheets[0]
        self.shape.put(ws, r, title, start, end)
        if self.shape.table:
            table = ws.tables["予定"]
            last = int(re.search(r"\d+$", table.ref).group(0))
            if r > last:  # typed below the table, which takes the row as Excel does
                table.ref = f"A1:H{r}"
                if table.autoFilter is not None:
                    table.autoFilter.ref = table.ref
        wb.save(self.book)

    def edit_sheet(self):
        ws = openpyxl.load_workbook(self.book).worksheets[0]
        rows = [r for r in range(2, ws.max_row + 1) if ws.cell(r, self.shape.col["タスク"]).value is not None]
        done = []
        for _ in range(self.rng.choice((1, 1, 2))):
            if self.rng.random() < 0.15:
                r = max(rows) + 1
                rows.append(r)
                start = d(self.rng.randint(10, 20), self.rng.choice((9, 11, 14)))
                title = f"追加{self.label('s')}"
                self.put_sheet(r, title, start, start + dt.timedelta(hours=1))
                done.append(f"sheet adds row {r} {title}")
                continue
            r = self.rng.choice(rows)
            title, start, end = self.shape.read(openpyxl.load_workbook(self.book).worksheets[0], r)
            if self.rng.random() < 0.5:
                new = f"{base_title(title)}-{self.label('s')}"
                self.put_sheet(r, title=new)
                done.append(f"sheet row {r} title {new}")
            else:
                start2, end2, how = self.new_times(start, end)
                self.put_sheet(r, start=start2, end=end2)
                done.append(f"sheet row {r} {how}")
        self.steps.append(", ".join(done))

    # Another program, in the store's files; it writes the whole file again, as such programs do.
    def put_calendar(self, name, title=None, start=None, end=None, drop=False):
        path = os.path.join(store_dir(self.dir), name)
        cal, ev = event_of(open(path, "rb").read())
        if title is not None:
            ev["SUMMARY"] = icalendar.vText(title)
        for key, value in (("DTSTART", start), ("DTEND", end)):
            if value is not None:
                del ev[key]
                ev.add(key, value)
        if drop:  # as a program that keeps only the properties it knows
            del ev["X-MIRUKARE-SYNCED"]
        with open(path, "wb") as f:
            f.write(cal.to_ical())

    def edit_calendar(self):
        files = ics_files(self.dir)
        # in the order of their rows: file names and IDs are new each time, the rows are not
        rows = list(sheet_state(self.shape, self.book)[0])
        order = sorted(files, key=lambda n: rows.index(event_id(event_of(files[n])[1])))
        done = []
        for name in self.rng.sample(order, min(len(files), self.rng.choice((1, 1, 2)))):
            _, ev = event_of(files[name])
            change, what = {}, []
            roll = self.rng.random()
            if roll < 0.45:
                change["title"] = f"{base_title(str(ev['SUMMARY']))}-{self.label('c')}"
                what.append(f"title {change['title']}")
            elif roll < 0.9:
                change["start"], change["end"], how = self.new_times(ev.decoded("DTSTART"), ev.decoded("DTEND"))
                what.append(how)
            if self.rng.random() < 0.12 and "X-MIRUKARE-SYNCED" in ev:
                change["drop"] = True
                what.append("sync information dropped")
            if what:
                self.put_calendar(name, **change)
                done.append(f"calendar {ev['SUMMARY']} " + " & ".join(what))
        self.steps.append(", ".join(done) or "calendar untouched")

    # A run of mirukare-cli, and every check on what it did.
    def run(self, transfer, policy):
        command = "export" if transfer else "import"
        options = ["--delete", "no"] if transfer else ["--add", "no", "--mark", "no"]
        self.steps.append(f"{command} --conflicts {policy}")
        sheet, new_rows = sheet_state(self.shape, self.book)
        cal, _ = calendar_state(self.dir)
        book_before, files_before = open(self.book, "rb").read(), ics_files(self.dir)

        p = subprocess.run([CLI, "--config", self.conf, "--store", os.path.join(self.dir, "store"), command,
                            self.book, "--calendar", CAL, "--conflicts", policy, *options],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if p.returncode != 0 or "Sanitizer" in p.stderr or "runtime error:" in p.stderr:
            self.fail(f"{command} ended with {p.returncode}: {p.stdout}{p.stderr[-2000:]}")
            return False
        reported = conflict_titles(p.stdout)
        self.last_conflicts = reported
        if os.environ.get("NEVER_REVERT_TRACE"):
            print(self.shape.name, self.seed, self.steps[-3:], "\n   ", p.stdout.replace("\n", " | "))

        sheet2, new_rows2 = sheet_state(self.shape, self.book)
        cal2, twice = calendar_state(self.dir)
        if twice:
            self.fail(f"two appointments share the IDs {twice}")
        if set(sheet2) != set(cal2):
            self.fail(f"rows and appointments differ: rows only {set(sheet2) - set(cal2)}, "
                      f"appointments only {set(cal2) - set(sheet2)}")

        for side, state in (("row", sheet2), ("appointment", cal2)):
            for eid, v in state.items():
                if isinstance(v[1], dt.datetime) and isinstance(v[2], dt.datetime) and v[2] < v[1]:
                    self.fail(f"{command} left the {side} {v[0]} ending before it starts: {v[1]} - {v[2]}")

        own, other = (sheet, cal) if transfer else (cal, sheet)
        own2, other2 = (sheet2, cal2) if transfer else (cal2, sheet2)
        expected_conflicts, carries, left = set(), bool(transfer and new_rows), 0
        for eid in sheet:
            if eid not in cal:
                continue
            a = self.agreed.get(eid)
            if a is None or not cal[eid][3]:
                carries |= any(sheet[eid][i] != cal[eid][i] for i in range(3))
                continue
            both = conflict_fields(sheet[eid], cal[eid], a)
            if both:
                expected_conflicts.add(eid)
            elif any(own[eid][i] != a[f] for i, f in enumerate(FIELDS)):
                carries = True
            left += any(f not in both and own[eid][i] == a[f] and other[eid][i] != a[f] for i, f in enumerate(FIELDS))
        titles = {sheet[e][0]: e for e in sheet}
        got_conflicts = {titles.get(t, t) for t in reported}
        if got_conflicts != expected_conflicts:
            self.fail(f"{command} reported the conflicts {sorted(reported)}, expected "
                      f"{sorted(sheet[e][0] for e in expected_conflicts)}:\n{p.stdout}")
        held = re.search(r"保留:(\d+)", p.stdout)
        if (int(held.group(1)) if held else 0) != left:
            self.fail(f"{command} counted {held.group(0) if held else '保留:0'}, expected 保留:{left}")
        if not carries and (policy == "skip" or not expected_conflicts):
            if open(self.book, "rb").read() != book_before:
                self.fail(f"{command} with nothing to carry rewrote the workbook")
            if ics_files(self.dir) != files_before:
                self.fail(f"{command} with nothing to carry rewrote .ics files: "
                          f"{sorted(n for n, b in ics_files(self.dir).items() if files_before.get(n) != b)}")

        # The run's own side is never changed by it, apart from the IDs new rows get.
        for eid in own:
            if eid in own2 and own2[eid][:3] != own[eid][:3]:
                self.fail(f"{command} changed its own side of {own[eid][0]}: {own[eid][:3]} -> {own2[eid][:3]}")
        if transfer:
            made = [v for e, v in sheet2.items() if e not in sheet]
            if sorted(made) != sorted(new_rows) or new_rows2:
                self.fail(f"the new rows {new_rows} came out as {sorted(made)}, left without ID {new_rows2}")
            for eid in set(sheet2) - set(sheet):
                if eid in cal2 and cal2[eid][:3] != sheet2[eid]:
                    self.fail(f"new row {sheet2[eid]} became the appointment {cal2[eid][:3]}")
        elif new_rows2 != new_rows:
            self.fail(f"the import changed rows without ID: {new_rows} -> {new_rows2}")

        for eid in set(sheet) & set(cal):
            a = self.agreed.get(eid)
            s, c, o2 = sheet[eid], cal[eid], other2.get(eid)
            if o2 is None:
                continue
            if a is None or not c[3]:
                # Without sync information the run's side wins, as it always did.
                if o2[:3] != own[eid][:3]:
                    self.fail(f"{command} of {s[0]} without sync information left {o2[:3]}, not {own[eid][:3]}")
                continue
            conflict = eid in got_conflicts
            chose_mine = conflict and policy == ("sheet" if transfer else "calendar")
            changed_both = conflict_fields(s, c, a)
            for i, f in enumerate(FIELDS):
                mine, theirs, now = own[eid][i], other[eid][i], o2[i]
                if conflict and policy == "skip":
                    want = theirs
                elif f in changed_both:
                    want = mine if chose_mine else theirs
                elif chose_mine and f in ("start", "end") and changed_both & {"start", "end"} and now == mine:
                    want = mine  # start and end are one range: a conflict over it settled for the run's side takes both
                elif theirs != a[f]:
                    want = theirs  # the other side's edit stays
                elif mine != a[f]:
                    want = mine  # the run's own edit arrives
                else:
                    want = theirs
                if now != want:
                    why = ("reverted the other side's edit" if now == a[f] and theirs != a[f] else
                           "did not carry its side's edit" if want == mine else "wrote another value")
                    self.fail(f"{command} {why} of {f} in {s[0]} (agreed {a[f]}, sheet {s[i]}, calendar {c[i]}): "
                              f"now {now}, expected {want}")

        # What both sides agree on now.
        for eid in sheet2:
            if eid not in cal2 or not cal2[eid][3]:
                self.agreed[eid] = None
                continue
            before = self.agreed.get(eid)
            if before is None or eid not in sheet or eid not in cal or not cal[eid][3]:
                if sheet2[eid] != cal2[eid][:3]:
                    self.fail(f"{command} stored sync information on {sheet2[eid][0]} while the sides differ: "
                              f"{sheet2[eid]} / {cal2[eid][:3]}")
                self.agreed[eid] = dict(zip(FIELDS, sheet2[eid]))
                continue
            if eid in got_conflicts and policy == "skip":
                continue
            settled = conflict_fields(sheet[eid], cal[eid], before) if eid in got_conflicts else set()
            for i, f in enumerate(FIELDS):
                if sheet2[eid][i] == cal2[eid][i]:
                    before[f] = sheet2[eid][i]
                elif f in settled:
                    # settled either way: the next run in the other direction carries it
                    before[f] = own[eid][i]
        return True

    def play(self):
        self.run(True, "skip")
        for _ in range(STEPS):
            if self.failures:
                return
            roll = self.rng.random()
            if roll < 0.3:
                self.edit_sheet()
            elif roll < 0.6:
                self.edit_calendar()
            else:
                self.run(roll < 0.8, self.rng.choice(POLICIES))
        # Both directions once more: the sides then differ only where a conflict was skipped,
        # and a third run has nothing left to carry.
        self.run(True, "skip")
        self.run(False, "skip")
        if self.run(True, "skip"):
            sheet, _ = sheet_state(self.shape, self.book)
            cal, _ = calendar_state(self.dir)
            apart = {sheet[e][0] for e in sheet if e in cal and sheet[e] != cal[e][:3]}
            if apart != set(self.last_conflicts):
                self.fail(f"after both runs the sides still differ on {sorted(apart)}, "
                          f"conflicts skipped: {sorted(self.last_conflicts)}")

    def script(self, steps):
        """Plays ("sheet", row, values), ("calendar", title, values) and (run, policy) steps."""
        for step in steps:
            if step[0] == "sheet":
                self.put_sheet(step[1], **step[2])
            elif step[0] == "calendar":
                name = next(n for n, raw in ics_files(self.dir).items()
                            if str(event_of(raw)[1]["SUMMARY"]) == step[1])
                self.put_calendar(name, **step[2])
            if step[0] in ("sheet", "calendar"):
                self.steps.append(f"{step[0]} {step[1]} {step[2]}")
            elif not self.run(step[0] == "export", step[1]):
                return


# Sequences that once reverted an edit or wrote a range neither side made: the shortest
# that showed each fault, kept so that it stays mended.
SCRIPTED = [
    # The calendar moved the meeting, the sheet changed its end: one conflict over the
    # range; settled for the sheet, the import leaves the row's whole range as it is.
    ("a moved meeting and a new end, settled for the sheet", TIMES,
     [("export", "skip"), ("sheet", 2, {"end": d(1, 10, 30)}),
      ("calendar", "定例会議", {"start": d(1, 13, 30), "end": d(1, 14, 30)}), ("import", "sheet")]),
    # The other way round, settled for the calendar: the transfer writes no start beside
    # the calendar's end.
    ("a moved row and a new end, settled for the calendar", TIMES,
     [("export", "skip"), ("sheet", 2, {"start": d(1, 13, 30), "end": d(1, 14, 30)}),
      ("calendar", "定例会議", {"end": d(1, 10, 30)}), ("export", "calendar")]),
    # The sheet shortened the meeting from its end, the calendar from its start, past the
    # sheet's new end: no run merges the two into an end before the start, or drops one.
    ("a new end and a later new start, transfer", TIMES,
     [("export", "skip"), ("sheet", 2, {"end": d(1, 10, 15)}),
      ("calendar", "定例会議", {"start": d(1, 10, 30)}), ("export", "skip")]),
    ("a new end and a later new start, import", TIMES,
     [("export", "skip"), ("sheet", 2, {"end": d(1, 10, 15)}),
      ("calendar", "定例会議", {"start": d(1, 10, 30)}), ("import", "skip")]),
    ("a new end and a new start that would fit, import", TIMES,
     [("export", "skip"), ("sheet", 2, {"end": d(1, 12)}),
      ("calendar", "定例会議", {"start": d(1, 10, 30)}), ("import", "skip")]),
    # An appointment that lost its sync information, taken in by an import, is not saved
    # again by a transfer that has nothing to carry.
    ("an unchanged transfer after the import stamped an appointment", NO_TIMES,
     [("export", "skip"), ("calendar", "面談", {"start": d(1, 13), "end": d(1, 14), "drop": True}),
      ("import", "skip"), ("export", "skip")]),
]

def conflict_fields(sheet_v, cal_v, a):
    """The fields of one ID changed on both sides since they agreed on `a`, differently.
    Start and end are one range: where each side changed part of it, differently, every
    part that differs is in conflict."""
    both = {f for i, f in enumerate(FIELDS) if sheet_v[i] != a[f] and cal_v[i] != a[f] and sheet_v[i] != cal_v[i]}
    rng = [i for i, f in enumerate(FIELDS) if f in ("start", "end")]
    if (any(sheet_v[i] != a[FIELDS[i]] and sheet_v[i] != cal_v[i] for i in rng) and
            any(cal_v[i] != a[FIELDS[i]] and cal_v[i] != sheet_v[i] for i in rng)):
        both |= {FIELDS[i] for i in rng if sheet_v[i] != cal_v[i]}
    return both


def base_title(title):
    """A title without the mark of its last edit, so that titles stay short and unique."""
    return re.sub(r"-[sc]\d+$", "", title)


def conflict_titles(out):
    """The titles the completion lists as changed on both sides."""
    m = re.search(r"Excel とカレンダーの両方で変更された予定（(\d+) 件）:\n((?:件名: .*\n?)*)", out)
    if not m:
        return []
    return [line[len("件名: "):] for line in m.group(2).splitlines()]


def main():
    seeds = [int(s) for s in os.environ.get("NEVER_REVERT_SEEDS", "").split(",") if s] or SEEDS
    names = [s for s in os.environ.get("NEVER_REVERT_SHAPES", "").split(",") if s]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for shape in SHAPES:
            if names and shape.name not in names:
                continue
            for seed in seeds:
                seq = Sequence(tmp, shape, seed)
                try:
                    seq.play()
                except Exception as e:  # one broken sequence must not hide the others
                    seq.fail(f"{type(e).__name__}: {e}")
                failures += [f"{shape.name} seed {seed}: {f}" for f in seq.failures[:3]]
        for i, (name, shape, steps) in enumerate(SCRIPTED):
            seq = Sequence(tmp, shape, -1 - i)
            seq.script(steps)
            failures += [f"{name}: {f}" for f in seq.failures[:3]]
    for f in failures:
        print("FAIL:", f)
    print("OK" if not failures else f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
