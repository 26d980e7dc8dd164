#pragma once
// A builder at scale 1 with the tables it refers to (layer filter, cell-name filter, error
// handler) and the default grid, for the tests of the builder and of what feeds it.
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config_guard.h"
#include "layout/builder/compact_builder.h"

namespace zolt::test {

struct BuilderFixture {
    ConfigGuard guard;
    std::unordered_set<Layer, LayerHash> layers;
    std::vector<std::string> names;
    ErrorHandler error;
    layout::CompactZoltBuilder builder;
    explicit BuilderFixture(std::shared_ptr<Technology> technology = nullptr, bool compact = false,
                            std::string temp_dir = {}, std::vector<std::string> filter = {})
        : names(std::move(filter)), builder(std::move(technology), layers, names, compact, std::move(temp_dir), error) {
        builder.set_scale(layout::Rational{1, 1});
    }
};

// The same whose build runs on `threads` threads and takes even the smallest cells there.
struct ThreadedBuilderFixture : BuilderFixture {
    explicit ThreadedBuilderFixture(unsigned threads, std::vector<std::string> filter = {})
        : BuilderFixture(nullptr, false, {}, std::move(filter)) {
        builder.build_threads = threads;
        builder.parallel_build_placements = 1;
    }
};

}  // namespace zolt::test
