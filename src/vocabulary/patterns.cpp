// The name and pattern rules: the extension alternation built from EXTENSIONS,
// the pattern texts, and the compiled patterns.
//
// Every compiling statement looks `re` up by name when it runs and reads
// `compile` before its arguments, which are fetched left to right; `compile` is
// called with positional arguments only. A statement spread over two source lines
// reports the second line for what stands on it (the second lookup of `re` and its
// flag) and the first line for everything else.
#include "core/builders.h"
#include "vocabulary/pattern_texts.h"
#include "vocabulary/precompiled.h"
#include "vocabulary/vocabulary.h"

#include <cstring>

#ifdef KELVORA_FAULT_INJECTION
#include "core/fault.h"  // test builds: a planted fault before the call of re.compile
#endif

namespace kelvora::vocabulary {

namespace {

using namespace texts;
using precompiled::Id;

// The text argument of a compiling statement: a name read back from the
// namespace, or a fixed text.
struct Text {
    const char* name = nullptr;
    std::string_view fixed{};
};

Ref text_argument(Namespace& ns, const Text& text) noexcept {
    return text.name != nullptr ? ns.lookup(text.name) : build::text(text.fixed);
}

// The flag argument: `re.FLAG`, standing `offset` lines below the statement's
// first line; no flag when `flag` is null.
struct Flag {
    const char* flag = nullptr;
    int offset = 0;
};

// `target = re.compile(text[, re.FLAG])`. Once `compile` and the arguments are
// fetched, the precompiled pattern `id` stands in for the call when that cannot
// be told apart from it (precompiled.h); otherwise `compile` is called.
bool compile_statement(Namespace& ns, Id id, const char* target, const Text& text, const Flag& flag = {}) noexcept {
    Ref re = ns.lookup("re");
    if (!re) {
        return false;
    }
    Ref compile = ns.attribute(re.get(), "compile");
    if (!compile) {
        return false;
    }
    Ref argument = text_argument(ns, text);
    if (!argument) {
        return false;
    }
    Ref flag_value;
    if (flag.flag != nullptr) {
        ns.at_offset(flag.offset);
        Ref re_again = ns.lookup("re");
        if (!re_again) {
            return false;
        }
        flag_value = ns.attribute(re_again.get(), flag.flag);
        if (!flag_value) {
            return false;
        }
        ns.at_offset(0);
    }
    Ref pattern;
    switch (precompiled::make(ns, id, re.get(), compile.get(), argument.get(), flag_value.get(), pattern)) {
    case precompiled::Outcome::Made:
        break;
    case precompiled::Outcome::Failed:
        return false;
    case precompiled::Outcome::NotTaken:
        re.reset();
#ifdef KELVORA_FAULT_INJECTION
        fault::before_call_into_re();
#endif
        pattern = Ref::steal(PyObject_CallFunctionObjArgs(compile.get(), argument.get(), flag_value.get(), nullptr));
        break;
    }
    return ns.bind(target, std::move(pattern));
}

// '\.{}$'.format(ext), by calling the method.
Ref format_piece(Namespace& ns, PyObject* template_text, PyObject* ext) noexcept {
    Ref format = ns.attribute(template_text, "format");
    return format ? Ref::steal(PyObject_CallFunctionObjArgs(format.get(), ext, nullptr)) : Ref();
}

// The same for an exact str, which formats as itself: the text framed by '\.'
// and '$', copied into one new str when its characters take one byte each (14k to
// 16k fewer instructions of an import than calling the template's format method
// for each element); any other str is formatted by the method.
static_assert(kExtensionTemplate == R"re(\.{}$)re");
Ref framed(Namespace& ns, PyObject* template_text, PyObject* ext) noexcept {
    const Py_ssize_t n = PyUnicode_GetLength(ext);  // also readies a str of the old kind
    if (n < 0) {
        return {};
    }
    if (PyUnicode_KIND(ext) != PyUnicode_1BYTE_KIND) {
        return format_piece(ns, template_text, ext);
    }
    Ref piece = Ref::steal(PyUnicode_New(n + 3, PyUnicode_MAX_CHAR_VALUE(ext)));
    if (piece) {
        Py_UCS1* out = PyUnicode_1BYTE_DATA(piece.get());
        out[0] = '\\';
        out[1] = '.';
        std::memcpy(out + 2, PyUnicode_1BYTE_DATA(ext), static_cast<std::size_t>(n));
        out[n + 2] = '$';
    }
    return piece;
}

// The pieces '\.EXT$' of the alternation, one per element of EXTENSIONS, in order.
// The loop stands in for a generator expression of line 157: a failure inside it
// adds that expression's own traceback entry, inner to the module's.
Ref extension_pieces(Namespace& ns) noexcept {
    Ref template_text = build::text(kExtensionTemplate);
    if (!template_text) {
        return {};
    }
    Ref pieces;
    Ref extensions = ns.lookup("EXTENSIONS");
    Ref iterator = extensions ? Ref::steal(PyObject_GetIter(extensions.get())) : Ref();
    bool ok = iterator && (pieces = Ref::steal(PyList_New(0)));
    while (ok) {
        Ref ext = Ref::steal(PyIter_Next(iterator.get()));
        if (!ext) {
            ok = !PyErr_Occurred();
            break;
        }
        Ref piece = PyUnicode_CheckExact(ext.get()) ? framed(ns, template_text.get(), ext.get())
                                                    : format_piece(ns, template_text.get(), ext.get());
        ok = piece && PyList_Append(pieces.get(), piece.get()) == 0;
    }
    if (!ok) {
        ns.failed_in("genexpr");
        return {};
    }
    return pieces;
}

}  // namespace

// regex_or_extensions = '|'.join('\.{}$'.format(ext) for ext in EXTENSIONS)
bool regex_or_extensions(Namespace& ns) noexcept {
    Ref separator = build::text("|");
    if (!separator) {
        return false;
    }
    Ref pieces = extension_pieces(ns);
    if (!pieces) {
        return false;
    }
    return ns.bind("regex_or_extensions", Ref::steal(PyUnicode_Join(separator.get(), pieces.get())));
}

// Lines 158-159: the flag stands on the second line.
bool regex_extension_case_insensitive(Namespace& ns) noexcept {
    return compile_statement(ns, Id::ExtensionCaseInsensitive, "regex_extension_case_insensitive",
                             {"regex_or_extensions"}, {"IGNORECASE", 1});
}

bool regex_extension(Namespace& ns) noexcept {
    return compile_statement(ns, Id::Extension, "regex_extension", {"regex_or_extensions"});
}

bool regex_version(Namespace& ns) noexcept {
    return compile_statement(ns, Id::Version, "regex_version", {nullptr, kVersion});
}

bool regex_name_forbidden_chars(Namespace& ns) noexcept {
    return compile_statement(ns, Id::NameForbiddenChars, "regex_name_forbidden_chars", {nullptr, kNameForbiddenChars});
}

bool good_name_human_readable(Namespace& ns) noexcept {
    return ns.bind("good_name_human_readable", build::text(kGoodNameHumanReadable));
}

bool regex_good_name_str(Namespace& ns) noexcept { return ns.bind("regex_good_name_str", build::text(kGoodName)); }

bool regex_good_name(Namespace& ns) noexcept {
    return compile_statement(ns, Id::GoodName, "regex_good_name", {"regex_good_name_str"});
}

bool regex_all_params(Namespace& ns) noexcept {
    return compile_statement(ns, Id::AllParams, "regex_all_params", {nullptr, kAllParams}, {"UNICODE", 0});
}

// Lines 168-169: the flag stands on the second line.
bool regex_excluded_params(Namespace& ns) noexcept {
    return compile_statement(ns, Id::ExcludedParams, "regex_excluded_params", {nullptr, kExcludedParams},
                             {"UNICODE", 1});
}

}  // namespace kelvora::vocabulary
