// Ports for the solver: the plane of the port, the solver's mode settings from the port's
// PortSpec, sources, monitors, mode solvers over the port's cross-section and
// impedance calculators.
#include <algorithm>
#include <cmath>

#include "core/geometry/ring.h"
#include "core/geometry/transform.h"
#include "core/ports/port.h"
#include "core/base/config.h"
#include "core/hierarchy/component.h"
#include "core/paths/path.h"
#include "core/ports/port3d.h"
#include "core/solids/component_extrude.h"
#include "core/solids/extruded.h"
#include "core/technology/port_spec.h"
#include "core/technology/technology.h"
#include "python/geometry/structure_methods.h"
#include "python/technology/port_spec_object.h"
#include "python/base/converters.h"
#include "python/ports/gaussian_port_object.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/ports/port_object.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_bridge.h"
#include "python/base/simvra_media.h"
#include "python/solids/solver_export.h"
#include "python/technology/technology_object.h"
#include "python/base/wrapper.h"

namespace quarvane {

// Exports ports to the solver as sources, monitors, mode solvers and impedance calculators. Each
// path first reduces the port to an axis-aligned plane with a center, a size, a direction sign and
// two tilt angles, then fills keyword dictionaries and calls the Python classes held in
// simvra_bridge. Planar ports compute that plane here, while Gaussian and fiber ports get it from
// zolt::port3d_axis_aligned_properties. Lengths stay in database units until they are put into
// keywords or arrays, and angles stay in degrees until put_mode_basics or put_beam converts them.
// A null result means a Python error is pending.
struct AxisAlignedProperties {
    // Center and size are in database units, held as doubles; plane_box turns them into
    // micrometres.
    double center[3] = {0, 0, 0};
    double size[3] = {0, 0, 0};
    // Index of the coordinate normal to the plane. For planar ports it is 0 or 1, since they lie
    // in the xy plane.
    int axis = 0;
    // Both angles are in degrees. `theta` is the size of the tilt and is not negative; its sense
    // is expressed by `phi` being 0 or 180.
    double theta = 0.0;
    double phi = 0.0;
    long extrusion_length = 0;
    char direction = '+';
};

namespace {

constexpr double pi = 3.141592653589793;

double radians(double degrees) { return degrees / 180.0 * pi; }

// Snaps the port's direction to the nearest of +x, +y, -x and -y and describes the rest as a tilt.
// The port's specification must exist, because it is dereferenced without a test; self_port makes
// sure of that.
AxisAlignedProperties port_axis_aligned_properties(const zolt::Port& port) {
    AxisAlignedProperties p;
    const zolt::PortSpec& spec = *port.spec;
    std::int64_t lower = spec.limits[0], upper = spec.limits[1];
    p.center[0] = static_cast<double>(port.center.x);
    p.center[1] = static_cast<double>(port.center.y);
    p.center[2] = static_cast<double>((lower + upper + 1) / 2);
    double d = port.input_direction;
    double c = std::cos(radians(d)), s = std::sin(radians(d));
    // At 45° the computed sine and cosine may differ in the last digit. The small margin settles
    // such ties in favour of x, so the chosen axis does not depend on rounding.
    p.axis = std::fabs(c) + 1e-8 >= std::fabs(s) ? 0 : 1;
    // `k` counts quarter turns to the snapped direction: 0 for +x, 1 for +y, 2 for -x and 3 for
    // -y. For an input direction of 100° the axis is y with a positive sine, so k is 1 and the
    // remaining tilt is 100 - 90 = 10°.
    int k = p.axis;
    double component = p.axis == 0 ? c : s;
    if (component > 0) {
        p.direction = '+';
    } else {
        p.direction = '-';
        k += 2;
    }
    // Brought into [-180, 180] in one step: 180 and -180 stay as they are, as repeated
    // subtraction of full turns would leave them.
    double a = d - 90.0 * k;
    // fmod keeps the sign of its first operand, so a second correction is needed. A direction of
    // -80° snaps to -y with k = 3 and gives -80 - 270 = -350°; fmod leaves -350, and adding 360
    // gives the tilt of 10°.
    if (a > 180) {
        a = std::fmod(a, 360.0);
        if (a > 180) a -= 360;
    } else if (a < -180) {
        a = std::fmod(a, 360.0);
        if (a < -180) a += 360;
    }
    p.size[p.axis] = 0;
    // The plane is aligned with an axis while the port may be tilted, so the width grows by 1/cos
    // of the tilt to cover the same cross-section: a width of 1000 at 45° becomes 1414.
    p.size[1 - p.axis] = static_cast<double>(std::llround(static_cast<double>(spec.width) / std::cos(radians(a))));
    p.size[2] = static_cast<double>(std::llabs(upper - lower));
    p.theta = std::fabs(a);
    // The sign of the tilt moves into `phi`, with opposite sense for the two axes: a tilt of +10°
    // gives 0 on x but 180 on y.
    p.phi = ((p.axis == 0) != (a >= 0)) ? 180.0 : 0.0;
    return p;
}

PyObject* mode_filter_spec(std::int32_t polarization) {
    // An error left by an earlier step ends the export here, before more Python code is called
    // with it pending.
    if (PyErr_Occurred()) return nullptr;
    // Values 1 and 2 select modes by TE or TM fraction against a reference of 0.5. Other values
    // produce a sort specification built without arguments.
    if (polarization == 1 || polarization == 2)
        return simvra_call(simvra_bridge.mode_sort_spec,
                           Py_BuildValue("{s:s,s:d}", "filter_key", polarization == 1 ? "TE_fraction" : "TM_fraction",
                                         "filter_reference", 0.5));
    return simvra_call(simvra_bridge.mode_sort_spec, PyDict_New());
}

// Keyword dictionaries keep insertion order, which the solver's checks see. Takes the
// reference of `value`; null (a failed conversion) leaves its error.
bool put(PyObject* kwargs, const char* key, PyObject* new_value) {
    // PyDict_SetItemString adds a reference of its own, and the PyRef gives back the one taken
    // from the caller, on failure too.
    PyRef value(new_value);
    return value && PyDict_SetItemString(kwargs, key, value.borrow()) == 0;
}

// `callable(**kwargs)` with the keyword arguments `fill(kwargs)` puts in order; null with the
// Python error.
template <class Fill>
PyObject* call_with(PyObject* callable, Fill fill) {
    PyRef kwargs(PyDict_New());
    if (!kwargs || !fill(kwargs.borrow())) return nullptr;
    // release() hands the dictionary over to simvra_call, which is given ownership of its
    // arguments throughout this code.
    return simvra_call(callable, kwargs.release());
}

// The box of a source or monitor plane in µm. Planar ports multiply by the unit, beam ports divide by
// the units per micrometre: the two roads round differently in the last bit, and each keeps its own.
struct PlaneBox {
    double center[3];
    double size[3];
    char direction;
};

PlaneBox plane_box(const AxisAlignedProperties& p) {
    return {{from_database_units_mul(p.center[0]), from_database_units_mul(p.center[1]),
             from_database_units_mul(p.center[2])},
            {from_database_units_mul(p.size[0]), from_database_units_mul(p.size[1]), from_database_units_mul(p.size[2])},
            p.direction};
}

// Overload for planes computed by the 3D port code. Fiber ports use it as well as Gaussian ones.
PlaneBox plane_box(const zolt::AxisAlignedProperties3D& p) {
    return {{from_database_units(p.center[0]), from_database_units(p.center[1]), from_database_units(p.center[2])},
            {from_database_units(p.size[0]), from_database_units(p.size[1]), from_database_units(p.size[2])},
            p.direction};
}

PyObject* microns(const double v[3]) { return Py_BuildValue("(ddd)", v[0], v[1], v[2]); }

bool put_box(PyObject* kwargs, const PlaneBox& box) {
    return put(kwargs, "center", microns(box.center)) && put(kwargs, "size", microns(box.size));
}

// The center and size of the plane as arrays, then `rest` (a Py_BuildValue format of what
// follows and its values).
template <class... Rest>
PyObject* plane_arrays(const PlaneBox& box, const char* rest_format, Rest... rest) {
    npy_intp three[1] = {3};
    PyRef center(PyArray_SimpleNew(1, three, NPY_FLOAT64));
    // The second array is tried only if the first exists, so a null `size` stands for failure of
    // either.
    PyRef size(center ? PyArray_SimpleNew(1, three, NPY_FLOAT64) : nullptr);
    if (!size) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* c = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(center.borrow())));
    auto* z = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(size.borrow())));
    for (int i = 0; i < 3; ++i) {
        c[i] = box.center[i];
        z[i] = box.size[i];
    }
    // The format covers the whole tuple and must match the number and types of `rest`, which the
    // compiler cannot check: "(NNs#dd)" goes with two doubles, "(NNs#ddd)" with three. "N" takes
    // over the released arrays, and "s#" reads one character because `direction` has no
    // terminator.
    return Py_BuildValue(rest_format, center.release(), size.release(), &box.direction, static_cast<Py_ssize_t>(1),
                         rest...);
}

