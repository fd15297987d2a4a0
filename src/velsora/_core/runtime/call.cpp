// Portal.call: running a coroutine function on the portal's loop.
#include "attributes.hpp"
#include "context.hpp"
#include "members.hpp"
#include "names.hpp"
#include "texts.hpp"

namespace velsora::members {

namespace {

const Annotation call_annotations[] = {
    {"func", text::func_annotation},
    {"args", "Any"},
    {"return", "T"},
};

// Raises `raised` as a raise statement would.
void raise_object(PyObject* raised) {
    // An instance keeps its own type and value. A class is first called with no arguments, and
    // anything else becomes a TypeError, so an exception is set on every return.
    if (PyExceptionInstance_Check(raised)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
        return;
    }
    if (!PyExceptionClass_Check(raised)) {
        PyErr_SetString(PyExc_TypeError, text::bad_raise);
        return;
    }
    Ref instance = Ref::steal(PyObject_CallNoArgs(raised));
    if (!instance) {
        return;
    }
    // Calling an exception class can still yield another kind of object, since a class may
    // override __new__.
    if (!PyExceptionInstance_Check(instance.get())) {
        PyErr_Format(PyExc_TypeError, text::bad_exception_instance, raised,
                     Py_TYPE(instance.get()));
        return;
    }
    PyErr_SetObject(raised, instance.get());
}

// Raises the PortalClosedError that fits the process the call runs in.
void refuse(const MemberCall& c) {
    // A negative answer means the process check itself raised, and that exception stands in place
    // of PortalClosedError.
    const int forked = in_another_process(c);
    if (forked < 0) {
        return;
    }
    Ref error_class = lookup_global(c.globals, Global::PortalClosedError);
    Ref error = error_class
                    ? Ref::steal(PyObject_CallOneArg(
                          error_class.get(), forked ? names.forked_message : names.closed_message))
                    : Ref();
    if (error) {
        raise_object(error.get());
    }
}

// _portal.call(func, *args), the method looked up as getattr would and called
// without making a bound method.
Ref run_on_portal(PyObject* portal, const MemberCall& c) {
    constexpr Py_ssize_t room = 8;
    // The portal takes args[0], so up to 7 values fit in the array: with 7, the last lands in
    // args[7]. An eighth would overrun it, so 8 or more go through a bound method and use
    // c.func_args in place.
    if (c.nfunc_args >= room) {
        Ref run = get_attr(portal, names.call);
        return run ? Ref::steal(PyObject_Vectorcall(run.get(), c.func_args, c.nfunc_args, nullptr))
                   : Ref();
    }
    PyObject* args[room];
    args[0] = portal;
    for (Py_ssize_t i = 0; i < c.nfunc_args; ++i) {
        args[i + 1] = c.func_args[i];
    }
    return Ref::steal(PyObject_VectorcallMethod(names.call, args, c.nfunc_args + 1, nullptr));
}

// Evaluates cast(T, self._portal.call(func, *args)) in Python's order: cast and T are resolved
// first, so a missing name raises NameError before the coroutine function is handed over.
Ref hand_over(const MemberCall& c) {
    Ref cast = lookup_global(c.globals, Global::cast);
    Ref type_var = cast ? lookup_global(c.globals, Global::T) : Ref();
    static FieldSite portal_site;
    Ref portal = type_var ? get_field(c.self, names.portal_field, portal_site) : Ref();
    Ref result = portal ? run_on_portal(portal.get(), c) : Ref();
    if (!result) {
        return result;
    }
    PyObject* cast_args[] = {type_var.get(), result.get()};
    return Ref::steal(PyObject_Vectorcall(cast.get(), cast_args, 2, nullptr));
}

PyObject* call_body(const MemberCall& c) {
    static FieldSite closed_site;
    Ref closed = get_field(c.self, names.closed_field, closed_site);
    if (!closed) {
        return c.site.fail();
    }
    // The usual False is settled by identity. Any other value goes through its truth test, which
    // can raise and give -1.
    const int is_closed = closed.get() == Py_False ? 0 : PyObject_IsTrue(closed.get());
    if (is_closed != 0) {
        if (is_closed > 0) {
            refuse(c);
        }
        return c.site.fail();
    }

    Ref result = hand_over(c);
    if (result) {
        return result.release();
    }
    // Other exceptions, the coroutine's own included, pass through and leave the Portal open.
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        return c.site.fail();
    }
    // The user gave up waiting: close before the interrupt propagates, so that
    // the coroutine does not go on running in the background.
    c.site.add();
    // Taking the exception clears the error indicator, which must be empty while close runs Python
    // code.
    Ref interrupt = Ref::steal(PyErr_GetRaisedException());
    {
        // If close raises, its exception replaces the interrupt and carries it as context.
        Handling handling(interrupt.get());
        if (!Ref::steal(PyObject_CallMethodNoArgs(c.self, names.close))) {
            return c.site.fail();
        }
    }
    PyErr_SetRaisedException(interrupt.release());
    return c.site.fail();
}

}  // namespace

const Member call{"call", text::call_doc, true, call_annotations, call_body};

}  // namespace velsora::members
