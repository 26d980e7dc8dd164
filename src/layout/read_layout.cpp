#include "layout/read_layout.h"

#include <new>
#include <system_error>
#include <type_traits>

#include "core/hierarchy/component.h"
#include "layout/builder/compact_builder.h"
#include "layout/gds/gds_reader.h"
#include "layout/oasis/oasis_entry.h"

namespace zolt {

namespace layout {

namespace {

// A file that shrank while mapped read as zeros past its new end: nothing made of it stands.
bool check_intact(const FileInputStream& stream, const std::string& file_name, ErrorHandler& error) {
    if (stream.source_intact()) return true;
    error.level = ErrorHandler::error_level;
    error.message = file_name + ": file was truncated while it was read";
    return false;
}

// Memory ran out where no reader names the record: the file and how far the stream got (a file
// read whole, to its end).
[[noreturn]] void throw_out_of_memory(const InputStream& stream, const std::string& file_name, const char* doing) {
    std::uint64_t reached = stream.position;
    if (std::uint64_t size = 0; stream.whole_source(size) && size > reached) reached = size;
    throw ReadOutOfMemory(file_name + " at byte " + std::to_string(reached) + ": out of memory " + doing);
}

}  // namespace

ComponentMap finish_components(std::unique_ptr<CompactZoltBuilder> builder, ErrorHandler& error,
                               DeferredRelease* release, CellKeys* cell_keys) {
    // Compact imports and one-thread reads free their storage on this thread, as they read.
    if (builder->compact || gds_reader_threads() <= 1) release = nullptr;
    builder->deferred_release = release;
    ComponentMap components = build_components(*builder);
    builder->report_warnings(error);
    if (error.failed()) components.clear();
    if (cell_keys) *cell_keys = std::move(builder->cell_keys);
    if (release) {
        // What the caller may still own or see stays here: the technology, and the reader's
        // callback (its captures are the reader's).
        builder->technology.reset();
        builder->describe_element_failure = nullptr;
        builder->deferred_release = nullptr;
        // The largest parts each on a thread of their own, so that the release ends about
        // when the caller has wrapped the components.
        auto apart = [release](auto& member) {
            release->release(std::make_unique<std::remove_reference_t<decltype(member)>>(std::move(member)));
        };
        try {
            apart(builder->cells);
            apart(builder->cell_by_name);
            apart(builder->cell_by_unique_name);
            release->release(std::move(builder));
        } catch (const std::bad_alloc&) {
            // Short of memory: whatever was not handed over is freed here, as the builder goes.
        }
    }
    return components;
}

bool read_layout(const std::string& file_name, detail::EventSink& sink,
                 std::shared_ptr<Properties>& library_properties, ErrorHandler& error) {
    FileInputStream stream(file_name, error);
    if (!stream.file) return false;
    try {
        int format = UnknownLayout;
        if (!stream.sniff_format(format, error)) return false;
        bool ok = false;
        if (format == GdsLayout)
            ok = read_gds(stream, file_name, library_properties, sink, error);
        else
            ok = read_oas(stream, file_name, sink, library_properties, error);
        return check_intact(stream, file_name, error) && ok && !error.failed();
    } catch (const ReadOutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw_out_of_memory(stream, file_name, "reading the file");
    }
}

ComponentMap load_gds_components(FileInputStream& stream, const std::string& file_name,
                                 std::shared_ptr<Properties>& library_properties,
                                 std::shared_ptr<Technology> technology, const LayerSet& layer_filter,
                                 const std::vector<std::string>& cell_name_filter, bool compact,
                                 const std::string& temp_dir, ErrorHandler& error, DeferredRelease* release,
                                 CellKeys* cell_keys) {
    auto builder = std::make_unique<CompactZoltBuilder>(std::move(technology), layer_filter, cell_name_filter,
                                                        compact, temp_dir, error, true);
    // The GDSII reader gives back the pages it read through, and frees little else on the way.
    builder->give_back_during_build = false;
    const bool ok = read_gds(stream, file_name, library_properties, *builder, error);
    if (!check_intact(stream, file_name, error) || !ok) return {};
    return finish_components(std::move(builder), error, release, cell_keys);
}

}  // namespace layout

void DeferredRelease::start(std::function<void()>&& job) {
    try {
        workers.emplace_back(std::move(job));
    } catch (const std::system_error&) {
        // The thread's copy of the job, and what it held, is already gone.
    } catch (const std::bad_alloc&) {
        // The job is still here: what it holds is freed on this thread as `job` goes.
    }
}

void DeferredRelease::join() {
    for (std::thread& worker : workers)
        if (worker.joinable()) worker.join();
    workers.clear();
}

ComponentMap load_layout(const std::string& file_name, std::shared_ptr<Properties>& library_properties,
                         std::shared_ptr<Technology> technology, const LayerSet& layer_filter,
                         const std::vector<std::string>& cell_name_filter, bool compact, const std::string& temp_dir,
                         ErrorHandler& error, DeferredRelease* release, CellKeys* cell_keys) {
    layout::FileInputStream stream(file_name, error);
    if (!stream.file) return {};
    try {
        int format = layout::UnknownLayout;
        if (!stream.sniff_format(format, error)) return {};
        if (format == layout::GdsLayout)
            return layout::load_gds_components(stream, file_name, library_properties, std::move(technology),
                                               layer_filter, cell_name_filter, compact, temp_dir, error, release,
                                               cell_keys);
        ComponentMap components = layout::load_oas_components(stream, file_name, library_properties,
                                                              std::move(technology), layer_filter,
                                                              cell_name_filter, compact, temp_dir, error, release,
                                                              cell_keys);
        if (!layout::check_intact(stream, file_name, error)) return {};
        return components;
    } catch (const ReadOutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        // Past the readers' records: mostly while the components are built from what was read.
        layout::throw_out_of_memory(stream, file_name, "building the components");
    }
}

}  // namespace zolt
