// The program's entry: everything happens in player_main, whose result is the exit status.
#include "startup/startup.h"

int main(int argc, char **argv) {
    return player_main(argc, argv);
}
