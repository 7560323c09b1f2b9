// The program loaders of the `_structure` submodule: a whole program document
// from text or a file, or one section at a time, into SpecProvider, Group,
// Structure and Architect objects.
#include <string>

#include "bind/args.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/borrow.hpp"
#include "bind/slots.hpp"
#include "config/program.hpp"
#include "config/program.hpp"
#include "core/format.hpp"
#include "structure/architect_bind.hpp"
#include "structure/structure_bind.hpp"
#include "structure/material_providers.hpp"

namespace quorvel_bind {

namespace {

namespace cfg = qv::config;
namespace st = qv::structure;
namespace pv = qv::structure::providers;

// None or a str.
std::optional<std::string> prefix_arg(const PyObject* o) {
    // nullptr stands for an argument that was not given and is treated like None; any other
    // non-str raises through to_string.
    if (o == nullptr || o == Py_None) return std::nullopt;
    // to_string takes a non-const pointer, hence the cast.
    return py::to_string(const_cast<PyObject*>(o), "prefix");
}

// An absent prefix stays nullopt; a given one, even an empty string, becomes a Prefix.
cfg::Prefix view_of(const std::optional<std::string>& p) { return p ? cfg::Prefix(*p) : std::nullopt; }

void put(PyObject* dict, const std::string& key, const py::Ref& value) {
    // PyDict_SetItemString does not steal value, so the caller's Ref keeps and later drops its own
    // reference.
    py::check_status(PyDict_SetItemString(dict, key.c_str(), value.get()));
}

// {name: Group} over new cells holding copies of the loaded groups.
py::Ref groups_dict(const cfg::GroupLibrary& groups) {
    py::Ref out = py::check_ref(PyDict_New());
    for (const auto& [name, g] : groups) {
        py::Ref key = py::from_string(name);
        // Each group is copied into a new shared cell, so returned Groups share no state with the
        // loaded library.
        py::check_status(PyDict_SetItem(out.get(), key.get(), new_group(st::make_shared_group(g)).get()));
    }
    return out;
}

// The current contents of a dict of str -> Group (a snapshot).
cfg::GroupLibrary library_arg(PyObject* o) {
    // Only objects that PyDict_Check accepts pass; keys must be str and values Group objects,
    // otherwise the error names library_groups.
    if (!PyDict_Check(o)) py::raise_conversion_error(o, "PyDict", "library_groups");
    cfg::GroupLibrary out;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
        std::string name = py::to_string(key, "library_groups");
        st::SharedGroup cell = group_cell(value, "library_groups");
        // Takes read access to the cell only long enough to copy the group into the library.
        auto r = py::borrow_read(*cell);
        out.insert_or_assign(std::move(name), *r);
    }
    return out;
}

py::Ref program_dict(cfg::ProgramParts parts) {
    py::Ref out = py::check_ref(PyDict_New());
    put(out.get(), "name", parts.name ? py::from_string(*parts.name) : py::Ref::borrow(Py_None));
    // When the document has no materials section, "materials" is None and no structure gets a
    // provider.
    py::Ref materials = parts.materials ? new_spec_provider(std::move(*parts.materials)) : py::Ref::borrow(Py_None);
    put(out.get(), "materials", materials);
    put(out.get(), "groups", groups_dict(parts.groups));
    py::Ref structures = py::check_ref(PyDict_New());
    const bool has_provider = materials.get() != Py_None;
    for (auto& [label, cell] : parts.structures) {
        py::Ref key = py::from_string(label);
        // Structures share the single SpecProvider object when there is one; otherwise they get
        // false and an empty Ref.
        py::Ref obj = new_structure(cell, has_provider, has_provider ? materials : py::Ref());
        py::check_status(PyDict_SetItem(structures.get(), key.get(), obj.get()));
    }
    put(out.get(), "structures", structures);
    // The architect carries the same provider as the structures it chains.
    put(out.get(), "architect",
        parts.architect ? new_architect(std::move(*parts.architect), has_provider ? materials : py::Ref())
                        : py::Ref::borrow(Py_None));
    return out;
}

// load_program and load_program_file: the text (or the path to read it from),
// then the wavelengths and the prefix.
py::Ref program_from(const py::Args<3>& a, const char* first, bool is_path) {
    std::string text = py::to_string(a[0], first);
    const pv::Grid wl = wavelength_arg(a[1], "wavelengths");
    // An omitted prefix arrives as nullptr and so acts like None.
    const std::optional<std::string> prefix = prefix_arg(a.given(2) ? a[2] : nullptr);
    // The guard lives until return, so both the file read and the load can be interrupted.
    const py::SignalChecks interruptible;  // a long read or load answers Ctrl-C
    if (is_path) text = py::unwrap(cfg::read_program_file(text));
    // Load errors are raised through unwrap; on success the parts become the dict built by
    // program_dict.
    return program_dict(py::unwrap(cfg::load_program_json_prefixed(text, wl, view_of(prefix))));
}

constexpr char kLoadProgramSignature[] = "load_program(text, wavelengths, prefix=None)";

py::Ref load_program(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLoadProgramSignature);
    // The third parameter is optional, and program_from tests it with a.given(2).
    return program_from(py::bind<3>(sig, args, nargs, kwnames), "text", false);
}

