// The Python type Expression.
#include "python/paths/expression_object.h"

#include <string>
#include <vector>

#include "python/base/module_table.h"
#include "python/base/py_ref.h"
#include "python/base/whole_copy.h"
#include "python/base/wrapper_registry.h"

namespace quarvane {

namespace {

// The text of a str, or false with its encoding error.
bool utf8_text(PyObject* object, std::string& out) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so the bytes are copied out before that object can go
    // away. The explicit size keeps embedded null characters. Text with no UTF-8 form, such as a
    // lone surrogate, gives null with the encoding error set.
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) return false;
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

// Appends to names, so the caller passes an empty vector. A str is tested first because it is a
// sequence too: "uv" must become the single name uv, not the two names u and v.
bool parse_parameter_names(PyObject* object, std::vector<std::string>& names) {
    if (PyUnicode_Check(object)) {
        std::string name;
        if (!utf8_text(object, name)) return false;
        names.push_back(std::move(name));
        return true;
    }
    if (!PySequence_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'parameter' must be a string or sequence of strings.");
        return false;
    }
    const Py_ssize_t count = PySequence_Size(object);
    if (count < 0) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef item(PySequence_GetItem(object, i));
        std::string name;
        // A failed fetch, an item that is not a str and an encoding failure all end in the same
        // TypeError with the item's index; an earlier error is cleared first.
        const bool good = item && PyUnicode_Check(item.borrow()) && utf8_text(item.borrow(), name);
        item.reset();
        if (!good) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Item 'parameter[%zd]' is not a string.", i);
            return false;
        }
        names.push_back(std::move(name));
    }
    return true;
}

// Numbers an unnamed expression by how many variables beyond the parameters exist already. With
// parameter u and one expression added the list holds 2 variables, and 2 - 1 gives unnamed_1. The
// name must be made before its variable is added, and the unsigned subtraction relies on the
// parameters being in the list.
std::string unnamed(const zolt::Expression& expression) {
    return "unnamed_" + std::to_string(expression.variables.size() - static_cast<std::size_t>(expression.parameter_count));
}

// Adds one item as a variable: either a text to compile, or a constant stored as an empty text
// plus its number. expression_expressions_get relies on the empty text to tell the two apart.
bool expression_add_item(zolt::Expression& expression, PyObject* item) {
    if (PyUnicode_Check(item)) {
        std::string text;
        if (!utf8_text(item, text)) return false;
        expression.add_variable(unnamed(expression), std::move(text), 0.0);
        return true;
    }
    if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2) {
        // Both references are borrowed from the tuple, so nothing is released here.
        PyObject* name_object = PyTuple_GET_ITEM(item, 0);
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        std::string name;
        if (!PyUnicode_Check(name_object)) {
            PyErr_SetString(PyExc_TypeError, "Expression tuples must contain a name string as first item.");
            return false;
        }
        if (!utf8_text(name_object, name)) return false;
        if (PyUnicode_Check(value)) {
            std::string text;
            if (!utf8_text(value, text)) return false;
            expression.add_variable(std::move(name), std::move(text), 0.0);
            return true;
        }
        const double number = PyFloat_AsDouble(value);
        // -1.0 is both the error result and a legal number, so the error indicator decides: ("a",
        // -1) is accepted as the constant -1.0.
        if (number == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError,
                            "Expression tuples must contain an expression string or float value as second item.");
            return false;
        }
        expression.add_variable(std::move(name), std::string(), number);
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those.");
    return false;
}

