// Stage 1: the cache directory, the image list and the annotation table,
// built from the annotation files or loaded from annots.pkl.
//
// The table is always written through a temporary file that is renamed onto
// annots.pkl, so no reader ever sees a partial cache; it is loaded without
// allowing globals, so a planted file cannot run code; and a cache that
// cannot be loaded, or lacks listed names, is completed instead of failing.
#include "evaluation/stages.h"
#include "evaluation/table_writer.h"
#include "host/files.h"
#include "module_state.h"
#include "native_conditions.h"
#include "print_line.h"

#include <unistd.h>

#include <cstdio>
#include <random>

namespace detscore {

namespace {

host::Ref os_path_function(PyObject* name) {
  const Names& n = state().names;
  host::Ref os = global(n.os);
  host::Ref path = host::attr(os, n.path);
  return host::attr(path, name);
}

host::Ref os_function(PyObject* name) {
  host::Ref os = global(state().names.os);
  return host::attr(os, name);
}

void ensure_cache_directory(PyObject* cachedir, host::Trace& trace) {
  trace.line = kLineCacheDirCheck;
  host::Ref isdir = os_path_function(state().names.isdir);
  host::Ref exists = host::call(isdir, {cachedir});
  if (host::truth(exists)) return;
  trace.line = kLineMkdir;
  host::Ref mkdir = os_function(state().names.mkdir);
  host::call(mkdir, {cachedir});
}

host::Ref read_image_names(PyObject* imagesetfile, host::Trace& trace) {
  host::Ref lines = read_lines(imagesetfile, trace, kLineImageSetOpen, kLineImageSetRead);
  trace.line = kLineImageNames;
  host::Ref names = host::new_list();
  host::for_each(lines, [&](const host::Ref& line) {
    host::Ref strip = host::attr(line, state().names.strip);
    host::Ref name = host::call(strip);
    host::append(names, name);
  });
  return names;
}

// "Reading annotation for {:d}/{:d}".format(position, total), printed.
void print_progress(long position, Py_ssize_t total) {
  const State& s = state();
  host::Ref format = host::attr(s.names.reading_template, s.names.format);
  host::Ref shown = host::new_int(position);
  host::Ref all = host::Ref::steal(PyInt_FromSsize_t(total));
  host::Ref message = host::call(format, {shown, all});
  print_line(message);
}

// recs[name] = parse_rec(annopath.format(name)) for each name in order,
// with a progress line after the 1st, 101st, 201st, ... of them.
void read_annotations(PyObject* recs, PyObject* names, PyObject* annopath, host::Trace& trace) {
  const State& s = state();
  const Py_ssize_t total = PyList_GET_SIZE(names);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    host::Ref name = host::Ref::borrow(PyList_GET_ITEM(names, i));
    trace.line = kLineBuildRead;
    host::Ref parse_rec = global(s.names.parse_rec);
    host::Ref format = host::attr(annopath, s.names.format);
    host::Ref path = host::call(format, {name});
    host::Ref records = host::call(parse_rec, {path});
    host::set_item(recs, name, records);
    trace.line = kLineBuildProgressTest;
    if (i % 100 == 0) {
      trace.line = kLineBuildProgress;
      print_progress(static_cast<long>(i + 1), total);
    }
    trace.line = kLineBuildLoop;
  }
}

// A name for the temporary cache file that no other writer will pick.
host::Ref temporary_cache_path(PyObject* cachedir) {
  std::random_device entropy;
  unsigned long long nonce = (static_cast<unsigned long long>(entropy()) << 32) ^ entropy();
  char name[64];
  std::snprintf(name, sizeof name, ".annots.pkl.%ld.%016llx.tmp", static_cast<long>(getpid()), nonce);
  host::Ref join = os_path_function(state().names.join);
  host::Ref leaf = host::new_str(name);
  return host::call(join, {cachedir, leaf});
}

void remove_quietly(PyObject* path) {
  host::PendingError keep_pending;
  try {
    host::Ref remove = os_function(state().names.remove);
    host::call(remove, {path});
  } catch (const host::HostError&) {
    // The file may never have been made; the first failure is what counts.
  }
}

// cPickle.dump(recs, f), or the same bytes made natively.
void write_table(PyObject* recs, PyObject* f) {
  const State& s = state();
  std::string bytes;
  if (protocol0_table_bytes(recs, &bytes)) {
    host::Ref text = host::Ref::steal(PyString_FromStringAndSize(bytes.data(), bytes.size()));
    host::Ref write = host::attr(f, s.names.write);
    host::call(write, {text});
    count_native_path(NativePath::kCacheWrite);
    return;
  }
  host::Ref pickle = global(s.names.cPickle);
  host::Ref dump = host::attr(pickle, s.names.dump);
  host::call(dump, {recs, f});
}

// Prints the saving line, then writes `recs` with cPickle.dump into a
// temporary file in `cachedir` and renames it onto `cachefile`.
void save_table(PyObject* recs, PyObject* cachefile, PyObject* cachedir, host::Trace& trace) {
  const State& s = state();
  trace.line = kLineSavingLine;
  host::Ref format = host::attr(s.names.saving_template, s.names.format);
  host::Ref message = host::call(format, {cachefile});
  print_line(message);

  host::Ref temporary = temporary_cache_path(cachedir);
  try {
    trace.line = kLineCacheWriteOpen;
    host::Ref file = host::call(s.open, {temporary, s.names.mode_w});
    host::with_block(file, [&](const host::Ref& f) {
      trace.line = kLineCacheDump;
      write_table(recs, f);
    });
    trace.line = kLineCacheRename;
    host::Ref rename = os_function(s.names.rename);
    host::call(rename, {temporary, cachefile});
  } catch (...) {
    host::set_host_error_from_current();
    remove_quietly(temporary);
    host::fail();
  }
}

// A load failure that means "this file holds no usable table". Out of
// memory, and interruptions such as KeyboardInterrupt, are not that.
bool is_unloadable_cache_error() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  return PyErr_ExceptionMatches(PyExc_Exception) != 0;
}

