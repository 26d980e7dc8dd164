/*
 * Reads Touchstone network files into S matrices and writes S matrices back as such files. On
 * reading, a buffered tokenizer feeds a parser that looks one token ahead and takes both the
 * keyword form and the bare option-line form; it gathers frequencies and value pairs in file order
 * and turns them into row-major real-imaginary matrices once the data ends. The S matrix layer
 * then maps file ports to named port modes. On writing, elements are ordered by port mode name,
 * laid out densely per frequency and sent to a replacement file. Failures travel through the error
 * handler, which callers must check.
 */
#include "core/circuit/touchstone.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <string_view>

#include "core/base/interrupt.h"
#include "core/base/replacing_file.h"
#include "core/base/text.h"
#include "core/circuit/network_conversion.h"

namespace zolt {

namespace {

// How the two numbers of a pair are read: magnitude and degrees, decibels and degrees, or real and
// imaginary part. `finish` turns the first two forms into the third.
enum class DataFormat { ma, db, ri };
// Which entries the file lists for a frequency: all of them, each row from the diagonal on, or
// each row up to the diagonal.
enum class MatrixLayout { full, upper, lower };

// Kinds of item whose repetition is detected.
enum Seen : unsigned {
    seen_option,
    seen_version,
    seen_ports,
    seen_order,
    seen_frequencies,
    seen_noise_frequencies,
    seen_reference,
    seen_format,
    seen_mixed_mode,
    seen_begin_info,
    seen_end_info,
    seen_network,
    seen_noise,
    seen_end,
    // Sizes the `seen_` array, so it has to stay last.
    seen_count
};

std::string number_text(double value) {
    std::string out;
    print_double(out, value);
    return out;
}

// Only these four bytes separate tokens, whatever the locale; any other control character becomes
// part of a token.
inline bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decimal numbers whose digits fit 2^53 and whose power of ten is at most 22 in magnitude
// convert exactly with one correctly rounded multiplication or division (both operands are
// exact doubles), so they need no general conversion. `end` is where the number stopped; false
// when the text is not of that simple form (the general conversion then decides).
bool simple_decimal(const char* text, const char* limit, double& value, const char*& end) {
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* c = text;
    bool negative = c < limit && *c == '-';
    if (negative) ++c;
    std::uint64_t mantissa = 0;
    int digits = 0, scale = 0;
    bool any = false;
    while (c < limit && static_cast<unsigned>(*c - '0') < 10u) {
        // Counting starts at the first nonzero digit, so leading zeros are free. Nineteen digits
        // fit 64 bits (10^19 - 1 is below 2^64); a twentieth gives up before the mantissa could
        // wrap.
        if (digits < 19) {
            mantissa = mantissa * 10 + static_cast<unsigned>(*c - '0');
            if (mantissa) ++digits;
        } else {
            return false;
        }
        any = true;
        ++c;
    }
    if (c < limit && *c == '.') {
        ++c;
        while (c < limit && static_cast<unsigned>(*c - '0') < 10u) {
            if (digits >= 19) return false;
            mantissa = mantissa * 10 + static_cast<unsigned>(*c - '0');
            if (mantissa) ++digits;
            --scale;
            any = true;
            ++c;
        }
    }
    if (!any) return false;
    if (c < limit && (*c == 'e' || *c == 'E')) {
        ++c;
        bool down = c < limit && *c == '-';
        if (c < limit && (*c == '-' || *c == '+')) ++c;
        int exponent = 0;
        bool exponent_digits = false;
        while (c < limit && static_cast<unsigned>(*c - '0') < 10u) {
            // The exponent stops growing once it reaches 10000, so a long run of exponent digits
            // cannot overflow the int.
            if (exponent < 10000) exponent = exponent * 10 + (*c - '0');
            exponent_digits = true;
            ++c;
        }
        if (!exponent_digits) return false;
        scale += down ? -exponent : exponent;
    }
    if (mantissa > (std::uint64_t(1) << 53) || scale < -22 || scale > 22) return false;
    double m = static_cast<double>(mantissa);
    value = scale >= 0 ? m * powers[scale] : m / powers[-scale];
    if (negative) value = -value;
    end = c;
    return true;
}

// Tokens are compared, and shown in messages, with A to Z in lower case.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Tokenizer and parser in one object. The parsing methods are entered with the current token
// already loaded and leave with the first token they did not use, so an extra or a missing `next`
// shifts everything after it. The read buffer is a member, which makes the object large, and
// `path_` and `error_` are references that must outlive it.
class Reader {
public:
    Reader(int descriptor, const std::string& path, ErrorHandler& error, std::uint64_t file_size)
        : descriptor_(descriptor), path_(path), error_(error), file_size_(file_size) {}

    // A view into `buffer_` or `spill_` that the next read may overwrite. Text needed after
    // another `next` is copied first, as `keyword` does with the keyword's name.
    std::string_view token;
    // True when a line break came before the current token. The option line, the keywords and the
    // data rows all depend on it.
    bool line_start = false;
    // Also set when reading fails or is interrupted, because `skip_space` only learns that no more
    // bytes came; in those cases `done` is set too.
    bool eof = false;
    bool done = false;  // [End] met, or an error

    std::vector<double> frequencies;
    ComplexVector numbers;  // value pairs as read, converted at the end
    std::uint64_t num_ports = 0;

    // Comments are dropped by skipping to the end of their line: no recursion however many
    // comment lines follow each other. The token is seen in the buffer; one that crosses the
    // end of the buffer is gathered in `spill_`. Texts are compared in lower case (`lowered`).
    void next() {
        token = {};
        if (!skip_space()) return;
        scan_token();
    }

