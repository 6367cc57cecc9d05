#!/usr/bin/env bash
# The Windows desktop program as a user gets it: packs the zip (tools/package-windows.sh),
# unpacks it into a fresh Wine prefix and drives mirukare.exe on a virtual display
# (Xvfb 1366x768 and openbox, started and stopped by process id) against the scripted
# automation object: main window, settings screen, a transfer and an import of the
# sample workbook; then checks the appointments and, with openpyxl, the cells, and
# takes screenshots of the main window and the settings screen.
#   tools/test-windows-desktop.sh [BUILD_DIR]     after tools/test-windows.sh built it
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(realpath -m "${1:-build-mingw}")
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
started=$SECONDS

tools/package-windows.sh "$build"
zip="$build/mirukare-1.3.6.2-windows-x64.zip"

export WINEPREFIX="$build/wineprefix-desktop"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
stop_wine() {
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
rm -rf "$WINEPREFIX"
echo "デスクトップ版: 新しい Wine の環境に zip を展開しています..."
(unset DISPLAY WAYLAND_DISPLAY && "$wine" wineboot --init >/dev/null 2>&1 && "$wineserver" -w)
# Arial is not in the prefix: its metric twin, as the layouts expect; Japanese from Noto
# CJK under the names a Japanese Windows has; symbols such as ✔ from DejaVu.
{
    printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
    for pair in "Arial=Liberation Sans" "Meiryo=Noto Sans CJK JP" "Meiryo UI=Noto Sans CJK JP" \
        "Yu Gothic UI=Noto Sans CJK JP" "MS UI Gothic=Noto Sans CJK JP" "MS Gothic=Noto Sans CJK JP" \
        "Segoe UI Symbol=DejaVu Sans"; do
        printf '"%s"="%s"\r\n' "${pair%%=*}" "${pair#*=}"
    done
} >"$build/fonts.reg"
(unset DISPLAY && "$wine" regedit /S "$build/fonts.reg" >/dev/null 2>&1 && "$wineserver" -w)

c="$WINEPREFIX/drive_c"
unzip -q "$zip" -d "$c"
mv "$c/mirukare-1.3.6.2-windows-x64" "$c/mirukare"
# The settings of the sample, beside the program, as a user keeps them.
cp examples/config.json "$c/mirukare/"
mkdir -p "$c/work" "$c/host"
cp examples/schedule.xlsx "$c/work/"
cp "$build/tests/desktop_host.exe" "$c/mirukare/"*.dll "$c/host/"

checks="$build/desktop-checks"
rm -rf "$checks"
mkdir -p "$checks"
echo "デスクトップ版のテストを Wine で実行しています (Xvfb 1366x768)..."
# A mount namespace of its own where the system allows one: the checks mount a read-only
# copy of the program's folder, which the Wine server (it opens the files) must see too.
private=()
if unshare -m --propagation private true 2>/dev/null; then
    private=(unshare -m --propagation private env MIRUKARE_PRIVATE_MOUNTS=1)
fi
# The screenshots stay in the build unless asked for elsewhere (the README's:
# SHOTS_DIR=docs/images/windows tools/test-windows-desktop.sh).
shots=$(realpath -m "${SHOTS_DIR:-$checks/screenshots}")
WINE="$wine" CHECKS_DIR="$checks" SHOTS_DIR="$shots" \
    "${private[@]}" tests/wm/run_under_wm.sh 1366x768 tools/windows/desktop-checks.sh
"$wineserver" -w 2>/dev/null || true
/usr/bin/python3 tools/windows/check_desktop_run.py examples/schedule.xlsx "$c/work/schedule.xlsx" \
    "$checks/appointments.txt"
echo "デスクトップ版のテスト: 成功 ($((SECONDS - started)) 秒; zip $(du -k "$zip" | cut -f1) KB;" \
    "起動から画面まで $(paste -sd/ "$checks/start-seconds") 秒)"
