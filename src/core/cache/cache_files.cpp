/*
 * Handles the files around the annotation cache: modification times, temporary names, whole-file
 * replacement and the removal of leftovers. A cache temporary's name carries machine and pid,
 * which temporary_cache_leaf writes and writer_pid reads back, so the two must change together;
 * the cleanup relies on them to tell whether the writer still runs. Paths holding a NUL byte are
 * refused before the system call, since c_str() would be cut there and name another file.
 */
#include "core/cache/cache_files.h"

#include "core/cache/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace detscore {
namespace cache {

namespace {

// A full leaf reads .annots.pkl.node_a.4242.00000000000000ff.tmp, that is prefix, machine, pid,
// sixteen hex digits of the nonce, suffix.
const char kPrefix[] = ".annots.pkl.";
const char kSuffix[] = ".tmp";

std::string machine_name() {
  // Zero filled and passed one byte short, so the name ends in NUL even when gethostname truncates
  // it.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "localhost");
  std::string safe(name);
  // A dot separates the fields of the leaf and a slash would split the path, so node.a becomes
  // node_a.
  for (char& c : safe)
    if (c == '.' || c == '/') c = '_';
  return safe;
}

// The pid of a temporary leaf written on this machine, or -1.
long writer_pid(const char* leaf, const std::string& machine) {
  const std::size_t length = std::strlen(leaf);
  const std::size_t prefix = sizeof kPrefix - 1, suffix = sizeof kSuffix - 1;
  if (length <= prefix + machine.size() + suffix || std::strncmp(leaf, kPrefix, prefix) != 0 ||
      std::strcmp(leaf + length - suffix, kSuffix) != 0)
    return -1;
  const char* p = leaf + prefix;
  if (std::strncmp(p, machine.c_str(), machine.size()) != 0 || p[machine.size()] != '.') return -1;
  p += machine.size() + 1;
  char* end;
  // strtol reports overflow through errno, so an old value must be cleared first.
  errno = 0;
  const long pid = std::strtol(p, &end, 10);
  if (errno != 0 || end == p || *end != '.' || pid <= 0) return -1;
  return pid;
}

// Signal 0 only tests for existence. EPERM means a live process of another user, so ESRCH alone
// counts as gone.
bool process_is_gone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

bool modification_time(const std::string& path, timespec* time) {
  struct stat status;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0) return false;
  *time = status.st_mtim;
  return true;
}

// Opened once, so later lookups are relative to this directory even if its path is renamed. A
// failed open leaves -1, and then each lookup returns false.
FolderTimes::FolderTimes(const std::string& folder)
    : folder_(folder.find('\0') != std::string::npos
                  ? -1
                  : ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

FolderTimes::~FolderTimes() {
  if (folder_ >= 0) ::close(folder_);
}

bool FolderTimes::modification_time(const std::string& relative, timespec* time) const {
  struct stat status;
  if (relative.find('\0') != std::string::npos || !status_of(relative.c_str(), &status)) return false;
  *time = status.st_mtim;
  return true;
}

bool FolderTimes::status_of(const char* relative, struct stat* status) const {
  return folder_ >= 0 && relative[0] != '\0' && ::fstatat(folder_, relative, status, 0) == 0;
}

// The entry is examined without following links, since the watch decision is about the entry
// itself; a link's time then comes from its target by a second lookup. A name inside a subfolder
// is reported as not watched.
bool FolderTimes::modification_time(const std::string& relative, timespec* time, bool* watched) const {
  struct stat status;
  if (folder_ < 0 || relative.empty() || relative.find('\0') != std::string::npos ||
      ::fstatat(folder_, relative.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  *watched = relative.find('/') == std::string::npos && FolderWatch::covers(status);
  if (S_ISLNK(status.st_mode)) return modification_time(relative, time);
  *time = status.st_mtim;
  return true;
}

bool is_directory(const std::string& path) {
  struct stat status;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode);
}

std::string temporary_cache_leaf(unsigned long long nonce) {
  char tail[64];
  std::snprintf(tail, sizeof tail, ".%ld.%016llx", static_cast<long>(getpid()), nonce);
  return kPrefix + machine_name() + tail + kSuffix;
}

void copy_mode_and_group(const std::string& existing, const std::string& temporary) {
  struct stat status;
  if (existing.find('\0') != std::string::npos || temporary.find('\0') != std::string::npos ||
      ::stat(existing.c_str(), &status) != 0)
    return;
  // The group first: changing it may clear set-id bits that chmod then sets.
  if (::chown(temporary.c_str(), static_cast<uid_t>(-1), status.st_gid) != 0) errno = 0;
  if (::chmod(temporary.c_str(), status.st_mode & 07777) != 0) errno = 0;
}

namespace {

// One write may take only part of the data, so the loop goes on from where it stopped. A result of
// 0 counts as failure, or the loop could spin.
bool write_all(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// The data goes to a temporary in the same folder, which rename then puts in place in one step, so
// a reader opening the target gets the old or the new file, not a partly written one.
bool write_whole(const std::string& folder, const std::string& leaf, const char* data, std::size_t size,
                 const std::string& mode_of) {
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  const std::string target = prefix + leaf;
  const std::string temporary = prefix + "." + leaf + "." + std::to_string(static_cast<long>(getpid())) + kSuffix;
  if (target.find('\0') != std::string::npos) return false;
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) return false;
  const bool written = write_all(descriptor, data, size);
  // Some write errors surface only at close, so its result counts too.
  const bool closed = ::close(descriptor) == 0;
  if (written && closed && !mode_of.empty()) copy_mode_and_group(mode_of, temporary);
  if (written && closed && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
  // unlink may overwrite errno, so the value is kept for the caller.
  const int error = errno;
  ::unlink(temporary.c_str());
  errno = error;
  return false;
}

void remove_abandoned_temporaries(const std::string& folder, long min_age_seconds) {
  if (folder.find('\0') != std::string::npos) return;
  DIR* directory = ::opendir(folder.empty() ? "." : folder.c_str());
  if (directory == nullptr) return;
  const std::string machine = machine_name();
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(directory)) {
    const long pid = writer_pid(entry->d_name, machine);
    // A pid in use again by another process counts as running, so its file stays.
    if (pid < 0 || pid == static_cast<long>(getpid()) || !process_is_gone(pid)) continue;
    const std::string path = (folder.empty() ? std::string() : folder + "/") + entry->d_name;
    struct stat status;
    // lstat judges a link as a link, not by its target.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        now - status.st_mtime < min_age_seconds)
      continue;
    ::unlink(path.c_str());
  }
  ::closedir(directory);
  errno = 0;
}

}  // namespace cache
}  // namespace detscore
