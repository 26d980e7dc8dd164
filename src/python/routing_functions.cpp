// The module functions _manhatan_path and _route: corner points of axis-parallel paths, and
// waveguide routes between the two ports of a route component built from sections that Python
// factories make.
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/geometry/plane.h"
#include "core/geometry/transform.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "python/component_object.h"
#include "python/converters.h"
#include "python/gaussian_port_object.h"
#include "python/module_table.h"
#include "python/reference_object.h"
#include "routing/manhattan_path.h"

namespace quarvane {

namespace {

// Doubles near 90 lie about 1.4e-14 apart, so for a nonzero multiple of 90 this tolerance amounts
// to exact equality. An end at 90.0 counts as axis-aligned, while one at 89.99999 gets its own
// small corrective bend in route.
constexpr double angle_tolerance = 1e-16;
// Largest radius (database units) whose multiples the planner can form without overflow.
constexpr long max_route_radius = 1L << 60;

// ---------------------------------------------------------------------------------------------
// _manhatan_path

bool parse_axis(PyObject* object, long& axis) {
    // PyLong_AsLong returns -1 both for the number -1 and for a failure, so only a pending Python
    // error tells them apart.
    axis = PyLong_AsLong(object);
    return !(axis == -1 && PyErr_Occurred());
}

// Accepts two shapes of waypoint argument by trial. Whatever parses as a flat list of numbers
// takes the coordinate form; otherwise the same object is parsed again as a list of points, and
// the caller sees the error of that second attempt. A number that fails the conversion to database
// units ends the call without trying the point form.
bool parse_waypoint_form(PyObject* object, zolt::ManhattanPathInput& input) {
    std::vector<double> values = parse_real_sequence(object, "waypoints", true);
    if (!PyErr_Occurred()) {
        input.coordinate_form = true;
        input.values.reserve(values.size());
        for (double v : values) {
            long scaled = 0;
            if (!to_database_units(v, scaled, "waypoints")) return false;
            input.values.push_back(scaled);
        }
        return true;
    }
    // The error of the first attempt has to go before the second one, because PyErr_Occurred below
    // would otherwise report the stale error even when the points parse well.
    PyErr_Clear();
    std::vector<zolt::RealVector> points = parse_sequence(object, "waypoints", true);
    if (PyErr_Occurred()) return false;
    input.coordinate_form = false;
    return to_database_points(points, input.points, "waypoints");
}

// Converts database units to user units for messages: 150000 is printed as 1.5.
std::string user_point_text(const zolt::IntVector& p) {
    std::ostringstream out;
    zolt::print_point(out, zolt::RealVector{p.x * 1e-5, p.y * 1e-5});
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Sections

// Everything a route section carries over to the open end, the open end keeping its identity.
void assign_port(zolt::Port& target, const zolt::Port& source) {
    target.copy_properties(source);
    target.center = source.center;
    target.input_direction = source.input_direction;
    target.bend_radius = source.bend_radius;
    target.spec = source.spec;
    target.extended = source.extended;
    target.inverted = source.inverted;
}

// PyDict_SetItemString takes its own reference to the value, so the local one is released whether
// or not the insertion succeeds. The entry is written into the dictionary the Python caller
// passed, replacing an earlier value under that key, and it stays there after the call.
bool set_float_item(PyObject* kwargs, const char* key, double value) {
    PyObject* number = PyFloat_FromDouble(value);
    if (!number) return false;
    int status = PyDict_SetItemString(kwargs, key, number);
    Py_DECREF(number);
    return status == 0;
}

// Calls a factory with the keyword dictionary only; a new reference to the Component it
// returned, or null with a Python error.
PyObject* call_section_factory(PyObject* factory, PyObject* kwargs, const char* message) {
    // PyObject_Call requires a real tuple for the positional arguments, even when there are none.
    PyObject* empty = PyTuple_New(0);
    if (!empty) return nullptr;
    PyObject* result = PyObject_Call(factory, empty, kwargs);
    Py_DECREF(empty);
    if (!result) return nullptr;
    if (!is_component(result)) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    return result;
}

PyObject* call_bend_factory(PyObject* factory, PyObject* kwargs, double angle) {
    if (!set_float_item(kwargs, "angle", angle)) return nullptr;
    return call_section_factory(factory, kwargs, "Expected Component instance from 'bend_fn' call.");
}

// The component that collects the section references, with the names of its two ports. The
// sections are looked up by the same names, so every component a factory returns must have ports
// called start_name and end_name.
struct RouteTarget {
    std::shared_ptr<zolt::Component> component;
    std::string start_name;
    std::string end_name;
};

// Adds a reference to `section` whose port on `side` meets the open end, then moves the open
// end onto the section's other port.
bool place_route_section(const RouteTarget& route, const std::shared_ptr<zolt::Component>& section, int side,
                         zolt::Port& open_end) {
    auto reference = std::make_shared<zolt::Reference>(section);
    // The wrapper is created and released at once; the function itself goes on with the shared
    // pointer and needs the wrapper only to have been made without an error.
    PyObject* wrapper = wrap_reference(reference);
    if (!wrapper) return false;
    Py_DECREF(wrapper);
    // The reference joins the component before it is connected, so a failure further down leaves
    // it in the list. The Rollback object in route takes it out again.
    route.component->references.push_back(reference);

    // Side 0 extends the route forwards from the start port, entering a section by its start port.
    // Side 1 extends it backwards from the end port, entering a section by its end port, so that
    // sections on both sides run in the same start-to-end sense.
    const std::string& connect_name = side == 0 ? route.start_name : route.end_name;
    const std::string& other_name = side == 0 ? route.end_name : route.start_name;
    zolt::ErrorHandler error;
    if (!reference->connect(connect_name, open_end, 0, error) || error.failed()) {
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        return false;
    }
    std::vector<std::shared_ptr<zolt::Port>> placed = reference->get_port(other_name);
    if (placed.size() != 1) {
        PyErr_Format(PyExc_RuntimeError, "Expected a port with name '%s' in route section.", other_name.c_str());
        return false;
    }
    assign_port(open_end, *placed.front());
    return true;
}

bool place_section_object(const RouteTarget& route, PyObject* section, int side, zolt::Port& open_end) {
    return place_route_section(route, component_core_of(section), side, open_end);
}

// Lengths below one database unit, negative ones included, place nothing and count as success. The
// planner relies on this and passes differences such as ab - 2r without testing for zero. The
// factory receives user units, so 150000 becomes 1.5.
bool call_straight_factory(const RouteTarget& route, long length, PyObject* factory, PyObject* kwargs, int side,
                           zolt::Port& open_end) {
    if (length < 1) return true;
    if (!set_float_item(kwargs, "length", length / 1e5)) return false;
    PyObject* section =
        call_section_factory(factory, kwargs, "Expected Component instance from 'straight_fn' call.");
    if (!section) return false;
    bool ok = place_section_object(route, section, side, open_end);
    Py_DECREF(section);
    return ok;
}

// S-bends are placed only at the forward end, hence the fixed side 0. The offset is signed,
// positive meaning to the left of the direction of travel.
bool call_s_bend_factory(const RouteTarget& route, long length, long offset, PyObject* factory, PyObject* kwargs,
                         zolt::Port& open_end) {
    if (length < 1) return true;
    if (!set_float_item(kwargs, "length", length / 1e5) || !set_float_item(kwargs, "offset", offset / 1e5))
        return false;
    PyObject* section = call_section_factory(factory, kwargs, "Expected Component instance from 's_bend_fn' call.");
    if (!section) return false;
    bool ok = place_section_object(route, section, 0, open_end);
    Py_DECREF(section);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// The section planner between two axis-aligned open ends

// Nested plans each place at least one section, so a sane problem closes in a handful of
// levels; the limit guards against factories whose sections do not move the ends as assumed.
constexpr int max_plan_depth = 200;

// Works on two open ends: f grows from the start port and t grows back from the end port. Each
// section placed moves one of them, and each case either closes the gap directly or hands the new
// positions to again(). The Python pointers are borrowed; the argument tuple and the Release
// object in route keep them alive during planning.
struct Planner {
    RouteTarget route;
    PyObject* bend_left;   // +90
    PyObject* bend_right;  // -90
    long radius = 0;
    long grid;
    PyObject* straight_fn;
    PyObject* straight_kwargs;
    PyObject* s_bend_fn;
    PyObject* s_bend_kwargs;

    // Axis vector of a quarter-turn count: 0 is +x, 1 is +y, 2 is -x and 3 is -y. Callers pass
    // sums such as q + 1 or q2 + 2 without reducing them, and the double modulo also handles
    // negative counts: 5 gives +y and -1 gives -y.
    static zolt::IntVector unit(long q) {
        static const zolt::IntVector units[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        return units[((q % 4) + 4) % 4];
    }
    static long dot(const zolt::IntVector& a, const zolt::IntVector& b) { return a.x * b.x + a.y * b.y; }

    // The S-bend length for a lateral offset, rounded up to the grid.
    long s_bend_length(long offset) const {
        // Two equal arcs of radius r that shift the path sideways by x cover a length of sqrt(x(4r
        // - x)). With r = 5 and x = 2 this is sqrt(2 * 18) = 6; on a grid of 5 it is rounded up to
        // 10. Rounding down would demand arcs tighter than r.
        double x = std::fabs(static_cast<double>(offset));
        double root = std::sqrt(x * std::fabs(4.0 * static_cast<double>(radius) - x));
        return grid * static_cast<long>(std::ceil(root / static_cast<double>(grid)));
    }

    // Turns the heading of an open end, which is opposite to its input direction, into a quarter
    // count from 0 to 3. An input direction of -270 gives a heading of -90, then k = -1, and
    // finally 3, which is -y.
    bool quarter(const zolt::Port& port, long& q) const {
        double t = port.input_direction + 180.0;
        double k = std::round(t / 90.0);
        // Written as a negated comparison so that a NaN direction is refused too; a plain "greater
        // or equal" test would let it through.
        if (!(std::fabs(90.0 * k - t) < angle_tolerance)) {
            PyErr_SetString(PyExc_ValueError, "Internal routing received non-manhattan port direction.");
            return false;
        }
        double m = std::fmod(k, 4.0);
        if (m < 0) m += 4.0;
        q = static_cast<long>(m);
        return true;
    }

    // Changes the flag on the component's own port, not on the open-end copies, so Rollback has to
    // restore it after a failure. An unknown name or an empty entry is ignored.
    void set_extended(const std::string& name, bool value) const {
        auto it = route.component->ports.find(name);
        if (it != route.component->ports.end() && it->second) it->second->extended = value;
    }

    bool sf(zolt::Port& f, long n) const {
        return call_straight_factory(route, n, straight_fn, straight_kwargs, 0, f);
    }
    bool st(zolt::Port& t, long n) const {
        return call_straight_factory(route, n, straight_fn, straight_kwargs, 1, t);
    }
    bool bf(zolt::Port& f, PyObject* bend) const { return place_section_object(route, bend, 0, f); }
    // A bend placed at t is traversed from its end to its start, so it turns the heading of t the
    // opposite way: bend_left turns t by -90 and bend_right by +90. The bend choices in the cases
    // below depend on this.
    bool bt(zolt::Port& t, PyObject* bend) const { return place_section_object(route, bend, 1, t); }
    bool sb(zolt::Port& f, long n, long o) const {
        return call_s_bend_factory(route, n, o, s_bend_fn, s_bend_kwargs, f);
    }

    // Plans the rest of the route from the present ends. The nested plan moves copies and writes
    // its final positions back into f and t only on success. It passes false for direct, so only
    // the outermost level can touch the port flags.
    bool again(zolt::Port& f, zolt::Port& t, int depth) const {
        zolt::Port f_copy(f);
        zolt::Port t_copy(t);
        return plan(f_copy, t_copy, false, f, t, depth + 1);
    }

    bool plan(zolt::Port& f, zolt::Port& t, bool direct, zolt::Port& meet_f, zolt::Port& meet_t, int depth) const;
    bool reversal(zolt::Port& f, zolt::Port& t, long q1, bool direct, int depth) const;
    bool parallel(zolt::Port& f, zolt::Port& t, long q1, bool direct, int depth) const;
    bool turn(zolt::Port& f, zolt::Port& t, long q1, long q2, bool direct, int depth) const;
};

bool Planner::plan(zolt::Port& f, zolt::Port& t, bool direct, zolt::Port& meet_f, zolt::Port& meet_t,
                   int depth) const {
    if (depth > max_plan_depth) {
        PyErr_SetString(PyExc_RuntimeError, "Routing did not converge: too many nested route sections.");
        return false;
    }
    // Both headings point away from their own end into the gap. Equal headings need a turn-around,
    // opposite headings face each other, and the remaining two combinations need a net quarter
    // turn.
    long q1, q2;
    if (!quarter(f, q1) || !quarter(t, q2)) return false;
    bool ok;
    if (q2 == q1)
        ok = reversal(f, t, q1, direct, depth);
    else if (q2 == (q1 + 2) % 4)
        ok = parallel(f, t, q1, direct, depth);
    else
        ok = turn(f, t, q1, q2, direct, depth);
    if (!ok) return false;
    // By now the cases have moved f and t to where their last sections ended, and the caller
    // compares these two positions to see whether the route closed.
    assign_port(meet_f, f);
    assign_port(meet_t, t);
    return true;
}

// Both ends head the same way. In the frame of f, a is how far t lies ahead and b how far it lies
// to the left. The bends placed here change the headings so that again() can finish with one of
// the other cases or, when the ends stay alike, with another pass through this one.
bool Planner::reversal(zolt::Port& f, zolt::Port& t, long q1, bool direct, int depth) const {
    const long r = radius;
    const zolt::IntVector d{t.center.x - f.center.x, t.center.y - f.center.y};
    const long a = dot(d, unit(q1));
    const long b = dot(d, unit(q1 + 1));
    PyObject* x = b > 0 ? bend_left : bend_right;
    if (b == 0 && a >= 2 * r) {
        // With t straight ahead, two equal bends turn it to face f with a side shift of 2r. For r
        // = 5 and a = 10, t ends at (10, 10) facing back, which parallel() closes with two bends.
        if (!bt(t, bend_right) || !bt(t, bend_right)) return false;
        if (direct) set_extended(route.end_name, false);
    } else if (b == 0 && a <= -2 * r) {
        if (!bf(f, bend_left) || !bf(f, bend_left)) return false;
        if (direct) set_extended(route.start_name, false);
    } else if (b == 0) {
        // Too close for a half turn on one line: both ends turn to the same side and keep equal
        // headings. The former distance a becomes a sideways offset, which the last branch can
        // handle on the next pass.
        if (!bf(f, a > 0 ? bend_left : bend_right) || !bt(t, a > 0 ? bend_right : bend_left)) return false;
        if (direct) set_extended(a > 0 ? route.end_name : route.start_name, false);
    } else if (std::labs(b) >= 2 * r && a > 0) {
        // The end that lies ahead turns towards the line of the other, leaving a single corner.
        // For r = 5, a = 4 and b = 12, t moves to (9, 7), and turn() adds a straight of 4, a bend
        // and a straight of 2.
        if (!bt(t, x)) return false;
    } else if (std::labs(b) >= 2 * r) {
        if (!bf(f, x)) return false;
    } else {
        // Step away from T's side first so that the two bends of the turn-around have room.
        const double g = static_cast<double>(grid);
        // Sharing the missing width between two S-bends, one before and one after the half turn,
        // gives m as half of 2r - |b|. For r = 5, a = 0, b = 6 and grid 1, m = 2 and n = 6: f goes
        // to (6, -2), turns round to (6, 8), and faces t at (0, 6) with exactly the length 6 that
        // the second S-bend needs.
        long m = grid * static_cast<long>(std::ceil(static_cast<double>(2 * r - std::labs(b)) * 0.5 / g));
        long n = grid * static_cast<long>(
                            std::ceil(std::sqrt(static_cast<double>(m) * static_cast<double>(4 * r - m)) / g));
        long o = b > 0 ? -m : m;
        // The straight first brings f level with t when t lies ahead; for a of zero or less it
        // places nothing.
        if (!sf(f, a) || !sb(f, n, o) || !bf(f, x) || !bf(f, x)) return false;
    }
    return again(f, t, depth);
}

// The ends face each other, with t at distance a ahead and b to the left of f. Direct shapes are
// tried first: two bends with a straight between, a plain straight, or an S-bend. When there is no
// room for them, one or both ends are turned round and the planning starts anew.
bool Planner::parallel(zolt::Port& f, zolt::Port& t, long q1, bool direct, int depth) const {
    const long r = radius;
    const zolt::IntVector u = unit(q1);
    const zolt::IntVector d{t.center.x - f.center.x, t.center.y - f.center.y};
    const long a = dot(d, u);
    const long b = dot(d, unit(q1 + 1));
    const long ab = std::labs(b);
    const long l = s_bend_length(b);
    const long w = f.spec ? f.spec->width : 0;
    PyObject* b1 = b > 0 ? bend_left : bend_right;
    PyObject* b2 = b > 0 ? bend_right : bend_left;
    // Measures the gap from the current position of f, so it must be evaluated after the bends
    // have been placed. Using the actual port positions also takes in any rounding in the
    // sections.
    auto along_u = [&]() {
        return std::labs(dot(zolt::IntVector{t.center.x - f.center.x, t.center.y - f.center.y}, u));
    };

    if (a >= 2 * r && ab >= 2 * r) {
        if (!bf(f, b1) || !sf(f, ab - 2 * r) || !bf(f, b2)) return false;
        return sf(f, along_u());
    }
    if (a < 2 * r && ab >= 4 * r) {
        // The ends turn towards each other, which swaps the roles of the two distances. For r = 5,
        // a = 0 and b = 20, f goes to (5, 5) and t to (-5, 15): 10 ahead and 10 sideways, just
        // enough for the two-bend shape. A smaller b than 4r would not leave that room.
        if (!bf(f, b1) || !bt(t, b2)) return false;
        return again(f, t, depth);
    }
    if (a >= l) {
        if (b == 0) return sf(f, along_u());
        // Only a remainder of more than two grid steps gets its own straight. A shorter one is
        // absorbed by stretching the S-bend over the whole distance a, so no sliver of a section
        // appears.
        if (a - l > 2 * grid) {
            if (!sb(f, l, b)) return false;
            return sf(f, along_u());
        }
        return sb(f, a, b);
    }
    // True turns only the t end round, which leaves equal headings for reversal(). False turns
    // both ends round, which is meant for ends that lie well behind each other: their headings
    // stay opposite, but the negative distance a becomes a positive one.
    bool form_p;
    if (a >= 2 * r)
        form_p = true;
    else if (ab < 2 * r)
        form_p = a > -2 * r;
    else
        form_p = a <= -l ? false : a > -2 * r;
    if (form_p) {
        if (!bt(t, b1) || !bt(t, b1) || !again(f, t, depth)) return false;
        if (direct) set_extended(route.end_name, false);
    } else {
        if (!bf(f, b1) || !bf(f, b1) || !bt(t, b2) || !bt(t, b2) || !again(f, t, depth)) return false;
        if (direct) {
            // After both ends have turned round, the two port flags depend on whether the sideways
            // distance holds the port width plus one bend diameter.
            bool room = w + 2 * r <= ab;
            set_extended(route.start_name, room);
            set_extended(route.end_name, room);
        }
    }
    return true;
}

// The headings differ by a quarter turn. The distance a is measured along the heading of f, and c
// along the direction in which the route must arrive at t, which is opposite to the heading of t.
// The bend x turns from the first direction to the second, and x_other turns away.
bool Planner::turn(zolt::Port& f, zolt::Port& t, long q1, long q2, bool direct, int depth) const {
    const long r = radius;
    const zolt::IntVector arrival = unit(q2 + 2);
    const zolt::IntVector d{t.center.x - f.center.x, t.center.y - f.center.y};
    const long a = dot(d, unit(q1));
    const long c = dot(d, arrival);
    const bool left = q2 == (q1 + 3) % 4;
    PyObject* x = left ? bend_left : bend_right;
    PyObject* x_other = left ? bend_right : bend_left;
    // S-bend lengths that remain after one bend x has been placed: s1 if it goes at t, s2 if it
    // goes at f. The bend uses up r of each distance, hence the comparisons of s1 + r with a and
    // of s2 + r with c.
    const long s1 = s_bend_length(c - r);
    const long s2 = s_bend_length(a - r);

    if (std::min(a, c) >= r) {
        // A single corner is enough: for r = 5, a = 20 and c = 12 the route is a straight of 15,
        // the bend and a straight of 7.
        if (!sf(f, a - r) || !bf(f, x)) return false;
        return sf(f, std::labs(dot(zolt::IntVector{t.center.x - f.center.x, t.center.y - f.center.y}, arrival)));
    }
    bool rule_e = false;
    if (c >= -r && s1 + r <= a) {
        // For r = 5, a = 20 and c = 3 with a left turn, s1 is 6 and 6 + 5 fits into 20. The bend
        // moves t to (15, -2), and parallel() closes with an S-bend of 6 and a straight of 9.
        if (!bt(t, x)) return false;
    } else if (a < -r) {
        if (!bf(f, x_other)) return false;
        rule_e = true;
    } else if (s2 + r <= c) {
        if (!bf(f, x)) return false;
    } else if (a >= 0 && c >= 0) {
        if (!bf(f, x_other) || !bt(t, x_other)) return false;
    } else if (a < 0) {
        // Moving on to exactly r beyond the corner line first gives the bend away from t the room
        // it needs. The straight vanishes when a equals -r.
        if (!sf(f, r + a) || !bf(f, x_other)) return false;
        rule_e = true;
    } else {
        // The end t backs off until it is r behind the line of f, then turns round. For r = 5, a =
        // 3 and c = -2 with a left turn, it goes by 3 to (3, -5) and round to (13, -5), where a
        // straight of 8 and one opposite bend close the route.
        if (!st(t, r + c) || !bt(t, x_other) || !bt(t, x_other)) return false;
        rule_e = true;
    }
    if (!again(f, t, depth)) return false;
    // Uses the values of a and c from before any section was placed, not the present positions of
    // the ends. Only the branches that set rule_e at the outermost level of a route without
    // waypoints change the flags.
    if (rule_e && direct) {
        if (a < 0 && c < 0) {
            set_extended(route.end_name, false);
        } else {
            set_extended(route.start_name, a >= 0);
            set_extended(route.end_name, c >= 0);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// _route

// A sequence of points of three numbers each.
std::vector<zolt::RealVector3> parse_point3_sequence(PyObject* object, const char* name, bool required) {
    // On an error the points parsed so far are returned, so the caller must check PyErr_Occurred
    // rather than the size. An absent optional argument gives an empty result without an error.
    std::vector<zolt::RealVector3> result;
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return result;
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return result;
    }
    Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return result;
    result.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_GetItem(object, i);
        if (!item) return result;
        zolt::RealVector3 point = parse_vector3(item, "", true);
        Py_DECREF(item);
        if (PyErr_Occurred()) {
            // The detailed error of the item is replaced by one that names its index.
            PyErr_Clear();
            PyErr_Format(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, i);
            return result;
        }
        result.push_back(point);
    }
    return result;
}

// The open end made from a port of the route component: turned to face the route.
std::unique_ptr<zolt::Port> open_end_of(const zolt::Port& port) {
    auto end = std::make_unique<zolt::Port>(port);
    // The input direction of a component port points into the route. Turning it by 180 makes the
    // heading that quarter() computes, input direction plus 180, come out as that same direction.
    end->input_direction -= 180.0;
    end->inverted = !end->inverted;
    return end;
}

// The fold of a direction onto the nearest axis: the remainder in (-45, 45].
double axis_deviation(double direction) {
    // Adding 180 leaves the remainder by 90 unchanged for exact values. Directions of 100 and 80
    // give 10 and -10, so turning the heading by the negated result puts it on the axis.
    double delta = std::fmod(direction + 180.0, 90.0);
    if (delta > 45.0)
        delta -= 90.0;
    else if (delta <= -45.0)
        delta += 90.0;
    return delta;
}

// Direction of a waypoint whose angle is left to the router, from where the route stands, the
// waypoint and the point after it. False with a Python error for a departure that is not
// axis-aligned.
bool automatic_waypoint_angle(const zolt::Port& start, const zolt::IntVector& w, const zolt::IntVector& next,
                              long r, long g, double& theta) {
    double t = start.input_direction + 180.0;
    double k = std::round(t / 90.0);
    if (!(std::fabs(90.0 * k - t) < angle_tolerance)) {
        PyErr_SetString(PyExc_ValueError, "Internal routing received non-manhattan port direction.");
        return false;
    }
    double m = std::fmod(k, 4.0);
    if (m < 0) m += 4.0;
    long q = static_cast<long>(m);
    double base = 90.0 * static_cast<double>(q);
    // The decision is made in the frame of the current heading: u points ahead and v to the left.
    // The pair a, b locates the waypoint from the route end, and na, nb locate the following point
    // from the waypoint.
    zolt::IntVector u = Planner::unit(q);
    zolt::IntVector v = Planner::unit(q + 1);
    zolt::IntVector dw{w.x - start.center.x, w.y - start.center.y};
    zolt::IntVector dn{next.x - w.x, next.y - w.y};
    long a = Planner::dot(dw, u), b = Planner::dot(dw, v);
    long na = Planner::dot(dn, u), nb = Planner::dot(dn, v);
    long ab = std::labs(b);
    double root = std::sqrt(static_cast<double>(ab) * std::fabs(static_cast<double>(4 * r - ab)));
    long l = g * static_cast<long>(std::ceil(root / static_cast<double>(g)));
    // Three situations: fits means an S-bend can reach the waypoint with the heading unchanged,
    // near means there is no room for a single quarter turn, and behind means that the waypoint
    // and its successor both step to the right. For r = 5, grid 1, a start at the origin heading
    // +x, a waypoint (20, 2) and a next point (22, 30), the S-bend needs 6 and fits, na = 2 is
    // within r, and the route passes the waypoint heading +y.
    bool fits = a >= l && r > ab;
    bool near = std::min(a, ab) < r;
    bool behind = nb < 0 && b < 0;
    double side = b > 0 ? 90.0 : -90.0;
    double turn;
    if (nb > 0 && b > 0) {
        if (fits)
            turn = (na <= r && a >= r) ? 90.0 : 0.0;
        else
            turn = (near && (na < 0 || ab < 3 * r)) ? 180.0 : 90.0;
    } else if (fits) {
        turn = ((nb != 0 || b != 0) && behind && a >= r && na <= r) ? side : 0.0;
    } else if (near) {
        turn = (na < 0 || !behind || ab < 3 * r) ? 180.0 : side;
    } else {
        turn = (na < r || behind || (a > 2 * r && (ab > 2 * r || a < l))) ? side : 0.0;
    }
    // The sum can be -90 or exceed 360. The caller does not test its sign again, and quarter()
    // reduces it modulo a full turn.
    theta = base + turn;
    return true;
}

// Warns when the two final ends of a leg do not meet; false when the warning raised.
bool check_closure(const zolt::Port& first, const zolt::Port& second) {
    if (first.is_connected_to(second)) return true;
    std::string message = "Routing unable to connect the required ports. Disconnection between ports at " +
                          user_point_text(first.center) + " and " + user_point_text(second.center) + ".";
    // With ordinary warning filters the gap is only reported and the route is kept. If the filter
    // turns warnings into exceptions, PyErr_WarnEx returns -1 and the caller undoes the route.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 3) == 0;
}

PyObject* route(PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 9) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 9 arguments.");
        return nullptr;
    }
    PyObject* component_object = PyTuple_GET_ITEM(args, 0);
    if (!is_component(component_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    RouteTarget route;
    route.component = component_core_of(component_object);
    if (!route.component || route.component->ports.size() != 2) {
        PyErr_SetString(PyExc_TypeError, "Component expected to have 2 ports.");
        return nullptr;
    }
    auto first = route.component->ports.begin();
    auto second = std::next(first);
    route.start_name = first->first;
    route.end_name = second->first;
    std::unique_ptr<zolt::Port> start_end = open_end_of(*first->second);
    std::unique_ptr<zolt::Port> finish_end = open_end_of(*second->second);

    double radius_value = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 1));
    // -1.0 is also a legal conversion result, so a pending error must confirm the failure; a real
    // -1.0 goes on to the check for negative values.
    if (radius_value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Argument 'radius' must be a float.");
        return nullptr;
    }
    long radius = 0;
    if (!to_database_units(radius_value, radius, "radius")) return nullptr;
    if (radius < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'radius' cannot be negative.");
        return nullptr;
    }
    // The planner compares distances with multiples of up to 4r.
    if (radius > max_route_radius) {
        refuse_length("radius");
        return nullptr;
    }
    std::vector<zolt::RealVector3> waypoint_values = parse_point3_sequence(PyTuple_GET_ITEM(args, 2), "waypoints", true);
    if (PyErr_Occurred()) return nullptr;
    struct Waypoint {
        zolt::IntVector center;
        double angle;
    };
    std::vector<Waypoint> waypoints;
    waypoints.reserve(waypoint_values.size());
    for (const zolt::RealVector3& p : waypoint_values) {
        Waypoint wp;
        if (!to_database_units(p[0], wp.center.x, "waypoints") || !to_database_units(p[1], wp.center.y, "waypoints"))
            return nullptr;
        wp.angle = p[2];
        waypoints.push_back(wp);
    }

    PyObject* callables[3];
    PyObject* dictionaries[3];
    static const char* callable_errors[3] = {"Argument 'straight_fn' must be callable.",
                                             "Argument 'bend_fn' must be callable.",
                                             "Argument 's_bend_fn' must be callable."};
    static const char* dictionary_errors[3] = {"Argument 'straight_kwargs' must be a dictionary.",
                                               "Argument 'bend_kwargs' must be a dictionary.",
                                               "Argument 's_bend_kwargs' must be a dictionary."};
    for (int i = 0; i < 3; ++i) {
        // Arguments 3 to 8 are pairs of a factory and its keyword dictionary, in the order
        // straight, bend, S-bend. The references are borrowed from the argument tuple.
        callables[i] = PyTuple_GET_ITEM(args, 3 + 2 * i);
        if (!PyCallable_Check(callables[i])) {
            PyErr_SetString(PyExc_ValueError, callable_errors[i]);
            return nullptr;
        }
        dictionaries[i] = PyTuple_GET_ITEM(args, 4 + 2 * i);
        if (!PyDict_Check(dictionaries[i])) {
            PyErr_SetString(PyExc_ValueError, dictionary_errors[i]);
            return nullptr;
        }
    }
    // A failed call leaves the component as it was: sections placed so far are taken out again
    // and the extension flags of its ports restored.
    struct Rollback {
        RouteTarget& route;
        std::size_t references;
        bool start_extended, end_extended;
        bool done = false;
        ~Rollback() {
            if (done) return;
            // New references are appended to the list, so cutting it back to its initial size
            // removes those placed by this call. The ports are looked up by name again because
            // Python factories have run since the values were saved.
            auto& refs = route.component->references;
            if (refs.size() > references) refs.resize(references);
            auto& ports = route.component->ports;
            if (auto it = ports.find(route.start_name); it != ports.end()) it->second->extended = start_extended;
            if (auto it = ports.find(route.end_name); it != ports.end()) it->second->extended = end_extended;
        }
    } rollback{route, route.component->references.size(), first->second->extended, second->second->extended};

    PyObject* bend_fn = callables[1];
    PyObject* bend_kwargs = dictionaries[1];

    // Ports off the axes first get a bend onto the nearest axis.
    double delta = axis_deviation(start_end->input_direction);
    if (std::fabs(delta) >= angle_tolerance) {
        // At the forward end the bend turns the heading by its own angle, hence -delta. At the
        // finish end below, the bend is traversed backwards and so takes +delta to have the same
        // effect.
        PyObject* bend = call_bend_factory(bend_fn, bend_kwargs, -delta);
        if (!bend) return nullptr;
        bool ok = place_section_object(route, bend, 0, *start_end);
        Py_DECREF(bend);
        if (!ok) return nullptr;
    }
    delta = axis_deviation(finish_end->input_direction);
    if (std::fabs(delta) >= angle_tolerance) {
        PyObject* bend = call_bend_factory(bend_fn, bend_kwargs, delta);
        if (!bend) return nullptr;
        bool ok = place_section_object(route, bend, 1, *finish_end);
        Py_DECREF(bend);
        if (!ok) return nullptr;
    }

    // These two components serve every quarter turn of the route, each placement adding a new
    // reference to the same one. Straights and S-bends differ in length, so their factories are
    // called for each section.
    PyObject* bend_left = call_bend_factory(bend_fn, bend_kwargs, 90.0);
    // Python code must not run with an exception pending, so a failed first bend ends it here.
    PyObject* bend_right = bend_left ? call_bend_factory(bend_fn, bend_kwargs, -90.0) : nullptr;
    if (!bend_left || !bend_right) {
        Py_XDECREF(bend_left);
        Py_XDECREF(bend_right);
        return nullptr;
    }
    struct Release {
        PyObject* a;
        PyObject* b;
        ~Release() {
            Py_DECREF(a);
            Py_DECREF(b);
        }
    } release{bend_left, bend_right};

    const long grid = global_config.grid;
    // The initialisers are positional and must follow the order of the Planner fields; the factory
    // pointers share one type, so an exchange would compile.
    Planner planner{route,          bend_left,   bend_right,      radius,         grid,
                    callables[0],   dictionaries[0], callables[2], dictionaries[2]};
    zolt::Port meet_f(zolt::IntVector{0, 0}, 0.0, first->second->spec);
    zolt::Port meet_t(zolt::IntVector{0, 0}, 0.0, first->second->spec);

    for (std::size_t i = 0; i < waypoints.size(); ++i) {
        const Waypoint& wp = waypoints[i];
        double theta = wp.angle;
        // A negative angle asks for an automatic choice, looking ahead to the next waypoint or,
        // after the last one, to the finish end. An explicit angle is the direction of travel
        // through the waypoint, and quarter() refuses it unless it lies on an axis.
        if (theta < 0) {
            const zolt::IntVector& next = i + 1 < waypoints.size() ? waypoints[i + 1].center : finish_end->center;
            if (!automatic_waypoint_angle(*start_end, wp.center, next, radius, grid, theta)) return nullptr;
        }
        zolt::Port waypoint_port(wp.center, theta, start_end->spec, 0, false, !start_end->inverted);
        zolt::Port from(*start_end);
        zolt::Port to(waypoint_port);
        if (!planner.plan(from, to, false, meet_f, meet_t, 0)) return nullptr;
        if (!check_closure(meet_f, meet_t)) return nullptr;
        // Routing goes on from the waypoint itself, wherever the leg ended.
        start_end->center = waypoint_port.center;
        start_end->snap_center();
        start_end->inverted = !waypoint_port.inverted;
        start_end->input_direction = theta + 180.0;
    }
    zolt::Port from(*start_end);
    zolt::Port to(*finish_end);
    // Only a route without waypoints is planned as direct, since only then do both ends of the leg
    // belong to the component's own ports and their flags can be decided together.
    if (!planner.plan(from, to, waypoints.empty(), meet_f, meet_t, 0)) return nullptr;
    if (!check_closure(meet_f, meet_t)) return nullptr;
    // Set only after the last closure check, because a warning raised as an exception must still
    // undo the whole route.
    rollback.done = true;
    Py_INCREF(component_object);
    return component_object;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes the text visible
// to other translation units.
extern const char manhatan_path_function_doc[] = "_manhatan_path(*args)\n--\n\nInternal use.";
extern const char route_function_doc[] = "_route(*args)\n--\n\nInternal use.";

PyObject* manhatan_path_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 5) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 5 arguments.");
        return nullptr;
    }
    zolt::ManhattanPathInput input;
    // The conversions run from left to right and stop at the first failure, so no later argument
    // is converted while an error is pending.
    if (!parse_database_point(PyTuple_GET_ITEM(args, 0), "center1", true, input.start) ||
        !parse_database_point(PyTuple_GET_ITEM(args, 1), "center2", true, input.end) ||
        !parse_axis(PyTuple_GET_ITEM(args, 2), input.start_axis) ||
        !parse_axis(PyTuple_GET_ITEM(args, 3), input.end_axis) || !parse_waypoint_form(PyTuple_GET_ITEM(args, 4), input))
        return nullptr;
    zolt::ManhattanPathResult result = zolt::manhattan_path(input);
    // Points the path had to leave out do not fail the call; each gives a warning, and only a
    // warning raised as an exception ends it without a result.
    for (const zolt::IntVector& p : result.skipped) {
        std::string message = "Skipped point " + user_point_text(p) + " from route";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 2) < 0) return nullptr;
    }
    return points_to_array(result.corners, 1e-5);
}

PyObject* route_function(PyObject*, PyObject* args) { return route(args); }

}  // namespace quarvane
