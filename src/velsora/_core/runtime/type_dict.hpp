// The dictionaries that the type machinery fills: a static type's before
// PyType_Ready, and a class body's for type().
#pragma once

#include "ref.hpp"

namespace velsora {

// CPython 3.13's PyDict_SetDefaultRef, with which a type's dictionary is
// filled, reports success where growing the table failed for want of memory,
// counting an entry it never stored, and the next growth then crashes on it.
// A dictionary with room for every entry never grows while the type is made.
inline Ref type_dict() {
    // Private: the C API has no public way to make a dictionary with room.
    return Ref::steal(_PyDict_NewPresized(32));
}

}  // namespace velsora
