// The few numpy C-API services the native paths use: making float64 arrays
// and scalars, and viewing a float64 vector in place.
//
// The API table is taken from the numpy that the host has already imported,
// on first use, so that the load imports nothing beyond what it names.
#pragma once
#include "host/ref.h"

namespace host {

// True once numpy's C API is usable (numpy imported, table found). Never
// raises: without it the native paths are simply not taken.
bool numpy_api_ready() noexcept;

// A new, C-contiguous, writeable 1-D float64 array of `size` elements;
// `*data` points at its (uninitialised) elements.
Ref new_float64_array(Py_ssize_t size, double** data);

// A new 2-D float64 array of rows x columns, C order.
Ref new_float64_matrix(Py_ssize_t rows, Py_ssize_t columns, double** data);

// A new numpy float64 scalar.
Ref new_float64_scalar(double value);

// If `object` is exactly a numpy ndarray, 1-D, float64 in native byte
// order, C-contiguous and aligned: its elements (borrowed) and size.
bool float64_vector_view(Borrowed object, const double** data, Py_ssize_t* size) noexcept;

// If `object` is exactly a numpy ndarray of C longs (int64), 1-D and
// C-contiguous: its elements (borrowed) and size.
bool int64_vector_view(Borrowed object, const long** data, Py_ssize_t* size) noexcept;

}  // namespace host
