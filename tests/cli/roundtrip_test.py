#!/usr/bin/python3
"""Round trips through mirukare-cli: sheets of the shapes users keep, transfers and imports
alternating against a calendar store in a temporary directory, a calendar-side actor that
moves appointments across times and days and edits titles, and one checker that compares
every cell (value or formula text, kind, number format, fill) with openpyxl. Workbooks whose
formulas the import fed are recalculated by LibreOffice, which must show the new values.

  roundtrip_test.py CLI CORPUS_DIR
"""
import csv
import datetime as dt
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata
import warnings
import zipfile
from collections import namedtuple

import openpyxl
from openpyxl.formatting.rule import FormulaRule
from openpyxl.styles import Border, PatternFill, Side
from openpyxl.worksheet.datavalidation import DataValidation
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
    with the symbols the transfer replaces and one whose first line is a meeting ID, a
    date-time in the date column, a date in its own number format."""
    ws.append(HEADERS + ["担当", "件数"])
    ws.append(["定例会議", d(2025, 5, 1), d(2025, 5, 1), dt.time(10, 0), dt.time(11, 30),
               "10:00→11:00 ※要確認", None, "田中", 3])
    ws.append(["出張", d(2025, 5, 2, 9, 30), d(2025, 5, 3, 18, 0), None, None, "新幹線", None, "佐藤", 1.5])
    ws.append([])
    ws.append(["未定の件", "未定", None, None, None, None, None, "田中", None])
    ws.append(["月次報告", d(2025, 5, 20), d(2025, 5, 20), None, None, "ID: 812 3456 7890\nパスコード: 4321",
               None, None, 2])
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


def numeric_ids(ws):
    """An ID column kept as numbers, as a list numbered by hand."""
    ws.append(HEADERS)
    ws.append(["会議", d(2025, 6, 5), d(2025, 6, 5), "10:00", "11:00", None, 123])
    ws.append(["面談", d(2025, 6, 6), d(2025, 6, 6), "13:00", "14:00", None, 124])
    ws.append(["研修", d(2025, 6, 9), d(2025, 6, 9), "09:00", "17:00", None, None])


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
    ws.append(["棚卸", d(2025, 7, 3, 13, 0), d(2025, 7, 3, 15, 0), None, None])
    for r in (2, 3, 4):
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


def totals(ws):
    """A table with a totals row that counts its rows: new rows go into the table above it."""
    ws.append(HEADERS + ["件数"])
    ws.append(["会議", d(2025, 8, 4), d(2025, 8, 4), dt.time(10), dt.time(11), None, None, 1])
    ws.append(["打合せ", d(2025, 8, 5), d(2025, 8, 5), dt.time(14), dt.time(15), None, None, 1])
    ws.append(["週報", d(2025, 8, 6), d(2025, 8, 6), dt.time(9), dt.time(10), None, None, 1])
    ws.append(["合計", None, None, None, None, None, None, "=SUBTOTAL(103,A2:A4)"])
    for r in (2, 3, 4):
        ws.cell(r, 4).number_format = ws.cell(r, 5).number_format = "hh:mm"
        ws.cell(r, 2).number_format = ws.cell(r, 3).number_format = "yyyy/mm/dd"
    t = Table(displayName="集計表", ref="A1:H5")
    t.totalsRowCount = 1
    ws.add_table(t)


def flagged_template(ws):
    """The first data row carries an earlier delete flag; a new row must not inherit it."""
    ws.append(HEADERS + ["削除候補"])
    ws.append(["古い予定", d(2025, 9, 1), d(2025, 9, 1), None, None, None, "gone-1", "削除候補"])
    ws.append(["会議", d(2025, 9, 2), d(2025, 9, 2), "10:00", "11:00", None, None, None])
    red = PatternFill("solid", fgColor="FFFFC7CE")
    for c in range(1, 6):
        ws.cell(2, c).fill = red


def formulas(ws):
    """The end an hour after the start and the weekday, both computed: an import that
    moves an appointment feeds them."""
    ws.append(HEADERS + ["曜日"])
    for r, (title, day, hour) in enumerate([("定例会議", 2, 10), ("面談", 3, 13), ("報告会", 4, 16)], start=2):
        ws.append([title, d(2025, 6, day), d(2025, 6, day), dt.time(hour), f"=D{r}+TIME(1,0,0)", None, None,
                   f'=TEXT(B{r},"aaa")'])
        ws.cell(r, 2).number_format = ws.cell(r, 3).number_format = "yyyy/mm/dd"
        ws.cell(r, 4).number_format = ws.cell(r, 5).number_format = "h:mm"


def formulas_results(book):
    """The results Excel stores with the formulas (2025-06-02 is a Monday)."""
    values = {}
    for r, (hour, weekday) in enumerate([(11, "月"), (14, "火"), (17, "水")], start=2):
        values[f"E{r}"] = ("n", repr(hour / 24))
        values[f"H{r}"] = ("str", weekday)
    store_results(book, values)


def formula_title(ws):
    """The title computed from another column."""
    ws.append(HEADERS + ["相手"])
    for r, (day, who) in enumerate([(10, "田中"), (11, "佐藤")], start=2):
        ws.append([f'=H{r}&"様 打合せ"', d(2025, 6, day), d(2025, 6, day), "10:00", "11:00", None, None, who])


def formula_title_results(book):
    store_results(book, {"A2": ("str", "田中様 打合せ"), "A3": ("str", "佐藤様 打合せ")})


def wrapped(ws):
    """Headers wrapped with Alt+Enter, named so in the settings, and two columns headed 備考."""
    ws.append(["タスク", "開始日", "終了日", "開始\n時刻", "終了\n時刻", "備考", "ID", "備考"])
    ws.append(["会議", d(2025, 6, 16), d(2025, 6, 16), dt.time(10), dt.time(11, 30), "議事録", None, "社外秘"])
    ws.append(["面談", d(2025, 6, 17), d(2025, 6, 17), dt.time(13), dt.time(14), None, None, None])
    ws.append(["研修", d(2025, 6, 18), d(2025, 6, 18), dt.time(9), dt.time(17), None, None, "別紙"])
    for r in (2, 3, 4):
        ws.cell(r, 2).number_format = ws.cell(r, 3).number_format = "yyyy/mm/dd"
        ws.cell(r, 4).number_format = ws.cell(r, 5).number_format = "h:mm"


def cells_reversed(book):
    """Row 2's cells stored last column first, as some programs write them."""
    def reverse(xml):
        def flip(m):
            cells = re.findall(r"<c [^>]*?(?:/>|>.*?</c>)", m.group(2))
            return m.group(1) + "".join(reversed(cells)) + m.group(3)
        return re.sub(r'(<row r="2"[^>]*>)(.*?)(</row>)', flip, xml, count=1)
    rewrite_sheet(book, reverse)


