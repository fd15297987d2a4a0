// Short spellings of the attribute and call operations the members chain.
// Each returns an empty Ref with the exception set on failure.
#pragma once

#include "ref.hpp"

namespace velsora {

inline Ref get_attr(const Ref& owner, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(owner.get(), name));
}

inline Ref get_attr(PyObject* owner, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(owner, name));
}

inline Ref call_no_args(const Ref& callable) {
    return Ref::steal(PyObject_CallNoArgs(callable.get()));
}

// owner.name(): the attribute is read, then called.
inline Ref call_method(const Ref& owner, PyObject* name) {
    return Ref::steal(PyObject_CallMethodNoArgs(owner.get(), name));
}

}  // namespace velsora
