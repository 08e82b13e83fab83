// Stage 1: the cache directory, the image list and the annotation table,
// built from the annotation files or loaded from annots.pkl.
//
// The table is always written through a temporary file that is renamed onto
// annots.pkl, so no reader ever sees a partial cache; the replacement keeps
// the old file's mode and group, and temporary files of writers that died
// are cleared away. A cache is loaded only when its bytes have the shape of
// a genuine table, and without allowing any global, so a planted file can
// neither run code nor crash the unpickler. A cache that cannot be loaded
// is rebuilt; one that lacks listed names, or whose annotation files were
// edited after it was written, is completed with just those files.
#include "core/cache/cache_files.h"
#include "core/cache/freshness.h"
#include "core/cache/folder_watch.h"
#include "core/readers/image_list.h"
#include "core/cache/table_shape.h"
#include "classic/evaluation/stages.h"
#include "classic/evaluation/annotation_steps.h"
#include "classic/evaluation/table_writer.h"
#include "host/buffers.h"
#include "host/dialect.h"
#include "core/io/regular_files.h"
#include "host/paths.h"
#include "host/text.h"
#include "classic/module_state.h"
#include "classic/native_conditions.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_set>

namespace detscore {

namespace {

host::Ref os_path_function(host::Borrowed name) {
  const Names& n = state().names;
  host::Ref os = global(n.os);
  host::Ref path = host::attr(os, n.path);
  return host::attr(path, name);
}

host::Ref os_function(host::Borrowed name) {
  host::Ref os = global(state().names.os);
  return host::attr(os, name);
}

// The pending error is mkdir's EEXIST and a directory now stands there.
bool made_by_someone_else(host::Borrowed cachedir) {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string path;
  const bool exists = host::os_error_number(value) == EEXIST && host::path_bytes(cachedir, &path) &&
                      cache::is_directory(path);
  PyErr_Restore(type, value, traceback);
  return exists;
}

void ensure_cache_directory(host::Borrowed cachedir, host::Trace& trace) {
  trace.line = kLineCacheDirCheck;
  host::Ref isdir = os_path_function(state().names.isdir);
  host::Ref exists = host::call(isdir, {cachedir});
  if (host::truth(exists)) return;
  trace.line = kLineMkdir;
  host::Ref mkdir = os_function(state().names.mkdir);
  try {
    host::call(mkdir, {cachedir});
  } catch (const host::HostError&) {
    // Another process may have made it since the test: that is success.
    if (!made_by_someone_else(cachedir)) throw;
    PyErr_Clear();
  }
}

host::Ref read_image_names(host::Borrowed imagesetfile, host::Trace& trace) {
  host::Ref lines = read_lines(imagesetfile, trace, kLineImageSetOpen, kLineImageSetRead);
  trace.line = kLineImageNames;
  host::Ref names = host::new_list();
  host::for_each(lines, [&](const host::Ref& line) {
    host::check_interrupts();
    host::Ref strip = host::attr(line, state().names.strip);
    host::Ref name = host::call(strip);
    host::append(names, name);
  });
  return names;
}

// The bytes of files read natively on every cached call, kept so that
// each read reuses one allocation.
std::string* reused_list_bytes = new std::string();   // lives as long as the process
std::string* reused_cache_bytes = new std::string();  // lives as long as the process

// The image list's names, read natively where that gives the names that
// the host's readlines() and strip() would.
bool read_image_names_natively(host::Borrowed imagesetfile, std::vector<std::string>* names) {
  std::string path;
  if (!image_list_may_run_natively() || !host::text_reading_keeps_ascii() ||
      !host::path_bytes(imagesetfile, &path) || !io::read_regular_file(path, reused_list_bytes) ||
      !readers::read_image_list(reused_list_bytes->data(), reused_list_bytes->size(), names))
    return false;
  count_native_path(NativePath::kImageList);
  return true;
}

}  // namespace

void print_progress(const Arguments& args, long position, Py_ssize_t total) {
  if (args.progress != nullptr) {
    host::Ref done = host::new_int(position);
    host::Ref all = host::new_int(total);
    host::call(args.progress, {done, all, Py_None});
    return;
  }
  const State& s = state();
  host::Ref format = host::attr(s.names.reading_template, s.names.format);
  host::Ref shown = host::new_int(position);
  host::Ref all = host::new_int(total);
  host::Ref message = host::call(format, {shown, all});
  host::print_one_line(message);
}

void read_annotations(host::Borrowed recs, host::Borrowed names, const Arguments& args, host::Trace& trace,
                      Py_ssize_t first) {
  const State& s = state();
  const Py_ssize_t total = PyList_GET_SIZE(names.get());
  for (Py_ssize_t i = first; i < PyList_GET_SIZE(names.get()); ++i) {
    host::Ref name = host::Ref::borrow(PyList_GET_ITEM(names.get(), i));
    trace.line = kLineBuildRead;
    host::check_interrupts();
    host::Ref parse_rec = global(s.names.parse_rec);
    host::Ref format = host::attr(args.annopath, s.names.format);
    host::Ref path = host::call(format, {name});
    host::Ref records = host::call(parse_rec, {path});
    host::set_item(recs, name, records);
    trace.line = kLineBuildProgressTest;
    if (i % 100 == 0) {
      trace.line = kLineBuildProgress;
      print_progress(args, static_cast<long>(i + 1), total);
    }
    trace.line = kLineBuildLoop;
  }
}

namespace {

// A name for the temporary cache file that no other writer will pick.
// It names this machine and process, so that a later save can tell
// whether its writer is gone.
host::Ref temporary_cache_path(host::Borrowed cachedir) {
  std::random_device entropy;
  unsigned long long nonce = (static_cast<unsigned long long>(entropy()) << 32) ^ entropy();
  host::Ref join = os_path_function(state().names.join);
  host::Ref leaf = host::new_str(cache::temporary_cache_leaf(nonce).c_str());
  return host::call(join, {cachedir, leaf});
}

// Temporary files older than this whose writer is gone are removed.
constexpr long kAbandonedAfterSeconds = 60;

void remove_quietly(host::Borrowed path) {
  host::PendingError keep_pending;
  try {
    host::Ref remove = os_function(state().names.remove);
    host::call(remove, {path});
  } catch (const host::HostError&) {
    // The file may never have been made; the first failure is what counts.
  }
}

}  // namespace

void write_table(host::Borrowed recs, host::Borrowed f) {
  const State& s = state();
  std::string bytes;
  if (cache_write_may_run_natively() && protocol0_table_bytes(recs, &bytes)) {
    write_cache_bytes(bytes, f);
    return;
  }
  host::Ref pickle = global(s.names.cPickle);
  host::Ref dump = host::attr(pickle, s.names.dump);
  host::dump_table(dump, recs, f, s.numbers.int_0);
}

void write_cache_bytes(const std::string& bytes, host::Borrowed f) {
  host::Ref text = host::new_bytes(bytes.data(), bytes.size());
  host::Ref write = host::attr(f, state().names.write);
  host::call(write, {text});
  count_native_path(NativePath::kCacheWrite);
}

void save_table(const Arguments& args, host::Borrowed cachefile, host::Trace& trace,
                const std::function<void(PyObject*)>& write) {
  const State& s = state();
  host::Borrowed cachedir = args.cachedir;
  trace.line = kLineSavingLine;
  if (args.progress != nullptr) {
    host::call(args.progress, {Py_None, Py_None, cachefile});
  } else {
    host::Ref format = host::attr(s.names.saving_template, s.names.format);
    host::Ref message = host::call(format, {cachefile});
    host::print_one_line(message);
  }

  std::string folder;
  if (host::path_bytes(cachedir, &folder))
    cache::remove_abandoned_temporaries(folder, kAbandonedAfterSeconds);
  host::Ref temporary = temporary_cache_path(cachedir);
  try {
    trace.line = kLineCacheWriteOpen;
    host::Ref file = host::call(s.open, {temporary, s.names.cache_mode_w});
    host::with_block(file, [&](const host::Ref& f) {
      trace.line = kLineCacheDump;
      write(f.get());
    });
    trace.line = kLineCacheRename;
    std::string existing, replacement;
    if (host::path_bytes(cachefile, &existing) && host::path_bytes(temporary, &replacement))
      cache::copy_mode_and_group(existing, replacement);
    host::Ref rename = os_function(s.names.rename);
    host::call(rename, {temporary, cachefile});
  } catch (...) {
    host::set_host_error_from_current();
    remove_quietly(temporary);
    host::fail();
  }
}

PlainTemplate plain_template(host::Borrowed annopath) {
  PlainTemplate t;
  std::string text;
  if (!host::str_text(annopath, &text)) return t;
  const std::size_t field = text.find("{}");
  if (field == std::string::npos || text.find_first_of("{}") != field ||
      text.find_first_of("{}", field + 2) != std::string::npos)
    return t;
  const std::size_t slash = text.rfind('/', field);
  const std::size_t leaf = slash == std::string::npos ? 0 : slash + 1;
  t.folder = slash == std::string::npos ? std::string() : text.substr(0, slash == 0 ? 1 : slash);
  t.head = text.substr(0, leaf);
  t.leaf_prefix = text.substr(leaf, field - leaf);
  t.leaf_suffix = text.substr(field + 2);
  t.plain = t.folder.find('\0') == std::string::npos;
  return t;
}

void save_table(const Arguments& args, host::Borrowed recs, host::Borrowed cachefile, host::Trace& trace) {
  save_table(args, cachefile, trace, [recs](host::Borrowed f) { write_table(recs, f); });
}

namespace {

// A load failure that means "this file holds no usable table". Out of
// memory, and interruptions such as KeyboardInterrupt, are not that.
bool is_unloadable_cache_error() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  return PyErr_ExceptionMatches(PyExc_Exception) != 0;
}

// The largest cache whose shape is checked; a larger one is not loaded.
constexpr std::size_t kLargestCache = std::size_t(1) << 30;

// The file at `cachefile` has the shape of a genuine table.
bool cache_has_table_shape(host::Borrowed cachefile) {
  std::string path, bytes;
  return host::path_bytes(cachefile, &path) && io::read_regular_file(path, &bytes, kLargestCache) &&
         cache::has_table_shape(bytes.data(), bytes.size(), host::load_forms().put_may_follow_mark);
}

// Loads the table without allowing any global; an empty Ref when the file
// does not hold a loadable dictionary. The host's unpickler sees only
// files of the shape of a genuine table.
host::Ref load_table(host::Borrowed cachefile, host::Trace& trace) {
  const State& s = state();
  trace.line = kLineCacheLoadOpen;
  host::Ref file = host::call(s.open, {cachefile, s.names.cache_mode_r});
  host::Ref table;
  host::with_block(file, [&](const host::Ref& f) {
    trace.line = kLineCacheLoad;
    if (!cache_has_table_shape(cachefile)) return;
    host::Ref pickle = global(s.names.cPickle);
    host::Ref unpickler = host::safe_unpickler(pickle, s.names.Unpickler, s.names.find_global, f);
    host::Ref load = host::attr(unpickler, s.names.load);
    table = host::Ref::steal_maybe(PyObject_Call(load.get(), host::new_tuple({}).get(), nullptr));
    if (!table) {
      if (!is_unloadable_cache_error()) host::fail();
      PyErr_Clear();
    }
  });
  if (table && !PyDict_Check(table.get())) table = host::Ref();
  return table;
}

// Listed names, each once, in list order.
class NameSelection {
 public:
  NameSelection() : names_(host::new_list()), seen_(host::new_dict()) {}
  void add(host::Borrowed name) {
    const int listed = PyDict_Contains(seen_.get(), name);
    if (listed < 0) host::fail();
    if (listed) return;
    if (PyDict_SetItem(seen_.get(), name, Py_None) < 0) host::fail();
    host::append(names_, name);
  }
  bool empty() const { return PyList_GET_SIZE(names_.get()) == 0; }
  PyObject* names() const { return names_.get(); }

