// The Python type GaussianPort, and the machinery both 3D port types share.
#include "python/ports/gaussian_port_object.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <vector>


#include "core/ports/gaussian_fields.h"
#include "python/base/converters.h"
#include "python/base/module_table.h"
#include "python/ports/port_object.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// Returns true when the caller must stop, with the error already set. Setters call it before
// converting, because Python passes null for a deletion and PyFloat_AsDouble must not receive
// that.
bool refuse_delete(PyObject* value, const char* name) {
    if (value) return false;
    PyErr_Format(PyExc_TypeError, "Attribute '%s' cannot be deleted.", name);
    return true;
}

// The mode of a GaussianPort object (its invariant), with a share held for the access.
std::shared_ptr<zolt::GaussianMode> gaussian_mode(PyObject* self) {
    auto port = core_share<GaussianPortObject>(self);
    if (!port) return nullptr;
    // A mode of another kind must not reach the cast below, which does no check of its own.
    if (!port->mode || port->mode->kind != zolt::GaussianModeKind) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized port type.");
        return nullptr;
    }
    return std::static_pointer_cast<zolt::GaussianMode>(port->mode);
}

// The type whose instances a port's tests and comparison accept as "the same type".
PyTypeObject* own_type(const zolt::Port3D& port) {
    // A port without a mode counts as Gaussian here. Callers that must tell the two apart have to
    // check the mode first, as wrap_port3d does.
    return port.mode && port.mode->kind == zolt::FiberModeKind ? &fiber_port_type : &gaussian_port_type;
}

// Largest component in magnitude (ties keep the earlier axis): its sign decides which way a
// waist distance counts.
double dominant_component(const zolt::RealVector3& v) {
    // The signed value is kept and only magnitudes are compared. For (0.6, -0.8, 0) the result is
    // -0.8; for (-0.5, 0.5, 0) the strict comparison keeps -0.5 from the x axis.
    double d = v[0];
    if (std::fabs(v[1]) > std::fabs(d)) d = v[1];
    if (std::fabs(v[2]) > std::fabs(d)) d = v[2];
    return d;
}

// A distance is counted along the global axis, a position along the beam, so the sign depends on
// where the beam points. A distance of 2 gives position -2 for direction (0, 0, 1) and +2 for (0,
// 0, -1), before scaling to database units. waist_distance_get applies the reverse rule, and the
// two must change together.
double waist_position_from_distance(double distance, const zolt::RealVector3& v) {
    return dominant_component(v) > 0 ? -in_database_units(distance) : in_database_units(distance);
}

bool valid_tolerance(double tolerance) {
    // Written as a test for the good range so that NaN, for which both comparisons are false, is
    // refused as well.
    if (tolerance > 0.0 && tolerance < 1.0) return true;
    PyErr_SetString(PyExc_ValueError, "Argument 'field_tolerance' must be strictly between 0 and 1.");
    return false;
}

// Finite as well: an infinite waist makes every beam extent and bounds infinite.
bool valid_radius(double radius_units) {
    // Callers pass the radius after scaling to database units, so a value that overflows to
    // infinity in the scaling is caught too.
    if (radius_units > 0.0 && std::isfinite(radius_units)) return true;
    PyErr_SetString(PyExc_ValueError, "Argument 'waist_radius' must be positive.");
    return false;
}

