/*
 * Decides whether a native path may stand in for the host calls it replaces.
 * record_native_baseline() keeps the objects that the module's globals, numpy, the pickle module
 * and the XML parser module hold at load; the predicates later look the same names up again and
 * compare by identity, so a rebound name makes the affected predicates answer false. Numpy's error
 * and buffer settings are queried afresh where they matter. The baseline reads the module's
 * globals, so it must be recorded after the load has bound them.
 */
#include "classic/native_conditions.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/dialect.h"
#include "host/numpy_api.h"
#include "host/text.h"
#include "core/metric/average_precision.h"
#include "classic/module_state.h"

namespace detscore {

namespace {

// The numpy functions that the reference paths call, and the flag type's
// where the host casts the difficult flags with one of numpy's (2.7).
const char* const kNumpyNames[] = {
    "array", "zeros", "argsort", "maximum", "minimum", "max", "argmax", "cumsum", "finfo",
    "float64", "inf", "concatenate", "where", "sum", "arange",
    host::flag_type_numpy_name() != nullptr ? host::flag_type_numpy_name() : "inf"};
constexpr int kNumpyNameCount = sizeof kNumpyNames / sizeof kNumpyNames[0];

// The positions matter: numpy_setting() is called with 0 for geterr, 1 for getbufsize and 2 for
// geterrcall.
const char* const kSettingsNames[] = {"geterr", "getbufsize", "geterrcall"};
constexpr int kSettingsCount = 3;

struct Baseline {
  // Covers the numpy and voc_ap part only, and is set last, once every lookup has succeeded; the
  // pickle and XML fields are checked on their own.
  bool usable = false;
  // The block of numpy's pairwise sums of a float64 vector; 0 where the
  // native AP does not know the running numpy's order.
  std::size_t numpy_sum_block = 0;
  // Strong references keep the recorded objects alive, so a later object cannot reuse an address
  // and pass an identity comparison.
  host::Ref numpy, pickle, voc_ap, etree, etree_parse, pickle_dump, pickle_unpickler, parse_rec;
  host::Ref numpy_functions[kNumpyNameCount];
  host::Ref settings[3];  // numpy.geterr, getbufsize, geterrcall
};

Baseline* baseline = nullptr;  // made once, never freed

// The running numpy's order of np.sum (see numpy_sum_block_of).
std::size_t sum_block_of(const std::string& version) {
  int major = 0, minor = 0;
  // "1.16.2" yields major 1 and minor 16; text without two leading numbers yields 0, which keeps
  // the native AP off.
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) return 0;
  return metric::numpy_sum_block_of(major, minor);
}

PyObject* module_attribute(host::Borrowed module, const char* name) noexcept {
  if (!PyModule_Check(module)) return nullptr;
  // Reading the dictionary directly runs no attribute hook and leaves no AttributeError pending
  // when the name is absent.
  return PyDict_GetItemString(PyModule_GetDict(module), name);  // borrowed
}

PyObject* global_now(host::Borrowed name) noexcept { return PyDict_GetItem(state().globals.get(), name); }

}  // namespace