 private:
  host::Ref names_;
  host::Ref seen_;
};

// Whether listed annotation files were modified after the cache was
// written. A path that cannot be made or stat'ed counts as unchanged: the
// image list, not the folder, says what is scored.
class EditCheck {
 public:
  EditCheck(host::Borrowed annopath, const timespec& written)
      : annopath_(annopath), written_(written), template_(plain_template(annopath)),
        folder_(template_.plain ? template_.folder : std::string()) {}

  bool edited(host::Borrowed name) const {
    timespec modified;
    std::string text;
    if (template_.plain && host::str_text(name, &text)) {
      std::string leaf = template_.leaf_prefix + text + template_.leaf_suffix;
      return folder_.modification_time(leaf, &modified) && cache::possibly_changed(modified, written_);
    }
    host::Ref path;
    try {
      host::Ref format = host::attr(annopath_, state().names.format);
      path = host::call(format, {name});
    } catch (const host::HostError&) {
      if (!is_unloadable_cache_error()) throw;
      PyErr_Clear();
      return false;
    }
    std::string bytes;
    return host::path_bytes(path, &bytes) && cache::modification_time(bytes, &modified) &&
           cache::possibly_changed(modified, written_);
  }

 private:
  PyObject* annopath_;
  timespec written_;
  PlainTemplate template_;
  cache::FolderTimes folder_;
};

// The listed names to read again into a loaded table: those it lacks and
// those whose file is newer than the cache, each once, in list order.
// `recs` is null for a native table, which holds every listed name.
host::Ref names_to_refresh(host::Borrowed recs, host::Borrowed imagenames, host::Borrowed annopath,
                           const timespec* written) {
  NameSelection selection;
  std::unique_ptr<EditCheck> edits;
  if (written != nullptr) edits.reset(new EditCheck(annopath, *written));
  host::for_each(imagenames, [&](const host::Ref& name) {
    host::check_interrupts();
    if (recs != nullptr) {
      const int present = PySequence_Contains(recs, name.get());
      if (present < 0) host::fail();
      if (!present) {
        selection.add(name);
        return;
      }
    }
    if (edits && edits->edited(name)) selection.add(name);
  });
  return host::Ref::borrow(selection.names());
}

// The last freshness check of a native table and list that found no
// listed file newer than the cache, and the watch on their folder that
// says whether that still holds: while it does, no file is stat'ed again.
struct FreshnessMemo {
  std::shared_ptr<const engine::ListedImages> listed;  // the table and list checked
  std::string folder, leaf_prefix, leaf_suffix;
  timespec written{};  // the cache's time then
  cache::FolderWatch watch;
  bool holds = false;

