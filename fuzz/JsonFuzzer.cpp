// Whatever bytes a string holds, the encoder writes valid JSON that reads back as the same text
// (where the bytes were UTF-8), and a line built from such strings and numbers is one JSON object.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.hpp"
#include "output/JsonFormat.hpp"
#include "output/JsonLine.hpp"

namespace {

// Only the throw matters here; the dumped text is thrown away.
bool isUtf8(const std::string& text)
{
    try {
        // The library's strict writer refuses bytes that are not UTF-8.
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// Reads an encoded string back through the library. Parsing runs without exceptions, so invalid
// JSON comes back as a discarded value, which is not a string and aborts.
std::string decodedString(const std::string& encoded)
{
    const nlohmann::json decoded = nlohmann::json::parse(encoded, nullptr, false);
    if (!decoded.is_string()) std::abort();
    return decoded.get<std::string>();
}

// Both bounds are allowed values. Text such as "nan" is not JSON and fails is_number().
void checkNumber(const std::string& text, double lowest, double highest)
{
    const nlohmann::json number = nlohmann::json::parse(text, nullptr, false);
    if (!number.is_number() || number.get<double>() < lowest || number.get<double>() > highest) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The order of these calls fixes the input's layout: a double, a float, one length byte, up to
    // 255 key bytes, then the text.
    ostrel::fuzz::FuzzInput input(data, size);
    const double seconds = input.take<double>();
    const float fraction = input.take<float>();
    const auto keyLength = input.take<std::uint8_t>();
    const std::span<const std::uint8_t> keyBytes = input.takeBytes(keyLength);
    const std::span<const std::uint8_t> textBytes = input.rest();
    const std::string key(keyBytes.begin(), keyBytes.end());
    const std::string text(textBytes.begin(), textBytes.end());

    const std::string decoded = decodedString(ostrel::jsonString(text));
    // Bytes that are not UTF-8 skip only the comparison; decodedString has already required a
    // valid JSON string.
    if (isUtf8(text) && decoded != text) std::abort();

    const std::string secondsText = ostrel::jsonSeconds(seconds);
    // The double comes from raw bytes, so NaN and the infinities arrive here too and must still
    // give a number within the bounds.
    checkNumber(secondsText, -86400, 86400);
    const std::string fractionText = ostrel::jsonUnitInterval(fraction);
    checkNumber(fractionText, 0, 1);

    const std::string line = ostrel::encodeLine({{key, text},
                                                 {"seconds", ostrel::RawJSON{secondsText}},
                                                 {"fraction", ostrel::RawJSON{fractionText}},
                                                 {"count", std::int64_t(size)},
                                                 {"flag", size % 2 == 0}});
    // A raw newline let through from the key or the text would be found before the end.
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    const nlohmann::ordered_json object = nlohmann::ordered_json::parse(line, nullptr, false);
    // The ordered type keeps members as written, so begin() is the input's key. It is compared in
    // its decoded form because the key may hold bytes that are not UTF-8.
    if (!object.is_object() || object.begin().key() != decodedString(ostrel::jsonString(key))) std::abort();
    return 0;
}
