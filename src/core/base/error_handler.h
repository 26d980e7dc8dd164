#pragma once
// The status record that core operations fill in instead of throwing.
#include <string>
#include <utility>

namespace zolt {

struct ErrorHandler {
    enum Level : int { ok_level = 0, warning_level = 1, error_level = 2 };

    int level = ok_level;
    std::string message;

    // The first error wins; a warning is kept only while nothing is recorded yet.
    void error(std::string text) {
        if (level < error_level) {
            level = error_level;
            message = std::move(text);
        }
    }
    void warning(std::string text) {
        if (level == ok_level) {
            level = warning_level;
            message = std::move(text);
        }
    }
    bool failed() const { return level >= error_level; }
    bool ok() const { return level == ok_level; }
};

}  // namespace zolt
