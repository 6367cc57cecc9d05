#!/usr/bin/python3
"""Reads an appointment's iCalendar text before and after an update with python3-icalendar
and prints every way the update changed what it does not own; prints nothing when it kept
all of it. The update owns the summary, the description and the times of the event with
the given UID (not of its changed instances); its times must keep their zone, its
SEQUENCE must go up and LAST-MODIFIED must be set.

usage: ics_survival.py BEFORE AFTER UID
"""
import sys

from icalendar import Calendar

OWNED = {"SUMMARY", "DESCRIPTION", "DTSTART", "DTEND", "DURATION", "DTSTAMP", "SEQUENCE", "LAST-MODIFIED"}


def read(path):
    with open(path, "rb") as f:
        return Calendar.from_ical(f.read())


def key(comp):
    rid = comp.get("RECURRENCE-ID")
    return (comp.name, str(comp.get("UID", comp.get("TZID", ""))), text(rid) if rid else "")


def text(value):
    t = value.to_ical() if hasattr(value, "to_ical") else str(value)
    return t.decode() if isinstance(t, bytes) else t


def props(comp, skip=()):
    return sorted((name, text(value), sorted((k, str(v)) for k, v in getattr(value, "params", {}).items()))
                  for name, values in comp.items() if name not in skip
                  for value in (values if isinstance(values, list) else [values]))


def whole(comp):
    return text(comp)


def zone(comp, name):
    value = comp.get(name)
    if value is None:
        return None
    if hasattr(value.dt, "hour") and value.dt.tzinfo is None:
        return "floating"
    return value.params.get("TZID", "UTC" if hasattr(value.dt, "hour") else "date")


before, after, uid = read(sys.argv[1]), read(sys.argv[2]), sys.argv[3]
problems = []
if props(before) != props(after):
    problems.append(f"calendar properties: {props(before)} -> {props(after)}")
old = {key(c): c for c in before.subcomponents}
new = {key(c): c for c in after.subcomponents}
if sorted(old) != sorted(new):
    problems.append(f"components: {sorted(old)} -> {sorted(new)}")
for k, was in old.items():
    now = new.get(k)
    if now is None:
        continue
    if k[0] != "VEVENT" or k[1] != uid or k[2]:
        if whole(was) != whole(now):
            problems.append(f"{k} changed:\n{whole(was)}\n->\n{whole(now)}")
        continue
    if props(was, OWNED) != props(now, OWNED):
        problems.append(f"{k} properties: {props(was, OWNED)} -> {props(now, OWNED)}")
    if [whole(c) for c in was.subcomponents] != [whole(c) for c in now.subcomponents]:
        problems.append(f"{k} sub-components changed")
    for name in ("DTSTART", "DTEND"):
        if zone(was, name) not in (None, "date") and zone(was, name) != zone(now, name):
            problems.append(f"{name} zone: {zone(was, name)} -> {zone(now, name)}")
    if int(now.get("SEQUENCE", 0)) != int(was.get("SEQUENCE", 0)) + 1:
        problems.append(f"SEQUENCE: {was.get('SEQUENCE')} -> {now.get('SEQUENCE')}")
    if now.get("LAST-MODIFIED") is None:
        problems.append("no LAST-MODIFIED")
print("\n".join(problems))
