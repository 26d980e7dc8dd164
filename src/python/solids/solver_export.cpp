// Solids into solver geometry: boxes, cylinders, slabs with holes, clip operations, groups
// and triangle meshes, built through the solver bridge.
#include "python/solids/solver_export.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "core/base/config.h"
#include "core/hierarchy/reference.h"
#include "core/solids/component_extrude.h"
#include "core/technology/technology.h"
#include "layout/read_layout.h"
#include "core/geometry/boolean.h"
#include "core/geometry/circle.h"
#include "core/geometry/polygon.h"
#include "core/geometry/offset.h"
#include "core/geometry/rectangle.h"
#include "core/geometry/ring.h"
#include "core/solids/outline_solids.h"
#include "python/base/converters.h"
#include "python/technology/extrusion_spec_object.h"
#include "python/base/module_state.h"
#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/simvra_bridge.h"
#include "python/base/simvra_media.h"
#include "python/solids/solid_methods.h"
#include "python/technology/technology_object.h"
#include "python/base/wrapper.h"

namespace quarvane {

namespace {

PyObject* triple(double a, double b, double c) { return Py_BuildValue("(ddd)", a, b, c); }

// The keywords reach the solver's class in the order given: a ring's cylinders name the
// operation last, every other clip names it first.
enum class OperationKeyword { first, last };

// Takes the references of `a` and `b`.
PyObject* clip(const char* operation, PyObject* new_a, PyObject* new_b,
               OperationKeyword order = OperationKeyword::first) {
    // Both references are owned from the first line, so a failure of either side releases the
    // other. Callers can therefore pass the result of a build call directly, without checking it
    // for null.
    PyRef a(new_a), b(new_b);
    if (!a || !b) return nullptr;
    PyObject* keywords = order == OperationKeyword::first
                             ? Py_BuildValue("{s:s,s:N,s:N}", "operation", operation, "geometry_a", a.release(),
                                             "geometry_b", b.release())
                             : Py_BuildValue("{s:N,s:N,s:s}", "geometry_a", a.release(), "geometry_b", b.release(),
                                             "operation", operation);
    return simvra_call(simvra_bridge.clip_operation, keywords);
}

// Takes the references of the list's items.
PyObject* group(PyObject* list) {
    if (!list) return nullptr;
    return simvra_call(simvra_bridge.geometry_group, Py_BuildValue("{s:N}", "geometries", list));
}

// The solver's logging level is raised to CRITICAL while slabs are tried, so that its
// complaints about awkward outlines do not reach the user when the mesh fallback follows.
struct QuietLogging {
    PyRef saved;
    QuietLogging() {
        if (!simvra_bridge.logging) return;
        saved.reset(PyObject_GetAttrString(simvra_bridge.logging, "level"));
        if (!saved) PyErr_Clear();
        PyRef critical(PyUnicode_FromString("CRITICAL"));
        if (!critical || PyObject_SetAttrString(simvra_bridge.logging, "level", critical.borrow()) < 0) PyErr_Clear();
    }
    void restore() {
        if (!saved) return;
        // Restoring runs while the error of a failed slab may be pending. That error is set aside
        // during the attribute call and put back afterwards, so an error from the call itself
        // cannot replace it.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyObject_SetAttrString(simvra_bridge.logging, "level", saved.borrow()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        saved.reset();
    }
    ~QuietLogging() { restore(); }
};

// A y extrusion orders its in-plane axes as (x, z): the face's (z, x) coordinates are
// swapped (a mirror: the rings turn the other way).
zolt::Polygon in_solver_axes(const zolt::Polygon& polygon, int axis) {
    // The work is done on a copy, which axes 0 and 2 return unchanged. On axis 1 a vertex (3, 7)
    // becomes (7, 3), in the outer ring and in the holes alike. The caches are cleared because the
    // vertices were changed in place.
    zolt::Polygon result = polygon;
    if (axis != 1) return result;
    for (auto& p : result.vertices) std::swap(p.x, p.y);
    for (auto& hole : result.holes)
        for (auto& p : hole) std::swap(p.x, p.y);
    result.clear_caches();
    return result;
}

// The meshing takes outer rings counter-clockwise and holes clockwise.
zolt::Polygon oriented(zolt::Polygon polygon) {
    auto fix = [](std::vector<zolt::IntVector>& ring, bool outer) {
        // An outer ring is reversed when its area is negative and a hole when it is not: an area
        // of -50 turns an outer ring but leaves a hole as it is.
        if ((zolt::ring_area_exact(ring) < 0) == outer) std::reverse(ring.begin(), ring.end());
    };
    fix(polygon.vertices, true);
    for (auto& hole : polygon.holes) fix(hole, false);
    polygon.clear_caches();
    return polygon;
}

// Closed meshes of one outline between the limits, the outline offset by each limit's
// dilation; appended to `list` as triangle meshes. The number appended, or -1 with the
// Python error.
Py_ssize_t append_outline_meshes(const zolt::Polygon& outline, const zolt::Extruded& solid, int axis,
                                 const std::shared_ptr<zolt::Medium>& medium, PyObject* list) {
    // Whatever the offsetting reports here does not become a Python error; an outline that yields
    // no mesh shows only as a count of 0, which the callers judge.
    zolt::ErrorHandler ignored;
    // The axis swap made by in_solver_axes may have turned the rings, so they are oriented again
    // before any offsetting or nesting.
    zolt::Polygon ring_set = oriented(outline);
    auto outlines = [&](long dilation) {
        if (dilation == 0) return std::vector<zolt::Polygon>{ring_set};
        return zolt::offset_polygons({ring_set}, dilation, false, ignored);
    };
    long lo = solid.limits[0], hi = solid.limits[1], d0 = solid.dilations[0], d1 = solid.dilations[1];
    zolt::NestingNode bottom, top;
    std::vector<std::shared_ptr<zolt::Polyhedron>> meshes;
    const bool ran = guarded_run([&] {
        // The bottom and top outlines are nested and triangulated separately, then joined into
        // meshes. If either triangulation is missing, meshes stays empty and the function returns
        // 0 without a Python error.
        zolt::polygon_nesting_tree(bottom, outlines(d0));
        zolt::polygon_nesting_tree(top, outlines(d1));
        auto bottom_triangulations = zolt::nesting_tree_triangulations(bottom);
        auto top_triangulations = zolt::nesting_tree_triangulations(top);
        if (bottom_triangulations && top_triangulations)
            meshes = zolt::solid_mesh_from_outlines(bottom, top, *bottom_triangulations, *top_triangulations, lo, hi,
                                                    d1 - d0, medium);
    });
    if (!ran) return -1;
    for (const auto& mesh : meshes) {
        // Face coordinates (p, q, height) into (x, y, z). For y, (p, q) are already (x, z)
        // and the map swaps two axes, so the triangles turn round to keep facing outward.
        for (auto& v : mesh->vertices) {
            // The copy is needed because v is overwritten from its own components. With axis 0,
            // (p, q, height) = (1, 2, 9) becomes (9, 1, 2); with axis 1 it becomes (1, 9, 2); axis
            // 2 needs no change.
            zolt::Vertex3 f = v;
            if (axis == 0)
                v = {f[2], f[0], f[1]};
            else if (axis == 1)
                v = {f[0], f[2], f[1]};
        }
        if (axis == 1)
            for (auto& t : mesh->triangles) std::swap(t[1], t[2]);
        PyRef geometry(polyhedron_to_simvra_geometry(*mesh));
        if (!geometry || PyList_Append(list, geometry.borrow()) < 0) return -1;
    }
    return static_cast<Py_ssize_t>(meshes.size());
}

// The only geometry of the list, or a group of all of them; takes the list.
PyObject* single_or_group(PyObject* new_list) {
    PyRef list(new_list);
    // PyList_GET_ITEM lends a reference owned by the list, so the item needs its own before the
    // list is released on return.
    if (PyList_GET_SIZE(list.borrow()) == 1) return PyRef::borrowed(PyList_GET_ITEM(list.borrow(), 0)).release();
    return group(list.release());
}

// Faces with this many holes or more become triangle meshes instead of clipped slabs.
constexpr std::size_t max_slab_holes = 100;

// The general path: every normalised polygon of the face as a slab, holes cut out.
PyObject* extruded_slabs(const zolt::Extruded& solid, int axis, double angle) {
    // Errors from the outline and the merge are collected in one handler and checked once, after
    // both calls. A failure here is not final: extruded_to_simvra_geometry clears it and tries
    // extruded_meshes.
    zolt::ErrorHandler error;
    zolt::Polygon outline = solid.face->to_polygon(error);
    std::vector<zolt::Polygon> polygons = zolt::merge_polygons({outline}, {}, 0, error);
    if (error.failed()) {
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        return nullptr;
    }
    long lo = solid.limits[0], hi = solid.limits[1], d1 = solid.dilations[1];
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const zolt::Polygon& normalised : polygons) {
        zolt::Polygon polygon = in_solver_axes(normalised, axis);
        // The holes are counted per polygon after merging, so one face may give slabs for some
        // polygons and meshes for others. With 99 holes a polygon is still clipped; with 100 it is
        // meshed.
        if (polygon.holes.size() >= max_slab_holes) {
            Py_ssize_t added = append_outline_meshes(polygon, solid, axis, solid.medium, list.borrow());
            // A count of 0 is accepted only for a face of zero thickness. The -1 case arrives with
            // its Python error already set, so a message is added only for 0.
            if (added < 0 || (added == 0 && lo != hi)) {
                if (added == 0) PyErr_SetString(PyExc_RuntimeError, "Unable to mesh the extruded face.");
                return nullptr;
            }
            continue;
        }
        // The slab is described at its top plane, hence the top dilation; the bottom follows from
        // the angle.
        PyRef geometry(simvra_poly_slab(polygon.vertices, axis, lo, hi, d1, angle));
        // A hole shrinks where the solid grows, so its slab takes the opposite dilation and the
        // opposite angle: a top dilation of 20 moves the outer ring outward by 20 and the edge of
        // the hole inward by 20.
        if (geometry && polygon.holes.size() == 1) {
            geometry.reset(clip("difference", geometry.release(),
                                simvra_poly_slab(polygon.holes[0], axis, lo, hi, -d1, -angle)));
        } else if (geometry && polygon.holes.size() > 1) {
            PyRef holes(PyList_New(0));
            for (const auto& hole : polygon.holes) {
                PyRef slab(holes ? simvra_poly_slab(hole, axis, lo, hi, -d1, -angle) : nullptr);
                if (!slab || PyList_Append(holes.borrow(), slab.borrow()) < 0) {
                    // An empty holes reference makes group return null, which makes clip release
                    // the outer slab and return null; the check below the branches then leaves the
                    // function.
                    holes.reset();
                    break;
                }
            }
            geometry.reset(clip("difference", geometry.release(), group(holes.release())));
        }
        if (!geometry || PyList_Append(list.borrow(), geometry.borrow()) < 0) return nullptr;
    }
    return single_or_group(list.release());
}

// When the slabs fail: the face's outline as triangle meshes, with no medium.
PyObject* extruded_meshes(const zolt::Extruded& solid, int axis) {
    zolt::ErrorHandler error;
    zolt::Polygon outline = solid.face->to_polygon(error);
    if (raise_error_handler(error)) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    Py_ssize_t added = append_outline_meshes(in_solver_axes(outline, axis), solid, axis, nullptr, list.borrow());
    // Here a count of 0 is an error even for zero thickness, because no other fallback follows.
    if (added <= 0) {
        if (added == 0)
            PyErr_SetString(PyExc_RuntimeError,
                            "Error converting extruded structure to Simvra geometry. You may try changing the "
                            "default tolerance.");
        return nullptr;
    }
    return single_or_group(list.release());
}

void face_center(const zolt::Extruded& solid, const zolt::IntVector& center, double c[3]) {
    int a = solid.axis;
    // Halving after the conversion to double keeps half units: limits 0 and 5 give a centre of 2.5
    // units.
    c[a] = from_database_units_mul(0.5 * static_cast<double>(solid.limits[0] + solid.limits[1]));
    // The face's x and y lie on the two axes after the extrusion axis, cyclically: for axis 1 the
    // face's x goes to z and its y to x. extruded_to_simvra_geometry fills the box sizes by the
    // same rule, so the two must change together.
    c[(a + 1) % 3] = from_database_units_mul(center.x);
    c[(a + 2) % 3] = from_database_units_mul(center.y);
}

// Takes the reference of `geometry`.
PyObject* place(PyObject* new_geometry, int axis, double rotation, const double c[3]) {
    PyRef geometry(new_geometry);
    if (!geometry) return nullptr;
    // Callers build the body at the origin. It is rotated there and moved last, so the centre
    // itself is not affected by the rotation.
    PyRef rotated(simvra_rotated(geometry.borrow(), axis, rotation));
    if (!rotated) return nullptr;
    return simvra_translated(rotated.borrow(), c[0], c[1], c[2]);
}

}  // namespace

