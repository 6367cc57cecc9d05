#!/usr/bin/env bash
# The desktop program unpacked in a Wine prefix, driven through the X server as a user
# would: run by tools/test-windows-desktop.sh inside tests/wm/run_under_wm.sh (Xvfb and
# openbox). Needs WINE, WINEPREFIX, CHECKS_DIR (scratch), SHOTS_DIR (screenshots).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
c="$WINEPREFIX/drive_c"
ctl="$c/ctl"
mkdir -p "$ctl" "$SHOTS_DIR"
rm -f "$ctl"/*
fail() {
    echo "デスクトップ版のテスト失敗: $*" >&2
    # What was on the screen and in the program's log, for whoever reads the failure.
    xwd -silent -root | xwdtopnm 2>/dev/null | pnmtopng >"$CHECKS_DIR/failure.png" 2>/dev/null || true
    xdotool search --onlyvisible --name . 2>/dev/null | while read -r w; do
        echo "  window: $(xdotool getwindowname "$w" 2>/dev/null)" >&2
    done
    local f
    f=$(log_file) && cp "$f" "$CHECKS_DIR/mirukare.log" && tail -n 20 "$f" >&2
    exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local seconds=$1
    shift
    local until=$((SECONDS + seconds))
    while ! "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$until" ] || return 1
        sleep 0.3
    done
}
window_named() { xdotool search --onlyvisible --name "^$1\$" | head -n1; }
has_window() { [ -n "$(window_named "$1")" ]; }
no_window() { [ -z "$(window_named "$1")" ]; }
log_file() { compgen -G "$c/users/*/AppData/Roaming/mirukare/mirukare.log" | head -n1; }
log_has() { local f; f=$(log_file) && grep -qF -- "$1" "$f"; }
geometry() {  # WINDOW -> "x y width height" of the window in the screen
    xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
        /^  Width/{w=$NF} /^  Height/{h=$NF} END{print x, y, w, h}'
}
fits_screen() {  # WINDOW WHAT
    local x y w h sw sh
    read -r x y w h <<<"$(geometry "$1")"
    read -r sw sh <<<"$(xdpyinfo | awk '/dimensions:/{split($2, d, "x"); print d[1], d[2]}')"
    # Wine tells the program of the title bar but not of openbox's 1-pixel border, so a
    # window made as wide as the screen stands out by that pixel.
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le $((sw + 1)) ] && [ $((y + h)) -le $((sh + 1)) ] ||
        fail "$2 が画面 ${sw}x${sh} に収まりません: ${w}x${h}+${x}+${y}"
}
shot() {  # WINDOW FILE.ppm
    xwd -silent -id "$1" | xwdtopnm 2>/dev/null >"$2"
}
# Clicks the centre of the n-th area (1-based, left to right) of a colour in the window.
click_colour() {  # WINDOW RRGGBB N TOP BOTTOM [DX DY]
    local ppm="$CHECKS_DIR/find.ppm" x y wx wy w h
    shot "$1" "$ppm"
    read -r x y < <("$here/find_colour.py" "$ppm" "$2" "$4" "$5" | sed -n "${3}p") ||
        fail "色 #$2 のボタンが見つかりません"
    read -r wx wy w h <<<"$(geometry "$1")"
    xdotool mousemove $((wx + x + ${6:-0})) $((wy + y + ${7:-0})) click 1
}
# Types a Windows path into the open file chooser titled $1 and accepts it.
choose_file() {
    wait_for 60 has_window "$1" || fail "ファイル選択「$1」が開きません"
    local dialog attempt
    dialog=$(window_named "$1")
    # Wine's chooser may take the keys only a while after it is shown: type again while
    # it stays open.
    for attempt in 1 2 3 4; do
        timeout 10 xdotool windowactivate --sync "$dialog" 2>/dev/null || true
        sleep $((attempt * 2))
        xdotool key ctrl+a
        xdotool type --delay 30 "$2"
        xdotool key Return
        wait_for 15 no_window "$1" && return 0
    done
    fail "ファイル選択「$1」にパスを入力できません"
}
answer_box() {  # TITLE
    wait_for 120 has_window "$1" || fail "「$1」の箱が出ません"
    timeout 10 xdotool windowactivate --sync "$(window_named "$1")" 2>/dev/null || true
    sleep 0.5
    xdotool key Return
}
preview_or_done() { has_window "変更の確認" || has_window "完了"; }
# The end of a run: the change preview first where the run changes something (Tab from
# its list reaches 実行, Enter runs; a screenshot of it), then the completion box.
finish_run() {  # SHOT_NAME
    wait_for 120 preview_or_done || fail "「変更の確認」も「完了」の箱も出ません"
    if has_window "変更の確認"; then
        local preview
        preview=$(window_named "変更の確認")
        timeout 10 xdotool windowactivate --sync "$preview" 2>/dev/null || true
        sleep 0.5
        shot "$preview" "$CHECKS_DIR/$1.ppm"
        pnmtopng "$CHECKS_DIR/$1.ppm" >"$SHOTS_DIR/$1.png"
        xdotool key Tab Return
    fi
    answer_box "完了"
}
start_program() {
    rm -f "$(log_file)" 2>/dev/null || true
    local launched
    launched=$(date +%s.%N)
    "$WINE" 'C:\mirukare\mirukare.exe' >/dev/null 2>&1 &
    program=$!
    local started=$SECONDS
    wait_for 120 has_window "ミルカレ_V1.3.6.2" || fail "メイン画面が開きません"
    # Seconds from the start to the main window shown on the screen, one line a start.
    awk -v a="$(date +%s.%N)" -v b="$launched" 'BEGIN { printf "%.1f\n", a - b }' \
        >>"$CHECKS_DIR/start-seconds"
    main=$(window_named "ミルカレ_V1.3.6.2")
    wait_for 120 log_has "[load_calendars_ui] 予定表 | 予定表 / チーム" ||
        fail "予定表とその下の予定表が一覧に出ません: $(cat "$(log_file)" 2>/dev/null)"
    echo "メイン画面まで $((SECONDS - started)) 秒"
    sleep 1
}
wait_program_end() {
    local n=0
    while kill -0 "$program" 2>/dev/null; do
        n=$((n + 1))
        [ "$n" -lt 300 ] || fail "完了の後もプログラムが終わりません"
        sleep 0.2
    done
}

