// Prints every printable word that the built-in check data accepts, one a
// line, and how many there are. The puzzle is sound when it prints exactly
// one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check_data.hpp"
#include "preimages.hpp"

namespace {

constexpr const char* usage =
    "Usage: solve [--limit N]\n"
    "\n"
    "Works the puzzle's chained transform backwards from the stored cipher\n"
    "and prints every printable word (0x21..0x7E) that the puzzle accepts,\n"
    "one a line (at most N, default 1000), then on stderr their number and the\n"
    "number of accepted words of any bytes (1 to 255), which is 1 when sound.\n";

// Leaves `limit` untouched unless the whole text is a decimal number that fits.
bool parse_limit(const char* text, std::uint64_t& limit) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value;
    // demanding a digit first rejects those and the empty string.
    if (*text < '0' || *text > '9') {
        return false;
    }
    // strtoull signals overflow through errno but never resets it, so a stale value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // `end` stops at the first unread character, so "12x" fails here.
    if (errno != 0 || *end != '\0') {
        return false;
    }
    limit = value;
    return true;
}

int refuse(const char* what, const char* argument) {
    std::fprintf(stderr, "solve: %s %s (see --help)\n", what, argument);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t limit = 1000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--limit") != 0) {
            return refuse(argv[i][0] == '-' ? "unknown option" : "unexpected argument", argv[i]);
        }
        if (i + 1 >= argc) {
            return refuse("missing value after", argv[i]);
        }
        // Stepping `i` onto the value keeps the loop from reading it as an option; a repeated
        // --limit overrides the earlier one.
        if (!parse_limit(argv[++i], limit)) {
            return refuse("the limit must be a whole number, not", argv[i]);
        }
    }
    std::fprintf(stderr, "answer data: %.*s\n", static_cast<int>(check_data_origin.size()),
                 check_data_origin.data());
    const std::span<const unsigned char, expected_length> cipher(expected_cipher, expected_length);
    const std::span<const char> key(check_key, key_length);
    // Only the words go to stdout, so they can be piped without the origin line or the totals.
    for_each_preimage(cipher, key, mix_modulus, printable_bytes, limit, [](auto word) {
        std::fwrite(word.data(), 1, word.size(), stdout);
        std::fputc('\n', stdout);
    });
    // Neither count is given `limit`, so --limit 1 shortens the list but not the totals.
    const auto printable = count_preimages(cipher, key, mix_modulus, printable_bytes);
    const auto any = count_preimages(cipher, key, mix_modulus, any_word_bytes);
    std::fprintf(stderr, "%llu printable answer(s); %llu answer(s) of any bytes\n",
                 static_cast<unsigned long long>(printable), static_cast<unsigned long long>(any));
    // The status is 0 whatever the counts; a script has to read the totals.
    return 0;
}