PyObject* simvra_structure(PyObject* geometry, const zolt::Medium* medium) {
    if (!geometry) return nullptr;
    // The model's reference goes to the dictionary through N, while the geometry is added with O
    // and stays the caller's to release.
    PyObject* model = simvra_model_object(medium, true);
    if (!model) return nullptr;
    return simvra_call(simvra_bridge.structure, Py_BuildValue("{s:O,s:N}", "geometry", geometry, "medium", model));
}

PyObject* simvra_geometry(const std::shared_ptr<zolt::Structure3D>& solid) {
    // This share keeps the solid alive during a conversion that calls into Python, even if the
    // caller's pointer is reassigned meanwhile.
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
    // A lone member is returned as it is, without a group around it. Members may be constructive
    // solids themselves, so simvra_geometry and this function can call each other down to plain
    // solids.
    if (set.size() == 1) return simvra_geometry(*set.begin());
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& member : set) {
        PyRef geometry(simvra_geometry(member));
        if (!geometry || PyList_Append(list.borrow(), geometry.borrow()) < 0) return nullptr;
    }
    return group(list.release());
}

PyObject* simvra_poly_slab(const std::vector<zolt::IntVector>& ring, int axis, long lower, long upper, long dilation,
                           double angle) {
    // Each vertex takes one row of two doubles, stored as consecutive pairs, so vertex 3 fills
    // entries 6 and 7. The loop must fill the whole array, because PyArray_SimpleNew leaves its
    // memory uninitialised.
    npy_intp dims[2] = {static_cast<npy_intp>(ring.size()), 2};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!array) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (std::size_t i = 0; i < ring.size(); ++i) {
        data[2 * i] = from_database_units_mul(ring[i].x);
        data[2 * i + 1] = from_database_units_mul(ring[i].y);
    }
    // The bounds and the dilation are converted like the vertices, so the solver sees one unit
    // throughout. The array's reference passes to the dictionary through N.
    return simvra_call(simvra_bridge.complex_poly_slab,
                       Py_BuildValue("{s:i,s:d,s:s,s:(dd),s:d,s:N}", "axis", axis, "sidewall_angle", angle,
                                     "reference_plane", "top", "slab_bounds", from_database_units_mul(lower),
                                     from_database_units_mul(upper), "dilation", from_database_units_mul(dilation),
                                     "vertices", array));
}

