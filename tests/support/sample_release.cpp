// Writes a small but real sample release for the release-service program: a start script, the
// stand-in system and the handoff tool as system files, the front ends "device", "wap" and
// "admin" as zip and tar.gz archives, and optionally the database migrations.
//
//   sample_release --out DIR --standin PATH --tool PATH [--corrupt NAME] [--with-migrations]
//                  [--big-file-mib N]     adds a system file data/big.bin of N MiB (benchmarks)
//                  [--front-end-addr A]   the stand-in system also serves the front ends on A
//                  [--keep-on-shutdown]   the stand-in system answers POST /shutdown and runs on
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archives.hpp"
#include "base/digest.hpp"
#include "test_support.hpp"

using namespace vx;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Builds a sample release directory for the release-service program. The files/ subdirectory gets
// a start script, copies of the two given programs, three front-end archives and SQL migrations,
// and manifest.json lists them with their SHA-256 digests and ${BASE_URL}/files/ download URLs.
// main parses the flags and writes every file first, then hashes each listed file through entry,
// so an entry's digest describes bytes already on disk. --corrupt replaces one entry's digest,
// --with-migrations and --failing-migration add migration entries, and --big-file-mib adds a large
// generated system file.
void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A minimal HTML page whose title and heading are both the given text, one page for each front
// end.
std::string page(const std::string& title) {
    return "<!DOCTYPE html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>" + title +
           "</title><h1>" + title + "</h1></html>\n";
}

// The script's last line ends without a newline, so main can append --also-addr and
// --keep-on-shutdown to the exec command before it writes the newline.
constexpr const char* kStartScript = R"sh(#!/bin/sh
# Starts the stand-in system on the application address recorded in the handoff file.
addr=$(./bin/vx-handoff show .handoff | sed -n 's/^    "AppAddr": "\(.*\)",$/\1/p')
exec ./bin/standin-system --dir . --addr "${addr:-:1324}")sh";

// CREATE TABLE IF NOT EXISTS lets this up migration run against a database that already has the
// table.
constexpr const char* kMigrationAdmin = R"(CREATE TABLE IF NOT EXISTS iot_admins (
    id bigserial PRIMARY KEY,
    name varchar(64) NOT NULL DEFAULT '',
    username varchar(64) NOT NULL UNIQUE,
    password varchar(255) NOT NULL,
    enabled boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
)";

constexpr const char* kMigrationDevice = R"(CREATE TABLE IF NOT EXISTS iot_device (
    id bigserial PRIMARY KEY,
    serial varchar(64) NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now()
);
)";

