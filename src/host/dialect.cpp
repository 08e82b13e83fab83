/*
 * Gives callers one set of host operations in two forms, chosen at compile time by
 * PY_MAJOR_VERSION, so that they need no version tests of their own. The module's identity is the
 * state that both forms share: set_module_identity fills it, and tracebacks, compiled code objects
 * and the package's lazy lookup read it, so it has to run before them. A failure leaves either as
 * NULL with the host's exception set, from the noexcept functions that create objects, or as the
 * HostError that fail() throws.
 */
#include "host/dialect.h"

#include <string>
#include <vector>

#include <frameobject.h>
#include <langinfo.h>

#include <cctype>
#include <new>

#include "host/ops.h"

#if PY_MAJOR_VERSION >= 3 && PY_MINOR_VERSION >= 13
// Exported by every 3.x; 3.13 declares it only in its internal headers.
extern "C" void _PyTraceback_Add(const char*, const char*, int);
#endif

namespace host {

namespace {
// Written only by set_module_identity. `traceback_file` below is a reference into this record, not
// a copy, so it follows a later change of identity.
ModuleIdentity identity;
// The file name that the module's frames show: set with the identity.
const std::string& traceback_file = identity.traceback_file;
}  // namespace

// The name is fetched before anything is stored, so a failure there leaves the earlier identity as
// it was. The returned reference points into the static record and shows the new name after
// another call.
const std::string& set_module_identity(Borrowed module) {
  const char* name = PyModule_GetName(module);
  if (name == nullptr) fail();
  PyObject* globals = PyModule_GetDict(module);  // borrowed; never fails for a module
  identity.dotted_name = name;
  identity.traceback_file = name;
  for (char& c : identity.traceback_file)
    if (c == '.') c = '\\';
  // A later load (the module imported again) names its own module.
  Ref previous = Ref::steal_maybe(identity.globals);
  // The new dict gets its reference before `previous` gives up the old one at the end of the
  // scope, so recording the same module twice cannot free its dict in between.
  identity.globals = Ref::borrow(globals).release();
  return identity.dotted_name;
}

const ModuleIdentity& module_identity() noexcept { return identity; }

PyObject* new_record_type(PyStructSequence_Desc* description) {
#if PY_MAJOR_VERSION >= 3
  return reinterpret_cast<PyObject*>(Ref::steal(reinterpret_cast<PyObject*>(PyStructSequence_NewType(description))).release());
#else
  // PyStructSequence_InitType returns nothing here, so only PyErr_Occurred tells of a failure. An
  // exception already pending on entry would therefore be taken for one.
  PyTypeObject* type = new PyTypeObject();  // zeroed, as the host's static types are
  PyStructSequence_InitType(type, description);
  if (PyErr_Occurred()) fail();
  return reinterpret_cast<PyObject*>(type);
#endif
}

// Compares type pointers only: no host code runs and no exception can be set.
bool is_exact_str_or_int(Borrowed object) noexcept {
  PyObject* o = object.get();
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_CheckExact(o) || PyLong_CheckExact(o);
#else
  return PyString_CheckExact(o) || PyUnicode_CheckExact(o) || PyInt_CheckExact(o) || PyLong_CheckExact(o);
#endif
}

#if PY_MAJOR_VERSION >= 3
namespace {

// Held through a pointer that is not deleted, so that no destructor empties the list while the
// host can still look names up during shutdown.
std::vector<std::string>& lent_names() {
  static std::vector<std::string>* names = new std::vector<std::string>();  // for the process's life
  return *names;
}

// module.__getattr__(name): a lent name from the submodule `scoring`, else
// the host's own AttributeError.
PyObject* package_getattr(PyObject* module, PyObject* name) noexcept {
  // A str with a lone surrogate has no UTF-8 form: the encoding error is cleared, the loop then
  // matches nothing, and the lookup ends in the AttributeError below.
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  if (text == nullptr) PyErr_Clear();
  for (const std::string& lent : lent_names()) {
    if (text == nullptr || lent != text) continue;
    const std::string submodule = module_identity().dotted_name + ".scoring";
    // An import that fails goes out as its own error, not as an AttributeError, so the cause stays
    // visible. Nothing here stores the value on the package; a later lookup that comes back finds
    // the submodule in sys.modules.
    PyObject* scoring = PyImport_ImportModule(submodule.c_str());
    if (scoring == nullptr) return nullptr;
    PyObject* value = PyObject_GetAttr(scoring, name);
    Py_DECREF(scoring);
    return value;
  }
  PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", PyModule_GetName(module), name);
  return nullptr;
}

// Must be static: the function object made from it keeps a pointer to this entry.
PyMethodDef package_getattr_def = {"__getattr__", package_getattr, METH_O, nullptr};

}  // namespace

// Names are appended at each call. A repeated one does no harm, as package_getattr returns at its
// first match.
void add_package_front(Borrowed module, const char* version, const char* const* lent) {
  for (const char* const* name = lent; *name != nullptr; ++name) lent_names().push_back(*name);
  Ref version_text = Ref::steal(PyUnicode_FromString(version));
  if (PyObject_SetAttrString(module, "__version__", version_text.get()) < 0) fail();
  // The module is passed as the function's self, which is how package_getattr receives it as its
  // first argument. The host turns to a module's __getattr__ only after the ordinary lookup fails,
  // so __version__ does not go through it.
  Ref getattr = Ref::steal(PyCFunction_NewEx(&package_getattr_def, module, nullptr));
  if (PyObject_SetAttrString(module, "__getattr__", getattr.get()) < 0) fail();
}
#else
void add_package_front(Borrowed, const char*, const char* const*) {}
#endif

std::string compiled_version() {
  return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
}

#if PY_MAJOR_VERSION >= 3

const char* builtins_module_name() noexcept { return "builtins"; }
const char* pickle_module_name() noexcept { return "pickle"; }
long import_level() noexcept { return 0; }
Ref intern(const char* text) { return Ref::steal(PyUnicode_InternFromString(text)); }

namespace {
// The size -1 tells the host that the module keeps its state in C globals, as `identity` is, and
// not in per-module memory.
PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "detscore", nullptr, -1, nullptr,
                                 nullptr, nullptr, nullptr, nullptr};
}