// Mode sources and monitors of planar and fiber ports: the same keywords on their planes.
PyObject* mode_source(PyObject* new_mode_spec, const std::vector<double>& frequencies, const PlaneBox& box,
                      long mode_index, PyObject* name) {
    // Takes ownership before testing, so callers can pass the result of a mode specification
    // builder directly; a null one ends here with the builder's error.
    PyRef mode_spec(new_mode_spec);
    if (!mode_spec) return nullptr;
    long num_freqs = 1;
    PyRef pulse(simvra_source_pulse(frequencies, num_freqs));
    if (!pulse) return nullptr;
    // The && chain puts the keywords in order and stops at the first failure. Each release() runs
    // only when its turn comes, so an object not yet handed over is still freed by its PyRef.
    // `name` is borrowed from the caller, hence the new reference.
    return call_with(simvra_bridge.mode_source, [&](PyObject* kwargs) {
        return put(kwargs, "mode_spec", mode_spec.release()) && put(kwargs, "source_time", pulse.release()) &&
               put_box(kwargs, box) && put(kwargs, "direction", PyUnicode_FromStringAndSize(&box.direction, 1)) &&
               put(kwargs, "mode_index", PyLong_FromLong(mode_index)) &&
               put(kwargs, "num_freqs", PyLong_FromLong(num_freqs)) && put(kwargs, "name", Py_NewRef(name));
    });
}

// The monitor receives the frequencies as the user's own object, not the parsed numbers. The
// callers parse them beforehand only to reject bad input.
PyObject* mode_monitor(PyObject* frequencies_object, PyObject* new_mode_spec, const PlaneBox& box, PyObject* name) {
    PyRef mode_spec(new_mode_spec);
    if (!mode_spec) return nullptr;
    return call_with(simvra_bridge.mode_monitor, [&](PyObject* kwargs) {
        return put(kwargs, "freqs", Py_NewRef(frequencies_object)) && put(kwargs, "mode_spec", mode_spec.release()) &&
               put(kwargs, "store_fields_direction", PyUnicode_FromStringAndSize(&box.direction, 1)) &&
               put_box(kwargs, box) && put(kwargs, "name", Py_NewRef(name));
    });
}

// With 3 modes the indices 0, 1 and 2 pass. Callers give the port's own mode count, without the
// modes added for the solver, so those cannot be selected.
bool check_mode_index(long mode_index, long modes) {
    if (mode_index >= 0 && mode_index < modes) return true;
    PyErr_Format(PyExc_ValueError, "Argument 'mode_index' out of range 0 - %d.", static_cast<int>(modes - 1));
    return false;
}

// The mode solver's keywords shared by planar and fiber ports, up to the bend.
bool put_mode_basics(PyObject* kwargs, unsigned long num_modes, double target_neff, PyObject* new_sort, double theta,
                     double phi) {
    return put(kwargs, "num_modes", PyLong_FromUnsignedLong(num_modes)) &&
           put(kwargs, "target_neff", PyFloat_FromDouble(target_neff)) && put(kwargs, "sort_spec", new_sort) &&
           put(kwargs, "angle_theta", PyFloat_FromDouble(radians(theta))) &&
           put(kwargs, "angle_phi", PyFloat_FromDouble(radians(phi)));
}

// ... and after it.
bool put_mode_tail(PyObject* kwargs, bool group_index_step, bool rotation) {
    return put(kwargs, "group_index_step", PyBool_FromLong(group_index_step)) &&
           put(kwargs, "angle_rotation", PyBool_FromLong(rotation)) &&
           put(kwargs, "precision", PyUnicode_FromString("double"));
}

// Builds the mode specification and returns the port's plane through `p`. The plane is written
// first, so `p` is valid even when the result is null, and callers may convert it before testing
// the specification.
PyObject* port_mode_spec(const zolt::Port& port, bool group_index_step, bool use_angle_rotation,
                         AxisAlignedProperties& p) {
    p = port_axis_aligned_properties(port);
    const zolt::PortSpec& spec = *port.spec;
    PyRef sort(mode_filter_spec(spec.polarization));
    if (!sort) return nullptr;
    long n = 0;
    PyRef bend;
    // A radius of 0 stands for a straight port: the bend is None and both `num_pml` entries stay
    // 0. A bent port asks for 12 in both directions.
    if (port.bend_radius == 0) {
        bend = PyRef::borrowed(Py_None);
    } else {
        n = 12;
        double r = from_database_units(port.bend_radius);
        // The sign of the radius depends on which way the port faces. A port on x facing '+'
        // passes a negative radius and one facing '-' a positive one; on y it is the other way
        // round.
        bool positive = p.axis == 0 ? p.direction == '-' : p.direction == '+';
        bend.reset(PyFloat_FromDouble(positive ? r : -r));
    }
    // The caller's request alone does not switch rotation on; both angle tests have to agree as
    // well.
    bool rotation = use_angle_rotation && !zolt::angle_is_multiple(p.theta, 0.0, 360.0) &&
                    zolt::angle_is_multiple(p.phi, 0.0, 90.0);
    // The solver is asked for the port's modes plus `added_solver_modes`, so it computes more than
    // the port exposes. The keyword order is kept by placing the bend and `num_pml` between the
    // two shared helpers.
    return call_with(simvra_bridge.mode_spec, [&](PyObject* kwargs) {
        return put_mode_basics(kwargs, spec.num_modes + spec.added_solver_modes, spec.target_neff, sort.release(),
                               p.theta, p.phi) &&
               put(kwargs, "bend_axis", PyLong_FromLong(1)) && put(kwargs, "bend_radius", bend.release()) &&
               put(kwargs, "num_pml", Py_BuildValue("(ll)", n, n)) && put_mode_tail(kwargs, group_index_step, rotation);
    });
}

bool check_two_dimensional(const zolt::Port& port) {
    // With equal limits the plane has no height. Together with its zero size along the normal it
    // would shrink to a line.
    if (port.spec->limits[0] != port.spec->limits[1]) return true;
    PyErr_SetString(PyExc_RuntimeError,
                    "Port specification must have different lower and upper 'limits' to represent a 2D "
                    "cross-section. Mode solving for 1D ports is not supported.");
    return false;
}

// Success guarantees at least one frequency, which simvra_source_pulse depends on when it reads
// the first element.
bool parse_frequencies(PyObject* object, std::vector<double>& out) {
    out = parse_real_sequence(object, "frequencies", true);
    if (PyErr_Occurred()) return false;
    if (out.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
        return false;
    }
    return true;
}

