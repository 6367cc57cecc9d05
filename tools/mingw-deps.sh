#!/usr/bin/env bash
# Builds the libraries the Windows build needs and Debian does not package for MinGW,
# from Debian's own source packages and from /usr/src/googletest, into PREFIX.
# Each library is built once; a stamp file marks it done.
#   tools/mingw-deps.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. tools/deps.sh
build=$(realpath -m "${1:?usage: tools/mingw-deps.sh BUILD_DIR}")
prefix="$build/deps"
src="$build/deps-src"
mkdir -p "$prefix" "$src"
jobs=2
toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/tools/mingw-toolchain.cmake" -DMIRUKARE_MINGW_PREFIX="$prefix"
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF)

cmake_build() {  # name source_dir [cmake options...]
    local name=$1 dir=$2
    shift 2
    [ -f "$prefix/.$name.done" ] && return 0
    echo "MinGW 用に $name をビルドしています..."
    local log="$src/build-$name.log"
    if ! { cmake -S "$dir" -B "$src/build-$name" -G "Unix Makefiles" "${toolchain[@]}" "$@" &&
        cmake --build "$src/build-$name" -j "$jobs" && cmake --install "$src/build-$name"; } >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "$name をビルドできませんでした (記録: $log)" >&2
        exit 1
    fi
    touch "$prefix/.$name.done"
}

cmake_build googletest /usr/src/googletest -Dgtest_disable_pthreads=OFF

pugixml_dir=$(fetch_source "$src" pugixml)
cmake_build pugixml "$pugixml_dir" -DPUGIXML_BUILD_TESTS=OFF

libzip_dir=$(fetch_source "$src" libzip)
cmake_build libzip "$libzip_dir" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=ON -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DBUILD_OSSFUZZ=OFF

# nlohmann/json is header-only: its Debian headers and CMake package, placed under the prefix
# so that the cross build does not search /usr/include.
if [ ! -f "$prefix/.nlohmann.done" ]; then
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    cp -r /usr/include/nlohmann "$prefix/include/"
    cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
    touch "$prefix/.nlohmann.done"
fi
