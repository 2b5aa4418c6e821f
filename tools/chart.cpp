/*
 * Turns the per-epoch values of a Curve into a plain text chart or an SVG document, both returned
 * as strings. Scale is built first from the finite training and validation errors and decides
 * whether the error axis is logarithmic. The text chart also takes its row positions and labels
 * from Scale, while the SVG takes only that decision and leaves the geometry to Panel, which pads
 * its range. Epochs count from 1 in Panel and in best_epoch, but the vectors are indexed from 0.
 * SVG pieces are appended in painting order, so later ones cover earlier ones.
 */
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
        // Infinities and NaN would spoil the bounds, so they are dropped here, and position
        // handles them separately.
        all.erase(std::remove_if(all.begin(), all.end(), [](double v) { return !std::isfinite(v); }), all.end());
        if (all.empty()) all.push_back(0);
        low_ = *std::min_element(all.begin(), all.end());
        high_ = *std::max_element(all.begin(), all.end());
        // Testing low_ first keeps the division and the later logarithms to positive numbers.
        // Errors from 0.02 to 0.5 have a ratio of 25 and go logarithmic; 0.1 to 0.9 stay linear.
        logarithmic_ = low_ > 0 && high_ / low_ > 10;
        // Equal values would make position divide by zero, so the range is widened upwards: all
        // 0.4 gives 0.4 to 0.8, all 0 gives 0 to 1.
        if (!(high_ > low_)) high_ = low_ + (low_ > 0 ? low_ : 1);
    }

    double position(double value) const {
        // A value that is not finite is drawn at the top edge instead of being left out.
        if (!std::isfinite(value)) return 1;
        if (logarithmic_) return (std::log(value) - std::log(low_)) / (std::log(high_) - std::log(low_));
        return (value - low_) / (high_ - low_);
    }

    // Inverse of position, used for the axis labels. On a log scale from 0.01 to 1, position 0.5
    // gives 0.1.
    double value_at(double position) const {
        if (logarithmic_) return std::exp(std::log(low_) + position * (std::log(high_) - std::log(low_)));
        return low_ + position * (high_ - low_);
    }

    bool logarithmic() const { return logarithmic_; }

  private:
    double low_ = 0, high_ = 1;
    bool logarithmic_ = false;
};

// Stamps one series into the grid, whose rows must exist and be equally long. Row 0 is the top, so
// the height is counted back from the last row.
void plot(std::vector<std::string> &grid, const std::vector<double> &values, const Scale &scale, char mark) {
    const int width = int(grid[0].size());
    const int height = int(grid.size());
    if (values.empty()) return;
    for (int column = 0; column < width; ++column) {
        // Spreads the columns evenly over the series, so that with two or more columns the first
        // and last show its first and last values. With 5 columns and 9 values, column 1 reads
        // index 1 * 8 / 4 = 2.
        const std::size_t epoch = width == 1 ? 0 : std::size_t(std::lround(double(column) * double(values.size() - 1) / (width - 1)));
        const int row = height - 1 - int(std::lround(scale.position(values[epoch]) * (height - 1)));
        char &cell = grid[std::size_t(std::clamp(row, 0, height - 1))][std::size_t(column)];
        // A cell already holding the other series' mark becomes '#', whichever series is plotted
        // first.
        cell = (cell == ' ' || cell == mark) ? mark : '#';
    }
}

} // namespace

std::string text_chart(const Curve &curve, int width, int height) {
    if (curve.training.empty()) return "no epoch completed, no curve to show\n";
    const Scale scale(curve);
    // No more columns than epochs, so that no training value is drawn twice: 30 epochs in a width
    // of 80 give 30 columns.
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
        // Trailing blanks are cut. For a blank row the search returns npos, and adding 1 wraps it
        // to 0, which leaves an empty string.
        text += fmt::format("{:>9} |{}\n", label, cells.substr(0, cells.find_last_not_of(' ') + 1));
    }
    text += fmt::format("{:>9} +{}\n", "", std::string(std::size_t(width), '-'));
    const std::string last = fmt::format("{} epochs", curve.training.size());
    // The 1 stands under the first column and the padding makes the epoch count end under the last
    // one. In a narrow chart the field grows to fit the text, which then runs past the axis.
    text += fmt::format("{:>9}  1{:>{}}\n", "", last, std::max<int>(int(last.size()), width - 1));
    return text;
}

