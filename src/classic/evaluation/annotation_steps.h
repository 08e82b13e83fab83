// The steps of stage 1 that its two ways of building the table share: the
// progress lines, the host's reading loop, and the saving of annots.pkl.
#pragma once
#include <functional>
#include <string>

#include "classic/evaluation/stages.h"

namespace detscore {

// "Reading annotation for {:d}/{:d}".format(position, total), printed.
void print_progress(const Arguments& args, long position, Py_ssize_t total);

// recs[name] = parse_rec(annopath.format(name)) for each name of `names`
// from position `first` on (0-based), with a progress line after the 1st,
// 101st, 201st, ... position of the whole list.
void read_annotations(host::Borrowed recs, host::Borrowed names, const Arguments& args, host::Trace& trace,
                      Py_ssize_t first);

// cPickle.dump(recs, f), or the same bytes made natively.
void write_table(host::Borrowed recs, host::Borrowed f);
// f.write(bytes), for bytes made natively.
void write_cache_bytes(const std::string& bytes, host::Borrowed f);

// Prints the saving line, then runs `write` on a temporary file in
// `cachedir` and renames it onto `cachefile`.
void save_table(const Arguments& args, host::Borrowed cachefile, host::Trace& trace,
                const std::function<void(PyObject*)>& write);
void save_table(const Arguments& args, host::Borrowed recs, host::Borrowed cachefile, host::Trace& trace);

// The parts of annopath around a bare "{}", when annopath is an exact str
// whose only field that is: annopath.format(name) is then head +
// leaf_prefix + name + leaf_suffix for every str name, head being the
// folder (`folder`, "" for none) and its slash.
struct PlainTemplate {
  bool plain = false;
  std::string folder, head, leaf_prefix, leaf_suffix;
  std::string path_of(const std::string& name) const { return head + leaf_prefix + name + leaf_suffix; }
};
PlainTemplate plain_template(host::Borrowed annopath);

// The table of a first call built from native records, without the host's
// dict unless a caller could see it, then saved. False when that cannot
// start (the host's build runs then: nothing observable has happened).
// At the first file that the native reader refuses, the table so far goes
// to the host's dict, and that file and the rest to the host's loop.
bool build_table_natively(const Arguments& args, AnnotationTable* table, host::Trace& trace);

}  // namespace detscore
