// Prints the forged words that the end-to-end cases type, one a line as
// "name hex-bytes", or "name -" where this data allows none. A zero stored
// "midway" is stored as near the middle of the word as the data allows.
#include <cstdio>
#include <optional>
#include <span>

#include "forgery.hpp"

namespace {

void print_bytes(const char* name, std::optional<std::span<const unsigned char>> bytes) {
    std::printf("%s ", name);
    if (!bytes) {
        std::printf("-\n");
        return;
    }
    for (const unsigned char byte : *bytes) {
        std::printf("%02x", byte);
    }
    std::printf("\n");
}

void print_word(const char* name, const std::optional<solution_word>& word) {
    print_bytes(name,
                word ? std::optional(std::span<const unsigned char>(word->data(), expected_length))
                     : std::nullopt);
}

// The forgery nearest the middle of the word, later positions first.
std::optional<solution_word> zero_stored_midway() {
    const std::size_t middle = expected_length / 2;
    for (std::size_t distance = 0; distance <= middle; ++distance) {
        for (const std::size_t position : {middle + distance, middle - distance}) {
            if (position > 0) {
                if (auto word = forge_zero_stored_at(position)) {
                    return word;
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

int main() {
    print_word("zero_stored_first", forge_zero_stored_at(0));
    print_word("zero_stored_midway", zero_stored_midway());
    const auto tail = forge_zero_storing_tail();
    print_bytes("zero_storing_tail",
                tail ? std::optional(std::span<const unsigned char>(*tail)) : std::nullopt);
    return 0;
}
