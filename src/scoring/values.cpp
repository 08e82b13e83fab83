#include "scoring/values.h"

#include <cstring>

#include "host/keywords.h"
#include "host/ops.h"
#include "host/text.h"

namespace detscore {
namespace scoring {

// The items of a list of str, each as the host's str_text gives it.
std::vector<std::string> texts_of(PyObject* list) {
  std::vector<std::string> out;
  host::for_each(list, [&](const host::Ref& item) {
    std::string bytes;
    if (!host::str_text(item, &bytes)) host::raise_type_error("expected a list of str");
    out.push_back(std::move(bytes));
  });
  return out;
}

// The paths of a bytes object that holds each one followed by a NUL.
std::vector<std::string> paths_of(PyObject* blob) {
  host::BufferView view(blob);
  std::vector<std::string> paths;
  const char* p = view.data();
  const char* end = p + view.size();
  while (p < end) {
    const char* stop = static_cast<const char*>(std::memchr(p, '\0', end - p));
    if (stop == nullptr) host::raise_value_error("paths: each must end with a NUL");
    paths.emplace_back(p, stop);
    p = stop + 1;
  }
  return paths;
}

unsigned thread_count(PyObject* threads) {
  const long n = host::as_long(threads);
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

// The flat objects as the host's Table record.
host::Ref table_of(const cache::FlatObjects& flat, const host::RecordType& table) {
  host::Ref name_list = host::new_list();
  for (const std::string& name : flat.names) {
    host::Ref text = host::new_str(name.data(), name.size());
    host::append(name_list, text);
  }
  host::Ref images = bytes_of(flat.image);
  host::Ref classes = bytes_of(flat.object_class);
  host::Ref flags = bytes_of(flat.difficult);
  host::Ref corners = bytes_of(flat.boxes);
  return table.make({name_list, images, classes, flags, corners});
}

// A view of `object`'s buffer, kept alive in `buffers`.
const host::BufferView& held_view(std::vector<std::unique_ptr<host::BufferView>>* buffers, PyObject* object) {
  buffers->push_back(std::make_unique<host::BufferView>(object));
  return *buffers->back();
}

// A view of the buffer of `record.name`, kept alive in `buffers` (the view
// holds its object).
const host::BufferView& held_field(std::vector<std::unique_ptr<host::BufferView>>* buffers, PyObject* record,
                                   const char* name) {
  const host::Ref value = host::field(record, name);
  return held_view(buffers, value.get());
}

}  // namespace scoring
}  // namespace detscore
