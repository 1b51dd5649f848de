#pragma once

#include <optional>
#include <string>

namespace ostrel::platform {

// The file a writer writes, opened once by descriptor so that every write, the reading back and
// the final replacement concern that one file. A symbolic link is written through: its target
// takes the audio and the link stays a link. Only a regular file, or a new one, is taken: a
// FIFO, a device or a folder would block the writer or swallow the audio.
//
// The finished form is built in a second file in the same folder and renamed over the first, so
// the path always holds one whole file. Where the file system allows, that second file has no
// name until the instant of the rename. A process killed in that instant (or, without unnamed
// files, during the rewrite) leaves it beside the path under a hidden name; opening or finishing
// a file at the same path removes such leftovers, and only those: marked as ours, and no longer
// locked by the run that made them.
class OutputFile {
public:
    // A file in the output's folder, for the finished form; discarded unless put in place.
    class Replacement {
    public:
        ~Replacement();
        Replacement(Replacement&& other) noexcept;
        Replacement& operator=(Replacement&&) = delete;
        int descriptor() const { return descriptor_; }

    private:
        friend class OutputFile;
        Replacement(int descriptor, std::string name) : descriptor_(descriptor), name_(std::move(name)) {}
        int descriptor_;
        // Empty while the file has no name.
        std::string name_;
    };

    // Opens the path for reading and writing, making it when it does not exist. No value, with
    // nothing made or changed, when the path is not a regular file or cannot be made, or its
    // folder could not take the finished form (nor the hidden name it has for an instant). A
    // file that was there is emptied.
    static std::optional<OutputFile> create(const std::string& path);
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;

    int descriptor() const { return descriptor_; }
    // Removes the file when this made it; for a writer that could not start.
    void removeIfMade();
    // A new, empty file beside this one, with its permissions.
    std::optional<Replacement> beginReplacement() const;
    // Puts the replacement's content at the path in one rename; false, with the path holding
    // what it held, when that cannot be done.
    bool replaceWith(Replacement& replacement) const;

private:
    void removeAbandonedReplacements() const;

    OutputFile(int descriptor, std::string path, bool made) : descriptor_(descriptor), path_(std::move(path)), made_(made)
    {
    }

    int descriptor_;
    // Where the file is, symbolic links resolved.
    std::string path_;
    bool made_;
};

}  // namespace ostrel::platform
