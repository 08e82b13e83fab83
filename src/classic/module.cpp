// The entry point the host calls at the first import: it makes the module,
// its globals and its three functions, in a fixed order.
#include "classic/exported_functions.h"
#include "host/boundary.h"
#include "host/dialect.h"
#include "classic/module_state.h"
#include "classic/native_conditions.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace detscore {

namespace {

const char kModuleName[] = "datasets.detscore";  // for the version warning, made before the module
constexpr int kLoadLine = 1;

// A warning, not a failure: the module may still work on a 2.7 host of
// another build. Fails only if the warning filters raise.
bool check_host_version() {
  const std::string compiled_text = host::compiled_version();
  const char* compiled = compiled_text.c_str();
  char running[4] = {0};
  std::strncpy(running, Py_GetVersion(), 3);
  if (compiled[0] == running[0] && compiled[2] == running[2]) return true;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                compiled, kModuleName, running);
  return PyErr_WarnEx(nullptr, message, 1) >= 0;
}

void make_literals(State& s) {
#define DETSCORE_MAKE_NAME(id, text) s.names.id = host::intern(text);
  DETSCORE_NAMES(DETSCORE_MAKE_NAME)
#undef DETSCORE_MAKE_NAME
  s.names.cPickle = host::intern(host::pickle_module_name());
  s.names.cache_mode_r = host::intern(host::cache_read_mode());
  s.names.cache_mode_w = host::intern(host::cache_write_mode());
  Numbers& n = s.numbers;
  n.int_0 = host::new_int(0);
  n.int_1 = host::new_int(1);
  n.int_minus_1 = host::new_int(-1);
  n.int_2 = host::new_int(2);
  n.int_3 = host::new_int(3);
  n.int_4 = host::new_int(4);
  n.float_0 = host::new_float(0.0);
  n.float_0_1 = host::new_float(0.1);
  n.float_0_5 = host::new_float(0.5);
  n.float_1 = host::new_float(1.0);
  n.float_1_1 = host::new_float(1.1);
  n.float_11 = host::new_float(11.0);
}

host::Ref fetch_builtin(State& s, host::Borrowed name) {
  host::Ref value = host::Ref::steal_maybe(PyObject_GetAttr(s.builtin.get(), name));
  if (!value) raise_name_error(name);
  return value;
}

host::Ref new_slice(host::Borrowed start, host::Borrowed stop) {
  return host::Ref::steal(PySlice_New(start, stop, nullptr));
}

void make_subscripts(State& s) {
  Subscripts& sub = s.subscripts;
  sub.from_1 = new_slice(s.numbers.int_1, nullptr);
  sub.up_to_minus_1 = new_slice(nullptr, s.numbers.int_minus_1);
  sub.from_2 = new_slice(s.numbers.int_2, nullptr);
  sub.all = new_slice(nullptr, nullptr);
  PyObject* const columns[4] = {s.numbers.int_0.get(), s.numbers.int_1.get(), s.numbers.int_2.get(), s.numbers.int_3.get()};
  for (int j = 0; j < 4; ++j) sub.column[j] = host::new_tuple({sub.all, columns[j]});
}

// __import__(name, globals, {}, fromlist, level), with __import__ fetched
// from the built-ins now, so an import hook installed there is honoured.
host::Ref import(State& s, host::Borrowed name, host::Borrowed fromlist) {
  host::Ref importer = host::attr(s.builtin, s.names.import);
  host::Ref locals = host::new_dict();
  host::Ref level = host::new_int(host::import_level());
  return host::call(importer, {name, s.globals, locals, fromlist, level});
}

void bind(State& s, host::Borrowed name, host::Borrowed value) {
  if (PyDict_SetItem(s.globals.get(), name, value) < 0) host::fail();
}

void load(State& s) {
  s.globals = host::Ref::borrow(PyModule_GetDict(s.module.get()));
  s.builtin = host::Ref::borrow(PyImport_AddModule(host::builtins_module_name()));
  if (PyObject_SetAttrString(s.module.get(), "__builtins__", s.builtin.get()) < 0) host::fail();

  make_literals(s);
  s.range = fetch_builtin(s, s.names.range);
  s.open = fetch_builtin(s, s.names.open);
  s.enumerate = fetch_builtin(s, s.names.enumerate);
  s.sum = fetch_builtin(s, s.names.sum);

  make_subscripts(s);
  host::Ref parse_rec_code = make_code(kParseRecSpec);
  host::Ref voc_ap_code = make_code(kVocApSpec);
  host::Ref detscore_code = make_code(kDetscoreSpec);
  host::Ref voc_ap_defaults = host::new_tuple({Py_False});
  host::Ref detscore_defaults = host::new_tuple({s.numbers.float_0_5, Py_False});
  add_function_method(kStageOneMethod);
  add_function_method(kProcessStateMethod);
  ready_function_type();

  host::Ref star_list = host::Ref::steal(PyList_New(0));
  host::append(star_list, s.names.star);
  host::Ref etree = import(s, s.names.xml_etree, star_list);
  bind(s, s.names.ET, etree);
  host::Ref os = import(s, s.names.os, host::new_list());
  bind(s, s.names.os, os);
  host::Ref pickle = import(s, s.names.cPickle, host::new_list());
  bind(s, s.names.cPickle, pickle);
  host::Ref numpy = import(s, s.names.numpy, host::new_list());
  bind(s, s.names.np, numpy);

  host::Ref module_name = host::new_str(s.module_name.c_str());
  host::Ref parse_rec = make_function(kParseRecSpec, parse_rec_code, s.globals, module_name, Py_None,
                                      s.module_name);
  bind(s, s.names.parse_rec, parse_rec);
  host::Ref voc_ap = make_function(kVocApSpec, voc_ap_code, s.globals, module_name, voc_ap_defaults,
                                   s.module_name);
  bind(s, s.names.voc_ap, voc_ap);
  host::Ref detscore = make_function(kDetscoreSpec, detscore_code, s.globals, module_name,
                                     detscore_defaults, s.module_name);
  bind(s, s.names.detscore, detscore);
  host::Ref test = host::new_dict();
  bind(s, s.names.test, test);
}

// The scoring API's names that the package lends from its submodule.
const char* const kLentNames[] = {"score", "Evaluator", "compare", "Report", "Interval", "Comparison",
                                  "ScoringError", "ScoringWarning", nullptr};

// The module, or NULL with the load's exception set. On 2.7 the module
// stays in the host's module table either way; on 3.x it is returned.
PyObject* initialise() noexcept {
  if (!check_host_version()) return nullptr;
  PyObject* created = host::create_module("detscore");
  if (created == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init datasets.detscore");
    return nullptr;
  }
  host::Ref module = host::Ref::steal(created);  // the load's own reference
  State* s = nullptr;
  std::string load_entry = "init datasets.detscore";
  try {
    const std::string name = host::set_module_identity(module);
    load_entry = "init " + name;
    s = &create_state();
    s->module_name = name;
    s->module = module.share();
    load(*s);
    host::add_package_front(module, DETSCORE_VERSION, kLentNames);
    record_native_baseline();
    return module.release();
  } catch (...) {
    host::set_host_error_from_current();
  }
  host::add_traceback(load_entry.c_str(), kLoadLine, PyModule_GetDict(module.get()));
  if (s != nullptr) s->module = host::Ref();
  return nullptr;
}

}  // namespace

}  // namespace detscore

// On 2.7 the host's module table holds the module: the entry drops the
// load's reference.
HOST_MODULE_ENTRY(detscore, detscore::initialise)
