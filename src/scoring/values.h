// Host values in and out of the scoring API's native half: lists of str,
// NUL-ended path blobs, typed views of buffers, and columns handed to the
// host (numpy arrays that take over their memory, or bytearrays).
#pragma once
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/cache/listed_objects.h"
#include "core/columns/uninitialized.h"
#include "host/buffers.h"
#include "host/numpy_api.h"
#include "host/records.h"
#include "host/ref.h"

namespace detscore {
namespace scoring {

// The items of a list of str, each as the host's str_text gives it
// (TypeError for anything else).
std::vector<std::string> texts_of(PyObject* list);

// The paths of a bytes object that holds each one followed by a NUL.
std::vector<std::string> paths_of(PyObject* blob);

// A thread count as the Python half gives it: at least 1.
unsigned thread_count(PyObject* threads);

// The flat objects as the host's Table record (schema::kTableFields).
host::Ref table_of(const cache::FlatObjects& flat, const host::RecordType& table);

// A view of `object`'s buffer, kept alive in `buffers`; and of the buffer
// of `record.name` (the view holds its object).
const host::BufferView& held_view(std::vector<std::unique_ptr<host::BufferView>>* buffers, PyObject* object);
const host::BufferView& held_field(std::vector<std::unique_ptr<host::BufferView>>* buffers, PyObject* record,
                                   const char* name);

template <class T>
host::Ref bytes_of(const std::vector<T>& values) {
  return host::new_bytearray(values.data(), values.size() * sizeof(T));
}

// A column handed to the host: as a numpy array that takes over its
// memory, without a copy; or, where numpy's C API is not usable, copied
// into a bytearray. Either way a buffer of the same bytes.
template <class Column>
host::Ref column_of(Column&& values) {
  if (host::numpy_api_ready()) return host::array_taking(std::move(values));
  return host::new_bytearray(values.data(), values.size() * sizeof(values[0]));
}

// The values as a column the host owns (a copy).
template <class T>
host::Ref column_from(const std::vector<T>& values) {
  columns::UninitializedColumn<T> column(values.size());
  std::copy(values.begin(), values.end(), column.data());
  return column_of(std::move(column));
}

// A typed view of a buffer of `count` values of T; the size must match.
template <class T>
const T* typed(const host::BufferView& view, std::size_t count, const char* what) {
  if (view.size() != count * sizeof(T))
    host::raise_value_error(std::string(what) + ": " + std::to_string(view.size()) + " bytes, expected " +
                            std::to_string(count * sizeof(T)));
  return reinterpret_cast<const T*>(view.data());
}

}  // namespace scoring
}  // namespace detscore