// Follows the same pattern as the fiber constructor: everything is checked in locals, and
// set_port3d runs last, so a failed call does not disturb a port the object already holds.
int gaussian_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"center",           "input_vector",    "waist_radius",   "waist_position",
                                     "polarization_angle", "field_tolerance", "waist_distance", nullptr};
    PyObject* center_object = nullptr;
    PyObject* vector_object = nullptr;
    // NaN marks an omitted argument, since the "d" format cannot report absence. Passing NaN
    // explicitly therefore means the same as leaving the argument out.
    const double unset = std::numeric_limits<double>::quiet_NaN();
    double radius = 0.0, position = unset, angle = 0.0, tolerance = 1.0e-3, distance = unset;
    // The "$" makes waist_distance keyword-only, so it cannot be taken for a seventh positional
    // number.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOd|ddd$d:GaussianPort", const_cast<char**>(keywords),
                                     &center_object, &vector_object, &radius, &position, &angle, &tolerance,
                                     &distance))
        return -1;
    zolt::IntVector3 center;
    if (!parse_port3d_center(center_object, center)) return -1;
    zolt::RealVector3 vector = parse_vector3(vector_object, "input_vector", true);
    if (PyErr_Occurred()) return -1;
    // A direction of almost no length has no usable dominant component, and the waist distance
    // below takes its sign from that component.
    if (!(std::sqrt(vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2]) >= 1e-16)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'input_vector' must have non-negligible length.");
        return -1;
    }
    const double radius_units = in_database_units(radius);
    if (!valid_radius(radius_units)) return -1;
    // With neither argument given, the waist stays at 0, in the input plane.
    double waist = 0.0;
    if (!std::isnan(position) && !std::isnan(distance)) {
        PyErr_SetString(PyExc_RuntimeError, "Only one of 'waist_position' and 'waist_distance' must be specified.");
        return -1;
    }
    // Only the position is stored; a distance is converted once, here, using the direction just
    // parsed. The rule looks at signs and relative magnitudes, so the length of the vector has no
    // effect.
    if (!std::isnan(position))
        waist = in_database_units(position);
    else if (!std::isnan(distance))
        waist = waist_position_from_distance(distance, vector);
    if (!valid_tolerance(tolerance)) return -1;
    // Building the mode and the port allocates, so it runs guarded; a false result becomes the -1
    // that tp_init must return on error.
    const bool ran = guarded_run([&] {
        auto mode = std::make_shared<zolt::GaussianMode>(radius_units, waist, angle, tolerance);
        set_port3d(self, std::make_shared<zolt::Port3D>(center, vector, std::move(mode)));
    });
    if (!ran) return -1;
    return 0;
}

// Float attributes of the mode: read as stored times a factor, validated, stored.
double number_value(PyObject* value, bool& ok) {
    // The conversion returns -1.0 on failure, which is also a valid input, so `ok` carries the
    // distinction. When it is false a Python error is pending and the number must not be stored.
    const double v = PyFloat_AsDouble(value);
    ok = !(v == -1.0 && PyErr_Occurred());
    return v;
}

PyObject* waist_radius_get(PyObject* self, void*) {
    auto mode = gaussian_mode(self);
    return mode ? PyFloat_FromDouble(from_database_units(mode->waist_radius)) : nullptr;
}

// The share taken first keeps the mode alive while the conversion runs, since a user-defined
// __float__ is free to change the port.
int waist_radius_set(PyObject* self, PyObject* value, void*) {
    auto mode = gaussian_mode(self);
    bool ok = false;
    if (!mode || refuse_delete(value, "waist_radius")) return -1;
    // Scaling happens before `ok` is read, but the scaled failure value is discarded: testing `ok`
    // first also stops valid_radius from replacing the conversion error with its own.
    const double v = in_database_units(number_value(value, ok));
    if (!ok || !valid_radius(v)) return -1;
    mode->waist_radius = v;
    return 0;
}

PyObject* waist_position_get(PyObject* self, void*) {
    auto mode = gaussian_mode(self);
    return mode ? PyFloat_FromDouble(from_database_units(mode->waist_position)) : nullptr;
}

// Both signs and zero are legal, so there is no range check; the constructor does not check the
// position either.
int waist_position_set(PyObject* self, PyObject* value, void*) {
    auto mode = gaussian_mode(self);
    bool ok = false;
    if (!mode || refuse_delete(value, "waist_position")) return -1;
    const double v = number_value(value, ok);
    if (!ok) return -1;
    mode->waist_position = in_database_units(v);
    return 0;
}

// The distance is not stored. It is worked out from the stored position and the current direction,
// so assigning an input_vector that points the other way flips the sign read here while
// waist_position stays the same.
PyObject* waist_distance_get(PyObject* self, void*) {
    auto port = core_share<GaussianPortObject>(self);
    auto mode = gaussian_mode(self);
    if (!port || !mode) return nullptr;
    const double p = mode->waist_position;
    return PyFloat_FromDouble(dominant_component(port->input_vector) > 0 ? -from_database_units(p)
                                                                         : from_database_units(p));
}

// Writes waist_position, so the last assignment to either attribute wins. The port is needed
// beside the mode because the direction lives there, and it is read after the conversion, so it is
// current even if the conversion changed it.
int waist_distance_set(PyObject* self, PyObject* value, void*) {
    auto port = core_share<GaussianPortObject>(self);
    auto mode = gaussian_mode(self);
    bool ok = false;
    if (!port || !mode || refuse_delete(value, "waist_distance")) return -1;
    const double v = number_value(value, ok);
    if (!ok) return -1;
    mode->waist_position = waist_position_from_distance(v, port->input_vector);
    return 0;
}

