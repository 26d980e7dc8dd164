// Lattice recovery for an import whose origins spilled: everything streams through temporary
// files one record at a time, so memory holds one sort run and one cell's collector.
#include <algorithm>
#include <string>

#include "layout/builder/lattice.h"

namespace zolt::layout {

namespace {

using Int128 = __int128;

// With 16-byte origin records the copy buffer takes 64 KiB of stack.
constexpr std::size_t copy_block_records = 4096;

template <class Record>
bool read_one(std::FILE* file, Record& record) {
    // End of file and a read error both give false; a caller that must tell them apart checks
    // ferror, as subtract_coverage does.
    return std::fread(&record, sizeof record, 1, file) == 1;
}

template <class Record>
bool write_one(std::FILE* file, const Record& record) {
    return std::fwrite(&record, sizeof record, 1, file) == 1;
}

// The flush comes first because these files are written and then read through the same stream.
bool rewind_file(std::FILE* file) { return std::fflush(file) == 0 && std::fseek(file, 0, SEEK_SET) == 0; }

bool copy_origin_records(std::FILE* from, std::FILE* to, std::uint64_t count, const char* kind, ErrorHandler& error) {
    OriginRecord block[copy_block_records];
    while (count > 0) {
        if (load_interrupted(error)) return false;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, copy_block_records));
        // The caller promises count records, so a short read is an error here and not a normal end
        // of file.
        if (std::fread(block, sizeof(OriginRecord), n, from) != n ||
            std::fwrite(block, sizeof(OriginRecord), n, to) != n) {
            error.error(std::string(kind) + ": unable to copy temporary origins");
            return false;
        }
        count -= n;
    }
    return true;
}

// One stack of k row runs like `first` at pitch q: a lattice when it holds enough origins and
// its extent fits, its origins then written to the coverage file.
bool emit_lattice(const RowRunRecord& first, std::uint64_t k, std::int64_t q, int pass, const LatticeHandler& handler,
                  std::FILE* coverage, std::uint64_t& coverage_count, ErrorHandler& error) {
    const std::uint64_t n = first.count;
    // The same threshold as n * k > 3 in the in-memory pass, written as a division so that it
    // cannot overflow. For k = 1 it asks for n >= 4, and for k = 2 or 3 for n >= 2. It needs k >=
    // 1, which find_stacks ensures.
    if (n < 1 + 3 / k) return true;
    // Lattice counts are 32-bit while the file counts are 64-bit, so a larger stack fails the load
    // instead of being cut short by the casts below.
    if (n > UINT32_MAX || k > UINT32_MAX) {
        error.error("compact lattice dimensions exceed uint32 range");
        return false;
    }
    Lattice lattice;
    if (pass == 0)
        lattice = {first.start, first.cross, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(k), first.step, q};
    else
        lattice = {first.cross, first.start, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(n), q, first.step};
    // A stack that is too wide is passed over, not failed: nothing goes to the coverage file, so
    // its origins come back as leftovers.
    if (!lattice_extent_fits(lattice.nx, lattice.ny, lattice.dx, lattice.dy)) return true;
    if (!handler(lattice)) return false;
    // A run keeps no member list, so the covered origins are computed again from start, step and
    // pitch. In pass 0, start 0, step 10, n = 2, cross 5, q = 5 and k = 2 give (0, 5), (10, 5),
    // (0, 10), (10, 10).
    for (std::uint64_t i = 0; i < k; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            const Int128 u = static_cast<Int128>(first.start) + static_cast<Int128>(j) * first.step;
            const Int128 v = static_cast<Int128>(first.cross) + static_cast<Int128>(i) * q;
            if (u < INT64_MIN || u > INT64_MAX || v < INT64_MIN || v > INT64_MAX) {
                error.error("compact lattice coordinate exceeds range");
                return false;
            }
            const auto su = static_cast<std::int64_t>(u);
            const auto sv = static_cast<std::int64_t>(v);
            // Turns (u, v) back into (x, y), since the coverage is later compared with the origins
            // as they were stored.
            const OriginRecord record = pass == 0 ? OriginRecord{su, sv} : OriginRecord{sv, su};
            if (!write_one(coverage, record)) {
                error.error("compact lattice: unable to write temporary origin");
                return false;
            }
            ++coverage_count;
        }
    }
    return true;
}

