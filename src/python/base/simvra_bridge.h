#pragma once
// SimvraBridge: the solver package's modules, classes and factories, imported and cached
// once at start-up and kept for the life of the process (strong references, never emptied).
#include "python/base/python.h"

namespace quarvane {

struct SimvraBridge {
    PyObject* empty_tuple = nullptr;        // positional arguments of every keyword call
    PyObject* simvra = nullptr;             // the solver module
    PyObject* trimesh = nullptr;            // the trimesh module
    PyObject* deepcopy = nullptr;           // copy.deepcopy
    PyObject* mode_solver = nullptr;        // simvra.plugins.mode.ModeSolver
    PyObject* logging = nullptr;            // simvra.config.logging (its "level")
    PyObject* base_model = nullptr;         // simvra.components.base.SimvraBaseModel
    PyObject* complex_poly_slab = nullptr;  // simvra.components.geometry.polyslab.ComplexPolySlabBase
    PyObject* box = nullptr;
    PyObject* cylinder = nullptr;
    PyObject* poly_slab = nullptr;
    PyObject* triangle_mesh = nullptr;
    PyObject* geometry_group = nullptr;
    PyObject* clip_operation = nullptr;
    PyObject* transformed = nullptr;
    PyObject* mesh_override_structure = nullptr;
    PyObject* grid_spec_auto = nullptr;                      // GridSpec.auto
    PyObject* layer_refinement_from_layer_bounds = nullptr;  // LayerRefinementSpec.from_layer_bounds
    PyObject* corner_finder_spec = nullptr;
    PyObject* grid_refinement = nullptr;
    PyObject* mode_spec = nullptr;
    PyObject* mode_sort_spec = nullptr;
    PyObject* structure = nullptr;
    PyObject* simulation = nullptr;
    PyObject* mode_monitor = nullptr;
    PyObject* gaussian_overlap_monitor = nullptr;
    PyObject* mode_source = nullptr;
    PyObject* gaussian_beam = nullptr;
    PyObject* gaussian_pulse_from_frequency_range = nullptr;  // GaussianPulse.from_frequency_range
    PyObject* medium = nullptr;                               // Medium
    PyObject* default_medium = nullptr;                       // Medium()
    PyObject* lossy_metal_medium = nullptr;
    PyObject* material_library = nullptr;  // a mapping
    PyObject* pec = nullptr;
    PyObject* periodic_boundary = nullptr;  // BoundarySpec.all_sides(Periodic())
    PyObject* axis_aligned_voltage_integral = nullptr;
    PyObject* axis_aligned_current_integral = nullptr;
    PyObject* custom_2d_voltage_integral = nullptr;
    PyObject* custom_2d_current_integral = nullptr;
    PyObject* impedance_calculator = nullptr;
};

extern SimvraBridge simvra_bridge;

// Fills simvra_bridge; false with the Python error of the first import, look-up or call
// that failed. The last step of start-up.
bool import_simvra_classes();

}  // namespace quarvane

namespace quarvane {

// Transformed solver geometries (new references, or null with the Python error). Each
// returns the geometry itself, with one more reference, when the transform does nothing.
PyObject* simvra_translated(PyObject* geometry, double dx, double dy, double dz);
// Angle in degrees about the axis 0 x, 1 y, 2 z.
PyObject* simvra_rotated(PyObject* geometry, int axis, double angle);
PyObject* simvra_scaled(PyObject* geometry, double sx, double sy, double sz);

// callable(**kwargs) with the bridge's empty tuple; the dictionary is released. Null with
// the Python error (also when `kwargs` is null).
PyObject* simvra_call(PyObject* callable, PyObject* kwargs);

}  // namespace quarvane
