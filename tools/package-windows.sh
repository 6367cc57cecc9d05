#!/usr/bin/env bash
# Makes the zip a Windows user unpacks and starts: both programs, the Qt DLLs and the
# plugins the program loads, the MinGW runtime, resources/, the Japanese Qt texts and a
# short Japanese read-me.
#   tools/package-windows.sh [BUILD_DIR]      default build-mingw; writes
#   BUILD_DIR/mirukare-1.3.6.2-windows-x64.zip (after tools/test-windows.sh built it)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=tools/windows-desktop.sh
. tools/windows-desktop.sh
build=$(realpath -m "${1:-build-mingw}")
qt=$(find_qt_mingw "$root") || {
    echo "Qt for MinGW がありません (tools/build-qt-mingw.sh で用意できます)" >&2
    exit 1
}
for f in mirukare.exe mirukare-cli.exe; do
    [ -f "$build/bin/$f" ] || { echo "$build/bin/$f がありません (tools/test-windows.sh でビルドします)" >&2; exit 1; }
done

name=mirukare-1.3.6.2-windows-x64
stage="$build/package/$name"
rm -rf "$build/package"
mkdir -p "$stage"/{platforms,styles,imageformats,translations,licenses}

cp "$build/bin/mirukare.exe" "$build/bin/mirukare-cli.exe" "$stage/"
x86_64-w64-mingw32-strip --strip-unneeded "$stage"/*.exe
cp "$qt"/bin/Qt6{Core,Gui,Widgets}.dll "$stage/"
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
# The native look of Windows 10/11, and the .ico reader for the window icon (PNG is
# built into Qt6Gui).
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
cp "$qt/plugins/imageformats/qico.dll" "$stage/imageformats/"
# The standard boxes' buttons in Japanese (はい / いいえ / キャンセル).
cp /usr/share/qt6/translations/qtbase_ja.qm "$stage/translations/"
cp "$qt/LICENSES/LGPL-3.0-only.txt" "$qt/LICENSES/GPL-3.0-only.txt" "$stage/licenses/"
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
cp "$gcc_dir/libstdc++-6.dll" "$gcc_dir/libgcc_s_seh-1.dll" \
    /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll /usr/x86_64-w64-mingw32/lib/zlib1.dll "$stage/"
# Debian's MinGW runtime keeps its symbol tables (libstdc++ alone is 23 MB with them).
x86_64-w64-mingw32-strip --strip-unneeded "$stage"/lib*.dll "$stage/zlib1.dll"
cp -r resources "$stage/resources"
# Notepad reads it as UTF-8 with a byte order mark and Windows line ends.
{ printf '\xef\xbb\xbf'; sed 's/$/\r/' tools/windows/readme-ja.txt; } >"$stage/はじめにお読みください.txt"

# Every DLL the programs and plugins ask for is either in the zip or part of Windows.
missing=$(for f in "$stage"/*.exe "$stage"/*.dll "$stage"/*/*.dll; do
    x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p'
done | sort -u | while read -r dll; do
    # api-ms-win-* are API sets that Windows itself resolves.
    if [ ! -f "$stage/$dll" ] && [ ! -f "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/${dll,,}" ] &&
        [[ "${dll,,}" != api-ms-win-* ]]; then
        echo "$dll"
    fi
done)
if [ -n "$missing" ]; then
    echo "zip に入っていない DLL があります: $missing" >&2
    exit 1
fi

zip="$build/$name.zip"
rm -f "$zip"
(cd "$build/package" && TZ=UTC find "$name" -exec touch -d '2000-01-01 00:00:00' {} + &&
    zip -qrX -9 "$zip" "$name")
echo "$zip ($(du -k "$zip" | cut -f1) KB)"
