// The few numpy C-API services the native paths use: making float64 arrays
// and scalars, handing a native column to numpy without a copy, and viewing
// a float64 vector in place.
//
// The API table is taken from the numpy that the host has already imported,
// on first use, so that the load imports nothing beyond what it names.
#pragma once
#include <cstdint>
#include <type_traits>
#include <utility>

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

// A new 1-D array over `size` elements of int64 (is_float false) or float64
// at `data`, without a copy. The array owns them through `owner`: `release`
// frees the owner when the array goes, or at once if the array cannot be
// made. Needs numpy_api_ready().
Ref new_array_owning(void* data, Py_ssize_t size, bool is_float, void* owner, void (*release)(void*));

// `values` (a vector of int64 or double) moved into a new 1-D array, which
// then owns them: no copy of the elements. Needs numpy_api_ready().
template <class Vector>
Ref array_taking(Vector&& values) {
  using Element = typename std::decay<Vector>::type::value_type;
  static_assert(std::is_same<Element, double>::value || std::is_same<Element, std::int64_t>::value,
                "int64 or float64 elements");
  using Owner = typename std::decay<Vector>::type;
  Owner* owner = new Owner(std::move(values));
  return new_array_owning(owner->data(), static_cast<Py_ssize_t>(owner->size()),
                          std::is_same<Element, double>::value, owner,
                          [](void* p) { delete static_cast<Owner*>(p); });
}

// A new numpy float64 scalar.
Ref new_float64_scalar(double value);

// If `object` is exactly a numpy ndarray, 1-D, float64 in native byte
// order, C-contiguous and aligned: its elements (borrowed) and size.
bool float64_vector_view(Borrowed object, const double** data, Py_ssize_t* size) noexcept;

// If `object` is exactly a numpy ndarray of C longs (int64), 1-D and
// C-contiguous: its elements (borrowed) and size.
bool int64_vector_view(Borrowed object, const long** data, Py_ssize_t* size) noexcept;

}  // namespace host
