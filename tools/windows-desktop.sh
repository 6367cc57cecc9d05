# Sourced by tools/test-windows.sh and tools/package-windows.sh: where Qt for MinGW is.

# find_qt_mingw REPO_ROOT: prints the first Qt for MinGW found, in this order:
# $MIRUKARE_QT_MINGW, ../shared/qt6-mingw beside the repository, and where
# tools/build-qt-mingw.sh puts it by default.
find_qt_mingw() {
    local dir
    for dir in "${MIRUKARE_QT_MINGW:-}" "$1/../shared/qt6-mingw" \
        "$HOME/.cache/mirukare/qt6-mingw-6.4.2"; do
        if [ -n "$dir" ] && [ -f "$dir/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" ] &&
            [ -f "$dir/plugins/platforms/qwindows.dll" ]; then
            realpath "$dir"
            return 0
        fi
    done
    return 1
}
