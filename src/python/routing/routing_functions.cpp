// The module functions _manhatan_path, _route and _route_auto: corner points of axis-parallel
// paths, waveguide routes between the two ports of a route component built from sections that
// Python factories make, and many nets of reference ports routed at once on a grid.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/base/config.h"
#include "core/geometry/plane.h"
#include "core/geometry/transform.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/reference.h"
#include "core/ports/port.h"
#include "python/hierarchy/component_object.h"
#include "python/base/converters.h"
#include "python/ports/gaussian_port_object.h"
#include "python/technology/port_spec_object.h"
#include "python/hierarchy/py_model.h"
#include "python/base/py_ref.h"
#include "python/geometry/structure_methods.h"
#include "python/base/wrapper.h"
#include "python/base/module_table.h"
#include "python/hierarchy/reference_object.h"
#include "routing/batch_router.h"
#include "routing/manhattan_path.h"
#include "routing/optical_router.h"
#include "routing/routed_nets.h"

namespace quarvane {

namespace {

// Implements three routing entry points for Python. The path function converts points and warns
// about skipped ones. The single route keeps two open ends, one at each port of a component, and
// places sections until they meet; Planner picks the next sections from the ends' relative
// position and recurses, and each waypoint ends one leg. The automatic route parses 32 arguments,
// runs a batch router over the nets and builds the result into the component. Sections come from
// Python callables, so errors are checked after each stage, and a failed call takes its additions
// out again.
constexpr double angle_tolerance = 1e-16;
// Largest radius (database units) whose multiples the planner can form without overflow.
constexpr long max_route_radius = 1L << 60;

// ---------------------------------------------------------------------------------------------
// _manhatan_path

bool parse_axis(PyObject* object, long& axis) {
    // PyLong_AsLong returns -1 for the number -1 as well as for a failure, so the pending
    // exception decides; -1 itself is accepted.
    axis = PyLong_AsLong(object);
    return !(axis == -1 && PyErr_Occurred());
}

// Accepts two spellings of the waypoints: a flat sequence of numbers, tried first, or a sequence
// of points. A flat sequence whose numbers do not convert to database units fails at once, without
// a try at the second form.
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
    // The second attempt is also judged by PyErr_Occurred, so the error of the first must be gone
    // before it starts.
    PyErr_Clear();
    std::vector<zolt::RealVector> points = parse_sequence(object, "waypoints", true);
    if (PyErr_Occurred()) return false;
    input.coordinate_form = false;
    return to_database_points(points, input.points, "waypoints");
}

// Brings a point back to user units for the warning texts.
std::string user_point_text(const zolt::IntVector& p) {
    std::ostringstream out;
    zolt::print_point(out, zolt::RealVector{from_database_units_mul(p.x), from_database_units_mul(p.y)});
    return out.str();
}

// ---------------------------------------------------------------------------------------------
// Sections

// Everything a route section carries over to the open end, the open end keeping its identity.
void assign_port(zolt::Port& target, const zolt::Port& source) {
    // After this the open end stands where the new section stops, so the next section joins there.
    target.copy_properties(source);
    target.center = source.center;
    target.input_direction = source.input_direction;
    target.bend_radius = source.bend_radius;
    target.spec = source.spec;
    target.extended = source.extended;
    target.inverted = source.inverted;
}

bool set_float_item(PyObject* kwargs, const char* key, double value) {
    // A failed allocation leaves number empty and skips the insertion. The dictionary takes its
    // own reference, so this one is dropped on return.
    PyRef number(PyFloat_FromDouble(value));
    return number && PyDict_SetItemString(kwargs, key, number.borrow()) == 0;
}

// Calls a factory with the keyword dictionary only; a new reference to the Component it
// returned, or null with a Python error.
PyObject* call_section_factory(PyObject* factory, PyObject* kwargs, const char* message) {
    // PyObject_Call insists on a tuple of positional arguments even when there are none.
    PyRef empty(PyTuple_New(0));
    if (!empty) return nullptr;
    PyRef result(PyObject_Call(factory, empty.borrow(), kwargs));
    if (!result) return nullptr;
    if (!is_component(result.borrow())) {
        PyErr_SetString(PyExc_TypeError, message);
        return nullptr;
    }
    return result.release();
}

// The angle is written into the dictionary it is given, so the entry stays there and the next bend
// overwrites it.
PyObject* call_bend_factory(PyObject* factory, PyObject* kwargs, double angle) {
    if (!set_float_item(kwargs, "angle", angle)) return nullptr;
    return call_section_factory(factory, kwargs, "Expected Component instance from 'bend_fn' call.");
}

// The port names do double duty: they name the two ports of the component being routed and the two
// ports looked up on each section, so the factories have to produce sections with the same names.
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
    // The wrapper is created and dropped at once; if that fails, the reference never joins the
    // component.
    if (!PyRef(wrap_reference(reference))) return false;
    // Added before the connection is tried, so a failure below leaves it in the list. The Rollback
    // in route takes it out again.
    route.component->references.push_back(reference);

    // Side 0 extends the route from its start, so the section's start port meets the open end.
    // Side 1 grows it backwards from the finish and joins the section by its end port.
    const std::string& connect_name = side == 0 ? route.start_name : route.end_name;
    const std::string& other_name = side == 0 ? route.end_name : route.start_name;
    zolt::ErrorHandler error;
    if (!reference->connect(connect_name, open_end, 0, error) || error.failed()) {
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        return false;
    }
    // The lookup gives a list; a section with no such port, or with several, cannot continue the
    // route.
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

bool call_straight_factory(const RouteTarget& route, long length, PyObject* factory, PyObject* kwargs, int side,
                           zolt::Port& open_end) {
    // A length of zero or less places nothing and counts as success, so the planner can pass
    // differences such as a - r without testing them first.
    if (length < 1) return true;
    if (!set_float_item(kwargs, "length", from_database_units(length))) return false;
    PyRef section(call_section_factory(factory, kwargs, "Expected Component instance from 'straight_fn' call."));
    return section && place_section_object(route, section.borrow(), side, open_end);
}

bool call_s_bend_factory(const RouteTarget& route, long length, long offset, PyObject* factory, PyObject* kwargs,
                         zolt::Port& open_end) {
    // Follows the same rule as the straight section: below one database unit nothing is placed.
    // S-bends are joined by their start port only, hence the fixed side 0.
    if (length < 1) return true;
    if (!set_float_item(kwargs, "length", from_database_units(length)) ||
        !set_float_item(kwargs, "offset", from_database_units(offset)))
        return false;
    PyRef section(call_section_factory(factory, kwargs, "Expected Component instance from 's_bend_fn' call."));
    return section && place_section_object(route, section.borrow(), 0, open_end);
}

// ---------------------------------------------------------------------------------------------
// The section planner between two axis-aligned open ends

// Nested plans each place at least one section, so a sane problem closes in a handful of
// levels; the limit guards against factories whose sections do not move the ends as assumed.
constexpr int max_plan_depth = 200;

// Holds what stays the same for one route, while the two moving ends are passed along as f and t.
// The bends and keyword dictionaries are borrowed pointers, so the caller must keep them alive as
// long as the planner is used. Both ends are seen as travellers leaving their ports, and the plan
// is done when they meet.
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

