#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "fs/file_io.hpp"

namespace vx {

// A release carried to a machine without a network: one tar holding the install manifest as the
// release service sent it ("manifest.json"), every file of the release under its path in the
// staging tree ("system/...", "components/KEY/...", "migrations/..."), and "SHA256SUMS", the
// SHA-256 of every other member in sha256sum's format.
inline constexpr const char* kReleaseManifestMember = "manifest.json";
inline constexpr const char* kReleaseSumsMember = "SHA256SUMS";

// A release file, opened and checked whole: every member a plain file within the tree, every
// member listed in SHA256SUMS with the digest of its bytes, nothing listed missing. Open for as
// long as an installation reads from it.
class ReleaseFile {
  public:
    struct Member {
        uint64_t offset = 0;  // of its first byte in the release file
        uint64_t size = 0;
        std::string sha256;
    };

    static Result<std::shared_ptr<const ReleaseFile>> open(const std::string& path);

    const std::string& path() const { return path_; }
    const std::string& manifestText() const { return manifestText_; }
    // The member at a path of the staging tree ("system/bin/start.sh"); null when absent.
    const Member* member(const std::string& name) const;
    int fd() const { return file_.get(); }

  private:
    ReleaseFile() = default;
    Status check() const;

    std::string path_;
    UniqueFd file_;
    std::map<std::string, Member> members_;
    std::string manifestText_;
    std::string sums_;
};

}  // namespace vx
