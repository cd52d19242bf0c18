#pragma once
// Included first by each extension module, before pybind11.
#include <Python.h>

// The entry point refuses any interpreter but the one it was compiled for
// with a clear ImportError, but it only gets to run if the loader can bind
// every symbol of the module.  The functions below are missing from some
// other 3.x interpreters (newer or older) and are reached only after the
// version check has passed: weak references let such an interpreter load the
// file and get the message instead of an "undefined symbol" error.
#if PY_VERSION_HEX < 0x030D0000
#pragma weak _PyThreadState_UncheckedGet  // removed in 3.13
#else
#pragma weak PyThreadState_GetUnchecked  // new in 3.13
#pragma weak PyDict_GetItemStringRef
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#endif
#pragma weak PyCMethod_New  // new in 3.9
#pragma weak PyFrame_GetBack
#pragma weak PyFrame_GetCode
#pragma weak PyInterpreterState_Get
#pragma weak PyIndex_Check  // new in 3.8
#pragma weak PyInterpreterState_GetDict
#pragma weak PyThread_tss_alloc  // new in 3.7
#pragma weak PyThread_tss_create
#pragma weak PyThread_tss_get
#pragma weak PyThread_tss_set
