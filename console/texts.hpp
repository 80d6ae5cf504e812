// Everything the dialogue writes, from texts.json by a build step
// (encode_texts.py), so that every compiler stores the same bytes. The
// narrative and the prompt are GBK bytes (code page 936); the verdicts are
// ASCII. (On a Windows console of its own, the program also asks for Enter,
// with enter_to_close_text, which that console takes as UTF-16.)
#pragma once

#include <algorithm>
#include <string_view>

#include "texts_gbk.hpp"

// Every text is written verbatim, never as a format, so none may hold a
// per-cent sign that a format would read; line ends are line feeds alone.
constexpr bool is_verbatim(std::string_view text) {
    return !text.empty() && text.find('%') == std::string_view::npos &&
           text.find('\r') == std::string_view::npos;
}

// Each opening text and the prompt end with a line feed, so the next one
// starts on a line of its own.
static_assert(std::all_of(opening_texts.begin(), opening_texts.end(), [](std::string_view text) {
    return is_verbatim(text) && text.back() == '\n';
}));
static_assert(is_verbatim(prompt_text) && prompt_text.back() == '\n');
static_assert(is_verbatim(wrong_text) && is_verbatim(right_text));