    // The next token converted as a real number; false at the end of the file (eof set) or
    // after a conversion error (reported).
    bool next_real(double& value) {
        token = {};
        if (!skip_space()) return false;
        // The shortcut converts straight from the buffer and moves `pos_` only when white space
        // follows the number inside the buffer. A number touching the buffer's end might continue
        // in the next read, and one followed by other characters is malformed; both leave `pos_`
        // alone, so `scan_token` below reads the same text from its start.
        if (len_ - pos_ >= 64) {
            const char* begin = buffer_ + pos_;
            const char* stop = nullptr;
            std::errc code{};
            if (!simple_decimal(begin, buffer_ + len_, value, stop)) {
                auto result = std::from_chars(begin, buffer_ + len_, value);
                stop = result.ptr;
                code = result.ec;
            }
            if (code == std::errc() && stop < buffer_ + len_ && is_space(static_cast<unsigned char>(*stop))) {
                token = std::string_view(begin, static_cast<std::size_t>(stop - begin));
                pos_ = static_cast<std::size_t>(stop - buffer_);
                return true;
            }
        }
        scan_token();
        return real(value);
    }

    // `pos_` stands just behind the current token, so messages give the position after the
    // offending text, not its start.
    std::string offset() const { return std::to_string(consumed_ + pos_); }

    // Only sets the flag and does not unwind: every caller has to return after it, and the loop in
    // `run` then ends.
    void report(const std::string& message) {
        error_.error(message);
        done = true;
    }
    void warn(const std::string& message) { error_.warning(message); }
    // Every reader of the written file, and every conversion here, takes the parameters as
    // referred to 50 ohm: data measured against another reference would be silently
    // reinterpreted, so the user is told. A text that is no number is left to the caller.
    void note_reference(std::string_view token_text) {
        const std::string text(token_text);
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || value == 50.0 || !std::isfinite(value)) return;
        warn("File '" + path_ + "' declares the reference impedance " + lowered(text) +
             " ohm; the parameters are kept as stored, not renormalised to 50 ohm.");
    }

    bool real(double& value) {
        const char* begin = token.data();
        // The fast conversion where it applies; the C library's otherwise (a leading plus sign,
        // hexadecimal forms, values beyond the range), with the same correctly rounded result.
        auto [stop, code] = std::from_chars(begin, begin + token.size(), value);
        if (code == std::errc() && stop == begin + token.size()) return true;
        std::string text(token);
        char* end = nullptr;
        // A value such as 1e999 is consumed whole here and reads as infinity, so it is accepted;
        // only text left over after the number, or an empty token, is an error.
        value = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size()) {
            report("Invalid floating point value in file: " + lowered(token));
            return false;
        }
        return true;
    }

    // A minus sign or a value beyond 64 bits is refused, not wrapped around.
    bool unsigned_value(std::uint64_t& value) {
        std::string text(token);
        const char* begin = text.c_str();
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE
        // would otherwise refuse a good number.
        errno = 0;
        unsigned long long v = std::strtoull(begin, &end, 10);
        if (text.empty() || end != begin + text.size() || errno == ERANGE || text.find('-') != std::string::npos) {
            report("Invalid unsigned integer value in file: " + lowered(token));
            return false;
        }
        value = v;
        return true;
    }

    // Looks at the first character, so the token must not be empty: callers test `eof` first.
    bool section_start() const { return line_start && (token[0] == '[' || token == "#"); }

    // Does not move when the current token already begins a section, so a keyword without content
    // does not swallow the one after it.
    void skip_section() {
        while (!eof && !section_start()) next();
    }

    void run();

private:
    // Spreadsheet and Windows tools often open a UTF-8 file with a byte-order mark; it is no
    // part of the first token.
    void skip_byte_order_mark() {
        // Has to come before the first `next`, and this is the first fill of the buffer. With the
        // mark left in place, a leading "#" would be a four-byte token and not be recognised as
        // the option line.
        if (pos_ == len_ && !refill()) return;
        if (len_ - pos_ >= 3 && std::string_view(buffer_ + pos_, 3) == "\xEF\xBB\xBF") pos_ += 3;
    }


    // Moves to the first byte of the next token and works out `line_start` on the way. Blanks
    // after a line break keep the flag set, so indented lines still count as line starts.
    bool skip_space() {
        line_start = false;
        for (;;) {
            for (;;) {
                if (pos_ == len_ && !refill()) {
                    eof = true;
                    return false;
                }
                char c = buffer_[pos_];
                if (c == ' ' || c == '\t') {
                    ++pos_;
                } else if (c == '\n' || c == '\r') {
                    line_start = true;
                    ++pos_;
                } else {
                    break;
                }
            }
            if (buffer_[pos_] != '!') return true;
            line_start = false;
            for (;;) {
                if (pos_ == len_ && !refill()) {
                    eof = true;
                    return false;
                }
                char c = buffer_[pos_];
                // The line break is not consumed here: the outer loop meets it and sets
                // `line_start`. In "1 2 ! note" followed by a line "3", the 3 is thereby seen as
                // the start of a line.
                if (c == '\n' || c == '\r') break;
                ++pos_;
            }
        }
    }

    // A token that ends inside the buffer is viewed in place. One that reaches the buffer's end is
    // copied to `spill_` and continued after a refill: "1." at the end and "25" at the new start
    // give "1.25". If the new buffer starts with white space, or there is none, the part gathered
    // so far is the whole token.
    void scan_token() {
        bool spilled = false;
        for (;;) {
            std::size_t start = pos_;
            while (pos_ < len_ && !is_space(static_cast<unsigned char>(buffer_[pos_]))) ++pos_;
            if (pos_ < len_ && !spilled) {
                token = std::string_view(buffer_ + start, pos_ - start);
                return;
            }
            if (!spilled) spill_.clear();
            spilled = true;
            spill_.append(buffer_ + start, pos_ - start);
            if (pos_ < len_ || !refill()) break;
        }
        token = spill_;
    }

