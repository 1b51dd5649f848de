/*
 * Reads the clip list and the reference transcripts from the recordings' folder; a missing list or
 * an unknown clip gives an empty result.
 */
#include "support/Librivox.hpp"

#include <fstream>
#include <sstream>

namespace ostrel::testing {

std::vector<std::string> librivoxClips()
{
    std::vector<std::string> clips;
    std::ifstream list(librivoxFolder + "fileids");
    for (std::string clip; list >> clip;) clips.push_back(clip);
    return clips;
}

std::string librivoxPath(const std::string& clip)
{
    return librivoxFolder + clip + ".wav";
}

std::string librivoxReference(const std::string& clip)
{
    std::ifstream list(librivoxFolder + "transcription");
    for (std::string line; std::getline(list, line);) {
        // The parentheses make the match exact: clip "a1" does not find the line of "a12".
        if (line.find("(" + clip + ")") == std::string::npos) continue;
        // Each line reads "<s> words </s> (clip)".
        std::istringstream tokens(line);
        std::string text;
        for (std::string token; tokens >> token;) {
            // Drops the markers and the clip name, so "<s> he was </s> (a1)" becomes "he was".
            if (token.front() == '<' || token.front() == '(') continue;
            text += (text.empty() ? "" : " ") + token;
        }
        return text;
    }
    return {};
}

}  // namespace ostrel::testing
