/*
 * Checks, prints, copies, compares and exports triangle meshes whose integer coordinates count
 * 100000 units per micrometre. The text and PLY forms convert to micrometres on output, so the
 * stored mesh stays integral. Export works in two layers: polyhedron_write_ply handles the file
 * and its replacement, while to_ply fills whatever stream it is given and reports a stop request
 * or a stream error as false. A false result keeps the commit from running.
 */
#include "core/solids/polyhedron.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <ext/stdio_filebuf.h>

#include "core/base/interrupt.h"
#include "core/base/replacing_file.h"

namespace zolt {

std::string format_real(double value) {
    std::ostringstream out;
    // A fresh stream has precision six, so 1234567 becomes 1.23457e+06 while 0.5 stays 0.5.
    out << value;
    return out.str();
}

namespace {

struct EdgeHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& e) const {
        // The first index is multiplied before the second is mixed in, so (u, v) and (v, u)
        // generally hash apart; is_valid stores both directions as separate keys.
        std::uint64_t h = e.first * 0x9e3779b97f4a7c15ULL;
        h ^= e.second + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

}  // namespace

bool Polyhedron::is_valid() const {
    std::size_t count = triangles.size();
    // In a closed mesh two triangles share an edge, so 3 * count must be even, and therefore count
    // too. A mesh without triangles passes all the checks.
    if (count % 2 != 0) return false;
    std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::int32_t, EdgeHash> edges;
    edges.reserve(3 * count);
    for (const Triangle3& t : triangles) {
        for (int i = 0; i < 3; ++i) {
            std::uint64_t u = t[i], v = t[(i + 1) % 3];
            // A use of an edge counts +1 for its own direction and -1 for the reverse, so two
            // neighbours that run along it in opposite directions bring both keys back to zero.
            ++edges[{u, v}];
            --edges[{v, u}];
        }
    }
    // Zero balances alone would accept an edge used by four triangles, two each way. That edge
    // gives two keys for four uses, so the key count falls short; a tetrahedron has 4 triangles
    // and exactly 12 keys.
    if (edges.size() != 3 * count) return false;
    for (const auto& entry : edges)
        if (entry.second != 0) return false;
    return true;
}

std::string Polyhedron::to_string(bool full) const {
    std::ostringstream out;
    if (!full) {
        out << "Polyhedron with " << vertices.size() << " vertices and " << triangles.size() << " triangles";
        return out.str();
    }
    out << "Polyhedron(vertices=[";
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (i) out << ", ";
        const Vertex3& v = vertices[i];
        out << '(' << static_cast<double>(v[0]) * 1e-5 << ", " << static_cast<double>(v[1]) * 1e-5 << ", "
            << static_cast<double>(v[2]) * 1e-5 << ')';
    }
    out << "], triangles=[";
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        if (i) out << ", ";
        const Triangle3& t = triangles[i];
        out << '(' << t[0] << ", " << t[1] << ", " << t[2] << ')';
    }
    out << "], medium=" << medium_text(medium) << ')';
    return out.str();
}

std::shared_ptr<Structure3D> Polyhedron::deep_copy(bool, CopyMemo& memo) const {
    auto found = memo.solids.find(this);
    if (found != memo.solids.end()) return found->second;
    auto copy = std::make_shared<Polyhedron>(medium, vertices, triangles);
    memo.solids.emplace(this, copy);
    copy->copy_properties(*this);
    return copy;
}

Box3 Polyhedron::bounds() const {
    Box3 box;
    if (vertices.empty()) return box;
    // Starting at the first vertex, not at zero, keeps the origin out of a box that does not
    // contain it.
    for (std::size_t i = 0; i < 3; ++i) box.min[i] = box.max[i] = vertices[0][i];
    for (const Vertex3& v : vertices)
        for (std::size_t i = 0; i < 3; ++i) {
            if (v[i] < box.min[i]) box.min[i] = v[i];
            if (v[i] > box.max[i]) box.max[i] = v[i];
        }
    return box;
}

// Order counts: the same surface with a triangle written (1, 2, 0) instead of (0, 1, 2) compares
// unequal.
bool Polyhedron::operator==(const Polyhedron& other) const {
    if (this == &other) return true;
    return media_equal(medium, other.medium) && vertices == other.vertices && triangles == other.triangles;
}

bool Polyhedron::to_ply(std::ostream& out) const {
    // Chip coordinates need doubles: a float keeps about 7 digits, 0.02 µm at 12 mm. Each
    // coordinate is written as the shortest decimal that reads back as the same double.
    out << "ply\nformat ascii 1.0\nelement vertex " << vertices.size()
        << "\nproperty double x\nproperty double y\nproperty double z\nelement face " << triangles.size()
        << "\nproperty list uchar int vertex_indices\nend_header\n";
    char line[3 * 32 + 3];
    for (const Vertex3& v : vertices) {
        if (interrupt_requested()) return false;
        char* end = line;
        for (int i = 0; i < 3; ++i) {
            // Dividing by 100000, which a double holds exactly, gives the double nearest to the
            // decimal value, so 30000 prints as 0.3. Multiplying by the inexact 1e-5 could land on
            // a neighbour with a long tail of digits.
            end = std::to_chars(end, line + sizeof line, static_cast<double>(v[i]) / 100000.0).ptr;
            *end++ = i < 2 ? ' ' : '\n';
        }
        out.write(line, end - line);
        if (!out) return false;
    }
    for (const Triangle3& t : triangles) {
        if (interrupt_requested()) return false;
        out << "3 " << t[0] << ' ' << t[1] << ' ' << t[2] << '\n';
    }
    return !out.fail() && !out.bad();
}

bool polyhedron_write_ply(const Polyhedron& polyhedron, const std::string& filename) {
    std::string name = filename;
    if (name.empty()) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "polyhedron_0x%llx.ply",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&polyhedron)));
        name = buffer;
    }
    // Written beside the target and renamed onto it once complete and on the disk.
    ReplacingFile output;
    std::string reason;
    if (!output.open(name, reason)) return false;
    bool ok;
    {
        __gnu_cxx::stdio_filebuf<char> buffer(output.descriptor(), std::ios::out | std::ios::binary, 1 << 16);
        if (!buffer.is_open()) return false;
        std::ostream out(&buffer);
        ok = polyhedron.to_ply(out);
        // Up to 64 KiB may still sit in the buffer when to_ply returns true, so a full disk may
        // show only here. The flush must come before the sync, which acts on the descriptor and
        // cannot see buffered text.
        out.flush();
        ok = ok && !out.fail() && sync_descriptor(output.descriptor(), reason);
        // The buffer closes the descriptor it was given.
        output.release_descriptor();
    }
    return ok && output.commit(reason);
}

}  // namespace zolt
