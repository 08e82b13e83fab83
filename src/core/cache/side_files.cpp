#include "core/cache/side_files.h"

#include <array>
#include <cstring>
#include <memory>

#include "yyjson.h"

namespace detscore {
namespace cache {

namespace {

// The columns are little-endian in the files; elsewhere the files are
// neither read nor written, which only means work done again.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

constexpr char kIdentitiesMagic[] = "detscore file identities 2\n";
constexpr char kTableMagic[] = "detscore listed table 1\n";
// A header line longer than this is no header of ours.
constexpr std::size_t kLongestHeader = 65536;

struct DocFree {
  void operator()(yyjson_doc* doc) const { yyjson_doc_free(doc); }
};
using Document = std::unique_ptr<yyjson_doc, DocFree>;

// The header line after `magic`: the JSON document, and where the columns
// start; false where the bytes do not start so.
bool header_of(const std::string& bytes, const char* magic, Document* header, std::size_t* columns_start) {
  const std::size_t magic_size = std::strlen(magic);
  if (!kLittleEndian || bytes.compare(0, magic_size, magic) != 0) return false;
  const std::size_t end = bytes.find('\n', magic_size);
  if (end == std::string::npos || end - magic_size > kLongestHeader) return false;
  std::string text = bytes.substr(magic_size, end - magic_size);
  header->reset(yyjson_read(text.data(), text.size(), 0));
  *columns_start = end + 1;
  return *header != nullptr && yyjson_is_obj(yyjson_doc_get_root(header->get()));
}

yyjson_val* field(const Document& header, const char* name) {
  return yyjson_obj_get(yyjson_doc_get_root(header.get()), name);
}

bool is_count(yyjson_val* value) { return yyjson_is_uint(value) || (yyjson_is_sint(value) && yyjson_get_sint(value) >= 0); }

bool same_identity(yyjson_val* list, const FileIdentity& identity) {
  const std::int64_t fields[kIdentityFields] = {identity.device, identity.inode, identity.size, identity.mtime_ns,
                                                identity.ctime_ns};
  if (!yyjson_is_arr(list) || yyjson_arr_size(list) != kIdentityFields) return false;
  for (std::size_t k = 0; k < kIdentityFields; ++k) {
    yyjson_val* value = yyjson_arr_get(list, k);
    if (!yyjson_is_int(value) || yyjson_get_sint(value) != fields[k]) return false;
  }
  return true;
}

bool same_text(yyjson_val* value, const std::string& text) {
  return yyjson_is_str(value) && yyjson_get_len(value) == text.size() &&
         std::memcmp(yyjson_get_str(value), text.data(), text.size()) == 0;
}

// A key as the header holds it: the list's key is hex, so it needs no
// escapes; any other is refused (nothing is written).
bool plain_key(const std::string& key) {
  for (char c : key)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

// The header's start, as the host's JSON writer writes it.
std::string header_start(const FileIdentity& cache, const std::string& key) {
  return "{\"cache\": [" + std::to_string(cache.device) + ", " + std::to_string(cache.inode) + ", " +
         std::to_string(cache.size) + ", " + std::to_string(cache.mtime_ns) + ", " + std::to_string(cache.ctime_ns) +
         "], \"key\": \"" + key + "\"";
}

template <class T>
void append_column(std::string* out, const std::vector<T>& values) {
  out->append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <class T>
void read_column(const char* at, std::size_t count, std::vector<T>* values) {
  values->resize(count);
  if (count) std::memcpy(values->data(), at, count * sizeof(T));
}

std::array<std::array<std::uint32_t, 256>, 8> crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (std::uint32_t n = 0; n < 256; ++n)
    for (int t = 1; t < 8; ++t) tables[t][n] = (tables[t - 1][n] >> 8) ^ tables[0][tables[t - 1][n] & 0xff];
  return tables;
}

}  // namespace

std::uint32_t crc32(const char* data, std::size_t size) {
  static const std::array<std::array<std::uint32_t, 256>, 8> t = crc_tables();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  std::uint32_t c = 0xffffffffu;
  // Eight bytes a step, as zlib's braided form does.
  for (; size >= 8 && kLittleEndian; size -= 8, p += 8) {
    std::uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + 4, 4);
    low ^= c;
    c = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^
        t[3][high & 0xff] ^ t[2][(high >> 8) & 0xff] ^ t[1][(high >> 16) & 0xff] ^ t[0][high >> 24];
  }
  for (; size > 0; --size) c = t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::string identities_bytes(const FileIdentity& cache, const std::string& key,
                             const std::vector<FileIdentity>& record) {
  if (!kLittleEndian || !plain_key(key)) return std::string();
  std::string out = std::string(kIdentitiesMagic) + header_start(cache, key) + "}\n";
  append_column(&out, record);
  return out;
}

bool read_identities(const std::string& bytes, const FileIdentity& cache, const std::string& key, std::size_t count,
                     std::vector<FileIdentity>* record) {
  Document header;
  std::size_t start;
  if (!header_of(bytes, kIdentitiesMagic, &header, &start) || bytes.size() - start != count * sizeof(FileIdentity) ||
      !same_identity(field(header, "cache"), cache) || !same_text(field(header, "key"), key))
    return false;
  read_column(bytes.data() + start, count, record);
  return true;
}

std::string derived_table_bytes(const FileIdentity& cache, const std::string& key, int host,
                                const FlatObjects& flat) {
  if (!kLittleEndian || !plain_key(key)) return std::string();
  std::string columns;
  append_column(&columns, flat.boxes);
  append_column(&columns, flat.image);
  append_column(&columns, flat.object_class);
  append_column(&columns, flat.difficult);
  std::string sizes, texts;
  for (const std::string& name : flat.names) {
    columns += name;
    sizes += (sizes.empty() ? "" : ", ") + std::to_string(name.size());
    texts += std::string(texts.empty() ? "" : ", ") + (host == 3 ? "true" : "false");
  }
  std::string header = header_start(cache, key) + ", \"host\": " + std::to_string(host) +
                       ", \"objects\": " + std::to_string(flat.image.size()) + ", \"names\": [" + sizes +
                       "], \"texts\": [" + texts + "], \"crc\": " + std::to_string(crc32(columns.data(), columns.size())) +
                       "}";
  // Spaces after the header put the columns on 8-byte boundaries of the
  // file (where a reader may take them in place), as in the files of
  // earlier releases.
  const std::size_t magic_size = std::strlen(kTableMagic);
  header.append((8 - (magic_size + header.size() + 1) % 8) % 8, ' ');
  return std::string(kTableMagic) + header + "\n" + columns;
}

bool read_derived_table(const std::string& bytes, const FileIdentity& cache, const std::string& key, int host,
                        FlatObjects* flat) {
  Document header;
  std::size_t start;
  if (!header_of(bytes, kTableMagic, &header, &start) || !same_identity(field(header, "cache"), cache) ||
      !same_text(field(header, "key"), key))
    return false;
  yyjson_val* host_field = field(header, "host");
  yyjson_val* objects = field(header, "objects");
  yyjson_val* names = field(header, "names");
  yyjson_val* texts = field(header, "texts");
  yyjson_val* crc = field(header, "crc");
  if (!yyjson_is_int(host_field) || yyjson_get_sint(host_field) != host || !is_count(objects) ||
      !yyjson_is_arr(names) || !yyjson_is_arr(texts) || yyjson_arr_size(names) != yyjson_arr_size(texts) ||
      !is_count(crc))
    return false;
  const std::size_t count = yyjson_get_uint(objects);
  std::vector<std::size_t> name_sizes;
  std::size_t name_bytes = 0;
  for (std::size_t k = 0; k < yyjson_arr_size(names); ++k) {
    yyjson_val* size = yyjson_arr_get(names, k);
    yyjson_val* text = yyjson_arr_get(texts, k);
    // Names are this host's str: text on 3.x, bytes on 2.7.
    if (!is_count(size) || !yyjson_is_bool(text) || yyjson_get_bool(text) != (host == 3)) return false;
    name_sizes.push_back(yyjson_get_uint(size));
    name_bytes += name_sizes.back();
  }
  const std::size_t per_object = 4 * sizeof(double) + sizeof(std::int64_t) + sizeof(std::int32_t) + 1;
  if (count > bytes.size() / per_object || bytes.size() - start != count * per_object + name_bytes ||
      crc32(bytes.data() + start, bytes.size() - start) != yyjson_get_uint(crc))
    return false;
  const char* at = bytes.data() + start;
  read_column(at, 4 * count, &flat->boxes);
  at += 4 * count * sizeof(double);
  read_column(at, count, &flat->image);
  at += count * sizeof(std::int64_t);
  read_column(at, count, &flat->object_class);
  at += count * sizeof(std::int32_t);
  read_column(at, count, &flat->difficult);
  at += count;
  flat->names.clear();
  for (std::size_t size : name_sizes) {
    flat->names.emplace_back(at, size);
    at += size;
  }
  const std::int32_t classes = static_cast<std::int32_t>(flat->names.size());
  for (std::int32_t c : flat->object_class)
    if (c < -1 || c >= classes) return false;
  return true;
}

}  // namespace cache
}  // namespace detscore