  bool still_holds(const std::shared_ptr<const engine::ListedImages>& now_listed, const PlainTemplate& t,
                   const timespec& now_written) {
    return holds && listed == now_listed && folder == t.folder && leaf_prefix == t.leaf_prefix &&
           leaf_suffix == t.leaf_suffix && !cache::later(now_written, written) &&
           !cache::later(written, now_written) && watch.unchanged();
  }
};
FreshnessMemo* freshness_memo = new FreshnessMemo();  // lives as long as the process

// The listed names (host objects of the list, each once, in list order)
// whose text is one of `texts`.
host::Ref listed_names_among(AnnotationTable* table, const std::unordered_set<std::string>& texts) {
  NameSelection selection;
  host::for_each(table->imagenames(), [&](const host::Ref& name) {
    std::string text;
    if (host::str_text(name, &text) && texts.count(text) > 0) selection.add(name);
  });
  return host::Ref::borrow(selection.names());
}

// names_to_refresh for a native table, which holds every listed name:
// those whose file is newer than the cache. With a plain template, the
// files are stat'ed by slot, and a check that found none, with a watch
// that covers every file, stands for later calls until the watch reports
// a change.
host::Ref edited_names(AnnotationTable* table, host::Borrowed annopath, const timespec* written) {
  if (written == nullptr) return host::new_list();
  const PlainTemplate t = plain_template(annopath);
  std::shared_ptr<const engine::ListedImages> listed = table->shared_listed();
  if (!t.plain || !listed) return names_to_refresh(nullptr, table->imagenames(), annopath, written);
  FreshnessMemo& memo = *freshness_memo;
  if (memo.still_holds(listed, t, *written)) {
    count_native_path(NativePath::kFreshnessWatch);
    return host::new_list();
  }
  memo.holds = false;
  // Started before the stats, so that a change made during them is seen.
  bool all_watched = memo.watch.start(t.folder);
  const cache::FolderTimes folder(t.folder);
  std::unordered_set<std::string> edited;
  std::string leaf;
  for (std::size_t slot = 0; slot < listed->slot_count(); ++slot) {
    if (slot % 1024 == 1023) host::check_interrupts();
    const std::string& name = listed->slot_name(slot);
    leaf.assign(t.leaf_prefix).append(name).append(t.leaf_suffix);
    timespec modified;
    bool watched = false;
    // A missing file's creation is reported, but only in the folder itself.
    if (leaf.find('/') != std::string::npos) all_watched = false;
    if (!folder.modification_time(leaf, &modified, &watched)) continue;
    all_watched = all_watched && watched;
    if (cache::possibly_changed(modified, *written)) edited.insert(name);
  }
  if (!edited.empty()) return listed_names_among(table, edited);
  if (all_watched) {
    memo.listed = std::move(listed);
    memo.folder = t.folder;
    memo.leaf_prefix = t.leaf_prefix;
    memo.leaf_suffix = t.leaf_suffix;
    memo.written = *written;
    memo.holds = true;
  }
  return host::new_list();
}

// A new table of every listed name, saved.
host::Ref build_table(const Arguments& args, host::Borrowed cachefile, host::Borrowed imagenames,
                      host::Trace& trace) {
  trace.line = kLineRecsNew;
  host::Ref recs = host::new_dict();
  read_annotations(recs, imagenames, args, trace, 0);
  save_table(args, recs, cachefile, trace);
  return recs;
}

// Reads `names` into the loaded table and saves it, when there are any.
void refresh_table(const Arguments& args, host::Borrowed recs, host::Borrowed cachefile, host::Borrowed names,
                   host::Trace& trace) {
  if (PyList_GET_SIZE(names.get()) == 0) return;
  read_annotations(recs, names, args, trace, 0);
  save_table(args, recs, cachefile, trace);
}

// The last cache that the native reader read, with its exact bytes: a file
// with the same bytes gives the same table, so it is not parsed again.
struct NativeMemo {
  std::string bytes;
  AnnotationTable::Native table;
};
NativeMemo* native_memo = new NativeMemo();  // lives as long as the process

// `bytes` as a native table; the memo's when they are the memo's bytes.
// Leaves in `bytes` a buffer to reuse.
AnnotationTable::Native parse_native_table(std::string* bytes) {
  if (native_memo->table && native_memo->bytes == *bytes) return native_memo->table;
  auto table = std::make_shared<cache::GroundTruthTable>();
  const host::LoadForms& host_forms = host::load_forms();
  const cache::StringForms forms{host_forms.s_strings_must_be_ascii,
                                      host_forms.v_strings_must_be_ascii};
  if (!cache::has_table_shape(bytes->data(), bytes->size(), host::load_forms().put_may_follow_mark) ||
      !cache::read_protocol0_table(bytes->data(), bytes->size(), forms, table.get()))
    return nullptr;
  native_memo->bytes.swap(*bytes);
  native_memo->table = table;
  return table;
}

// The cache file as a native table, if it holds every listed name in the
// subset the native reader takes. Reads nothing into the host.
AnnotationTable::Native read_native_table(AnnotationTable* table) {
  std::string path;
  if (!host::path_bytes(table->cachefile(), &path) || !io::read_regular_file(path, reused_cache_bytes))
    return nullptr;
  AnnotationTable::Native native = parse_native_table(reused_cache_bytes);
  if (!native) return nullptr;
  table->hold(native);
  const engine::ListedImages* listed = table->listed();
  if (listed == nullptr || !listed->all_listed()) return nullptr;
  return native;
}

// The last listed images made against a native table, kept with it.
std::shared_ptr<engine::ListedImages>* listed_memo =
    new std::shared_ptr<engine::ListedImages>();  // lives as long as the process

// When the cache file was last written; false when it cannot be stat'ed.
bool cache_written(host::Borrowed cachefile, timespec* written) {
  std::string path;
  return host::path_bytes(cachefile, &path) && cache::modification_time(path, written);
}

// A loaded table (or none) made whole: built when absent, and completed
// with the listed names it lacks. Edits are not looked for here.
host::Ref whole_table(const Arguments& args, host::Ref recs, host::Borrowed cachefile, host::Borrowed imagenames,
                      host::Trace& trace) {
  if (!recs) return build_table(args, cachefile, imagenames, trace);
  host::Ref missing = names_to_refresh(recs, imagenames, args.annopath, nullptr);
  refresh_table(args, recs, cachefile, missing, trace);
  return recs;
}

}  // namespace

