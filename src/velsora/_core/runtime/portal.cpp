// The extension module: its definition, the create and exec steps with the
// guards around them, and the module body that builds the namespace.
#include "attributes.hpp"
#include "function.hpp"
#include "members.hpp"
#include "names.hpp"
#include "texts.hpp"
#include "traceback.hpp"
#include "type_dict.hpp"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace velsora {

namespace {

// ── process-wide records ──
//
// The module keeps no per-module state. What it keeps belongs to the process:
// the interpreter that first created it, which is never forgotten, and the
// module whose exec step is running or has succeeded.
struct Records {
    int64_t interpreter = -1;
    PyObject* module = nullptr;
};
Records records;

// An embedding program may finalize the runtime and start another, whose
// interpreter IDs begin again; everything recorded (the module, emptied by
// finalization, and the objects built for it) belongs to the runtime that is
// gone. The recording interpreter carries a mark in its own state dictionary,
// which a new runtime's interpreter of the same ID lacks. Unlike an exit
// function of the runtime's (Py_AtExit holds 32), the mark cannot run out.
int mark_recording_interpreter(PyObject* state) {
    return PyDict_SetItemString(state, text::module_name, Py_True);
}

int is_recording_interpreter(PyObject* state) {
    PyObject* mark = nullptr;
    const int found = PyDict_GetItemStringRef(state, text::module_name, &mark);
    Ref owned = Ref::steal(mark);
    return found;
}

// ── module body ──

int bind(PyObject* globals, const char* name, const Ref& value) {
    return value ? PyDict_SetItemString(globals, name, value.get()) : -1;
}

// `import name`, taking the module from the table of loaded modules when it
// is already there.
int import_plain(PyObject* globals, const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) {
        return -1;
    }
    Ref module = Ref::steal(PyImport_GetModule(key.get()));
    // None in the table blocks the import: the import machinery reports it.
    if ((!module && !PyErr_Occurred()) || module.get() == Py_None) {
        module =
            Ref::steal(PyImport_ImportModuleLevelObject(key.get(), globals, nullptr, nullptr, 0));
    }
    return bind(globals, name, module);
}

// A loaded module that already has every name, or else nothing.
Ref loaded_with(PyObject* key, PyObject* from_list) {
    Ref module = Ref::steal(PyImport_GetModule(key));
    for (Py_ssize_t i = 0; module && i < PyTuple_GET_SIZE(from_list); ++i) {
        if (PyObject_HasAttrWithError(module.get(), PyTuple_GET_ITEM(from_list, i)) != 1) {
            module = Ref();
        }
    }
    PyErr_Clear();
    return module;
}

// One name of a from-import; a submodule loaded under that name stands in for
// a missing attribute, and every other failure reads as the name missing.
Ref import_name(PyObject* source, PyObject* name) {
    Ref value = get_attr(source, name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        const char* source_name = PyModule_GetName(source);
        Ref full =
            source_name ? Ref::steal(PyUnicode_FromFormat("%s.%U", source_name, name)) : Ref();
        if (full) {
            value = Ref::steal(PyImport_GetModule(full.get()));
        }
    }
    if (!value) {
        PyErr_Format(PyExc_ImportError, text::cannot_import, name);
    }
    return value;
}

// `from module import names...`
int import_from(PyObject* globals, const char* module, std::initializer_list<const char*> names) {
    Ref key = Ref::steal(PyUnicode_InternFromString(module));
    Ref from_list = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!key || !from_list) {
        return -1;
    }
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* item = PyUnicode_InternFromString(name);
        if (!item) {
            return -1;
        }
        PyTuple_SET_ITEM(from_list.get(), i++, item);
    }
    Ref source = loaded_with(key.get(), from_list.get());
    if (!source) {
        source = Ref::steal(
            PyImport_ImportModuleLevelObject(key.get(), globals, nullptr, from_list.get(), 0));
        if (!source) {
            return -1;
        }
    }
    i = 0;
    for (const char* name : names) {
        PyObject* requested = PyTuple_GET_ITEM(from_list.get(), i++);  // from_list keeps it
        if (bind(globals, name, import_name(source.get(), requested)) < 0) {
            return -1;
        }
    }
    return 0;
}

