#!/usr/bin/python3
"""Lists the .exe's import and delay import tables, and fails on any import that is neither
one of Windows' Known DLLs nor delay-loaded. Windows takes a Known DLL from System32 only; any
other static import it looks for in the executable's own folder first (a player's Downloads),
before the program can restrict anything. A delay-loaded library is loaded after main has
confined searches to System32.

check_imports.py <exe>
"""
import struct
import sys

import pefile

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10 (x64), as
# file names. Windows 7 lacks combase, coml2, gdiplus and SHCORE.
KNOWN_DLLS = {name.lower() for name in [
    "wow64cpu.dll", "wowarmhw.dll", "xtajit.dll", "advapi32.dll", "clbcatq.dll", "combase.dll",
    "COMDLG32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll", "gdiplus.dll", "IMAGEHLP.dll",
    "IMM32.dll", "kernel32.dll", "MSCTF.dll", "MSVCRT.dll", "NORMALIZ.dll", "NSI.dll", "ole32.dll",
    "OLEAUT32.dll", "PSAPI.DLL", "rpcrt4.dll", "sechost.dll", "Setupapi.dll", "SHCORE.dll",
    "SHELL32.dll", "SHLWAPI.dll", "user32.dll", "WLDAP32.dll", "wow64.dll", "wow64win.dll",
    "WS2_32.dll",
]}


def coff_symbol_names(pe):
    """Names in the COFF symbol table that GNU ld keeps in the image (empty when stripped)."""
    offset, count = pe.FILE_HEADER.PointerToSymbolTable, pe.FILE_HEADER.NumberOfSymbols
    data = pe.__data__
    strings = offset + 18 * count
    names, i = [], 0
    while offset and i < count:
        raw = data[offset + 18 * i:offset + 18 * i + 18]
        if raw[:4] == b"\0\0\0\0":
            start = strings + struct.unpack_from("<I", raw, 4)[0]
            names.append(data[start:data.find(b"\0", start)].decode(errors="replace"))
        else:
            names.append(raw[:8].rstrip(b"\0").decode(errors="replace"))
        i += 1 + raw[17]  # auxiliary records follow their symbol
    return names


pe = pefile.PE(sys.argv[1])
static = [e.dll.decode() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
delayed = {e.dll.decode(): len(e.imports) for e in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])}
print("imports:", " ".join(static))
print("delay-loaded:", " ".join("%s (%d)" % item for item in delayed.items()) or "none")

failures = ["%s is imported directly and is no Known DLL" % dll for dll in static if dll.lower() not in KNOWN_DLLS]
failures += ["%s is delay-loaded with no functions" % dll for dll, n in delayed.items() if n == 0]
# Delay-load descriptors that the PE's directory does not point at are found by no loader or
# tool, and the program resolves none of them at start.
descriptors = [n for n in coff_symbol_names(pe) if n.startswith("__DELAY_IMPORT_DESCRIPTOR_")]
if len(descriptors) != len(delayed):
    failures.append("%d delay import descriptors, %d in the delay import directory" % (len(descriptors), len(delayed)))
if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("imports ok")
