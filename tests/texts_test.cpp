// The texts as stored: sizes, line structure, and nothing a format would read.
#include "../console/texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(Texts, PromptIsOneLineBetweenLineFeeds) {
    EXPECT_EQ(prompt_text.size(), 52u);
    EXPECT_EQ(prompt_text.front(), '\n');
    EXPECT_EQ(prompt_text.back(), '\n');
    EXPECT_NE(prompt_text.find("flag"), std::string_view::npos);
}

TEST(Texts, VerdictsAreExact) {
    EXPECT_EQ(wrong_text, "Wrong");
    EXPECT_EQ(right_text, "Right,but where is my Imouto?\n");
}

}  // namespace