// Returns a share of the port whose `spec` is set, so callers can dereference it freely. Null
// means an error is pending, either for a missing core or for a missing specification.
std::shared_ptr<zolt::Port> self_port(PyObject* self) {
    if (!core_of<PortObject>(self)) return nullptr;
    auto port = reinterpret_cast<PortObject*>(self)->core;
    if (!port->spec) {
        PyErr_SetString(PyExc_RuntimeError, "Port has no specification.");
        return nullptr;
    }
    return port;
}

}  // namespace

// Derives a pulse that covers the requested frequencies and, through `num_freqs`, how many
// frequency points the source should use. The list must not be empty.
PyObject* simvra_source_pulse(const std::vector<double>& frequencies, long& num_freqs) {
    double fmin = frequencies[0], fmax = frequencies[0];
    bool low = false;
    for (double f : frequencies) {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // values.
        if (!(f > 0)) {
            PyErr_SetString(PyExc_ValueError, "Frequencies must be positive.");
            return nullptr;
        }
        fmin = std::min(fmin, f);
        fmax = std::max(fmax, f);
        // One frequency below 6e12 is enough to switch the whole list to the low-frequency
        // formula.
        low = low || f < 6e12;
    }
    double bandwidth = fmax - fmin, center = 0.5 * (fmax + fmin), ratio = bandwidth / center;
    // Both formulas grow from 1 with the relative bandwidth and level off. For 180e12 and 220e12
    // the ratio is 40 / 200 = 0.2, so (1 - 1 / 2.6) * 5 + 1 = 4.08, cut to 4. A single frequency
    // has ratio 0 and gives 1.
    num_freqs = low ? static_cast<long>((1 - 1 / (3 * ratio * ratio + 1)) * 2.5 + 1)
                    : static_cast<long>((1 - 1 / (8 * ratio + 1)) * 5 + 1);
    // A pulse needs some width, so a narrow band is widened to 1 % on either side of its center: a
    // single 200e12 becomes 198e12 to 202e12. `num_freqs` was computed before and still reflects
    // the real bandwidth.
    if (bandwidth < 0.02 * center) {
        fmin = 0.99 * center;
        fmax = 1.01 * center;
    }
    return simvra_call(simvra_bridge.gaussian_pulse_from_frequency_range,
                       Py_BuildValue("{s:d,s:d}", "fmin", fmin, "fmax", fmax));
}

// Returns a tuple of center, size, direction sign, theta and phi, with lengths in micrometres and
// angles in degrees. A port with equal limits is accepted here, unlike in the exports that need a
// cross-section.
PyObject* port_axis_aligned_properties_method(PyObject* self, PyObject*) {
    auto port = self_port(self);
    if (!port) return nullptr;
    AxisAlignedProperties p = port_axis_aligned_properties(*port);
    return plane_arrays(plane_box(p), "(NNs#dd)", p.theta, p.phi);
}

// Checks the port, the arguments, the frequencies and the mode index before anything of the solver
// is created, so bad input is reported without building objects.
PyObject* port_to_simvra_source(PyObject* self, PyObject* args, PyObject* kwds) {
    auto port = self_port(self);
    if (!port || !check_two_dimensional(*port)) return nullptr;
    static const char* keywords[] = {"frequencies", "mode_index", "name", "use_angle_rotation", nullptr};
    PyObject* frequencies_object = nullptr;
    int mode_index = 0;
    PyObject* name = Py_None;
    int use_angle_rotation = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|iOp:to_simvra_source", const_cast<char**>(keywords),
                                     &frequencies_object, &mode_index, &name, &use_angle_rotation))
        return nullptr;
    std::vector<double> frequencies;
    if (!parse_frequencies(frequencies_object, frequencies)) return nullptr;
    if (!check_mode_index(mode_index, static_cast<long>(port->spec->num_modes))) return nullptr;
    AxisAlignedProperties p;
    // The result is passed on untested because mode_source takes over the reference and handles
    // null.
    PyObject* mode_spec = port_mode_spec(*port, false, use_angle_rotation != 0, p);
    return mode_source(mode_spec, frequencies, plane_box(p), mode_index, name);
}

// Unlike for a source, `name` is required and there is no mode index.
PyObject* port_to_simvra_monitor(PyObject* self, PyObject* args, PyObject* kwds) {
    auto port = self_port(self);
    if (!port || !check_two_dimensional(*port)) return nullptr;
    static const char* keywords[] = {"frequencies", "name", "use_angle_rotation", nullptr};
    PyObject* frequencies_object = nullptr;
    PyObject* name = nullptr;
    int use_angle_rotation = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|p:to_simvra_monitor", const_cast<char**>(keywords),
                                     &frequencies_object, &name, &use_angle_rotation))
        return nullptr;
    std::vector<double> frequencies;
    if (!parse_frequencies(frequencies_object, frequencies)) return nullptr;
    AxisAlignedProperties p;
    PyObject* mode_spec = port_mode_spec(*port, false, use_angle_rotation != 0, p);
    return mode_monitor(frequencies_object, mode_spec, plane_box(p), name);
}


// ---- Gaussian ports: Gaussian beam sources and overlap monitors

namespace {

struct GaussianCall {
    std::shared_ptr<zolt::Port3D> port;
    // Points into the mode owned by `port`, so it must not outlive that pointer; the two are kept
    // in one struct for this reason.
    const zolt::GaussianMode* mode = nullptr;
    zolt::AxisAlignedProperties3D plane;
};

// Frequencies and medium into the plane of the beam; false with the Python error.
bool gaussian_plane(PyObject* self, PyObject* frequencies_object, PyObject* medium, GaussianCall& call) {
    call.port = port3d_core_of(self);
    // The cast tells a Gaussian port from one with another kind of mode. A port without a core
    // takes the same path and gets the same message.
    call.mode = call.port ? dynamic_cast<const zolt::GaussianMode*>(call.port->mode.get()) : nullptr;
    if (!call.mode) {
        PyErr_SetString(PyExc_RuntimeError, "Port has no Gaussian mode.");
        return false;
    }
    std::vector<double> frequencies;
    if (!parse_frequencies(frequencies_object, frequencies)) return false;
    // `medium` is null when the caller left it out.
    std::vector<double> permittivities = parse_medium_permittivity(medium, frequencies);
    if (PyErr_Occurred()) return false;
    // The plane of a beam depends on the frequencies and on the permittivity of the medium, so it
    // cannot be computed before both are parsed. Fiber ports pass empty lists at this point.
    call.plane = zolt::port3d_axis_aligned_properties(*call.port, frequencies, permittivities);
    return true;
}


// The distance counts against the direction sign: a waist position of 2 µm becomes -2 on a port
// facing '+' and stays 2 on one facing '-'.
double waist_distance(const GaussianCall& call) {
    double w = from_database_units(call.mode->waist_position);
    return call.plane.direction == '+' ? -w : w;
}

// The beam's direction and waist, shared by sources and overlap monitors.
bool put_beam(PyObject* kwargs, const GaussianCall& call) {
    return put(kwargs, "angle_theta", PyFloat_FromDouble(radians(call.plane.theta))) &&
           put(kwargs, "angle_phi", PyFloat_FromDouble(radians(call.plane.phi))) &&
           put(kwargs, "pol_angle", PyFloat_FromDouble(radians(call.mode->polarization_angle))) &&
           put(kwargs, "waist_radius", PyFloat_FromDouble(from_database_units(call.mode->waist_radius))) &&
           put(kwargs, "waist_distance", PyFloat_FromDouble(waist_distance(call)));
}

}  // namespace

