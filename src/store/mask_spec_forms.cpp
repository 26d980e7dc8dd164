/*
 * Converts trees of mask specifications to and from JSON and a binary body. Each node is either a
 * layer or an operation over two lists of further nodes, so the node functions and the list
 * helpers call each other to walk the tree. Both readers count the depth and stop beyond
 * mask_max_depth. Type and properties are stored for the outermost mask only; nested ones are bare
 * fields.
 */
#include "store/mask_spec_forms.h"

#include "store/qlf_stream.h"
#include "store/spec_json_helpers.h"
#include "store/store.h"

namespace zolt {

namespace {

const char too_deep_file[] = "MaskSpec nesting too deep: invalid or corrupted file.";

// The smallest nested body: flags, kind and two one-byte varints of a layer node.
constexpr std::uint64_t min_body_bytes = 4;

// Starts from an explicit array so that an empty list is stored as [] and not as null, which
// list_from_json would refuse.
nlohmann::json list_to_json(const std::vector<MaskSpec>& list) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& m : list) array.push_back(mask_spec_fields_to_json(m));
    return array;
}

// Elements are built in a local vector and moved over at the end, so `list` keeps its old content
// when an item throws. Each item is read one level deeper than the node that owns the list.
void list_from_json(const nlohmann::json& value, std::vector<MaskSpec>& list, unsigned depth) {
    if (!value.is_array()) throw StoreFormatError(std::string("type must be array, but is ") + value.type_name());
    std::vector<MaskSpec> result;
    result.reserve(value.size());
    for (const auto& item : value) {
        result.emplace_back();
        mask_spec_fields_from_json(item, result.back(), depth + 1);
    }
    list = std::move(result);
}

bool read_list(QlfReader& reader, std::vector<MaskSpec>& list, ErrorHandler& error, unsigned depth) {
    std::uint64_t count = qlf_read_varint(reader);
    if (reader.failed()) return false;
    // A node takes at least four bytes, so with 10 bytes left at most 10 / 4 = 2 can follow and a
    // count of 3 is refused. The test must stay ahead of `reserve`, or a damaged count could ask
    // for a huge allocation.
    if (count > reader.remaining() / min_body_bytes) {
        reader.fail();
        return false;
    }
    list.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        list.push_back(read_mask_spec_body(reader, error, depth + 1));
        // Stops at the first broken element. The partly filled list is dropped by
        // read_mask_spec_body, which then returns an empty MaskSpec.
        if (reader.failed()) return false;
    }
    return true;
}

}  // namespace

// Writes the layer and both operand lists whatever the mask type is, because the reader fetches
// every key with `at`. The keys count from 0 and the members from 1: operand1 goes to "operands0"
// and operand2 to "operands1".
nlohmann::json mask_spec_fields_to_json(const MaskSpec& mask) {
    nlohmann::json value = nlohmann::json::object();
    value["mask_type"] = mask.mask_type == LayerMask ? "layer" : "boolean";
    value["layer"] = {mask.layer.layer, mask.layer.datatype};
    value["operation"] = std::string(1, mask_operation_char(mask.operation));
    value["operands0"] = list_to_json(mask.operand1);
    value["operands1"] = list_to_json(mask.operand2);
    value["dilation"] = mask.dilation;
    value["translation"] = {mask.translation[0], mask.translation[1]};
    return value;
}

// Takes the bare fields and adds what only a mask stored as its own object has: type, version and
// properties.
nlohmann::json mask_spec_to_json(Store&, const std::shared_ptr<MaskSpec>& mask, ErrorHandler&) {
    nlohmann::json value = mask_spec_fields_to_json(*mask);
    value["type"] = static_cast<int>(mask->type_code);
    value["type_version"] = "0.0";
    value["properties"] = json_properties(*mask);
    return value;
}

void mask_spec_fields_from_json(const nlohmann::json& value, MaskSpec& mask, unsigned depth) {
    // The root has depth 0, so mask_max_depth levels may lie below it. Testing before the operand
    // lists are read is what bounds the recursion.
    if (depth > mask_max_depth) throw StoreFormatError(mask_too_deep_json());
    const nlohmann::json& kind = value.at("mask_type");
    // Only the exact string "layer" selects a layer mask; every other value, a non-string
    // included, is taken as an operation.
    mask.mask_type = kind.is_string() && kind.get_ref<const std::string&>() == "layer" ? LayerMask : OperationMask;
    const nlohmann::json& layer = value.at("layer");
    mask.layer = Layer{spec_json::low_bits<std::uint32_t>(layer.at(0)), spec_json::low_bits<std::uint32_t>(layer.at(1))};
    const nlohmann::json& operation = value.at("operation");
    std::int32_t code = Union;
    if (operation.is_string()) {
        const auto& text = operation.get_ref<const std::string&>();
        // An operation is one character. Longer, empty or unknown text, like a value that is no
        // string, gives Union; only a missing key throws.
        if (text.size() != 1 || !mask_operation_from_char(text[0], code)) code = Union;
    }
    mask.operation = code;
    // Both lists must be present and be arrays for a layer mask too, which normally has them
    // empty.
    list_from_json(value.at("operands0"), mask.operand1, depth);
    list_from_json(value.at("operands1"), mask.operand2, depth);
    mask.dilation = spec_json::signed64(value.at("dilation"));
    const nlohmann::json& translation = value.at("translation");
    mask.translation[0] = spec_json::signed64(translation.at(0));
    mask.translation[1] = spec_json::signed64(translation.at(1));
}

std::string mask_too_deep_json() {
    return "MaskSpec nesting exceeds the limit of " + std::to_string(mask_max_depth) + " levels.";
}