def japanese_dates(ws):
    """Dates and times typed as Japanese text, and a row whose date is not known yet."""
    ws.append(HEADERS)
    ws.append(["年月日", "2027年1月12日", "2027年1月12日", "10時00分", "11時30分", None, None])
    ws.append(["曜日付き", "2027/01/12(火)", "2027/01/12(火)", "午後3時", "午後4時", None, None])
    ws.append(["令和", "令和9年1月13日", "令和9年1月13日", "１０：００", "１１：００", None, None])
    ws.append(["略号", "R9.1.14", "R9.1.14", "9:00", "10:00", None, None])
    ws.append(["ドット", "2027.1.15", "2027.1.15", "9:00", "9:30", None, None])
    ws.append(["年なし", "1/14", "1/14", "13:00", "14:00", None, None])
    ws.append(["日程調整中", "未定", None, None, None, None, None])


def ranges(ws):
    """A list with a filter, a drop-down list, a conditional format, a print area, and
    borders drawn down to row 30."""
    ws.append(HEADERS)
    ws.append(["会議", d(2025, 9, 8), d(2025, 9, 8), "10:00", "11:00", "社内", None])
    ws.append(["面談", d(2025, 9, 9), d(2025, 9, 9), "13:00", "14:00", "社外", None])
    thin = Side(style="thin")
    for r in range(2, 31):
        for c in range(1, 8):
            ws.cell(r, c).border = Border(top=thin, bottom=thin, left=thin, right=thin)
    dv = DataValidation(type="list", formula1='"社内,社外"')
    ws.add_data_validation(dv)
    dv.add("F2:F3")
    ws.conditional_formatting.add("A2:G3", FormulaRule(formula=['$F2="社外"'], fill=PatternFill("solid", fgColor="FFFFEB9C")))
    ws.auto_filter.ref = "A1:G3"
    ws.print_area = "A1:G3"


