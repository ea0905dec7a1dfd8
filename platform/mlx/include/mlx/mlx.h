// The array layer in one include: arrays and dtypes, operations, random numbers, devices and
// streams, memory counters, evaluation, and the fast operations.
#pragma once

#include "mlx/array.h"
#include "mlx/device.h"
#include "mlx/dtype.h"
#include "mlx/fast.h"
#include "mlx/linalg.h"
#include "mlx/memory.h"
#include "mlx/ops.h"
#include "mlx/quantized.h"
#include "mlx/random.h"
#include "mlx/transforms.h"