void record_native_baseline() noexcept {
  // The first recording stands; a second call must not adopt objects that were rebound since.
  if (baseline != nullptr) return;
  Baseline* b = new Baseline();
  baseline = b;
  State& s = state();
  PyObject* numpy = global_now(s.names.np);
  PyObject* pickle = global_now(s.names.cPickle);
  PyObject* voc_ap = global_now(s.names.voc_ap);
  PyObject* etree = global_now(s.names.ET);
  b->parse_rec = host::Ref::borrow_maybe(global_now(s.names.parse_rec));
  if (etree != nullptr && PyModule_CheckExact(etree)) {
    b->etree = host::Ref::borrow_maybe(etree);
    b->etree_parse = host::Ref::borrow_maybe(module_attribute(etree, "parse"));
  }
  if (pickle != nullptr && PyModule_Check(pickle)) {
    b->pickle = host::Ref::borrow_maybe(pickle);
    b->pickle_dump = host::Ref::borrow_maybe(module_attribute(pickle, "dump"));
    b->pickle_unpickler = host::Ref::borrow_maybe(module_attribute(pickle, "Unpickler"));
  }
  // The pickle and XML parts are already recorded here, so leaving early turns off only the paths
  // that depend on numpy.
  if (numpy == nullptr || voc_ap == nullptr) return;
  if (!PyModule_CheckExact(numpy)) return;
  b->numpy = host::Ref::borrow_maybe(numpy);
  b->voc_ap = host::Ref::borrow_maybe(voc_ap);
  PyObject* version = module_attribute(numpy, "__version__");
  std::string version_text;
  if (version != nullptr && host::str_text(version, &version_text))
    b->numpy_sum_block = sum_block_of(version_text);
  for (int i = 0; i < kNumpyNameCount; ++i) {
    PyObject* function = module_attribute(numpy, kNumpyNames[i]);
    // A single missing function leaves usable false, and with it every check that goes through
    // numpy_unchanged().
    if (function == nullptr) return;
    b->numpy_functions[i] = host::Ref::borrow_maybe(function);
  }
  for (int i = 0; i < kSettingsCount; ++i) {
    PyObject* function = module_attribute(numpy, kSettingsNames[i]);
    if (function == nullptr) return;
    b->settings[i] = host::Ref::borrow_maybe(function);
  }
  b->usable = true;
}

namespace {

// np and every numpy function that a stage calls are those of the load.
bool numpy_unchanged() noexcept {
  const Baseline* b = baseline;
  // Testing usable first guarantees that the recorded numpy module and functions below are all
  // present.
  if (b == nullptr || !b->usable || !host::numpy_api_ready()) return false;
  if (global_now(state().names.np) != b->numpy.get()) return false;
  for (int i = 0; i < kNumpyNameCount; ++i) {
    if (module_attribute(b->numpy, kNumpyNames[i]) != b->numpy_functions[i].get()) return false;
  }
  return true;
}

// cPickle is the module of the load and its `name` the object of the load.
bool pickle_attribute_unchanged(const char* name, const host::Ref& original) noexcept {
  const Baseline* b = baseline;
  // Without the test for an empty original, an attribute absent both at load and now would compare
  // equal as two null pointers.
  if (b == nullptr || !b->pickle || !original) return false;
  return global_now(state().names.cPickle) == b->pickle.get() &&
         module_attribute(b->pickle, name) == original.get();
}

// The result of one of numpy's settings functions, or an empty Ref.
host::Ref numpy_setting(int index) noexcept {
  // Calls the function recorded at load. An error is cleared because it only means "not native"
  // and must not stay pending in the host.
  host::Ref result = host::Ref::steal_maybe(PyObject_CallObject(baseline->settings[index].get(), nullptr));
  if (!result) PyErr_Clear();
  return result;
}

// `dict[key]` is the str `expected`.
bool setting_is(host::Borrowed dict, const char* key, const char* expected) noexcept {
  PyObject* value = PyDict_GetItemString(dict, key);
  std::string text;
  return value != nullptr && host::str_text(value, &text) && text == expected;
}

// numpy's floating-point error settings are the defaults (warn on divide,
// overflow and invalid; ignore underflow; no callback) and its buffer
// holds 8192 elements.
bool numpy_settings_are_defaults() noexcept {
  const Baseline* b = baseline;
  if (b == nullptr || !b->usable) return false;
  constexpr long kDefaultBuffer = 8192;
  host::Ref errors = numpy_setting(0);
  // Exactly four entries are required, so a numpy that reports a further error category is not
  // taken for the default.
  if (!errors || !PyDict_CheckExact(errors.get()) || PyDict_Size(errors.get()) != 4 ||
      !setting_is(errors, "divide", "warn") || !setting_is(errors, "over", "warn") ||
      !setting_is(errors, "under", "ignore") || !setting_is(errors, "invalid", "warn"))
    return false;
  host::Ref buffer = numpy_setting(1);
  long size;
  if (!buffer || !host::small_int(buffer, &size) || size != kDefaultBuffer) return false;
  host::Ref callback = numpy_setting(2);
  return callback && callback.get() == Py_None;
}

}  // namespace

