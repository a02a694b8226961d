#!/bin/sh
# Makes the hive fixtures from a fresh 32-bit Wine prefix, as Wine itself
# writes them:
# - wine-user.reg: the user hive with a few values that need the file's
#   escapes (non-ASCII letters, control characters, quotes, backslashes);
# - wine-userdef.reg: the default user's hive, as it is;
# - wine-system-slice.reg: a slice of the machine hive (about 2 MB whole):
#   its header and the key sections that show each of the file's forms
#   (slice.awk says which).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=$(mktemp -d) WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
cp "$WINEPREFIX/userdef.reg" "$here/wine-userdef.reg"
awk -f "$here/slice.awk" "$WINEPREFIX/system.reg" >"$here/wine-system-slice.reg"
key='HKCU\Software\Fixture\Caf\303\251 "quoted" [x]'
key=$(printf "$key")
wine reg add "$key" /v 'Unicode' /t REG_SZ /d "$(printf '\303\251\342\202\254\346\227\245 tab\there')" /f </dev/null >/dev/null
wine reg add "$key" /v 'Back\slash "q"' /t REG_SZ /d 'C:\Games\Prod' /f </dev/null >/dev/null
wine reg add "$key" /v 'Multi' /t REG_MULTI_SZ /d 'one\0two' /f </dev/null >/dev/null
wine reg add "$key" /v 'Expand' /t REG_EXPAND_SZ /d '%ProgramFiles%\x' /f </dev/null >/dev/null
wine reg add "$key" /v 'Count' /t REG_DWORD /d 42 /f </dev/null >/dev/null
wine reg add "$key" /v 'Blob' /t REG_BINARY /d 00fffe0a /f </dev/null >/dev/null
wine reg add "$key" /ve /t REG_NONE /f </dev/null >/dev/null
wineserver -w
cp "$WINEPREFIX/user.reg" "$here/wine-user.reg"
rm -rf "$WINEPREFIX"