def ranges_grown(name, book, row):
    """The new row joined every range that ended on the last data row."""
    wb = openpyxl.load_workbook(book)
    ws = wb.worksheets[0]
    got = {
        "filter": ws.auto_filter.ref,
        "validation": [str(v.sqref) for v in ws.data_validations.dataValidation],
        "format": [str(r.sqref) for r in ws.conditional_formatting],
        "print": str(ws.print_area),
    }
    got["print"] = re.findall(r"\$A\$1:\$G\$\d+", got["print"])
    want = {"filter": f"A1:G{row}", "validation": [f"F2:F{row}"], "format": [f"A2:G{row}"],
            "print": [f"$A$1:$G${row}"]}
    check(got == want, f"{name}: ranges after the new row {row}: {got}, not {want}")


def totals_moved(name, book, row):
    """The new row went into the table; the totals row moved below it and counts it."""
    wb = openpyxl.load_workbook(book)
    ws = wb.worksheets[0]
    t = ws.tables["集計表"]
    check(t.ref == f"A1:H{row + 1}", f"{name}: the table is {t.ref}, not A1:H{row + 1}")
    check(ws.cell(row + 1, 1).value == "合計" and ws.cell(row + 1, 8).value == f"=SUBTOTAL(103,A2:A{row})",
          f"{name}: row {row + 1} is {[c.value for c in ws[row + 1]]}")
    recalculated.append((name, book, {(row + 1, 8): str(row - 1)}))


# name, builder, settings, 1904, import runs (a title block is read by the transfer only),
# a step after saving (results stored with formulas, cells reordered), what the first
# transfer skips, and a check of the ranges once a new row came in.
Shape = namedtuple("Shape", "name build conf epoch_1904 imports post skipped after_add")
Shape.__new__.__defaults__ = (None, 0, None)
SHAPES = [
    Shape("groups", groups, settings(), False, True, skipped=1),
    Shape("padded_ids", padded_ids, settings(), False, True),
    Shape("numeric_ids", numeric_ids, settings(), False, True),
    Shape("title_block", title_block, settings(header_row=None), False, False),
    Shape("no_times", no_times, settings(no_times=True), False, True),
    Shape("table", table, settings(), False, True),
    Shape("totals", totals, settings(), False, True, after_add=totals_moved),
    Shape("flagged_template", flagged_template, settings(), False, True),
    Shape("formulas", formulas, settings(), False, True, post=formulas_results),
    Shape("formula_title", formula_title, settings(), False, True, post=formula_title_results),
    Shape("wrapped", wrapped, settings(extra={"start_time": "開始\n時刻", "end_time": "終了\n時刻"}), False, True,
          post=cells_reversed),
    Shape("japanese_dates", japanese_dates, settings(), False, True, skipped=1),
    Shape("ranges", ranges, settings(), False, True, after_add=ranges_grown),
    Shape("epoch_1904", groups, settings(), True, True, skipped=1),
]

# (shape, workbook copy, {(row, column): text LibreOffice must show}) for one pass at the end.
recalculated = []


# ---- workbook surgery openpyxl cannot do ---------------------------------------------

def rewrite_sheet(book, change):
    """Rewrites the first sheet's XML of a workbook in place."""
    with zipfile.ZipFile(book) as z:
        entries = [(i, z.read(i.filename)) for i in z.infolist()]
    with zipfile.ZipFile(book, "w", zipfile.ZIP_DEFLATED) as z:
        for info, data in entries:
            if info.filename == "xl/worksheets/sheet1.xml":
                data = change(data.decode("utf-8")).encode("utf-8")
            z.writestr(info, data)


