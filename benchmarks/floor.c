/* The dynamic-loading floor of the import benchmark: the smallest extension
 * module of the same shape (multi-phase initialisation, one exec step that binds
 * one attribute), so that its import time is what loading and initialising any
 * extension module costs. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static int floor_exec(PyObject *module) {
    return PyModule_AddIntConstant(module, "VALUE", 1);
}

static PyModuleDef_Slot floor_slots[] = {
    {Py_mod_exec, (void *)floor_exec},
    {0, NULL},
};

static PyModuleDef floor_definition = {
    PyModuleDef_HEAD_INIT, "floor", "The dynamic-loading floor of the import benchmark.", 0, NULL, floor_slots,
    NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_floor(void) { return PyModuleDef_Init(&floor_definition); }
