// The function type of Portal's members: binds as a method when read through
// an instance, binds its arguments like a Python function, and carries the
// usual function attributes.
#pragma once

#include "ref.hpp"
#include "traceback.hpp"

#include <span>

namespace velsora {

// What a member's body receives once its arguments are bound. Every pointer is
// borrowed from the call, which outlives the body.
struct MemberCall {
    PyObject* self;
    PyObject* const* func_args;  // `func` followed by `args`; members taking `func` only
    Py_ssize_t nfunc_args;
    PyObject* globals;           // the module's dictionary
    const Site& site;
};

struct Annotation {
    const char* name;
    const char* value;
};

// A member's description. Its parameters are (self), or (self, func, *args)
// when `takes_func` is set.
struct Member {
    const char* name;
    const char* doc;  // nullptr: no docstring
    bool takes_func;
    std::span<const Annotation> annotations;
    PyObject* (*body)(const MemberCall&);
};

// Readies the function type; idempotent.
int ready_function_type();

// A new function object for `member`, resolving its module-level names in
// `globals`.
Ref make_function(const Member& member, PyObject* globals);

}  // namespace velsora
