#include "dialogue.hpp"

#include <array>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "answer_check.hpp"
#include "check_data.hpp"
#include "output.hpp"
#include "read_word.hpp"
#include "texts.hpp"

namespace {

// Static, as the one buffer of the program: zero at start, no heap, and no
// stack frame that a long word could reach. Lent to the check, which
// overwrites the typed word with its encipherment.
std::array<unsigned char, answer_capacity> answer_buffer{};
static_assert(answer_capacity > expected_length, "the buffer holds the solution and a zero");

}  // namespace

int run_dialogue() {
#ifdef SIGPIPE
    // A reader that went away must not kill the process or change its status.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    for (const std::string_view text : opening_texts) {
        write_text(text);
    }
    write_text(prompt_text);
    // Standard output is fully buffered on a pipe: the prompt must be out
    // before the program waits.
    std::fflush(stdout);

    const word_read word = read_word(answer_buffer, [] { return std::getchar(); });
    const bool accepted = judge_answer(answer_buffer.data(), word.stored, word.whole);
    // The wrong verdict has no line feed of its own: it is the dialogue's
    // fixed text, and whatever the shell prints next follows on its line.
    write_text(accepted ? right_text : wrong_text);
    keep_verdict_on_screen();
    return 0;
}
