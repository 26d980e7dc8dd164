#pragma once
// A waveguide path: a chain of sections that share a running end point, each with its own
// width and offset profile, drawn as one outline polygon within the configured tolerance.
// A path grows only at its end: every building operation starts from end_position,
// end_width and end_offset and leaves them at the end of the new last section. Lengths are
// database units, angles degrees.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/geometry/polygon.h"
#include "core/geometry/structure.h"
#include "core/paths/path_section.h"

namespace zolt {

struct IntegrationPoint {
    IntVector position;
    RealVector direction;
    double arc_length = 0;
    double width = 0;
    double offset = 0;
    // Per database unit.
    double curvature = 0;
};

// What a path gives at one path parameter.
struct PathPoint {
    IntVector position;
    RealVector gradient;
    long width = 0;
    long offset = 0;
};

class Path : public Structure {
public:
    // Where the next section starts; the origin while there are no sections.
    IntVector end_position;
    long end_width = 0;
    long end_offset = 0;
    // Start and end cap extensions, as fractions of the local width.
    std::array<double, 2> cap_extensions{0.0, 0.0};
    std::array<bool, 2> round_caps{false, false};
    // Widths and offsets scale when the path is scaled.
    bool scale_profile = false;
    std::vector<std::shared_ptr<PathSection>> path_sections;

    // Filled lazily by to_polygon and the samplers (not thread-safe on one path). An empty
    // outer ring means "not made yet".
    struct Caches {
        Polygon polygon_cache;
        std::vector<SectionSamples> spine_samples;
        std::vector<SectionSamples> center_samples;
    };
    // Made on the first fill and dropped by every change of sections or profiles: most paths
    // of a layout are never asked for their outline or samples, and an absent block answers
    // as the empty caches would. Copies of a path start without one.
    mutable std::unique_ptr<Caches> caches;

    Path();
    // No sections; the origin is taken as given (snap_half_grid it for user input).
    Path(const IntVector& origin, long width, long offset, std::array<double, 2> cap_extensions = {0.0, 0.0},
         std::array<bool, 2> round_caps = {false, false}, bool scale_profile = true);
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;

    // Structure interface.
    std::string to_string(bool full) const override;
    std::shared_ptr<Structure> copy() const override;
    Polygon to_polygon(ErrorHandler& error) const override;
    Int128 area(ErrorHandler& error) const override;
    std::int64_t perimeter(ErrorHandler& error) const override;
    IntBox bounds(ErrorHandler& error) const override;
    bool is_empty() const override;
    void transform(const IntVector& translation, double rotation, double magnification, bool x_reflection,
                   ErrorHandler& error) override;
    void translate(const IntVector& translation, ErrorHandler& error) override;
    void rotate(double rotation, const IntVector& center, ErrorHandler& error) override;
    void scale(double magnification, const IntVector& center, ErrorHandler& error) override;
    void mirror(const IntVector& end, const IntVector& origin, ErrorHandler& error) override;
    std::vector<Interval> cross_section(int axis, long position, ErrorHandler& error) override;
    std::string to_svg(const std::string& class_name, bool element_only, ErrorHandler& error) const override;

    // Queries.
    bool is_empty(ErrorHandler& error) const;
    bool has_uniform_constant_width() const;
    bool has_offset() const;
    bool is_plain_polyline() const;
    // Position (spine, half grid), gradient, width and offset at path parameter u in [0, size].
    bool at(double u, PathPoint& out, ErrorHandler& error) const;
    // Sum of the section sizes as at() accumulates it.
    std::uint64_t total_size() const;
    bool operator==(const Path& other) const;
    bool operator!=(const Path& other) const { return !(*this == other); }

