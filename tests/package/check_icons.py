#!/usr/bin/python3
"""Checks the application icon where it is shipped.

    check_icons.py ICON.ico [PROGRAM.exe...]

The .ico must hold 16, 32, 48 and 256 px images, no other; each program's
first icon group (the one the shell shows: named groups first, then by
number) must be that icon, image for image, byte for byte. Says what is
wrong and ends with status 1, or ends with 0.
"""
import struct
import sys

RT_ICON, RT_GROUP_ICON = 3, 14
failures = []


def fail(text):
    failures.append(text)


def icon_images(path):
    data = open(path, "rb").read()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1:
        raise ValueError(f"{path}: not an icon file")
    images = []
    for i in range(count):
        w, h, _, _, _, bpp, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        if offset + size > len(data):
            raise ValueError(f"{path}: image {i} runs past the end")
        images.append((w or 256, h or 256, bpp, data[offset:offset + size]))
    return images


class Pe:
    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        d = self.data
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[:2] != b"MZ" or d[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: not a Windows program")
        sections, optional_size = struct.unpack_from("<H", d, pe + 6)[0], \
            struct.unpack_from("<H", d, pe + 20)[0]
        optional = pe + 24
        magic = struct.unpack_from("<H", d, optional)[0]
        directories = optional + (96 if magic == 0x10B else 112)
        self.resources = struct.unpack_from("<I", d, directories + 2 * 8)[0]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", d, table + 40 * i + 8)
            self.sections.append((va, max(vsize, rawsize), raw))
        if not self.resources:
            raise ValueError(f"{path}: no resources")

    def at(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError(f"{self.path}: address {rva:#x} in no section")

    def entries(self, offset):
        """(id or None for a name, is_directory, offset) of one directory, in order."""
        named, ids = struct.unpack_from("<HH", self.data, offset + 12)
        out = []
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", self.data, offset + 16 + 8 * i)
            out.append((None if name & 0x80000000 else name, bool(target & 0x80000000),
                        self.at(self.resources) + (target & 0x7FFFFFFF)))
        return out

    def first_language(self, offset):
        """The data of a resource's first language."""
        _, is_dir, entry = self.entries(offset)[0]
        rva, size = struct.unpack_from("<II", self.data, entry)
        start = self.at(rva)
        return self.data[start:start + size]

    def of_type(self, kind):
        for ident, is_dir, offset in self.entries(self.at(self.resources)):
            if ident == kind and is_dir:
                return self.entries(offset)
        return []


def check_program(path, images):
    pe = Pe(path)
    groups = pe.of_type(RT_GROUP_ICON)
    if not groups:
        fail(f"{path}: no icon group")
        return
    group = pe.first_language(groups[0][2])
    count = struct.unpack_from("<H", group, 4)[0]
    icons = {ident: offset for ident, _, offset in pe.of_type(RT_ICON)}
    shown = []
    for i in range(count):
        w, h, _, _, _, bpp, size, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        if ident not in icons:
            fail(f"{path}: the first icon group names image {ident}, which is not there")
            return
        shown.append((w or 256, h or 256, bpp, pe.first_language(icons[ident])))
    if shown != images:
        fail(f"{path}: the first icon group is not the application icon "
             f"({[(w, h, bpp, len(b)) for w, h, bpp, b in shown]})")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    images = icon_images(sys.argv[1])
    sizes = sorted(w for w, h, _, _ in images)
    if sizes != [16, 32, 48, 256] or any(w != h for w, h, _, _ in images):
        fail(f"{sys.argv[1]}: images of {sizes} px, not 16, 32, 48 and 256 (square)")
    for path in sys.argv[2:]:
        try:
            check_program(path, images)
        except (ValueError, struct.error) as e:
            fail(str(e))
    for text in failures:
        print(text, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
