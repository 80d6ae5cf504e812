// Prints the forged words that the end-to-end cases type, one a line as
// "name hex-bytes", or "name -" where this data allows none. A prefix "about"
// n bytes long is as near n as the data allows. The solution
// comes from the flag file; everything else from the check's data.
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "tests/flag_file.hpp"
#include "tests/forgery.hpp"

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

// A forged prefix of `wanted` bytes; with `or_nearest`, where the data
// allows none of that length, one of the nearest length it allows (shorter
// first), never the whole cipher.
void print_prefix(const char* name, std::size_t wanted, bool or_nearest) {
    for (std::size_t distance = 0; distance < expected_length; ++distance) {
        // Past the front, wanted - distance wraps round and is skipped.
        for (const std::size_t length : {wanted - distance, wanted + distance}) {
            if (length == 0 || length >= expected_length) {
                continue;
            }
            if (const auto word = forge_cipher_prefix(length)) {
                print_bytes(name, std::span<const unsigned char>(word->data(), length));
                return;
            }
        }
        if (!or_nearest) {
            break;
        }
    }
    print_bytes(name, std::nullopt);
}

}  // namespace

int main() {
    const std::string flag = read_flag_file(PUZZLE_FLAG_FILE);
    if (flag.size() != expected_length) {
        std::fprintf(stderr, "%s: no %zu-byte flag on its first line\n", PUZZLE_FLAG_FILE,
                     expected_length);
        return 1;
    }
    std::array<unsigned char, expected_length> solution{};
    std::memcpy(solution.data(), flag.data(), expected_length);

    print_prefix("cipher_prefix_1", 1, false);
    print_prefix("cipher_prefix_about_10", 10, true);
    print_prefix("cipher_prefix_about_12", 12, true);
    print_prefix("cipher_prefix_about_20", 20, true);
    const auto tail = forge_zero_storing_tail(solution);
    print_bytes("zero_storing_tail",
                tail ? std::optional(std::span<const unsigned char>(*tail)) : std::nullopt);
    return 0;
}
