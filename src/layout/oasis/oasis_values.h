#pragma once
// Value encodings of OASIS files shared by the reader and the writer: base-128 integers with
// info bits, exact reals, length-prefixed strings, deltas, point lists and repetitions. Every
// real is held as an exact ratio; nothing is rounded on either side.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error_handler.h"
#include "core/base/properties.h"
#include "core/geometry/vector.h"
#include "core/technology/layer.h"
#include "layout/event_sink.h"
#include "layout/streams.h"
#include "layout/values.h"

namespace zolt::layout {

inline constexpr std::uint64_t oasis_max_string = 67108864;
inline constexpr std::uint64_t oasis_max_string_total = 536870912;
inline constexpr std::uint64_t oasis_max_points = 16777216;
inline constexpr std::uint64_t oasis_max_instances = 16777216;
inline constexpr std::uint64_t oasis_max_cblock = 536870912;

// An exact displacement; components may exceed 64 bits until narrowed.
struct OasisDelta {
    BigInt x = 0;
    BigInt y = 0;
};

// Readers.
bool read_oasis_varint_bits(InputStream& input, unsigned bits, std::uint8_t& info, std::uint64_t& value,
                            ErrorHandler& error, std::string_view what);
// The rest of an integer whose first byte, read at `start`, is `byte`.
bool continue_oasis_varint(InputStream& input, std::uint8_t byte, std::uint64_t start, unsigned bits,
                           std::uint8_t& info, std::uint64_t& value, ErrorHandler& error, std::string_view what);
bool read_oasis_unsigned(InputStream& input, std::uint64_t& value, ErrorHandler& error, std::string_view what);
bool read_oasis_signed(InputStream& input, std::int64_t& value, ErrorHandler& error, std::string_view what);
bool read_oasis_real(InputStream& input, Rational& value, ErrorHandler& error);
bool decode_oasis_ieee(std::uint64_t bits, unsigned exponent_bits, unsigned fraction_bits, Rational& value,
                       ErrorHandler& error, std::uint64_t position);
bool read_oasis_bytes(InputStream& input, std::uint64_t bound, std::string& bytes, ErrorHandler& error,
                      std::string_view what);
// Checks the characters of a string kind: 'n', 'a' or any other letter for binary strings.
bool check_oasis_string_kind(const std::string& text, char kind, ErrorHandler& error, std::string_view what);

// Direction codes 0..7 (east, north, west, south, NE, NW, SW, SE) times a magnitude.
bool decode_oasis_direction_delta(unsigned direction, std::uint64_t magnitude, OasisDelta& delta,
                                  ErrorHandler& error, std::string_view what, std::uint64_t position);
bool read_oasis_general_delta(InputStream& input, OasisDelta& delta, ErrorHandler& error);
// A point list relative to (0, 0), the start included; `polygon` applies the closing rules.
bool read_oasis_point_list(InputStream& input, bool polygon, std::vector<IntVector>& points, ErrorHandler& error);
// Where a point list that lies whole in `size` bytes ends, found from the bytes of its integers
// alone (nothing is decoded but the type and count); false when the list is cut short, breaks
// a rule of its count, or holds an integer longer than ten bytes: it must then be read by
// read_oasis_point_list, which gives the error or copes with the long integer.
struct OasPointListFrame {
    std::uint64_t bytes = 0;
    // Points of the decoded list, the start included.
    std::uint64_t points = 0;
};
bool skim_oasis_point_list(const std::uint8_t* data, std::uint64_t size, bool polygon, OasPointListFrame& frame);
// The point list in `data` (which starts at stream position `position`) moved by (x, y): the
// same points and, on failure, the same error as read_oasis_point_list and then
// translate_oasis_points would give.
bool decode_oasis_point_list(const std::uint8_t* data, std::uint64_t size, std::uint64_t position, bool polygon,
                             std::int64_t x, std::int64_t y, std::vector<IntVector>& out, ErrorHandler& error);
bool narrow_oasis_coordinate(const BigInt& value, std::int64_t& out, ErrorHandler& error, std::string_view what);
bool translate_oasis_points(const std::vector<IntVector>& points, std::int64_t x, std::int64_t y,
                            std::vector<IntVector>& out, ErrorHandler& error);
// Reads a repetition; type 0 copies `modal`, every other type replaces it.
bool parse_oasis_repetition(InputStream& input, std::optional<Repetition>& modal, Repetition& out,
                            ErrorHandler& error);
// The same with the modal repetition shared: type 0 hands out the very record that the last
// explicit repetition made, so elements that reuse it never copy its offsets.
bool parse_oasis_repetition_shared(InputStream& input, std::shared_ptr<const Repetition>& modal,
                                   std::shared_ptr<const Repetition>& out, ErrorHandler& error);
// The number of copies a repetition makes.
std::uint64_t repetition_copies(const Repetition& repetition);

// Writers.
// An integer coordinate in database units to whole grid steps, halves away from zero.
bool quantize_to_grid(ErrorHandler& error, std::int64_t value, std::int64_t& out);
bool write_oasis_varint_bits(OutputStream& output, std::uint64_t value, unsigned bits, std::uint8_t info,
                             ErrorHandler& error, std::string_view what);
bool write_oasis_unsigned(OutputStream& output, std::uint64_t value, ErrorHandler& error, std::string_view what);
bool write_oasis_signed(OutputStream& output, std::int64_t value, ErrorHandler& error, std::string_view what);
bool write_oasis_byte(OutputStream& output, std::uint8_t value, ErrorHandler& error, std::string_view what);
bool write_oasis_layer_datatype(OutputStream& output, unsigned mask, Layer layer, ErrorHandler& error);
bool write_oasis_bytes(OutputStream& output, std::string_view bytes, ErrorHandler& error, std::string_view what);
// Explicit-reference records of one table, in byte order of the names; `offset` is set to the
// position of the first record (left alone for an empty table).
bool write_oasis_name_table(OutputStream& output, const std::map<std::string, std::uint64_t>& table,
                            std::uint64_t record_id, std::uint64_t& offset, std::string_view label,
                            ErrorHandler& error);
bool write_oasis_real(OutputStream& output, const Rational& value, unsigned type, ErrorHandler& error);
bool encode_oasis_ieee(const Rational& value, unsigned exponent_bits, unsigned fraction_bits, std::uint64_t& bits,
                       ErrorHandler& error, std::uint64_t position);
bool write_oasis_double(OutputStream& output, double value, ErrorHandler& error, std::string_view what);
bool validate_oasis_name(const std::string& name, ErrorHandler& error, std::string_view what);
bool collect_oasis_property_strings(const std::shared_ptr<Properties>& properties, std::set<std::string>& names,
                                    std::set<std::string>& strings, ErrorHandler& error);
bool encode_oasis_direction_delta(const BigInt& dx, const BigInt& dy, bool octangular, unsigned& direction,
                                  std::uint64_t& magnitude, ErrorHandler& error, std::string_view what,
                                  std::uint64_t position);
bool write_oasis_general_delta(OutputStream& output, const BigInt& dx, const BigInt& dy, ErrorHandler& error);
bool write_oasis_xy(OutputStream& output, std::int64_t x, std::int64_t y, ErrorHandler& error, std::string_view what);
// Type 4 list of the differences between consecutive points; the first point is the position.
bool write_oasis_point_list(OutputStream& output, const std::vector<IntVector>& points, bool closed,
                            std::uint64_t max_points, ErrorHandler& error);

}  // namespace zolt::layout
