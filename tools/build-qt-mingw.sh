#!/usr/bin/env bash
# Builds Qt for 64-bit Windows (qtbase 6.4.2: Core, Gui, Widgets, Test and the Windows platform
# plugin), shared, with Debian's MinGW-w64 (posix threads), from Debian's own qt6-base source
# package. Debian's host Qt (qt6-base-dev, same version) provides moc, rcc and uic.
#   tools/build-qt-mingw.sh [PREFIX]     default: ~/.cache/mirukare/qt6-mingw-6.4.2
# The work files go to PREFIX-build (QT_MINGW_WORK=... to choose). A finished build is not
# done again; an interrupted one goes on where it stopped. Takes about 40 minutes on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $QT_MINGW_PACKAGES

prefix=$(realpath -m "${1:-$HOME/.cache/mirukare/qt6-mingw-6.4.2}")
work=$(realpath -m "${QT_MINGW_WORK:-$prefix-build}")
# The host tools must be the same Qt version as the source.
version=$(dpkg-query -W -f='${Version}' qt6-base-dev)
case "$version" in
6.4.2*) ;;
*) echo "qt6-base-dev $version は 6.4.2 ではありません。Debian 12 (bookworm) で実行してください" >&2
    exit 1 ;;
esac

# Why each feature is set as it is:
# - tabletevent OFF: Debian's source leaves out wintab, which the Windows plugin includes otherwise.
# - OpenGL off needs INPUT_opengl=no and dynamicgl OFF, or the Windows plugin does not compile.
# - direct2d stays on (only direct2d1_1 off): without it qwindows.dll does not link.
# - the bundled zlib, pcre2, png, freetype and harfbuzz, so that the DLLs need nothing else.
configure=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/tools/mingw-toolchain.cmake"
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
    -DBUILD_SHARED_LIBS=ON -DQT_HOST_PATH=/usr
    -DQt6HostInfo_DIR=/usr/lib/x86_64-linux-gnu/cmake/Qt6HostInfo
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF
    -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF
    -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_opengl_dynamic=OFF -DFEATURE_dynamicgl=OFF
    -DFEATURE_vulkan=OFF -DFEATURE_jpeg=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_direct2d1_1=OFF -DFEATURE_tabletevent=OFF)

stamp="$prefix/.mirukare-qt.done"
want="qt6-base $version ${configure[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    echo "Qt for MinGW はビルド済みです: $prefix"
    exit 0
fi

mkdir -p "$work"
log="$work/build.log"
src=$(fetch_source "$work" qt6-base "$version")
echo "Qt for MinGW をビルドしています (約 40 分以上、記録: $log)..."
if ! { cmake -S "$src" -B "$work/build" "${configure[@]}" &&
    cmake --build "$work/build" -j "$(nproc)" && cmake --install "$work/build"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "Qt for MinGW をビルドできませんでした (記録: $log)" >&2
    exit 1
fi

# Release DLLs as shipped: without their symbol tables.
find "$prefix/bin" "$prefix/plugins" -name '*.dll' -exec x86_64-w64-mingw32-strip --strip-unneeded {} +
# The licences travel with the libraries.
rm -rf "$prefix/LICENSES"
cp -r "$src/LICENSES" "$prefix/LICENSES"
cp "$src/debian/copyright" "$prefix/COPYRIGHT.debian"
echo "$want" >"$stamp"
echo "Qt for MinGW を $prefix に用意しました"
