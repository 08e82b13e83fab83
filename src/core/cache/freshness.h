// The one freshness rule of annots.pkl, for the classic function and the
// scoring API alike: a listed annotation file whose modification time is
// not earlier than the cache's may have changed since its records were
// written, and is read again. "Not earlier", not "later": an edit in the
// same timestamp tick as the cache's write leaves both times equal, and
// must still be seen. A file that cannot be stat'ed counts as unchanged
// (the image list, not the folder, says what is scored; reading it then
// raises the host's error). No host types; no function throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct stat;

namespace detscore {
namespace cache {

// A file modified at `modified` may have changed since a cache written at
// `written`.
inline bool possibly_changed(const timespec& modified, const timespec& written) {
  return modified.tv_sec != written.tv_sec ? modified.tv_sec > written.tv_sec : modified.tv_nsec >= written.tv_nsec;
}

// What tells one version of a file from another, as stat (following
// symlinks) gives it: a file that resolves elsewhere, is replaced, or is
// written has another identity. The change time too, which no one sets
// back: a rewrite in place that keeps the size and modification time still
// differs. Times in ns since 1970. All -1 when the file cannot be stat'ed.
// The one identity of the package: the listed files', the cache's and its
// side files', the detection files' and the image list's.
struct FileIdentity {
  std::int64_t device, inode, size, mtime_ns, ctime_ns;
};
constexpr std::size_t kIdentityFields = 5;
constexpr FileIdentity kNoIdentity{-1, -1, -1, -1, -1};

FileIdentity identity_of(const struct stat& status);

// File systems keep times in ticks (a few ms on ext4, 2 s on FAT): two
// writes in one tick can leave the same size and times. An identity stands
// for the content only once the file's last change is this long past (ns).
constexpr std::int64_t kSettledNs = 2000000000;
inline bool is_settled(const FileIdentity& identity, std::int64_t now_ns) {
  return now_ns - identity.ctime_ns >= kSettledNs;
}

// The identity of each of `paths`, on up to `threads` threads.
std::vector<FileIdentity> identities_of(const std::vector<std::string>& paths, unsigned threads);

// Whether no file of these identities may have changed since `written` (by
// possibly_changed; a file that could not be stat'ed counts as unchanged):
// the freshness verdict from the stats already taken.
bool none_possibly_changed(const std::vector<FileIdentity>& identities, const timespec& written);

}  // namespace cache
}  // namespace detscore
