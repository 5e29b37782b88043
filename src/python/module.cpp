#include <Python.h>

static PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "vevorav_eduzid", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_vevorav_eduzid(void) { return PyModule_Create(&g_module_def); }
