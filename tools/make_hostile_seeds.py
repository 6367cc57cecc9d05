#!/usr/bin/python3
"""Writes the hostile shapes of files into fuzz/seeds: workbooks whose parts inflate to
bombs, carry broken UTF-8, two entries under one name or a header up to column XFD, and
the same troubles in single parts and in iCalendar files.

  tools/make_hostile_seeds.py        (from the repository's root)
"""
import io
import os
import re
import zipfile

import openpyxl

SEEDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "seeds")
NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'


def base_book(header=("タスク", "開始日", "終了日", "備考", "ID")):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(list(header))
    ws.append(["会議", "2030-05-01", "2030-05-01", "メモ", None])
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def rewrite(book, changes=None, duplicate=None):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(book)) as zin, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for info in zin.infolist():
            data = zin.read(info.filename)
            c = (changes or {}).get(info.filename)
            z.writestr(info.filename, c(data) if callable(c) else (data if c is None else c))
        for name, c in (changes or {}).items():
            if name not in zin.namelist():
                z.writestr(name, c)
        if duplicate:
            z.writestr(duplicate, zin.read(duplicate))
    return out.getvalue()


def put(target, name, data):
    with open(os.path.join(SEEDS, target, name), "wb") as f:
        f.write(data)


def inline_a2(text):
    return lambda xml: re.sub(rb'<c r="A2"[^>]*>.*?</c>',
                              b'<c r="A2" t="inlineStr"><is><t>' + text + b"</t></is></c>", xml, count=1, flags=re.S)


book = base_book()
put("workbook", "styles_bomb.xlsx", rewrite(book, {"xl/styles.xml": (
    f'<?xml version="1.0" encoding="UTF-8"?><styleSheet {NS}><cellXfs>'.encode() + b"<xf/>" * 2_500_000 +
    b"</cellXfs></styleSheet>")}))
put("workbook", "duplicate_part.xlsx", rewrite(book, duplicate="xl/worksheets/sheet1.xml"))
shared = {
    "xl/sharedStrings.xml": f'<sst {NS}><si><t>'.encode() + b"\xff\xfe</t></si></sst>",
    "xl/worksheets/sheet1.xml": lambda x: re.sub(rb'<c r="A2"[^>]*>.*?</c>', b'<c r="A2" t="s"><v>0</v></c>', x,
                                                 count=1, flags=re.S),
    "xl/_rels/workbook.xml.rels": lambda x: x.replace(b"</Relationships>", (
        b'<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
        b'sharedStrings" Target="sharedStrings.xml"/></Relationships>')),
}
put("workbook", "bad_utf8_shared_string.xlsx", rewrite(book, shared))
put("workbook", "lone_surrogate_sheet.xlsx",
    rewrite(book, {"xl/worksheets/sheet1.xml": inline_a2(b"\xed\xa0\x80")}))
put("workbook", "header_to_xfd.xlsx", base_book(["タスク", "開始日", "終了日", "備考"] +
                                                [f"c{i}" for i in range(5, 16385)]))
sheet16 = ('\ufeff<?xml version="1.0" encoding="UTF-16"?><worksheet ' + NS + '><sheetData>' +
           "<x/>" * 6_000_000 + "</sheetData></worksheet>").encode("utf-16-le")
put("workbook", "utf16_sheet_bomb.xlsx", rewrite(book, {"xl/worksheets/sheet1.xml": sheet16}))

sheet = f'<worksheet {NS}><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>'.encode()
end = b"</t></is></c></row></sheetData></worksheet>"
put("sheet_xml", "bad_utf8.xml", sheet + b"a\xff\xfeb" + end)
put("sheet_xml", "lone_surrogate.xml", sheet + b"\xed\xa0\x80" + end)
put("sheet_xml", "escapes.xml", sheet + b"_xD83D__xDE00_ _xD800_ _xFFFE_ _x0001_" + end)
put("shared_strings", "bad_utf8.xml", f'<sst {NS}><si><t>'.encode() + b"\xc3\x28" + b"</t></si></sst>")
put("styles", "tiny_elements.xml", f'<styleSheet {NS}><cellXfs>'.encode() + b"<xf/>" * 50_000 +
    b"</cellXfs></styleSheet>")

event = (b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:20300501T100000\r\n"
         b"SUMMARY:%s\r\nDESCRIPTION:[ManagedByApp]\\nID:x\\n%s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
put("ical", "bad_utf8.ics", event % (b"a\xff\xfeb", b"\xc3\x28"))
put("ical", "surrogates.ics", event % (b"\xed\xa0\x80", "\ufffe\uffff".encode()))
