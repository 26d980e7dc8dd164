// The OASIS writer: every name once, in strict tables after the cells with their offsets in
// END; cell bodies written in memory first and stored raw or as one CBLOCK each.
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include <zlib.h>

#include "core/base/config.h"
#include "core/base/interrupt.h"
#include "core/base/replacing_file.h"
#include "core/base/task_pool.h"
#include "core/geometry/circle.h"
#include "core/geometry/offset.h"
#include "core/geometry/polygon.h"
#include "core/geometry/triangulation.h"
#include "core/hierarchy/component.h"
#include "core/hierarchy/label.h"
#include "core/hierarchy/placement.h"
#include "core/hierarchy/reference.h"
#include "core/hierarchy/unique_names.h"
#include "core/paths/path.h"
#include "layout/gds/gds_reader.h"
#include "layout/gds/gds_records.h"
#include "layout/oasis/oasis_entry.h"
#include "layout/oasis/oasis_values.h"

namespace zolt::layout {

// The quotient is truncated toward zero and the remainder keeps the sign of the value, so one
// threshold serves both signs. With a grid of 5, the values 12, 13 and -13 become 2, 3 and -3. The
// result counts grid steps, the unit in which the records carry their coordinates, and `out` is
// left alone on failure.
bool quantize_to_grid(ErrorHandler& error, std::int64_t value, std::int64_t& out) {
    const std::int64_t g = global_config.grid;
    if (g <= 0) {
        error.error("OASIS export requires a positive grid");
        return false;
    }
    std::int64_t q = value / g;
    const std::int64_t r = value % g;
    // Half the grid rounded up, written so that it cannot overflow for a huge grid. The `g % 2`
    // matters: with a grid of 1 the threshold would otherwise be 0 and a remainder of 0 would push
    // each value up by one. A grid of 5 gives 3, and a grid of 4 gives 2, so an exact half moves
    // away from zero.
    const std::int64_t h = g / 2 + g % 2;
    if (r >= h)
        ++q;
    else if (r <= -h)
        --q;
    out = q;
    return true;
}

namespace {

// Bound on the sum of uncompressed and compressed bytes over the CBLOCKs of one file, not for one
// block. write_cblock keeps the running total in the writer's context.
constexpr std::uint64_t max_cblock_work = 536870912;

// Library properties with these names are left out of the file. write_properties and
// gather_properties both consult the same list; if they differed, a name could be written that its
// table does not hold, and write_property would stop the export.
const std::set<std::string> file_skip = {"S_TOP_CELL",
                                         "S_BOUNDING_BOXES_AVAILABLE",
                                         "S_MAX_SIGNED_INTEGER_WIDTH",
                                         "S_MAX_UNSIGNED_INTEGER_WIDTH",
                                         "S_MAX_STRING_LENGTH",
                                         "S_POLYGON_MAX_VERTICES",
                                         "S_PATH_MAX_VERTICES"};
const std::set<std::string> cell_skip = {"S_CELL_OFFSET", "S_BOUNDING_BOX"};
const std::set<std::string> no_skip;

// Scope 0 is the library, 1 a cell, and any other value (the callers pass 2) an element, from
// which nothing is skipped. A property called S_TOP_CELL is thus dropped on the library but kept
// on a shape.
const std::set<std::string>& skip_list(int scope) { return scope == 0 ? file_skip : scope == 1 ? cell_skip : no_skip; }

// One modal variable: the last value written for a field, which later records may leave out while
// it stays the same. It starts invalid, so the first record after a reset writes the field
// whatever its value is, zero included.
template <typename T>
struct Modal {
    bool valid = false;
    T value{};
    // Two invalid states are equal whatever value they still hold. write_large_cell relies on this
    // when it compares the state a run was started from with the state really reached.
    bool operator==(const Modal& other) const { return valid == other.valid && (!valid || value == other.value); }
    // True when the field must be written; the modal value then follows.
    bool change(T v) {
        // The stored value moves on at once, before any byte is written. A caller must therefore
        // ask only when the record is certain to be written or the export to fail; a record
        // dropped after this call would leave the reader with another value than the writer.
        if (valid && value == v) return false;
        valid = true;
        value = v;
        return true;
    }
};

// State of one export. write_oas fills the cells, numbers and name tables before the first byte
// goes out; from then on the encoders read them from several threads without a lock. The table
// offsets and the CBLOCK total still change while writing, and only on the writer's thread.
struct OasWriterContext {
    std::vector<std::shared_ptr<Component>> components;
    // Leads from a component as a reference names it to the instance that is exported in its
    // place. The cell numbers are keyed by the exported instance, so finding the number of a
    // target takes both maps.
    ExportMap export_instances;
    bool paths_to_polygons = false;
    std::uint8_t compression_level = 0;
    std::shared_ptr<Properties> library_properties;
    ErrorHandler* error = nullptr;
    // The number of a cell is its index in `components`. The CELL record, the placements and the
    // CELLNAME table at the end of the file must agree on it, so the order of `components` must
    // not change once this map is filled.
    std::unordered_map<const Component*, std::uint64_t> cell_numbers;
    // Name to reference number, counted from 0 in each table on its own. Records hold just the
    // number, so a string that was not gathered beforehand cannot be written.
    std::map<std::string, std::uint64_t> text_strings, property_names, property_strings;
    // Positions for the END record, in its order: cell names, text strings, property names,
    // property strings, and two entries that this writer leaves at 0. An entry whose table is
    // empty stays 0 as well.
    std::uint64_t table_offsets[6] = {};
    std::uint64_t cblock_work = 0;
    std::int64_t grid = 0;
};

// The modal variables of a cell's records, reset by each CELL record.
struct ModalState {
    // Shapes and texts keep separate layer variables: a label on layer 5 does not change what the
    // next polygon may leave out.
    Modal<std::uint32_t> layer, datatype, textlayer, texttype;
    Modal<std::uint64_t> textstring, placement_cell;
    bool operator==(const ModalState& other) const {
        return layer == other.layer && datatype == other.datatype && textlayer == other.textlayer &&
               texttype == other.texttype && textstring == other.textstring && placement_cell == other.placement_cell;
    }
};

// What one run of records is encoded with: the file's tables, read only, and state of its own,
// so that runs of a cell and cells of a file can be encoded side by side.
struct OasEncoder {
    // The encoder holds references into the context, so the context must outlive it and its tables
    // must not change meanwhile. The error handler is passed separately, which lets a worker
    // collect messages of its own.
    OasEncoder(const OasWriterContext& file, ErrorHandler& error_)
        : export_instances(file.export_instances),
          cell_numbers(file.cell_numbers),
          text_strings(file.text_strings),
          property_names(file.property_names),
          property_strings(file.property_strings),
          paths_to_polygons(file.paths_to_polygons),
          error(&error_) {}

    const ExportMap& export_instances;
    const std::unordered_map<const Component*, std::uint64_t>& cell_numbers;
    const std::map<std::string, std::uint64_t>& text_strings;
    const std::map<std::string, std::uint64_t>& property_names;
    const std::map<std::string, std::uint64_t>& property_strings;
    const bool paths_to_polygons;
    // A pointer where the tables are references, because CellBatches turns one encoder to a new
    // handler for each batch.
    ErrorHandler* error;
    ModalState modal;
    // Cell number of each reference target met so far: one lookup per placement instead of two.
    std::unordered_map<const Component*, std::uint64_t> target_numbers;
    // Records encoded beside others stop before the first shape whose writing fills a cache of
    // the shape (a path sampled or outlined, a circle outlined): the same shape may be written by
    // another thread. What stopped is encoded again on the writer's thread, where none other runs.
    bool avoid_caches = false;
    // Tells the two meanings of a false result apart. After a failed call the caller looks here
    // first: when set, the bytes made so far are thrown away and the records encoded again;
    // otherwise the handler holds the error.
    bool deferred = false;
    // Stops the records (false, with no error) for the writer's thread to encode them again.
    bool defer() {
        deferred = true;
        return false;
    }
};

bool quantize(OasEncoder& context, std::int64_t value, std::int64_t& out) {
    return quantize_to_grid(*context.error, value, out);
}

// The counterpart of quantize_to_grid for lengths that may be fractional, such as half a path
// width. Halves again go away from zero: with a grid of 5, 12.5 gives 3 and -12.5 gives -3. `what`
// names the quantity in the range error.
bool quantize_length_to_grid(ErrorHandler& error, std::int64_t& out, std::string_view what, double value) {
    const std::int64_t g = global_config.grid;
    if (g <= 0) {
        error.error("OASIS export requires a positive grid");
        return false;
    }
    const long double q = static_cast<long double>(value) / static_cast<long double>(g);
    // The floor is taken of the magnitude and the sign put back, since floor(q + 0.5) alone would
    // turn -2.5 into -2.
    const long double r = q < 0 ? -std::floor(-q + 0.5L) : std::floor(q + 0.5L);
    // Checked before the cast, because converting a value outside the range of int64 is undefined.
    // The lower limit itself fits and is accepted, while the upper one is already one too large
    // and is refused. The finite test also catches NaN, which would pass both comparisons.
    if (!std::isfinite(q) || r < -9223372036854775808.0L || r >= 9223372036854775808.0L) {
        error.error(std::string(what) + " exceeds the OASIS coordinate range");
        return false;
    }
    out = static_cast<std::int64_t>(r);
    return true;
}

// Writes one PROPERTY record with its values. The record belongs to whatever was written just
// before it, so it has to follow its cell or element directly.
bool write_property(OasEncoder& context, OutputStream& out, const std::string& name,
                    const std::vector<PropertyScalar>& values) {
    ErrorHandler& error = *context.error;
    const auto found = context.property_names.find(name);
    if (found == context.property_names.end()) {
        error.error("OASIS property name is missing from its table");
        return false;
    }
    const std::uint64_t n = values.size();
    // The high four bits hold the number of values up to 14, and 15 announces that the number
    // follows as an integer. Two values give an info byte of 0x26; twenty give 0xF6 and then the
    // count 20.
    std::uint8_t info = static_cast<std::uint8_t>((n <= 14 ? n : 15) << 4);
    // These two bits say that the name is given in this record and that it is given as a number
    // into the property-name table.
    info |= 0x04 | 0x02;
    // Marks the property that carries GDSII attributes as a standard one, so two values under that
    // name give 0x27 instead of 0x26.
    if (name == gds_property_key) info |= 0x01;
    if (!write_oasis_unsigned(out, 28, error, "OASIS PROPERTY record") ||
        !write_oasis_byte(out, info, error, "OASIS PROPERTY info") ||
        !write_oasis_unsigned(out, found->second, error, "OASIS PROPNAME reference"))
        return false;
    if (n > 14 && !write_oasis_unsigned(out, n, error, "OASIS property value count")) return false;
    for (const PropertyScalar& value : values) {
        bool ok = true;
        // The sign picks the type: 7 goes out as type 8 with an unsigned integer, -7 as type 9
        // with a signed one. Zero counts as unsigned.
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
            ok = *i >= 0 ? write_oasis_unsigned(out, 8, error, "OASIS unsigned property type") &&
                               write_oasis_unsigned(out, static_cast<std::uint64_t>(*i), error,
                                                    "OASIS unsigned property value")
                         : write_oasis_unsigned(out, 9, error, "OASIS signed property type") &&
                               write_oasis_signed(out, *i, error, "OASIS signed property value");
        } else if (const auto* d = std::get_if<double>(&value)) {
            ok = write_oasis_double(out, *d, error, "OASIS property real");
        } else {
            const auto& text = std::get<std::string>(value);
            // Strings are stored once in a table after the cells and referred to by number. A miss
            // means that gather_properties did not see this value, and the record cannot be
            // completed.
            const auto s = context.property_strings.find(text);
            if (s == context.property_strings.end()) {
                error.error("OASIS property string is missing from its table");
                return false;
            }
            ok = write_oasis_unsigned(out, 14, error, "OASIS binary property-string type") &&
                 write_oasis_unsigned(out, s->second, error, "OASIS PROPSTRING reference");
        }
        if (!ok) return false;
    }
    return true;
}

// Writes the properties of one object as PROPERTY records, one for each entry in the value list of
// a name. An entry that is an array becomes one record with several values, a plain scalar a
// record with one. A null pointer stands for no properties and succeeds.
bool write_properties(OasEncoder& context, OutputStream& out, const std::shared_ptr<Properties>& properties,
                      int scope) {
    if (!properties) return true;
    const auto& skip = skip_list(scope);
    std::vector<const std::string*> names;
    for (const auto& [name, values] : properties->data)
        if (!skip.count(name)) names.push_back(&name);
    // Sorting by name makes the bytes independent of the order in which the container yields its
    // entries. The pointers refer to keys inside the container, which is not modified here.
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* name : names) {
        const PropertyList& values = properties->data.at(*name);
        // A name without values still gets a record with a count of 0; the loop below would not
        // write one.
        if (values.empty() && !write_property(context, out, *name, {})) return false;
        for (const PropertyValue& value : values) {
            std::vector<PropertyScalar> scalars;
            if (const auto* array = std::get_if<std::vector<PropertyScalar>>(&value))
                scalars = *array;
            else
                std::visit(
                    [&](const auto& v) {
                        // The visitor is compiled for the array alternative as well, where pushing
                        // a vector into a list of scalars would not compile. The branch above has
                        // already handled that case at run time.
                        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::vector<PropertyScalar>>)
                            scalars.push_back(v);
                    },
                    value);
            if (!write_property(context, out, *name, scalars)) return false;
        }
    }
    return true;
}

