// When a native fast path may run: the module's globals and the numpy
// functions that the stages use must be the very objects bound at load,
// and numpy's error and buffer settings its defaults. A caller who rebinds
// or wraps any of them gets the reference path.
#pragma once
#include "host/ref.h"

namespace detscore {

// Records the objects bound at load. Never fails the load: if anything is
// missing or unusual, the native paths stay off for the process.
void record_native_baseline() noexcept;

// The globals named, and the numpy functions used, are those of the load,
// and numpy's C API is available. Never raises.
bool native_globals_unchanged() noexcept;

// cPickle is the module bound at load and cPickle.dump its own function.
bool native_pickle_unchanged() noexcept;

// ET is the module bound at load and ET.parse its own function. Never raises.
bool native_etree_unchanged() noexcept;

// numpy's floating-point error settings are the defaults (warn on divide,
// overflow and invalid; ignore underflow; no callback) and its buffer
// holds 8192 elements. Never raises.
bool numpy_settings_are_defaults() noexcept;

// `object` is exactly a host float or a host int within +-2**53, so that
// comparing a float64 with it is comparing two doubles. Sets *value.
bool plain_number(PyObject* object, double* value) noexcept;

// How often each native path ran in this process, for tests that must know
// that the path they compare was really taken.
enum class NativePath { kVocAp, kClassEvaluation, kCacheRead, kParseRec, kCacheWrite, kCount };
void count_native_path(NativePath path) noexcept;
// A new dict {"voc_ap": n, "class_evaluation": n, "cache_read": n,
// "parse_rec": n, "cache_write": n}.
PyObject* native_path_counts() noexcept;

// The numpy function `name` (one of those checked) as bound at load; borrowed.
PyObject* baseline_numpy_function(const char* name) noexcept;

}  // namespace detscore