// The name comes from module_definition, so the argument plays no part on this host.
PyObject* create_module(const char*) noexcept { return PyModule_Create(&module_definition); }

// The definition keeps `name` and `methods` as pointers, so both must outlive the module. The
// nothrow form matters because a bad_alloc leaving a noexcept function would end the process; this
// way the import fails with MemoryError.
PyObject* create_module_with_methods(const char* name, PyMethodDef* methods) noexcept {
  PyModuleDef* definition = new (std::nothrow) PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, -1, methods,
                                                           nullptr, nullptr, nullptr, nullptr};
  if (definition == nullptr) return PyErr_NoMemory();
  return PyModule_Create(definition);  // the definition lives as long as the module may
}

void add_traceback(const char* function, int line, Borrowed) noexcept {
  _PyTraceback_Add(function, traceback_file.c_str(), line);
}

void print_one_line(Borrowed value) {
  PyObject* stream = PySys_GetObject("stdout");  // borrowed
  if (stream == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    fail();
  }
  if (stream == Py_None) return;
  // Writing the value runs its __str__, which may rebind sys.stdout and drop the last reference to
  // the stream; this one keeps it alive until the line end is written.
  Ref held = Ref::borrow(stream);
  if (PyFile_WriteObject(value, held.get(), Py_PRINT_RAW) < 0) fail();
  if (PyFile_WriteString("\n", held.get()) < 0) fail();
}

const char* cache_read_mode() noexcept { return "rb"; }

