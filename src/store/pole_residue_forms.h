#pragma once
// Stored forms of pole-residue matrices: the JSON object (object store, time-domain models,
// Python values) and the native-file body (type code 28).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/error_handler.h"
#include "core/circuit/pole_residue_matrix.h"

namespace zolt {

class QlfStream;
class Store;

nlohmann::json pole_residue_to_json(Store& store, const std::shared_ptr<PoleResidueMatrix>& matrix,
                                    ErrorHandler& error);
// Empty after recording a wrong type code or a residue row whose length is not the number of
// poles plus one; faults of shape throw the JSON library's errors.
std::shared_ptr<PoleResidueMatrix> pole_residue_from_json(Store& store, const nlohmann::json& value,
                                                          ErrorHandler& error);

bool write_pole_residue_body(QlfStream& file, std::string& out, const std::shared_ptr<PoleResidueMatrix>& matrix,
                             ErrorHandler& error);
std::shared_ptr<PoleResidueMatrix> read_pole_residue_body(QlfStream& file, ErrorHandler& error);

// The matrix's identifier text in the store (written once per identifier).
std::string pole_residue_matrix_store_add(Store& store, const std::shared_ptr<PoleResidueMatrix>& matrix, bool top,
                                          ErrorHandler& error);
std::shared_ptr<PoleResidueMatrix> pole_residue_matrix_store_load(Store& store, const std::string& id, bool required,
                                                                  const char* name, ErrorHandler& error);

}  // namespace zolt