PyObject* polarization_angle_get(PyObject* self, void*) {
    auto mode = gaussian_mode(self);
    return mode ? PyFloat_FromDouble(mode->polarization_angle) : nullptr;
}

// Degrees, stored as given and not reduced to one turn: 370 reads back as 370.
int polarization_angle_set(PyObject* self, PyObject* value, void*) {
    auto mode = gaussian_mode(self);
    bool ok = false;
    if (!mode || refuse_delete(value, "polarization_angle")) return -1;
    const double v = number_value(value, ok);
    if (!ok) return -1;
    mode->polarization_angle = v;
    return 0;
}

PyObject* field_tolerance_get(PyObject* self, void*) {
    auto mode = gaussian_mode(self);
    return mode ? PyFloat_FromDouble(mode->field_tolerance) : nullptr;
}

int field_tolerance_set(PyObject* self, PyObject* value, void*) {
    auto mode = gaussian_mode(self);
    bool ok = false;
    if (!mode || refuse_delete(value, "field_tolerance")) return -1;
    const double v = number_value(value, ok);
    // The same limits as in the constructor, so a tolerance accepted by one is accepted by the
    // other.
    if (!ok || !valid_tolerance(v)) return -1;
    mode->field_tolerance = v;
    return 0;
}

// Elements of one field evaluation at most: far beyond any field plot, far below what a
// request of two short sequences could otherwise make the module allocate.
constexpr std::size_t max_field_values = std::size_t(1) << 28;

// Returns null so that callers can write "return memory_error();". Functions building arrays clear
// NumPy's error first and report this text instead.
PyObject* memory_error() {
    PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
    return nullptr;
}

// Parses one coordinate argument and scales it. On success the list has at least one element, and
// gaussian_fields relies on that when it reads index 0 and works out the point count.
bool coordinate_list(PyObject* object, const char* name, std::vector<double>& out) {
    out = parse_scalar_sequence(object, name, true);
    if (PyErr_Occurred()) return false;
    if (out.empty()) {
        PyErr_Format(PyExc_RuntimeError, "Argument '%s' cannot be empty.", name);
        return false;
    }
    for (double& v : out) v = in_database_units(v);
    return true;
}

