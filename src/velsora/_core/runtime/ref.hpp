// The owning reference type of the module, and nothing else.
//
// Rules, kept everywhere in this extension:
// - Every reference the code owns lives in a Ref. Ref::steal() takes over a new
//   reference (what most C API calls return); Ref::borrow() takes a reference of
//   its own to a borrowed pointer.
// - A Ref is move-only and releases its reference in its destructor, so no path,
//   error paths included, has to count.
// - release() is used only to hand a value back to the interpreter.
// - A borrowed pointer is never held across a call that can run Python code;
//   take a Ref first.
#pragma once

#include <Python.h>

#include <utility>

namespace velsora {

class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref dying(std::move(*this));
        p_ = std::exchange(other.p_, nullptr);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) { return Ref(Py_XNewRef(p)); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace velsora