PyObject* simvra_cylinder(const double center[3], double r0, double r1, int axis, double length, double angle) {
    PyRef cylinder(simvra_call(
        simvra_bridge.cylinder,
        Py_BuildValue("{s:N,s:d,s:d,s:d,s:i,s:s}", "center", triple(center[0], center[1], center[2]), "radius", r0,
                      "length", length, "sidewall_angle", angle, "axis", axis, "reference_plane", "top")));
    if (!cylinder) return nullptr;
    // The cylinder is built round with the first radius and then stretched along the second
    // in-plane axis: radii 2 and 3 give a factor of 1.5 there and 1 elsewhere. For axis 2 that is
    // index (2 + 2) % 3 = 1, the y axis.
    double factors[3] = {1.0, 1.0, 1.0};
    factors[(axis + 2) % 3] = r1 / r0;
    return simvra_scaled(cylinder.borrow(), factors[0], factors[1], factors[2]);
}

PyObject* extruded_to_simvra_geometry(const zolt::Extruded& solid) {
    // The index arithmetic below needs an axis from 0 to 2, and the face is dereferenced without a
    // further check.
    if (!solid.face || solid.axis < 0 || solid.axis > 2) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Error converting extruded structure to Simvra geometry. You may try changing the default "
                        "tolerance.");
        return nullptr;
    }
    int a = solid.axis;
    long lo = solid.limits[0], hi = solid.limits[1], d0 = solid.dilations[0], d1 = solid.dilations[1];
    // The angle is positive when the bottom is wider than the top. Dilations of 100 below and 0
    // above over a height of 100 give atan(1), 45 degrees. Zero thickness gets angle 0, which
    // avoids a division by zero.
    double angle = lo == hi ? 0.0 : std::atan(static_cast<double>(d0 - d1) / static_cast<double>(hi - lo));
    double length = from_database_units_mul(std::fabs(static_cast<double>(hi - lo)));

    // A box has upright sides, so this shortcut needs equal dilations at both limits.
    if (solid.face->kind == zolt::RectangleKind && d0 == d1) {
        const auto& r = static_cast<const zolt::Rectangle&>(*solid.face);
        double c[3], s[3];
        face_center(solid, r.center, c);
        s[a] = length;
        // The dilation moves both opposite sides: a size of 1000 with a dilation of 50 gives 1100.
        s[(a + 1) % 3] = from_database_units_mul(r.size.x + 2 * d0);
        s[(a + 2) % 3] = from_database_units_mul(r.size.y + 2 * d0);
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
        // Only a full circle or ring qualifies, with equal sector ends. Dilating an ellipse does
        // not give another ellipse, so unequal radii are accepted only without dilation; other
        // faces go on to the polygon path.
        if (circle.sector[0] == circle.sector[1] && ((d0 == 0 && d1 == 0) || round)) {
            double c[3], zero[3] = {0, 0, 0};
            face_center(solid, circle.center, c);
            bool rotated = circle.rotation != 0.0;
            const double* at = rotated ? zero : c;
            PyObject* outer = simvra_cylinder(at, from_database_units_mul(circle.radius.x + d1),
                                              from_database_units_mul(circle.radius.y + d1), a, length, angle);
            // The hole shrinks by the top dilation: an inner radius of 100 with a dilation of 30
            // leaves 70. The test on the undilated radius below is needed as well: for a disc
            // without a hole and a dilation of -10, the subtraction alone would give 10 and cut
            // one.
            long i0 = circle.inner_radius.x - d1, i1 = circle.inner_radius.y - d1;
            PyObject* result = outer;
            if (outer && circle.inner_radius.x > 0 && i0 > 0 && i1 > 0)
                result = clip("difference", outer,
                              simvra_cylinder(at, from_database_units_mul(i0), from_database_units_mul(i1), a, length,
                                              -angle),
                              OperationKeyword::last);
            return rotated ? place(result, a, circle.rotation, c) : result;
        }
    }
    PyObject* result;
    {
        // The block limits the quiet level to the slab attempt, so the destructor runs before the
        // mesh fallback starts.
        QuietLogging quiet;
        result = extruded_slabs(solid, a, angle);
    }
    if (result) return result;
    // The slab error is dropped so that the fallback starts without a pending exception; if it
    // fails too, its own error is the one raised.
    PyErr_Clear();
    return extruded_meshes(solid, a);
}