// The new array is uninitialized, and the copy fills all of it because its size is taken from the
// same vector.
PyObject* real_array(const std::vector<double>& values) {
    npy_intp size = static_cast<npy_intp>(values.size());
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        return memory_error();
    }
    std::copy(values.begin(), values.end(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

// The right-handed product: x cross y gives z. The order of the arguments matters in both uses
// below, since swapping them flips the sign.
zolt::RealVector3 cross(const zolt::RealVector3& a, const zolt::RealVector3& b) {
    return zolt::RealVector3{{{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}}};
}

// Evaluates the beam in stages: coordinates are parsed and matched in length, the two polarization
// vectors are computed once, amplitudes and beam data once per frequency, and only the envelopes
// for each point and frequency. The five results go back as one tuple.
PyObject* gaussian_fields(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"x", "y", "z", "frequency", "medium", nullptr};
    PyObject *x_object = nullptr, *y_object = nullptr, *z_object = nullptr, *f_object = nullptr, *medium = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|O:fields", const_cast<char**>(keywords), &x_object, &y_object,
                                     &z_object, &f_object, &medium))
        return nullptr;
    // Shares are held for the whole call, because parsing the arguments below can run Python code
    // that touches this port.
    auto port = core_share<GaussianPortObject>(self);
    auto mode = gaussian_mode(self);
    if (!port || !mode) return nullptr;
    std::vector<double> xs, ys, zs;
    // Not the shared guard: an allocation failure here is reported with the result arrays' message.
    try {
        if (!coordinate_list(x_object, "x", xs) || !coordinate_list(y_object, "y", ys) ||
            !coordinate_list(z_object, "z", zs))
            return nullptr;
        // Takes the first length that is not 1 as the point count. Lengths 1, 5, 1 give 5 points,
        // with x and z repeated; lengths 5, 1, 4 give 5 and are refused below because of z. If all
        // three are 1, there is a single point.
        std::size_t n = xs.size();
        if (n == 1) n = ys.size();
        if (n == 1) n = zs.size();
        if (n > 1 && ((xs.size() != 1 && xs.size() != n) || (ys.size() != 1 && ys.size() != n) ||
                      (zs.size() != 1 && zs.size() != n))) {
            PyErr_SetString(PyExc_RuntimeError, "Arguments 'x', 'y', and 'z' must have the same size.");
            return nullptr;
        }
        // Frequencies are used as parsed, without the scaling that coordinates get.
        std::vector<double> frequencies = parse_scalar_sequence(f_object, "frequency", true);
        if (PyErr_Occurred()) return nullptr;
        if (frequencies.empty()) {
            PyErr_SetString(PyExc_RuntimeError, "Argument 'frequency' cannot be empty.");
            return nullptr;
        }
        // The list is read below with the frequency index, so it must hold one value per
        // frequency. `medium` is still null here when the argument was omitted.
        std::vector<double> permittivities = parse_medium_permittivity(medium, frequencies);
        if (PyErr_Occurred()) return nullptr;
        const std::size_t f_count = frequencies.size();
        // Dividing avoids the overflow that n * f_count could suffer, and f_count is known not to
        // be zero. With 1024 frequencies, up to 262144 points pass. At 16 bytes per complex value
        // the limit corresponds to 4 GiB.
        if (n > max_field_values / f_count) return memory_error();

        // Electric polarization: the reference turned by the angle about the input direction.
        const zolt::RealVector3 e0 = port->polarization_reference();
        zolt::RealVector3 e = e0;
        const double alpha = mode->polarization_angle;
        // Skipping the rotation at angle zero keeps the reference exact, with no rounding from the
        // trigonometric terms.
        if (alpha != 0.0) {
            zolt::RealVector3 d = port->input_vector;
            const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            // The rotation formula needs a unit axis. A vector too short to normalize is left as
            // it is, which avoids dividing by zero.
            if (!(length < 1e-16))
                for (std::size_t i = 0; i < 3; ++i) d[i] /= length;
            const double c = std::cos(alpha * (M_PI / 180.0)), s = std::sin(alpha * (M_PI / 180.0));
            const zolt::RealVector3 dxe = cross(d, e0);
            const double de = d[0] * e0[0] + d[1] * e0[1] + d[2] * e0[2];
            // Rodrigues' rotation formula. With d = (0, 0, 1), e0 = (1, 0, 0) and 90 degrees, c is
            // 0, s is 1 and d cross e0 is (0, 1, 0), so e becomes (0, 1, 0). The last term matters
            // only when e0 has a component along d.
            for (std::size_t i = 0; i < 3; ++i) e[i] = c * e0[i] + s * dxe[i] + (1.0 - c) * de * d[i];
        }
        // Direction cross electric gives the magnetic vector, so that electric cross magnetic
        // points along the beam. Continuing the example, (0, 0, 1) cross (0, 1, 0) is (-1, 0, 0).
        const zolt::RealVector3 h = cross(port->input_vector, e);

        std::vector<double> e_amplitudes(f_count), h_amplitudes(f_count);
        std::vector<zolt::GaussianBeamFrequency> beams(f_count);
        for (std::size_t i = 0; i < f_count; ++i) {
            const auto [e_amp, h_amp] = mode->field_amplitudes(permittivities[i]);
            e_amplitudes[i] = in_database_units(e_amp);
            h_amplitudes[i] = in_database_units(h_amp);
            // Whatever depends only on the frequency is prepared here once, so the loop over
            // points does not repeat it.
            beams[i] = mode->beam_frequency(frequencies[i], permittivities[i]);
        }

        // One row per point and one column per frequency. NumPy lays a new array out row by row,
        // and the pointer arithmetic below depends on that.
        npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(f_count)};
        PyRef amplitude(PyArray_SimpleNew(2, dims, NPY_COMPLEX128));
        if (!amplitude) {
            PyErr_Clear();
            return memory_error();
        }
        auto* out =
            static_cast<std::complex<double>*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(amplitude.borrow())));
        // A coordinate with a single value is read at index 0 for each point, which repeats it
        // without building a full-length copy.
        const bool x_one = xs.size() == 1, y_one = ys.size() == 1, z_one = zs.size() == 1;
        // Beam coordinates a block at a time, then the envelopes of the block.
        constexpr std::size_t block = 1024;
        // Two buffers of 1024 doubles take 16 KiB of stack in total, whatever the number of
        // points.
        double rho[block], zb[block];
        for (std::size_t start = 0; start < n; start += block) {
            // The last block may be short: 2500 points are handled as 1024, 1024 and 452.
            const std::size_t count = std::min(block, n - start);
            for (std::size_t b = 0; b < count; ++b) {
                const std::size_t j = start + b;
                const auto [r, a] = port->beam_coordinates(xs[x_one ? 0 : j], ys[y_one ? 0 : j], zs[z_one ? 0 : j]);
                rho[b] = r;
                zb[b] = a;
            }
            // Each point fills f_count values, so a block starts at that many times its first
            // point. With 3 frequencies the second block begins at element 3072.
            zolt::gaussian_envelopes(*mode, beams, rho, zb, count, out + start * f_count);
        }
        // Each object is created only if the one before succeeded, so testing the last one is
        // enough and the first error is kept. The PyRef holders drop whatever had been created.
        PyRef e_array(real_array(e_amplitudes));
        PyRef h_array(e_array ? real_array(h_amplitudes) : nullptr);
        PyRef e_vector(h_array ? vector3_to_array(e) : nullptr);
        PyRef h_vector(e_vector ? vector3_to_array(h) : nullptr);
        if (!h_vector) return nullptr;
        // "N" passes ownership to the tuple, hence the release calls; the order here is the one
        // the method's doc string promises.
        return Py_BuildValue("(NNNNN)", amplitude.release(), e_array.release(), h_array.release(),
                             e_vector.release(), h_vector.release());
    } catch (const std::bad_alloc&) {
        // Unwinding has already released the arrays held by PyRef inside the try block.
        return memory_error();
    }
}

