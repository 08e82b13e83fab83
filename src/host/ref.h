// Ref: the single owner of a host object reference.
//
// A Ref owns exactly one strong reference, or nothing. It is move-only and is
// made only through the named constructors, so every acquisition says whether
// it takes over a new reference (steal) or adds one to a borrowed pointer
// (borrow). A NULL from the host means that the host has set an exception;
// both constructors turn it into HostError.
#pragma once
#include "host/python.h"
#include "host/error.h"

#include <cstddef>

namespace host {

// A reference count change on a pointer that may be NULL.
inline void add_reference_maybe(PyObject* p) noexcept {
  if (p != nullptr) Py_INCREF(p);
}
inline void drop_reference_maybe(PyObject* p) noexcept {
  if (p != nullptr) Py_DECREF(p);
}

class Ref {
 public:
  // Takes over a new reference. NULL throws HostError (host error is set).
  static Ref steal(PyObject* p) {
    if (p == nullptr) throw HostError();
    return Ref(p);
  }
  // Adds a reference to a borrowed pointer. NULL throws HostError.
  static Ref borrow(PyObject* p) {
    if (p == nullptr) throw HostError();
    Py_INCREF(p);
    return Ref(p);
  }
  // Takes over a new reference that may be NULL without an error set
  // (lookups that report "absent" that way).
  static Ref steal_maybe(PyObject* p) { return Ref(p); }
  static Ref borrow_maybe(PyObject* p) {
    add_reference_maybe(p);
    return Ref(p);
  }
  static Ref none() { return borrow(Py_None); }

  Ref() noexcept = default;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      drop_reference_maybe(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { drop_reference_maybe(p_); }

  // A second owner of the same object.
  Ref share() const { return borrow_maybe(p_); }

  PyObject* get() const noexcept { return p_; }
  // Borrowed view, so that a Ref can be handed to the host's C calls.
  explicit operator PyObject*() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives the reference to the caller (for returning to the host).
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A borrowed argument of a host operation: a raw borrowed pointer, or a Ref
// that stays the owner. Host operations take it, so that a Ref is handed
// on without its own conversion to a raw pointer, which is explicit.
class Borrowed {
 public:
  Borrowed(PyObject* p) noexcept : p_(p) {}            // NOLINT: implicit by design
  Borrowed(const Ref& owner) noexcept : p_(owner.get()) {}  // NOLINT: implicit by design
  Borrowed(std::nullptr_t) noexcept : p_(nullptr) {}   // NOLINT: implicit by design
  PyObject* get() const noexcept { return p_; }
  operator PyObject*() const noexcept { return p_; }  // NOLINT: a borrowed pointer already

 private:
  PyObject* p_;
};

}  // namespace host
