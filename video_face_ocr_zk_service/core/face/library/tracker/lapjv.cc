#include "video_face_ocr_zk_service/core/face/library/tracker/lapjv.h"

#include <new>
#include <numeric>
#include <utility>
#include <vector>

namespace tamsel::face {
namespace {

// Stands for an infinite cost and starts every minimum search.
constexpr double kLarge = 1000000;

// Column reduction with reduction transfer. Returns the free rows.
int _ccrrt_dense(int n, double* cost[], int* free_rows, int* x, int* y, double* v) {
  std::vector<bool> unique(n, true);
  for (int i = 0; i < n; ++i) {
    x[i] = -1;
    v[i] = kLarge;
    y[i] = 0;
  }
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (cost[i][j] < v[j]) {
        v[j] = cost[i][j];
        y[j] = i;
      }
    }
  }
  for (int j = n - 1; j >= 0; --j) {
    const int i = y[j];
    if (x[i] < 0) {
      x[i] = j;
    } else {
      unique[i] = false;
      y[j] = -1;
    }
  }
  int n_free_rows = 0;
  for (int i = 0; i < n; ++i) {
    if (x[i] < 0) {
      free_rows[n_free_rows++] = i;
    } else if (unique[i]) {
      const int j = x[i];
      double min = kLarge;
      for (int j2 = 0; j2 < n; ++j2) {
        if (j2 == j) continue;
        const double c = cost[i][j2] - v[j2];
        if (c < min) min = c;
      }
      v[j] -= min;
    }
  }
  return n_free_rows;
}

// Augmenting row reduction. Returns the rows still free.
int _carr_dense(int n, double* cost[], int n_free_rows, int* free_rows, int* x, int* y,
                double* v) {
  int current = 0;
  int new_free_rows = 0;
  long rr_cnt = 0;
  while (current < n_free_rows) {
    ++rr_cnt;
    const int free_i = free_rows[current++];
    int j1 = 0;
    double v1 = cost[free_i][0] - v[0];
    int j2 = -1;
    double v2 = kLarge;
    for (int j = 1; j < n; ++j) {
      const double c = cost[free_i][j] - v[j];
      if (c < v2) {
        if (c >= v1) {
          v2 = c;
          j2 = j;
        } else {
          v2 = v1;
          v1 = c;
          j2 = j1;
          j1 = j;
        }
      }
    }
    int i0 = y[j1];
    const double v1_new = v[j1] - (v2 - v1);
    const bool v1_lowers = v1_new < v[j1];
    if (rr_cnt < static_cast<long>(current) * n) {
      if (v1_lowers) {
        v[j1] = v1_new;
      } else if (i0 >= 0 && j2 >= 0) {
        j1 = j2;
        i0 = y[j2];
      }
      if (i0 >= 0) {
        if (v1_lowers) {
          free_rows[--current] = i0;
        } else {
          free_rows[new_free_rows++] = i0;
        }
      }
    } else if (i0 >= 0) {
      free_rows[new_free_rows++] = i0;
    }
    x[free_i] = j1;
    y[j1] = free_i;
  }
  return new_free_rows;
}

// Moves the columns of least d from cols[lo..] to the front; returns the end.
int _find_dense(int n, int lo, const double* d, int* cols) {
  int hi = lo + 1;
  double mind = d[cols[lo]];
  for (int k = hi; k < n; ++k) {
    const int j = cols[k];
    if (d[j] <= mind) {
      if (d[j] < mind) {
        hi = lo;
        mind = d[j];
      }
      cols[k] = cols[hi];
      cols[hi++] = j;
    }
  }
  return hi;
}

// Scans the columns of least d; returns a free column reached, or -1.
int _scan_dense(int n, double* cost[], int* plo, int* phi, double* d, int* cols, int* pred,
                const int* y, const double* v) {
  int lo = *plo;
  int hi = *phi;
  while (lo != hi) {
    int j = cols[lo++];
    const int i = y[j];
    const double mind = d[j];
    const double h = cost[i][j] - v[j] - mind;
    for (int k = hi; k < n; ++k) {
      j = cols[k];
      const double cred_ij = cost[i][j] - v[j] - h;
      if (cred_ij < d[j]) {
        d[j] = cred_ij;
        pred[j] = i;
        if (cred_ij == mind) {
          if (y[j] < 0) return j;
          cols[k] = cols[hi];
          cols[hi++] = j;
        }
      }
    }
  }
  *plo = lo;
  *phi = hi;
  return -1;
}

// Shortest augmenting path from a free row (Dijkstra over reduced costs);
// returns the free column at its end and updates the column prices.
int find_path_dense(int n, double* cost[], int start_i, int* y, double* v, int* pred) {
  int lo = 0, hi = 0, final_j = -1, n_ready = 0;
  std::vector<int> cols(n);
  std::vector<double> d(n);
  std::iota(cols.begin(), cols.end(), 0);
  for (int i = 0; i < n; ++i) {
    pred[i] = start_i;
    d[i] = cost[start_i][i] - v[i];
  }
  while (final_j == -1) {
    if (lo == hi) {
      n_ready = lo;
      hi = _find_dense(n, lo, d.data(), cols.data());
      for (int k = lo; k < hi; ++k) {
        const int j = cols[k];
        if (y[j] < 0) final_j = j;
      }
    }
    if (final_j == -1) final_j = _scan_dense(n, cost, &lo, &hi, d.data(), cols.data(), pred, y, v);
  }
  const double mind = d[cols[lo]];
  for (int k = 0; k < n_ready; ++k) {
    const int j = cols[k];
    v[j] += d[j] - mind;
  }
  return final_j;
}

// Augments along one shortest path per free row.
int _ca_dense(int n, double* cost[], int n_free_rows, const int* free_rows, int* x, int* y,
              double* v) {
  std::vector<int> pred(n);
  for (int f = 0; f < n_free_rows; ++f) {
    const int free_i = free_rows[f];
    int i = -1;
    int j = find_path_dense(n, cost, free_i, y, v, pred.data());
    int steps = 0;
    while (i != free_i && steps++ <= n) {
      i = pred[j];
      y[j] = i;
      std::swap(j, x[i]);
    }
  }
  return 0;
}

}  // namespace

int lapjv_internal(int n, double* cost[], int* x, int* y) {
  if (n <= 0) return 0;
  try {
    std::vector<int> free_rows(n);
    std::vector<double> v(n);
    int ret = _ccrrt_dense(n, cost, free_rows.data(), x, y, v.data());
    for (int round = 0; ret > 0 && round < 2; ++round)
      ret = _carr_dense(n, cost, ret, free_rows.data(), x, y, v.data());
    if (ret > 0) ret = _ca_dense(n, cost, ret, free_rows.data(), x, y, v.data());
    return ret;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace tamsel::face
