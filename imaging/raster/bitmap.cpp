#include "imaging/raster/bitmap.h"
