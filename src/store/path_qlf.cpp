// Native-file body of the path (type code 15, body version 0).
#include <cmath>

#include "core/geometry/transform.h"
#include "store/expression_forms.h"
#include "store/path_forms.h"
#include "store/qlf_stream.h"

namespace zolt {

namespace {

// Differences keep the numbers small, and small varints take fewer bytes. Starting from (0, 0)
// makes the first point absolute: (100, 200), (103, 198) is written as 2, then 100, 200, then 3,
// -2. read_points_qlf adds them up again.
void write_points(std::string& out, const std::vector<IntVector>& points) {
    write_qlf_varint(out, points.size());
    IntVector previous{0, 0};
    for (const IntVector& p : points) {
        write_qlf_signed_varint(out, p.x - previous.x);
        write_qlf_signed_varint(out, p.y - previous.y);
        previous = p;
    }
}

// Writes the kind byte and then that kind's fields with no names or lengths, so read_interpolator
// must take them in the same order. A change on one side alone shifts everything after it in the
// stream.
void write_interpolator(std::string& out, const PathInterpolator& interpolator) {
    // The enum's numeric value is the tag in the file, so renumbering the kinds would make stored
    // paths unreadable.
    write_qlf_byte(out, static_cast<std::uint8_t>(interpolator.kind));
    switch (interpolator.kind) {
        case ConstantInterpolatorKind:
            write_qlf_double(out, static_cast<const ConstantPathInterpolator&>(interpolator).value);
            break;
        case LinearInterpolatorKind:
        case SmoothInterpolatorKind: {
            const auto& two = static_cast<const TwoValuePathInterpolator&>(interpolator);
            write_qlf_double(out, two.from);
            write_qlf_double(out, two.to);
            break;
        }
        case ParametricInterpolatorKind: {
            const auto& parametric = static_cast<const ParametricPathInterpolator&>(interpolator);
            write_expression_content(out, parametric.expression);
            write_qlf_double(out, parametric.scaling);
            write_qlf_double(out, parametric.offset);
            break;
        }
        case SliceInterpolatorKind: {
            const auto& slice = static_cast<const SlicePathInterpolator&>(interpolator);
            // The inner profile goes before the limits. A sliced constant is therefore: slice
            // kind, constant kind, value, u0, u1.
            write_interpolator(out, *slice.base);
            write_qlf_double(out, slice.u0);
            write_qlf_double(out, slice.u1);
            break;
        }
        default:
            break;
    }
}

// The two profiles come before the variant's own fields, and the reader has them ready when it
// calls a section constructor.
void write_section(std::string& out, const PathSection& section) {
    write_qlf_byte(out, static_cast<std::uint8_t>(section.kind));
    write_qlf_varint(out, section.min_evals);
    write_qlf_varint(out, section.max_evals);
    write_interpolator(out, *section.width);
    write_interpolator(out, *section.offset);
    switch (section.kind) {
        case SegmentSectionKind: {
            const auto& s = static_cast<const SegmentPathSection&>(section);
            write_points(out, s.vertices);
            write_qlf_double(out, s.bevel_join_limit);
            write_qlf_byte(out, s.round_joins ? 1 : 0);
            break;
        }
        case ArcSectionKind: {
            const auto& s = static_cast<const ArcPathSection&>(section);
            // Nine doubles whose position is their meaning: read_path_section takes them as v[0]
            // to v[8].
            for (double v : {s.endpoint_delta.x, s.endpoint_delta.y, s.radius.x, s.radius.y, s.center.x, s.center.y,
                             s.initial_angle, s.final_angle, s.rotation})
                write_qlf_double(out, v);
            break;
        }
        case EulerSectionKind: {
            const auto& s = static_cast<const EulerPathSection&>(section);
            // The whole-number radius is stored as a double, fifth in the row, which is why the
            // reader tests v[4] before converting it back.
            for (double v : {s.endpoint_delta.x, s.endpoint_delta.y, s.origin.x, s.origin.y,
                             static_cast<double>(s.radius_eff), s.initial_angle, s.final_angle, s.euler_fraction})
                write_qlf_double(out, v);
            break;
        }
        case BezierSectionKind:
            write_points(out, static_cast<const BezierPathSection&>(section).controls);
            break;
        case ParametricSectionKind: {
            const auto& s = static_cast<const ParametricPathSection&>(section);
            write_expression_content(out, s.expression);
            for (double v : {s.origin.x, s.origin.y, s.rotation, s.scaling}) write_qlf_double(out, v);
            write_qlf_byte(out, s.x_reflection ? 1 : 0);
            break;
        }
        default:
            break;
    }
}

// Fits write_path_qlf to the registered signature, where the stream and the buffer come in the
// other order. The cast relies on the registration under PathType.
bool write_path_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                     ErrorHandler& error) {
    return write_path_qlf(file, out, std::static_pointer_cast<Path>(object), error);
}

std::shared_ptr<BaseType> read_path_body(QlfStream& file, ErrorHandler& error) { return read_path_qlf(file, error); }

QlfBodyRegistration registration(PathType, write_path_body, read_path_body);

// Records the message and gives the null result together, so a caller can leave with a single
// return.
std::shared_ptr<Path> refuse(ErrorHandler& error) {
    error.error("Invalid Path in qlf stream: corrupted or invalid file.");
    return nullptr;
}

// Both limits count as inside, matching the JSON reader.
bool in_range(long v) { return v >= -max_database_coordinate && v <= max_database_coordinate; }

// Counterpart of write_interpolator. Null means that the stream failed or the content was refused;
// `depth` counts the slices already entered.
std::shared_ptr<PathInterpolator> read_interpolator(QlfStream& file, ErrorHandler& error, int depth) {
    QlfReader& reader = file.reader();
    const std::uint8_t kind = qlf_read_byte(reader);
    // Tested before the switch, so a byte that could not be read is not taken for a kind.
    if (file.failed()) return nullptr;
    switch (kind) {
        case ConstantInterpolatorKind: {
            // Constant profiles hold whole database units.
            const double value = std::trunc(qlf_read_double(reader));
            return make_constant_interpolator(value);
        }
        case LinearInterpolatorKind: {
            // Read into a local first: C++ does not fix the order in which arguments are
            // evaluated, so two reads inside one call could swap start and end.
            const double from = qlf_read_double(reader);
            return std::make_shared<LinearPathInterpolator>(from, qlf_read_double(reader));
        }
        case SmoothInterpolatorKind: {
            const double from = qlf_read_double(reader);
            return std::make_shared<SmoothPathInterpolator>(from, qlf_read_double(reader));
        }
        case ParametricInterpolatorKind: {
            Expression expression;
            if (!read_expression_content(file, expression, error)) return nullptr;
            const double scaling = qlf_read_double(reader);
            const double offset = qlf_read_double(reader);
            return std::make_shared<ParametricPathInterpolator>(expression, scaling, offset);
        }
        case SliceInterpolatorKind: {
            // Same limit as in JSON: 64 nested slices pass and the next is refused, which keeps a
            // crafted or damaged chain from exhausting the stack.
            if (depth >= max_profile_nesting) {
                error.error("Path profile slices nested too deeply: invalid or corrupted file.");
                return nullptr;
            }
            auto base = read_interpolator(file, error, depth + 1);
            // The limits follow the inner profile in the stream, so they can be read just when
            // that profile was taken in completely.
            if (!base || error.failed()) return nullptr;
            const double u0 = qlf_read_double(reader);
            const double u1 = qlf_read_double(reader);
            return std::make_shared<SlicePathInterpolator>(std::move(base), u0, u1);
        }
        default:
            error.error("Unexpected PathInterpolator type: invalid or corrupted file.");
            return nullptr;
    }
}

// Larger values are held at the 32-bit maximum instead of wrapping: 4294967296 becomes 4294967295,
// where a plain cast would give 0.
std::uint32_t read_count32(QlfReader& reader) {
    const std::uint64_t v = qlf_read_varint(reader);
    return v > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(v);
}

}  // namespace