constexpr char kLoadProgramFileSignature[] = "load_program_file(path, wavelengths, prefix=None)";

py::Ref load_program_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLoadProgramFileSignature);
    return program_from(py::bind<3>(sig, args, nargs, kwnames), "path", true);
}

constexpr char kLoadMaterialsSectionSignature[] = "load_materials_section(items, wavelengths, prefix=None)";

py::Ref load_materials_section(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLoadMaterialsSectionSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    const std::optional<std::string> prefix = prefix_arg(a.given(2) ? a[2] : nullptr);
    const qv::json::Value items = py::py_to_json(a[0]);
    const pv::Grid wl = wavelength_arg(a[1], "wavelengths");
    const py::SignalChecks interruptible;  // a long section answers Ctrl-C
    // The prefix string lives until return, so the Prefix built from it lasts through the load.
    return new_spec_provider(py::unwrap(cfg::load_materials(items, wl, view_of(prefix))));
}

constexpr char kLoadGroupsSectionSignature[] = "load_groups_section(items, prefix=None)";

py::Ref load_groups_section(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLoadGroupsSectionSignature);
    auto a = py::bind<2>(sig, args, nargs, kwnames);
    const std::optional<std::string> prefix = prefix_arg(a.given(1) ? a[1] : nullptr);
    const qv::json::Value items = py::py_to_json(a[0]);
    const py::SignalChecks interruptible;  // a long section answers Ctrl-C
    // The loaded groups become new Group objects, each in its own cell.
    return groups_dict(py::unwrap(cfg::load_groups(items, view_of(prefix))));
}

// The shared arguments of the two structure section loaders: the section
// value, the SpecProvider (borrowed for the call), a snapshot of the library
// groups and the prefix.
struct StructureSectionArgs {
    qv::json::Value section;
    // Points into the cell of the SpecProvider passed as materials, which the call's arguments
    // keep alive.
    qv::BorrowCell<pv::SpecProvider>* provider;
    // A copy taken when the arguments are read, so the load ignores later changes to the Python
    // Group objects.
    cfg::GroupLibrary library;
    std::optional<std::string> prefix;

    // Members start in declaration order, so a bad materials, library_groups or prefix raises
    // before the payload is converted in the body.
    explicit StructureSectionArgs(const py::Args<4>& a)
        : provider(&spec_provider_cell(a[1], "materials")),
          library(library_arg(a[2])),
          prefix(prefix_arg(a.given(3) ? a[3] : nullptr)) {
        section = py::py_to_json(a[0]);
    }
};

constexpr char kLoadStructureSectionSignature[] =
    "load_structure_section(payload, materials, library_groups, prefix=None)";

py::Ref load_structure_section(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLoadStructureSectionSignature);
    const StructureSectionArgs in(py::bind<4>(sig, args, nargs, kwnames));
    // The read borrow is held across the whole load, which gets the provider as a plain pointer.
    auto r = py::borrow_read(*in.provider);
    st::Structure s = py::unwrap(cfg::load_structure(in.section, &*r, in.library, view_of(in.prefix)));
    // The result is not attached to the provider: it is passed false and an empty Ref.
    return new_structure(st::make_shared_structure(std::move(s)), false, py::Ref());
}

constexpr char kLoadNamedStructuresSectionSignature[] =
    "load_named_structures_section(items, materials, library_groups, prefix=None)";