def store_results(book, values):
    """Stores formula results (ref -> (type, text)), as Excel saves them with the formulas."""
    def put(xml):
        for ref, (kind, text) in values.items():
            attr = ' t="str"' if kind == "str" else ""
            xml, n = re.subn(rf'<c r="{ref}"([^>]*)><f>(.*?)</f><v\s*/?>(?:</v>)?</c>',
                             lambda m: f'<c r="{ref}"{m.group(1)}{attr}><f>{m.group(2)}</f><v>{text}</v></c>', xml)
            assert n == 1, ref
        return xml
    rewrite_sheet(book, put)


# ---- reading a row's dates as the sheet shows them ------------------------------------

def nearest_year(month, day):
    today = dt.date.today()
    best = None
    for y in (today.year - 1, today.year, today.year + 1):
        try:
            c = dt.date(y, month, day)
        except ValueError:
            continue
        if best is None or abs((c - today).days) <= abs((best - today).days):
            best = c
    return best


def text_date(t):
    """The date of the texts this test and the import write."""
    t = unicodedata.normalize("NFKC", t).strip()
    t = re.sub(r"\((.)(曜日?)?\)$", "", t).strip()
    m = re.fullmatch(r"(?:(令和)(\d+)年|[Rr](\d+)\.|(\d{4})[-/.年])(\d{1,2})[-/.月](\d{1,2})日?(?: 00:00:00)?", t)
    if m:
        year = int(m.group(4)) if m.group(4) else 2018 + int(m.group(2) or m.group(3))
        return dt.date(year, int(m.group(5)), int(m.group(6)))
    m = re.fullmatch(r"(\d{1,2})/(\d{1,2})", t)
    if m:
        return nearest_year(int(m.group(1)), int(m.group(2)))
    raise ValueError(t)


def text_time(t):
    t = unicodedata.normalize("NFKC", t).strip()
    m = re.fullmatch(r"(午前|午後)?\s*(\d{1,2})(?::(\d{2})(?::\d{2})?|時(?:(\d{1,2})分)?)", t)
    if not m:
        raise ValueError(t)
    hour = int(m.group(2)) + (12 if m.group(1) == "午後" else 0)
    return dt.time(hour, int(m.group(3) or m.group(4) or 0))


def when(date_value, time_value):
    """A start or end from its date cell and time cell; none when the date cell is empty."""
    if date_value is None:
        return None
    if isinstance(date_value, dt.datetime):
        day, own = date_value.date(), date_value.time()
    else:
        day, own = text_date(str(date_value)), dt.time(0)
    if time_value is None:
        return dt.datetime.combine(day, own)
    at = time_value if isinstance(time_value, dt.time) else text_time(str(time_value))
    return dt.datetime.combine(day, at)


def ical_time(value):
    return dt.datetime.strptime(value, "%Y%m%dT%H%M%S")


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

    def files(self):
        folder = os.path.join(self.store, CAL)
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            path = os.path.join(folder, name)
            yield path, open(path, encoding="utf-8", newline="").read()

    def events(self):
        """ID -> (summary, start, end) of every appointment in the store."""
        out = {}
        ids = []
        for _, raw in self.files():
            text = re.sub(r"\r?\n[ \t]", "", raw)
            eid = re.search(r"\]\\nID:([^\\\r\n]*)", text).group(1).strip()
            ids.append(eid)
            get = lambda k: (re.search(rf"^{k}[;:][^\r\n]*", text, re.M) or [""])[0]
            out[eid] = (get("SUMMARY"), get("DTSTART").split(":")[-1], get("DTEND").split(":")[-1])
        check(len(ids) == len(set(ids)), f"{self.dir}: two appointments share an ID: {sorted(ids)}")
        return out

    def edit_event(self, eid, pattern, repl):
        for path, text in self.files():
            if re.search(rf"\\nID:{re.escape(eid)}(\\n|\r|\n)", re.sub(r"\r?\n[ \t]", "", text)):
                with open(path, "w", encoding="utf-8", newline="") as f:
                    f.write(re.sub(pattern, repl, text, flags=re.M))
                return
        failures.append(f"no appointment {eid}")

    def move_event(self, eid, start, end):
        """The appointment moved in the calendar program to start..end (wall clock)."""
        self.edit_event(eid, r"^(DTSTART[^:\r\n]*:)\d{8}T\d{6}", lambda m: m.group(1) + start.strftime("%Y%m%dT%H%M%S"))
        self.edit_event(eid, r"^(DTEND[^:\r\n]*:)\d{8}T\d{6}", lambda m: m.group(1) + end.strftime("%Y%m%dT%H%M%S"))


