#!/usr/bin/env bash
# Builds the Windows targets with MinGW-w64 into build-mingw/ and runs their tests under
# Wine, in a throw-away prefix inside the build directory that is removed at the end.
#   tools/test-windows.sh            build and test
#   BUILD_DIR=... tools/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $WINDOWS_PACKAGES

build=$(realpath -m "${BUILD_DIR:-build-mingw}")
prefix="$build/deps"
mkdir -p "$build"
tools/mingw-deps.sh "$build"

# Debian's wine64 package keeps its programs out of PATH.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

# --- The desktop program: only where a Qt for MinGW is at hand (never built here).
# shellcheck source=tools/windows-desktop.sh
. tools/windows-desktop.sh
desktop_cmake=(-DMIRUKARE_GUI=OFF -DCMAKE_PREFIX_PATH=)
deps_path="$prefix"
qt=""
if qt=$(find_qt_mingw "$root"); then
    desktop_cmake=(-DMIRUKARE_GUI=ON -DCMAKE_PREFIX_PATH="$qt" -DQT_HOST_PATH=/usr
        -DQt6HostInfo_DIR=/usr/lib/x86_64-linux-gnu/cmake/Qt6HostInfo)
    deps_path="$prefix;$qt"
else
    echo "Windows のデスクトップ版の段階は飛ばしました: Qt for MinGW が見つかりません" \
        "(MIRUKARE_QT_MINGW、../shared/qt6-mingw、~/.cache/mirukare/qt6-mingw-6.4.2 の順に探します;" \
        "tools/build-qt-mingw.sh で作れます)"
fi
# ---

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
echo "Windows 向けにビルドしています (MinGW-w64)..."
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/tools/mingw-toolchain.cmake" \
    -DMIRUKARE_MINGW_PREFIX="$deps_path" -DCMAKE_BUILD_TYPE=Release \
    -DMIRUKARE_TESTS=ON -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" "${launcher[@]}" \
    "${desktop_cmake[@]}" >/dev/null
cmake --build "$build" -j 2

# The MinGW runtime beside the programs, as a Windows user would get it.
runtime=(/usr/lib/gcc/x86_64-w64-mingw32/*-posix/libstdc++-6.dll
    /usr/lib/gcc/x86_64-w64-mingw32/*-posix/libgcc_s_seh-1.dll
    /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll /usr/x86_64-w64-mingw32/lib/zlib1.dll)
for dir in "$build/bin" "$build/tests"; do
    [ -d "$dir" ] && cp -u "${runtime[@]}" "$dir/"
done

# Wine: its own prefix, headless, quiet; everything it starts ends with its server.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
stop_wine() {
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
rm -rf "$WINEPREFIX"
echo "Wine の環境を用意しています..."
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w

echo "Windows 向けのテストを Wine で実行しています..."
TZ=JST-9 ctest --test-dir "$build" --output-on-failure -j 2

# --- The desktop program: packed, unpacked into a fresh prefix and driven on a display.
if [ -n "${qt:-}" ]; then
    stop_wine
    tools/test-windows-desktop.sh "$build"
fi
