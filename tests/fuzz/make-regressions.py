#!/usr/bin/env python3
# Writes regressions/pe: damaged copies of the two tiny DLLs in seeds/pe, one fault each, named
# after it. The files are checked in, so tests never need this script; run it again only to
# change the set. The DLLs themselves come from TinyLibrary.c:
#   x86_64-w64-mingw32-gcc -Os -s -nostdlib -shared -fno-asynchronous-unwind-tables -fno-ident \
#       -Wl,--entry=0 -Wl,--kill-at -Wl,--disable-reloc-section TinyLibrary.c -lkernel32 -o seeds/pe/tiny64.dll
#   i686-w64-mingw32-gcc (the same options) -o seeds/pe/tiny32.dll
import pathlib
import struct

here = pathlib.Path(__file__).resolve().parent
output = here / "regressions" / "pe"


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def put16(data, offset, value):
    struct.pack_into("<H", data, offset, value)


def put32(data, offset, value):
    struct.pack_into("<I", data, offset, value)


class Image:
    """Where the headers and tables of one of the tiny DLLs lie, and a copy of its bytes to damage."""

    def __init__(self, name):
        self.data = bytearray((here / "seeds" / "pe" / name).read_bytes())
        d = self.data
        self.pe = u32(d, 0x3C)
        self.optional = self.pe + 24
        self.bits = 32 if u16(d, self.optional) == 0x10B else 64
        self.directories = self.optional + (96 if self.bits == 32 else 112)
        self.sections = self.optional + u16(d, self.pe + 20)
        self.section_count = u16(d, self.pe + 6)

    def section(self, index):
        return self.sections + 40 * index

    def directory(self, index):
        return u32(self.data, self.directories + 8 * index)

    def offset(self, rva):
        for index in range(self.section_count):
            header = self.section(index)
            start, raw = u32(self.data, header + 12), u32(self.data, header + 20)
            if start <= rva < start + u32(self.data, header + 16):
                return raw + rva - start
        raise ValueError(hex(rva))

    def scratch(self):
        """Maps all of .text's file padding and returns the RVA, file offset and size of its free part."""
        header = self.section(0)
        used = u32(self.data, header + 8)
        put32(self.data, header + 8, u32(self.data, header + 16))
        rva = u32(self.data, header + 12) + used
        return rva, self.offset(rva), u32(self.data, header + 16) - used

    def last_section(self):
        return self.section(self.section_count - 1)

    def descriptor(self, index=0):
        return self.offset(self.directory(1)) + 20 * index

    def thunk(self, index=0):
        return self.offset(u32(self.data, self.descriptor())) + self.bits // 8 * index

    def export(self, field):
        return self.offset(self.directory(0)) + field


cases = {}


def case(name, bits=32):
    def register(damage):
        image = Image(f"tiny{bits}.dll")
        result = damage(image)
        cases[name] = image.data if result is None else result
        return damage

    return register


# Headers.
case("header-truncated-mz")(lambda image: image.data[:40])
case("header-no-mz")(lambda image: image.data.__setitem__(slice(0, 2), b"ZM"))
case("header-lfanew-past-end")(lambda image: put32(image.data, 0x3C, len(image.data) + 16))
case("header-lfanew-negative")(lambda image: put32(image.data, 0x3C, 0xFFFFFFF0))
case("header-lfanew-near-end")(lambda image: put32(image.data, 0x3C, len(image.data) - 10))
case("header-bad-pe-signature")(lambda image: image.data.__setitem__(slice(image.pe, image.pe + 4), b"PE\0\1"))
case("header-truncated-file-header")(lambda image: image.data[: image.pe + 12])
case("header-truncated-optional")(lambda image: image.data[: image.optional + 50])
case("header-truncated-optional-64", 64)(lambda image: image.data[: image.optional + 100])
case("header-optional-size-too-small")(lambda image: put16(image.data, image.pe + 20, 20))
case("header-optional-size-too-small-64", 64)(lambda image: put16(image.data, image.pe + 20, 100))
case("header-optional-size-huge")(lambda image: put16(image.data, image.pe + 20, 0xFFFF))
case("header-optional-size-zero")(lambda image: put16(image.data, image.pe + 20, 0))
case("header-optional-rom-magic")(lambda image: put16(image.data, image.optional, 0x107))
case("header-directory-count-lies")(lambda image: put16(image.data, image.pe + 20, 96 + 8))
case("header-directory-count-huge")(lambda image: put32(image.data, image.directories - 4, 0xFFFFFFFF))
case("header-directory-count-zero")(lambda image: put32(image.data, image.directories - 4, 0))

