// Interned names and constant objects, built once in the exec step, and the
// lookup of module-level names that every member goes through.
#pragma once

#include "ref.hpp"

namespace velsora {

// Process-wide and never released: the module lives in one interpreter per
// process, and a release after that interpreter is gone would crash.
struct Names {
    PyObject* builtins;

    // Module-level names the members resolve at the moment of use.
    PyObject* atexit;
    PyObject* contextlib;
    PyObject* os;
    PyObject* threading;
    PyObject* start_blocking_portal;
    PyObject* PortalClosedError;
    PyObject* cast;
    PyObject* T;
    PyObject* TypeVar;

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
};

// Valid once build_names() has succeeded.
extern Names names;

// Builds the strings; returns -1 with an exception set on failure. Safe to call
// again after a failed import: what was built stays.
int build_names(PyObject* builtins);

// Builds the tuples; same contract as build_names().
int build_constants();

// The value of a module-level name: the module's dictionary first, then
// builtins, else NameError.
Ref lookup_global(PyObject* globals, PyObject* name);

}  // namespace velsora
