// libFuzzer harness: the native annotation reader on arbitrary bytes, and
// its simple form against expat: a document that the simple form reads must
// be one that expat reads, to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/readers/annotation_xml.h"

namespace {

bool same_text(const detscore::readers::Text& a, const detscore::readers::Text& b) {
  return a.present == b.present && a.utf8 == b.utf8;
}

bool same_records(const std::vector<detscore::readers::ObjectRecord>& a,
                  const std::vector<detscore::readers::ObjectRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_text(a[i].name, b[i].name) || !same_text(a[i].pose, b[i].pose) ||
        a[i].truncated != b[i].truncated || a[i].difficult != b[i].difficult)
      return false;
    for (int j = 0; j < 4; ++j)
      if (a[i].box[j] != b[i].box[j]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::vector<detscore::readers::ObjectRecord> objects, by_expat;
  const bool read = detscore::readers::read_annotation(bytes, size, &objects);
  detscore::readers::AnnotationReader expat;  // expat alone
  const bool expat_read = expat.feed(bytes, size) && expat.finish(&by_expat);
  if (read != expat_read || (read && !same_records(objects, by_expat))) std::abort();
  return 0;
}
