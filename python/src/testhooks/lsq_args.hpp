// Least-squares arguments and results of the test hooks, shared by the hook
// files that run refinements: an LmConfig from a dict of overrides and a
// ThicknessReport as a dict.
#pragma once

#include "bind/module.hpp"
#include "synthesis/lsq_config.hpp"

namespace quorvel_hooks {

qv::synthesis::LmConfig config_arg(PyObject* o);
py::Ref report_dict(const qv::synthesis::ThicknessReport& r);

}  // namespace quorvel_hooks