// Property names and strings of one object for the tables, the skip list applied.
bool gather_properties(const std::shared_ptr<Properties>& properties, int scope, std::set<std::string>& names,
                       std::set<std::string>& strings, ErrorHandler& error) {
    if (!properties) return true;
    // The collecting function knows nothing of skip lists, so it is handed a filtered copy. The
    // filter must be the one of write_properties: a name skipped there but gathered here would
    // leave an unused table entry, and the reverse would fail the export.
    auto filtered = std::make_shared<Properties>();
    for (const auto& [name, values] : properties->data)
        if (!skip_list(scope).count(name)) filtered->data.emplace(name, values);
    return collect_oasis_property_strings(filtered, names, strings, error);
}

// Decides which of layer and datatype the next shape record must spell out, and records them as
// written. Call it once per record, after the last point where the record may still be dropped,
// and use the result both in the info byte and for the fields. A first shape on 3/0 gives 3, the
// next on 3/0 gives 0, and one on 3/5 gives 2.
std::uint8_t layer_bits(OasEncoder& context, Layer layer) {
    std::uint8_t bits = 0;
    if (context.modal.layer.change(layer.layer)) bits |= 1;
    if (context.modal.datatype.change(layer.datatype)) bits |= 2;
    return bits;
}

// Whether the ring encloses no area, in 128-bit sums while they cannot wrap and exactly after.
bool twice_area_is_zero(const std::vector<IntVector>& ring) {
    Int128 sum = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const IntVector& a = ring[i];
        const IntVector& b = ring[(i + 1) % ring.size()];
        Int128 ab = 0, ba = 0, term = 0;
        // Any operation that leaves the 128-bit range drops the partial sum, and the whole ring is
        // summed again from its first point in exact integers. The fast path covers ordinary
        // coordinates without paying for big numbers.
        if (__builtin_mul_overflow(static_cast<Int128>(a.x), static_cast<Int128>(b.y), &ab) ||
            __builtin_mul_overflow(static_cast<Int128>(b.x), static_cast<Int128>(a.y), &ba) ||
            __builtin_sub_overflow(ab, ba, &term) || __builtin_add_overflow(sum, term, &sum)) {
            BigInt exact = 0;
            for (std::size_t k = 0; k < ring.size(); ++k) {
                const IntVector& p = ring[k];
                const IntVector& q = ring[(k + 1) % ring.size()];
                exact += BigInt(p.x) * q.y - BigInt(q.x) * p.y;
            }
            return exact == 0;
        }
    }
    return sum == 0;
}

// Each point relative to the first, refused when a difference leaves the coordinate range.
bool deltas_from_first(const std::vector<IntVector>& points, std::vector<IntVector>& deltas, ErrorHandler& error) {
    deltas.reserve(points.size());
    for (const IntVector& p : points) {
        // The difference of two 64-bit values can need 65 bits, so it is taken in 128 bits and
        // tested before being narrowed. The first entry is always (0, 0): the points (10, 10) and
        // (15, 10) give (0, 0) and (5, 0).
        const Int128 dx = static_cast<Int128>(p.x) - points[0].x;
        const Int128 dy = static_cast<Int128>(p.y) - points[0].y;
        if (dx < INT64_MIN || dx > INT64_MAX || dy < INT64_MIN || dy > INT64_MAX) {
            error.error("OASIS point-list delta exceeds the supported range");
            return false;
        }
        deltas.push_back(IntVector{static_cast<std::int64_t>(dx), static_cast<std::int64_t>(dy)});
    }
    return true;
}

// Writes one ring without holes as a RECTANGLE or POLYGON record followed by its properties. The
// vertices are rounded first and the shape is judged on what is left, so two nearby shapes of the
// same kind can end in different records.
bool write_ring(OasEncoder& context, OutputStream& out, const std::vector<IntVector>& source, Layer layer,
                const std::shared_ptr<Properties>& properties) {
    ErrorHandler& error = *context.error;
    std::vector<IntVector> ring;
    ring.reserve(source.size());
    for (const IntVector& p : source) {
        IntVector q;
        if (!quantize(context, p.x, q.x) || !quantize(context, p.y, q.y)) return false;
        // Vertices that fall on the same grid point as the one before are merged. With a grid of
        // 10, the corners at x = 101 and x = 103 both become 10.
        if (ring.empty() || !(ring.back() == q)) ring.push_back(q);
    }
    // The list may repeat its first point at the end, or get there by rounding. One removal is
    // enough: neighbours already differ, so the new last point cannot equal the first.
    if (ring.size() >= 2 && ring.back() == ring.front()) ring.pop_back();
    // A ring that shrank to one or two points is dropped without an error and before layer_bits,
    // so the modal state stays what the reader has. With three or more points left but no area,
    // the export is refused instead.
    if (ring.size() < 3) return true;
    if (twice_area_is_zero(ring)) {
        error.error("OASIS polygon is degenerate after grid quantization");
        return false;
    }
    bool ok = true;
    if (ring.size() == 4) {
        std::int64_t x0 = ring[0].x, x1 = ring[0].x, y0 = ring[0].y, y1 = ring[0].y;
        for (const IntVector& p : ring) {
            x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
        }
        // Four vertices, each on a corner of the bounding box, are taken for a rectangle. Such
        // corners could also be joined crosswise, but that ring has no area and was refused above,
        // so winding and starting corner do not matter here.
        bool box = true;
        for (const IntVector& p : ring)
            if ((p.x != x0 && p.x != x1) || (p.y != y0 && p.y != y1)) box = false;
        if (box) {
            // Subtracted as unsigned integers, because the width may exceed the signed range: from
            // -2^63 to 2^63 - 1 it is 2^64 - 1, which still fits.
            const std::uint64_t w = static_cast<std::uint64_t>(x1) - static_cast<std::uint64_t>(x0);
            const std::uint64_t h = static_cast<std::uint64_t>(y1) - static_cast<std::uint64_t>(y0);
            const std::uint8_t bits = layer_bits(context, layer);
            const bool square = w == h;
            // The fixed bits announce width, x and y. A square sets 0x80 and leaves its height
            // out; any other box sets 0x20 and writes it. A first 10 by 10 square on a new layer
            // gives 0xDB, and a 10 by 20 box after it on the same layer gives 0x78.
            std::uint8_t info = static_cast<std::uint8_t>(0x40 | 0x10 | 0x08 | bits);
            if (square)
                info |= 0x80;
            else
                info |= 0x20;
            ok = write_oasis_unsigned(out, 20, error, "OASIS RECTANGLE record") &&
                 write_oasis_byte(out, info, error, "OASIS RECTANGLE info") &&
                 write_oasis_layer_datatype(out, bits, layer, error) &&
                 write_oasis_unsigned(out, w, error, "OASIS rectangle width") &&
                 (square || write_oasis_unsigned(out, h, error, "OASIS rectangle height")) &&
                 write_oasis_xy(out, x0, y0, error, "OASIS rectangle position");
            return ok && write_properties(context, out, properties, 2);
        }
    }
    std::vector<IntVector> deltas;
    // Done before layer_bits, so the modal state moves only when the record is about to be
    // written. The position of the record is the first vertex, and the point list gives the others
    // relative to it.
    if (!deltas_from_first(ring, deltas, error)) return false;
    const std::uint8_t bits = layer_bits(context, layer);
    ok = write_oasis_unsigned(out, 21, error, "OASIS POLYGON record") &&
         write_oasis_byte(out, static_cast<std::uint8_t>(0x20 | 0x10 | 0x08 | bits), error, "OASIS POLYGON info") &&
         write_oasis_layer_datatype(out, bits, layer, error) &&
         write_oasis_point_list(out, deltas, true, oasis_max_points, error) &&
         write_oasis_xy(out, ring[0].x, ring[0].y, error, "OASIS polygon position");
    return ok && write_properties(context, out, properties, 2);
}

