// Context managers entered and left by explicit calls, as a with statement
// would, and the "exception being handled" state around an except block.
#pragma once

#include "ref.hpp"
#include "traceback.hpp"

namespace velsora {

class With {
public:
    // Looks up __exit__ and then __enter__ on the type of `manager` (a missing
    // one is an AttributeError naming it), binds both to it, and calls
    // __enter__, discarding its result.
    int enter(PyObject* manager);

    // Normal exit: __exit__(None, None, None), its result ignored.
    int leave();

    // Exit with the exception being raised: the site records where it was
    // caught, and __exit__ receives its type, value and traceback while it is
    // the exception being handled. Returns 0 when __exit__ answered true and the
    // exception is dropped; otherwise -1 with either the same exception raised
    // again or __exit__'s own, whose context it then is.
    int leave_raising(const Site& site,
                      std::source_location where = std::source_location::current());

private:
    Ref exit_;
};

// Makes `exception` the one being handled (what sys.exception() returns) for
// the scope's life, so that whatever is raised meanwhile takes it as context.
class Handling {
public:
    explicit Handling(PyObject* exception) : previous_(Ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(exception);
    }
    ~Handling() {
        // The host reports the innermost frame's handled exception, or else the
        // nearest one below it (a coroutine's caller's). Writing that back into
        // a frame that had none would keep it alive there, so the scope's own
        // entry is cleared first and the old one written only where clearing
        // did not already bring it back.
        PyErr_SetHandledException(Py_None);
        Ref shown = Ref::steal(PyErr_GetHandledException());
        if (shown.get() != previous_.get()) {
            PyErr_SetHandledException(previous_ ? previous_.get() : Py_None);
        }
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    Ref previous_;
};

}  // namespace velsora
