#include "scoring/annotation_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/cache/cache_files.h"
#include "core/cache/freshness.h"
#include "core/cache/listed_objects.h"
#include "core/cache/side_files.h"
#include "core/io/regular_files.h"
#include "host/buffers.h"
#include "host/dialect.h"
#include "host/keywords.h"
#include "host/ops.h"
#include "host/text.h"
#include "scoring/schema.h"
#include "scoring/values.h"

namespace detscore {
namespace scoring {

namespace {

// One call of verified_table: the rules of the cache's life, each step
// where the one before it leaves the table in doubt (see verified_table).
class VerifiedTableCall {
 public:
  VerifiedTableCall(const host::Keywords& given, const host::RecordType& verified, const host::RecordType& table)
      : given_(given),
        verified_(verified),
        table_(table),
        cachedir_(bytes_of_buffer(given["cachedir"])),
        cachefile_(joined(cachedir_, "annots.pkl")),
        paths_(paths_of(given["paths"])),
        ids_(texts_of(given["image_ids"])),
        key_(key_of(given["key"])),
        threads_(thread_count(given["threads"])),
        reread_(host::truth(given["reread"])),
        now_ns_(host::as_long(given["now_ns"])),
        kept_(host::Ref::borrow(given["kept"])) {}

  host::Ref run() {
    std::vector<cache::FileIdentity> now;
    bool current = false;
    {
      host::WithoutLock unlocked;
      now = cache::identities_of(paths_, threads_);
      timespec written;
      current = cache::modification_time(cachefile_, &written) && cache::none_possibly_changed(now, written);
    }
    host::Ref truth = shared_table(current);
    const cache::FileIdentity cache_identity = identity_or_raise(cachefile_);
    std::vector<cache::FileIdentity> known;
    std::string recorded;
    if (!reread_ && io::read_regular_file(joined(cachedir_, cache::kIdentitiesFile), &recorded) &&
        cache::read_identities(recorded, cache_identity, key_, ids_.size(), &known) && same(known, now))
      return result(truth);
    // Records written by another tool may hold the files' values as text:
    // the host's comparison says which images still match the files.
    host::Ref compared = host::call(given_["compare"], {truth});
    if (!PyTuple_Check(compared.get()) || PyTuple_GET_SIZE(compared.get()) != 2)
      host::raise_type_error("compare: returns (fresh, alike)");
    host::Ref fresh = host::Ref::borrow(PyTuple_GET_ITEM(compared.get(), 0));
    host::BufferView alike(PyTuple_GET_ITEM(compared.get(), 1));
    if (alike.size() != ids_.size()) host::raise_value_error("compare: one alike byte per listed image");
    bool all_alike = true;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (alike.data()[i]) continue;
      all_alike = false;
      now[i] = {cache::kUnverified, cache::kUnverified, cache::kUnverified, cache::kUnverified, cache::kUnverified};
    }
    write_side_file(cache::kIdentitiesFile, cache::identities_bytes(cache_identity, key_, now), std::string());
    return result(all_alike ? truth : fresh);
  }