bool voc_ap_may_run_natively() noexcept {
  // The order matters: numpy_unchanged() proves that baseline exists before it is dereferenced,
  // and the host calls for the settings come last.
  return numpy_unchanged() && baseline->numpy_sum_block != 0 && numpy_settings_are_defaults();
}

std::size_t numpy_sum_block() noexcept { return baseline != nullptr ? baseline->numpy_sum_block : 0; }

bool class_evaluation_may_run_natively() noexcept {
  // Needs the voc_ap global of the load, but not a known summation block.
  return numpy_unchanged() && global_now(state().names.voc_ap) == baseline->voc_ap.get() &&
         numpy_settings_are_defaults();
}

bool cache_read_may_run_natively() noexcept {
  // The null test must come first, since the argument itself reads through baseline.
  return baseline != nullptr && pickle_attribute_unchanged("Unpickler", baseline->pickle_unpickler);
}

bool cache_write_may_run_natively() noexcept {
  return baseline != nullptr && pickle_attribute_unchanged("dump", baseline->pickle_dump);
}

bool annotation_build_may_run_natively() noexcept {
  // The first call also establishes that baseline is not null. Both the parser and the parse_rec
  // global must be those of the load.
  return parse_rec_may_run_natively() && baseline->parse_rec &&
         global_now(state().names.parse_rec) == baseline->parse_rec.get();
}

bool image_list_may_run_natively() noexcept { return cache_read_may_run_natively(); }

bool parse_rec_may_run_natively() noexcept {
  const Baseline* b = baseline;
  if (b == nullptr || !b->etree || !b->etree_parse) return false;
  return global_now(state().names.ET) == b->etree.get() &&
         module_attribute(b->etree, "parse") == b->etree_parse.get();
}

namespace {
long path_counts[static_cast<int>(NativePath::kCount)] = {};
}

void count_native_path(NativePath path) noexcept { ++path_counts[static_cast<int>(path)]; }

PyObject* native_path_counts() noexcept {
  // Keys pair with slots by position, so the order of NativePath's values and this list must
  // change together. Returns a new reference, or null with an exception set.
  return Py_BuildValue("{s:l,s:l,s:l,s:l,s:l,s:l,s:l,s:l}", "voc_ap", path_counts[0], "class_evaluation",
                       path_counts[1], "cache_read", path_counts[2], "parse_rec", path_counts[3],
                       "cache_write", path_counts[4], "image_list", path_counts[5], "freshness_watch",
                       path_counts[6], "annotation_build", path_counts[7]);
}

PyObject* baseline_numpy_function(const char* name) noexcept {
  if (baseline == nullptr || !baseline->usable) return nullptr;
  // The result is borrowed from the baseline. It is the function of the load, even if numpy's
  // attribute has been rebound since.
  for (int i = 0; i < kNumpyNameCount; ++i)
    if (std::strcmp(kNumpyNames[i], name) == 0) return baseline->numpy_functions[i].get();
  return nullptr;
}

bool plain_number(host::Borrowed object, double* value) noexcept {
  // The exact check turns away float subclasses, which may override arithmetic or comparison.
  if (PyFloat_CheckExact(object)) {
    *value = PyFloat_AS_DOUBLE(object.get());
    return true;
  }
  long v;
  if (host::small_int(object, &v)) {
    // Up to 2^53 every integer has an exact double; 9007199254740993, one above it, would round to
    // 9007199254740992. Larger magnitudes are refused, and value is left unwritten.
    constexpr long kExact = 1L << 53;
    if (v > kExact || v < -kExact) return false;
    *value = static_cast<double>(v);
    return true;
  }
  return false;
}

}  // namespace detscore
