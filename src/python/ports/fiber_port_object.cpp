// The Python type FiberPort: 3D ports whose mode is a cross-section extruded along the beam.
#include <cmath>
#include <cstring>
#include <new>

#include "python/base/converters.h"
#include "python/ports/gaussian_port_object.h"
#include "python/base/module_table.h"
#include "python/ports/port_object.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_media.h"
#include "python/geometry/structure_methods.h"

namespace quarvane {

namespace {

// One text serves both the constructor and the attribute setter, because both report through
// polarization_from_text.
constexpr const char* polarization_message = "Argument 'polarization' must be '', 'TE', 'TM', or None.";

// The getters and setters of the fiber-specific attributes start here. The kind test is what makes
// the static_pointer_cast at the end valid, so it must stay in front of it. The result shares
// ownership of the mode, which keeps it alive while a setter converts a value, even if Python code
// run by that conversion gives the object another port.
std::shared_ptr<zolt::FiberMode> fiber_mode(PyObject* self) {
    auto port = core_share<FiberPortObject>(self);
    if (!port) return nullptr;
    if (!port->mode || port->mode->kind != zolt::FiberModeKind) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized port type.");
        return nullptr;
    }
    return std::static_pointer_cast<zolt::FiberMode>(port->mode);
}

// "", "None" and null select none; "TE"/"te" and "TM"/"tm" their modes; false with ValueError.
bool polarization_from_text(const char* text, std::int32_t& polarization) {
    // Null has to be tested first, since the other two tests read through the pointer.
    if (!text || text[0] == '\0' || std::strcmp(text, "None") == 0) {
        polarization = 0;
        return true;
    }
    if (std::strcmp(text, "TE") == 0 || std::strcmp(text, "te") == 0) {
        polarization = 1;
        return true;
    }
    if (std::strcmp(text, "TM") == 0 || std::strcmp(text, "tm") == 0) {
        polarization = 2;
        return true;
    }
    // Matching is exact, so a mixed spelling such as "Te" ends here too. The output is left
    // untouched in that case.
    PyErr_SetString(PyExc_ValueError, polarization_message);
    return false;
}

// Two lengths (a pair or a complex number) in database units.
bool parse_length_pair(PyObject* object, const char* name, zolt::IntVector& out) {
    // The constructor and the size and extrusion_limits setters all come through here, so they
    // accept the same forms of pair.
    return parse_database_point(object, name, true, out);
}

// Fills `entries` from a sequence of (structure, medium) pairs; false with a Python error.
bool parse_cross_section(PyObject* value, std::vector<zolt::CrossSectionEntry>& entries) {
    // Null arrives here when Python deletes the cross_section attribute. The constructor calls
    // this function only when the argument was given, but an explicit None is not null and is
    // refused as a non-sequence.
    if (!value || !PySequence_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'cross_section' must be a sequence of '(structure, medium)' tuples.");
        return false;
    }
    const Py_ssize_t count = PySequence_Size(value);
    // A user-defined __len__ can raise; its own error is kept.
    if (count < 0) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The count was read once before the loop, so a sequence that shrinks while Python code
        // runs fails here rather than being read past its end.
        PyRef item(PySequence_GetItem(value, i));
        if (!item) return false;
        // A failing size call gives -1, which is not 2, so an item with a broken length is treated
        // like one of the wrong length.
        const bool pair = PySequence_Check(item.borrow()) && PySequence_Size(item.borrow()) == 2;
        if (!pair) {
            // Drops whatever a failing size call raised, so that the TypeError naming the index is
            // reported instead. The item is released before that error is set, because losing the
            // last reference can run Python code, which should not run with an exception pending.
            PyErr_Clear();
            item.reset();
            PyErr_Format(PyExc_TypeError, "Argument 'cross_section[%zd]' must be a sequence with '(structure, medium)'.",
                         i);
            return false;
        }
        PyRef structure_object(PySequence_GetItem(item.borrow(), 0));
        // The second element is fetched only if the first one was, so the first error is not
        // overwritten and one null test on medium_object covers both.
        PyRef medium_object(structure_object ? PySequence_GetItem(item.borrow(), 1) : nullptr);
        item.reset();
        if (!medium_object) return false;
        auto structure = structure_from_python(structure_object.borrow());
        structure_object.reset();
        if (!structure) {
            medium_object.reset();
            PyErr_Format(PyExc_TypeError, "Argument 'cross_section[%zd][0]' must be a 2D structure.", i);
            return false;
        }
        // No message is added when the medium fails, unlike the structure case above, which names
        // the entry.
        auto medium = make_simvra_medium(medium_object.borrow());
        medium_object.reset();
        if (!medium) return false;
        // Entries appended before a later one fails stay in the vector. Callers must therefore
        // pass a vector they can throw away, as the constructor does with its unattached mode and
        // the setter with a local.
        entries.push_back({std::move(structure), std::move(medium)});
    }
    return true;
}

