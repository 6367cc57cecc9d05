#!/usr/bin/env bash
# The sync information per matched ID on 100,000 rows, against today's comparison; the
# process's peak resident memory as /usr/bin/time measures it.
# $1: the benchmark build directory.
set -euo pipefail
build="$(cd "${1:?build directory}" && pwd)"
rows="${ROWS:-100000}"
if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "peak resident memory: %M KB" "$build/bin/sync_bench" "$rows"
else
    "$build/bin/sync_bench" "$rows"
fi
