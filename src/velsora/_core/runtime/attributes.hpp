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

// Where reading a field ends for one type: in the slot at `offset`, for as
// long as the type's version tag stays `version`. The host clears a type's tag
// (to 0) on every change to the type or its bases, and hands out a new one at
// the next lookup.
struct FieldSite {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Py_ssize_t offset = 0;
};

// A field read through the instance's attribute protocol, as get_attr does.
// Where that protocol would end in the member descriptor of a slot, the slot
// is read directly, and `site` remembers where it is.
inline Ref get_field(PyObject* self, PyObject* name, FieldSite& site) {
    PyTypeObject* type = Py_TYPE(self);
    if (type != site.type || type->tp_version_tag != site.version || site.version == 0) {
        site = {};
        // _PyType_Lookup: 3.13 has no public lookup along the MRO without binding.
        PyObject* descriptor = _PyType_Lookup(type, name);
        if (type->tp_getattro != PyObject_GenericGetAttr || !descriptor ||
            !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
            return get_attr(self, name);
        }
        const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
        if (member->type != Py_T_OBJECT_EX || (member->flags & Py_AUDIT_READ) ||
            !PyType_IsSubtype(type, PyDescr_TYPE(descriptor))) {
            return get_attr(self, name);
        }
        site = {type, type->tp_version_tag, member->offset};
    }
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + site.offset);
    return value ? Ref::borrow(value) : get_attr(self, name);  // an unset slot's AttributeError
}

inline Ref call_no_args(const Ref& callable) {
    return Ref::steal(PyObject_CallNoArgs(callable.get()));
}

// owner.name(): the attribute is read, then called.
inline Ref call_method(const Ref& owner, PyObject* name) {
    return Ref::steal(PyObject_CallMethodNoArgs(owner.get(), name));
}

}  // namespace velsora
