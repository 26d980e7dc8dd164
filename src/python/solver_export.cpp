// Solids into solver geometry: boxes, cylinders, slabs with holes, clip operations, groups
// and triangle meshes, built through the solver bridge.
#include "python/solver_export.h"

#include <cmath>
#include <cstring>

#include "core/base/config.h"
#include "core/geometry/boolean.h"
#include "core/geometry/circle.h"
#include "core/geometry/polygon.h"
#include "core/geometry/rectangle.h"
#include "python/simvra_bridge.h"
#include "python/simvra_media.h"
#include "python/solid_methods.h"
#include "python/wrapper.h"

namespace quarvane {

namespace {

// Turns solids into solver geometry objects and pairs that geometry with a solver medium to make
// structures. structure3d_to_simvra passes its solid to simvra_geometry, which picks a converter
// by kind; constructive solids come back through simvra_geometry_group for their operands, so
// nesting recurses. Extrusions try a box or cylinder first and fall back to polygon slabs. Failure
// travels as a null pointer with the Python error set, and the helpers accept null so that calls
// can be nested. The factor below turns integer database units into micrometres: 100000 units make
// 1.0.
constexpr double um = 1e-5;

PyObject* triple(double a, double b, double c) { return Py_BuildValue("(ddd)", a, b, c); }

// Consumes both references on success and on failure, so a caller can pass the result of another
// conversion directly. If either side is null, the other is released and the error already set by
// the failed conversion stands.
PyObject* clip(const char* operation, PyObject* a, PyObject* b) {
    if (!a || !b) {
        Py_XDECREF(a);
        Py_XDECREF(b);
        return nullptr;
    }
    return simvra_call(simvra_bridge.clip_operation,
                       Py_BuildValue("{s:s,s:N,s:N}", "operation", operation, "geometry_a", a, "geometry_b", b));
}

// Takes the references of the list's items.
PyObject* group(PyObject* list) {
    // A null list means that filling it failed; passing it on lets clip receive the failure and
    // release its other operand.
    if (!list) return nullptr;
    return simvra_call(simvra_bridge.geometry_group, Py_BuildValue("{s:N}", "geometries", list));
}

// The solver's logging level is raised to CRITICAL while slabs are tried, so that its
// complaints about awkward outlines do not reach the user when the mesh fallback follows.
struct QuietLogging {
    PyObject* saved = nullptr;
    QuietLogging() {
        if (!simvra_bridge.logging) return;
        saved = PyObject_GetAttrString(simvra_bridge.logging, "level");
        if (!saved) PyErr_Clear();
        PyObject* critical = PyUnicode_FromString("CRITICAL");
        if (!critical || PyObject_SetAttrString(simvra_bridge.logging, "level", critical) < 0) PyErr_Clear();
        Py_XDECREF(critical);
    }
    // Runs with an error possibly pending, since a failed slab attempt leaves one. That error is
    // set aside while the attribute is written and put back afterwards, so the caller still sees
    // it. Clearing saved turns a second call, such as the one from the destructor, into a no-op.
    void restore() {
        if (!saved) return;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyObject_SetAttrString(simvra_bridge.logging, "level", saved) < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        Py_CLEAR(saved);
    }
    ~QuietLogging() { restore(); }
};

// The general path: every normalised polygon of the face as a slab, holes cut out.
PyObject* extruded_slabs(const zolt::Extruded& solid, int axis, double angle) {
    zolt::ErrorHandler error;
    zolt::Polygon outline = solid.face->to_polygon(error);
    std::vector<zolt::Polygon> polygons = zolt::merge_polygons({outline}, {}, 0, error);
    if (error.failed()) {
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        return nullptr;
    }
    long lo = solid.limits[0], hi = solid.limits[1], d1 = solid.dilations[1];
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    // The face's x and y lie along axes (axis + 1) % 3 and (axis + 2) % 3. For axis 1 that is z
    // then x, so the pairs are swapped to give x before z; for axes 0 and 2 the order is already
    // ascending. The ring is taken by value, which leaves the polygon untouched.
    auto swap = [axis](std::vector<zolt::IntVector> ring) {
        if (axis == 1)
            for (auto& p : ring) std::swap(p.x, p.y);
        return ring;
    };
    for (const zolt::Polygon& polygon : polygons) {
        if (polygon.holes.size() >= 100) {
            Py_DECREF(list);
            PyErr_SetString(PyExc_RuntimeError, "Too many holes for a slab.");
            return nullptr;
        }
        // Only the upper dilation is passed, because the slab is referenced to its top plane; the
        // lower outline follows from the sidewall angle.
        PyObject* geometry = simvra_poly_slab(swap(polygon.vertices), axis, lo, hi, d1, angle);
        if (geometry && polygon.holes.size() == 1) {
            // Dilation grows the material, so a hole must shrink by the same amount: both its
            // dilation and its angle change sign. With d1 = 50 the outline moves out by 50 units
            // and the hole's edge moves in by 50.
            geometry = clip("difference", geometry, simvra_poly_slab(swap(polygon.holes[0]), axis, lo, hi, -d1, -angle));
        } else if (geometry && polygon.holes.size() > 1) {
            // Several holes are gathered into one group so that a single difference removes them
            // all. If a slab fails, the list is cleared to null, and group and clip then carry the
            // failure on and release the outline's geometry.
            PyObject* holes = PyList_New(0);
            for (const auto& hole : polygon.holes) {
                PyObject* slab = holes ? simvra_poly_slab(swap(hole), axis, lo, hi, -d1, -angle) : nullptr;
                if (!slab || PyList_Append(holes, slab) < 0) {
                    Py_XDECREF(slab);
                    Py_CLEAR(holes);
                    break;
                }
                // PyList_Append takes its own reference, so the one from the conversion has to be
                // dropped here.
                Py_DECREF(slab);
            }
            geometry = clip("difference", geometry, group(holes));
        }
        if (!geometry || PyList_Append(list, geometry) < 0) {
            Py_XDECREF(geometry);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(geometry);
    }
    // A lone slab is returned without a group around it. The list item is a borrowed reference, so
    // it needs its own count before the list is released.
    if (PyList_GET_SIZE(list) == 1) {
        PyObject* only = PyList_GET_ITEM(list, 0);
        Py_INCREF(only);
        Py_DECREF(list);
        return only;
    }
    return group(list);
}

void face_center(const zolt::Extruded& solid, const zolt::IntVector& center, double c[3]) {
    int a = solid.axis;
    c[a] = 0.5 * static_cast<double>(solid.limits[0] + solid.limits[1]) * um;
    c[(a + 1) % 3] = static_cast<double>(center.x) * um;
    c[(a + 2) % 3] = static_cast<double>(center.y) * um;
}

// Consumes the geometry and returns a new one. The shape has to be built at the origin: rotation
// comes first and the move to c second, since turning a shape that is already displaced would
// swing it away from its centre.
PyObject* place(PyObject* geometry, int axis, double rotation, const double c[3]) {
    if (!geometry) return nullptr;
    PyObject* rotated = simvra_rotated(geometry, axis, rotation);
    Py_DECREF(geometry);
    if (!rotated) return nullptr;
    PyObject* moved = simvra_translated(rotated, c[0], c[1], c[2]);
    Py_DECREF(rotated);
    return moved;
}

}  // namespace

// Borrows the geometry, unlike clip and place: the caller still owns its reference afterwards. The
// model's reference is handed over to the argument dictionary.
PyObject* simvra_structure(PyObject* geometry, const zolt::Medium* medium) {
    if (!geometry) return nullptr;
    PyObject* model = simvra_model_object(medium, true);
    if (!model) return nullptr;
    return simvra_call(simvra_bridge.structure, Py_BuildValue("{s:O,s:N}", "geometry", geometry, "medium", model));
}

PyObject* simvra_geometry(const std::shared_ptr<zolt::Structure3D>& solid) {
    // This copy of the shared pointer keeps the solid alive while the converters run Python code.
    // The casts below rely on kind matching the concrete type; a null solid and an unknown kind
    // both end in the error after the switch.
    std::shared_ptr<zolt::Structure3D> keep = solid;
    if (keep) switch (keep->kind) {
            case zolt::ExtrudedKind:
                return extruded_to_simvra_geometry(static_cast<const zolt::Extruded&>(*keep));
            case zolt::ConstructiveSolidKind:
                return constructive_solid_to_simvra_geometry(static_cast<const zolt::ConstructiveSolid&>(*keep));
            case zolt::PolyhedronKind:
                return polyhedron_to_simvra_geometry(static_cast<const zolt::Polyhedron&>(*keep));
        }
    PyErr_SetString(PyExc_RuntimeError, "Unrecognized 3D structure type.");
    return nullptr;
}

PyObject* simvra_geometry_group(const zolt::OperandSet& set) {
    // One member needs no group and is returned as its own geometry.
    if (set.size() == 1) return simvra_geometry(*set.begin());
    PyObject* list = PyList_New(0);
    if (!list) return nullptr;
    for (const auto& member : set) {
        PyObject* geometry = simvra_geometry(member);
        if (!geometry || PyList_Append(list, geometry) < 0) {
            Py_XDECREF(geometry);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(geometry);
    }
    return group(list);
}

// Copies the ring into an n by 2 array of doubles, one row per vertex, and hands the array's
// reference to the call. The dilation and angle apply from the top plane, so callers pass the
// dilation that belongs to the upper limit.
PyObject* simvra_poly_slab(const std::vector<zolt::IntVector>& ring, int axis, long lower, long upper, long dilation,
                           double angle) {
    npy_intp dims[2] = {static_cast<npy_intp>(ring.size()), 2};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!array) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (std::size_t i = 0; i < ring.size(); ++i) {
        data[2 * i] = static_cast<double>(ring[i].x) * um;
        data[2 * i + 1] = static_cast<double>(ring[i].y) * um;
    }
    return simvra_call(simvra_bridge.complex_poly_slab,
                       Py_BuildValue("{s:i,s:d,s:s,s:(dd),s:d,s:N}", "axis", axis, "sidewall_angle", angle,
                                     "reference_plane", "top", "slab_bounds", static_cast<double>(lower) * um,
                                     static_cast<double>(upper) * um, "dilation", static_cast<double>(dilation) * um,
                                     "vertices", array));
}

// Builds a circular cylinder of radius r0 and stretches it along the second in-plane axis by r1 /
// r0, which makes an ellipse when the radii differ. For axis 2, r0 = 2 and r1 = 3 the y factor is
// 1.5. r0 is a divisor and must not be zero.
PyObject* simvra_cylinder(const double center[3], double r0, double r1, int axis, double length, double angle) {
    PyObject* cylinder = simvra_call(
        simvra_bridge.cylinder,
        Py_BuildValue("{s:N,s:d,s:d,s:d,s:i,s:s}", "center", triple(center[0], center[1], center[2]), "radius", r0,
                      "length", length, "sidewall_angle", angle, "axis", axis, "reference_plane", "top"));
    if (!cylinder) return nullptr;
    double factors[3] = {1.0, 1.0, 1.0};
    factors[(axis + 2) % 3] = r1 / r0;
    PyObject* scaled = simvra_scaled(cylinder, factors[0], factors[1], factors[2]);
    Py_DECREF(cylinder);
    return scaled;
}

PyObject* extruded_to_simvra_geometry(const zolt::Extruded& solid) {
    // The axis indexes arrays of three below, so it is checked before anything else uses it.
    if (!solid.face || solid.axis < 0 || solid.axis > 2) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Error converting extruded structure to Simvra geometry. You may try changing the default "
                        "tolerance.");
        return nullptr;
    }
    int a = solid.axis;
    long lo = solid.limits[0], hi = solid.limits[1], d0 = solid.dilations[0], d1 = solid.dilations[1];
    // Positive when the lower outline is the wider one. With dilations 200 and 0 over a height of
    // 200 units the ratio is 1 and the angle is pi / 4. Equal limits would divide by zero, so they
    // get 0.
    double angle = lo == hi ? 0.0 : std::atan(static_cast<double>(d0 - d1) / static_cast<double>(hi - lo));
    double length = std::fabs(static_cast<double>(hi - lo)) * um;

