#include "names.hpp"

#include "texts.hpp"

namespace velsora {

Names names;

namespace {

int intern(PyObject*& slot, const char* text) {
    if (!slot) {
        slot = PyUnicode_InternFromString(text);
    }
    return slot ? 0 : -1;
}

int keep(PyObject*& slot, PyObject* made) {
    if (!slot) {
        slot = made;
    } else {
        Py_XDECREF(made);
    }
    return slot ? 0 : -1;
}

}  // namespace

int build_names(PyObject* builtins) {
    if (!names.builtins) {
        names.builtins = Py_NewRef(builtins);
    }
    Names& n = names;
    const struct {
        PyObject*& slot;
        const char* text;
    } strings[] = {
        {n.atexit, "atexit"},
        {n.contextlib, "contextlib"},
        {n.os, "os"},
        {n.threading, "threading"},
        {n.start_blocking_portal, "start_blocking_portal"},
        {n.PortalClosedError, "PortalClosedError"},
        {n.cast, "cast"},
        {n.T, "T"},
        {n.TypeVar, "TypeVar"},
        {n.Lock, "Lock"},
        {n.getpid, "getpid"},
        {n.register_, "register"},
        {n.register_at_fork, "register_at_fork"},
        {n.suppress, "suppress"},
        {n.call, "call"},
        {n.stop, "stop"},
        {n.close, "close"},
        {n.invalidate_after_fork, "_invalidate_after_fork"},
        {n.enter, "__enter__"},
        {n.exit, "__exit__"},
        {n.portal_field, "_portal"},
        {n.cm_field, "_cm"},
        {n.lock_field, "_lock"},
        {n.closed_field, "_closed"},
        {n.pid_field, "_pid"},
    };
    for (const auto& s : strings) {
        if (intern(s.slot, s.text) < 0) {
            return -1;
        }
    }
    if (keep(n.init_entry, PyUnicode_FromString(text::init_entry)) < 0 ||
        keep(n.closed_message, PyUnicode_FromString(text::closed_message)) < 0 ||
        keep(n.forked_message, PyUnicode_FromString(text::forked_message)) < 0) {
        return -1;
    }
    return 0;
}

int build_constants() {
    Names& n = names;
    if (keep(n.three_nones, PyTuple_Pack(3, Py_None, Py_None, Py_None)) < 0) {
        return -1;
    }
    Ref keyword = Ref::steal(PyUnicode_InternFromString("after_in_child"));
    if (!keyword || keep(n.after_in_child, PyTuple_Pack(1, keyword.get())) < 0) {
        return -1;
    }
    return keep(n.portal_slots, PyTuple_Pack(5, n.portal_field, n.cm_field, n.lock_field,
                                             n.closed_field, n.pid_field));
}

Ref lookup_global(PyObject* globals, PyObject* name) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(globals, name, &value) != 0) {
        return Ref::steal(value);  // found, or the lookup failed
    }
    if (PyObject_GetOptionalAttr(names.builtins, name, &value) == 0) {
        PyErr_Format(PyExc_NameError, text::name_not_defined, name);
    }
    return Ref::steal(value);
}

}  // namespace velsora
