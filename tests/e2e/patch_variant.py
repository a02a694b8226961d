#!/usr/bin/env python3
"""A variant of a patch's payload archive, for the whole-run tests.

    patch_variant.py IN.zip OUT.zip [--text KEY=VALUE]...
    patch_variant.py --damage FILE NAME

--text sets `string KEY "VALUE"` in ldl/string.ldl: in place of the key's
line where it has one, else at the top of its "global_strings" block; --damage keeps the entry NAME's data but gives it a
checksum that does not match, in its local header and in the central
directory alike, as a bit flipped in transit would look to the reader.
"""
import re
import struct
import sys
import zipfile


def with_texts(script, texts):
    for key, value in texts:
        line = 'string %s "%s"' % (key, value.replace("\\", "\\\\").replace('"', '\\"'))
        existing = re.search(r'string %s "(?:[^"\\]|\\.)*"' % re.escape(key), script)
        if existing:
            script = script[:existing.start()] + line + script[existing.end():]
        else:
            brace = script.index("{", script.index("global_strings")) + 1
            script = script[:brace] + "\n    " + line + script[brace:]
    return script


def damage(path, name):
    data = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    # Local header: the CRC at offset 14.
    local = info.header_offset
    assert data[local:local + 4] == b"PK\x03\x04"
    crc = struct.unpack_from("<I", data, local + 14)[0] ^ 0x00010000
    struct.pack_into("<I", data, local + 14, crc)
    # Central directory record of the same name: the CRC at offset 16.
    at = data.find(b"PK\x01\x02")
    while at != -1:
        name_len = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + name_len] == name.encode():
            struct.pack_into("<I", data, at + 16, crc)
            break
        at = data.find(b"PK\x01\x02", at + 4)
    open(path, "wb").write(data)


def main(argv):
    if argv[1] == "--damage":
        damage(argv[2], argv[3])
        return
    src, out = argv[1], argv[2]
    texts = []
    rest = argv[3:]
    while rest:
        opt, value = rest[0], rest[1]
        rest = rest[2:]
        if opt == "--text":
            key, _, val = value.partition("=")
            texts.append((key, val))
        else:
            raise SystemExit("unknown option " + opt)
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(out, "w") as zout:
        for info in zin.infolist():
            data = zin.read(info)
            if info.filename == "ldl/string.ldl" and texts:
                data = with_texts(data.decode("latin-1"), texts).encode("latin-1")
            zout.writestr(info, data, compress_type=info.compress_type)


if __name__ == "__main__":
    main(sys.argv)