    // Equal dilations mean vertical walls, which a box can represent; slanted ones go on to the
    // slab path.
    if (solid.face->kind == zolt::RectangleKind && d0 == d1) {
        const auto& r = static_cast<const zolt::Rectangle&>(*solid.face);
        double c[3], s[3];
        face_center(solid, r.center, c);
        s[a] = length;
        // The dilation moves both opposite sides, hence twice its value: a size of 10000 with
        // dilation 500 becomes 11000 units, or 0.11 micrometres.
        s[(a + 1) % 3] = static_cast<double>(r.size.x + 2 * d0) * um;
        s[(a + 2) % 3] = static_cast<double>(r.size.y + 2 * d0) * um;
        if (r.rotation == 0.0)
            return simvra_call(simvra_bridge.box, Py_BuildValue("{s:N,s:N}", "center", triple(c[0], c[1], c[2]),
                                                                "size", triple(s[0], s[1], s[2])));
        PyObject* box = simvra_call(simvra_bridge.box, Py_BuildValue("{s:N,s:N}", "center", triple(0, 0, 0), "size",
                                                                     triple(s[0], s[1], s[2])));
        return place(box, a, r.rotation, c);
    }
    if (solid.face->kind == zolt::CircleKind) {
        const auto& circle = static_cast<const zolt::Circle&>(*solid.face);
        bool round = circle.radius.x == circle.radius.y && circle.inner_radius.x == circle.inner_radius.y;
        // Equal sector ends stand for the full turn. A dilated ellipse is no longer an ellipse, so
        // unequal radii qualify only when both dilations are zero; circles stay circles under any
        // dilation. Other cases use the slab path.
        if (circle.sector[0] == circle.sector[1] && ((d0 == 0 && d1 == 0) || round)) {
            double c[3], zero[3] = {0, 0, 0};
            face_center(solid, circle.center, c);
            bool rotated = circle.rotation != 0.0;
            // A rotated shape is built at the origin and moved by place at the end; an unrotated
            // one is built directly at its centre.
            const double* at = rotated ? zero : c;
            PyObject* outer = simvra_cylinder(at, static_cast<double>(circle.radius.x + d1) * um,
                                              static_cast<double>(circle.radius.y + d1) * um, a, length, angle);
            // The bore shrinks as the material grows: an inner radius of 2000 with d1 = 500 leaves
            // 1500 units at the top plane. Its wall leans the opposite way from the outer one,
            // hence the negated angle in the clip.
            long i0 = circle.inner_radius.x - d1, i1 = circle.inner_radius.y - d1;
            PyObject* result = outer;
            if (outer && circle.inner_radius.x > 0 && i0 > 0 && i1 > 0)
                result = clip("difference", outer,
                              simvra_cylinder(at, static_cast<double>(i0) * um, static_cast<double>(i1) * um, a, length,
                                              -angle));
            return rotated ? place(result, a, circle.rotation, c) : result;
        }
    }
    PyObject* result;
    {
        // The inner scope ends before the result is examined, so the logging level is put back
        // before this function returns or sets its error.
        QuietLogging quiet;
        result = extruded_slabs(solid, a, angle);
    }
    if (result) return result;
    // Whatever the slab path reported, such as too many holes, is replaced by one general message
    // for the user.
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError,
                    "Error converting extruded structure to Simvra geometry. You may try changing the default "
                    "tolerance.");
    return nullptr;
}