// The last resort for a piece that still has holes: the area is covered with triangles, each
// written as a ring of its own and carrying a copy of the properties.
bool write_triangles(OasEncoder& context, OutputStream& out, const Polygon& polygon, Layer layer,
                     const std::shared_ptr<Properties>& properties) {
    Triangulation mesh;
    triangulate_polygon(mesh, polygon);
    if (mesh.triangles.empty()) {
        context.error->error("Unable to remove polygon holes for OASIS export");
        return false;
    }
    std::vector<IntVector> triangle(3);
    for (const auto& t : mesh.triangles) {
        for (int k = 0; k < 3; ++k) triangle[k] = mesh.vertices[t[k]];
        if (!write_ring(context, out, triangle, layer, properties)) return false;
    }
    return true;
}

// The records written here hold a single ring, so a polygon with holes has to be taken apart
// first. The union may return pieces without holes, which go out as rings, or pieces that still
// have some, which are cut into triangles. Each piece repeats the properties of the whole.
bool write_polygon(OasEncoder& context, OutputStream& out, const Polygon& polygon, Layer layer,
                   const std::shared_ptr<Properties>& properties) {
    if (polygon.holes.empty()) return write_ring(context, out, polygon.vertices, layer, properties);
    // Messages of the union stay in this local handler and are not passed on. An empty result is
    // what counts as failure, and it gets a message of its own.
    ErrorHandler scratch;
    const std::vector<Polygon> pieces = union_polytree(std::vector<Polygon>{Polygon(polygon)}, scratch);
    if (pieces.empty()) {
        context.error->error("Unable to normalize polygon holes for OASIS export");
        return false;
    }
    for (const Polygon& piece : pieces) {
        const bool ok = piece.holes.empty() ? write_ring(context, out, piece.vertices, layer, properties)
                                            : write_triangles(context, out, piece, layer, properties);
        if (!ok) return false;
    }
    return true;
}

// Writes a full circle with its centre and radius in grid steps. write_structure has already made
// sure that both radii are equal and that there is no hole or sector.
bool write_circle(OasEncoder& context, OutputStream& out, const Circle& circle, Layer layer) {
    ErrorHandler& error = *context.error;
    std::int64_t x = 0, y = 0, r = 0;
    if (!quantize(context, circle.center.x, x) || !quantize(context, circle.center.y, y) ||
        !quantize_length_to_grid(error, r, "OASIS circle radius", std::fabs(static_cast<double>(circle.radius.x))))
        return false;
    // A radius below half a grid step rounds to 0, and the circle is left out without an error. As
    // layer_bits has not run yet, the modal state is untouched.
    if (r == 0) return true;
    const std::uint8_t bits = layer_bits(context, layer);
    return write_oasis_unsigned(out, 27, error, "OASIS CIRCLE record") &&
           write_oasis_byte(out, static_cast<std::uint8_t>(0x20 | 0x10 | 0x08 | bits), error, "OASIS CIRCLE info") &&
           write_oasis_layer_datatype(out, bits, layer, error) &&
           write_oasis_unsigned(out, static_cast<std::uint64_t>(r), error, "OASIS circle radius") &&
           write_oasis_xy(out, x, y, error, "OASIS circle position") &&
           write_properties(context, out, circle.properties, 2);
}

// Writes a path as a PATH record of centre line, half-width and end extensions, or as its outline
// when it has round caps, which the extension schemes below cannot describe.
bool write_path(OasEncoder& context, OutputStream& out, const Path& path, Layer layer) {
    ErrorHandler& error = *context.error;
    // Round caps of a centre line of width 0 cover nothing: it goes out as a flush path.
    if ((path.round_caps[0] || path.round_caps[1]) && path.end_width != 0) {
        // Deferring comes before the outline is made, because making it fills a cache inside the
        // path that another thread may be using. The same holds for the sampling further down.
        if (context.avoid_caches) return context.defer();
        const Polygon outline = path.to_polygon(error);
        if (error.failed()) return false;
        return write_polygon(context, out, outline, layer, path.properties);
    }
    std::vector<IntVector> sampled;
    if (!path.straight_center_line(sampled)) {
        if (context.avoid_caches) return context.defer();
        path.sample_vertices(sampled, true, error, 0.0, 1.0);
        if (error.failed()) return false;
    }
    std::vector<IntVector> points;
    for (const IntVector& p : sampled) {
        IntVector q;
        if (!quantize(context, p.x, q.x) || !quantize(context, p.y, q.y)) return false;
        // As in write_ring, points that round to the same place are merged, so a short path can
        // shrink to a single point.
        if (points.empty() || !(points.back() == q)) points.push_back(q);
    }
    if (points.empty()) return true;
    std::vector<IntVector> deltas;
    if (!deltas_from_first(points, deltas, error)) return false;
    // A path of zero length has one point; an empty delta list is refused by other readers, so
    // it goes out as one zero delta, which reads back as the same single point.
    if (deltas.size() == 1) deltas.push_back(IntVector{0, 0});
    // The record holds half the width. A width of 101 on a grid of 1 gives 50.5 and is written as
    // 51, so an odd width comes back one step wider. The sign of the width is dropped.
    const double width = std::fabs(static_cast<double>(path.end_width));
    std::int64_t half = 0;
    if (!quantize_length_to_grid(error, half, "OASIS path half-width", width * 0.5)) return false;
    // Scheme 10 stands for both ends extended by half the width, 5 for both ends flush, and 15 for
    // two explicit lengths that follow. Factors of 0.25 and 0 on a width of 100 with a grid of 1
    // match neither short form and give 15 with the lengths 25 and 0.
    std::uint64_t scheme = 15;
    std::int64_t begin = 0, end = 0;
    if (path.cap_extensions[0] == 0.5 && path.cap_extensions[1] == 0.5)
        scheme = 10;
    else if (path.cap_extensions[0] == 0.0 && path.cap_extensions[1] == 0.0)
        scheme = 5;
    else if (!quantize_length_to_grid(error, begin, "OASIS path start extension", path.cap_extensions[0] * width) ||
             !quantize_length_to_grid(error, end, "OASIS path end extension", path.cap_extensions[1] * width))
        return false;
    // The modal state changes here, after the last test that could end the path without a record.
    const std::uint8_t bits = layer_bits(context, layer);
    return write_oasis_unsigned(out, 22, error, "OASIS PATH record") &&
           write_oasis_byte(out, static_cast<std::uint8_t>(0x80 | 0x40 | 0x20 | 0x10 | 0x08 | bits), error,
                            "OASIS PATH info") &&
           write_oasis_layer_datatype(out, bits, layer, error) &&
           write_oasis_unsigned(out, static_cast<std::uint64_t>(half), error, "OASIS path half-width") &&
           write_oasis_unsigned(out, scheme, error, "OASIS path extension scheme") &&
           (scheme != 15 || (write_oasis_signed(out, begin, error, "OASIS path start extension") &&
                             write_oasis_signed(out, end, error, "OASIS path end extension"))) &&
           write_oasis_point_list(out, deltas, false, oasis_max_points, error) &&
           write_oasis_xy(out, points[0].x, points[0].y, error, "OASIS path position") &&
           write_properties(context, out, path.properties, 2);
}

// A centre line of width 0 has no outline to write: it stays a path whatever the export asks,
// and its caps and joins, which cover nothing, do not keep it from being one.
bool zero_width_path(const Path& path) {
    return path.end_width == 0 && path.has_uniform_constant_width() && !path.has_offset();
}

// Picks the most compact record that still describes the shape exactly, and falls back to its
// polygon. The tests run from special to general, so a path or circle that misses its conditions
// ends in the outline at the bottom.
bool write_structure(OasEncoder& context, OutputStream& out, const Structure& structure, Layer layer) {
    if (structure.kind == PathKind &&
        (!context.paths_to_polygons || zero_width_path(static_cast<const Path&>(structure)))) {
        const auto& path = static_cast<const Path&>(structure);
        // A PATH record has one width and one centre line, so the path must have constant width,
        // no offset, matching caps and plain segments. One that bends, tapers or is offset is
        // written as an outline.
        if (zero_width_path(path) || (path.round_caps[0] == path.round_caps[1] && path.has_uniform_constant_width() &&
                                      !path.has_offset() && path.is_plain_polyline()))
            return write_path(context, out, path, layer);
    }
    if (structure.kind == CircleKind) {
        const auto& circle = static_cast<const Circle&>(structure);
        // CIRCLE stands for a full disc. An ellipse, a ring or a slice, whose two sector angles
        // differ, becomes a polygon instead.
        if (circle.radius.x == circle.radius.y && circle.inner_radius.x == 0 && circle.inner_radius.y == 0 &&
            circle.sector[0] == circle.sector[1])
            return write_circle(context, out, circle, layer);
    }
    // A polygon is written as it stands: its copy would be thrown away at once.
    if (structure.kind == PolygonKind)
        return write_polygon(context, out, static_cast<const Polygon&>(structure), layer, structure.properties);
    // A rectangle makes its polygon without a cache in the shape, so it may be encoded on any
    // thread. Other kinds that get this far wait for the writer's thread.
    if (context.avoid_caches && structure.kind != RectangleKind) return context.defer();
    const Polygon polygon = structure.to_polygon(*context.error);
    if (context.error->failed()) return false;
    return write_polygon(context, out, polygon, layer, structure.properties);
}

// Writes the repetition part of a placement. The caller makes sure that columns and rows are at
// least 1, that their product is at least 2 and that the steps lie on the grid; the unsigned
// subtractions of 1 and 2 below depend on it.
bool write_repetition(OasEncoder& context, OutputStream& out, const Reference& reference) {
    ErrorHandler& error = *context.error;
    const std::uint32_t columns = reference.repetition.columns;
    const std::uint32_t rows = reference.repetition.rows;
    if (std::uint64_t{columns} * rows > oasis_max_instances) {
        error.error("OASIS repetition exceeds the configured instance bound");
        return false;
    }
    std::int64_t sx = 0, sy = 0;
    if (!quantize(context, reference.repetition.spacing.x, sx) || !quantize(context, reference.repetition.spacing.y, sy))
        return false;
    // The last copy lies columns - 1 steps away from the first. The product is formed without a
    // size limit, since a 32-bit count times a 64-bit step can overflow.
    if (!fits_int64(BigInt(columns - 1) * sx) || !fits_int64(BigInt(rows - 1) * sy)) {
        error.error("OASIS repetition endpoint exceeds the coordinate range");
        return false;
    }
    // A full grid of copies. Counts are stored less 2, so 5 columns are written as 3. Type 1 holds
    // plain unsigned steps; as soon as one step is negative, type 8 gives both as displacements.
    if (columns >= 2 && rows >= 2) {
        if (sx >= 0 && sy >= 0)
            return write_oasis_unsigned(out, 1, error, "OASIS rectangular repetition type") &&
                   write_oasis_unsigned(out, columns - 2, error, "OASIS repetition columns") &&
                   write_oasis_unsigned(out, rows - 2, error, "OASIS repetition rows") &&
                   write_oasis_unsigned(out, static_cast<std::uint64_t>(sx), error, "OASIS repetition x-space") &&
                   write_oasis_unsigned(out, static_cast<std::uint64_t>(sy), error, "OASIS repetition y-space");
        return write_oasis_unsigned(out, 8, error, "OASIS regular repetition type") &&
               write_oasis_unsigned(out, columns - 2, error, "OASIS repetition columns") &&
               write_oasis_unsigned(out, rows - 2, error, "OASIS repetition rows") &&
               write_oasis_general_delta(out, sx, 0, error) && write_oasis_general_delta(out, 0, sy, error);
    }
    // A single row or column. Types 2 and 3 hold an unsigned step along x or y, and type 9 a
    // displacement for a negative one. Five columns at -20 on a grid of 10 give type 9, the count
    // 3 and the displacement (-2, 0).
    const bool along_columns = columns >= 2;
    const std::uint32_t d = along_columns ? columns : rows;
    const std::int64_t s = along_columns ? sx : sy;
    if (s >= 0)
        return write_oasis_unsigned(out, along_columns ? 2 : 3, error, "OASIS uniform repetition type") &&
               write_oasis_unsigned(out, d - 2, error, "OASIS repetition dimension") &&
               write_oasis_unsigned(out, static_cast<std::uint64_t>(s), error, "OASIS repetition space");
    return write_oasis_unsigned(out, 9, error, "OASIS linear repetition type") &&
           write_oasis_unsigned(out, d - 2, error, "OASIS repetition dimension") &&
           write_oasis_general_delta(out, along_columns ? BigInt(s) : BigInt(0), along_columns ? BigInt(0) : BigInt(s),
                                     error);
}

