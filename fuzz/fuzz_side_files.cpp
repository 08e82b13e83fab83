// libFuzzer harness: the readers of the side files beside annots.pkl (the
// identities file and the derived table) on arbitrary bytes, for the cache
// identity and list key that the seeds were written for; and each table or
// record they take written again and read back, the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cache/side_files.h"

namespace {

const detscore::cache::FileIdentity kCache{1, 2, 3, 4, 5};
const std::string kKey = "k";

bool same(const detscore::cache::FlatObjects& a, const detscore::cache::FlatObjects& b) {
  return a.names == b.names && a.image == b.image && a.object_class == b.object_class &&
         a.difficult == b.difficult && a.boxes.size() == b.boxes.size() &&
         (a.boxes.empty() || std::memcmp(a.boxes.data(), b.boxes.data(), a.boxes.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (int host : {2, 3}) {
    detscore::cache::FlatObjects flat;
    if (detscore::cache::read_derived_table(bytes, kCache, kKey, host, &flat)) {
      detscore::cache::FlatObjects again;
      const std::string written = detscore::cache::derived_table_bytes(kCache, kKey, host, flat);
      if (!detscore::cache::read_derived_table(written, kCache, kKey, host, &again) || !same(flat, again)) std::abort();
    }
  }
  for (std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
    std::vector<detscore::cache::FileIdentity> record;
    if (!detscore::cache::read_identities(bytes, kCache, kKey, count, &record)) continue;
    std::vector<detscore::cache::FileIdentity> again;
    const std::string written = detscore::cache::identities_bytes(kCache, kKey, record);
    // No padding in an identity; an empty record has no storage to compare (memcmp takes no null).
    if (!detscore::cache::read_identities(written, kCache, kKey, count, &again) || again.size() != record.size() ||
        (!record.empty() && std::memcmp(again.data(), record.data(), record.size() * sizeof(record[0])) != 0))
      std::abort();
  }
  return 0;
}