// A file of `mib` MiB of a repeated pseudo-random block, written and hashed piece by piece.
std::string writeBigFile(const fs::path& path, size_t mib) {
    // One MiB filled once by a linear congruential generator with a fixed seed, so every run
    // writes the same bytes; the top 8 bits of each state become a byte.
    std::string block(size_t{1} << 20, '\0');
    uint32_t state = 12345;
    for (auto& c : block) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    std::ofstream file(path, std::ios::binary);
    Sha256 digest;
    for (size_t i = 0; i < mib; ++i) {
        // The first byte carries the block's index, so consecutive MiB differ; three MiB, for
        // example, start with bytes 0, 1 and 2. The index wraps after 256 blocks.
        block[0] = static_cast<char>(i);
        file.write(block.data(), static_cast<std::streamsize>(block.size()));
        // The digest sees exactly the bytes written, so the file is neither held whole in memory
        // nor read back.
        digest.update(block);
    }
    return digest.hex();
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    std::string standin;
    std::string tool;
    std::string corrupt;
    bool withMigrations = false;
    bool failingMigration = false;
    size_t bigFileMiB = 0;
    std::string frontEndAddr;
    bool keepOnShutdown = false;
    // A flag that takes a value reads the next argument and skips it; a flag in last place gets
    // empty text. Unknown arguments are ignored.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (name == "--out")
            out = value, ++i;
        else if (name == "--standin")
            standin = value, ++i;
        else if (name == "--tool")
            tool = value, ++i;
        else if (name == "--corrupt")
            corrupt = value, ++i;
        else if (name == "--with-migrations")
            withMigrations = true;
        else if (name == "--failing-migration")
            failingMigration = true;
        else if (name == "--big-file-mib")
            bigFileMiB = std::stoul(value), ++i;
        else if (name == "--front-end-addr")
            frontEndAddr = value, ++i;
        else if (name == "--keep-on-shutdown")
            keepOnShutdown = true;
    }
    // --out, --standin and --tool are required; every other flag has a default.
    if (out.empty() || standin.empty() || tool.empty()) {
        std::cerr << "usage: sample_release --out DIR --standin PATH --tool PATH [--corrupt NAME] "
                     "[--with-migrations]\n";
        return 2;
    }
    const fs::path files = fs::path(out) / "files";
    fs::create_directories(files);
    std::string startScript = kStartScript;
    // The address is single-quoted for the shell.
    if (!frontEndAddr.empty()) startScript += " --also-addr '" + frontEndAddr + "'";
    if (keepOnShutdown) startScript += " --keep-on-shutdown";
    writeBytes(files / "start.sh", startScript + "\n");
    // Overwriting lets the same output directory be generated again.
    fs::copy_file(standin, files / "standin-system", fs::copy_options::overwrite_existing);
    fs::copy_file(tool, files / "vx-handoff", fs::copy_options::overwrite_existing);
    using testing_support::TarType;
    testing_support::writeZip(
        (files / "device.zip").string(),
        {{"index.html", page("设备充值端")}, {"app.js", "console.log('device');\n"}});
    testing_support::writeTar((files / "wap.tar.gz").string(),
                              {{"index.html", page("二合一充值端"), TarType::File, 0644}});
    // The admin archive also holds an empty "assets/" directory entry beside its page.
    testing_support::writeZip(
        (files / "admin.zip").string(),
        {{"index.html", page("管理端/代理端")}, {"assets/", "", 3, 040755u << 16, true}});
    // The migration files are written even without --with-migrations; only the manifest decides
    // which are offered.
    writeBytes(files / "migrations" / "1_create_admin.up.sql", kMigrationAdmin);
    writeBytes(files / "migrations" / "1_create_admin.down.sql", "DROP TABLE iot_admins;\n");
    writeBytes(files / "migrations" / "2_create_device.up.sql", kMigrationDevice);

    // Hashes the file as written under files/. downloadUrl keeps the ${BASE_URL} placeholder,
    // which the release service replaces when it serves the manifest, and `name` is what --corrupt
    // is matched against.
    const auto entry = [&](const std::string& file, const std::string& name,
                           const std::string& path, bool extract) {
        std::string digest = testing_support::sha256Hex(testing_support::readText(files / file));
        // The entry named by --corrupt gets 64 '0' characters in place of its real digest.
        if (name == corrupt) digest = std::string(64, '0');
        return Json{{"name", name},
                    {"path", path},
                    {"downloadUrl", "${BASE_URL}/files/" + file},
                    {"sha256", digest},
                    {"extract", extract}};
    };
    Json manifest;
    manifest["system"] = {
        {"name", "IoT 平台"},
        {"title", "示例版本"},
        {"version", "v1.0.0"},
        {"startCommand", "sh ./start.sh"},
        {"files",
         Json::array({entry("start.sh", "start.sh", "start.sh", false),
                      entry("standin-system", "standin-system", "bin/standin-system", false),
                      entry("vx-handoff", "vx-handoff", "bin/vx-handoff", false)})},
    };
    // big.bin is hashed while it is written rather than through entry, so --corrupt cannot name
    // it.
    if (bigFileMiB > 0) {
        const std::string digest = writeBigFile(files / "big.bin", bigFileMiB);
        manifest["system"]["files"].push_back(Json{{"name", "big.bin"},
                                                   {"path", "data/big.bin"},
                                                   {"downloadUrl", "${BASE_URL}/files/big.bin"},
                                                   {"sha256", digest},
                                                   {"extract", false}});
    }
    // Each front end is one archive with extract set, to be unpacked into its own public/
    // directory.
    manifest["components"] = Json::array({
        {{"key", "device"},
         {"title", "设备充值端"},
         {"to", "1.0.0"},
         {"files", Json::array({entry("device.zip", "device.zip", "public/device/", true)})}},
        {{"key", "wap"},
         {"title", "二合一充值端"},
         {"to", "1.0.0"},
         {"files", Json::array({entry("wap.tar.gz", "wap.tar.gz", "public/wap/", true)})}},
        {{"key", "admin"},
         {"title", "管理端"},
         {"to", "1.0.0"},
         {"files", Json::array({entry("admin.zip", "admin.zip", "public/admin/", true)})}},
    });
    // An empty array stays in the manifest when no migrations are asked for.
    manifest["migrations"] = Json::array();
    if (withMigrations) {
        manifest["migrations"] = Json::array({
            entry("migrations/1_create_admin.up.sql", "1_create_admin.up.sql",
                  "migrations/1_create_admin.up.sql", false),
            entry("migrations/1_create_admin.down.sql", "1_create_admin.down.sql",
                  "migrations/1_create_admin.down.sql", false),
            entry("migrations/2_create_device.up.sql", "2_create_device.up.sql",
                  "migrations/2_create_device.up.sql", false),
        });
    }
    // Works without --with-migrations too, in which case the broken migration is the only entry.
    if (failingMigration) {
        // Its first statement succeeds, its second refers to a table that does not exist.
        writeBytes(files / "migrations" / "3_broken.up.sql",
                   "CREATE TABLE iot_broken (id int);\nINSERT INTO iot_missing VALUES (1);\n");
        manifest["migrations"].push_back(entry("migrations/3_broken.up.sql", "3_broken.up.sql",
                                               "migrations/3_broken.up.sql", false));
    }
    // Written last, after every file it describes; dump(2) indents by two spaces, and ordered_json
    // keeps the keys in insertion order.
    writeBytes(fs::path(out) / "manifest.json", manifest.dump(2) + "\n");
    std::cout << "sample release written to " << out << "\n";
    return 0;
}