PyObject* constructive_solid_to_simvra_geometry(const zolt::ConstructiveSolid& solid) {
    const zolt::OperandSet& A = solid.operand1;
    const zolt::OperandSet& B = solid.operand2;
    int op = solid.operation;
    // An intersection with an empty side, or a difference from nothing, has no volume. A union or
    // symmetric difference is empty here only when both sides are.
    bool empty = (A.empty() && B.empty()) ||
                 (A.empty() && (op == zolt::SolidIntersection || op == zolt::SolidDifference)) ||
                 (B.empty() && op == zolt::SolidIntersection);
    if (!empty && op == zolt::SolidIntersection) {
        zolt::ErrorHandler error;
        // An intersection is also ruled empty when the joint bounding boxes miss each other along
        // one axis: x from 0 to 10 against 20 to 30 gives 10 < 20. The comparison is strict, so
        // boxes that just touch are still passed on, and overlapping boxes do not prove that the
        // solids meet.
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
    if (op == zolt::SolidUnion) {
        zolt::OperandSet all = A;
        all.insert(B.begin(), B.end());
        return simvra_geometry_group(all);
    }
    // Only a symmetric difference can arrive with an empty first side, and it equals the second.
    // With an empty second side, a difference or a symmetric difference is just the first.
    if (A.empty()) return simvra_geometry_group(B);
    if (B.empty()) return simvra_geometry_group(A);
    const char* name = op == zolt::SolidIntersection ? "intersection"
                       : op == zolt::SolidDifference ? "difference"
                                                     : "symmetric_difference";
    PyObject* a = simvra_geometry_group(A);
    if (!a) return nullptr;
    return clip(name, a, simvra_geometry_group(B));
}

PyObject* polyhedron_to_simvra_geometry(const zolt::Polyhedron& solid) {
    npy_intp vdims[2] = {static_cast<npy_intp>(solid.vertices.size()), 3};
    PyRef vertices(PyArray_SimpleNew(2, vdims, NPY_FLOAT64));
    if (!vertices) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to get polyhedron vertices.");
        return nullptr;
    }
    auto* v = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(vertices.borrow())));
    for (std::size_t i = 0; i < solid.vertices.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k) v[3 * i + k] = from_database_units_mul(solid.vertices[i][k]);
    npy_intp tdims[2] = {static_cast<npy_intp>(solid.triangles.size()), 3};
    PyRef triangles(PyArray_SimpleNew(2, tdims, NPY_UINT64));
    if (!triangles) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to get polyhedron triangles.");
        return nullptr;
    }
    // The block copy needs Triangle3 to consist of exactly three 64-bit indices, matching the
    // unsigned 64-bit array. The guard avoids passing memcpy the possibly null data pointer of an
    // empty vector.
    if (!solid.triangles.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(triangles.borrow())), solid.triangles.data(),
                    solid.triangles.size() * sizeof(zolt::Triangle3));
    PyRef mesh(PyObject_CallMethod(simvra_bridge.trimesh, "Trimesh", "NN", vertices.release(), triangles.release()));
    if (!mesh) return nullptr;
    // The corners are read from the mesh at each call, so the second try sees the faces left after
    // the removal.
    auto from_corners = [&]() -> PyObject* {
        PyRef corners(PyObject_GetAttrString(mesh.borrow(), "triangles"));
        return corners ? PyObject_CallMethod(simvra_bridge.triangle_mesh, "from_triangles", "O", corners.borrow())
                       : nullptr;
    };
    PyObject* result = from_corners();
    // Degenerate faces are removed only after a first failure, using the configured tolerance, and
    // the conversion is then tried once more. If the removal itself fails, its error is the one
    // the caller sees.
    if (!result) {
        PyErr_Clear();
        PyRef removed(PyObject_CallMethod(mesh.borrow(), "remove_degenerate_faces", "d",
                                          from_database_units_mul(global_config.tolerance)));
        if (removed) result = from_corners();
    }
    return result;
}

