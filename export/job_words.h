#pragma once
// Words the export job's files share: seconds as its messages print them, and the folder a path
// lies in.

#include <cstdio>
#include <filesystem>
#include <string>

namespace chime::job_words {

inline std::string Seconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// The folder a path lies in, "." for a bare name.
inline std::filesystem::path FolderOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace chime::job_words
