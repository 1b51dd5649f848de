#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/linux/whisper/Kernels.hpp"

namespace ostrel::testing {
namespace {

using platform::whisper::applyGelu;
using platform::whisper::softmaxRows;

double exactGelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Both sides of every piece of the approximation, the join at |x| = sqrt(2) and the far tails,
// where GELU is x on the right and underflows towards zero on the left.
TEST(Kernels, GeluIsTheErfGeluAcrossItsWholeRange)
{
    std::vector<float> inputs;
    for (float x = -12.0f; x <= 12.0f; x += 1.0f / 1024) inputs.push_back(x);
    for (const float x : {-1e4f, -40.0f, 1.4142134f, 1.4142137f, 5.656854f, 40.0f, 1e4f}) inputs.push_back(x);
    std::vector<float> values = inputs;
    applyGelu(values.data(), values.size());  // enough values to be split over threads
    double worst = 0;
    float where = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const double error = std::abs(values[i] - exactGelu(inputs[i])) / std::max(1.0, std::abs(double(inputs[i])));
        if (error > worst) worst = error, where = inputs[i];
    }
    // A few float roundings of a value of order one; a wrong coefficient or piece is 1e-4 or worse.
    EXPECT_LT(worst, 5e-7) << "at x = " << where;
}

TEST(Kernels, SoftmaxRowsSumToOneAndKeepTheirOrder)
{
    const std::vector<float> row{-90.0f, -3.0f, 0.0f, 2.5f, 2.5f, 11.0f, -0.5f, 7.0f, 1.0f, -20.0f};
    std::vector<float> values = row;
    values.resize(2 * row.size(), 0.0f);  // a second row outside the columns softmaxed stays
    softmaxRows(values.data(), 1, int(row.size()), int(row.size()));
    double total = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
        double expected = 0;
        for (const float other : row) expected += std::exp(double(other) - row[i]);
        EXPECT_NEAR(values[i], 1.0 / expected, 1e-6 / expected + 1e-12) << "entry " << i;
        total += values[i];
    }
    EXPECT_NEAR(total, 1.0, 1e-6);
    for (std::size_t i = row.size(); i < values.size(); ++i) EXPECT_EQ(values[i], 0.0f);
}

}  // namespace
}  // namespace ostrel::testing
