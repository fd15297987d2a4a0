/*
 * Enters and leaves a context manager through its special methods, keeping the bound __exit__ in
 * between. A caller runs enter first and, once that returned 0, either leave or leave_raising,
 * since both call the stored exit_. Failures come back as -1 with a Python exception set.
 */
#include "context.hpp"

#include "names.hpp"

namespace velsora {

namespace {

// A method looked up on the object's type, as the host does for special
// methods, and bound to the object.
Ref special_method(PyObject* object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object);
    // _PyType_Lookup: 3.13 has no public lookup along the MRO without binding.
    Ref found = Ref::borrow(_PyType_Lookup(type, name));
    if (!found) {
        PyErr_SetObject(PyExc_AttributeError, name);
        return {};
    }
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    // A class attribute without tp_descr_get, such as a callable instance, is used as it is and
    // receives no self.
    if (!bind) {
        return found;
    }
    return Ref::steal(bind(found.get(), object, reinterpret_cast<PyObject*>(type)));
}

}  // namespace

int With::enter(PyObject* manager) {
    Ref exit = special_method(manager, names.exit);
    if (!exit) {
        return -1;
    }
    Ref enter = special_method(manager, names.enter);
    if (!enter) {
        return -1;
    }
    if (!Ref::steal(PyObject_CallNoArgs(enter.get()))) {
        return -1;
    }
    // Stored after __enter__ succeeded, so a failed enter leaves exit_ untouched.
    exit_ = std::move(exit);
    return 0;
}

int With::leave() {
    return Ref::steal(PyObject_Call(exit_.get(), names.three_nones, nullptr)) ? 0 : -1;
}

int With::leave_raising(const Site& site, std::source_location where) {
    site.add(where);
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Handling handling(raised.get());
    Ref traceback = Ref::steal(PyException_GetTraceback(raised.get()));
    PyObject* details[] = {reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), raised.get(),
                           traceback ? traceback.get() : Py_None};
    Ref verdict = Ref::steal(PyObject_Vectorcall(exit_.get(), details, 3, nullptr));
    if (!verdict) {
        return -1;
    }
    const int dropped = PyObject_IsTrue(verdict.get());
    // A result of 1 drops the exception; -1 means the truth test itself raised, and that error
    // replaces `raised`.
    if (dropped != 0) {
        return dropped > 0 ? 0 : -1;
    }
    PyErr_SetRaisedException(raised.release());
    return -1;
}

}  // namespace velsora
