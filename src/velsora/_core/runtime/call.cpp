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
    if (!PyExceptionInstance_Check(instance.get())) {
        PyErr_Format(PyExc_TypeError, text::bad_exception_instance, raised, Py_TYPE(instance.get()));
        return;
    }
    PyErr_SetObject(raised, instance.get());
}

// Raises the PortalClosedError that fits the process the call runs in.
void refuse(const MemberCall& c) {
    Ref os = lookup_global(c.globals, names.os);
    Ref pid = os ? call_method(os, names.getpid) : Ref();
    Ref recorded = pid ? get_attr(c.self, names.pid_field) : Ref();
    Ref differs = recorded ? Ref::steal(PyObject_RichCompare(pid.get(), recorded.get(), Py_NE))
                           : Ref();
    const int forked = differs ? PyObject_IsTrue(differs.get()) : -1;
    if (forked < 0) {
        return;
    }
    Ref error_class = lookup_global(c.globals, names.PortalClosedError);
    Ref error = error_class ? Ref::steal(PyObject_CallOneArg(
                                  error_class.get(),
                                  forked ? names.forked_message : names.closed_message))
                            : Ref();
    if (error) {
        raise_object(error.get());
    }
}

Ref hand_over(const MemberCall& c) {
    Ref cast = lookup_global(c.globals, names.cast);
    Ref type_var = cast ? lookup_global(c.globals, names.T) : Ref();
    Ref portal = type_var ? get_attr(c.self, names.portal_field) : Ref();
    Ref run = portal ? get_attr(portal, names.call) : Ref();
    if (!run) {
        return {};
    }
    Ref result = Ref::steal(PyObject_Vectorcall(run.get(), c.func_args, c.nfunc_args, nullptr));
    if (!result) {
        return {};
    }
    PyObject* cast_args[] = {type_var.get(), result.get()};
    return Ref::steal(PyObject_Vectorcall(cast.get(), cast_args, 2, nullptr));
}

PyObject* call_body(const MemberCall& c) {
    Ref closed = get_attr(c.self, names.closed_field);
    const int is_closed = closed ? PyObject_IsTrue(closed.get()) : -1;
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
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        return c.site.fail();
    }
    // The user gave up waiting: close before the interrupt propagates, so that
    // the coroutine does not go on running in the background.
    c.site.add();
    Ref interrupt = Ref::steal(PyErr_GetRaisedException());
    {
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
