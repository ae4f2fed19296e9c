// The two tables derived from PY_ENCODINGS, and the loop variables `enc` and
// `alias` that the second derivation leaves in the namespace.
//
// Both read PY_ENCODINGS back by name and index the records as the host would
// (`record['aliases']`, `record['mysql']`), so a record that lacks a key gives
// KeyError and an empty name list gives IndexError.
#include "encodings/encodings.h"
#include "module/build.h"

namespace kelvora::encodings {

namespace {

Ref item(PyObject* container, const char* key) noexcept {
    Ref k = build::interned(key);
    return k ? Ref::steal(PyObject_GetItem(container, k.get())) : Ref();
}

// {'label': record['aliases'][0], 'mysql': record['mysql'] is not None}
Ref gui_entry(PyObject* record) noexcept {
    Ref aliases = item(record, "aliases");
    Ref first = Ref::steal(PyLong_FromLong(0));
    Ref label = aliases && first ? Ref::steal(PyObject_GetItem(aliases.get(), first.get())) : Ref();
    if (!label) {
        return {};
    }
    Ref mysql = item(record, "mysql");
    if (!mysql) {
        return {};
    }
    Ref entry = Ref::steal(PyDict_New());
    Ref label_key = build::interned("label");
    Ref mysql_key = build::interned("mysql");
    if (!entry || !label_key || !mysql_key || PyDict_SetItem(entry.get(), label_key.get(), label.get()) != 0 ||
        PyDict_SetItem(entry.get(), mysql_key.get(), mysql.get() != Py_None ? Py_True : Py_False) != 0) {
        return {};
    }
    return entry;
}

// The lookup of PY_ENCODINGS and the iteration over it stand on `line`.
Ref iterate_catalogue(Namespace& ns, int line) noexcept {
    ns.at(line);
    Ref catalogue = ns.lookup("PY_ENCODINGS");
    return catalogue ? Ref::steal(PyObject_GetIter(catalogue.get())) : Ref();
}

}  // namespace

// Lines 148-149: GUI_ENCODINGS = [{...} for enc in PY_ENCODINGS]. The iteration is
// on line 149, the entry on line 148. The record variable is private to the step.
bool gui_encodings(Namespace& ns) noexcept {
    Ref records = iterate_catalogue(ns, 149);
    Ref entries = records ? Ref::steal(PyList_New(0)) : Ref();
    if (!entries) {
        return false;
    }
    for (;;) {
        ns.at(149);
        Ref record = Ref::steal(PyIter_Next(records.get()));
        if (!record) {
            if (PyErr_Occurred()) {
                return false;
            }
            break;
        }
        ns.at(148);
        Ref entry = gui_entry(record.get());
        if (!entry || PyList_Append(entries.get(), entry.get()) != 0) {
            return false;
        }
    }
    ns.at(148);
    return ns.bind("GUI_ENCODINGS", std::move(entries));
}

// Line 150: bound empty before the loop fills it.
bool mysql_encodings(Namespace& ns) noexcept { return ns.bind("MYSQL_ENCODINGS", Ref::steal(PyDict_New())); }

// Lines 151-154, running in the namespace itself:
//   151  for enc in PY_ENCODINGS:
//   152      if enc['mysql']:
//   153          for alias in enc['aliases']:
//   154              MYSQL_ENCODINGS[alias] = enc['mysql']
// `enc` and `alias` are bound on every pass and read back by name, so each step
// sees the latest binding; they keep their last values afterwards.
bool mysql_encodings_loop(Namespace& ns) noexcept {
    Ref records = iterate_catalogue(ns, 151);
    if (!records) {
        return false;
    }
    for (;;) {
        ns.at(151);
        Ref record = Ref::steal(PyIter_Next(records.get()));
        if (!record) {
            return !PyErr_Occurred();
        }
        if (!ns.bind("enc", std::move(record))) {
            return false;
        }

        ns.at(152);
        Ref enc = ns.lookup("enc");
        Ref mysql = enc ? item(enc.get(), "mysql") : Ref();
        const int truth = mysql ? PyObject_IsTrue(mysql.get()) : -1;
        if (truth < 0) {
            return false;
        }
        if (truth == 0) {
            continue;
        }

        ns.at(153);
        enc = ns.lookup("enc");
        Ref aliases = enc ? item(enc.get(), "aliases") : Ref();
        Ref names = aliases ? Ref::steal(PyObject_GetIter(aliases.get())) : Ref();
        if (!names) {
            return false;
        }
        for (;;) {
            ns.at(153);
            Ref name = Ref::steal(PyIter_Next(names.get()));
            if (!name) {
                if (PyErr_Occurred()) {
                    return false;
                }
                break;
            }
            if (!ns.bind("alias", std::move(name))) {
                return false;
            }

            // The value is evaluated before the target, as in an assignment.
            ns.at(154);
            enc = ns.lookup("enc");
            Ref value = enc ? item(enc.get(), "mysql") : Ref();
            Ref table = value ? ns.lookup("MYSQL_ENCODINGS") : Ref();
            Ref key = table ? ns.lookup("alias") : Ref();
            if (!key || PyObject_SetItem(table.get(), key.get(), value.get()) != 0) {
                return false;
            }
        }
    }
}

}  // namespace kelvora::encodings