end_program() {
    kill "$program" 2>/dev/null || true
    wait_program_end
}

# The scripted calendar program, with a default calendar and one sub-calendar.
"$WINE" 'C:\host\desktop_host.exe' 'C:\ctl' 'C:\ctl\result.txt' >/dev/null 2>&1 &
host=$!
wait_for 120 test -f "$ctl/ready" || fail "自動化オブジェクトが起動しません"

# 1. The main window: its size, the calendars listed, a screenshot.
start_program
fits_screen "$main" "メイン画面"
read -r _ _ w h <<<"$(geometry "$main")"
[ "$w" -eq 600 ] && [ "$h" -eq 650 ] || fail "メイン画面の大きさが 600x650 ではありません: ${w}x${h}"
shot "$main" "$CHECKS_DIR/main.ppm"
pnmtopng "$CHECKS_DIR/main.ppm" >"$SHOTS_DIR/main_window.png"

# 2. The settings screen over it, with the sample workbook: fits, screenshot, closed.
click_colour "$main" 4caf50 2 0 0.15
choose_file "Excelフォーマットの事前設定を行います 同期に使用するExcelファイルを選択してください" 'C:\work\schedule.xlsx'
wait_for 60 has_window "Excel設定画面" || fail "事前設定画面が開きません"
settings=$(window_named "Excel設定画面")
# Wine may leave the chooser's window mapped for a while after it returned.
wait_for 15 no_window "Excelフォーマットの事前設定を行います 同期に使用するExcelファイルを選択してください" || true
timeout 10 xdotool windowactivate --sync "$settings" 2>/dev/null || true
xdotool windowraise "$settings" 2>/dev/null || true
sleep 3
fits_screen "$settings" "事前設定画面"
shot "$settings" "$CHECKS_DIR/settings.ppm"
pnmtopng "$CHECKS_DIR/settings.ppm" >"$SHOTS_DIR/setting_screen.png"
# The screen covers the main window: this start ends here, the runs start afresh.
end_program

# 3. The transfer from the left round button (its shadow is #a0a0a0).
start_program
click_colour "$main" a0a0a0 1 0.6 1 -5 -5
choose_file "calendar に転記する Excelファイルを選択してください" 'C:\work\schedule.xlsx'
finish_run change_preview
wait_program_end

# 4. The import from the right round button, in a new start of the program.
start_program
click_colour "$main" a0a0a0 2 0.6 1 -5 -5
choose_file "カレンダーの予定を取り込む Excelファイルを選択してください" 'C:\work\schedule.xlsx'
finish_run import_preview
wait_program_end

# 5. Settings: beside the program while its folder can be written (the runs above), in
# %APPDATA%\mirukare when it cannot: the same program from a read-only copy of its folder
# (a read-only bind mount in this run's own mount namespace, so root's rights do not
# matter), choosing a workbook in the settings screen, which records it.
appdata_config() { compgen -G "$c/users/*/AppData/Roaming/mirukare/config.json" | head -n1; }
appdata_has_last_workbook() { local f; f=$(appdata_config) && grep -q last_workbook "$f"; }
grep -q last_workbook "$c/mirukare/config.json" || fail "設定がプログラムの隣に保存されていません"
[ -z "$(appdata_config)" ] || fail "書き込めるフォルダーなのに設定が %APPDATA% に保存されました"
ro="$c/mirukare-ro"
cp -r "$c/mirukare" "$ro"
rm -f "$ro/config.json"
if [ "${MIRUKARE_PRIVATE_MOUNTS:-}" = 1 ]; then
    rm -f "$(log_file)" 2>/dev/null || true
    mount --bind "$ro" "$ro"
    mount -o remount,bind,ro "$ro"
    "$WINE" 'C:\mirukare-ro\mirukare.exe' >/dev/null 2>&1 &
    program=$!
    wait_for 120 has_window "ミルカレ_V1.3.6.2" || fail "読み取り専用のフォルダーからメイン画面が開きません"
    main=$(window_named "ミルカレ_V1.3.6.2")
    wait_for 120 log_has "[load_calendars_ui]" || fail "読み取り専用のフォルダーから予定表が一覧に出ません"
    sleep 1
    click_colour "$main" 4caf50 2 0 0.15
    choose_file "Excelフォーマットの事前設定を行います 同期に使用するExcelファイルを選択してください" 'C:\work\schedule.xlsx'
    wait_for 60 has_window "Excel設定画面" || fail "事前設定画面が開きません"
    wait_for 30 appdata_has_last_workbook ||
        fail "書き込めないフォルダーのとき設定が %APPDATA%\\mirukare に保存されません"
    [ ! -e "$ro/config.json" ] || fail "読み取り専用のフォルダーに設定ができています"
    end_program
else
    echo "読み取り専用のフォルダーの確認は飛ばしました (マウント名前空間を作れません)"
fi

touch "$ctl/stop"
wait "$host" || true
[ -f "$ctl/result.txt" ] || fail "自動化オブジェクトの結果がありません"
cp "$ctl/result.txt" "$CHECKS_DIR/appointments.txt"
cp "$(log_file)" "$CHECKS_DIR/mirukare.log" 2>/dev/null || true