PyObject* constructive_solid_to_simvra_geometry(const zolt::ConstructiveSolid& solid) {
    const zolt::OperandSet& A = solid.operand1;
    const zolt::OperandSet& B = solid.operand2;
    int op = solid.operation;
    // An intersection is empty when either side has no operands, a difference when the first has
    // none; union and symmetric difference need both to be missing.
    bool empty = (A.empty() && B.empty()) ||
                 (A.empty() && (op == zolt::SolidIntersection || op == zolt::SolidDifference)) ||
                 (B.empty() && op == zolt::SolidIntersection);
    if (!empty && op == zolt::SolidIntersection) {
        zolt::ErrorHandler error;
        // Each side's bounds are united into one box. Boxes separated along a single axis prove
        // that nothing overlaps. The comparison is strict, so boxes that merely touch, with a
        // maximum of 100 against a minimum of 100, still go to the solver.
        zolt::Box3 a = zolt::empty_box3(), b = zolt::empty_box3();
        for (const auto& m : A) zolt::unite_box3(a, m->bounds(error));
        for (const auto& m : B) zolt::unite_box3(b, m->bounds(error));
        if (raise_error_handler(error) && error.failed()) return nullptr;
        for (std::size_t i = 0; i < 3; ++i)
            if (a.max[i] < b.min[i] || b.max[i] < a.min[i]) empty = true;
    }
    if (empty) {
        PyErr_SetString(PyExc_RuntimeError, "Empty ConstructiveSolid cannot be converted to a Simvra geometry.");
        return nullptr;
    }
    // A union needs no clip operation; the operands of both sides go into one group.
    if (op == zolt::SolidUnion) {
        zolt::OperandSet all = A;
        all.insert(B.begin(), B.end());
        return simvra_geometry_group(all);
    }
    // The checks above leave only the symmetric difference here, whose result is then the second
    // side alone. With an empty second side, both difference and symmetric difference reduce to
    // the first.
    if (A.empty()) return simvra_geometry_group(B);
    if (B.empty()) return simvra_geometry_group(A);
    const char* name = op == zolt::SolidIntersection ? "intersection"
                       : op == zolt::SolidDifference ? "difference"
                                                     : "symmetric_difference";
    PyObject* a = simvra_geometry_group(A);
    // Stopping here avoids converting the second side with a Python error already pending.
    if (!a) return nullptr;
    return clip(name, a, simvra_geometry_group(B));
}

