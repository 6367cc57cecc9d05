"""Prints what openpyxl reads from a workbook, as JSON: the sheet names, and for one
sheet (the first, or the one named by the second argument) every cell with a value:
its value as text, its type, number format and fill colour."""
import json
import sys
import warnings

import openpyxl

warnings.simplefilter("ignore")
path = sys.argv[1]
wb = openpyxl.load_workbook(path)
ws = wb[sys.argv[2]] if len(sys.argv) > 2 else wb.worksheets[0]
cells = {}
for row in ws.iter_rows():
    for c in row:
        fill = c.fill.fgColor.rgb if c.fill is not None and c.fill.fill_type == "solid" else None
        if c.value is None and fill is None:
            continue
        cells[c.coordinate] = {
            "v": None if c.value is None else str(c.value),
            "t": c.data_type,
            "fmt": c.number_format,
            "fill": fill if isinstance(fill, str) else None,
        }
print(json.dumps({"sheets": wb.sheetnames, "title": ws.title, "cells": cells}, ensure_ascii=False))
