#pragma once

// The whole dialogue in one pass: narrative, prompt, one answer, the verdict.
// Gives the exit status, which is 0 whatever the verdict.
int run_dialogue();