    bool refill() {
        // The length is added and then cleared, so calling again at the end of the file adds
        // nothing and `offset` stays right.
        consumed_ += len_;
        pos_ = 0;
        len_ = 0;
        // Keeps a failed or interrupted read from being retried and reported a second time.
        if (read_error_ || interrupted_) return false;
        for (;;) {
            // The wait comes first and lasts a moment at a time: a FIFO without a writer yet polls
            // as not ready, and Ctrl-C is asked between the waits.
            pollfd entry{descriptor_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, wait_step_ms);
            if (ready > 0) {
                const ssize_t n = ::read(descriptor_, buffer_, sizeof buffer_);
                if (n >= 0) {
                    len_ = static_cast<std::size_t>(n);
                    // A read of zero bytes is the end of the file and is not reported; the parser
                    // decides whether the file may end there.
                    return len_ > 0;
                }
                // These codes only mean that no bytes are there yet, so the loop waits again; any
                // other code ends in the read error below.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            } else if (ready < 0 && errno != EINTR) {
                break;
            }
            // Reached after each wait that brought no data, so an interruption is noticed within
            // about one wait step even if nothing ever arrives.
            if (interrupt_requested_coarse()) {
                interrupted_ = true;
                report(interrupted_message);
                return false;
            }
        }
        read_error_ = true;
        report("Error reading '" + path_ + "'.");
        return false;
    }

    static constexpr int wait_step_ms = 50;
    // Borrowed: `parse_touchstone` opens and closes it.
    int descriptor_;
    char buffer_[1 << 16];
    std::string spill_;
    std::size_t pos_ = 0, len_ = 0;
    std::uint64_t consumed_ = 0;  // bytes before the buffer's start
    bool read_error_ = false;
    bool interrupted_ = false;
    const std::string& path_;
    ErrorHandler& error_;
    // Zero when the size is unknown. It serves only to bound port counts and reservations, not to
    // find the end of the data.
    std::uint64_t file_size_;

    // These starting values hold for a file without an option line, or for whatever its option
    // line leaves out: gigahertz, magnitude and angle.
    double unit_ = 1e9;
    DataFormat format_ = DataFormat::ma;
    MatrixLayout layout_ = MatrixLayout::full;
    // For two ports the second number pair of a block is S21, not S12, unless the file says 12_21.
    bool order_21_12 = true;
    // Zero means that no count was declared, which turns off the comparison in `finish`.
    std::uint64_t declared_frequencies_ = 0;
    // Set by the first keyword other than [End] and never cleared. From then on bare numbers are
    // not taken as keyword-less data, and the file has to close with [End].
    bool after_keyword_ = false;
    bool seen_[seen_count] = {};
    // Complex values listed per frequency in the file, so N * N for a full matrix and N * (N + 1)
    // / 2 for a triangle: 9 or 6 for three ports.
    std::uint64_t values_per_frequency_ = 0;
    std::size_t converted_ = 0;  // values already in real-imaginary form

    void option_line();
    void keyword();
    bool ports_fit(std::uint64_t n);
    void network_data_v2(bool version1);
    void network_data_v1();
    bool read_block(std::vector<double>& block, std::uint64_t count);
    void append_block(const std::vector<double>& block);
    void append_pairs(const double* pairs, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) numbers.emplace_back(pairs[2 * i], pairs[2 * i + 1]);
    }
    void finish();
};

// Dispatches on the current token until the data ends, [End] is met or an error is reported. An
// empty file returns without an error and leaves zero ports.
void Reader::run() {
    skip_byte_order_mark();
    next();
    if (eof) return;
    line_start = true;  // the first token of the file begins a line
    while (!eof && !done) {
        if (line_start && token == "#") {
            option_line();
        } else if (line_start && token[0] == '[') {
            keyword();
        } else if (after_keyword_) {
            report("Unexpected value in '" + path_ + "': " + lowered(token) + " at position " + offset() + " bytes.");
        } else {
            network_data_v1();
        }
    }
    if (done) return;
    if (after_keyword_) report("Unexpected end of file '" + path_ + "' reached while reading.");
}

void Reader::option_line() {
    // Only the first option line counts; a later one is skipped up to the first token of the
    // following line.
    if (seen_[seen_option]) {
        do next();
        while (!eof && !line_start);
        return;
    }
    seen_[seen_option] = true;
    next();
    while (!eof && !line_start) {
        std::string t = lowered(token);
        if (t == "s") {
        } else if (t == "g" || t == "h" || t == "y" || t == "z") {
            report("Currently, only S parameters are supported in snp files.");
            return;
        } else if (t == "db") {
            format_ = DataFormat::db;
        } else if (t == "ma") {
            format_ = DataFormat::ma;
        } else if (t == "ri") {
            format_ = DataFormat::ri;
        } else if (t == "hz") {
            unit_ = 1.0;
        } else if (t == "khz") {
            unit_ = 1e3;
        } else if (t == "mhz") {
            unit_ = 1e6;
        } else if (t == "ghz") {
            unit_ = 1e9;
        } else if (t == "thz") {
            unit_ = 1e12;
        } else if (t == "phz") {
            unit_ = 1e15;
        } else if (t == "r") {
            // The value must stand on the same line. If `next` has crossed into another line, that
            // token is left for `run` instead of being taken as the resistance.
            next();
            if (eof || line_start) {
                warn("Malformed option line in '" + path_ + "': missing reference resistance.");
                return;
            }
            note_reference(token);
        } else {
            warn("Malformed option line in '" + path_ + "': '" + t + "' is not a recognized value.");
        }
        next();
    }
}

