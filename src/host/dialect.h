// Where the two hosts' C interfaces and built-in forms differ, in one place.
// CPython 2.7 and 3.x run the same stages; what each statement means in the
// running host's terms is decided here.
#pragma once
#include <cstddef>
#include <string>

#include "host/ref.h"

namespace host {

// The module of the host's built-ins: "__builtin__" on 2.7, "builtins" on 3.x.
const char* builtins_module_name() noexcept;
// The pickle module the module binds: "cPickle" on 2.7, "pickle" on 3.x;
// and the name of the global it is bound to (the same text).
const char* pickle_module_name() noexcept;
// The `level` of the module's imports: -1 (relative, then absolute) on 2.7,
// 0 (absolute) on 3.x.
long import_level() noexcept;

// An interned str.
Ref intern(const char* text);

// Creates the module object (a new reference) for the entry point: on 2.7
// through Py_InitModule4_64 with API version 1013, on 3.x from a module
// definition. NULL with an exception on failure.
PyObject* create_module(const char* short_name) noexcept;

// Creates a plain extension module `name` (its full dotted name) with
// these functions; `methods` must live as long as the process. A new
// reference, or NULL with an exception.
PyObject* create_module_with_methods(const char* name, PyMethodDef* methods) noexcept;

// The entry point of an extension module: `make` returns the module (a new
// reference, or NULL); 3.x hands it to the import system, 2.7 finds it in
// its module table.
#if PY_MAJOR_VERSION >= 3
#define HOST_MODULE_ENTRY(short_name, make) \
  extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##short_name(void) { return make(); }
#else
#define HOST_MODULE_ENTRY(short_name, make) \
  extern "C" __attribute__((visibility("default"))) void init##short_name(void) { host::drop_reference_maybe(make()); }
#endif

// Which module this shared object is. The host layer knows no module
// above it: each module sets its identity once at load, right after the
// host made the module object, and the layer names it from then on.
struct ModuleIdentity {
  std::string dotted_name;     // as the import system gave it: "datasets.detscore", "detscore._scoring"
  std::string traceback_file;  // the dotted name with each '.' written as '\', as its frames show it
  PyObject* globals = nullptr;  // the module's dict, for traceback frames: held for the process's life
                                // (a static Ref would release it after the host has finalised)
};

// Records `module` as this shared object's module; returns its dotted name.
const std::string& set_module_identity(Borrowed module);
const ModuleIdentity& module_identity() noexcept;

// A new record type (struct sequence) of `description`, which must live as
// long as the process; the type does too.
PyObject* new_record_type(PyStructSequence_Desc* description);

// Whether `object` is exactly a str or an int of the host (2.7: str,
// unicode, int or long), not a subclass such as bool.
bool is_exact_str_or_int(Borrowed object) noexcept;

// The package's front door where this module is the package itself (3.x:
// `detscore`): `__version__`, and a module __getattr__ that lends each of
// `lent` (a null-terminated list) from its submodule `scoring`, imported at
// the first such lookup, so that `from detscore import score` works. Nothing
// on 2.7, whose package `datasets` is a Python package of its own.
void add_package_front(Borrowed module, const char* version, const char* const* lent);

// The host version this was compiled for, "major.minor".
std::string compiled_version();

// The print operation of one line, as the host's print does it: str(value)
// and a line end on sys.stdout (2.7: honouring and clearing its soft-space
// flag; 3.x: nothing when sys.stdout is None). RuntimeError "lost
// sys.stdout" when there is none.
void print_one_line(Borrowed value);

// Whether open(path, "r") reads an ASCII byte as that character: always on
// 2.7 (bytes); on 3.x when the locale's encoding, which open() decodes
// with, is one known to (or UTF-8 mode is on).
bool text_reading_keeps_ascii() noexcept;

// The cache file's open modes: read and write ("r"/"w" on 2.7, "rb"/"wb" on 3.x).
const char* cache_read_mode() noexcept;
const char* cache_write_mode() noexcept;

// pickle.dump(table, f) as the host writes the cache: protocol 0 on both
// (2.7's default; given explicitly on 3.x).
void dump_table(Borrowed dump, Borrowed table, Borrowed file, Borrowed protocol_0);

// How the host's pickle writes protocol 0 beyond the opcodes that both share.
struct DumpForms {
  long first_memo_index;             // 1 on 2.7 (cPickle), 0 on 3.x
  std::size_t shortest_memoized_text;  // 2 on 2.7: shorter texts are written each time; 0 on 3.x
  bool escape_controls;              // 3.x's V strings also escape NUL, CR and SUB
  bool large_ints_as_long;           // 3.x writes ints beyond 32 bits as "L<digits>L"
  bool str_is_byte_string;           // 2.7: str is written 'S'; 3.x: str is text, 'V'
};
const DumpForms& dump_forms() noexcept;

// How the host's unpickler makes its str of the two string opcodes: on 2.7
// S gives a str and V a unicode (equal to a str only when ASCII); on 3.x
// both give a str, S decoded as ASCII (the host raises otherwise).
struct LoadForms {
  bool s_strings_must_be_ascii;
  bool v_strings_must_be_ascii;
  bool put_may_follow_mark;  // a memo put right after a mark loads (2.7) or raises (3.x)
};
const LoadForms& load_forms() noexcept;

// An unpickler of `file` that refuses every global: `pickle_module`'s
// Unpickler with its attribute `find_global` set to None (2.7), or a
// subclass of it whose find_class raises UnpicklingError (3.x).
Ref safe_unpickler(Borrowed pickle_module, Borrowed unpickler_name, Borrowed find_global,
                   Borrowed file);

// The type that the difficult flags are cast to: np.bool (2.7, looked up
// on `numpy` now) or the built-in bool (3.x; numpy 1.24 to 1.26 lack
// np.bool).
Ref flag_type(Borrowed numpy, Borrowed bool_name);

// The numpy attribute that flag_type reads on this host: "bool" (2.7), or
// none (3.x: nullptr).
const char* flag_type_numpy_name() noexcept;

// ---- function objects ---------------------------------------------------

// What a function object of the host exposes, by what it reads.
enum class DefAttributeRole { kName, kModule, kDoc, kGlobals, kNone, kCode, kDefaults, kAnnotations, kDict };
struct DefAttribute {
  const char* name;
  DefAttributeRole role;
};
// The attributes that a def's function has on this host, ending with
// {nullptr, ...}. 3.x: __kwdefaults__ and __annotations__ and no func_*
// aliases. 2.7: the func_* aliases; and __qualname__ and __self__ (None),
// which 2.7's own functions lack, so that code written for both hosts
// reads them alike.
const DefAttribute* def_attributes() noexcept;

// What the host's functions give as attributes of a class or an instance:
// the function itself or an unbound method (2.7) on the class, a bound
// method on an instance. A new reference, or NULL.
PyObject* bind_as_method(Borrowed function, Borrowed instance, Borrowed owner) noexcept;

// "<function NAME at 0x...>"; a new reference, or NULL.
PyObject* function_repr(const char* name, const void* address) noexcept;

// A keyword key that the host accepts as a name: str or unicode (2.7), str
// (3.x). Its text for messages, escaped to ASCII.
bool is_keyword_text(Borrowed key) noexcept;
std::string keyword_text(Borrowed key);

// A code object for a function with these parameters and locals, its
// first line at `first_line`, in the module's traceback file.
Ref make_code_object(const char* name, const char* const* parameters, int parameter_count,
                     const char* const* locals, int local_count, int first_line);

// On 3.x, a plain function of the same code, globals and defaults, which
// the module calls only to raise the host's own binding error for a call
// that it cannot bind (the wording differs between 3.x releases). None on
// 2.7, whose messages the module makes itself.
Ref binding_witness(Borrowed code, Borrowed globals, Borrowed defaults);

}  // namespace host