// On failure the list may hold the points read so far, so callers must test file.failed() before
// they use it.
std::vector<IntVector> read_points_qlf(QlfStream& file) {
    QlfReader& reader = file.reader();
    std::vector<IntVector> points;
    const std::uint64_t count = qlf_read_varint(reader);
    // A point takes at least two bytes, one for each difference. Checking the count against that
    // before reserve() keeps a damaged count from asking for a huge allocation.
    if (!file.check_count(count, 2)) return points;
    points.reserve(static_cast<std::size_t>(count));
    long x = 0, y = 0;
    for (std::uint64_t i = 0; i < count && !reader.failed(); ++i) {
        const std::int64_t dx = qlf_read_signed_varint(reader);
        const std::int64_t dy = qlf_read_signed_varint(reader);
        // Every stored point lies inside the database range, so every difference does too;
        // anything else would overflow the running sum.
        if (!in_range(dx) || !in_range(dy) || !in_range(x + dx) || !in_range(y + dy)) {
            // Marks the stream itself as failed, since this function has no handler to report to;
            // the callers notice it through file.failed().
            reader.fail();
            break;
        }
        x += dx;
        y += dy;
        points.emplace_back(x, y);
    }
    return points;
}

std::shared_ptr<PathInterpolator> read_path_interpolator(QlfStream& file, ErrorHandler& error) {
    return read_interpolator(file, error, 0);
}

