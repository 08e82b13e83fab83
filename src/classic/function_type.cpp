/*
 * Implements a Python type whose instances look and behave like functions made by def but run C++
 * bodies. A call goes through function_call, which binds the arguments against the spec, owns them
 * in an array and passes that array to the spec's body inside host::boundary. Attribute access
 * goes through a getset table built from the host's own list of def attributes. Order matters at
 * load: add_function_method first, then ready_function_type, which fixes the method table, and
 * then make_function, which needs the finished type.
 */
#include "classic/function_type.h"

#include <vector>

#include <array>
#include <cstddef>
#include <string>

#include "host/dialect.h"
#include "host/ops.h"
#include "classic/native_conditions.h"

namespace detscore {

namespace {

// One function instance. It owns a reference in each PyObject field except weakrefs, so a new
// owned field must also be set in make_function, visited in function_traverse and released in
// function_clear.
struct FunctionObject {
  PyObject_HEAD
  const FunctionSpec* spec;
  const std::string* traceback_name;  // "<module>.<name>"; made once, never freed
  PyObject* name;           // str
  PyObject* module_name;    // str
  PyObject* doc;            // str or anything assigned
  PyObject* globals;        // dict
  PyObject* code;           // code object
  PyObject* defaults;       // what __defaults__ reports (assignable)
  // Starts as the same object as defaults, but assigning __defaults__ replaces only the other
  // field, so calls keep their original values.
  PyObject* call_defaults;  // what calls use; fixed at load
  PyObject* dict;           // made on first access
  PyObject* annotations;    // 3.x's __annotations__: made on first access
  PyObject* witness;        // 3.x: raises the host's binding errors; None on 2.7
  PyObject* weakrefs;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// ---- argument binding ------------------------------------------------------

[[noreturn]] void raise_count_error(const FunctionSpec& spec, Py_ssize_t given) {
  // With voc_ap (three parameters, two required), one argument gives "at least 2 positional
  // arguments (1 given)" and four give "at most 3". With parse_rec, none gives "exactly 1
  // positional argument", without the plural s.
  const bool exactly = spec.parameter_count == spec.required_count;
  const bool too_few = given < spec.required_count;
  const char* quantifier = exactly ? "exactly" : (too_few ? "at least" : "at most");
  Py_ssize_t expected = (exactly || too_few) ? spec.required_count : spec.parameter_count;
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               spec.name, quantifier, expected, expected == 1 ? "" : "s", given);
  host::fail();
}

std::string key_text(PyObject* key) { return host::keyword_text(key); }

bool is_text(PyObject* key) { return host::is_keyword_text(key); }

// Index of the parameter that `key` names, or -1. Byte and unicode keys
// with the same text match alike.
int parameter_index(const FunctionSpec& spec, PyObject* key) {
  for (int i = 0; i < spec.parameter_count; ++i) {
    host::Ref name = host::new_str(spec.parameters[i]);
    int equal = PyObject_RichCompareBool(key, name.get(), Py_EQ);
    // The comparison can fail with a Python exception, which is passed on rather than taken as "no
    // match".
    if (equal < 0) host::fail();
    if (equal) return i;
  }
  return -1;
}

// Looks a parameter name up in the keywords; an absent name gives an empty Ref.
host::Ref keyword_value(PyObject* keywords, const char* name) {
  if (keywords == nullptr) return host::Ref();
  // PyDict_GetItemString returns a borrowed pointer, or null for an absent name, so the Ref takes
  // its own reference when there is one.
  return host::Ref::borrow_maybe(PyDict_GetItemString(keywords, name));
}

// Walks all keywords once the counted ones do not account for all of them.
void check_extra_keywords(const FunctionSpec& spec, PyObject* keywords, Py_ssize_t positional,
                          std::array<host::Ref, kMaxParameters>& bound) {
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(keywords, &position, &key, &value)) {
    if (!is_text(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
      host::fail();
    }
    int index = parameter_index(spec, key);
    // A parameter past the positional ones may be bound again to its keyword's value. One that a
    // positional argument already filled is an error: voc_ap(r, p, rec=x) has two positional
    // arguments and rec has index 0, so it got multiple values.
    if (index >= positional) {
      bound[index] = host::Ref::borrow(value);
    } else if (index >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'",
                   spec.name, key_text(key).c_str());
      host::fail();
    } else {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200s'",
                   spec.name, key_text(key).c_str());
      host::fail();
    }
  }
}