    // Turns a count of quarter turns into a direction. The double remainder handles negative
    // counts: -1 gives -1 + 4 = 3, the direction (0, -1).
    static zolt::IntVector unit(long q) {
        static const zolt::IntVector units[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        return units[((q % 4) + 4) % 4];
    }
    // With a unit vector this reads off one coordinate in an end's own frame: unit(q) gives the
    // distance ahead and unit(q + 1) the distance to the left.
    static long dot(const zolt::IntVector& a, const zolt::IntVector& b) { return a.x * b.x + a.y * b.y; }

    // The S-bend length for a lateral offset, rounded up to the grid.
    long s_bend_length(long offset) const {
        double x = std::fabs(static_cast<double>(offset));
        // Two opposite arcs of radius r that shift the guide by x have length sqrt(x * (4r - x)).
        // For r = 10 and x = 4 that is sqrt(4 * 36) = 12. Beyond x = 4r the absolute value keeps
        // the root real.
        double root = std::sqrt(x * std::fabs(4.0 * static_cast<double>(radius) - x));
        return grid * static_cast<long>(std::ceil(root / static_cast<double>(grid)));
    }

    // Gives the travel direction of an open end as 0 to 3 quarter turns. The direction of an end
    // points back into what is already placed, so 180 degrees are added: an input direction of 270
    // gives 450, five quarters, hence q = 1.
    bool quarter(const zolt::Port& port, long& q) const {
        double t = port.input_direction + 180.0;
        double k = std::round(t / 90.0);
        // Doubles of this size are spaced far wider than the tolerance, so in effect exact
        // multiples of 90 pass. Written with a negation so that NaN is refused too.
        if (!(std::fabs(90.0 * k - t) < angle_tolerance)) {
            PyErr_SetString(PyExc_ValueError, "Internal routing received non-manhattan port direction.");
            return false;
        }
        double m = std::fmod(k, 4.0);
        // fmod keeps the sign of its first argument, so negative directions are lifted into the
        // range 0 to 3.
        if (m < 0) m += 4.0;
        q = static_cast<long>(m);
        return true;
    }

    void set_extended(const std::string& name, bool value) const {
        // A port that is missing or empty is skipped without an error.
        auto it = route.component->ports.find(name);
        if (it != route.component->ports.end() && it->second) it->second->extended = value;
    }

    // In these helpers the second letter names the end that grows: f is extended from the route's
    // start, t backwards from its finish.
    bool sf(zolt::Port& f, long n) const {
        return call_straight_factory(route, n, straight_fn, straight_kwargs, 0, f);
    }
    bool st(zolt::Port& t, long n) const {
        return call_straight_factory(route, n, straight_fn, straight_kwargs, 1, t);
    }
    bool bf(zolt::Port& f, PyObject* bend) const { return place_section_object(route, bend, 0, f); }
    // A bend joined by its end port is walked backwards, which reverses its turn: bend_right turns
    // t to the left.
    bool bt(zolt::Port& t, PyObject* bend) const { return place_section_object(route, bend, 1, t); }
    bool sb(zolt::Port& f, long n, long o) const {
        return call_s_bend_factory(route, n, o, s_bend_fn, s_bend_kwargs, f);
    }

    // Plans the remaining gap on copies and receives in f and t where the two ends finally stand.
    // It passes direct as false, so nested plans leave the extension flags to the outermost one.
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

// Sorts the problem by the angle between the two travel directions and hands it to one of three
// cases. These move f and t in place; the final ends are copied to meet_f and meet_t only on
// success.
bool Planner::plan(zolt::Port& f, zolt::Port& t, bool direct, zolt::Port& meet_f, zolt::Port& meet_t,
                   int depth) const {
    if (depth > max_plan_depth) {
        PyErr_SetString(PyExc_RuntimeError, "Routing did not converge: too many nested route sections.");
        return false;
    }
    long q1, q2;
    if (!quarter(f, q1) || !quarter(t, q2)) return false;
    bool ok;
    // Equal directions mean one end has to turn around, opposite ones mean the ends face each
    // other or have passed, and the remaining two are a quarter turn to the left or right.
    if (q2 == q1)
        ok = reversal(f, t, q1, direct, depth);
    else if (q2 == (q1 + 2) % 4)
        ok = parallel(f, t, q1, direct, depth);
    else
        ok = turn(f, t, q1, q2, direct, depth);
    if (!ok) return false;
    assign_port(meet_f, f);
    assign_port(meet_t, t);
    return true;
}

// Both ends travel the same way. The cases place bends that leave the ends facing or at right
// angles, and then plan again.
bool Planner::reversal(zolt::Port& f, zolt::Port& t, long q1, bool direct, int depth) const {
    const long r = radius;
    const zolt::IntVector d{t.center.x - f.center.x, t.center.y - f.center.y};
    // In the frame of f, a is how far t lies ahead and b how far it lies to the left; negative
    // values mean behind and to the right.
    const long a = dot(d, unit(q1));
    const long b = dot(d, unit(q1 + 1));
    PyObject* x = b > 0 ? bend_left : bend_right;
    if (b == 0 && a >= 2 * r) {
        // T is straight ahead with room to turn. For r = 10 and t at (50, 0), two bends walked
        // backwards bring it to (50, 20) facing f, and the parallel case closes with two bends and
        // a straight of 30.
        if (!bt(t, bend_right) || !bt(t, bend_right)) return false;
        if (direct) set_extended(route.end_name, false);
    } else if (b == 0 && a <= -2 * r) {
        // The mirror situation: t is behind on the same line, so f makes the half turn and then
        // faces it.
        if (!bf(f, bend_left) || !bf(f, bend_left)) return false;
        if (direct) set_extended(route.start_name, false);
    } else if (b == 0) {
        // There is too little room for a half turn, so both ends take a bend to the same side.
        // They still travel the same way, but the distance between them is now sideways: 12 ahead
        // becomes 12 to the side.
        if (!bf(f, a > 0 ? bend_left : bend_right) || !bt(t, a > 0 ? bend_right : bend_left)) return false;
        if (direct) set_extended(a > 0 ? route.end_name : route.start_name, false);
    } else if (std::labs(b) >= 2 * r && a > 0) {
        // T turns toward f's side, which leaves a plain corner. For r = 10 and t at (50, 40) it
        // comes to (60, 30) heading down, and f reaches it with a straight of 50, a bend and a
        // straight of 20.
        if (!bt(t, x)) return false;
    } else if (std::labs(b) >= 2 * r) {
        // T is level or behind, so here f is the one that turns toward it.
        if (!bf(f, x)) return false;
    } else {
        // Step away from T's side first so that the two bends of the turn-around have room.
        const double g = static_cast<double>(grid);
        // A half turn moves the end sideways by 2r, which overshoots when b is smaller. Half the
        // excess is taken up before the turn: for r = 10, b = 6 and grid 1, m = (20 - 6) / 2 = 7
        // and n = ceil(sqrt(7 * 33)) = 16.
        long m = grid * static_cast<long>(std::ceil(static_cast<double>(2 * r - std::labs(b)) * 0.5 / g));
        long n = grid * static_cast<long>(
                            std::ceil(std::sqrt(static_cast<double>(m) * static_cast<double>(4 * r - m)) / g));
        long o = b > 0 ? -m : m;
        // Continuing that example, f goes to -7, the half turn brings it to 13, and the remaining
        // offset to t at 6 is again 7, left for the next plan. A negative a places no straight.
        if (!sf(f, a) || !sb(f, n, o) || !bf(f, x) || !bf(f, x)) return false;
    }
    return again(f, t, depth);
}

// The ends travel in opposite directions. If t lies ahead they can be joined by a straight, an
// S-bend or two corners; otherwise one or both have to turn around first.
bool Planner::parallel(zolt::Port& f, zolt::Port& t, long q1, bool direct, int depth) const {
    const long r = radius;
    const zolt::IntVector u = unit(q1);
    const zolt::IntVector d{t.center.x - f.center.x, t.center.y - f.center.y};
    const long a = dot(d, u);
    const long b = dot(d, unit(q1 + 1));
    const long ab = std::labs(b);
    const long l = s_bend_length(b);
    const long w = f.spec ? f.spec->width : 0;
    // b1 turns f toward t's side and b2 turns it back.
    PyObject* b1 = b > 0 ? bend_left : bend_right;
    PyObject* b2 = b > 0 ? bend_right : bend_left;
    // Measures the remaining distance afresh from the current ends, since f has moved by the time
    // it is called.
    auto along_u = [&]() {
        return std::labs(dot(zolt::IntVector{t.center.x - f.center.x, t.center.y - f.center.y}, u));
    };

    if (a >= 2 * r && ab >= 2 * r) {
        // Two corners use up r each in both directions, so at least 2r is needed ahead and
        // sideways. With r = 10, a = 50 and b = 40 this gives a bend, 20 sideways, a bend and 30
        // ahead.
        if (!bf(f, b1) || !sf(f, ab - 2 * r) || !bf(f, b2)) return false;
        return sf(f, along_u());
    }
    if (a < 2 * r && ab >= 4 * r) {
        // Too short ahead for two corners, but wide enough sideways. Each end turns toward the
        // other and uses r of the width, so at least 4r - 2r = 2r is left between them and they
        // face each other again.
        if (!bf(f, b1) || !bt(t, b2)) return false;
        return again(f, t, depth);
    }
    if (a >= l) {
        if (b == 0) return sf(f, along_u());
        // An S-bend followed by a straight is used only if the straight is longer than two grid
        // steps.
        if (a - l > 2 * grid) {
            if (!sb(f, l, b)) return false;
            return sf(f, along_u());
        }
        // For a small remainder the S-bend is stretched over the whole distance a, which avoids a
        // sliver of straight guide.
        return sb(f, a, b);
    }
    bool form_p;
    // Nothing fits directly from here on. True picks the form that turns only t around, false the
    // one that turns both; the latter is for a t that lies far enough behind f.
    if (a >= 2 * r)
        form_p = true;
    else if (ab < 2 * r)
        form_p = a > -2 * r;
    else
        form_p = a <= -l ? false : a > -2 * r;
    if (form_p) {
        // T makes a half turn away from f, so the sideways distance grows from |b| to |b| + 2r and
        // both ends travel the same way. The nested plan is then a reversal with at least 2r of
        // width.
        if (!bt(t, b1) || !bt(t, b1) || !again(f, t, depth)) return false;
        if (direct) set_extended(route.end_name, false);
    } else {
        // Both ends make a half turn toward each other's side and then face each other. For r =
        // 10, a = -50 and b = 6, f stands at height 20 and t at -14, so they are 50 apart with 34
        // sideways.
        if (!bf(f, b1) || !bf(f, b1) || !bt(t, b2) || !bt(t, b2) || !again(f, t, depth)) return false;
        if (direct) {
            // The flags stay set only if the width covers a half turn plus the guide width, that
            // is 2r + w <= |b|. Without a spec the guide width counts as zero.
            bool room = w + 2 * r <= ab;
            set_extended(route.start_name, room);
            set_extended(route.end_name, room);
        }
    }
    return true;
}

// The travel directions are at right angles. One corner suffices if t lies at least r ahead and r
// along the arrival direction; otherwise bends are added that turn the problem into another case.
bool Planner::turn(zolt::Port& f, zolt::Port& t, long q1, long q2, bool direct, int depth) const {
    const long r = radius;
    // The direction the route has when it reaches t, which is opposite to t's own travel
    // direction.
    const zolt::IntVector arrival = unit(q2 + 2);
    const zolt::IntVector d{t.center.x - f.center.x, t.center.y - f.center.y};
    const long a = dot(d, unit(q1));
    const long c = dot(d, arrival);
    // T travelling a quarter to the right of f means the route must arrive heading left of f, so
    // the corner is a left turn.
    const bool left = q2 == (q1 + 3) % 4;
    PyObject* x = left ? bend_left : bend_right;
    PyObject* x_other = left ? bend_right : bend_left;
    const long s1 = s_bend_length(c - r);
    const long s2 = s_bend_length(a - r);

    if (std::min(a, c) >= r) {
        // The corner itself takes r in both directions. With r = 10, a = 50 and c = 30 the parts
        // are a straight of 40, the bend and a straight of 20.
        if (!sf(f, a - r) || !bf(f, x)) return false;
        return sf(f, std::labs(dot(zolt::IntVector{t.center.x - f.center.x, t.center.y - f.center.y}, arrival)));
    }
    bool rule_e = false;
    if (c >= -r && s1 + r <= a) {
        // T bends to face f, which leaves a - r ahead and an offset of c - r, and the condition
        // ensures that an S-bend fits there. For r = 10, a = 50 and c = 5 that is 40 ahead and an
        // offset of 5.
        if (!bt(t, x)) return false;
    } else if (a < -r) {
        // T is well behind, so f turns the other way; both ends then travel in the same direction
        // and the reversal case takes over.
        if (!bf(f, x_other)) return false;
        rule_e = true;
    } else if (s2 + r <= c) {
        // The same idea with the roles exchanged: f takes the corner at once and the leftover
        // offset a - r is closed by an S-bend on the way to t.
        if (!bf(f, x)) return false;
    } else if (a >= 0 && c >= 0) {
        // T is too near for the corner, so both ends first turn outward to gain room.
        if (!bf(f, x_other) || !bt(t, x_other)) return false;
    } else if (a < 0) {
        // T is slightly behind. For r = 10 and a = -4 the straight of 6 and the bend bring f to
        // 16, which is 20 past t: exactly the 2r a reversal needs sideways.
        if (!sf(f, r + a) || !bf(f, x_other)) return false;
        rule_e = true;
    } else {
        // T swings around to the far side. For r = 10, a = 5 and c = -4, a straight of 6 and two
        // bends put it at (25, -10) heading up, and f then needs a straight of 15 and one bend.
        if (!st(t, r + c) || !bt(t, x_other) || !bt(t, x_other)) return false;
        rule_e = true;
    }
    if (!again(f, t, depth)) return false;
    if (rule_e && direct) {
        // a and c are still the distances from before any section was placed, so the flags follow
        // the original layout of the two ports.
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
    // Errors are signalled by the pending Python exception, not by the result: the vector may be
    // partly filled when this returns, so callers must test PyErr_Occurred.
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
        PyRef item(PySequence_GetItem(object, i));
        if (!item) return result;
        zolt::RealVector3 point = parse_vector3(item.borrow(), "", true);
        item.reset();
        if (PyErr_Occurred()) {
            // The converter's own error is replaced by one that gives the index of the bad item.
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
    // A copy, so the component's port keeps its direction while the open end wanders. A port with
    // input direction 0 gives an end of -180, which quarter reads as travel along +x.
    auto end = std::make_unique<zolt::Port>(port);
    end->input_direction -= 180.0;
    end->inverted = !end->inverted;
    return end;
}

// The fold of a direction onto the nearest axis: the remainder in (-45, 45].
double axis_deviation(double direction) {
    // A heading of 50 leaves 50, which is above 45 and becomes -40; turning by the opposite, 40,
    // brings it to 90.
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
    // Repeats the test and folding of Planner::quarter, as no planner is at hand here.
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
    zolt::IntVector u = Planner::unit(q);
    zolt::IntVector v = Planner::unit(q + 1);
    zolt::IntVector dw{w.x - start.center.x, w.y - start.center.y};
    zolt::IntVector dn{next.x - w.x, next.y - w.y};
    // The step to the waypoint is a ahead and b to the left; na and nb describe the step from
    // there to the next point in the same frame.
    long a = Planner::dot(dw, u), b = Planner::dot(dw, v);
    long na = Planner::dot(dn, u), nb = Planner::dot(dn, v);
    long ab = std::labs(b);
    double root = std::sqrt(static_cast<double>(ab) * std::fabs(static_cast<double>(4 * r - ab)));
    long l = g * static_cast<long>(std::ceil(root / static_cast<double>(g)));
    // The waypoint can be reached by an S-bend without changing direction: there is length enough,
    // and the offset is below one radius.
    bool fits = a >= l && r > ab;
    bool near = std::min(a, ab) < r;
    // Both steps lead to the right, which is the mirror image of the branch for nb > 0 and b > 0.
    bool behind = nb < 0 && b < 0;
    double side = b > 0 ? 90.0 : -90.0;
    // Degrees added to the current heading: 0 passes straight through the waypoint, plus or minus
    // 90 arrives sideways, and 180 arrives facing back.
    double turn;
    // Both steps lead left. For r = 10, a waypoint at (50, 5) and a next point at (50, 60), an
    // S-bend would fit, but na = 0 is within r and a = 50 is enough for a corner, so the turn is
    // 90.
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
    // The sum may be negative or exceed 360; its users fold it again.
    theta = base + turn;
    return true;
}

// Warns when the two final ends of a leg do not meet; false when the warning raised.
bool check_closure(const zolt::Port& first, const zolt::Port& second) {
    if (first.is_connected_to(second)) return true;
    std::string message = "Routing unable to connect the required ports. Disconnection between ports at " +
                          user_point_text(first.center) + " and " + user_point_text(second.center) + ".";
    // PyErr_WarnEx returns nonzero when the warning filters turn the warning into an exception,
    // and the route then fails like any other error.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 3) == 0;
}

// Routes between the two ports of a component that is changed in place and returned. Order
// matters: arguments are checked first, then ends off the axes get a corrective bend, then each
// waypoint is reached in turn, and the last leg goes to the second port.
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
    // The start is whichever port comes first in the map, so the port names decide the direction
    // in which sections are laid.
    auto first = route.component->ports.begin();
    auto second = std::next(first);
    route.start_name = first->first;
    route.end_name = second->first;
    std::unique_ptr<zolt::Port> start_end = open_end_of(*first->second);
    std::unique_ptr<zolt::Port> finish_end = open_end_of(*second->second);

    double radius_value = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 1));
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
        // With r at most 2^60 the product 4r is at most 2^62, which still fits a signed 64-bit
        // long.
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
        // The third number is an angle in degrees and is not scaled; a negative one asks for an
        // automatic choice.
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
        // The callables and their dictionaries alternate from position 3 on: 3, 5 and 7 are
        // functions, 4, 6 and 8 their keyword arguments.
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
            auto& refs = route.component->references;
            // Sections are appended to the list, so cutting it back to its old length removes just
            // those of this call.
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
        // The start is walked forward, so the bend needs the opposite of the deviation: a heading
        // of 30 is turned by -30 onto 0.
        PyRef bend(call_bend_factory(bend_fn, bend_kwargs, -delta));
        if (!bend || !place_section_object(route, bend.borrow(), 0, *start_end)) return nullptr;
    }
    delta = axis_deviation(finish_end->input_direction);
    if (std::fabs(delta) >= angle_tolerance) {
        // This bend is joined by its end port and walked backwards, which reverses its turn, so
        // the deviation is passed with its own sign.
        PyRef bend(call_bend_factory(bend_fn, bend_kwargs, delta));
        if (!bend || !place_section_object(route, bend.borrow(), 1, *finish_end)) return nullptr;
    }