// Loads the table without allowing any global; an empty Ref when the file
// does not hold a loadable dictionary.
host::Ref load_table(PyObject* cachefile, host::Trace& trace) {
  const State& s = state();
  trace.line = kLineCacheLoadOpen;
  host::Ref file = host::call(s.open, {cachefile, s.names.mode_r});
  host::Ref table;
  host::with_block(file, [&](const host::Ref& f) {
    trace.line = kLineCacheLoad;
    host::Ref pickle = global(s.names.cPickle);
    host::Ref unpickler_type = host::attr(pickle, s.names.Unpickler);
    host::Ref unpickler = host::call(unpickler_type, {f});
    host::set_attr(unpickler, s.names.find_global, Py_None);
    host::Ref load = host::attr(unpickler, s.names.load);
    table = host::Ref::steal_maybe(PyObject_Call(load, host::new_tuple({}), nullptr));
    if (!table) {
      if (!is_unloadable_cache_error()) host::fail();
      PyErr_Clear();
    }
  });
  if (table && !PyDict_Check(table.get())) table = host::Ref();
  return table;
}

// The listed names that `recs` lacks, each once, in list order.
host::Ref missing_names(PyObject* recs, PyObject* imagenames) {
  host::Ref missing = host::new_list();
  host::Ref seen = host::new_dict();
  host::for_each(imagenames, [&](const host::Ref& name) {
    int present = PySequence_Contains(recs, name);
    if (present < 0) host::fail();
    if (present) return;
    int listed = PyDict_Contains(seen, name);
    if (listed < 0) host::fail();
    if (listed) return;
    if (PyDict_SetItem(seen, name, Py_None) < 0) host::fail();
    host::append(missing, name);
  });
  return missing;
}

// From a loaded table (or none) to the table the later stages use: a
// missing or unloadable cache is built, a stale one completed.
void build_or_complete(const Arguments& args, AnnotationTable* table, host::Trace& trace) {
  if (!table->recs) {
    trace.line = kLineRecsNew;
    table->recs = host::new_dict();
    read_annotations(table->recs, table->imagenames, args.annopath, trace);
    save_table(table->recs, table->cachefile, args.cachedir, trace);
    return;
  }
  host::Ref missing = missing_names(table->recs, table->imagenames);
  if (PyList_GET_SIZE(missing.get()) > 0) {
    read_annotations(table->recs, missing, args.annopath, trace);
    save_table(table->recs, table->cachefile, args.cachedir, trace);
  }
}

// The last cache that the native reader read, with its exact bytes: a file
// with the same bytes gives the same table, so it is not parsed again.
struct NativeMemo {
  std::string bytes;
  std::shared_ptr<const evaluation::GroundTruthTable> table;
};
NativeMemo* native_memo = new NativeMemo();  // lives as long as the process

std::shared_ptr<const evaluation::GroundTruthTable> parse_native_table(std::string bytes) {
  if (native_memo->table && native_memo->bytes == bytes) return native_memo->table;
  auto table = std::make_shared<evaluation::GroundTruthTable>();
  if (!evaluation::read_protocol0_table(bytes.data(), bytes.size(), table.get())) return nullptr;
  native_memo->bytes = std::move(bytes);
  native_memo->table = table;
  return table;
}

// Reads the cache file into the native table, if it holds every listed
// name in the subset the native reader takes. Reads nothing into the host.
bool read_native_table(PyObject* cachefile, PyObject* imagenames,
                       std::shared_ptr<const evaluation::GroundTruthTable>* result) {
  std::string bytes;
  if (!PyString_CheckExact(cachefile) || !host::read_whole_file(PyString_AS_STRING(cachefile), &bytes))
    return false;
  std::shared_ptr<const evaluation::GroundTruthTable> native = parse_native_table(std::move(bytes));
  if (!native) return false;
  const Py_ssize_t count = PyList_GET_SIZE(imagenames);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* name = PyList_GET_ITEM(imagenames, i);
    if (!PyString_CheckExact(name)) return false;
    std::string key(PyString_AS_STRING(name), PyString_GET_SIZE(name));
    if (native->images.find(key) == native->images.end()) return false;
  }
  *result = std::move(native);
  return true;
}

}  // namespace

AnnotationTable read_image_list_and_annotations(const Arguments& args, host::Trace& trace,
                                                bool try_native) {
  const State& s = state();
  ensure_cache_directory(args.cachedir, trace);
  trace.line = kLineCacheFile;
  host::Ref join = os_path_function(s.names.join);
  AnnotationTable table;
  table.cachefile = host::call(join, {args.cachedir, s.names.annots_pkl});
  table.imagenames = read_image_names(args.imagesetfile, trace);

  trace.line = kLineCacheChoice;
  host::Ref isfile = os_path_function(s.names.isfile);
  host::Ref exists = host::call(isfile, {table.cachefile});
  if (host::truth(exists)) {
    if (try_native && read_native_table(table.cachefile, table.imagenames, &table.native)) {
      count_native_path(NativePath::kCacheRead);
      return table;
    }
    table.recs = load_table(table.cachefile, trace);
  }
  build_or_complete(args, &table, trace);
  return table;
}

void load_host_table(const Arguments& args, AnnotationTable* table, host::Trace& trace) {
  table->recs = load_table(table->cachefile, trace);
  build_or_complete(args, table, trace);
}

}  // namespace detscore
