/*
 * Ties what Python code sees of parse_rec, voc_ap and detscore (names, parameters, local names,
 * documentation) to the C++ bodies that run, as three constant specs. Two further method entries
 * serve the scoring API: each opens a trace at detscore's header line and does its work inside
 * host::boundary, whose result it returns. The specs point into the arrays defined before them,
 * which live as long as the program.
 */
#include "classic/exported_functions.h"

#include "classic/parse_rec.h"
#include "classic/evaluation/detscore.h"
#include "classic/evaluation/stages.h"
#include "classic/voc_ap.h"
#include "core/state/process_state.h"
#include "host/buffers.h"
#include "host/ops.h"

namespace detscore {

namespace {

const char* const kParseRecParameters[] = {"filename"};
// The parameters come first and in their own order, as a Python code object expects of its
// variable names; the other locals follow.
const char* const kParseRecLocals[] = {"filename", "tree", "objects", "obj", "obj_struct", "bbox"};

const char* const kVocApParameters[] = {"rec", "prec", "use_07_metric"};
const char* const kVocApLocals[] = {"rec", "prec", "use_07_metric", "ap", "t",
                                    "p", "mrec", "mpre", "i"};

const char* const kDetscoreParameters[] = {"detpath", "annopath", "imagesetfile", "classname",
                                           "cachedir", "ovthresh", "use_07_metric"};
const char* const kDetscoreLocals[] = {
    "detpath", "annopath", "imagesetfile", "classname", "cachedir", "ovthresh",
    "use_07_metric", "cachefile", "f", "lines", "imagenames", "recs", "i", "imagename",
    "class_recs", "npos", "R", "bbox", "difficult", "det", "detfile", "splitlines",
    "image_ids", "confidence", "BB", "sorted_ind", "sorted_scores", "nd", "tp", "fp", "d",
    "bb", "ovmax", "BBGT", "ixmin", "iymin", "ixmax", "iymax", "iw", "ih", "inters", "uni",
    "overlaps", "jmax", "rec", "prec", "ap", "x", "obj", "z"};

const char kParseRecDoc[] = " Parse a PASCAL VOC xml file ";

const char kVocApDoc[] =
    " ap = voc_ap(rec, prec, [use_07_metric])\n"
    "    Compute VOC AP given precision and recall.\n"
    "    If use_07_metric is true, uses the\n"
    "    VOC 07 11 point method (default:False).\n"
    "    ";

const char kDetscoreDoc[] =
    "rec, prec, ap = detscore(detpath,\n"
    "                                annopath,\n"
    "                                imagesetfile,\n"
    "                                classname,\n"
    "                                [ovthresh],\n"
    "                                [use_07_metric])\n"
    "\n"
    "    Top level function that does the PASCAL VOC evaluation.\n"
    "\n"
    "    detpath: Path to detections\n"
    "        detpath.format(classname) should produce the detection results file.\n"
    "    annopath: Path to annotations\n"
    "        annopath.format(imagename) should be the xml annotations file.\n"
    "    imagesetfile: Text file containing the list of images, one image per line.\n"
    "    classname: Category name (duh)\n"
    "    cachedir: Directory for caching the annotations\n"
    "    [ovthresh]: Overlap threshold (default = 0.5)\n"
    "    [use_07_metric]: Whether to use VOC07's 11 point AP computation\n"
    "        (default False)\n"
    "    ";

// N is deduced from the array's type, so the local counts in the specs follow the lists when a
// name is added.
template <class T, int N>
constexpr int count(T (&)[N]) {
  return N;
}

}  // namespace

// The two numbers are the parameter count and the required count, so parse_rec takes exactly one
// argument. The const specs have external linkage because the header declares them extern first.
const FunctionSpec kParseRecSpec = {
    "parse_rec", kParseRecParameters, 1, 1,
    kParseRecLocals, count(kParseRecLocals), kParseRecDoc, kParseRecHeaderLine, parse_rec_body};

// Three parameters, two of them required: only use_07_metric may be left out, so the default tuple
// needs one item.
const FunctionSpec kVocApSpec = {
    "voc_ap", kVocApParameters, 3, 2,
    kVocApLocals, count(kVocApLocals), kVocApDoc, kVocApHeaderLine, voc_ap_body};

// Seven parameters, five of them required: when a call omits ovthresh or use_07_metric, they come
// from items 0 and 1 of the default tuple.
const FunctionSpec kDetscoreSpec = {
    "detscore", kDetscoreParameters, 7, 5,
    kDetscoreLocals, count(kDetscoreLocals), kDetscoreDoc, kDetscoreHeaderLine, detscore_body};

namespace {

PyObject* bring_annotations_up_to_date_method(PyObject*, PyObject* args) {
  host::Trace trace{"detscore", kDetscoreHeaderLine};
  return host::boundary(trace, [&]() {
    PyObject *annopath, *imagenames, *cachedir, *progress;
    host::unpack(args, "_bring_annotations_up_to_date", {&annopath, &imagenames, &cachedir, &progress});
    bring_annotations_up_to_date(annopath, imagenames, cachedir, progress, trace);
    // Stage 1 hands back no value: its effect is the annots.pkl it brings up to date, so success
    // gives None.
    return host::Ref::none();
  });
}

PyObject* process_state_method(PyObject*, PyObject* args) {
  host::Trace trace{"detscore", kDetscoreHeaderLine};
  return host::boundary(trace, [&]() {
    host::unpack(args, "_process_state", {});
    // PyCapsule_GetPointer yields the pointer only to a caller that passes this same capsule name,
    // so both sides must agree on it.
    return host::new_capsule(state::own_process_state(), state::kProcessStateCapsule);
  });
}

}  // namespace

const PyMethodDef kProcessStateMethod = {"_process_state", process_state_method, METH_VARARGS,
                                         "The process-wide state of the native cores, for the scoring API."};

const PyMethodDef kStageOneMethod = {"_bring_annotations_up_to_date", bring_annotations_up_to_date_method,
                                     METH_VARARGS, "Stage 1 of detscore alone, for the scoring API."};

}  // namespace detscore