PyObject* polyhedron_to_simvra_geometry(const zolt::Polyhedron& solid) {
    npy_intp vdims[2] = {static_cast<npy_intp>(solid.vertices.size()), 3};
    PyObject* vertices = PyArray_SimpleNew(2, vdims, NPY_FLOAT64);
    if (!vertices) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to get polyhedron vertices.");
        return nullptr;
    }
    auto* v = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(vertices)));
    for (std::size_t i = 0; i < solid.vertices.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k) v[3 * i + k] = static_cast<double>(solid.vertices[i][k]) * um;
    npy_intp tdims[2] = {static_cast<npy_intp>(solid.triangles.size()), 3};
    PyObject* triangles = PyArray_SimpleNew(2, tdims, NPY_UINT64);
    if (!triangles) {
        Py_DECREF(vertices);
        PyErr_SetString(PyExc_RuntimeError, "Unable to get polyhedron triangles.");
        return nullptr;
    }
    // The raw copy needs Triangle3 to hold exactly three 64-bit unsigned indices, matching a row
    // of the array. An empty vector may have a null data pointer, which memcpy must not receive.
    if (!solid.triangles.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(triangles)), solid.triangles.data(),
                    solid.triangles.size() * sizeof(zolt::Triangle3));
    // Both array references pass to the call, so neither is released here, even when it fails.
    PyObject* mesh = PyObject_CallMethod(simvra_bridge.trimesh, "Trimesh", "NN", vertices, triangles);
    if (!mesh) return nullptr;
    PyObject* result = nullptr;
    PyObject* corners = PyObject_GetAttrString(mesh, "triangles");
    if (corners) {
        result = PyObject_CallMethod(simvra_bridge.triangle_mesh, "from_triangles", "O", corners);
        Py_DECREF(corners);
    }
    // Second attempt: the first error is cleared, faces that are degenerate within the configured
    // tolerance are removed from the mesh in place, and the triangles are read again because the
    // earlier array still holds the old faces. If this attempt fails too, its own error is the one
    // left for the caller.
    if (!result) {
        PyErr_Clear();
        PyObject* removed = PyObject_CallMethod(mesh, "remove_degenerate_faces", "d",
                                                static_cast<double>(global_config.tolerance) * um);
        if (removed) {
            Py_DECREF(removed);
            corners = PyObject_GetAttrString(mesh, "triangles");
            if (corners) {
                result = PyObject_CallMethod(simvra_bridge.triangle_mesh, "from_triangles", "O", corners);
                Py_DECREF(corners);
            }
        }
    }
    Py_DECREF(mesh);
    return result;
}

PyObject* structure3d_to_simvra(PyObject* self, PyObject*) {
    std::shared_ptr<zolt::Structure3D> solid = structure3d_from_python(self);
    if (!solid) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized 3D structure type.");
        return nullptr;
    }
    PyObject* geometry = simvra_geometry(solid);
    if (!geometry) return nullptr;
    PyObject* structure = simvra_structure(geometry, solid->medium.get());
    // simvra_structure only borrowed the geometry, so it is released here whether or not the
    // structure was made.
    Py_DECREF(geometry);
    return structure;
}

}  // namespace quarvane
