/*
 * Chooses how a staged artifact is applied by the ending of its name, ignoring letter case: zip
 * archives are unzipped, ".tar.gz" and ".tgz" archives are untarred, and anything else is copied
 * into the destination under its own base name.
 */
#include "archive/unpack.hpp"

#include "base/path.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vx {

Status applyArtifact(const std::string& staged, const std::string& destination) {
    if (endsWithFoldASCII(staged, ".zip")) return unzip(staged, destination);
    if (endsWithFoldASCII(staged, ".tar.gz") || endsWithFoldASCII(staged, ".tgz")) {
        return untargz(staged, destination);
    }
    // The staged file keeps its base name inside the destination directory.
    return installFile(staged, joinPath({destination, basename(staged)}));
}

Status applyArtifactFrom(int staged, const std::string& name, const std::string& destination) {
    if (endsWithFoldASCII(name, ".zip")) return unzipFrom(staged, name, destination);
    if (endsWithFoldASCII(name, ".tar.gz") || endsWithFoldASCII(name, ".tgz")) {
        return untargzFrom(staged, name, destination);
    }
    return installFileFrom(staged, name, joinPath({destination, basename(name)}));
}

}  // namespace vx