// Fills one slot per parameter in three passes: positional arguments, required parameters by
// keyword, then optional ones by keyword or default. Keywords are only counted on the way, and are
// walked one by one when the count shows that some were not used.
std::array<host::Ref, kMaxParameters> bind_arguments(const FunctionObject& function,
                                                     PyObject* args, PyObject* keywords) {
  const FunctionSpec& spec = *function.spec;
  std::array<host::Ref, kMaxParameters> bound;
  const Py_ssize_t positional = PyTuple_GET_SIZE(args);
  if (positional > spec.parameter_count) raise_count_error(spec, positional);
  for (Py_ssize_t i = 0; i < positional; ++i) bound[i] = host::Ref::borrow(PyTuple_GET_ITEM(args, i));
  // An empty dict is treated as no keywords, which spares the lookups below.
  if (keywords != nullptr && PyDict_Size(keywords) == 0) keywords = nullptr;

  Py_ssize_t consumed = 0;
  for (Py_ssize_t i = positional; i < spec.required_count; ++i) {
    bound[i] = keyword_value(keywords, spec.parameters[i]);
    // Here i is the number of parameters bound so far, whether by position or by keyword:
    // voc_ap(rec=r) stops at prec with i = 1 and reports one given.
    if (!bound[i]) raise_count_error(spec, i);
    ++consumed;
  }
  // Starts after the last positional argument when those reach into the optional parameters, so
  // that a default cannot overwrite a value the caller passed.
  const Py_ssize_t first_optional = positional > spec.required_count ? positional : spec.required_count;
  for (Py_ssize_t i = first_optional; i < spec.parameter_count; ++i) {
    bound[i] = keyword_value(keywords, spec.parameters[i]);
    if (bound[i]) {
      ++consumed;
    } else {
      // The tuple holds optional parameters only, hence the offset: detscore's use_07_metric has
      // index 6 and five are required, so it is item 1. PyTuple_GET_ITEM checks no bounds, so the
      // tuple must have an item for each optional parameter.
      bound[i] = host::Ref::borrow(PyTuple_GET_ITEM(function.call_defaults, i - spec.required_count));
    }
  }
  // More keywords than were consumed means that at least one is unknown, not a string, or names a
  // parameter already given by position.
  if (keywords != nullptr && PyDict_Size(keywords) > consumed)
    check_extra_keywords(spec, keywords, positional, bound);
  return bound;
}

// ---- the type ----------------------------------------------------------------

// On 3.x a call that cannot be bound is made again on the witness, whose
// own binding raises the running host's message for it.
std::array<host::Ref, kMaxParameters> bind_or_raise(const FunctionObject& function, PyObject* args,
                                                    PyObject* keywords) {
  try {
    return bind_arguments(function, args, keywords);
  } catch (const host::HostError&) {
    // Other exceptions, such as one raised while comparing a key, go to the caller unchanged, and
    // so does a TypeError where there is no witness.
    if (function.witness == Py_None || !PyErr_ExceptionMatches(PyExc_TypeError)) throw;
  }
  // The first error must be gone before the witness is called, since Python code must not be
  // entered with an exception pending.
  PyErr_Clear();
  host::Ref unexpected = host::Ref::steal_maybe(PyObject_Call(function.witness, args, keywords));
  if (unexpected) {  // the host bound it after all: say so rather than run it
    PyErr_Format(PyExc_TypeError, "%.200s() arguments could not be bound", function.spec->name);
  }
  // Reached with an exception set on both paths: the witness's own, or the TypeError made just
  // above.
  host::fail();
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* keywords) {
  FunctionObject& function = *as_function(self);
  // The trace starts at the header line, so an error in binding is placed at the def line; the
  // body moves the line on from there.
  host::Trace trace{function.traceback_name->c_str(), function.spec->header_line};
  return host::boundary(trace, [&]() {
    // The array keeps its own references until the body returns, so the body can use the arguments
    // as borrowed.
    std::array<host::Ref, kMaxParameters> bound = bind_or_raise(function, args, keywords);
    return function.spec->body(bound.data(), trace);
  });
}

// Attribute lookup calls this when the function is stored on a class, which is what lets it act as
// a method, as a def would.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject* owner) {
  return host::bind_as_method(self, instance, owner);
}

// Reports the owned references to the cycle collector. Py_VISIT skips null fields, so the dicts
// made on first access need no test here.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(f->name);
  Py_VISIT(f->module_name);
  Py_VISIT(f->doc);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->defaults);
  Py_VISIT(f->call_defaults);
  Py_VISIT(f->dict);
  Py_VISIT(f->annotations);
  Py_VISIT(f->witness);
  return 0;
}

