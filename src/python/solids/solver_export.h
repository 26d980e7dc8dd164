#pragma once
// Conversion of solids into solver geometry and solver structures. Every function returns
// a new reference, or null with the Python error set.
#include <memory>
#include <vector>

#include "core/geometry/vector.h"
#include "core/solids/constructive_solid.h"
#include "core/solids/extruded.h"
#include "core/technology/extrusion_spec.h"
#include "core/solids/polyhedron.h"
#include "python/base/python.h"

namespace quarvane {

// Structure(geometry=…, medium=…); null geometry gives null (its error already set).
// RuntimeError "Missing base model." for a medium without a solver object.
PyObject* simvra_structure(PyObject* geometry, const zolt::Medium* medium);
PyObject* simvra_geometry(const std::shared_ptr<zolt::Structure3D>& solid);
PyObject* simvra_geometry_group(const zolt::OperandSet& set);
PyObject* extruded_to_simvra_geometry(const zolt::Extruded& solid);
PyObject* constructive_solid_to_simvra_geometry(const zolt::ConstructiveSolid& solid);
PyObject* polyhedron_to_simvra_geometry(const zolt::Polyhedron& solid);
// Lengths in database units, the angle in radians.
PyObject* simvra_poly_slab(const std::vector<zolt::IntVector>& ring, int axis, long lower, long upper, long dilation,
                           double angle);
// Lengths in micrometres, the angle in radians.
PyObject* simvra_cylinder(const double center[3], double r0, double r1, int axis, double length, double angle);

// Grid settings from a mesh refinement (minimal mesh elements per wavelength): the largest
// grid growth factor, and the steps across a metal layer (0 or less: none).
double auto_scale_factor(double refinement);
std::int64_t layer_step_count(double refinement);
// LayerRefinementSpec.from_layer_bounds over the recipe's limits, with corner refinement for
// metals (PEC or lossy metal media of the classification).
PyObject* simvra_layer_refinement_spec(const zolt::ExtrusionSpec& spec, long steps, unsigned classification);

// The to_simvra method of the three solid types.
PyObject* structure3d_to_simvra(PyObject* self, PyObject* unused);

}  // namespace quarvane