PyObject* gaussian_axis_aligned_properties(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", "medium", nullptr};
    PyObject* frequencies = nullptr;
    PyObject* medium = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:_axis_aligned_properties", const_cast<char**>(keywords),
                                     &frequencies, &medium))
        return nullptr;
    GaussianCall call;
    if (!gaussian_plane(self, frequencies, medium, call)) return nullptr;
    // The same five-part tuple as for planar ports, so callers can treat both alike.
    return plane_arrays(plane_box(call.plane), "(NNs#dd)", call.plane.theta, call.plane.phi);
}

PyObject* gaussian_to_simvra_source(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", "name", "medium", nullptr};
    PyObject* frequencies_object = nullptr;
    PyObject* name = Py_None;
    PyObject* medium = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OO:to_simvra_source", const_cast<char**>(keywords),
                                     &frequencies_object, &name, &medium))
        return nullptr;
    GaussianCall call;
    if (!gaussian_plane(self, frequencies_object, medium, call)) return nullptr;
    std::vector<double> frequencies = parse_real_sequence(frequencies_object, "frequencies", true);
    long num_freqs = 1;
    PyRef pulse(simvra_source_pulse(frequencies, num_freqs));
    if (!pulse) return nullptr;
    // One box is used for the center, the size and the direction, so the source cannot mix values
    // of different planes.
    const PlaneBox box = plane_box(call.plane);
    return call_with(simvra_bridge.gaussian_beam, [&](PyObject* kwargs) {
        return put(kwargs, "source_time", pulse.release()) && put(kwargs, "num_freqs", PyLong_FromLong(num_freqs)) &&
               put_box(kwargs, box) && put(kwargs, "direction", PyUnicode_FromStringAndSize(&box.direction, 1)) &&
               put_beam(kwargs, call) && put(kwargs, "name", Py_NewRef(name));
    });
}

// No direction keyword is passed to the overlap monitor; the direction sign still has an effect
// through the waist distance set by put_beam.
PyObject* gaussian_to_simvra_monitor(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", "name", "medium", nullptr};
    PyObject* frequencies_object = nullptr;
    PyObject* name = nullptr;
    PyObject* medium = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|O:to_simvra_monitor", const_cast<char**>(keywords),
                                     &frequencies_object, &name, &medium))
        return nullptr;
    GaussianCall call;
    if (!gaussian_plane(self, frequencies_object, medium, call)) return nullptr;
    return call_with(simvra_bridge.gaussian_overlap_monitor, [&](PyObject* kwargs) {
        return put(kwargs, "name", Py_NewRef(name)) && put(kwargs, "freqs", Py_NewRef(frequencies_object)) &&
               put_box(kwargs, plane_box(call.plane)) && put_beam(kwargs, call);
    });
}


// ---- fiber ports: mode sources and monitors on the fiber's plane

namespace {

struct FiberCall {
    std::shared_ptr<zolt::Port3D> port;
    const zolt::FiberMode* mode = nullptr;
    zolt::AxisAlignedProperties3D plane;
};

// Fills `call` with the port, its mode and the plane. The plane takes no frequencies or
// permittivities, so it can be computed before the other arguments are parsed.
bool fiber_port(PyObject* self, FiberCall& call) {
    call.port = port3d_core_of(self);
    call.mode = call.port ? dynamic_cast<const zolt::FiberMode*>(call.port->mode.get()) : nullptr;
    if (!call.mode) {
        PyErr_SetString(PyExc_RuntimeError, "Port has no fiber mode.");
        return false;
    }
    call.plane = zolt::port3d_axis_aligned_properties(*call.port, {}, {});
    return true;
}

// Counterpart of port_mode_spec for fibers. It passes neither a bend nor `num_pml`, and both
// shared helpers follow each other directly.
PyObject* fiber_port_mode_spec(const FiberCall& call, bool group_index_step, bool use_angle_rotation) {
    PyRef sort(mode_filter_spec(call.mode->polarization));
    if (!sort) return nullptr;
    bool rotation = use_angle_rotation && !zolt::angle_is_multiple(call.plane.theta, 0.0, 360.0) &&
                    zolt::angle_is_multiple(call.plane.phi, 0.0, 90.0);
    return call_with(simvra_bridge.mode_spec, [&](PyObject* kwargs) {
        return put_mode_basics(kwargs, call.mode->num_modes() + call.mode->added_solver_modes(), call.mode->target_neff,
                               sort.release(), call.plane.theta, call.plane.phi) &&
               put_mode_tail(kwargs, group_index_step, rotation);
    });
}

}  // namespace

PyObject* fiber_axis_aligned_properties(PyObject* self, PyObject* args, PyObject* kwds) {
    // The method is called with the same signature as its Gaussian counterpart but has no
    // parameters, so positional and keyword arguments are refused by hand. `kwds` may be null.
    if (PyTuple_GET_SIZE(args) != 0 || (kwds && PyDict_Size(kwds) != 0)) {
        PyErr_SetString(PyExc_TypeError, "_axis_aligned_properties() takes no arguments");
        return nullptr;
    }
    FiberCall call;
    if (!fiber_port(self, call)) return nullptr;
    // Compared with the other ports the tuple has a sixth entry, the extrusion length in
    // micrometres, hence the third "d" in the format.
    return plane_arrays(plane_box(call.plane), "(NNs#ddd)", call.plane.theta, call.plane.phi,
                        from_database_units(static_cast<double>(call.plane.extrusion_length)));
}

PyObject* fiber_to_simvra_source(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", "mode_index", "name", "use_angle_rotation", nullptr};
    PyObject* frequencies_object = nullptr;
    int mode_index = 0;
    PyObject* name = Py_None;
    int use_angle_rotation = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|iOp:to_simvra_source", const_cast<char**>(keywords),
                                     &frequencies_object, &mode_index, &name, &use_angle_rotation))
        return nullptr;
    FiberCall call;
    if (!fiber_port(self, call)) return nullptr;
    std::vector<double> frequencies;
    if (!parse_frequencies(frequencies_object, frequencies)) return nullptr;
    // The limit is the fiber's own mode count, without the added solver modes that
    // fiber_port_mode_spec requests on top.
    if (!check_mode_index(mode_index, static_cast<long>(call.mode->num_modes()))) return nullptr;
    PyObject* mode_spec = fiber_port_mode_spec(call, false, use_angle_rotation != 0);
    return mode_source(mode_spec, frequencies, plane_box(call.plane), mode_index, name);
}

PyObject* fiber_to_simvra_monitor(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"frequencies", "name", "use_angle_rotation", nullptr};
    PyObject* frequencies_object = nullptr;
    PyObject* name = nullptr;
    int use_angle_rotation = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|p:to_simvra_monitor", const_cast<char**>(keywords),
                                     &frequencies_object, &name, &use_angle_rotation))
        return nullptr;
    FiberCall call;
    if (!fiber_port(self, call)) return nullptr;
    std::vector<double> frequencies;
    // The parsed list is used only as a check; the monitor is given the original object.
    if (!parse_frequencies(frequencies_object, frequencies)) return nullptr;
    PyObject* mode_spec = fiber_port_mode_spec(call, false, use_angle_rotation != 0);
    return mode_monitor(frequencies_object, mode_spec, plane_box(call.plane), name);
}


// ---- mode solvers: the port's cross-section, a small periodic simulation and its plane