// Puts `value` (NULL: nothing) in `*slot` and releases what was there.
void replace_slot(PyObject** slot, PyObject* value) {
  // The new reference is taken first, so storing the value already held cannot free it. The old
  // one is dropped last, because that may run Python code that reads the slot.
  host::add_reference_maybe(value);
  PyObject* old = *slot;
  *slot = value;
  host::drop_reference_maybe(old);
}

int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  replace_slot(&f->name, nullptr);
  replace_slot(&f->module_name, nullptr);
  replace_slot(&f->doc, nullptr);
  replace_slot(&f->globals, nullptr);
  replace_slot(&f->code, nullptr);
  replace_slot(&f->defaults, nullptr);
  replace_slot(&f->call_defaults, nullptr);
  replace_slot(&f->dict, nullptr);
  replace_slot(&f->annotations, nullptr);
  replace_slot(&f->witness, nullptr);
  return 0;
}

void function_dealloc(PyObject* self) {
  // Untracking comes first so that the collector cannot visit the object while its fields are
  // being released. Weak references are cleared next, while the fields are still whole.
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) { return host::function_repr(as_function(self)->spec->name, self); }

// Returns a new reference, as a getter must, and reports an empty slot as None.
PyObject* get_member(PyObject* value) {
  return host::Ref::borrow(value == nullptr ? Py_None : value).release();
}

// A null value means that the attribute is being deleted; the slot then holds None, so reading it
// afterwards still works.
int set_member(PyObject** slot, PyObject* value) {
  replace_slot(slot, value == nullptr ? Py_None : value);
  return 0;
}

// A dict member made on first access (__dict__, __annotations__).
PyObject* get_lazy_dict(PyObject** slot) {
  // If the dict cannot be made, the slot stays null with the exception set, and the next access
  // tries again.
  if (*slot == nullptr && (*slot = PyDict_New()) == nullptr) return nullptr;
  return host::Ref::borrow(*slot).release();
}

PyObject* get_name(PyObject* self, void*) { return get_member(as_function(self)->name); }
PyObject* get_module(PyObject* self, void*) { return get_member(as_function(self)->module_name); }
int set_module(PyObject* self, PyObject* v, void*) { return set_member(&as_function(self)->module_name, v); }
PyObject* get_doc(PyObject* self, void*) { return get_member(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* v, void*) { return set_member(&as_function(self)->doc, v); }
PyObject* get_globals(PyObject* self, void*) { return get_member(as_function(self)->globals); }
PyObject* get_code(PyObject* self, void*) { return get_member(as_function(self)->code); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_defaults(PyObject* self, void*) { return get_member(as_function(self)->defaults); }

int set_defaults(PyObject* self, PyObject* value, void*) {
  // Deletion and None are both accepted and stored as None; other values must be tuples.
  if (value != nullptr && value != Py_None && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  return set_member(&as_function(self)->defaults, value);
}

PyObject* get_dict(PyObject* self, void*) { return get_lazy_dict(&as_function(self)->dict); }

int set_dict(PyObject* self, PyObject* value, void*) {
  // Unlike __defaults__, __dict__ can be neither deleted nor set to None.
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__dict__ must be set to a dictionary");
    return -1;
  }
  return set_member(&as_function(self)->dict, value);
}

PyObject* get_annotations(PyObject* self, void*) { return get_lazy_dict(&as_function(self)->annotations); }

int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value != nullptr && value != Py_None && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  // None (or deletion) leaves a fresh dict to be made on the next access.
  replace_slot(&as_function(self)->annotations, value == Py_None ? nullptr : value);
  return 0;
}

// The getters and setters of each attribute role.
PyGetSetDef getset_of(const host::DefAttribute& attribute) {
  using R = host::DefAttributeRole;
  // The cast serves Python versions whose PyGetSetDef declares the name as a plain char pointer.
  char* name = const_cast<char*>(attribute.name);
  switch (attribute.role) {
    // A null setter makes the attribute read-only: assigning to it raises AttributeError.
    case R::kName: return {name, get_name, nullptr, nullptr, nullptr};
    case R::kModule: return {name, get_module, set_module, nullptr, nullptr};
    case R::kDoc: return {name, get_doc, set_doc, nullptr, nullptr};
    case R::kGlobals: return {name, get_globals, nullptr, nullptr, nullptr};
    case R::kNone: return {name, get_none, nullptr, nullptr, nullptr};
    case R::kCode: return {name, get_code, nullptr, nullptr, nullptr};
    case R::kDefaults: return {name, get_defaults, set_defaults, nullptr, nullptr};
    case R::kAnnotations: return {name, get_annotations, set_annotations, nullptr, nullptr};
    case R::kDict: return {name, get_dict, set_dict, nullptr, nullptr};
  }
  return {nullptr, nullptr, nullptr, nullptr, nullptr};
}

// The host's table of a def's attributes, as the type's getset table (made
// once; the type keeps it).
PyGetSetDef* def_getset() {
  static std::vector<PyGetSetDef>* table = nullptr;
  if (table == nullptr) {
    table = new std::vector<PyGetSetDef>();  // lives as long as the type
    for (const host::DefAttribute* a = host::def_attributes(); a->name != nullptr; ++a) table->push_back(getset_of(*a));
    // The all-null entry marks the end for PyType_Ready. Nothing is added after it, so the pointer
    // handed to the type stays valid.
    table->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  }
  return table->data();
}

PyObject* function_native_path_counts(PyObject*, PyObject*) { return native_path_counts(); }

// The type's methods: the test counters, then those added at load, then
// the end mark (the type keeps a pointer into this).
std::vector<PyMethodDef>* function_methods = new std::vector<PyMethodDef>{
    {"_native_path_counts", function_native_path_counts, METH_NOARGS,
     "How often each native path has run in this process (for tests)."}};

PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0) "datasets.detscore.function"};

}  // namespace