std::shared_ptr<MaskSpec> mask_spec_from_json(Store& store, const nlohmann::json& value, ErrorHandler& error) {
    if (!json_check_type(value, MaskSpecType, error)) return nullptr;
    auto mask = std::make_shared<MaskSpec>();
    mask_spec_fields_from_json(value, *mask);
    json_read_properties(store, value, *mask, error);
    return mask;
}

// Appends one node and, through its operands, the whole subtree below it, parents before children.
// No length or depth is stored, so the reader finds the end of a node only by decoding it.
void write_mask_spec_body(std::string& out, const MaskSpec& mask) {
    bool shifted = mask.translation[0] != 0 || mask.translation[1] != 0;
    // Bit 1 marks a dilation and bit 2 a translation. Dilation 0 with translation (0, 5) gives
    // flags 2, and both 0 and 5 are then written.
    write_qlf_byte(out, static_cast<std::uint8_t>((mask.dilation != 0 ? 1 : 0) | (shifted ? 2 : 0)));
    write_qlf_byte(out, static_cast<std::uint8_t>(mask.mask_type & 0xFF));
    if (mask.dilation != 0) write_qlf_signed_varint(out, mask.dilation);
    if (shifted) {
        write_qlf_signed_varint(out, mask.translation[0]);
        write_qlf_signed_varint(out, mask.translation[1]);
    }
    if (mask.mask_type == OperationMask) {
        write_qlf_byte(out, static_cast<std::uint8_t>(mask.operation & 0xFF));
        // The count ahead of each list tells the reader where the first ends and the second
        // starts; an empty list is just the count 0.
        for (const auto* list : {&mask.operand1, &mask.operand2}) {
            write_qlf_varint(out, list->size());
            for (const auto& m : *list) write_mask_spec_body(out, m);
        }
    } else {
        qlf_write_varint32(out, mask.layer.layer);
        qlf_write_varint32(out, mask.layer.datatype);
    }
}

// Only this outer call writes an object header; operands follow as bare bodies without one.
bool write_mask_spec_qlf(std::string& out, QlfStream& file, const std::shared_ptr<MaskSpec>& mask,
                         ErrorHandler& error) {
    file.write_object_header(out, *mask, 0, error);
    write_mask_spec_body(out, *mask);
    return true;
}

MaskSpec read_mask_spec_body(QlfReader& reader, ErrorHandler& error, unsigned depth) {
    // Here the reader is failed as well as the error recorded: the failed state makes every
    // enclosing read_list return, so the whole tree is given up and not just this node.
    if (depth > mask_max_depth) {
        error.error(too_deep_file);
        reader.fail();
        return MaskSpec();
    }
    std::uint8_t flags = qlf_read_byte(reader);
    std::uint8_t kind = qlf_read_byte(reader);
    std::int64_t dilation = (flags & 1) ? qlf_read_signed_varint(reader) : 0;
    std::int64_t tx = 0, ty = 0;
    if (flags & 2) {
        tx = qlf_read_signed_varint(reader);
        ty = qlf_read_signed_varint(reader);
    }
    if (kind == LayerMask) {
        Layer layer;
        layer.layer = qlf_read_varint32(reader);
        layer.datatype = qlf_read_varint32(reader);
        MaskSpec mask(layer);
        mask.dilation = dilation;
        mask.translation[0] = tx;
        mask.translation[1] = ty;
        return mask;
    }
    if (kind != OperationMask) {
        error.error("Unexpected MaskSpec type: invalid or corrupted file.");
        return MaskSpec();
    }
    std::int32_t operation = qlf_read_byte(reader);
    // The value comes from an unsigned byte and cannot be negative, so an upper bound is enough.
    // This relies on SymmetricDifference being the highest code. A higher one is recorded as an
    // error, yet reading goes on, because the two lists follow whatever the operation is.
    if (operation > SymmetricDifference) {
        error.error("Unexpected MaskSpec operation: invalid or corrupted file.");
        operation = Union;
    }
    std::vector<MaskSpec> first, second;
    // The short circuit keeps the file's order, first list then second, and skips the second once
    // the first has failed.
    if (!read_list(reader, first, error, depth) || !read_list(reader, second, error, depth)) return MaskSpec();
    return MaskSpec(std::move(first), std::move(second), operation, dilation, tx, ty);
}

std::shared_ptr<MaskSpec> read_mask_spec_qlf(QlfStream& file, ErrorHandler& error) {
    std::shared_ptr<Properties> properties;
    if (!file.read_object_header(MaskSpecType, 0, properties, error)) return nullptr;
    auto mask = std::make_shared<MaskSpec>();
    *mask = read_mask_spec_body(file.reader(), error);
    if (file.failed()) return nullptr;
    // Attached after the whole-object assignment above, so that the assignment cannot overwrite
    // them.
    mask->properties = std::move(properties);
    return mask;
}

namespace {

// Static cast without a check: the function is registered for MaskSpecType only, and the object
// must really be a MaskSpec.
bool mask_spec_body_writer(std::string& out, QlfStream& file, const std::shared_ptr<BaseType>& object,
                           ErrorHandler& error) {
    return write_mask_spec_qlf(out, file, std::static_pointer_cast<MaskSpec>(object), error);
}
std::shared_ptr<BaseType> mask_spec_body_reader(QlfStream& file, ErrorHandler& error) {
    return read_mask_spec_qlf(file, error);
}

QlfBodyRegistration mask_spec_body(MaskSpecType, mask_spec_body_writer, mask_spec_body_reader);
JsonCodecRegistration mask_spec_codec(MaskSpecType, mask_spec_to_json, mask_spec_from_json);

}  // namespace

}  // namespace zolt
