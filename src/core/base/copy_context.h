#pragma once
// The identity maps of one deep copy operation (a component with its references, a
// terminal, an extruded solid, a port mode), so that an object reached twice is copied
// once and the copies stay shared. Other kinds of object add their own maps here.
#include <memory>
#include <unordered_map>

namespace zolt {

class Structure;

struct CopyContext {
    std::unordered_map<const Structure*, std::shared_ptr<Structure>> structures;
};

}  // namespace zolt
