#!/usr/bin/python3
"""mirukare-cli against files and servers as a hostile tester makes them: one table per layer
(workbook package, calendar texts, file replacement, CalDAV responses from a misbehaving
server of our own on 127.0.0.1, settings). Each row builds a small input, runs one command
and checks the exit code, what the program said, and the workbook (with openpyxl where it
can open it, byte for byte where it must stay as it was).

  hostile_test.py CLI
"""
import http.server
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import warnings
import zipfile

import icalendar
import openpyxl

warnings.simplefilter("ignore")
CLI = sys.argv[1]
CAL = "予定表"
HEADERS = ["タスク", "開始日", "終了日", "備考", "ID"]
SETTINGS = {"header_names": HEADERS[:4], "header_row": 1,
            "header_mapping": {"title": "タスク", "start_date": "開始日", "end_date": "終了日", "body": "備考",
                               "start_time": "", "end_time": ""}}
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


class Case:
    """One row: a folder with config.json, a workbook and a calendar store."""

    def __init__(self, tmp, name, settings=None):
        self.name = name
        self.dir = os.path.join(tmp, re.sub(r"\W", "_", name))
        os.makedirs(self.dir)
        self.conf = os.path.join(self.dir, "config.json")
        self.store = os.path.join(self.dir, "store")
        self.book = os.path.join(self.dir, "wb.xlsx")
        with open(self.conf, "w", encoding="utf-8") as f:
            json.dump(SETTINGS if settings is None else settings, f, ensure_ascii=False)

    def write_book(self, rows, header=HEADERS):
        wb = openpyxl.Workbook()
        ws = wb.active
        ws.title = "Sheet1"
        ws.append(header)
        for r in rows:
            ws.append(r)
        wb.save(self.book)

    def run(self, command, *options, store=None, timeout=120):
        """`store` False: no --store, the settings decide."""
        where = [] if store is False else ["--store", store or self.store]
        args = [CLI, "--config", self.conf, *where, command, self.book, "--calendar", CAL]
        try:
            p = subprocess.run(args + list(options), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            failures.append(f"{self.name}: {command} did not end within {timeout} s")
            return -1, ""
        out = (p.stdout + p.stderr).decode("utf-8", "replace")
        check("Sanitizer" not in out and "runtime error:" not in out, f"{self.name}: {out}")
        return p.returncode, out

    def ics(self, name, uid, summary=b"", description=b"", start=b"20300501T100000", extra=b""):
        folder = os.path.join(self.store, CAL)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//hostile//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                    b"\r\nDTSTAMP:20300101T000000Z\r\nDTSTART:" + start + b"\r\nDTEND:" + start[:9] +
                    b"110000\r\nSUMMARY:" + summary + b"\r\nDESCRIPTION:[ManagedByApp]\\nID:" + uid + b"\\n" +
                    description + b"\r\n" + extra + b"END:VEVENT\r\nEND:VCALENDAR\r\n")
        return path

    def events(self):
        folder = os.path.join(self.store, CAL)
        out = []
        for n in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if n.endswith(".ics"):
                with open(os.path.join(folder, n), "rb") as f:
                    out.append((n, f.read()))
        return out


def expect(case, code, out, want_code, *says):
    check(code == want_code, f"{case.name}: exit {code}, wanted {want_code}: {out}")
    for s in says:
        check(s in out, f"{case.name}: the output does not say {s!r}: {out}")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def patch_zip(path, changes, duplicate=None):
    """Rewrites the zip with some entries' bytes changed (name -> bytes or bytes -> bytes);
    `duplicate` adds a second entry under an existing name."""
    src = read_bytes(path)
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(src)) as zin, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename in changes:
                c = changes[info.filename]
                data = c(data) if callable(c) else c
            zout.writestr(info.filename, data)
        for name, c in changes.items():
            if name not in zin.namelist():
                zout.writestr(name, c)
        if duplicate:
            zout.writestr(duplicate, zin.read(duplicate))
    with open(path, "wb") as f:
        f.write(out.getvalue())


def sheet_with_inline(text_bytes):
    """A change for the sheet part: the A2 cell becomes an inline string of these bytes."""
    def change(xml):
        return re.sub(rb'<c r="A2"[^>]*>.*?</c>', b'<c r="A2" t="inlineStr"><is><t>' + text_bytes + b"</t></is></c>",
                      xml, count=1, flags=re.S)
    return change


