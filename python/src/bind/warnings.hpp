// Core warnings re-emitted through Python's warnings module, one call of
// warnings.warn(message, stacklevel=3) per text (category UserWarning), in
// order; the first call that raises (a filter set to "error") ends the run
// with that exception and the rest are not emitted.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "bind/errors.hpp"

namespace py {

// Each text as it is.
void warn_each(std::span<const std::string> messages);
// Each text as "{context}: warning: {text}".
void emit_warnings(std::string_view context, std::span<const std::string> texts);

}  // namespace py
