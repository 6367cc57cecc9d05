# Sourced by run.sh, test.sh and bench.sh: installs the Debian packages that are missing.
# apt-get update runs only when something must be installed.

BUILD_PACKAGES="cmake g++ make pkg-config qt6-base-dev libzip-dev zipcmp zipmerge ziptool \
libpugixml-dev libicu-dev nlohmann-json3-dev libical-dev libcurl4-openssl-dev fonts-noto-cjk fonts-noto-color-emoji \
fonts-liberation2 qt6-translations-l10n"
TEST_PACKAGES="libgtest-dev libgmock-dev python3-openpyxl python3-icalendar \
xvfb openbox x11-utils xdotool libx11-dev \
unzip radicale xandikos openssl"
# clang's libFuzzer and sanitizer runtimes come with libclang-rt-14-dev.
FUZZ_PACKAGES="clang libclang-rt-14-dev unzip"
BENCH_PACKAGES="libbenchmark-dev unzip time python3-openpyxl python3-icalendar radicale xandikos"
# The Windows build and its tests under Wine (tools/test-windows.sh); dpkg-dev for apt-get source.
WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev cmake ccache \
nlohmann-json3-dev googletest"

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
