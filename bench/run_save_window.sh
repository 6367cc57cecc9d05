#!/usr/bin/env bash
# The save's remaining window on Linux, read from the system calls of a transfer of a
# 5,000-row sheet (strace -tt -T; strace slows every call, so the figures are upper bounds):
#   - with the swap (RENAME_EXCHANGE): a rename by another program is caught wherever it
#     lands; what remains is the time from the check of the file moved aside to its removal,
#     in which a program that holds the old file open and writes into it would lose that write;
#   - without it (a file system that cannot swap, or a build before the swap): the time from
#     the last look at the workbook (the stamp check) to the rename over it, in which another
#     program's save is lost.
# $1: the benchmark build directory.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
cli="$build/bin/mirukare-cli"
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
command -v strace >/dev/null || { echo "strace is not installed"; exit 0; }
echo "machine: $(nproc) cores, load average at start $(cut -d' ' -f1-3 /proc/loadavg)"

cat > "$work/config.json" <<'JSON'
{"header_names": ["タスク", "開始日", "終了日"], "header_row": 1,
 "header_mapping": {"title": "タスク", "start_date": "開始日", "end_date": "終了日", "body": "", "start_time": "",
                    "end_time": "", "category": ""}}
JSON
/usr/bin/python3 "$here/tests/support/book_tool.py" schedule "$work/wb.xlsx" 5000
for run in 1 2 3; do
    rm -rf "$work/store"
    cp "$work/wb.xlsx" "$work/run.xlsx"
    strace -f -tt -T -e trace=openat,renameat2,rename,unlink,unlinkat,statx,newfstatat -o "$work/trace.txt" \
        "$cli" --config "$work/config.json" --store "$work/store" export "$work/run.xlsx" --calendar 予定表 \
        --delete no >/dev/null 2>&1
    /usr/bin/python3 - "$work/trace.txt" "$run" <<'PY'
import re, sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
def t(line):
    h, m, s = re.search(r"(\d+):(\d+):(\d+\.\d+)", line).groups()
    return int(h) * 3600 + int(m) * 60 + float(s)
swap = [i for i, l in enumerate(lines) if "RENAME_EXCHANGE" in l and "run.xlsx" in l and "= 0" in l]
if swap:
    i = swap[-1]
    aside = re.search(r'renameat2\(AT_FDCWD, "([^"]+)"', lines[i]).group(1)
    check = next(j for j in range(i + 1, len(lines)) if aside in lines[j])
    gone = next(j for j in range(i + 1, len(lines)) if "unlink" in lines[j] and aside in lines[j])
    print(f"run {sys.argv[2]}: swap: check of the file moved aside to its removal "
          f"{(t(lines[gone]) - t(lines[check])) * 1e6:.0f} µs (swap to removal {(t(lines[gone]) - t(lines[i])) * 1e6:.0f} µs)")
else:
    r = [i for i, l in enumerate(lines) if re.search(r"\brename(at2)?\(", l) and "run.xlsx\"" in l and "= 0" in l][-1]
    look = [i for i in range(r) if "openat" in lines[i] and "run.xlsx\", O_RDONLY" in lines[i]][-1]
    print(f"run {sys.argv[2]}: no swap: last look at the workbook to the rename over it "
          f"{(t(lines[r]) - t(lines[look])) * 1e6:.0f} µs")
PY
done