namespace {

// Round tick values, 1, 2 or 5 times a power of ten apart, about count of
// them over low..high.
std::vector<double> round_ticks(double low, double high, int count) {
    // Needs high above low and a positive count. For 1 to 100 and a count of 6, raw is 16.5 and
    // power 10; the ratio 1.65 picks 2, so the step is 20 and the ticks are 20, 40, 60, 80 and
    // 100.
    const double raw = (high - low) / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double step = power * (raw / power < 1.5 ? 1 : raw / power < 3.5 ? 2 : raw / power < 7.5 ? 5 : 10);
    std::vector<double> ticks;
    // Multiplying k by the step avoids the drift of repeated addition, and the small slack keeps a
    // tick that rounding puts just outside either end.
    for (double k = std::ceil(low / step - 1e-9); k * step <= high + step * 1e-9; ++k) ticks.push_back(k * step);
    return ticks;
}

// Ticks of a log axis: the powers of ten within low..high, with 2 and 5
// times them while there are fewer than five.
std::vector<double> log_ticks(double low, double high) {
    // Needs low above zero. For 0.008 to 1.2 the first round finds 0.01, 0.1 and 1, the second
    // adds 0.02 and 0.2, and with five ticks the round of fives is skipped.
    std::vector<double> ticks;
    for (const double factor : {1.0, 2.0, 5.0}) {
        if (ticks.size() >= 5) break;
        for (double power = std::pow(10.0, std::floor(std::log10(low))); power <= high; power *= 10)
            if (power * factor >= low && power * factor <= high) ticks.push_back(power * factor);
    }
    // The rounds append out of order, hence the sort, which unique also relies on.
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    return ticks;
}

// Works in a single pass over the input, so the ampersands it writes are not escaped again.
std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// One panel: a frame, axes with round ticks, and curves over the epochs. The
// curves keep a margin inside the frame, so that none runs along it.
class Panel {
  public:
    Panel(double top, double height, std::size_t epochs, double low, double high, bool logarithmic)
        : top_(top), height_(height), epochs_(epochs), logarithmic_(logarithmic) {
        // In log mode low_ and high_ hold exponents, not values, and low must be positive. A range
        // of 0.01 to 1 becomes -2.1 to 0.1, while log_ticks needs plain values and gets them back
        // through pow.
        if (logarithmic_) {
            low_ = std::log10(low) - 0.05 * (std::log10(high) - std::log10(low));
            high_ = std::log10(high) + 0.05 * (std::log10(high) - std::log10(low));
            ticks_ = log_ticks(std::pow(10.0, low_), std::pow(10.0, high_));
        } else {
            // A flat series still needs some height, or y would divide by zero: all 0.4 gets a pad
            // of 0.04, all 0 gets 0.01.
            const double pad = high > low ? 0.05 * (high - low) : std::max(std::fabs(high) * 0.1, 0.01);
            low_ = low - pad;
            high_ = high + pad;
            ticks_ = round_ticks(low_, high_, 5);
        }
    }

    double x(double epoch) const {
        // One epoch sits in the middle; more run from a margin to a margin.
        if (epochs_ <= 1) return left + width / 2;
        // With 100 epochs, epoch 1 lands at 90 and epoch 100 at 590.
        return left + margin + (width - 2 * margin) * (epoch - 1) / double(epochs_ - 1);
    }
    double y(double value) const {
        const double v = logarithmic_ ? std::log10(value) : value;
        // SVG's y grows downwards, so the fraction is flipped: high_ maps to top_ and low_ to the
        // bottom edge.
        return top_ + height_ * (1 - (v - low_) / (high_ - low_));
    }

