#pragma once

// The program's entry: plays the movie file named by argv[1], or prints the
// usage text when there is none. Returns the exit status: 0, or -1 when the
// path cannot be converted (the reason has then been shown in a dialog).
int PlayerMain(int argc, char** argv);

// Writes the usage text to stderr in one write.
void PrintUsage();