// Greedy runs of equal step along u within each line of equal v, written to `runs`.
bool find_row_runs(std::FILE* origins, std::uint64_t count, int pass, std::FILE* runs, std::uint64_t& run_count,
                   ErrorHandler& error) {
    RowRunRecord run{};
    auto close_run = [&]() {
        // A run of one is not written but still counts as success; its origin is never covered and
        // so reaches the leftovers.
        if (run.count < 2) return true;
        if (!write_one(runs, run)) {
            error.error("unable to write compact row run");
            return false;
        }
        ++run_count;
        return true;
    };
    std::int64_t previous_u = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (load_interrupted(error)) return false;
        OriginRecord origin;
        if (!read_one(origins, origin)) {
            error.error("unable to read sorted compact origins");
            return false;
        }
        const std::int64_t u = pass == 0 ? origin.x : origin.y;
        const std::int64_t v = pass == 0 ? origin.y : origin.x;
        // The test on i keeps the zeroed initial run, whose cross is 0, from being taken for a
        // real run on the line v = 0.
        if (i > 0 && v == run.cross) {
            const auto d = positive_step(u, previous_u);
            // The input must be in pass order, so that a line's origins arrive with rising u. For
            // u = 0, 10, 20, 25 the first three share step 10, and 25 breaks the run and starts
            // the next one. A repeated origin has no positive step and breaks it as well.
            if (d && (run.count == 1 || *d == run.step)) {
                run.step = *d;
                ++run.count;
                previous_u = u;
                continue;
            }
        }
        if (i > 0 && !close_run()) return false;
        run = RowRunRecord{u, v, 0, 1};
        previous_u = u;
    }
    // The last run has no successor to close it, so it is closed here.
    return count == 0 || close_run();
}

// Stacks of equal runs at an equal pitch, each handed to emit_lattice.
bool find_stacks(std::FILE* sorted_runs, std::uint64_t run_count, int pass, const LatticeHandler& handler,
                 std::FILE* coverage, std::uint64_t& coverage_count, ErrorHandler& error) {
    // Only the first run of a stack, its latest run, the height k and the pitch are kept, so
    // memory does not grow with the stack. This works if equal runs arrive together with rising
    // cross.
    RowRunRecord first{};
    RowRunRecord previous{};
    std::uint64_t k = 0;
    std::int64_t pitch = 0;
    for (std::uint64_t i = 0; i < run_count; ++i) {
        if (load_interrupted(error)) return false;
        RowRunRecord run;
        if (!read_one(sorted_runs, run)) {
            error.error("unable to read sorted compact row runs");
            return false;
        }
        if (k > 0 && run.start == previous.start && run.count == previous.count && run.step == previous.step) {
            const auto d = positive_step(run.cross, previous.cross);
            // The second run sets the pitch and later ones must match it. Equal runs at cross 0,
            // 5, 10, 12 give k = 3 at pitch 5, and the run at 12 becomes the first of a new stack.
            if (d && (k == 1 || *d == pitch)) {
                pitch = *d;
                ++k;
                previous = run;
                continue;
            }
        }
        if (k > 0 && !emit_lattice(first, k, k == 1 ? 0 : pitch, pass, handler, coverage, coverage_count, error))
            return false;
        first = previous = run;
        k = 1;
        pitch = 0;
    }
    // Hands over the stack still open at the end of the file; k is 0 just when there were no runs.
    return k == 0 || emit_lattice(first, k, k == 1 ? 0 : pitch, pass, handler, coverage, coverage_count, error);
}

