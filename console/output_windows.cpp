// Text output on Windows. A file or a pipe gets the texts' GBK bytes through
// the C runtime, exactly as elsewhere. A console gets them as UTF-16 through
// WriteConsoleW, so that they read right whatever code page it is set to;
// the code page itself is left as the user set it.
// <windows.h> would otherwise define min and max as macros, and much unused.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "output.hpp"
#include "texts_gbk.hpp"

namespace {

constexpr UINT gbk_code_page = 936;

// The console behind a standard handle, or null when it is a file or a pipe.
HANDLE console_behind(DWORD standard_handle) {
    HANDLE handle = GetStdHandle(standard_handle);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) {
        return nullptr;
    }
    return handle;
}

void write_console(HANDLE console, std::wstring_view text) {
    DWORD written = 0;
    WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The longest start of `text` of at most `most` bytes that ends between two
// GBK characters: a byte from 0x81 up leads a two-byte character.
std::size_t whole_characters(std::string_view text, std::size_t most) {
    std::size_t length = 0;
    while (length < text.size()) {
        const std::size_t width = static_cast<unsigned char>(text[length]) >= 0x81 ? 2 : 1;
        if (length + width > most) {
            break;
        }
        length += width;
    }
    return std::min(length, text.size());
}

}  // namespace

void write_text(std::string_view text) {
    HANDLE console = console_behind(STD_OUTPUT_HANDLE);
    if (console == nullptr) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return;
    }
    // A GBK character gives one UTF-16 unit, so a piece of at most as many
    // bytes as the buffer holds always fits.
    std::array<wchar_t, 512> wide{};
    while (!text.empty()) {
        const std::size_t piece = whole_characters(text, wide.size());
        const int count =
            MultiByteToWideChar(gbk_code_page, 0, text.data(), static_cast<int>(piece), wide.data(),
                                static_cast<int>(wide.size()));
        if (count > 0) {
            write_console(console, {wide.data(), static_cast<std::size_t>(count)});
        } else {  // no GBK table on this system: the bytes as they are
            std::fwrite(text.data(), 1, piece, stdout);
            std::fflush(stdout);
        }
        text.remove_prefix(piece);
    }
}

void keep_verdict_on_screen() {
    HANDLE input = console_behind(STD_INPUT_HANDLE);
    HANDLE output = console_behind(STD_OUTPUT_HANDLE);
    std::array<DWORD, 2> processes{};
    // Started from a shell, the shell shares the console and keeps it open.
    if (input == nullptr || output == nullptr ||
        GetConsoleProcessList(processes.data(), static_cast<DWORD>(processes.size())) != 1) {
        return;
    }
    write_console(output, enter_to_close_text);
    // The line with the answer has been read whole; wait for the next one.
    std::array<wchar_t, 64> typed{};
    DWORD count = 0;
    while (ReadConsoleW(input, typed.data(), static_cast<DWORD>(typed.size()), &count, nullptr) &&
           count > 0) {
        const auto end = typed.begin() + count;
        if (std::find(typed.begin(), end, L'\n') != end ||
            std::find(typed.begin(), end, L'\r') != end) {
            return;
        }
    }
}
