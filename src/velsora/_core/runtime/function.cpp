/*
 * Implements a callable Python type whose instances each wrap one Member description.
 * ready_function_type has to succeed before make_function allocates an instance. A call arrives in
 * function_vectorcall, where bind sorts positional and keyword arguments into a two-entry array;
 * the Member's body then gets them as a MemberCall, together with the globals and a Site for
 * traceback entries. Argument errors end in site.fail() without reaching the body.
 */
#include "function.hpp"

#include "texts.hpp"
#include "type_dict.hpp"

#include <algorithm>
#include <cstddef>

namespace velsora {

namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Borrowed and not reference-counted, so the Member must outlive the function object;
    // make_function stores the address it was given.
    const Member* member;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* globals;
    PyObject* entry_name;  // what its traceback entries are called
};

Function* as_function(PyObject* object) { return reinterpret_cast<Function*>(object); }

// The order is the index order of `bound`. required_count cuts the list short, so "func" is not a
// known name for members that take just self.
constexpr const char* parameter_names[] = {"self", "func"};

Py_ssize_t required_count(const Member& member) { return member.takes_func ? 2 : 1; }

// Sets the TypeError and returns -1, so that bind can return the call directly.
int wrong_count(const Member& member, Py_ssize_t given) {
    const Py_ssize_t required = required_count(member);
    PyErr_Format(PyExc_TypeError, text::wrong_count, member.name,
                 member.takes_func ? "at least" : "exactly", required, required == 1 ? "" : "s",
                 given);
    return -1;
}

Py_ssize_t parameter_index(const Member& member, PyObject* keyword) {
    for (Py_ssize_t i = 0; i < required_count(member); ++i) {
        if (PyUnicode_EqualToUTF8(keyword, parameter_names[i])) {
            return i;
        }
    }
    return -1;
}

// Keyword values follow the positional arguments in the same vector, entry i belonging to name i
// of kwnames. The result is borrowed, and nullptr means the keyword was not passed; no exception
// is set for that.
PyObject* keyword_value(PyObject* kwnames, PyObject* const* values, const char* parameter) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        if (PyUnicode_EqualToUTF8(PyTuple_GET_ITEM(kwnames, i), parameter)) {
            return values[i];
        }
    }
    return nullptr;
}

// Fills `bound` with the named parameters. Parameters missing by position are
// taken from the keywords in order, and the first still missing is reported
// with its own position (self counting as 0) as the number given; only then
// are the keywords checked, in the order they were passed.
int bind(const Member& member, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
         PyObject** bound) {
    const Py_ssize_t required = required_count(member);
    // With self as the one parameter, two positional arguments are an error reporting 2 given.
    // Members with `func` accept the surplus, which becomes `args`.
    if (nargs > required && !member.takes_func) {
        return wrong_count(member, nargs);
    }
    // For call(portal, f, 1, 2), nargs is 4 and required is 2, so two parameters are bound here
    // and the other two arguments stay in the caller's vector.
    const Py_ssize_t positional = std::min(nargs, required);
    if (positional > 0) {
        bound[0] = args[0];
    }
    if (positional > 1) {
        bound[1] = args[1];
    }
    // call(portal) starts at i = 1, finds no `func` and reports 1 given. With call(portal, func=f)
    // the same step takes f from the keywords.
    for (Py_ssize_t i = positional; i < required; ++i) {
        bound[i] = kwnames ? keyword_value(kwnames, args + nargs, parameter_names[i]) : nullptr;
        if (!bound[i]) {
            return wrong_count(member, i);
        }
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
        const Py_ssize_t index = parameter_index(member, keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, text::unexpected_keyword, member.name, keyword);
            return -1;
        }
        // The parameter was already filled by position: in call(portal, f, func=g), index 1 is
        // below positional 2.
        if (index < positional) {
            PyErr_Format(PyExc_TypeError, text::multiple_values, member.name, keyword);
            return -1;
        }
    }
    return 0;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    Function* self = as_function(callable);
    const Member& member = *self->member;
    const Site site(self->entry_name, self->globals);
    // nargsf can carry a flag bit beside the count, so it must be masked off before it is used as
    // a number.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* bound[2] = {};
    if (bind(member, args, nargs, kwnames, bound) < 0) {
        return site.fail();
    }
    // Extra positional arguments exist only when `func` came by position,
    // so `func` and `args` already lie side by side in the caller's vector.
    const bool contiguous = nargs > 1;
    // For call(portal, f, 1, 2), func_args is args + 1 with 3 entries. For call(portal, func=f),
    // nargs is 1, so the single entry is bound[1]. Nothing is copied, and both arrays stay valid
    // until the body returns.
    const MemberCall call{
        .self = bound[0],
        .func_args = contiguous ? args + 1 : bound + 1,
        .nfunc_args = contiguous ? nargs - 1 : 1,
        .globals = self->globals,
        .site = site,
    };
    return member.body(call);
}

