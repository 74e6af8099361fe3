// Reference owner for PyObject*.
//
// Rules of use: a function that returns PyObject* hands out a new reference
// unless its comment says "borrowed"; parameters are borrowed. A Ref is made
// only by Ref::steal (take over a new reference) or Ref::borrow (add one), so
// every place that takes ownership says so. release() gives the reference
// back to the caller, usually CPython.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ff {

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject *p) { return Ref(p); }
    static Ref borrow(PyObject *p) { Py_XINCREF(p); return Ref(p); }

    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept {
        PyObject *old = p_;
        p_ = o.p_;
        o.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const { return p_; }
    PyObject *release() { PyObject *p = p_; p_ = nullptr; return p; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject *p) : p_(p) {}
    PyObject *p_ = nullptr;
};

// Stores a new reference into an owned slot, releasing what it held.
inline void set_slot(PyObject *&slot, PyObject *value) { Py_XSETREF(slot, value); }

}  // namespace ff
