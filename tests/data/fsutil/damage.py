"""Damaged copies of a resource-only PE file, for the version reader's
hostile-input tests. Each copy breaks one thing that the reader must check."""
import struct
import sys

src = sys.argv[1]
data = bytearray(open(src, 'rb').read())

lfanew = struct.unpack_from('<I', data, 0x3C)[0]
nsec = struct.unpack_from('<H', data, lfanew + 6)[0]
optsize = struct.unpack_from('<H', data, lfanew + 20)[0]
opt = lfanew + 24
magic = struct.unpack_from('<H', data, opt)[0]
dirs = opt + (96 if magic == 0x10B else 112)
res_rva, res_size = struct.unpack_from('<II', data, dirs + 2 * 8)
sections = opt + optsize


def rva_to_off(rva):
    for i in range(nsec):
        s = sections + 40 * i
        vsize, va, rawsize, rawptr = struct.unpack_from('<IIII', data, s + 8)
        if va <= rva < va + rawsize:
            return rawptr + rva - va
    raise ValueError(hex(rva))


root = rva_to_off(res_rva)


def entries(dir_off):
    named, ids = struct.unpack_from('<HH', data, dir_off + 12)
    return [dir_off + 16 + 8 * i for i in range(named + ids)]


# root -> RT_VERSION entry -> name directory -> language directory -> data entry
type_entry = [e for e in entries(root) if struct.unpack_from('<I', data, e)[0] == 16][0]
name_dir = root + (struct.unpack_from('<I', data, type_entry + 4)[0] & 0x7FFFFFFF)
name_entry = entries(name_dir)[0]
lang_dir = root + (struct.unpack_from('<I', data, name_entry + 4)[0] & 0x7FFFFFFF)
lang_entry = entries(lang_dir)[0]
data_entry = root + struct.unpack_from('<I', data, lang_entry + 4)[0]
block_rva, block_size = struct.unpack_from('<II', data, data_entry)
block = rva_to_off(block_rva)
value_len = block + 2
fixed = block + 40  # after the header and the key "VS_VERSION_INFO", aligned


def save(name, b):
    open(name, 'wb').write(bytes(b))


# The file ends inside the version block.
save('truncated.dll', data[:block + 20])

# The name directory's entry leads back to the root directory, and the
# language directory's to the name directory: a reader that follows
# subdirectories without a depth limit never ends.
d = bytearray(data)
struct.pack_into('<I', d, name_entry + 4, 0x80000000)
save('cyclic.dll', d)
d = bytearray(data)
struct.pack_into('<I', d, lang_entry + 4, 0x80000000 | (name_dir - root))
save('cyclic2.dll', d)

# The data entry points far beyond the end of the file.
d = bytearray(data)
struct.pack_into('<I', d, data_entry, 0x7FFFF000)
save('outside.dll', d)

# The data entry claims a huge block.
d = bytearray(data)
struct.pack_into('<I', d, data_entry + 4, 0x7FFFFFF0)
save('hugesize.dll', d)

# The PE header offset points outside the file.
d = bytearray(data)
struct.pack_into('<I', d, 0x3C, 0xFFFFFFF0)
save('badlfanew.dll', d)

# The root block has no value (no fixed file information).
d = bytearray(data)
struct.pack_into('<H', d, value_len, 0)
save('novalue.dll', d)

# The directory claims 65535 entries of each kind.
d = bytearray(data)
struct.pack_into('<HH', d, root + 12, 0xFFFF, 0xFFFF)
save('manyentries.dll', d)
