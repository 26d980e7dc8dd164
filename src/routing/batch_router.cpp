#include "routing/batch_router.h"

#include <utility>

#include "core/hierarchy/component.h"
#include "routing/routing_grid.h"

namespace zolt {

namespace {

constexpr std::uint64_t hash_fold = 0x517cc1b727220a95ULL;

const char* const duplicate_end_message = "Reference port may only appear in one routed net.";

bool is_axis_direction(double direction) {
    bool exact = false;
    const std::int32_t a = snap_angle_to_45(direction, exact);
    return exact && is_axis_angle(a);
}

}  // namespace

std::size_t ReferencePortKeyHash::operator()(const ReferencePortKey& key) const {
    std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key.reference.get()));
    h ^= static_cast<std::uint64_t>(std::hash<std::string>()(key.port_name)) + hash_fold + (h << 6) + (h >> 2);
    h ^= key.repetition_index + hash_fold + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

BatchRouterNet::BatchRouterNet(std::uint64_t key, ReferencePortKey source, ReferencePortKey target,
                               const Port& source_port, const Port& target_port)
    : key(key),
      source(std::move(source)),
      target(std::move(target)),
      source_port(source_port),
      target_port(target_port),
      source_access(source_port),
      target_access(target_port) {}

BatchRouter::BatchRouter(OpticalRouter* router, std::int64_t crossing_limit, std::int32_t max_reroute_rounds,
                         double reroute_history_cost, SectionFactory section_factory,
                         std::function<void(const BatchRouterProgress&)> progress)
    : router(router),
      crossing_limit(crossing_limit),
      max_reroute_rounds(max_reroute_rounds),
      reroute_history_cost(reroute_history_cost),
      section_factory(std::move(section_factory)),
      progress(std::move(progress)),
      net_index(1) {
    net_index.max_load_factor(1.0f);
}

std::optional<Port> BatchRouter::resolve_reference_port(const ReferencePortKey& key, ErrorHandler& error) const {
    if (!key.reference) {
        error.error("Reference port must reference a valid device instance.");
        return std::nullopt;
    }
    const Reference& reference = *key.reference;
    // Only the one copy asked for is placed, so a large repetition costs nothing here.
    if (!reference.component || key.repetition_index >= reference.repetition.count()) {
        error.error("Reference port repetition index is out of range.");
        return std::nullopt;
    }
    ErrorHandler local;
    std::shared_ptr<Reference> single = reference.single_repetition(key.repetition_index, local);
    std::vector<std::shared_ptr<Port>> placed;
    if (single && !local.failed()) placed = single->get_port(key.port_name);
    if (placed.empty() || !placed.front()) {
        error.error("Reference port repetition index is out of range.");
        return std::nullopt;
    }
    return Port(*placed.front());
}

void BatchRouter::add_net(const ReferencePortKey& source, const ReferencePortKey& target, ErrorHandler& error) {
    if (source == target) {
        error.error(duplicate_end_message);
        return;
    }
    for (const BatchRouterNet& net : nets) {
        if (source == net.source || source == net.target || target == net.source || target == net.target) {
            error.error(duplicate_end_message);
            return;
        }
    }
    // Both ends are resolved even when the first fails; the first message recorded stays.
    std::optional<Port> source_port = resolve_reference_port(source, error);
    std::optional<Port> target_port = resolve_reference_port(target, error);
    if (!source_port || !target_port) return;
    if (!is_axis_direction(source_port->input_direction)) {
        error.error("Optical routing currently requires axis-aligned source port orientations.");
        return;
    }
    if (!is_axis_direction(target_port->input_direction)) {
        error.error("Optical routing currently requires axis-aligned target port orientations.");
        return;
    }
    const std::uint64_t key = next_net_key++;
    nets.emplace_back(key, source, target, *source_port, *target_port);
    access_prepared = false;
    net_index.clear();
}

void BatchRouter::rebuild_net_index() {
    net_index.clear();
    net_index.max_load_factor(1.0f);
    net_index.reserve(nets.size());
    for (std::size_t i = 0; i < nets.size(); ++i) net_index.emplace(nets[i].key, static_cast<std::uint64_t>(i));
}

}  // namespace zolt