namespace {

// The codec names of nl_langinfo that decode every ASCII byte as itself,
// lower-cased without '-' and '_'.
bool is_ascii_preserving_codeset(const char* codeset) {
  // For example "ANSI_X3.4-1968" becomes "ansix3.41968" (the dot stays) and "ISO-8859-15" becomes
  // "iso885915". A codec outside the list gives false, even if it would keep ASCII.
  std::string name;
  for (const char* p = codeset; *p != '\0'; ++p)
    if (*p != '-' && *p != '_') name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  static const char* const kKnown[] = {"utf8",     "ansix3.41968", "ascii",  "usascii",
                                       "iso88591", "iso885915",    "latin1", "cp1252"};
  for (const char* known : kKnown)
    if (name == known) return true;
  return false;
}

// A missing sys.flags or a missing attribute counts as the mode being off, and the lookup's error
// is cleared.
bool utf8_mode() noexcept {
  PyObject* flags = PySys_GetObject("flags");  // borrowed
  if (flags == nullptr) return false;
  Ref mode = Ref::steal_maybe(PyObject_GetAttrString(flags, "utf8_mode"));
  if (!mode) {
    PyErr_Clear();  // before 3.7
    return false;
  }
  return PyObject_IsTrue(mode.get()) == 1;
}

}  // namespace

// UTF-8 mode is asked first because open() then decodes as UTF-8 whatever encoding the locale
// names.
bool text_reading_keeps_ascii() noexcept {
  return utf8_mode() || is_ascii_preserving_codeset(nl_langinfo(CODESET));
}
const char* cache_write_mode() noexcept { return "wb"; }

// Without the third argument 3.x would use its own default, a binary protocol, in place of the
// text opcodes of protocol 0.
void dump_table(Borrowed dump, Borrowed table, Borrowed file, Borrowed protocol_0) {
  call(dump, {table, file, protocol_0});
}

namespace {

// Indexes from the end so that a leading instance does not matter. Bound by refusing_method, the
// call arrives as (unpickler, module, name): count is 3, and items 1 and 2 are shown. With only
// (module, name), count is 2 and they are items 0 and 1. The result is NULL in every case, with an
// exception set.
PyObject* refuse_global(PyObject*, PyObject* args) {
  Ref pickle = Ref::steal_maybe(PyImport_ImportModule("pickle"));
  if (!pickle) return nullptr;
  Ref error = Ref::steal_maybe(PyObject_GetAttrString(pickle.get(), "UnpicklingError"));
  if (!error) return nullptr;
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  if (count >= 2)
    PyErr_Format(error.get(), "global '%S.%S' is forbidden", PyTuple_GET_ITEM(args, count - 2),
                 PyTuple_GET_ITEM(args, count - 1));
  else
    PyErr_SetString(error.get(), "globals are forbidden");
  return nullptr;
}

PyMethodDef refuse_definition = {"find_class", refuse_global, METH_VARARGS,
                                 "Refuses every global: a cache holds none."};

}  // namespace

// The refusing find_class, as a method; made once, kept for the process.
PyObject* refusing_method() {
  // A built-in function put in a class does not bind to instances; the instance-method wrapper
  // makes it do so. If either creation throws, `method` is still null and the next call tries
  // again.
  static PyObject* method = nullptr;
  if (method == nullptr) {
    Ref refuse = Ref::steal(PyCFunction_New(&refuse_definition, nullptr));
    method = Ref::steal(PyInstanceMethod_New(refuse.get())).release();
  }
  return method;
}

Ref safe_unpickler(Borrowed pickle_module, Borrowed unpickler_name, Borrowed, Borrowed file) {
  // Made from the Unpickler bound now, so that a caller's replacement of it
  // is honoured as the host's own call would honour it.
  Ref base = attr(pickle_module, unpickler_name);
  Ref members = new_dict();
  if (PyDict_SetItemString(members.get(), "find_class", refusing_method()) < 0) fail();
  Ref bases = new_tuple({base});
  Ref name = Ref::steal(PyUnicode_FromString("CacheUnpickler"));
  // Calls type(name, bases, members) as a class statement would, making a new subclass each time.
  // Its find_class hides the inherited one, which the unpickler asks to resolve a global.
  Ref subclass = call(reinterpret_cast<PyObject*>(&PyType_Type), {name, bases, members});
  return call(subclass, {file});
}

