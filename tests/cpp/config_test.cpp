/*
 * Pins the start-up values of the shared config and checks that both ways of reaching it lead to
 * one object.
 */
#include <gtest/gtest.h>

#include "core/base/config.h"

namespace {

// Reads the global without a ConfigGuard, so it holds only while nothing run earlier in the
// process has left it changed.
TEST(Config, DefaultsBeforeStartUp) {
    const zolt::Config& c = global_config;
    EXPECT_EQ(c.grid, 100);
    EXPECT_EQ(c.tolerance, 500);
    // Needs floating-point division; in integers 100 over a larger unit count would give 0.
    EXPECT_EQ(c.grid / zolt::db_per_unit, 0.001);
    EXPECT_EQ(c.default_mesh_refinement, 20.0);
    EXPECT_FALSE(c.default_technology);
    EXPECT_FALSE(c.default_time_steppers);
    EXPECT_FALSE(c.default_kwargs);
    EXPECT_EQ(c.svg_reference_depth, -1);
    EXPECT_EQ(c.svg_label_scaling, -1.0);
    EXPECT_TRUE(c.svg_ports && c.svg_port_names && c.svg_labels && c.svg_virtual_connections);
    EXPECT_FALSE(c.svg_reference_names || c.svg_reference_ports || c.svg_reference_port_names ||
                 c.svg_reference_labels || c.use_local_mode_solver);
    EXPECT_FALSE(c.native_prototype || c.medium_prototype || c.model_prototype || c.time_stepper_prototype ||
                 c.random_variable_prototype || c.parametric_data_prototype || c.update_kwargs_prototype);
    EXPECT_FALSE(zolt::interpreter_finalising);
}

TEST(Config, OneInstance) { EXPECT_EQ(&global_config, &zolt::global_config_instance()); }

}  // namespace