PyObject* structure3d_to_simvra(PyObject* self, PyObject*) {
    std::shared_ptr<zolt::Structure3D> solid = structure3d_from_python(self);
    if (!solid) {
        PyErr_SetString(PyExc_RuntimeError, "Unrecognized 3D structure type.");
        return nullptr;
    }
    PyRef geometry(simvra_geometry(solid));
    if (!geometry) return nullptr;
    return simvra_structure(geometry.borrow(), solid->medium.get());
}

}  // namespace quarvane

// ---- module functions: layouts into solver structures, and grid refinement settings

namespace quarvane {

double auto_scale_factor(double refinement) {
    // The floor of 6 keeps the denominator at 1.4 or more, so it cannot reach zero. A refinement
    // of 6 gives about 1.81, 10 gives about 1.43, and 30 gives about 1.19, which is raised to 1.2.
    return std::max(1.2, 1.0 / (std::max(refinement, 6.0) * 0.4 - 1.0) + 1.1);
}

std::int64_t layer_step_count(double refinement) {
    // Doubling the truncated value and adding 2 gives an even count: refinement 10 gives 0.54
    // squared, truncated to 0, so 2 steps; 20 gives 1.44 squared, about 2.07, so 6.
    double t = std::trunc(std::pow(0.09 * (refinement - 4.0), 2));
    return 2 * static_cast<std::int64_t>(t) + 2;
}

PyObject* simvra_layer_refinement_spec(const zolt::ExtrusionSpec& spec, long steps, unsigned classification) {
    std::shared_ptr<zolt::Medium> medium = spec.media.get(classification);
    if (!medium) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid medium type for extrusion specification.");
        return nullptr;
    }
    PyObject* model = simvra_model_object(medium.get(), false);
    if (!model) return nullptr;
    PyRef pec(PyObject_GetAttrString(model, "is_pec"));
    if (!pec) return nullptr;
    int is_pec = PyObject_IsTrue(pec.borrow());
    pec.reset();
    if (is_pec < 0) return nullptr;
    int lossy = PyObject_IsInstance(model, simvra_bridge.lossy_metal_medium);
    if (lossy < 0) return nullptr;
    bool metal = is_pec || lossy;
    PyRef finder(
        simvra_call(simvra_bridge.corner_finder_spec, Py_BuildValue("{s:s}", "medium", metal ? "metal" : "dielectric")));
    if (!finder) return nullptr;
    double lower = from_database_units_mul(spec.limits[0]), upper = from_database_units_mul(spec.limits[1]);
    // Only metal with a positive step count gets an explicit cell size and a minimum number of
    // steps. A layer 0.2 thick with 4 steps gives a size of 2 * 0.2 / 4 = 0.1 and a minimum of
    // 3.9.
    bool m = metal && steps > 0;
    PyObject* refinement =
        m ? simvra_call(simvra_bridge.grid_refinement,
                        Py_BuildValue("{s:i,s:d}", "num_cells", 2, "dl", 2 * (upper - lower) / static_cast<double>(steps)))
          : simvra_call(simvra_bridge.grid_refinement, Py_BuildValue("{s:i}", "num_cells", 2));
    if (!refinement) return nullptr;
    PyObject* kwargs = m ? Py_BuildValue("{s:i,s:(dd),s:N,s:N,s:O,s:s,s:d}", "axis", 2, "bounds", lower, upper,
                                         "corner_finder", finder.release(), "corner_refinement", refinement,
                                         "refinement_inside_sim_only", Py_False, "bounds_snapping", "bounds",
                                         "min_steps_along_axis", static_cast<double>(steps) - 0.1)
                         : Py_BuildValue("{s:i,s:(dd),s:N,s:N,s:O,s:s}", "axis", 2, "bounds", lower, upper,
                                         "corner_finder", finder.release(), "corner_refinement", refinement,
                                         "refinement_inside_sim_only", Py_False, "bounds_snapping", "lower");
    return simvra_call(simvra_bridge.layer_refinement_from_layer_bounds, kwargs);
}

