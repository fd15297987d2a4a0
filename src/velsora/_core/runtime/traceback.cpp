#include "traceback.hpp"

#include <frameobject.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace velsora {

namespace {

// The source file relative to the project root. GCC and Clang are told to
// write it so; cl writes absolute paths, in either slash and any letter case.
const char* project_path(const char* file) {
#ifdef VELSORA_SOURCE_ROOT
    const char* root = VELSORA_SOURCE_ROOT;
    const char* rest = file;
    for (; *root && *rest; ++root, ++rest) {
        const bool both_slashes =
            (*root == '/' || *root == '\\') && (*rest == '/' || *rest == '\\');
        if (!both_slashes && std::tolower(static_cast<unsigned char>(*root)) !=
                                 std::tolower(static_cast<unsigned char>(*rest))) {
            return file;
        }
    }
    return *root ? file : rest;
#else
    return file;
#endif
}

// ── one code object per reporting site ──
//
// An entry shows nothing of its code object but the file, the line and the
// name, so each site (file, line and entry name) gets one, made at its first
// failure and kept, instead of one per exception. It also keeps a
// free-threaded build, which never frees a code object once a second thread
// has run, from keeping one per exception for the life of the process.
//
// Kept for the life of the process, as the module's records are: no
// destructor releases them after the interpreter has gone.
struct SiteCode {
    const char* file;  // from std::source_location: one site, one address
    std::uint_least32_t line;
    PyObject* name;  // owned: while held, its address names no other string
    PyObject* code;  // owned
};

// More than the module's sites; past that, each entry gets a code object of its own.
std::array<SiteCode, 128> site_codes;
std::size_t site_code_count = 0;
// Taken only around the table, never across a call that can run Python code,
// which could raise through a site on this very thread. Under the GIL it is
// never contended.
PyMutex site_codes_lock;

// The code kept for a site, borrowed, or nullptr; called with the lock held.
PyObject* kept_code(const char* file, std::uint_least32_t line, PyObject* name) {
    for (std::size_t i = 0; i < site_code_count; ++i) {
        const SiteCode& known = site_codes[i];
        if (known.line == line && known.file == file && known.name == name) {
            return known.code;
        }
    }
    return nullptr;
}

Ref find_site_code(const char* file, std::uint_least32_t line, PyObject* name) {
    PyMutex_Lock(&site_codes_lock);
    Ref found = Ref::borrow(kept_code(file, line, name));
    PyMutex_Unlock(&site_codes_lock);
    return found;
}

// Keeps `code` for its site, unless another thread kept one first; returns the one kept.
Ref keep_site_code(const char* file, std::uint_least32_t line, PyObject* name, Ref code) {
    PyMutex_Lock(&site_codes_lock);
    if (PyObject* kept = kept_code(file, line, name)) {
        code = Ref::borrow(kept);
    } else if (site_code_count < site_codes.size()) {
        site_codes[site_code_count++] = {file, line, Py_NewRef(name), Py_NewRef(code.get())};
    }
    PyMutex_Unlock(&site_codes_lock);
    return code;
}

Ref site_code(PyObject* entry_name, std::source_location where) {
    Ref code = find_site_code(where.file_name(), where.line(), entry_name);
    if (code) {
        return code;
    }
    // A code object's first line is what the host reports for a frame that
    // never ran an instruction.
    const char* name = PyUnicode_AsUTF8(entry_name);
    code = Ref::steal(reinterpret_cast<PyObject*>(
        name
            ? PyCode_NewEmpty(project_path(where.file_name()), name, static_cast<int>(where.line()))
            : nullptr));
    return code ? keep_site_code(where.file_name(), where.line(), entry_name, std::move(code))
                : Ref();
}

}  // namespace

void Site::add(std::source_location where) const {
    // Building the entry must not disturb the exception it is for, so the
    // exception is held aside; if the entry cannot be built it is left out.
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (!raised) {
        return;
    }
    Ref frame;
    Ref code = site_code(name_, where);
    if (code) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals_, nullptr)));
    }
    if (!frame) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised.release());
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace velsora
