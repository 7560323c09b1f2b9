// Core warnings re-emitted through Python's warnings module, one call of
// warnings.warn(message, category, stacklevel=3) per text (UserWarning
// unless a category is given), in order; the first call that raises (a
// filter set to "error") ends the run with that exception and the rest are
// not emitted.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "bind/errors.hpp"

namespace py {

// Each text as it is.
void warn_each(std::span<const std::string> messages, PyObject* category = PyExc_UserWarning);
// Each text as "{context}: warning: {text}".
void emit_warnings(std::string_view context, std::span<const std::string> texts);

}  // namespace py