const DumpForms& dump_forms() noexcept {
  // The values are positional, in DumpForms' order: memo numbers start at 0, no text is too short
  // to memoize, controls are escaped, large ints take the long form, and str is text. Reordering
  // the struct's fields silently changes their meaning here.
  static const DumpForms forms{0, 0, true, true, false};
  return forms;
}

const LoadForms& load_forms() noexcept {
  static const LoadForms forms{true, false, false};
  return forms;
}

Ref flag_type(Borrowed, Borrowed) { return Ref::borrow(reinterpret_cast<PyObject*>(&PyBool_Type)); }
const char* flag_type_numpy_name() noexcept { return nullptr; }

// The closing entry has the role kNone, like real attributes such as __closure__, so a walk must
// stop at the null name and not at the role.
const DefAttribute* def_attributes() noexcept {
  using R = DefAttributeRole;
  static const DefAttribute attributes[] = {
      {"__name__", R::kName},         {"__qualname__", R::kName},   {"__module__", R::kModule},
      {"__doc__", R::kDoc},           {"__globals__", R::kGlobals}, {"__closure__", R::kNone},
      {"__code__", R::kCode},         {"__defaults__", R::kDefaults}, {"__kwdefaults__", R::kNone},
      {"__annotations__", R::kAnnotations}, {"__dict__", R::kDict}, {nullptr, R::kNone}};
  return attributes;
}

// PyMethod_New refuses a null self on 3.x, so access through the class returns the function
// itself, with a reference of its own.
PyObject* bind_as_method(Borrowed function, Borrowed instance, Borrowed) noexcept {
  if (instance == nullptr || instance == Py_None) {
    return Ref::borrow_maybe(function).release();
  }
  return PyMethod_New(function, instance);
}

// The host's %p starts with 0x on every platform, unlike printf's, so the format does not add it.
PyObject* function_repr(const char* name, const void* address) noexcept {
  return PyUnicode_FromFormat("<function %s at %p>", name, address);
}

bool is_keyword_text(Borrowed key) noexcept { return PyUnicode_Check(key); }

// With backslashreplace a character outside ASCII cannot fail the encoding: U+00E9 becomes the
// four characters \xe9. Passing the length keeps text after an embedded NUL.
std::string keyword_text(Borrowed key) {
  Ref ascii = Ref::steal(PyUnicode_AsEncodedString(key, "ascii", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(ascii.get()), PyBytes_GET_SIZE(ascii.get()));
}

Ref make_code_object(const char* name, const char* const* parameters, int parameter_count,
                     const char* const* locals, int local_count, int first_line) {
  // Compiled from a def of the same parameters whose body names the locals
  // in their order: so the code object is the running host's own form.
  std::string source(first_line > 1 ? first_line - 1 : 0, '\n');
  source += "def ";
  source += name;
  source += "(";
  for (int i = 0; i < parameter_count; ++i) {
    if (i > 0) source += ", ";
    source += parameters[i];
  }
  source += "):\n    ";
  // `locals` must begin with the parameters, which the loop skips. Being assigned is what makes
  // each other name a local; with none left, the body is just None.
  for (int i = parameter_count; i < local_count; ++i) {
    source += locals[i];
    source += " = ";
  }
  source += "None\n";
  Ref module_code = Ref::steal(Py_CompileString(source.c_str(), traceback_file.c_str(), Py_file_input));
  Ref constants = attr(module_code, Ref::steal(PyUnicode_FromString("co_consts")));
  // Compiling does not run the def: its code object sits among the module code's constants, beside
  // values of other types. The source holds one def, so the first code object is the right one;
  // borrowing it gives a reference that outlasts module_code.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(constants.get(), i);
    if (PyCode_Check(item)) return Ref::borrow(item);
  }
  PyErr_SetString(PyExc_SystemError, "no code object compiled");
  fail();
}

