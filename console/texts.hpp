// Everything the dialogue writes. The narrative and the prompt are GBK bytes
// (code page 936); the verdicts are ASCII. None holds a per-cent sign, and all
// are written verbatim, never as a format. (On a Windows console of its own,
// the program also asks for Enter: that line is in output_windows.cpp.)
#pragma once

#include <array>
#include <string_view>

inline constexpr std::size_t opening_text_count = 6;

extern const std::array<std::string_view, opening_text_count> opening_texts;
extern const std::string_view prompt_text;

inline constexpr std::string_view wrong_text = "Wrong";
inline constexpr std::string_view right_text = "Right,but where is my Imouto?\n";