def cells(book):
    """ref -> (value or formula text, kind, number format, fill) of every cell holding a value or a fill."""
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


def id_text(value):
    """A cell's ID as the runs compare it: its trimmed text, numbers in their digits."""
    if isinstance(value, bool) or value is None:
        return ""
    if isinstance(value, (int, float)):
        return str(int(value)) if float(value).is_integer() else str(value)
    return str(value).strip()


def same_bytes(a, b):
    return open(a, "rb").read() == open(b, "rb").read()


def is_formula(value):
    return isinstance(value, str) and value.startswith("=")


def shape_runs(tmp, shape):
    name, conf, header_row = shape.name, shape.conf, shape.conf.get("header_row", 2)
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    if shape.epoch_1904:
        wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    shape.build(ws)
    run = Run(tmp, name, conf)
    book = os.path.join(run.dir, "book.xlsx")
    wb.save(book)
    if shape.post:
        shape.post(book)

    # A transfer changes only the ID column: its header and the cells of new IDs; an ID a
    # cell already holds, as text or as a number, stays as it is.
    s0 = cells(book)
    out = run.cli("export", book)
    s1 = cells(book)
    id_col = header_col(s1, "ID", header_row)
    check(id_col is not None, f"{name}: no ID header in row {header_row}")
    seen, copies = set(), set()  # a row copied with its ID gets a new one
    for r in sorted((r for r in s0 if col_of(r) == id_col and row_of(r) > header_row), key=row_of):
        if id_text(s0[r][0]) in seen:
            copies.add(r)
        seen.add(id_text(s0[r][0]))
    outside = {r for r in changed(s0, s1)
               if col_of(r) != id_col or (id_text(s0.get(r, (None,))[0]) and r not in copies)}
    check(not outside, f"{name}: the transfer changed cells it should leave: {sorted(outside)}")
    if shape.skipped:
        check(f"読み飛ばした行: {shape.skipped}（行 " in out, f"{name}: the transfer does not tell its skipped rows: {out}")
    events = run.events()
    rows_of = {id_text(v[0]): row_of(r) for r, v in s1.items()
               if col_of(r) == id_col and row_of(r) > header_row and id_text(v[0])}
    sheet_ids = [id_text(v[0]) for r, v in s1.items() if col_of(r) == id_col and row_of(r) > header_row and id_text(v[0])]
    check(len(sheet_ids) == len(set(sheet_ids)), f"{name}: two rows share an ID: {sorted(sheet_ids)}")
    check(set(events) <= set(sheet_ids), f"{name}: appointments without a row: {set(events) - set(sheet_ids)}")
    title_col = header_col(s1, conf["header_mapping"]["title"], header_row)
    for eid, r in rows_of.items():
        # each row's ID names the appointment made from that row's title
        title = s1.get(f"{title_col}{r}", (None,))[0]
        if eid in events and not is_formula(title):
            check(events[eid][0] == f"SUMMARY:{title}", f"{name}: row {r} names {events[eid][0]}")

    for turn in range(2):
        # However often the runs alternate, nothing changes and nothing duplicates: the
        # import reads every cell as the transfer does.
        copy = book + ".before"
        shutil.copyfile(book, copy)
        if shape.imports:
            run.cli("import", book, "--add", "no", "--mark", "no")
            check(same_bytes(book, copy), f"{name}: an import without calendar change rewrote the workbook "
                                          f"(turn {turn}): {sorted(changed(s1, cells(book)))}")
        run.cli("export", book)
        check(same_bytes(book, copy), f"{name}: a repeated transfer rewrote the workbook: "
                                      f"{sorted(changed(s1, cells(book)))}")
        check(run.events() == events, f"{name}: the appointments moved over round trips (turn {turn}): "
                                      f"{events} -> {run.events()}")
    if not shape.imports:
        return

    # The calendar side: the earliest appointment moved later the same day (past its old
    # end), the next moved two days on, a third renamed. Each comes back into exactly the
    # cells that hold it, in their kind and format, and the row's own cells say what the
    # calendar says (no old end left before a new start).
    order = sorted((e for e in events if "T" in events[e][1]), key=lambda e: events[e][1])
    moves = {}
    if order:
        start = ical_time(events[order[0]][1])
        moves[order[0]] = (start.replace(hour=14, minute=0), start.replace(hour=15, minute=0))
    if len(order) > 1:
        start, end = ical_time(events[order[1]][1]), ical_time(events[order[1]][2])
        moves[order[1]] = (start + dt.timedelta(days=2), end + dt.timedelta(days=2))
    for eid, (start, end) in moves.items():
        run.move_event(eid, start, end)
    renamed = next((e for e in order[2:] if not is_formula(s1.get(f"{title_col}{rows_of[e]}", (None,))[0])), None)
    if renamed:
        run.edit_event(renamed, r"^SUMMARY:.*$", "SUMMARY:変更後の件名")
    run.cli("import", book, "--add", "no", "--mark", "no")
    s2 = cells(book)
    diff = changed(s1, s2)
    touched = {rows_of[e] for e in list(moves) + ([renamed] if renamed else [])}
    check(diff and {row_of(r) for r in diff} <= touched, f"{name}: the import changed {sorted(diff)}, rows {touched} only")
    if renamed:
        check(s2.get(f"{title_col}{rows_of[renamed]}", (None,))[0] == "変更後の件名",
              f"{name}: the new title is not in row {rows_of[renamed]}")
    for ref in diff:
        if s1.get(ref, (None,))[0] is not None and ref in s2:
            check(s1[ref][1:] == s2[ref][1:], f"{name}: {ref} changed its kind or format: {s1[ref]} -> {s2[ref]}")
            check(is_formula(s1[ref][0]) == is_formula(s2[ref][0]) and (not is_formula(s1[ref][0]) or s1[ref] == s2[ref]),
                  f"{name}: {ref} lost or changed its formula: {s1[ref]} -> {s2[ref]}")
    mapping = conf["header_mapping"]
    column = {k: header_col(s2, mapping[k], header_row) if mapping.get(k) else None
              for k in ("start_date", "start_time", "end_date", "end_time")}
    for eid, (start, end) in moves.items():
        r = rows_of[eid]
        value = lambda key: s2.get(f"{column[key]}{r}", (None,))[0] if column[key] else None
        if any(is_formula(value(k)) for k in column):
            continue  # a computed cell shows its new value once calculated (LibreOffice below)
        got = (when(value("start_date"), value("start_time")), when(value("end_date"), value("end_time")))
        check(got == (start, end), f"{name}: row {r} reads {got} after the calendar moved it to {(start, end)}")
    mapped_cols = {header_col(s2, n, header_row) for n in mapping.values() if n}
    fed = [eid for eid in moves
           if any(is_formula(v[0]) for ref, v in s2.items() if row_of(ref) == rows_of[eid] and col_of(ref) in mapped_cols)]
    if fed:
        keep = os.path.join(run.dir, "recalculated.xlsx")
        shutil.copyfile(book, keep)
        expect = {}
        headers = {v[0]: col_of(ref) for ref, v in s2.items() if row_of(ref) == header_row}
        for eid in fed:
            r, (start, end) = rows_of[eid], moves[eid]
            if "曜日" in headers:
                expect[(r, openpyxl.utils.column_index_from_string(headers["曜日"]))] = "月火水木金土日"[start.weekday()]
            if is_formula(s2.get(f"{column['end_time']}{r}", (None,))[0]):
                expect[(r, openpyxl.utils.column_index_from_string(column["end_time"]))] = end.strftime("%-H:%M")
        recalculated.append((name, keep, expect))
    after = run.events()
    out = run.cli("export", book)
    if fed:
        # The rows whose formulas have no result yet wait, and the user is told.
        check("数式の値が未計算の行" in out, f"{name}: the transfer does not tell the uncalculated rows: {out}")
    check(run.events() == after, f"{name}: the import's values did not survive the next transfer: "
                                 f"{after} -> {run.events()}")

    # A new appointment lands in the first row after the data (borders or not), never on a
    # row with content; into a table above its totals row.
    event = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:new-1\r\n"
             "DTSTAMP:20250101T000000Z\r\nDTSTART:20251001T130000\r\nDTEND:20251001T143000\r\n"
             "SUMMARY:追加\r\nDESCRIPTION:[ManagedByApp]\\nID:new-1\\nメモ\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    with open(os.path.join(run.store, CAL, "new-1.ics"), "w", encoding="utf-8", newline="") as f:
        f.write(event)
    s3 = cells(book)
    last = max(row_of(r) for r, v in s3.items() if v[0] is not None)
    new_row = last if name == "totals" else last + 1
    run.cli("import", book, "--add", "yes", "--mark", "yes")
    s4 = cells(book)
    diff = changed(s3, s4)
    moved_totals = {r for r in diff if name == "totals" and row_of(r) == new_row + 1}
    flags = {r for r in diff if row_of(r) != new_row} - moved_totals
    check(s4.get(f"{title_col}{new_row}", (None,))[0] == "追加", f"{name}: the new appointment is not in row {new_row}")
    check(id_text(s4.get(f"{id_col}{new_row}", (None,))[0]) == "new-1", f"{name}: the new row lacks its ID")
    check(not flags, f"{name}: adding a row changed {sorted(flags)}")
    check(all(v[3] is None and v[0] != "削除候補" for r, v in s4.items() if row_of(r) == new_row),
          f"{name}: the new row came as a delete candidate")
    if name == "table":
        t = openpyxl.load_workbook(book).worksheets[0].tables["予定"]
        check(t.ref == f"A1:H{new_row}", f"table: the table did not take the appended row: {t.ref}")
        hdr = [c.value for c in openpyxl.load_workbook(book).worksheets[0][1]][:8]
        check(hdr == [c.name for c in t.tableColumns], f"table: header cells {hdr} differ from the columns")
    if shape.after_add:
        shape.after_add(name, book, new_row)
    after = run.events()
    run.cli("export", book)
    check(run.events() == after, f"{name}: the new row did not read back as its appointment: {run.events()}")


