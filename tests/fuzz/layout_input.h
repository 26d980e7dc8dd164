#pragma once
// Layout bytes read into the compact builder, then built into components, as load_layout does.
#include <algorithm>
#include <memory>
#include <vector>

#include "core/hierarchy/component.h"
#include "core/technology/technology.h"
#include "fuzz_target.h"
#include "layout/builder/compact_builder.h"
#include "layout/read_layout.h"

namespace quarvane_fuzz {

using namespace zolt;
using namespace zolt::layout;

class BytesInput : public InputStream {
public:
    BytesInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool read_raw(std::uint8_t* destination, std::uint64_t count, std::uint64_t& got, ErrorHandler&) override {
        got = std::min<std::uint64_t>(count, size_ - cursor_);
        std::copy_n(data_ + cursor_, got, destination);
        cursor_ += got;
        return true;
    }
    const std::uint8_t* whole_source(std::uint64_t& size) const override {
        size = size_;
        return data_;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t cursor_ = 0;
};

template <class Read>
inline void read_into_components(Read&& read) {
    ErrorHandler error;
    const LayerSet no_filter;
    const std::vector<std::string> all_cells;
    // Compaction on, so the lattice recovery is fuzzed too; spill files in the scratch folder.
    CompactZoltBuilder builder(std::make_shared<Technology>(), no_filter, all_cells, true,
                               quarvane_fuzz::scratch_folder(), error, true);
    std::shared_ptr<Properties> library_properties;
    if (read(builder, library_properties, error) && !error.failed()) build_components(builder);
}

}  // namespace quarvane_fuzz