// The sorted origins less the covered ones (a subsequence of them in the same order).
bool subtract_coverage(std::FILE* origins, std::uint64_t count, std::FILE* coverage, std::FILE* leftovers,
                       std::uint64_t& leftover_count, ErrorHandler& error) {
    // Loads the next coverage record; pending tells whether one is waiting for its origin.
    // Reaching the end is normal and clears pending, while a read error fails.
    auto next_covered = [&](OriginRecord& record, bool& pending) {
        pending = read_one(coverage, record);
        if (!pending && std::ferror(coverage)) {
            error.error("unable to read compact coverage");
            return false;
        }
        if (pending && count == 0) {
            error.error("compact coverage exceeds the source origin count");
            return false;
        }
        return true;
    };
    OriginRecord covered{};
    bool pending = false;
    if (!next_covered(covered, pending)) return false;
    leftover_count = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (load_interrupted(error)) return false;
        OriginRecord origin;
        if (!read_one(origins, origin)) {
            error.error("unable to read compact origins during coverage subtraction");
            return false;
        }
        // A merge of two files in the same order. A coverage record cancels one origin, so if a
        // point occurs twice and is covered once, the second copy is still written as a leftover.
        if (pending && origin.x == covered.x && origin.y == covered.y) {
            if (!next_covered(covered, pending)) return false;
            continue;
        }
        if (!write_one(leftovers, origin)) {
            error.error("compact leftovers: unable to write temporary origin");
            return false;
        }
        ++leftover_count;
    }
    // A coverage record that matched no origin blocks the ones behind it, so any mismatch in
    // content or order shows up here as a record still waiting.
    if (pending) {
        error.error("compact coverage exceeds the source origin count");
        return false;
    }
    return true;
}

}  // namespace

// Works as a chain of files: origins in pass order, row runs, sorted runs, coverage, sorted
// coverage, leftovers. The held files close on any return, but input stays open and belongs to the
// caller. Lattices already given to the handler are not taken back if a later step fails.
bool extract_lattices(std::FILE* input, std::uint64_t count, int pass, bool sorted, const LatticeHandler& handler,
                      ErrorHandler& error, const std::string& temp_dir, std::FILE*& leftovers,
                      std::uint64_t& leftover_count) {
    leftovers = nullptr;
    leftover_count = 0;
    HeldSpillFile own_sorted;
    std::FILE* origins = input;
    // Sorted input is read in place; otherwise a sorted copy is made, and own_sorted closes it at
    // the end.
    if (sorted) {
        if (!rewind_file(input)) {
            error.error("unable to rewind sorted compact origins");
            return false;
        }
    } else {
        own_sorted.reset(sort_origins(input, count, pass, "compact origin sort", error, temp_dir));
        if (!own_sorted.file) return false;
        origins = own_sorted.file;
    }
    HeldSpillFile runs(create_spill_file(temp_dir));
    if (!runs.file) {
        error.error("unable to create compact row-run file");
        return false;
    }
    std::uint64_t run_count = 0;
    if (!find_row_runs(origins, count, pass, runs.file, run_count, error)) return false;
    HeldSpillFile coverage(create_spill_file(temp_dir));
    if (!coverage.file) {
        error.error("unable to create compact coverage file");
        return false;
    }
    std::uint64_t coverage_count = 0;
    if (run_count > 0) {
        HeldSpillFile sorted_runs(sort_row_runs(runs.file, run_count, error, temp_dir));
        // Closed as soon as the sorted copy has been made, so that both do not take up disk space
        // during stacking.
        runs.reset();
        if (!sorted_runs.file) return false;
        if (!find_stacks(sorted_runs.file, run_count, pass, handler, coverage.file, coverage_count, error)) return false;
    }
    HeldSpillFile out(create_spill_file(temp_dir));
    if (!out.file) {
        error.error("unable to create compact leftover file");
        return false;
    }
    std::uint64_t left = count;
    // With nothing covered, the leftovers are the origins themselves. A plain copy keeps their
    // order and saves a sort and a merge.
    if (coverage_count == 0) {
        if (std::fseek(origins, 0, SEEK_SET) != 0) {
            error.error("unable to rewind sorted compact origins");
            return false;
        }
        if (!copy_origin_records(origins, out.file, count, "compact leftovers", error)) return false;
    } else {
        // Coverage is written stack by stack, which need not be pass order, so it has to be sorted
        // before the merge can match it against the origins.
        HeldSpillFile sorted_coverage(
            sort_origins(coverage.file, coverage_count, pass, "compact coverage sort", error, temp_dir));
        coverage.reset();
        if (!sorted_coverage.file) return false;
        if (std::fseek(origins, 0, SEEK_SET) != 0) {
            error.error("unable to rewind sorted compact origins");
            return false;
        }
        if (!subtract_coverage(origins, count, sorted_coverage.file, out.file, left, error)) return false;
    }
    if (!rewind_file(out.file)) {
        error.error("unable to rewind compact leftovers");
        return false;
    }
    // Ownership passes to the caller here, after the last step that can fail; on the failure paths
    // leftovers stays null.
    leftovers = out.release();
    leftover_count = left;
    return true;
}

