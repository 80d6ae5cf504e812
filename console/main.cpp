/*
 * Runs the dialogue once and passes its result on as exit status.
 */
#include "dialogue.hpp"

int main() { return run_dialogue(); }
