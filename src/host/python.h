// The one place that pulls in the host's C interface, so that every binding
// file sees it the same way (Python.h must come before any system header).
#pragma once
// g++ predefines these for its own library; the host headers set them again.
#undef _POSIX_C_SOURCE
#undef _XOPEN_SOURCE
#include <Python.h>
#include <frameobject.h>
#include <structseq.h>  // 2.7 leaves it out of Python.h