    // The two quarter bends are made once and then referenced wherever a corner is needed, so
    // bend_fn is not called again during planning.
    PyRef bend_left(call_bend_factory(bend_fn, bend_kwargs, 90.0));
    // Python code must not run with an exception pending, so a failed first bend ends it here.
    PyRef bend_right(bend_left ? call_bend_factory(bend_fn, bend_kwargs, -90.0) : nullptr);
    if (!bend_right) return nullptr;

    const long grid = global_config.grid;
    // The planner stores borrowed pointers to the bends; the two PyRef objects outlive it in this
    // scope.
    Planner planner{route,          bend_left.borrow(), bend_right.borrow(), radius, grid,
                    callables[0],   dictionaries[0], callables[2], dictionaries[2]};
    // Placeholders that plan overwrites on success before check_closure reads them.
    zolt::Port meet_f(zolt::IntVector{0, 0}, 0.0, first->second->spec);
    zolt::Port meet_t(zolt::IntVector{0, 0}, 0.0, first->second->spec);

    for (std::size_t i = 0; i < waypoints.size(); ++i) {
        const Waypoint& wp = waypoints[i];
        double theta = wp.angle;
        if (theta < 0) {
            // The last waypoint looks ahead to the finish, after any corrective bend has moved it.
            const zolt::IntVector& next = i + 1 < waypoints.size() ? waypoints[i + 1].center : finish_end->center;
            if (!automatic_waypoint_angle(*start_end, wp.center, next, radius, grid, theta)) return nullptr;
        }
        // The direction theta is that of arrival. Read as an open end, the port travels the
        // opposite way, back toward the route coming in.
        zolt::Port waypoint_port(wp.center, theta, start_end->spec, 0, false, !start_end->inverted);
        zolt::Port from(*start_end);
        zolt::Port to(waypoint_port);
        if (!planner.plan(from, to, false, meet_f, meet_t, 0)) return nullptr;
        if (!check_closure(meet_f, meet_t)) return nullptr;
        // Routing goes on from the waypoint itself, wherever the leg ended.
        start_end->center = waypoint_port.center;
        start_end->snap_center();
        start_end->inverted = !waypoint_port.inverted;
        // Adding 180 here and another 180 in quarter makes the next leg leave in the direction
        // theta.
        start_end->input_direction = theta + 180.0;
    }
    zolt::Port from(*start_end);
    zolt::Port to(*finish_end);
    // The extension flags may be changed only when one leg joins both ports directly, so direct is
    // true just for a route without waypoints.
    if (!planner.plan(from, to, waypoints.empty(), meet_f, meet_t, 0)) return nullptr;
    if (!check_closure(meet_f, meet_t)) return nullptr;
    // From here on the destructor leaves the sections in place.
    rollback.done = true;
    return Py_NewRef(component_object);
}