// Arguments are parsed and checked into locals, then a new mode and port are built, and the object
// is changed only by set_port3d at the very end. Calling __init__ again with bad arguments
// therefore leaves the earlier port in place.
int fiber_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"center",          "input_vector", "size",        "extrusion_limits",
                                     "cross_section",   "num_modes",    "polarization", "target_neff",
                                     "added_solver_modes", nullptr};
    PyObject *center_object = nullptr, *vector_object = nullptr, *size_object = nullptr, *limits_object = nullptr;
    PyObject* cross_section = nullptr;
    // These defaults are repeated by hand in the signature at the top of the type's doc string;
    // change both together.
    int num_modes = 1, added_modes = 0;
    const char* polarization_text = nullptr;
    double target_neff = 1.0;
    // The format letters, the keyword table and the output pointers must keep the same order. Four
    // objects are required; "z" accepts None as well as text and turns None into a null pointer,
    // which later selects no polarization.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|Oizdi:FiberPort", const_cast<char**>(keywords), &center_object,
                                     &vector_object, &size_object, &limits_object, &cross_section, &num_modes,
                                     &polarization_text, &target_neff, &added_modes))
        return -1;
    zolt::IntVector3 center;
    if (!parse_port3d_center(center_object, center)) return -1;
    // The vector is returned by value, so a pending Python error is the only sign that parsing
    // failed.
    zolt::RealVector3 vector = parse_vector3(vector_object, "input_vector", true);
    if (PyErr_Occurred()) return -1;
    // The comparison is negated instead of written as "< 1e-16" so that a NaN component, which
    // makes the length NaN, is refused too.
    if (!(std::sqrt(vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2]) >= 1e-16)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'input_vector' must have non-negligible length.");
        return -1;
    }
    zolt::IntVector size, limits;
    if (!parse_length_pair(size_object, "size", size) || !parse_length_pair(limits_object, "extrusion_limits", limits))
        return -1;
    // Only the magnitudes matter for a size: (-3, 4) is stored as (3, 4).
    size = {std::labs(size.x), std::labs(size.y)};
    // The port plane lies at 0 along the extrusion, so the limits must enclose it strictly: -2 and
    // 5 pass, while 0 is refused on either side.
    if (limits.x >= 0) {
        PyErr_SetString(PyExc_ValueError,
                        "The lower 'extrusion_limit' must be negative to guarantee that the cross-section structures "
                        "are present in the port plane.");
        return -1;
    }
    if (limits.y <= 0) {
        PyErr_SetString(PyExc_ValueError,
                        "The upper 'extrusion_limit' must be positive to guarantee that the cross-section structures "
                        "are present in the port plane.");
        return -1;
    }
    if (num_modes <= 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'num_modes' must be positive.");
        return -1;
    }
    // Both counts are checked while still signed. After the cast to 32 unsigned bits below, -1
    // would read as 4294967295 and look like a valid count.
    if (added_modes < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'added_solver_modes' cannot be negative.");
        return -1;
    }
    std::int32_t polarization = 0;
    if (!polarization_from_text(polarization_text, polarization)) return -1;
    // The lambda allocates and can throw, and a C++ exception must not unwind into the
    // interpreter's C frames. The first argument, -1, is the result for that case and is also what
    // tp_init returns on error.
    return guarded(-1, [&] {
        auto mode = std::make_shared<zolt::FiberMode>();
        mode->size = size;
        mode->extrusion_limits[0] = limits.x;
        mode->extrusion_limits[1] = limits.y;
        mode->target_neff = target_neff;
        mode->mode_count = static_cast<std::uint32_t>(num_modes);
        mode->added_mode_count = static_cast<std::uint32_t>(added_modes);
        mode->polarization = polarization;
        // Parsing goes straight into the new mode. It is not attached to any port yet, so a partly
        // filled list disappears with it on failure.
        if (cross_section && !parse_cross_section(cross_section, mode->cross_section)) return -1;
        set_port3d(self, std::make_shared<zolt::Port3D>(center, vector, std::move(mode)));
        return 0;
    });
}