// Unlike in the fiber table, the mode counts have no setters here. waist_position and
// waist_distance are two views of one stored number.
PyGetSetDef gaussian_getset[] = {
    QUARVANE_COMMON_GETSET(GaussianPortObject),
    {"classification", port3d_classification_get, nullptr,
     "Literal[\"optical\", \"electrical\"]: Port classification: optical or electrical (read only).", nullptr},
    {"center", port3d_center_get, port3d_center_set, "ndarray: Gaussian port center.", nullptr},
    {"input_vector", port3d_input_vector_get, port3d_input_vector_set, "ndarray: Gaussian port input direction.",
     nullptr},
    {"num_modes", port3d_num_modes_get, nullptr, "int: Number of modes supported by this port (read only).", nullptr},
    {"added_solver_modes", port3d_added_solver_modes_get, nullptr,
     "int: Additinal modes to include in mode solver runs for this port (read only).", nullptr},
    {"waist_radius", waist_radius_get, waist_radius_set, "float: Gaussian beam waist radius.", nullptr},
    {"waist_position", waist_position_get, waist_position_set, "float: Gaussian beam waist position.", nullptr},
    {"waist_distance", waist_distance_get, waist_distance_set, "float: Gaussian beam waist distance.", nullptr},
    {"polarization_angle", polarization_angle_get, polarization_angle_set, "float: Gaussian beam polarization angle.",
     nullptr},
    {"field_tolerance", field_tolerance_get, field_tolerance_set, "float: Gaussian beam field tolerance.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Monitors, sources and fields take a medium here, which the fiber versions of the first two do
// not list in their signatures.
PyMethodDef gaussian_methods[] = {
    QUARVANE_PORT3D_METHODS("GaussianPort", "Gaussian"),
    {"_axis_aligned_properties", QUARVANE_KEYWORD_METHOD(gaussian_axis_aligned_properties),
     "_axis_aligned_properties($self, frequencies, medium=1.0)\n--\n\n"},
    {"to_simvra_monitor", QUARVANE_KEYWORD_METHOD(gaussian_to_simvra_monitor),
     "to_simvra_monitor($self, frequencies, name, medium=1.0)\n--\n\n"},
    {"to_simvra_source", QUARVANE_KEYWORD_METHOD(gaussian_to_simvra_source),
     "to_simvra_source($self, frequencies, name=None, medium=1.0)\n--\n\n"},
    {"fields", QUARVANE_KEYWORD_METHOD(gaussian_fields),
     "fields($self, x, y, z, frequency, medium=1.0)\n--\n\nGaussian beam fields of this port.\n\nArgs:\n"
     "    x (float | Sequence[float]): Point coordinates along x.\n    y (float | Sequence[float]): Point "
     "coordinates along y.\n    z (float | Sequence[float]): Point coordinates along z.\n    frequency (float | "
     "Sequence[float]): Frequencies.\n    medium (float | Sequence[float] | MediumType): Relative permittivity per "
     "frequency, or a medium.\n\nReturns:\n    tuple[ndarray, ndarray, ndarray, ndarray, ndarray]: Scalar amplitude "
     "per point and frequency, electric and magnetic amplitudes of a unit-power beam per frequency, and the "
     "electric and magnetic polarization vectors."},
    {nullptr, nullptr, 0, nullptr},
};

// Static objects that tie each port type to its wrapper when the module is loaded. Both kinds can
// name the same function because wrap_port3d chooses the Python type from the port's mode.
WrapperRegistration gaussian_registration(zolt::GaussianPortType, wrap_as<zolt::Port3D, wrap_port3d>);
WrapperRegistration fiber_registration(zolt::FiberPortType, wrap_as<zolt::Port3D, wrap_port3d>);

}  // namespace

// ---- Shared machinery

zolt::RealVector3 parse_vector3(PyObject* object, const char* name, bool required) {
    // Starts as zeros and is returned even on failure, possibly partly filled. Callers must check
    // PyErr_Occurred before using it, which also means no error may be pending when they call.
    // When `required` is false, null or None gives the zero vector without an error.
    zolt::RealVector3 result{};
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return result;
    }
    // A text is a sequence of characters, never of numbers.
    if (PyUnicode_Check(object) || PyBytes_Check(object) || !PySequence_Check(object) ||
        PySequence_Size(object) != 3) {
        // The size call may have raised; clearing that leaves one consistent TypeError for each
        // wrong shape.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, std::size_t(3));
        return result;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        PyRef item(PySequence_GetItem(object, static_cast<Py_ssize_t>(i)));
        if (!item) return result;
        const double v = PyFloat_AsDouble(item.borrow());
        item.reset();
        // Replaces the conversion's own error with one that names the element, such as 'center[2]'
        // for a bad third coordinate.
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zu]'.", name, i);
            return result;
        }
        result[i] = v;
    }
    return result;
}

