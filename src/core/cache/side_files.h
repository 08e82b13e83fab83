// The two files that score keeps beside annots.pkl, which the classic
// function never reads or writes (its leftovers are named otherwise):
//
// - the identities file, `annots.pkl.identities`: per listed annotation
//   file, in list order, the identity (freshness.h) that its cached records
//   were last checked against, or kUnverified; for one version of the cache
//   and one image list (its key);
// - the derived table, `annots.pkl.table`: the objects that the native
//   reader read from one version of the cache for one image list, flat, so
//   that a later call loads them without a parse; for one host (whose
//   unpickler decides what a table holds).
//
// Each is a magic line, a JSON header line and the columns (little-endian);
// a file of another version, cache, list or host, or damaged, is none. No
// host types; no function throws but std::bad_alloc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cache/freshness.h"
#include "core/cache/listed_objects.h"

namespace detscore {
namespace cache {

constexpr const char* kIdentitiesFile = "annots.pkl.identities";
constexpr const char* kDerivedTableFile = "annots.pkl.table";

// An identity that no file has: the file is read and compared next time.
constexpr std::int64_t kUnverified = -2;

// The identities file's bytes; and its record for `cache` and `key` with
// `count` files (false where it is not that).
std::string identities_bytes(const FileIdentity& cache, const std::string& key,
                             const std::vector<FileIdentity>& record);
bool read_identities(const std::string& bytes, const FileIdentity& cache, const std::string& key, std::size_t count,
                     std::vector<FileIdentity>* record);

// The derived table's bytes for `host` (2 or 3; names are that host's str),
// and its objects for `cache`, `key` and `host` (false where it is not
// that, or is damaged: a checksum of its columns is in the header).
std::string derived_table_bytes(const FileIdentity& cache, const std::string& key, int host,
                                const FlatObjects& flat);
bool read_derived_table(const std::string& bytes, const FileIdentity& cache, const std::string& key, int host,
                        FlatObjects* flat);

// The CRC-32 of zlib and the host's zlib.crc32, which the derived tables
// of earlier releases carry.
std::uint32_t crc32(const char* data, std::size_t size);

}  // namespace cache
}  // namespace detscore
