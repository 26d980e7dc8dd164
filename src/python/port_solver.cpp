// Planar ports as solver sources and monitors: the plane of the port for the solver, the
// mode specification from the port's specification, and the source pulse.
#include <cmath>

#include "core/geometry/transform.h"
#include "core/ports/port.h"
#include "core/technology/port_spec.h"
#include "python/converters.h"
#include "python/port_object.h"
#include "python/simvra_bridge.h"
#include "python/wrapper.h"

namespace quarvane {

// Reduces a port at any in-plane angle to a flat rectangle normal to axis 0 or 1 plus a leftover
// tilt, and passes it to the solver bridge as keyword dictionaries. The struct carries that
// rectangle in the port's own length units, with angles in degrees; lengths are scaled and angles
// turned into radians only while Python values are built. The Python methods start at self_port,
// which ensures a specification exists. The source and monitor methods then reject flat ports,
// parse their arguments, and build the mode specification, which also fills the struct they read
// the plane from.
struct AxisAlignedProperties {
    double center[3] = {0, 0, 0};
    double size[3] = {0, 0, 0};
    int axis = 0;
    double theta = 0.0;
    double phi = 0.0;
    long extrusion_length = 0;
    char direction = '+';
};

namespace {

constexpr double pi = 3.141592653589793;
// Scale from port lengths to solver lengths: 100000 becomes 1.0, matching the division applied to
// the bend radius in port_mode_spec.
constexpr double um = 1e-5;

double radians(double degrees) { return degrees / 180.0 * pi; }

// Dereferences port.spec unchecked, so callers must have gone through self_port.
AxisAlignedProperties port_axis_aligned_properties(const zolt::Port& port) {
    AxisAlignedProperties p;
    const zolt::PortSpec& spec = *port.spec;
    std::int64_t lower = spec.limits[0], upper = spec.limits[1];
    p.center[0] = static_cast<double>(port.center.x);
    p.center[1] = static_cast<double>(port.center.y);
    p.center[2] = static_cast<double>((lower + upper + 1) / 2);
    double d = port.input_direction;
    double c = std::cos(radians(d)), s = std::sin(radians(d));
    // The margin settles ties on the diagonals, such as 45 degrees, on axis 0 regardless of
    // rounding in cos and sin.
    p.axis = std::fabs(c) + 1e-8 >= std::fabs(s) ? 0 : 1;
    int k = p.axis;
    double component = p.axis == 0 ? c : s;
    if (component > 0) {
        p.direction = '+';
    } else {
        p.direction = '-';
        k += 2;
    }
    // k counts quarter turns to the nearest axis direction, so a is the signed tilt from it,
    // wrapped to within 180 degrees. An input direction of 200 gives k = 2 and a = 20; 350 gives k
    // = 0 and a = 350, which wraps to -10.
    double a = d - 90.0 * k;
    if (a > 180)
        while (a > 180) a -= 360;
    else
        while (a < -180) a += 360;
    p.size[p.axis] = 0;
    // The plane stays normal to the axis while the port is tilted, so the width is stretched:
    // 100000 at a tilt of 10 degrees becomes 101543. Choosing the nearest axis keeps the tilt near
    // 45 degrees at most, so the cosine stays well away from zero.
    p.size[1 - p.axis] = static_cast<double>(std::llround(static_cast<double>(spec.width) / std::cos(radians(a))));
    p.size[2] = static_cast<double>(std::llabs(upper - lower));
    p.theta = std::fabs(a);
    // theta drops the sign of the tilt, so phi has to carry it. A tilt of 10 gives phi 0 on axis 0
    // but 180 on axis 1; a tilt of -10 gives the reverse.
    p.phi = ((p.axis == 0) != (a >= 0)) ? 180.0 : 0.0;
    return p;
}

// Polarization 1 or 2 filters modes on the TE or TM fraction with reference 0.5; other values pass
// no arguments. Returns null straight away if an exception is already pending.
PyObject* mode_filter_spec(std::int32_t polarization) {
    if (PyErr_Occurred()) return nullptr;
    if (polarization == 1 || polarization == 2)
        return simvra_call(simvra_bridge.mode_sort_spec,
                           Py_BuildValue("{s:s,s:d}", "filter_key", polarization == 1 ? "TE_fraction" : "TM_fraction",
                                         "filter_reference", 0.5));
    return simvra_call(simvra_bridge.mode_sort_spec, PyDict_New());
}

// Keyword dictionaries keep insertion order, which the solver's checks see.
bool put(PyObject* kwargs, const char* key, PyObject* value) {
    // Takes over the caller's reference to value, even when the insertion fails. A null value
    // counts as failure, so constructor results can be passed in directly, and chaining calls with
    // && stops at the first error.
    if (!value) return false;
    int status = PyDict_SetItemString(kwargs, key, value);
    Py_DECREF(value);
    return status == 0;
}

PyObject* triple(const double v[3]) { return Py_BuildValue("(ddd)", v[0] * um, v[1] * um, v[2] * um); }

// Returns a new mode specification or null. p is an output, filled before anything can fail, so
// that the caller places its source or monitor on the same plane.
PyObject* port_mode_spec(const zolt::Port& port, bool group_index_step, bool use_angle_rotation,
                         AxisAlignedProperties& p) {
    p = port_axis_aligned_properties(port);
    const zolt::PortSpec& spec = *port.spec;
    PyObject* sort = mode_filter_spec(spec.polarization);
    if (!sort) return nullptr;
    long n = 0;
    PyObject* bend = nullptr;
    if (port.bend_radius == 0) {
        bend = Py_None;
        Py_INCREF(bend);
    } else {
        n = 12;
        double r = static_cast<double>(port.bend_radius) / 100000.0;
        // The sign of the bend depends on the propagation direction: for a positive radius, '-' on
        // axis 0 and '+' on axis 1 stay positive, the other two are negated. A radius of 500000 at
        // input direction 0 is passed as -5.0.
        bool positive = p.axis == 0 ? p.direction == '-' : p.direction == '+';
        bend = PyFloat_FromDouble(positive ? r : -r);
    }
    // A request for rotation is dropped when theta counts as a multiple of 360, as for a port
    // already aligned with its axis.
    bool rotation = use_angle_rotation && !zolt::angle_is_multiple(p.theta, 0.0, 360.0) &&
                    zolt::angle_is_multiple(p.phi, 0.0, 90.0);
    PyObject* kwargs = PyDict_New();
    bool ok = kwargs && put(kwargs, "num_modes", PyLong_FromUnsignedLong(spec.num_modes + spec.added_solver_modes)) &&
              put(kwargs, "target_neff", PyFloat_FromDouble(spec.target_neff)) && put(kwargs, "sort_spec", sort) &&
              put(kwargs, "angle_theta", PyFloat_FromDouble(radians(p.theta))) &&
              put(kwargs, "angle_phi", PyFloat_FromDouble(radians(p.phi))) &&
              put(kwargs, "bend_axis", PyLong_FromLong(1)) && put(kwargs, "bend_radius", bend) &&
              put(kwargs, "num_pml", Py_BuildValue("(ll)", n, n)) &&
              put(kwargs, "group_index_step", PyBool_FromLong(group_index_step)) &&
              put(kwargs, "angle_rotation", PyBool_FromLong(rotation)) &&
              put(kwargs, "precision", PyUnicode_FromString("double"));
    if (!ok) {
        Py_XDECREF(kwargs);
        return nullptr;
    }
    // The dictionary is handed over to simvra_call and must not be released afterwards; the other
    // builders here follow the same convention.
    return simvra_call(simvra_bridge.mode_spec, kwargs);
}

// Equal limits would give the plane zero height in the third dimension.
bool check_two_dimensional(const zolt::Port& port) {
    if (port.spec->limits[0] != port.spec->limits[1]) return true;
    PyErr_SetString(PyExc_RuntimeError,
                    "Port specification must have different lower and upper 'limits' to represent a 2D "
                    "cross-section. Mode solving for 1D ports is not supported.");
    return false;
}

bool parse_frequencies(PyObject* object, std::vector<double>& out) {
    out = parse_real_sequence(object, "frequencies", true);
    // The error indicator is tested before emptiness, so a conversion error keeps its own message.
    if (PyErr_Occurred()) return false;
    if (out.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Argument 'frequencies' cannot be empty.");
        return false;
    }
    return true;
}

std::shared_ptr<zolt::Port> self_port(PyObject* self) {
    if (!core_of<PortObject>(self)) return nullptr;
    // Copying the shared pointer keeps the port alive while the caller runs further Python code.
    auto port = reinterpret_cast<PortObject*>(self)->core;
    if (!port->spec) {
        PyErr_SetString(PyExc_RuntimeError, "Port has no specification.");
        return nullptr;
    }
    return port;
}

}  // namespace

// Needs at least one frequency, which parse_frequencies ensures. num_freqs is written only once
// all frequencies have passed the check.
PyObject* simvra_source_pulse(const std::vector<double>& frequencies, long& num_freqs) {
    double fmin = frequencies[0], fmax = frequencies[0];
    bool low = false;
    for (double f : frequencies) {
        // Written as a negation so that NaN is rejected too.
        if (!(f > 0)) {
            PyErr_SetString(PyExc_ValueError, "Frequencies must be positive.");
            return nullptr;
        }
        fmin = std::min(fmin, f);
        fmax = std::max(fmax, f);
        low = low || f < 6e12;
    }
    double bandwidth = fmax - fmin, center = 0.5 * (fmax + fmin), ratio = bandwidth / center;
    // The count grows with relative bandwidth and is truncated. One frequency gives ratio 0 and a
    // count of 1; 1.9e14 to 2.1e14 gives ratio 0.1, 3.22, hence 3. The ratio stays below about 2,
    // which caps the count at 5, or at 3 if any frequency is under 6e12.
    num_freqs = low ? static_cast<long>((1 - 1 / (3 * ratio * ratio + 1)) * 2.5 + 1)
                    : static_cast<long>((1 - 1 / (8 * ratio + 1)) * 5 + 1);
    // A narrow or single-frequency band is widened to 1% either side of its center, so the pulse
    // never gets a zero-width range: 2e14 alone becomes 1.98e14 to 2.02e14. This comes after the
    // count, which still reflects the requested band.
    if (bandwidth < 0.02 * center) {
        fmin = 0.99 * center;
        fmax = 1.01 * center;
    }
    return simvra_call(simvra_bridge.gaussian_pulse_from_frequency_range,
                       Py_BuildValue("{s:d,s:d}", "fmin", fmin, "fmax", fmax));
}

// Returns (center, size, direction, theta, phi) with scaled lengths; the angles stay in degrees
// here, unlike in the mode specification.
PyObject* port_axis_aligned_properties_method(PyObject* self, PyObject*) {
    auto port = self_port(self);
    if (!port) return nullptr;
    AxisAlignedProperties p = port_axis_aligned_properties(*port);
    npy_intp three[1] = {3};
    PyObject* center = PyArray_SimpleNew(1, three, NPY_FLOAT64);
    PyObject* size = center ? PyArray_SimpleNew(1, three, NPY_FLOAT64) : nullptr;
    if (!center || !size) {
        Py_XDECREF(center);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* c = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(center)));
    auto* s = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(size)));
    for (int i = 0; i < 3; ++i) {
        c[i] = p.center[i] * um;
        s[i] = p.size[i] * um;
    }
    // N gives both array references to the tuple, so they are not released here. The direction is
    // a single char without a terminator, hence the explicit length.
    return Py_BuildValue("(NNs#dd)", center, size, &p.direction, static_cast<Py_ssize_t>(1), p.theta, p.phi);
}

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
    long modes = static_cast<long>(port->spec->num_modes);
    // The limit is num_modes alone, although the solver is also asked for added_solver_modes: with
    // 2 modes and 1 added it computes 3, but only indices 0 and 1 are accepted.
    if (mode_index < 0 || mode_index >= modes) {
        PyErr_Format(PyExc_ValueError, "Argument 'mode_index' out of range 0 - %d.", static_cast<int>(modes - 1));
        return nullptr;
    }
    AxisAlignedProperties p;
    PyObject* mode_spec = port_mode_spec(*port, false, use_angle_rotation != 0, p);
    if (!mode_spec) return nullptr;
    long num_freqs = 1;
    PyObject* pulse = simvra_source_pulse(frequencies, num_freqs);
    if (!pulse) {
        Py_DECREF(mode_spec);
        return nullptr;
    }
    PyObject* kwargs = PyDict_New();
    // Argument parsing yields a borrowed reference, while put gives one up, so one is added first.
    Py_INCREF(name);
    bool ok = kwargs && put(kwargs, "mode_spec", mode_spec) && put(kwargs, "source_time", pulse) &&
              put(kwargs, "center", triple(p.center)) && put(kwargs, "size", triple(p.size)) &&
              put(kwargs, "direction", PyUnicode_FromStringAndSize(&p.direction, 1)) &&
              put(kwargs, "mode_index", PyLong_FromLong(mode_index)) &&
              put(kwargs, "num_freqs", PyLong_FromLong(num_freqs)) && put(kwargs, "name", name);
    if (!ok) {
        Py_XDECREF(kwargs);
        return nullptr;
    }
    return simvra_call(simvra_bridge.mode_source, kwargs);
}

// Unlike the source, the monitor requires a name and takes no mode index.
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
    // Parsing only validates here; the caller's original object is what goes to the solver as
    // freqs.
    if (!parse_frequencies(frequencies_object, frequencies)) return nullptr;
    AxisAlignedProperties p;
    PyObject* mode_spec = port_mode_spec(*port, false, use_angle_rotation != 0, p);
    if (!mode_spec) return nullptr;
    PyObject* kwargs = PyDict_New();
    Py_INCREF(frequencies_object);
    Py_INCREF(name);
    bool ok = kwargs && put(kwargs, "freqs", frequencies_object) && put(kwargs, "mode_spec", mode_spec) &&
              put(kwargs, "store_fields_direction", PyUnicode_FromStringAndSize(&p.direction, 1)) &&
              put(kwargs, "center", triple(p.center)) && put(kwargs, "size", triple(p.size)) &&
              put(kwargs, "name", name);
    if (!ok) {
        Py_XDECREF(kwargs);
        return nullptr;
    }
    return simvra_call(simvra_bridge.mode_monitor, kwargs);
}

}  // namespace quarvane
