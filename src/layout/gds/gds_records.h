#pragma once
// The GDSII record layer: framing and strict header checks on reading, buffered record
// primitives on writing, and the exact conversion between the format's base-16 reals and
// rationals. All numbers are big-endian.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error_handler.h"
#include "core/base/properties.h"
#include "core/geometry/vector.h"
#include "layout/streams.h"
#include "layout/values.h"

namespace zolt {
class Component;
}

namespace zolt::layout {

enum GdsRecordType : std::uint8_t {
    GdsHeader = 0, GdsBgnlib = 1, GdsLibname = 2, GdsUnits = 3, GdsEndlib = 4, GdsBgnstr = 5,
    GdsStrname = 6, GdsEndstr = 7, GdsBoundary = 8, GdsPath = 9, GdsSref = 10, GdsAref = 11,
    GdsText = 12, GdsLayer = 13, GdsDatatype = 14, GdsWidth = 15, GdsXy = 16, GdsEndel = 17,
    GdsSname = 18, GdsColrow = 19, GdsTextnode = 20, GdsNode = 21, GdsTexttype = 22,
    GdsPresentation = 23, GdsSpacing = 24, GdsString = 25, GdsStrans = 26, GdsMag = 27,
    GdsAngle = 28, GdsUinteger = 29, GdsUstring = 30, GdsReflibs = 31, GdsFonts = 32, GdsPathtype = 33,
    GdsGenerations = 34, GdsAttrtable = 35, GdsStyptable = 36, GdsStrtype = 37, GdsElflags = 38,
    GdsElkey = 39, GdsLinktype = 40, GdsLinkkeys = 41, GdsNodetype = 42, GdsPropattr = 43,
    GdsPropvalue = 44, GdsBox = 45, GdsBoxtype = 46, GdsPlex = 47, GdsBgnextn = 48, GdsEndextn = 49,
    GdsTapenum = 50, GdsTapecode = 51, GdsStrclass = 52, GdsReserved = 53, GdsFormat = 54, GdsMask = 55,
    GdsEndmasks = 56, GdsLibdirsize = 57, GdsSrfname = 58, GdsLibsecur = 59,
};

// Record types from here on are unknown to the format.
constexpr unsigned gds_record_type_count = GdsLibsecur + 1;

enum GdsDataType : std::uint8_t {
    GdsNoData = 0, GdsBitArray = 1, GdsInt16 = 2, GdsInt32 = 3, GdsReal4 = 4, GdsReal8 = 5, GdsAscii = 6,
};

// The stream version that HEADER gives; readers accept any.
constexpr std::uint16_t gds_stream_version = 600;
// BGNLIB and BGNSTR carry two timestamps (modification, access) of six 16-bit fields each.
constexpr std::uint64_t gds_timestamps_size = 24;
// STRANS bits: reflection about the x axis, absolute magnification, absolute angle.
constexpr std::uint16_t gds_strans_reflection = 0x8000;
constexpr std::uint16_t gds_strans_absolute_magnification = 0x0004;
constexpr std::uint16_t gds_strans_absolute_angle = 0x0002;

struct GdsRecord {
    std::uint16_t length = 0;
    std::uint8_t record_type = 0;
    std::uint8_t data_type = 0;
    std::uint64_t position = 0;
    std::vector<std::uint8_t> payload;
};

bool read_gds_record_header(InputStream& stream, GdsRecord& record, ErrorHandler& error);
bool read_gds_record(InputStream& stream, GdsRecord& record, ErrorHandler& error);

bool decode_gds_real(std::uint64_t word, Rational& out, ErrorHandler& error);
bool encode_gds_real(const Rational& value, std::uint64_t& word, ErrorHandler& error);

// A new empty property bag with its own identifier.
std::shared_ptr<Properties> make_properties();

// Source component -> the component written in its place (itself, or its export copy).
using ExportMap = std::unordered_map<const Component*, std::shared_ptr<Component>>;

// The state of one GDSII export; records are assembled in a 64 KiB buffer.
class GdsWriter {
public:
    static constexpr std::uint64_t buffer_size = 65536;

    OutputStream& stream;
    std::vector<std::shared_ptr<Component>> components;
    ExportMap export_map;
    bool paths_to_polygons = true;
    std::uint64_t fracture_limit = 0;
    ErrorHandler& error;
    std::tm timestamp{};
    std::vector<std::uint8_t> buffer;
    std::uint64_t used = 0;
    // Encoded GDSII reals by the bits of the double they were made from.
    std::unordered_map<std::uint64_t, std::uint64_t> real_words;

    GdsWriter(OutputStream& stream, ErrorHandler& error);

    bool flush_buffer(std::string_view what);
    bool write_int16(std::uint16_t value, std::string_view what);
    bool write_int32(std::uint32_t value, std::string_view what);
    bool write_record_header(std::uint8_t record_type, std::uint8_t data_type, std::uint64_t payload_size);
    bool write_empty_record(std::uint8_t record_type);
    bool write_int16_record(std::uint8_t record_type, std::uint16_t value, std::uint8_t data_type);
    bool write_int32_record(std::uint8_t record_type, std::uint32_t value);
    bool write_tag_record(std::uint8_t record_type, std::uint32_t value);
    bool write_string_record(std::uint8_t record_type, std::string_view text);
    bool write_real(const Rational& value);
    bool write_real_word(std::uint64_t word);
    bool write_real_record(std::uint8_t record_type, std::string_view what, double value);
    bool write_transform(bool x_reflection, double rotation, double magnification);
    bool write_points(const std::vector<IntVector>& points, int close);
    bool write_properties(const std::shared_ptr<Properties>& properties);
    bool write_timestamp();

private:
    bool reserve(std::uint64_t bytes, std::string_view what);
};

// One database unit of the file is one grid step: v / grid rounded, halves away from zero.
bool gds_coordinate_from_integer(GdsWriter& writer, const BigInt& value, std::int32_t& out);
// The same for a value that fits 64 bits, without big integers.
bool gds_coordinate_from_integer(GdsWriter& writer, std::int64_t value, std::int32_t& out);
bool gds_coordinate_from_real(GdsWriter& writer, std::int32_t& out, std::string_view what, double value);
bool oasis_unit_from_grid(ErrorHandler& error, std::int64_t value, std::int64_t& out);

// Exact rational of a finite double.
bool rational_from_double(double value, Rational& out, ErrorHandler& error, std::string_view what);

}  // namespace zolt::layout