namespace {

// Below this frequency (Hz) a request is electrical.
constexpr double electrical_frequency = 6e12;
constexpr double light_speed_um = 2.99792458e14;  // µm/s

struct ModeSolverArguments {
    PyObject* frequencies_object = nullptr;  // borrowed, handed to the solver as given
    std::vector<double> frequencies;
    // The highest frequency has the shortest wavelength and so decides the mesh and the optical
    // extrusion tolerance.
    double fmax = 0.0;
    double refinement = 0.0;
    int group_index = 0;
    int use_angle_rotation = 0;
    std::shared_ptr<zolt::Technology> technology;
    unsigned band = 0;  // 0 optical, 1 electrical
};

// Fills `a` for both planar and fiber mode solvers. On success the frequency list is not empty,
// the refinement is positive and finite, and a technology is present, so the later steps use them
// without tests.
bool parse_mode_solver_arguments(PyObject* args, PyObject* kwds, ModeSolverArguments& a) {
    static const char* keywords[] = {"frequencies", "mesh_refinement", "group_index", "technology",
                                     "use_angle_rotation", nullptr};
    PyObject* refinement = Py_None;
    PyObject* technology = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OpOp:to_simvra_mode_solver", const_cast<char**>(keywords),
                                     &a.frequencies_object, &refinement, &a.group_index, &technology,
                                     &a.use_angle_rotation))
        return false;
    a.frequencies = parse_real_sequence(a.frequencies_object, "frequencies", true);
    if (PyErr_Occurred()) return false;
    if (a.frequencies.empty()) {
        PyErr_SetString(PyExc_ValueError, "At least 1 frequency value required.");
        return false;
    }
    for (double f : a.frequencies) {
        a.fmax = std::max(a.fmax, f);
        // A single low frequency turns the whole request electrical: 1e9 together with 200e12
        // gives band 1, and media are then chosen for that band.
        if (f < electrical_frequency) a.band = 1;
    }
    if (refinement == Py_None) {
        a.refinement = global_config.default_mesh_refinement;
    } else {
        a.refinement = PyFloat_AsDouble(refinement);
        // -1.0 counts as a conversion failure only with a pending error; as a real input it is
        // refused by the range test that follows.
        if (a.refinement == -1.0 && PyErr_Occurred()) return false;
    }
    // The refinement divides lengths that become integers.
    if (!(a.refinement > 0) || !std::isfinite(a.refinement)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'mesh_refinement' must be positive.");
        return false;
    }
    if (technology != Py_None) {
        if (!PyObject_TypeCheck(technology, &technology_type)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance.");
            return false;
        }
        a.technology = reinterpret_cast<TechnologyObject*>(technology)->core;
    } else {
        PyRef fallback(config_default_technology());
        if (!fallback) return false;
        if (!PyObject_TypeCheck(fallback.borrow(), &technology_type)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance.");
            return false;
        }
        // The core is copied as a shared pointer before `fallback` gives back its reference at the
        // end of the block, so the technology stays alive without its Python object.
        a.technology = reinterpret_cast<TechnologyObject*>(fallback.borrow())->core;
    }
    // A Technology object can exist without a core, for instance when it was created but its
    // initialisation did not run.
    if (!a.technology) {
        PyErr_SetString(PyExc_RuntimeError, "Technology is not initialised.");
        return false;
    }
    return true;
}

PyObject* background_model(const ModeSolverArguments& a) {
    // The medium is held in a local so that the bare pointer passed on stays valid during the
    // call.
    std::shared_ptr<zolt::Medium> medium = a.technology->background_media.get(a.band);
    return simvra_model_object(medium.get(), true);
}

// Simulation and plane around the port, then the mode solver; every argument is taken over.
PyObject* make_mode_solver(PyObject* simulation_kwargs, const double center[3], const double plane_size[3],
                           PyObject* frequencies, PyObject* mode_spec, char direction) {
    // Owned from the start, so the specification is released on the early returns as well.
    PyRef spec(mode_spec);
    PyRef simulation(simvra_call(simvra_bridge.simulation, simulation_kwargs));
    if (!simulation) return nullptr;
    PyRef plane(simvra_call(simvra_bridge.box, Py_BuildValue("{s:(ddd),s:(ddd)}", "center", center[0], center[1],
                                                             center[2], "size", plane_size[0], plane_size[1],
                                                             plane_size[2])));
    if (!plane) return nullptr;
    // "O" adds references of its own, so the PyRefs can drop theirs on return. `frequencies` is
    // only borrowed and remains the caller's.
    PyObject* kwargs = Py_BuildValue("{s:O,s:O,s:O,s:O,s:s#}", "simulation", simulation.borrow(), "plane", plane.borrow(),
                                     "freqs", frequencies, "mode_spec", spec.borrow(), "direction", &direction,
                                     static_cast<Py_ssize_t>(1));
    PyObject* solver = simvra_call(simvra_bridge.mode_solver, kwargs);
    // Returning an object while an error is pending would make CPython raise a SystemError, so the
    // solver is dropped and the pending error is reported.
    if (solver && PyErr_Occurred()) Py_CLEAR(solver);
    return solver;
}

// Extrusion tolerance of the port's cross-section (database units): a refinement-th of the
// shortest wavelength, or of the thinnest layer at electrical frequencies.
long mode_solver_tolerance(const ModeSolverArguments& a) {
    double length;
    if (a.band == 0) {
        // For 2e14 Hz the wavelength is about 1.5 µm; with a refinement of 20 the tolerance
        // becomes about 0.075 µm in database units.
        length = in_database_units(light_speed_um / a.fmax);
    } else {
        // The search starts from the configured tolerance, which therefore caps the length when
        // all layers are thicker.
        std::int64_t m = global_config.tolerance;
        for (const auto& spec : a.technology->extrusion_specs) {
            // A layer without thickness would bring the tolerance down to 0, so it is passed over
            // like an empty entry.
            if (!spec || spec->limits[0] == spec->limits[1]) continue;
            // The difference of two 64-bit limits may need 65 bits, so it is taken in 128 bits.
            // The cast back cannot lose anything because the value is below `m`.
            __int128 thickness = static_cast<__int128>(spec->limits[1]) - spec->limits[0];
            if (thickness < 0) thickness = -thickness;
            if (thickness < m) m = static_cast<std::int64_t>(thickness);
        }
        length = static_cast<double>(m);
    }
    double t = length / a.refinement;
    // llround has no defined result outside the 64-bit range, which ends near 9.22e18. Larger or
    // non-finite values give a tolerance of 0 instead.
    return std::isfinite(t) && std::fabs(t) < 9e18 ? std::llround(t) : 0;
}

}  // namespace

// A const object at namespace scope is local to its file by default; `extern` makes the text
// visible to other files.
extern const char port_mode_solver_doc[] =
    "to_simvra_mode_solver($self, frequencies, mesh_refinement=None, group_index=False, technology=None, "
    "use_angle_rotation=False)\n--\n\n"
    "Create a Simvra mode solver for this port.\n\n"
    "Args:\n"
    "    frequencies (Sequence[float]): Frequencies of the mode solver.\n"
    "    mesh_refinement (float | None): Minimal number of mesh elements per wavelength; the\n"
    "      configured default when None.\n"
    "    group_index (bool): Compute the group index of the modes.\n"
    "    technology (Technology | None): Technology used to extrude the port and to choose the\n"
    "      background medium; the configured default when None.\n"
    "    use_angle_rotation (bool): Solve tilted planes by rotating the structures.\n\n"
    "Returns:\n"
    "    simvra.plugins.mode.ModeSolver: Mode solver on the plane of this port.";

