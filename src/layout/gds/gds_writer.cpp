#include "layout/gds/gds_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>

#include "core/base/config.h"
#include "core/base/replacing_file.h"
#include "core/base/task_pool.h"
#include "core/geometry/offset.h"
#include "core/geometry/polygon.h"
#include "core/geometry/triangulation.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/placement.h"
#include "core/hierarchy/reference.h"
#include "core/hierarchy/unique_names.h"
#include "core/paths/path.h"
#include "layout/event_sink.h"
#include "layout/gds/gds_reader.h"
#include "layout/gds/gds_records.h"

namespace zolt::layout {

namespace {

struct GdsPiece;

class GdsExport : public GdsWriter {
public:
    using GdsWriter::GdsWriter;

    bool write_polygon(const Polygon& polygon, Layer layer);
    bool write_triangles(const Polygon& polygon, Layer layer, const std::shared_ptr<Properties>& properties);
    bool write_structure(const Structure& structure, Layer layer);
    bool write_path(const Path& path, Layer layer, bool& handled);
    bool write_reference(const Reference& reference);
    bool write_label(const Label& label, Layer layer);
    bool write_component(const Component& component);
    bool write_piece(GdsPiece& piece);
    // Bytes encoded elsewhere, through this writer's buffer.
    bool append(const std::vector<std::uint8_t>& bytes);
    // The map of the writer that a piece's writer works for (its own is then empty).
    const ExportMap* shared_export_map = nullptr;
    // A piece encoded beside others stops before the first shape whose writing fills a cache of
    // the shape (a path sampled or outlined, a circle): the same shape may sit in another piece.
    // Such a piece is encoded again on the writer's thread, where no other piece runs.
    bool avoid_caches = false;
    bool deferred = false;

private:
    // Stops the piece (false, with no error) for the writer's thread to encode it again.
    bool defer() {
        deferred = true;
        return false;
    }
    bool write_boundary(const std::vector<IntVector>& ring, Layer layer, const std::shared_ptr<Properties>& properties);
    // A placement whose origin fits 64 bits takes the plain integer rounding; one in an array
    // whose offsets may not fit takes the big integer one.
    template <class Coordinate>
    bool write_sref(const std::string& name, const Reference& reference, const Coordinate& x, const Coordinate& y);
    // The target met last: references come in runs of one target.
    const Component* last_target = nullptr;
    const std::string* last_target_name = nullptr;
    bool needs_fracture(std::size_t vertices) const { return fracture_limit >= 5 && vertices > fracture_limit; }
};

bool GdsExport::write_boundary(const std::vector<IntVector>& ring, Layer layer,
                               const std::shared_ptr<Properties>& properties) {
    return write_empty_record(GdsBoundary) && write_tag_record(GdsLayer, layer.layer) &&
           write_tag_record(GdsDatatype, layer.datatype) && write_points(ring, 1) && write_properties(properties) &&
           write_empty_record(GdsEndel);
}

bool GdsExport::write_triangles(const Polygon& polygon, Layer layer, const std::shared_ptr<Properties>& properties) {
    Triangulation mesh;
    triangulate_polygon(mesh, polygon);
    if (mesh.triangles.empty()) {
        error.error("Unable to fracture polygon for GDSII export");
        return false;
    }
    std::vector<IntVector> triangle(3);
    for (const auto& t : mesh.triangles) {
        for (int k = 0; k < 3; ++k) triangle[k] = mesh.vertices[t[k]];
        if (!write_boundary(triangle, layer, properties)) return false;
    }
    return true;
}

bool GdsExport::write_polygon(const Polygon& polygon, Layer layer) {
    if (polygon.holes.empty()) {
        if (needs_fracture(polygon.vertices.size())) return write_triangles(polygon, layer, polygon.properties);
        if (polygon.vertices.size() >= 3) return write_boundary(polygon.vertices, layer, polygon.properties);
        return true;
    }
    ErrorHandler scratch;
    const std::vector<Polygon> pieces = union_polytree(std::vector<Polygon>{Polygon(polygon)}, scratch);
    if (pieces.empty()) {
        error.error("Unable to remove polygon holes for GDSII export");
        return false;
    }
    for (const Polygon& piece : pieces) {
        if (!piece.holes.empty() || needs_fracture(piece.vertices.size())) {
            if (!write_triangles(piece, layer, polygon.properties)) return false;
        } else if (piece.vertices.size() >= 3) {
            if (!write_boundary(piece.vertices, layer, polygon.properties)) return false;
        }
    }
    return true;
}

// A centre line of width 0 has no outline to write: it stays a path whatever the export asks,
// and its caps and joins, which cover nothing, do not keep it from being one.
bool centre_line(const Path& path) {
    return path.end_width == 0 && path.has_uniform_constant_width() && !path.has_offset();
}

bool zero_width_path(const Structure& structure) {
    return structure.kind == PathKind && centre_line(static_cast<const Path&>(structure));
}

bool GdsExport::write_path(const Path& path, Layer layer, bool& handled) {
    handled = false;
    if (!centre_line(path) && (path.round_caps[0] != path.round_caps[1] || !path.has_uniform_constant_width() ||
                               path.has_offset() || !path.is_plain_polyline()))
        return true;
    handled = true;
    std::vector<IntVector> points;
    if (!path.straight_center_line(points)) {
        if (avoid_caches) return defer();
        path.sample_vertices(points, true, error, 0.0, 1.0);
        if (error.failed()) return false;
    }
    if (points.empty()) return true;
    if (points.size() == 1) {
        if (avoid_caches) return defer();
        const Polygon outline = path.to_polygon(error);
        if (error.failed()) return false;
        return write_polygon(outline, layer);
    }
    std::uint16_t type = PathExtended;
    if (path.round_caps[0])
        type = PathRound;
    else if (path.cap_extensions[0] == 0.5 && path.cap_extensions[1] == 0.5)
        type = PathHalfWidth;
    else if (path.cap_extensions[0] == 0.0 && path.cap_extensions[1] == 0.0)
        type = PathFlush;
    std::int32_t width = 0;
    const BigInt signed_width = path.scale_profile ? BigInt(path.end_width) : -BigInt(path.end_width);
    if (!gds_coordinate_from_integer(*this, signed_width, width)) return false;
    if (!write_empty_record(GdsPath) || !write_tag_record(GdsLayer, layer.layer) ||
        !write_tag_record(GdsDatatype, layer.datatype) || !write_int16_record(GdsPathtype, type, GdsInt16) ||
        !write_int32_record(GdsWidth, static_cast<std::uint32_t>(width)))
        return false;
    if (type == PathExtended) {
        const double w = std::fabs(static_cast<double>(path.end_width));
        std::int32_t begin = 0;
        std::int32_t end = 0;
        if (!gds_coordinate_from_real(*this, begin, "GDSII path beginning extension", w * path.cap_extensions[0]) ||
            !gds_coordinate_from_real(*this, end, "GDSII path ending extension", w * path.cap_extensions[1]) ||
            !write_int32_record(GdsBgnextn, static_cast<std::uint32_t>(begin)) ||
            !write_int32_record(GdsEndextn, static_cast<std::uint32_t>(end)))
            return false;
    }
    return write_points(points, 0) && write_properties(path.properties) && write_empty_record(GdsEndel);
}

bool GdsExport::write_structure(const Structure& structure, Layer layer) {
    if (structure.kind == PathKind && (!paths_to_polygons || zero_width_path(structure))) {
        bool handled = false;
        if (!write_path(static_cast<const Path&>(structure), layer, handled)) return false;
        if (handled) return true;
    }
    if (avoid_caches && structure.kind != PolygonKind && structure.kind != RectangleKind) return defer();
    const Polygon polygon = structure.to_polygon(error);
    if (error.failed()) return false;
    return write_polygon(polygon, layer);
}

template <class Coordinate>
bool GdsExport::write_sref(const std::string& name, const Reference& reference, const Coordinate& x,
                           const Coordinate& y) {
    std::int32_t gx = 0;
    std::int32_t gy = 0;
    return write_empty_record(GdsSref) && write_string_record(GdsSname, name) &&
           write_transform(reference.x_reflection, reference.rotation, reference.scaling) &&
           gds_coordinate_from_integer(*this, x, gx) && gds_coordinate_from_integer(*this, y, gy) &&
           write_record_header(GdsXy, GdsInt32, 8) && write_int32(static_cast<std::uint32_t>(gx), "GDSII x coordinate") &&
           write_int32(static_cast<std::uint32_t>(gy), "GDSII y coordinate") && write_properties(reference.properties) &&
           write_empty_record(GdsEndel);
}

bool GdsExport::write_reference(const Reference& reference) {
    if (reference.component.get() != last_target || !last_target_name) {
        const ExportMap& map = shared_export_map ? *shared_export_map : export_map;
        const auto entry = map.find(reference.component.get());
        if (entry == map.end()) {
            error.error("GDSII reference target was not prepared for export");
            return false;
        }
        last_target = reference.component.get();
        last_target_name = &entry->second->name;
    }
    const std::string& name = *last_target_name;
    const std::uint32_t columns = reference.repetition.columns;
    const std::uint32_t rows = reference.repetition.rows;
    if (columns == 0 || rows == 0) return true;
    if (std::uint64_t{columns} * rows == 1) return write_sref(name, reference, reference.origin.x, reference.origin.y);
    const BigInt ox = reference.origin.x;
    const BigInt oy = reference.origin.y;
    const BigInt sx = reference.repetition.spacing.x;
    const BigInt sy = reference.repetition.spacing.y;
    if (std::uint64_t{columns} * rows == 1) return write_sref(name, reference, ox, oy);
    const double rotation = reduced_rotation(reference.rotation);
    const double k = std::round(rotation / 90.0);
    // A reader places copy i at the origin plus i times the corner distance over the count, so an
    // AREF keeps every copy on the grid only when the steps are whole grid steps; otherwise each
    // copy is its own SREF at its own rounded position.
    const std::int64_t g = global_config.grid;
    const bool steps_on_grid = g > 0 && (columns == 1 || reference.repetition.spacing.x % g == 0) &&
                               (rows == 1 || reference.repetition.spacing.y % g == 0);
    if (steps_on_grid && std::fabs(90.0 * k - rotation) < 1e-16) {
        const bool odd = std::fmod(std::fabs(k), 2.0) == 1.0;
        const BigInt p1x = odd ? ox : ox + BigInt(columns) * sx;
        const BigInt p1y = odd ? oy + BigInt(rows) * sy : oy;
        const BigInt p2x = odd ? ox + BigInt(columns) * sx : ox;
        const BigInt p2y = odd ? oy : oy + BigInt(rows) * sy;
        const std::uint32_t c = odd ? rows : columns;
        const std::uint32_t r = odd ? columns : rows;
        if (c > 65535 || r > 65535) {
            error.error("GDSII array reference exceeds 65535 columns or rows");
            return false;
        }
        std::int32_t xy[6];
        const BigInt* values[6] = {&ox, &oy, &p1x, &p1y, &p2x, &p2y};
        for (int i = 0; i < 6; ++i)
            if (!gds_coordinate_from_integer(*this, *values[i], xy[i])) return false;
        if (!write_empty_record(GdsAref) || !write_string_record(GdsSname, name) ||
            !write_transform(reference.x_reflection, reference.rotation, reference.scaling) ||
            !write_record_header(GdsColrow, GdsInt16, 4) || !write_int16(static_cast<std::uint16_t>(c), "GDSII array columns") ||
            !write_int16(static_cast<std::uint16_t>(r), "GDSII array rows") || !write_record_header(GdsXy, GdsInt32, 24))
            return false;
        for (int i = 0; i < 6; ++i)
            if (!write_int32(static_cast<std::uint32_t>(xy[i]), i % 2 ? "GDSII y coordinate" : "GDSII x coordinate"))
                return false;
        return write_properties(reference.properties) && write_empty_record(GdsEndel);
    }
    if (!reference.repetition.check_expansion(error)) return false;
    for (std::uint32_t j = 0; j < rows; ++j)
        for (std::uint32_t i = 0; i < columns; ++i)
            if (!write_sref<BigInt>(name, reference, ox + BigInt(i) * sx, oy + BigInt(j) * sy)) return false;
    return true;
}

bool GdsExport::write_label(const Label& label, Layer layer) {
    return write_empty_record(GdsText) && write_tag_record(GdsLayer, layer.layer) &&
           write_tag_record(GdsTexttype, layer.datatype) &&
           write_int16_record(GdsPresentation, static_cast<std::uint16_t>(label.anchor), GdsBitArray) &&
           write_transform(label.x_reflection, label.rotation, label.scaling) &&
           write_points(std::vector<IntVector>{label.origin}, 0) && write_string_record(GdsString, label.text) &&
           write_properties(label.properties) && write_empty_record(GdsEndel);
}

// One item of a component's body, in the order the body is written.
struct BodyItem {
    enum Kind : std::uint8_t { Shape, Text, Placement };
    Kind kind;
    Layer layer;
    const void* item;
};

// A run of one component's body encoded on its own (the structure's head with the first run,
// its ENDSTR with the last), to be written in order with the others.
struct GdsSegment {
    const Component* component = nullptr;
    const std::vector<BodyItem>* items = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool head = false;
    bool tail = false;
};

// Small structures share a piece, a large one is cut into several.
struct GdsPiece {
    std::vector<GdsSegment> segments;
    MemoryOutputStream bytes;
    ErrorHandler error;
    bool ok = false;
    // What the encoding threw (memory running out): thrown again on the writer's thread, in order.
    std::exception_ptr thrown;
    // Stopped before a shape that only the writer's thread may write: encoded again there.
    bool deferred = false;
};

std::vector<BodyItem> body_items(const Component& component) {
    std::vector<BodyItem> items;
    for (const auto& [layer, structures] : component.structures)
        for (const auto& structure : structures) items.push_back({BodyItem::Shape, layer, structure.get()});
    for (const auto& [layer, labels] : component.labels)
        for (const auto& label : labels) items.push_back({BodyItem::Text, layer, label.get()});
    for (const auto& reference : component.references)
        items.push_back({BodyItem::Placement, Layer{}, reference.get()});
    return items;
}

bool GdsExport::write_component(const Component& component) {
    if (!write_record_header(GdsBgnstr, GdsInt16, gds_timestamps_size) || !write_timestamp() ||
        !write_string_record(GdsStrname, component.name))
        return false;
    for (const auto& [layer, structures] : component.structures)
        for (const auto& structure : structures)
            if (write_interrupted(error) || !write_structure(*structure, layer)) return false;
    for (const auto& [layer, labels] : component.labels)
        for (const auto& label : labels)
            if (write_interrupted(error) || !write_label(*label, layer)) return false;
    for (const auto& reference : component.references)
        if (write_interrupted(error) || !write_reference(*reference)) return false;
    return write_empty_record(GdsEndstr);
}

bool GdsExport::write_piece(GdsPiece& piece) {
    for (const GdsSegment& segment : piece.segments) {
        const Component& component = *segment.component;
        if (segment.head && (!write_record_header(GdsBgnstr, GdsInt16, gds_timestamps_size) || !write_timestamp() ||
                             !write_string_record(GdsStrname, component.name)))
            return false;
        const std::vector<BodyItem>& items = *segment.items;
        for (std::size_t i = segment.begin; i < segment.end; ++i) {
            // Asked on the writer's thread only: the pieces of the other threads end with their batch.
            if (write_interrupted(error)) return false;
            const BodyItem& item = items[i];
            bool ok = true;
            switch (item.kind) {
                case BodyItem::Shape:
                    ok = write_structure(*static_cast<const Structure*>(item.item), item.layer);
                    break;
                case BodyItem::Text: ok = write_label(*static_cast<const Label*>(item.item), item.layer); break;
                default: ok = write_reference(*static_cast<const Reference*>(item.item));
            }
            if (!ok) return false;
        }
        if (segment.tail && !write_empty_record(GdsEndstr)) return false;
    }
    return flush_buffer("GDSII structure");
}

bool GdsExport::append(const std::vector<std::uint8_t>& bytes) {
    // A large piece goes to the stream as it is, behind what the buffer holds: one copy fewer.
    if (bytes.size() >= buffer_size)
        return flush_buffer("GDSII library") &&
               stream.write_bytes(bytes.data(), bytes.size(), error, "GDSII library");
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (used == buffer_size && !flush_buffer("GDSII library")) return false;
        const std::size_t take = std::min<std::size_t>(bytes.size() - done, buffer_size - used);
        std::memcpy(buffer.data() + used, bytes.data() + done, take);
        used += take;
        done += take;
    }
    return true;
}

// Every structure of the library in pieces of at most `piece_items` items, encoded side by side
// in windows and written in file order; the first failing piece in that order stops the export
// with its own first error, as writing them one after the other does.
bool write_structures(GdsExport& writer, unsigned threads, std::size_t piece_items) {
    const auto& components = writer.components;
    // A small library is written on this thread: starting the pool costs more than it gives.
    std::size_t total = 0;
    for (const auto& component : components) {
        total += component->references.size();
        for (const auto& [layer, structures] : component->structures) total += structures.size();
    }
    if (total < 32768) threads = 1;
    // One thread writes straight through the writer's buffer: the same bytes without the copies.
    if (threads <= 1) {
        for (const auto& component : components)
            if (!writer.write_component(*component)) return false;
        return true;
    }
    TaskPool pool(threads);
    // Bodies listed for the window's components only: a window holds a bounded share of the library.
    const std::size_t window = std::size_t{threads} * 4;
    std::size_t next_component = 0;
    std::vector<std::vector<BodyItem>> bodies;
    while (next_component < components.size()) {
        bodies.clear();
        std::vector<std::unique_ptr<GdsPiece>> pieces;
        std::size_t planned = 0;
        while (next_component < components.size() && planned < window * piece_items) {
            const Component& component = *components[next_component++];
            bodies.push_back(body_items(component));
            planned += std::max<std::size_t>(1, bodies.back().size());
        }
        // Pieces refer to the bodies, which no longer move.
        std::size_t filled = 0;
        for (std::size_t c = 0; c < bodies.size(); ++c) {
            const Component& component = *components[next_component - bodies.size() + c];
            const std::size_t n = bodies[c].size();
            std::size_t begin = 0;
            do {
                if (pieces.empty() || filled >= piece_items) {
                    pieces.push_back(std::make_unique<GdsPiece>());
                    filled = 0;
                }
                GdsSegment segment;
                segment.component = &component;
                segment.items = &bodies[c];
                segment.begin = begin;
                segment.end = std::min(n, begin + (piece_items - filled));
                segment.head = begin == 0;
                segment.tail = segment.end == n;
                // A structure counts at least one item, so that empty ones are grouped too.
                filled += std::max<std::size_t>(1, segment.end - begin);
                begin = segment.end;
                pieces.back()->segments.push_back(segment);
            } while (begin < n);
        }
        auto encode = [&](std::size_t i, bool beside_others) {
            GdsPiece& piece = *pieces[i];
            GdsExport part(piece.bytes, piece.error);
            part.shared_export_map = &writer.export_map;
            part.paths_to_polygons = writer.paths_to_polygons;
            part.fracture_limit = writer.fracture_limit;
            part.timestamp = writer.timestamp;
            part.avoid_caches = beside_others;
            try {
                piece.ok = part.write_piece(piece) && !piece.error.failed();
                piece.deferred = part.deferred;
            } catch (...) {
                piece.thrown = std::current_exception();
            }
        };
        // Encoded a bounded number at a time (every piece holds its bytes until it is written),
        // the pieces of one batch written in order while the next batch is encoded.
        const std::size_t batch = threads;
        std::size_t base = 0;
        // Named: the pool holds on to the task until wait returns.
        const std::function<void(std::size_t)> task = [&](std::size_t i) { encode(base + i, true); };
        std::size_t first = 0;
        std::size_t count = std::min(batch, pieces.size());
        pool.start(count, task);
        for (;;) {
            pool.wait();
            // The pool is idle: pieces that stopped before a shape of the writer's thread are
            // encoded again here.
            for (std::size_t i = first; i < first + count; ++i) {
                GdsPiece& stopped = *pieces[i];
                if (!stopped.deferred) continue;
                stopped.bytes = MemoryOutputStream{};
                stopped.error = ErrorHandler{};
                stopped.deferred = false;
                encode(i, false);
            }
            const std::size_t next = first + count;
            const std::size_t next_count = std::min(batch, pieces.size() - next);
            if (next_count) {
                base = next;
                pool.start(next_count, task);
            }
            bool ok = true;
            try {
                for (std::size_t i = first; i < first + count && ok; ++i) {
                    GdsPiece& piece = *pieces[i];
                    if (piece.thrown) std::rethrow_exception(piece.thrown);
                    if (write_interrupted(writer.error)) {
                        ok = false;
                        break;
                    }
                    if (!piece.ok) {
                        writer.error.error(std::move(piece.error.message));
                        ok = false;
                        break;
                    }
                    // A warning of the piece is the writer's when nothing came before it.
                    if (piece.error.level == ErrorHandler::warning_level) writer.error.warning(piece.error.message);
                    ok = writer.append(piece.bytes.bytes);
                    pieces[i].reset();
                }
            } catch (...) {
                if (next_count) pool.wait();
                throw;
            }
            if (!ok) {
                if (next_count) pool.wait();
                return false;
            }
            if (!next_count) break;
            first = next;
            count = next_count;
        }
    }
    return true;
}

}  // namespace