PyObject* AnnotationTable::recs(const Arguments& args, host::Trace& trace) {
  if (built_) {
    std::shared_ptr<const cache::BuiltTable> built = std::move(built_);
    hold(host_table_of(*built, imagenames()));
  } else if (!holds_host_table()) {
    host::Ref loaded = load_table(cachefile_, trace);
    hold(whole_table(args, std::move(loaded), cachefile_, imagenames(), trace));
  }
  return std::get<host::Ref>(form_).get();
}

PyObject* AnnotationTable::imagenames() {
  if (!imagenames_) {
    host::Ref list = host::new_list(static_cast<Py_ssize_t>(names_.size()));
    for (std::size_t i = 0; i < names_.size(); ++i) {
      host::Ref name = host::new_str(names_[i].data(), names_[i].size());
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
    }
    imagenames_ = std::move(list);
  }
  return imagenames_.get();
}

const std::vector<std::string>* AnnotationTable::name_texts() {
  if (!names_known_) {
    PyObject* list = imagenames_.get();
    names_.resize(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (!host::str_text(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)), &names_[i])) return nullptr;
    names_known_ = true;
  }
  return &names_;
}

engine::ListedImages* AnnotationTable::listed() {
  if (listed_) return listed_.get();
  Native native;
  if (const Native* held = native_form()) {
    native = *held;
  } else {
    native = native_from_host(std::get<host::Ref>(form_), imagenames());
    if (!native) return nullptr;
  }
  const std::vector<std::string>* names = name_texts();
  if (names == nullptr) return nullptr;
  std::shared_ptr<engine::ListedImages>& kept = *listed_memo;
  const std::string* list_bytes = has_list_bytes_ ? &list_bytes_ : nullptr;
  if (kept && kept->made_for(native.get(), list_bytes, *names)) {
    listed_ = kept;
  } else {
    listed_ = std::make_shared<engine::ListedImages>(*names, native);
    if (list_bytes != nullptr) listed_->set_list_bytes(*list_bytes);
    if (native_form() != nullptr) kept = listed_;
  }
  return listed_.get();
}

