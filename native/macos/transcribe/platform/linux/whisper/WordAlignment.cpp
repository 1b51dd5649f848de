/*
 * Turns cross-attention into token times. Each head is normalised and smoothed on its own, the
 * rows that predicted the text are averaged over the heads, and the negated average becomes the
 * cost of a monotonic path through tokens and frames. The column where the path enters a row is
 * that token's start and the end of the token before. The steps work on local buffers and share no
 * state between calls.
 */
#include "platform/linux/whisper/WordAlignment.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace ostrel::platform::whisper {
namespace {

// One column is 0.02 s, so column 75 lies 1.5 s into the window.
constexpr double framesPerSecond = 50;
constexpr int filterWidth = 7;

// One head's attention over the audio frames only, each row renormalised to sum to one (as if the
// softmax had seen just those frames), then z-scored per frame across positions.
std::vector<float> normalisedHead(const float* head, int positions, int frames, int columns)
{
    // Packed to the columns in use: rows here are columns apart, while rows of head are frames
    // apart.
    std::vector<float> values(std::size_t(positions) * columns);
    for (int position = 0; position < positions; ++position) {
        const float* row = head + std::size_t(position) * frames;
        double sum = 0;
        for (int column = 0; column < columns; ++column) sum += row[column];
        // A row without attention on the audio stays all zero instead of being divided by zero.
        const double scale = sum > 0 ? 1.0 / sum : 0.0;
        for (int column = 0; column < columns; ++column)
            values[std::size_t(position) * columns + column] = float(row[column] * scale);
    }
    // Scoring each frame across positions takes out frames that draw attention from every token.
    // Values 0.2 and 0.6 have mean 0.4 and deviation 0.2, so they become -1 and 1; a frame with
    // equal values becomes 0.
    for (int column = 0; column < columns; ++column) {
        double sum = 0, squares = 0;
        for (int position = 0; position < positions; ++position) sum += values[std::size_t(position) * columns + column];
        const double mean = sum / positions;
        for (int position = 0; position < positions; ++position) {
            const double deviation = values[std::size_t(position) * columns + column] - mean;
            squares += deviation * deviation;
        }
        const double deviation = std::sqrt(squares / positions);
        for (int position = 0; position < positions; ++position) {
            float& value = values[std::size_t(position) * columns + column];
            value = deviation > 0 ? float((value - mean) / deviation) : 0.0f;
        }
    }
    return values;
}

// Median of the filterWidth values around each frame, mirrored at the ends; rows too short to
// mirror are left as they are.
void medianFilter(std::vector<float>& values, int rows, int columns)
{
    constexpr int half = filterWidth / 2;
    // Mirroring reaches three columns inward, so at least four are needed for the index to stay
    // inside the row.
    if (columns <= half) return;
    std::vector<float> row(static_cast<std::size_t>(columns));
    std::array<float, filterWidth> window{};
    for (int r = 0; r < rows; ++r) {
        float* target = values.data() + std::size_t(r) * columns;
        // The filter reads from this copy, since target is overwritten while later columns still
        // need the unfiltered values.
        std::copy(target, target + columns, row.begin());
        for (int column = 0; column < columns; ++column) {
            for (int offset = -half; offset <= half; ++offset) {
                int index = column + offset;
                // Mirrors without repeating the edge value: index -2 reads 2, and with 10 columns
                // index 11 reads 18 - 11 = 7.
                if (index < 0) index = -index;
                if (index >= columns) index = 2 * (columns - 1) - index;
                window[std::size_t(offset + half)] = row[std::size_t(index)];
            }
            // Only the middle element has to be in its sorted place; the window is refilled for
            // the next column, so its order may be lost.
            std::nth_element(window.begin(), window.begin() + half, window.end());
            target[column] = window[half];
        }
    }
}

// The cheapest monotonic path through cost (rows x columns) from its first cell to its last, and
// for each row the first column the path reaches it at.
std::vector<int> firstColumnPerRow(const std::vector<float>& cost, int rows, int columns)
{
    const float infinity = std::numeric_limits<float>::infinity();
    const std::size_t stride = std::size_t(columns) + 1;
    // An extra row and column of infinity surround the costs, with the corner as the only finite
    // entry, which forces the path to start at the first cell.
    std::vector<float> total((std::size_t(rows) + 1) * stride, infinity);
    // 0: came diagonally, 1: from the row above, 2: from the column before.
    std::vector<std::uint8_t> trace(total.size(), 2);
    total[0] = 0;
    for (int j = 1; j <= columns; ++j)
        for (int i = 1; i <= rows; ++i) {
            const float diagonal = total[(i - 1) * stride + j - 1];
            const float above = total[(i - 1) * stride + j];
            const float before = total[i * stride + j - 1];
            float best;
            std::uint8_t step;
            if (diagonal < above && diagonal < before) {
                best = diagonal;
                step = 0;
            } else if (above < diagonal && above < before) {
                best = above;
                step = 1;
            } else {
                best = before;
                step = 2;
            }
            total[i * stride + j] = cost[std::size_t(i - 1) * columns + j - 1] + best;
            trace[i * stride + j] = step;
        }
    for (int i = 1; i <= rows; ++i) trace[i * stride] = 1;
    std::vector<int> first(std::size_t(rows), 0);
    int i = rows, j = columns;
    // Walks back from the last cell. Columns only fall on the way, so the last write to a row is
    // the smallest column it was reached at. Costs (-1, -1, 1) and (2, 2, -1) give first columns 0
    // and 2.
    while (i > 0 && j > 0) {
        first[std::size_t(i - 1)] = j - 1;
        const std::uint8_t step = trace[i * stride + j];
        if (step != 2) --i;
        if (step != 1) --j;
    }
    return first;
}

}  // namespace