// Returns a new array with copied numbers, so changing an element of port.center in Python does
// not move the port; the whole attribute has to be assigned.
PyObject* vector3_to_array(const zolt::RealVector3& v) {
    npy_intp size = 3;
    PyObject* array = PyArray_SimpleNew(1, &size, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        return memory_error();
    }
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (std::size_t i = 0; i < 3; ++i) data[i] = v[i];
    return array;
}

PyObject* wrap_port3d(const std::shared_ptr<zolt::Port3D>& port) {
    // A null port becomes Python's None and is not an error.
    if (!port) Py_RETURN_NONE;
    if (port->python_object) return wrap_core<Port3DObject>(&gaussian_port_type, port);
    // Needed before own_type, which would present a missing or unknown mode as a GaussianPort.
    if (!port->mode || (port->mode->kind != zolt::GaussianModeKind && port->mode->kind != zolt::FiberModeKind)) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized port type.");
        return nullptr;
    }
    return wrap_core<Port3DObject>(own_type(*port), port);
}

// Returns null without raising, so callers can use it to probe an object and choose their own
// error. Instances of FiberPort subclasses are accepted as well. The cast requires both port
// structs to keep the core at the place Port3DObject has it.
std::shared_ptr<zolt::Port3D> port3d_core_of(PyObject* object) {
    if (!object || !(PyObject_TypeCheck(object, &gaussian_port_type) || PyObject_TypeCheck(object, &fiber_port_type)))
        return nullptr;
    return reinterpret_cast<Port3DObject*>(object)->core;
}

void set_port3d(PyObject* self, std::shared_ptr<zolt::Port3D> port) { set_core<Port3DObject>(self, std::move(port)); }

// On failure some components of `center` may already be written, so callers pass a local and copy
// it only after success.
bool parse_port3d_center(PyObject* object, zolt::IntVector3& center) {
    const zolt::RealVector3 value = parse_vector3(object, "center", true);
    if (PyErr_Occurred()) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        long units = 0;
        if (!to_database_units(value[i], units, "center")) return false;
        center[i] = units;
    }
    return true;
}

// Also scales the vector to unit length: (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8). The
// negated test refuses NaN as well, so the division below is by a length of at least 1e-16.
bool parse_input_vector(PyObject* object, zolt::RealVector3& vector) {
    vector = parse_vector3(object, "input_vector", true);
    if (PyErr_Occurred()) return false;
    const double length = std::sqrt(vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2]);
    if (!(length >= 1e-16)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'input_vector' must have non-negligible length.");
        return false;
    }
    const double inverse = 1.0 / length;
    for (std::size_t i = 0; i < 3; ++i) vector[i] *= inverse;
    return true;
}

PyObject* port3d_classification_get(PyObject* self, void*) {
    // The answer is constant for both 3D types; the core is fetched only so that an object without
    // one fails as it does for the other attributes.
    return core_of<Port3DObject>(self) ? PyUnicode_FromString("optical") : nullptr;
}

