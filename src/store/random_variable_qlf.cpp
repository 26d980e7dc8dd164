// Native-file body of random variables (type code 3, body version 0).
#include "core/base/config.h"
#include "core/parametric/random_variable.h"
#include "store/qlf_stream.h"

namespace zolt {

namespace {

bool write_random_variable_body(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                                ErrorHandler& error) {
    file.write_object_header(out, object, 0, error);
    return std::static_pointer_cast<RandomVariable>(object)->write_qlf(out, file, error);
}

std::shared_ptr<BaseType> read_random_variable_body(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(RandomVariableType, 0, properties, error)) return nullptr;
    const std::shared_ptr<RandomVariable>& prototype = global_config.random_variable_prototype;
    if (!prototype) {
        error.error("Random variables are not available.");
        return nullptr;
    }
    std::shared_ptr<RandomVariable> variable = prototype->read_qlf(file, error);
    if (!variable || file.failed()) return nullptr;
    variable->properties = std::move(properties);
    return variable;
}

}  // namespace

// Called from the random variable's own unit at load, so the static library keeps this one.
bool register_random_variable_qlf() {
    static QlfBodyRegistration registration(RandomVariableType, write_random_variable_body,
                                            read_random_variable_body);
    return true;
}

}  // namespace zolt
