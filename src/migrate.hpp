#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api.hpp"
#include "error.hpp"

// A migration file name taken apart: "<version>_<title>.<up|down>.<extension>".
struct ParsedMigration {
    uint64_t Version = 0;
    std::string Title;
    bool Up = false;
    std::string FileName;
};

Result<ParsedMigration> parseMigrationName(const std::string& fileName);

// One manifest entry: the parsed name and the entry with Path replaced by its file name.
struct NormalizedMigrationFile {
    ParsedMigration migration;
    File file;
};
Result<NormalizedMigrationFile> normalizeMigrationFile(const File& file);

// The forward migrations in manifest order and the highest forward version (0 for none).
struct NormalizedMigrations {
    std::vector<File> forward;
    uint64_t targetVersion = 0;
};
Result<NormalizedMigrations> normalizeMigrationFiles(const std::vector<File>& files);
