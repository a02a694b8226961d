# A slice of a hive: its header, the first few key sections that show each
# of the file's forms (links, classes, typed and wrapped hex data, typed
# strings, escapes, keys without values), and every 200th other section.
function flush() {
    if (section != "" && (feature != "" && seen[feature]++ < 4 || ++plain % 200 == 0))
        printf "%s", section
    section = ""; feature = ""; lines = 0
}
function note(f) { if (feature == "" || seen[f] < seen[feature]) feature = f }
/^\[/ {
    if (!in_keys) printf "%s", header
    in_keys = 1
    flush()
    section = "\n"
}
!in_keys { if ($0 == "") blank = blank "\n"; else { header = header blank $0 "\n"; blank = "" }; next }
$0 != "" {
    section = section $0 "\n"
    if (++lines == 3) feature = ""
    if ($0 ~ /^#link/) note("link")
    if ($0 ~ /^#class/) note("class")
    if (match($0, /=hex\([0-9a-f]+\)/)) note(substr($0, RSTART, RLENGTH))
    if (match($0, /=str\([0-9a-f]+\)/)) note(substr($0, RSTART, RLENGTH))
    if ($0 ~ /^@=/) note("default")
    if ($0 ~ /=hex:/) note("hex")
    if ($0 ~ /^  /) note("wrapped")
    if ($0 ~ /=dword:/) note("dword")
    if ($0 ~ /\\x[0-9a-f]/) note("hexescape")
    if ($0 ~ /\\"/) note("quote")
    if ($0 ~ /\\[0-7abtnvfre]/) note("cescape")
}
END { flush() }
