#!/usr/bin/env python3
"""Makes the payload archives that the setup tests bind to a patcher.

Each payload is a ZIP written by Python's zipfile (deflated), named after the
case it serves. The required texts are the keys of src/driver/texts.h, so a
key added there is added here too. English texts read "EN <key>", German
ones "DE <key>"; the versions live in a file that both import.

Usage: make_setup_payloads.py TEXTS_H OUT_DIR
"""
import os
import re
import sys
import zipfile

TEXTS_H, OUT = sys.argv[1], os.path.abspath(sys.argv[2])

with open(TEXTS_H, encoding="ascii") as f:
    header = f.read()
required = re.findall(r'\{"(sz\w+)", &texts_t::',
                      header[header.index("required_texts[]"):header.index("optional_texts[]")])
assert len(required) == 43, required

VERSIONS = {
    "szFromVersion": "1.5",
    "szPatchVersion": "2.0",
    "szDisplayFromVersion": "1.5",
    "szDisplayPatchVersion": "2.0 Gold",
}

SHARED = ('# What every language shares.\n'
          'global_strings\n{\n' +
          "".join(f'    string {k} "{v}"\n' for k, v in VERSIONS.items()) +
          '}\n')

LANGUAGE = '''# English by default, German on German systems.
switch
{
}

switch.string_e
{
    string language_0 "default"
    string language_1 "English"
    string file "string_e.ldl"
}

switch.string_g
{
    string language_0 "German"
    string file "string_g.ldl"
}
'''

GERMAN_ONLY = '''switch.string_g
{
    string language_0 "German"
    string file "string_g.ldl"
}
'''


def language_file(tag, leave_out=(), extra=()):
    lines = ['import "common/shared.ldl"', "", "global_strings", "{"]
    for key in required:
        if key not in VERSIONS and key not in leave_out:
            lines.append(f'    string {key} "{tag} {key}"')
    for key, value in extra:
        lines.append(f'    string {key} "{value}"')
    return "\n".join(lines + ["}", ""])


# Optional texts: one present, one present and empty, the rest absent.
OPTIONAL = (("szWrongPlatform", "EN szWrongPlatform"), ("szBranch", ""))


def complete(changes=None):
    files = {
        "ldl/language.ldl": LANGUAGE,
        "ldl/common/shared.ldl": SHARED,
        "ldl/string_e.ldl": language_file("EN", extra=OPTIONAL),
        "ldl/string_g.ldl": language_file("DE"),
        "data/readme.txt": "not a script: stays in the archive\n",
    }
    for name, content in (changes or {}).items():
        if content is None:
            files.pop(name)
        else:
            files[name] = content
    return files


E = "ldl/string_e.ldl"
CASES = {
    "complete": complete(),
    "no_readme": complete({E: language_file("EN", leave_out=("szReadme",))}),
    "empty_readme": complete({E: language_file("EN", leave_out=("szReadme",), extra=(("szReadme", ""),))}),
    "no_ldl_folder": {"data/readme.txt": "no scripts at all\n"},
    "no_language_ldl": complete({"ldl/language.ldl": None}),
    "no_matching_switch": complete({"ldl/language.ldl": GERMAN_ONLY}),
    "unreadable_language_file": complete({E: "# nothing but a comment: no block\n"}),
    "no_global_strings": complete({E: "filecopy\n{\n}\n"}),
    "missing_key_through_import": complete(
        {"ldl/common/shared.ldl": SHARED.replace('    string szPatchVersion "2.0"\n', "")}),
}

os.makedirs(OUT, exist_ok=True)
for case, files in CASES.items():
    path = os.path.join(OUT, case + ".zip")
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(files):
            z.writestr(name, files[name])
    os.replace(path + ".part", path)

with open(os.path.join(OUT, "manifest.txt"), "w") as f:
    f.write("\n".join(sorted(CASES)) + "\n")