bool Reader::ports_fit(std::uint64_t n) {
    // One block of n ports needs at least two numbers of two bytes each per stored value; a
    // count no file of this size can hold is refused before anything is reserved for it.
    // Worked in 128 bits throughout: n + 1 wraps to 0 in 64 bits for the largest count.
    if (n <= 256) return true;
    using Wide = unsigned __int128;
    // With the bound of 256 passed, 1000 ports mean at least 500500 values even for a triangle, so
    // the file must have about 2 MB for the count to be accepted.
    Wide values = static_cast<Wide>(n) * (static_cast<Wide>(n) + 1) / 2;
    if (values <= file_size_ / 4) return true;
    report("Invalid number of ports in file '" + path_ + "': " + std::to_string(n) + ".");
    return false;
}

// Keywords may contain blanks, so tokens are joined without them until the bracket closes:
// "[Number of Ports]" arrives as three tokens and is compared as "[numberofports]". The token
// after the bracket is then loaded as the keyword's value before the branches run.
void Reader::keyword() {
    std::string name = lowered(token);
    while (name.back() != ']') {
        next();
        if (eof) {
            report("Keyword missing closing bracket in '" + path_ + "': " + name);
            return;
        }
        name += lowered(token);
    }
    next();
    if (name == "[end]") {
        seen_[seen_end] = true;
        if (!eof) warn("Contents after [end] keyword ignored in '" + path_ + "'.");
        // Ends the parse without an error, which is the only way a file with keywords finishes
        // successfully.
        done = true;
        return;
    }
    if (eof) {
        report("Expected value after keyword " + name + " in file '" + path_ + "'.");
        return;
    }
    after_keyword_ = true;
    // A repeated keyword only brings a warning and is then handled like the first one, so a later
    // setting replaces the earlier. Network data is the exception and is refused below.
    auto repeated = [&](Seen kind, const char* what) {
        if (seen_[kind]) warn("File '" + path_ + "' has multiple " + what + " keywords.");
        seen_[kind] = true;
    };
    if (name == "[version]") {
        repeated(seen_version, "version");
        if (token != "2.0") warn("File '" + path_ + "' has unexpected version " + lowered(token) + ". Assuming version 2.0.");
        next();
    } else if (name == "[numberofports]") {
        repeated(seen_ports, "number of ports");
        std::uint64_t n = 0;
        if (!unsigned_value(n) || !ports_fit(n)) return;
        num_ports = n;
        next();
    } else if (name == "[two-portdataorder]") {
        repeated(seen_order, "two-port data order");
        // The order has a meaning only for two ports, so the port count has to come first in the
        // file; otherwise the setting is ignored with a warning.
        if (num_ports != 2)
            warn("Invalid two-port order setting for " + std::to_string(num_ports) + " ports in file '" + path_ + ".'");
        else if (token == "12_21")
            order_21_12 = false;
        else if (token == "21_12")
            order_21_12 = true;
        else
            warn("Invalid two-port order setting in file '" + path_ + "': " + lowered(token));
        next();
    } else if (name == "[numberoffrequencies]") {
        repeated(seen_frequencies, "number of frequencies");
        if (!unsigned_value(declared_frequencies_)) return;
        next();
    } else if (name == "[numberofnoisefrequencies]") {
        repeated(seen_noise_frequencies, "number of noise frequencies");
        warn("Number of noise frequencies from file '" + path_ + "' not currently supported.");
        skip_section();
    } else if (name == "[reference]") {
        repeated(seen_reference, "reference");
        std::uint64_t count = 0;
        while (!eof && !section_start()) {
            double value = 0.0;
            if (!real(value)) return;
            if (!(value > 0.0)) {
                report("Invalid reference value in file '" + path_ + "': " + lowered(token));
                return;
            }
            note_reference(token);
            ++count;
            next();
        }
        // The count can be checked only when the number of ports came earlier; without it any
        // number of reference values passes here.
        if (num_ports != 0 && count != num_ports) {
            report("Invalid number of reference values in file '" + path_ + "': expected " + std::to_string(num_ports) +
                   ", but found " + std::to_string(count) + ".");
            return;
        }
    } else if (name == "[matrixformat]") {
        repeated(seen_format, "matrix format");
        if (lowered(token) == "full")
            layout_ = MatrixLayout::full;
        else if (lowered(token) == "upper")
            layout_ = MatrixLayout::upper;
        else if (lowered(token) == "lower")
            layout_ = MatrixLayout::lower;
        else
            warn("Invalid matrix format in file '" + path_ + "': " + lowered(token) + " (expected full, upper, or lower).");
        next();
    } else if (name == "[networkdata]") {
        if (seen_[seen_network]) {
            report("File '" + path_ + "' has multiple network data keywords.");
            return;
        }
        seen_[seen_network] = true;
        network_data_v2(false);
    } else if (name == "[mixed-modeorder]") {
        repeated(seen_mixed_mode, "mixed-mode order");
        warn("Mixed-mode order from file '" + path_ + "' not currently supported.");
        skip_section();
    } else if (name == "[noisedata]") {
        repeated(seen_noise, "noise data");
        warn("Noise data from file '" + path_ + "' not currently supported.");
        skip_section();
    } else if (name == "[begininformation]") {
        repeated(seen_begin_info, "begin information");
        skip_section();
    } else if (name == "[endinformation]") {
        repeated(seen_end_info, "end information");
        skip_section();
    } else {
        warn("Unrecognized keyword " + name + " in file '" + path_ + "': skipping to next keyword.");
        skip_section();
    }
}