    // Building (each reports through the handler; level 2 means the operation stopped).
    // An empty profile keeps the current value and is filled with the constant used.
    void begin_section(std::shared_ptr<PathInterpolator>& width, std::shared_ptr<PathInterpolator>& offset,
                       ErrorHandler& error);
    void segment(std::vector<IntVector> points, bool relative, bool round_joins, std::uint32_t min_evals,
                 std::uint32_t max_evals, double join_limit, std::shared_ptr<PathInterpolator> width,
                 std::shared_ptr<PathInterpolator> offset, ErrorHandler& error);
    void add_segment_point(const IntVector& point, bool relative, bool round_joins, std::uint32_t min_evals,
                           double join_limit, std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                           std::shared_ptr<PathInterpolator> offset, ErrorHandler& error);
    // Circular or elliptical arc; `forced_end` (optional) is where the arc must end.
    void arc(long rx, long ry, std::uint32_t min_evals, std::uint32_t max_evals,
             std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
             double initial_angle, double final_angle, double rotation, ErrorHandler& error,
             const IntVector* forced_end = nullptr);
    void euler_arc(long radius, std::uint32_t min_evals, std::uint32_t max_evals,
                   std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                   double initial_angle, double final_angle, double euler_fraction, ErrorHandler& error,
                   const IntVector* forced_end = nullptr);
    void turn(long radius, std::uint32_t min_evals, std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
              std::shared_ptr<PathInterpolator> offset, double angle, double euler_fraction, ErrorHandler& error,
              const IntVector* forced_end = nullptr);
    void s_bend(const IntVector& end, bool relative, const RealVector* direction, std::uint32_t min_evals,
                double euler_fraction, std::uint32_t max_evals, std::shared_ptr<PathInterpolator> width,
                std::shared_ptr<PathInterpolator> offset, ErrorHandler& error);
    void bezier(std::vector<IntVector> controls, bool relative, std::uint32_t min_evals, std::uint32_t max_evals,
                std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                ErrorHandler& error);
    void parametric(const Expression& expression, bool relative, std::uint32_t min_evals, std::uint32_t max_evals,
                    std::shared_ptr<PathInterpolator> width, std::shared_ptr<PathInterpolator> offset,
                    ErrorHandler& error);

    // Copies: the sections are cloned; the end point is snapped to the half grid.
    std::shared_ptr<Path> copy_path() const;
    std::shared_ptr<Path> updated_copy(long width, long offset, bool constant_width, bool constant_offset,
                                       bool relative, ErrorHandler& error) const;

    // Sampling and measures.
    // `bevels`, when given, receives the cuts of the outer bevels of segment sections on the line.
    void sample_vertices(std::vector<IntVector>& points, bool add_end, ErrorHandler& error, double a, double b,
                         std::vector<SectionSamples::Cut>* bevels = nullptr) const;
    // The points that sample_vertices(points, true, error, 0, 1) gives, without sampling, for a
    // path of one straight-segment section with no offset; false (points untouched) otherwise.
    bool straight_center_line(std::vector<IntVector>& points) const;
    // Center line (include_offset) or spine; 0 without sections, -1 after a failure.
    double length(bool include_offset, ErrorHandler& error) const;
    void interpolate(const std::vector<double>& distances, bool include_offset, ErrorHandler& error,
                     std::vector<IntVector>& positions, std::vector<RealVector>& gradients,
                     std::vector<long>& widths, std::vector<long>& offsets) const;
    std::vector<IntegrationPoint> integration_points(bool include_offset, ErrorHandler& error, double width_rtol,
                                                     double offset_rtol, double curvature_rtol) const;

    void clear_caches() const;
    // The cache block, made empty on first use.
    Caches& filled_caches() const;
    // Bounds of the integer points the path stores (end point, polyline vertices, Bezier
    // controls): the transforms refuse moves that would take them out of the database range.
    IntBox stored_point_bounds() const;
    // Each coordinate to the nearest multiple of half the configured grid.
    static IntVector snap_half_grid(const IntVector& point);

private:
    bool merges_with_last(double join_limit, bool round_joins, const PathInterpolator* width,
                          const PathInterpolator* offset) const;
    bool end_direction(RealVector& direction, ErrorHandler& error) const;
    void end_update(ErrorHandler& error);
};

}  // namespace zolt