bool write_gds(const std::string& file_name, const std::vector<std::shared_ptr<Component>>& components, bool paths_to_polygons,
               std::uint64_t fracture_limit, const std::string& library_name, const ComponentCallback& pre_export,
               ErrorHandler& error) {
    std::vector<std::shared_ptr<Component>> export_list;
    ExportMap export_map;
    if (!make_unique_layout_names(components, export_list, export_map, pre_export, error)) return false;

    // The previous file is replaced only once the new one is complete and on the disk.
    return write_replacing_layout_file(file_name, error, [&](FileOutputStream& stream) {
        GdsExport writer(stream, error);
        writer.components = std::move(export_list);
        writer.export_map = std::move(export_map);
        writer.paths_to_polygons = paths_to_polygons;
        writer.fracture_limit = fracture_limit;
        const std::time_t now = std::time(nullptr);
        if (const std::tm* local = std::localtime(&now)) writer.timestamp = *local;

        Rational user_unit;
        Rational meters;
        const std::int64_t g = global_config.grid;
        bool ok = writer.write_int16_record(GdsHeader, gds_stream_version, GdsInt16) &&
                  writer.write_record_header(GdsBgnlib, GdsInt16, gds_timestamps_size) && writer.write_timestamp() &&
                  writer.write_string_record(GdsLibname, library_name) &&
                  reduce_rational(g, 100000, user_unit, error, "GDSII user unit") &&
                  reduce_rational(g, BigInt(100000000000LL), meters, error, "GDSII database unit") &&
                  writer.write_record_header(GdsUnits, GdsReal8, 16) && writer.write_real(user_unit) &&
                  writer.write_real(meters);
        // Small pieces: every piece in flight holds its encoded bytes, and a few hundred items a piece
        // keep that to a few MiB however large the library.
        ok = ok && write_structures(writer, gds_reader_threads(), 512);
        return ok && writer.write_empty_record(GdsEndlib) && writer.flush_buffer("GDSII library");
    });
}

bool write_component_gds(const std::shared_ptr<Component>& component, const std::string& file_name,
                         bool paths_to_polygons, std::uint64_t fracture_limit, const ComponentCallback& pre_export,
                         ErrorHandler& error) {
    const std::string name = file_name.empty() ? default_layout_filename(component->name) : file_name;
    return write_gds(name, {component}, paths_to_polygons, fracture_limit, component->name, pre_export, error);
}

}  // namespace zolt::layout
