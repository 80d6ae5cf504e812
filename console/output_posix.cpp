// Text output on POSIX systems. A file or a pipe gets the texts' bytes as
// they are. A terminal gets characters: where its locale's character set is
// not GBK, each text is converted with iconv, as a Windows console is given
// characters. Where the conversion is unavailable or fails, the bytes go out
// as they are.
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>

#include "output.hpp"

namespace {

const auto no_conversion = reinterpret_cast<iconv_t>(-1);
constexpr auto conversion_failed = static_cast<std::size_t>(-1);

void write_bytes(const char* bytes, std::size_t size) { std::fwrite(bytes, 1, size, stdout); }

// Character sets that read the texts' bytes as they are.
bool reads_gbk(const char* character_set) {
    return strcasecmp(character_set, "GBK") == 0 || strcasecmp(character_set, "CP936") == 0 ||
           strcasecmp(character_set, "GB18030") == 0;
}

// The conversion from GBK to the terminal's character set; none when
// standard output is no terminal, or the terminal reads GBK already.
iconv_t open_terminal_conversion() {
    if (isatty(STDOUT_FILENO) == 0 || std::setlocale(LC_CTYPE, "") == nullptr) {
        return no_conversion;
    }
    const char* character_set = nl_langinfo(CODESET);
    if (reads_gbk(character_set)) {
        return no_conversion;
    }
    return iconv_open(character_set, "GBK");
}

// Converts through one fixed buffer: iconv stops before a character that
// does not fit, so every piece written holds whole characters.
void write_converted(iconv_t conversion, std::string_view text) {
    std::array<char, 256> converted{};
    // iconv's interface is not const-correct; it only reads the input.
    char* input = const_cast<char*>(text.data());
    std::size_t input_left = text.size();
    while (input_left > 0) {
        char* output = converted.data();
        std::size_t output_left = converted.size();
        const std::size_t result = iconv(conversion, &input, &input_left, &output, &output_left);
        write_bytes(converted.data(), converted.size() - output_left);
        if (result == conversion_failed && errno != E2BIG) {
            // A character the terminal's set lacks: the rest as it is.
            write_bytes(input, input_left);
            return;
        }
    }
    char* output = converted.data();
    std::size_t output_left = converted.size();
    iconv(conversion, nullptr, nullptr, &output, &output_left);  // back to the initial state
    write_bytes(converted.data(), converted.size() - output_left);
}

}  // namespace

void write_text(std::string_view text) {
    const iconv_t conversion = open_terminal_conversion();
    if (conversion == no_conversion) {
        write_bytes(text.data(), text.size());
        return;
    }
    write_converted(conversion, text);
    iconv_close(conversion);
}

void keep_verdict_on_screen() {}
