"""The encoding catalogue PY_ENCODINGS and the tables derived from it
(GUI_ENCODINGS, MYSQL_ENCODINGS and the loop variables enc and alias)."""
import kelvora.constants as kc
from support import run_python

# The catalogue, row for row: the names in order, then the MySQL character set.
CATALOGUE = [
    (["ascii", "646", "us-ascii"], "ascii"),
    (["big5", "big5-tw", "csbig5"], "big5"),
    (["big5hkscs", "big5-hkscs", "hkscs"], None),
    (["cp037", "IBM037", "IBM039"], None),
    (["cp424", "EBCDIC-CP-HE", "IBM424"], None),
    (["cp437", "437", "IBM437"], None),
    (["cp500", "EBCDIC-CP-BE", "EBCDIC-CP-CH", "IBM500"], None),
    (["cp737"], None),
    (["cp775", "IBM775"], None),
    (["cp850", "850", "IBM850"], "cp850"),
    (["cp852", "852", "IBM852"], "cp852"),
    (["cp855", "855", "IBM855"], None),
    (["cp856"], None),
    (["cp857", "857", "IBM857"], None),
    (["cp860", "860", "IBM860"], None),
    (["cp861", "861", "CP-IS", "IBM861"], None),
    (["cp862", "862", "IBM862"], None),
    (["cp863", "863", "IBM863"], None),
    (["cp864", "IBM864"], None),
    (["cp865", "865", "IBM865"], None),
    (["cp866", "866", "IBM866"], "cp866"),
    (["cp869", "869", "CP-GR", "IBM869"], None),
    (["cp874"], None),
    (["cp875"], None),
    (["cp932", "932", "ms932", "mskanji", "ms-kanji"], "cp932"),
    (["cp949", "949", "ms949", "uhc"], None),
    (["cp950", "950", "ms950"], None),
    (["cp1006"], None),
    (["cp1026", "ibm1026"], None),
    (["cp1140", "ibm1140"], None),
    (["cp1250", "windows-1250"], "cp1250"),
    (["cp1251", "windows-1251"], "cp1251"),
    (["cp1252", "windows-1252"], None),
    (["cp1253", "windows-1253"], None),
    (["cp1254", "windows-1254"], None),
    (["cp1255", "windows-1255"], None),
    (["cp1256", "windows-1256"], "cp1256"),
    (["cp1257", "windows-1257"], "cp1257"),
    (["cp1258", "windows-1258"], None),
    (["ujis", "euc_jp", "eucjp", "u-jis"], "ujis"),
    (["eucjis2004", "euc_jis_2004", "jisx0213"], "ujis"),
    (["eucjisx0213", "euc_jisx0213"], "ujis"),
    (["euckr", "euc_kr", "korean", "ksc5601", "ks_c-5601", "ks_c-5601-1987", "ksx1001", "ks_x-1001"], "euckr"),
    (["gb2312", "chinese", "csiso58gb231280", "euc-cn", "euccn", "eucgb2312-cn", "gb2312-1980",
     "gb2312-80", "iso-ir-58"], "gb2312"),
    (["gbk", "936", "cp936", "ms936"], "gbk"),
    (["gb18030-2000", "gb18030"], "gb18030"),
    (["hz-gb-2312", "hz", "hzgb", "hz-gb"], None),
    (["iso-2022-jp", "iso2022_jp", "csiso2022jp", "iso2022jp"], None),
    (["iso-2022-jp-1", "iso2022_jp_1", "iso2022jp-1"], None),
    (["iso-2022-jp-2", "iso2022_jp_2", "iso2022jp-2"], None),
    (["iso-2022-jp-2004", "iso2022_jp_2004", "iso2022jp-2004"], None),
    (["iso-2022-jp-3", "iso2022_jp_3", "iso2022jp-3"], None),
    (["iso-2022-jp-ext", "iso2022_jp_ext", "iso2022jp-ext"], None),
    (["iso-2022-kr", "iso2022_kr", "csiso2022kr", "iso2022kr"], None),
    (["iso-8859-1", "iso8859_1", "latin1", "L1", "latin_1", "iso8859-1", "8859", "cp819", "latin"], "latin1"),
    (["iso-8859-2", "iso8859_2", "latin2", "L2"], "latin2"),
    (["iso-8859-3", "iso8859_3", "latin3", "L3"], None),
    (["iso-8859-4", "iso8859_4", "latin4", "L4"], None),
    (["iso-8859-5", "iso8859_5", "cyrillic"], None),
    (["iso-8859-6", "iso8859_6", "arabic"], None),
    (["iso-8859-7", "iso8859_7", "greek", "greek8"], "greek"),
    (["iso-8859-8", "iso8859_8", "hebrew"], "hebrew"),
    (["iso-8859-9", "iso8859_9", "latin5", "L5"], "latin5"),
    (["iso-8859-10", "iso8859_10", "latin6", "L6"], None),
    (["iso-8859-13", "iso8859_13"], "latin7"),
    (["iso-8859-14", "iso8859_14", "latin8", "L8"], None),
    (["iso-8859-15", "iso8859_15"], None),
    (["cp1361", "johab", "ms1361"], None),
    (["koi8_r"], "koi8r"),
    (["koi8_u"], "koi8u"),
    (["mac_cyrillic", "maccyrillic"], None),
    (["mac_greek", "macgreek"], None),
    (["mac_iceland", "maciceland"], None),
    (["mac_latin2", "maclatin2", "maccentraleurope"], "macce"),
    (["mac_roman", "macroman"], "macroman"),
    (["mac_turkish", "macturkish"], None),
    (["ptcp154", "csptcp154", "pt154", "cp154", "cyrillic-asian"], None),
    (["shiftjis", "shift_jis", "csshiftjis", "sjis", "s_jis"], "sjis"),
    (["shiftjis2004", "shift_jis_2004", "sjis_2004", "sjis2004"], "sjis"),
    (["shiftjisx0213", "shift_jisx0213", "sjisx0213", "s_jisx0213"], None),
    (["utf-16", "utf_16", "U16", "utf16"], "utf16"),
    (["utf-16-be", "utf_16_be", "UTF-16BE"], None),
    (["utf-16-le", "utf_16_le", "UTF-16LE"], "utf16le"),
    (["utf-7", "utf_7", "U7"], None),
    (["utf-8", "utf_8", "U8", "UTF", "utf8"], "utf8"),
]