Ref binding_witness(Borrowed code, Borrowed globals, Borrowed defaults) {
  Ref function = Ref::steal(PyFunction_New(code, globals));
  if (defaults != Py_None && PyFunction_SetDefaults(function.get(), defaults) < 0) fail();
  return function;
}

#else

const char* builtins_module_name() noexcept { return "__builtin__"; }
const char* pickle_module_name() noexcept { return "cPickle"; }
long import_level() noexcept { return -1; }
Ref intern(const char* text) { return Ref::steal(PyString_InternFromString(text)); }

namespace {
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
}

PyObject* create_module(const char* short_name) noexcept {
  // The result is borrowed from the host's table of modules; the caller
  // gets a reference of its own, as on 3.x.
  PyObject* created = Py_InitModule4_64(short_name, no_methods, nullptr, nullptr, 1013);
  add_reference_maybe(created);
  return created;
}

PyObject* create_module_with_methods(const char* name, PyMethodDef* methods) noexcept {
  PyObject* created = Py_InitModule4_64(name, methods, nullptr, nullptr, PYTHON_API_VERSION);
  add_reference_maybe(created);
  return created;
}

void add_traceback(const char* function, int line, Borrowed globals) noexcept {
  // The frame and code objects are made with the exception fetched, so that
  // their creation cannot disturb it; PyTraceBack_Here needs it restored.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyCodeObject* code = PyCode_NewEmpty(traceback_file.c_str(), function, line);
  PyFrameObject* frame = nullptr;
  // Without recorded globals no frame can be made: the traceback entry is left out and the
  // exception goes on without it.
  if (code != nullptr && globals != nullptr) {
    frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
  }
  // Drops an error from making the code or frame, so that a failure here costs only the entry and
  // not the original exception.
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (frame != nullptr) {
    frame->f_lineno = line;
    PyTraceBack_Here(frame);
  }
  // The traceback holds its own reference to the frame, and the frame one to its code, so the
  // local ones can go.
  drop_reference_maybe(reinterpret_cast<PyObject*>(frame));
  drop_reference_maybe(reinterpret_cast<PyObject*>(code));
}

void print_one_line(Borrowed value) {
  PyObject* stream = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
  if (stream == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    fail();
  }
  Ref held = Ref::borrow(stream);
  // Sets the flag to 0 and returns its old value: after a `print x,` that is 1, so one space goes
  // out before this value.
  if (PyFile_SoftSpace(held.get(), 0)) {
    if (PyFile_WriteString(" ", held.get()) < 0) fail();
  }
  if (PyFile_WriteObject(value, held.get(), Py_PRINT_RAW) < 0) fail();
  if (PyFile_WriteString("\n", held.get()) < 0) fail();
}

const char* cache_read_mode() noexcept { return "r"; }

bool text_reading_keeps_ascii() noexcept { return true; }
const char* cache_write_mode() noexcept { return "w"; }

void dump_table(Borrowed dump, Borrowed table, Borrowed file, Borrowed) { call(dump, {table, file}); }

Ref safe_unpickler(Borrowed pickle_module, Borrowed unpickler_name, Borrowed find_global,
                   Borrowed file) {
  Ref unpickler_type = attr(pickle_module, unpickler_name);
  Ref unpickler = call(unpickler_type, {file});
  // Set before the unpickler is handed out, so that no load can start with the default lookup.
  set_attr(unpickler, find_global, Py_None);
  return unpickler;
}

