// Dense linear assignment by the Jonker–Volgenant shortest augmenting path
// method: for an n×n cost matrix, the one-to-one row/column assignment of
// least total cost. The tracker pads its rectangular cost matrices to square
// ones before calling it.
#pragma once

namespace tamsel::face {

// cost is n row pointers of n doubles. On success x[i] is the column of row i
// and y[j] the row of column j. Returns 0, or -1 when the work memory cannot
// be allocated (x and y are then unspecified).
int lapjv_internal(int n, double* cost[], int* x, int* y);

}  // namespace tamsel::face