bool write_placement(OasEncoder& context, OutputStream& out, const Reference& reference);

// A repetition step is written in grid units; one off the grid would move copy k by k times the
// rounding. Such an array goes out as one placement per copy, each at its own rounded position,
// as the GDSII writer spells it out.
bool steps_on_grid(const zolt::Repetition& repetition) {
    // The step of a direction with fewer than two copies is not used and so not tested. With a
    // grid of 10 and a spacing of 25, the step would round to 3 and copy 4 would land at 12, while
    // its own position of 100 rounds to 10.
    const std::int64_t g = global_config.grid;
    return g > 0 && (repetition.columns < 2 || repetition.spacing.x % g == 0) &&
           (repetition.rows < 2 || repetition.spacing.y % g == 0);
}

// Writes each copy of an array as a placement of its own through write_placement, which rounds it
// separately. The cell number is written at most for the first copy, as the modal value then holds
// it; the properties are repeated on each.
bool write_placement_copies(OasEncoder& context, OutputStream& out, const Reference& reference) {
    ErrorHandler& error = *context.error;
    const zolt::Repetition& repetition = reference.repetition;
    if (repetition.count() > oasis_max_instances) {
        error.error("OASIS repetition exceeds the configured instance bound");
        return false;
    }
    Reference single(reference);
    // The default repetition has to stand for exactly one copy: with two or more, write_placement
    // could come back here without end, and with none it would write nothing.
    single.repetition = zolt::Repetition{};
    for (std::uint32_t j = 0; j < repetition.rows; ++j) {
        for (std::uint32_t i = 0; i < repetition.columns; ++i) {
            // Origin plus a multiple of the spacing may leave the 64-bit range, so the sum is
            // exact and is tested before the narrowing casts.
            const BigInt x = BigInt(reference.origin.x) + BigInt(i) * repetition.spacing.x;
            const BigInt y = BigInt(reference.origin.y) + BigInt(j) * repetition.spacing.y;
            if (!fits_int64(x) || !fits_int64(y)) {
                error.error("OASIS repetition endpoint exceeds the coordinate range");
                return false;
            }
            single.origin = {static_cast<long>(x), static_cast<long>(y)};
            if (!write_placement(context, out, single)) return false;
        }
    }
    return true;
}

bool write_placement(OasEncoder& context, OutputStream& out, const Reference& reference) {
    ErrorHandler& error = *context.error;
    // An array without columns or rows places nothing. It leaves no record and no change of the
    // modal cell, which is one of the cases where the state expected by expected_starts is not the
    // one found.
    if (reference.repetition.columns == 0 || reference.repetition.rows == 0) return true;
    if (reference.repetition.count() >= 2 && !steps_on_grid(reference.repetition))
        return write_placement_copies(context, out, reference);
    // The key is the component as the reference holds it, not the exported instance, so a hit
    // saves both lookups below. Cell numbers hold for the whole file, and so this cache need not
    // be cleared between cells.
    auto number = context.target_numbers.find(reference.component.get());
    if (number == context.target_numbers.end()) {
        const auto instance = context.export_instances.find(reference.component.get());
        if (instance == context.export_instances.end()) {
            error.error("OASIS reference target was not prepared for export");
            return false;
        }
        const auto found = context.cell_numbers.find(instance->second.get());
        if (found == context.cell_numbers.end()) {
            error.error("OASIS reference target is missing from the cell table");
            return false;
        }
        number = context.target_numbers.emplace(reference.component.get(), found->second).first;
    }
    // Written as a negated comparison so that a NaN magnification is refused together with zero
    // and negative ones.
    if (!(reference.scaling > 0) || !std::isfinite(reference.scaling) || !std::isfinite(reference.rotation)) {
        error.error("OASIS placement transform must have positive finite magnification and finite rotation");
        return false;
    }
    const double rotation = reduced_rotation(reference.rotation);
    std::int64_t x = 0, y = 0;
    if (!quantize(context, reference.origin.x, x) || !quantize(context, reference.origin.y, y)) return false;
    const bool repeated = reference.repetition.count() >= 2;
    // The nearest number of quarter turns. Without magnification and within a tiny tolerance of
    // that turn, the short record 17 can hold the angle in two bits; otherwise record 18 carries
    // real numbers.
    const double k = std::round(rotation / 90.0);
    const bool simple = reference.scaling == 1.0 && std::fabs(rotation - 90.0 * k) <= 1e-16;
    std::uint8_t info = 0x20 | 0x10;
    if (repeated) info |= 0x08;
    if (reference.x_reflection) info |= 0x01;
    const bool named = context.modal.placement_cell.change(number->second);
    // Both bits go together: the cell is given here, and it is given by number. When they are
    // clear the reader takes the cell of the placement before it in this cell.
    if (named) info |= 0xC0;
    if (simple) {
        // The remainder of a negative number is negative in C++, hence the second step. A rotation
        // of -90 gives k = -1, then -1 + 4 = 3 quarter turns, and the info byte gets 3 << 1 = 6.
        const long quarter = ((static_cast<long>(k) % 4) + 4) % 4;
        info |= static_cast<std::uint8_t>(quarter << 1);
    } else {
        // In record 18 these bits do not hold an angle but say which of the two real numbers
        // follow. They are tested again below, so a magnification of 2 without rotation writes one
        // number.
        if (reference.scaling != 1.0) info |= 0x04;
        if (rotation != 0.0) info |= 0x02;
    }
    return write_oasis_unsigned(out, simple ? 17 : 18, error, "OASIS PLACEMENT record") &&
           write_oasis_byte(out, info, error, "OASIS PLACEMENT info") &&
           (!named || write_oasis_unsigned(out, number->second, error, "OASIS CELLNAME reference")) &&
           (simple || !(info & 0x04) ||
            write_oasis_double(out, reference.scaling, error, "OASIS placement magnification")) &&
           (simple || !(info & 0x02) || write_oasis_double(out, rotation, error, "OASIS placement angle")) &&
           write_oasis_xy(out, x, y, error, "OASIS placement position") &&
           (!repeated || write_repetition(context, out, reference)) &&
           write_properties(context, out, reference.properties, 2);
}

// Writes a label as a reference to its string with its own layer variables. The first label of a
// cell gives an info byte of 0x7B with string, layer and type; another with the same three gives
// 0x18 and just the position. The fields must follow in the order used below.
bool write_text(OasEncoder& context, OutputStream& out, const Label& label, Layer layer) {
    ErrorHandler& error = *context.error;
    const auto found = context.text_strings.find(label.text);
    if (found == context.text_strings.end()) {
        error.error("OASIS text is missing from its table");
        return false;
    }
    std::int64_t x = 0, y = 0;
    if (!quantize(context, label.origin.x, x) || !quantize(context, label.origin.y, y)) return false;
    std::uint8_t info = 0x10 | 0x08;
    const bool text = context.modal.textstring.change(found->second);
    const bool text_layer = context.modal.textlayer.change(layer.layer);
    const bool text_type = context.modal.texttype.change(layer.datatype);
    if (text) info |= 0x60;
    if (text_type) info |= 0x02;
    if (text_layer) info |= 0x01;
    return write_oasis_unsigned(out, 19, error, "OASIS TEXT record") &&
           write_oasis_byte(out, info, error, "OASIS TEXT info") &&
           (!text || write_oasis_unsigned(out, found->second, error, "OASIS TEXTSTRING reference")) &&
           (!text_layer || write_oasis_unsigned(out, layer.layer, error, "OASIS text layer")) &&
           (!text_type || write_oasis_unsigned(out, layer.datatype, error, "OASIS text type")) &&
           write_oasis_xy(out, x, y, error, "OASIS text position") &&
           write_properties(context, out, label.properties, 2);
}

// The outcome of a compression as a plain value. Workers have no access to the writer's error
// handler, so write_cblock turns it into a message once the turn of the cell has come.
enum class Deflated { done, init_failed, failed, interrupted };

// A body is compressed in pieces of this many bytes, each on its own with the 32 KiB before it
// as its dictionary and ended by a sync flush, the last one finishing the stream: one raw DEFLATE
// stream whose pieces can be compressed side by side, the same whichever thread makes which
// piece. A body of one piece is what one deflate call over it gives.
constexpr std::size_t deflate_piece_bytes = std::size_t{1} << 17;
// The farthest distance DEFLATE can refer back to, so a longer dictionary would not help. It
// matches the window size of 15 bits given to deflateInit2.
constexpr std::size_t deflate_window_bytes = std::size_t{1} << 15;

