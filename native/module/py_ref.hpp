// An owned reference to a Python object: released when it goes out of scope,
// on every path, so no error branch can leak or double-release. Limited API
// only. Destroying a non-empty PyRef needs the interpreter lock; code that
// may end a reference without it keeps raw pointers and releases them where
// it does hold the lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace torvel::module {

class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : p_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  // Takes over a reference the caller owns (a new reference from the C API),
  // null included: the usual "check for null" then reads `if (!ref)`.
  [[nodiscard]] static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  // Takes a reference of its own to an object the caller merely borrows.
  [[nodiscard]] static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference out; the caller owns it from now on.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(PyObject* o = nullptr) noexcept {
    PyObject* old = std::exchange(p_, o);
    Py_XDECREF(old);
  }

 private:
  explicit PyRef(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace torvel::module