Ref make_class(const char* name, PyObject* bases, const Ref& dict) {
    Ref name_text = Ref::steal(PyUnicode_FromString(name));
    if (!name_text || !dict) {
        return {};
    }
    return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                   name_text.get(), bases, dict.get(), nullptr));
}

// The class dictionary's first entries, shared by both classes.
Ref class_dict(const char* qualname, const char* doc) {
    Ref dict = type_dict();
    Ref module = Ref::steal(PyUnicode_FromString(text::module_name));
    Ref qualname_text = Ref::steal(PyUnicode_FromString(qualname));
    Ref doc_text = Ref::steal(PyUnicode_FromString(doc));
    if (!dict || bind(dict.get(), "__module__", module) < 0 ||
        bind(dict.get(), "__qualname__", qualname_text) < 0 ||
        bind(dict.get(), "__doc__", doc_text) < 0) {
        return {};
    }
    return dict;
}

Ref make_closed_error() {
    return make_class("PortalClosedError", names.closed_error_bases,
                      class_dict("PortalClosedError", text::closed_error_doc));
}

Ref make_portal(PyObject* globals, PyObject* property) {
    Ref dict = class_dict("Portal", text::portal_doc);
    if (!dict || PyDict_SetItemString(dict.get(), "__slots__", names.portal_slots) < 0) {
        return {};
    }
    for (const Member* member :
         {&members::init, &members::invalidate_after_fork, &members::call, &members::close}) {
        if (bind(dict.get(), member->name, make_function(*member, globals)) < 0) {
            return {};
        }
    }
    Ref getter = make_function(members::closed, globals);
    Ref closed = getter ? Ref::steal(PyObject_CallOneArg(property, getter.get())) : Ref();
    if (bind(dict.get(), members::closed.name, closed) < 0) {
        return {};
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    return bases ? make_class("Portal", bases.get(), dict) : Ref();
}

int run_body(PyObject* globals, PyObject* property) {
    const auto from_anyio = {"BlockingPortal", "start_blocking_portal"};
    if (import_plain(globals, "atexit") < 0 || import_plain(globals, "contextlib") < 0 ||
        import_plain(globals, "os") < 0 || import_plain(globals, "threading") < 0 ||
        import_from(globals, "collections.abc", {"Callable", "Coroutine"}) < 0 ||
        import_from(globals, "typing", {"Any", "TypeVar", "cast"}) < 0 ||
        import_from(globals, "anyio.from_thread", from_anyio) < 0) {
        return -1;
    }
    Ref type_var = lookup_global(globals, Global::TypeVar);
    Ref t =
        type_var ? Ref::steal(PyObject_CallOneArg(type_var.get(), names.global(Global::T))) : Ref();
    if (bind(globals, "T", t) < 0 || bind(globals, "PortalClosedError", make_closed_error()) < 0 ||
        bind(globals, "Portal", make_portal(globals, property)) < 0) {
        return -1;
    }
    return bind(globals, "__test__", Ref::steal(PyDict_New()));
}

// ── create and exec ──

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    PyInterpreterState* current = PyInterpreterState_Get();
    const int64_t interpreter = PyInterpreterState_GetID(current);
    if (interpreter == -1) {
        return nullptr;
    }
    PyObject* state = PyInterpreterState_GetDict(current);  // the interpreter keeps it
    if (!state) {
        // No exception is set where an interpreter has no such dictionary.
        PyErr_NoMemory();
        return nullptr;
    }
    if (records.interpreter == -1) {
        if (mark_recording_interpreter(state) < 0) {
            return nullptr;
        }
        records.interpreter = interpreter;
    } else if (records.interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError, text::interpreter_changed);
        return nullptr;
    } else {
        const int recording = is_recording_interpreter(state);
        if (recording <= 0) {
            if (recording == 0) {
                PyErr_SetString(PyExc_ImportError, text::runtime_restarted);
            }
            return nullptr;
        }
    }
    if (records.module) {
        return Py_NewRef(records.module);
    }

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    Ref module = name ? Ref::steal(PyModule_NewObject(name.get())) : Ref();
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());  // the module keeps it alive
    const struct {
        const char* from;
        const char* to;
        bool none_allowed;
    } copied[] = {
        {"loader", "__loader__", true},
        {"origin", "__file__", true},
        {"parent", "__package__", true},
        {"submodule_search_locations", "__path__", false},
    };
    for (const auto& c : copied) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, c.from));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return nullptr;
            }
            PyErr_Clear();
        } else if ((c.none_allowed || value.get() != Py_None) &&
                   PyDict_SetItemString(dict, c.to, value.get()) < 0) {
            return nullptr;
        }
    }
    return module.release();
}

