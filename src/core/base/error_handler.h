#pragma once
// The status record that core operations fill in instead of throwing.
#include <cstdint>
#include <memory>
#include <new>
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

// Memory ran out part-way through a read: what() says what was read and how far it got. Caught
// as any std::bad_alloc; the bindings raise MemoryError with the text.
class ReadOutOfMemory : public std::bad_alloc {
public:
    explicit ReadOutOfMemory(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    const char* what() const noexcept override { return text_->c_str(); }

private:
    // Shared, so that copying the exception cannot fail.
    std::shared_ptr<const std::string> text_;
};

// "out of memory after 33,554,432 shapes": the reason of a ReadOutOfMemory, with the count of
// what was read by then.
inline std::string out_of_memory_after(std::uint64_t count, const char* what) {
    std::string digits = std::to_string(count);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return "out of memory after " + grouped + " " + what;
}

}  // namespace zolt
