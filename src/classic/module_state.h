// What the module makes at load and keeps for the life of the process:
// its globals, the kept built-ins, its literal strings and numbers, and the
// constant tuples and slices. Built once by the load; never released, so
// no destructor runs after the host has shut down.
#pragma once
#include <string>

#include "host/ops.h"

namespace detscore {

// Interned byte strings: global names, attribute names, keys and literals.
#define DETSCORE_NAMES(X)                                                     \
  X(ET, "ET") X(os, "os") X(cPickle, "cPickle") X(np, "np")                   \
  X(numpy, "numpy") X(xml_etree, "xml.etree.ElementTree")                     \
  X(parse_rec, "parse_rec") X(voc_ap, "voc_ap") X(detscore, "detscore")       \
  X(test, "__test__") X(import, "__import__")                                 \
  X(star, "*") X(range, "range") X(open, "open") X(enumerate, "enumerate")    \
  X(sum, "sum")                                                               \
  X(parse, "parse") X(findall, "findall") X(find, "find") X(text, "text")     \
  X(object, "object") X(name, "name") X(pose, "pose")                         \
  X(truncated, "truncated") X(difficult, "difficult") X(bndbox, "bndbox")     \
  X(xmin, "xmin") X(ymin, "ymin") X(xmax, "xmax") X(ymax, "ymax")             \
  X(bbox, "bbox") X(det, "det")                                               \
  X(arange, "arange") X(max, "max") X(concatenate, "concatenate")             \
  X(maximum, "maximum") X(minimum, "minimum") X(where, "where")               \
  X(size, "size") X(argmax, "argmax") X(argsort, "argsort") X(array, "array") \
  X(astype, "astype") X(bool_, "bool") X(zeros, "zeros") X(inf, "inf")        \
  X(cumsum, "cumsum") X(finfo, "finfo") X(float64, "float64") X(eps, "eps")   \
  X(reshape, "reshape")                                                       \
  X(path, "path") X(isdir, "isdir") X(mkdir, "mkdir") X(join, "join")         \
  X(isfile, "isfile") X(rename, "rename") X(remove, "remove")                 \
  X(readlines, "readlines") X(strip, "strip") X(split, "split")               \
  X(format, "format") X(dump, "dump") X(Unpickler, "Unpickler")               \
  X(find_global, "find_global") X(load, "load") X(write, "write")                               \
  X(annots_pkl, "annots.pkl") X(mode_r, "r") X(mode_w, "w") X(space, " ")     \
  X(reading_template, "Reading annotation for {:d}/{:d}")                     \
  X(saving_template, "Saving cached annotations to {:s}")

struct Names {
#define DETSCORE_DECLARE_NAME(id, text) host::Ref id;
  DETSCORE_NAMES(DETSCORE_DECLARE_NAME)
#undef DETSCORE_DECLARE_NAME
  // The cache file's open modes, in the running host's form.
  host::Ref cache_mode_r, cache_mode_w;
};

// Host numbers, made once; each keeps the host type that its use needs.
struct Numbers {
  host::Ref int_0, int_1, int_minus_1, int_2, int_3, int_4;
  host::Ref float_0, float_0_1, float_0_5, float_1, float_1_1, float_11;
};

// Subscripts made once: slices and (row, column) keys.
struct Subscripts {
  host::Ref from_1;            // [1:]
  host::Ref up_to_minus_1;     // [:-1]
  host::Ref from_2;            // [2:]
  host::Ref all;               // [:]
  host::Ref column[4];         // [:, j] for j = 0..3
};

struct State {
  std::string module_name;  // as imported: "datasets.detscore", or "detscore"
  host::Ref module;     // the module object
  host::Ref globals;    // its globals dictionary
  host::Ref builtin;    // the host's __builtin__ module
  // Built-ins fetched once at load; later rebinding does not reach them.
  // No stage calls enumerate: it is held because the load must have it.
  host::Ref range, open, enumerate, sum;
  Names names;
  Numbers numbers;
  Subscripts subscripts;
};

// The module's state; valid once the load has made it.
State& state();
// Makes the state (load steps 4 to 6 use it); called once by the load.
State& create_state();

// Looks a module-level name up as the host does at each use: the module's
// globals first, then __builtin__; absent from both raises NameError.
host::Ref global(host::Borrowed name);

// Raises NameError "name '...' is not defined" for `name` (a str).
[[noreturn]] void raise_name_error(host::Borrowed name);

}  // namespace detscore
