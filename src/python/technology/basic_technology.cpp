// The module function basic_technology: checks and converts its keywords, builds the
// technology and records the call as the technology's parametric recipe.
#include <cmath>
#include <limits>
#include <memory>

#include "core/technology/basic_technology.h"
#include "core/base/config.h"
#include "python/technology/basic_technology.h"
#include "core/parametric/random_variable.h"
#include "python/technology/layer_spec_object.h"
#include "python/parametric/py_parametric.h"
#include "python/base/py_ref.h"
#include "python/parametric/random_variable_object.h"
#include "python/base/module_table.h"
#include "python/base/simvra_bridge.h"
#include "python/base/simvra_media.h"
#include "python/technology/technology_object.h"

namespace quarvane {

namespace {

// value × 100000 + 0.5 truncated toward zero (callers have checked the sign).
std::int64_t length_to_db(double value) {
    // Adding half a unit turns the truncating cast into rounding to nearest: 0.22 becomes 22000.5
    // and then 22000. Without it, a product that lands just below a whole number in floating point
    // would lose one unit.
    double scaled = value * zolt::db_per_unit + 0.5;
    // Casting a double outside the 64-bit range is undefined, so such values are cut off first.
    // The test is negated so that a NaN, for which both comparisons are false, also enters the
    // branch; it then fails scaled > 0 and gives 0.
    if (!(scaled > -9.2e18 && scaled < 9.2e18)) return scaled > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    return static_cast<std::int64_t>(scaled);
}

// Signed counterpart of length_to_db, used for mask_dilation, which may be negative. std::llround
// rounds halves away from zero for both signs, whereas adding 0.5 and truncating would be off for
// negative values. A value out of range gives 0 instead of saturating.
std::int64_t offset_to_db(double value) {
    double scaled = value * zolt::db_per_unit;
    if (!(scaled > -9.2e18 && scaled < 9.2e18)) return 0;
    return std::llround(scaled);
}

// The default pair of a medium keyword: a solver object for each half (new references).
bool default_media(int which, zolt::Media& media) {
    PyRef optical;
    PyRef electrical;
    switch (which) {
        case 0:  // core
        case 5:  // substrate
            optical.reset(material_library_medium("cSi", "Li1993_293K"));
            // The second object is requested only when the first exists, so no further Python call
            // is made after a failure.
            if (optical) electrical.reset(medium_from_permittivity(12.3));
            break;
        case 1:  // clad
            optical.reset(material_library_medium("SiO2", "Palik_LowLoss"));
            if (optical) electrical.reset(medium_from_permittivity(4.2));
            break;
        case 3:  // metal
            optical.reset(material_library_medium("Cu", "JohnsonChristy1972"));
            // The bridge keeps its own pointer to this object, so it is taken with borrowed(),
            // unlike the results of the calls above, which reset() takes over.
            electrical = PyRef::borrowed(simvra_bridge.pec);
            break;
        default:  // trench, top
            optical = PyRef::borrowed(simvra_bridge.default_medium);
            // Both halves refer to the same Python object here; each PyRef still releases its own
            // reference.
            electrical = PyRef::borrowed(optical.borrow());
            break;
    }
    if (!optical || !electrical) {
        // A bridge pointer can be null without a Python exception. One is set here so that the
        // caller's nullptr return has an exception to go with it.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing base model.");
        return false;
    }
    media.optical = make_simvra_medium(optical.borrow());
    media.electrical = media.optical ? make_simvra_medium(electrical.borrow()) : nullptr;
    return media.optical && media.electrical;
}

// Takes ownership of `value`, which may be null. A constructor call can therefore be passed in
// directly: if it failed, the result is false and its exception stays set. PyDict_SetItemString
// adds its own reference, so the one held here must be dropped on both paths.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef held(value);
    return held && PyDict_SetItemString(dict, key, held.borrow()) == 0;
}

}  // namespace