// Touches nothing but its arguments, so that pieces can be compressed on worker threads.
Deflated deflate_piece(int level, const std::uint8_t* data, std::size_t size, const std::uint8_t* dictionary,
                       std::size_t dictionary_size, bool last, std::vector<std::uint8_t>& result) {
    // Zero-initialised so that zlib uses its own allocation functions. The negative window size
    // asks for raw DEFLATE without header or checksum; with them, the pieces could not be joined
    // into one stream.
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return Deflated::init_failed;
    // The dictionary must be set after the initialisation and before any input. It primes the
    // window with bytes that the reader has already decoded by then, since they end the piece
    // before.
    if (dictionary_size != 0 &&
        deflateSetDictionary(&stream, dictionary, static_cast<uInt>(dictionary_size)) != Z_OK) {
        deflateEnd(&stream);
        return Deflated::failed;
    }
    std::vector<std::uint8_t> buffer(65536);
    std::size_t offset = 0;
    int status = Z_OK;
    do {
        // zlib counts its input in a 32-bit field, so larger input is fed in several rounds.
        const std::size_t piece = std::min<std::size_t>(size - offset, 0xFFFFFFFFu);
        stream.next_in = const_cast<Bytef*>(data + offset);
        stream.avail_in = static_cast<uInt>(piece);
        offset += piece;
        // The sync flush ends a piece on a byte boundary without closing the stream, and this is
        // what lets the next piece be appended to it. Just the last piece ends the stream. An
        // empty body still passes here once and gives a valid empty stream.
        const int flush = offset == size ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH;
        // A completely filled buffer means that more output may be waiting, so deflate is called
        // again with the same flush until it leaves room.
        do {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) break;
            result.insert(result.end(), buffer.data(), buffer.data() + (buffer.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (offset < size && status != Z_STREAM_ERROR);
    deflateEnd(&stream);
    // A finished stream reports Z_STREAM_END and a merely flushed one Z_OK. Any other status means
    // that the piece is incomplete, and its bytes must not be used.
    return status == (last ? Z_STREAM_END : Z_OK) ? Deflated::done : Deflated::failed;
}

// Piece k of a body of `size` bytes starts at k * deflate_piece_bytes; the last is the one that
// reaches the end.
std::size_t deflate_piece_count(std::size_t size) {
    // An empty body counts as one piece, because the stream still has to be finished. 131072 bytes
    // make one piece, 131073 make two, and 300000 make three.
    return size == 0 ? 1 : (size + deflate_piece_bytes - 1) / deflate_piece_bytes;
}

Deflated deflate_piece_of(int level, const std::uint8_t* body, std::size_t size, std::size_t k,
                          std::vector<std::uint8_t>& result) {
    // For a body of 300000 bytes, piece 2 covers bytes 262144 to 300000 and takes the 32768 bytes
    // from 229376 on as its dictionary. Piece 0 has nothing before it and gets none.
    const std::size_t begin = k * deflate_piece_bytes;
    const std::size_t end = std::min(size, begin + deflate_piece_bytes);
    const std::size_t dictionary = std::min(begin, deflate_window_bytes);
    return deflate_piece(level, body + begin, end - begin, body + begin - dictionary, dictionary, end == size, result);
}

// Compresses a whole body on the calling thread, appending piece after piece. A stop request is
// noticed between pieces; `result` then holds an incomplete stream, which write_cblock does not
// write.
Deflated deflate_body(int level, const std::vector<std::uint8_t>& body, std::vector<std::uint8_t>& result) {
    const std::size_t pieces = deflate_piece_count(body.size());
    for (std::size_t k = 0; k < pieces; ++k) {
        if (interrupt_requested_coarse()) return Deflated::interrupted;
        const Deflated deflated = deflate_piece_of(level, body.data(), body.size(), k, result);
        if (deflated != Deflated::done) return deflated;
    }
    return Deflated::done;
}

bool write_cell_header(OasWriterContext& context, OutputStream& out, std::uint64_t number) {
    ErrorHandler& error = *context.error;
    return write_oasis_unsigned(out, 13, error, "OASIS CELL record") &&
           write_oasis_unsigned(out, number, error, "OASIS CELL reference");
}

// The records of one cell, with the modal variables reset as a CELL record resets them.
bool write_cell_body(OasEncoder& context, const Component& component, MemoryOutputStream& body) {
    // Cell numbers already looked up are kept, as they do not depend on the cell; only the modal
    // values start anew.
    context.modal = {};
    // The properties of the cell must come before its first element, or they would belong to that
    // element. The order of shapes, placements and texts after them has to match cell_items, so
    // that large cells come out alike.
    if (!write_properties(context, body, component.properties, 1)) return false;
    ErrorHandler& error = *context.error;
    for (const auto& [layer, structures] : component.structures)
        for (const auto& structure : structures)
            if (write_interrupted(error) || !write_structure(context, body, *structure, layer)) return false;
    for (const auto& reference : component.references)
        if (write_interrupted(error) || !write_placement(context, body, *reference)) return false;
    for (const auto& [layer, labels] : component.labels)
        for (const auto& label : labels)
            if (write_interrupted(error) || !write_text(context, body, *label, layer)) return false;
    return true;
}

// Turns the outcome of a compression into an error or writes the block. Both sizes stand before
// the payload, so the body has to be compressed completely before this is called.
bool write_cblock(OasWriterContext& context, OutputStream& out, std::uint64_t body_size,
                  const std::vector<std::uint8_t>& compressed, Deflated deflated) {
    ErrorHandler& error = *context.error;
    if (deflated == Deflated::init_failed) {
        error.error("Unable to initialize OASIS CBLOCK compression");
        return false;
    }
    if (deflated == Deflated::failed) {
        error.error("Unable to compress OASIS CBLOCK");
        return false;
    }
    if (deflated == Deflated::interrupted) {
        // A handler that already holds an error keeps it.
        if (!error.failed()) error.error(interrupted_message);
        return false;
    }
    const std::uint64_t work = body_size + compressed.size();
    // The total grows only for blocks that pass. A body of 300 MiB that compresses to 50 MiB adds
    // 350 MiB, which leaves 162 MiB of the 512 for the cells after it.
    if (work + context.cblock_work > max_cblock_work) {
        error.error("OASIS CBLOCK exceeds the configured work bound");
        return false;
    }
    context.cblock_work += work;
    return write_oasis_unsigned(out, 34, error, "OASIS CBLOCK record") &&
           write_oasis_unsigned(out, 0, error, "OASIS CBLOCK compression type") &&
           write_oasis_unsigned(out, body_size, error, "OASIS CBLOCK uncompressed size") &&
           write_oasis_unsigned(out, compressed.size(), error, "OASIS CBLOCK compressed size") &&
           out.write_bytes(compressed.data(), compressed.size(), error, "OASIS CBLOCK payload");
}

// Writes one cell from start to end on the calling thread. The CELL record goes out directly,
// outside the block, and a cell without records gets no block at all.
bool write_cell(OasWriterContext& context, OasEncoder& encoder, OutputStream& out, const Component& component,
                std::uint64_t number) {
    ErrorHandler& error = *context.error;
    if (!write_cell_header(context, out, number)) return false;
    MemoryOutputStream body;
    if (!write_cell_body(encoder, component, body)) return false;
    if (body.bytes.empty()) return true;
    if (context.compression_level == 0) return out.write_bytes(body.bytes.data(), body.bytes.size(), error, "OASIS cell body");
    std::vector<std::uint8_t> compressed;
    const Deflated deflated = deflate_body(context.compression_level, body.bytes, compressed);
    return write_cblock(context, out, body.bytes.size(), compressed, deflated);
}

// Compressed cells in the order and with the first error of write_cell, the compression of a
// batch of cells spread over a pool while the next batch is written in memory. Each batch's
// records are made against a handler of its own, which passes on to the writer's handler only
// when every cell before them has been written, as it would have been one cell at a time.
class CellBatches {
public:
    static constexpr std::size_t max_cells = 256;
    // Compared before a cell is added, so a batch can exceed it by its last cell: of three bodies
    // of 5 MiB, two form the first batch and the third starts the next. It also means that a batch
    // takes at least one cell.
    static constexpr std::size_t max_body_bytes = 8u << 20;

    CellBatches(OasWriterContext& context_, OutputStream& out_)
        : context(context_), out(out_), encoder(context_, *context_.error), pool(default_pool_threads(8)) {}

    bool write_all() {
        Batch current;
        // The first batch is encoded before the loop with the pool idle. From then on one batch is
        // compressed by the workers while the next is encoded here.
        std::size_t next = fill(current, 0);
        for (;;) {
            // Named: the pool holds on to the task until wait returns.
            const std::function<void(std::size_t)> compress = [&current, this](std::size_t k) {
                // A task touches the one cell of its index, so no lock is needed. `current.cells`
                // must not grow or move until the wait below has returned.
                Cell& cell = current.cells[k];
                if (!cell.body.bytes.empty())
                    cell.deflated = deflate_body(context.compression_level, cell.body.bytes, cell.compressed);
            };
            pool.start(current.cells.size(), compress);
            Batch following;
            // After a failed cell nothing further is encoded: finish writes the cells before it,
            // reports the error and ends the export. The workers do not touch the scratch handler,
            // so it can be read while they run.
            const bool more = !current.scratch.failed() && next < context.components.size();
            if (more) next = fill(following, next);
            pool.wait();
            if (!finish(current)) return false;
            if (!more) return true;
            current = std::move(following);
        }
    }

private:
    struct Cell {
        std::uint64_t number = 0;
        MemoryOutputStream body;
        std::vector<std::uint8_t> compressed;
        Deflated deflated = Deflated::done;
        // False when encoding the cell stopped with an error. As fill stops there too, such a cell
        // is the last of its batch.
        bool complete = true;
    };
    struct Batch {
        std::vector<Cell> cells;
        ErrorHandler scratch;
    };

    OasWriterContext& context;
    OutputStream& out;
    OasEncoder encoder;
    TaskPool pool;

    // Cells from `first` until a batch is full or a cell fails; returns the next cell.
    std::size_t fill(Batch& batch, std::size_t first) {
        // Redirects the shared encoder, so that an error in this batch is not seen while cells of
        // the batch before it are still to be written.
        encoder.error = &batch.scratch;
        std::size_t bytes = 0;
        std::size_t i = first;
        while (i < context.components.size() && batch.cells.size() < max_cells && bytes < max_body_bytes) {
            batch.cells.emplace_back();
            Cell& cell = batch.cells.back();
            cell.number = i;
            cell.complete = write_cell_body(encoder, *context.components[i], cell.body);
            bytes += cell.body.bytes.size();
            ++i;
            if (!cell.complete) break;
        }
        return i;
    }

    bool finish(Batch& batch) {
        ErrorHandler& error = *context.error;
        for (Cell& cell : batch.cells) {
            // The CELL record is written even for the cell that failed, before its error is
            // reported, just as write_cell does.
            if (write_interrupted(error) || !write_cell_header(context, out, cell.number)) return false;
            if (!cell.complete) {
                error.error(batch.scratch.message);
                return false;
            }
            if (!cell.body.bytes.empty() &&
                !write_cblock(context, out, cell.body.bytes.size(), cell.compressed, cell.deflated))
                return false;
            // Frees the body and its compressed bytes as soon as they are written, instead of
            // holding the whole batch to the end.
            cell = Cell{};
        }
        if (batch.scratch.level == ErrorHandler::warning_level) error.warning(batch.scratch.message);
        return true;
    }
};

// One record of a cell's body, in the order write_cell_body writes them.
struct CellItem {
    enum Kind : std::uint8_t { Shape, Placement, Text };
    Kind kind;
    Layer layer;
    // The type is lost here, so the cast back in write_cell_items must name the type the pointer
    // had, chosen by `kind`. The component owns the object and must stay unchanged while the list
    // is in use.
    const void* item;
};

std::size_t cell_item_count(const Component& component) {
    std::size_t n = component.references.size();
    for (const auto& [layer, structures] : component.structures) n += structures.size();
    for (const auto& [layer, labels] : component.labels) n += labels.size();
    return n;
}

// Flattens a cell into one indexed list, so that a run can be named by two indices. A placement
// gets an empty layer that is not read.
std::vector<CellItem> cell_items(const Component& component) {
    std::vector<CellItem> items;
    items.reserve(cell_item_count(component));
    for (const auto& [layer, structures] : component.structures)
        for (const auto& structure : structures) items.push_back({CellItem::Shape, layer, structure.get()});
    for (const auto& reference : component.references)
        items.push_back({CellItem::Placement, Layer{}, reference.get()});
    for (const auto& [layer, labels] : component.labels)
        for (const auto& label : labels) items.push_back({CellItem::Text, layer, label.get()});
    return items;
}

// Encodes the items from `begin` up to but not including `end`, starting from the modal state the
// encoder holds. That state is not reset here, so runs encoded in turn continue one another.
bool write_cell_items(OasEncoder& encoder, const std::vector<CellItem>& items, std::size_t begin, std::size_t end,
                      OutputStream& out) {
    for (std::size_t i = begin; i < end; ++i) {
        // Asked on the writer's thread only: the runs of the other threads end with their window.
        if (write_interrupted(*encoder.error)) return false;
        const CellItem& item = items[i];
        bool ok = true;
        switch (item.kind) {
            case CellItem::Shape:
                ok = write_structure(encoder, out, *static_cast<const Structure*>(item.item), item.layer);
                break;
            case CellItem::Placement: ok = write_placement(encoder, out, *static_cast<const Reference*>(item.item)); break;
            default: ok = write_text(encoder, out, *static_cast<const Label*>(item.item), item.layer);
        }
        if (!ok) return false;
    }
    return true;
}

// The body of a large cell compressed as it is made, into the bytes deflate_body gives for the
// whole body: each piece that more bytes follow is cut as soon as it is complete and compressed
// on the pool beside the encoding of the next runs; the rest is compressed at the end.
class PieceDeflater {
public:
    // A piece owns copies of its bytes and its dictionary. It is compressed on a worker while feed
    // goes on changing the buffers it was cut from.
    struct Piece {
        std::vector<std::uint8_t> dictionary;
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> compressed;
        Deflated deflated = Deflated::done;
        bool last = false;
        std::exception_ptr thrown;
    };

    explicit PieceDeflater(int level_) : level(level_) {}

    void feed(const std::vector<std::uint8_t>& bytes) {
        // The loop below cuts only while more than a full piece is pending. Exactly one full piece
        // stays back, because it may turn out to be the last and would then have to finish the
        // stream. For 262144 bytes, feed cuts one piece and end the other, as deflate_piece_of
        // would.
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        while (pending.size() > deflate_piece_bytes) cut(deflate_piece_bytes, false);
    }
    // What is left, as pieces of their own (the last one finishing the stream).
    void end() {
        while (pending.size() > deflate_piece_bytes) cut(deflate_piece_bytes, false);
        cut(pending.size(), true);
    }
    // Tasks must not throw: what one throws is thrown again by take.
    void compress(Piece& piece) const {
        try {
            piece.deflated = deflate_piece(level, piece.data.data(), piece.data.size(), piece.dictionary.data(),
                                           piece.dictionary.size(), piece.last, piece.compressed);
        } catch (...) {
            piece.thrown = std::current_exception();
        }
    }
    // Appends compressed pieces in order; the first failure is the answer from then on.
    void take(std::vector<Piece>& pieces) {
        for (Piece& piece : pieces) {
            // Thrown again on the writer's thread, once the pool is idle. The pieces must be given
            // in the order in which they were cut, since their bytes are joined as they come.
            if (piece.thrown) std::rethrow_exception(piece.thrown);
            if (state == Deflated::done) state = piece.deflated;
            if (state == Deflated::done)
                compressed.insert(compressed.end(), piece.compressed.begin(), piece.compressed.end());
        }
        pieces.clear();
    }

    std::vector<Piece> ready;
    std::vector<std::uint8_t> compressed;
    // Stays at the first failure and is handed to write_cblock, which then writes an error instead
    // of the block.
    Deflated state = Deflated::done;

private:
    void cut(std::size_t size, bool last) {
        Piece piece;
        // Holds the end of the piece before and is empty for the first one. Pieces other than the
        // last are full, so it has the same 32 KiB that deflate_piece_of would point at.
        piece.dictionary = tail;
        piece.data.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        piece.last = last;
        const std::size_t keep = std::min(size, deflate_window_bytes);
        tail.assign(piece.data.end() - static_cast<std::ptrdiff_t>(keep), piece.data.end());
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
        ready.push_back(std::move(piece));
    }

    int level;
    std::vector<std::uint8_t> pending;
    std::vector<std::uint8_t> tail;
};

// A run of a large cell's records, encoded beside the other runs from the modal state that the
// records before it are expected to leave; kept only when that is the state they do leave.
struct CellRun {
    std::size_t begin = 0;
    std::size_t end = 0;
    // The state assumed when the run was encoded. Its bytes are right only if the runs before it
    // really end in this state, because it decides which fields were left out.
    ModalState start;
    // The state after the last record, copied from the encoder. It is compared with the start of
    // the next run.
    ModalState finish;
    MemoryOutputStream bytes;
    ErrorHandler error;
    bool ok = false;
    bool deferred = false;
    std::exception_ptr thrown;
};

// The records of one cell, and of the cells of a file, encoded side by side on a pool.
class SideBySideCells {
public:
    static constexpr std::size_t run_items = 1024;
    static constexpr std::size_t large_items = 4 * run_items;
    static constexpr std::size_t batch_cells = 256;
    static constexpr std::size_t batch_items = std::size_t{1} << 16;

    SideBySideCells(OasWriterContext& context_, OutputStream& out_, unsigned threads)
        : context(context_), out(out_), pool(threads) {}

    // Goes through the cells in file order. A large cell is split into runs and spreads over the
    // pool by itself, while the small ones up to the next large cell are handled in batches, one
    // task a cell.
    bool write_all() {
        const std::size_t n = context.components.size();
        std::size_t i = 0;
        while (i < n) {
            if (large(i)) {
                if (!write_large_cell(i)) return false;
                ++i;
                continue;
            }
            i = write_small_cells(i);
            if (i == failed) return false;
        }
        return true;
    }

private:
    struct SmallCell {
        MemoryOutputStream body;
        ErrorHandler error;
        std::vector<std::uint8_t> compressed;
        Deflated deflated = Deflated::done;
        bool ok = false;
        bool deferred = false;
        std::exception_ptr thrown;
    };

    OasWriterContext& context;
    OutputStream& out;
    TaskPool pool;

    // Encodes and compresses one small cell into its own buffers with its own handler. With
    // `beside_others` set, the encoder stops before a shape whose cache it would fill, and the
    // cell is marked as deferred.
    void encode_small(SmallCell& cell, const Component& component, bool beside_others) {
        try {
            OasEncoder encoder(context, cell.error);
            encoder.avoid_caches = beside_others;
            // Both are asked because an error can be left in the handler by a call whose own
            // result does not show it.
            cell.ok = write_cell_body(encoder, component, cell.body) && !cell.error.failed();
            cell.deferred = encoder.deferred;
            if (cell.ok && context.compression_level != 0 && !cell.body.bytes.empty())
                cell.deflated = deflate_body(context.compression_level, cell.body.bytes, cell.compressed);
        } catch (...) {
            cell.thrown = std::current_exception();
        }
    }

    bool large(std::size_t cell) const { return cell_item_count(*context.components[cell]) >= large_items; }

    // The end of the batch of small cells from `first`: it stops before a large cell.
    std::size_t batch_end(std::size_t first) const {
        std::size_t last = first;
        std::size_t items = 0;
        while (last < context.components.size() && last - first < batch_cells && items < batch_items) {
            const std::size_t count = cell_item_count(*context.components[last]);
            if (count >= large_items) break;
            // The extra 1 gives empty cells a weight. As a large cell is handled before this is
            // called, the batch holds at least one cell and the caller moves forward.
            items += count + 1;
            ++last;
        }
        return last;
    }

    // A value that no cell index can reach, so one return value serves for both the next cell and
    // the failure.
    static constexpr std::size_t failed = ~std::size_t{0};

    // Batches of small cells from `first` up to the next large cell, each batch written in order
    // while the next one is encoded; returns the cell after them, or `failed`.
    std::size_t write_small_cells(std::size_t first) {
        std::vector<SmallCell> current(batch_end(first) - first);
        std::vector<SmallCell> following;
        // The task finds its batch through these two variables. They are changed only while the
        // pool is idle, since the workers read them without a lock.
        std::vector<SmallCell>* encoding = &current;
        std::size_t encoding_base = first;
        // Named: the pool holds on to the task until wait returns.
        const std::function<void(std::size_t)> task = [&](std::size_t k) {
            encode_small((*encoding)[k], *context.components[encoding_base + k], true);
        };
        pool.run(current.size(), task);
        for (;;) {
            // The pool is idle: cells that stopped before a shape of this thread are encoded here.
            for (std::size_t k = 0; k < current.size(); ++k) {
                SmallCell& cell = current[k];
                if (!cell.deferred || cell.thrown) continue;
                // Starts from an empty cell, so that the part encoded before the stop is not kept
                // in front of the new bytes.
                cell = SmallCell{};
                encode_small(cell, *context.components[first + k], false);
            }
            const std::size_t next = first + current.size();
            const bool more = next < context.components.size() && !large(next);
            if (more) {
                following.clear();
                following.resize(batch_end(next) - next);
                encoding = &following;
                encoding_base = next;
                // From here the next batch is encoded while this thread writes the current one.
                // The deferred cells had to be dealt with before, because filling a cache is
                // allowed only when no worker runs.
                pool.start(following.size(), task);
            }
            bool ok = true;
            try {
                ok = write_batch(current, first);
            } catch (...) {
                // The workers still use `following` and `task`, which unwinding would destroy, so
                // they must be done before the exception goes on. A plain failure waits below for
                // the same reason.
                if (more) pool.wait();
                throw;
            }
            if (more) pool.wait();
            if (!ok) return failed;
            if (!more) return next;
            // The written batch moves into `following` and is cleared in the next round. The
            // pointer in `encoding` is set again before the pool starts.
            current.swap(following);
            first = next;
        }
    }

    bool write_batch(std::vector<SmallCell>& cells, std::size_t first) {
        ErrorHandler& error = *context.error;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            SmallCell& cell = cells[k];
            // An exception surfaces at the turn of its cell, after the cells before it have been
            // written, and so where a loop over the cells would have met it.
            if (cell.thrown) std::rethrow_exception(cell.thrown);
            if (write_interrupted(error) || !write_cell_header(context, out, first + k)) return false;
            if (!cell.ok) {
                error.error(std::move(cell.error.message));
                return false;
            }
            if (cell.error.level == ErrorHandler::warning_level) error.warning(cell.error.message);
            if (!cell.body.bytes.empty()) {
                const bool written =
                    context.compression_level == 0
                        ? out.write_bytes(cell.body.bytes.data(), cell.body.bytes.size(), error, "OASIS cell body")
                        : write_cblock(context, out, cell.body.bytes.size(), cell.compressed, cell.deflated);
                if (!written) return false;
            }
            cell = SmallCell{};
        }
        return true;
    }

    // The modal state that the records before each run leave when every record is written: the
    // layer of the last shape, the cell of the last placement, the string and layer of the last
    // text before it. A record that writes nothing (a degenerate shape, an empty array) leaves
    // another state: the run after it is then encoded again from the state found.
    std::vector<ModalState> expected_starts(const std::vector<CellItem>& items, std::size_t runs) {
        // Run 0 keeps the empty state, which is what a CELL record leaves.
        std::vector<ModalState> starts(runs);
        const CellItem* shape = nullptr;
        const CellItem* placement = nullptr;
        const CellItem* text = nullptr;
        for (std::size_t r = 1; r < runs; ++r) {
            // One pass over the items: the three pointers carry over from run to run, and each
            // round looks only at the run just before. If the first 1024 items are shapes and the
            // last is on 7/0, run 1 expects layer 7 and datatype 0 and nothing else.
            for (std::size_t i = (r - 1) * run_items; i < r * run_items; ++i) {
                const CellItem& item = items[i];
                (item.kind == CellItem::Shape ? shape : item.kind == CellItem::Placement ? placement : text) = &item;
            }
            ModalState& state = starts[r];
            if (shape) {
                state.layer.change(shape->layer.layer);
                state.datatype.change(shape->layer.datatype);
            }
            if (placement) {
                const auto* reference = static_cast<const Reference*>(placement->item);
                const auto instance = context.export_instances.find(reference->component.get());
                // A target without an entry leaves the variable invalid. The run that holds this
                // placement fails with an error of its own, so the guess does not matter.
                if (instance != context.export_instances.end()) {
                    const auto found = context.cell_numbers.find(instance->second.get());
                    if (found != context.cell_numbers.end()) state.placement_cell.change(found->second);
                }
            }
            if (text) {
                const auto* label = static_cast<const Label*>(text->item);
                const auto found = context.text_strings.find(label->text);
                if (found != context.text_strings.end()) state.textstring.change(found->second);
                state.textlayer.change(text->layer.layer);
                state.texttype.change(text->layer.datatype);
            }
        }
        return starts;
    }

    void encode_run(CellRun& run, const Component& component, const std::vector<CellItem>& items,
                    bool beside_others) {
        try {
            OasEncoder encoder(context, run.error);
            encoder.avoid_caches = beside_others;
            // Set after construction in place of the reset in write_cell_body, since a run in the
            // middle of a cell goes on from the records before it.
            encoder.modal = run.start;
            // The cell's own properties belong directly after the CELL record, so only the run
            // that begins at item 0 writes them.
            run.ok = (run.begin != 0 || write_properties(encoder, run.bytes, component.properties, 1)) &&
                     write_cell_items(encoder, items, run.begin, run.end, run.bytes) && !run.error.failed();
            run.deferred = encoder.deferred;
            run.finish = encoder.modal;
        } catch (...) {
            run.thrown = std::current_exception();
        }
    }

    // A large cell in runs encoded side by side a window at a time; the runs of one window are
    // compressed (or written) in order on this thread while the next window is encoded.
    bool write_large_cell(std::size_t number) {
        ErrorHandler& error = *context.error;
        const Component& component = *context.components[number];
        if (!write_cell_header(context, out, number)) return false;
        const std::vector<CellItem> items = cell_items(component);
        const std::size_t run_count = (items.size() + run_items - 1) / run_items;
        const std::vector<ModalState> starts = expected_starts(items, run_count);
        std::unique_ptr<PieceDeflater> deflater;
        // Without compression there is no deflater, and the runs are written to the file as they
        // are. The tests of this pointer below separate the two ways.
        if (context.compression_level != 0) deflater = std::make_unique<PieceDeflater>(context.compression_level);
        // Windows of two runs a thread, so that the pieces cut from one window keep the threads
        // busy beside the next window's encoding.
        const std::size_t window = std::size_t{2} * pool.threads();
        std::vector<std::unique_ptr<CellRun>> runs(run_count);
        // Buffers are made a window at a time, so a cell of millions of records does not hold all
        // its runs at once.
        auto prepare = [&](std::size_t first, std::size_t count) {
            for (std::size_t r = first; r < first + count; ++r) {
                runs[r] = std::make_unique<CellRun>();
                runs[r]->begin = r * run_items;
                runs[r]->end = std::min(items.size(), (r + 1) * run_items);
                runs[r]->start = starts[r];
            }
        };
        std::size_t base = 0;
        std::size_t encoding = 0;
        // Pieces of the body compressed by the batch that also encodes the next runs.
        std::vector<PieceDeflater::Piece> compressing;
        // Named: the pool holds on to the task until wait returns.
        const std::function<void(std::size_t)> task = [&](std::size_t k) {
            if (k < encoding)
                encode_run(*runs[base + k], component, items, true);
            else
                deflater->compress(compressing[k - encoding]);
        };
        std::size_t first = 0;
        std::size_t count = std::min(window, run_count);
        prepare(first, count);
        base = first;
        encoding = count;
        pool.run(count, task);
        // The true state, carried from run to run in order. It starts empty like the start of run
        // 0.
        ModalState state;
        std::uint64_t body_size = 0;
        for (;;) {
            // The pool is idle: runs that stopped or began from another state are encoded again here.
            for (std::size_t r = first; r < first + count; ++r) {
                CellRun& run = *runs[r];
                if (write_interrupted(error)) return false;
                // A run is used as it is only if it was not stopped and began from the state now
                // known. If the last shape of run 0 was dropped by rounding on layer 7 after one
                // on layer 3, run 1 expected 7, finds 3 and is encoded again. Its new end state is
                // then tested against run 2 in the same way.
                if (!run.thrown && (run.deferred || !(run.start == state))) {
                    run.bytes = MemoryOutputStream{};
                    run.error = ErrorHandler{};
                    run.ok = false;
                    run.deferred = false;
                    run.start = state;
                    // The pool is idle here, so the shapes may fill their caches.
                    encode_run(run, component, items, false);
                }
                if (run.thrown) std::rethrow_exception(run.thrown);
                if (!run.ok) {
                    error.error(std::move(run.error.message));
                    return false;
                }
                if (run.error.level == ErrorHandler::warning_level) error.warning(run.error.message);
                state = run.finish;
            }
            if (deflater) {
                // Fed in order, as the pieces must be cut from the body as a whole and not from
                // single runs. The bytes of a run are freed once they have been copied.
                for (std::size_t r = first; r < first + count; ++r) {
                    body_size += runs[r]->bytes.bytes.size();
                    deflater->feed(runs[r]->bytes.bytes);
                    runs[r].reset();
                }
                // Only the last window may finish the stream; ending it earlier would make the
                // reader stop in the middle of the cell.
                if (first + count == run_count) deflater->end();
                compressing = std::move(deflater->ready);
                deflater->ready.clear();
            }
            const std::size_t next = first + count;
            // Zero after the last window. The pool then has at most the last pieces to compress,
            // and the loop ends after they have been taken.
            const std::size_t next_count = std::min(window, run_count - next);
            if (next_count) prepare(next, next_count);
            base = next;
            encoding = next_count;
            const std::size_t tasks = next_count + compressing.size();
            if (tasks) pool.start(tasks, task);
            bool written = true;
            try {
                // The raw way: this window goes to the file while the next one is encoded. With a
                // deflater the loop does not run, as the bytes were handed over above.
                for (std::size_t r = first; r < first + count && written && !deflater; ++r) {
                    const std::vector<std::uint8_t>& bytes = runs[r]->bytes.bytes;
                    body_size += bytes.size();
                    written = out.write_bytes(bytes.data(), bytes.size(), error, "OASIS cell body");
                    runs[r].reset();
                }
            } catch (...) {
                // The tasks refer to locals of this function, so they must end before unwinding
                // destroys them.
                if (tasks) pool.wait();
                throw;
            }
            if (tasks) pool.wait();
            if (deflater) deflater->take(compressing);
            if (!written) return false;
            if (!next_count) break;
            first = next;
            count = next_count;
        }
        if (!deflater || body_size == 0) return true;
        // Written last because the block begins with its sizes. Until then only the compressed
        // bytes of the finished pieces pile up in memory, not the body.
        return write_cblock(context, out, body_size, deflater->compressed, deflater->state);
    }
};

// Builds the END record in memory and pads it to exactly 256 bytes, a fixed size that lets a
// reader find it from the end of the file. It must come after the tables, whose offsets it holds.
bool write_end(OasWriterContext& context, OutputStream& out) {
    ErrorHandler& error = *context.error;
    MemoryOutputStream end;
    if (!write_oasis_unsigned(end, 2, error, "OASIS END record")) return false;
    // The flag of 1 marks a table as strict: its records stand together at that offset and nowhere
    // else. Tables that are not there are given with offset 0.
    for (const std::uint64_t offset : context.table_offsets)
        if (!write_oasis_unsigned(end, 1, error, "OASIS table strict-mode flag") ||
            !write_oasis_unsigned(end, offset, error, "OASIS table offset"))
            return false;
    const std::size_t size = end.bytes.size();
    // Looks for a padding length p with which the record comes out right. Besides p itself there
    // is 1 byte for the validation scheme and 1 byte for the length up to 127, or 2 from 128 on.
    // With six offsets of 0 the record so far has 13 bytes and p is 240: 13 + 2 + 240 + 1 = 256.
    int padding = -1;
    for (int p = 0; p <= 255; ++p)
        if ((p <= 127 && size + p == 254) || (p >= 128 && size + p == 253)) {
            padding = p;
            break;
        }
    if (padding < 0) {
        error.error("Unable to construct the 256-byte OASIS END record");
        return false;
    }
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(padding), 0);
    if (!write_oasis_unsigned(end, static_cast<std::uint64_t>(padding), error, "OASIS END padding length") ||
        (padding > 0 && !end.write_bytes(zeros.data(), zeros.size(), error, "OASIS END padding")) ||
        !write_oasis_unsigned(end, 0, error, "OASIS validation scheme"))
        return false;
    if (end.bytes.size() != 256) {
        error.error("OASIS END record is not exactly 256 bytes");
        return false;
    }
    return out.write_bytes(end.bytes.data(), end.bytes.size(), error, "OASIS END record");
}

// Writes the file front to back: magic and START, library properties, cells, name tables, END. The
// order matters because the cells refer to numbers settled beforehand, while END needs the offsets
// that are known only once the tables are out.
bool write_oasis_file(OasWriterContext& context, OutputStream& out) {
    ErrorHandler& error = *context.error;
    Rational unit;
    // Grid steps per unit as an exact ratio. A grid of 5 gives 20000, a whole number written as
    // real type 0, and a grid of 3 gives 100000/3, written as type 4 with its denominator.
    if (!reduce_rational(100000, context.grid, unit, error, "OASIS unit")) return false;
    static const char magic[] = "%SEMI-OASIS\r\n";
    // Used for the library properties alone. The cells have encoders of their own, as their modal
    // state starts fresh.
    OasEncoder head(context, error);
    if (!out.write_bytes(reinterpret_cast<const std::uint8_t*>(magic), 13, error, "OASIS magic") ||
        !write_oasis_unsigned(out, 1, error, "OASIS START record") || !write_oasis_bytes(out, "1.0", error, "OASIS version") ||
        !write_oasis_real(out, unit, unit.denominator == 1 ? 0 : 4, error) ||
        !write_oasis_unsigned(out, 1, error, "OASIS offset-table flag") ||
        !write_properties(head, out, context.library_properties, 0))
        return false;
    // A small library is written on this thread: starting the pool costs more than it gives.
    std::size_t items = 0;
    // Each cell adds 1 to its records, so a library of very many tiny cells also counts as large.
    for (const auto& component : context.components) items += cell_item_count(*component) + 1;
    const unsigned threads = items >= SideBySideCells::large_items ? gds_reader_threads() : 1;
    if (threads > 1) {
        // As many threads as the compression had before: each holds a deflate state and buffers
        // of its own, and more of them go beyond the memory of one thread's write.
        SideBySideCells cells(context, out, std::min(threads, 8u));
        if (!cells.write_all()) return false;
    } else if (context.compression_level != 0 && context.components.size() > 1) {
        CellBatches batches(context, out);
        if (!batches.write_all()) return false;
    } else {
        OasEncoder encoder(context, error);
        for (std::size_t i = 0; i < context.components.size(); ++i)
            if (!write_cell(context, encoder, out, *context.components[i], i)) return false;
    }
    if (!context.components.empty()) {
        // Taken before the first CELLNAME record. Without cells the offset stays 0, the mark of an
        // absent table.
        context.table_offsets[0] = out.byte_count;
        for (std::size_t i = 0; i < context.components.size(); ++i)
            if (!write_oasis_unsigned(out, 4, error, "OASIS CELLNAME record") ||
                !write_oasis_bytes(out, context.components[i]->name, error, "OASIS CELLNAME string") ||
                !write_oasis_unsigned(out, i, error, "OASIS CELLNAME reference"))
                return false;
    }
    // Each call stores the offset of its table in the context, so write_end has to be the last
    // operand; the chain stops at the first failure.
    return write_oasis_name_table(out, context.text_strings, 6, context.table_offsets[1], "OASIS TEXTSTRING", error) &&
           write_oasis_name_table(out, context.property_names, 8, context.table_offsets[2], "OASIS PROPNAME", error) &&
           write_oasis_name_table(out, context.property_strings, 10, context.table_offsets[3], "OASIS PROPSTRING",
                                  error) &&
           write_end(context, out);
}

// 0 unvisited, 1 on the stack, 2 done. Iterative, so deep hierarchies cannot exhaust the stack.
bool find_reference_cycle(const std::shared_ptr<Component>& root, const ExportMap& instances,
                          std::unordered_map<const Component*, int>& state, const Component*& found) {
    struct Frame {
        const Component* component;
        std::size_t next;
    };
    // References may name a component that was replaced for the export. The search has to follow
    // the instances that are written, and a target without an entry stands for itself.
    auto resolve = [&](const std::shared_ptr<Component>& target) -> const Component* {
        const auto it = instances.find(target.get());
        return it == instances.end() ? target.get() : it->second.get();
    };
    const Component* start = resolve(root);
    // `state` is shared by the calls for all cells, so what one call has finished is not walked
    // again, and the whole check visits each reference at most once.
    if (state[start] == 2) return false;
    std::vector<Frame> stack{{start, 0}};
    state[start] = 1;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.component->references.size()) {
            state[frame.component] = 2;
            stack.pop_back();
            continue;
        }
        // The index moves on before a push below, which may reallocate the stack and leave `frame`
        // dangling; the frame is not used after that.
        const Reference& reference = *frame.component->references[frame.next++];
        // An empty array places nothing and is not written, so it cannot close a cycle.
        if (reference.repetition.columns == 0 || reference.repetition.rows == 0 || !reference.component) continue;
        const Component* target = resolve(reference.component);
        const int s = state[target];
        // The target is still on the stack, so there is a way from it back to itself. With A
        // placing B and B placing A, A is marked 1, then B, and the reference back finds A at 1
        // and reports it.
        if (s == 1) {
            found = target;
            return true;
        }
        if (s == 2) continue;
        state[target] = 1;
        stack.push_back({target, 0});
    }
    return false;
}

}  // namespace