// With textBegin 3 and textEnd 5, positions 2, 3 and 4 are aligned: three rows for two tokens, the
// third only closing the second token. textBegin must be at least 1 because the row before it is
// read.
std::vector<TokenTime> alignTokens(std::span<const float> attention, int heads, int positions, int frames,
                                   int textBegin, int textEnd, int audioFrames)
{
    if (heads < 1 || positions < 1 || frames < 1 || textBegin < 1 || textEnd <= textBegin || textEnd > positions ||
        attention.size() != std::size_t(heads) * positions * frames)
        return {};
    // At least one column remains even when audioFrames is zero or negative, and no more than the
    // attention holds.
    const int columns = std::clamp(audioFrames, 1, frames);
    const int rows = textEnd - textBegin + 1;
    std::vector<float> mean(std::size_t(rows) * columns, 0.0f);
    for (int head = 0; head < heads; ++head) {
        std::vector<float> values =
            normalisedHead(attention.data() + std::size_t(head) * positions * frames, positions, frames, columns);
        medianFilter(values, positions, columns);
        // Normalising and filtering ran over every position; from here only the rows starting at
        // the one that predicted the first text token are averaged.
        const float* aligned = values.data() + std::size_t(textBegin - 1) * columns;
        for (std::size_t i = 0; i < mean.size(); ++i) mean[i] += aligned[i] / float(heads);
    }
    // The path search minimises, so strong attention has to become low cost.
    for (float& value : mean) value = -value;
    const std::vector<int> first = firstColumnPerRow(mean, rows, columns);
    // Neighbouring tokens share a boundary, so there are no gaps: first columns 0, 75 and 120 give
    // 0 to 1.5 s and 1.5 to 2.4 s. Tokens entered at the same column get a length of zero.
    std::vector<TokenTime> times(std::size_t(rows) - 1);
    for (std::size_t token = 0; token < times.size(); ++token)
        times[token] = {first[token] / framesPerSecond, first[token + 1] / framesPerSecond};
    return times;
}

}  // namespace ostrel::platform::whisper