// The extern is needed because a const array at namespace scope would otherwise be private to this
// source file. CPython reads the text before the "--" line as the call signature, so its defaults
// have to be kept equal to the initial values in basic_technology_function.
extern const char basic_technology_function_doc[] =
    "basic_technology(*, core_medium=None, clad_medium=None, trench_medium=None, metal_medium=None, "
    "top_medium=None, substrate_medium=None, core_thickness=0.22, slab_thickness=0.07, metal_thickness=0.5, "
    "metal_separation=1.5, clad_thickness=1.5, box_thickness=2.0, port_z_gap=1.0, core_layer=(2, 0), "
    "slab_layer=(3, 0), clad_layer=(1, 0), trench_layer=(4, 0), metal_layer=(5, 0), strip_width=0.5, "
    "rib_width=0.4, clad_width=1.0, cpw_width=3.6, cpw_gap=1.0, mask_dilation=0.0, sidewall_angle=0.0, "
    "core_fill=False, core_thickness_stdev=0.002, slab_thickness_stdev=0.005, clad_thickness_stdev=0.05, "
    "box_thickness_stdev=0.05, mask_dilation_stdev=0.005, sidewall_angle_stdev=2.0, "
    "use_parametric_cache=False)\n--\n\n"
    "Create a basic technology: a waveguide core with a partially etched slab, cladding, a deep trench and one "
    "metal layer.\n\n"
    "Args:\n"
    "    core_medium, clad_medium, trench_medium, metal_medium, top_medium, substrate_medium: Media of the\n"
    "      stack; a solver medium or a dictionary with 'optical' and 'electrical' media. None selects the\n"
    "      default media.\n"
    "    core_thickness, slab_thickness, metal_thickness, metal_separation, clad_thickness, box_thickness\n"
    "      (float): Vertical dimensions (z = 0 at the bottom of the core).\n"
    "    port_z_gap (float): Space below and above the core in optical port specifications.\n"
    "    core_layer, slab_layer, clad_layer, trench_layer, metal_layer: Layers of the technology.\n"
    "    strip_width, rib_width (float): Core widths of the strip and rib port specifications.\n"
    "    clad_width (float): Cladding added to each side of a waveguide.\n"
    "    cpw_width, cpw_gap (float): Central conductor width and gap of the coplanar waveguide.\n"
    "    mask_dilation (float): Growth of the core extrusion masks.\n"
    "    sidewall_angle (float): Etch angle of the core, in degrees.\n"
    "    core_fill (bool): Selects the filled-core extrusion stack.\n"
    "    *_stdev (float): Standard deviations of the technology's random variables.\n"
    "    use_parametric_cache (bool): Not used by this function.\n\n"
    "Returns:\n    Technology: The basic technology.";