// Runs in stages: build a short piece of the port as solids, keep those within the height limits,
// turn them into solver structures, describe the mesh, and finally wrap it all into a thin
// simulation around the port's plane.
PyObject* port_to_simvra_mode_solver(PyObject* self, PyObject* args, PyObject* kwds) {
    auto port = self_port(self);
    if (!port || !check_two_dimensional(*port)) return nullptr;
    ModeSolverArguments a;
    if (!parse_mode_solver_arguments(args, kwds, a)) return nullptr;
    const zolt::PortSpec& spec = *port->spec;

    // The cross-section: the PortSpec's profiles as short straight paths, extruded.
    std::vector<std::shared_ptr<zolt::Structure3D>> solids;
    // Filled during the extrusion with the specifications that took part; the layer refinement
    // below picks from this list.
    std::vector<std::shared_ptr<zolt::ExtrusionSpec>> used;
    zolt::ErrorHandler status;
    const bool ran = guarded_run([&] {
        // The component exists only inside this lambda. It groups the paths by layer, which is the
        // form component_extrude works on.
        zolt::Component component;
        component.name = "ModeSolver";
        component.technology = a.technology;
        // The piece is four port widths long, so a width of 2000 gives 8000. The same length goes
        // to the paths and to the extrusion, and the two must agree.
        std::int64_t length = 4 * spec.width;
        for (auto& [layer, path] : port->spec_paths(length, status)) component.structures[layer].push_back(path);
        zolt::component_extrude(solids, component, length, 0, mode_solver_tolerance(a), a.band, used, status);
    });
    if (!ran) return nullptr;
    if (raise_error_handler(status) || PyErr_Occurred()) return nullptr;

    // The two limits may come in either order, so they are sorted before the comparison with the
    // solids.
    long lo = std::min(spec.limits[0], spec.limits[1]), hi = std::max(spec.limits[0], spec.limits[1]);
    zolt::ErrorHandler bounds_status;
    std::vector<std::shared_ptr<zolt::Structure3D>> kept;
    for (const auto& solid : solids) {
        zolt::Box3 box = solid->bounds(bounds_status);
        // Solids that merely touch a limit are kept. With limits 0 and 1000, one that starts at
        // 1000 stays and one that starts at 1001 is dropped.
        if (box.min[2] > hi || box.max[2] < lo) continue;
        kept.push_back(solid);
    }
    if (raise_error_handler(bounds_status) || PyErr_Occurred()) return nullptr;

    PyRef structures(PyList_New(0));
    if (!structures) return nullptr;
    for (const auto& solid : kept) {
        PyObject* geometry = simvra_geometry(solid);
        PyRef structure(simvra_structure(geometry, solid->medium.get()));
        // simvra_structure does not take over the geometry, so the reference is given back here,
        // before the test that may return.
        Py_XDECREF(geometry);
        if (!structure || PyList_Append(structures.borrow(), structure.borrow()) < 0) return nullptr;
    }

    AxisAlignedProperties p;
    // Built after the structures, and it also fills `p`, which the simulation box and the
    // direction below rely on.
    PyRef mode_spec(port_mode_spec(*port, a.group_index != 0, a.use_angle_rotation != 0, p));
    if (!mode_spec) return nullptr;

    // Metal layers of electrical ports get their own refinement, thickest first.
    double max_scale = 1.4;
    std::vector<std::shared_ptr<zolt::ExtrusionSpec>> refined;
    // Optical ports skip this block and end up with an empty refinement tuple and the fixed scale
    // of 1.4.
    if (spec.electrical_spec) {
        for (const auto& recipe : used)
            if (recipe->media.get(1)) refined.push_back(recipe);
        // The stable sort keeps layers of equal thickness in the order in which they were used, so
        // the refinement list is reproducible. The differences are taken in 128 bits to avoid
        // overflow.
        std::stable_sort(refined.begin(), refined.end(), [](const auto& x, const auto& y) {
            return static_cast<__int128>(x->limits[1]) - x->limits[0] > static_cast<__int128>(y->limits[1]) - y->limits[0];
        });
        max_scale = auto_scale_factor(a.refinement);
    }
    PyRef refinements(PyTuple_New(static_cast<Py_ssize_t>(refined.size())));
    if (!refinements) return nullptr;
    long steps = static_cast<long>(layer_step_count(a.refinement));
    for (std::size_t i = 0; i < refined.size(); ++i) {
        PyObject* item = simvra_layer_refinement_spec(*refined[i], steps, 1);
        if (!item) return nullptr;
        // PyTuple_SET_ITEM takes over the reference to `item`. If a later item fails, the partly
        // filled tuple is released with its empty slots, which CPython allows.
        PyTuple_SET_ITEM(refinements.borrow(), static_cast<Py_ssize_t>(i), item);
    }
    // The refinement serves twice, as the number of steps per wavelength and as the number of
    // steps across the simulation, so a domain much smaller than the wavelength is resolved too.
    PyRef grid(simvra_call(simvra_bridge.grid_spec_auto,
                           Py_BuildValue("{s:d,s:d,s:d,s:d,s:O}", "wavelength", light_speed_um / a.fmax, "max_scale",
                                         max_scale, "min_steps_per_wvl", a.refinement, "min_steps_per_sim_size",
                                         a.refinement, "layer_refinement_specs", refinements.borrow())));
    if (!grid) return nullptr;
    PyRef medium(background_model(a));
    if (!medium) return nullptr;

    double center[3], plane[3], size[3];
    for (int i = 0; i < 3; ++i) {
        center[i] = from_database_units_mul(p.center[i]);
        plane[i] = from_database_units_mul(p.size[i]);
    }
    // The size along the normal is 0, so the sum of all three less the largest leaves the smaller
    // transverse one. A plane of 0 × 4 × 2 µm gets a depth of (6 - 4) / 2 = 1 µm.
    double largest = std::max({plane[0], plane[1], plane[2]});
    for (int i = 0; i < 3; ++i) size[i] = plane[i];
    // Half the smaller transverse size along the normal: room for the mode's decay.
    size[p.axis] = (plane[0] + plane[1] + plane[2] - largest) / 2;
    // The simulation gets `size`, which has depth along the normal, while the solver's plane keeps
    // `plane`, which is flat. Both share one center.
    PyObject* kwargs = Py_BuildValue("{s:O,s:O,s:O,s:(ddd),s:(ddd),s:O,s:d}", "structures", structures.borrow(), "medium",
                                     medium.borrow(), "grid_spec", grid.borrow(), "center", center[0], center[1], center[2],
                                     "size", size[0], size[1], size[2], "boundary_spec",
                                     simvra_bridge.periodic_boundary, "run_time", 1e-12);
    return make_mode_solver(kwargs, center, plane, a.frequencies_object, mode_spec.release(), p.direction);
}