# The catalogue itself.


def test_catalogue_is_exact():
    assert type(kc.PY_ENCODINGS) is list
    assert len(kc.PY_ENCODINGS) == 85
    for index, (record, (names, mysql)) in enumerate(zip(kc.PY_ENCODINGS, CATALOGUE)):
        assert type(record) is dict, index
        assert list(record) == ["aliases", "mysql"], index
        assert type(record["aliases"]) is list, index
        assert record["aliases"] == names, index
        assert all(type(name) is str for name in record["aliases"]), index
        assert record["mysql"] == mysql, index
        assert mysql is None and record["mysql"] is None or type(record["mysql"]) is str, index


def test_every_record_has_its_own_objects():
    records = kc.PY_ENCODINGS
    assert len({id(r) for r in records}) == 85
    assert len({id(r["aliases"]) for r in records}) == 85


# The user-interface table.


def test_gui_encodings():
    gui = kc.GUI_ENCODINGS
    assert type(gui) is list
    assert len(gui) == 85
    for index, (entry, record) in enumerate(zip(gui, kc.PY_ENCODINGS)):
        assert type(entry) is dict, index
        assert list(entry) == ["label", "mysql"], index
        assert entry["label"] is record["aliases"][0], index
        assert type(entry["mysql"]) is bool, index
        assert entry["mysql"] is (record["mysql"] is not None), index


def test_gui_entries_are_new_dicts():
    ids = {id(entry) for entry in kc.GUI_ENCODINGS}
    assert len(ids) == 85
    assert not ids & {id(record) for record in kc.PY_ENCODINGS}


# The MySQL table.


def _expected_mysql_table():
    table = {}
    for names, mysql in CATALOGUE:
        if mysql:
            for name in names:
                table[name] = mysql
    return table


def test_mysql_encodings_keys_and_values_in_order():
    table = kc.MYSQL_ENCODINGS
    assert type(table) is dict
    expected = _expected_mysql_table()
    assert len(table) == 114
    assert list(table.items()) == list(expected.items())


def test_mysql_values_are_the_record_values():
    # Looked up by each name, not only iterated: each value is the record's own
    # `mysql` object.
    for record in kc.PY_ENCODINGS:
        for name in record["aliases"]:
            if record["mysql"] is None:
                assert name not in kc.MYSQL_ENCODINGS
            else:
                assert kc.MYSQL_ENCODINGS[name] is record["mysql"]


# The loop variables.


def test_loop_variables():
    assert kc.enc is kc.PY_ENCODINGS[84]
    assert kc.enc == {"aliases": ["utf-8", "utf_8", "U8", "UTF", "utf8"], "mysql": "utf8"}
    assert type(kc.alias) is str
    assert kc.alias == "utf8"
    assert kc.alias is kc.PY_ENCODINGS[84]["aliases"][-1]


def test_changes_after_import():
    """The derived tables hold what the catalogue held at import; enc is the record."""
    run_python(
        r"""
        import copy
        import kelvora.constants as kc
        gui = copy.deepcopy(kc.GUI_ENCODINGS)
        mysql = dict(kc.MYSQL_ENCODINGS)
        kc.PY_ENCODINGS[84]["mysql"] = None
        kc.PY_ENCODINGS[84]["aliases"].append("utf-8-extra")
        kc.PY_ENCODINGS[2]["mysql"] = "big5hkscs"
        kc.PY_ENCODINGS[0]["aliases"][0] = "ASCII"
        kc.PY_ENCODINGS.append({"aliases": ["extra"], "mysql": "extra"})
        del kc.PY_ENCODINGS[1]
        assert kc.GUI_ENCODINGS == gui
        assert kc.GUI_ENCODINGS[0]["label"] == "ascii"
        assert kc.MYSQL_ENCODINGS == mysql and list(kc.MYSQL_ENCODINGS) == list(mysql)
        assert kc.enc["mysql"] is None
        assert kc.enc["aliases"][-1] == "utf-8-extra"
        assert kc.alias == "utf8"
        # and the other way round
        kc.enc["mysql"] = "changed"
        assert kc.PY_ENCODINGS[83]["mysql"] == "changed"
        print("ok")
        """
    )
