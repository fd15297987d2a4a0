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

// A failed `made` fails the call even where an earlier import filled the
// slot: its MemoryError is set, and must not be carried into what follows.
int keep(PyObject*& slot, PyObject* made) {
    if (!made) {
        return -1;
    }
    if (!slot) {
        slot = made;
    } else {
        Py_DECREF(made);
    }
    return 0;
}

}  // namespace

int build_names(PyObject* builtins) {
    // Each exec step's, the host's at that moment: a builtins module that an
    // earlier step found in a doctored table of modules, and failed with,
    // must not answer for the host's once an import has succeeded.
    Py_XSETREF(names.builtins, Py_NewRef(builtins));
    Names& n = names;
    const struct {
        PyObject*& slot;
        const char* text;
    } strings[] = {
        {n.global(Global::atexit), "atexit"},
        {n.global(Global::contextlib), "contextlib"},
        {n.global(Global::os), "os"},
        {n.global(Global::threading), "threading"},
        {n.global(Global::start_blocking_portal), "start_blocking_portal"},
        {n.global(Global::PortalClosedError), "PortalClosedError"},
        {n.global(Global::cast), "cast"},
        {n.global(Global::T), "T"},
        {n.global(Global::TypeVar), "TypeVar"},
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
    // The bases are made here, before the body's imports run Python code
    // that frees one-item tuples: a tuple made after them is one of those,
    // reused, and its allocation could never fail.
    if (!keyword || keep(n.after_in_child, PyTuple_Pack(1, keyword.get())) < 0 ||
        keep(n.closed_error_bases, PyTuple_Pack(1, PyExc_RuntimeError)) < 0) {
        return -1;
    }
    return keep(n.portal_slots, PyTuple_Pack(5, n.portal_field, n.cm_field, n.lock_field,
                                             n.closed_field, n.pid_field));
}

// An entry is never older than the dictionary's own reference to its value:
// the watcher clears every entry before the dictionary changes.
Remembered remembered;

namespace {

// The host calls this before a change takes effect. One change empties the whole cache, whichever
// key it concerns, while the dictionary stays the remembered one unless it is being deallocated.
int forget_globals(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    if (dict == remembered.globals) {
        // A dictionary that goes away may leave its address to another.
        remembered = Remembered{event == PyDict_EVENT_DEALLOCATED ? nullptr : dict, {}};
    }
    return 0;
}

}  // namespace

int watch_globals(PyObject* globals) {
    static int watcher = -1;
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(forget_globals);
        if (watcher < 0) {
            // Others hold every watcher the host has: each lookup then reads
            // the dictionary, as it would have to without a watcher.
            PyErr_Clear();
            remembered = Remembered{};
            return 0;
        }
    }
    if (PyDict_Watch(watcher, globals) < 0) {
        return -1;
    }
    remembered = Remembered{globals, {}};
    return 0;
}

Ref lookup_global_slowly(PyObject* globals, Global which) {
    const int index = static_cast<int>(which);
    const bool watched = globals == remembered.globals;
    PyObject* name = names.globals[index];
    PyObject* value = nullptr;
    const int found = PyDict_GetItemRef(globals, name, &value);
    if (found > 0 && watched) {
        remembered.values[index] = value;
    }
    if (found != 0) {
        return Ref::steal(value);  // found, or the lookup failed
    }
    // Builtins are not watched, so what is found there is looked up each time.
    // Held: the lookup may run an import whose exec step replaces it.
    Ref builtins = Ref::borrow(names.builtins);
    if (PyObject_GetOptionalAttr(builtins.get(), name, &value) == 0) {
        PyErr_Format(PyExc_NameError, text::name_not_defined, name);
    }
    return Ref::steal(value);
}

}  // namespace velsora