int expression_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"parameter", "expression", nullptr};
    PyObject* parameter = nullptr;
    PyObject* items = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:Expression", const_cast<char**>(keywords), &parameter, &items))
        return -1;
    // The new expression is built and compiled apart from self, and set_core stores it as the last
    // step, so a failed second __init__ leaves the former expression in place.
    return guarded(-1, [&] {
        std::vector<std::string> names;
        if (!parse_parameter_names(parameter, names)) return -1;
        auto expression = std::make_shared<zolt::Expression>(names);
        // Several items need a list. A tuple such as ("a", 2) is one named item, so it goes whole
        // to expression_add_item.
        if (PyList_Check(items)) {
            // Converting an item can run Python code, for example a __float__ method, that alters
            // the list. The size is therefore read again on each round, and the item is held by a
            // reference of its own.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
                PyRef item = PyRef::borrowed(PyList_GET_ITEM(items, i));
                if (!expression_add_item(*expression, item.borrow())) return -1;
            }
        } else if (!expression_add_item(*expression, items)) {
            return -1;
        }
        zolt::ErrorHandler error;
        // Compilation waits until the items are all in; its errors gather in the handler, and
        // raise_error_handler turns them into the Python exception.
        expression->compile(error);
        if (raise_error_handler(error)) return -1;
        set_core<ExpressionObject>(self, std::move(expression));
        return 0;
    });
}

// Exactly one result becomes a plain float, so "2 * u" called with 1.5 returns 3.0. Any other
// count becomes a new one-dimensional array that holds its own copy of the values.
PyObject* results_to_python(const std::vector<double>& results) {
    if (results.size() == 1) return PyFloat_FromDouble(results[0]);
    npy_intp dims[1] = {static_cast<npy_intp>(results.size())};
    PyObject* array = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
        return nullptr;
    }
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (double v : results) *data++ = v;
    return array;
}

PyObject* expression_call(PyObject* self, PyObject* args, PyObject* kwds) {
    if (!core_of<ExpressionObject>(self)) return nullptr;
    // The conversions below may run Python code: the call keeps its own share.
    std::shared_ptr<zolt::Expression> expression = reinterpret_cast<ExpressionObject*>(self)->core;
    const std::size_t count = static_cast<std::size_t>(expression->parameter_count);
    // Indexed like the first parameter_count variables of the expression. A parameter the caller
    // leaves out keeps 0.0. The given flags record which ones were set, so that a positional and a
    // keyword argument cannot both set the same one.
    std::vector<double> values(count, 0.0);
    std::vector<bool> given(count, false);
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (static_cast<std::size_t>(positional) > count) {
        PyErr_Format(PyExc_RuntimeError, "Expression has only %zu parameters, but %zd arguments were provided.", count,
                     positional);
        return nullptr;
    }
    for (Py_ssize_t j = 0; j < positional; ++j) {
        const double v = PyFloat_AsDouble(PyTuple_GET_ITEM(args, j));
        // The conversion's own exception is passed on here, while a bad keyword value below is
        // reported with a fixed TypeError.
        if (v == -1.0 && PyErr_Occurred()) return nullptr;
        values[static_cast<std::size_t>(j)] = v;
        given[static_cast<std::size_t>(j)] = true;
    }
    if (kwds) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(kwds, &position, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "Keyword argument keys must be strings.");
                return nullptr;
            }
            std::string name;
            if (!utf8_text(key, name)) return nullptr;
            // count stands for "not found". The search covers the parameters alone, so a keyword
            // cannot set a later named expression: with parameter u and an expression named a, a=1
            // is a KeyError.
            std::size_t index = count;
            for (std::size_t i = 0; i < count; ++i) {
                if (expression->variables[i].name == name) {
                    index = i;
                    break;
                }
            }
            if (index == count) {
                PyErr_Format(PyExc_KeyError, "'%s' is not a valid parameter name.", name.c_str());
                return nullptr;
            }
            // Catches a parameter given twice: in expr(1, u=2) the positional argument has already
            // set index 0, so the keyword is refused.
            if (given[index]) {
                PyErr_Format(PyExc_KeyError, "Parameter '%s' is already set.", name.c_str());
                return nullptr;
            }
            const double v = PyFloat_AsDouble(value);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "Keyword argument values must be floats.");
                return nullptr;
            }
            values[index] = v;
            given[index] = true;
        }
    }
    // call leaves its results inside the expression and results reads them back, so no other
    // evaluation of the same expression may come between the two.
    expression->call(values);
    // An expression without results answers an empty array.
    return results_to_python(expression->results());
}