const DumpForms& dump_forms() noexcept {
  // Shortest memoized text 2 means that a one-character text is written out at each use, while one
  // of two characters gets a memo entry, the first numbered 1.
  static const DumpForms forms{1, 2, false, false, true};
  return forms;
}

const LoadForms& load_forms() noexcept {
  static const LoadForms forms{false, true, true};
  return forms;
}

Ref flag_type(Borrowed numpy, Borrowed bool_name) { return attr(numpy, bool_name); }
const char* flag_type_numpy_name() noexcept { return "bool"; }

// Both spellings of an attribute, such as __name__ and func_name, carry the same role; change them
// together or the aliases will disagree.
const DefAttribute* def_attributes() noexcept {
  using R = DefAttributeRole;
  static const DefAttribute attributes[] = {
      {"__name__", R::kName},         {"func_name", R::kName},        {"__qualname__", R::kName},
      {"__module__", R::kModule},     {"__doc__", R::kDoc},           {"func_doc", R::kDoc},
      {"__globals__", R::kGlobals},   {"func_globals", R::kGlobals},  {"__closure__", R::kNone},
      {"func_closure", R::kNone},     {"__self__", R::kNone},         {"__code__", R::kCode},
      {"func_code", R::kCode},        {"__defaults__", R::kDefaults}, {"func_defaults", R::kDefaults},
      {"__dict__", R::kDict},         {"func_dict", R::kDict},        {nullptr, R::kNone}};
  return attributes;
}

PyObject* bind_as_method(Borrowed function, Borrowed instance, Borrowed owner) noexcept {
  // As the host's own functions: an unbound method on the class, a bound
  // one on an instance.
  if (instance == Py_None) instance = nullptr;
  // A null self makes an unbound method of `owner`; None left as it was would give a method bound
  // to None.
  return PyMethod_New(function, instance, owner);
}

PyObject* function_repr(const char* name, const void* address) noexcept {
  return PyString_FromFormat("<function %s at %p>", name, address);
}

bool is_keyword_text(Borrowed key) noexcept { return PyString_Check(key) || PyUnicode_Check(key); }

// A byte string is returned byte for byte, even outside ASCII; only unicode text is escaped.
std::string keyword_text(Borrowed key) {
  if (PyString_Check(key)) return std::string(PyString_AS_STRING(key.get()), PyString_GET_SIZE(key.get()));
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(key, "ascii", "backslashreplace"));
  return std::string(PyString_AS_STRING(bytes.get()), PyString_GET_SIZE(bytes.get()));
}

// `locals` must begin with the parameters: the code object takes its first parameter_count names
// as the arguments. Its bytecode is empty, so it describes the function and is not meant to be
// run.
Ref make_code_object(const char* name, const char*const*, int parameter_count,
                     const char* const* locals, int local_count, int first_line) {
  // PyTuple_SET_ITEM takes over each reference, hence the release(). If intern throws midway, the
  // slots still null are no trouble when the tuple is freed.
  Ref local_names = Ref::steal(PyTuple_New(local_count));
  for (int i = 0; i < local_count; ++i)
    PyTuple_SET_ITEM(local_names.get(), i, intern(locals[i]).release());
  Ref empty_bytes = new_str("");
  Ref empty_tuple = new_tuple({});
  Ref file_name = new_str(traceback_file.c_str());
  Ref function_name = new_str(name);
  const int kOptimizedNewLocals = CO_OPTIMIZED | CO_NEWLOCALS;  // 3
  return Ref::steal(reinterpret_cast<PyObject*>(
      PyCode_New(parameter_count, local_count, 0, kOptimizedNewLocals, empty_bytes.get(), empty_tuple.get(),
                 empty_tuple.get(), local_names.get(), empty_tuple.get(), empty_tuple.get(), file_name.get(), function_name.get(),
                 first_line, empty_bytes.get())));
}

Ref binding_witness(Borrowed, Borrowed, Borrowed) { return Ref::none(); }

#endif

}  // namespace host