// ---------------------------------------------------------------------------------------------
// _route_auto: section factories

// What every closure of one automatic routing call shares. The first Python error of the run (a
// failed factory, Ctrl-C) is taken out of the way and the run stopped; the error is raised once
// the routing pass or the build has returned.
struct RouteCallState {
    bool interrupted = false;
    // Lives inside one call, so the interpreter lock is held while these are released.
    PyRef type;
    PyRef value;
    PyRef traceback;

    // The batch router's cancellation check sees it and ends the running search.
    void stop() {
        // Only the first error is stored. Fetching it also clears the interpreter's error state,
        // so the C++ code can unwind without an exception pending.
        if (!type && PyErr_Occurred()) {
            PyObject *fetched_type, *fetched_value, *fetched_traceback;
            PyErr_Fetch(&fetched_type, &fetched_value, &fetched_traceback);
            type.reset(fetched_type);
            value.reset(fetched_value);
            traceback.reset(fetched_traceback);
        }
        interrupted = true;
    }
    // The stashed error pending again; true when there was one.
    bool restore() {
        if (!type) return false;
        // Restoring hands over the three references, so a second call finds nothing and returns
        // false.
        PyErr_Restore(type.release(), value.release(), traceback.release());
        return true;
    }
};

// Identifies a section by its request. The spec is compared by address, so two equal specs held as
// separate objects get separate sections.
struct RouteSectionKey {
    std::uint64_t port_spec = 0;
    std::uint8_t kind = 1;
    std::int64_t endpoint_y = 0;
    std::int64_t endpoint_x = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;

    bool operator<(const RouteSectionKey& o) const {
        return std::tie(length, offset, endpoint_x, endpoint_y, kind, port_spec) <
               std::tie(o.length, o.offset, o.endpoint_x, o.endpoint_y, o.kind, o.port_spec);
    }
};

using RouteFactoryCache = std::map<RouteSectionKey, std::shared_ptr<zolt::Component>>;

std::shared_ptr<RouteFactoryCache> make_route_factory_cache() { return std::make_shared<RouteFactoryCache>(); }

// Describes one wanted section: either an endpoint or a length, the latter optionally with a
// sideways offset.
struct SectionRequest {
    std::int64_t length = 0;
    std::optional<std::int64_t> offset;
    std::optional<zolt::Vector<long, 2>> endpoint;
};

