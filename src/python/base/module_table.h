#pragma once
// The module's Python types and functions, in the order the module adds them.
// X(attribute, type object) and X(name, binding, flags).

#define QUARVANE_MODULE_TYPES(X) \
    X("Circle", circle_type) \
    X("Component", component_type) \
    X("ConstructiveSolid", constructive_solid_type) \
    X("Extruded", extruded_type) \
    X("ExtrusionSpec", extrusion_spec_type) \
    X("FiberPort", fiber_port_type) \
    X("GaussianPort", gaussian_port_type) \
    X("_Iterator", iterator_type) \
    X("Label", label_type) \
    X("LayerSpec", layer_spec_type) \
    X("MaskSpec", mask_spec_type) \
    X("Model", model_type) \
    X("Path", path_type) \
    X("QlfStream", qlf_stream_type) \
    X("Expression", expression_type) \
    X("PoleResidueMatrix", pole_residue_matrix_type) \
    X("Polygon", polygon_type) \
    X("Polyhedron", polyhedron_type) \
    X("Port", port_type) \
    X("PortSpec", port_spec_type) \
    X("Properties", properties_type) \
    X("RandomVariable", random_variable_type) \
    X("Rectangle", rectangle_type) \
    X("Reference", reference_type) \
    X("SMatrix", s_matrix_type) \
    X("Technology", technology_type) \
    X("Terminal", terminal_type) \
    X("TimeDomainModel", time_domain_model_type) \
    X("TimeSeries", time_series_type) \
    X("TimeStepper", time_stepper_type) \
    X("Interpolator", interpolator_type) \
    X("ZMatrix", z_matrix_type) \
    X("YMatrix", y_matrix_type) \
    X("MNAMatrix", mna_matrix_type) \
    X("LumpedModel", lumped_model_type) \
    X("_ViewportScene", viewport_scene_type) \

#define QUARVANE_MODULE_FUNCTIONS(X) \
    X("basic_technology", basic_technology_function, KEYWORDS) \
    X("write_layout", write_layout_function, KEYWORDS) \
    X("load_layout", load_layout_function, KEYWORDS) \
    X("simvra_structures_from_layout", simvra_structures_from_layout_function, KEYWORDS) \
    X("find_top_level", find_top_level_function, POSITIONAL) \
    X("set_unique_names", set_unique_names_function, POSITIONAL) \
    X("snap_to_grid", snap_to_grid_function, KEYWORDS) \
    X("grid_floor", grid_floor_function, KEYWORDS) \
    X("grid_ceil", grid_ceil_function, KEYWORDS) \
    X("s_bend_length", s_bend_length_function, KEYWORDS) \
    X("boolean", boolean_function, FASTCALL) \
    X("offset", offset_function, FASTCALL) \
    X("heal", heal_function, KEYWORDS) \
    X("envelope", envelope_function, KEYWORDS) \
    X("register_model_class", register_model_class_function, POSITIONAL) \
    X("register_time_stepper_class", register_time_stepper_class_function, POSITIONAL) \
    X("z_to_s_matrix", z_to_s_matrix_function, KEYWORDS) \
    X("s_to_z_matrix", s_to_z_matrix_function, KEYWORDS) \
    X("y_to_s_matrix", y_to_s_matrix_function, KEYWORDS) \
    X("s_to_y_matrix", s_to_y_matrix_function, KEYWORDS) \
    X("y_to_z_matrix", y_to_z_matrix_function, KEYWORDS) \
    X("z_to_y_matrix", z_to_y_matrix_function, KEYWORDS) \
    X("write_qlf", write_qlf_function, POSITIONAL) \
    X("load_qlf", load_qlf_function, KEYWORDS) \
    X("load_full_qlf", load_full_qlf_function, KEYWORDS) \
    X("load_snp", load_snp_function, KEYWORDS) \
    X("s_matrix", s_matrix_function, KEYWORDS) \
    X("pole_residue_fit", pole_residue_fit_function, KEYWORDS) \
    X("text", text_function, KEYWORDS) \
    X("linear_taper", linear_taper_function, KEYWORDS) \
    X("mmi", mmi_function, KEYWORDS) \
    X("grating", grating_function, KEYWORDS) \
    X("apodized_grating", apodized_grating_function, KEYWORDS) \
    X("focused_grating", focused_grating_function, KEYWORDS) \
    X("apodized_focused_grating", apodized_focused_grating_function, KEYWORDS) \
    X("cross", cross_function, KEYWORDS) \
    X("vernier_scale", vernier_scale_function, KEYWORDS) \
    X("ruler", ruler_function, KEYWORDS) \
    X("frequency_classification", frequency_classification_function, KEYWORDS) \
    X("_route", route_function, POSITIONAL) \
    X("_route_auto", route_auto_function, POSITIONAL) \
    X("_manhatan_path", manhatan_path_function, POSITIONAL) \
    X("_connect_s_matrices", connect_s_matrices_function, POSITIONAL) \
    X("_auto_scale_from_refinement", auto_scale_from_refinement_function, POSITIONAL) \
    X("_layer_steps_from_refinement", layer_steps_from_refinement_function, POSITIONAL) \
    X("_make_layer_refinement_spec", make_layer_refinement_spec_function, POSITIONAL) \
    X("_pack_rectangles", pack_rectangles_function, POSITIONAL) \
    X("_triangulate", triangulate_function, POSITIONAL) \
    X("_prbs7", prbs7_function, POSITIONAL) \
    X("_prbs15", prbs15_function, POSITIONAL) \
    X("_prbs31", prbs31_function, POSITIONAL) \
    X("_from_bytes", from_bytes_function, POSITIONAL) \
    X("_content_repr", content_repr_function, KEYWORDS) \
    X("_export", export_function, KEYWORDS) \
    X("_import", import_function, KEYWORDS) \
    X("_store_type", store_type_function, KEYWORDS) \

namespace quarvane {
#define QUARVANE_DECLARE_TYPE(name, type) extern PyTypeObject type;
QUARVANE_MODULE_TYPES(QUARVANE_DECLARE_TYPE)
extern PyTypeObject lumped_model_runner_type;
extern PyTypeObject config_type;
// Functions that take keywords are (self, args, kwds); positional-only ones (self, args); the
// vectorcall ones, called by the million with a few positional arguments, (self, args, nargs,
// kwnames).
#define QUARVANE_DECLARE_FUNCTION(name, function, flags) \
    QUARVANE_DECLARE_##flags(function) \
    extern const char function##_doc[];
#define QUARVANE_DECLARE_KEYWORDS(function) PyObject* function(PyObject* self, PyObject* args, PyObject* kwds);
#define QUARVANE_DECLARE_POSITIONAL(function) PyObject* function(PyObject* self, PyObject* args);
#define QUARVANE_DECLARE_FASTCALL(function) \
    PyObject* function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
QUARVANE_MODULE_FUNCTIONS(QUARVANE_DECLARE_FUNCTION)
#undef QUARVANE_DECLARE_TYPE
#undef QUARVANE_DECLARE_FUNCTION
}  // namespace quarvane
