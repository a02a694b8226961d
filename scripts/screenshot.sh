#!/usr/bin/env bash
# Remakes docs/status-window.png: the Windows build's status window at 42
# percent, as the window tests draw it under Wine, converted to PNG.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
need_packages windows
build build/win32 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release -- --target test_ui_win32
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
PATCHER_SCREENSHOT_DIR="Z:${shots//\//\\}" run_under_wine build/win32 \
  wine build/win32/tests/ui_win32/test_ui_win32.exe '--gtest_filter=*StatusBar.WholeBar*/p42' >/dev/null
python3 scripts/bmp_to_png.py "$shots/status-window.bmp" docs/status-window.png
echo "docs/status-window.png"