void add_function_method(const PyMethodDef& method) {
  // Once the type is ready its descriptors point into the table: a later
  // load adds nothing (it has the same methods already).
  if (function_type.tp_flags & Py_TPFLAGS_READY) return;
  // Adding an entry may move the vector's storage, which is harmless only until
  // ready_function_type has given its address to the type.
  function_methods->push_back(method);
}

void ready_function_type() {
  PyTypeObject& t = function_type;
  if (t.tp_flags & Py_TPFLAGS_READY) return;
  t.tp_basicsize = sizeof(FunctionObject);
  // Py_TPFLAGS_HAVE_GC commits the type to PyObject_GC_New and PyObject_GC_Del. Without the base
  // type flag, Python code cannot subclass it, so instances always have exactly this layout.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_dealloc = function_dealloc;
  t.tp_repr = function_repr;
  t.tp_call = function_call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  t.tp_traverse = function_traverse;
  t.tp_clear = function_clear;
  t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
  t.tp_getset = def_getset();
  // The end mark has to follow the last added method, and the table's address is taken after it,
  // once the vector has stopped growing.
  function_methods->push_back({nullptr, nullptr, 0, nullptr});
  t.tp_methods = function_methods->data();
  t.tp_descr_get = function_descr_get;
  // Points the generic attribute code at the same slot that the __dict__ getter uses, so an
  // attribute set on the function shows up in its __dict__.
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  if (PyType_Ready(&t) < 0) host::fail();
}

host::Ref make_code(const FunctionSpec& spec) {
  return host::make_code_object(spec.name, spec.parameters, spec.parameter_count, spec.local_names,
                                spec.local_count, spec.header_line);
}

host::Ref make_function(const FunctionSpec& spec, host::Borrowed code, host::Borrowed globals,
                        host::Borrowed module_name, host::Borrowed defaults, const std::string& module) {
  // Every reference is taken before the object exists, and every field is
  // set before an owner could release (and so deallocate) it.
  host::Ref name = host::new_str(spec.name);
  host::Ref doc = host::new_str(spec.doc);
  host::Ref held_module_name = host::Ref::borrow(module_name);
  host::Ref held_globals = host::Ref::borrow(globals);
  host::Ref held_code = host::Ref::borrow(code);
  host::Ref held_defaults = host::Ref::borrow(defaults);
  host::Ref held_call_defaults = host::Ref::borrow(defaults);
  // Making the witness may throw; at this point the Refs above still own everything and release
  // it.
  host::Ref witness = host::binding_witness(code, globals, defaults);
  const std::string* traceback_name = new std::string(module + "." + spec.name);
  // PyObject_GC_New leaves the fields after the object header uninitialized, so each one must be
  // assigned below, including those that start as null.
  FunctionObject* f = PyObject_GC_New(FunctionObject, &function_type);
  if (f == nullptr) host::fail();
  f->spec = &spec;
  f->traceback_name = traceback_name;
  f->name = name.release();
  f->module_name = held_module_name.release();
  f->doc = doc.release();
  f->globals = held_globals.release();
  f->code = held_code.release();
  f->defaults = held_defaults.release();
  f->call_defaults = held_call_defaults.release();
  f->dict = nullptr;
  f->annotations = nullptr;
  f->witness = witness.release();
  f->weakrefs = nullptr;
  host::Ref function = host::Ref::steal(reinterpret_cast<PyObject*>(f));
  // Tracked last, because the collector may traverse the object from this moment on and would
  // follow any field not yet set.
  PyObject_GC_Track(function.get());
  return function;
}

}  // namespace detscore
