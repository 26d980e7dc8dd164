// The bridge to the solver package: its classes are imported and cached at start-up.
#include "python/base/simvra_bridge.h"

#include <cmath>

#include "python/base/module_state.h"
#include "python/base/py_ref.h"

namespace quarvane {

// Holds the solver classes, functions and ready-made objects that the rest of the module uses, and
// offers small helpers for calling them. import_simvra_classes fills the shared bridge with strong
// references and has to succeed before code relies on its slots. The geometry helpers return a new
// reference even when there is nothing to transform, so callers release the result in the same way
// in both cases.
SimvraBridge simvra_bridge;

namespace {

// Imports a module, or takes the attribute chain "a.b" of an object; null with the error.
PyObject* attribute_path(PyObject* object, const char* first, const char* second = nullptr) {
    // With a second name, the first object is only a step on the way and is released on return.
    // "GridSpec" and "auto" give the constructor method, not the class.
    PyRef value(PyObject_GetAttrString(object, first));
    if (!value || !second) return value.release();
    return PyObject_GetAttrString(value.borrow(), second);
}

// The module reference is dropped on return; the attribute comes back as a new reference of its
// own.
PyObject* module_attribute(const char* module_name, const char* name) {
    PyRef module(PyImport_ImportModule(module_name));
    if (!module) return nullptr;
    return PyObject_GetAttrString(module.borrow(), name);
}

// Stores a new reference in a slot of the bridge, releasing one held by an earlier import.
bool keep(PyObject*& slot, PyObject* value) {
    // Null means that the call producing the value failed. The slot keeps what it had and the
    // error stays pending, so callers can just return false.
    if (!value) return false;
    Py_XDECREF(slot);
    slot = value;
    return true;
}

// Passes a null callable through, so a failed lookup can be nested in the call and its error
// survives.
PyObject* call_no_arguments(PyObject* callable) {
    return callable ? PyObject_CallNoArgs(callable) : nullptr;
}

}  // namespace

// Stops at the first failure with the Python error set; slots filled before that keep their
// values. It can run again, since keep releases what a slot held.
bool import_simvra_classes() {
    SimvraBridge& b = simvra_bridge;
    if (!keep(b.empty_tuple, PyTuple_New(0))) return false;
    if (!keep(b.simvra, PyImport_ImportModule("simvra"))) return false;
    if (!keep(b.trimesh, PyImport_ImportModule("trimesh"))) return false;
    if (!keep(b.deepcopy, module_attribute("copy", "deepcopy"))) return false;
    if (!keep(b.mode_solver, module_attribute("simvra.plugins.mode", "ModeSolver"))) return false;
    if (!keep(b.logging, module_attribute("simvra.config", "logging"))) return false;
    if (!keep(b.base_model, module_attribute("simvra.components.base", "SimvraBaseModel"))) return false;
    if (!keep(b.complex_poly_slab, module_attribute("simvra.components.geometry.polyslab", "ComplexPolySlabBase")))
        return false;

    // A borrowed pointer: the bridge slot filled above owns the module.
    PyObject* s = b.simvra;
    struct Entry {
        PyObject** slot;
        const char* name;
        const char* member;
    } entries[] = {
        {&b.box, "Box", nullptr},
        {&b.cylinder, "Cylinder", nullptr},
        {&b.poly_slab, "PolySlab", nullptr},
        {&b.triangle_mesh, "TriangleMesh", nullptr},
        {&b.geometry_group, "GeometryGroup", nullptr},
        {&b.clip_operation, "ClipOperation", nullptr},
        {&b.transformed, "Transformed", nullptr},
        {&b.mesh_override_structure, "MeshOverrideStructure", nullptr},
        {&b.grid_spec_auto, "GridSpec", "auto"},
        {&b.layer_refinement_from_layer_bounds, "LayerRefinementSpec", "from_layer_bounds"},
        {&b.corner_finder_spec, "CornerFinderSpec", nullptr},
        {&b.grid_refinement, "GridRefinement", nullptr},
        {&b.mode_spec, "ModeSpec", nullptr},
        {&b.mode_sort_spec, "ModeSortSpec", nullptr},
        {&b.structure, "Structure", nullptr},
        {&b.simulation, "Simulation", nullptr},
        {&b.mode_monitor, "ModeMonitor", nullptr},
        {&b.gaussian_overlap_monitor, "GaussianOverlapMonitor", nullptr},
        {&b.mode_source, "ModeSource", nullptr},
        {&b.gaussian_beam, "GaussianBeam", nullptr},
        {&b.gaussian_pulse_from_frequency_range, "GaussianPulse", "from_frequency_range"},
        {&b.medium, "Medium", nullptr},
    };
    for (const auto& entry : entries)
        if (!keep(*entry.slot, attribute_path(s, entry.name, entry.member))) return false;
    // Has to follow the table loop, which fills the medium class that is called here.
    if (!keep(b.default_medium, call_no_arguments(b.medium))) return false;
    if (!keep(b.lossy_metal_medium, attribute_path(s, "LossyMetalMedium"))) return false;
    if (!keep(b.material_library, attribute_path(s, "material_library"))) return false;
    // An object that is present but cannot be looked up by key stops the import here, instead of
    // failing at a later material lookup.
    if (!PyMapping_Check(b.material_library)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Object 'simvra.material_library' does not support mapping interface. Default materials "
                        "will not be available.");
        return false;
    }
    if (!keep(b.pec, attribute_path(s, "PEC"))) return false;
    {
        PyRef periodic_class(attribute_path(s, "Periodic"));
        PyRef periodic(call_no_arguments(periodic_class.borrow()));
        periodic_class.reset();
        if (!periodic) return false;
        PyRef all_sides(attribute_path(s, "BoundarySpec", "all_sides"));
        // Builds one boundary specification with periodic conditions on all sides. If the lookup
        // failed, null passes on to keep, which reports the failure.
        PyRef boundary(all_sides ? PyObject_CallOneArg(all_sides.borrow(), periodic.borrow()) : nullptr);
        all_sides.reset();
        periodic.reset();
        if (!keep(b.periodic_boundary, boundary.release())) return false;
    }
    Entry impedance[] = {
        {&b.axis_aligned_voltage_integral, "AxisAlignedVoltageIntegral", nullptr},
        {&b.axis_aligned_current_integral, "AxisAlignedCurrentIntegral", nullptr},
        {&b.custom_2d_voltage_integral, "Custom2DVoltageIntegral", nullptr},
        {&b.custom_2d_current_integral, "Custom2DCurrentIntegral", nullptr},
        {&b.impedance_calculator, "ImpedanceCalculator", nullptr},
    };
    for (const auto& entry : impedance)
        if (!keep(*entry.slot, attribute_path(s, entry.name, entry.member))) return false;
    return true;
}

}  // namespace quarvane