# Section table.
case("sections-truncated")(lambda image: image.data[: image.section(2) + 12])
case("sections-count-huge")(lambda image: put16(image.data, image.pe + 6, 0xFFFF))
case("sections-count-past-end")(lambda image: put16(image.data, image.pe + 6, 96))
case("section-raw-data-beyond-end")(lambda image: put32(image.data, image.last_section() + 20, 0x100000))
case("section-raw-data-wraps")(
    lambda image: (put32(image.data, image.last_section() + 20, 0xFFFFFF00), put32(image.data, image.last_section() + 16, 0x200))
    and None
)
case("section-virtual-range-wraps")(
    lambda image: (put32(image.data, image.last_section() + 12, 0xFFFFF000), put32(image.data, image.last_section() + 8, 0x2000))
    and None
)
case("section-overlaps-previous")(lambda image: put32(image.data, image.section(2) + 12, u32(image.data, image.section(1) + 12)))
case("section-out-of-order")(lambda image: put32(image.data, image.section(1) + 12, 0x200))
case("file-truncated-in-last-section")(lambda image: image.data[: len(image.data) - 0x100])
case("file-truncated-in-last-section-64", 64)(lambda image: image.data[: len(image.data) - 0x100])


# Import directory.
case("import-directory-outside-sections")(lambda image: put32(image.data, image.directories + 8, 0x00F00000))
case("import-directory-in-zero-fill")(
    lambda image: put32(image.data, image.directories + 8, image.directory(1) + 0x180)
)
case("import-library-name-outside")(lambda image: put32(image.data, image.descriptor() + 12, 0x7FFF0000))
case("import-library-name-empty")(lambda image: put32(image.data, image.descriptor() + 12, image.directory(1) + 4))
case("import-lookup-table-outside")(lambda image: put32(image.data, image.descriptor(), 0x00F00000))
case("import-no-lookup-table")(
    lambda image: (put32(image.data, image.descriptor(), 0), put32(image.data, image.descriptor() + 16, 0)) and None
)
case("import-hint-name-outside")(lambda image: put32(image.data, image.thunk(), 0x7FFFFFF0))
case("import-hint-name-rva-too-wide-64", 64)(lambda image: struct.pack_into("<Q", image.data, image.thunk(), 1 << 40))
case("import-thunks-into-headers")(lambda image: put32(image.data, image.descriptor(), 0x40))


