/* The smallest C program worth comparing with: what the C runtime alone costs. */
#include <stdio.h>

int main(void) {
    fputs("hello\n", stdout);
    return 0;
}
