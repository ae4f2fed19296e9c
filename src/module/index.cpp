// The attribute index: every definition of the module, in binding order, with the
// source line that orders it and that a failed import reports. The Frame
// attributes (the two imports, the shared lock and __test__) are defined here too;
// everything else lives with its subject.
#include "module/index.h"

#include "core/builders.h"

#include "access/access.h"
#include "encodings/encodings.h"
#include "model/model.h"
#include "vocabulary/vocabulary.h"

#include <array>

namespace kelvora {

namespace {

// `import NAME`: an absolute import (level 0) with the namespace as globals, so
// that no module of the package `kelvora` is tried first.
bool import_module(Namespace& ns, const char* name) noexcept {
    Ref module_name = ns.name(name);
    Ref locals = Ref::steal(PyDict_New());
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!module_name || !locals || !fromlist) {
        return false;
    }
    return ns.bind(name, Ref::steal(PyImport_ImportModuleLevelObject(module_name.get(), ns.dict(), locals.get(),
                                                                     fromlist.get(), 0)));
}

bool import_re(Namespace& ns) noexcept { return import_module(ns, "re"); }
bool import_threading(Namespace& ns) noexcept { return import_module(ns, "threading"); }

// push_pull_semaphore = threading.RLock()
bool push_pull_semaphore(Namespace& ns) noexcept {
    Ref threading = ns.lookup("threading");
    if (!threading) {
        return false;
    }
    Ref rlock = ns.attribute(threading.get(), "RLock");
    if (!rlock) {
        return false;
    }
    return ns.bind("push_pull_semaphore", Ref::steal(PyObject_CallFunctionObjArgs(rlock.get(), nullptr)));
}

// __test__ = {}: bound last, although its statement sits at line 1.
bool test_table(Namespace& ns) noexcept { return ns.bind("__test__", Ref::steal(PyDict_New())); }

// A definition builds its value(s) and binds them into the namespace. It returns
// false with an exception set when it fails; it binds nothing it has not finished.
using Definition = bool (*)(Namespace&) noexcept;

struct Statement {
    int line;  // where the statement starts; a definition may report later lines
    Definition define;
};

// clang-format off
constexpr std::array kIndex{
    Statement{  9, import_re},                                     // re
    Statement{ 10, import_threading},                              // threading
    Statement{ 13, vocabulary::std_http_methods},                  // STD_HTTP_METHODS
    Statement{ 14, vocabulary::extensions},                        // EXTENSIONS
    Statement{ 16, vocabulary::mime_types},                        // MIME_TYPES
    Statement{ 18, access::permissions},                           // querydef_, userdef_, dbdef_permissions
    Statement{ 20, vocabulary::reserved_url_params},               // RESERVED_URL_PARAMS
    Statement{ 30, encodings::py_encodings},                       // PY_ENCODINGS (30-144)
    Statement{148, encodings::gui_encodings},                      // GUI_ENCODINGS (148-149)
    Statement{150, encodings::mysql_encodings},                    // MYSQL_ENCODINGS
    Statement{151, encodings::mysql_encodings_loop},               // enc, alias (151-154)
    Statement{157, vocabulary::regex_or_extensions},               // regex_or_extensions
    Statement{158, vocabulary::regex_extension_case_insensitive},  // (158-159)
    Statement{160, vocabulary::regex_extension},
    Statement{162, vocabulary::regex_version},
    Statement{163, vocabulary::regex_name_forbidden_chars},
    Statement{164, vocabulary::good_name_human_readable},
    Statement{165, vocabulary::regex_good_name_str},
    Statement{166, vocabulary::regex_good_name},
    Statement{167, vocabulary::regex_all_params},
    Statement{168, vocabulary::regex_excluded_params},             // (168-169)
    Statement{170, vocabulary::id_max_len},
    Statement{171, vocabulary::password_max_len},
    Statement{172, vocabulary::apikey_max_len},
    Statement{173, vocabulary::desc_max_len},
    Statement{174, vocabulary::email_max_len},
    Statement{178, vocabulary::max_header_len},
    Statement{180, vocabulary::default_separator},
    Statement{181, vocabulary::alt_separator},
    Statement{182, vocabulary::default_wildcard},
    Statement{184, push_pull_semaphore},
    Statement{187, model::connect_status},                         // (187-193)
    Statement{196, model::attr_type},                              // (196-208)
    Statement{211, model::table_reflect_status},                   // (211-216)
    Statement{221, model::userfriendly_dbtypes},                   // (221-222)
    Statement{234, access::default_auth_cfg},                      // (234-265)
    Statement{  1, test_table},                                    // __test__
};
// clang-format on

}  // namespace

bool run_body(Namespace& ns) noexcept {
    for (const Statement& statement : kIndex) {
        ns.begin(statement.line);
        if (!statement.define(ns)) {
            return false;
        }
    }
    return true;
}

}  // namespace kelvora
