// When a native fast path may run: the module's globals and the numpy
// functions that the stages use must be the very objects bound at load,
// and numpy's error and buffer settings its defaults. A caller who rebinds
// or wraps any of them gets the reference path.
#pragma once
#include <cstddef>

#include "host/ref.h"

namespace detscore {

// Records the objects bound at load. Never fails the load: if anything is
// missing or unusual, the native paths stay off for the process.
void record_native_baseline() noexcept;

// One gate per native path. Each holds only while every host object that
// its reference path touches is the one bound at load, so that no caller
// can tell the paths apart. A path checks its gate where it starts, and
// again after anything that can run caller code. None of them raises.

// voc_ap: np, the numpy functions it calls, numpy's default settings, and
// a numpy whose sum order the native AP knows.
bool voc_ap_may_run_natively() noexcept;
// That order: the block of the running numpy's pairwise sums (see
// metric::array_sum); 0 when unknown.
std::size_t numpy_sum_block() noexcept;
// Stages 2 to 5: np and the numpy functions they call, voc_ap, numpy's
// default settings.
bool class_evaluation_may_run_natively() noexcept;
// parse_rec: ET and ET.parse.
bool parse_rec_may_run_natively() noexcept;
// Loading annots.pkl: cPickle and cPickle.Unpickler (3.x: pickle).
bool cache_read_may_run_natively() noexcept;
// Building the table from the annotation files without the host's dict:
// parse_rec as bound at load, and its own gate.
bool annotation_build_may_run_natively() noexcept;
// Reading the image list: nothing of it can be rebound (open is the one
// kept at load, strip the str's own), so this follows the gate of the
// stage's cache read, which a caller who wants the host's own stage 1
// turns off by rebinding cPickle.
bool image_list_may_run_natively() noexcept;
// Writing annots.pkl: cPickle and cPickle.dump (3.x: pickle).
bool cache_write_may_run_natively() noexcept;

// `object` is exactly a host float or a host int within +-2**53, so that
// comparing a float64 with it is comparing two doubles. Sets *value.
bool plain_number(host::Borrowed object, double* value) noexcept;

// How often each native path ran in this process, for tests that must know
// that the path they compare was really taken.
// kFreshnessWatch: a cached call whose freshness check a folder watch stood for.
// kAnnotationBuild: a first call that built the table without the host's dict.
enum class NativePath {
  kVocAp,
  kClassEvaluation,
  kCacheRead,
  kParseRec,
  kCacheWrite,
  kImageList,
  kFreshnessWatch,
  kAnnotationBuild,
  kCount
};
void count_native_path(NativePath path) noexcept;
// A new dict {"voc_ap": n, "class_evaluation": n, "cache_read": n,
// "parse_rec": n, "cache_write": n, "image_list": n, "freshness_watch": n,
// "annotation_build": n}.
PyObject* native_path_counts() noexcept;

// The numpy function `name` (one of those checked) as bound at load; borrowed.
PyObject* baseline_numpy_function(const char* name) noexcept;

}  // namespace detscore