// One section from a Python callable, memoised. Empty on failure, the Python error kept by the
// call state; once the run is stopped no further Python call is made.
std::shared_ptr<zolt::Component> route_section_factory(PyObject* callable, PyObject* kwargs,
                                                       const std::shared_ptr<zolt::PortSpec>& spec,
                                                       const SectionRequest& request, RouteFactoryCache& cache,
                                                       RouteCallState& state) {
    RouteSectionKey key;
    key.port_spec = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(spec.get()));
    // The kind keeps endpoint requests apart from length requests whose other fields would all be
    // equal.
    key.kind = request.endpoint ? 2 : 1;
    key.offset = request.offset.value_or(0);
    if (request.endpoint) {
        key.endpoint_x = request.endpoint->x;
        key.endpoint_y = request.endpoint->y;
    }
    key.length = request.length;
    // The lookup comes before the stop test, so sections already made remain available after an
    // interruption.
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // Python code must not be called with an exception pending, and a stopped run makes no new
    // calls.
    if (state.interrupted || PyErr_Occurred()) return nullptr;

    auto fail = [&state]() -> std::shared_ptr<zolt::Component> {
        state.stop();
        return nullptr;
    };
    // Works on a copy, so the entries added below do not show up in the caller's dictionary.
    PyRef arguments(PyDict_Copy(kwargs));
    if (!arguments) return fail();
    bool ok = true;
    if (request.endpoint) {
        PyRef point(Py_BuildValue("(dd)", request.endpoint->x / database_units_per_unit,
                                  request.endpoint->y / database_units_per_unit));
        ok = point && PyDict_SetItemString(arguments.borrow(), "endpoint", point.borrow()) == 0;
    } else {
        ok = set_float_item(arguments.borrow(), "length", request.length / database_units_per_unit);
    }
    // Each step runs only if the one before succeeded, so no Python object is created while an
    // error is pending.
    if (ok && request.offset)
        ok = set_float_item(arguments.borrow(), "offset", *request.offset / database_units_per_unit);
    if (ok) {
        PyRef spec_object(wrap_port_spec(spec));
        ok = spec_object && PyDict_SetItemString(arguments.borrow(), "port_spec", spec_object.borrow()) == 0;
    }
    PyRef result(ok ? call_section_factory(callable, arguments.borrow(),
                                           "Route section factory must return a Component instance.")
                    : nullptr);
    arguments.reset();
    if (!result) return fail();
    std::shared_ptr<zolt::Component> component = component_core_of(result.borrow());
    result.reset();
    if (!component) {
        PyErr_SetString(PyExc_TypeError, "Route section factory must return a Component instance.");
        // The error set just above is pending, so fail moves it into the shared state and an empty
        // pointer goes back to the router.
        return fail();
    }
    // The callable may have asked for sections itself; an entry made meanwhile stays.
    cache.emplace(key, component);
    return component;
}

// Binds a callable to its arguments. The two Python pointers are borrowed from the argument tuple,
// so the source must not outlive the call; copies share the same cache and state.
struct PythonSectionSource {
    PyObject* callable;
    PyObject* kwargs;
    std::shared_ptr<RouteFactoryCache> cache;
    std::shared_ptr<RouteCallState> state;

    std::shared_ptr<zolt::Component> operator()(const SectionRequest& request,
                                                const std::shared_ptr<zolt::PortSpec>& spec) const {
        return route_section_factory(callable, kwargs, spec, request, *cache, *state);
    }
};

// Adapts the source to a request by endpoint. The router's ErrorHandler is left alone, because
// Python errors travel through the call state instead.
zolt::StraightFactory straight_factory(PythonSectionSource source) {
    return [source](const zolt::Vector<long, 2>& endpoint, const std::shared_ptr<zolt::PortSpec>& spec,
                    zolt::ErrorHandler&) { return source(SectionRequest{0, std::nullopt, endpoint}, spec); };
}

// Adapts it to a request by length and offset, again without using the ErrorHandler.
zolt::SectionFactory section_factory(PythonSectionSource source) {
    return [source](std::int64_t length, std::int64_t offset, const std::shared_ptr<zolt::PortSpec>& spec,
                    zolt::ErrorHandler&) { return source(SectionRequest{length, offset, std::nullopt}, spec); };
}

// Two circular arcs of the radius displacing the guide by |offset|, their length rounded up to
// the grid; 2r once the offset reaches 2r.
std::int64_t s_bend_length(std::int64_t offset, std::int64_t radius, std::int64_t grid) {
    // For offset 5, radius 10 and grid 5: d = (40 - 5) * 5 = 175, its root is about 13.2, and
    // rounding 2.65 grid steps up to 3 gives 15. At an offset of 2r the formula itself reaches 2r,
    // so the cap joins on smoothly.
    const std::int64_t a = offset < 0 ? -offset : offset;
    if (a >= 2 * radius) return 2 * radius;
    const double d = (4.0 * static_cast<double>(radius) - static_cast<double>(a)) * static_cast<double>(a);
    const double g = static_cast<double>(grid);
    return static_cast<std::int64_t>(std::ceil(std::sqrt(d) / g)) * grid;
}

// Requests S-bends by offset alone and derives the length, with the route spec and radius fixed
// for the whole call.
zolt::SBendFactory s_bend_factory(PythonSectionSource source, std::shared_ptr<zolt::PortSpec> route_spec,
                                  std::int64_t radius) {
    return [source, route_spec, radius](std::int64_t offset) {
        const std::int64_t length = s_bend_length(offset, radius, global_config.grid);
        return source(SectionRequest{length, offset, std::nullopt}, route_spec);
    };
}

// ---------------------------------------------------------------------------------------------
// _route_auto: progress line and cancellation

int decimal_digits(std::int64_t v) {
    // Counts by division: 120 becomes 12 and then 1, so the result is 3. Zero and negative numbers
    // give 1.
    int n = 1;
    while (v > 9) {
        v /= 10;
        ++n;
    }
    return n;
}

// Rewrites one console line. Nothing appears during the first second, then at most one report per
// interval, so short runs stay silent.
struct ProgressLine {
    std::chrono::milliseconds interval{500};
    std::chrono::steady_clock::time_point next_report;
    int count_width = 1;
    int spinner = 0;
    int round_width = 1;
    bool printed = false;

    ProgressLine() : next_report(std::chrono::steady_clock::now() + std::chrono::seconds(1)) {}

    void report(const zolt::BatchRouterProgress& p) {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_report) {
            // The final report may come early, but only if a line is already on screen that has to
            // be completed.
            if (!p.final || !printed) return;
        } else if (!p.final) {
            next_report = now + interval;
        }
        spinner = (spinner + 1) % 4;
        const std::int32_t total = std::max(p.total, 0);
        // Counters are clamped before printing, so done lies between 0 and total.
        const std::int32_t done = std::min(std::max(p.done, 0), total);
        const std::int32_t remaining = std::max(p.remaining, 0);
        // Widths only ever grow, so a new line is not shorter than the last one and covers it
        // after the carriage return.
        count_width = std::max(count_width, decimal_digits(p.total));
        round_width = std::max(round_width, decimal_digits(p.round));
        printed = true;
        static const char spinner_characters[4] = {'-', '\\', '|', '/'};
        const char tail = spinner_characters[spinner];
        const bool final = p.final;
        const int cw = count_width, rw = round_width;
        const std::int32_t round = p.round;
        // The interpreter lock is released for the output and the short sleep, so other Python
        // threads can run. The block works on local copies and touches no Python object.
        Py_BEGIN_ALLOW_THREADS;
        std::printf("\rRouting: round %*d, %*d/%*d nets (%*d remaining) ", rw, round, cw, done, cw, total, cw,
                    remaining);
        if (final)
            std::fputs(" \n", stdout);
        else
            std::fputc(tail, stdout);
        std::fflush(stdout);
        // sleep_for resumes after a signal with the time left.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Py_END_ALLOW_THREADS;
    }
};

std::function<void(const zolt::BatchRouterProgress&)> route_progress_callback() {
    // Held by a shared pointer because std::function copies its target, and the copies must
    // advance the same timer and spinner.
    auto line = std::make_shared<ProgressLine>();
    return [line](const zolt::BatchRouterProgress& p) { line->report(p); };
}

// Asked by the batch router before each net and every 256 search iterations: Ctrl-C (or a
// factory that failed) stops the run.
std::function<bool()> route_cancel_check(std::shared_ptr<RouteCallState> state) {
    return [state]() {
        // Signals are polled only until the run is stopped. A negative result leaves the interrupt
        // pending, and stop moves it into the state for raising later. The caller must hold the
        // interpreter lock.
        if (!state->interrupted && PyErr_CheckSignals() < 0) state->stop();
        return state->interrupted;
    };
}

// ---------------------------------------------------------------------------------------------
// _route_auto: arguments and result

// A new list from any iterable; TypeError "'<name>' must be a sequence." for anything else.
PyObject* iterable_to_list(PyObject* object, const char* name) {
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) {
        // Only a TypeError means the object is not iterable; any other error raised by its
        // iterator is passed on.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        }
        return nullptr;
    }
    return PySequence_List(iterator.borrow());
}

