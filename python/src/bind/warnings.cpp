/*
 * Passes core warning texts to Python's warnings.warn, one call per text. The function and a
 * keyword dict holding the stack level are fetched once and shared by every call in the loop.
 * emit_warnings only prefixes each text with its context and then forwards to warn_each with the
 * default category and level.
 */
#include "bind/warnings.hpp"

#include "bind/args.hpp"

namespace py {

void warn_each(std::span<const std::string> messages, PyObject* category, int stacklevel) {
    // With no texts, the warnings module is never imported.
    if (messages.empty()) return;
    Ref module = check_ref(PyImport_ImportModule("warnings"));
    Ref warn = check_ref(PyObject_GetAttrString(module.get(), "warn"));
    Ref kwargs = check_ref(PyDict_New());
    Ref level = from_i64(stacklevel);
    check_status(PyDict_SetItemString(kwargs.get(), "stacklevel", level.get()));
    for (const std::string& m : messages) {
        Ref text = from_string(m);
        Ref args = check_ref(PyTuple_Pack(2, text.get(), category));
        check_ref(PyObject_Call(warn.get(), args.get(), kwargs.get()));
    }
}

void emit_warnings(std::string_view context, std::span<const std::string> texts) {
    std::vector<std::string> messages;
    messages.reserve(texts.size());
    for (const std::string& t : texts) {
        messages.push_back(std::string(context) + ": warning: " + t);
    }
    warn_each(messages);
}

}  // namespace py