// Works in stages that each return nullptr with a Python error: parse, check the lengths, resolve
// layers and media, collect the resolved values in a dictionary, build the technology, wrap it and
// attach the recipe. The checks must come before the build because length_to_db relies on the
// signs being right.
PyObject* basic_technology_function(PyObject*, PyObject* args, PyObject* kwds) {
    // The order is used twice: by the parser's format string and by index further down. Positions
    // 0 to 5 are media, 6 to 12 vertical lengths, 13 to 17 layers, 18 to 24 widths, dilation and
    // angle, 25 is core_fill, 26 to 31 are deviations and 32 is the cache flag. Inserting a
    // keyword shifts the offsets in the recipe loops.
    static const char* keywords[] = {
        "core_medium", "clad_medium", "trench_medium", "metal_medium", "top_medium", "substrate_medium",
        "core_thickness", "slab_thickness", "metal_thickness", "metal_separation", "clad_thickness",
        "box_thickness", "port_z_gap", "core_layer", "slab_layer", "clad_layer", "trench_layer", "metal_layer",
        "strip_width", "rib_width", "clad_width", "cpw_width", "cpw_gap", "mask_dilation", "sidewall_angle",
        "core_fill", "core_thickness_stdev", "slab_thickness_stdev", "clad_thickness_stdev", "box_thickness_stdev",
        "mask_dilation_stdev", "sidewall_angle_stdev", "use_parametric_cache", nullptr};
    // Borrowed pointers filled in by the parser. Null means that the keyword was left out, which
    // for a medium has the same effect as None.
    PyObject* medium_args[6] = {};
    // The parser leaves the variable of an omitted keyword untouched, so these initial values are
    // the actual defaults, also when parsing is skipped.
    double core_thickness = 0.22, slab_thickness = 0.07, metal_thickness = 0.5, metal_separation = 1.5,
           clad_thickness = 1.5, box_thickness = 2.0, port_z_gap = 1.0;
    PyObject* layer_args[5] = {};
    double strip_width = 0.5, rib_width = 0.4, clad_width = 1.0, cpw_width = 3.6, cpw_gap = 1.0,
           mask_dilation = 0.0, sidewall_angle = 0.0;
    int core_fill = 0, use_parametric_cache = 0;
    // Ordered as core, slab, clad, box, mask dilation, sidewall angle, matching both the keywords
    // from position 26 and the table of random variables at the end.
    double stdevs[6] = {0.002, 0.005, 0.05, 0.05, 0.005, 2.0};
    // The internal no-argument call (the default technology) skips the parser.
    if ((args && PyTuple_GET_SIZE(args) > 0) || kwds) {
        // In the format, | makes everything optional and $ makes everything keyword-only. The
        // letters must match the keyword list one to one: 6 O, 7 d, 5 O, 7 d, p, 6 d, p, which
        // makes 33. Each p writes an int, hence the int flags. The parser needs a real tuple, so a
        // null args is replaced by the empty one.
        if (!PyArg_ParseTupleAndKeywords(
                args ? args : simvra_bridge.empty_tuple, kwds,
                "|$OOOOOOdddddddOOOOOdddddddpddddddp:basic_technology", const_cast<char**>(keywords),
                &medium_args[0], &medium_args[1], &medium_args[2], &medium_args[3], &medium_args[4],
                &medium_args[5], &core_thickness, &slab_thickness, &metal_thickness, &metal_separation,
                &clad_thickness, &box_thickness, &port_z_gap, &layer_args[0], &layer_args[1], &layer_args[2],
                &layer_args[3], &layer_args[4], &strip_width, &rib_width, &clad_width, &cpw_width, &cpw_gap,
                &mask_dilation, &sidewall_angle, &core_fill, &stdevs[0], &stdevs[1], &stdevs[2], &stdevs[3],
                &stdevs[4], &stdevs[5], &use_parametric_cache))
            return nullptr;
    }
    // PyErr_WarnEx returns a negative value when the warning filters turn warnings into
    // exceptions; the call must then fail. Otherwise the flag has no further effect and is not put
    // into the recipe.
    if (use_parametric_cache &&
        PyErr_WarnEx(PyExc_RuntimeWarning, "Basic technology never uses parametric cache.", 1) < 0)
        return nullptr;

    // One row per sign rule, tested in table order, so the first offending keyword is the one
    // reported. Zero is accepted just for metal_thickness and metal_separation. mask_dilation has
    // no row because it may take either sign.
    struct Check {
        double value;
        bool zero_allowed;
        const char* message;
    } checks[] = {
        {core_thickness, false, "'core_thickness' must be positive."},
        {slab_thickness, false, "'slab_thickness' must be positive."},
        {metal_thickness, true, "'metal_thickness' may not be negative."},
        {metal_separation, true, "'metal_separation' may not be negative."},
        {clad_thickness, false, "'clad_thickness' must be positive."},
        {box_thickness, false, "'box_thickness' must be positive."},
        {port_z_gap, false, "'port_z_gap' must be positive."},
        {strip_width, false, "'strip_width' must be positive."},
        {rib_width, false, "'rib_width' must be positive."},
        {clad_width, false, "'clad_width' must be positive."},
        {cpw_width, false, "'cpw_width' must be positive."},
        {cpw_gap, false, "'cpw_gap' must be positive."},
    };
    for (const auto& check : checks) {
        // A NaN fails as well: it would otherwise reach the integer conversion.
        bool ok = check.zero_allowed ? check.value >= 0 : check.value > 0;
        if (!ok) {
            PyErr_SetString(PyExc_ValueError, check.message);
            return nullptr;
        }
    }

    // Far beyond any stack, and small enough that every sum and product of the builder stays
    // inside 64-bit database units.
    const double length_limit = 9.0e10;  // micrometres (9e15 database units)
    // Holds the lengths from the table above plus mask_dilation, whose magnitude is limited
    // although its sign is free. The names below are a parallel array, so both lists and the loop
    // bound of 13 have to change together.
    const double* lengths_checked[] = {&core_thickness, &slab_thickness, &metal_thickness, &metal_separation,
                                       &clad_thickness, &box_thickness,  &port_z_gap,      &strip_width,
                                       &rib_width,      &clad_width,     &cpw_width,       &cpw_gap,
                                       &mask_dilation};
    const char* length_names[] = {"core_thickness", "slab_thickness", "metal_thickness", "metal_separation",
                                  "clad_thickness", "box_thickness",  "port_z_gap",      "strip_width",
                                  "rib_width",      "clad_width",     "cpw_width",       "cpw_gap",
                                  "mask_dilation"};
    for (std::size_t i = 0; i < 13; ++i) {
        // Written as a negated <= so that a NaN dilation is refused too. An infinite length passes
        // the sign check and is stopped here.
        if (!(std::fabs(*lengths_checked[i]) <= length_limit)) {
            PyErr_Format(PyExc_ValueError, "'%s' is too large.", length_names[i]);
            return nullptr;
        }
    }

    static const char* layer_names[] = {"core_layer", "slab_layer", "clad_layer", "trench_layer", "metal_layer"};
    // Defaults in the order of layer_names; an entry is kept when its keyword was not given.
    zolt::Layer layers[5] = {{2, 0}, {3, 0}, {1, 0}, {4, 0}, {5, 0}};
    for (int i = 0; i < 5; ++i) {
        if (layer_args[i] && !layer_spec_layer_arg(layer_args[i], nullptr, layer_names[i], true, layers[i]))
            return nullptr;
    }

    // Indexed like the first six keywords: core, clad, trench, metal, top, substrate.
    // default_media selects its case by the same index.
    zolt::Media media[6];
    for (int i = 0; i < 6; ++i) {
        if (medium_args[i] && medium_args[i] != Py_None) {
            media[i] = parse_media_by_classification(medium_args[i], keywords[i], true);
            // The parser returns the media by value, so failure shows only as a pending Python
            // exception.
            if (PyErr_Occurred()) return nullptr;
        } else if (!default_media(i, media[i])) {
            return nullptr;
        }
    }

    PyRef kwargs_held(PyDict_New());
    PyObject* kwargs = kwargs_held.borrow();
    if (!kwargs) return nullptr;
    bool ok = true;
    // The recipe records resolved values, so a medium given as None is stored as the default media
    // chosen above. In this loop and the next ones, ok stops the work at the first failure, so no
    // further Python object is created while an exception is pending.
    for (int i = 0; ok && i < 6; ++i) ok = set_item(kwargs, keywords[i], media_by_classification_to_dict(media[i]));
    const double lengths[] = {core_thickness, slab_thickness, metal_thickness, metal_separation, clad_thickness,
                              box_thickness, port_z_gap};
    // The offset 6 skips the media: i = 4 gives keywords[10], "clad_thickness", which is
    // lengths[4]. The values stored are the caller's floats, not the rounded database units.
    for (int i = 0; ok && i < 7; ++i) ok = set_item(kwargs, keywords[6 + i], PyFloat_FromDouble(lengths[i]));
    for (int i = 0; ok && i < 5; ++i) ok = set_item(kwargs, keywords[13 + i], layer_to_tuple(layers[i]));
    const double widths[] = {strip_width, rib_width, clad_width, cpw_width, cpw_gap, mask_dilation, sidewall_angle};
    // With offset 18, i = 5 gives keywords[23], "mask_dilation", the same position as in widths.
    for (int i = 0; ok && i < 7; ++i) ok = set_item(kwargs, keywords[18 + i], PyFloat_FromDouble(widths[i]));
    if (ok) ok = set_item(kwargs, "core_fill", PyBool_FromLong(core_fill));
    for (int i = 0; ok && i < 6; ++i) ok = set_item(kwargs, keywords[26 + i], PyFloat_FromDouble(stdevs[i]));
    if (!ok) return nullptr;

    std::shared_ptr<zolt::Technology> technology;
    // The builder runs inside guarded_run, whose false result is passed on as a Python failure, so
    // a C++ exception does not travel through the interpreter.
    if (!guarded_run([&] {
        // The builder's argument order differs from the keyword order: the sidewall angle comes
        // before the substrate media[5]. The angle is passed unconverted, and mask_dilation goes
        // through offset_to_db because it is signed.
        technology = std::make_shared<zolt::Technology>(zolt::build_basic_technology(
            media[0], media[1], media[2], media[3], media[4], sidewall_angle, media[5], length_to_db(core_thickness),
            length_to_db(slab_thickness), length_to_db(metal_thickness), length_to_db(metal_separation),
            length_to_db(clad_thickness), length_to_db(box_thickness), length_to_db(port_z_gap), layers[0], layers[1],
            layers[2], layers[3], layers[4], length_to_db(strip_width), length_to_db(rib_width),
            length_to_db(clad_width), length_to_db(cpw_width), length_to_db(cpw_gap), offset_to_db(mask_dilation),
            core_fill > 0));
        }))
        return nullptr;
    PyRef result(wrap_technology(technology));
    if (!result) return nullptr;
    // Values and deviations stay in the caller's units. The pairing skips the metal dimensions, so
    // stdevs[2] belongs to clad_thickness and not to the third length.
    const BasicTechnologyVariable variables[6] = {
        {"core_thickness", core_thickness, stdevs[0]}, {"slab_thickness", slab_thickness, stdevs[1]},
        {"clad_thickness", clad_thickness, stdevs[2]}, {"box_thickness", box_thickness, stdevs[3]},
        {"mask_dilation", mask_dilation, stdevs[4]},   {"sidewall_angle", sidewall_angle, stdevs[5]},
    };
    // If this fails, `result` drops the wrapper on return, so the caller never receives a
    // technology without its recipe.
    if (!attach_technology_recipe(*technology, "quarvane.basic_technology", kwargs, variables, 6)) return nullptr;
    return result.release();
}

