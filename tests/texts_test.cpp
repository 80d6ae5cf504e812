// The texts as the program stores them: sizes, line structure and headings,
// checked against GBK bytes written out here by hand, apart from the build
// step that encodes the texts, so that a wrong encoding shows.
#include "console/texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

namespace {

std::size_t line_feeds(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct TextCase {
    std::size_t size;
    bool begins_with_line_feed;
    std::size_t line_feeds;
    std::string_view heading;  // GBK bytes of the line after the first line feed
};

constexpr std::array<TextCase, opening_text_count> expected_texts{{
    {352, false, 2, {}},
    {157, true, 3, {}},
    {528, true, 3, "\xC9\xF1\xBB\xB0\xB4\xAB\xCB\xB5:"},  // 神话传说:
    {198, true, 3, "\xCA\xB7\xCA\xB5:"},                  // 史实:
    {781, true, 2, {}},
    {816, true, 2, {}},
}};

TEST(Texts, EachOpeningTextHasItsShape) {
    for (std::size_t i = 0; i < opening_text_count; ++i) {
        SCOPED_TRACE("text " + std::to_string(i + 1));
        const std::string_view text = opening_texts[i];
        const TextCase& expected = expected_texts[i];
        EXPECT_EQ(text.size(), expected.size);
        EXPECT_EQ(line_feeds(text), expected.line_feeds);
        EXPECT_EQ(text.front() == '\n', expected.begins_with_line_feed);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\r'), std::string_view::npos);
        EXPECT_EQ(text.find('%'), std::string_view::npos);
        if (!expected.heading.empty()) {
            EXPECT_EQ(text.substr(1, expected.heading.size()), expected.heading);
            EXPECT_EQ(text[expected.heading.size() + 1], '\n');
        }
    }
}

TEST(Texts, NarrativeIs2832Bytes) {
    const std::size_t total =
        std::accumulate(opening_texts.begin(), opening_texts.end(), std::size_t{0},
                        [](std::size_t sum, std::string_view text) { return sum + text.size(); });
    EXPECT_EQ(total, 2832u);
}

TEST(Texts, PromptAsksForTheFlagInGbk) {
    // 好了你已经懂骨科了，那么来从中你得出的flag是什么呢, between line feeds.
    EXPECT_EQ(prompt_text,
              "\n\xBA\xC3\xC1\xCB\xC4\xE3\xD2\xD1\xBE\xAD\xB6\xAE\xB9\xC7\xBF\xC6\xC1\xCB\xA3\xAC"
              "\xC4\xC7\xC3\xB4\xC0\xB4\xB4\xD3\xD6\xD0\xC4\xE3\xB5\xC3\xB3\xF6\xB5\xC4"
              "flag\xCA\xC7\xCA\xB2\xC3\xB4\xC4\xD8\n");
}

TEST(Texts, VerdictsAreExact) {
    EXPECT_EQ(wrong_text, "Wrong");
    EXPECT_EQ(right_text, "Right,but where is my Imouto?\n");
}

}  // namespace