// Checks one end of a net, given as reference, port name and repetition index. The name argument
// is the path to the item, such as "nets[2][0]", and prefixes its type and range messages.
bool parse_net_endpoint(PyObject* object, const std::string& name, zolt::ReferencePortKey& key) {
    const char* n = name.c_str();
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 3) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a tuple with a Reference, port name, and repetition index.", n);
        return false;
    }
    PyObject* reference = PyTuple_GET_ITEM(object, 0);
    if (!is_reference(reference)) {
        PyErr_Format(PyExc_TypeError, "'%s[0]' must be a Reference instance.", n);
        return false;
    }
    PyObject* port_name = PyTuple_GET_ITEM(object, 1);
    if (!PyUnicode_Check(port_name)) {
        PyErr_Format(PyExc_TypeError, "'%s[1]' must be a port name string.", n);
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(port_name, &size);
    if (!text) return false;
    long long index = PyLong_AsLongLong(PyTuple_GET_ITEM(object, 2));
    if (index == -1 && PyErr_Occurred()) return false;
    if (index < 0) {
        PyErr_Format(PyExc_ValueError, "'%s[2]' may not be negative.", n);
        return false;
    }
    key.reference = reference_core_of(reference);
    // Copied with its explicit size, so a name with an embedded zero character is kept whole.
    key.port_name.assign(text, static_cast<std::size_t>(size));
    key.repetition_index = static_cast<std::uint64_t>(index);
    return true;
}

using ParsedNet = std::pair<zolt::ReferencePortKey, zolt::ReferencePortKey>;

// Converts the complete list into a local and hands it over only on success, so a bad net leaves
// the output unchanged.
bool parse_nets(PyObject* object, std::vector<ParsedNet>& nets) {
    PyRef list(iterable_to_list(object, "nets"));
    if (!list) return false;
    std::vector<ParsedNet> parsed;
    const Py_ssize_t count = PyList_GET_SIZE(list.borrow());
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < count; ++i) {
        PyObject* net = PyList_GET_ITEM(list.borrow(), i);
        if (!PyTuple_Check(net) || PyTuple_GET_SIZE(net) != 2) {
            PyErr_Format(PyExc_TypeError, "'nets[%zd]' must be a tuple with 2 reference ports.", i);
            ok = false;
            break;
        }
        ParsedNet pair;
        const std::string base = "nets[" + std::to_string(i) + "]";
        ok = parse_net_endpoint(PyTuple_GET_ITEM(net, 0), base + "[0]", pair.first) &&
             parse_net_endpoint(PyTuple_GET_ITEM(net, 1), base + "[1]", pair.second);
        if (ok) parsed.push_back(std::move(pair));
    }
    if (ok) nets = std::move(parsed);
    return ok;
}

// As with the integers, -1.0 is a failure only if an exception is pending.
bool parse_float(PyObject* object, double& value) {
    value = PyFloat_AsDouble(object);
    return !(value == -1.0 && PyErr_Occurred());
}

bool parse_int64(PyObject* object, std::int64_t& value) {
    long long v = PyLong_AsLongLong(object);
    if (v == -1 && PyErr_Occurred()) return false;
    value = v;
    return true;
}

// Any object with a truth value is accepted; a negative result means that its evaluation raised.
bool parse_truth(PyObject* object, bool& value) {
    int t = PyObject_IsTrue(object);
    if (t < 0) return false;
    value = t != 0;
    return true;
}

bool parse_length(PyObject* object, const char* name, long& value) {
    double v = 0;
    return parse_float(object, v) && to_database_units(v, value, name);
}

// A length of at least one database unit.
bool parse_positive_length(PyObject* object, const char* name, const char* message, long& value) {
    if (!parse_length(object, name, value)) return false;
    // Tested after the conversion, so a positive number too small to reach one database unit is
    // refused as well.
    if (value < 1) {
        PyErr_SetString(PyExc_ValueError, message);
        return false;
    }
    return true;
}

// None or a Component; false with the message for anything else.
bool parse_optional_component(PyObject* object, const char* message, std::shared_ptr<zolt::Component>& out) {
    // None leaves the output empty, which stands for an absent component.
    if (object == Py_None) return true;
    if (!is_component(object)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    out = component_core_of(object);
    return true;
}

// The technology goes along to the layer parser with each item; the first item that fails ends the
// loop.
bool parse_collision_layers(PyObject* object, const zolt::Technology* technology, std::vector<zolt::Layer>& layers) {
    PyRef list(iterable_to_list(object, "collision_layers"));
    if (!list) return false;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(list.borrow()); ++i) {
        const std::string name = "collision_layers[" + std::to_string(i) + "]";
        zolt::Layer layer;
        ok = parse_layer_arg(PyList_GET_ITEM(list.borrow(), i), technology, name.c_str(), true, layer);
        if (ok) layers.push_back(layer);
    }
    return ok;
}

// An empty layer list means no filtering: one query with the flag false. Otherwise there is one
// query per layer, so a layer listed twice contributes its polygons twice.
void append_component_polygons(const zolt::Component& component, const std::vector<zolt::Layer>& layers,
                               std::vector<zolt::Polygon>& out, zolt::ErrorHandler& error) {
    const std::unordered_set<std::string> skip;
    if (layers.empty()) {
        zolt::Component::get_layer_polygons(out, component, false, zolt::Layer{}, -1, skip, error);
        return;
    }
    for (const zolt::Layer& layer : layers) zolt::Component::get_layer_polygons(out, component, true, layer, -1, skip, error);
}

void append_reference_polygons(const zolt::Reference& reference, const std::vector<zolt::Layer>& layers,
                               std::vector<zolt::Polygon>& out, zolt::ErrorHandler& error) {
    const std::unordered_set<std::string> skip;
    // The query returns its own vector here, so the polygons are moved over one by one instead of
    // being copied.
    auto add = [&out](std::vector<zolt::Polygon>&& some) {
        for (zolt::Polygon& p : some) out.push_back(std::move(p));
    };
    if (layers.empty()) {
        add(reference.get_layer_polygons(false, zolt::Layer{}, -1, skip, error));
        return;
    }
    for (const zolt::Layer& layer : layers) add(reference.get_layer_polygons(true, layer, -1, skip, error));
}

// Flattens mixed obstacles into polygons. The layer filter applies to components and references; a
// bare structure is taken as it is, having no layer to compare.
bool parse_obstacles(PyObject* object, const std::vector<zolt::Layer>& layers, std::vector<zolt::Polygon>& out) {
    PyRef list(iterable_to_list(object, "obstacles"));
    if (!list) return false;
    zolt::ErrorHandler error;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(list.borrow()); ++i) {
        PyObject* item = PyList_GET_ITEM(list.borrow(), i);
        if (std::shared_ptr<zolt::Structure> structure = structure_from_python(item)) {
            out.push_back(structure->to_polygon(error));
        } else if (is_component(item)) {
            if (std::shared_ptr<zolt::Component> component = component_core_of(item))
                append_component_polygons(*component, layers, out, error);
        } else if (is_reference(item)) {
            if (std::shared_ptr<zolt::Reference> reference = reference_core_of(item))
                append_reference_polygons(*reference, layers, out, error);
        } else {
            PyErr_Format(PyExc_TypeError, "'obstacles[%zd]' must be a 2D structure, Component, or Reference.", i);
            ok = false;
            break;
        }
        // Checked after each item, so the loop ends at the first obstacle that cannot be
        // converted.
        ok = !raise_error_handler(error);
    }
    return ok;
}

// Stores the value and drops the caller's reference either way.
bool dict_set_item_steal(PyObject* dict, const char* key, PyObject* new_value) {
    // Accepts null as a failed creation, so a caller can nest the constructor in the call and test
    // one result.
    PyRef value(new_value);
    return value && PyDict_SetItemString(dict, key, value.borrow()) == 0;
}

PyObject* u64_vector_to_list(const std::vector<std::uint64_t>& values) {
    return list_of_items(values.size(), [&](std::size_t i) { return PyLong_FromUnsignedLongLong(values[i]); });
}

