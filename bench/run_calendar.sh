#!/usr/bin/env bash
# The calendar service over a store of 10,000 managed appointments: get_events, 1,000
# create_event, 1,000 update_event; then python3-icalendar reads the same calendar
# directory as the peer. Target: get_events at least 5 times faster than the peer.
# $1: the benchmark build directory.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
count="${COUNT:-10000}"
writes="${WRITES:-1000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "calendar service over an iCalendar store of ${count} managed appointments ($work/store)"
out="$("$build/bin/calendar_bench" "$work/store" "$count" "$writes")"
echo "$out" | grep -v '^GET_EVENTS_BEST_SECONDS='
ours="$(echo "$out" | sed -n 's/^GET_EVENTS_BEST_SECONDS=//p')"

# The peer reads what get_events reads: every file, each event's summary, description,
# start and end, the ID in the description; then orders the managed ones by start.
/usr/bin/python3 - "$work/store/予定表" "$ours" "$count" <<'PY'
import glob, sys, time, icalendar
folder, ours, count = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])

def fetch():
    managed = {}
    for path in sorted(glob.glob(folder + "/*.ics")):
        with open(path, "rb") as f:
            cal = icalendar.Calendar.from_ical(f.read())
        for ev in cal.walk("VEVENT"):
            body = str(ev.get("DESCRIPTION", ""))
            start, end = ev.decoded("DTSTART"), ev.decoded("DTEND")
            summary = str(ev.get("SUMMARY", ""))
            if "[ManagedByApp]" in body:
                for line in body.splitlines():
                    line = line.strip()
                    if line.startswith("ID:"):
                        managed[line.replace("ID:", "").strip()] = (start, end, summary)
                        break
    return sorted(managed.items(), key=lambda kv: kv[1][0])

best = None
for _ in range(2):
    t = time.perf_counter()
    n = len(fetch())
    s = time.perf_counter() - t
    best = s if best is None else min(best, s)
assert n == count, f"peer saw {n} managed appointments"
print(f"peer python3-icalendar {count:6d} appointments  best {best:6.3f} s  "
      f"{best * 1e6 / count:6.1f} us/appointment")
ratio = best / ours
print(f"get_events is {ratio:.1f}x faster than the peer (target: at least 5x) -> "
      + ("met" if ratio >= 5 else "NOT met"))
PY
