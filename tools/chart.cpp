#include "chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace plexa_cli {
namespace {

// Maps error values to 0..1 of the chart's height, on a log scale when the
// values span more than a decade (as a falling error curve usually does).
class Scale {
  public:
    explicit Scale(const Curve &curve) {
        std::vector<double> all = curve.training;
        all.insert(all.end(), curve.validation.begin(), curve.validation.end());
        all.erase(std::remove_if(all.begin(), all.end(), [](double v) { return !std::isfinite(v); }), all.end());
        if (all.empty()) all.push_back(0);
        low_ = *std::min_element(all.begin(), all.end());
        high_ = *std::max_element(all.begin(), all.end());
        logarithmic_ = low_ > 0 && high_ / low_ > 10;
        if (!(high_ > low_)) high_ = low_ + (low_ > 0 ? low_ : 1);
    }

    double position(double value) const {
        if (!std::isfinite(value)) return 1;
        if (logarithmic_) return (std::log(value) - std::log(low_)) / (std::log(high_) - std::log(low_));
        return (value - low_) / (high_ - low_);
    }

    double value_at(double position) const {
        if (logarithmic_) return std::exp(std::log(low_) + position * (std::log(high_) - std::log(low_)));
        return low_ + position * (high_ - low_);
    }

    bool logarithmic() const { return logarithmic_; }

  private:
    double low_ = 0, high_ = 1;
    bool logarithmic_ = false;
};

void plot(std::vector<std::string> &grid, const std::vector<double> &values, const Scale &scale, char mark) {
    const int width = int(grid[0].size());
    const int height = int(grid.size());
    if (values.empty()) return;
    for (int column = 0; column < width; ++column) {
        const std::size_t epoch = width == 1 ? 0 : std::size_t(std::lround(double(column) * double(values.size() - 1) / (width - 1)));
        const int row = height - 1 - int(std::lround(scale.position(values[epoch]) * (height - 1)));
        char &cell = grid[std::size_t(std::clamp(row, 0, height - 1))][std::size_t(column)];
        cell = (cell == ' ' || cell == mark) ? mark : '#';
    }
}

std::string polyline(const std::vector<double> &values, const Scale &scale, double left, double top, double width,
                     double height, const char *colour) {
    std::string points;
    const double steps = values.size() > 1 ? double(values.size() - 1) : 1;
    for (std::size_t i = 0; i < values.size(); ++i)
        points += fmt::format("{:.1f},{:.1f} ", left + width * double(i) / steps,
                              top + height * (1 - scale.position(values[i])));
    return fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"2\" points=\"{}\"/>\n", colour, points);
}

} // namespace

std::string text_chart(const Curve &curve, int width, int height) {
    if (curve.training.empty()) return "no epoch completed, no curve to show\n";
    const Scale scale(curve);
    width = std::max(1, std::min(width, int(curve.training.size())));
    std::vector<std::string> grid(std::size_t(height), std::string(std::size_t(width), ' '));
    plot(grid, curve.training, scale, '*');
    plot(grid, curve.validation, scale, 'o');

    std::string text = fmt::format("error per epoch{}: * training{}\n", scale.logarithmic() ? " (log scale)" : "",
                                   curve.validation.empty() ? "" : ", o validation, # both");
    for (int row = 0; row < height; ++row) {
        const bool labelled = row == 0 || row == height - 1;
        const std::string label = labelled ? fmt::format("{:.3g}", scale.value_at(1 - double(row) / (height - 1))) : "";
        const std::string &cells = grid[std::size_t(row)];
        text += fmt::format("{:>9} |{}\n", label, cells.substr(0, cells.find_last_not_of(' ') + 1));
    }
    text += fmt::format("{:>9} +{}\n", "", std::string(std::size_t(width), '-'));
    const std::string last = fmt::format("{} epochs", curve.training.size());
    text += fmt::format("{:>9}  1{:>{}}\n", "", last, std::max<int>(int(last.size()), width - 1));
    return text;
}

std::string svg_chart(const Curve &curve) {
    const Scale scale(curve);
    const double left = 70, top = 30, width = 540, height = 300;
    std::string svg = fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"400\" "
                                  "font-family=\"sans-serif\" font-size=\"12\">\n"
                                  "<rect width=\"640\" height=\"400\" fill=\"white\"/>\n"
                                  "<text x=\"{}\" y=\"20\">Error per epoch{}</text>\n",
                                  left, scale.logarithmic() ? " (log scale)" : "");
    for (int tick = 0; tick <= 4; ++tick) {
        const double y = top + height * (1 - tick / 4.0);
        svg += fmt::format("<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" stroke=\"#ddd\"/>\n"
                           "<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{:.3g}</text>\n",
                           left, y, left + width, y, left - 6, y + 4, scale.value_at(tick / 4.0));
    }
    const std::size_t epochs = std::max<std::size_t>(curve.training.size(), 1);
    for (int tick = 0; tick <= 4; ++tick) {
        const double x = left + width * tick / 4.0;
        const auto epoch = 1 + std::lround(double(epochs - 1) * tick / 4.0);
        svg += fmt::format("<text x=\"{:.1f}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n", x, top + height + 18, epoch);
    }
    svg += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">epoch</text>\n", left + width / 2, top + height + 36);
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n", left, top,
                       width, height);
    svg += polyline(curve.training, scale, left, top, width, height, "#1f77b4");
    svg += polyline(curve.validation, scale, left, top, width, height, "#ff7f0e");
    svg += fmt::format("<text x=\"{}\" y=\"{}\" fill=\"#1f77b4\">training</text>\n", left + width - 150, top + 18);
    if (!curve.validation.empty())
        svg += fmt::format("<text x=\"{}\" y=\"{}\" fill=\"#ff7f0e\">validation</text>\n", left + width - 80, top + 18);
    return svg + "</svg>\n";
}

} // namespace plexa_cli
