/*
 * Opens and verifies a release tar in one sequential pass. Each header is checked for a path that
 * stays inside the staging tree and for a plain-file or directory type. Each file's bytes are
 * hashed, and its data offset is recorded so later reads can go straight to it. The manifest.json
 * and SHA256SUMS bytes are also kept as text. check() then compares that listing with the computed
 * digests in both directions. The descriptor stays open in the returned object for those later
 * reads.
 */
#include "release_file.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "archive/tar_reader.hpp"
#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"

namespace vx {

namespace {

// manifest.json and SHA256SUMS are read into memory; anything near this size is not one.
constexpr uint64_t kMaxListingBytes = uint64_t{16} << 20;

Error refusal(const std::string& path, std::string_view why) {
    return Error(fmt::format("发布文件 {} 不可用：{}", path, why));
}

// A member's name as the staging tree names it, or nothing when it would leave the tree.
std::optional<std::string> memberName(std::string_view raw) {
    // A cleaned name that is empty, the tree itself, "..", absolute, or starting with a "../"
    // component is refused, so no accepted name can point outside the staging tree.
    const std::string cleaned = cleanPath(raw);
    if (cleaned.empty() || cleaned == "." || cleaned == ".." || cleaned.front() == '/' ||
        cleaned.starts_with("../")) {
        return std::nullopt;
    }
    return cleaned;
}

}  // namespace

Result<std::shared_ptr<const ReleaseFile>> ReleaseFile::open(const std::string& path) {
    // The constructor is private, which rules out make_shared, so the object is created with new.
    std::shared_ptr<ReleaseFile> release(new ReleaseFile());
    release->path_ = path;
    auto opened = openRegularFile(path);
    if (!opened) return fail(refusal(path, opened.error().message));
    release->file_ = std::move(*opened);
    const int fd = release->file_.get();

    // Counts every byte the reader pulls from the file. Its value just after next() returns a
    // header is taken as that member's data offset.
    uint64_t consumed = 0;
    TarReader tar([&](char* buffer, size_t capacity) -> Result<size_t> {
        const size_t count = TRY(readSome(fd, buffer, capacity, path));
        consumed += count;
        return count;
    });
    // One 1 MiB buffer is reused for every member, so no plain file is ever held whole in memory.
    std::vector<char> buffer(size_t{1} << 20);
    for (;;) {
        auto next = tar.next();
        if (!next) return fail(refusal(path, next.error().message));
        // An empty optional from next() marks the end of the archive.
        if (!*next) break;
        const TarHeader& header = **next;
        const std::optional<std::string> name = memberName(header.name);
        if (!name) return fail(refusal(path, "路径越出发布文件：" + header.name));
        // Directories are only path-checked and skipped. Any type other than '0', such as a link,
        // refuses the whole file.
        if (header.type == '5') continue;
        if (header.type != '0') return fail(refusal(path, "不是普通文件：" + header.name));
        // A repeated name is refused, so a later member can never shadow an earlier,
        // already-hashed one.
        if (release->members_.count(*name) > 0) {
            return fail(refusal(path, "文件出现了两次：" + *name));
        }
        Member member;
        member.offset = consumed;
        member.size = static_cast<uint64_t>(header.size);
        const bool listing = *name == kReleaseManifestMember || *name == kReleaseSumsMember;
        // The size is checked from the header before reading, so a listing is never buffered past
        // the limit.
        if (listing && member.size > kMaxListingBytes) {
            return fail(refusal(path, "文件过大：" + *name));
        }
        std::string text;
        Sha256 digest;
        // Reads until the reader reports 0 for the current member.
        for (;;) {
            auto count = tar.read(buffer.data(), buffer.size());
            if (!count) return fail(refusal(path, count.error().message));
            if (*count == 0) break;
            const std::string_view piece(buffer.data(), *count);
            digest.update(piece);
            if (listing) text.append(piece);
        }
        member.sha256 = digest.hex();
        if (*name == kReleaseManifestMember) {
            release->manifestText_ = std::move(text);
        } else if (*name == kReleaseSumsMember) {
            release->sums_ = std::move(text);
        }
        release->members_.emplace(*name, std::move(member));
    }
    // Verification runs only after the whole archive has been read and every member hashed.
    TRY(release->check());
    return std::shared_ptr<const ReleaseFile>(std::move(release));
}

// Every member but SHA256SUMS is listed there with its own digest, and everything listed is
// there: a changed byte anywhere, in a file, the manifest or the list, shows.
Status ReleaseFile::check() const {
    // Both listings must be present before anything is compared.
    for (const char* required : {kReleaseManifestMember, kReleaseSumsMember}) {
        if (members_.count(required) == 0)
            return fail(refusal(path_, std::string("缺少 ") + required));
    }
    std::map<std::string, std::string> listed;
    std::string_view sums = sums_;
    // Lines are split on '\n'. A last line without a newline is still read, and blank lines are
    // skipped.
    while (!sums.empty()) {
        const size_t end = sums.find('\n');
        const std::string_view line = sums.substr(0, end);
        sums.remove_prefix(end == std::string_view::npos ? sums.size() : end + 1);
        if (line.empty()) continue;
        // "<digest>  <name>", or "<digest> *<name>" as sha256sum writes binary files.
        const bool wellFormed =
            line.size() > 66 && line[64] == ' ' && (line[65] == ' ' || line[65] == '*');
        if (!wellFormed) return fail(refusal(path_, "SHA256SUMS 格式错误"));
        const std::optional<std::string> name = memberName(line.substr(66));
        if (!name)
            return fail(
                refusal(path_, "SHA256SUMS 中的路径越出发布文件：" + std::string(line.substr(66))));
        // The digest is lowercased before it is compared. If a name is listed twice, the later
        // line wins.
        listed[*name] = lowerASCII(line.substr(0, 64));
    }
    // Every listed name must be a member whose computed digest matches.
    for (const auto& [name, digest] : listed) {
        const auto found = members_.find(name);
        if (found == members_.end())
            return fail(refusal(path_, "缺少 SHA256SUMS 列出的文件：" + name));
        if (found->second.sha256 != digest)
            return fail(refusal(path_, "与 SHA256SUMS 不符：" + name));
    }
    for (const auto& [name, member] : members_) {
        // SHA256SUMS is exempt because it cannot vouch for itself. Every other member,
        // manifest.json included, must be listed.
        if (name != kReleaseSumsMember && listed.count(name) == 0) {
            return fail(refusal(path_, "SHA256SUMS 未列出：" + name));
        }
    }
    return {};
}

const ReleaseFile::Member* ReleaseFile::member(const std::string& name) const {
    const auto found = members_.find(name);
    // The pointer refers into members_ and stays valid as long as this ReleaseFile does.
    return found == members_.end() ? nullptr : &found->second;
}

}  // namespace vx