def shared_string(text_bytes):
    """Changes that make A2 a shared string of these bytes (openpyxl writes inline ones)."""
    return {
        "xl/sharedStrings.xml": b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="1" '
                                b'uniqueCount="1"><si><t>' + text_bytes + b"</t></si></sst>",
        "xl/worksheets/sheet1.xml": lambda x: re.sub(rb'<c r="A2"[^>]*>.*?</c>', b'<c r="A2" t="s"><v>0</v></c>', x,
                                                     count=1, flags=re.S),
        "xl/_rels/workbook.xml.rels": lambda x: x.replace(b"</Relationships>", (
            b'<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            b'sharedStrings" Target="sharedStrings.xml"/></Relationships>')),
        "[Content_Types].xml": lambda x: x.replace(b"</Types>", (
            b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.'
            b'spreadsheetml.sharedStrings+xml"/></Types>')),
    }


# ---- workbook package ----------------------------------------------------------------

def workbook_package(tmp):
    row = ["会議", "2030-05-01", "2030-05-01", "メモ", None]
    styles_bomb = (b'<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/'
                   b'spreadsheetml/2006/main"><cellXfs>' + b"<xf/>" * 2_500_000 + b"</cellXfs></styleSheet>")
    cases = [
        # name, how the workbook is spoiled, exit code, what the output says
        ("invalid UTF-8 in a shared string", lambda b: patch_zip(b, shared_string(b"\xff\xfe")), 3,
         ["UTF-8", "xl/sharedStrings.xml"]),
        ("a lone surrogate in the sheet", lambda b: patch_zip(b, {"xl/worksheets/sheet1.xml": sheet_with_inline(
            b"\xed\xa0\x80")}), 3, ["UTF-8", "xl/worksheets/sheet1.xml"]),
        ("two entries under one name", lambda b: patch_zip(b, {}, duplicate="xl/worksheets/sheet1.xml"), 3,
         ["同じ名前の部品が二つあります"]),
        ("styles that inflate to a bomb of tiny elements", lambda b: patch_zip(b, {"xl/styles.xml": styles_bomb}), 3,
         ["大きすぎるデータ", "xl/styles.xml"]),
    ]
    for name, spoil, code, says in cases:
        case = Case(tmp, name)
        case.write_book([row])
        spoil(case.book)
        before = read_bytes(case.book)
        got, out = case.run("export", "--delete", "no")
        expect(case, got, out, code, *says)
        check(read_bytes(case.book) == before, f"{name}: the workbook changed")
        check(not case.events(), f"{name}: appointments were written")

    # A header filled up to the last column: nowhere to put the IDs, said before any work.
    case = Case(tmp, "a header up to column XFD")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(HEADERS[:4] + [f"列{i}" for i in range(5, 16385)])
    ws.append(row[:4])
    wb.save(case.book)
    before = read_bytes(case.book)
    got, out = case.run("export", "--delete", "no")
    expect(case, got, out, 3, "XFD")
    check(read_bytes(case.book) == before, f"{case.name}: the workbook changed")
    check(not case.events(), f"{case.name}: appointments were written")

    # A FIFO where the workbook should be: said at once, nothing waits on it.
    case = Case(tmp, "a FIFO named like the workbook")
    os.mkfifo(case.book)
    for command in ("export", "import"):
        got, out = case.run(command, timeout=60)
        expect(case, got, out, 3, "FIFO")
    check(stat.S_ISFIFO(os.stat(case.book).st_mode), f"{case.name}: the FIFO was replaced")


# ---- calendar texts ------------------------------------------------------------------

def calendar_texts(tmp):
    long_details = ("長い説明" * 10_000).encode()  # 40,000 characters
    cases = [
        # name, SUMMARY bytes, DESCRIPTION bytes, the title as the sheet must hold it, repaired?
        ("FF FE in a title", b"a\xff\xfeb", b"memo", "a\ufffd\ufffdb", True),
        ("C3 28 in a title", b"\xc3\x28x", b"memo", "\ufffd(x", True),
        ("a lone surrogate in the details", b"ok", b"x\xed\xa0\x80y", "ok", True),
        ("U+FFFE and U+FFFF in a title", "a\ufffe\uffffb".encode(), b"memo", None, False),
        ("a control character in a title", b"a\x01b", b"memo", None, False),
    ]
    for name, summary, description, title, repaired in cases:
        case = Case(tmp, name)
        case.write_book([["古い件名", "2030-05-01", "2030-05-01", "古いメモ", "t1"]])
        case.ics("t1.ics", b"t1", summary, description)
        got, out = case.run("import", "--add", "no", "--mark", "no")
        expect(case, got, out, 0, "更新:1")
        check(("文字化けの修正:1" in out) == repaired, f"{name}: the repair count: {out}")
        try:
            ws = openpyxl.load_workbook(case.book).active
        except Exception as e:
            failures.append(f"{name}: openpyxl cannot open the workbook: {e}")
            continue
        if title is not None:
            check(ws["A2"].value == title, f"{name}: the title reads {ws['A2'].value!r}")
        # Our own reader gives back what the calendar held (escapes decoded).
        got, out = case.run("import", "--add", "no", "--mark", "no")
        check(got == 0, f"{name}: a second import failed: {out}")

    # A text longer than a cell holds: the cell stays as it was, the user is told, and the
    # next transfer does not cut the appointment short.
    case = Case(tmp, "details longer than a cell")
    case.write_book([["長文", "2030-05-01", "2030-05-01", "短いメモ", "t1"]])
    path = case.ics("t1.ics", b"t1", "長文".encode(), long_details)
    got, out = case.run("import", "--add", "no", "--mark", "no")
    expect(case, got, out, 0, "書き込めなかったセル", "件名: 長文（内容）")
    ws = openpyxl.load_workbook(case.book).active
    check(ws["D2"].value == "短いメモ", f"{case.name}: the details cell became {str(ws['D2'].value)[:40]!r}")
    got, out = case.run("export", "--delete", "no")
    expect(case, got, out, 0)
    event = icalendar.Calendar.from_ical(read_bytes(path)).walk("VEVENT")[0]
    check(len(str(event["DESCRIPTION"])) > 40_000, f"{case.name}: the transfer shortened the appointment")

    # What the writers put into the store is well-formed UTF-8 that an iCalendar reader takes.
    case = Case(tmp, "the store's files after a transfer")
    case.write_book([["件名", "2030-05-01", "2030-05-01", "メモ", None]])
    patch_zip(case.book, {"xl/worksheets/sheet1.xml": sheet_with_inline("件名\ufffe_x0001_".encode())})
    got, out = case.run("export", "--delete", "no")
    expect(case, got, out, 0, "新規:1")
    for n, data in case.events():
        try:
            data.decode("utf-8")
            icalendar.Calendar.from_ical(data)
        except Exception as e:
            failures.append(f"{case.name}: {n}: {e}")


# ---- file replacement ----------------------------------------------------------------

def file_replacement(tmp):
    row = ["会議", "2030-05-01", "2030-05-01", "メモ", None]

    case = Case(tmp, "look-alike files beside the workbook")
    case.write_book([row])
    users = [".wb.xlsx.backup.xlsx", ".wb.xlsx.2026v1.xlsx", ".wb.xlsx.~mirukare-backup-Ab12Cd.xlsx"]
    leftover = ".wb.xlsx.~mirukare-Ab12Cd.tmp"
    for n in users + [leftover]:
        with open(os.path.join(case.dir, n), "w") as f:
            f.write("keep")
    got, out = case.run("export", "--delete", "no")
    expect(case, got, out, 0, "新規:1")
    for n in users:
        check(os.path.exists(os.path.join(case.dir, n)), f"{case.name}: {n} was deleted")
    check(not os.path.exists(os.path.join(case.dir, leftover)), f"{case.name}: a killed save's leftover stayed")

    case = Case(tmp, "a 0600 appointment file updated")
    case.write_book([row])
    got, out = case.run("export", "--delete", "no")
    (name, _), = case.events()
    path = os.path.join(case.store, CAL, name)
    os.chmod(path, 0o600)
    wb = openpyxl.load_workbook(case.book)
    wb.active["A2"] = "会議（変更）"
    wb.save(case.book)
    got, out = case.run("export", "--delete", "no")
    expect(case, got, out, 0, "更新:1")
    check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, f"{case.name}: mode {oct(os.stat(path).st_mode)}")
    check("会議（変更）" in read_bytes(path).decode(), f"{case.name}: the appointment was not updated")

    case = Case(tmp, "another user's workbook saved as root")
    case.write_book([row])
    os.chmod(case.book, 0o640)
    if os.geteuid() == 0:
        os.chown(case.book, 1234, 2345)
        got, out = case.run("export", "--delete", "no")
        expect(case, got, out, 0, "新規:1")
        st = os.stat(case.book)
        check((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (1234, 2345, 0o640),
              f"{case.name}: now {st.st_uid}:{st.st_gid} {oct(st.st_mode)}")
        check(openpyxl.load_workbook(case.book).active["E2"].value, f"{case.name}: no ID was written")
    else:
        print(f"skipped: {case.name} (needs root)")


# ---- CalDAV --------------------------------------------------------------------------

class Dav(http.server.BaseHTTPRequestHandler):
    """A calendar collection at /cal/ whose listing the test sets; every request is kept."""
    listing = []  # (href, etag, uid)
    requests = []
    challenge = False  # ask for credentials, as servers do, before answering

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        Dav.requests.append((self.command, self.path, str(self.headers), body))
        if Dav.challenge and not self.headers.get("Authorization"):
            return self.reply(401, headers=[("WWW-Authenticate", 'Basic realm="cal"')])
        if self.command == "PROPFIND":
            xml = ('<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:" '
                   'xmlns:C="urn:ietf:params:xml:ns:caldav"><D:response><D:href>/cal/</D:href><D:propstat><D:prop>'
                   '<D:resourcetype><D:collection/><C:calendar/></D:resourcetype><D:displayname>予定表</D:displayname>'
                   '</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>')
            return self.reply(207, xml.encode(), [("Content-Type", "application/xml; charset=utf-8")])
        if self.command == "REPORT":
            parts = []
            for href, etag, uid in Dav.listing:
                data = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                        "\r\nDTSTAMP:20300101T000000Z\r\nDTSTART:20300501T100000\r\nDTEND:20300501T110000\r\n"
                        "SUMMARY:他人の予定\r\nDESCRIPTION:[ManagedByApp]\\nID:" + uid +
                        "\\n\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
                parts.append(f"<D:response><D:href>{href}</D:href><D:propstat><D:prop><D:getetag>{etag}</D:getetag>"
                             f"<C:calendar-data>{data}</C:calendar-data></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                             "</D:propstat></D:response>")
            xml = ('<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:" '
                   'xmlns:C="urn:ietf:params:xml:ns:caldav">' + "".join(parts) + "</D:multistatus>")
            return self.reply(207, xml.encode(), [("Content-Type", "application/xml; charset=utf-8")])
        if self.command == "PUT":
            return self.reply(201, headers=[("ETag", '"new"')])
        if self.command == "DELETE":
            return self.reply(204)
        return self.reply(405)

    do_PROPFIND = do_REPORT = do_PUT = do_DELETE = do_GET = handle_one


def caldav(tmp):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Dav)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    base = f"http://127.0.0.1:{port}/cal/"
    row = ["会議", "2030-05-01", "2030-05-01", "メモ", "mine"]
    try:
        cases = [
            # name, listing, what must never reach the server, what must (a DELETE path or None)
            ("an href that leaves the calendar", [("/cal/../../admin/users/alice", '"v1"', "other")],
             lambda m, p, h: m == "DELETE" or not p.startswith("/cal/"), None),
            ("a relative href that leaves the calendar", [("../admin/users/alice", '"v1"', "other")],
             lambda m, p, h: m == "DELETE" or not p.startswith("/cal/"), None),
            ("an encoded dot-dot in an href", [("/cal/%2e%2e/admin/alice", '"v1"', "other")],
             lambda m, p, h: m == "DELETE", None),
            ("an ETag that carries a header", [("/cal/other.ics", '"v1"&#13;&#10;X-Injected: yes', "other")],
             lambda m, p, h: m == "DELETE" or "X-Injected" in h, None),
            ("an ETag outside the grammar", [("/cal/other.ics", "v1 unquoted", "other")],
             lambda m, p, h: m == "DELETE", None),
            # The double itself works: a well-formed item is deleted where it lives.
            ("a well-formed item", [("/cal/other.ics", '"v1"', "other")], lambda m, p, h: False, "/cal/other.ics"),
        ]
        for name, listing, never, deleted in cases:
            case = Case(tmp, name, dict(SETTINGS, calendar_store=base))
            case.write_book([row])
            Dav.listing, Dav.requests = listing, []
            got, out = case.run("export", "--delete", "yes", store=base)
            check(got in (0, 1), f"{name}: exit {got}: {out}")
            bad = [(m, p) for m, p, h, _ in Dav.requests if never(m, p, h)]
            check(not bad, f"{name}: the server received {bad}")
            if deleted:
                check(("DELETE", deleted) in [(m, p) for m, p, _, _ in Dav.requests],
                      f"{name}: no DELETE of {deleted}: {[(m, p) for m, p, _, _ in Dav.requests]}")

        # Plain http only to this machine, judged by the address, not by how a name begins.
        for host, allowed in [("127.0.0.1", True), ("127.evil.example", False), ("127.0.0.1.nip.io", False),
                              ("localhost.evil.example", False)]:
            url = f"http://{host}:{port}/cal/"
            case = Case(tmp, f"plain http to {host}", dict(SETTINGS, calendar_store=url))
            case.write_book([row])
            Dav.listing, Dav.requests = [], []
            got, out = case.run("export", "--delete", "no", store=url)
            if allowed:
                expect(case, got, out, 0, "新規:1")
            else:
                expect(case, got, out, 1, "暗号化されない http://")

        # A password in a settings file others can read is warned about, without the password.
        case = Case(tmp, "a password in a readable settings file",
                    dict(SETTINGS, calendar_store=base, caldav_user="me", caldav_password="s3cret-pw"))
        os.chmod(case.conf, 0o644)
        case.write_book([row])
        Dav.listing, Dav.requests, Dav.challenge = [], [], True
        got, out = case.run("export", "--delete", "no", store=base)
        Dav.challenge = False
        expect(case, got, out, 0, "chmod 600")
        check("s3cret-pw" not in out, f"{case.name}: the password was printed")
        check(any("Authorization: Basic" in h for _, _, h, _ in Dav.requests), f"{case.name}: the password was not used")
    finally:
        server.shutdown()


# ---- settings ------------------------------------------------------------------------

def settings(tmp):
    row = ["会議", "2030-05-01", "2030-05-01", "メモ", "t1"]
    cases = [
        # name, settings change, command, exit code, what the output says, whether the workbook may change
        ("calendar_store of the wrong type", {"calendar_store": 42}, "export", 1,
         ["calendar_store の値 42 は文字列ではありません"], False),
        ("caldav_user of the wrong type", {"caldav_user": 5}, "import", 3, ["caldav_user の値 5 は文字列ではありません"],
         False),
        ("id_col naming the title column", {"id_col": "タスク"}, "import", 3,
         ["ID 列 'タスク' が title の列にもなっています"], False),
        ("a field on the ID column", {"header_mapping": dict(SETTINGS["header_mapping"], body="ID")}, "export", 3,
         ["ID 列 'ID' が body の列にもなっています"], False),
        ("title and details on one column", {"header_mapping": dict(SETTINGS["header_mapping"], body="タスク")},
         "export", 0, ["title と body が同じ列 'タスク'"], True),
    ]
    for name, change, command, code, says, may_change in cases:
        case = Case(tmp, name, dict(SETTINGS, **change))
        case.write_book([row])
        before = read_bytes(case.book)
        options = ["--delete", "no"] if command == "export" else ["--add", "no", "--mark", "no"]
        got, out = case.run(command, *options, store=False if "calendar_store" in change else None)
        expect(case, got, out, code, *says)
        if not may_change:
            check(read_bytes(case.book) == before, f"{name}: the workbook changed")
        openpyxl.load_workbook(case.book)
        check(not os.path.exists(os.path.join(case.dir, "calendars")), f"{name}: a default store was made")

    case = Case(tmp, "config.json is a FIFO")
    os.remove(case.conf)
    os.mkfifo(case.conf)
    case.write_book([row])
    got, out = case.run("export", "--delete", "no", timeout=60)
    expect(case, got, out, 3, "通常のファイルではありません")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for layer in (workbook_package, calendar_texts, file_replacement, caldav, settings):
            try:
                layer(tmp)
            except Exception as e:  # one broken layer must not hide the others
                failures.append(f"{layer.__name__}: {type(e).__name__}: {e}")
    for f in failures:
        print("FAIL:", f[:2000])
    print("OK" if not failures else f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
