#pragma once
// Root of the core classes: type code, random identifier, lazy property bag and the
// back-pointer to the Python object that represents the object.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct _object;  // PyObject, without pulling the interpreter into the core

namespace zolt {

class Properties;

using Uuid = std::array<std::uint8_t, 16>;

// Stored files depend on these numbers: never renumber.
enum TypeCode : std::uint8_t {
    VoidType = 0,
    StoreType = 1,
    PropertiesType = 2,
    RandomVariableType = 3,
    ExpressionType = 4,
    NativeType = 5,
    MediumType = 6,
    LayerSpecType = 7,
    MaskSpecType = 8,
    ExtrusionSpecType = 9,
    PortSpecType = 10,
    TechnologyType = 11,
    RectangleType = 12,
    CircleType = 13,
    PolygonType = 14,
    PathType = 15,
    PolyhedronType = 16,
    ExtrudedType = 17,
    ConstructiveSolidType = 18,
    LabelType = 19,
    PortType = 20,
    FiberPortType = 21,
    GaussianPortType = 22,
    TerminalType = 23,
    ModelType = 24,
    ReferenceType = 25,
    ComponentType = 26,
    SMatrixType = 27,
    PoleResidueMatrixType = 28,
    TimeDomainModelType = 29,
    TimeSeriesType = 30,
    TimeStepperType = 31,
    InterpolatorType = 32,
    ZMatrixType = 33,
    YMatrixType = 34,
    MNAMatrixType = 35,
};
constexpr unsigned type_code_count = 36;

// Name of a type code ("Void" … "MNAMatrix"); empty for codes above 35.
const char* store_type_name(unsigned code);

// A fresh random version-4 identifier.
Uuid new_uuid();
// 8-4-4-4-12 lower-case hexadecimal form.
std::string uuid_to_text(const Uuid& uuid);
// Boost's string-generator rules: optional braces, hyphens all or none, either case.
bool uuid_from_text(std::string_view text, Uuid& uuid);

class BaseType {
public:
    std::uint8_t type_code;
    Uuid uuid;
    std::shared_ptr<Properties> properties;
    // Non-owning for wrapped classes; owned by the Python-backed classes (they manage it).
    _object* python_object = nullptr;

    explicit BaseType(std::uint8_t code);
    BaseType(const BaseType& other);
    BaseType(BaseType&& other) noexcept;
    BaseType& operator=(const BaseType& other);
    BaseType& operator=(BaseType&&) = delete;

    virtual std::string id() const;
    virtual ~BaseType();
    virtual std::string to_string(bool full) const;

    void swap(BaseType& other) noexcept;
    void copy_properties(const BaseType& other);
    // The bag, made on first use.
    Properties& ensure_properties();
};

}  // namespace zolt
