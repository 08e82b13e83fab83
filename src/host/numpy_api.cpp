#include "host/numpy_api.h"

#define PY_ARRAY_UNIQUE_SYMBOL detscore_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
#pragma GCC diagnostic pop

namespace host {

namespace {

// numpy 2's headers serve a running numpy 1.x too (the part used here kept
// its layout), as numpy's own import check allows; older headers serve only
// their own ABI. A numpy that the headers do not serve leaves every native
// path off, which is slower but gives the same results.
bool runtime_served_by_headers() noexcept {
  const unsigned runtime_abi = PyArray_GetNDArrayCVersion();
  const bool abi_served = NPY_VERSION >= 0x02000000 ? runtime_abi <= NPY_VERSION
                                                    : runtime_abi == NPY_VERSION;
  const unsigned runtime_features = PyArray_GetNDArrayCFeatureVersion();
  if (!abi_served || runtime_features < NPY_FEATURE_VERSION) return false;
#if NPY_VERSION >= 0x02000000
  // Read by numpy 2's header macros, as its own import sets it.
  PyArray_RUNTIME_VERSION = static_cast<int>(runtime_features);
#endif
  return true;
}

bool fetch_api_table() noexcept {
  // Only an already imported numpy is used: no import happens here.
  PyObject* modules = PyImport_GetModuleDict();
  const char* const holders[] = {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath",
                                 "numpy.core.multiarray"};
  for (const char* holder : holders) {
    PyObject* module = PyDict_GetItemString(modules, holder);
    if (module == nullptr || module == Py_None) continue;
    Ref capsule = Ref::steal_maybe(PyObject_GetAttrString(module, "_ARRAY_API"));
    if (!capsule) {
      PyErr_Clear();
      continue;
    }
#if PY_MAJOR_VERSION >= 3
    void* table = PyCapsule_CheckExact(capsule.get()) ? PyCapsule_GetPointer(capsule.get(), nullptr) : nullptr;
#else
    void* table = PyCObject_Check(capsule.get()) ? PyCObject_AsVoidPtr(capsule.get()) : nullptr;
#endif
    if (table == nullptr) {
      PyErr_Clear();
      continue;
    }
    PyArray_API = static_cast<void**>(table);
    if (!runtime_served_by_headers()) {
      PyArray_API = nullptr;
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool numpy_api_ready() noexcept {
  static bool ready = false;
  if (!ready) ready = fetch_api_table();
  return ready;
}

Ref new_float64_array(Py_ssize_t size, double** data) {
  npy_intp dims[1] = {size};
  Ref array = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  *data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  return array;
}

Ref new_float64_matrix(Py_ssize_t rows, Py_ssize_t columns, double** data) {
  npy_intp dims[2] = {rows, columns};
  Ref array = Ref::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  *data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  return array;
}

namespace {
constexpr const char* kOwnerName = "detscore.array_owner";

void release_owner(PyObject* capsule) {
  void* owner = PyCapsule_GetPointer(capsule, kOwnerName);
  auto release = reinterpret_cast<void (*)(void*)>(PyCapsule_GetContext(capsule));
  if (owner != nullptr && release != nullptr) release(owner);
}
}  // namespace

Ref new_array_owning(void* data, Py_ssize_t size, bool is_float, void* owner, void (*release)(void*)) {
  PyObject* made = PyCapsule_New(owner, kOwnerName, release_owner);
  if (made == nullptr) {
    release(owner);
    fail();
  }
  Ref capsule = Ref::steal(made);  // from here on, the capsule frees the owner
  if (PyCapsule_SetContext(capsule.get(), reinterpret_cast<void*>(release)) != 0) {
    release(owner);  // without its context the capsule frees nothing
    fail();
  }
  npy_intp dims[1] = {size};
  Ref array = Ref::steal(PyArray_SimpleNewFromData(1, dims, is_float ? NPY_DOUBLE : NPY_INT64, data));
  // Takes the capsule's reference whether or not it succeeds.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0) fail();
  return array;
}

Ref new_float64_scalar(double value) {
  PyObject* scalar = PyArrayScalar_New(Double);
  if (scalar != nullptr) PyArrayScalar_VAL(scalar, Double) = value;
  return Ref::steal(scalar);
}

namespace {
bool plain_vector(Borrowed object, int type_number) noexcept {
  if (Py_TYPE(object) != &PyArray_Type) return false;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object.get());
  if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != type_number) return false;
  if (!PyArray_ISNBO(PyArray_DESCR(array)->byteorder)) return false;
  return PyArray_IS_C_CONTIGUOUS(array) && PyArray_ISALIGNED(array);
}
}  // namespace

bool float64_vector_view(Borrowed object, const double** data, Py_ssize_t* size) noexcept {
  if (!numpy_api_ready() || !plain_vector(object, NPY_DOUBLE)) return false;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object.get());
  *data = static_cast<const double*>(PyArray_DATA(array));
  *size = PyArray_DIM(array, 0);
  return true;
}

bool int64_vector_view(Borrowed object, const long** data, Py_ssize_t* size) noexcept {
  if (!numpy_api_ready() || !plain_vector(object, NPY_LONG)) return false;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object.get());
  *data = static_cast<const long*>(PyArray_DATA(array));
  *size = PyArray_DIM(array, 0);
  return true;
}

}  // namespace host
