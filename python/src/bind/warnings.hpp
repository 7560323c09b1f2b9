// Core warnings re-emitted through Python's warnings module, one call of
// warnings.warn(message, category, stacklevel) per text (UserWarning and
// stacklevel 3 unless given), in order; the first call that raises (a
// filter set to "error") ends the run with that exception and the rest are
// not emitted.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "bind/errors.hpp"

namespace py {

// An entry point written in C has no frame of its own: stack level 1 is the
// frame of the Python code that called it, the line a warning should name.
inline constexpr int kCallerLine = 1;

// Each text as it is.
void warn_each(std::span<const std::string> messages, PyObject* category = PyExc_UserWarning, int stacklevel = 3);
// Each text as "{context}: warning: {text}".
void emit_warnings(std::string_view context, std::span<const std::string> texts);

}  // namespace py