 private:
  static std::string bytes_of_buffer(PyObject* value) {
    host::BufferView view(value);
    return std::string(view.data(), view.size());
  }
  static std::string key_of(PyObject* value) {
    std::string key;
    if (!host::str_text(value, &key)) host::raise_type_error("key: a str");
    return key;
  }
  // os.path.join(folder, leaf)
  static std::string joined(const std::string& folder, const std::string& leaf) {
    if (folder.empty() || folder.back() == '/') return folder + leaf;
    return folder + "/" + leaf;
  }
  static bool same(const std::vector<cache::FileIdentity>& a, const std::vector<cache::FileIdentity>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cache::FileIdentity)) == 0;
  }
  // The identity of `path` (following symlinks), or the host's OSError.
  static cache::FileIdentity identity_or_raise(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) host::raise_os_error(errno, path);
    return cache::identity_of(status);
  }

  host::Ref result(const host::Ref& truth) {
    return verified_.make({truth, kept_, host::new_bool(parsed_)});
  }

  // The table of annots.pkl. The classic function owns that file (its
  // reading, freshness rule and safe replacement): where it is not current
  // for the listed images, the classic function's stage 1 brings it up to
  // date, as a classic call would find it; then it is read. Another process
  // may remove the file between its refresh and this read (a user clearing
  // the cache): then it is brought up to date once more.
  host::Ref shared_table(bool current) {
    struct stat status;
    if (current && ::stat(cachefile_.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      host::Ref truth = cache_file_table(false);
      if (truth) return truth;
    }
    for (int attempt = 1;; ++attempt) {
      host::call(given_["bring_up_to_date"]);
      host::Ref truth = cache_file_table(true);
      if (truth || attempt == 2) return truth ? std::move(truth) : cache_file_table(true, false);
    }
  }

  // The table in the cache file for the listed images; empty where the file
  // is gone (with `gone_is_empty`), or where the native reader does not take
  // it and `host_fallback` is false. A table read before from the same
  // version of the file is taken as it is: kept from the last call, or from
  // the derived table beside it.
  host::Ref cache_file_table(bool host_fallback, bool gone_is_empty = true) {
    struct stat status;
    if (::stat(cachefile_.c_str(), &status) != 0) {
      if (errno == ENOENT && gone_is_empty) return host::Ref();
      host::raise_os_error(errno, cachefile_);
    }
    cache::FileIdentity identity = cache::identity_of(status);
    if (!reread_) {
      host::Ref truth = kept_truth(identity);
      if (truth) return truth;
    }
    cache::FlatObjects flat;
    bool settled = true;
    host::Ref truth;
    std::string derived;
    if (!reread_ && io::read_regular_file(joined(cachedir_, cache::kDerivedTableFile), &derived) &&
        cache::read_derived_table(derived, identity, key_, kHost, &flat) && images_listed(flat)) {
      truth = host::call(given_["truth_of"], {table_of(flat, table_)});
    } else {
      std::string bytes;
      if (!read_cache_bytes(&bytes, &identity)) {
        if (errno == ENOENT && gone_is_empty) return host::Ref();
        host::raise_os_error(errno, cachefile_);
      }
      settled = cache::is_settled(identity, now_ns_);
      parsed_ = true;
      flat = cache::FlatObjects();
      const host::LoadForms& forms = host::load_forms();
      const cache::LoadRules rules{{forms.s_strings_must_be_ascii, forms.v_strings_must_be_ascii},
                                   forms.put_may_follow_mark};
      if (cache::read_listed_objects(bytes.data(), bytes.size(), rules, ids_, schema::kExactCoordinateLimit, &flat)) {
        if (settled)
          write_side_file(cache::kDerivedTableFile, cache::derived_table_bytes(identity, key_, kHost, flat),
                          cachefile_);
        truth = host::call(given_["truth_of"], {table_of(flat, table_)});
      } else if (host_fallback) {
        host::Ref data = host::new_bytes(bytes.data(), bytes.size());
        bytes = std::string();
        truth = host::call(given_["from_host"], {data});
      } else {
        return host::Ref();
      }
    }
    // Kept by identity only where it stands for the content (the settled rule).
    kept_ = settled ? host::new_tuple({host::new_tuple({identity_bytes(identity), given_["key"]}), truth})
                    : host::new_tuple({Py_None, Py_None});
    return truth;
  }

  // The kept truth where the pair names this version of the file and list.
  host::Ref kept_truth(const cache::FileIdentity& identity) {
    PyObject* kept = kept_.get();
    if (!PyTuple_Check(kept) || PyTuple_GET_SIZE(kept) != 2) return host::Ref();
    PyObject* marker = PyTuple_GET_ITEM(kept, 0);
    if (!PyTuple_Check(marker) || PyTuple_GET_SIZE(marker) != 2) return host::Ref();
    std::string key;
    if (!host::str_text(PyTuple_GET_ITEM(marker, 1), &key) || key != key_) return host::Ref();
    const host::Ref wanted = identity_bytes(identity);
    if (!host::truth(host::compare(PyTuple_GET_ITEM(marker, 0), wanted, Py_EQ))) return host::Ref();
    return host::Ref::borrow(PyTuple_GET_ITEM(kept, 1));
  }

  static host::Ref identity_bytes(const cache::FileIdentity& identity) {
    return host::new_bytes(reinterpret_cast<const char*>(&identity), sizeof(identity));
  }

  // Every object's image among the listed ones.
  bool images_listed(const cache::FlatObjects& flat) const {
    for (std::int64_t image : flat.image)
      if (image < 0 || static_cast<std::size_t>(image) >= ids_.size()) return false;
    return true;
  }

  // The cache file's bytes, and the identity of the bytes read (one stat of
  // the open file); false with errno set where it cannot be read.
  bool read_cache_bytes(std::string* bytes, cache::FileIdentity* identity) {
    host::WithoutLock unlocked;
    const int fd = ::open(cachefile_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status;
    bool read = ::fstat(fd, &status) == 0;
    if (read) {
      *identity = cache::identity_of(status);
      char buffer[1 << 16];
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          read = got == 0;
          break;
        }
        bytes->append(buffer, static_cast<std::size_t>(got));
      }
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return read;
  }

  // A side file written whole or not at all; a folder that refuses it only
  // means that the next call does that work again.
  void write_side_file(const char* leaf, const std::string& bytes, const std::string& mode_of) {
    if (bytes.empty()) return;
    host::WithoutLock unlocked;
    cache::write_whole(cachedir_, leaf, bytes.data(), bytes.size(), mode_of);
  }

#if PY_MAJOR_VERSION >= 3
  static constexpr int kHost = 3;
#else
  static constexpr int kHost = 2;
#endif

  const host::Keywords& given_;
  const host::RecordType& verified_;
  const host::RecordType& table_;
  const std::string cachedir_, cachefile_;
  const std::vector<std::string> paths_, ids_;
  const std::string key_;
  const unsigned threads_;
  const bool reread_;
  const std::int64_t now_ns_;
  host::Ref kept_;
  bool parsed_ = false;
};

}  // namespace

// verified_table(**schema::kVerifiedTableArguments) -> VerifiedTable: the
// one owner of the annotation cache's life for a score call. Each listed
// file's identity (device, inode, size, modification and change times) is
// compared with the one its cached records were last checked against
// (annots.pkl.identities); where any differs or is unknown, the files are
// read and compared (`compare`), and the records of the files are scored
// where they differ. A listed file that is gone has no identity, so it is
// read too: its absence is the error it would be without a cache. `reread`:
// nothing is taken on an identity alone.
host::Ref verified_table(PyObject* args, PyObject* kwargs, const host::RecordType& verified,
                         const host::RecordType& table) {
  const host::Keywords given(args, kwargs, "verified_table", schema::kVerifiedTableArguments);
  return VerifiedTableCall(given, verified, table).run();
}

}  // namespace scoring
}  // namespace detscore