// Exports in three steps: collect the cells under unique names and refuse cycles, gather and
// number each string the records will refer to, then write the file. Everything that can be
// checked early is, so most bad input is refused before a file is opened.
bool write_oas(const std::string& file_name, const std::vector<std::shared_ptr<Component>>& top, bool paths_to_polygons,
               std::uint8_t compression_level, const std::shared_ptr<Properties>& library_properties,
               const ComponentCallback& pre_export, ErrorHandler& error) {
    if (compression_level > 9) {
        error.error("OASIS compression level must be between 0 and 9");
        return false;
    }
    // Lives until the file is complete, as the encoders keep references into it.
    OasWriterContext context;
    context.error = &error;
    context.paths_to_polygons = paths_to_polygons;
    context.compression_level = compression_level;
    context.library_properties = library_properties;
    context.grid = global_config.grid;
    // Settles the list of cells and the instances that stand for them. Numbers, cycles and strings
    // are all derived from this result, so it must come first.
    if (!make_unique_layout_names(top, context.components, context.export_instances, pre_export, error)) return false;
    std::unordered_map<const Component*, int> state;
    for (const auto& component : context.components) {
        const Component* found = nullptr;
        if (find_reference_cycle(component, context.export_instances, state, found)) {
            error.error("OASIS export does not support reference cycles involving component '" + found->name + "'");
            return false;
        }
    }
    std::set<std::string> texts, names, strings;
    // Filled before anything is encoded; afterwards the map is only read.
    for (std::size_t i = 0; i < context.components.size(); ++i) context.cell_numbers[context.components[i].get()] = i;
    // The names and strings of cells [begin, end), stopping at the first fault as the one loop does.
    auto gather_cells = [&](std::size_t begin, std::size_t end, std::set<std::string>& texts_,
                            std::set<std::string>& names_, std::set<std::string>& strings_, ErrorHandler& error_) {
        for (std::size_t i = begin; i < end; ++i) {
            const Component& component = *context.components[i];
            if (write_interrupted(error_) || !validate_oasis_name(component.name, error_, "OASIS cell name"))
                return false;
            if (!gather_properties(component.properties, 1, names_, strings_, error_)) return false;
            for (const auto& [layer, structures] : component.structures)
                for (const auto& structure : structures)
                    if (!gather_properties(structure->properties, 2, names_, strings_, error_)) return false;
            for (const auto& [layer, labels] : component.labels)
                for (const auto& label : labels) {
                    // Tested here and not in write_text, so a bad label is found before the output
                    // starts. An empty text passes and gets a number like any other.
                    for (const char c : label->text)
                        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
                            error_.error("OASIS text contains characters outside the OASIS a-string range");
                            return false;
                        }
                    if (!gather_properties(label->properties, 2, names_, strings_, error_)) return false;
                    texts_.insert(label->text);
                }
            for (const auto& reference : component.references)
                if (!gather_properties(reference->properties, 2, names_, strings_, error_)) return false;
        }
        return true;
    };
    const unsigned threads = context.components.size() >= 1024 ? gds_reader_threads() : 1;
    if (threads <= 1) {
        if (!gather_cells(0, context.components.size(), texts, names, strings, error)) return false;
    } else {
        // Runs of cells gathered side by side, then taken in order: the first fault in cell order
        // is the one reported, and a warning before it is kept as the one loop keeps it.
        struct Gathered {
            std::set<std::string> texts, names, strings;
            ErrorHandler error;
            bool ok = false;
        };
        // More parts than threads, so that a part with heavy cells does not hold up the rest. With
        // 8 threads and 1030 cells there are 32 parts of 33 cells, the last one with 7.
        const std::size_t parts = std::size_t{threads} * 4;
        const std::size_t step = (context.components.size() + parts - 1) / parts;
        std::vector<Gathered> gathered(parts);
        TaskPool pool(threads);
        pool.run(parts, [&](std::size_t k) {
            // The step is rounded up, so late parts can start past the end. Clamping both limits
            // makes them empty, and they succeed without doing anything.
            const std::size_t begin = std::min(context.components.size(), k * step);
            const std::size_t end = std::min(context.components.size(), begin + step);
            Gathered& part = gathered[k];
            part.ok = gather_cells(begin, end, part.texts, part.names, part.strings, part.error);
        });
        for (Gathered& part : gathered) {
            if (!part.ok) {
                error.error(std::move(part.error.message));
                return false;
            }
            if (part.error.level == ErrorHandler::warning_level) error.warning(part.error.message);
            // Duplicates between parts disappear here, since a set keeps one copy of each string.
            // The result does not depend on how the cells were split.
            texts.merge(part.texts);
            names.merge(part.names);
            strings.merge(part.strings);
        }
    }
    if (!gather_properties(context.library_properties, 0, names, strings, error)) return false;
    // The sets are sorted, so numbers follow the byte order of the strings and the same library
    // gets the same numbers with any number of threads. The count starts at 0 again for each
    // table.
    std::uint64_t n = 0;
    for (const auto& t : texts) context.text_strings.emplace(t, n++);
    n = 0;
    for (const auto& t : names) context.property_names.emplace(t, n++);
    n = 0;
    for (const auto& t : strings) context.property_strings.emplace(t, n++);

    // The previous file is replaced only once the new one is complete and on the disk.
    return write_replacing_layout_file(file_name, error,
                                       [&](FileOutputStream& stream) { return write_oasis_file(context, stream); });
}

}  // namespace zolt::layout
