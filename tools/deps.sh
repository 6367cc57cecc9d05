# Sourced by run.sh, test.sh and bench.sh: installs the Debian packages that are missing.
# apt-get update runs only when something must be installed.

BUILD_PACKAGES="cmake g++ make pkg-config qt6-base-dev libzip-dev zipcmp zipmerge ziptool \
libpugixml-dev libicu-dev nlohmann-json3-dev libical-dev libcurl4-openssl-dev libsecret-1-dev fonts-noto-cjk fonts-noto-color-emoji \
fonts-liberation2 qt6-translations-l10n"
TEST_PACKAGES="libgtest-dev libgmock-dev python3-openpyxl python3-icalendar \
xvfb openbox x11-utils xdotool libx11-dev \
unzip radicale dbus-daemon dbus-bin gnome-keyring libreoffice-calc-nogui xandikos openssl"
# clang's libFuzzer and sanitizer runtimes come with libclang-rt-14-dev.
FUZZ_PACKAGES="clang libclang-rt-14-dev unzip"
BENCH_PACKAGES="libbenchmark-dev unzip time python3-openpyxl python3-icalendar radicale xandikos strace"
# The Windows build and its tests under Wine (tools/test-windows.sh); dpkg-dev for apt-get source.
WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev cmake ccache \
nlohmann-json3-dev googletest"
# The desktop program's zip and its tests on a virtual display (tools/test-windows-desktop.sh):
# Debian's host Qt for moc/rcc/uic, screenshots (xwd, netpbm), the fonts the prefix is given.
WINDOWS_PACKAGES="$WINDOWS_PACKAGES qt6-base-dev qt6-translations-l10n zip unzip xvfb openbox \
x11-utils xdotool x11-apps netpbm fonts-noto-cjk fonts-liberation2 fonts-dejavu-core python3-openpyxl"
# Qt for MinGW, built from Debian's source with Debian's host tools (tools/build-qt-mingw.sh).
QT_MINGW_PACKAGES="qt6-base-dev g++-mingw-w64-x86-64-posix ninja-build dpkg-dev cmake"

ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "必要なパッケージをインストールします: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# fetch_source DIR PACKAGE [VERSION]: unpacks Debian's source package into DIR (once) and
# prints its folder. apt-get source needs deb-src entries next to the deb ones.
fetch_source() {
    local dir=$1 pkg=$2 version=${3:-}
    local want=$pkg
    [ -n "$version" ] && want="$pkg=$version"
    local upstream=${version%-*}
    upstream=${upstream#*:}
    if ! compgen -G "$dir/$pkg-${upstream}*/" >/dev/null; then
        if ! (cd "$dir" && apt-get source -qq --download-only "$want" >/dev/null 2>&1); then
            local sudo=""
            [ "$(id -u)" -ne 0 ] && sudo="sudo"
            local f=/etc/apt/sources.list.d/debian.sources
            if [ -f "$f" ] && ! grep -q '^Types:.*deb-src' "$f"; then
                echo "apt のソース取得先 (deb-src) を追加します" >&2
                $sudo sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
            fi
            $sudo apt-get update -qq >&2
            (cd "$dir" && apt-get source -qq --download-only "$want" >/dev/null 2>&1)
        fi
        (cd "$dir" && for dsc in "$pkg"_*.dsc; do dpkg-source -x "$dsc" >/dev/null 2>&1; done)
    fi
    compgen -G "$dir/$pkg-${upstream}*/" | head -n1
}