// Fills the technology's parametric slot in two steps: the function name and kwargs first, then
// the variables. The list of variables is stored only once it is complete, so a failure halfway
// never leaves a list with empty slots in the recipe.
bool attach_technology_recipe(zolt::Technology& technology, const char* function, PyObject* kwargs,
                              const BasicTechnologyVariable* variables, std::size_t count) {
    PyParametricData* recipe = parametric_data_in_slot(technology.parametric_data);
    if (!recipe) return false;
    PyRef name(PyUnicode_FromString(function));
    // Skipping the list when the name failed lets the single test below cover both allocations.
    PyRef list(name ? PyList_New(static_cast<Py_ssize_t>(count)) : nullptr);
    if (!list) return false;
    PyParametricData::replace(recipe->function, name.borrow());
    PyParametricData::replace(recipe->kwargs, kwargs);
    name.reset();
    for (std::size_t i = 0; i < count; ++i) {
        // A fresh handler for each variable, so an error reported below belongs to the variable
        // that failed.
        zolt::ErrorHandler error;
        auto variable = zolt::make_random_variable(variables[i].name, variables[i].value, variables[i].stdev, error);
        PyObject* wrapped = variable ? wrap_random_variable(variable) : nullptr;
        if (!wrapped) {
            // Failure can come from the core, which reports through the handler, or from the
            // wrapper, which may already have set a Python exception. An existing exception is
            // kept, and the generic message is the last resort so that false never comes back
            // without an error.
            if (!PyErr_Occurred()) raise_error_handler(error);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unable to create random variable.");
            return false;
        }
        // PyList_SET_ITEM takes over the reference, so `wrapped` must not be released here. If a
        // later variable fails, destroying the list releases those already placed and skips the
        // null slots.
        PyList_SET_ITEM(list.borrow(), static_cast<Py_ssize_t>(i), wrapped);
    }
    PyParametricData::replace(recipe->random_variables, list.borrow());
    return true;
}

}  // namespace quarvane