    // Includes the grid lines, so it has to be appended before the curves that should lie over
    // them. The label goes in unescaped; percent changes only the tick text, not the positions.
    std::string frame(const std::string &label, bool percent) const {
        std::string svg = fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n",
                                      left, top_, width, height_);
        for (const double tick : ticks_) {
            const double at = y(tick);
            svg += fmt::format("<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" stroke=\"#ddd\"/>\n"
                               "<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>\n",
                               left, at, left + width, at, left - 6, at + 4,
                               percent ? fmt::format("{:g}%", 100 * tick) : fmt::format("{:g}", tick));
        }
        svg += fmt::format("<text transform=\"translate({},{:.1f}) rotate(-90)\" text-anchor=\"middle\">{}</text>\n",
                           left - 58, top_ + height_ / 2, label);
        return svg;
    }

    std::string epoch_axis() const {
        std::string svg;
        std::vector<double> ticks = epochs_ <= 1 ? std::vector<double>{1} : round_ticks(1, double(epochs_), 6);
        // Epoch 1 gets a tick of its own unless a round one stands close by.
        const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : double(epochs_);
        // For 100 epochs the first round tick is 20, and 19 exceeds half the step of 20, so 1 is
        // added. For 10 epochs the ticks start at 2, too close to 1.
        if (epochs_ > 1 && (ticks.empty() || ticks.front() - 1 > step / 2)) ticks.insert(ticks.begin(), 1);
        for (const double epoch : ticks)
            if (epoch >= 1)
                svg += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{:g}</text>\n", x(epoch),
                                   top_ + height_ + 16, epoch);
        return svg + fmt::format("<text x=\"{}\" y=\"{:.1f}\" text-anchor=\"middle\">epoch</text>\n", left + width / 2,
                                 top_ + height_ + 34);
    }

    // A line through the values, with a dot at each when there are few to join.
    std::string curve(const std::vector<double> &values, const char *colour) const {
        std::string points, dots;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // A skipped value leaves no gap: the line joins its neighbours directly, and i still
            // counts it, so later points keep their epochs.
            if (!std::isfinite(values[i]) || (logarithmic_ && values[i] <= 0)) continue;
            points += fmt::format("{:.1f},{:.1f} ", x(double(i + 1)), y(values[i]));
            // A polyline with a single point shows nothing, so the dot is what makes a one-epoch
            // run visible.
            if (values.size() <= 3)
                dots += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"3\" fill=\"{}\"/>\n", x(double(i + 1)),
                                    y(values[i]), colour);
        }
        return fmt::format("<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"2\" points=\"{}\"/>\n", colour, points) + dots;
    }

    // The green is written into the string here and has to match best_colour, which the legend
    // uses for the same marker.
    std::string best_marker(std::size_t epoch, double value) const {
        const double at = x(double(epoch));
        return fmt::format("<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#2ca02c\" stroke-dasharray=\"4 3\"/>\n"
                           "<circle cx=\"{0:.1f}\" cy=\"{3:.1f}\" r=\"5\" fill=\"none\" stroke=\"#2ca02c\" stroke-width=\"2\"/>\n",
                           at, top_, top_ + height_, y(value));
    }

    static constexpr double left = 80, width = 520, margin = 10;

  private:
    double top_, height_;
    std::size_t epochs_;
    bool logarithmic_;
    // The padded bounds of the vertical axis, as base-ten exponents when logarithmic_ is set.
    double low_ = 0, high_ = 1;
    std::vector<double> ticks_;
};

const char *const training_colour = "#1f77b4";
const char *const validation_colour = "#ff7f0e";
const char *const best_colour = "#2ca02c";