namespace quarvane {

PyObject* simvra_translated(PyObject* geometry, double dx, double dy, double dz) {
    // Exact comparison is intended for the no-op case: any nonzero offset, however small, goes
    // through the Python method.
    if (dx == 0.0 && dy == 0.0 && dz == 0.0) {
        Py_INCREF(geometry);
        return geometry;
    }
    return PyObject_CallMethod(geometry, "translated", "ddd", dx, dy, dz);
}

PyObject* simvra_rotated(PyObject* geometry, int axis, double angle) {
    // The angle is in degrees, and whole turns count as no rotation: -720 becomes 720, with
    // remainder 0, and the same geometry is returned.
    double remainder = std::fmod(std::fabs(angle), 360.0);
    if (remainder < 1e-16 || 360.0 - remainder < 1e-16) {
        Py_INCREF(geometry);
        return geometry;
    }
    // The method takes radians first and the axis second, the reverse of this function's order.
    // The sign is kept, so -90 is passed as about -1.5708.
    return PyObject_CallMethod(geometry, "rotated", "di", angle * M_PI / 180.0, axis);
}

PyObject* simvra_scaled(PyObject* geometry, double sx, double sy, double sz) {
    // The neutral factor is 1, not 0; one differing axis is enough to make the call.
    if (sx == 1.0 && sy == 1.0 && sz == 1.0) {
        Py_INCREF(geometry);
        return geometry;
    }
    return PyObject_CallMethod(geometry, "scaled", "ddd", sx, sy, sz);
}

// Takes over the caller's reference to `kwargs`, even if the call fails, so the caller must not
// release it. Null is accepted and returned as null, which lets a failed dict construction be
// passed straight in.
PyObject* simvra_call(PyObject* callable, PyObject* kwargs) {
    PyRef held(kwargs);
    if (!held) return nullptr;
    // PyObject_Call requires a tuple of positional arguments even when there are none, so the
    // bridge must have been imported first.
    return PyObject_Call(callable, simvra_bridge.empty_tuple, held.borrow());
}

}  // namespace quarvane
