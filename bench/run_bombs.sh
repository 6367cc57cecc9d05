#!/usr/bin/env bash
# Small workbooks that inflate to hundreds of megabytes, each read by `mirukare-cli inspect`
# in its own process, with wall time and peak memory (maximum resident set, /usr/bin/time):
#   - styles: a 1 MB file whose styles.xml inflates to 503 MB of tiny elements (a part
#     read whole into a DOM; target: refused, no workbook under 1 MB above a few 100 MB);
#   - sheet: a 500 MB sheet XML of tiny elements around one real cell (streamed).
# The exit status of each command is printed too: a refusal is the expected outcome. Each
# command runs under an 8 GiB address-space cap.
# $1: the benchmark build directory.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
cli="$build/bin/mirukare-cli"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "machine: $(nproc) cores, load average at start $(cut -d' ' -f1-3 /proc/loadavg)"

/usr/bin/python3 - "$work" <<'PY'
import sys, zipfile
work = sys.argv[1]
NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
CT = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      '<Default Extension="xml" ContentType="application/xml"/>'
      '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
      '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
      '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
      '</Types>')
RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
WB = (f'<?xml version="1.0" encoding="UTF-8"?><workbook {NS} {R}><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>')
WB_RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
           '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>'
           '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>')
STYLES = f'<?xml version="1.0" encoding="UTF-8"?><styleSheet {NS}><cellXfs count="1"><xf numFmtId="0"/></cellXfs></styleSheet>'
CELL = '<row r="1"><c r="A1" t="inlineStr"><is><t>タスク</t></is></c></row>'
SHEET = f'<?xml version="1.0" encoding="UTF-8"?><worksheet {NS}><sheetData>{CELL}</sheetData></worksheet>'
CHUNK = 1 << 20

def bomb(zf, name, head, unit, total, tail):
    with zf.open(zipfile.ZipInfo(name), "w", force_zip64=True) as f:
        f.write(head.encode())
        block = (unit * (CHUNK // len(unit))).encode()
        written = 0
        while written < total:
            f.write(block)
            written += len(block)
        f.write(tail.encode())

def book(path, styles=None, sheet=None):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zf:
        zf.writestr("[Content_Types].xml", CT)
        zf.writestr("_rels/.rels", RELS)
        zf.writestr("xl/workbook.xml", WB)
        zf.writestr("xl/_rels/workbook.xml.rels", WB_RELS)
        if styles: styles(zf)
        else: zf.writestr("xl/styles.xml", STYLES)
        if sheet: sheet(zf)
        else: zf.writestr("xl/worksheets/sheet1.xml", SHEET)

MB = 1000 * 1000
book(f"{work}/styles.xlsx", styles=lambda zf: bomb(zf, "xl/styles.xml",
     f'<?xml version="1.0" encoding="UTF-8"?><styleSheet {NS}><cellXfs>', "<a/>", 503 * MB, "</cellXfs></styleSheet>"))
book(f"{work}/sheet.xlsx", sheet=lambda zf: bomb(zf, "xl/worksheets/sheet1.xml",
     f'<?xml version="1.0" encoding="UTF-8"?><worksheet {NS}><sheetData>{CELL}', "<x/>", 500 * MB, "</sheetData></worksheet>"))
PY

for name in styles sheet; do
    file="$work/$name.xlsx"
    inflated=$(/usr/bin/python3 -c "import sys,zipfile; print(sum(i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist()))" "$file")
    set +e
    # A cap on the address space, so that a build without the bounds cannot take the machine.
    (ulimit -v 8388608; exec /usr/bin/time -o "$work/time.txt" -f "%e %M" "$cli" inspect "$file" --header-row 1) \
        >/dev/null 2>"$work/err.txt"
    code=$?
    set -e
    read -r secs kb < <(tail -1 "$work/time.txt")
    echo "$name bomb: file $(($(stat -c %s "$file") / 1024)) KB, inflated $((inflated / 1000000)) MB: ${secs} s, peak $((kb / 1024)) MB, exit $code: $(head -c 200 "$work/err.txt" | tr '\n' ' ')"
done
