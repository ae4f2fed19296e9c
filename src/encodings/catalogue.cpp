// The encoding catalogue: 85 records, each a dict {'aliases': [names...], 'mysql':
// name or None}. The table below is the catalogue itself, row for row: the
// encoding's names in order (element 0 is the main name, shown as its label) and
// its MySQL character-set name, kNone where it has none. Names are kept exactly as
// spelled; case, "-" and "_" are part of a name.
//
// The table is read only while compiling: what the module keeps is its packed form
// (kPacked), one char array and offsets into it, so that loading the module has no
// pointers of the catalogue to relocate and no page of it to copy.
#include "encodings/encodings.h"
#include "core/builders.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvora::encodings {

namespace {

constexpr std::size_t kMaxNames = 9;
constexpr const char* kNone = nullptr;

struct Row {
    std::array<const char*, kMaxNames> names;  // unused slots are null
    const char* mysql;

    constexpr std::size_t count() const noexcept {
        std::size_t n = 0;
        while (n < kMaxNames && names[n] != nullptr) {
            ++n;
        }
        return n;
    }
};

// clang-format off
constexpr Row kCatalogue[] = {
    /*  0 */ {{"ascii", "646", "us-ascii"}, "ascii"},
    /*  1 */ {{"big5", "big5-tw", "csbig5"}, "big5"},
    /*  2 */ {{"big5hkscs", "big5-hkscs", "hkscs"}, kNone},
    /*  3 */ {{"cp037", "IBM037", "IBM039"}, kNone},
    /*  4 */ {{"cp424", "EBCDIC-CP-HE", "IBM424"}, kNone},
    /*  5 */ {{"cp437", "437", "IBM437"}, kNone},
    /*  6 */ {{"cp500", "EBCDIC-CP-BE", "EBCDIC-CP-CH", "IBM500"}, kNone},
    /*  7 */ {{"cp737"}, kNone},
    /*  8 */ {{"cp775", "IBM775"}, kNone},
    /*  9 */ {{"cp850", "850", "IBM850"}, "cp850"},
    /* 10 */ {{"cp852", "852", "IBM852"}, "cp852"},
    /* 11 */ {{"cp855", "855", "IBM855"}, kNone},
    /* 12 */ {{"cp856"}, kNone},
    /* 13 */ {{"cp857", "857", "IBM857"}, kNone},
    /* 14 */ {{"cp860", "860", "IBM860"}, kNone},
    /* 15 */ {{"cp861", "861", "CP-IS", "IBM861"}, kNone},
    /* 16 */ {{"cp862", "862", "IBM862"}, kNone},
    /* 17 */ {{"cp863", "863", "IBM863"}, kNone},
    /* 18 */ {{"cp864", "IBM864"}, kNone},
    /* 19 */ {{"cp865", "865", "IBM865"}, kNone},
    /* 20 */ {{"cp866", "866", "IBM866"}, "cp866"},
    /* 21 */ {{"cp869", "869", "CP-GR", "IBM869"}, kNone},
    /* 22 */ {{"cp874"}, kNone},
    /* 23 */ {{"cp875"}, kNone},
    /* 24 */ {{"cp932", "932", "ms932", "mskanji", "ms-kanji"}, "cp932"},
    /* 25 */ {{"cp949", "949", "ms949", "uhc"}, kNone},
    /* 26 */ {{"cp950", "950", "ms950"}, kNone},
    /* 27 */ {{"cp1006"}, kNone},
    /* 28 */ {{"cp1026", "ibm1026"}, kNone},
    /* 29 */ {{"cp1140", "ibm1140"}, kNone},
    /* 30 */ {{"cp1250", "windows-1250"}, "cp1250"},
    /* 31 */ {{"cp1251", "windows-1251"}, "cp1251"},
    /* 32 */ {{"cp1252", "windows-1252"}, kNone},
    /* 33 */ {{"cp1253", "windows-1253"}, kNone},
    /* 34 */ {{"cp1254", "windows-1254"}, kNone},
    /* 35 */ {{"cp1255", "windows-1255"}, kNone},
    /* 36 */ {{"cp1256", "windows-1256"}, "cp1256"},
    /* 37 */ {{"cp1257", "windows-1257"}, "cp1257"},
    /* 38 */ {{"cp1258", "windows-1258"}, kNone},
    /* 39 */ {{"ujis", "euc_jp", "eucjp", "u-jis"}, "ujis"},
    /* 40 */ {{"eucjis2004", "euc_jis_2004", "jisx0213"}, "ujis"},
    /* 41 */ {{"eucjisx0213", "euc_jisx0213"}, "ujis"},
    /* 42 */ {{"euckr", "euc_kr", "korean", "ksc5601", "ks_c-5601", "ks_c-5601-1987", "ksx1001", "ks_x-1001"}, "euckr"},
    /* 43 */ {{"gb2312", "chinese", "csiso58gb231280", "euc-cn", "euccn", "eucgb2312-cn", "gb2312-1980", "gb2312-80", "iso-ir-58"}, "gb2312"},
    /* 44 */ {{"gbk", "936", "cp936", "ms936"}, "gbk"},
    /* 45 */ {{"gb18030-2000", "gb18030"}, "gb18030"},
    /* 46 */ {{"hz-gb-2312", "hz", "hzgb", "hz-gb"}, kNone},
    /* 47 */ {{"iso-2022-jp", "iso2022_jp", "csiso2022jp", "iso2022jp"}, kNone},
    /* 48 */ {{"iso-2022-jp-1", "iso2022_jp_1", "iso2022jp-1"}, kNone},
    /* 49 */ {{"iso-2022-jp-2", "iso2022_jp_2", "iso2022jp-2"}, kNone},
    /* 50 */ {{"iso-2022-jp-2004", "iso2022_jp_2004", "iso2022jp-2004"}, kNone},
    /* 51 */ {{"iso-2022-jp-3", "iso2022_jp_3", "iso2022jp-3"}, kNone},
    /* 52 */ {{"iso-2022-jp-ext", "iso2022_jp_ext", "iso2022jp-ext"}, kNone},
    /* 53 */ {{"iso-2022-kr", "iso2022_kr", "csiso2022kr", "iso2022kr"}, kNone},
    /* 54 */ {{"iso-8859-1", "iso8859_1", "latin1", "L1", "latin_1", "iso8859-1", "8859", "cp819", "latin"}, "latin1"},
    /* 55 */ {{"iso-8859-2", "iso8859_2", "latin2", "L2"}, "latin2"},
    /* 56 */ {{"iso-8859-3", "iso8859_3", "latin3", "L3"}, kNone},
    /* 57 */ {{"iso-8859-4", "iso8859_4", "latin4", "L4"}, kNone},
    /* 58 */ {{"iso-8859-5", "iso8859_5", "cyrillic"}, kNone},
    /* 59 */ {{"iso-8859-6", "iso8859_6", "arabic"}, kNone},
    /* 60 */ {{"iso-8859-7", "iso8859_7", "greek", "greek8"}, "greek"},
    /* 61 */ {{"iso-8859-8", "iso8859_8", "hebrew"}, "hebrew"},
    /* 62 */ {{"iso-8859-9", "iso8859_9", "latin5", "L5"}, "latin5"},
    /* 63 */ {{"iso-8859-10", "iso8859_10", "latin6", "L6"}, kNone},
    /* 64 */ {{"iso-8859-13", "iso8859_13"}, "latin7"},
    /* 65 */ {{"iso-8859-14", "iso8859_14", "latin8", "L8"}, kNone},
    /* 66 */ {{"iso-8859-15", "iso8859_15"}, kNone},
    /* 67 */ {{"cp1361", "johab", "ms1361"}, kNone},
    /* 68 */ {{"koi8_r"}, "koi8r"},
    /* 69 */ {{"koi8_u"}, "koi8u"},
    /* 70 */ {{"mac_cyrillic", "maccyrillic"}, kNone},
    /* 71 */ {{"mac_greek", "macgreek"}, kNone},
    /* 72 */ {{"mac_iceland", "maciceland"}, kNone},
    /* 73 */ {{"mac_latin2", "maclatin2", "maccentraleurope"}, "macce"},
    /* 74 */ {{"mac_roman", "macroman"}, "macroman"},
    /* 75 */ {{"mac_turkish", "macturkish"}, kNone},
    /* 76 */ {{"ptcp154", "csptcp154", "pt154", "cp154", "cyrillic-asian"}, kNone},
    /* 77 */ {{"shiftjis", "shift_jis", "csshiftjis", "sjis", "s_jis"}, "sjis"},
    /* 78 */ {{"shiftjis2004", "shift_jis_2004", "sjis_2004", "sjis2004"}, "sjis"},
    /* 79 */ {{"shiftjisx0213", "shift_jisx0213", "sjisx0213", "s_jisx0213"}, kNone},
    /* 80 */ {{"utf-16", "utf_16", "U16", "utf16"}, "utf16"},
    /* 81 */ {{"utf-16-be", "utf_16_be", "UTF-16BE"}, kNone},
    /* 82 */ {{"utf-16-le", "utf_16_le", "UTF-16LE"}, "utf16le"},
    /* 83 */ {{"utf-7", "utf_7", "U7"}, kNone},
    /* 84 */ {{"utf-8", "utf_8", "U8", "UTF", "utf8"}, "utf8"},
};
// clang-format on

constexpr std::size_t kRows = std::size(kCatalogue);

constexpr std::size_t total_names() noexcept {
    std::size_t n = 0;
    for (const Row& row : kCatalogue) {
        n += row.count();
    }
    return n;
}
static_assert(kRows == 85);
static_assert(total_names() == 263);

constexpr std::size_t length(const char* s) noexcept {
    std::size_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

constexpr bool same(const char* a, const char* b) noexcept {
    std::size_t i = 0;
    while (a[i] != '\0' && a[i] == b[i]) {
        ++i;
    }
    return a[i] == b[i];
}

// The first row whose MySQL name is the one of row `r` (r itself when none before).
constexpr std::size_t first_with_mysql(std::size_t r) noexcept {
    for (std::size_t q = 0; q < r; ++q) {
        if (kCatalogue[q].mysql != kNone && same(kCatalogue[q].mysql, kCatalogue[r].mysql)) {
            return q;
        }
    }
    return r;
}

// Every name, then every distinct MySQL name, each with its terminating NUL.
constexpr std::size_t total_chars() noexcept {
    std::size_t n = 0;
    for (std::size_t r = 0; r < kRows; ++r) {
        const Row& row = kCatalogue[r];
        for (std::size_t i = 0; i < row.count(); ++i) {
            n += length(row.names[i]) + 1;
        }
        if (row.mysql != kNone && first_with_mysql(r) == r) {
            n += length(row.mysql) + 1;
        }
    }
    return n;
}

constexpr std::uint16_t kNoMysql = 0xFFFF;

struct Packed {
    char text[total_chars()];               // the names, NUL-terminated, row after row
    std::uint16_t first[kRows + 1];         // row r has the names first[r] to first[r + 1] - 1
    std::uint16_t name[total_names() + 1];  // where each name starts in `text`; the last entry ends the names
    std::uint16_t mysql[kRows];             // where the row's MySQL name starts, kNoMysql for none; a name shared
                                            // by several rows is stored once, so the namespace interns it once
                                            // (3k to 5k instructions of an import)

    constexpr std::string_view name_text(std::size_t i) const noexcept {
        return {text + name[i], static_cast<std::size_t>(name[i + 1] - name[i] - 1)};
    }
};
static_assert(total_chars() < kNoMysql);

constexpr std::size_t put(Packed& p, std::size_t at, const char* s) noexcept {
    for (std::size_t i = 0; s[i] != '\0'; ++i) {
        p.text[at++] = s[i];
    }
    p.text[at++] = '\0';
    return at;
}

constexpr Packed pack() noexcept {
    Packed p{};
    std::size_t at = 0, n = 0;
    for (std::size_t r = 0; r < kRows; ++r) {
        p.first[r] = static_cast<std::uint16_t>(n);
        for (std::size_t i = 0; i < kCatalogue[r].count(); ++i) {
            p.name[n++] = static_cast<std::uint16_t>(at);
            at = put(p, at, kCatalogue[r].names[i]);
        }
    }
    p.first[kRows] = static_cast<std::uint16_t>(n);
    p.name[n] = static_cast<std::uint16_t>(at);
    for (std::size_t r = 0; r < kRows; ++r) {
        if (kCatalogue[r].mysql == kNone) {
            p.mysql[r] = kNoMysql;
        } else if (const std::size_t q = first_with_mysql(r); q < r) {
            p.mysql[r] = p.mysql[q];
        } else {
            p.mysql[r] = static_cast<std::uint16_t>(at);
            at = put(p, at, kCatalogue[r].mysql);
        }
    }
    return p;
}

constexpr Packed kPacked = pack();
// Every name is ASCII, so the records copy the names straight into new strs.
static_assert(build::is_ascii(std::string_view(kPacked.text, sizeof kPacked.text)));

// One record: the name list is made with its final length, then inserted under
// `aliases`, then the MySQL name (or None) under `mysql`.
Ref record(Namespace& ns, std::size_t r, PyObject* aliases_key, PyObject* mysql_key) noexcept {
    const std::size_t begin = kPacked.first[r];
    const std::size_t count = kPacked.first[r + 1] - begin;
    Ref dict = Ref::steal(PyDict_New());
    Ref names = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!dict || !names) {
        return {};
    }
    for (std::size_t i = 0; i < count; ++i) {
        Ref name = build::ascii_text(kPacked.name_text(begin + i));
        if (!name) {
            return {};
        }
        PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name.release());
    }
    Ref mysql = kPacked.mysql[r] != kNoMysql ? ns.name(kPacked.text + kPacked.mysql[r]) : Ref::borrow(Py_None);
    if (!mysql || PyDict_SetItem(dict.get(), aliases_key, names.get()) != 0 ||
        PyDict_SetItem(dict.get(), mysql_key, mysql.get()) != 0) {
        return {};
    }
    return dict;
}

}  // namespace

// Lines 30-144: every record is built first; the list that holds them is made and
// bound only when the catalogue is complete.
bool py_encodings(Namespace& ns) noexcept {
    constexpr std::size_t n = kRows;
    Ref aliases_key = ns.name("aliases");
    Ref mysql_key = ns.name("mysql");
    if (!aliases_key || !mysql_key) {
        return false;
    }
    std::array<Ref, n> records;
    for (std::size_t i = 0; i < n; ++i) {
        records[i] = record(ns, i, aliases_key.get(), mysql_key.get());
        if (!records[i]) {
            return false;
        }
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), records[i].release());
    }
    return ns.bind("PY_ENCODINGS", std::move(list));
}

}  // namespace kelvora::encodings
