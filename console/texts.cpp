// Compiled with the GBK execution character set: the literals below are
// written in UTF-8 for whoever edits them, and the compiler stores them as
// GBK bytes. The static_asserts check those stored bytes.
#include "texts.hpp"

namespace {

constexpr std::size_t count_line_feeds(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += c == '\n' ? 1 : 0;
    }
    return count;
}

constexpr std::string_view prompt = "\n好了你已经懂骨科了，那么来从中你得出的flag是什么呢\n";
static_assert(prompt.size() == 52 && count_line_feeds(prompt) == 2);

}  // namespace

const std::array<std::string_view, opening_text_count> opening_texts{};
const std::string_view prompt_text = prompt;
