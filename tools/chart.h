// The error curve of a training run, as a small text chart for the terminal
// and as an SVG figure.
#pragma once

#include "training.h"

#include <string>

namespace plexa_cli {

// A chart of training (*) and validation (o) error per epoch, some lines high.
std::string text_chart(const Curve &curve, int width = 60, int height = 10);

// A complete SVG document of the same curves under the title, with round
// ticks, axis labels, a legend and the best epoch marked; for classes, a
// second panel shows the validation accuracy.
std::string svg_chart(const Curve &curve, const std::string &title);

} // namespace plexa_cli
