/*
 * Lexical helpers over slash-separated paths: cleanPath normalises, and joining, containment and
 * absolute resolution all build on it, while parentDirectory only cuts at the last slash. Only the
 * working-directory lookup touches the filesystem.
 */
#include "base/path.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

namespace vx {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // The bound includes path.size() so that the element after the last slash is read; an empty
    // one, from a trailing slash, is skipped.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        const std::string_view part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".") continue;
        // A .. cancels the element before it. At the start of a relative path it is kept, and at
        // the root it is dropped: a/../../b gives ../b, and /../a gives /a.
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string cleaned = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) cleaned += '/';
        cleaned += parts[i];
    }
    return cleaned.empty() ? "." : cleaned;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (const auto element : elements) {
        if (element.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += element;
    }
    return joined.empty() ? std::string() : cleanPath(joined);
}

bool isWithin(std::string_view root, std::string_view path) {
    const std::string cleanRoot = cleanPath(root);
    const std::string cleanTarget = cleanPath(path);
    if (cleanTarget == cleanRoot) return true;
    // cleanPath never returns an empty string, so front() is safe. The size check and the slash
    // test keep /ab from counting as within /a.
    if (cleanRoot == "/") return cleanTarget.front() == '/';
    return cleanTarget.size() > cleanRoot.size() &&
           cleanTarget.compare(0, cleanRoot.size(), cleanRoot) == 0 &&
           cleanTarget[cleanRoot.size()] == '/';
}

Result<std::string> absolutePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    std::error_code error;
    const std::filesystem::path workingDirectory = std::filesystem::current_path(error);
    if (error) return fail("getwd: " + error.message());
    return cleanPath(workingDirectory.string() + "/" + std::string(path));
}

// The path is not cleaned first: a/b/ gives a/b.
std::string parentDirectory(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

}  // namespace vx