PyObject* port3d_center_get(PyObject* self, void*) {
    auto* port = core_of<Port3DObject>(self);
    if (!port) return nullptr;
    zolt::RealVector3 v;
    for (std::size_t i = 0; i < 3; ++i) v[i] = from_database_units_mul(port->center[i]);
    return vector3_to_array(v);
}

// The parsed center goes through snap_half_grid before it is stored, so the value read back can
// differ slightly from the one assigned. Nothing is written unless all three components convert.
int port3d_center_set(PyObject* self, PyObject* value, void*) {
    auto port = core_share<Port3DObject>(self);
    zolt::IntVector3 center;
    if (!port || !parse_port3d_center(value, center)) return -1;
    port->center = zolt::snap_half_grid(center);
    return 0;
}

PyObject* port3d_input_vector_get(PyObject* self, void*) {
    auto* port = core_of<Port3DObject>(self);
    return port ? vector3_to_array(port->input_vector) : nullptr;
}

// Stores the normalized vector: assigning (0, 0, 2) reads back as (0, 0, 1). The waist position of
// a Gaussian mode is left alone, so its waist_distance may change sign with the new direction.
int port3d_input_vector_set(PyObject* self, PyObject* value, void*) {
    auto port = core_share<Port3DObject>(self);
    zolt::RealVector3 vector;
    if (!port || !parse_input_vector(value, vector)) return -1;
    port->input_vector = vector;
    return 0;
}

PyObject* port3d_num_modes_get(PyObject* self, void*) {
    auto port = core_share<Port3DObject>(self);
    if (!port) return nullptr;
    // A local share keeps the mode alive during the call on it. A port without a mode reports 0
    // modes and raises no error.
    auto mode = port->mode;
    return PyLong_FromUnsignedLong(mode ? mode->num_modes() : 0);
}

PyObject* port3d_added_solver_modes_get(PyObject* self, void*) {
    auto port = core_share<Port3DObject>(self);
    if (!port) return nullptr;
    auto mode = port->mode;
    return PyLong_FromUnsignedLong(mode ? mode->added_solver_modes() : 0);
}

namespace {

// Backs all the copy methods. Only the C++ copying runs guarded; wrapping comes afterwards, and
// wrap_port3d chooses the Python type from the copied mode and does not look at type(self).
PyObject* port3d_copy_as(PyObject* self, bool deep) {
    auto port = core_share<Port3DObject>(self);
    if (!port) return nullptr;
    std::shared_ptr<zolt::Port3D> copy;
    const bool ran = guarded_run([&] {
        if (deep) {
            // The memo belongs to this one copy: it is created empty, filled during deep_copy and
            // destroyed straight after, so nothing is shared between separate calls.
            zolt::CopyMemo memo;
            copy = port->deep_copy(memo);
            zolt::copy_memo_destroy(memo);
        } else {
            copy = std::make_shared<zolt::Port3D>(*port);
        }
    });
    if (!ran) return nullptr;
    return wrap_port3d(copy);
}

// Shared body of matches and is_connected_to. `format` carries the method name after the colon, so
// argument errors name the method that was called.
template <bool connected>
PyObject* port3d_test(PyObject* self, PyObject* args, PyObject* kwds, const char* format) {
    static const char* keywords[] = {"port", nullptr};
    PyObject* other = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, const_cast<char**>(keywords), &other)) return nullptr;
    auto port = core_share<Port3DObject>(self);
    if (!port) return nullptr;
    // There are three outcomes: the same kind goes on to the comparison, the other kinds of port
    // give False, and an object that is not a port raises an error.
    if (!PyObject_TypeCheck(other, own_type(*port))) {
        if (is_port_instance(other)) Py_RETURN_FALSE;
        return port_argument_error();
    }
    auto b = core_share<Port3DObject>(other);
    if (!b) return nullptr;
    if (!connected) return PyBool_FromLong(port->matches(*b));
    // Two ports are connected when one matches the reflection of the other, so the argument is
    // reflected first and then compared by the same matches call.
    zolt::ErrorHandler error;
    std::shared_ptr<zolt::Port3D> reflection;
    if (!guarded_run([&] { reflection = b->reflected(error); })) return nullptr;
    const bool result = port->matches(*reflection);
    if (raise_error_handler(error)) return nullptr;
    return PyBool_FromLong(result);
}

}  // namespace

// "p" accepts any Python object and takes its truth value, so deep=1 works like deep=True.
PyObject* port3d_copy(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"deep", nullptr};
    int deep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p:copy", const_cast<char**>(keywords), &deep)) return nullptr;
    return port3d_copy_as(self, deep != 0);
}