// Fills `block` up to `count` numbers and ignores line breaks, so one frequency may be spread over
// any number of lines. Values already in the block count towards the total.
bool Reader::read_block(std::vector<double>& block, std::uint64_t count) {
    while (block.size() < count) {
        double v = 0.0;
        if (!next_real(v)) return false;
        block.push_back(v);
    }
    return true;
}

// Pairs of one frequency as read (full, upper or lower layout) expanded to the N x N block.
void Reader::append_block(const std::vector<double>& block) {
    const std::uint64_t n = num_ports;
    if (layout_ == MatrixLayout::full) {
        append_pairs(block.data(), n * n);
        return;
    }
    std::size_t base = numbers.size();
    numbers.resize(base + n * n);
    std::size_t k = 0;
    // Each listed value goes to its own place and to the mirrored one. For three ports in the
    // upper layout the second pair is entry (0, 1) and fills offsets 1 and 3; in the lower layout
    // it is entry (1, 0) and fills the same two.
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t from = layout_ == MatrixLayout::upper ? i : 0;
        std::uint64_t to = layout_ == MatrixLayout::upper ? n : i + 1;
        for (std::uint64_t j = from; j < to; ++j, ++k) {
            numbers[base + i * n + j] = numbers[base + j * n + i] = {block[2 * k], block[2 * k + 1]};
        }
    }
}

// Reads frequency rows of a known size. After [Network Data] the size comes from the port count
// and the layout; `network_data_v1` has already set it when it hands over here, with the token
// after its second block loaded.
void Reader::network_data_v2(bool version1) {
    if (!version1) {
        if (num_ports == 0) {
            report("Missing number of ports in file '" + path_ + "'.");
            return;
        }
        if (!ports_fit(num_ports)) return;
        values_per_frequency_ =
            layout_ == MatrixLayout::full ? num_ports * num_ports : num_ports * (num_ports + 1) / 2;
        // The fewest bytes one frequency can take: a digit and a separator for its own number and
        // for both numbers of each value. Two full ports need 18 bytes, so a file of 1800 bytes
        // reserves for at most 101 frequencies, however many it declares.
        std::uint64_t per_frequency = 4 * values_per_frequency_ + 2;
        std::uint64_t capacity = std::min<std::uint64_t>(declared_frequencies_, file_size_ / per_frequency + 1);
        frequencies.reserve(capacity);
        numbers.reserve(capacity * num_ports * num_ports);
    }
    std::vector<double> block;
    while (!eof) {
        if (section_start()) break;
        // A surplus number behind a complete block shows up here, because the token after a block
        // must begin a new line.
        if (!line_start) {
            report("Invalid network data format in file '" + path_ + "'.");
            return;
        }
        double f = 0.0;
        if (!real(f)) return;
        f *= unit_;
        // Also true for NaN. In the keyword-less form a frequency that falls back marks the start
        // of the noise table, so what was read before it is kept and the rest skipped.
        if (!frequencies.empty() && !(f > frequencies.back())) {
            if (version1)
                warn("Noise data from file '" + path_ + "' not currently supported.");
            else
                warn("Invalid network data format in file '" + path_ + "' detected. Parsing stopped at frequency << " +
                     number_text(f) + " Hz (file position " + offset() + " bytes).");
            skip_section();
            break;
        }
        frequencies.push_back(f);
        block.clear();
        if (!read_block(block, 2 * values_per_frequency_)) {
            // `read_block` also fails after a bad number, which is already reported; only a plain
            // end of file still needs its message.
            if (!done) report("Unexpected end of file '" + path_ + "'.");
            return;
        }
        append_block(block);
        next();
    }
    finish();
}

// The port count is not written in this form, so it is deduced from the first frequency. Values
// come in pairs, so a line with an even count continues the matrix, and an odd count means a new
// frequency in front of its pairs. Lines of 7, 6 and 6 numbers give 18 values, 9 pairs and 3
// ports; the next line of 7 begins the second frequency.
void Reader::network_data_v1() {
    double f = 0.0;
    if (!real(f)) return;
    frequencies.push_back(f * unit_);
    std::vector<double> first;
    next();
    while (!eof && !line_start) {
        double v = 0.0;
        if (!real(v)) return;
        first.push_back(v);
        next();
    }
    if (first.size() % 2) {
        report("Invalid network data format in file '" + path_ + "'.");
        return;
    }
    std::vector<double> line;
    bool next_frequency = false;
    while (!eof && line_start) {
        line.clear();
        do {
            double v = 0.0;
            if (!real(v)) return;
            line.push_back(v);
            next();
        } while (!eof && !line_start);
        if (line.size() % 2 == 0) {
            first.insert(first.end(), line.begin(), line.end());
        } else {
            next_frequency = true;
            break;
        }
    }
    std::uint64_t pairs = first.size() / 2;
    // The added 0.1 keeps a root that comes out slightly below a whole number from being cut to
    // the one before. It cannot let a wrong count through: 10 pairs give 3, and 3 * 3 differs from
    // 10.
    std::uint64_t n = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(pairs)) + 0.1);
    if (n * n != pairs) {
        report("Invalid matrix size in file '" + path_ + "': " + std::to_string(pairs) + " is not a perfect square.");
        return;
    }
    num_ports = n;
    values_per_frequency_ = pairs;
    layout_ = MatrixLayout::full;
    append_pairs(first.data(), first.size() / 2);
    // The line that ended the first matrix has already been consumed, so the second frequency is
    // finished here by hand before the general loop takes over.
    if (next_frequency) {
        double second = line[0] * unit_;
        if (!(second > frequencies.back())) {
            warn("Noise data from file '" + path_ + "' not currently supported.");
            skip_section();
            finish();
            return;
        }
        frequencies.push_back(second);
        std::vector<double> block(line.begin() + 1, line.end());
        if (block.size() >= 2 * pairs) {
            block.resize(2 * pairs);
        } else {
            // The rest of the block follows on later lines; `token` already holds the first
            // token after the line.
            while (block.size() < 2 * pairs) {
                if (eof) {
                    report("Invalid network data format in file '" + path_ + "'.");
                    return;
                }
                double v = 0.0;
                if (!real(v)) return;
                block.push_back(v);
                next();
            }
        }
        append_pairs(block.data(), block.size() / 2);
        network_data_v2(true);
        return;
    }
    finish();
}

