// The narrative and the prompt come from texts.json as GBK bytes, made by a
// build step (encode_texts.py), so that every compiler stores the same bytes.
// The static_asserts check those bytes: each text's size and line structure
// are fixed, and no text holds a byte that a format or a terminal would read
// as anything but text.
#include "texts.hpp"

#include <algorithm>

#include "texts_gbk.hpp"

namespace {

struct text_shape {
    std::size_t size;
    bool begins_with_line_feed;
    std::size_t line_feeds;
    std::string_view heading;  // the first line after the leading line feed, ASCII or GBK
};

constexpr bool has_shape(std::string_view text, text_shape shape) {
    const auto line_feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const bool heading_matches =
        shape.heading.empty() || (text.substr(1, shape.heading.size()) == shape.heading &&
                                  text[shape.heading.size() + 1] == '\n');
    // Written verbatim, but never one byte that a format would read, and line
    // ends are line feeds alone.
    const bool no_per_cent = text.find('%') == std::string_view::npos;
    const bool no_carriage_return = text.find('\r') == std::string_view::npos;
    return text.size() == shape.size && (text.front() == '\n') == shape.begins_with_line_feed &&
           text.back() == '\n' && line_feeds == shape.line_feeds && heading_matches &&
           no_per_cent && no_carriage_return;
}

// The headings in GBK: 神话传说: and 史实:
constexpr std::string_view myths_heading = "\xC9\xF1\xBB\xB0\xB4\xAB\xCB\xB5:";
constexpr std::string_view history_heading = "\xCA\xB7\xCA\xB5:";

static_assert(has_shape(gbk_opening_texts[0], {352, false, 2, {}}));
static_assert(has_shape(gbk_opening_texts[1], {157, true, 3, {}}));
static_assert(has_shape(gbk_opening_texts[2], {528, true, 3, myths_heading}));
static_assert(has_shape(gbk_opening_texts[3], {198, true, 3, history_heading}));
static_assert(has_shape(gbk_opening_texts[4], {781, true, 2, {}}));
static_assert(has_shape(gbk_opening_texts[5], {816, true, 2, {}}));
static_assert(has_shape(gbk_prompt_text, {52, true, 2, {}}));

constexpr std::size_t total_size(const std::array<std::string_view, opening_text_count>& texts) {
    std::size_t total = 0;
    for (const std::string_view text : texts) {
        total += text.size();
    }
    return total;
}
static_assert(total_size(gbk_opening_texts) == 2832);

}  // namespace

const std::array<std::string_view, opening_text_count> opening_texts = gbk_opening_texts;
const std::string_view prompt_text = gbk_prompt_text;
