#pragma once
// The one front end that opens layout files: it recognises the format from the first bytes and
// runs the matching reader into an event sink, or builds components from the file.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error_handler.h"
#include "core/base/properties.h"
#include "core/technology/layer.h"
#include "layout/cell_keys.h"
#include "layout/event_sink.h"
#include "layout/streams.h"

namespace zolt {

class Component;
class Technology;
namespace layout {
class CompactZoltBuilder;
}  // namespace layout

using ComponentMap = std::unordered_map<std::string, std::shared_ptr<Component>>;
using LayerSet = std::unordered_set<Layer, LayerHash>;
using layout::CellKeys;

// What a load leaves behind (the builder's placements, groups, tables and names) released on
// threads of their own while the caller goes on with the components; join (or the destructor)
// waits for them. The released storage owns no Python object and is the last owner of nothing
// a caller still holds, so the release touches nothing the caller can see.
class DeferredRelease {
public:
    DeferredRelease() = default;
    ~DeferredRelease() { join(); }
    DeferredRelease(const DeferredRelease&) = delete;
    DeferredRelease& operator=(const DeferredRelease&) = delete;
    // Frees `object` on a new thread, or here when no thread can be had.
    template <class T>
    void release(std::unique_ptr<T> object) {
        std::shared_ptr<T> held(std::move(object));
        // The job is moved, never copied: the new thread holds the only owner.
        start([held = std::move(held)]() mutable { held.reset(); });
    }
    void join();

private:
    void start(std::function<void()>&& job);
    std::vector<std::thread> workers;
};

// Components of a GDSII or OASIS file by cell name; empty on failure (the reason in `error`).
// `cell_keys`, when given, receives the keys of the file's names that are not UTF-8.
ComponentMap load_layout(const std::string& file_name, std::shared_ptr<Properties>& library_properties,
                         std::shared_ptr<Technology> technology, const LayerSet& layer_filter,
                         const std::vector<std::string>& cell_name_filter, bool compact, const std::string& temp_dir,
                         ErrorHandler& error, DeferredRelease* release = nullptr, CellKeys* cell_keys = nullptr);

namespace layout {

// Any sink: true when the reader succeeded and the handler holds no error.
bool read_layout(const std::string& file_name, detail::EventSink& sink,
                 std::shared_ptr<Properties>& library_properties, ErrorHandler& error);

ComponentMap load_gds_components(FileInputStream& stream, const std::string& file_name,
                                 std::shared_ptr<Properties>& library_properties,
                                 std::shared_ptr<Technology> technology, const LayerSet& layer_filter,
                                 const std::vector<std::string>& cell_name_filter, bool compact,
                                 const std::string& temp_dir, ErrorHandler& error,
                                 DeferredRelease* release = nullptr, CellKeys* cell_keys = nullptr);
// The OASIS entry with the same release.
ComponentMap load_oas_components(FileInputStream& stream, const std::string& file_name,
                                 std::shared_ptr<Properties>& library_properties,
                                 std::shared_ptr<Technology> technology, const LayerSet& layer_filter,
                                 const std::vector<std::string>& cell_name_filter, bool compact,
                                 const std::string& temp_dir, ErrorHandler& error, DeferredRelease* release,
                                 CellKeys* cell_keys = nullptr);
// Components from a builder the reader filled, with its warnings; the builder is released
// through `release` when one is given and the read ran on more than one thread.
ComponentMap finish_components(std::unique_ptr<CompactZoltBuilder> builder, ErrorHandler& error,
                               DeferredRelease* release, CellKeys* cell_keys = nullptr);
}  // namespace layout
}  // namespace zolt