// Converts what was stored as read. It can run more than once for a file, as `run` may meet
// further data after a section, so both conversions begin at `converted_` and leave earlier blocks
// alone.
void Reader::finish() {
    if (declared_frequencies_ != 0 && declared_frequencies_ != frequencies.size())
        warn("Expected " + std::to_string(declared_frequencies_) + " frequencies in file '" + path_ + "', but " +
             std::to_string(frequencies.size()) + " found.");
    if (format_ != DataFormat::ri) {
        for (std::size_t i = converted_; i < numbers.size(); ++i) {
            double a = numbers[i].real(), b = numbers[i].imag();
            // Decibels here are of an amplitude, hence the 20: -20 dB gives 0.1, and with an angle
            // of 90 degrees the value becomes about 0 + 0.1j.
            double m = format_ == DataFormat::db ? std::pow(10.0, a / 20.0) : a;
            double x = (b * 3.141592653589793) / 180.0;
            numbers[i] = {m * std::cos(x), m * std::sin(x)};
        }
    }
    // Runs after the whole file part is read, so the position of the order keyword before the data
    // does not matter. In a block expanded from a triangle both middle values are equal and the
    // swap changes nothing.
    if (num_ports == 2 && order_21_12) {
        // File order S11, S21, S12, S22 to row-major S11, S12, S21, S22.
        for (std::size_t block = converted_; block + 4 <= numbers.size(); block += 4)
            std::swap(numbers[block + 1], numbers[block + 2]);
    }
    converted_ = numbers.size();
}

}  // namespace