// Reads what write_section wrote: kind, evaluation limits, width, offset, then the variant's
// fields. The kind is not judged until the switch, so an unknown one is reported after both
// profiles have been consumed.
std::shared_ptr<PathSection> read_path_section(QlfStream& file, ErrorHandler& error) {
    QlfReader& reader = file.reader();
    const std::uint8_t kind = qlf_read_byte(reader);
    const std::uint32_t min_evals = read_count32(reader);
    const std::uint32_t max_evals = read_count32(reader);
    auto width = read_path_interpolator(file, error);
    // The offset profile begins where the width ends, so reading on after a failed width would
    // start at the wrong place.
    if (!width || error.failed()) return nullptr;
    auto offset = read_path_interpolator(file, error);
    if (!offset || error.failed() || file.failed()) return nullptr;
    // Reads n doubles in stream order and tests for failure once at the end, so the array must not
    // be used when the result is false.
    auto doubles = [&](double* values, int n) {
        for (int i = 0; i < n; ++i) values[i] = qlf_read_double(reader);
        return !file.failed();
    };
    switch (kind) {
        case SegmentSectionKind: {
            std::vector<IntVector> vertices = read_points_qlf(file);
            const double limit = qlf_read_double(reader);
            const bool round = qlf_read_byte(reader) != 0;
            // One test covers the vertices, the limit and the flag, and comes before any of them
            // reaches the constructor.
            if (file.failed()) return nullptr;
            return std::make_shared<SegmentPathSection>(std::move(vertices), limit, round, min_evals, max_evals,
                                                        std::move(width), std::move(offset));
        }
        case ArcSectionKind: {
            double v[9];
            if (!doubles(v, 9)) return nullptr;
            // Pairs follow the writer: v[0], v[1] are the endpoint delta, v[2], v[3] the radius
            // and v[4], v[5] the center, then the two angles and the rotation.
            return std::make_shared<ArcPathSection>(RealVector{v[0], v[1]}, RealVector{v[2], v[3]},
                                                    RealVector{v[4], v[5]}, v[6], v[7], v[8], min_evals, max_evals,
                                                    std::move(width), std::move(offset));
        }
        case EulerSectionKind: {
            double v[8];
            if (!doubles(v, 8)) return nullptr;
            // Written as a negated comparison so that NaN is refused too, since every comparison
            // with NaN is false. Converting NaN or a value too large for long would be undefined
            // behaviour.
            if (!(std::fabs(v[4]) <= static_cast<double>(max_database_coordinate))) {
                error.error("Invalid Path in qlf stream: corrupted or invalid file.");
                return nullptr;
            }
            return std::make_shared<EulerPathSection>(RealVector{v[0], v[1]}, RealVector{v[2], v[3]},
                                                      static_cast<long>(v[4]), v[5], v[6], v[7], min_evals, max_evals,
                                                      std::move(width), std::move(offset), error);
        }
        case BezierSectionKind: {
            std::vector<IntVector> controls = read_points_qlf(file);
            if (file.failed()) return nullptr;
            return std::make_shared<BezierPathSection>(std::move(controls), min_evals, max_evals, std::move(width),
                                                       std::move(offset));
        }
        case ParametricSectionKind: {
            Expression expression;
            if (!read_expression_content(file, expression, error)) return nullptr;
            double v[4];
            if (!doubles(v, 4)) return nullptr;
            // Any non-zero byte counts as true, though the writer produces 0 or 1.
            const bool reflection = qlf_read_byte(reader) != 0;
            if (file.failed()) return nullptr;
            return std::make_shared<ParametricPathSection>(expression, reflection, min_evals, max_evals,
                                                           std::move(width), RealVector{v[0], v[1]}, v[2], v[3],
                                                           std::move(offset));
        }
        default:
            error.error("Unexpected PathSection type: invalid or corrupted file.");
            return nullptr;
    }
}