// A legend of line samples, top right of the first panel.
std::string legend(const Curve &curve, double top) {
    std::vector<std::pair<std::string, const char *>> entries = {{"training", training_colour}};
    if (!curve.validation.empty()) entries.push_back({"validation", validation_colour});
    if (curve.best_epoch) entries.push_back({fmt::format("best epoch {}", curve.best_epoch), best_colour});
    const double width = 150, right = Panel::left + Panel::width - 8;
    std::string svg = fmt::format("<g class=\"legend\">\n<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"white\" "
                                  "fill-opacity=\"0.85\" stroke=\"#999\"/>\n",
                                  right - width, top + 8, width, 18 * entries.size() + 8);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const double y = top + 24 + 18 * double(i);
        // The dash test compares pointers, not text, and works because the entry holds the very
        // pointer best_colour.
        svg += fmt::format("<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" stroke=\"{}\" stroke-width=\"2\"{}/>\n"
                           "<text x=\"{}\" y=\"{:.1f}\">{}</text>\n",
                           right - width + 8, y - 4, right - width + 36, y - 4, entries[i].second,
                           entries[i].second == best_colour ? " stroke-dasharray=\"4 3\"" : "", right - width + 44, y,
                           entries[i].first);
    }
    return svg + "</g>\n";
}

} // namespace

std::string svg_chart(const Curve &curve, const std::string &title) {
    const Scale scale(curve);
    const std::size_t epochs = curve.training.size();
    const bool accuracy_panel = !curve.accuracy.empty();
    const double error_top = 50, panel_height = 260, accuracy_top = error_top + panel_height + 60;
    // The 60 between the panels and the 50 at the end leave room for the epoch axis text, which
    // reaches 34 below a frame. The total is 620 with the accuracy panel and 360 without.
    const double total = (accuracy_panel ? accuracy_top + 200 : error_top + panel_height) + 50;
    // Gathers the same finite values as Scale, so a logarithmic decision guarantees a positive low
    // here. The vector must outlive low and high, which are iterators into it.
    std::vector<double> errors = curve.training;
    errors.insert(errors.end(), curve.validation.begin(), curve.validation.end());
    errors.erase(std::remove_if(errors.begin(), errors.end(), [](double v) { return !std::isfinite(v); }), errors.end());
    if (errors.empty()) errors.push_back(0);
    const auto [low, high] = std::minmax_element(errors.begin(), errors.end());
    const Panel error_panel(error_top, panel_height, epochs, *low, *high, scale.logarithmic());

    std::string svg = fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"{0}\" "
                                  "viewBox=\"0 0 640 {0}\" font-family=\"sans-serif\" font-size=\"12\">\n"
                                  "<rect width=\"640\" height=\"{0}\" fill=\"white\"/>\n"
                                  "<text x=\"320\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">{1}</text>\n",
                                  total, escaped(title));
    svg += error_panel.frame(scale.logarithmic() ? "mean error (log scale)" : "mean error", false);
    svg += error_panel.epoch_axis();
    svg += error_panel.curve(curve.training, training_colour);
    svg += error_panel.curve(curve.validation, validation_colour);
    // Zero means no best epoch; any other value must lie within validation, and within accuracy
    // when that panel is drawn.
    if (curve.best_epoch) svg += error_panel.best_marker(curve.best_epoch, curve.validation[curve.best_epoch - 1]);
    svg += legend(curve, error_top);
    if (accuracy_panel) {
        const auto [least, most] = std::minmax_element(curve.accuracy.begin(), curve.accuracy.end());
        // This axis stays linear and takes its epoch count from training, so that both panels line
        // up epoch by epoch.
        const Panel panel(accuracy_top, 200, epochs, *least, std::min(1.0, *most), false);
        svg += panel.frame("validation accuracy", true);
        svg += panel.epoch_axis();
        svg += panel.curve(curve.accuracy, validation_colour);
        if (curve.best_epoch) svg += panel.best_marker(curve.best_epoch, curve.accuracy[curve.best_epoch - 1]);
    }
    return svg + "</svg>\n";
}

} // namespace plexa_cli
