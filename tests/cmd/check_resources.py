#!/usr/bin/python3
"""Reads the built .exe and checks its subsystem, manifest, icon group and version information."""
import struct
import sys

import pefile

exe = sys.argv[1]
pe = pefile.PE(exe)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


check(pe.FILE_HEADER.Machine == 0x8664, "x64 machine")
check(pe.OPTIONAL_HEADER.Subsystem == 2, "GUI subsystem (2), got %d" % pe.OPTIONAL_HEADER.Subsystem)
imports = [e.dll.decode().lower() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
for dll in imports:
    check(not dll.startswith(("libstdc++", "libgcc", "libwinpthread")), "no MinGW runtime DLL: " + dll)

resources = {}
for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    for rid in rtype.directory.entries:
        for lang in rid.directory.entries:
            key = (rtype.id, rid.name.string.decode() if rid.name else rid.id, lang.id)
            data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
            resources[key] = data

manifests = [k for k in resources if k[0] == 24]
check(manifests == [(24, 1, 1033)], "one manifest, ID 1, language 1033: %s" % manifests)
manifest = resources.get((24, 1, 1033), b"").decode("utf-8", "replace")
check('level="requireAdministrator"' in manifest and 'uiAccess="false"' in manifest, "requireAdministrator")
check(">true</dpiAware>" in manifest and ">system</dpiAwareness>" in manifest, "system DPI awareness")
guids = ["8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
         "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "35138b9a-5d96-4fbd-8e2d-a2440225f93a"]
positions = [manifest.find(g) for g in guids]
check(all(p >= 0 for p in positions) and positions == sorted(positions), "supportedOS GUIDs in order")
check("Microsoft.Windows.Common-Controls" not in manifest, "no common-controls dependency")

icons = [k for k in resources if k[0] == 3]
check(icons == [(3, 1, 0)], "one icon, ID 1, neutral: %s" % icons)
icon = resources.get((3, 1, 0), b"")
check(icon[:8] == b"\x89PNG\r\n\x1a\n", "icon stored as PNG")
if icon[:8] == b"\x89PNG\r\n\x1a\n":
    w, h, depth, colour = struct.unpack(">IIBB", icon[16:26])
    check((w, h, depth, colour) == (255, 255, 8, 6), "PNG 255x255 8-bit RGBA: %s" % ((w, h, depth, colour),))
groups = [k for k in resources if k[0] == 14]
check(groups == [(14, "APP", 0)], "icon group APP, neutral: %s" % groups)
group = resources.get((14, "APP", 0), b"")
if len(group) >= 20:
    _, typ, count = struct.unpack("<HHH", group[:6])
    bw, bh, colors, _, planes, bits, size, gid = struct.unpack("<BBBBHHIH", group[6:20])
    check((typ, count, bw, bh, planes, bits, gid) == (1, 1, 255, 255, 1, 32, 1), "group entry 255x255x32 -> ID 1")

check([k for k in resources if k[0] == 16] == [(16, 1, 1033)], "version information ID 1, language 1033")
fixed = pe.VS_FIXEDFILEINFO[0]
check((fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS) == (0, 0, 0, 0),
      "versions 0.0.0.0")
check((fixed.FileFlagsMask, fixed.FileFlags, fixed.FileOS, fixed.FileType, fixed.FileSubtype) == (0x3F, 0, 0x40004, 1, 0),
      "fixed part")
strings = {}
tables = []
translations = []
for info in pe.FileInfo[0]:
    if info.Key == b"StringFileInfo":
        for table in info.StringTable:
            tables.append(table.LangID)
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    if info.Key == b"VarFileInfo":
        for var in info.Var:
            translations.append(var.entry.get(b"Translation"))
check(tables == [b"040904b0"] or tables == [b"040904B0"], "one string table 0409/04B0: %s" % tables)
check(translations == ["0x0409 0x04b0"], "translation 0x0409, 0x04B0: %s" % translations)
keys = ["Comments", "CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
        "LegalTrademarks", "OriginalFilename", "PrivateBuild", "ProductName", "ProductVersion", "SpecialBuild"]
check(sorted(strings) == sorted(keys), "exactly the twelve keys: %s" % sorted(strings))
check(strings.get("CompanyName") == "Velmorandix" and strings.get("ProductName") == "ZORV Desktop", "company/product")
for k in keys:
    if k in ("CompanyName", "InternalName", "LegalCopyright", "ProductName"):
        check(strings.get(k), k + " set")
    else:
        check(strings.get(k) == "", k + " empty")

if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("resources ok")
