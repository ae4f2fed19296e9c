"""The installed extension file: where it sits, what it exports and what it links.

The file is read with a small ELF reader of our own (the dynamic symbol table and
the dynamic section), cross-checked with binutils' nm and readelf where present.
"""
import importlib.util
import shutil
import struct
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import support


def installed_extension():
    spec = importlib.util.find_spec("kelvora.constants")
    assert spec is not None and spec.origin, "kelvora.constants is not installed"
    return Path(spec.origin)


# ---- a minimal ELF reader -----------------------------------------------------

SHT_DYNSYM, SHT_DYNAMIC = 11, 6
DT_NULL, DT_NEEDED = 0, 1
STB_LOCAL = 0
STT_SECTION = 3
STV_HIDDEN, STV_INTERNAL = 2, 1


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            raise ValueError("not an ELF file")
        self.data = data
        self.wide = {1: False, 2: True}[data[4]]
        self.order = {1: "<", 2: ">"}[data[5]]
        if self.wide:
            shoff, = self._unpack("Q", 0x28)
            shentsize, shnum = self._unpack("HH", 0x3A)
        else:
            shoff, = self._unpack("I", 0x20)
            shentsize, shnum = self._unpack("HH", 0x2E)
        word = "Q" if self.wide else "I"
        self.sections = []
        for i in range(shnum):
            fields = self._unpack("II" + word * 4 + "II" + word * 2, shoff + i * shentsize)
            _, sh_type, _, _, offset, size, link, _, _, entsize = fields
            self.sections.append((sh_type, offset, size, link, entsize))

    def _unpack(self, fmt, offset):
        return struct.unpack_from(self.order + fmt, self.data, offset)

    def _string(self, section_index, offset):
        _, base, _, _, _ = self.sections[section_index]
        end = self.data.index(b"\0", base + offset)
        return self.data[base + offset:end].decode()

    def _entries(self, sh_type):
        for kind, offset, size, link, entsize in self.sections:
            if kind == sh_type:
                for pos in range(offset, offset + size, entsize):
                    yield link, pos

    def dynamic_symbols(self):
        """(name, binding, type, visibility, defined) of every dynamic symbol."""
        for link, pos in self._entries(SHT_DYNSYM):
            if self.wide:
                name, info, other, shndx = self._unpack("IBBH", pos)
            else:
                name, _, _, info, other, shndx = self._unpack("IIIBBH", pos)
            yield self._string(link, name), info >> 4, info & 0xF, other & 3, shndx != 0

    def needed(self):
        for link, pos in self._entries(SHT_DYNAMIC):
            tag, value = self._unpack("qQ" if self.wide else "iI", pos)
            if tag == DT_NULL:
                break
            if tag == DT_NEEDED:
                yield self._string(link, value)


@pytest.fixture(scope="module")
def elf():
    path = installed_extension()
    if not sys.platform.startswith("linux"):
        pytest.skip("ELF checks are for Linux builds")
    return Elf(path.read_bytes())


def exported(symbols):
    return sorted(
        name
        for name, binding, kind, visibility, defined in symbols
        if defined and binding != STB_LOCAL and kind != STT_SECTION and visibility not in (STV_HIDDEN, STV_INTERNAL)
    )


def test_exports_only_the_entry_point(elf):
    assert exported(elf.dynamic_symbols()) == ["PyInit_constants"]


def test_nm_agrees_on_the_exports():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", str(installed_extension())],
                         capture_output=True, text=True, check=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
    assert names == ["PyInit_constants"]


# The C++ runtime as a shared library, whichever standard library built us.
CXX_RUNTIMES = ("libstdc++", "libc++", "libc++abi", "libsupc++")


def test_links_no_shared_cxx_runtime(elf):
    needed = list(elf.needed())
    assert not [n for n in needed if n.startswith(CXX_RUNTIMES)], needed
    # Nor does it reach for the runtime's symbols (operator new, RTTI, exception
    # support): what it calls is the interpreter's API and the C library.
    undefined = [name for name, _, _, _, defined in elf.dynamic_symbols() if name and not defined]
    cxx = [n for n in undefined
           if n.startswith(("_Z", "__gxx_", "_Unwind_"))
           or (n.startswith("__cxa_") and n not in ("__cxa_finalize", "__cxa_atexit", "__cxa_thread_atexit_impl"))]
    assert cxx == []
    assert any(n.startswith("Py") for n in undefined)


def test_readelf_agrees_on_the_needed_libraries(elf):
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    out = subprocess.run([readelf, "-d", str(installed_extension())],
                         capture_output=True, text=True, check=True).stdout
    listed = [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    assert listed == list(elf.needed())


# ---- where the file sits ------------------------------------------------------

def test_installed_in_the_namespace_package_kelvora():
    path = installed_extension()
    assert path.name == "constants" + sysconfig.get_config_var("EXT_SUFFIX")
    assert path.parent.name == "kelvora"
    # The installed module, not a build lying in the source tree.
    assert support.ROOT not in path.parents
    # `kelvora` is a namespace package: no __init__ of ours.
    assert not (path.parent / "__init__.py").exists()
    package = importlib.util.find_spec("kelvora")
    assert package.origin in (None, "namespace")
    assert str(path.parent) in list(package.submodule_search_locations)


def test_the_distribution_installs_the_extension_and_no_package_init():
    # The wheel's RECORD, beside the installed package.
    site = installed_extension().parent.parent
    (record,) = site.glob("kelvora_constants-*.dist-info/RECORD")
    ours = [line.split(",")[0] for line in record.read_text().splitlines() if line.startswith("kelvora/")]
    assert "kelvora/constants" + sysconfig.get_config_var("EXT_SUFFIX") in ours
    assert "kelvora/__init__.py" not in ours