bool write_path_qlf(QlfStream& file, std::string& out, const std::shared_ptr<Path>& path, ErrorHandler& error) {
    file.write_object_header(out, path, 0, error);
    // An extension equal to zero, including -0.0, is not worth storing. NaN is unequal to zero and
    // does get written. If one of the two needs storing, both are.
    const bool caps = !(path->cap_extensions[0] == 0) || !(path->cap_extensions[1] == 0);
    // Bit 1 is the profile scaling, bits 2 and 4 the two round caps, and bit 8 says that cap
    // extensions follow. Scaling, a round second cap and extensions together give 1 + 4 + 8 = 13.
    write_qlf_byte(out, static_cast<std::uint8_t>((path->scale_profile ? 1 : 0) | (path->round_caps[0] ? 2 : 0) |
                                                   (path->round_caps[1] ? 4 : 0) | (caps ? 8 : 0)));
    write_qlf_signed_varint(out, path->end_position.x);
    write_qlf_signed_varint(out, path->end_position.y);
    write_qlf_signed_varint(out, path->end_width);
    write_qlf_signed_varint(out, path->end_offset);
    if (caps) {
        write_qlf_double(out, path->cap_extensions[0]);
        write_qlf_double(out, path->cap_extensions[1]);
    }
    write_qlf_varint(out, path->path_sections.size());
    // The count goes before the sections, and each section ends where its own fields end, so
    // nothing separates them.
    for (const auto& section : path->path_sections) write_section(out, *section);
    return true;
}

// Unlike the JSON reader, which skips a bad section, this one gives up the whole path: sections
// have no stored length, so there is no way to find the start of the next one.
std::shared_ptr<Path> read_path_qlf(QlfStream& file, ErrorHandler& error) {
    auto path = std::make_shared<Path>();
    // The path is created before this call because the header reader fills its properties
    // directly.
    if (!file.read_object_header(PathType, 0, path->properties, error)) return nullptr;
    QlfReader& reader = file.reader();
    const std::uint8_t flags = qlf_read_byte(reader);
    path->scale_profile = (flags & 1) != 0;
    path->round_caps = {(flags & 2) != 0, (flags & 4) != 0};
    // Declarators are evaluated from left to right, so x is read before y, in the order they were
    // written.
    const std::int64_t x = qlf_read_signed_varint(reader), y = qlf_read_signed_varint(reader);
    const std::int64_t width = qlf_read_signed_varint(reader), offset = qlf_read_signed_varint(reader);
    if (file.failed()) return nullptr;
    // Tested in 64 bits as read, before the values are stored in the path.
    if (!in_range(x) || !in_range(y) || !in_range(width) || !in_range(offset)) return refuse(error);
    path->end_position = {x, y};
    path->end_width = width;
    path->end_offset = offset;
    // With the bit clear, nothing is stored here and the extensions keep the values a new Path
    // starts with.
    if (flags & 8) {
        path->cap_extensions[0] = qlf_read_double(reader);
        path->cap_extensions[1] = qlf_read_double(reader);
    }
    const std::uint64_t count = qlf_read_varint(reader);
    // A section takes 21 bytes at least (kind, two counts, two constant profiles).
    if (!file.check_count(count, 21)) return nullptr;
    path->path_sections.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        auto section = read_path_section(file, error);
        // Leaves the loop without returning; the test after it turns the failure into a null path.
        if (!section || file.failed()) break;
        path->path_sections.push_back(std::move(section));
    }
    // Also catches an error recorded while a section was being built, such as by the Euler
    // constructor, even though that section itself was not null.
    if (error.failed() || file.failed()) return nullptr;
    return path;
}

}  // namespace zolt