AnnotationTable read_image_list_and_annotations(const Arguments& args, host::Trace& trace) {
  const State& s = state();
  ensure_cache_directory(args.cachedir, trace);
  trace.line = kLineCacheFile;
  host::Ref join = os_path_function(s.names.join);
  host::Ref cachefile = host::call(join, {args.cachedir, s.names.annots_pkl});
  std::vector<std::string> names;
  AnnotationTable table = read_image_names_natively(args.imagesetfile, &names)
                              ? AnnotationTable(std::move(cachefile), std::move(names), *reused_list_bytes)
                              : AnnotationTable(std::move(cachefile), read_image_names(args.imagesetfile, trace));
  bring_table_up_to_date(args, &table, trace);
  return table;
}

void bring_annotations_up_to_date(host::Borrowed annopath, host::Borrowed imagenames, host::Borrowed cachedir,
                                  host::Borrowed progress, host::Trace& trace) {
  if (!PyList_CheckExact(imagenames.get())) host::raise_type_error("imagenames: a list of str");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(imagenames.get()); ++i)
    if (!host::is_str(PyList_GET_ITEM(imagenames.get(), i))) host::raise_type_error("imagenames: a list of str");
  const Arguments args{nullptr, annopath, nullptr, nullptr, cachedir, nullptr, nullptr,
                       progress == Py_None ? nullptr : progress.get()};
  const State& s = state();
  ensure_cache_directory(args.cachedir, trace);
  trace.line = kLineCacheFile;
  host::Ref join = os_path_function(s.names.join);
  host::Ref cachefile = host::call(join, {args.cachedir, s.names.annots_pkl});
  AnnotationTable table(std::move(cachefile), host::Ref::borrow(imagenames));
  bring_table_up_to_date(args, &table, trace);
}

