// Expression texts, compiled with one variable and one function bound, then evaluated.
#include <cmath>
#include <string>

#include "core/paths/expression_engine.h"
#include "fuzz_target.h"

QUARVANE_FUZZ_TARGET(expression) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::int32_t error = 0;
    zolt::ExprNode* root = zolt::expr_compile(text.c_str(), nullptr, 0, &error);
    if (root) (void)zolt::expr_eval(root);
    zolt::expr_free(root);
    (void)zolt::expr_interp(text.c_str(), &error);
    return 0;
}