PyObject* size_get(PyObject* self, void*) {
    auto mode = fiber_mode(self);
    return mode ? pair_to_array(from_database_units_mul(mode->size.x), from_database_units_mul(mode->size.y))
                : nullptr;
}

// The mode is fetched before the value is parsed, and the || skips parsing when that fails. The
// new size goes through a local, so a bad value leaves the old one as it was.
int size_set(PyObject* self, PyObject* value, void*) {
    auto mode = fiber_mode(self);
    zolt::IntVector size;
    if (!mode || !parse_length_pair(value, "size", size)) return -1;
    mode->size = size;
    return 0;
}

PyObject* limits_get(PyObject* self, void*) {
    auto mode = fiber_mode(self);
    return mode ? pair_to_array(from_database_units_mul(mode->extrusion_limits[0]),
                                from_database_units_mul(mode->extrusion_limits[1]))
                : nullptr;
}

// Both limits are replaced together once the whole pair has parsed, so a bad second number cannot
// leave a new lower limit beside the old upper one.
int limits_set(PyObject* self, PyObject* value, void*) {
    auto mode = fiber_mode(self);
    zolt::IntVector limits;
    if (!mode || !parse_length_pair(value, "extrusion_limits", limits)) return -1;
    mode->extrusion_limits[0] = limits.x;
    mode->extrusion_limits[1] = limits.y;
    return 0;
}

PyObject* cross_section_get(PyObject* self, void*) {
    auto mode = fiber_mode(self);
    if (!mode) return nullptr;
    const auto entries = mode->cross_section;  // a share of every entry while Python runs
    return list_of_items(entries.size(), [&](std::size_t i) -> PyObject* {
        PyRef structure(wrap_structure(entries[i].structure));
        // The medium is wrapped only if the structure was, which lets the single test below catch
        // either failure.
        PyRef medium(structure ? simvra_model_object(entries[i].medium.get(), true) : nullptr);
        if (!medium) return nullptr;
        // "N" hands the references over to the tuple, so they must be released from their PyRef
        // holders here or they would be dropped twice.
        return Py_BuildValue("(NN)", structure.release(), medium.release());
    });
}

int cross_section_set(PyObject* self, PyObject* value, void*) {
    auto mode = fiber_mode(self);
    if (!mode) return -1;
    // Parsing runs Python code that may read this same port, so the new list is built aside. A
    // failure halfway then leaves the stored list complete.
    std::vector<zolt::CrossSectionEntry> entries;
    if (!guarded(false, [&] { return parse_cross_section(value, entries); })) return -1;
    // After the swap the local vector holds the old entries, which are destroyed on return, when
    // the mode already has its new list.
    mode->cross_section.swap(entries);
    return 0;
}

