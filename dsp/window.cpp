// Flat-top windows (see window.h).
#include "dsp/window.h"

#include <cmath>
#include <numbers>

namespace {

// Terms of an 11-term cosine sum, stored unsigned; dsp_flat_top_window gives the odd terms a minus
// sign.
constexpr double hft248d[11] = {1.0,            1.985844164102, 1.791176438506, 1.282075284005,
                                0.667777530266, 0.240160796576, 0.056656381764, 0.008134974479,
                                0.000624544650, 0.000019808998, 0.000000132974};

// The same terms rounded to 9 decimals, signs in place.
constexpr double hft248d_rounded[11] = {1.0,         -1.985844164, 1.791176438, -1.282075284,
                                        0.667777530, -0.240160796, 0.056656381, -0.008134974,
                                        0.000624544, -0.000019808, 0.000000132};

}  // namespace

void dsp_flat_top_window(float* w, int32_t n) {
  // A step of 2π/n makes the window periodic: w[0] is the signed sum of all the terms, and point n
  // would repeat it.
  const double step = 2.0 * std::numbers::pi / n;
  for (int32_t j = 0; j < n; j++) {
    double v = 0;
    for (int32_t k = 0; k < 11; k++) v += ((k & 1) ? -hft248d[k] : hft248d[k]) * std::cos(step * k * j);
    w[j] = static_cast<float>(v);
  }
}

// The same sum, built from the table rounded to 9 decimals, with the signs taken from the table
// itself.
void dsp_flat_top_window_rounded(float* w, int32_t n) {
  for (int32_t k = 0; k < n; k++) {
    const double z = 2.0 * M_PI * k / n;
    double v = 0;
    for (int32_t j = 0; j < 11; j++) v += hft248d_rounded[j] * std::cos(j * z);
    w[k] = static_cast<float>(v);
  }
}
