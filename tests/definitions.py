"""The body of kelvora.constants as the tests know it: every statement, in binding
order, with the names it binds, the source line it starts at and every source line
that a failure inside it may be reported at.

This is the one table of names and lines that the tests share; a test that needs
the bound names, their count or a statement's lines reads them from here.
"""

# (names bound, first source line, source lines a failure inside it may report)
STATEMENTS = (
    (("re",), 9, {9}),
    (("threading",), 10, {10}),
    (("STD_HTTP_METHODS",), 13, {1, 13}),  # line 1: the tuple is made before the body runs
    (("EXTENSIONS",), 14, {14}),
    (("MIME_TYPES",), 16, {16}),
    (("querydef_permissions", "userdef_permissions", "dbdef_permissions"), 18, {18}),
    (("RESERVED_URL_PARAMS",), 20, {20}),
    (("PY_ENCODINGS",), 30, set(range(30, 145))),
    (("GUI_ENCODINGS",), 148, {148, 149}),
    (("MYSQL_ENCODINGS",), 150, {150}),
    (("enc", "alias"), 151, set(range(151, 155))),
    (("regex_or_extensions",), 157, {157}),
    (("regex_extension_case_insensitive",), 158, {158, 159}),
    (("regex_extension",), 160, {160}),
    (("regex_version",), 162, {162}),
    (("regex_name_forbidden_chars",), 163, {163}),
    (("good_name_human_readable",), 164, {164}),
    (("regex_good_name_str",), 165, {165}),
    (("regex_good_name",), 166, {166}),
    (("regex_all_params",), 167, {167}),
    (("regex_excluded_params",), 168, {168, 169}),
    (("ID_MAX_LEN",), 170, {170}),
    (("PASSWORD_MAX_LEN",), 171, {171}),
    (("APIKEY_MAX_LEN",), 172, {172}),
    (("DESC_MAX_LEN",), 173, {173}),
    (("EMAIL_MAX_LEN",), 174, {174}),
    (("MAX_HEADER_LEN",), 178, {178}),
    (("DEFAULT_SEPARATOR",), 180, {180}),
    (("ALT_SEPARATOR",), 181, {181}),
    (("DEFAULT_WILDCARD",), 182, {182}),
    (("push_pull_semaphore",), 184, {184}),
    (("ConnectStatus",), 187, set(range(187, 194))),
    (("AttrType",), 196, set(range(196, 209))),
    (("TableReflectStatus",), 211, set(range(211, 217))),
    (("USERFRIENDLY_DBTYPES",), 221, {221, 222}),
    (("DEFAULT_AUTH_CFG",), 234, set(range(234, 266))),
    (("__test__",), 1, {1}),
)

# The names the body binds, in binding order (after __builtins__, which the exec
# step binds before the body runs).
NAMES = tuple(name for names, _, _ in STATEMENTS for name in names)


def bound(namespace):
    """The names of `namespace` (a module or a dict) from __builtins__ on, in
    insertion order: what the exec step and the body bound."""
    keys = list(namespace if isinstance(namespace, dict) else vars(namespace))
    return keys[keys.index("__builtins__"):] if "__builtins__" in keys else []


def first_line(name):
    """The first source line of the statement that binds ``name``."""
    return next(first for names, first, _ in STATEMENTS if name in names)