// Places each part of the fiber's cross-section in space as a solver structure. It is also called
// directly by the fiber mode solver, so its warnings appear there too.
PyObject* fiber_to_simvra_structures(PyObject* self, PyObject*) {
    FiberCall call;
    if (!fiber_port(self, call)) return nullptr;
    const zolt::FiberMode& mode = *call.mode;
    // The plane needs material from -e to e along the fiber. With e = 500, a lower limit of -400
    // brings a warning while -600 does not; the upper limit is tested likewise.
    long e = static_cast<long>(call.plane.extrusion_length);
    long lower = mode.extrusion_limits[0], upper = mode.extrusion_limits[1];
    // -lower < e, without negating a limit read from a file.
    if (lower > -e && PyErr_WarnEx(PyExc_RuntimeWarning,
                                   "FiberPort lower extrusion limit is too high to build an axis aligned mode solver. "
                                   "Structures might be partially missing from the mode solving plane.",
                                   1) < 0)
        return nullptr;
    // PyErr_WarnEx returns a negative value when the warning filters turn warnings into
    // exceptions; the export then stops with that exception.
    if (upper < e && PyErr_WarnEx(PyExc_RuntimeWarning,
                                  "FiberPort upper extrusion limit is too small to build an axis aligned mode solver. "
                                  "Structures might be partially missing from the mode solving plane.",
                                  1) < 0)
        return nullptr;
    const zolt::RealVector3& v = call.port->input_vector;
    // Rounding can push the z component of a unit vector slightly past 1, for which acos returns
    // NaN; the clamp prevents that.
    double theta = std::acos(std::clamp(v[2], -1.0, 1.0)) * 180.0 / pi;
    // The angles undo the two rotations below. Tilting +z by theta about x gives (0, -sin, cos),
    // and turning that by phi about z gives a vector whose x and -y parts are sin(theta) times
    // sin(phi) and cos(phi). For an input vector along +x, both angles are 90°.
    double phi = std::atan2(v[0], -v[1]) * 180.0 / pi;
    double cx = from_database_units_mul(static_cast<double>(call.port->center[0]));
    double cy = from_database_units_mul(static_cast<double>(call.port->center[1]));
    double cz = from_database_units_mul(static_cast<double>(call.port->center[2]));
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& entry : mode.cross_section) {
        // Each part is extruded along z around the origin. Tilting, turning and moving must follow
        // in this order, because the rotations are meant about the origin and not about the port's
        // position.
        auto solid = std::make_shared<zolt::Extruded>(entry.medium, entry.structure, zolt::Vector<long, 2>{lower, upper},
                                                      zolt::Vector<long, 2>{0, 0}, 2);
        PyRef geometry(simvra_geometry(solid));
        if (!geometry) return nullptr;
        PyRef tilted(simvra_rotated(geometry.borrow(), 0, theta));
        if (!tilted) return nullptr;
        PyRef turned(simvra_rotated(tilted.borrow(), 2, phi));
        if (!turned) return nullptr;
        PyObject* placed = simvra_translated(turned.borrow(), cx, cy, cz);
        PyRef structure(simvra_structure(placed, entry.medium.get()));
        // As with planar ports, the placed geometry still belongs to this function after the
        // structure has been made.
        Py_XDECREF(placed);
        if (!structure || PyList_Append(list.borrow(), structure.borrow()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* fiber_to_simvra_mode_solver(PyObject* self, PyObject* args, PyObject* kwds) {
    ModeSolverArguments a;
    // Arguments are examined before the port, so a bad argument is reported first even on a port
    // without a fiber mode.
    if (!parse_mode_solver_arguments(args, kwds, a)) return nullptr;
    FiberCall call;
    if (!fiber_port(self, call)) return nullptr;
    PyRef mode_spec(fiber_port_mode_spec(call, a.group_index != 0, a.use_angle_rotation != 0));
    if (!mode_spec) return nullptr;
    // The list is built from the fiber's own cross-section. Unlike for planar ports, the
    // technology supplies only the background medium.
    PyRef structures(fiber_to_simvra_structures(self, nullptr));
    if (!structures) return nullptr;
    // No scale factor and no layer refinement are given here, since a fiber has no technology
    // layers to refine.
    PyRef grid(simvra_call(simvra_bridge.grid_spec_auto,
                           Py_BuildValue("{s:d,s:d,s:d}", "wavelength", light_speed_um / a.fmax, "min_steps_per_wvl",
                                         a.refinement, "min_steps_per_sim_size", a.refinement)));
    if (!grid) return nullptr;
    PyRef medium(background_model(a));
    if (!medium) return nullptr;
    double center[3], plane[3], size[3];
    // Uses the dividing conversion, like plane_box for 3D ports, so the solver's plane has the
    // same digits as the source and monitor planes.
    for (std::size_t i = 0; i < 3; ++i) {
        center[i] = from_database_units(call.plane.center[i]);
        plane[i] = from_database_units(call.plane.size[i]);
        size[i] = plane[i];
    }
    // The mean of the two transverse sizes along the normal (its own size is 0).
    size[call.plane.axis] = (plane[0] + plane[1] + plane[2]) / 2;
    // No boundary specification is passed, so the solver's own default applies, in contrast to the
    // periodic one of planar ports.
    PyObject* kwargs = Py_BuildValue("{s:O,s:O,s:O,s:(ddd),s:(ddd),s:d}", "structures", structures.borrow(), "medium",
                                     medium.borrow(), "grid_spec", grid.borrow(), "center", center[0], center[1], center[2],
                                     "size", size[0], size[1], size[2], "run_time", 1e-12);
    return make_mode_solver(kwargs, center, plane, a.frequencies_object, mode_spec.release(), call.plane.direction);
}


// ---- electrical ports: impedance calculators from the voltage and current paths

namespace {

struct PathFrame {
    AxisAlignedProperties plane;
    // Signed stretch from the horizontal path coordinate to the in-plane axis: 1/cos of the tilt,
    // negative where the path runs against that axis.
    double k = 1.0;
    // Indices of the normal axis and of the horizontal in-plane axis. They are 0 and 1 in one
    // order or the other, so index 2 is left for the height.
    int n = 0;
    int t = 1;
};

// Axis-aligned integrals share their box: center and size from the path's bounds.
bool integral_box(const PathFrame& f, long umin, long umax, long vmin, long vmax, PyObject*& center, PyObject*& size) {
    double a = from_database_units_mul(f.k * static_cast<double>(umin)),
           b = from_database_units_mul(f.k * static_cast<double>(umax));
    double ct = from_database_units_mul(f.plane.center[f.t]), cn = from_database_units_mul(f.plane.center[f.n]);
    // A negative `k` exchanges the two ends: with k = -1, a path from -100 to 300 maps to 100 and
    // -300. Sorting them keeps the size positive.
    double lo = std::min(a, b) + ct, hi = std::max(a, b) + ct;
    double c[3], s[3];
    c[f.n] = cn;
    c[f.t] = 0.5 * (lo + hi);
    // The second path coordinate is used as an absolute height, so no center of the port is added,
    // unlike for the horizontal one.
    c[2] = (from_database_units_mul(vmin) + from_database_units_mul(vmax)) * 0.5;
    s[f.n] = 0;
    s[f.t] = hi - lo;
    s[2] = from_database_units_mul(vmax - vmin);
    center = Py_BuildValue("(ddd)", c[0], c[1], c[2]);
    size = Py_BuildValue("(ddd)", s[0], s[1], s[2]);
    // Either both tuples are handed out, or the one that was created is released and the outputs
    // must not be used.
    if (center && size) return true;
    Py_XDECREF(center);
    Py_XDECREF(size);
    return false;
}

// Maps path points to in-plane position and height, with the same scaling as integral_box. `close`
// repeats the first point at the end: for 4 points the fifth index wraps to 0.
PyObject* mapped_vertices(const PathFrame& f, const std::vector<zolt::IntVector>& points, bool close) {
    std::size_t count = points.size() + (close ? 1 : 0);
    npy_intp dims[2] = {static_cast<npy_intp>(count), 2};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!array) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    double ct = from_database_units_mul(f.plane.center[f.t]);
    for (std::size_t i = 0; i < count; ++i) {
        const zolt::IntVector& p = points[i % points.size()];
        data[2 * i] = ct + from_database_units_mul(f.k * static_cast<double>(p.x));
        data[2 * i + 1] = from_database_units_mul(p.y);
    }
    return array;
}

// Reads the first point without a test, so the path must not be empty. The callers come here with
// at least 2 points for voltage and 3 for current.
void bounds_of(const std::vector<zolt::IntVector>& points, long& umin, long& umax, long& vmin, long& vmax) {
    umin = umax = points[0].x;
    vmin = vmax = points[0].y;
    for (const auto& p : points) {
        umin = std::min(umin, p.x);
        umax = std::max(umax, p.x);
        vmin = std::min(vmin, p.y);
        vmax = std::max(vmax, p.y);
    }
}

PyObject* voltage_integral(const PathFrame& f, const std::vector<zolt::IntVector>& v, PyObject* extrapolate,
                           PyObject* snap) {
    long umin, umax, vmin, vmax;
    bounds_of(v, umin, umax, vmin, vmax);
    // A path without extent in one direction is straight and parallel to an axis, so the simple
    // integral can be used. A slanted or bent path has extent in both and goes through its
    // vertices.
    if (vmin == vmax || umin == umax) {
        PyObject *center, *size;
        if (!integral_box(f, umin, umax, vmin, vmax, center, size)) return nullptr;
        long um_mid = (umin + umax) / 2, vm_mid = (vmin + vmax) / 2;
        bool before = v[0].x < um_mid || (v[0].x == um_mid && v[0].y < vm_mid);
        // A horizontal path from 0 to 400 starts before its middle. With a positive `k` the sign
        // is '+'; with a negative one it runs towards falling coordinates, and the sign becomes
        // '-'.
        bool plus = before != (f.k < 0);
        return simvra_call(simvra_bridge.axis_aligned_voltage_integral,
                           Py_BuildValue("{s:N,s:N,s:s,s:O,s:O}", "center", center, "size", size, "sign",
                                         plus ? "+" : "-", "extrapolate_to_endpoints", extrapolate,
                                         "snap_path_to_grid", snap));
    }
    // The order of the vertices carries the direction here, so no sign is passed. A voltage path
    // is open and is not closed.
    PyObject* vertices = mapped_vertices(f, v, false);
    if (!vertices) return nullptr;
    return simvra_call(simvra_bridge.custom_2d_voltage_integral,
                       Py_BuildValue("{s:i,s:d,s:N}", "axis", f.n, "position",
                                     from_database_units_mul(f.plane.center[f.n]), "vertices", vertices));
}

// Chooses between a plain rectangle and a free contour. The signed area answers both questions:
// its size tells whether the contour is a rectangle, its sign which way round it runs.
PyObject* current_integral(const PathFrame& f, const std::vector<zolt::IntVector>& c, PyObject* snap) {
    long umin, umax, vmin, vmax;
    bounds_of(c, umin, umax, vmin, vmax);
    zolt::Int128 area = zolt::ring_area_exact(c);
    zolt::Int128 magnitude = area < 0 ? -area : area;
    zolt::Int128 box = static_cast<zolt::Int128>(umax - umin) * static_cast<zolt::Int128>(vmax - vmin);
    // A simple contour has the area of its bounding box only if it fills it. A 400 × 200 rectangle
    // gives 80000 on both sides; with a 100 × 100 corner cut out it has 70000 and goes through its
    // vertices. The arithmetic is exact, so no margin is needed.
    if (magnitude == box) {
        PyObject *center, *size;
        if (!integral_box(f, umin, umax, vmin, vmax, center, size)) return nullptr;
        // The area's sign refers to the port's own direction, the solver's to the positive axis. A
        // port facing '-' therefore turns a positive area into the sign '-'.
        bool plus = (f.plane.direction == '+') == (area > 0);
        return simvra_call(simvra_bridge.axis_aligned_current_integral,
                           Py_BuildValue("{s:N,s:N,s:s,s:O}", "center", center, "size", size, "sign", plus ? "+" : "-",
                                         "snap_contour_to_grid", snap));
    }
    // The contour is closed by repeating the first point, unless the path already ends there.
    bool close = !(c.back() == c.front());
    PyObject* vertices = mapped_vertices(f, c, close);
    if (!vertices) return nullptr;
    return simvra_call(simvra_bridge.custom_2d_current_integral,
                       Py_BuildValue("{s:i,s:d,s:N}", "axis", f.n, "position",
                                     from_database_units_mul(f.plane.center[f.n]), "vertices", vertices));
}

}  // namespace

// Needs no height limits, because only the electrical paths and the port's plane enter. Each path
// is converted separately, and a missing one is passed as None.
PyObject* port_to_simvra_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwds) {
    auto port = self_port(self);
    if (!port) return nullptr;
    if (!port->spec->electrical_spec) {
        PyErr_SetString(PyExc_TypeError, "Only electrical ports can export an impedance calculator.");
        return nullptr;
    }
    static const char* keywords[] = {"extrapolate_to_endpoints", "snap_to_grid", nullptr};
    PyObject* extrapolate = Py_True;
    PyObject* snap = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO:to_simvra_impedance_calculator", const_cast<char**>(keywords),
                                     &extrapolate, &snap))
        return nullptr;
    PathFrame f;
    f.plane = port_axis_aligned_properties(*port);
    f.n = f.plane.axis;
    f.t = 1 - f.n;
    // The plane is aligned with an axis, so horizontal path lengths stretch by 1/cos of the tilt,
    // just like the port's width.
    f.k = 1.0 / std::cos(radians(f.plane.theta));
    // Makes horizontal and vertical path coordinates right-handed about the port's direction.
    // Facing +x the horizontal one runs along +y, and facing +y it runs along -x, hence the
    // negative sign.
    if ((f.n == 0) == (f.plane.direction == '-')) f.k = -f.k;
    const auto& v = port->spec->electrical_spec->voltage_path;
    const auto& c = port->spec->electrical_spec->current_path;
    // Fails only if neither path is usable. A single voltage point next to a full current contour
    // merely gives a warning, and the voltage integral is left as None.
    if (v.size() < 2 && c.size() < 3) {
        PyErr_SetString(PyExc_RuntimeError,
                        "At least one of 'voltage_path' or 'current_path' must be specified in the electrical "
                        "PortSpec to export an impedance calculator. Fully automatic impedance calculation will be "
                        "available in a future release.");
        return nullptr;
    }
    PyObject* voltage = nullptr;
    if (v.size() == 1) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, "Voltage integral path must have at least 2 vertices to be valid.", 1) < 0)
            return nullptr;
    } else if (v.size() >= 2) {
        voltage = voltage_integral(f, v, extrapolate, snap);
        if (!voltage) return nullptr;
    }
    PyObject* current = nullptr;
    if (c.size() == 1 || c.size() == 2) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, "Current integral path must have at least 3 vertices to be valid.", 1) <
            0) {
            // `voltage` is a bare owned reference until the dictionary takes it over, so it has to
            // be released on each failure in between.
            Py_XDECREF(voltage);
            return nullptr;
        }
    } else if (c.size() >= 3) {
        current = current_integral(f, c, snap);
        if (!current) {
            Py_XDECREF(voltage);
            return nullptr;
        }
    }
    // "N" consumes a reference for each value, so None needs one of its own when a path is absent.
    PyObject* kwargs = Py_BuildValue("{s:N,s:N}", "voltage_integral", voltage ? voltage : (Py_INCREF(Py_None), Py_None),
                                     "current_integral", current ? current : (Py_INCREF(Py_None), Py_None));
    return simvra_call(simvra_bridge.impedance_calculator, kwargs);
}