int warn_on_version_mismatch() {
    const int major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return 0;
    }
    char message[200];
    std::snprintf(message, sizeof message, text::version_mismatch, PY_MAJOR_VERSION,
                  PY_MINOR_VERSION, text::module_name, text::does_not_match, major, minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// The exec step after the module is recorded. `strings_built` tells the caller
// whether a failure may name itself in a traceback entry, and `entered`
// whether this step put the module in the table of loaded modules.
int fill_module(PyObject* module, bool& strings_built, bool& entered) {
    Ref globals = Ref::borrow(PyModule_GetDict(module));
    Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!builtins || PyObject_SetAttrString(module, "__builtins__", builtins.get()) < 0 ||
        warn_on_version_mismatch() < 0 || build_names(builtins.get()) < 0) {
        return -1;
    }
    strings_built = true;

    Ref key = Ref::steal(PyUnicode_FromString(text::module_name));
    PyObject* loaded = PyImport_GetModuleDict();
    const int present = key ? PyMapping_HasKeyWithError(loaded, key.get()) : -1;
    if (present < 0 || (!present && PyObject_SetItem(loaded, key.get(), module) < 0)) {
        return -1;
    }
    entered = !present;

    PyObject* property = nullptr;
    Ref property_name = Ref::steal(PyUnicode_InternFromString("property"));
    if (!property_name ||
        PyObject_GetOptionalAttr(builtins.get(), property_name.get(), &property) < 0) {
        return -1;
    }
    Ref property_type = Ref::steal(property);
    if (!property_type) {
        PyErr_Format(PyExc_NameError, text::name_not_defined, property_name.get());
        return -1;
    }
    if (build_constants() < 0 || ready_function_type() < 0 || watch_globals(globals.get()) < 0) {
        return -1;
    }
    return run_body(globals.get(), property_type.get());
}

// After a failed exec step, takes the module out of the table of loaded
// modules where that step alone put it there (importlib's recipe of
// module_from_spec and exec_module, or a load under another name, leaves no
// entry of its own to clean up), so that a later import starts afresh. The
// step's failure stays the one raised.
void leave_the_table_as_found(PyObject* module) {
    PyObject* failure = PyErr_GetRaisedException();
    Ref key = Ref::steal(PyUnicode_FromString(text::module_name));
    PyObject* loaded = PyImport_GetModuleDict();
    Ref entry = key ? Ref::steal(PyObject_GetItem(loaded, key.get())) : Ref();
    if (entry.get() == module) {
        PyObject_DelItem(loaded, key.get());
    }
    PyErr_Clear();
    PyErr_SetRaisedException(failure);
}

int exec_module(PyObject* module) {
    if (records.module) {
        if (records.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError, text::reinitialised);
        return -1;
    }
    records.module = Py_NewRef(module);
    bool strings_built = false;
    bool entered = false;
    if (fill_module(module, strings_built, entered) == 0) {
        return 0;
    }
    if (strings_built) {
        Site(names.init_entry, PyModule_GetDict(module)).add();
    }
    if (entered) {
        leave_the_table_as_found(module);
    }
    // A later import starts again from a fresh module.
    Ref dropped = Ref::steal(std::exchange(records.module, nullptr));
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "portal",
    .m_doc = text::module_doc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace velsora

PyMODINIT_FUNC PyInit_portal() { return PyModuleDef_Init(&velsora::definition); }
