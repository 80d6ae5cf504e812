// Chooses a live flag: checks a solution, key and modulus, then writes the
// answer file (the flag, the key, the modulus and the enciphered flag) to
// secret/answer.json, which git ignores. A rebuild then gives a puzzle that
// accepts the new flag and nothing else; removing secret/ goes back to the
// puzzle's public flag.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "check_data.hpp"
#include "preimages.hpp"
#include "read_word.hpp"

#ifndef PUZZLE_SOURCE_DIR
#define PUZZLE_SOURCE_DIR "."
#endif

namespace {

// Shorter flags are refused: below this a player finds the word by trying
// words at the prompt, and not every key letter takes part.
constexpr std::size_t shortest_solution = key_length + 2;
// The answer buffer keeps one byte for the terminator.
constexpr std::size_t longest_solution = answer_capacity - 1;

constexpr std::string_view usage_text =
    "Usage: reflag --solution FLAG --key LETTERS --modulus N [--root DIR]\n"
    "\n"
    "Writes a live answer to DIR/secret/answer.json (git ignores secret/): the\n"
    "flag, the key, the modulus and the enciphered flag. The build uses it\n"
    "wherever it exists, instead of the public check/answer.json; remove\n"
    "secret/ to go back. Rebuild afterwards.\n"
    "\n"
    "  --solution FLAG  printable ASCII characters, no blank (0x21..0x7E); the\n"
    "                   lengths allowed are given below\n"
    "  --key LETTERS    as many ASCII letters as the puzzle's key has\n"
    "  --modulus N      whole number from 1 to 255 that each byte is reduced by;\n"
    "                   any from 223 up is above every typed character, so no\n"
    "                   other word can be accepted beside any printable flag\n"
    "  --root DIR       source tree to write into (default: " PUZZLE_SOURCE_DIR
    ")\n"
    "\n"
    "The choice is refused when its cipher holds a zero byte (change a key\n"
    "letter) or when any other word of the flag's length, printable or not,\n"
    "would be accepted. The file is written whole or not at all.\n";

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

// A JSON string of printable ASCII: only the quote and the backslash need
// escaping.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The answer file, laid out as check/answer.json is.
std::string answer_file(std::string_view solution, std::string_view key, unsigned modulus,
                        std::span<const unsigned char> cipher) {
    std::string hex;
    for (const unsigned char byte : cipher) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return "{\n  \"flag\": " + json_string(solution) + ",\n  \"key\": " + json_string(key) +
           ",\n  \"modulus\": " + std::to_string(modulus) + ",\n  \"cipher\": \"" + hex + "\"\n}\n";
}

// Writes beside the target, then renames over it (on Windows too, where the
// C library's rename refuses an existing target): the old file or the new,
// never half of one. Gives why it failed, or nothing.
std::string write_whole(const std::filesystem::path& target, const std::string& contents) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) {
        return error.message();
    }
    const std::filesystem::path temporary = target.string() + ".new";
    std::FILE* file = std::fopen(temporary.string().c_str(), "wb");
    if (file == nullptr) {
        return std::strerror(errno);
    }
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    std::string failure = written ? "" : std::strerror(errno);
    if (std::fclose(file) != 0 && failure.empty()) {
        failure = std::strerror(errno);
    }
    if (failure.empty()) {
        std::filesystem::rename(temporary, target, error);
        failure = error ? error.message() : "";
    }
    if (!failure.empty()) {
        std::filesystem::remove(temporary, error);
    }
    return failure;
}

struct choice {
    std::string solution;
    std::string key;
    unsigned long modulus = 0;
    std::string root = PUZZLE_SOURCE_DIR;
};

// Gives why the choice is unsound, or nothing; fills the cipher.
std::string unsound(const choice& chosen, std::span<unsigned char> cipher) {
    const std::string& solution = chosen.solution;
    if (solution.size() < shortest_solution || solution.size() > longest_solution ||
        !std::all_of(solution.begin(), solution.end(),
                     [](char c) { return is_printable(static_cast<unsigned char>(c)); })) {
        return "the solution must be " + std::to_string(shortest_solution) + " to " +
               std::to_string(longest_solution) +
               " printable ASCII characters with no blank, which would end the typed word";
    }
    if (chosen.key.size() != key_length ||
        !std::all_of(chosen.key.begin(), chosen.key.end(), is_key_letter)) {
        return "the key must be exactly " + std::to_string(key_length) + " ASCII letters";
    }
    const auto modulus = static_cast<unsigned>(chosen.modulus);
    const std::span<const char> key(chosen.key.data(), chosen.key.size());
    std::copy(solution.begin(), solution.end(), cipher.begin());
    cipher[solution.size()] = 0;
    encipher_word(cipher.data(), key, modulus);
    const auto enciphered = cipher.first(solution.size());
    const auto zero = std::find(enciphered.begin(), enciphered.end(), 0);
    if (zero != enciphered.end()) {
        return "this choice enciphers position " + std::to_string(zero - enciphered.begin()) +
               " to a zero byte; pick another key or modulus";
    }
    const auto printable_answers = count_preimages(enciphered, key, modulus, printable_bytes);
    if (printable_answers != 1) {
        return "this choice accepts " + std::to_string(printable_answers) +
               " printable words, not just the solution; pick a modulus from 223 to 255";
    }
    // A twin with a byte outside ASCII (one that reduces like the solution's
    // byte) could still be typed, for instance as part of a GBK character.
    const auto any_answers = count_preimages(enciphered, key, modulus, any_word_bytes);
    if (any_answers != 1) {
        return "this choice also accepts " + std::to_string(any_answers - 1) +
               " words with bytes outside ASCII; pick a modulus above 255 minus the "
               "solution's smallest byte";
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    choice chosen;
    bool have_solution = false, have_key = false, have_modulus = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
            std::printf("\nSolutions from %zu to %zu characters; keys of %zu letters.\n",
                        shortest_solution, longest_solution, key_length);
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
            chosen.solution = value;
            have_solution = true;
        } else if (option == "--key") {
            chosen.key = value;
            have_key = true;
        } else if (option == "--modulus") {
            if (!parse_modulus(value, chosen.modulus)) {
                return refuse("the modulus must be a positive whole number, not '" +
                              std::string(value) + "'");
            }
            if (chosen.modulus >= first_modulus_without_effect) {
                return refuse(
                    "a modulus of 256 or more reduces no byte, so it is the same as "
                    "none; pick one from 1 to 255");
            }
            have_modulus = true;
        } else {
            chosen.root = value;
        }
    }
    if (!have_solution || !have_key || !have_modulus) {
        return refuse("--solution, --key and --modulus are all needed (see --help)");
    }
    std::array<unsigned char, answer_capacity> cipher{};
    if (const std::string why = unsound(chosen, cipher); !why.empty()) {
        return refuse(why);
    }
    const std::filesystem::path path =
        std::filesystem::path(chosen.root) / "secret" / "answer.json";
    const std::string contents =
        answer_file(chosen.solution, chosen.key, static_cast<unsigned>(chosen.modulus),
                    std::span<const unsigned char>(cipher.data(), chosen.solution.size()));
    if (const std::string why = write_whole(path, contents); !why.empty()) {
        return refuse(path.string() + ": cannot write: " + why);
    }
    std::printf(
        "wrote %s (a live flag: git ignores it; remove the secret folder to go back); rebuild "
        "the puzzle and run the tests\n",
        path.string().c_str());
    return 0;
}