// Reading through the class gives the function itself; reading through an instance gives a bound
// method that puts the instance first in the arguments.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    if (!instance || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* text_signature(PyObject* self, void*) {
    return PyUnicode_FromString(as_function(self)->member->takes_func ? "(self, func, *args)"
                                                                      : "(self)");
}

// Visits each reference the object owns, so that the collector can see cycles, for example through
// the globals that hold the class. A new owned field must be added here, in function_clear and in
// make_function.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->entry_name);
    return 0;
}

// Py_CLEAR empties a slot before dropping its reference, so running this again, as deallocation
// does after a collection, releases nothing twice.
int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->entry_name);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracked first, so that a collection started by the releases below cannot traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

// With Py_T_OBJECT_EX an empty slot reads as AttributeError. Just __module__ and __doc__ lack
// Py_READONLY and can be reassigned from Python.
PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(Function, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(Function, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(Function, doc), 0, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(Function, annotations), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {},
};

PyGetSetDef function_getset[] = {
    {"__text_signature__", text_signature, nullptr, nullptr, nullptr},
    {},
};

// The host's header initialiser leaves the remaining slots to zero-initialisation.
#ifdef __GNUC__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
PyTypeObject function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#ifdef __GNUC__
#pragma GCC diagnostic pop
#endif

}  // namespace

int ready_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) {
        return 0;
    }
    PyTypeObject& t = function_type;
    if (!t.tp_dict) {  // a failed PyType_Ready leaves it, filled in part
        t.tp_dict = type_dict().release();
        if (!t.tp_dict) {
            return -1;
        }
    }
    t.tp_name = "portal_function";
    t.tp_basicsize = sizeof(Function);
    // Py_TPFLAGS_METHOD_DESCRIPTOR promises that calling the function with the instance as first
    // argument equals binding and then calling. The interpreter uses this to skip the bound
    // method, so function_get and function_vectorcall must keep agreeing.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    // Routes ordinary tp_call calls through the instance's vectorcall field, so both ways of
    // calling share one argument binding.
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = function_get;
    t.tp_repr = function_repr;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_dealloc = function_dealloc;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    return PyType_Ready(&t);
}

// Everything that can fail comes before or at the allocation. The fields of a fresh object are
// uninitialised, and deallocating it half filled would release garbage pointers.
Ref make_function(const Member& member, PyObject* globals) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return {};
    }
    for (const Annotation& a : member.annotations) {
        // Annotation values are stored as plain strings and are not evaluated.
        Ref value = Ref::steal(PyUnicode_FromString(a.value));
        if (!value || PyDict_SetItemString(annotations.get(), a.name, value.get()) < 0) {
            return {};
        }
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(member.name));
    Ref qualname = Ref::steal(PyUnicode_FromFormat("Portal.%s", member.name));
    Ref module = Ref::steal(PyUnicode_FromString(text::module_name));
    Ref doc = Ref::borrow(Py_None);
    if (member.doc) {
        doc = Ref::steal(PyUnicode_FromString(member.doc));
    }
    Ref entry_name =
        Ref::steal(PyUnicode_FromFormat("%s.Portal.%s", text::module_name, member.name));
    // One check covers all the strings: a failed one leaves its Ref empty, and the others are
    // released on return.
    if (!name || !qualname || !module || !doc || !entry_name) {
        return {};
    }
    Function* f = PyObject_GC_New(Function, &function_type);
    if (!f) {
        return {};
    }
    f->vectorcall = function_vectorcall;
    f->member = &member;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->doc = doc.release();
    f->annotations = annotations.release();
    f->globals = Py_NewRef(globals);
    f->entry_name = entry_name.release();
    // Tracking comes last because function_traverse reads the fields as soon as the collector
    // knows the object.
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace velsora