// Turns one net's result into a dictionary. The && chain stops at the first failure, so no further
// value is created with an exception pending, and the partial dictionary is released on return.
PyObject* net_route_stats_dict(const zolt::OpticalRouterResult& r) {
    PyRef owned(PyDict_New());
    if (!owned) return nullptr;
    PyObject* d = owned.borrow();
    // Names are looked up by move kind, so their order here and in accepted_keys must match the
    // order of the counters in the result.
    static const char* const candidate_keys[zolt::move_kind_count] = {
        "candidate_straight", "candidate_long_straight", "candidate_bend90",
        "candidate_bend45",   "candidate_crossing",      "candidate_s_bend"};
    static const char* const accepted_keys[zolt::move_kind_count] = {
        "accepted_straight", "accepted_long_straight", "accepted_bend90",
        "accepted_bend45",   "accepted_crossing",      "accepted_s_bend"};
    std::int64_t generated = 0, accepted = 0;
    for (int k = 0; k < zolt::move_kind_count; ++k) {
        // The totals are derived rather than stored: 3 straights and 2 bends as candidates give
        // candidates_generated = 5.
        generated += r.candidates[k];
        accepted += r.accepted[k];
    }
    const std::pair<const char*, std::int64_t> counters[] = {
        {"graph_nodes", r.graph_nodes},
        {"queue_pushes", r.queue_pushes},
        {"max_queue_size", r.max_queue_size},
        {"stale_queue_pops", r.stale_queue_pops},
        {"dominated_candidates", r.dominated_candidates},
        {"crossing_limit_candidates", r.crossing_limit_candidates},
        {"candidates_generated", generated},
        {"candidates_accepted", accepted},
    };
    bool ok = dict_set_item_steal(d, "net_key", PyLong_FromUnsignedLongLong(r.net_key)) &&
              dict_set_item_steal(d, "success", PyBool_FromLong(r.success)) &&
              dict_set_item_steal(d, "failure_message", text_to_python(r.failure_message)) &&
              dict_set_item_steal(d, "iterations", PyLong_FromLong(r.iterations)) &&
              dict_set_item_steal(d, "num_crossings", PyLong_FromLong(r.num_crossings)) &&
              dict_set_item_steal(d, "num_bends_90", PyLong_FromLong(r.num_bends_90)) &&
              dict_set_item_steal(d, "num_bends_45", PyLong_FromLong(r.num_bends_45)) &&
              dict_set_item_steal(d, "total_cost", PyFloat_FromDouble(r.total_cost)) &&
              dict_set_item_steal(d, "route_time_us", PyLong_FromLongLong(r.route_time_us)) &&
              dict_set_item_steal(d, "setup_time_us", PyLong_FromLongLong(r.setup_time_us)) &&
              dict_set_item_steal(d, "search_time_us", PyLong_FromLongLong(r.search_time_us)) &&
              dict_set_item_steal(d, "reconstruct_time_us", PyLong_FromLongLong(r.reconstruct_time_us));
    for (const auto& [key, value] : counters) ok = ok && dict_set_item_steal(d, key, PyLong_FromLongLong(value));
    for (int k = 0; ok && k < zolt::move_kind_count; ++k)
        ok = dict_set_item_steal(d, candidate_keys[k], PyLong_FromLongLong(r.candidates[k]));
    for (int k = 0; ok && k < zolt::move_kind_count; ++k)
        ok = dict_set_item_steal(d, accepted_keys[k], PyLong_FromLongLong(r.accepted[k]));
    ok = ok && dict_set_item_steal(d, "blocking_nets", u64_vector_to_list(r.blocking_nets)) &&
         dict_set_item_steal(d, "violating_nets", u64_vector_to_list(r.violating_nets));
    return ok ? owned.release() : nullptr;
}

PyObject* route_summary_dict(const zolt::BatchRouteSummary& s) {
    PyRef owned(PyDict_New());
    if (!owned) return nullptr;
    PyObject* d = owned.borrow();
    bool ok = dict_set_item_steal(d, "total_nets", PyLong_FromLong(s.total_nets)) &&
              dict_set_item_steal(d, "successful_nets", PyLong_FromLong(s.successful_nets)) &&
              dict_set_item_steal(d, "failed_nets", PyLong_FromLong(s.failed_nets)) &&
              dict_set_item_steal(d, "total_crossings", PyLong_FromLong(s.total_crossings)) &&
              dict_set_item_steal(d, "total_cost", PyFloat_FromDouble(s.total_cost)) &&
              dict_set_item_steal(d, "worst_net_cost", PyFloat_FromDouble(s.worst_net_cost)) &&
              dict_set_item_steal(d, "route_all_time_us", PyLong_FromLongLong(s.route_all_time_us)) &&
              dict_set_item_steal(d, "prepare_time_us", PyLong_FromLongLong(s.prepare_time_us)) &&
              dict_set_item_steal(d, "initial_route_time_us", PyLong_FromLongLong(s.initial_route_time_us)) &&
              dict_set_item_steal(d, "reroute_time_us", PyLong_FromLongLong(s.reroute_time_us)) &&
              dict_set_item_steal(d, "cleanup_time_us", PyLong_FromLongLong(s.cleanup_time_us));
    // The list starts with empty slots that the loop below fills, and is put into the dictionary
    // only when complete.
    PyRef routes(ok ? PyList_New(static_cast<Py_ssize_t>(s.results.size())) : nullptr);
    ok = bool(routes);
    for (std::size_t i = 0; ok && i < s.results.size(); ++i) {
        PyObject* net = net_route_stats_dict(s.results[i]);
        if (!net) return nullptr;
        // PyList_SET_ITEM takes over the reference, so net is not released here.
        PyList_SET_ITEM(routes.borrow(), static_cast<Py_ssize_t>(i), net);
    }
    ok = ok && dict_set_item_steal(d, "routes", routes.release());
    return ok ? owned.release() : nullptr;
}

// Takes out what a failed build added to the routed component: its references and ports
// return to what they were before the build.
struct ComponentRollback {
    zolt::Component& component;
    std::size_t references;
    std::vector<std::string> port_names;
    bool done = false;

    // Records the length of the reference list and the port names; the ports themselves are not
    // copied.
    explicit ComponentRollback(zolt::Component& c) : component(c), references(c.references.size()) {
        for (const auto& entry : c.ports) port_names.push_back(entry.first);
    }
    ~ComponentRollback() {
        if (done) return;
        if (component.references.size() > references) component.references.resize(references);
        for (auto it = component.ports.begin(); it != component.ports.end();) {
            // The binary search relies on the port map listing its names in ascending order when
            // they were recorded. Names not found were added by the build and are erased.
            if (std::binary_search(port_names.begin(), port_names.end(), it->first))
                ++it;
            else
                it = component.ports.erase(it);
        }
    }
};