namespace {

bool refinement_argument(PyObject* args, double& value) {
    if (PyTuple_GET_SIZE(args) != 1) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 1 positional argument.");
        return false;
    }
    value = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 0));
    // -1.0 is a valid value as well as the error result, so only a pending exception makes it a
    // failure.
    return !(value == -1.0 && PyErr_Occurred());
}

}  // namespace

// A const array at namespace scope has internal linkage by default; extern makes these texts
// reachable from other source files.
extern const char auto_scale_from_refinement_function_doc[] = "Internal use.";
extern const char layer_steps_from_refinement_function_doc[] = "Internal use.";
extern const char make_layer_refinement_spec_function_doc[] = "Internal use.";

PyObject* auto_scale_from_refinement_function(PyObject*, PyObject* args) {
    double r;
    if (!refinement_argument(args, r)) return nullptr;
    return PyFloat_FromDouble(auto_scale_factor(r));
}

PyObject* layer_steps_from_refinement_function(PyObject*, PyObject* args) {
    double r;
    if (!refinement_argument(args, r)) return nullptr;
    std::int64_t n = layer_step_count(r);
    if (n > 0) return PyLong_FromLongLong(n);
    Py_RETURN_NONE;
}

PyObject* make_layer_refinement_spec_function(PyObject*, PyObject* args) {
    // The tuple is read by hand, so its size must be checked before PyTuple_GET_ITEM, which does
    // no bounds check.
    if (PyTuple_GET_SIZE(args) != 3) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 3 positional arguments.");
        return nullptr;
    }
    PyObject* spec_object = PyTuple_GET_ITEM(args, 0);
    if (!PyObject_TypeCheck(spec_object, &extrusion_spec_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 0 must be an ExtrusionSpec instance.");
        return nullptr;
    }
    long steps = PyLong_AsLong(PyTuple_GET_ITEM(args, 1));
    if (steps == -1 && PyErr_Occurred()) return nullptr;
    const char* text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 2));
    if (!text) return nullptr;
    unsigned classification;
    if (std::strcmp(text, "electrical") == 0)
        classification = 1;
    else if (std::strcmp(text, "optical") == 0)
        classification = 0;
    else {
        PyErr_SetString(PyExc_ValueError, "Argument 2 must be 'optical' or 'electrical'.");
        return nullptr;
    }
    auto* spec = core_of<ExtrusionSpecObject>(spec_object);
    if (!spec) return nullptr;
    return simvra_layer_refinement_spec(*spec, steps, classification);
}

