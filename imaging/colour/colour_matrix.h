// The matrices and pixel passes of the colour commands. Matrices are the raster layer's
// ColorMatrix (row vector [r g b a 1] times M; Multiply(a, b) applies a first, then b).
#pragma once
#include <optional>

#include "imaging/raster/bitmap.h"
#include "imaging/raster/raster.h"

namespace vt4::imaging {

using CColorMatrix = imaging::ColorMatrix;

// Rotation by |degrees| in the plane of channels x and y: m[x][x] = m[y][y] = cos,
// m[y][x] = sin, m[x][y] = -sin.
CColorMatrix RotationMatrix(float degrees, int x, int y);

// The matrix of "adjust" without its gamma; each argument is clamped to -100..100.
CColorMatrix AdjustMatrix(int contrast, int brightness, int saturation, int hue);
// The gamma exponent of "adjust" for a clamped |gamma|, or none when it is 0.
std::optional<float> AdjustGamma(int gamma);
// Per-channel gain of "adjustrgb" (percent, clamped to -100..100).
CColorMatrix GainMatrix(int red, int green, int blue);
const CColorMatrix& GrayMatrix();
const CColorMatrix& SepiaMatrix();
const CColorMatrix& NegativeMatrix();

// One pass over the pixels, in place, results rounded to 8 bits. With |gamma| each colour
// channel c (0..1) of the matrix result then becomes c^gamma; alpha keeps its matrix value.
void ApplyColorMatrix(imaging::CBitmap& bitmap, const CColorMatrix& matrix,
                      std::optional<float> gamma = std::nullopt);

// Input-range stretch of "autolevel", applied twice, truncated; alpha is kept. Both limits are
// clamped to 0..1 (anything not above 0, including not-a-number, counts as 0).
void Levels(imaging::CBitmap& bitmap, float min, float max);

}  // namespace vt4::imaging
