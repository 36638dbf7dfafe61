#!/usr/bin/python3
"""Points a linked .exe's delay import directory at its delay import descriptors.

GNU ld (binutils 2.40) links dlltool's delay-load descriptors into .text$2 but leaves the
PE's delay import directory empty, so neither the CRT's __HrLoadAllImportsForDll nor any
tool that reads the PE finds them. The descriptors lie side by side; the null descriptor
that must end them comes from .text$3 (platform/library_search_win32.cpp).

delay_import_directory.py <exe> <nm>
"""
import struct
import subprocess
import sys

DESCRIPTOR_SIZE = 32
DELAY_IMPORT_ENTRY = 13

exe, nm = sys.argv[1], sys.argv[2]
with open(exe, "rb") as f:
    image = bytearray(f.read())

pe = struct.unpack_from("<I", image, 0x3C)[0]
assert image[pe:pe + 4] == b"PE\0\0", "not a PE file"
sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
optional = pe + 24
assert struct.unpack_from("<H", image, optional)[0] == 0x20B, "not a PE32+ image"
image_base = struct.unpack_from("<Q", image, optional + 24)[0]
directory = optional + 112 + 8 * DELAY_IMPORT_ENTRY

symbols = subprocess.run([nm, exe], capture_output=True, text=True, check=True).stdout
rvas = sorted(int(line.split()[0], 16) - image_base for line in symbols.splitlines()
              if line.split()[-1].startswith("__DELAY_IMPORT_DESCRIPTOR_"))
if not rvas:
    sys.exit(0)


def file_offset(rva):
    table = optional + optional_size
    for i in range(sections):
        size, address, raw_size, raw_pointer = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        if address <= rva < address + max(size, raw_size):
            return raw_pointer + rva - address
    sys.exit("%s: no section holds RVA %#x" % (exe, rva))


if rvas != [rvas[0] + DESCRIPTOR_SIZE * i for i in range(len(rvas))]:
    sys.exit("%s: delay import descriptors are not side by side: %s" % (exe, [hex(r) for r in rvas]))
end = file_offset(rvas[-1] + DESCRIPTOR_SIZE)
if any(image[end:end + DESCRIPTOR_SIZE]):
    sys.exit("%s: no null descriptor after the delay import descriptors" % exe)

struct.pack_into("<II", image, directory, rvas[0], DESCRIPTOR_SIZE * (len(rvas) + 1))
with open(exe, "r+b") as f:
    f.write(image)