PyObject* port3d_shallow_copy(PyObject* self, PyObject*) { return port3d_copy_as(self, false); }
// The arguments are not read, so a memo dictionary passed by Python has no influence on the copy.
PyObject* port3d_deep_copy(PyObject* self, PyObject*, PyObject*) { return port3d_copy_as(self, true); }

PyObject* port3d_matches(PyObject* self, PyObject* args, PyObject* kwds) {
    return port3d_test<false>(self, args, kwds, "O:matches");
}

PyObject* port3d_is_connected_to(PyObject* self, PyObject* args, PyObject* kwds) {
    return port3d_test<true>(self, args, kwds, "O:is_connected_to");
}

PyObject* port3d_reflected(PyObject* self, PyObject*) {
    auto port = core_share<Port3DObject>(self);
    if (!port) return nullptr;
    zolt::ErrorHandler error;
    std::shared_ptr<zolt::Port3D> result;
    const bool ran = guarded_run([&] {
        auto reflection = port->reflected(error);
        // The reflection is copied into a fresh port, and that copy is what Python receives,
        // separate from the object reflected() returned.
        result = std::make_shared<zolt::Port3D>(*reflection);
    });
    if (!ran) return nullptr;
    // The core reports problems through the handler and not by throwing, so it is checked
    // separately after the guard.
    if (raise_error_handler(error)) return nullptr;
    return wrap_port3d(result);
}

PyObject* port3d_richcompare(PyObject* self, PyObject* other, int op) {
    auto a = core_share<Port3DObject>(self);
    if (!a) return nullptr;
    // Ordering operators and objects of another type give NotImplemented. Python then tries the
    // other operand; failing that, == and != fall back to identity and < raises TypeError.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, own_type(*a))) Py_RETURN_NOTIMPLEMENTED;
    auto b = core_share<Port3DObject>(other);
    if (!b) return nullptr;
    const bool equal = *a == *b;
    // One expression serves both operators. For equal ports, == gives true == true, so True, and
    // != gives true == false, so False.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// Differs from repr only in the flag handed to to_string.
PyObject* port3d_str(PyObject* self) {
    auto port = core_share<Port3DObject>(self);
    return port ? text_to_python(port->to_string(false)) : nullptr;
}

PyObject* port3d_repr(PyObject* self) {
    auto port = core_share<Port3DObject>(self);
    return port ? text_to_python(port->to_string(true)) : nullptr;
}

// Built in the same way as fiber_port_type, but without the BASETYPE flag, so Python code cannot
// subclass it. The string, comparison and common accessor functions are the same ones FiberPort
// uses, and a change to them affects both types.
PyTypeObject gaussian_port_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.GaussianPort";
    t.tp_basicsize = sizeof(GaussianPortObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "GaussianPort(center, input_vector, waist_radius, waist_position=0, polarization_angle=0, "
        "field_tolerance=1.0e-3, *, waist_distance=None)\n--\n\n"
        "Gaussian beam port.\n\n"
        "Args:\n"
        "    center (Sequence[float]): Port center in 3D.\n"
        "    input_vector (Sequence[float]): Beam propagation direction.\n"
        "    waist_radius (float): Beam waist radius.\n"
        "    waist_position (float): Waist position along the input direction: positive values put the\n"
        "      waist in front of the input plane, negative ones behind it.\n"
        "    polarization_angle (float): Angle (in degrees) of the electric field against the plane formed\n"
        "      by the input direction and its largest component (in absolute value). For an input along a\n"
        "      Cartesian axis, the angle is measured from the x axis for inputs in y or z, and from y for\n"
        "      inputs in x.\n"
        "    field_tolerance (float): Relative field magnitude that bounds the port size: at the port\n"
        "      boundary the field is below this fraction of its maximum.\n"
        "    waist_distance (float): Distance from the beam waist to the input plane, counted toward the\n"
        "      positive (negative) global axis for positive (negative) values.";
    t.tp_new = generic_new<GaussianPortObject>;
    t.tp_dealloc = generic_dealloc<GaussianPortObject>;
    // Python may call tp_init again on an existing object; the new port then replaces the old one
    // through set_port3d.
    t.tp_init = gaussian_init;
    t.tp_str = port3d_str;
    t.tp_repr = port3d_repr;
    t.tp_richcompare = port3d_richcompare;
    t.tp_methods = gaussian_methods;
    t.tp_getset = gaussian_getset;
    return t;
}();

}  // namespace quarvane
