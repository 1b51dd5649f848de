#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/linux/whisper/Blas.hpp"
#include "platform/linux/whisper/Kernels.hpp"

namespace ostrel::testing {
namespace {

using platform::whisper::applyGelu;
using platform::whisper::loadBlas;
using platform::whisper::multiply;
using platform::whisper::multiplyTransposed;
using platform::whisper::setMatrixThreads;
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

// Products split over threads by rows (many rows), by columns (few) and single rows as
// matrix-vector products, with strides wider than the matrices, each against the sums in double.
TEST(Kernels, ProductsSplitOverThreadsAreTheSumsOfTheirTerms)
{
    if (loadBlas() == nullptr) GTEST_SKIP() << "no BLAS installed";
    struct Shape {
        int m, n, k;
    };
    setMatrixThreads(3);
    for (const Shape shape : {Shape{1, 300, 64}, Shape{5, 301, 64}, Shape{40, 70, 33}, Shape{700, 9, 128}}) {
        const int lda = shape.k + 2, ldb = shape.k + 1, ldbPlain = shape.n + 3, ldc = shape.n + 5;
        std::vector<float> a(std::size_t(shape.m) * lda), b(std::size_t(shape.n) * ldb), plain(std::size_t(shape.k) * ldbPlain);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = float(std::sin(0.3 * double(i)));
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = float(std::cos(0.7 * double(i)));
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = float(std::sin(1.3 * double(i)));
        std::vector<float> transposed(std::size_t(shape.m) * ldc, 1.0f), straight(transposed.size(), 1.0f);
        multiplyTransposed(a.data(), lda, b.data(), ldb, transposed.data(), ldc, shape.m, shape.n, shape.k, 0.5f, true);
        multiply(a.data(), lda, plain.data(), ldbPlain, straight.data(), ldc, shape.m, shape.n, shape.k);
        for (int row = 0; row < shape.m; ++row)
            for (int column = 0; column < shape.n; ++column) {
                double sumTransposed = 0, sumStraight = 0;
                for (int i = 0; i < shape.k; ++i) {
                    sumTransposed += double(a[std::size_t(row) * lda + i]) * b[std::size_t(column) * ldb + i];
                    sumStraight += double(a[std::size_t(row) * lda + i]) * plain[std::size_t(i) * ldbPlain + column];
                }
                const std::size_t at = std::size_t(row) * ldc + column;
                EXPECT_NEAR(transposed[at], 1.0 + 0.5 * sumTransposed, 1e-4) << shape.m << "x" << shape.n << " at " << row << ", " << column;
                EXPECT_NEAR(straight[at], sumStraight, 1e-4) << shape.m << "x" << shape.n << " at " << row << ", " << column;
            }
        for (int row = 0; row < shape.m; ++row)
            for (int column = shape.n; column < ldc; ++column)
                EXPECT_EQ(transposed[std::size_t(row) * ldc + column], 1.0f) << "outside the product";
    }
    setMatrixThreads(1);
}

}  // namespace
}  // namespace ostrel::testing