@case("import-descriptors-without-terminator")
def _(image):
    # Copies of the first descriptor fill the padding of .text to its very end.
    rva, offset, size = image.scratch()
    first = image.data[image.descriptor() : image.descriptor() + 20]
    start = size % 20
    for index in range(size // 20):
        image.data[offset + start + 20 * index : offset + start + 20 * index + 20] = first
    put32(image.data, image.directories + 8, rva + start)


@case("import-directory-closes-in-zero-fill")
def _(image):
    # The one descriptor ends .text's data in the file; its closing entry lies in the zero-filled
    # tail of the section, which the loader maps as zeros.
    rva, offset, size = image.scratch()
    first = image.data[image.descriptor() : image.descriptor() + 20]
    image.data[offset + size - 20 : offset + size] = first
    header = image.section(0)
    put32(image.data, header + 8, u32(image.data, header + 16) + 0x100)
    put32(image.data, image.directories + 8, rva + size - 20)


@case("import-descriptors-share-one-lookup-table")
def _(image):
    rva, offset, size = image.scratch()
    first = image.data[image.descriptor() : image.descriptor() + 20]
    for index in range(size // 20 - 1):
        image.data[offset + 20 * index : offset + 20 * index + 20] = first
    put32(image.data, image.directories + 8, rva)


@case("import-lookup-table-is-the-import-directory")
def _(image):
    put32(image.data, image.descriptor(), image.directory(1))


@case("import-library-name-unterminated")
def _(image):
    rva, offset, size = image.scratch()
    image.data[offset : offset + size] = (b"KERNEL32.dll" * size)[:size]
    put32(image.data, image.descriptor() + 12, rva)


@case("import-function-name-unterminated")
def _(image):
    rva, offset, size = image.scratch()
    image.data[offset : offset + size] = b"\0\0" + (b"GetTickCount" * size)[: size - 2]
    put32(image.data, image.thunk(), rva)


@case("import-lookup-table-without-terminator")
def _(image):
    rva, offset, size = image.scratch()
    first = u32(image.data, image.thunk())
    for index in range(size // 4):
        put32(image.data, offset + 4 * index, first)
    put32(image.data, image.descriptor(), rva)


@case("import-by-ordinal")
def _(image):
    put32(image.data, image.thunk(), 0x80000007)


@case("import-by-ordinal-64", 64)
def _(image):
    struct.pack_into("<Q", image.data, image.thunk(1), (1 << 63) | 9)


@case("import-bound-without-lookup-table")
def _(image):
    put32(image.data, image.descriptor(), 0)


# Export directory.
case("export-directory-outside-sections")(lambda image: put32(image.data, image.directories, 0x00F00000))
case("export-directory-cut-by-section-end")(lambda image: put32(image.data, image.directories, image.directory(0) + 0x40))
case("export-functions-huge")(lambda image: put32(image.data, image.export(20), 0xFFFFFFFF))
case("export-names-huge")(lambda image: put32(image.data, image.export(24), 0xFFFFFFFF))
case("export-names-past-section")(lambda image: put32(image.data, image.export(24), 0x8000))
case("export-address-table-outside")(lambda image: put32(image.data, image.export(28), 0x00F00000))
case("export-name-table-outside")(lambda image: put32(image.data, image.export(32), 0x00F00000))
case("export-ordinal-table-outside")(lambda image: put32(image.data, image.export(36), 0x00F00000))
case("export-name-outside")(lambda image: put32(image.data, image.offset(u32(image.data, image.export(32))) + 4, 0xFFFFFFFF))
case("export-name-ordinal-past-functions")(lambda image: put16(image.data, image.offset(u32(image.data, image.export(36))), 0x1234))


@case("export-names-unsorted")
def _(image):
    names = image.offset(u32(image.data, image.export(32)))
    first, second = u32(image.data, names), u32(image.data, names + 4)
    put32(image.data, names, second)
    put32(image.data, names + 4, first)


@case("export-ordinal-gap")
def _(image):
    # The second ordinal's address is 0: a gap that exports nothing; both names go to the first.
    put32(image.data, image.offset(u32(image.data, image.export(28))) + 4, 0)
    ordinals = image.offset(u32(image.data, image.export(36)))
    put16(image.data, ordinals, 0)
    put16(image.data, ordinals + 2, 0)


@case("export-ordinal-base-high")
def _(image):
    put32(image.data, image.export(16), 0xFFFFFFFF)


output.mkdir(parents=True, exist_ok=True)
for stale in output.glob("*.dll"):
    if not stale.name.startswith("fuzz-"):
        stale.unlink()
for name, data in cases.items():
    (output / f"{name}.dll").write_bytes(bytes(data))
print(f"wrote {len(cases)} files to {output}")