PyObject* expression_copy(PyObject* self, PyObject*) {
    auto* expression = core_of<ExpressionObject>(self);
    if (!expression) return nullptr;
    return guarded(nullptr, [&] { return wrap_expression(expression->copy()); });
}

// copy.deepcopy runs the same code as copy().
constexpr auto expression_deepcopy = deepcopy_by_copy<expression_copy>;

PyObject* expression_parameters_get(PyObject* self, void*) {
    auto* expression = core_of<ExpressionObject>(self);
    if (!expression) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    // Parameters are the leading parameter_count entries of the variable list, and
    // expression_expressions_get lists the entries after them. The second bound keeps the loop
    // inside the list if the count exceeds its size.
    for (std::size_t i = 0; i < expression->parameter_count && i < expression->variables.size(); ++i) {
        PyRef name(text_to_python(expression->variables[i].name));
        // PyList_Append takes its own reference, so the one held by name is still released on each
        // round.
        if (!name || PyList_Append(list.borrow(), name.borrow()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* expression_expressions_get(PyObject* self, void*) {
    auto* expression = core_of<ExpressionObject>(self);
    if (!expression) return nullptr;
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (std::size_t i = static_cast<std::size_t>(expression->parameter_count); i < expression->variables.size(); ++i) {
        const auto& variable = expression->variables[i];
        PyRef name(text_to_python(variable.name));
        // A constant reads back as a float and a formula as its text. Expression("u", [("a", 2),
        // "u * a"]) gives [("a", 2.0), ("unnamed_1", "u * a")], since one variable beyond the
        // parameter existed when the second item was added.
        PyRef value(variable.expression.empty() ? PyFloat_FromDouble(variable.value)
                                                : text_to_python(variable.expression));
        // A null name or value skips the packing, which leaves the first error set for the caller.
        PyRef item(name && value ? PyTuple_Pack(2, name.borrow(), value.borrow()) : nullptr);
        if (!item || PyList_Append(list.borrow(), item.borrow()) < 0) return nullptr;
    }
    return list.release();
}

PyMethodDef expression_methods[] = {
    {"copy", expression_copy, METH_NOARGS, "copy($self)\n--\n\nCreate a copy of this expression.\n\nReturns:\n    New copy."},
    {"__copy__", expression_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", (PyCFunction)(void (*)(void))expression_deepcopy, METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef expression_getset[] = {
    QUARVANE_COMMON_GETSET(ExpressionObject),
    {"parameters", expression_parameters_get, nullptr, "list[str]: Object parameters as a list (read only).", nullptr},
    {"expressions", expression_expressions_get, nullptr,
     "list[tuple[str, str | float]]: Object expressions as a list (read only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Ties the type code to wrap_expression while the globals are constructed, so it has to stay an
// object at namespace scope.
WrapperRegistration registration(zolt::ExpressionType, wrap_as<zolt::Expression, wrap_expression>);

}  // namespace

PyObject* wrap_expression(const std::shared_ptr<zolt::Expression>& expression) {
    return wrap_core<ExpressionObject>(&expression_type, expression);
}

zolt::Expression* expression_of(PyObject* object) {
    if (!object || !PyObject_TypeCheck(object, &expression_type)) return nullptr;
    // The pointer is borrowed: it is valid only while the Python object, or another owner, keeps
    // that core. It is null before a successful __init__.
    return reinterpret_cast<ExpressionObject*>(object)->core.get();
}

// Filled in by a lambda that runs once at load, so that fields can be set by name. Apart from
// init, call, methods and attributes, the slots use templates shared with other wrapper types.
PyTypeObject expression_type = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "quarvane.Expression";
    t.tp_basicsize = sizeof(ExpressionObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Expression(parameter, expression)\n"
        "--\n"
        "\n"
        "Numerical parametric expression object.\n"
        "\n"
        "Args:\n"
        "    parameter (str | Sequence[str]): Independent variable name or\n"
        "      sequence of names.\n"
        "    expression (str | tuple[str, str | float] | Sequence): Expression\n"
        "      to be evaluated as a function of the parameter(s). A list of\n"
        "      expressions can also be used.\n"
        "\n"
        "Multiple expressions are evaluated in sequence. The results of\n"
        "previous expressions are available to subsequent ones by their\n"
        "name. Names are set with (name, expression) tuples.\n"
        "\n"
        "Examples:\n"
        "    >>> expr = qv.Expression(\"u\", \"2 * u\")\n"
        "    >>> expr(1.5)\n"
        "    3.0\n"
        "\n"
        "    >>> expr = qv.Expression(\"u\", [(\"a\", 2), (\"b\", \"u^(a - 1)\"), \"a * b\"])\n"
        "    >>> expr(3)\n"
        "    array([2., 3., 6.])\n"
        "\n"
        "    >>> expr = qv.Expression((\"x\", \"y\"), [\"sqrt(x^2 + y^2)\", \"atan2(y, x)\"])\n"
        "    >>> expr(1, -1)\n"
        "    array([ 1.41421356, -0.78539816])\n"
        "\n"
        "Note:\n"
        "    Expression strings support the constants e and pi, the\n"
        "    operators +, -, *, /, % and ^ (exponent), and the functions\n"
        "    abs, acos, and, asin, atan2, atan, ceil, cos, cosh, exp, floor,\n"
        "    if, ln, log (same as ln), log10, max, min, or, pow, sin, sinh,\n"
        "    sqrt, tan and tanh. Functions max and min only accept 2\n"
        "    arguments. Python equivalents of if, and and or:\n"
        "    if(a, b, c) is b if a > 0 else c; and(a, b) is b if a > 0\n"
        "    else a; or(a, b) is a if a > 0 else b.";
    t.tp_new = generic_new<ExpressionObject>;
    t.tp_dealloc = generic_dealloc<ExpressionObject>;
    t.tp_init = expression_init;
    t.tp_call = expression_call;
    t.tp_str = generic_str<ExpressionObject>;
    t.tp_repr = generic_repr<ExpressionObject>;
    t.tp_richcompare = generic_richcompare<ExpressionObject>;
    // Makes hash() raise TypeError, so instances cannot be dict keys or set members, where a hash
    // by address could disagree with tp_richcompare.
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_methods = expression_methods;
    t.tp_getset = expression_getset;
    return t;
}();

bool parse_expression_arg(zolt::Expression& target, PyObject* object, const char* name, bool required) {
    // An optional argument that is None returns false with no error set, so the caller has to
    // check PyErr_Occurred to tell it from a failure.
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // Same numbering as the function unnamed above, which this local hides.
    const std::string unnamed =
        "unnamed_" + std::to_string(target.variables.size() - static_cast<std::size_t>(target.parameter_count));
    if (zolt::Expression* given = expression_of(object)) {
        // The target passed as its own argument counts as success with no change; without this
        // test its variables would be appended to themselves.
        if (given == &target) return true;
        target.parameter_count = given->parameter_count;
        // Copy first: the source may be the list being appended to only through `target`.
        std::vector<zolt::ExpressionVariable> copies(given->variables.begin(), given->variables.end());
        for (auto& variable : copies) target.variables.push_back(std::move(variable));
        // Marks the earlier compilation as out of date before compile runs on the longer list.
        target.compiled = false;
        zolt::ErrorHandler ignored;
        target.compile(ignored);
        return true;
    }
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) return false;
        // True is returned even when a compiled target is left as it was, so the result does not
        // prove that a variable was added.
        if (!target.compiled) target.add_variable(unnamed, std::string(text, static_cast<std::size_t>(size)), 0.0);
        return true;
    }
    const double value = PyFloat_AsDouble(object);
    // Unlike expression_add_item, this keeps the exception raised by the conversion.
    if (value == -1.0 && PyErr_Occurred()) return false;
    if (!target.compiled) target.add_variable(unnamed, std::string(), value);
    return true;
}

}  // namespace quarvane
