// Chooses a new flag: checks a solution, key and modulus, then writes the
// check's constant data and the one file that holds the plain flag, both or
// neither. A rebuild then gives a puzzle that accepts the new flag and
// nothing else.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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
    "  --modulus N      whole number from 1 to 255 that each byte is reduced by;\n"
    "                   any from 223 up is above every typed character, so no\n"
    "                   other word can be accepted beside any printable flag\n"
    "  --root DIR       source tree to write into (default: " PUZZLE_SOURCE_DIR
    ")\n"
    "\n"
    "The choice is refused when its cipher holds a zero byte (change a key\n"
    "letter) or when any other 34-byte word, printable or not, would be\n"
    "accepted. Either both files are written or, on any failure, neither is\n"
    "changed.\n";

int refuse(const std::string& why) {
    std::fprintf(stderr, "reflag: %s\n", why.c_str());
    return 1;
}

// Above every byte, a modulus reduces nothing: 256 and up all act alike.
constexpr unsigned long first_modulus_without_effect = 256;

bool parse_modulus(const char* text, unsigned long& modulus) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0) {
        return false;
    }
    modulus = value;
    return true;
}

std::optional<std::string> read_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string contents;
    char chunk[4096];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        contents.append(chunk, count);
    }
    const bool read = std::ferror(file) == 0;
    std::fclose(file);
    return read ? std::optional(contents) : std::nullopt;
}

// Writes `contents` to a new file beside `target`, to be renamed over it.
// Gives why it failed, or nothing.
std::string write_beside(const std::string& target, const std::string& contents) {
    const std::string temporary = target + ".new";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        return std::strerror(errno);
    }
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    std::string failure = written ? "" : std::strerror(errno);
    if (std::fclose(file) != 0 && failure.empty()) {
        failure = std::strerror(errno);
    }
    if (!failure.empty()) {
        std::remove(temporary.c_str());
    }
    return failure;
}

// Renames the new file over the target (on Windows too, where the C library's
// rename refuses an existing target). Gives why it failed, or nothing.
std::string put_in_place(const std::string& target) {
    std::error_code error;
    std::filesystem::rename(target + ".new", target, error);
    return error ? error.message() : "";
}

int refuse_file(const std::string& path, const std::string& what, const std::string& why) {
    return refuse(path + ": cannot " + what + ": " + why);
}

// Writes both files or neither: each goes beside its target first, and the
// first one renamed into place is put back if the second cannot follow.
int write_both(const std::string& flag_path, const std::string& flag, const std::string& data_path,
               const std::string& data) {
    const auto old_flag = read_file(flag_path);
    if (const auto why = write_beside(flag_path, flag); !why.empty()) {
        return refuse_file(flag_path, "write", why);
    }
    if (const auto why = write_beside(data_path, data); !why.empty()) {
        std::remove((flag_path + ".new").c_str());
        return refuse_file(data_path, "write", why);
    }
    if (const auto why = put_in_place(flag_path); !why.empty()) {
        std::remove((flag_path + ".new").c_str());
        std::remove((data_path + ".new").c_str());
        return refuse_file(flag_path, "replace", why);
    }
    if (const auto why = put_in_place(data_path); !why.empty()) {
        std::remove((data_path + ".new").c_str());
        const bool restored =
            old_flag ? write_beside(flag_path, *old_flag).empty() && put_in_place(flag_path).empty()
                     : std::remove(flag_path.c_str()) == 0;
        return refuse_file(data_path,
                           restored ? "replace (nothing was changed)"
                                    : "replace, and the flag file could not be put back",
                           why);
    }
    return 0;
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
    unsigned long modulus = 0;
    bool have_solution = false, have_key = false, have_modulus = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fwrite(usage.data(), 1, usage.size(), stdout);
            return 0;
        }
        if (option != "--solution" && option != "--key" && option != "--modulus" &&
            option != "--root") {
            return refuse((option.starts_with("-") ? "unknown option " : "unexpected argument ") +
                          std::string(option) + " (see --help)");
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
            if (modulus >= first_modulus_without_effect) {
                return refuse(
                    "a modulus of 256 or more reduces no byte, so it is the same as "
                    "none; pick one from 1 to 255");
            }
            have_modulus = true;
        } else {
            root = value;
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

    const auto mix = static_cast<unsigned>(modulus);
    word_bytes cipher{};
    std::copy(solution.begin(), solution.end(), cipher.begin());
    const key_letters key_span(key.data(), key_length);
    encipher_word(cipher.data(), key_span, mix);
    const auto zero = std::find(cipher.begin(), cipher.begin() + expected_length, 0);
    if (zero != cipher.begin() + expected_length) {
        return refuse("this choice enciphers position " + std::to_string(zero - cipher.begin()) +
                      " to a zero byte; pick another key or modulus");
    }
    const cipher_bytes cipher_span(cipher.data(), expected_length);
    const auto printable_answers = count_preimages(cipher_span, key_span, mix, printable_bytes);
    if (printable_answers != 1) {
        return refuse("this choice accepts " + std::to_string(printable_answers) +
                      " printable words, not just the solution; pick a modulus from 223 to 255");
    }
    // A twin with a byte outside ASCII (one that reduces like the solution's
    // byte) could still be typed, for instance as part of a GBK character.
    const auto any_answers = count_preimages(cipher_span, key_span, mix, any_word_bytes);
    if (any_answers != 1) {
        return refuse("this choice also accepts " + std::to_string(any_answers - 1) +
                      " words with bytes outside ASCII; pick a modulus above 255 minus the "
                      "solution's smallest byte");
    }

    const std::string data_path = root + "/check/check_data.hpp";
    const std::string flag_path = root + "/secret/flag.txt";
    if (const int status =
            write_both(flag_path, solution + "\n", data_path, check_data_source(key, mix, cipher));
        status != 0) {
        return status;
    }
    std::printf("wrote %s and %s; rebuild the puzzle and run the tests\n", data_path.c_str(),
                flag_path.c_str());
    return 0;
}
