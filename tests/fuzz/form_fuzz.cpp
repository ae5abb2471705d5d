// libFuzzer target over the part of a form post that the HTTP library leaves to the installer:
// the configuration form's fields through parsing, validation, the page's view data and the
// log line that records an accepted form. Nothing may crash, and an accepted configuration must
// validate the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.hpp"
#include "logger.hpp"

namespace {

constexpr std::string_view kFieldNames[] = {
    "AppAddr",       "AdminName",     "AdminUsername", "AdminPassword", "AdminConfirmPassword",
    "DbHost",        "DbPort",        "DbName",        "DbUsername",    "DbPassword",
    "DbSchema",      "DbSslmode",     "MQTTAddr",      "RedisHost",     "RedisPort",
    "RedisUsername", "RedisDatabase", "RedisPassword",
};

// The input as field values: each byte 0xFF starts the next field, in the form's order.
FormValues formFrom(std::string_view bytes) {
    FormValues form;
    size_t field = 0;
    std::string value;
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) == 0xFF) {
            form.emplace(std::string(kFieldNames[field % std::size(kFieldNames)]), value);
            value.clear();
            ++field;
            continue;
        }
        value.push_back(c);
    }
    form.emplace(std::string(kFieldNames[field % std::size(kFieldNames)]), value);
    return form;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FormValues form = formFrom(std::string_view(reinterpret_cast<const char*>(data), size));
    Config current;
    current.AccessKey = "ak";
    current.SecretKey = "sk";
    current.ServerURL = "https://release.example";
    auto parsed = parseConfigForm(form, current);
    if (!parsed) return 0;
    (void)configViewData("", *parsed);
    const bool valid = parsed->Validate().has_value();
    if (valid != parsed->Validate().has_value()) std::abort();
    const std::string line =
        formatLogLine("t", "info", "安装配置已保存",
                      {"appAddr=" + parsed->AppAddr, "dbHost=" + parsed->DB.Host,
                       "redisHost=" + parsed->Redis.Host});
    // One line, whatever the values hold.
    if (line.find('\n') != line.size() - 1) std::abort();
    return 0;
}