// The outputs are cleared first and filled only at the very end, so after any error they are
// empty. `values` receives one row-major N x N block per frequency.
void parse_touchstone(const std::string& path, ComplexVector& values, std::vector<double>& frequencies,
                      std::uint64_t& num_ports, ErrorHandler& error) {
    values.clear();
    frequencies.clear();
    num_ports = 0;
    // Opened without waiting for a FIFO's writer: the wait happens in the reads, where Ctrl-C is
    // asked.
    int descriptor = -1;
    for (;;) {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (descriptor >= 0 || errno != EINTR) break;
        if (interrupt_requested_coarse()) {
            error.error(interrupted_message);
            return;
        }
    }
    if (descriptor < 0) {
        error.error("Unable to open file '" + path + "' for reading.");
        return;
    }
    struct stat info {};
    // A pipe or a failing fstat gives 0, which leaves only the fixed bound in `ports_fit` and a
    // minimal reservation.
    std::uint64_t size = fstat(descriptor, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    std::unique_ptr<Reader> reader_storage;
    try {
        // Allocated on the heap because the object contains its 64 KiB read buffer.
        reader_storage = std::make_unique<Reader>(descriptor, path, error, size);
        reader_storage->run();
    } catch (const std::bad_alloc&) {
        error.error("Not enough memory to read '" + path + "'.");
    }
    ::close(descriptor);
    // Must precede the dereference below: the pointer is null when the reader itself could not be
    // allocated, a case that has just been reported.
    if (error.failed()) return;
    Reader& reader = *reader_storage;
    // Every frequency carries one full matrix of the final port count; keywords met after the
    // data (a second port count) must not leave the two out of step.
    const std::uint64_t n = reader.num_ports;
    // Formed in 128 bits, since the product could pass 64 bits and wrap to a matching size.
    const unsigned __int128 expected =
        static_cast<unsigned __int128>(reader.frequencies.size()) * n * static_cast<unsigned __int128>(n);
    if (expected != reader.numbers.size()) {
        error.error("Invalid network data format in file '" + path + "'.");
        return;
    }
    frequencies = std::move(reader.frequencies);
    num_ports = reader.num_ports;
    values = std::move(reader.numbers);
}

namespace {

void fill_smatrix(SMatrix& s, const std::string& path, std::vector<std::pair<std::string, std::uint64_t>>& ports,
                  ErrorHandler& error);

}  // namespace

// A failed read still returns the matrix object, possibly partly filled; null comes back only when
// the object itself could not be allocated. Callers have to look at `error`.
std::shared_ptr<SMatrix> smatrix_from_touchstone(const std::string& path,
                                                 std::vector<std::pair<std::string, std::uint64_t>>& ports,
                                                 ErrorHandler& error) {
    std::shared_ptr<SMatrix> s;
    try {
        s = std::make_shared<SMatrix>();
        fill_smatrix(*s, path, ports, error);
    } catch (const std::bad_alloc&) {
        error.error("Not enough memory to read '" + path + "'.");
    }
    return s;
}

namespace {

// `ports` works both ways. Left empty, it is filled with one single-mode port per file port;
// otherwise its entries claim file ports in order, one for each mode. For three file ports, ("in",
// 2) and ("out", 1) give the names in@0, in@1 and out@0.
void fill_smatrix(SMatrix& s, const std::string& path, std::vector<std::pair<std::string, std::uint64_t>>& ports,
                  ErrorHandler& error) {
    ComplexVector values;
    std::uint64_t n = 0;
    parse_touchstone(path, values, s.frequencies, n, error);
    if (error.failed()) return;
    if (ports.empty()) {
        if (n == 0) return;
        for (std::uint64_t i = 0; i < n; ++i) ports.emplace_back("P" + std::to_string(i), 1);
    }
    std::uint64_t total = 0;
    for (const auto& port : ports) {
        // Testing each count against `n` first keeps the sum from wrapping, and `n + 1` forces the
        // mismatch message below.
        if (port.second > n || total + port.second > n) {
            total = n + 1;
            break;
        }
        total += port.second;
    }
    if (total != n) {
        error.error("Number of port modes does not match the number in file '" + path + "': expected " +
                    std::to_string(n) + " port modes.");
        return;
    }
    std::vector<std::string> names;
    names.reserve(n);
    for (const auto& [name, modes] : ports) {
        for (std::uint64_t m = 0; m < modes; ++m) names.push_back(name + "@" + std::to_string(m));
        s.ports.emplace(name, nullptr);
    }
    const std::size_t count = s.frequencies.size();
    for (std::uint64_t r = 0; r < n; ++r)
        for (std::uint64_t c = 0; c < n; ++c) {
            // Element keys name the column first and the row second. With two ports, the value at
            // offset 6 belongs to the second frequency (4), row 1 (2) and column 0, and goes to
            // the element from names[0] to names[1].
            ComplexVector& element = s.elements[{names[c], names[r]}];
            element.resize(count);
            for (std::size_t f = 0; f < count; ++f) element[f] = values[f * n * n + r * n + c];
        }
}

}  // namespace

namespace {

// Digit runs compare by their value ("P2" before "P10", mode 2 before mode 10), everything
// else byte by byte; names equal that way (leading zeros) fall back to their bytes. The file
// numbers its ports by position and the reader names them "P0", "P1", ..., so this order is
// what makes a written S matrix read back under its own names.
bool numbered_name_less(const std::string& a, const std::string& b) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t i0 = i, j0 = j;
            while (i0 < a.size() && a[i0] == '0') ++i0;
            while (j0 < b.size() && b[j0] == '0') ++j0;
            std::size_t i1 = i0, j1 = j0;
            while (i1 < a.size() && digit(a[i1])) ++i1;
            while (j1 < b.size() && digit(b[j1])) ++j1;
            // Without leading zeros the longer run is the larger number, so no conversion is
            // needed and digit runs of any length work: in "P2@0" and "P10@0" the runs have
            // lengths 1 and 2, which puts P2 first.
            if (i1 - i0 != j1 - j0) return i1 - i0 < j1 - j0;
            const int order = a.compare(i0, i1 - i0, b, j0, j1 - j0);
            if (order != 0) return order < 0;
            i = i1;
            j = j1;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // At least one name is used up; when the other goes on, the shorter one comes first.
    if (i < a.size() || j < b.size()) return j < b.size() && !(i < a.size());
    return a < b;
}

// Checks everything and builds the dense array before `format_touchstone` is called, so an
// inconsistent matrix never reaches the destination.
void write_smatrix(const SMatrix& s, const std::string& path, ErrorHandler& error) {
    std::vector<std::string> names = smatrix_port_mode_names(s);
    std::stable_sort(names.begin(), names.end(), numbered_name_less);
    // An element whose port modes are not among the written ones has no place in the file.
    {
        std::set<std::string> listed(names.begin(), names.end());
        std::size_t dropped = 0;
        const SMatrixElementKey* first = nullptr;
        for (const auto& [key, values] : s.elements) {
            if (listed.count(key.first) && listed.count(key.second)) continue;
            if (!first) first = &key;
            ++dropped;
        }
        if (first)
            error.warning("Element ('" + first->first + "', '" + first->second + "')" +
                          (dropped > 1 ? " and " + std::to_string(dropped - 1) + " more" : std::string()) +
                          " not written to '" + path + "': its port modes are not among the S matrix's ports.");
    }
    const std::size_t n = names.size();
    const std::size_t count = s.frequencies.size();
    // Starts as zeros because a pair of port modes without an element is written as zero.
    ComplexVector dense(count * n * n, 0.0);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) {
            if (write_interrupted(error)) return;
            auto found = s.elements.find({names[c], names[r]});
            if (found == s.elements.end()) continue;
            // An element of another length would be read past its end or leave frequencies
            // unfilled, so it is an error, unlike a missing element.
            if (found->second.size() != count) {
                error.error("Number of frequencies does not match the number of elements in ('" + names[c] + "', '" +
                            names[r] + "').");
                return;
            }
            for (std::size_t f = 0; f < count; ++f) dense[f * n * n + r * n + c] = found->second[f];
        }
    format_touchstone(path, dense, s.frequencies, n, error);
}

}  // namespace

void smatrix_write_touchstone(const SMatrix& s, const std::string& path, ErrorHandler& error) {
    try {
        write_smatrix(s, path, error);
    } catch (const std::bad_alloc&) {
        error.error("Not enough memory to write '" + path + "'.");
    }
}

