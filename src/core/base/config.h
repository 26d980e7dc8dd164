#pragma once
// The one process-wide configuration record, read directly by all core code.
#include <cstdint>
#include <memory>

namespace zolt {

class Technology;
class Native;
class Medium;
class Model;
class TimeStepper;
class RandomVariable;
class ParametricData;
class UpdateKwargs;

// Database units per user unit (micrometre).
inline constexpr double db_per_unit = 100000.0;

struct Config {
    // Declaration order is destruction order in reverse: keep it.
    std::int64_t grid = 100;        // database units; at least 4
    std::int64_t tolerance = 500;   // database units; above 0
    double default_mesh_refinement = 20.0;
    std::shared_ptr<Technology> default_technology;
    std::shared_ptr<Native> default_time_steppers;
    std::shared_ptr<Native> default_kwargs;
    std::int64_t svg_reference_depth = -1;
    double svg_label_scaling = -1.0;
    bool svg_ports = true;
    bool svg_port_names = true;
    bool svg_labels = true;
    bool svg_virtual_connections = true;
    bool svg_reference_names = false;
    bool svg_reference_ports = false;
    bool svg_reference_port_names = false;
    bool svg_reference_labels = false;
    bool use_local_mode_solver = false;
    std::shared_ptr<Native> native_prototype;
    std::shared_ptr<Medium> medium_prototype;
    std::shared_ptr<Model> model_prototype;
    std::shared_ptr<TimeStepper> time_stepper_prototype;
    std::shared_ptr<RandomVariable> random_variable_prototype;
    std::shared_ptr<ParametricData> parametric_data_prototype;
    std::shared_ptr<UpdateKwargs> update_kwargs_prototype;

    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
};

// Defaults are in place at library load, before anything else reads the record.
Config& global_config_instance();
#define global_config (::zolt::global_config_instance())

// Set by the interpreter's exit hook; from then on nothing may touch Python objects.
extern volatile bool interpreter_finalising;

}  // namespace zolt