def libreoffice_checks(tmp):
    """Every workbook whose formulas the import fed, as LibreOffice calculates it."""
    if not recalculated:
        return
    out_dir = os.path.join(tmp, "csv")
    profile = "file://" + os.path.join(tmp, "lo-profile")
    files = []
    for i, (name, book, _) in enumerate(recalculated):
        files.append(os.path.join(tmp, f"recalc-{i}.xlsx"))
        shutil.copyfile(book, files[-1])
    p = subprocess.run(["soffice", f"-env:UserInstallation={profile}", "--headless", "--convert-to",
                        "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", out_dir, *files],
                       capture_output=True, text=True, timeout=300)
    shown = 0
    for f, (name, _, expect) in zip(files, recalculated):
        csv_path = os.path.join(out_dir, os.path.basename(f)[:-5] + ".csv")
        if not check(os.path.exists(csv_path), f"{name}: LibreOffice made no CSV: {p.stdout}{p.stderr}"):
            continue
        rows = list(csv.reader(open(csv_path, encoding="utf-8")))
        for (r, c), want in expect.items():
            got = rows[r - 1][c - 1] if r - 1 < len(rows) and c - 1 < len(rows[r - 1]) else None
            # The weekday's name follows LibreOffice's language; the Japanese one or the English.
            english = {"月": "Mon", "火": "Tue", "水": "Wed", "木": "Thu", "金": "Fri", "土": "Sat", "日": "Sun"}
            check(got in (want, english.get(want)), f"{name}: LibreOffice shows {got!r} in row {r} column {c}, "
                                                    f"not {want!r}")
            shown += 1
    print(f"LibreOffice recalculated {shown} cells in {len(files)} workbooks")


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
        only = os.environ.get("ROUNDTRIP_SHAPES", "").split(",") if os.environ.get("ROUNDTRIP_SHAPES") else None
        for shape in SHAPES:
            if only and shape.name not in only:
                continue
            try:
                shape_runs(tmp, shape)
            except Exception as e:  # a broken shape must not hide the others
                failures.append(f"{shape.name}: {type(e).__name__}: {e}")
        libreoffice_checks(tmp)
        if not only:
            corpus_runs(tmp)
    for f in failures:
        print("FAIL:", f)
    print("OK" if not failures else f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