// Unsigned 32-bit counts with their lower bound; ValueError "Value out of range." outside.
int count_set(PyObject* value, std::uint32_t& field, long long minimum) {
    // Python calls a setter with null for "del port.num_modes".
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Attribute cannot be deleted.");
        return -1;
    }
    // A long long holds the whole unsigned 32-bit range on every platform, so the bounds can be
    // tested before narrowing. For example, 4294967296 converts and is then refused as out of
    // range, while 2**70 already fails in the conversion with OverflowError.
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v < minimum || v > 4294967295LL) {
        PyErr_SetString(PyExc_ValueError, "Value out of range.");
        return -1;
    }
    field = static_cast<std::uint32_t>(v);
    return 0;
}

PyObject* num_modes_get(PyObject* self, void*) {
    auto mode = fiber_mode(self);
    return mode ? PyLong_FromUnsignedLong(mode->mode_count) : nullptr;
}

// The lower bound of 1 matches the constructor, which refuses zero modes.
int num_modes_set(PyObject* self, PyObject* value, void*) {
    auto mode = fiber_mode(self);
    return mode ? count_set(value, mode->mode_count, 1) : -1;
}

PyObject* added_modes_get(PyObject* self, void*) {
    auto mode = fiber_mode(self);
    return mode ? PyLong_FromUnsignedLong(mode->added_mode_count) : nullptr;
}

// Zero is allowed here, again as in the constructor: no extra modes are solved for.
int added_modes_set(PyObject* self, PyObject* value, void*) {
    auto mode = fiber_mode(self);
    return mode ? count_set(value, mode->added_mode_count, 0) : -1;
}

PyObject* polarization_get(PyObject* self, void*) {
    auto mode = fiber_mode(self);
    return mode ? PyUnicode_FromString(zolt::polarization_text(mode->polarization)) : nullptr;
}

int polarization_set(PyObject* self, PyObject* value, void*) {
    auto mode = fiber_mode(self);
    if (!mode) return -1;
    const char* text = nullptr;
    // Deleting the attribute and assigning None both leave the text null and so select no
    // polarization.
    if (value && value != Py_None) {
        // The characters belong to the Python string, so they are used only within this call. A
        // value that is not text fails here with Python's own TypeError.
        text = PyUnicode_AsUTF8(value);
        if (!text) return -1;
    }
    std::int32_t polarization = 0;
    if (!polarization_from_text(text, polarization)) return -1;
    mode->polarization = polarization;
    return 0;
}

PyObject* target_neff_get(PyObject* self, void*) {
    auto mode = fiber_mode(self);
    return mode ? PyFloat_FromDouble(mode->target_neff) : nullptr;
}

int target_neff_set(PyObject* self, PyObject* value, void*) {
    auto mode = fiber_mode(self);
    if (!mode) return -1;
    // A deletion is turned into None, because PyFloat_AsDouble needs a real object; None then
    // gives an ordinary TypeError.
    const double v = PyFloat_AsDouble(value ? value : Py_None);
    // -1.0 is also a legal number, so only a pending error tells a failure apart.
    if (v == -1.0 && PyErr_Occurred()) return -1;
    mode->target_neff = v;
    return 0;
}

