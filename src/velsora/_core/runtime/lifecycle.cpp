// Portal construction, closing, the fork hook and the `closed` property.
#include "attributes.hpp"
#include "context.hpp"
#include "members.hpp"
#include "names.hpp"
#include "texts.hpp"

namespace velsora::members {

namespace {

const Annotation returns_none[] = {{"return", "None"}};
const Annotation returns_bool[] = {{"return", "bool"}};

// Every field and method is reached through the instance's attribute protocol,
// so that subclasses overriding any of them are honoured.

PyObject* init_body(const MemberCall& c) {
    const Names& n = names;
    PyObject* self = c.self;

    Ref threading = lookup_global(c.globals, Global::threading);
    if (!threading) {
        return c.site.fail();
    }
    Ref lock = call_method(threading, n.Lock);
    if (!lock || PyObject_SetAttr(self, n.lock_field, lock.get()) < 0) {
        return c.site.fail();
    }
    if (PyObject_SetAttr(self, n.closed_field, Py_False) < 0) {
        return c.site.fail();
    }
    Ref os = lookup_global(c.globals, Global::os);
    if (!os) {
        return c.site.fail();
    }
    Ref pid = call_method(os, n.getpid);
    if (!pid || PyObject_SetAttr(self, n.pid_field, pid.get()) < 0) {
        return c.site.fail();
    }

    Ref start = lookup_global(c.globals, Global::start_blocking_portal);
    if (!start) {
        return c.site.fail();
    }
    Ref manager = call_no_args(start);
    if (!manager || PyObject_SetAttr(self, n.cm_field, manager.get()) < 0) {
        return c.site.fail();
    }
    Ref stored = get_attr(self, n.cm_field);
    if (!stored) {
        return c.site.fail();
    }
    // From here on the provider's loop thread runs.
    Ref portal = call_method(stored, n.enter);
    if (!portal || PyObject_SetAttr(self, n.portal_field, portal.get()) < 0) {
        return c.site.fail();
    }

    Ref atexit = lookup_global(c.globals, Global::atexit);
    Ref register_exit = atexit ? get_attr(atexit, n.register_) : Ref();
    Ref close = register_exit ? get_attr(self, n.close) : Ref();
    if (!close || !Ref::steal(PyObject_CallOneArg(register_exit.get(), close.get()))) {
        return c.site.fail();
    }

    os = lookup_global(c.globals, Global::os);
    const int forks = os ? PyObject_HasAttrWithError(os.get(), n.register_at_fork) : -1;
    if (forks < 0) {
        return c.site.fail();
    }
    if (forks) {
        os = lookup_global(c.globals, Global::os);
        Ref register_fork = os ? get_attr(os, n.register_at_fork) : Ref();
        Ref hook = register_fork ? get_attr(self, n.invalidate_after_fork) : Ref();
        PyObject* keyword_values[] = {hook.get()};
        if (!hook || !Ref::steal(PyObject_Vectorcall(register_fork.get(), keyword_values, 0,
                                                     n.after_in_child))) {
            return c.site.fail();
        }
    }
    Py_RETURN_NONE;
}

PyObject* invalidate_body(const MemberCall& c) {
    // Runs in the child right after fork, where `_lock` may be held by a thread
    // that was not copied: taking it could hang forever.
    if (PyObject_SetAttr(c.self, names.closed_field, Py_True) < 0) {
        return c.site.fail();
    }
    Py_RETURN_NONE;
}

// 1 when the Portal was already closed, 0 when this call closed it, -1 on error.
int mark_closed(PyObject* self) {
    Ref closed = get_attr(self, names.closed_field);
    const int was_closed = closed ? PyObject_IsTrue(closed.get()) : -1;
    if (was_closed != 0) {
        return was_closed;
    }
    return PyObject_SetAttr(self, names.closed_field, Py_True);
}

Ref stop_remaining_tasks(PyObject* self) {
    Ref portal = get_attr(self, names.portal_field);
    Ref call = portal ? get_attr(portal, names.call) : Ref();
    Ref again = call ? get_attr(self, names.portal_field) : Ref();
    Ref stop = again ? get_attr(again, names.stop) : Ref();
    if (!stop) {
        return {};
    }
    PyObject* args[] = {stop.get(), Py_True};
    return Ref::steal(PyObject_Vectorcall(call.get(), args, 2, nullptr));
}

Ref exit_provider(PyObject* self) {
    Ref manager = get_attr(self, names.cm_field);
    Ref exit = manager ? get_attr(manager, names.exit) : Ref();
    return exit ? Ref::steal(PyObject_Call(exit.get(), names.three_nones, nullptr)) : Ref();
}

// Runs `step` inside contextlib.suppress(Exception): an Exception it raises is
// dropped, anything else (KeyboardInterrupt, SystemExit) propagates.
int suppressed(const MemberCall& c, Ref (*step)(PyObject*)) {
    Ref contextlib = lookup_global(c.globals, Global::contextlib);
    Ref guard = contextlib ? Ref::steal(PyObject_CallMethodOneArg(contextlib.get(), names.suppress,
                                                                  PyExc_Exception))
                           : Ref();
    With suppressing;
    if (!guard || suppressing.enter(guard.get()) < 0) {
        return -1;
    }
    return step(c.self) ? suppressing.leave() : suppressing.leave_raising(c.site);
}

// What the stop raised past the suppression (a second Ctrl-C while it waited
// for the cancellation, say) must not skip the context's exit: the Portal is
// marked closed, so no later close would exit it. The exit runs with that
// exception being handled, and the exception goes on once the exit is done;
// swallowing a Ctrl-C would leave the user no way out.
PyObject* exit_then_reraise(const MemberCall& c) {
    c.site.add();
    Ref stopping = Ref::steal(PyErr_GetRaisedException());
    {
        Handling handling(stopping.get());
        if (suppressed(c, exit_provider) < 0) {
            return c.site.fail();
        }
    }
    PyErr_SetRaisedException(stopping.release());
    return c.site.fail();
}

PyObject* close_body(const MemberCall& c) {
    PyObject* self = c.self;
    Ref lock = get_attr(self, names.lock_field);
    With held;
    if (!lock || held.enter(lock.get()) < 0) {
        return c.site.fail();
    }
    const int was_closed = mark_closed(self);
    if (was_closed < 0 ? held.leave_raising(c.site) < 0 : held.leave() < 0) {
        return c.site.fail();
    }
    if (was_closed > 0) {
        Py_RETURN_NONE;
    }

    // In a forked child the loop thread does not exist, and the inherited
    // provider objects must not be touched.
    const int forked = in_another_process(c);
    if (forked < 0) {
        return c.site.fail();
    }
    if (forked) {
        Py_RETURN_NONE;
    }

    // Exiting the provider's context alone would wait for every coroutine still
    // running on the loop, callers that gave up (Ctrl-C) or that the exiting
    // interpreter will never collect among them; stopping with cancellation
    // first ends them. Each step is suppressed on its own so that a failure of
    // the first never skips the second.
    if (suppressed(c, stop_remaining_tasks) < 0) {
        return exit_then_reraise(c);
    }
    return suppressed(c, exit_provider) < 0 ? c.site.fail() : Py_NewRef(Py_None);
}

PyObject* closed_body(const MemberCall& c) {
    PyObject* closed = PyObject_GetAttr(c.self, names.closed_field);
    return closed ? closed : c.site.fail();
}

}  // namespace

int in_another_process(const MemberCall& c) {
    Ref os = lookup_global(c.globals, Global::os);
    Ref pid = os ? call_method(os, names.getpid) : Ref();
    Ref recorded = pid ? get_attr(c.self, names.pid_field) : Ref();
    Ref differs =
        recorded ? Ref::steal(PyObject_RichCompare(pid.get(), recorded.get(), Py_NE)) : Ref();
    return differs ? PyObject_IsTrue(differs.get()) : -1;
}

const Member init{"__init__", nullptr, false, returns_none, init_body};
const Member invalidate_after_fork{"_invalidate_after_fork", text::invalidate_doc, false,
                                   returns_none, invalidate_body};
const Member close{"close", nullptr, false, returns_none, close_body};
const Member closed{"closed", nullptr, false, returns_bool, closed_body};

}  // namespace velsora::members
