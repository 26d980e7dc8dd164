#pragma once
// The Python type PortSpec.
#include <memory>

#include "core/technology/port_spec.h"
#include "python/base/wrapper.h"

namespace quarvane {

using PortSpecObject = Wrapper<zolt::PortSpec>;

// New reference to the one PortSpec object of `spec` (get-or-create); None for empty.
PyObject* wrap_port_spec(const std::shared_ptr<zolt::PortSpec>& spec);
// The core record of a PortSpec (or subtype) object; null (no error set) for anything else.
std::shared_ptr<zolt::PortSpec> port_spec_core_of(PyObject* object);

// Path profiles from a list/iterable (unnamed keys) or a dict (named keys). None or null
// gives no profiles, or TypeError when `refuse_none`. False with a Python error.
bool parse_path_profiles(PyObject* object, bool refuse_none, zolt::PathProfileMap& profiles);
// (width, offset, layer) in micrometres; `name` is used in messages.
bool parse_path_profile(PyObject* object, const char* name, zolt::PathProfile& profile);
// (width, offset, (layer, datatype)) with floats in micrometres.
PyObject* path_profile_to_tuple(const zolt::PathProfile& profile);
// None gives empty; an Interpolator is copied and fitted to `num_modes`; anything that
// converts to a complex number gives a constant impedance. False with a Python error.
bool impedance_from_python(PyObject* object, std::uint32_t num_modes, std::shared_ptr<zolt::Interpolator>& result);

// PortSpec.to_simvra and PortSpec.to_simvra_impedance_calculator, defined with the port's own
// solver export (through a temporary port that shares this PortSpec).
PyObject* port_spec_to_simvra(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* port_spec_to_simvra_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwds);

}  // namespace quarvane