// An entry with a null setter is read-only in Python. The port3d_ accessors are shared with
// GaussianPort, while the mode counts are writable only here. The row of nulls ends the table and
// must stay last.
PyGetSetDef fiber_getset[] = {
    QUARVANE_COMMON_GETSET(FiberPortObject),
    {"classification", port3d_classification_get, nullptr,
     "Literal[\"optical\", \"electrical\"]: Port classification: optical or electrical (read only).", nullptr},
    {"center", port3d_center_get, port3d_center_set, "ndarray: Fiber port center.", nullptr},
    {"input_vector", port3d_input_vector_get, port3d_input_vector_set, "ndarray: Fiber port input direction.",
     nullptr},
    {"size", size_get, size_set, "ndarray: Fiber port cross-section size.", nullptr},
    {"extrusion_limits", limits_get, limits_set, "ndarray: Fiber port extrusion limits.", nullptr},
    {"cross_section", cross_section_get, cross_section_set,
     "list[tuple[Rectangle | Circle | Polygon | Path, MediumType]]: Fiber port cross-section structures and media.",
     nullptr},
    {"num_modes", num_modes_get, num_modes_set, "int: Number of modes supported by this port.", nullptr},
    {"added_solver_modes", added_modes_get, added_modes_set,
     "int: Additinal modes to include in mode solver runs for this port.", nullptr},
    {"polarization", polarization_get, polarization_set, "Literal[\"\", \"TE\", \"TM\"]: Mode polarization selection.",
     nullptr},
    {"target_neff", target_neff_get, target_neff_set, "float: Target effective index for port modes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The macro contributes the methods common to both 3D port types; the entries after it are
// specific to fiber ports.
PyMethodDef fiber_methods[] = {
    QUARVANE_PORT3D_METHODS("FiberPort", "Fiber"),
    {"_axis_aligned_properties", QUARVANE_KEYWORD_METHOD(fiber_axis_aligned_properties),
     "_axis_aligned_properties($self)\n--\n\n"},
    {"to_simvra_monitor", QUARVANE_KEYWORD_METHOD(fiber_to_simvra_monitor),
     "to_simvra_monitor($self, frequencies, name, use_angle_rotation=False)\n--\n\n"},
    {"to_simvra_source", QUARVANE_KEYWORD_METHOD(fiber_to_simvra_source),
     "to_simvra_source($self, frequencies, mode_index=0, name=None, use_angle_rotation=False)\n--\n\n"},
    {"to_simvra_structures", fiber_to_simvra_structures, METH_NOARGS,
     "to_simvra_structures($self)\n--\n\nCreate Simvra structures from the cross-section of this port.\n\n"
     "Returns:\n    list[simvra.Structure]: One structure per cross-section entry, tilted along the input "
     "vector and placed at the port center."},
    {"to_simvra_mode_solver", QUARVANE_KEYWORD_METHOD(fiber_to_simvra_mode_solver), port_mode_solver_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The slots are filled by name in a lambda that runs at static initialization, which avoids
// listing PyTypeObject's fields in order. PyType_Ready still has to run on the result before
// Python uses the type. The BASETYPE flag permits Python subclasses, so code testing for this type
// must use PyObject_TypeCheck and not compare type pointers.
PyTypeObject fiber_port_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.FiberPort";
    t.tp_basicsize = sizeof(FiberPortObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc =
        "FiberPort(center, input_vector, size, extrusion_limits, cross_section=(), num_modes=1, polarization=None, "
        "target_neff=1, added_solver_modes=0)\n--\n\n"
        "Fiber beam port.\n\n"
        "Args:\n"
        "    center (Sequence[float]): Port center in 3D.\n"
        "    input_vector (Sequence[float]): Beam propagation direction.\n"
        "    size (Sequence[float]): 2D cross-section size used by the mode solver.\n"
        "    extrusion_limits (Sequence[float]): How far behind the port plane (lower, negative) and along\n"
        "      the input vector (upper, positive) the cross-section structures are extruded.\n"
        "    cross_section (Sequence[tuple[Rectangle | Circle | Polygon | Path, MediumType]]): Planar\n"
        "      structures of the fiber cross-section and their media.\n"
        "    num_modes (int): Number of modes supported by the port.\n"
        "    polarization (str | None): Mode polarization selection: '', 'TE', 'TM' or None.\n"
        "    target_neff (float): Target effective index for numerical mode solving.\n"
        "    added_solver_modes (int): Additional modes to solve for in mode solver runs, not included in the\n"
        "      port's S parameters.\n\n"
        "Note:\n"
        "    The cross-section is centred around (0, 0); extruded structures are moved to the port center\n"
        "    after extrusion.";
    // Allocation, deallocation and tp_basicsize must all name the same struct.
    t.tp_new = generic_new<FiberPortObject>;
    t.tp_dealloc = generic_dealloc<FiberPortObject>;
    t.tp_init = fiber_init;
    t.tp_str = port3d_str;
    t.tp_repr = port3d_repr;
    t.tp_richcompare = port3d_richcompare;
    t.tp_methods = fiber_methods;
    t.tp_getset = fiber_getset;
    return t;
}();

}  // namespace quarvane