// The PortSpec members of solver export.
// Solver export goes through a temporary port at the origin facing +x, which shares this
// PortSpec; argument errors are therefore reported under the port method's name.
namespace {

PyObject* through_temporary_port(PyObject* self, PyObject* args, PyObject* kwds,
                                 PyObject* (*method)(PyObject*, PyObject*, PyObject*)) {
    // The share lets the temporary port use the very same specification, without a copy.
    auto spec = core_share<PortSpecObject>(self);
    if (!spec) return nullptr;
    PyRef port;
    const bool ran = guarded_run([&] {
        port.reset(wrap_port(std::make_shared<zolt::Port>(zolt::IntVector{0, 0}, 0.0, spec, 0, true, false)));
    });
    // The flag and the wrapped port are tested separately, since the lambda can finish while
    // wrap_port returned null.
    if (!ran || !port) return nullptr;
    // The port is lent to the method and released on return; the result has to stand without it.
    return method(port.borrow(), args, kwds);
}

}  // namespace

// At direction 0 the plane is normal to x without tilt, so the mode solver sees the cross-section
// exactly as the specification describes it.
PyObject* port_spec_to_simvra(PyObject* self, PyObject* args, PyObject* kwds) {
    return through_temporary_port(self, args, kwds, port_to_simvra_mode_solver);
}

// Works only for a specification with electrical data; the port method raises the TypeError
// otherwise.
PyObject* port_spec_to_simvra_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwds) {
    return through_temporary_port(self, args, kwds, port_to_simvra_impedance_calculator);
}

}  // namespace quarvane
