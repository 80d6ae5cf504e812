/* The least a program can do for the same dialogue: write the same bytes,
   read one word, write the verdict. The baseline for the speed figures. */
#include <stdio.h>

#include "narrative_bytes.h"

int main(void) {
    static char word[64];
    fwrite(narrative_bytes, 1, sizeof narrative_bytes, stdout);
    fflush(stdout);
    if (scanf("%63s", word) != 1) {
        word[0] = '\0';
    }
    fputs("Wrong", stdout);
    return 0;
}
