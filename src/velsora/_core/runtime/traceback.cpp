#include "traceback.hpp"

#include <frameobject.h>

#include <cctype>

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

}  // namespace

void Site::add(std::source_location where) const {
    // Building the entry must not disturb the exception it is for, so the
    // exception is held aside; if the entry cannot be built it is left out.
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (!raised) {
        return;
    }
    Ref frame;
    // A code object's first line is what the host reports for a frame that
    // never ran an instruction.
    const char* name = PyUnicode_AsUTF8(name_);
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(
        name
            ? PyCode_NewEmpty(project_path(where.file_name()), name, static_cast<int>(where.line()))
            : nullptr));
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
