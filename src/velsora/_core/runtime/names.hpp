// Interned names and constant objects, built once in the exec step, and the
// lookup of module-level names that every member goes through.
#pragma once

#include "ref.hpp"

namespace velsora {

// The module-level names that members resolve at the moment of use.
enum class Global {
    atexit,
    contextlib,
    os,
    threading,
    start_blocking_portal,
    PortalClosedError,
    cast,
    T,
    TypeVar,
    count,
};

// Process-wide and never released: the module lives in one interpreter per
// process, and a release after that interpreter is gone would crash.
struct Names {
    PyObject* builtins;
    PyObject* globals[static_cast<int>(Global::count)];

    // Attributes.
    PyObject* Lock;
    PyObject* getpid;
    PyObject* register_;
    PyObject* register_at_fork;
    PyObject* suppress;
    PyObject* call;
    PyObject* stop;
    PyObject* close;
    PyObject* invalidate_after_fork;
    PyObject* enter;
    PyObject* exit;
    PyObject* portal_field;
    PyObject* cm_field;
    PyObject* lock_field;
    PyObject* closed_field;
    PyObject* pid_field;

    // Texts.
    PyObject* init_entry;       // names the import's traceback entry
    PyObject* closed_message;
    PyObject* forked_message;

    // Constants.
    PyObject* three_nones;      // what every normal context exit receives
    PyObject* after_in_child;   // keyword names of the fork-hook registration
    PyObject* portal_slots;
    PyObject* closed_error_bases;

    PyObject* global(Global which) const { return globals[static_cast<int>(which)]; }
    PyObject*& global(Global which) { return globals[static_cast<int>(which)]; }
};

// Valid once build_names() has succeeded.
extern Names names;

// Builds the strings; returns -1 with an exception set on failure. Safe to call
// again after a failed import: what was built stays.
int build_names(PyObject* builtins);

// Builds the tuples; same contract as build_names().
int build_constants();

// Lets lookup_global remember what it finds in `globals`, forgetting it on
// the dictionary's next change; where the host has no watcher left to give,
// nothing is remembered.
int watch_globals(PyObject* globals);

// What lookup_global found last in the watched dictionary (borrowed from it),
// for the names found there; the watcher forgets all of it before any change.
struct Remembered {
    PyObject* globals = nullptr;
    PyObject* values[static_cast<int>(Global::count)] = {};
};
extern Remembered remembered;

Ref lookup_global_slowly(PyObject* globals, Global which);

// The value of a module-level name: the module's dictionary first, then
// builtins, else NameError.
inline Ref lookup_global(PyObject* globals, Global which) {
    PyObject* known = remembered.values[static_cast<int>(which)];
    return known && globals == remembered.globals ? Ref::borrow(known)
                                                  : lookup_global_slowly(globals, which);
}

}  // namespace velsora
