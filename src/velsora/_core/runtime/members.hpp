// Portal's members, in the order the class dictionary holds them.
#pragma once

#include "function.hpp"

namespace velsora::members {

extern const Member init;                    // lifecycle.cpp
extern const Member invalidate_after_fork;   // lifecycle.cpp
extern const Member call;                    // call.cpp
extern const Member close;                   // lifecycle.cpp
extern const Member closed;  // lifecycle.cpp: the getter of the `closed` property

// 1 when os.getpid() != self._pid (the Portal was made in another process,
// the parent of a fork), 0 when not, -1 with an exception set.
int in_another_process(const MemberCall& c);  // lifecycle.cpp

}  // namespace velsora::members