// Reads the sorted spill file once from front to back while g counts up, so the records of group g
// must be consumed in full, used or not, before group g + 1. A group's records go to a file of
// their own, through a row pass and a column pass, and what remains is added one by one.
bool finish_spilled_compaction(CompactZoltBuilder& builder, const std::vector<char>& cells) {
    ErrorHandler& error = builder.error;
    HeldSpillFile sorted(sort_spill_file(builder.spill_file, builder.spill_record_count, builder.group_remap, error,
                                    builder.temp_dir));
    // The sort leaves its input open, so it is closed here even if the sort failed, and the
    // pointer is cleared so that the builder does not keep a closed file.
    close_spill_file(builder.spill_file);
    builder.spill_file = nullptr;
    if (!sorted.file) return false;

    // Inverts the cells' group lists so that a group finds its cell directly; UINT64_MAX marks a
    // group that no cell lists.
    std::vector<std::uint64_t> owner(builder.shape_groups.size(), UINT64_MAX);
    for (std::uint64_t c = 0; c < builder.cells.size(); ++c)
        for (const std::uint64_t g : builder.cells[c].groups) owner[g] = c;

    // Records keep the group number they were written with, and the remap gives the number they
    // are sorted and counted under. An empty remap leaves numbers as they are.
    auto mapped = [&](std::uint64_t g) { return builder.group_remap.empty() ? g : builder.group_remap[g]; };
    auto read_record = [&](std::uint64_t g, SpilledOrigin& record) {
        // Checks that the record really belongs to g, so counts that disagree with the file stop
        // the load instead of moving origins into a neighbouring group.
        if (read_one(sorted.file, record) && record.group < builder.shape_groups.size() && mapped(record.group) == g)
            return true;
        error.error("invalid compact spill group ordering");
        return false;
    };
    // Unused records are read and dropped, because the next group starts right behind them in the
    // stream.
    auto skip = [&](std::uint64_t g, std::uint64_t n) {
        SpilledOrigin record;
        for (std::uint64_t i = 0; i < n; ++i)
            if (load_interrupted(error) || !read_record(g, record)) return false;
        return true;
    };

    // The cell whose geometry lattices the collector holds, with UINT64_MAX for none yet.
    std::uint64_t current = UINT64_MAX;
    LatticeCollector collector;
    for (std::uint64_t g = 0; g < builder.shape_groups.size(); ++g) {
        if (load_interrupted(error)) return false;
        const std::uint64_t n = builder.group_counts[g];
        const std::uint64_t cell = owner[g];
        if (cell == UINT64_MAX || !cells[cell]) {
            if (!skip(g, n)) return false;
            continue;
        }
        const ShapeGroup& group = builder.shape_groups[g];
        std::shared_ptr<Component> target;
        if (group.placement) {
            target = builder.find_target_component(group.target_id, cells);
            if (!target) {
                if (!skip(g, n)) return false;
                continue;
            }
        }
        HeldSpillFile origins(create_spill_file(builder.temp_dir));
        if (!origins.file) {
            error.error("unable to create compact group file");
            return false;
        }
        // Notes whether the stored origins are already in row order, which lets the first pass
        // skip its sort. Equal neighbours do not break the order.
        bool in_row_order = true;
        OriginRecord previous{};
        for (std::uint64_t i = 0; i < n; ++i) {
            SpilledOrigin record;
            if (load_interrupted(error) || !read_record(g, record)) return false;
            OriginRecord origin{record.x, record.y};
            // Placement origins are scaled before they are stored, so the order test and both
            // passes work on scaled values.
            if (group.placement && (!builder.scale_coordinate(record.x, origin.x, "GDSII SREF coordinate") ||
                                    !builder.scale_coordinate(record.y, origin.y, "GDSII SREF coordinate")))
                return false;
            if (!write_one(origins.file, origin)) {
                error.error("compact group: unable to write temporary origin");
                return false;
            }
            if (i > 0 && origin_less(origin, previous, 0)) in_row_order = false;
            previous = origin;
        }
        // Lattices of the previous cell must be emitted before this group adds its own, or they
        // would land in the wrong cell. If a cell's groups are not consecutive, it is simply
        // flushed more than once.
        if (cell != current) {
            if (current != UINT64_MAX && !flush_geometry_lattices(builder, current, collector)) return false;
            current = cell;
        }
        if (!rewind_file(origins.file)) {
            error.error("unable to rewind compact group file");
            return false;
        }
        // Leftovers of the passes, or the whole group when it is too small for a lattice.
        HeldSpillFile singles;
        std::uint64_t single_count = n;
        const char* singles_message = "unable to read compact group";
        // Fewer than 4 origins cannot form a lattice, so the group file, already rewound, becomes
        // the singles file without any pass.
        if (n < 4) {
            singles.reset(origins.release());
        } else {
            LatticeHandler handler;
            if (group.placement) {
                // The handlers capture locals by reference, which works because both passes run
                // before this block ends.
                handler = [&](const Lattice& lattice) {
                    builder.add_reference(cell, target, lattice.x0, lattice.y0, group.rotation, group.magnification,
                                          group.x_reflection != 0, group.properties, lattice.nx, lattice.ny,
                                          lattice.dx, lattice.dy);
                    return true;
                };
            } else {
                handler = [&](const Lattice& lattice) {
                    return collect_geometry_lattice(builder, cell, g, lattice, collector);
                };
            }
            std::FILE* first_left = nullptr;
            std::uint64_t first_count = 0;
            if (!extract_lattices(origins.file, n, 0, in_row_order, handler, error, builder.temp_dir, first_left,
                                  first_count))
                return false;
            origins.reset();
            // Takes over the leftovers of the row pass, so they are closed on each way out of this
            // block.
            HeldSpillFile pass0(first_left);
            std::FILE* second_left = nullptr;
            // The leftovers arrive in row order but this pass needs column order, hence false for
            // sorted. It also replaces single_count, until now n, with the number of origins still
            // uncovered.
            if (!extract_lattices(pass0.file, first_count, 1, false, handler, error, builder.temp_dir, second_left,
                                  single_count))
                return false;
            singles.reset(second_left);
            singles_message = "unable to read compact leftovers";
        }
        // The file is already at its start on both paths. For a geometry group target is null
        // here, and add_single_instance does not use it.
        for (std::uint64_t i = 0; i < single_count; ++i) {
            OriginRecord origin;
            if (!read_one(singles.file, origin)) {
                error.error(singles_message);
                return false;
            }
            if (!add_single_instance(builder, cell, g, target, origin.x, origin.y)) return false;
        }
    }
    sorted.reset();
    // Emits what the last cell still holds; if no group got that far, there is nothing to flush.
    return current == UINT64_MAX || flush_geometry_lattices(builder, current, collector);
}

}  // namespace zolt::layout
