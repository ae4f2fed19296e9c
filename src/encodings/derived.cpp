// The two tables derived from PY_ENCODINGS, and the loop variables `enc` and
// `alias` that the second derivation leaves in the namespace.
//
// Both read PY_ENCODINGS back by name and index the records as the host would
// (`record['aliases']`, `record['mysql']`), so a record that lacks a key gives
// KeyError and an empty name list gives IndexError.
#include "encodings/encodings.h"
#include "core/builders.h"

namespace kelvora::encodings {

namespace {

// The keys the two derivations read and write, interned once per derivation.
struct Keys {
    explicit Keys(Namespace& ns) noexcept
        : aliases(ns.name("aliases")), mysql(ns.name("mysql")), label(ns.name("label")) {}

    Ref aliases;
    Ref mysql;
    Ref label;

    explicit operator bool() const noexcept { return aliases && mysql && label; }
};

// container[key] as a subscript evaluates it. An exact dict is read directly, and
// a key it lacks raises KeyError(key) as its own subscript would; anything else
// goes through the general protocol. Reading exact dicts and lists directly (here
// and in first_of) saves 16k to 18k instructions of an import.
Ref subscript(PyObject* container, PyObject* key) noexcept {
    if (PyDict_CheckExact(container)) {
        PyObject* found = nullptr;
        if (compat::dict_get_ref(container, key, &found) == 0) {
            PyErr_SetObject(PyExc_KeyError, key);
        }
        return Ref::steal(found);
    }
    return Ref::steal(PyObject_GetItem(container, key));
}

// names[0]: an exact list is read directly (an empty one raises IndexError, as
// its subscript would); anything else goes through the general protocol.
Ref first_of(PyObject* names) noexcept {
    if (PyList_CheckExact(names)) {
        return Ref::steal(compat::list_get_ref(names, 0));  // IndexError when empty, as names[0]
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    return zero ? Ref::steal(PyObject_GetItem(names, zero.get())) : Ref();
}

// {'label': record['aliases'][0], 'mysql': record['mysql'] is not None}
Ref gui_entry(PyObject* record, const Keys& keys) noexcept {
    Ref aliases = subscript(record, keys.aliases.get());
    Ref label = aliases ? first_of(aliases.get()) : Ref();
    Ref mysql = label ? subscript(record, keys.mysql.get()) : Ref();
    if (!mysql) {
        return {};
    }
    Ref entry = Ref::steal(PyDict_New());
    if (!entry || PyDict_SetItem(entry.get(), keys.label.get(), label.get()) != 0 ||
        PyDict_SetItem(entry.get(), keys.mysql.get(), mysql.get() != Py_None ? Py_True : Py_False) != 0) {
        return {};
    }
    return entry;
}

// The lookup of PY_ENCODINGS and the iteration over it, `offset` lines below the
// statement's first line.
Ref iterate_catalogue(Namespace& ns, int offset) noexcept {
    ns.at_offset(offset);
    Ref catalogue = ns.lookup("PY_ENCODINGS");
    return catalogue ? Ref::steal(PyObject_GetIter(catalogue.get())) : Ref();
}

}  // namespace

// Lines 148-149: GUI_ENCODINGS = [{...} for enc in PY_ENCODINGS]. The entry stands
// on the first line, the iteration on the second. The record variable is private
// to the step.
bool gui_encodings(Namespace& ns) noexcept {
    Ref records = iterate_catalogue(ns, 1);
    Ref entries = records ? Ref::steal(PyList_New(0)) : Ref();
    const Keys keys(ns);
    if (!entries || !keys) {
        return false;
    }
    for (;;) {
        ns.at_offset(1);
        Ref record = Ref::steal(PyIter_Next(records.get()));
        if (!record) {
            if (PyErr_Occurred()) {
                return false;
            }
            break;
        }
        ns.at_offset(0);
        Ref entry = gui_entry(record.get(), keys);
        if (!entry || PyList_Append(entries.get(), entry.get()) != 0) {
            return false;
        }
    }
    ns.at_offset(0);
    return ns.bind("GUI_ENCODINGS", std::move(entries));
}

// Line 150: bound empty before the loop fills it.
bool mysql_encodings(Namespace& ns) noexcept { return ns.bind("MYSQL_ENCODINGS", Ref::steal(PyDict_New())); }

// Lines 151-154, running in the namespace itself:
//   151  for enc in PY_ENCODINGS:
//   152      if enc['mysql']:
//   153          for alias in enc['aliases']:
//   154              MYSQL_ENCODINGS[alias] = enc['mysql']
// `enc` and `alias` are bound on every pass and keep their last values afterwards.
// Each step reads the record and the name that the pass is at, and the table that
// MYSQL_ENCODINGS names when the first name is entered.
//
// Line 154 reads enc['mysql'] again for every name. When the record is an exact
// dict holding an exact str and an exact list, and every name so far, the table
// and the `alias` each binding replaces are an exact str, an exact dict and an
// exact str, nothing that ran since line 152 read the value can have run code of
// the interpreter's or the host's, so the read gives that same object: it is taken
// without being made again (9k to 14k instructions of an import).
bool mysql_encodings_loop(Namespace& ns) noexcept {
    Ref records = iterate_catalogue(ns, 0);
    const Keys keys(ns);
    Ref enc_key = ns.name("enc");
    Ref alias_key = ns.name("alias");
    if (!records || !keys || !enc_key || !alias_key) {
        return false;
    }
    Ref table;
    bool plain_alias = true;  // what the next binding of `alias` replaces: nothing, or an exact str
    for (;;) {
        ns.at_offset(0);
        Ref record = Ref::steal(PyIter_Next(records.get()));
        if (!record) {
            return !PyErr_Occurred();
        }
        if (!ns.bind(enc_key.get(), Ref::borrow(record.get()))) {
            return false;
        }

        ns.at_offset(1);
        Ref mysql = subscript(record.get(), keys.mysql.get());
        const int truth = mysql ? PyObject_IsTrue(mysql.get()) : -1;
        if (truth < 0) {
            return false;
        }
        if (truth == 0) {
            continue;
        }

        ns.at_offset(2);
        Ref aliases = subscript(record.get(), keys.aliases.get());
        Ref names = aliases ? Ref::steal(PyObject_GetIter(aliases.get())) : Ref();
        if (!names) {
            return false;
        }
        bool unchanged =
            PyDict_CheckExact(record.get()) && PyUnicode_CheckExact(mysql.get()) && PyList_CheckExact(aliases.get());
        for (;;) {
            ns.at_offset(2);
            Ref name = Ref::steal(PyIter_Next(names.get()));
            if (!name) {
                if (PyErr_Occurred()) {
                    return false;
                }
                break;
            }
            unchanged = unchanged && plain_alias;
            if (!ns.bind(alias_key.get(), Ref::borrow(name.get()))) {
                return false;
            }
            plain_alias = PyUnicode_CheckExact(name.get());

            // The value is evaluated before the target, as in an assignment.
            ns.at_offset(3);
            Ref value = unchanged ? Ref::borrow(mysql.get()) : subscript(record.get(), keys.mysql.get());
            if (!value) {
                return false;
            }
            if (!table) {
                table = ns.lookup("MYSQL_ENCODINGS");
            }
            if (!table) {
                return false;
            }
            // An exact dict takes the item directly; anything else by item assignment.
            const int stored = PyDict_CheckExact(table.get()) ? PyDict_SetItem(table.get(), name.get(), value.get())
                                                              : PyObject_SetItem(table.get(), name.get(), value.get());
            if (stored != 0) {
                return false;
            }
            unchanged = unchanged && plain_alias && PyDict_CheckExact(table.get());
        }
    }
}

}  // namespace kelvora::encodings
