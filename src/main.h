// Program entry: the command line, the checks between settings and the
// main flow of a run (see kelm_main).
#pragma once

#include <cstdio>

// Runs the program; returns the exit status.
int kelm_main(int argc, char **argv);

// The single output document of -O, or null; output_stream_regular is true
// when it is a regular file.
extern FILE *output_stream;
extern bool output_stream_regular;
