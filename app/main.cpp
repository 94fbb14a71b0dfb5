/*
 * Passes the arguments to PlayerMain and returns its status as the exit code.
 */
#include "app/player_main.h"

int main(int argc, char** argv) { return PlayerMain(argc, argv); }