py::Ref load_named_structures_section(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLoadNamedStructuresSectionSignature);
    const StructureSectionArgs in(py::bind<4>(sig, args, nargs, kwnames));
    auto r = py::borrow_read(*in.provider);
    const py::SignalChecks interruptible;  // a long section answers Ctrl-C
    auto named = py::unwrap(cfg::load_named_structures(in.section, &*r, in.library, view_of(in.prefix)));
    py::Ref out = py::check_ref(PyDict_New());
    for (auto& [label, s] : named) {
        py::Ref key = py::from_string(label);
        // Each structure moves into its own new shared cell, again with no provider attached.
        py::Ref obj = new_structure(st::make_shared_structure(std::move(s)), false, py::Ref());
        py::check_status(PyDict_SetItem(out.get(), key.get(), obj.get()));
    }
    return out;
}

constexpr char kLoadArchitectSectionSignature[] = "load_architect_section(payload, structures, prefix=None)";

py::Ref load_architect_section(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const py::Signature sig(kLoadArchitectSectionSignature);
    auto a = py::bind<3>(sig, args, nargs, kwnames);
    // Only objects that PyDict_Check accepts pass; each key must be a str and each value a
    // Structure, otherwise the error names structures.
    if (!PyDict_Check(a[1])) py::raise_conversion_error(a[1], "PyDict", "structures");
    cfg::LabelledStructures labelled;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a[1], &pos, &key, &value)) {
        std::string label = py::to_string(key, "structures");
        // Labels are what the architect's blocks refer to; structure_core extracts each value's
        // underlying structure.
        labelled.insert_or_assign(std::move(label), structure_core(value, "structures"));
    }
    const std::optional<std::string> prefix = prefix_arg(a.given(2) ? a[2] : nullptr);
    const qv::json::Value payload = py::py_to_json(a[0]);
    // With no provider argument, new_architect receives the default empty Ref.
    return new_architect(py::unwrap(cfg::load_architect_shared(payload, labelled, view_of(prefix))));
}

// Runs during static initialisation; && short-circuits, so a false result skips the registrations
// after it.
const bool program_registered =
    add_structure_function(
        kSlotLoadProgram,
        py::method_def("load_program", py::entry<load_program>, kLoadProgramSignature,
                       "Load a program document (JSON text) into native objects (thin over\n"
                       "`config::load_program_json_prefixed`). Returns a dict: `name`,\n"
                       "`materials` (SpecProvider), `groups` ({name: Group}), `structures`\n"
                       "({label: Structure} with materials attached), `architect?`.")) &&
    add_structure_function(
        kSlotLoadProgramFile,
        py::method_def("load_program_file", py::entry<load_program_file>, kLoadProgramFileSignature,
                       "Load a program from a JSON file (thin over `config::load_program_file`).")) &&
    add_structure_function(kSlotLoadMaterialsSection,
                           py::method_def("load_materials_section", py::entry<load_materials_section>,
                                          kLoadMaterialsSectionSignature,
                                          "Materials section \xe2\x86\x92 native SpecProvider (prefix-aware).")) &&
    add_structure_function(kSlotLoadGroupsSection,
                           py::method_def("load_groups_section", py::entry<load_groups_section>,
                                          kLoadGroupsSectionSignature,
                                          "Groups section \xe2\x86\x92 `{name: Group}` (prefix-aware).")) &&
    add_structure_function(
        kSlotLoadStructureSection,
        py::method_def("load_structure_section", py::entry<load_structure_section>, kLoadStructureSectionSignature,
                       "Structure section \xe2\x86\x92 native Structure (materials required, prefix-aware).\n"
                       "`materials` is a native SpecProvider; library groups pass as natives.")) &&
    add_structure_function(
        kSlotLoadArchitectSection,
        py::method_def("load_architect_section", py::entry<load_architect_section>, kLoadArchitectSectionSignature,
                       "Architect section \xe2\x86\x92 native Architect (blocks reference `structures`).")) &&
    add_structure_function(kSlotLoadNamedStructuresSection,
                           py::method_def("load_named_structures_section", py::entry<load_named_structures_section>,
                                          kLoadNamedStructuresSectionSignature,
                                          "Named structures section -> `{label: Structure}` (prefix-aware)."));

}  // namespace

}  // namespace quorvel_bind
