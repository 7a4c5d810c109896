// The puzzle's order of pieces, apart from the step so that tests and benchmarks reach it.
#pragma once

// Fills order[0..n-1] with a permutation of 0..n-1: slot i takes floor(n x) for the next drand48 draw x
// when that piece is free, else the nearest free piece below it, else (none free below) the nearest
// free piece above it. 0, or 1000 when memory runs out.
int fx_puzzle_order(int *order, int n);
