// Chooses a new flag: checks a solution, key and modulus, then writes the
// check's constant data and the one file that holds the plain flag. A rebuild
// then gives a puzzle that accepts the new flag and nothing else.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "preimages.hpp"

#ifndef PUZZLE_SOURCE_DIR
#define PUZZLE_SOURCE_DIR "."
#endif

namespace {

constexpr std::string_view usage =
    "Usage: reflag --solution FLAG --key LETTERS --modulus N [--root DIR]\n"
    "\n"
    "Writes a new answer into the puzzle's sources: DIR/check/check_data.hpp\n"
    "(the key, the modulus and the enciphered flag) and DIR/secret/flag.txt\n"
    "(the plain flag, read by the tests and the hand-out). Rebuild afterwards.\n"
    "\n"
    "  --solution FLAG  34 printable ASCII characters, no blank (0x21..0x7E)\n"
    "  --key LETTERS    6 ASCII letters\n"
    "  --modulus N      positive whole number that each byte is reduced by\n"
    "  --root DIR       source tree to write into (default: " PUZZLE_SOURCE_DIR
    ")\n"
    "\n"
    "The choice is refused when its cipher holds a zero byte or when any other\n"
    "34-byte word, printable or not, would be accepted.\n";

int refuse(const std::string& why) {
    std::fprintf(stderr, "reflag: %s\n", why.c_str());
    return 1;
}

bool parse_modulus(const char* text, unsigned& modulus) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > 0xFFFFFFFFul) {
        return false;
    }
    modulus = static_cast<unsigned>(value);
    return true;
}

bool write_file(const std::string& path, const std::string& contents) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    return std::fclose(file) == 0 && written;
}

std::string check_data_source(std::string_view key, unsigned modulus, const word_bytes& cipher) {
    std::string out =
        "// The answer check's constant data, written by tools/reflag: edit with\n"
        "// that tool, which keeps the three values consistent with each other.\n"
        "#pragma once\n"
        "\n"
        "#include \"transform.hpp\"\n"
        "\n"
        "inline constexpr char check_key[key_length + 1] = \"";
    out += key;
    out += "\";\n\ninline constexpr unsigned mix_modulus = ";
    out += std::to_string(modulus);
    out +=
        ";\n\n// The enciphered solution and the zero byte behind it.\n"
        "inline constexpr unsigned char expected_cipher[expected_length + 1] = {";
    for (std::size_t i = 0; i < cipher.size(); ++i) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", cipher[i]);
        out += i % 12 == 0 ? "\n    " : " ";
        out += byte;
        out += i + 1 < cipher.size() ? "," : "";
    }
    out += "};\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string solution;
    std::string key;
    std::string root = PUZZLE_SOURCE_DIR;
    unsigned modulus = 0;
    bool have_solution = false, have_key = false, have_modulus = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            return refuse("missing value after " + std::string(option) + " (see --help)");
        }
        const char* value = argv[++i];
        if (option == "--solution") {
            solution = value;
            have_solution = true;
        } else if (option == "--key") {
            key = value;
            have_key = true;
        } else if (option == "--modulus") {
            if (!parse_modulus(value, modulus)) {
                return refuse("the modulus must be a positive whole number, not '" +
                              std::string(value) + "'");
            }
            have_modulus = true;
        } else if (option == "--root") {
            root = value;
        } else {
            return refuse("unknown option " + std::string(option) + " (see --help)");
        }
    }
    if (!have_solution || !have_key || !have_modulus) {
        return refuse("--solution, --key and --modulus are all needed (see --help)");
    }
    if (solution.size() != expected_length ||
        !std::all_of(solution.begin(), solution.end(),
                     [](char c) { return is_printable(static_cast<unsigned char>(c)); })) {
        return refuse(
            "the solution must be exactly 34 printable ASCII characters with no blank, which "
            "would end the typed word");
    }
    if (key.size() != key_length || !std::all_of(key.begin(), key.end(), is_key_letter)) {
        return refuse("the key must be exactly 6 ASCII letters");
    }

    word_bytes cipher{};
    std::copy(solution.begin(), solution.end(), cipher.begin());
    const key_letters key_span(key.data(), key_length);
    encipher_word(cipher.data(), key_span, modulus);
    const auto zero = std::find(cipher.begin(), cipher.begin() + expected_length, 0);
    if (zero != cipher.begin() + expected_length) {
        return refuse("this choice enciphers position " + std::to_string(zero - cipher.begin()) +
                      " to a zero byte; pick another key or modulus");
    }
    const cipher_bytes cipher_span(cipher.data(), expected_length);
    const auto printable_answers = count_preimages(cipher_span, key_span, modulus, printable_bytes);
    if (printable_answers != 1) {
        return refuse("this choice accepts " + std::to_string(printable_answers) +
                      " printable words, not just the solution; pick another modulus");
    }
    // A twin with a byte outside ASCII (one that reduces like the solution's
    // byte) could still be typed, for instance as part of a GBK character.
    const auto any_answers = count_preimages(cipher_span, key_span, modulus, any_word_bytes);
    if (any_answers != 1) {
        return refuse("this choice also accepts " + std::to_string(any_answers - 1) +
                      " words with bytes outside ASCII; pick a modulus above 255 minus the "
                      "solution's smallest byte");
    }

    const std::string data_path = root + "/check/check_data.hpp";
    const std::string flag_path = root + "/secret/flag.txt";
    if (!write_file(data_path, check_data_source(key, modulus, cipher))) {
        return refuse("cannot write " + data_path + ": " + std::strerror(errno));
    }
    if (!write_file(flag_path, solution + "\n")) {
        return refuse("cannot write " + flag_path + ": " + std::strerror(errno));
    }
    std::printf("wrote %s and %s; rebuild the puzzle\n", data_path.c_str(), flag_path.c_str());
    return 0;
}
