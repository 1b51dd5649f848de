#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/linux/whisper/HalfKernels.hpp"

namespace ostrel::testing {
namespace {

using platform::whisper::floatsToHalves;
using platform::whisper::halfKernelsAvailable;
using platform::whisper::halfProducts;
using platform::whisper::halvesToFloats;

#define SKIP_WITHOUT_HALF_KERNELS() \
    if (!halfKernelsAvailable()) GTEST_SKIP() << "this CPU has no F16C, AVX2 and FMA"

struct Shape {
    int outputs, inputs, rows;
    std::size_t first, end;
    bool accumulate;
};

// Widths that leave a remainder after the 16- and 8-wide steps, output counts that leave one
// after the groups of four, a part that starts inside a group, and every row count the decoder uses.
TEST(HalfKernels, ProductsAreTheSumsOfTheHalfWeightsTimesTheInputs)
{
    SKIP_WITHOUT_HALF_KERNELS();
    const Shape shapes[] = {{1, 1, 1, 0, 1, false},     {7, 37, 1, 0, 7, false},  {9, 512, 3, 0, 9, true},
                            {64, 16, 8, 0, 64, false},  {13, 24, 2, 3, 11, true}, {51, 2048, 5, 17, 51, false}};
    for (const Shape& shape : shapes) {
        std::vector<float> weights(std::size_t(shape.outputs) * shape.inputs), in(std::size_t(shape.rows) * shape.inputs);
        for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = std::sin(0.37 * double(i)) * 3.0;
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::cos(0.11 * double(i)) - 0.25;
        std::vector<std::uint16_t> halves(weights.size());
        floatsToHalves(weights.data(), weights.size(), halves.data());
        std::vector<float> rounded(weights.size());
        halvesToFloats(halves.data(), halves.size(), rounded.data());
        const int ldOut = shape.outputs + 3;
        std::vector<float> out(std::size_t(shape.rows) * ldOut, 0.5f);
        halfProducts(halves.data(), shape.inputs, shape.first, shape.end, in.data(), shape.rows, out.data(), ldOut,
                     shape.accumulate);
        for (int r = 0; r < shape.rows; ++r)
            for (int o = 0; o < ldOut; ++o) {
                const float actual = out[std::size_t(r) * ldOut + o];
                if (std::size_t(o) < shape.first || std::size_t(o) >= shape.end) {
                    EXPECT_EQ(actual, 0.5f) << "outside the part: row " << r << ", output " << o;
                    continue;
                }
                double expected = shape.accumulate ? 0.5 : 0.0, magnitude = 0;
                for (int i = 0; i < shape.inputs; ++i) {
                    const double term = double(rounded[std::size_t(o) * shape.inputs + i]) * in[std::size_t(r) * shape.inputs + i];
                    expected += term;
                    magnitude += std::abs(term);
                }
                EXPECT_NEAR(actual, expected, 1e-6 * (magnitude + 1.0))
                    << shape.outputs << "x" << shape.inputs << ", " << shape.rows << " rows: row " << r << ", output " << o;
            }
    }
}

// Through the eight-wide conversion and the one-at-a-time tail alike.
TEST(HalfKernels, ConversionRoundsToNearestEvenAndBackExactly)
{
    SKIP_WITHOUT_HALF_KERNELS();
    const struct {
        float value;
        std::uint16_t half;
    } cases[] = {
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {65504.0f, 0x7bff},                      // the largest half
        {65520.0f, 0x7c00},                      // half-way to the next: rounds to infinity
        {1.0f + 1.0f / 2048, 0x3c00},            // a tie goes to the even neighbour below
        {1.0f + 3.0f / 2048, 0x3c02},            // and to the even one above
        {std::ldexp(1.0f, -24), 0x0001},         // the smallest subnormal
        {std::ldexp(1.0f, -26), 0x0000},         // below half of it
        {INFINITY, 0x7c00},
        {0.333333343f, 0x3555},
    };
    std::vector<float> values;
    std::vector<std::uint16_t> expected;
    for (int copy = 0; copy < 2; ++copy)
        for (const auto& item : cases) values.push_back(item.value), expected.push_back(item.half);
    values.pop_back(), expected.pop_back();  // 23 values: two vector steps and a tail of seven
    std::vector<std::uint16_t> halves(values.size());
    floatsToHalves(values.data(), values.size(), halves.data());
    std::vector<float> back(values.size());
    halvesToFloats(halves.data(), halves.size(), back.data());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(halves[i], expected[i]) << "value " << values[i] << " at " << i;
        std::vector<std::uint16_t> again(1);
        floatsToHalves(&back[i], 1, again.data());
        EXPECT_EQ(again[0], halves[i]) << "a half's float converts back to the same half, at " << i;
    }
}

}  // namespace
}  // namespace ostrel::testing
