/*
 * Turns numeric record types into names and builds error messages that say which record failed and
 * where. The two name lookups index fixed tables and handle numbers past the end, so a corrupt
 * type read from a file can still be reported. Both error setters end in the same code, which
 * writes to the handler only while it holds no error.
 */
#include "layout/record_diagnostics.h"

#include "layout/gds/gds_records.h"

namespace zolt::layout {

namespace {

// Indexed by record type, so the order is the numbering: XY is entry 16. If the count grows
// without a name here, the new entry is null and must not reach std::string.
constexpr const char* record_names[gds_record_type_count] = {
    "HEADER", "BGNLIB", "LIBNAME", "UNITS", "ENDLIB", "BGNSTR", "STRNAME", "ENDSTR", "BOUNDARY",
    "PATH", "SREF", "AREF", "TEXT", "LAYER", "DATATYPE", "WIDTH", "XY", "ENDEL", "SNAME", "COLROW",
    "TEXTNODE", "NODE", "TEXTTYPE", "PRESENTATION", "SPACING", "STRING", "STRANS", "MAG", "ANGLE",
    "UINTEGER", "USTRING", "REFLIBS", "FONTS", "PATHTYPE", "GENERATIONS", "ATTRTABLE", "STYPTABLE",
    "STRTYPE", "ELFLAGS", "ELKEY", "LINKTYPE", "LINKKEYS", "NODETYPE", "PROPATTR", "PROPVALUE", "BOX",
    "BOXTYPE", "PLEX", "BGNEXTN", "ENDEXTN", "TAPENUM", "TAPECODE", "STRCLASS", "RESERVED", "FORMAT",
    "MASK", "ENDMASKS", "LIBDIRSIZE", "SRFNAME", "LIBSECUR",
};

}  // namespace

std::string gds_record_name(unsigned record_type) {
    if (record_type < gds_record_type_count) return record_names[record_type];
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Takes the lowest four bits first and inserts each digit at the front: 300 gives "c", "2c",
    // then "12c".
    do {
        text.insert(text.begin(), digits[record_type & 15]);
        record_type >>= 4;
    } while (record_type);
    return "0x" + text;
}

const char* oasis_record_name(std::uint64_t id) {
    static constexpr const char* names[35] = {
        "PAD", "START", "END", "CELLNAME", "CELLNAME", "TEXTSTRING", "TEXTSTRING", "PROPNAME",
        "PROPNAME", "PROPSTRING", "PROPSTRING", "LAYERNAME", "LAYERNAME", "CELL", "CELL",
        "XYABSOLUTE", "XYRELATIVE", "PLACEMENT", "PLACEMENT", "TEXT", "RECTANGLE", "POLYGON", "PATH",
        "TRAPEZOID", "TRAPEZOID", "TRAPEZOID", "CTRAPEZOID", "CIRCLE", "PROPERTY", "LAST_PROPERTY",
        "XNAME", "XNAME", "XELEMENT", "XGEOMETRY", "CBLOCK",
    };
    // The id is unsigned, so one comparison covers the whole range. The result is a string literal
    // that callers must not free.
    return id < 35 ? names[id] : "UNKNOWN";
}

void set_gds_record_error(ErrorHandler& error, std::string_view file_name, unsigned record_type,
                          std::uint64_t record_position, std::string_view context,
                          std::string_view message) {
    // The first error wins; a lower level, such as a warning, is overwritten below.
    if (error.level >= ErrorHandler::error_level) return;
    std::string text(file_name);
    text += ": ";
    text += gds_record_name(record_type);
    text += " record at byte ";
    text += std::to_string(record_position);
    if (!context.empty()) {
        text += " in ";
        text.append(context);
    }
    text += ": ";
    text.append(message);
    error.level = ErrorHandler::error_level;
    error.message = std::move(text);
}

void set_gds_record_error(ErrorHandler& error, std::string_view file_name, const GdsRecord& record,
                          std::string_view context, std::string_view message) {
    set_gds_record_error(error, file_name, record.record_type, record.position, context, message);
}

}  // namespace zolt::layout
