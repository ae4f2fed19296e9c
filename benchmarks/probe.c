/* Helpers of the import benchmark, built as the top-level extension module
 * kelvora_bench_probe (outside the package whose import is measured):
 *
 *   toggle()      switches callgrind's event collection on or off
 *                 (CALLGRIND_TOGGLE_COLLECT; does nothing outside valgrind), so
 *                 that a child run with --collect-atstart=no counts exactly the
 *                 instructions between two calls;
 *   interned(s)   the interned state of the str s as the interpreter keeps it
 *                 (0: not interned; 1 and up: the kinds of interning of this
 *                 version), which Python code cannot read without changing it.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject *probe_toggle(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    CALLGRIND_TOGGLE_COLLECT;
    Py_RETURN_NONE;
}

static PyObject *probe_interned(PyObject *self, PyObject *s) {
    (void)self;
    if (!PyUnicode_CheckExact(s)) {
        PyErr_SetString(PyExc_TypeError, "interned() takes an exact str");
        return NULL;
    }
    return PyLong_FromLong((long)PyUnicode_CHECK_INTERNED(s));
}

static PyMethodDef probe_methods[] = {
    {"toggle", probe_toggle, METH_NOARGS, "Switch callgrind's collection on or off."},
    {"interned", probe_interned, METH_O, "The interned state of an exact str."},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef probe_definition = {
    PyModuleDef_HEAD_INIT, "kelvora_bench_probe", "Helpers of the import benchmark.", 0, probe_methods, NULL,
    NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_kelvora_bench_probe(void) { return PyModuleDef_Init(&probe_definition); }