void bring_table_up_to_date(const Arguments& args, AnnotationTable* table_in, host::Trace& trace) {
  AnnotationTable& table = *table_in;
  const State& s = state();
  trace.line = kLineCacheChoice;
  host::Ref isfile = os_path_function(s.names.isfile);
  host::Ref exists = host::call(isfile, {table.cachefile()});
  if (!host::truth(exists)) {
    if (!build_table_natively(args, &table, trace))
      table.hold(build_table(args, table.cachefile(), table.imagenames(), trace));
    return;
  }
  timespec written;
  const bool dated = cache_written(table.cachefile(), &written);
  // isfile may have run caller code: the gate is checked here, at its use.
  if (cache_read_may_run_natively()) {
    if (AnnotationTable::Native native = read_native_table(&table)) {
      count_native_path(NativePath::kCacheRead);
      trace.line = kLineCacheChoice;
      host::Ref edited = edited_names(&table, args.annopath, dated ? &written : nullptr);
      if (PyList_GET_SIZE(edited.get()) > 0)
        refresh_table(args, table.recs(args, trace), table.cachefile(), edited, trace);
      return;
    }
  }
  host::Ref loaded = load_table(table.cachefile(), trace);
  if (!loaded) {
    if (!build_table_natively(args, &table, trace))
      table.hold(build_table(args, table.cachefile(), table.imagenames(), trace));
    return;
  }
  trace.line = kLineCacheChoice;
  host::Ref stale = names_to_refresh(loaded, table.imagenames(), args.annopath, dated ? &written : nullptr);
  refresh_table(args, loaded, table.cachefile(), stale, trace);
  table.hold(std::move(loaded));
}

}  // namespace detscore
