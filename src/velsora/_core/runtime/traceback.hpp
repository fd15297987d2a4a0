// Traceback entries for code that has no Python frame of its own.
#pragma once

#include "ref.hpp"

#include <source_location>

namespace velsora {

// Where a member (or the import) reports failures: every exception that leaves
// it, and every one it catches, gains an entry under `entry_name`, with the C++
// file and line at which that happened.
class Site {
public:
    Site(PyObject* entry_name, PyObject* globals) : name_(entry_name), globals_(globals) {}

    // Adds an entry to the exception being raised.
    void add(std::source_location where = std::source_location::current()) const;

    // Adds an entry and returns the failure value of a function returning a pointer.
    std::nullptr_t fail(std::source_location where = std::source_location::current()) const {
        add(where);
        return nullptr;
    }

private:
    PyObject* name_;     // borrowed: both outlive every call made through the site
    PyObject* globals_;
};

}  // namespace velsora