extern const char simvra_structures_from_layout_function_doc[] =
    "simvra_structures_from_layout(filename, technology=None, cell_name=None, classification='optical')\n--\n\n"
    "Create Simvra structures from a layout file.\n\n"
    "Args:\n"
    "    filename (str | pathlib.Path): GDSII or OASIS file.\n"
    "    technology (Technology): Technology of the layout; the configured default when None.\n"
    "    cell_name (str | None): Cell to load; the top-level cell when None.\n"
    "    classification (str): 'optical' or 'electrical' media.\n\n"
    "Returns:\n"
    "    list[simvra.Structure]: Structures of the extruded cell.";

PyObject* simvra_structures_from_layout_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"filename", "technology", "cell_name", "classification", nullptr};
    PyObject* name_object = nullptr;
    PyObject* technology_object = Py_None;
    const char* cell_name = nullptr;
    const char* classification_text = "optical";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|Ozs:simvra_structures_from_layout", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &name_object, &technology_object, &cell_name,
                                     &classification_text))
        return nullptr;
    // The converter leaves a new bytes object in name_object, which PyRef takes over once parsing
    // has succeeded; if parsing fails after the conversion, the converter releases it. The path is
    // copied out before the bytes are let go.
    PyRef name_bytes(name_object);
    std::string filename(PyBytes_AS_STRING(name_object), static_cast<std::size_t>(PyBytes_GET_SIZE(name_object)));
    name_bytes.reset();
    unsigned classification;
    if (std::strcmp(classification_text, "electrical") == 0) {
        classification = 1;
    } else if (std::strcmp(classification_text, "optical") == 0) {
        classification = 0;
    } else {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    std::shared_ptr<zolt::Technology> technology;
    if (technology_object == Py_None) {
        PyRef fallback(config_default_technology());
        if (!fallback) return nullptr;
        // A configured default that is not a Technology leaves the pointer empty without an error,
        // while an argument of the wrong type is refused.
        if (PyObject_TypeCheck(fallback.borrow(), &technology_type))
            technology = reinterpret_cast<TechnologyObject*>(fallback.borrow())->core;
    } else if (PyObject_TypeCheck(technology_object, &technology_type)) {
        technology = reinterpret_cast<TechnologyObject*>(technology_object)->core;
    } else {
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance.");
        return nullptr;
    }
    std::vector<std::string> cells;
    if (cell_name) cells.emplace_back(cell_name);
    zolt::ErrorHandler status;
    zolt::ComponentMap components;
    std::shared_ptr<zolt::Properties> library_properties;
    // The load runs without the interpreter lock, so nothing inside may touch Python. Running out
    // of memory is therefore noted in status and raised only after the lock is back. The catch
    // must stay inside the block, because an exception leaving it would skip taking the lock
    // again.
    Py_BEGIN_ALLOW_THREADS
    try {
        components = zolt::load_layout(filename, library_properties, technology, {}, cells, true, "", status);
    } catch (const std::bad_alloc&) {
        status.error("Out of memory while loading the layout.");
    }
    Py_END_ALLOW_THREADS
    if (raise_error_handler(status)) return nullptr;

    std::string chosen;
    if (cell_name) {
        chosen = cell_name;
    } else {
        std::unordered_set<std::string> candidates;
        // Top-level cells are found by elimination: the names of the loaded cells start as
        // candidates, and those referenced by a loaded cell are struck out. If A refers to B and C
        // stands alone, A and C remain. If the cells only refer to each other in a loop, none
        // remain and the result is an empty list.
        for (const auto& [name, component] : components) candidates.insert(name);
        for (const auto& [name, component] : components)
            if (component)
                for (const auto& reference : component->references)
                    if (reference && reference->component) candidates.erase(reference->component->name);
        if (candidates.empty()) return PyList_New(0);
        bool found = false;
        // The set has no defined order, so the choice among several suitable names is not fixed.
        // Names starting with $, . or _ are passed over; if only such names exist, the last one
        // visited is kept.
        for (const auto& name : candidates) {
            chosen = name;
            if (!name.empty() && name[0] != '$' && name[0] != '.' && name[0] != '_') {
                found = true;
                break;
            }
        }
        (void)found;
        // The warning call returns a negative value when the user's filters turn warnings into
        // errors; the exception is then pending and this function must return null.
        if (candidates.size() > 1 &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "Multiple top-level cells found. Loading '%s'. Specify 'cell_name' to select a specific "
                             "cell.",
                             chosen.c_str()) < 0)
            return nullptr;
    }
    auto found = components.find(chosen);
    // A name with no component gives an empty list, not an error, also when the caller supplied
    // it.
    if (found == components.end() || !found->second) return PyList_New(0);

    std::vector<std::shared_ptr<zolt::Structure3D>> solids;
    std::vector<std::shared_ptr<zolt::ExtrusionSpec>> used;
    zolt::ErrorHandler extrusion_status;
    const bool ran = guarded_run([&] {
        // The extrusion can fail by an exception, which guarded_run handles, or by an error left
        // in the status, so both are checked before the solids are used.
        zolt::component_extrude(solids, *found->second, 0, 0, global_config.tolerance, classification, used,
                                extrusion_status);
    });
    if (!ran) return nullptr;
    if (raise_error_handler(extrusion_status)) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& solid : solids) {
        PyRef geometry(simvra_geometry(solid));
        // A failed geometry is null here and simvra_structure returns null for it, so the single
        // check below covers both steps.
        PyRef structure(simvra_structure(geometry.borrow(), solid->medium.get()));
        if (!structure || PyList_Append(list.borrow(), structure.borrow()) < 0) return nullptr;
    }
    return list.release();
}

}  // namespace quarvane