// `dense` holds one row-major block per entry of `frequencies`, in the caller's order. The rows
// are written by rising frequency through an index array, so neither input is moved or changed.
void format_touchstone(const std::string& path, const ComplexVector& dense, const std::vector<double>& frequencies,
                       std::uint64_t num_ports, ErrorHandler& error) {
    const std::uint64_t n = num_ports;
    const std::size_t count = frequencies.size();
    if (dense.size() != count * n * n) {
        error.error("S matrix size (" + std::to_string(dense.size()) + ") does not match expected size (" +
                    std::to_string(count) + " * " + std::to_string(n) + " * " + std::to_string(n) + ").");
        return;
    }
    // Everything the writing needs is allocated before the file is opened: one frequency's
    // line holds at most 24 characters per number with its separator.
    std::vector<std::size_t> order;
    std::string line;
    try {
        order.resize(count);
        // The longest number, such as -1.234567890123456e-308, has 23 characters, and the
        // separator makes 24. Two ports need 24 * 9 = 216 bytes. With this reserved, appending
        // does not allocate while the file is open.
        if (count > 0) line.reserve(24 * (1 + 2 * n * n));
    } catch (const std::bad_alloc&) {
        error.error("Not enough memory to write '" + path + "'.");
        return;
    } catch (const std::length_error&) {
        error.error("Not enough memory to write '" + path + "'.");
        return;
    }
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Frequencies that already rise have one order, the one they are in: no sort to wait for.
    const auto before = [&](std::size_t a, std::size_t b) { return frequencies[a] < frequencies[b]; };
    const auto not_rising = [&](std::size_t a, std::size_t b) { return !before(a, b); };
    // A file's frequencies must rise (readers stop at the first that does not): a frequency that
    // cannot be ordered, or one given twice, is refused before the file is touched.
    for (std::size_t f = 0; f < count; ++f)
        if (std::isnan(frequencies[f])) {
            error.error("Frequency " + std::to_string(f) + " of the S matrix is not a number: nothing written to '" +
                        path + "'.");
            return;
        }
    // Frequencies 3, 1, 2 give the order 1, 2, 0. The NaN check above has to come first, because
    // std::sort needs a consistent ordering and NaN would break it.
    if (std::adjacent_find(order.begin(), order.end(), not_rising) != order.end())
        std::sort(order.begin(), order.end(), before);
    // After sorting, equal frequencies are neighbours, so a pair that still does not rise is a
    // repeated value.
    const auto repeated = std::adjacent_find(order.begin(), order.end(), not_rising);
    if (repeated != order.end()) {
        char text[40];
        auto result = std::to_chars(text, text + sizeof text, frequencies[*repeated], std::chars_format::general, 16);
        error.error("Frequency " + std::string(text, result.ptr) +
                    " Hz is given more than once, and Touchstone frequencies must increase: nothing written to '" +
                    path + "'.");
        return;
    }
    if (write_interrupted(error)) return;
    // Written beside the destination and renamed over it once complete and on the disk, so a
    // failed write (or a power loss) leaves the previous file as it was.
    ReplacingFile output;
    std::string reason;
    std::FILE* file = output.open(path, reason) ? ::fdopen(output.descriptor(), "w") : nullptr;
    if (!file) {
        error.error("Unable to open file '" + path + "' for writing.");
        return;
    }
    // From here on the stream owns the descriptor and `fclose` closes it; keeping it in `output`
    // as well would leave two owners.
    output.release_descriptor();
    // Hertz and real-imaginary pairs are the stored form, so no number is scaled or converted.
    // Each later piece starts with its own line break, which is why this text ends without one.
    std::fprintf(file, "[Version] 2.0\n# Hz S RI\n[Number of Ports] %zu", static_cast<std::size_t>(n));
    // The blocks are row-major, while the reader assumes 21_12 for two ports unless told
    // otherwise; without this line S12 and S21 would come back swapped. It has to follow the port
    // count, which the reader checks first.
    if (n == 2) std::fputs("\n[Two-Port Data Order] 12_21", file);
    std::fprintf(file, "\n[Number of Frequencies] %zu\n[Network Data]", count);
    // %.16g through the conversion that the C++ library specifies as printf's.
    auto put = [&line](char separator, double value) {
        char text[40];
        auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 16);
        line.push_back(separator);
        line.append(text, result.ptr);
    };
    for (std::size_t f : order) {
        // The stream is closed before the replacement is abandoned, and the destination has not
        // been touched at this point.
        if (write_interrupted(error)) {
            std::fclose(file);
            output.abandon();
            return;
        }
        line.clear();
        put('\n', frequencies[f]);
        const std::complex<double>* block = dense.data() + f * n * n;
        for (std::size_t i = 0; i < n * n; ++i) {
            put(' ', block[i].real());
            put(' ', block[i].imag());
        }
        std::fwrite(line.data(), 1, line.size(), file);
    }
    // The reader reports an unexpected end for a file with keywords that lacks this line.
    std::fputs("\n[End]\n", file);
    // The stream's error flag stays set, so this one test also covers the unchecked writes above.
    // The flush has to come before the sync, which can only reach bytes that have left the
    // stream's buffer.
    bool failed = std::fflush(file) != 0 || std::ferror(file) != 0;
    failed = failed || !sync_descriptor(::fileno(file), reason);
    // `fclose` stands first in the expression so that the stream is closed even after an earlier
    // failure.
    failed = std::fclose(file) != 0 || failed;
    // The commit is tried only when every step so far succeeded, so an incomplete file never
    // replaces the old one.
    if (failed || !output.commit(reason)) {
        output.abandon();
        if (!write_interrupted(error)) error.error("Error closing '" + path + "'.");
    }
}

}  // namespace zolt