// Parses everything, runs the search, and only then builds into the component, so failures up to
// the end of the search add no routes to it. Nets that find no route do not raise here; the
// returned dictionary reports success or failure for each.
PyObject* route_auto(PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 32) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 32 arguments.");
        return nullptr;
    }
    // Gives borrowed references; the argument tuple keeps them alive during the call.
    auto item = [args](Py_ssize_t i) { return PyTuple_GET_ITEM(args, i); };

    if (!is_component(item(0))) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    std::shared_ptr<zolt::Component> component = component_core_of(item(0));
    if (!component) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }

    std::vector<ParsedNet> nets;
    if (!parse_nets(item(1), nets)) return nullptr;

    if (!is_component(item(2))) {
        PyErr_SetString(PyExc_TypeError, "Argument 'bend90' must be a Component instance.");
        return nullptr;
    }
    std::shared_ptr<zolt::Component> bend90 = component_core_of(item(2));
    std::shared_ptr<zolt::Component> bend45, crossing;
    if (!parse_optional_component(item(3), "Argument 'bend45' must be None or a Component.", bend45) ||
        !parse_optional_component(item(4), "Argument 'crossing' must be None or a Component.", crossing))
        return nullptr;
    PyObject* straight_fn = item(5);
    PyObject* straight_kwargs = item(6);
    PyObject* s_bend_fn = item(7);
    PyObject* s_bend_kwargs = item(8);
    if (!PyCallable_Check(straight_fn)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'straight_fn' must be callable.");
        return nullptr;
    }
    if (!PyDict_Check(straight_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'straight_kwargs' must be a dictionary.");
        return nullptr;
    }
    if (!PyCallable_Check(s_bend_fn)) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_bend_fn' must be callable.");
        return nullptr;
    }
    if (!PyDict_Check(s_bend_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_bend_kwargs' must be a dictionary.");
        return nullptr;
    }
    std::shared_ptr<zolt::PortSpec> route_spec = port_spec_core_of(item(9));
    if (!route_spec) {
        PyErr_SetString(PyExc_TypeError, "Argument 'route_spec' must be a PortSpec instance.");
        return nullptr;
    }

    std::shared_ptr<zolt::Technology> technology = component->technology;
    std::vector<zolt::Layer> collision_layers;
    // Parsed ahead of its position in the tuple, because the obstacles below are filtered by these
    // layers.
    if (!parse_collision_layers(item(23), technology.get(), collision_layers)) return nullptr;
    long collision_offset = 0;
    if (!parse_length(item(24), "collision_offset", collision_offset)) return nullptr;
    if (collision_offset < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'collision_offset' may not be negative.");
        return nullptr;
    }
    std::vector<zolt::Polygon> obstacles;
    if (!parse_obstacles(item(10), collision_layers, obstacles)) return nullptr;

    std::int64_t crossing_limit = 0, max_iterations = 0;
    bool net_reorder = false;
    long radius = 0, grid_size = 0, search_margin = 0;
    double length_cost = 0, bend90_cost = 0, bend45_cost = 0, crossing_cost = 0, proximity_cost = 0;
    double axis_proximity_cost = 0;
    if (!parse_int64(item(11), crossing_limit) || !parse_truth(item(12), net_reorder) ||
        !parse_positive_length(item(13), "radius", "Argument 'radius' must be positive.", radius) ||
        !parse_positive_length(item(14), "grid_size", "Argument 'grid_size' must be positive.", grid_size) ||
        !parse_int64(item(15), max_iterations) || !parse_float(item(16), length_cost) ||
        !parse_float(item(17), bend90_cost) || !parse_float(item(18), bend45_cost) ||
        !parse_float(item(19), crossing_cost) || !parse_float(item(20), proximity_cost))
        return nullptr;
    PyRef span(PyNumber_Index(item(21)));
    if (!span) return nullptr;
    // Keeps the low 32 bits instead of raising for large integers: -1 stays -1, and 2^32 + 3
    // becomes 3.
    const auto proximity_span_setting =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(PyLong_AsUnsignedLongLongMask(span.borrow())));
    span.reset();
    if (PyErr_Occurred() || !parse_float(item(22), axis_proximity_cost)) return nullptr;

    std::shared_ptr<zolt::Model> inner_model;
    if (item(25) != Py_None) {
        inner_model = model_from_python(item(25));
        if (!inner_model) {
            PyErr_SetString(PyExc_TypeError, "Argument 'inner_model' must be None or a Model.");
            return nullptr;
        }
    }
    if (!parse_length(item(26), "search_margin", search_margin)) return nullptr;
    long long rounds = PyLong_AsLongLong(item(27));
    if (rounds == -1 && PyErr_Occurred()) {
        // An integer too large for 64 bits is treated as out of range, so it gets the same message
        // as any other bad count, while a wrong type keeps its own error.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
        PyErr_Clear();
        rounds = -1;
    }
    if (rounds < 0 || rounds > 2147483647LL) {
        PyErr_SetString(PyExc_ValueError, "Argument 'max_reroute_rounds' must be between 0 and 2147483647.");
        return nullptr;
    }
    double reroute_history_cost = 0;
    if (!parse_float(item(28), reroute_history_cost)) return nullptr;
    // NaN would poison every cost the search compares.
    if (!(reroute_history_cost >= 0)) {
        PyErr_SetString(PyExc_ValueError, "Argument 'reroute_history_cost' may not be negative.");
        return nullptr;
    }
    bool s_bends_enabled = false, refine_routes = false, show_progress = false;
    if (!parse_truth(item(29), s_bends_enabled) || !parse_truth(item(30), refine_routes) ||
        !parse_truth(item(31), show_progress))
        return nullptr;

    auto state = std::make_shared<RouteCallState>();
    // The straights and the S-bends get separate caches, since the key does not record which
    // callable made a section. The state is shared, so a failure in either stops both.
    const PythonSectionSource straight_source{straight_fn, straight_kwargs, make_route_factory_cache(), state};
    const PythonSectionSource s_bend_source{s_bend_fn, s_bend_kwargs, make_route_factory_cache(), state};
    zolt::StraightFactory straight = straight_factory(straight_source);
    // Uses the S-bend source as well, so sections asked for by length and offset share one cache
    // with those asked for by offset.
    zolt::SectionFactory section = section_factory(s_bend_source);
    zolt::SBendFactory s_bend = s_bend_factory(s_bend_source, route_spec, radius);

    zolt::ErrorHandler error;
    zolt::OpticalRouter router(bend90, bend45, crossing, s_bend, proximity_span_setting, length_cost, bend90_cost,
                               bend45_cost, crossing_cost, proximity_cost, axis_proximity_cost, grid_size,
                               max_iterations, collision_layers, collision_offset, search_margin, s_bends_enabled,
                               error);
    // The stashed Python error comes first, as it is the root cause; an error the core reports
    // after a failed factory would hide it.
    if (state->restore() || PyErr_Occurred() || raise_error_handler(error)) return nullptr;
    for (const zolt::Polygon& polygon : obstacles) {
        router.add_obstacle(polygon, error);
        if (raise_error_handler(error)) return nullptr;
    }

    zolt::BatchRouter batch(&router, crossing_limit, static_cast<std::int32_t>(rounds), reroute_history_cost, section,
                            show_progress ? route_progress_callback() : nullptr);
    // Has to be set before the routing pass starts, or Ctrl-C would not end a long search.
    batch.cancel = route_cancel_check(state);
    for (const ParsedNet& net : nets) {
        batch.add_net(net.first, net.second, error);
        if (raise_error_handler(error)) return nullptr;
    }
    // All nets must be added before this point, since preparation may reorder them.
    batch.prepare(net_reorder);
    const zolt::BatchRouteSummary summary = batch.route_all();
    if (state->restore() || PyErr_Occurred()) return nullptr;

    zolt::RouteBuildContext context;
    context.inner_model = inner_model;
    context.straight_factory = straight;
    context.section_factory = section;
    context.obstacle_polygons = obstacles;
    context.collision_layers = collision_layers;
    context.collision_offset = collision_offset;
    context.refine_routes = refine_routes;
    // A separate copy goes to the build, so the statistics returned below remain those of the
    // routing pass.
    std::vector<zolt::OpticalRouterResult> results = summary.results;
    const zolt::RoutePortNames port_names(std::begin(router.port_names), std::end(router.port_names));
    // Created right before the build, so each early return after it undoes what the build added.
    ComponentRollback rollback(*component);
    zolt::route_auto_build(context, *component, results, port_names, error);
    if (state->restore() || PyErr_Occurred() || raise_error_handler(error)) return nullptr;
    rollback.done = true;
    return route_summary_dict(summary);
}

}  // namespace

extern const char manhatan_path_function_doc[] = "_manhatan_path(*args)\n--\n\nInternal use.";
extern const char route_function_doc[] = "_route(*args)\n--\n\nInternal use.";
extern const char route_auto_function_doc[] = "_route_auto(*args)\n--\n\nInternal use.";

// Converts the two points, the two axes and the waypoints, lets the core compute the corners, and
// returns them as an array in user units.
PyObject* manhatan_path_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 5) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 5 arguments.");
        return nullptr;
    }
    zolt::ManhattanPathInput input;
    if (!parse_database_point(PyTuple_GET_ITEM(args, 0), "center1", true, input.start) ||
        !parse_database_point(PyTuple_GET_ITEM(args, 1), "center2", true, input.end) ||
        !parse_axis(PyTuple_GET_ITEM(args, 2), input.start_axis) ||
        !parse_axis(PyTuple_GET_ITEM(args, 3), input.end_axis) || !parse_waypoint_form(PyTuple_GET_ITEM(args, 4), input))
        return nullptr;
    zolt::ManhattanPathResult result = zolt::manhattan_path(input);
    for (const zolt::IntVector& p : result.skipped) {
        std::string message = "Skipped point " + user_point_text(p) + " from route";
        // A warning turned into an exception by the filters ends the call here, and the corners
        // are dropped.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 2) < 0) return nullptr;
    }
    return points_to_array(result.corners, unit_per_database_unit);
}

PyObject* route_function(PyObject*, PyObject* args) { return route(args); }

PyObject* route_auto_function(PyObject*, PyObject* args) { return route_auto(args); }

}  // namespace quarvane
